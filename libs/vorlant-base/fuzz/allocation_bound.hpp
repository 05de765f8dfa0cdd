#pragma once
// The resource oracle of the fuzz targets: while one input runs, the heap
// bytes it holds at once may not exceed a bound the target ties to the
// input's size (or to the largest grid a message is decoded for). An input
// that goes past it stops the run like a sanitizer report, naming the bytes;
// libFuzzer then keeps it as a finding. Time is the script's -timeout.
//
// Counted through the sanitizer allocator's hooks: every thread's
// allocations count (the decoders run parallel loops).

#include <sanitizer/allocator_interface.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

namespace vorlant_fuzz {

namespace detail {

inline std::atomic<std::size_t> live_bytes{0};
inline std::atomic<std::size_t> peak_bytes{0};

inline void on_malloc(const volatile void*, std::size_t size) {
    const std::size_t now = live_bytes.fetch_add(size, std::memory_order_relaxed) + size;
    std::size_t peak = peak_bytes.load(std::memory_order_relaxed);
    while (now > peak && !peak_bytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

inline void on_free(const volatile void* p) {
    if (p == nullptr) return;
    const std::size_t size = __sanitizer_get_allocated_size(const_cast<const void*>(p));
    live_bytes.fetch_sub(std::min(size, live_bytes.load(std::memory_order_relaxed)), std::memory_order_relaxed);
}

inline bool install() {
    __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
    return true;
}

}  // namespace detail

// Watches the heap from construction to destruction: more than `limit`
// bytes held at once above what was held at the start aborts the run.
class AllocationBound {
public:
    AllocationBound(std::size_t limit, std::size_t input_size) : limit_(limit), input_size_(input_size) {
        static const bool installed = detail::install();
        (void)installed;
        start_ = detail::live_bytes.load(std::memory_order_relaxed);
        detail::peak_bytes.store(start_, std::memory_order_relaxed);
    }
    ~AllocationBound() {
        const std::size_t peak = detail::peak_bytes.load(std::memory_order_relaxed);
        const std::size_t used = peak > start_ ? peak - start_ : 0;
        if (used > limit_) {
            std::fprintf(stderr, "==ALLOCATION BOUND== an input of %zu bytes held %zu heap bytes at once, bound %zu\n",
                         input_size_, used, limit_);
            std::abort();
        }
    }
    AllocationBound(const AllocationBound&) = delete;
    AllocationBound& operator=(const AllocationBound&) = delete;

private:
    std::size_t limit_;
    std::size_t input_size_;
    std::size_t start_ = 0;
};

}  // namespace vorlant_fuzz
