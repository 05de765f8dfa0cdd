#pragma once
// The process-wide data-parallel pool that every grid kernel runs on (TBB's
// default arena, or the arena of the calling worker when called from inside
// one). Work over items 0..n-1 is split adaptively; each task handles a
// contiguous range and writes only the output slots of its own items.

#include <cstddef>
#include <type_traits>
#include <utility>

namespace kelvane_math::parallel {

// Runs body(context, begin, end) over disjoint ranges covering [0, n) and
// waits for all of them. Each call of the body returns the number of output
// slots it wrote; when the total differs from n the run stops with the fault
// "expected {n} total writes, but got {total}" (a std::logic_error), since a
// grid with unwritten slots must never be handed on.
using RangeBody = std::size_t (*)(void* context, std::size_t begin, std::size_t end);
void run_ranges(std::size_t n, RangeBody body, void* context);

// body(begin, end) -> number of slots written.
template <class F>
void for_each_range(std::size_t n, F&& body) {
    using Body = std::remove_reference_t<F>;
    run_ranges(
        n,
        [](void* context, std::size_t begin, std::size_t end) -> std::size_t {
            return (*static_cast<Body*>(context))(begin, end);
        },
        const_cast<void*>(static_cast<const void*>(&body)));
}

// body(i) computes and writes the slot of item i.
template <class F>
void for_each_index(std::size_t n, F&& body) {
    for_each_range(n, [&body](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) body(i);
        return end - begin;
    });
}

}  // namespace kelvane_math::parallel
