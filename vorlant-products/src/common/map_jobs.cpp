#include "vorlant_products/common/map_jobs.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>

namespace vorlant_products::common {

std::string_view failure_text(const MapJobOutcome& outcome) noexcept {
    return outcome.text.empty() ? std::string_view("unknown panic") : std::string_view(outcome.text);
}

std::optional<std::string> render_job_panic(const MapJobOutcome& outcome, bool recorded) {
    if (outcome.failed) return "render worker panicked: " + std::string(failure_text(outcome));
    if (!recorded) return std::string("render worker panicked: unknown panic");
    return std::nullopt;
}

void run_map_job_caught(const std::function<void(std::size_t)>& job, std::size_t index,
                        MapJobOutcome& outcome) noexcept {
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
