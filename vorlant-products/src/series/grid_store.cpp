/*
 * Keeps a model run's fields in memory for the grid points within a box, and reports time series
 * at points from that store. Building resolves the run, loads the planned hours, lets the first
 * reported hour with fields fix the points, and may read further hours to complete the accumulated
 * precipitation. Sampling finds the nearest stored point, turns each stored hour into HourSamples
 * and passes them to build_report_hour. One position k means the same point in grid_indices, lats,
 * lons and the value lists of each hour, and grid_indices ascends; both directions rely on this.
 */
#include "vorlant_products/series/grid_store.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "vorlant_io/grib_decode.hpp"
#include "vorlant_products/common/accumulation.hpp"

namespace vorlant_products::point_timeseries {

namespace {

using vorlant_base::fail;
using Clock = std::chrono::steady_clock;

std::uint64_t elapsed_ms(Clock::time_point started) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
}

}  // namespace

namespace {

// Whether a grid has the store's points where the store keeps them.
bool on_store_points(const vorlant_core::LatLonGrid& grid, const PointTimeseriesGridStore& store) {
    // Rows of another width would give the same index another row and column.
    if (grid.nx != store.nx) return false;
    for (std::size_t k = 0; k < store.grid_indices.size(); ++k) {
        const std::uint64_t i = store.grid_indices[k];
        // Compared exactly, since the store's coordinates were copied from a grid and not
        // computed. Only the store's own points are compared, so grids that differ elsewhere still
        // pass.
        if (i >= grid.lat.size() || i >= grid.lon.size() || grid.lat[i] != store.lats[k] || grid.lon[i] != store.lons[k]) {
            return false;
        }
    }
    return true;
}

// The grid the store keeps its points of: the one most of the first hour's
// fields lie on (the first of them on a tie). A field on another grid is
// then refused, never read at the store's indices.
const vorlant_core::LatLonGrid& store_grid(const std::vector<vorlant_io::SharedGridField>& fields) {
    // The list must not be empty; read_hour returns before this for an hour without fields. The
    // reference handed back belongs to a field's shared grid, so it is to be used while the fields
    // live.
    const vorlant_core::LatLonGrid* best = fields.front().grid.get();
    std::size_t best_count = 0;
    for (const auto& candidate : fields) {
        const std::size_t count = static_cast<std::size_t>(std::count_if(
            fields.begin(), fields.end(), [&](const auto& f) { return vorlant_io::same_points(*f.grid, *candidate.grid); }));
        // With one field on grid B followed by five on grid A, B leads with a count of 1 until the
        // first A field counts 5.
        if (count > best_count) {
            best = candidate.grid.get();
            best_count = count;
        }
    }
    return *best;
}

}  // namespace

// The indices of the points within the bounds, edges included. They come out ascending, which lets
// the build take the last one as the largest and check_on_store_grid search them by halves. A NaN
// coordinate fails the comparisons and is left out.
std::vector<std::uint64_t> grid_store_points(const vorlant_core::LatLonGrid& grid, const GridStoreBounds& b) {
    std::vector<std::uint64_t> out;
    const std::size_t n = std::min(grid.lat.size(), grid.lon.size());
    for (std::size_t k = 0; k < n; ++k) {
        const double lat = grid.lat[k];
        const double lon = grid.lon[k];
        if (b.south_lat_deg <= lat && lat <= b.north_lat_deg && b.west_lon_deg <= lon && lon <= b.east_lon_deg) {
            out.push_back(k);
        }
    }
    return out;
}

// Names a store by run, source, box, hours and variables. The bounds are rounded to three
// decimals, and the hours enter as their smallest and largest: 0, 3 and 6 give f000-f006.
std::string grid_store_id(const PointTimeseriesRun& run, const GridStoreBounds& bounds,
                          std::span<const std::uint16_t> requested_hours, std::span<const PointVariable> variables) {
    std::string slugs;
    for (const PointVariable v : variables) {
        if (!slugs.empty()) slugs.push_back(',');
        slugs += slug(v);
    }
    // For an empty list both iterators are the end, so they are read below only after the check
    // for emptiness.
    const auto [first, last] = std::minmax_element(requested_hours.begin(), requested_hours.end());
    return fmt::format("{}:{}:{:02}:{}:{:.3f}:{:.3f}:{:.3f}:{:.3f}:f{:03}-f{:03}:{}", run.model.slug(),
                       run.date_yyyymmdd, run.cycle_utc, run.source.slug(), bounds.west_lon_deg, bounds.east_lon_deg,
                       bounds.south_lat_deg, bounds.north_lat_deg, requested_hours.empty() ? 0 : *first,
                       requested_hours.empty() ? 0 : *last, slugs);
}

