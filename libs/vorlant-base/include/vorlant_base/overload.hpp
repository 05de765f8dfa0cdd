#pragma once
// Overload{f, g, ...}: one callable from several lambdas, for std::visit over
// the variants of error and value types.

namespace vorlant_base {

template <class... Fs>
struct Overload : Fs... {
    using Fs::operator()...;
};
template <class... Fs>
Overload(Fs...) -> Overload<Fs...>;

}  // namespace vorlant_base
