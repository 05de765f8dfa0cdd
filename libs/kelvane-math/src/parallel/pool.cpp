#include <atomic>
#include <stdexcept>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "kelvane_math/parallel.hpp"

namespace kelvane_math::parallel {

void run_ranges(std::size_t n, RangeBody body, void* context) {
    if (n == 0) return;
    std::atomic<std::size_t> written{0};
    // Grain 1 with the auto partitioner: ranges shrink where threads steal,
    // so that a few slow columns do not hold up the end of a grid.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1), [&](const tbb::blocked_range<std::size_t>& r) {
        written.fetch_add(body(context, r.begin(), r.end()), std::memory_order_relaxed);
    });
    const std::size_t total = written.load();
    if (total != n) throw std::logic_error(fmt::format("expected {} total writes, but got {}", n, total));
}

}  // namespace kelvane_math::parallel
