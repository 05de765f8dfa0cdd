#pragma once
// From the field values sampled at a point to the eighteen variables of one
// report hour: unit conversions, dew point and relative humidity from each
// other, wind speed and direction, hourly precipitation from two
// accumulations, and the surface thermodynamics (wet bulb, vapour-pressure
// deficit, fire-weather composite) computed once per hour by the calculation
// layer. Nothing here fails: a missing input makes its variables absent.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "vorlant_core/field.hpp"
#include "vorlant_io/message_choice.hpp"
#include "vorlant_products/common/accumulation.hpp"
#include "vorlant_products/series/variables.hpp"

namespace vorlant_products::point_timeseries {

// The grid point values were taken from. `distance_score` is the squared
// scaled distance of the nearest-point rule (square degrees, no root).
struct PointTimeseriesGridPoint {
    std::uint64_t grid_index = 0;  // flat row-major index
    std::uint64_t i = 0;           // column: grid_index mod nx
    std::uint64_t j = 0;           // row: grid_index div nx
    double lat_deg = 0;
    double lon_deg = 0;
    double distance_score = 0;

    friend bool operator==(const PointTimeseriesGridPoint&, const PointTimeseriesGridPoint&) = default;
};

// An amount of precipitation over a window at the point, in kg m-2.
struct WindowAmount {
    vorlant_io::AccumulationWindow window;
    double amount = 0;
};

// One forecast hour at the point; only finite values are entered.
struct HourSamples {
    std::optional<PointTimeseriesGridPoint> grid_point;
    // The fields read on another grid than `grid_point`'s, by selector key,
    // each with the point of its own grid it was read at.
    std::map<std::string, PointTimeseriesGridPoint> other_grid_points;
    std::string valid_time_utc;
    std::unordered_map<FieldSelector, double> values;
    std::uint16_t forecast_hour = 0;
    // The window of the total precipitation read, when its message states one.
    std::optional<vorlant_io::AccumulationWindow> precipitation_window;
    // The other windows the hour's file holds beside that one (NBM's 11-12 h
    // beside 6-12 h), with their amounts: every window enters the hour's
    // amount.
    std::vector<WindowAmount> other_precipitation;
    // What the message of each field read states it is.
    std::unordered_map<FieldSelector, vorlant_core::FieldIdentity> identities;
    // What the report hour says of the fields read (LoadedHourFields::notes).
    std::vector<std::string> notes;
};

// One report hour.
struct PointTimeseriesHour {
    std::uint16_t forecast_hour = 0;
    std::string valid_time_utc;
    std::optional<PointTimeseriesGridPoint> grid_point;
    std::map<std::string, PointTimeseriesGridPoint> other_grid_points;  // as HourSamples has them
    // Every requested variable, in byte order of the slugs; absent = null.
    std::map<std::string, std::optional<double>> values;
    // The slugs without a value, in the order of the requested variables.
    std::vector<std::string> missing;
    // The fields read whose file lists them twice, and that the first
    // message is read (common::duplicate_note).
    std::vector<std::string> notes;

    friend bool operator==(const PointTimeseriesHour&, const PointTimeseriesHour&) = default;
};

// Saturation vapour pressure over water in hPa, Magnus form as in Bolton
// (1980) eq. 10: 6.112 exp(17.67 t / (t + 243.5)), t in degrees C.
[[nodiscard]] double saturation_vapor_pressure_hpa(double t_c) noexcept;

// The surface thermodynamics of one hour.
struct SurfaceThermoTriple {
    double wet_bulb_c = 0;
    double vapor_pressure_deficit_hpa = 0;
    double fire_weather_composite = 0;
};

// A read-only view of one hour's samples with the surface thermodynamics
// computed at most once. Lives while one report hour is built.
class DerivedPointState {
public:
    explicit DerivedPointState(const HourSamples& samples) : samples_(&samples) {}

