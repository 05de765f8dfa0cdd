#include <gtest/gtest.h>
#include "lofton/ecape.hpp"
