#include "vorlant_products/series/point_series.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "vorlant_io/extract.hpp"
#include "vorlant_io/grib_decode.hpp"
#include "vorlant_models/catalog.hpp"
#include "vorlant_models/latest_run.hpp"

namespace vorlant_products::point_timeseries {

namespace {

using vorlant_base::fail;
using Clock = std::chrono::steady_clock;

// Degrees to radians as the scale of the distance rule writes it.
constexpr double kRadiansPerDegree = 0.017453292519943295;

}  // namespace

std::string_view method_name(PointSampleMethod method) {
    return method == PointSampleMethod::Nearest ? "nearest" : "inverse_distance4";
}

std::optional<NearestGridPoint> nearest_grid_point(double lat0, double lon0, std::span<const float> lats,
                                                   std::span<const float> lons) {
    const double scale = std::max(std::fabs(std::cos(lat0 * kRadiansPerDegree)), 0.2);
    const std::size_t n = std::min(lats.size(), lons.size());
    std::optional<NearestGridPoint> best;
    for (std::size_t k = 0; k < n; ++k) {
        double dlon = static_cast<double>(lons[k]) - lon0;
        // A longitude far outside one turn (a typed 1e300) is brought back in
        // one exact step; stepping by 360 would never end.
        if (std::fabs(dlon) > 720.0) dlon = std::fmod(dlon, 360.0);
        while (dlon <= -180.0) dlon += 360.0;
        while (dlon > 180.0) dlon -= 360.0;
        const double dlat = static_cast<double>(lats[k]) - lat0;
        const double d = dlat * dlat + (scale * dlon) * (scale * dlon);
        if (std::isnan(d)) continue;
        if (!best || d < best->distance_score - 1e-12) best = NearestGridPoint{k, d};
    }
    return best;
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
    return PointTimeseriesRun{found.model, found.cycle.date_yyyymmdd, found.cycle.hour_utc, found.source.value_or(source), product};
}

Result<PointTimeseriesReport, ProductsError> sample_point_timeseries(const PointTimeseriesRequest& request,
                                                                     const vorlant_io::FetchContext& context) {
    const auto started = Clock::now();
    if (request.forecast_hours.empty()) {
        return fail(ProductsError::message("point timeseries request requires at least one forecast hour"));
    }
    const std::vector<PointVariable> variables = VORLANT_TRY(resolve_variables(request.variables));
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
    std::map<std::uint16_t, HourSamples> kept;
    vorlant_io::RunDecoding prepared;  // the hours of a run share their grid and storage
    for (const std::uint16_t hour : fetch_hours_for_variables(request.forecast_hours, variables)) {
        auto fields = load_hour_recording(run, hour, selectors, request.cache_dir, request.use_cache,
                                                report.fetches, report.blockers, context, &prepared);
        if (!fields) continue;

        HourSamples samples;
        samples.forecast_hour = hour;
        // One search per grid of the hour: a field is read at the point of its
        // own grid nearest the request's (before, every field was read at the
        // position found on the first field's grid, whatever grid it lay on).
        std::vector<std::pair<const vorlant_core::LatLonGrid*, std::optional<NearestGridPoint>>> searched;
        const auto nearest_on = [&](const vorlant_core::LatLonGrid& grid) {
            for (const auto& [known, nearest] : searched) {
                if (vorlant_io::same_points(*known, grid)) return nearest;
            }
            searched.emplace_back(&grid, nearest_grid_point(request.lat_deg, request.lon_deg, grid.lat, grid.lon));
            return searched.back().second;
        };
        if (!fields->empty()) {
            const auto& grid = *fields->front().grid;
            if (const auto nearest = nearest_on(grid)) {
                samples.grid_point = grid_point_at(nearest->index, grid.nx, grid.lat[nearest->index],
                                                   grid.lon[nearest->index], nearest->distance_score);
            }
        }
        for (const auto& field : *fields) {
            std::optional<float> value;
            if (request.method == PointSampleMethod::Nearest) {
                const auto nearest = nearest_on(*field.grid);
                if (nearest && nearest->index < field.values.size()) value = field.values[nearest->index];
            } else {
                value = vorlant_core::sample_field_point(*field.grid, field.values, request.lat_deg, request.lon_deg,
                                                         true)
                            .value;
            }
            if (value && std::isfinite(*value)) samples.values[field.selector] = static_cast<double>(*value);
        }
        // The next hour's fields are decoded into these lists.
        for (auto& field : *fields) prepared.give_back(std::move(field.values));
        samples.valid_time_utc = VORLANT_TRY(valid_time_parts(run.date_yyyymmdd, run.cycle_utc, hour));
        kept.insert_or_assign(hour, std::move(samples));
    }

    for (const std::uint16_t hour : request.forecast_hours) {
        const auto it = kept.find(hour);
        if (it != kept.end()) {
            const auto previous = hour > 0 ? kept.find(static_cast<std::uint16_t>(hour - 1)) : kept.end();
            report.hours.push_back(
                build_report_hour(it->second, previous == kept.end() ? nullptr : &previous->second, variables));
            continue;
        }
        report.hours.push_back(empty_report_hour(
            hour, VORLANT_TRY(valid_time_parts(run.date_yyyymmdd, run.cycle_utc, hour)), std::nullopt, variables));
    }
    report.total_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
    return report;
}

}  // namespace vorlant_products::point_timeseries
