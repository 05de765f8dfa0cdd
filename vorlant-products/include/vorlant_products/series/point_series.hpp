#pragma once
// A meteogram: one model run sampled at one latitude/longitude over a list of
// forecast hours. Each needed hour is loaded once (hour_loading.hpp), every
// field is sampled at the nearest grid point or by inverse-distance weighting
// of four, the variables are derived (derived_values.hpp), and every hour
// asked for comes back with its values or with the reasons it has none.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorlant_products/series/derived_values.hpp"
#include "vorlant_products/series/hour_loading.hpp"

namespace vorlant_products::point_timeseries {

enum class PointSampleMethod : std::uint8_t { Nearest, InverseDistance4 };

// "nearest", "inverse_distance4".
[[nodiscard]] std::string_view method_name(PointSampleMethod method);

struct PointTimeseriesRequest {
    ModelId model;
    std::string date_yyyymmdd;
    std::optional<std::uint8_t> cycle_utc;  // none: the latest available run
    SourceId source;
    double lat_deg = 0;
    double lon_deg = 0;
    std::vector<std::uint16_t> forecast_hours;  // report order, repeats allowed
    std::vector<std::string> variables;         // empty: the default selection
    PointSampleMethod method = PointSampleMethod::Nearest;
    std::filesystem::path cache_dir;
    bool use_cache = true;
};

struct PointTimeseriesReport {
    std::uint32_t schema_version = 1;
    PointTimeseriesRun run;
    double lat_deg = 0;  // the requested point, not the grid point
    double lon_deg = 0;
    PointSampleMethod method = PointSampleMethod::Nearest;
    std::vector<PointTimeseriesVariableDescriptor> variables;
    std::vector<PointTimeseriesHour> hours;  // one per requested hour, in request order
    std::vector<PointTimeseriesFetchInfo> fetches;  // in loading order
    std::vector<PointTimeseriesBlocker> blockers;
    std::uint64_t total_ms = 0;
};

struct NearestGridPoint {
    std::size_t index = 0;
    double distance_score = 0;
    friend bool operator==(const NearestGridPoint&, const NearestGridPoint&) = default;
};

// The nearest of the points (latitudes and longitudes in degrees, one pair per
// point) to (lat0, lon0): the distance is dlat^2 + (s dlon)^2 with dlon taken
// into (-180, 180] and s = max(|cos lat0|, 0.2); points whose distance is not
// a number are skipped; a later point wins only when it is nearer by more than
// 1e-12. Nothing when no point has a distance. The grid store uses the same rule.
[[nodiscard]] std::optional<NearestGridPoint> nearest_grid_point(double lat0, double lon0, std::span<const float> lats,
                                                                 std::span<const float> lons);

// The grid point record of a flat index of a grid `nx` wide.
[[nodiscard]] PointTimeseriesGridPoint grid_point_at(std::size_t index, std::size_t nx, double lat_deg, double lon_deg,
                                                     double distance_score);

// The run a request names (its cycle checked), or the latest one that has
// the model's surface product at the largest requested hour.
[[nodiscard]] Result<PointTimeseriesRun, ProductsError> resolve_point_run(ModelId model, std::string_view date,
                                                                          std::optional<std::uint8_t> cycle,
                                                                          SourceId source,
                                                                          std::uint16_t largest_hour,
                                                                          const vorlant_io::FetchContext& context = {});

// The whole request. Fails only on no hours, an unknown variable, a bad cycle,
// no available run or a failing valid time; everything else is a blocker.
[[nodiscard]] Result<PointTimeseriesReport, ProductsError> sample_point_timeseries(
    const PointTimeseriesRequest& request, const vorlant_io::FetchContext& context = {});

}  // namespace vorlant_products::point_timeseries
