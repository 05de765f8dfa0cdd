#pragma once
// Runs jobs on scoped worker threads in waves: at most `concurrency` threads
// at a time, one per job, each wave joined (in start order) before the next
// starts. A job body must not throw; a thread that cannot be started is
// reported through `start_failed` for its job, and the rest of the wave
// still runs and is joined.

#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace vorlant_products::runtime::detail {

using ThreadStarter = std::function<std::thread(std::function<void()>)>;

inline std::thread start_std_thread(std::function<void()> body) { return std::thread(std::move(body)); }

inline void run_in_waves(std::size_t jobs, std::size_t concurrency, const std::function<void(std::size_t)>& job,
                         const std::function<void(std::size_t, std::string)>& start_failed,
                         const ThreadStarter& start = start_std_thread) {
    if (concurrency == 0) concurrency = 1;
    std::vector<std::thread> wave;
    for (std::size_t first = 0; first < jobs; first += concurrency) {
        const std::size_t last = std::min(jobs, first + concurrency);
        wave.clear();
        wave.reserve(last - first);
        for (std::size_t i = first; i < last; ++i) {
            try {
                wave.push_back(start([&job, i] { job(i); }));
            } catch (const std::exception& e) {
                start_failed(i, e.what());
            } catch (...) {
                start_failed(i, "unknown error");
            }
        }
        for (std::thread& t : wave) {
            if (t.joinable()) t.join();
        }
    }
}

}  // namespace vorlant_products::runtime::detail
