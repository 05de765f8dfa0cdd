#pragma once
// One network request per index, on threads of their own. A request spends
// its time waiting for the network: on the process-wide data-parallel pool
// it held one of the pool's threads, so that a pool of one thread (a
// process pinned to one CPU) sent its requests one after another, and the
// maps of another call waited behind them. Here up to kRequestsAtOnce
// requests are under way whatever the processors, and the pool is left to
// the work that needs the processors. Each thread takes the next index when
// it is done with one: requests take long and unevenly, and a slow one
// holds back no other.

#include <algorithm>
#include <cstddef>

#include "vorlant_base/threads.hpp"

namespace kelvane_core {

// Requests one call has under way at once: enough to hide the wait for each
// answer's first byte, few enough to be fair to an archive.
inline constexpr std::size_t kRequestsAtOnce = 16;

// `body(i)` for every i in [0, count); `body` must not throw. Threads the
// system refuses leave their requests to those that started, and to the
// calling thread when none did (vorlant_base::run_on_workers).
template <class Body>
void for_each_request(std::size_t count, const Body& body) {
    if (count < 2) {
        if (count == 1) body(std::size_t{0});
        return;
    }
    vorlant_base::run_on_workers(count, std::min(count, kRequestsAtOnce), [&body](std::size_t i) { body(i); });
}

}  // namespace kelvane_core
