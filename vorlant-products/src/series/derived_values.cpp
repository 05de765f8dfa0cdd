/*
 * Turns the fields sampled at one point for one forecast hour into the values a report shows.
 * DerivedPointState looks fields up by selector and derives humidity and surface thermodynamics
 * from them; point_variable_value picks the source for a variable, and build_report_hour runs it
 * over the variables asked for. An absent input travels as an empty optional or as NaN, and the
 * report counts a value that needs it as missing. Precipitation takes its own path: the windows of
 * one or more hours are gathered, a plan is made for the window wanted, and the amount is worked
 * out from that plan.
 */
#include "vorlant_products/series/derived_values.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kelvane_math/thermo.hpp"
#include "vorlant_calc/derived.hpp"
#include "vorlant_products/common/accumulation.hpp"
#include "vorlant_products/plans/surface_decode.hpp"

namespace vorlant_products::point_timeseries {

namespace {

using V = PointVariable;
using vorlant_core::CanonicalField;
using vorlant_core::FieldProduct;
using vorlant_core::VerticalSelector;

constexpr double kZeroCelsiusK = 273.15;
// Degrees per radian, written out so that directions are reproducible.
constexpr double kDegreesPerRadian = 57.29577951308232;

FieldSelector at(CanonicalField field, VerticalSelector level) { return {field, level, FieldProduct{}}; }

// Makes NaN and the infinities absent, so that a failed computation is reported as missing and not
// as a number.
std::optional<double> finite(double v) { return std::isfinite(v) ? std::optional<double>(v) : std::nullopt; }

// The windows of precipitation an hour's file holds at the point and their
// amounts: its total (over the window its message states, else from the
// run's start) and its other windows.
void hold_precipitation(const HourSamples& s, std::vector<common::AccumulationWindow>& held,
                        std::vector<double>& values) {
    // Both lists grow together: held[i] is the window of values[i], and a plan made from held is
    // later applied to values. A total without a stated window at hour 6 counts as 0 to 6.
    if (const auto total = DerivedPointState(s).precip_accum_mm()) {
        held.push_back(s.precipitation_window.value_or(common::AccumulationWindow{0, s.forecast_hour}));
        values.push_back(*total);
    }
    for (const WindowAmount& w : s.other_precipitation) {
        held.push_back(w.window);
        values.push_back(w.amount);
    }
}

}  // namespace

// Takes degrees Celsius and gives hPa. At the air temperature this is the saturation pressure; at
// the dewpoint it is the actual vapour pressure, which is how the humidity and mixing ratio below
// use it.
double saturation_vapor_pressure_hpa(double t_c) noexcept {
    return kelvane_math::thermo::bolton_vapor_pressure_hpa(t_c);
}

// A selector the samples do not hold gives an empty optional, which callers must tell apart from a
// stored 0.
std::optional<double> DerivedPointState::lookup(const FieldSelector& selector) const {
    const auto it = samples_->values.find(selector);
    if (it == samples_->values.end()) return std::nullopt;
    return it->second;
}

std::optional<double> DerivedPointState::temperature_k() const {
    return lookup(at(CanonicalField::Temperature, VerticalSelector::height_above_ground(2)));
}
std::optional<double> DerivedPointState::native_rh_pct() const {
    return lookup(at(CanonicalField::RelativeHumidity, VerticalSelector::height_above_ground(2)));
}
std::optional<double> DerivedPointState::u10_ms() const {
    return lookup(at(CanonicalField::UWind, VerticalSelector::height_above_ground(10)));
}
std::optional<double> DerivedPointState::v10_ms() const {
    return lookup(at(CanonicalField::VWind, VerticalSelector::height_above_ground(10)));
}
std::optional<double> DerivedPointState::precip_accum_mm() const {
    return lookup(at(CanonicalField::TotalPrecipitation, VerticalSelector::surface()));
}
std::optional<double> DerivedPointState::gust_ms() const {
    return lookup(at(CanonicalField::WindGust, VerticalSelector::height_above_ground(10)));
}
std::optional<double> DerivedPointState::mslp_pa() const {
    return lookup(at(CanonicalField::PressureReducedToMeanSeaLevel, VerticalSelector::mean_sea_level()));
}
std::optional<double> DerivedPointState::surface_pressure_pa() const {
    return lookup(at(CanonicalField::Pressure, VerticalSelector::surface()));
}
std::optional<double> DerivedPointState::cloud_pct(CanonicalField layer) const {
    return lookup(at(layer, VerticalSelector::entire_atmosphere()));
}

std::optional<double> DerivedPointState::specific_humidity_kgkg() const {
    return lookup(at(CanonicalField::SpecificHumidity, VerticalSelector::height_above_ground(2)));
}

// Absent only when both pressures are; the mixing ratio and everything built on thermo_state are
// then absent too.
std::optional<double> DerivedPointState::thermo_pressure_pa() const {
    if (const auto p = surface_pressure_pa()) return p;
    return mslp_pa();  // a sea-level pressure stands in for a missing surface pressure
}

std::optional<double> DerivedPointState::mixing_ratio_kgkg() const {
    // The maps' mixing ratio: of the specific humidity where the file has
    // it, else of the dewpoint (Magnus) at the pressure.
    const auto p = thermo_pressure_pa();
    // The pressure is required even when the specific humidity, whose conversion does not take it,
    // is there.
    if (!p) return std::nullopt;
    if (const auto q = specific_humidity_kgkg()) return gridded::mixing_ratio_from_specific_humidity(*q);
    const auto td = file_dewpoint_c();
    if (!td) return std::nullopt;
    // The vapour pressure kept between a trace and just below the air pressure.
    const double ph = *p / 100.0;
    double e = saturation_vapor_pressure_hpa(*td);
    // With the value as the first argument of max and min, a NaN passes through both limits and
    // stays NaN instead of becoming a plausible trace.
    e = std::max(e, 1e-10);
    // Keeping e below the air pressure keeps the divisor positive. The inner max holds the limit
    // itself above zero when the pressure is tiny.
    e = std::min(e, std::max(ph - 1e-6, 1e-6));
    // At 1000 hPa with e at 10 hPa this is 0.622 * 10 / 990, about 0.0063 kg/kg.
    return 0.622 * e / std::max(ph - e, 1e-6);
}

// Runs the grid routine on a grid of one point, so each input is an array of one and each result
// is read at index 0. Absent without a pressure or a mixing ratio.
std::optional<DerivedPointState::SurfaceThermoState> DerivedPointState::thermo_state() const {
    const auto p = thermo_pressure_pa();
    const auto q = mixing_ratio_kgkg();
    if (!p || !q) return std::nullopt;
    // The wind only enters the fire-weather composite (and the comfort
    // fields): a missing one leaves the wet bulb and the deficit as they are.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A missing temperature goes in as NaN as well: dewpoint_c comes here without checking for
    // one, while surface_thermo returns before the call.
    const double psfc[] = {*p}, t2[] = {temperature_k().value_or(nan)}, q2[] = {*q},
                 u10[] = {u10_ms().value_or(nan)}, v10[] = {v10_ms().value_or(nan)};
    auto out = vorlant_calc::derived::compute_surface_thermo(1, 1, {psfc, t2, q2, u10, v10});
    if (!out) return std::nullopt;
    return SurfaceThermoState{out->dewpoint_c[0], out->wet_bulb_c[0], out->vapor_pressure_deficit_hpa[0],
                              out->fire_weather_index[0]};
}

// Prefers the file's own dewpoint, which is in kelvin, and otherwise derives one from temperature
// and relative humidity. It uses neither pressure nor specific humidity, so mixing_ratio_kgkg can
// call it without going round in a circle.
std::optional<double> DerivedPointState::file_dewpoint_c() const {
    if (const auto td = lookup(at(CanonicalField::Dewpoint, VerticalSelector::height_above_ground(2)))) {
        return *td - kZeroCelsiusK;
    }
    const auto t = temperature_k();
    const auto rh = native_rh_pct();
    if (!t || !rh) return std::nullopt;
    // The Magnus form solved for the temperature at which e is saturated.
    const double e = saturation_vapor_pressure_hpa(*t - kZeroCelsiusK) * *rh / 100.0;
    // A relative humidity of 0 gives e = 0, for which no dewpoint exists.
    if (!std::isfinite(e) || !(e > 0)) return std::nullopt;
    return kelvane_math::thermo::bolton_dewpoint_c(e);
}

std::optional<double> DerivedPointState::dewpoint_c() const {
    // Where the file has the specific humidity, the maps' dewpoint of it
    // (it needs the pressure too).
    if (specific_humidity_kgkg()) {
        // Once the state exists its dewpoint is final: one that is not finite makes the result
        // absent and does not fall back to the file's dewpoint. The fallback below serves the case
        // of no state.
        if (const auto state = thermo_state()) return finite(state->dewpoint_c);
    }
    return file_dewpoint_c();
}

// Computed once per state and shared by the wet bulb, the vapour pressure deficit, the
// fire-weather composite and Hdw.
std::optional<SurfaceThermoTriple> DerivedPointState::surface_thermo() {
    if (thermo_) return *thermo_;
    // The outer optional says that the work was tried, the inner one whether it gave a result.
    // Setting it before the early returns makes a failure remembered too, so it is not tried again
    // for the next variable.
    thermo_.emplace(std::nullopt);
    if (!temperature_k()) return std::nullopt;
    const auto state = thermo_state();
    if (!state) return std::nullopt;
    *thermo_ = SurfaceThermoTriple{state->wet_bulb_c, state->vapor_pressure_deficit_hpa, state->fire_weather_composite};
    return *thermo_;
}

// The state must be built on the same samples that are passed beside it: most cases read the
// state, while the precipitation cases read samples, previous and run. The result may still be
// NaN; build_report_hour filters that.
std::optional<double> point_variable_value(PointVariable variable, DerivedPointState& state,
                                           const HourSamples& samples, const HourSamples* previous, RunSamples run) {
    const auto speed = [&]() -> std::optional<double> {
        const auto u = state.u10_ms();
        const auto v = state.v10_ms();
        if (!u || !v) return std::nullopt;
        return std::sqrt(*u * *u + *v * *v);
    };
    switch (variable) {
        case V::Temperature2mC: {
            const auto t = state.temperature_k();
            return t ? std::optional<double>(*t - kZeroCelsiusK) : std::nullopt;
        }
        case V::Dewpoint2mC: return state.dewpoint_c();
        case V::Wetbulb2mC: {
            const auto triple = state.surface_thermo();
            return triple ? std::optional<double>(triple->wet_bulb_c) : std::nullopt;
        }
        case V::RelativeHumidity2mPct: {
            // The file's own humidity is passed on as it is, without the cap applied to the
            // derived one.
            if (const auto rh = state.native_rh_pct()) return rh;
            const auto t = state.temperature_k();
            // Without a relative humidity in the file, this succeeds only through the file's
            // dewpoint field.
            const auto td = state.file_dewpoint_c();
            if (!t || !td) return std::nullopt;
            const double es = saturation_vapor_pressure_hpa(*t - kZeroCelsiusK);
            // Written as a negated comparison so that a NaN is turned away together with zero,
            // before the division.
            if (!(es > 0)) return std::nullopt;
            // Capped at saturation; no lower limit.
            return std::min(100.0 * saturation_vapor_pressure_hpa(*td) / es, 100.0);
        }
        case V::WindU10mMs: return state.u10_ms();
        case V::WindV10mMs: return state.v10_ms();
        case V::WindSpeed10mMs: return speed();
        case V::WindDirection10mDeg: {
            const auto u = state.u10_ms();
            const auto v = state.v10_ms();
            if (!u || !v) return std::nullopt;
            // The direction the wind blows from, clockwise from north.
            double direction = std::atan2(-*u, -*v) * kDegreesPerRadian;
            // atan2 gives -180 to 180, so the negative half is moved up by a turn. A wind with u =
            // 10 and v = 0 blows towards the east: atan2(-10, -0) is -90 degrees, which becomes
            // 270, a wind from the west.
            if (direction < 0) direction += 360.0;
            return direction;
        }
        case V::WindGust10mMs: return state.gust_ms();
        // Only the amount is taken here; the missing window returned beside it is dropped.
        case V::PrecipAccumMm: return run_precipitation_mm(samples, run).mm;
        case V::PrecipHourlyMm: return hourly_precipitation_mm(samples, previous).mm;
        case V::CloudLowPct: return state.cloud_pct(CanonicalField::LowCloudCover);
        case V::CloudMiddlePct: return state.cloud_pct(CanonicalField::MiddleCloudCover);
        case V::CloudHighPct: return state.cloud_pct(CanonicalField::HighCloudCover);
        case V::MslpHpa: {
            const auto p = state.mslp_pa();
            return p ? std::optional<double>(*p / 100.0) : std::nullopt;
        }
        case V::Vpd2mHpa: {
            const auto triple = state.surface_thermo();
            return triple ? std::optional<double>(triple->vapor_pressure_deficit_hpa) : std::nullopt;
        }
        case V::Hdw: {
            const auto triple = state.surface_thermo();
            const auto s = speed();
            if (!triple || !s) return std::nullopt;
            // A deficit of 20 hPa with a wind of 5 m/s gives 100. Either one missing makes the
            // product absent.
            return triple->vapor_pressure_deficit_hpa * *s;
        }
        case V::FireWeatherComposite: {
            const auto triple = state.surface_thermo();
            return triple ? std::optional<double>(triple->fire_weather_composite) : std::nullopt;
        }
    }
    return std::nullopt;
}

// The amount of the last hour before the forecast hour. The result has either an amount, or the
// text of the window that was lacking, or neither when this hour has no total.
HourlyPrecipitation hourly_precipitation_mm(const HourSamples& samples, const HourSamples* previous) {
    const auto now = DerivedPointState(samples).precip_accum_mm();
    if (!now) return {};
    const std::uint16_t hour = samples.forecast_hour;
    std::vector<common::AccumulationWindow> held;
    std::vector<double> values;
    hold_precipitation(samples, held, values);
    // The previous hour's windows join the choice. At hour 6, with no stated windows, the totals
    // count as 0 to 6 and 0 to 5.
    if (previous != nullptr && hour > 0) hold_precipitation(*previous, held, values);
    // Hour 6 wants 5 to 6. Hour 0 has no hour before it and wants 0 to 0, which also keeps the
    // subtraction from going below zero.
    const common::AccumulationWindow wanted{hour > 0 ? hour - 1u : 0u, hour};
    common::MissingWindow missing;
    const auto plan = common::plan_accumulation(wanted, held, &missing);
    if (!plan) return {std::nullopt, missing.text()};
    // Never below 0 (hour 0 reads one total as it is); NaN stays NaN.
    return {std::max(common::accumulated_amount(*plan, values), 0.0), std::nullopt};
}

// The amounts are gathered and thrown away, so that the windows come from the same rule the
// amounts follow.
std::vector<common::AccumulationWindow> held_precipitation_windows(const HourSamples& samples) {
    std::vector<common::AccumulationWindow> held;
    std::vector<double> values;
    hold_precipitation(samples, held, values);
    return held;
}

// The amount from the run's start to this hour, made from this hour's windows and, where needed,
// those of the run's other hours.
RunPrecipitation run_precipitation_mm(const HourSamples& samples, RunSamples run) {
    if (!DerivedPointState(samples).precip_accum_mm()) return {};
    std::vector<common::AccumulationWindow> held;
    std::vector<double> values;
    hold_precipitation(samples, held, values);
    for (const HourSamples* other : run) {
        // The run may contain this very hour, whose windows are already in the lists; the check by
        // address and by hour keeps them from being entered twice. Null entries are skipped.
        if (other != nullptr && other != &samples && other->forecast_hour != samples.forecast_hour) {
            hold_precipitation(*other, held, values);
        }
    }
    common::MissingWindow missing;
    const auto plan = common::plan_accumulation({0, samples.forecast_hour}, held, &missing);
    if (!plan) return {std::nullopt, missing};
    return {common::accumulated_amount(*plan, values), std::nullopt};
}

PointTimeseriesHour build_report_hour(const HourSamples& samples, const HourSamples* previous,
                                      std::span<const PointVariable> variables, RunSamples run) {
    PointTimeseriesHour hour;
    // One state serves all variables of the hour, so its cached surface thermodynamics are
    // computed at most once.
    DerivedPointState state(samples);
    for (const V v : variables) {
        // A value that is not a finite number counts as absent.
        std::optional<double> value = point_variable_value(v, state, samples, previous, run);
        if (value) value = finite(*value);
        // An absent value is named in missing and also kept in values without a number, so that a
        // reader finds an entry for the variable either way.
        if (!value) hour.missing.emplace_back(slug(v));
        hour.values.emplace(std::string(slug(v)), value);
    }
    hour.forecast_hour = samples.forecast_hour;
    hour.valid_time_utc = samples.valid_time_utc;
    hour.grid_point = samples.grid_point;
    hour.other_grid_points = samples.other_grid_points;
    hour.notes = samples.notes;
    return hour;
}

// An hour without samples, in the same shape as build_report_hour gives: each variable has an
// entry without a value and is listed as missing.
PointTimeseriesHour empty_report_hour(std::uint16_t forecast_hour, std::string valid_time_utc,
                                      std::optional<PointTimeseriesGridPoint> grid_point,
                                      std::span<const PointVariable> variables) {
    PointTimeseriesHour hour;
    hour.forecast_hour = forecast_hour;
    hour.valid_time_utc = std::move(valid_time_utc);
    hour.grid_point = grid_point;
    for (const V v : variables) {
        hour.values.emplace(std::string(slug(v)), std::nullopt);
        hour.missing.emplace_back(slug(v));
    }
    return hour;
}

}  // namespace vorlant_products::point_timeseries
