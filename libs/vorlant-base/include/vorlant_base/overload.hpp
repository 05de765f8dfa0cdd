#pragma once
// A visitor made of lambdas, one per alternative: std::visit(Overload{...}, v).

namespace vorlant_base {

template <class... Fs>
struct Overload : Fs... {
    using Fs::operator()...;
};
template <class... Fs>
Overload(Fs...) -> Overload<Fs...>;

}  // namespace vorlant_base
