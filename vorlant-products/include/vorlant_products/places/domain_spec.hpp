#pragma once
// The domain record lives with the shared presentation context; this path
// stays for the code that found it beside the place labels.

#include "vorlant_products/plans/domain_spec.hpp"
