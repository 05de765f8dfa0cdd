#pragma once
// One network request per index, run on the process-wide data-parallel pool.
// Each index is a task of its own: requests take long and unevenly, and a
// slow one must not hold others queued behind it in one chunk.
//
// Under ThreadSanitizer the pool's guarantees are announced to it: all that
// the calling thread did before the loop happens before every body, and every
// body happens before the loop returns. oneTBB hands tasks over inside its
// library, which is not instrumented, so ThreadSanitizer would otherwise see
// none of that. Bodies are not ordered among themselves.

#include <cstddef>

#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace kelvane_core {

#if defined(__SANITIZE_THREAD__)
namespace detail {
// The synchronisation objects announced to ThreadSanitizer. Their addresses
// are constants, so a body announces its start before it reads anything of
// the loop (its captures live on the calling thread's stack).
inline char loop_starts = 0;
inline char loop_bodies_end = 0;
}  // namespace detail
#endif

// `body(i)` for every i in [0, count); `body` must not throw.
template <class Body>
void for_each_request(std::size_t count, const Body& body) {
#if defined(__SANITIZE_THREAD__)
    // Made before the start is announced: its captures are read by the bodies.
    const auto announced = [&](std::size_t i) {
        __tsan_acquire(&detail::loop_starts);
        body(i);
        __tsan_release(&detail::loop_bodies_end);
    };
    __tsan_release(&detail::loop_starts);
    tbb::parallel_for(std::size_t{0}, count, announced, tbb::simple_partitioner());
    __tsan_acquire(&detail::loop_bodies_end);
#else
    tbb::parallel_for(std::size_t{0}, count, body, tbb::simple_partitioner());
#endif
}

}  // namespace kelvane_core
