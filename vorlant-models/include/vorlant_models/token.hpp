#pragma once
// Product and recipe words as users type them.

#include <string>
#include <string_view>

namespace vorlant_models {

// Trims Unicode white space at both ends, lower-cases ASCII letters and turns
// every space, hyphen and full stop into an underscore, one for one:
// " PGRB2.0P25 " -> "pgrb2_0p25", "500MB Height-Winds" -> "500mb_height_winds".
[[nodiscard]] std::string normalize_token(std::string_view text);

// True when the word may stand as one segment (or part of one) of a URL path:
// one or more of a-z, 0-9 and "_". Product words that a builder places into a
// URL as the user typed them must pass, so that no "?", "#", "%", "/", "..",
// white space or control character of a request can change what the URL names.
[[nodiscard]] bool is_safe_path_word(std::string_view word) noexcept;

}  // namespace vorlant_models
