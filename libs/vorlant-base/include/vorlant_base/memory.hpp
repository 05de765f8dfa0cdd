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

namespace detail {

// Gives the kernel `advice` over the whole `page`-size pages inside
// [data, data + bytes) (Linux; elsewhere nothing).
inline void advise_whole_pages(const void* data, std::size_t bytes, std::uintptr_t page, int advice) noexcept {
#if defined(__linux__)
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(page - 1);
    if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, advice);
#else
    (void)data, (void)bytes, (void)page, (void)advice;
#endif
}

}  // namespace detail

// Asks for huge pages over the whole 2 MiB pages inside [data, data + bytes).
inline void advise_huge_pages(const void* data, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (bytes >= kHugePageHintBytes) detail::advise_whole_pages(data, bytes, std::uintptr_t{2} << 20, MADV_HUGEPAGE);
#else
    (void)data, (void)bytes;
#endif
}

// Has the kernel back [data, data + bytes) with writable pages now (the
// whole 4 KiB pages inside it), so that the first writes to it take no page
// faults: a caller spreads the ranges of a large fresh buffer over threads,
// where one thread writing it first would take every fault in turn. Only a
// hint (Linux 5.14 and later; elsewhere nothing): the contents stay as they are.
inline void populate_pages(const void* data, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    detail::advise_whole_pages(data, bytes, 4096, MADV_POPULATE_WRITE);
#else
    (void)data, (void)bytes;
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

// A copy of `from` in a new buffer with the huge-page hint (a plain copy of a
// grid-size list takes a page fault per 4 KiB it writes).
template <class T>
std::vector<T> large_copy(const std::vector<T>& from) {
    std::vector<T> out;
    reserve_large(out, from.size());
    out.assign(from.begin(), from.end());
    return out;
}

}  // namespace vorlant_base
