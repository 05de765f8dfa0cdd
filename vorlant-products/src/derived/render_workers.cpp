// Render worker count and the render workers' error.

#include "vorlant_products/derived/render_workers.hpp"

#include "vorlant_products/common/settings.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <latch>
#include <limits>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace vorlant_products::derived {

namespace {

// An optional "+" and decimal digits only, without overflow; no blanks and
// no "-" (the shared settings parser).
std::optional<std::size_t> parse_unsigned(std::string_view text) {
    const auto value = common::parse_unsigned_setting(text);
    if (!value || *value > std::numeric_limits<std::size_t>::max()) return std::nullopt;
    return static_cast<std::size_t>(*value);
}

}  // namespace

std::size_t png_render_parallelism(std::size_t jobs, const vorlant_base::Environment& env,
                                   std::optional<std::size_t> online_processors) {
    if (!online_processors || *online_processors == 0) return std::min<std::size_t>(jobs, 1);
    std::optional<std::size_t> configured;
    if (const auto text = env.get("VORLANT_RENDER_THREADS")) configured = parse_unsigned(*text);
    std::size_t workers = 0;
    if (configured && *configured > 0) {
        workers = *configured;
    } else {
        workers = *online_processors > 3 ? *online_processors / 2 : 1;
    }
    return std::min(jobs, workers);
}

std::size_t png_render_parallelism(std::size_t jobs) {
    return png_render_parallelism(jobs, vorlant_base::Environment::process(), online_processor_count());
}

std::optional<std::size_t> online_processor_count() {
    const long count = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (count < 0) return std::nullopt;
    return static_cast<std::size_t>(count);
}

ProductsError thread_render_error(const ProductsError& error) { return ProductsError::message(error.message()); }

// --- Map workers --------------------------------------------------------------------

namespace {

// The jobs of one call of MapWorkers::run: the caller waits on `left`;
// each panic slot is written by the one worker that ran that job and read
// after the wait.
struct MapBatch {
    MapBatch(const std::function<void(std::size_t)>& j, std::size_t n) : job(j), panics(n), left(std::ptrdiff_t(n)) {}
    const std::function<void(std::size_t)>& job;
    std::vector<std::optional<std::string>> panics;
    std::latch left;
};

// What a job threw, as text; never throws itself.
std::optional<std::string> run_job_caught(MapBatch& batch, std::size_t index) noexcept {
    try {
        batch.job(index);
        return std::nullopt;
    } catch (const std::exception& e) {
        try {
            return std::string(e.what());
        } catch (...) {
            return std::nullopt;
        }
    } catch (...) {
        try {
            return std::string("unknown panic");
        } catch (...) {
            return std::nullopt;
        }
    }
}

// Whether the calling thread is a map worker.
thread_local bool on_map_worker = false;

thread_local std::optional<MapWorkersTarget> current_target;

}  // namespace

struct MapWorkers::State {
    std::mutex m;  // guards `queue` and `stopping`
    std::condition_variable wake;
    // (rank, order handed in) -> (batch, job index): begin() is the next job.
    std::map<std::pair<std::size_t, std::uint64_t>, std::pair<MapBatch*, std::size_t>> queue;
    std::atomic<std::uint64_t> handed_in{0};
    bool stopping = false;
    std::vector<std::jthread> threads;

    void work() noexcept {
        on_map_worker = true;
        for (;;) {
            std::pair<MapBatch*, std::size_t> next;
            {
                std::unique_lock lock(m);
                wake.wait(lock, [&] { return stopping || !queue.empty(); });
                if (queue.empty()) return;
                next = queue.begin()->second;
                queue.erase(queue.begin());
            }
            MapBatch& batch = *next.first;
            batch.panics[next.second] = run_job_caught(batch, next.second);
            batch.left.count_down();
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

MapWorkers::MapWorkers(std::unique_ptr<State> state) : state_(std::move(state)) {}

MapWorkers::~MapWorkers() { state_->stop(); }

vorlant_base::Result<std::unique_ptr<MapWorkers>, ProductsError> MapWorkers::start(std::size_t count,
                                                                                    const Launcher& launch) {
    auto state = std::make_unique<State>();
    State* const s = state.get();
    count = std::max<std::size_t>(count, 1);
    state->threads.reserve(count);
    for (std::size_t w = 0; w < count; ++w) {
        try {
            const auto body = [s]() noexcept { s->work(); };
            if (launch) {
                state->threads.push_back(launch(body));
            } else {
                state->threads.emplace_back(body);
            }
        } catch (const std::exception& e) {
            state->stop();
            return vorlant_base::fail(ProductsError::message(fmt::format("could not start map worker {}: {}", w, e.what())));
        }
    }
    return std::unique_ptr<MapWorkers>(new MapWorkers(std::move(state)));
}

std::size_t MapWorkers::size() const noexcept { return state_->threads.size(); }

std::size_t MapWorkers::queued() const noexcept {
    const std::lock_guard lock(state_->m);
    return state_->queue.size();
}

std::vector<std::optional<std::string>> MapWorkers::run(std::size_t rank, std::size_t n,
                                                        const std::function<void(std::size_t)>& job) {
    MapBatch batch(job, n);
    if (n == 0) return {};
    if (on_map_worker) {
        // A worker waiting for other workers could wait for itself.
        for (std::size_t i = 0; i < n; ++i) batch.panics[i] = run_job_caught(batch, i);
        return std::move(batch.panics);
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
    return std::move(batch.panics);
}

std::optional<MapWorkersTarget> current_map_workers() noexcept {
    if (!current_target || current_target->workers == nullptr) return std::nullopt;
    return current_target;
}

MapWorkersScope::MapWorkersScope(MapWorkersTarget target) noexcept
    : previous_(current_target.value_or(MapWorkersTarget{})) {
    current_target = target;
}

MapWorkersScope::~MapWorkersScope() { current_target = previous_; }

}  // namespace vorlant_products::derived
