#pragma once
// The point requests of the module: a meteogram sampled at one point
// (`sample_point_timeseries_json`, also the command sample-point-timeseries),
// and grid stores warmed into the process-wide store map once and sampled
// from memory (`warm_point_timeseries_store_json`,
// `sample_point_timeseries_store_json`). Each reads its JSON record, fills
// the defaults, runs the point series and writes its report.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlant_base/json.hpp"
#include "vorlant_core/geo_point.hpp"
#include "vorlant_python/errors.hpp"

namespace vorlant_products::point_timeseries {
enum class PointSampleMethod : std::uint8_t;
struct PointTimeseriesReport;
struct PointTimeseriesGridStoreBuildReport;
}  // namespace vorlant_products::point_timeseries

namespace vorlant_python {

using vorlant_products::point_timeseries::PointSampleMethod;

// Every key optional; aliases: date, cycle, fhour_start / forecastHourStart,
// fhour_end / forecastHourEnd.
struct SamplePointTimeseriesRequestJson {
    std::optional<std::string> model;
    std::optional<std::string> date_yyyymmdd;
    std::optional<std::uint8_t> cycle_utc;
    std::optional<std::string> source;
    std::optional<double> lat;
    std::optional<double> lon;
    std::optional<vorlant_core::GeoPoint> point;
    std::optional<std::uint16_t> forecast_hour_start;
    std::optional<std::uint16_t> forecast_hour_end;
    std::optional<std::vector<std::uint16_t>> forecast_hours;
    std::optional<std::vector<std::string>> variables;
    std::optional<std::string> cache_dir;
    std::optional<bool> use_cache;
    std::optional<bool> no_cache;
    std::optional<std::string> method;
};

struct WarmPointTimeseriesStoreRequestJson {
    std::optional<std::string> model;
    std::optional<std::string> date_yyyymmdd;
    std::optional<std::uint8_t> cycle_utc;
    std::optional<std::string> source;
    std::optional<std::uint16_t> forecast_hour_start;
    std::optional<std::uint16_t> forecast_hour_end;
    std::optional<std::vector<std::uint16_t>> forecast_hours;
    std::optional<std::vector<std::string>> variables;
    std::optional<std::vector<double>> bounds;
    std::optional<std::string> cache_dir;
    std::optional<bool> use_cache;
    std::optional<bool> no_cache;
};

struct SamplePointTimeseriesStoreRequestJson {
    std::optional<std::string> store_id;
    std::optional<double> lat;
    std::optional<double> lon;
    std::optional<vorlant_core::GeoPoint> point;
    std::optional<std::string> method;
    std::optional<std::uint16_t> forecast_hour_start;
    std::optional<std::uint16_t> forecast_hour_end;
    std::optional<std::vector<std::uint16_t>> forecast_hours;
};

[[nodiscard]] vorlant_base::Result<SamplePointTimeseriesRequestJson, vorlant_base::json::Error>
read_sample_point_timeseries_request(std::string_view text);
[[nodiscard]] vorlant_base::Result<WarmPointTimeseriesStoreRequestJson, vorlant_base::json::Error>
read_warm_point_timeseries_store_request(std::string_view text);
[[nodiscard]] vorlant_base::Result<SamplePointTimeseriesStoreRequestJson, vorlant_base::json::Error>
read_sample_point_timeseries_store_request(std::string_view text);

// A non-empty explicit list sorted, each hour once (start and end ignored);
// otherwise start (0) to end (48) inclusive, ValueError
// "forecast_hour_start must be <= forecast_hour_end" when end < start.
[[nodiscard]] vorlant_base::Result<std::vector<std::uint16_t>, PyErrorValue> forecast_hours_from_parts(
    const std::optional<std::vector<std::uint16_t>>& hours, std::optional<std::uint16_t> start,
    std::optional<std::uint16_t> end);

// Absent: nearest. Otherwise ASCII letters lower-cased and "_" made "-" (not
// trimmed): nearest, nearest-cell; idw, idw4, inverse-distance,
// inverse-distance-4. Anything else is ValueError "unsupported point sample
// method '{}'; expected nearest or inverse-distance-4" with the normalised text.
[[nodiscard]] vorlant_base::Result<PointSampleMethod, PyErrorValue> parse_point_sample_method(
    const std::optional<std::string>& method);

// The reports as pretty-printed JSON (declared key order; values of an hour
// in byte order of the slugs; non-finite numbers null). Every list is
// written, empty ones as [] or {}: `fetches`, `blockers`, and each hour's
// `missing` and `other_grid_points`, so that a caller reads the same keys
// whether the run went well or not.
[[nodiscard]] std::string write_point_timeseries_report(
    const vorlant_products::point_timeseries::PointTimeseriesReport& report);
[[nodiscard]] std::string write_point_timeseries_grid_store_build_report(
    const vorlant_products::point_timeseries::PointTimeseriesGridStoreBuildReport& report);

// The body of sample_point_timeseries_json and of the command line.
[[nodiscard]] vorlant_base::Result<std::string, PyErrorValue> sample_point_timeseries_json_impl(
    SamplePointTimeseriesRequestJson request);

// Runs its argument; the Python function passes one that releases the
// interpreter lock around it.
using RunAround = std::function<void(const std::function<void()>&)>;

// Warm: reads the request, builds the store (inside `around_build`), keeps it
// in the store map and returns the build report.
[[nodiscard]] vorlant_base::Result<std::string, PyErrorValue> warm_point_timeseries_store_json_impl(
    std::string_view request_json, const RunAround& around_build);

// Sample: reads the request, takes a store from the map and samples it.
[[nodiscard]] vorlant_base::Result<std::string, PyErrorValue> sample_point_timeseries_store_json_impl(
    std::string_view request_json);

}  // namespace vorlant_python
