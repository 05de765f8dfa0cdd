#pragma once
// Helpers for the debug forms of the error enumerations: a visitor built from
// lambdas, and texts quoted and escaped the way the debug forms print them.

#include <string>
#include <string_view>

namespace vorlant_base {

// std::visit(Overload{[](const A&) {...}, [](const B&) {...}}, variant)
template <class... Fs>
struct Overload : Fs... {
    using Fs::operator()...;
};
template <class... Fs>
Overload(Fs...) -> Overload<Fs...>;

// "text" with quotes, backslashes and control characters escaped
// (\", \\, \n, \r, \t, \u{1b}).
[[nodiscard]] std::string debug_quote(std::string_view text);

}  // namespace vorlant_base
