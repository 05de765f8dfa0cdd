/*
 * Runs a batch of numbered jobs so that a failing or stopped job is recorded in its own outcome
 * and the others go on. run_map_jobs hands each index to run_map_job_caught, or the whole batch to
 * a MapJobs when one is given, and render_job_panic later turns an outcome into text. A
 * process-wide stop flag is read before a job starts; a job already running is not interrupted by
 * it.
 */
#include "vorlant_products/common/map_jobs.hpp"

#include <atomic>
#include <exception>
#include <mutex>

#include <fmt/format.h>

#include "vorlant_base/threads.hpp"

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
    // The first watch forgets a stop asked before it; a watch made while another lives leaves the
    // flag alone, or it would cancel a stop meant for the outer one.
    if (watches++ == 0) stop_asked.store(false, std::memory_order_relaxed);
}

StopWatch::~StopWatch() {
    const std::lock_guard lock(watches_mutex);
    --watches;
}

std::string_view failure_text(const MapJobOutcome& outcome) noexcept {
    // The view may point into the outcome, which must outlive it.
    return outcome.text.empty() ? std::string_view("unknown panic") : std::string_view(outcome.text);
}

std::optional<std::string> render_job_panic(const MapJobOutcome& outcome, bool recorded, std::string_view worker) {
    // The stop is tested first: a stopped job recorded nothing either and would otherwise read as
    // a panic.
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
    // The outcomes are sized beforehand and each job writes its own slot, so they need no lock.
    vorlant_base::run_on_workers(n, workers >= 2 && n >= 2 ? workers : 0,
                                 [&](std::size_t i) noexcept { run_map_job_caught(job, i, outcomes[i]); });
    return outcomes;
}

}  // namespace vorlant_products::common
