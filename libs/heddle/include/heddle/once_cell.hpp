#pragma once
// A cell filled at most once: the first offer wins, later ones are dropped.
// Its filled state is published with release ordering and tested with
// acquire ordering, so a reader that sees it filled sees the whole value.

#include <atomic>
#include <memory>
#include <mutex>

namespace heddle {

template <class T>
class OnceCell {
public:
    // The value, or null while the cell is empty.
    [[nodiscard]] std::shared_ptr<const T> get() const {
        if (!filled_.load(std::memory_order_acquire)) return nullptr;
        return value_;
    }
    // Stores `value` when the cell is still empty; returns what the cell
    // holds afterwards.
    std::shared_ptr<const T> offer(std::shared_ptr<const T> value) {
        std::lock_guard lock(mutex_);
        if (!filled_.load(std::memory_order_relaxed)) {
            value_ = std::move(value);
            filled_.store(true, std::memory_order_release);
        }
        return value_;
    }

private:
    std::mutex mutex_;
    std::shared_ptr<const T> value_;
    std::atomic<bool> filled_{false};
};

}  // namespace heddle
