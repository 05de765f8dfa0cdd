#pragma once
// Shared between the plain and the cached fetch.

#include <string>
#include <vector>

#include "vorlant_io/fetch.hpp"

namespace vorlant_io::detail {

// "all sources failed for {model} f{hour:03}: {failures joined by " | "}".
[[nodiscard]] std::string all_sources_failed(const FetchRequest& request, const std::vector<std::string>& failures);

}  // namespace vorlant_io::detail
