#pragma once
// The bounded pool of the windowed computation and rendering: one thread
// per job, started in job order, at most `workers` alive at a time, joined
// oldest first. A job whose thread cannot start (vorlant_base::
// try_start_thread) runs on the calling thread in its place. The first job
// that fails (returns an error or throws) stops the pool: no further job
// starts, the threads already running are waited for and their results
// dropped, and the error is the result.
//
// Nothing thrown by a job leaves its thread: the body's exception becomes
// "windowed worker panicked: {}" with the text of panic_message.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "vorlant_base/threads.hpp"
#include "vorlant_products/windowed/computation.hpp"

namespace vorlant_products::windowed::detail {

// Worker threads this process has started for windowed pools (the tests
// count them).
[[nodiscard]] std::uint64_t windowed_worker_threads_started() noexcept;
void note_windowed_worker_started() noexcept;

// One running job: its thread and the slot its result lands in (or the
// job already run on the calling thread, when no thread started). The
// thread is joined before the slot goes (members are destroyed in reverse
// order).
template <class T>
class WindowedJob {
public:
    template <class Body>
    explicit WindowedJob(Body body) : slot_(std::make_unique<Slot>()) {
        Slot* const slot = slot_.get();
        const std::function<void()> run = [slot, body = std::move(body)]() mutable noexcept {
            try {
                slot->value.emplace(body());
            } catch (...) {
                // Marked before the text is made: a job whose text cannot be
                // kept still failed.
                slot->panicked = true;
                try {
                    slot->panic = panic_message(std::current_exception());
                } catch (...) {
                    slot->panic.reset();
                }
            }
        };
        if (auto thread = vorlant_base::try_start_thread(run)) {
            thread_ = *std::move(thread);
            note_windowed_worker_started();
        } else {
            run();
        }
    }

    // Waits for the job: its result, or the error it returned or panicked
    // with.
    [[nodiscard]] Result<T, ProductsError> join() {
        if (thread_.joinable()) thread_.join();
        if (slot_->panicked || !slot_->value) {
            return vorlant_base::fail(ProductsError::message(
                fmt::format("windowed worker panicked: {}", slot_->panic.value_or("unknown panic"))));
        }
        return std::move(*slot_->value);
    }

private:
    struct Slot {
        std::optional<Result<T, ProductsError>> value;
        bool panicked = false;
        std::optional<std::string> panic;
    };
    std::unique_ptr<Slot> slot_;
    std::jthread thread_;
};

template <class T>
[[nodiscard]] Result<T, ProductsError> join_windowed_job(WindowedJob<T>& job) {
    return job.join();
}

// Runs body(0) .. body(jobs - 1), each on its own thread, at most `workers`
// (at least 1) at a time; the results in job order, or the first error in
// start order.
template <class T, class Body>
[[nodiscard]] Result<std::vector<T>, ProductsError> run_windowed_pool(std::size_t jobs, std::size_t workers,
                                                                      Body body) {
    workers = std::max<std::size_t>(workers, 1);
    std::vector<T> done;
    done.reserve(jobs);
    std::deque<WindowedJob<T>> queue;
    for (std::size_t i = 0; i < jobs; ++i) {
        try {
            queue.emplace_back([&body, i]() -> Result<T, ProductsError> { return body(i); });
        } catch (...) {
            // No memory for the job's slot; the queued ones are waited for.
            return vorlant_base::fail(ProductsError::message(
                fmt::format("windowed worker panicked: {}", panic_message(std::current_exception()))));
        }
        if (queue.size() >= workers) {
            auto result = join_windowed_job(queue.front());
            queue.pop_front();
            if (!result) return vorlant_base::fail(std::move(result).error());
            done.push_back(*std::move(result));
        }
    }
    while (!queue.empty()) {
        auto result = join_windowed_job(queue.front());
        queue.pop_front();
        if (!result) return vorlant_base::fail(std::move(result).error());
        done.push_back(*std::move(result));
    }
    return done;
}

}  // namespace vorlant_products::windowed::detail
