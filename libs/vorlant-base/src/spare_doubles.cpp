#include "vorlant_base/spare_doubles.hpp"

#include <mutex>

namespace vorlant_base {

namespace {

struct Spare {
    std::mutex m;
    std::vector<std::vector<double>> lists;  // kept longest first
};

// Never destroyed: a worker may give a list back while the process exits.
Spare& spare() {
    static Spare* const s = new Spare;
    return *s;
}

std::size_t bytes_of(const std::vector<double>& v) { return v.capacity() * sizeof(double); }

}  // namespace

void give_back_doubles(std::vector<double>&& list) noexcept {
    std::vector<double> kept = std::move(list);
    const std::size_t bytes = bytes_of(kept);
    if (bytes < kSpareDoublesMinBytes || bytes > kMostSpareDoublesBytes) return;
    kept.clear();
    // The lists that make room are freed after the lock is let go.
    std::vector<std::vector<double>> dropped;
    try {
        // Only these may throw, before anything has moved.
        dropped.reserve(kMostSpareDoubles);
        Spare& s = spare();
        const std::lock_guard lock(s.m);
        s.lists.reserve(kMostSpareDoubles);
        std::size_t held = 0;
        for (const auto& l : s.lists) held += bytes_of(l);
        while (!s.lists.empty() && (s.lists.size() >= kMostSpareDoubles || held + bytes > kMostSpareDoublesBytes)) {
            held -= bytes_of(s.lists.front());
            dropped.push_back(std::move(s.lists.front()));
            s.lists.erase(s.lists.begin());
        }
        s.lists.push_back(std::move(kept));
    } catch (...) {
        // Nothing kept: the list is freed as it would have been.
    }
}

std::vector<double> take_spare_doubles(std::size_t n) noexcept {
    std::vector<double> out;
    try {
        Spare& s = spare();
        const std::lock_guard lock(s.m);
        // A list is lent only to an ask that fills half of it or more: a
        // small list does not hold on to a grid's room.
        auto best = s.lists.end();
        for (auto it = s.lists.begin(); it != s.lists.end(); ++it) {
            const std::size_t room = it->capacity();
            if (room >= n && n >= room / 2 && (best == s.lists.end() || room < best->capacity())) best = it;
        }
        if (best != s.lists.end()) {
            out = std::move(*best);
            s.lists.erase(best);
        }
    } catch (...) {
        // None taken: the caller makes a fresh list.
    }
    return out;
}

std::size_t spare_doubles_kept() noexcept {
    try {
        Spare& s = spare();
        const std::lock_guard lock(s.m);
        return s.lists.size();
    } catch (...) {
        return 0;
    }
}

}  // namespace vorlant_base
