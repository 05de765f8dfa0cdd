#pragma once
// The three lanes of one domain (direct, derived, windowed) run either one
// after another on the calling thread or side by side on threads of their
// own. The fan-out knows nothing of maps: a lane is a name and a one-shot
// task, and each lane has its own report type.
//
// Concurrent lanes: an error reads "{lane} lane failed: {text}", a throw
// "{lane} lane panicked: {text}"; when several fail, the first in the order
// direct, derived, windowed is reported, and the call returns only after
// every lane thread has ended. A lane whose thread cannot start
// (vorlant_base::try_start_thread) runs on the calling thread once the others
// have started. Sequential lanes stop at the first failure
// and pass its error on unchanged; a throw there is caught as well and reads
// "{lane} lane panicked: {text}". No exception ever leaves a lane thread or
// this call: an escaped exception would end the host Python process.

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "vorlant_base/threads.hpp"
#include "vorlant_products/common/error.hpp"

namespace vorlant_products::orchestration {

using common::ProductsError;
using vorlant_base::Result;

template <class Report>
struct FanoutLane {
    std::string_view name;  // static text: "direct", "derived", "windowed"
    // Run at most once, possibly on another thread; destroyed unrun when the
    // fan-out stops before it.
    std::move_only_function<Result<Report, ProductsError>()> run;
};

template <class Direct, class Derived, class Windowed>
struct FanoutReports {
    std::optional<Direct> direct;
    std::optional<Derived> derived;
    std::optional<Windowed> windowed;
};

// "{name} lane failed: {error's text}".
[[nodiscard]] ProductsError lane_error(std::string_view name, const ProductsError& error);

// The text of a caught exception: a `const char*` payload itself, a
// `std::string` a copy, any other std::exception its what(), anything else
// "unknown panic".
[[nodiscard]] std::string panic_message(std::exception_ptr payload);

// "{name} lane panicked: {panic_message}".
[[nodiscard]] ProductsError lane_panic(std::string_view name, std::exception_ptr payload);


namespace detail {

template <class Report>
Result<Report, ProductsError> run_lane_caught(FanoutLane<Report>& lane) {
    try {
        return lane.run();
    } catch (...) {
        return vorlant_base::fail(lane_panic(lane.name, std::current_exception()));
    }
}

// One lane thread's outcome, written by that thread only and read after it
// has been joined.
template <class Report>
struct LaneSlot {
    std::optional<Result<Report, ProductsError>> outcome;
};

// Runs a lane and records its outcome in its slot, as a lane thread does;
// nothing leaves it.
template <class Report>
void run_into_slot(FanoutLane<Report>& lane, LaneSlot<Report>& slot) noexcept {
    try {
        auto result = lane.run();
        if (result) {
            slot.outcome.emplace(std::move(*result));
        } else {
            slot.outcome.emplace(std::unexpect, lane_error(lane.name, result.error()));
        }
    } catch (...) {
        try {
            slot.outcome.emplace(std::unexpect, lane_panic(lane.name, std::current_exception()));
        } catch (...) {
            // Out of memory while describing the crash: the slot stays
            // empty and the collector names the lane.
        }
    }
}

// Starts the lane on a thread of its own; false when the thread cannot
// start, and the lane is then run on the calling thread once the others have
// started.
template <class Report>
bool start_lane(std::optional<FanoutLane<Report>>& lane, LaneSlot<Report>& slot, std::vector<std::jthread>& threads) {
    if (!lane) return true;
    auto thread = vorlant_base::try_start_thread([&lane, &slot]() noexcept { run_into_slot(*lane, slot); });
    if (!thread) return false;
    try {
        threads.push_back(*std::move(thread));
    } catch (...) {
        // No memory to keep it: the lane is waited for here, as the thread goes.
    }
    return true;
}

template <class Report>
std::optional<ProductsError> take_lane(std::optional<FanoutLane<Report>>& lane, LaneSlot<Report>& slot,
                                       std::optional<Report>& out) {
    if (!lane) return std::nullopt;
    if (!slot.outcome) {
        return ProductsError::message(std::string(lane->name) + " lane panicked: unknown panic");
    }
    if (!*slot.outcome) return std::move(slot.outcome->error());
    out.emplace(std::move(**slot.outcome));
    return std::nullopt;
}

}  // namespace detail

template <class Direct, class Derived, class Windowed>
Result<FanoutReports<Direct, Derived, Windowed>, ProductsError> run_fanout3(
    bool concurrent, std::optional<FanoutLane<Direct>> direct, std::optional<FanoutLane<Derived>> derived,
    std::optional<FanoutLane<Windowed>> windowed) {
    FanoutReports<Direct, Derived, Windowed> reports;
    if (!concurrent) {
        // The tasks after a failure are destroyed unrun when the lanes go out
        // of scope with this call.
        if (direct) {
            auto r = detail::run_lane_caught(*direct);
            if (!r) return vorlant_base::fail(std::move(r.error()));
            reports.direct.emplace(std::move(*r));
        }
        if (derived) {
            auto r = detail::run_lane_caught(*derived);
            if (!r) return vorlant_base::fail(std::move(r.error()));
            reports.derived.emplace(std::move(*r));
        }
        if (windowed) {
            auto r = detail::run_lane_caught(*windowed);
            if (!r) return vorlant_base::fail(std::move(r.error()));
            reports.windowed.emplace(std::move(*r));
        }
        return reports;
    }

    detail::LaneSlot<Direct> direct_slot;
    detail::LaneSlot<Derived> derived_slot;
    detail::LaneSlot<Windowed> windowed_slot;
    {
        std::vector<std::jthread> threads;
        try {
            threads.reserve(3);
        } catch (...) {
            // Each start below then fails alike and every lane runs here.
        }
        const bool direct_started = detail::start_lane(direct, direct_slot, threads);
        const bool derived_started = detail::start_lane(derived, derived_slot, threads);
        const bool windowed_started = detail::start_lane(windowed, windowed_slot, threads);
        if (!direct_started) detail::run_into_slot(*direct, direct_slot);
        if (!derived_started) detail::run_into_slot(*derived, derived_slot);
        if (!windowed_started) detail::run_into_slot(*windowed, windowed_slot);
        // Every started lane is joined here, whatever happened.
        for (std::jthread& t : threads) t.join();
    }
    if (auto e = detail::take_lane(direct, direct_slot, reports.direct)) return vorlant_base::fail(std::move(*e));
    if (auto e = detail::take_lane(derived, derived_slot, reports.derived)) return vorlant_base::fail(std::move(*e));
    if (auto e = detail::take_lane(windowed, windowed_slot, reports.windowed)) return vorlant_base::fail(std::move(*e));
    return reports;
}

}  // namespace vorlant_products::orchestration