    [[nodiscard]] std::optional<double> temperature_k() const;     // 2 m, K
    [[nodiscard]] std::optional<double> native_rh_pct() const;     // 2 m, %
    [[nodiscard]] std::optional<double> u10_ms() const;
    [[nodiscard]] std::optional<double> v10_ms() const;
    [[nodiscard]] std::optional<double> precip_accum_mm() const;   // kg/m2 taken as mm
    [[nodiscard]] std::optional<double> gust_ms() const;
    [[nodiscard]] std::optional<double> mslp_pa() const;
    [[nodiscard]] std::optional<double> surface_pressure_pa() const;
    [[nodiscard]] std::optional<double> cloud_pct(vorlant_core::CanonicalField layer) const;
    [[nodiscard]] std::optional<double> specific_humidity_kgkg() const;  // 2 m, kg/kg
    // The 2 m dew point of the maps: where the file has the 2 m specific
    // humidity, derived from it at the surface pressure as the maps derive
    // theirs; else the file's dew point, else one from temperature and
    // humidity (Magnus, over water).
    [[nodiscard]] std::optional<double> dewpoint_c() const;
    // The file's 2 m dew point, else one from temperature and humidity: the
    // relative humidity's, which the specific humidity does not enter.
    [[nodiscard]] std::optional<double> file_dewpoint_c() const;
    // Wet bulb, vapour-pressure deficit and fire-weather composite of the
    // maps' computation from the same moisture; absent without pressure,
    // temperature or moisture, or when the calculation fails. The wind
    // enters the fire-weather composite alone.
    [[nodiscard]] std::optional<SurfaceThermoTriple> surface_thermo();

private:
    struct SurfaceThermoState {
        double dewpoint_c, wet_bulb_c, vapor_pressure_deficit_hpa, fire_weather_composite;
    };
    [[nodiscard]] std::optional<double> lookup(const FieldSelector& selector) const;
    // The surface pressure, or its sea-level stand-in.
    [[nodiscard]] std::optional<double> thermo_pressure_pa() const;
    // The 2 m mixing ratio (kg/kg) the maps take: of the specific humidity,
    // else of the file's (or the humidity's) dew point.
    [[nodiscard]] std::optional<double> mixing_ratio_kgkg() const;
    [[nodiscard]] std::optional<SurfaceThermoState> thermo_state() const;

    const HourSamples* samples_;
    std::optional<std::optional<SurfaceThermoTriple>> thermo_;  // outer: computed yet
};

// The other hours of the run read at the point: every window their files
// hold enters the amount from the run's start (accumulated precipitation).
using RunSamples = std::span<const HourSamples* const>;

// The value of one variable at the hour; `previous` are the samples of the
// hour before (hourly precipitation only), `run` the other hours read.
[[nodiscard]] std::optional<double> point_variable_value(PointVariable variable, DerivedPointState& state,
                                                         const HourSamples& samples, const HourSamples* previous,
                                                         RunSamples run = {});

// The precipitation from the run's start to the samples' hour, made by the
// one accumulation algebra (common/accumulation.hpp) from every window the
// hour's file and the files of `run` hold, as the windowed run total of the
// hour is: the 0-7 h amount of files of 3-h buckets is 0-3 + 3-6 + 6-7, never
// the 6-7 h bucket the hour's file holds. A value whose message states no
// window counts from the run's start. Nothing without an accumulation at
// the hour; then `missing` is the window no file read holds.
struct RunPrecipitation {
    std::optional<double> mm;
    std::optional<common::MissingWindow> missing;
};
[[nodiscard]] RunPrecipitation run_precipitation_mm(const HourSamples& samples, RunSamples run);

// The windows of precipitation the samples' file holds at the point: its
// total's (from the run's start when its message states none) and the
// other windows.
[[nodiscard]] std::vector<common::AccumulationWindow> held_precipitation_windows(const HourSamples& samples);

// The precipitation over the hour ending at the samples' hour, from every
// window the files of that hour and of `previous` (the hour before, when
// loaded) hold (the 11-12 h window itself, 0-7 h less 0-6 h, ...); hour 0
// reads a total over no hours. Nothing without an
// accumulation at the hour; then `refused` names the window missing when
// the accumulations cannot make the hour's amount.
struct HourlyPrecipitation {
    std::optional<double> mm;
    std::optional<std::string> refused;
};
[[nodiscard]] HourlyPrecipitation hourly_precipitation_mm(const HourSamples& samples, const HourSamples* previous);

// The report hour of the variables. Pass as `previous` the samples of hour
// h - 1 when h > 0 and they were loaded, else nothing; as `run` the other
// hours read (their windows make the accumulated precipitation).
[[nodiscard]] PointTimeseriesHour build_report_hour(const HourSamples& samples, const HourSamples* previous,
                                                    std::span<const PointVariable> variables, RunSamples run = {});

// The report hour of an hour without samples: every variable null and missing.
[[nodiscard]] PointTimeseriesHour empty_report_hour(std::uint16_t forecast_hour, std::string valid_time_utc,
                                                    std::optional<PointTimeseriesGridPoint> grid_point,
                                                    std::span<const PointVariable> variables);

}  // namespace vorlant_products::point_timeseries
