#pragma once
// Grid-sized working buffers (the plan's copies of an HRRR-size field are
// 15 MB each, its pixel positions 45 MB) are written in full right after
// they are allocated, on the first map of a thread. Every 4 KB page of fresh
// memory then costs a page fault; on virtual machines each one is expensive,
// and the first map spends most of its time in them. Advising the kernel to
// back such a buffer with transparent huge pages turns 512 faults into one.
// Advice only (Linux; elsewhere nothing): the memory and its contents are the
// same either way.

#include <cstddef>
#include <vector>

#include "vorlant_base/memory.hpp"
#include "vorlant_render/memory.hpp"

namespace vorlant_render::detail {

using vorlant_base::advise_huge_pages;
using vorlant_render::populate_in_parallel;

// Makes room for `n` elements; a buffer that has to grow for it gets the
// advice before anything is written to it.
template <class T>
void reserve_advised(std::vector<T>& v, std::size_t n) {
    if (v.capacity() >= n) return;
    v.reserve(n);
    advise_huge_pages(v.data(), v.capacity() * sizeof(T));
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