// Four bytes for each stored float and sixteen for each point's index and coordinates: 1000 values
// at 100 points give 4000 + 800 + 800 = 5600. Maps, strings and other overhead are not counted.
std::uint64_t grid_store_memory_estimate(std::uint64_t stored_values, std::uint64_t points) {
    return 4 * stored_values + 8 * points + 8 * points;
}

namespace {

// The windows of precipitation a stored hour holds (as held_precipitation_windows of its samples).
std::vector<common::AccumulationWindow> stored_windows(const GridStoreHour& hour) {
    // Must follow the same rule as hold_precipitation, including the window from the run's start
    // for a total that states none. Otherwise the gaps closed while building would differ from
    // those met when sampling.
    std::vector<common::AccumulationWindow> out;
    const FieldSelector total{vorlant_core::CanonicalField::TotalPrecipitation, vorlant_core::VerticalSelector::surface(),
                              {}};
    if (hour.fields.contains(total)) {
        out.push_back(hour.precipitation_window.value_or(common::AccumulationWindow{0, hour.forecast_hour}));
    }
    for (const GridStoreHour::OtherWindow& other : hour.other_precipitation) out.push_back(other.window);
    return out;
}

}  // namespace

// Returns the store with a report of how it was built. A failed load of one hour is left to the
// report and the store's list of unloaded hours; the build itself fails on a bad request, an empty
// box, the memory limit or no hour stored.
Result<std::pair<PointTimeseriesGridStore, PointTimeseriesGridStoreBuildReport>, ProductsError>
build_point_timeseries_grid_store(const PointTimeseriesGridStoreRequest& request,
                                  const vorlant_io::FetchContext& context) {
    const auto started = Clock::now();
    if (request.forecast_hours.empty()) {
        return fail(ProductsError::message("point timeseries grid store requires at least one forecast hour"));
    }
    PointTimeseriesGridStore store;
    PointTimeseriesGridStoreBuildReport report;
    store.variables = VORLANT_TRY(resolve_variables(request.variables));
    // Taking the largest hour is valid because an empty list was turned away above.
    const std::uint16_t largest = *std::max_element(request.forecast_hours.begin(), request.forecast_hours.end());
    store.run = VORLANT_TRY(
        resolve_point_run(request.model, request.date_yyyymmdd, request.cycle_utc, request.source, largest, context));
    store.requested_forecast_hours = request.forecast_hours;
    store.bounds = request.bounds;
    const PointTimeseriesRun& run = store.run;
    const std::vector<FieldSelector> selectors = selectors_for_variables(store.variables);
    const PointHourPlan plan = plan_point_hours(run, request.forecast_hours, store.variables);

    bool points_fixed = false;
    std::uint64_t stored_values = 0;
    HeldWindows held;
    // Holds hours whose reading failed as well as those that succeeded.
    std::set<std::uint16_t> tried;
    vorlant_io::RunDecoding prepared;  // the hours of a run share their grid and storage
    // Hours read for their precipitation alone before a reported hour has
    // fixed the store's points.
    std::vector<std::pair<std::uint16_t, LoadedHourFields>> pending;

    // Fixes which points the store keeps, once, from the first reported hour that has fields.
    // Later hours are measured against these points.
    const auto fix_points = [&](const std::vector<vorlant_io::SharedGridField>& fields) -> Result<void, ProductsError> {
        const auto& grid = store_grid(fields);
        store.grid_indices = grid_store_points(grid, request.bounds);
        for (const std::uint64_t k : store.grid_indices) {
            store.lats.push_back(grid.lat[k]);
            store.lons.push_back(grid.lon[k]);
        }
        store.nx = grid.nx;
        // The row count is derived from the number of coordinates; a grid without a width gets 0
        // and avoids the division.
        store.ny = grid.nx == 0 ? 0 : std::min(grid.lat.size(), grid.lon.size()) / grid.nx;
        // An empty box ends the build here, so store_hour can take the last index without asking.
        if (store.grid_indices.empty()) {
            return fail(ProductsError::message("point timeseries grid store bounds selected no grid points"));
        }
        points_fixed = true;
        if (request.memory_limit_bytes) {
            // The most the store can hold: every planned field in every
            // reported hour, the precipitation of the others.
            const std::uint64_t points = store.grid_indices.size();
            // With 100 points, 5 fields, 3 reported hours and 2 read for precipitation, this is
            // 100 * (15 + 2) = 1700 values, or 8400 bytes by the estimate. The check comes before
            // the first hour is stored.
            const std::uint64_t values =
                points * (selectors.size() * plan.reported.size() + plan.precipitation_only.size());
            const std::uint64_t most = grid_store_memory_estimate(values, points);
            if (most > *request.memory_limit_bytes) {
                return fail(ProductsError::message(fmt::format(
                    "point timeseries grid store of {} grid points, {} fields and {} hours could hold {} bytes, "
                    "more than the store memory limit of {} bytes",
                    points, selectors.size(), plan.reported.size() + plan.precipitation_only.size(), most,
                    *request.memory_limit_bytes)));
            }
        }
        return {};
    };

    // Keeps one loaded hour at the store's points.
    const auto store_hour = [&](std::uint16_t hour, LoadedHourFields& loaded, bool reported) -> Result<void, ProductsError> {
        std::vector<PointTimeseriesBlocker> unreported;
        // An hour that is not reported writes its blockers to a local list that is dropped at the
        // end.
        std::vector<PointTimeseriesBlocker>& blockers = reported ? report.blockers : unreported;
        GridStoreHour stored;
        stored.forecast_hour = hour;
        // The indices ascend, so one comparison with the last covers all of them.
        const std::uint64_t last_index = store.grid_indices.back();
        std::vector<FieldSelector> present;
        for (const auto& field : loaded.fields) {
            // Noted before the checks below: a field refused there has its own blocker and is
            // still passed on as present.
            present.push_back(field.selector);
            if (last_index >= field.values.size()) {
                blockers.push_back({hour, field.selector.key(), "field grid is smaller than the store grid"});
                continue;
            }
            // The store keeps the values at its points' indices: a field of
            // another grid would be read at points it does not have there.
            if (!on_store_points(*field.grid, store)) {
                blockers.push_back({hour, field.selector.key(), "field lies on another grid than the store's"});
                continue;
            }
            std::vector<float> values;
            values.reserve(store.grid_indices.size());
            for (const std::uint64_t index : store.grid_indices) values.push_back(field.values[index]);
            // A later field with the same selector replaces the earlier one.
            stored.fields.insert_or_assign(field.selector, std::move(values));
            if (field.selector.field == vorlant_core::CanonicalField::TotalPrecipitation) {
                for (const vorlant_core::OtherWindow& other : field.other_windows) {
                    const auto window = common::held_window(other.identity);
                    // Checked before the entry is added, so that a window without values is not
                    // left in the stored hour.
                    if (!window || last_index >= other.values.size()) continue;
                    GridStoreHour::OtherWindow& kept = stored.other_precipitation.emplace_back();
                    kept.window = *window;
                    kept.values.reserve(store.grid_indices.size());
                    for (const std::uint64_t index : store.grid_indices) kept.values.push_back(other.values[index]);
                }
            }
            if (field.identity) stored.identities.insert_or_assign(field.selector, *field.identity);
        }
        if (reported) {
            for (auto& b : missing_input_blockers(hour, store.variables, present, loaded.missing)) {
                report.blockers.push_back(std::move(b));
            }
        }
        // The next hour's fields are decoded into these lists.
        for (auto& field : loaded.fields) prepared.give_back(std::move(field.values));
        // The value lists of the loaded fields have been given away by now; of the loaded hour
        // only the window and the notes are still read.
        stored.valid_time_utc = VORLANT_TRY(valid_time_parts(run.date_yyyymmdd, run.cycle_utc, hour));
        stored.precipitation_window = loaded.precipitation_window;
        stored.notes = loaded.notes;
        // Counts what was really kept. The limit on extra hours and the final estimate both start
        // from this sum.
        for (const auto& [selector, values] : stored.fields) stored_values += values.size();
        for (const auto& other : stored.other_precipitation) stored_values += other.values.size();
        // Has to come before the stored hour is moved into the store.
        held[hour] = stored_windows(stored);
        store.loaded_forecast_hours.push_back(hour);
        store.hours.insert_or_assign(hour, std::move(stored));
        return {};
    };

    // An hour reported is read whole and says what blocks it; an hour read
    // for the amounts of others says nothing of its own.
    const auto read_hour = [&](std::uint16_t hour, bool reported) -> Result<void, ProductsError> {
        // Marked before loading, so that a failed hour also counts as tried.
        tried.insert(hour);
        auto loaded = load_point_hour(run, hour, reported, selectors, request.cache_dir, request.use_cache,
                                      {report.fetches, report.blockers, store.unloaded_hours}, context, &prepared);
        // A failed load does not end the build. The loader was handed the report's fetches and
        // blockers and the store's unloaded hours to write to.
        if (!loaded) return {};
        if (loaded->fields.empty()) {
            if (reported) {
                for (auto& b : missing_input_blockers(hour, store.variables, {}, loaded->missing)) {
                    report.blockers.push_back(std::move(b));
                }
                report.blockers.push_back({hour, std::nullopt, "no fields loaded for store hour"});
            }
            return {};
        }
        if (!points_fixed) {
            // Only a reported hour may choose the store's grid. An hour read for precipitation
            // that comes earlier waits in pending until then.
            if (!reported) {
                pending.emplace_back(hour, *std::move(loaded));
                return {};
            }
            VORLANT_TRY(fix_points(loaded->fields));
        }
        VORLANT_TRY(store_hour(hour, *loaded, reported));
        // The waiting hours are stored after the hour that fixed the points, so the loaded hours
        // can be out of order until they are sorted at the end.
        for (auto& [at, early] : pending) VORLANT_TRY(store_hour(at, early, false));
        pending.clear();
        return {};
    };

    for (const auto& [hour, reported] : plan.load_order()) VORLANT_TRY(read_hour(hour, reported));
    const bool accumulated = std::find(store.variables.begin(), store.variables.end(), PointVariable::PrecipAccumMm) !=
                             store.variables.end();
    // Only the amount from the run's start calls for further hours. Without fixed points there is
    // nothing to store them at.
    if (accumulated && points_fixed) {
        // The callback returns nothing, so an error is kept here, makes the calls after it do
        // nothing, and is returned once the search is over.
        std::optional<ProductsError> error;
        close_precipitation_gaps(plan.reported, run, held, tried, [&](std::uint16_t hour) {
            if (error) return;
            // The hour holds at least its precipitation at every point: an
            // hour the limit leaves no room for is not read.
            const std::uint64_t points = store.grid_indices.size();
            // Unlike the check in fix_points, which uses the most the plan could need, this adds
            // one value per point to what is already stored. Without room the hour is noted as
            // unloaded and the build goes on.
            if (request.memory_limit_bytes &&
                grid_store_memory_estimate(stored_values + points, points) > *request.memory_limit_bytes) {
                store.unloaded_hours.emplace(
                    hour, fmt::format("the store memory limit of {} bytes leaves no room for it",
                                      *request.memory_limit_bytes));
                return;
            }
            auto read = read_hour(hour, false);
            if (!read) error = std::move(read.error());
        });
        if (error) return fail(std::move(*error));
    }
    std::sort(store.loaded_forecast_hours.begin(), store.loaded_forecast_hours.end());
    // Also reached when only precipitation hours were loaded: they are still in pending, since no
    // reported hour fixed the points.
    if (store.hours.empty()) {
        // Named by the first hour's failure, which the caller would otherwise never see.
        std::string text = "point timeseries grid store loaded no hours";
        const auto first = std::find_if(report.blockers.begin(), report.blockers.end(),
                                        [](const PointTimeseriesBlocker& b) { return b.forecast_hour.has_value(); });
        if (first != report.blockers.end()) text += fmt::format("; hour {}: {}", *first->forecast_hour, first->reason);
        return fail(ProductsError::message(std::move(text)));
    }

    // The estimate for the values really kept, which can be lower than the one checked against the
    // limit at the start.
    store.memory_bytes_estimate = grid_store_memory_estimate(stored_values, store.grid_indices.size());
    store.store_id = grid_store_id(run, request.bounds, request.forecast_hours, store.variables);

    report.store_id = store.store_id;
    report.run = run;
    report.bounds = store.bounds;
    report.variables = descriptors(store.variables);
    report.requested_forecast_hours = store.requested_forecast_hours;
    report.loaded_forecast_hours = store.loaded_forecast_hours;
    report.grid_points = store.grid_indices.size();
    report.memory_bytes_estimate = store.memory_bytes_estimate;
    report.total_ms = elapsed_ms(started);
    // The report has copied what it needs from the store before the store is moved out.
    return std::pair{std::move(store), std::move(report)};
}

