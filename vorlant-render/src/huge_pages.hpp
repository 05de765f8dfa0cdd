#pragma once
// Grid-sized working buffers (the plan's copies of an HRRR-size field are
// 15 MB each, its pixel positions 45 MB) are written in full right after
// they are allocated, on the first map of a thread. Every 4 KB page of fresh
// memory then costs a page fault; on virtual machines each one is expensive,
// and the first map spends most of its time in them. Advising the kernel to
// back such a buffer with transparent huge pages turns 512 faults into one.
// Advice only (Linux; elsewhere nothing): the memory and its contents are the
// same either way.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <tbb/parallel_for.h>

#include "vorlant_base/memory.hpp"

namespace vorlant_render::detail {

using vorlant_base::advise_huge_pages;

// Makes room for `n` elements; a buffer that has to grow for it gets the
// advice before anything is written to it.
template <class T>
void reserve_advised(std::vector<T>& v, std::size_t n) {
    if (v.capacity() >= n) return;
    v.reserve(n);
    advise_huge_pages(v.data(), v.capacity() * sizeof(T));
}

// Maps the pages of fresh memory [data, data + bytes) from several threads
// before its first write (vorlant_base::populate_pages over 2 MiB pieces on
// 2 MiB boundaries): on a virtual machine each first touch of a page is
// slow, and one thread clearing a grid-size buffer takes longer than the
// work that fills it. Advice only: where it is not known, the first write
// maps the pages as before.
inline void populate_in_parallel(void* data, std::size_t bytes) {
    constexpr std::uintptr_t kPiece = std::uintptr_t{2} << 20;
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const auto end = begin + bytes;
    const std::uintptr_t first = begin & ~(kPiece - 1);
    tbb::parallel_for(std::uintptr_t{0}, (end - first + kPiece - 1) / kPiece, [&](std::uintptr_t c) {
        const std::uintptr_t from = std::max(begin, first + c * kPiece), to = std::min(end, first + (c + 1) * kPiece);
        vorlant_base::populate_pages(reinterpret_cast<void*>(from), to - from);
    });
}

// reserve_advised, then the buffer's fresh pages populated side by side, for
// a buffer that the calling thread is about to write in full.
template <class T>
void reserve_populated(std::vector<T>& v, std::size_t n) {
    if (v.capacity() >= n) return;
    reserve_advised(v, n);
    populate_in_parallel(v.data(), v.capacity() * sizeof(T));
}

}  // namespace vorlant_render::detail
