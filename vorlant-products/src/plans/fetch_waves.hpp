#pragma once
// Runs jobs on scoped worker threads in waves: at most `concurrency` threads
// at a time, one per job, each wave joined (in start order) before the next
// starts. A job body must not throw. A job whose thread cannot start
// (vorlant_base::try_start_thread) runs on the calling thread once the rest
// of its wave has started.

#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

#include "vorlant_base/threads.hpp"

namespace vorlant_products::runtime::detail {

inline void run_in_waves(std::size_t jobs, std::size_t concurrency, const std::function<void(std::size_t)>& job,
                         const vorlant_base::ThreadLauncher& launch = {}) {
    if (concurrency == 0) concurrency = 1;
    std::vector<std::jthread> wave;
    std::vector<std::size_t> here;
    for (std::size_t first = 0; first < jobs; first += concurrency) {
        const std::size_t last = std::min(jobs, first + concurrency);
        wave.clear();
        here.clear();
        wave.reserve(last - first);
        here.reserve(last - first);
        for (std::size_t i = first; i < last; ++i) {
            if (auto thread = vorlant_base::try_start_thread([&job, i] { job(i); }, launch)) {
                wave.push_back(*std::move(thread));
            } else {
                here.push_back(i);
            }
        }
        for (const std::size_t i : here) job(i);
        for (std::jthread& t : wave) t.join();
    }
}

}  // namespace vorlant_products::runtime::detail