namespace {

// The point lies within the store's bounds.
Result<void, ProductsError> check_store_holds(const PointTimeseriesGridStore& store, double lat_deg, double lon_deg) {
    const GridStoreBounds& b = store.bounds;
    // The store's points were chosen by their longitudes as the grid has
    // them; the point's longitude a turn away is the same place.
    bool lon_in = false;
    // A box from 230 to 300 holds a point at -100, because -100 + 360 = 260 lies within it.
    for (const double turn : {0.0, -360.0, 360.0}) {
        lon_in = lon_in || (b.west_lon_deg <= lon_deg + turn && lon_deg + turn <= b.east_lon_deg);
    }
    if (b.south_lat_deg <= lat_deg && lat_deg <= b.north_lat_deg && lon_in) return {};
    return fail(ProductsError::message(
        fmt::format("point {}, {} lies outside the store's bounds [{}, {}, {}, {}] (west, east, south, north)", lat_deg,
                    lon_deg, b.west_lon_deg, b.east_lon_deg, b.south_lat_deg, b.north_lat_deg)));
}

// The point lies on the grid the store's points come from.
Result<void, ProductsError> check_on_store_grid(const PointTimeseriesGridStore& store, double lat_deg, double lon_deg,
                                                std::size_t k) {
    // Without a grid width there are no rows to find neighbours in, so the check is passed over.
    if (store.nx == 0) return {};
    // The store's neighbours of its nearest point, by their grid indices;
    // the box's bounds may cut the grid, never the grid's own edge.
    const auto at = [&](std::size_t index) -> std::optional<std::pair<double, double>> {
        const auto it = std::lower_bound(store.grid_indices.begin(), store.grid_indices.end(), index);
        // lower_bound gives the first index not below the one wanted, so it must still be
        // compared. A neighbour cut off by the box has no coordinates here.
        if (it == store.grid_indices.end() || *it != index) return std::nullopt;
        const std::size_t s = static_cast<std::size_t>(it - store.grid_indices.begin());
        return std::pair{double(store.lats[s]), double(store.lons[s])};
    };
    // Here k is a position in the store, while the check works with the point's index in the full
    // grid.
    if (!beyond_grid(lat_deg, lon_deg, store.grid_indices[k], store.nx, store.ny, at)) return {};
    return fail(ProductsError::message(
        fmt::format("point {}, {} lies off the store's grid, more than a grid step beyond its nearest grid point ({}, "
                    "{})",
                    lat_deg, lon_deg, store.lats[k], store.lons[k])));
}

}  // namespace

