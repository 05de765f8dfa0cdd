#pragma once
// Errors are values: every fallible operation returns Result<T, E>, where E is
// the error enumeration of the component that reports it.

#include <expected>
#include <type_traits>
#include <utility>

namespace vorlant_base {

template <class T, class E>
using Result = std::expected<T, E>;

// Shorthand for `return std::unexpected(E{...})`.
template <class E>
[[nodiscard]] constexpr std::unexpected<std::decay_t<E>> fail(E&& error) {
    return std::unexpected<std::decay_t<E>>(std::forward<E>(error));
}

}  // namespace vorlant_base

// Evaluates a Result expression; on error returns it from the enclosing
// function (the enclosing error type must be implicitly constructible from the
// inner one, which is how a layer wraps the errors of the layer below), else
// yields the value. Uses a GNU statement expression.
#define VORLANT_TRY(...)                                                        \
    ({                                                                          \
        auto&& vorlant_try_result_ = (__VA_ARGS__);                             \
        if (!vorlant_try_result_)                                               \
            return std::unexpected(std::move(vorlant_try_result_).error());     \
        std::move(vorlant_try_result_).value();                                 \
    })
