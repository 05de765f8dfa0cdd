#pragma once
// Upper-casing the first character of a text by the full Unicode mapping, as
// Python's str.upper does (one character may become several).

#include <string>
#include <string_view>

namespace vorlant_python {

// The text with its first character upper-cased; bytes that are not UTF-8
// are kept as they are.
[[nodiscard]] std::string upper_case_first(std::string_view text);

}  // namespace vorlant_python
