#pragma once
// One pool of threads that renders the maps of every domain of an hour. With
// render workers of its own per domain, the largest domain bounded the hour
// while the workers of the small ones idled; here every worker takes the
// next map of any domain. Jobs of a lower rank (the domain's place in the
// request) are taken first, jobs of one rank in the order handed in, so that
// the workers draw the maps of a domain or two at a time and the caches of
// a grid and frame stay warm.
//
// The hour owns the pool and hands each domain's lanes a view of it with the
// domain's rank (`ranked`), in the lanes' requests: nothing reaches a lane
// through its thread, so a lane that starts threads of its own still hands
// its maps to the hour's workers.
//
// The parallel loops inside the maps share one oneTBB arena of `threads`
// slots, the workers drawing maps among them, so that workers and the loops'
// helpers together do not outnumber the processors: eight workers on eight
// CPUs, each lending its loops to seven helpers, ran fifteen threads, and
// the processor time of the hour grew with the switching between them. A
// fixed share of the slots per worker cured that but left the last maps of
// an hour on one thread each while the other CPUs idled; in one arena the
// loops of the maps still drawn widen onto the slots the workers leave when
// no map is left to take. The maps are the same for any number.
//
// Nothing thrown by a job leaves a worker: it becomes the job's outcome.

#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "vorlant_base/threads.hpp"
#include "vorlant_products/common/error.hpp"
#include "vorlant_products/common/map_jobs.hpp"

namespace vorlant_products::orchestration {

class MapWorkers {
public:
    using Launcher = vorlant_base::ThreadLauncher;

    // Up to `count` threads (at least one), started by
    // vorlant_base::try_start_thread. When a thread cannot start (the system
    // refuses it, or the library's threads fill their room) the pool keeps
    // those already started; only when not even one starts does it fail, with
    // "could not start map worker 0: {}" (why). The parallel loops of all maps run
    // in one arena: a slot kept for each worker and `threads` - 1 for
    // oneTBB's helpers (`threads`: the processors the process may run on;
    // 0: oneTBB's own arena, as many as it offers).
    [[nodiscard]] static vorlant_base::Result<std::unique_ptr<MapWorkers>, common::ProductsError> start(
        std::size_t count, const Launcher& launch = {}, std::size_t threads = 0);
    // Stops the workers once the queue is empty and joins them.
    ~MapWorkers();
    MapWorkers(const MapWorkers&) = delete;
    MapWorkers& operator=(const MapWorkers&) = delete;

    [[nodiscard]] std::size_t size() const noexcept;
    // Jobs handed in that no worker has taken yet.
    [[nodiscard]] std::size_t queued() const noexcept;

    // Runs job(0) .. job(n - 1) on the workers with the given rank and
    // returns when every one has ended, with each job's outcome. Called on a
    // worker itself, the jobs run there in turn (a worker waiting for other
    // workers could wait for itself).
    [[nodiscard]] std::vector<common::MapJobOutcome> run(std::size_t rank, std::size_t n,
                                                         const std::function<void(std::size_t)>& job);

    // The workers as one domain's lanes see them: every job handed in with
    // `rank`. The view refers to this pool, which must outlive it.
    [[nodiscard]] std::unique_ptr<common::MapJobs> ranked(std::size_t rank);

    struct State;

private:
    explicit MapWorkers(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace vorlant_products::orchestration