// Gives one stored hour at one point the shape that freshly read samples have, so the same
// derivations serve both. Here k is the position in the store's lists, not the grid index.
HourSamples hour_samples_from_store_hour(const GridStoreHour& hour, const PointTimeseriesGridPoint& grid_point,
                                         std::size_t k) {
    HourSamples samples;
    samples.grid_point = grid_point;
    samples.valid_time_utc = hour.valid_time_utc;
    samples.forecast_hour = hour.forecast_hour;
    samples.precipitation_window = hour.precipitation_window;
    for (const auto& [selector, values] : hour.fields) {
        // A value that is not finite is left out altogether, so that a later lookup finds it
        // absent.
        if (k < values.size() && std::isfinite(values[k])) samples.values[selector] = static_cast<double>(values[k]);
    }
    for (const GridStoreHour::OtherWindow& other : hour.other_precipitation) {
        if (k < other.values.size() && std::isfinite(other.values[k])) {
            samples.other_precipitation.push_back({other.window, static_cast<double>(other.values[k])});
        }
    }
    samples.identities = hour.identities;
    samples.notes = hour.notes;
    return samples;
}

// Reports the store's variables at the grid point nearest to the one given, using stored values
// alone. The point must lie within the box and on the grid; hours the store does not hold are
// reported as empty and do not fail the call.
Result<PointTimeseriesReport, ProductsError> sample_point_timeseries_grid_store(
    const PointTimeseriesGridStore& store, PointSampleMethod method,
    const std::optional<std::vector<std::uint16_t>>& forecast_hours, double lat_deg, double lon_deg) {
    const auto started = Clock::now();
    VORLANT_TRY(check_point(lat_deg, lon_deg));
    if (method != PointSampleMethod::Nearest) {
        return fail(ProductsError::message("point timeseries grid store currently supports nearest sampling only"));
    }
    if (store.grid_indices.empty()) {
        return fail(ProductsError::message("point timeseries grid store contains no grid points"));
    }
    // Checked before the search, which would find a nearest point however far away the place is.
    VORLANT_TRY(check_store_holds(store, lat_deg, lon_deg));
    const auto nearest = nearest_grid_point(lat_deg, lon_deg, store.lats, store.lons);
    // A store whose coordinates are all NaN has points but none to sample.
    if (!nearest) return fail(ProductsError::message("point timeseries grid store contains no grid points"));
    const std::size_t k = nearest->index;
    VORLANT_TRY(check_on_store_grid(store, lat_deg, lon_deg, k));
    const PointTimeseriesGridPoint grid_point =
        grid_point_at(store.grid_indices[k], store.nx, store.lats[k], store.lons[k], nearest->distance_score);

    PointTimeseriesReport report;
    report.run = store.run;
    report.lat_deg = lat_deg;
    report.lon_deg = lon_deg;
    report.method = method;
    report.variables = descriptors(store.variables);
    // Without a list of its own the caller gets the hours the store was asked for, including those
    // that did not load.
    const std::vector<std::uint16_t>& hours = forecast_hours ? *forecast_hours : store.requested_forecast_hours;
    // Every stored hour at the point: the windows of all of them make the
    // amounts from the run's start.
    std::map<std::uint16_t, HourSamples> kept;
    for (const auto& [hour, stored] : store.hours) kept.emplace(hour, hour_samples_from_store_hour(stored, grid_point, k));
    std::vector<const HourSamples*> run_view;
    // These pointers lead into kept, which must stay unchanged from here on. The map's order makes
    // the view run by ascending hour.
    for (const auto& [hour, samples] : kept) run_view.push_back(&samples);
    std::map<std::uint16_t, HourSamples> reported;
    for (const std::uint16_t hour : hours) {
        const auto it = kept.find(hour);
        if (it != kept.end()) {
            const HourSamples& samples = it->second;
            reported.insert_or_assign(hour, samples);
            // Hour 0 has no hour before it. For the others the previous hour may be one that was
            // read for precipitation and is not reported itself.
            const auto before = hour > 0 ? kept.find(static_cast<std::uint16_t>(hour - 1)) : kept.end();
            const HourSamples* previous = before == kept.end() ? nullptr : &before->second;
            report.hours.push_back(build_report_hour(samples, previous, store.variables, run_view));
            // Both calls follow the adding of the hour to the report and are given the same
            // samples its amounts were made from.
            name_refused_hourly_precipitation(report, samples, previous);
            name_refused_accumulated_precipitation(report, samples, run_view, store.unloaded_hours);
            continue;
        }
        // The hour keeps its place in the report, with its valid time and grid point but without
        // values.
        report.hours.push_back(empty_report_hour(
            hour, VORLANT_TRY(valid_time_parts(store.run.date_yyyymmdd, store.run.cycle_utc, hour)), grid_point,
            store.variables));
    }
    name_precipitation_window(report);
    // Receives the samples of the reported hours only; hours that merely helped with precipitation
    // are in kept and stay out of it.
    name_products(report, store.variables, reported);
    report.total_ms = elapsed_ms(started);
    return report;
}

}  // namespace vorlant_products::point_timeseries
