#pragma once
// Numbers read from presentation settings: the whole text must be the number
// (an optional leading "+" allowed), in the forms a float or unsigned reader
// accepts ("1.5", "2e-2", "inf", "nan"); anything else is not a number.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>

namespace vorlant_products::detail {

template <class T>
[[nodiscard]] std::optional<T> parse_whole_number(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && (text.front() == '-' || text.front() == '+')) return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace vorlant_products::detail
