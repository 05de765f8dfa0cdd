/*
 * Treats accumulation windows as links between forecast hours and looks for a chain of them, added
 * or taken away, that amounts to the window wanted. plan_accumulation searches from the wanted
 * start and returns terms that are positions in the held list, so the plan's text and both summing
 * functions must be given windows, values or fields in that same order. When no chain exists, it
 * can report the gap, which closing_hours turns into hours to load. The remaining functions read
 * windows from field identities or product slugs and put them into titles.
 */
#include "vorlant_products/common/accumulation.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <vector>

#include <fmt/format.h>


namespace vorlant_products::common {

namespace {

constexpr std::int64_t kHour = 3600;

// The hours reached from `from` over the held windows (each crossed either
// way), with the step that first reached each: breadth first, so each hour
// is reached over the fewest windows, the earlier held window on a tie.
struct Step {
    // The hour this step left, which lets a plan be traced back towards its start.
    std::uint32_t from = 0;
    AccumulationTerm term;
};
// The starting hour maps to no step, which ends the walk back. With F000-F012 and F000-F003 held,
// a search from 3 crosses the second window backwards to 0 (subtract), then the first forwards to
// 12 (add), so F003-F012 is the 12 h total less the 3 h one.
std::map<std::uint32_t, std::optional<Step>> reached_from(std::uint32_t from, std::span<const AccumulationWindow> held) {
    std::map<std::uint32_t, std::optional<Step>> reached{{from, std::nullopt}};
    std::deque<std::uint32_t> queue{from};
    while (!queue.empty()) {
        const std::uint32_t at = queue.front();
        queue.pop_front();
        for (std::size_t i = 0; i < held.size(); ++i) {
            const AccumulationWindow& w = held[i];
            std::optional<std::pair<std::uint32_t, bool>> next;
            if (w.start_hour == at) next = {w.end_hour, false};
            else if (w.end_hour == at) next = {w.start_hour, true};
            // Skipping hours already reached ends the search on loops and on windows of no length,
            // and keeps the first, shortest way.
            if (!next || reached.contains(next->first)) continue;
            reached.emplace(next->first, Step{at, AccumulationTerm{i, next->second}});
            queue.push_back(next->first);
        }
    }
    return reached;
}

}  // namespace

std::string window_text(const AccumulationWindow& w) { return fmt::format("F{:03}-F{:03}", w.start_hour, w.end_hour); }

// A field that is no statistic counts as a total since hour 0: an end of 21600 s gives F000-F006.
// A negative end, one off the whole hour (5400 s) or one too large for 32 bits gives none.
std::optional<AccumulationWindow> held_window(const vorlant_core::FieldIdentity& identity) noexcept {
    if (identity.is_statistic()) return vorlant_io::accumulation_window(identity);
    const std::int64_t end = identity.end_seconds;
    if (end < 0 || end % kHour != 0 || end / kHour > std::int64_t{std::numeric_limits<std::uint32_t>::max()}) {
        return std::nullopt;
    }
    return AccumulationWindow{0, static_cast<std::uint32_t>(end / kHour)};
}

// The flag marks only a statistic without a usable window; other fields without one leave it
// false.
FileWindow held_window_of(const vorlant_core::FieldIdentity& identity) noexcept {
    const std::optional<AccumulationWindow> window = held_window(identity);
    return {window, !window && identity.is_statistic()};
}

std::optional<std::uint32_t> named_window_hours(std::string_view slug) noexcept {
    // A "{hours}h_qpf" word of the name.
    for (std::size_t at = slug.find("h_qpf"); at != std::string_view::npos; at = slug.find("h_qpf", at + 1)) {
        std::size_t first = at;
        while (first > 0 && slug[first - 1] >= '0' && slug[first - 1] <= '9') --first;
        // The digits must open the slug or follow an underscore: "x_24h_qpf" gives 24, "x24h_qpf"
        // nothing. Four digits at most keep the number from overflowing.
        if (first == at || (first > 0 && slug[first - 1] != '_') || at - first > 4) continue;
        std::uint32_t hours = 0;
        for (std::size_t i = first; i < at; ++i) hours = hours * 10 + static_cast<std::uint32_t>(slug[i] - '0');
        if (hours > 0) return hours;
    }
    return std::nullopt;
}

bool AccumulationPlan::subtracts() const noexcept {
    return std::any_of(terms.begin(), terms.end(), [](const AccumulationTerm& t) { return t.subtract; });
}

std::string AccumulationPlan::text(std::span<const AccumulationWindow> held) const {
    // The windows added, then those taken away.
    std::string out;
    for (const bool subtract : {false, true}) {
        for (const AccumulationTerm& t : terms) {
            if (t.subtract != subtract) continue;
            if (!out.empty() || subtract) out += subtract ? " - " : " + ";
            out += window_text(held[t.held]);
        }
    }
    return out;
}

std::string MissingWindow::text() const {
    return fmt::format("precipitation over {}: window {} is missing", window_text(wanted), window_text(missing));
}

// For a gap of F003-F006 this gives 3 and 6, or 3, 4, 5 and 6 when widened; a gap of no length
// gives its hour once.
std::vector<std::uint32_t> closing_hours(const MissingWindow& missing, bool widen) {
    const AccumulationWindow& gap = missing.missing;
    std::vector<std::uint32_t> out;
    if (widen) {
        for (std::uint32_t h = gap.start_hour; h <= gap.end_hour; ++h) out.push_back(h);
    } else {
        out.push_back(gap.start_hour);
        if (gap.end_hour != gap.start_hour) out.push_back(gap.end_hour);
    }
    return out;
}

std::optional<AccumulationPlan> plan_accumulation(AccumulationWindow wanted, std::span<const AccumulationWindow> held,
                                                  MissingWindow* missing) {
    // Handled apart because the search holds its own starting hour from the outset and would
    // report success with a plan of no terms.
    if (wanted.start_hour == wanted.end_hour) {
        // No hours: only a held window of none (a total at the run's start).
        const auto same = std::find(held.begin(), held.end(), wanted);
        if (same != held.end()) {
            return AccumulationPlan{wanted, {AccumulationTerm{static_cast<std::size_t>(same - held.begin()), false}}};
        }
        if (missing) *missing = MissingWindow{wanted, wanted};
        return std::nullopt;
    }
    const auto forward = reached_from(wanted.start_hour, held);
    if (const auto end = forward.find(wanted.end_hour); end != forward.end()) {
        AccumulationPlan plan{wanted, {}};
        // Follows the steps from the end back to the start, whose empty step stops the loop; the
        // reversal then puts the terms in order from the start.
        for (auto at = end; at->second; at = forward.find(at->second->from)) plan.terms.push_back(at->second->term);
        std::reverse(plan.terms.begin(), plan.terms.end());
        return plan;
    }
    if (missing) {
        // From the last hour reached before the end to the first hour past
        // it that the end reaches back to.
        std::uint32_t below = wanted.start_hour;
        // Wanting F000-F012 with F000-F003 and F006-F012 held, the start reaches 3 and the end
        // reaches back to 6, so the gap is F003-F006.
        for (const auto& [hour, step] : forward) {
            if (hour < wanted.end_hour) below = std::max(below, hour);
        }
        std::uint32_t above = wanted.end_hour;
        for (const auto& [hour, step] : reached_from(wanted.end_hour, held)) {
            // The end may also reach hours before the gap's start; they are passed over so that
            // the gap never runs backwards.
            if (hour > below) above = std::min(above, hour);
        }
        *missing = MissingWindow{wanted, AccumulationWindow{below, above}};
    }
    return std::nullopt;
}

double accumulated_amount(const AccumulationPlan& plan, std::span<const double> held_values) noexcept {
    double sum = 0.0;
    for (const AccumulationTerm& t : plan.terms) sum += t.subtract ? -held_values[t.held] : held_values[t.held];
    // NaN stays NaN: the comparison fails for it.
    return plan.subtracts() && sum < 0.0 ? 0.0 : sum;
}

// The plan must have at least one term, and no field it uses may be shorter than the first term's,
// which sets the size. A point that is NaN in one used field is NaN in the result.
std::vector<double> accumulated_field(const AccumulationPlan& plan,
                                      std::span<const std::span<const double>> held_fields) {
    if (plan.terms.size() == 1 && !plan.terms.front().subtract) {
        const auto field = held_fields[plan.terms.front().held];
        return {field.begin(), field.end()};
    }
    const std::size_t n = held_fields[plan.terms.front().held].size();
    std::vector<double> out(n, 0.0);
    for (const AccumulationTerm& t : plan.terms) {
        const std::span<const double> field = held_fields[t.held];
        if (t.subtract) {
            for (std::size_t i = 0; i < n; ++i) out[i] -= field[i];
        } else {
            for (std::size_t i = 0; i < n; ++i) out[i] += field[i];
        }
    }
    if (plan.subtracts()) {
        for (double& v : out) v = v < 0.0 ? 0.0 : v;
    }
    return out;
}

// A window from hour 0 leaves the title alone. For F006-F012, "Total Precipitation" becomes "6-h
// Precipitation F006-F012", while a title without the leading "Total " just gains the window at
// its end.
std::string accumulation_title(std::string_view title, const std::optional<AccumulationWindow>& window) {
    if (!window || window->start_hour == 0) return std::string(title);
    if (title.starts_with("Total ")) {
        return fmt::format("{}-h {} {}", window->end_hour - window->start_hour, title.substr(6), window_text(*window));
    }
    return fmt::format("{} {}", title, window_text(*window));
}

}  // namespace vorlant_products::common
