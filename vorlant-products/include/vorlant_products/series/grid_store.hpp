#pragma once
// A grid store: the point-series fields of a run loaded once for a
// latitude/longitude box and a set of forecast hours, keeping only the grid
// points inside the box, then sampled at any number of points from memory
// without fetching or decoding. A built store never changes, so any number of
// threads may sample one store at once without locking.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vorlant_products/series/point_series.hpp"

namespace vorlant_products::point_timeseries {

struct GridStoreBounds {
    double west_lon_deg = 0;
    double east_lon_deg = 0;
    double south_lat_deg = 0;
    double north_lat_deg = 0;
    friend bool operator==(const GridStoreBounds&, const GridStoreBounds&) = default;
};

struct PointTimeseriesGridStoreRequest {
    ModelId model;
    std::string date_yyyymmdd;
    std::optional<std::uint8_t> cycle_utc;  // none: the latest available run
    SourceId source;
    GridStoreBounds bounds;  // compared with the grid's longitudes as stored, without wrapping
    std::vector<std::uint16_t> forecast_hours;
    std::vector<std::string> variables;  // empty: the default selection
    std::filesystem::path cache_dir;
    bool use_cache = true;
    // The most bytes the store may hold. Once the first hour has fixed the
    // store points, a build whose store could pass it (every planned field in
    // every hour) is refused instead of filling memory. None: no limit.
    std::optional<std::uint64_t> memory_limit_bytes;
};

// One stored hour: per field the values at the store points, in store-point
// order, as stored (non-finite values included).
struct GridStoreHour {
    std::string valid_time_utc;
    std::unordered_map<FieldSelector, std::vector<float>> fields;
    std::uint16_t forecast_hour = 0;
    // The window the hour's total precipitation sums over, as its file
    // states it (see LoadedHourFields).
    std::optional<vorlant_io::AccumulationWindow> precipitation_window;
    // The other windows the hour's file holds beside that one, each with its
    // values at the store points (as HourSamples::other_precipitation).
    struct OtherWindow {
        vorlant_io::AccumulationWindow window;
        std::vector<float> values;
    };
    std::vector<OtherWindow> other_precipitation;
    // What the message of each field kept states it is.
    std::unordered_map<FieldSelector, vorlant_core::FieldIdentity> identities;
    // The notes of its fields (LoadedHourFields::notes).
    std::vector<std::string> notes;
};

struct PointTimeseriesGridStore {
    std::string store_id;
    PointTimeseriesRun run;
    std::vector<PointVariable> variables;
    std::vector<std::uint16_t> requested_forecast_hours;
    // Ascending: the hours asked for, the hour before each for the hourly
    // precipitation, the hours whose windows make the amounts from the run's
    // start (those two hold the precipitation alone).
    std::vector<std::uint16_t> loaded_forecast_hours;
    std::vector<std::uint64_t> grid_indices;  // per store point, its flat index in the source grid
    std::vector<float> lats;
    std::vector<float> lons;
    GridStoreBounds bounds;
    std::size_t nx = 0;  // width of the source grid
    std::size_t ny = 0;  // rows of the source grid
    std::map<std::uint16_t, GridStoreHour> hours;
    // Why an hour read for the amounts of others (its precipitation alone)
    // gave none: named by the refusals of the amounts it would have made.
    std::map<std::uint16_t, std::string> unloaded_hours;
    std::uint64_t memory_bytes_estimate = 0;
};

struct PointTimeseriesGridStoreBuildReport {
    std::uint32_t schema_version = 1;
    std::string store_id;
    PointTimeseriesRun run;
    GridStoreBounds bounds;
    std::vector<PointTimeseriesVariableDescriptor> variables;
    std::vector<std::uint16_t> requested_forecast_hours;
    std::vector<std::uint16_t> loaded_forecast_hours;
    std::uint64_t grid_points = 0;
    std::vector<PointTimeseriesFetchInfo> fetches;
    std::vector<PointTimeseriesBlocker> blockers;
    std::uint64_t memory_bytes_estimate = 0;
    std::uint64_t total_ms = 0;
};

// "hrrr:20240501:12:aws:-105.000:-100.500:35.000:40.000:f000-f018:temperature_2m_c,wind_speed_10m_ms".
[[nodiscard]] std::string grid_store_id(const PointTimeseriesRun& run, const GridStoreBounds& bounds,
                                        std::span<const std::uint16_t> requested_hours,
                                        std::span<const PointVariable> variables);

// The flat indices of the grid points inside the box, in index order: bounds
// inclusive, longitudes compared as the grid holds them (no wrapping), a
// coordinate that is not a number outside.
[[nodiscard]] std::vector<std::uint64_t> grid_store_points(const vorlant_core::LatLonGrid& grid,
                                                           const GridStoreBounds& bounds);

// 4 bytes per stored value, 8 per grid index, 8 per latitude/longitude pair.
[[nodiscard]] std::uint64_t grid_store_memory_estimate(std::uint64_t stored_values, std::uint64_t points);

[[nodiscard]] Result<std::pair<PointTimeseriesGridStore, PointTimeseriesGridStoreBuildReport>, ProductsError>
build_point_timeseries_grid_store(const PointTimeseriesGridStoreRequest& request,
                                  const vorlant_io::FetchContext& context = {});

// The samples of store point `k` at one stored hour, with `grid_point` as their grid point.
[[nodiscard]] HourSamples hour_samples_from_store_hour(const GridStoreHour& hour,
                                                       const PointTimeseriesGridPoint& grid_point, std::size_t k);

// Samples the store at a point (nearest store point only); without hours the
// store's requested hours. Reads memory only. A point not on the earth, one
// outside the store's bounds (its longitude taken a turn either way too) and
// one in the bounds but off the grid (a box wider than a regional grid) are
// refused naming the point.
[[nodiscard]] Result<PointTimeseriesReport, ProductsError> sample_point_timeseries_grid_store(
    const PointTimeseriesGridStore& store, PointSampleMethod method,
    const std::optional<std::vector<std::uint16_t>>& forecast_hours, double lat_deg, double lon_deg);

}  // namespace vorlant_products::point_timeseries
