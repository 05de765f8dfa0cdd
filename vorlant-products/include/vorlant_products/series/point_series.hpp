#pragma once
// A meteogram: one model run sampled at one latitude/longitude over a list of
// forecast hours. Each needed hour is loaded once (hour_loading.hpp), every
// field is sampled at the nearest grid point or by inverse-distance weighting
// of four, the variables are derived (derived_values.hpp), and every hour
// asked for comes back with its values or with the reasons it has none.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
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

// The accumulated precipitation's label names the window its curve covers,
// from the run's start to the last hour with a value: "Accumulated
// Precipitation F000-F007". Left as it is when no hour has a value.
void name_precipitation_window(PointTimeseriesReport& report);

// A blocker for the accumulated precipitation of the samples' hour when the
// windows the files read hold (`run`) cannot make the amount from the run's
// start, naming the window missing and, when the file that would have closed
// it was tried, why it gave none (`unloaded`, by hour); once per hour.
void name_refused_accumulated_precipitation(PointTimeseriesReport& report, const HourSamples& samples,
                                            RunSamples run, const std::map<std::uint16_t, std::string>& unloaded);

// Whether the fields `present` at an hour make the variable: the variable
// computed by its own rules from them at ordinary values (the specific
// humidity stands for a missing dewpoint, the sea-level pressure for the
// surface's); the precipitation variables need the hour's accumulation.
[[nodiscard]] bool can_make_variable(PointVariable variable, std::span<const vorlant_core::FieldSelector> present);

// The blockers of the messages an hour's file lacks: one per variable asked
// for that the fields present cannot make, naming it and the missing
// messages among its inputs. A message no variable asked for misses blocks
// nothing and is not named.
[[nodiscard]] std::vector<PointTimeseriesBlocker> missing_input_blockers(
    std::uint16_t hour, std::span<const PointVariable> variables, std::span<const vorlant_core::FieldSelector> present,
    std::span<const MissingSelector> missing);

// The hours a point request loads: those it reports (ascending, once
// each), read whole; and those read for their precipitation alone, the
// hour before each for the hourly amount (fetch_hours_for_variables) when
// the run has that hour in the catalogue.
struct PointHourPlan {
    std::vector<std::uint16_t> reported;
    std::vector<std::uint16_t> precipitation_only;

    // Every hour once, ascending, each with whether it is reported.
    [[nodiscard]] std::vector<std::pair<std::uint16_t, bool>> load_order() const;
};
[[nodiscard]] PointHourPlan plan_point_hours(const PointTimeseriesRun& run, std::span<const std::uint16_t> hours,
                                             std::span<const PointVariable> variables);

// Where a point request keeps what its hours' loading says: the fetch
// records, the report's blockers, and why an hour read for the amounts of
// others gave none (by hour).
struct PointHourRecords {
    std::vector<PointTimeseriesFetchInfo>& fetches;
    std::vector<PointTimeseriesBlocker>& blockers;
    std::map<std::uint16_t, std::string>& unloaded;
};

// One hour of a point request's run: read whole (`selectors`) when it is
// `reported`, its failure then a blocker; else its total precipitation
// alone, its failure, or the message it lacks, kept in `unloaded` and named
// by the refusals of the amounts it was to make. Nothing when it failed.
[[nodiscard]] std::optional<LoadedHourFields> load_point_hour(
    const PointTimeseriesRun& run, std::uint16_t hour, bool reported, std::span<const vorlant_core::FieldSelector> selectors,
    const std::filesystem::path& cache_root, bool use_cache, PointHourRecords records,
    const vorlant_io::FetchContext& context, vorlant_io::RunDecoding* prepared);

// The windows of precipitation each hour read holds.
using HeldWindows = std::map<std::uint16_t, std::vector<common::AccumulationWindow>>;

// The hours whose files may close the gaps of the amounts from the run's
// start at `hours` (those whose own file holds precipitation):
// common::closing_hours of each window missing, past 0 and before the hour,
// not `tried`, among `run_hours`; ascending.
[[nodiscard]] std::vector<std::uint16_t> precipitation_gap_hours(std::span<const std::uint16_t> hours,
                                                                 const HeldWindows& held,
                                                                 const std::set<std::uint16_t>& tried,
                                                                 std::span<const std::uint16_t> run_hours, bool widen);

// Loads (`load`, which adds what it read to `held`) the hours that close
// the gaps, as the windowed maps do: the ends of each window missing first,
// then every hour within it, in at most three rounds; each hour once.
void close_precipitation_gaps(std::span<const std::uint16_t> hours, const PointTimeseriesRun& run, HeldWindows& held,
                              std::set<std::uint16_t>& tried, const std::function<void(std::uint16_t)>& load);

// A blocker for the hourly precipitation of the samples' hour when the
// accumulations of it and `previous` cannot make it, naming the window
// missing (once per hour).
void name_refused_hourly_precipitation(PointTimeseriesReport& report, const HourSamples& samples,
                                       const HourSamples* previous);
// Names in each variable's label the product its values were read as (a
// control, member n, an ensemble mean ...: common::field_label), from the
// identities of the fields behind it in `samples` at the report's hours that
// have a value.
void name_products(PointTimeseriesReport& report, std::span<const PointVariable> variables,
                   const std::map<std::uint16_t, HourSamples>& samples);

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

// A point on the earth: a latitude within -90..90 and a finite longitude
// (any turn). Fails with "point latitude {} is outside -90..90" or "point
// longitude {} is not a finite number".
[[nodiscard]] Result<void, ProductsError> check_point(double lat_deg, double lon_deg);

// The coordinates (degrees) of a grid point by flat index; none for a point
// the caller does not hold.
using GridPointAt = std::function<std::optional<std::pair<double, double>>(std::size_t index)>;

// Whether (lat0, lon0) lies off a grid of `nx` x `ny` points whose nearest
// point to it is `nearest`: more than one grid step beyond the grid's
// outermost points, the steps being those between `nearest` and its row and
// column neighbours (a full-circle row has its two ends as neighbours). A
// point within the grid is never more than half a step from its nearest
// point along either axis.
[[nodiscard]] bool beyond_grid(double lat0, double lon0, std::size_t nearest, std::size_t nx, std::size_t ny,
                               const GridPointAt& at);

// The nearest point of a grid and whether the point lies on the grid.
struct LocatedPoint {
    NearestGridPoint nearest;
    bool on_grid = false;
};
[[nodiscard]] std::optional<LocatedPoint> locate_point(double lat0, double lon0, const vorlant_core::LatLonGrid& grid);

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

// The whole request. Fails only on no hours, a point not on the earth, an
// unknown variable, a bad cycle, no available run or a failing valid time;
// everything else is a blocker. Each field is read at the nearest point of
// its own grid; a field whose grid the point lies off is left out with a
// blocker naming the point and the grid's nearest point. The hour's grid
// point is that of the first field whose grid holds the point, and fields
// read on another grid are listed with their own points. Winds along a
// projected grid's axes are turned to east and north.
[[nodiscard]] Result<PointTimeseriesReport, ProductsError> sample_point_timeseries(
    const PointTimeseriesRequest& request, const vorlant_io::FetchContext& context = {});

}  // namespace vorlant_products::point_timeseries
