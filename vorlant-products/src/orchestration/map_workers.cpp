// The hour's map workers.

#include "vorlant_products/orchestration/map_workers.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <tbb/task_arena.h>

namespace vorlant_products::orchestration {

namespace {

// The jobs of one call of MapWorkers::run: the caller waits on `left`;
// each outcome is written by the one worker that ran that job and read
// after the wait. The outcomes are made before any job runs, so that
// recording one never allocates a slot.
struct MapBatch {
    MapBatch(const std::function<void(std::size_t)>& j, std::size_t n) : job(j), outcomes(n), left(std::ptrdiff_t(n)) {}
    const std::function<void(std::size_t)>& job;
    std::vector<common::MapJobOutcome> outcomes;
    std::latch left;
};

// Whether the calling thread is drawing a map job of the workers (a map
// worker, or a thread of the shared arena that took a job over from one).
thread_local bool in_map_job = false;

// Runs one job with `in_map_job` set, and restores it after.
void run_marked(MapBatch& batch, std::size_t index) noexcept {
    const bool outer = in_map_job;
    in_map_job = true;
    common::run_map_job_caught(batch.job, index, batch.outcomes[index]);
    in_map_job = outer;
}

}  // namespace

struct MapWorkers::State {
    std::mutex m;  // guards `queue` and `stopping`
    std::condition_variable wake;
    // (rank, order handed in) -> (batch, job index): begin() is the next job.
    std::map<std::pair<std::size_t, std::uint64_t>, std::pair<MapBatch*, std::size_t>> queue;
    std::atomic<std::uint64_t> handed_in{0};
    bool stopping = false;
    // One arena for the loops of every map: a slot kept for each worker,
    // and beside them as many slots for oneTBB's helpers as the threads the
    // pool is given less one (oneTBB lends one helper fewer than the
    // processors), so that the loops of the maps drawn while other workers
    // wait for maps take in the helpers. Empty: the loops run in oneTBB's
    // own arena.
    std::optional<tbb::task_arena> arena;
    std::vector<std::jthread> threads;

    using Job = std::pair<MapBatch*, std::size_t>;

    // The next job if there is one, without waiting.
    std::optional<Job> take() noexcept {
        try {
            const std::lock_guard lock(m);
            if (queue.empty()) return std::nullopt;
            const Job job = queue.begin()->second;
            queue.erase(queue.begin());
            return job;
        } catch (...) {
            return std::nullopt;  // the job stays queued for the waiting path
        }
    }

    // Runs `job` and then every job queued, until the queue is empty. Inside
    // the shared arena each job is isolated: a thread waiting in one map's
    // loop takes only that map's tasks, never the next map, so no map waits
    // on another drawn on top of it. The worker keeps its slot from one job
    // to the next and leaves the arena only when the queue is empty. The
    // helpers have slots of their own beside the workers': in an arena of
    // as many slots as processors, shared by workers and helpers, the loops
    // of the maps drawn while the other workers waited for maps seldom took
    // in a helper, and the 8-CPU hour idled about a third of its CPUs.
    // Without an arena, or when it cannot be entered, the jobs run directly.
    void run_from(Job job) noexcept {
        std::optional<Job> next = job;
        const auto finish = [&](Job done) {
            done.first->left.count_down();
            next = take();
        };
        if (arena) {
            try {
                arena->execute([&] {
                    while (next) {
                        const Job current = *next;
                        bool ran = false;
                        try {
                            tbb::this_task_arena::isolate([&] {
                                ran = true;
                                run_marked(*current.first, current.second);
                            });
                        } catch (...) {
                        }
                        if (!ran) run_marked(*current.first, current.second);
                        finish(current);
                    }
                });
            } catch (...) {
                // The arena could not be entered: the jobs left run outside it.
            }
        }
        while (next) {
            const Job current = *next;
            run_marked(*current.first, current.second);
            finish(current);
        }
    }

