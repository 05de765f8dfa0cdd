#pragma once
// Unsigned decimal numbers as the archives and the environment write them:
// ASCII digits with at most one leading "+", no blanks, no overflow.

#include <limits>
#include <optional>
#include <string_view>

namespace kelvane_core::download::detail {

template <class U>
[[nodiscard]] std::optional<U> parse_decimal(std::string_view text) noexcept {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    constexpr U kMax = std::numeric_limits<U>::max();
    U value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const U digit = static_cast<U>(c - '0');
        if (value > (kMax - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace kelvane_core::download::detail
