#pragma once
// Test support: a pacing clock that stands still except for the waits pacing
// asks for. Each wait is recorded and moves the clock on by its length, so a
// test sees exactly what pacing waited for and stored, however busy the
// machine is.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "kelvane_core/download/pacing.hpp"

namespace kelvane_test {

class SteppedClock {
public:
    explicit SteppedClock(std::uint64_t start_ms) : now_(start_ms) {}
    SteppedClock(const SteppedClock&) = delete;
    SteppedClock& operator=(const SteppedClock&) = delete;

    // The clock to hand to pacing; it refers to this object.
    [[nodiscard]] kelvane_core::download::client::PacingClock clock() {
        return {[this] {
                    std::lock_guard lock(mutex_);
                    return now_;
                },
                [this](std::chrono::milliseconds d) {
                    std::function<void()> action;
                    {
                        std::lock_guard lock(mutex_);
                        waits_.push_back(d);
                        now_ += static_cast<std::uint64_t>(d.count());
                        action = on_wait_;
                    }
                    if (action) action();
                }};
    }

    [[nodiscard]] std::uint64_t now() {
        std::lock_guard lock(mutex_);
        return now_;
    }
    void set(std::uint64_t now_ms) {
        std::lock_guard lock(mutex_);
        now_ = now_ms;
    }
    void advance(std::chrono::milliseconds d) {
        std::lock_guard lock(mutex_);
        now_ += static_cast<std::uint64_t>(d.count());
    }
    // The waits asked for since the last call, in order.
    [[nodiscard]] std::vector<std::chrono::milliseconds> take_waits() {
        std::lock_guard lock(mutex_);
        return std::exchange(waits_, {});
    }
    // Runs after every wait (another holder letting a lock go, say).
    void on_wait(std::function<void()> action) {
        std::lock_guard lock(mutex_);
        on_wait_ = std::move(action);
    }

private:
    std::mutex mutex_;
    std::uint64_t now_;
    std::vector<std::chrono::milliseconds> waits_;
    std::function<void()> on_wait_;
};

}  // namespace kelvane_test
