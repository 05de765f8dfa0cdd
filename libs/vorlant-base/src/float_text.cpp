/*
 * Turns double and float values into text in two styles, both built on the shortest std::to_chars
 * digits that read back to the same value. One writes finite values in fixed notation and names
 * the non-finite ones; the other rearranges scientific output into a JSON number and gives null
 * for non-finite input.
 */
#include "vorlant_base/float_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace vorlant_base {

namespace {

template <class F>
std::string non_finite_text(F value) {
    if (std::isnan(value)) return "NaN";
    return value < 0 ? "-inf" : "inf";
}

template <class F>
std::string plain(F value) {
    if (!std::isfinite(value)) return non_finite_text(value);
    // The longest fixed result for a double is about 309 integer digits, or "0." with some 324
    // decimals, plus a sign.
    char buf[400];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    return std::string(buf, res.ptr);
}

// Lays out the shortest digits the way a JSON number writer does: plain
// decimal while the decimal point stays within `max_int_digits` digits of the
// start, a leading "0.000" for small magnitudes, scientific otherwise.
template <class F>
std::string json_layout(F value, int max_int_digits) {
    if (!std::isfinite(value)) return "null";
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::string out;
    if (sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    const std::size_t e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos)) {
        if (c != '.') digits.push_back(c);
    }
    const int exp10 = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
    const int len = static_cast<int>(digits.size());
    // 1234.5 arrives as "1.2345e+03": digits "12345", exp10 3, so kk is 4 and the text becomes
    // "1234.5".
    const int kk = exp10 + 1;  // position of the decimal point
    if (kk >= len && kk <= max_int_digits) {
        out += digits;
        out.append(static_cast<std::size_t>(kk - len), '0');
        out += ".0";
    } else if (kk > 0 && kk <= max_int_digits) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out.push_back('.');
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        // 0.00001 has kk -4 and gets four zeros; 0.000001 has kk -5 and becomes "1e-6".
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        out.push_back(digits[0]);
        if (len > 1) {
            out.push_back('.');
            out += digits.substr(1);
        }
        out.push_back('e');
        out += std::to_string(kk - 1);
    }
    return out;
}

}  // namespace

std::string shortest_text(double value) { return plain(value); }
std::string shortest_text(float value) { return plain(value); }
// With 16, 1e15 (kk 16) is written in full and 1e16 stays scientific.
std::string json_number_text(double value) { return json_layout(value, 16); }
std::string json_number_text(float value) { return json_layout(value, 13); }

}  // namespace vorlant_base
