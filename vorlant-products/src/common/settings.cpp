/*
 * Reads numbers from setting text strictly: one leading plus is allowed, and anything left over,
 * blanks included, refuses the whole text.
 */
#include "vorlant_products/common/settings.hpp"

#include <charconv>
#include <limits>
#include <system_error>

namespace vorlant_products::common {

namespace {

std::string_view without_plus(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    return text;
}

}  // namespace

std::optional<std::uint64_t> parse_unsigned_setting(std::string_view text) {
    text = without_plus(text);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying: after 1844674407370955161 a digit 5 still fits
        // and gives the 64-bit maximum, while a 6 is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<double> parse_float_setting(std::string_view text) {
    const bool plus = !text.empty() && text.front() == '+';
    text = without_plus(text);
    // from_chars reads a leading "-" itself; a sign after the "+" is refused.
    if (text.empty() || (plus && (text.front() == '-' || text.front() == '+'))) return std::nullopt;
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Stopping early is a refusal, so "1.5x" gives nothing. from_chars accepts "inf" and "nan", so
    // the value need not be finite.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace vorlant_products::common
