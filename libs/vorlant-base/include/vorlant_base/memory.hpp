#pragma once
// Large buffers. Filling fresh memory page by page costs a page fault per
// 4 KiB, which dominates the decoding of model grids (a 1799 x 1059 field of
// doubles is 3,700 pages); asking the kernel for transparent huge pages
// where it offers them (Linux, madvise mode) makes that one fault per 2 MiB.
// Only a hint: nothing changes where it is not available.

#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace vorlant_base {

// Buffers smaller than this are left to the allocator as they are.
inline constexpr std::size_t kHugePageHintBytes = std::size_t{4} << 20;

// Asks for huge pages over the whole 2 MiB pages inside [data, data + bytes).
inline void advise_huge_pages(const void* data, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (bytes < kHugePageHintBytes) return;
    constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kHuge - 1);
    if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

// Reserves room for `n` more elements, with the huge-page hint on a large
// new buffer (before anything touches it).
template <class T>
void reserve_large(std::vector<T>& v, std::size_t n) {
    const std::size_t want = v.size() + n;
    if (want <= v.capacity()) return;
    v.reserve(want);
    advise_huge_pages(v.data() + v.size(), sizeof(T) * (v.capacity() - v.size()));
}

}  // namespace vorlant_base