    void work() noexcept {
        for (;;) {
            Job next;
            {
                std::unique_lock lock(m);
                wake.wait(lock, [&] { return stopping || !queue.empty(); });
                if (queue.empty()) return;
                next = queue.begin()->second;
                queue.erase(queue.begin());
            }
            run_from(next);
        }
    }

    void stop() noexcept {
        {
            const std::lock_guard lock(m);
            stopping = true;
        }
        wake.notify_all();
        for (auto& t : threads) {
            if (t.joinable()) t.join();
        }
    }
};

namespace {

class RankedMapJobs final : public common::MapJobs {
public:
    RankedMapJobs(MapWorkers& workers, std::size_t rank) : workers_(workers), rank_(rank) {}
    [[nodiscard]] std::size_t size() const noexcept override { return workers_.size(); }
    [[nodiscard]] std::vector<common::MapJobOutcome> run(std::size_t n,
                                                         const std::function<void(std::size_t)>& job) override {
        return workers_.run(rank_, n, job);
    }

private:
    MapWorkers& workers_;
    std::size_t rank_;
};

}  // namespace

MapWorkers::MapWorkers(std::unique_ptr<State> state) : state_(std::move(state)) {}

MapWorkers::~MapWorkers() { state_->stop(); }

vorlant_base::Result<std::unique_ptr<MapWorkers>, common::ProductsError> MapWorkers::start(
    std::size_t count, const Launcher& launch, std::size_t threads) {
    auto state = std::make_unique<State>();
    count = std::max<std::size_t>(count, 1);
    if (threads > 0) {
        try {
            // Every worker's slot kept for the workers: a worker never waits
            // for a slot before it may draw its map.
            const std::size_t slots = std::min<std::size_t>(count + threads - 1, 1024);
            state->arena.emplace(static_cast<int>(slots), static_cast<unsigned>(std::min(count, slots)));
            state->arena->initialize();
        } catch (...) {
            state->arena.reset();  // the loops run in oneTBB's own arena
        }
    }
    State* const s = state.get();
    // Reserved first, so that keeping a started thread never allocates.
    state->threads.reserve(count);
    for (std::size_t w = 0; w < count; ++w) {
        auto thread = vorlant_base::try_start_thread([s]() noexcept { s->work(); }, launch);
        if (thread) {
            state->threads.push_back(*std::move(thread));
            continue;
        }
        if (w > 0) break;  // fewer workers, the same maps
        state->stop();
        return vorlant_base::fail(
            common::ProductsError::message(fmt::format("could not start map worker {}: {}", w, thread.error())));
    }
    return std::unique_ptr<MapWorkers>(new MapWorkers(std::move(state)));
}

std::size_t MapWorkers::size() const noexcept { return state_->threads.size(); }

std::size_t MapWorkers::queued() const noexcept {
    const std::lock_guard lock(state_->m);
    return state_->queue.size();
}

std::vector<common::MapJobOutcome> MapWorkers::run(std::size_t rank, std::size_t n,
                                                   const std::function<void(std::size_t)>& job) {
    MapBatch batch(job, n);
    if (n == 0) return {};
    if (in_map_job) {
        for (std::size_t i = 0; i < n; ++i) common::run_map_job_caught(job, i, batch.outcomes[i]);
        return std::move(batch.outcomes);
    }
    // The entries are made before the lock and spliced in under it, so that
    // a failed allocation leaves no job of this batch in the queue.
    decltype(state_->queue) mine;
    const std::uint64_t first = state_->handed_in.fetch_add(n, std::memory_order_relaxed);
    for (std::size_t i = 0; i < n; ++i) mine.emplace(std::pair(rank, first + i), std::pair(&batch, i));
    {
        const std::lock_guard lock(state_->m);
        state_->queue.merge(mine);
    }
    state_->wake.notify_all();
    batch.left.wait();
    return std::move(batch.outcomes);
}

std::unique_ptr<common::MapJobs> MapWorkers::ranked(std::size_t rank) {
    return std::make_unique<RankedMapJobs>(*this, rank);
}

}  // namespace vorlant_products::orchestration
