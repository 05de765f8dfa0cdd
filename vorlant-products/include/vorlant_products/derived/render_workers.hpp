#pragma once
// The size of the render worker pools of the direct and derived map lanes,
// the one error type their workers return, and the map workers that a
// multi-domain hour shares between the lanes of all its domains.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vorlant_base/env.hpp"
#include "vorlant_products/common/error.hpp"

namespace vorlant_products::derived {

using common::ProductsError;

// The number of render workers for `jobs` maps: min(jobs, N) with N the value
// of VORLANT_RENDER_THREADS when it is an unsigned decimal (an optional
// leading "+", digits only) above 0, else half the online processors when
// there are more than three, else 1. A processor count that cannot be read
// (absent) or is 0 gives 1 whatever the variable says. Never fails.
[[nodiscard]] std::size_t png_render_parallelism(std::size_t jobs, const vorlant_base::Environment& env,
                                                 std::optional<std::size_t> online_processors);
// The same with this process's environment and processor count.
[[nodiscard]] std::size_t png_render_parallelism(std::size_t jobs);

// The online processors as the operating system reports them; absent when it
// cannot say.
[[nodiscard]] std::optional<std::size_t> online_processor_count();

// The error a render worker hands back: a plain message carrying the
// error's display text.
[[nodiscard]] ProductsError thread_render_error(const ProductsError& error);

// One pool of threads that renders the maps of every domain of an hour. With
// render workers of its own per domain, the largest domain bounded the hour
// while the workers of the small ones idled; here every worker takes the
// next map of any domain. Jobs of a lower rank (the domain's place in the
// request) are taken first, jobs of one rank in the order handed in, so that
// the workers draw the maps of a domain or two at a time and the caches of
// a grid and frame stay warm.
//
// Nothing thrown by a job leaves a worker: it becomes the job's panic text.
class MapWorkers {
public:
    // Starts one thread; tests replace it to make a start fail. The default
    // constructs a std::jthread.
    using Launcher = std::function<std::jthread(std::function<void()>)>;

    // `count` threads (at least one). A thread that cannot start fails with
    // "could not start map worker {}: {}" (its number and the system's
    // text); the threads already started are stopped and joined first.
    [[nodiscard]] static vorlant_base::Result<std::unique_ptr<MapWorkers>, ProductsError> start(std::size_t count,
                                                                                   const Launcher& launch = {});
    // Stops the workers once the queue is empty and joins them.
    ~MapWorkers();
    MapWorkers(const MapWorkers&) = delete;
    MapWorkers& operator=(const MapWorkers&) = delete;

    [[nodiscard]] std::size_t size() const noexcept;
    // Jobs handed in that no worker has taken yet.
    [[nodiscard]] std::size_t queued() const noexcept;

    // Runs job(0) .. job(n - 1) on the workers with the given rank and
    // returns when every one has ended: for each job, the text of what it
    // threw (what() of a std::exception, else "unknown panic"), or nothing.
    // Called on a worker itself, the jobs run there in turn.
    [[nodiscard]] std::vector<std::optional<std::string>> run(std::size_t rank, std::size_t n,
                                                              const std::function<void(std::size_t)>& job);

    struct State;

private:
    explicit MapWorkers(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The map workers the lanes of this thread hand their maps to, with the rank
// of their jobs; set for a lane's thread by MapWorkersScope. Absent: a lane
// renders on workers of its own.
struct MapWorkersTarget {
    MapWorkers* workers = nullptr;
    std::size_t rank = 0;
};
[[nodiscard]] std::optional<MapWorkersTarget> current_map_workers() noexcept;

// Sets the calling thread's map workers (none for a null `workers`) until
// it goes, then restores what was set before.
class MapWorkersScope {
public:
    explicit MapWorkersScope(MapWorkersTarget target) noexcept;
    ~MapWorkersScope();
    MapWorkersScope(const MapWorkersScope&) = delete;
    MapWorkersScope& operator=(const MapWorkersScope&) = delete;

private:
    MapWorkersTarget previous_;
};

}  // namespace vorlant_products::derived
