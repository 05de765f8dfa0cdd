#pragma once
// Text helpers shared by every parser of user-typed names.

#include <string>
#include <string_view>

namespace vorlant_base {

// True for the characters of the Unicode White_Space property.
[[nodiscard]] bool is_unicode_white_space(char32_t c) noexcept;

// Decodes the UTF-8 sequence that starts at text[pos] into `out` and returns
// its length in bytes, or 0 when the bytes there are not valid UTF-8
// (truncated, overlong, a surrogate, or beyond U+10FFFF).
[[nodiscard]] std::size_t decode_utf8(std::string_view text, std::size_t pos, char32_t& out) noexcept;

// Appends the UTF-8 bytes of a code point up to U+10FFFF (a surrogate is
// written as its three bytes; callers pass none).
void append_utf8(std::string& out, char32_t cp);

// Removes leading and trailing Unicode White_Space from UTF-8 text. Bytes that
// do not form valid UTF-8 are kept as they are.
[[nodiscard]] std::string_view trim_white_space(std::string_view text) noexcept;

// Lower-cases ASCII A-Z; every other byte is kept unchanged.
[[nodiscard]] std::string ascii_lowercase(std::string_view text);

// Upper-cases ASCII a-z; every other byte is kept unchanged.
[[nodiscard]] std::string ascii_uppercase(std::string_view text);

// True when every byte is an ASCII digit (and the text is not empty).
[[nodiscard]] bool all_ascii_digits(std::string_view text) noexcept;

// The text in double quotes as the debug texts of the error types show it:
// quotes and backslashes escaped, \n \r \t named, other control bytes as \u{hex}.
[[nodiscard]] std::string debug_quoted(std::string_view text);

}  // namespace vorlant_base
