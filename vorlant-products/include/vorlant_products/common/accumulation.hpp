#pragma once
// Precipitation over a window, from the windows the files hold, and how a
// map's title and a point series' label name that window: the one place
// every product that shows an accumulation asks, so that a map, a series
// and a store read the same amount and say the same.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorlant_core/field_identity.hpp"
#include "vorlant_io/message_choice.hpp"

namespace vorlant_products::common {

using vorlant_io::AccumulationWindow;

// "F006-F012".
[[nodiscard]] std::string window_text(const AccumulationWindow& window);

// The window a field read sums over, from what its message states it is:
// its statistic's range, or for an instantaneous message (a total valid at
// its hour) the hours from the run's start; nothing for a time this system
// cannot place on whole hours.
[[nodiscard]] std::optional<AccumulationWindow> held_window(const vorlant_core::FieldIdentity& identity) noexcept;

// Why an amount over no window of whole hours (the quarter hour ending at
// the hour of a sub-hourly file) serves no lane: the words the windowed
// maps set such a message aside with, which every lane says.
inline constexpr std::string_view kUnplacedWindow = "its time range is no whole number of hours";

// The window of the total precipitation a field holds, from what the field
// loader states it is (a message's time range, a local AIFS archive's
// variable at the lead read), and `unplaced` when that is a statistic over
// a time that is no window of whole hours (its amount is then no total of
// the run and no window either: it is refused, not read as a total).
struct FileWindow {
    std::optional<AccumulationWindow> window;
    bool unplaced = false;
};
// The same from what a field read states it is (its message's identity).
[[nodiscard]] FileWindow held_window_of(const vorlant_core::FieldIdentity& identity) noexcept;

// The hours of the window a field's name says it sums over:
// "gefs_mean_6h_qpf" (a recipe field's key) is over 6 hours; nothing for a
// name without one.
[[nodiscard]] std::optional<std::uint32_t> named_window_hours(std::string_view field_slug) noexcept;

// One window of the amount: a held window added or taken away.
struct AccumulationTerm {
    std::size_t held = 0;  // index into the windows held
    bool subtract = false;

    friend bool operator==(const AccumulationTerm&, const AccumulationTerm&) = default;
};

// The amount over `wanted` as windows held: that window itself; the
// difference of two windows with one start (0-7 h less 0-6 h is 6-7 h); a
// run of contiguous windows summed (0-6 h and 6-12 h are 0-12 h); or any
// chain of these, the one of fewest windows.
struct AccumulationPlan {
    AccumulationWindow wanted;
    std::vector<AccumulationTerm> terms;

    [[nodiscard]] bool subtracts() const noexcept;
    // "F000-F006 + F006-F012", "F000-F008 - F000-F007" (the held windows,
    // those added first).
    [[nodiscard]] std::string text(std::span<const AccumulationWindow> held) const;
};

// Why no amount can be made: the window no held window covers, between the
// hours the held windows do reach from either end of the one wanted.
struct MissingWindow {
    AccumulationWindow wanted;
    AccumulationWindow missing;

    // "precipitation over F000-F012: window F000-F009 is missing"
    [[nodiscard]] std::string text() const;
};

// The hours whose files may hold a window that closes `missing`: the hours
// at its ends (a total ending where it starts, a bucket ending where it
// ends: one file closes most gaps), or, `widen`ed, every hour within it;
// ascending. A caller loads those it has not tried and the run publishes.
[[nodiscard]] std::vector<std::uint32_t> closing_hours(const MissingWindow& missing, bool widen);

// The plan of `wanted` from `held`, or the window that is missing. A window
// of no hours (hour 0 wanted over 0-0) is the held window 0-0 when there is
// one (an instantaneous total at hour 0), else missing.
[[nodiscard]] std::optional<AccumulationPlan> plan_accumulation(AccumulationWindow wanted,
                                                                std::span<const AccumulationWindow> held,
                                                                MissingWindow* missing = nullptr);

// The amount at one point: the plan's terms over the held values. Not a
// number when a term is not; a plan that subtracts never gives less than 0
// (packing noise in two large totals).
[[nodiscard]] double accumulated_amount(const AccumulationPlan& plan, std::span<const double> held_values) noexcept;

// The same over fields of one grid (each held field as long as the first).
[[nodiscard]] std::vector<double> accumulated_field(const AccumulationPlan& plan,
                                                    std::span<const std::span<const double>> held_fields);

// A title naming the window of its accumulation when that does not start
// with the run: "Total QPF" over 114 to 120 h is "6-h QPF F114-F120" (a
// leading "Total " dropped), any other title followed by
// "F{start:03}-F{end:03}". A window from the run's start, or none, leaves the
// title as it is.
[[nodiscard]] std::string accumulation_title(std::string_view title, const std::optional<AccumulationWindow>& window);

}  // namespace vorlant_products::common
