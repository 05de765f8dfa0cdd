#pragma once
// Every component's error type shows its display text through `message()`;
// this makes fmt print any such type with that text, so that
// fmt::format("{}", error) reads as the user-facing message.

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

namespace vorlant_base {

template <class T>
concept HasMessageText = std::is_class_v<T> && requires(const T& e) {
    { e.message() } -> std::convertible_to<std::string>;
};

}  // namespace vorlant_base

template <class T>
    requires vorlant_base::HasMessageText<T>
struct fmt::formatter<T, char> : fmt::formatter<std::string_view> {
    auto format(const T& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.message(), ctx);
    }
};
