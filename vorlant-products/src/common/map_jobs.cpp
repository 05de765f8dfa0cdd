#include "vorlant_products/common/map_jobs.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>

#include <fmt/format.h>

namespace vorlant_products::common {

namespace {

// Lock-free, so that a signal handler may set it.
std::atomic<bool> stop_asked{false};
static_assert(std::atomic<bool>::is_always_lock_free);
std::mutex watches_mutex;  // guards `watches` and the forgetting of an old stop
std::size_t watches = 0;

}  // namespace

void request_stop() noexcept { stop_asked.store(true, std::memory_order_relaxed); }

bool stop_requested() noexcept { return stop_asked.load(std::memory_order_relaxed); }

StopWatch::StopWatch() noexcept {
    const std::lock_guard lock(watches_mutex);
    if (watches++ == 0) stop_asked.store(false, std::memory_order_relaxed);
}

StopWatch::~StopWatch() {
    const std::lock_guard lock(watches_mutex);
    --watches;
}

std::string_view failure_text(const MapJobOutcome& outcome) noexcept {
    return outcome.text.empty() ? std::string_view("unknown panic") : std::string_view(outcome.text);
}

std::optional<std::string> render_job_panic(const MapJobOutcome& outcome, bool recorded, std::string_view worker) {
    if (outcome.stopped) return std::string(kStoppedText);
    if (outcome.failed) return fmt::format("{} worker panicked: {}", worker, failure_text(outcome));
    if (!recorded) return fmt::format("{} worker panicked: unknown panic", worker);
    return std::nullopt;
}

void run_map_job_caught(const std::function<void(std::size_t)>& job, std::size_t index,
                        MapJobOutcome& outcome) noexcept {
    if (stop_requested()) {
        outcome.stopped = true;
        return;
    }
    try {
        job(index);
        return;
    } catch (const std::exception& e) {
        outcome.failed = true;
        try {
            outcome.text = e.what();
        } catch (...) {
            outcome.text.clear();
        }
    } catch (...) {
        outcome.failed = true;
        outcome.text.clear();  // read as "unknown panic"
    }
}

std::vector<MapJobOutcome> run_map_jobs(MapJobs* jobs, std::size_t n, std::size_t workers,
                                        const std::function<void(std::size_t)>& job) {
    if (jobs != nullptr) return jobs->run(n, job);
    std::vector<MapJobOutcome> outcomes(n);
    std::atomic<std::size_t> next{0};
    const auto take = [&]() noexcept {
        for (;;) {
            const std::size_t i = next.fetch_add(1);
            if (i >= n) return;
            run_map_job_caught(job, i, outcomes[i]);
        }
    };
    if (workers >= 2 && n >= 2) {
        std::vector<std::jthread> threads;
        try {
            threads.reserve(std::min(workers, n));
            for (std::size_t w = 0; w < std::min(workers, n); ++w) threads.emplace_back(take);
        } catch (...) {
            // The threads that started share the jobs; the caller takes them
            // when none did.
        }
        if (threads.empty()) take();
        for (auto& t : threads) t.join();
        return outcomes;
    }
    take();
    return outcomes;
}

}  // namespace vorlant_products::common
