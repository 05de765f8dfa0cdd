/*
 * Builds a time series of weather variables at one latitude and longitude from the gridded fields
 * of a model run. sample_point_timeseries drives it: it checks the request, settles the run, plans
 * the hours, then loads and samples them in ascending order into a map of HourSamples keyed by
 * hour. Extra hours may be read for precipitation alone, to complete sums. Report hours are built
 * once loading ends, since a value can draw on other hours. A failed hour or field becomes a
 * blocker, while bad input or an unresolved run is an error.
 */
#include "vorlant_products/series/point_series.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "vorlant_base/longitude.hpp"
#include "vorlant_io/grib_decode.hpp"
#include "vorlant_models/catalog.hpp"
#include "vorlant_models/latest_run.hpp"
#include "vorlant_products/common/accumulation.hpp"
#include "vorlant_products/common/field_title.hpp"

namespace vorlant_products::point_timeseries {

namespace {

using vorlant_base::fail;
using Clock = std::chrono::steady_clock;

// Degrees to radians as the scale of the distance rule writes it.
constexpr double kRadiansPerDegree = 0.017453292519943295;

// Shrinks a degree of longitude to its length relative to a degree of latitude. At latitude 60 the
// scale is 0.5; the floor of 0.2 takes over beyond about 78.5 degrees, so near the poles east-west
// distance still counts when points are compared.
double longitude_scale(double lat0) { return std::max(std::fabs(std::cos(lat0 * kRadiansPerDegree)), 0.2); }

// A grid point in plane coordinates around the requested point: x east
// (longitude degrees times the scale), y north (latitude degrees).
struct Local {
    double x = 0, y = 0;
};

// One axis of the grid at the nearest point: the step to the next point
// along it, and whether the grid goes on in each direction.
struct Axis {
    // Points towards the higher index even when it had to be measured from the point before, so a
    // positive number of steps means forward.
    std::optional<Local> step;
    bool forward = false;
    bool backward = false;
};

}  // namespace

// Relabels the accumulated precipitation variable with the window from hour 0 to the latest
// reported hour that has a value. If hours 3, 6 and 9 are reported and 9 has no value, the window
// is 0 to 6. With no value at any hour the label stays as it was.
void name_precipitation_window(PointTimeseriesReport& report) {
    const std::string_view accumulated = slug(PointVariable::PrecipAccumMm);
    std::optional<std::uint16_t> last;
    for (const PointTimeseriesHour& hour : report.hours) {
        const auto value = hour.values.find(std::string(accumulated));
        if (value == hour.values.end() || !value->second) continue;
        last = std::max(last.value_or(0), hour.forecast_hour);
    }
    if (!last) return;
    for (PointTimeseriesVariableDescriptor& v : report.variables) {
        if (v.slug == accumulated) {
            v.label = fmt::format("{} {}", label(PointVariable::PrecipAccumMm), common::window_text({0, *last}));
        }
    }
}

// Adds a blocker saying which window was missing when the run total up to this hour could not be
// summed. It repeats the calculation of run_precipitation_mm over the samples of the run to learn
// the gap, then looks in unloaded for the reason a file at either end of that gap gave nothing,
// the end hour being tried first.
void name_refused_accumulated_precipitation(PointTimeseriesReport& report, const HourSamples& samples,
                                            RunSamples run, const std::map<std::uint16_t, std::string>& unloaded) {
    const std::string_view accumulated = slug(PointVariable::PrecipAccumMm);
    // The descriptors hold the variables asked for, so a request without this variable gets no
    // blocker about it.
    if (std::none_of(report.variables.begin(), report.variables.end(),
                     [&](const PointTimeseriesVariableDescriptor& v) { return v.slug == accumulated; })) {
        return;
    }
    const auto missing = run_precipitation_mm(samples, run).missing;
    if (!missing) return;
    std::string reason = missing->text();
    // Why the file that would have closed the gap gave nothing, when one was tried.
    for (const std::uint32_t end : {missing->missing.end_hour, missing->missing.start_hour}) {
        if (const auto why = unloaded.find(static_cast<std::uint16_t>(end)); why != unloaded.end()) {
            reason += fmt::format(" (F{:03}: {})", end, why->second);
            break;
        }
    }
    // A request may list an hour twice, and this is called once per listed hour; the check keeps
    // the second call from repeating the blocker.
    const auto same = [&](const PointTimeseriesBlocker& b) {
        return b.forecast_hour == samples.forecast_hour && b.variable == accumulated;
    };
    if (std::none_of(report.blockers.begin(), report.blockers.end(), same)) {
        report.blockers.push_back({samples.forecast_hour, std::string(accumulated), std::move(reason)});
    }
}

namespace {

// An ordinary value of a field in its unit, for asking what the fields an
// hour has can make.
double ordinary_value(const FieldSelector& s) {
    using F = vorlant_core::CanonicalField;
    // These numbers never reach a report. They go into the probe of can_make_variable, where they
    // need only be plausible enough for the formulas to give a finite result.
    switch (s.field) {
        case F::Temperature: return 288.15;
        case F::Dewpoint: return 281.15;
        case F::RelativeHumidity: return 60.0;
        case F::SpecificHumidity: return 0.006;
        case F::Pressure: return 100000.0;
        case F::PressureReducedToMeanSeaLevel: return 101325.0;
        case F::UWind: return 3.0;
        case F::VWind: return 4.0;
        case F::WindGust: return 8.0;
        case F::TotalPrecipitation: return 1.0;
        default: return 50.0;  // the cloud covers, %
    }
}

bool is_precipitation(PointVariable v) {
    return v == PointVariable::PrecipAccumMm || v == PointVariable::PrecipHourlyMm;
}

}  // namespace

// Answers whether a variable could be computed from the selectors present by running the real
// calculation on made-up values and testing for a finite result. This way the rules about
// alternative inputs live in point_variable_value alone and cannot drift apart from a second list
// kept here.
bool can_make_variable(PointVariable variable, std::span<const FieldSelector> present) {
    if (is_precipitation(variable)) {
        // Made from the hour's accumulation; a window no file holds is
        // refused by its own text.
        return std::any_of(present.begin(), present.end(), [](const FieldSelector& s) {
            return s.field == vorlant_core::CanonicalField::TotalPrecipitation;
        });
    }
    // The variable made by its own rules (which source of moisture, which
    // pressure) from the fields present at ordinary values.
    HourSamples probe;
    for (const FieldSelector& s : present) probe.values[s] = ordinary_value(s);
    DerivedPointState state(probe);
    const auto value = point_variable_value(variable, state, probe, nullptr);
    return value && std::isfinite(*value);
}

// Explains, per variable, which missing fields keep it from being made. A variable that can still
// be made from other inputs gets no blocker even when one of its selectors is missing. Reasons of
// several missing inputs are joined with semicolons into one entry.
std::vector<PointTimeseriesBlocker> missing_input_blockers(std::uint16_t hour, std::span<const PointVariable> variables,
                                                           std::span<const FieldSelector> present,
                                                           std::span<const MissingSelector> missing) {
    std::vector<PointTimeseriesBlocker> out;
    if (missing.empty()) return out;
    for (const PointVariable v : variables) {
        if (can_make_variable(v, present)) continue;
        // Treats the loop variable as a list of one, to get the inputs of this variable alone; the
        // span is used only during the call, so pointing at a local is fine.
        const std::vector<FieldSelector> inputs = selectors_for_variables(std::span(&v, 1));
        std::string reason;
        for (const MissingSelector& m : missing) {
            if (std::find(inputs.begin(), inputs.end(), m.selector) == inputs.end()) continue;
            reason += (reason.empty() ? "" : "; ") + m.reason;
        }
        // Stays empty when none of the missing selectors is an input of this variable; no blocker
        // is then written, as there would be nothing to name as the cause.
        if (!reason.empty()) out.push_back({hour, std::string(slug(v)), std::move(reason)});
    }
    return out;
}

// Splits the hours into those the caller asked for, sorted and without repeats, and those needed
// only because a precipitation variable draws on them. For requested hours 6, 3, 6 the reported
// list is 3, 6. The two lists share no hour, which load_order relies on to give an hour once.
PointHourPlan plan_point_hours(const PointTimeseriesRun& run, std::span<const std::uint16_t> hours,
                               std::span<const PointVariable> variables) {
    PointHourPlan plan;
    plan.reported.assign(hours.begin(), hours.end());
    std::sort(plan.reported.begin(), plan.reported.end());
    plan.reported.erase(std::unique(plan.reported.begin(), plan.reported.end()), plan.reported.end());
    const std::vector<std::uint16_t> run_hours = vorlant_models::supported_forecast_hours(run.model, run.cycle_utc);
    for (const std::uint16_t h : fetch_hours_for_variables(hours, variables)) {
        // The search needs the sorted list made above. An hour that is also reported is skipped
        // here, because its full load brings the precipitation with it.
        if (std::binary_search(plan.reported.begin(), plan.reported.end(), h)) continue;
        // Only an hour the run has: asking for hour 0 of a run that starts
        // at hour 1 would block on a file nobody asked for.
        if (std::binary_search(run_hours.begin(), run_hours.end(), h)) plan.precipitation_only.push_back(h);
    }
    return plan;
}

// Merges both lists into one ascending sequence, the flag telling whether the hour is reported.
// Reported 3, 6 with precipitation-only 2, 5 gives 2 false, 3 true, 5 false, 6 true. Pairs sort by
// their first member, so the flag does not disturb the order of hours.
std::vector<std::pair<std::uint16_t, bool>> PointHourPlan::load_order() const {
    std::vector<std::pair<std::uint16_t, bool>> order;
    for (const std::uint16_t h : reported) order.emplace_back(h, true);
    for (const std::uint16_t h : precipitation_only) order.emplace_back(h, false);
    std::sort(order.begin(), order.end());
    return order;
}

// Loads one hour, either whole for the report or for its surface precipitation alone. An
// unreported hour writes its failure to a local list, so the report shows no blocker for an hour
// nobody asked for, yet its fetch is still listed. In both cases the reason goes into unloaded,
// where name_refused_accumulated_precipitation looks it up.
std::optional<LoadedHourFields> load_point_hour(const PointTimeseriesRun& run, std::uint16_t hour, bool reported,
                                                std::span<const FieldSelector> selectors,
                                                const std::filesystem::path& cache_root, bool use_cache,
                                                PointHourRecords records, const vorlant_io::FetchContext& context,
                                                vorlant_io::RunDecoding* prepared) {
    static const FieldSelector precipitation{vorlant_core::CanonicalField::TotalPrecipitation,
                                             vorlant_core::VerticalSelector::surface(), {}};
    std::vector<PointTimeseriesBlocker> failed;
    auto loaded = load_hour_recording(run, hour, reported ? selectors : std::span(&precipitation, 1), cache_root,
                                      use_cache, records.fetches, reported ? records.blockers : failed, context,
                                      prepared);
    if (!loaded) {
        const auto& why = reported ? records.blockers : failed;
        // The blocker just added is the last one in the list. emplace keeps an earlier reason if
        // the hour already has one.
        if (!why.empty()) records.unloaded.emplace(hour, why.back().reason);
        return std::nullopt;
    }
    // The file loaded but held no usable precipitation. One selector was asked for, so the first
    // missing entry is the one about it.
    if (!reported && !loaded->missing.empty()) records.unloaded.emplace(hour, loaded->missing.front().reason);
    return loaded;
}

// Finds further hours worth reading so that the total from hour 0 to each given hour can be
// summed. The windows of the hours read so far are pooled, and where no plan covers 0 to h, the
// missing window proposes candidates: its closing hours, or a wider choice when widen is set. The
// result is ascending and without repeats, as it comes from a set.
std::vector<std::uint16_t> precipitation_gap_hours(std::span<const std::uint16_t> hours, const HeldWindows& held,
                                                   const std::set<std::uint16_t>& tried,
                                                   std::span<const std::uint16_t> run_hours, bool widen) {
    std::vector<common::AccumulationWindow> all;
    for (const auto& [hour, windows] : held) all.insert(all.end(), windows.begin(), windows.end());
    std::set<std::uint16_t> out;
    for (const std::uint16_t h : hours) {
        const auto own = held.find(h);
        // An hour with no window of its own has no precipitation to build on, so no further files
        // are read on its account.
        if (own == held.end() || own->second.empty()) continue;
        common::MissingWindow missing;
        if (common::plan_accumulation({0, h}, all, &missing)) continue;
        for (const std::uint32_t c : common::closing_hours(missing, widen)) {
            // The cast may cut a large value short, but the test of c against h below uses the
            // uncut number. For h of 12, a c of 65542 would become 6 and is still rejected; any c
            // that passes is below h and so fits in 16 bits.
            const auto hour = static_cast<std::uint16_t>(c);
            if (c == 0 || c >= h || tried.contains(hour) ||
                !std::binary_search(run_hours.begin(), run_hours.end(), hour)) {
                continue;
            }
            out.insert(hour);
        }
    }
    return {out.begin(), out.end()};
}

// Reads extra hours until the totals can be summed, nothing new is left to try, or three rounds
// are done. The load callback is expected to add what it reads to held, since the next round plans
// from that map; a callback that did not would make the later rounds work from the same gaps.
void close_precipitation_gaps(std::span<const std::uint16_t> hours, const PointTimeseriesRun& run, HeldWindows& held,
                              std::set<std::uint16_t>& tried, const std::function<void(std::uint16_t)>& load) {
    const std::vector<std::uint16_t> run_hours = vorlant_models::supported_forecast_hours(run.model, run.cycle_utc);
    // As the windowed maps look: first the files at the ends of each window
    // missing, then every hour within it, in at most three rounds.
    for (int round = 0; round < 3; ++round) {
        // The first round asks for the ends of the gaps alone, which keeps reads few. The wider
        // search joins in when the ends offer nothing untried, and in the second and third rounds
        // in any case, so the two lists can overlap and are merged without repeats.
        std::vector<std::uint16_t> more = precipitation_gap_hours(hours, held, tried, run_hours, false);
        if (more.empty() || round > 0) {
            const auto within = precipitation_gap_hours(hours, held, tried, run_hours, true);
            more.insert(more.end(), within.begin(), within.end());
            std::sort(more.begin(), more.end());
            more.erase(std::unique(more.begin(), more.end()), more.end());
        }
        if (more.empty()) return;
        for (const std::uint16_t h : more) {
            // Marked before the load, so an hour that fails to load is not proposed again in a
            // later round.
            tried.insert(h);
            load(h);
        }
    }
}

// Adds a blocker when the hourly amount was refused, using the text hourly_precipitation_mm gives.
// previous is null when the hour before was not read, and the calculation must be given the same
// pointer as build_report_hour so that the value and the blocker agree.
void name_refused_hourly_precipitation(PointTimeseriesReport& report, const HourSamples& samples,
                                       const HourSamples* previous) {
    const std::string_view hourly = slug(PointVariable::PrecipHourlyMm);
    if (std::none_of(report.variables.begin(), report.variables.end(),
                     [&](const PointTimeseriesVariableDescriptor& v) { return v.slug == hourly; })) {
        return;
    }
    auto refused = hourly_precipitation_mm(samples, previous).refused;
    if (!refused) return;
    const auto same = [&](const PointTimeseriesBlocker& b) {
        return b.forecast_hour == samples.forecast_hour && b.variable == hourly;
    };
    // An hour asked for twice is refused once.
    if (std::none_of(report.blockers.begin(), report.blockers.end(), same)) {
        report.blockers.push_back({samples.forecast_hour, std::string(hourly), std::move(*refused)});
    }
}

// Extends the labels of the variables with what the fields behind them say of themselves. For a
// variable it gathers the identities of its input fields over the reported hours, then lets
// field_label combine them with the present label, so it has to run after any step that sets a
// label afresh.
void name_products(PointTimeseriesReport& report, std::span<const PointVariable> variables,
                   const std::map<std::uint16_t, HourSamples>& kept) {
    for (const PointVariable variable : variables) {
        const std::string name(slug(variable));
        const auto descriptor = std::find_if(report.variables.begin(), report.variables.end(),
                                             [&](const PointTimeseriesVariableDescriptor& d) { return d.slug == name; });
        if (descriptor == report.variables.end()) continue;
        const std::vector<FieldSelector> inputs = selectors_for_variables(std::span(&variable, 1));
        std::vector<vorlant_core::FieldIdentity> read;
        for (const PointTimeseriesHour& hour : report.hours) {
            const auto value = hour.values.find(name);
            const auto samples = kept.find(hour.forecast_hour);
            // Hours without a value are left out, so a field that contributed nothing to the
            // series has no say in its label.
            if (value == hour.values.end() || !value->second || samples == kept.end()) continue;
            for (const FieldSelector& s : inputs) {
                if (const auto it = samples->second.identities.find(s); it != samples->second.identities.end()) {
                    read.push_back(it->second);
                }
            }
        }
        // The unit is that of the first input, or an empty text for a variable with no inputs,
        // where front() would be undefined.
        descriptor->label = common::field_label(descriptor->label, read, inputs.empty() ? "" : inputs.front().field.unit());
    }
}

std::string_view method_name(PointSampleMethod method) {
    return method == PointSampleMethod::Nearest ? "nearest" : "inverse_distance4";
}

// Scans the coordinates for the smallest squared distance, in degrees with longitude scaled at the
// requested latitude. At latitude 60 a point one degree east scores 0.25 and one a degree north
// scores 1, so the eastern one wins. If the lists differ in length the shorter one sets the limit,
// and with no usable coordinate the result is empty.
std::optional<NearestGridPoint> nearest_grid_point(double lat0, double lon0, std::span<const float> lats,
                                                   std::span<const float> lons) {
    const double scale = longitude_scale(lat0);
    const std::size_t n = std::min(lats.size(), lons.size());
    std::optional<NearestGridPoint> best;
    for (std::size_t k = 0; k < n; ++k) {
        // The difference is normalised rather than the two longitudes, so grids numbered 0 to 360
        // and requests numbered -180 to 180 can be compared directly.
        const double dlon = vorlant_base::normalize_longitude(static_cast<double>(lons[k]) - lon0);
        const double dlat = static_cast<double>(lats[k]) - lat0;
        const double d = dlat * dlat + (scale * dlon) * (scale * dlon);
        // A NaN taken as the first best would stay for good, since no later comparison with it is
        // true.
        if (std::isnan(d)) continue;
        // The margin makes near-equal distances count as ties, which the lower index wins;
        // rounding noise then cannot change the choice.
        if (!best || d < best->distance_score - 1e-12) best = NearestGridPoint{k, d};
    }
    return best;
}

Result<void, ProductsError> check_point(double lat_deg, double lon_deg) {
    // Written as a negated comparison so that a NaN latitude fails too. Longitude needs only to be
    // finite, because it is normalised wherever it is used.
    if (!(std::fabs(lat_deg) <= 90.0)) {
        return fail(ProductsError::message(fmt::format("point latitude {} is outside -90..90", lat_deg)));
    }
    if (!std::isfinite(lon_deg)) {
        return fail(ProductsError::message(fmt::format("point longitude {} is not a finite number", lon_deg)));
    }
    return {};
}

// Tells whether the requested point lies more than one grid step past an edge. The nearest point
// and its neighbours are placed in a plane centred on the request, the offset is expressed in
// steps along the row and the column, and a count beyond one step is refused only in a direction
// where the grid has no further point. Working in steps lets the same rule serve rotated and
// projected grids.
bool beyond_grid(double lat0, double lon0, std::size_t nearest, std::size_t nx, std::size_t ny,
                 const GridPointAt& at) {
    const double scale = longitude_scale(lat0);
    // A point with no coordinates or non-finite ones gives nothing, and so counts below as a
    // neighbour that does not exist.
    const auto local = [&](std::size_t index) -> std::optional<Local> {
        const auto p = at(index);
        if (!p || !std::isfinite(p->first) || !std::isfinite(p->second)) return std::nullopt;
        return Local{scale * vorlant_base::normalize_longitude(p->second - lon0), p->first - lat0};
    };
    const auto centre = local(nearest);
    if (!centre || nx == 0 || ny == 0) return true;
    const auto minus = [](Local a, Local b) { return Local{a.x - b.x, a.y - b.y}; };
    const auto norm2 = [](Local a) { return a.x * a.x + a.y * a.y; };
    // Points are stored row by row: with nx of 4, index 6 is column 2 of row 1.
    const std::size_t i = nearest % nx, j = nearest / nx;

    // Along a row the ends of a row around the globe are neighbours: the
    // step across the seam is about the step before it.
    const auto across_seam = [&](std::size_t end, std::size_t inner, std::size_t other_end) -> std::optional<Local> {
        const auto e = local(end), in = local(inner), o = local(other_end);
        if (!e || !in || !o) return std::nullopt;
        const double step = norm2(minus(*e, *in)), seam = norm2(minus(*o, *e));
        // Both lengths are squared, so 2.25 allows a seam up to 1.5 times the step beside it. With
        // steps of 1, a seam of 1 joins the ends, while a regional row whose ends lie 60 apart
        // gives 3600 and stays open. The negated test also turns away repeated points and NaN.
        if (!(step > 0.0) || seam > 2.25 * step) return std::nullopt;
        return o;
    };
    Axis row;
    if (nx >= 2) {
        const std::size_t first = j * nx, last = first + nx - 1;
        std::optional<Local> next = i + 1 < nx ? local(nearest + 1) : std::nullopt;
        std::optional<Local> before = i > 0 ? local(nearest - 1) : std::nullopt;
        // Three columns are needed because with two the inner point is the opposite end itself, so
        // seam and step would be equal and a two-column grid would always seem to wrap.
        if (nx >= 3 && i + 1 == nx) next = across_seam(last, last - 1, first);
        if (nx >= 3 && i == 0) before = across_seam(first, first + 1, last);
        row.forward = next.has_value();
        row.backward = before.has_value();
        // With no next point the step comes from the one before, taken as centre minus before so
        // that it still points towards higher indices.
        if (next) row.step = minus(*next, *centre);
        else if (before) row.step = minus(*centre, *before);
    }
    Axis column;
    if (ny >= 2) {
        // Columns get no seam test: the first and last rows are true edges here, even on a grid
        // that wraps along its rows.
        const std::optional<Local> next = j + 1 < ny ? local(nearest + nx) : std::nullopt;
        const std::optional<Local> before = j > 0 ? local(nearest - nx) : std::nullopt;
        column.forward = next.has_value();
        column.backward = before.has_value();
        if (next) column.step = minus(*next, *centre);
        else if (before) column.step = minus(*centre, *before);
    }
    // The requested point from the nearest one, in steps along each axis.
    const Local offset{-centre->x, -centre->y};
    // One whole step of grace is allowed at an edge. At the last column of a row that does not
    // wrap, a point 0.8 steps further on is accepted and one 1.2 steps on is not.
    const auto out_along = [](double steps, const Axis& axis) {
        return (steps > 1.0 && !axis.forward) || (steps < -1.0 && !axis.backward);
    };
    if (row.step && column.step) {
        const Local a = *row.step, b = *column.step;
        // Solves offset = along_row * a + along_column * b by determinants. With a of (0.5, 0), b
        // of (0, 1) and an offset of (0.75, -0.25), det is 0.5, along_row is 1.5 and along_column
        // is -0.25, so the point is out if the row ends there.
        const double det = a.x * b.y - a.y * b.x;
        // The threshold is relative to the longer step, so it works for fine and coarse grids
        // alike. Nearly parallel steps would blow up the division and are left to the single-axis
        // rule below.
        if (std::fabs(det) > 1e-12 * std::max(norm2(a), norm2(b))) {
            const double along_row = (offset.x * b.y - offset.y * b.x) / det;
            const double along_column = (a.x * offset.y - a.y * offset.x) / det;
            return out_along(along_row, row) || out_along(along_column, column);
        }
    }
    // A grid of one row or one column (or whose steps are parallel): along
    // its one axis, and within a step of it across.
    const Axis& axis = row.step ? row : column;
    // A grid of a single point has no step to measure by, so only a request practically on top of
    // it is accepted: 1e-12 squared is about a millionth of a degree.
    if (!axis.step) return norm2(offset) > 1e-12;
    const Local a = *axis.step;
    // Projects the offset onto the axis in steps; what remains is the part at right angles to it.
    // Both sides of the last comparison are squared lengths, so no root is needed.
    const double along = (offset.x * a.x + offset.y * a.y) / norm2(a);
    const double across = norm2(Local{offset.x - along * a.x, offset.y - along * a.y});
    return out_along(along, axis) || across > norm2(a);
}

// Combines the nearest-point search with the edge test. An empty result means that no point had
// usable coordinates, while on_grid being false means a nearest point exists but is too far away;
// the blocker text in sample_hour_fields depends on this difference.
std::optional<LocatedPoint> locate_point(double lat0, double lon0, const vorlant_core::LatLonGrid& grid) {
    const auto nearest = nearest_grid_point(lat0, lon0, grid.lat, grid.lon);
    if (!nearest) return std::nullopt;
    const std::size_t n = std::min(grid.lat.size(), grid.lon.size());
    // A grid with nx of 0 gets ny of 0 instead of a division by zero, and beyond_grid answers such
    // a shape as beyond.
    const std::size_t ny = grid.nx == 0 ? 0 : n / grid.nx;
    const bool off = beyond_grid(lat0, lon0, nearest->index, grid.nx, ny, [&](std::size_t k) {
        return k < n ? std::optional(std::pair{double(grid.lat[k]), double(grid.lon[k])}) : std::nullopt;
    });
    return LocatedPoint{*nearest, !off};
}

PointTimeseriesGridPoint grid_point_at(std::size_t index, std::size_t nx, double lat_deg, double lon_deg,
                                       double distance_score) {
    PointTimeseriesGridPoint p;
    p.grid_index = index;
    p.i = nx == 0 ? 0 : index % nx;
    p.j = nx == 0 ? 0 : index / nx;
    p.lat_deg = lat_deg;
    p.lon_deg = lon_deg;
    p.distance_score = distance_score;
    return p;
}

// Settles which run to read. A given cycle is checked and taken as it stands, with no search for
// whether its files exist; without one, the latest run that reaches largest_hour is looked up, so
// the longest lead asked for is covered by the run chosen.
Result<PointTimeseriesRun, ProductsError> resolve_point_run(ModelId model, std::string_view date,
                                                            std::optional<std::uint8_t> cycle, SourceId source,
                                                            std::uint16_t largest_hour,
                                                            const vorlant_io::FetchContext& context) {
    const std::string product(vorlant_models::default_canonical_bundle_product(
        model, vorlant_core::CanonicalBundleDescriptor::SurfaceAnalysis));
    if (cycle) {
        const vorlant_core::CycleSpec spec = VORLANT_TRY(vorlant_core::CycleSpec::make(std::string(date), *cycle));
        return PointTimeseriesRun{model, spec.date_yyyymmdd, spec.hour_utc, source, product};
    }
    const std::vector<std::string> products{product};
    const vorlant_models::LatestAvailableRun found = VORLANT_TRY(
        context.archives == nullptr
            ? vorlant_models::latest_available_run_for_products_at_forecast_hour(model, source, date, products,
                                                                                 largest_hour)
            : vorlant_models::search_latest_available_run(vorlant_models::build_agent(), *context.archives, model,
                                                          source, date, products, largest_hour));
    // The source the search found wins over the requested one, which serves as the fallback when
    // the search names none.
    return PointTimeseriesRun{found.model, found.cycle.date_yyyymmdd, found.cycle.hour_utc, found.source.value_or(source), product};
}

namespace {

// The hour's fields read at the point: each at its own grid's nearest point
// (nearest) or over four of its own grid's points (inverse distance), a
// field whose grid the point lies off left out with a blocker.
HourSamples sample_hour_fields(const PointTimeseriesRequest& request, std::uint16_t hour,
                               const std::vector<vorlant_io::SharedGridField>& fields,
                               std::vector<PointTimeseriesBlocker>& blockers) {
    HourSamples samples;
    samples.forecast_hour = hour;
    // One search per grid of the hour.
    std::vector<std::pair<const vorlant_core::LatLonGrid*, std::optional<LocatedPoint>>> searched;
    // Finds the point once per distinct grid and reuses the answer for fields on the same points.
    // It returns a copy, since a reference into the list would dangle when a later grid makes it
    // grow. The stored pointers refer to grids held by the fields, which outlive the list.
    const auto located_on = [&](const vorlant_core::LatLonGrid& grid) {
        for (const auto& [known, located] : searched) {
            if (vorlant_io::same_points(*known, grid)) return located;
        }
        searched.emplace_back(&grid, locate_point(request.lat_deg, request.lon_deg, grid));
        return searched.back().second;
    };
    const auto point_of = [](const vorlant_core::LatLonGrid& grid, const LocatedPoint& at) {
        const std::size_t k = at.nearest.index;
        return grid_point_at(k, grid.nx, grid.lat[k], grid.lon[k], at.nearest.distance_score);
    };
    const vorlant_core::LatLonGrid* hour_grid = nullptr;
    for (const auto& field : fields) {
        const auto located = located_on(*field.grid);
        if (!located || !located->on_grid) {
            std::string why = fmt::format("{}, {} lies off the grid of {}", request.lat_deg, request.lon_deg,
                                          field.selector.key());
            if (located) {
                const std::size_t k = located->nearest.index;
                why += fmt::format(", more than a grid step beyond its nearest grid point ({}, {})", field.grid->lat[k],
                                   field.grid->lon[k]);
            } else {
                why += ", which has no point with coordinates";
            }
            blockers.push_back({hour, std::nullopt, std::move(why)});
            continue;
        }
        // The first field whose grid holds the point sets the hour's grid point; later fields on
        // different points record theirs separately under their selector's key.
        if (hour_grid == nullptr) {
            hour_grid = field.grid.get();
            samples.grid_point = point_of(*field.grid, *located);
        } else if (!vorlant_io::same_points(*hour_grid, *field.grid)) {
            samples.other_grid_points.insert_or_assign(field.selector.key(), point_of(*field.grid, *located));
        }
        // Takes the values as a parameter so that the other precipitation windows of a field are
        // read by the same method, at the same place, as its main values.
        const auto read_at_point = [&](const std::vector<float>& values) {
            vorlant_core::FieldPointSample read;
            if (request.method == PointSampleMethod::Nearest) {
                const std::size_t k = located->nearest.index;
                vorlant_core::FieldPointNeighbor at{k, field.grid->lat[k], field.grid->lon[k], std::nullopt, 1.0};
                // The bound check covers a value list shorter than the grid; the value then stays
                // empty and the field is skipped below.
                if (k < values.size()) at.value = read.value = values[k];
                read.neighbors.push_back(at);
            } else {
                read = vorlant_core::sample_field_point(*field.grid, values, request.lat_deg, request.lon_deg, true);
            }
            return read;
        };
        vorlant_core::FieldPointSample read = read_at_point(field.values);
        // A missing or non-finite value is passed over with no blocker here, and because of this
        // skip the field's other precipitation windows are not read either.
        if (!read.value || !std::isfinite(*read.value)) continue;
        if (field.selector.field == vorlant_core::CanonicalField::TotalPrecipitation) {
            for (const vorlant_core::OtherWindow& other : field.other_windows) {
                const auto window = common::held_window(other.identity);
                const auto value = read_at_point(other.values).value;
                if (window && value && std::isfinite(*value)) samples.other_precipitation.push_back({*window, *value});
            }
        }
        // Winds were loaded east and north.
        samples.values[field.selector] = static_cast<double>(*read.value);
    }
    return samples;
}

}  // namespace

// Runs a whole request from checks to finished report. The stages depend on each other: the run
// must be known before hours are planned, the samples complete before report hours are built, and
// those built before the labels are written.
Result<PointTimeseriesReport, ProductsError> sample_point_timeseries(const PointTimeseriesRequest& request,
                                                                     const vorlant_io::FetchContext& context) {
    const auto started = Clock::now();
    if (request.forecast_hours.empty()) {
        return fail(ProductsError::message("point timeseries request requires at least one forecast hour"));
    }
    VORLANT_TRY(check_point(request.lat_deg, request.lon_deg));
    const std::vector<PointVariable> variables = VORLANT_TRY(resolve_variables(request.variables));
    // The run search needs the longest lead, so that it does not settle on a run that has not
    // reached it yet.
    const std::uint16_t largest = *std::max_element(request.forecast_hours.begin(), request.forecast_hours.end());
    PointTimeseriesReport report;
    report.run = VORLANT_TRY(
        resolve_point_run(request.model, request.date_yyyymmdd, request.cycle_utc, request.source, largest, context));
    report.lat_deg = request.lat_deg;
    report.lon_deg = request.lon_deg;
    report.method = request.method;
    report.variables = descriptors(variables);
    const PointTimeseriesRun& run = report.run;

    const std::vector<FieldSelector> selectors = selectors_for_variables(variables);
    const PointHourPlan plan = plan_point_hours(run, request.forecast_hours, variables);
    std::map<std::uint16_t, HourSamples> kept;
    // Why an hour read for its precipitation alone gave none.
    std::map<std::uint16_t, std::string> unloaded;
    HeldWindows held;
    std::set<std::uint16_t> tried;
    // Shared by the loads below and given back the value buffers of an hour once it is sampled, so
    // later hours can decode into them.
    vorlant_io::RunDecoding prepared;  // the hours of a run share their grid and storage
    // An hour reported is read whole and says what blocks it; an hour read
    // for the amounts of others says nothing of its own.
    const auto read_hour = [&](std::uint16_t hour, bool reported) -> Result<void, ProductsError> {
        // Also marks planned hours, so the gap search does not propose one that was already read
        // or that failed.
        tried.insert(hour);
        auto loaded = load_point_hour(run, hour, reported, selectors, request.cache_dir, request.use_cache,
                                      {report.fetches, report.blockers, unloaded}, context, &prepared);
        if (!loaded) return {};
        // Takes the blockers of an hour read for precipitation alone and is dropped when the hour
        // is done.
        std::vector<PointTimeseriesBlocker> unreported;
        HourSamples samples =
            sample_hour_fields(request, hour, loaded->fields, reported ? report.blockers : unreported);
        // Gathered after sampling and before the value buffers are given back; from then on the
        // fields hold no values, so nothing further down may read them.
        std::vector<FieldSelector> present;
        for (const auto& field : loaded->fields) {
            present.push_back(field.selector);
            if (field.identity) samples.identities.insert_or_assign(field.selector, *field.identity);
        }
        if (reported) {
            for (auto& b : missing_input_blockers(hour, variables, present, loaded->missing)) {
                report.blockers.push_back(std::move(b));
            }
        }
        // The next hour's fields are decoded into these lists.
        for (auto& field : loaded->fields) prepared.give_back(std::move(field.values));
        samples.precipitation_window = loaded->precipitation_window;
        samples.notes = std::move(loaded->notes);
        samples.valid_time_utc = VORLANT_TRY(valid_time_parts(run.date_yyyymmdd, run.cycle_utc, hour));
        // Has to come after the precipitation window is set on samples and before samples is moved
        // into kept. close_precipitation_gaps plans from this map.
        held[hour] = held_precipitation_windows(samples);
        kept.insert_or_assign(hour, std::move(samples));
        return {};
    };
    for (const auto& [hour, reported] : plan.load_order()) VORLANT_TRY(read_hour(hour, reported));
    if (std::find(variables.begin(), variables.end(), PointVariable::PrecipAccumMm) != variables.end()) {
        // The callback returns nothing, so an error is carried out through this variable. The
        // first one is kept, and it is returned after the rounds end.
        std::optional<ProductsError> error;
        close_precipitation_gaps(plan.reported, run, held, tried, [&](std::uint16_t hour) {
            auto read = read_hour(hour, false);
            if (!read && !error) error = std::move(read.error());
        });
        if (error) return fail(std::move(*error));
    }

    // Holds pointers into kept, which must not lose entries from here on. It includes the hours
    // read for precipitation alone, as their windows may complete a total.
    std::vector<const HourSamples*> run_view;
    for (const auto& [hour, samples] : kept) run_view.push_back(&samples);
    // Follows the request's own order and repeats, unlike the sorted plan, so the report's hours
    // line up one to one with those asked for.
    for (const std::uint16_t hour : request.forecast_hours) {
        const auto it = kept.find(hour);
        if (it != kept.end()) {
            // Without the test for hour 0 the subtraction would wrap to 65535. The pointer stays
            // null when the hour before was not loaded.
            const auto previous = hour > 0 ? kept.find(static_cast<std::uint16_t>(hour - 1)) : kept.end();
            const HourSamples* before = previous == kept.end() ? nullptr : &previous->second;
            report.hours.push_back(build_report_hour(it->second, before, variables, run_view));
            name_refused_hourly_precipitation(report, it->second, before);
            name_refused_accumulated_precipitation(report, it->second, run_view, unloaded);
            continue;
        }
        // An hour that failed to load keeps its place with its valid time and no samples; its
        // blocker was added while loading.
        report.hours.push_back(empty_report_hour(
            hour, VORLANT_TRY(valid_time_parts(run.date_yyyymmdd, run.cycle_utc, hour)), std::nullopt, variables));
    }
    // Comes before name_products because it writes the label anew and would wipe out what that
    // call adds.
    name_precipitation_window(report);
    name_products(report, variables, kept);
    report.total_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
    return report;
}

}  // namespace vorlant_products::point_timeseries
