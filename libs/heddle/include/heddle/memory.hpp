#pragma once
// Large buffers the reader fills once: a whole-dataset result is written
// in one pass, and faulting it in as 2 MiB pages instead of 4 KiB ones is
// most of the cost of filling it.

#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace heddle::detail {

// A vector of n values, all zero; one of 4 MiB or more asks for transparent
// huge pages before its memory is first touched.
template <class T>
std::vector<T> zeroed_vector(std::size_t n) {
    std::vector<T> v;
    v.reserve(n);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
    if (n * sizeof(T) >= 2 * kHuge) {
        const auto begin = reinterpret_cast<std::uintptr_t>(v.data());
        const auto first = (begin + kHuge - 1) & ~(kHuge - 1);
        const auto last = (begin + n * sizeof(T)) & ~(kHuge - 1);
        if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
#endif
    v.resize(n);
    return v;
}

}  // namespace heddle::detail
