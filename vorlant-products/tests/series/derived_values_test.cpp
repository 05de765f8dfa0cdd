// Derived point values: the worked figures, the humidity and wind
// conversions, hourly precipitation, and the surface thermodynamics against
// the calculation layer called on the same inputs.

#include <cmath>

#include <gtest/gtest.h>

#include "vorlant_calc/derived.hpp"
#include "vorlant_products/series/derived_values.hpp"

namespace {

using namespace vorlant_products::point_timeseries;
using vorlant_core::CanonicalField;
using vorlant_core::FieldSelector;
using vorlant_core::VerticalSelector;
using F = CanonicalField;

FieldSelector sel(F field, VerticalSelector level) { return {field, level, {}}; }
const FieldSelector kT = sel(F::Temperature, VerticalSelector::height_above_ground(2));
const FieldSelector kTd = sel(F::Dewpoint, VerticalSelector::height_above_ground(2));
const FieldSelector kRh = sel(F::RelativeHumidity, VerticalSelector::height_above_ground(2));
const FieldSelector kU = sel(F::UWind, VerticalSelector::height_above_ground(10));
const FieldSelector kV = sel(F::VWind, VerticalSelector::height_above_ground(10));
const FieldSelector kP = sel(F::Pressure, VerticalSelector::surface());
const FieldSelector kMslp = sel(F::PressureReducedToMeanSeaLevel, VerticalSelector::mean_sea_level());
const FieldSelector kApcp = sel(F::TotalPrecipitation, VerticalSelector::surface());
const FieldSelector kGust = sel(F::WindGust, VerticalSelector::height_above_ground(10));

HourSamples samples(std::uint16_t hour, std::initializer_list<std::pair<const FieldSelector, double>> values) {
    HourSamples s;
    s.forecast_hour = hour;
    s.valid_time_utc = "2024-05-01T12:00:00Z";
    s.values = values;
    return s;
}

std::vector<PointVariable> all() {
    const auto a = all_point_variables();
    return {a.begin(), a.end()};
}

std::optional<double> value_of(const PointTimeseriesHour& h, std::string_view slug) {
    return h.values.at(std::string(slug));
}

TEST(DerivedPointValues, WorkedFigures) {
    struct Case {
        HourSamples samples;
        const HourSamples* previous;
        std::string slug;
        std::optional<double> expected;
        double tolerance;
    };
    const HourSamples hour2 = samples(2, {{kApcp, 10.5}});
    const std::vector<Case> cases = {
        // by hand: 300 - 273.15
        {samples(0, {{kT, 300.0}}), nullptr, "temperature_2m_c", 26.85, 1e-12},
        // by hand: e = 23.373 * 0.5 hPa, l = ln(e / 6.112), 243.5 l / (17.67 - l) = 9.2700
        {samples(0, {{kT, 293.15}, {kRh, 50.0}}), nullptr, "dewpoint_2m_c", 9.2700, 5e-4},
        {samples(0, {{kT, 293.15}, {kRh, 50.0}}), nullptr, "relative_humidity_2m_pct", 50.0, 0},
        {samples(0, {{kT, 293.15}, {kTd, 293.15}}), nullptr, "relative_humidity_2m_pct", 100.0, 0},
        {samples(0, {{kT, 293.15}, {kTd, 295.15}}), nullptr, "relative_humidity_2m_pct", 100.0, 0},
        {samples(0, {{kU, 3.0}, {kV, 4.0}}), nullptr, "wind_speed_10m_ms", 5.0, 1e-12},
        // by hand: atan2(-3, -4) = -143.13 degrees, + 360
        {samples(0, {{kU, 3.0}, {kV, 4.0}}), nullptr, "wind_direction_10m_deg", 216.8699, 1e-4},
        {samples(0, {{kU, -5.0}, {kV, 0.0}}), nullptr, "wind_direction_10m_deg", 90.0, 1e-12},
        {samples(0, {{kU, 5.0}, {kV, 0.0}}), nullptr, "wind_direction_10m_deg", 270.0, 1e-12},
        {samples(0, {{kU, 0.0}, {kV, -5.0}}), nullptr, "wind_direction_10m_deg", 0.0, 1e-12},
        {samples(0, {{kApcp, 0.4}}), nullptr, "precip_hourly_mm", 0.4, 1e-12},
        {samples(0, {{kApcp, -0.1}}), nullptr, "precip_hourly_mm", 0.0, 0},
        // Never negative: an accumulation that drops gives 0.
        {samples(3, {{kApcp, 10.0}}), &hour2, "precip_hourly_mm", 0.0, 0},
        {samples(3, {{kApcp, 12.0}}), &hour2, "precip_hourly_mm", 1.5, 1e-12},
        {samples(3, {{kApcp, 12.0}}), nullptr, "precip_hourly_mm", std::nullopt, 0},
        {samples(3, {{kApcp, 12.0}}), nullptr, "precip_accum_mm", 12.0, 0},
        {samples(0, {{kMslp, 101325.0}}), nullptr, "mslp_hpa", 1013.25, 1e-12},
        {samples(0, {{kGust, 7.5}}), nullptr, "wind_gust_10m_ms", 7.5, 0},
    };
    for (const auto& c : cases) {
        const auto hour = build_report_hour(c.samples, c.previous, all());
        const auto got = value_of(hour, c.slug);
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.slug;
        if (c.expected) {
            EXPECT_NEAR(*got, *c.expected, c.tolerance) << c.slug;
        }
    }
}

// The hour's amount from every window the two hours' files hold. Before,
// an hour kept one window: NBM's f012 read as 6-12 h refused hour 12 though
// its file held 11-12 h (1.2 mm).
TEST(DerivedPointValues, HourlyPrecipitationFromEveryWindowHeld) {
    using W = vorlant_io::AccumulationWindow;
    const auto hour = [](std::uint16_t h, W read, double amount, std::vector<WindowAmount> others) {
        HourSamples s = samples(h, {{kApcp, amount}});
        s.precipitation_window = read;
        s.other_precipitation = std::move(others);
        return s;
    };
    struct Case {
        const char* what;
        HourSamples now, before;
        std::optional<double> mm;
        std::optional<std::string> refused;
    };
    const Case cases[] = {
        {"the hour beside a bucket read first", hour(12, {6, 12}, 7.2, {{{11, 12}, 1.2}}), hour(11, {10, 11}, 1.0, {}),
         1.2, std::nullopt},
        {"the bucket alone", hour(12, {6, 12}, 7.2, {}), hour(11, {10, 11}, 1.0, {}), std::nullopt,
         "precipitation over F011-F012: window F011-F012 is missing"},
        // 6-12 h less 6-11 h (or the totals' 0-12 h less 0-11 h: the same).
        {"two buckets beside their totals", hour(12, {6, 12}, 7.2, {{{0, 12}, 19.7}}),
         hour(11, {6, 11}, 6.0, {{{0, 11}, 18.5}}), 1.2, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const HourlyPrecipitation got = hourly_precipitation_mm(c.now, &c.before);
        ASSERT_EQ(got.mm.has_value(), c.mm.has_value());
        if (c.mm) EXPECT_NEAR(*got.mm, *c.mm, 1e-12);
        EXPECT_EQ(got.refused, c.refused);
    }
}

TEST(DerivedPointValues, OnlyTemperatureLeavesEverythingElseMissing) {
    const auto hour = build_report_hour(samples(0, {{kT, 300.0}}), nullptr, all());
    std::vector<std::string> expected;
    for (const auto v : all()) {
        if (v != PointVariable::Temperature2mC) expected.emplace_back(slug(v));
    }
    EXPECT_EQ(hour.missing, expected);
    EXPECT_EQ(hour.values.size(), kPointVariableCount);
}

TEST(DerivedPointValues, ValuesInSlugOrderAndMissingInRequestOrder) {
    const std::vector<PointVariable> vars = {PointVariable::Temperature2mC, PointVariable::CloudHighPct,
                                             PointVariable::CloudLowPct};
    const auto hour = build_report_hour(samples(4, {{kT, 280.0}}), nullptr, vars);
    std::vector<std::string> keys;
    for (const auto& [k, v] : hour.values) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"cloud_high_pct", "cloud_low_pct", "temperature_2m_c"}));
    EXPECT_EQ(hour.missing, (std::vector<std::string>{"cloud_high_pct", "cloud_low_pct"}));
    EXPECT_EQ(hour.forecast_hour, 4);
    EXPECT_EQ(hour.valid_time_utc, "2024-05-01T12:00:00Z");
}

// The mixing ratio the point series hands to the calculation layer.
double mixing_ratio(double p_pa, double td_c) {
    const double ph = p_pa / 100.0;
    double e = 6.112 * std::exp(17.67 * td_c / (td_c + 243.5));
    e = std::min(std::max(e, 1e-10), std::max(ph - 1e-6, 1e-6));
    return 0.622 * e / std::max(ph - e, 1e-6);
}

TEST(DerivedPointValues, ThermodynamicsEqualTheCalculationLayerOnTheSameInputs) {
    struct Case {
        double p_pa, t_k, td_k, u, v;
        bool surface;  // the pressure given as surface pressure, else only as sea-level pressure
    };
    const std::vector<Case> cases = {
        {97000.0, 303.15, 283.15, 6.0, -2.0, true},
        {101325.0, 268.15, 265.15, -1.0, 0.5, true},
        {85000.0, 310.15, 270.15, 12.0, 9.0, true},
        {101800.0, 290.15, 289.15, 3.0, 4.0, false},
    };
    for (const auto& c : cases) {
        HourSamples s = samples(0, {{kT, c.t_k}, {kTd, c.td_k}, {kU, c.u}, {kV, c.v}});
        s.values[c.surface ? kP : kMslp] = c.p_pa;
        const auto hour = build_report_hour(s, nullptr, all());

        const double td_c = c.td_k - 273.15;
        const double p[] = {c.p_pa}, t[] = {c.t_k}, q[] = {mixing_ratio(c.p_pa, td_c)}, u[] = {c.u}, v[] = {c.v};
        const auto expected = vorlant_calc::derived::compute_surface_thermo(1, 1, {p, t, q, u, v});
        ASSERT_TRUE(expected);
        EXPECT_EQ(*value_of(hour, "wetbulb_2m_c"), expected->wet_bulb_c[0]);
        EXPECT_EQ(*value_of(hour, "vpd_2m_hpa"), expected->vapor_pressure_deficit_hpa[0]);
        EXPECT_EQ(*value_of(hour, "fire_weather_composite"), expected->fire_weather_index[0]);
        EXPECT_EQ(*value_of(hour, "hdw"), expected->vapor_pressure_deficit_hpa[0] * std::hypot(c.u, c.v));
    }
}

TEST(DerivedPointValues, ThermodynamicsNeedPressureTemperatureAndMoisture) {
    const auto thermo_missing = [](HourSamples s) {
        const auto hour = build_report_hour(s, nullptr, all());
        return !value_of(hour, "wetbulb_2m_c") && !value_of(hour, "vpd_2m_hpa") && !value_of(hour, "hdw") &&
               !value_of(hour, "fire_weather_composite");
    };
    EXPECT_TRUE(thermo_missing(samples(0, {{kT, 300.0}, {kTd, 290.0}, {kU, 1.0}, {kV, 1.0}})));
    EXPECT_TRUE(thermo_missing(samples(0, {{kP, 1e5}, {kTd, 290.0}, {kU, 1.0}, {kV, 1.0}})));
    EXPECT_TRUE(thermo_missing(samples(0, {{kP, 1e5}, {kT, 300.0}, {kU, 1.0}, {kV, 1.0}})));
    // The dew point may come from temperature and relative humidity.
    EXPECT_FALSE(thermo_missing(samples(0, {{kP, 1e5}, {kT, 300.0}, {kRh, 40.0}, {kU, 1.0}, {kV, 1.0}})));
    // The wet bulb and the deficit read no wind (they were missing unless a
    // 10 m wind variable was asked for too): without the wind only the
    // fire-weather composite and the hot-dry-windy index are missing.
    for (const auto& wind : {std::vector<std::pair<const FieldSelector, double>>{},
                             std::vector<std::pair<const FieldSelector, double>>{{kU, 1.0}}}) {
        HourSamples s = samples(0, {{kP, 1e5}, {kT, 300.0}, {kTd, 290.0}});
        for (const auto& [k, x] : wind) s.values[k] = x;
        const auto hour = build_report_hour(s, nullptr, all());
        const auto full = build_report_hour(samples(0, {{kP, 1e5}, {kT, 300.0}, {kTd, 290.0}, {kU, 1.0}, {kV, 1.0}}),
                                            nullptr, all());
        EXPECT_EQ(value_of(hour, "wetbulb_2m_c"), value_of(full, "wetbulb_2m_c"));
        EXPECT_EQ(value_of(hour, "vpd_2m_hpa"), value_of(full, "vpd_2m_hpa"));
        EXPECT_TRUE(value_of(hour, "wetbulb_2m_c"));
        EXPECT_FALSE(value_of(hour, "fire_weather_composite"));
        EXPECT_FALSE(value_of(hour, "hdw"));
    }
}

// Where the file has the 2 m specific humidity the series' dew point, wet
// bulb and deficit are the maps' (their moisture comes from it): the series
// converted the file's relative humidity over water instead, about 3 K
// warmer in cold air (72.5N 132.5E of the GFS example: -28.96 against the
// maps' -32.06 degC).
TEST(DerivedPointValues, SpecificHumidityGivesTheMapsDewpoint) {
    const FieldSelector kQ = sel(F::SpecificHumidity, VerticalSelector::height_above_ground(2));
    struct Case {
        double p_pa, t_k, q, rh;
    };
    // 72.5N 132.5E and 67.5N 45W of the GFS example (its sp, 2t, 2sh and 2r
    // there, read with ecCodes), and a warm, humid one.
    const Case cases[] = {{104392.7, 244.43, 0.00025, 97.8}, {72920.9, 221.6, 0.00003, 98.7},
                          {100500.0, 300.15, 0.015, 60.0}};
    for (const Case& c : cases) {
        const auto hour = build_report_hour(samples(0, {{kP, c.p_pa}, {kT, c.t_k}, {kQ, c.q}, {kRh, c.rh}}), nullptr,
                                            all());
        const double r = c.q / (1.0 - c.q);
        const double p[] = {c.p_pa}, t[] = {c.t_k}, q[] = {r}, calm[] = {0.0};
        const auto maps = vorlant_calc::derived::compute_surface_thermo(1, 1, {p, t, q, calm, calm}).value();
        EXPECT_EQ(*value_of(hour, "dewpoint_2m_c"), maps.dewpoint_c[0]) << c.t_k;
        EXPECT_EQ(*value_of(hour, "wetbulb_2m_c"), maps.wet_bulb_c[0]) << c.t_k;
        EXPECT_EQ(*value_of(hour, "vpd_2m_hpa"), maps.vapor_pressure_deficit_hpa[0]) << c.t_k;
        EXPECT_EQ(*value_of(hour, "relative_humidity_2m_pct"), c.rh);  // the file's own
    }
    // Without a pressure the specific humidity gives no dew point; the
    // file's dew point then stands.
    const auto no_pressure = build_report_hour(samples(0, {{kT, 280.0}, {kQ, 0.004}, {kTd, 275.15}}), nullptr, all());
    EXPECT_NEAR(*value_of(no_pressure, "dewpoint_2m_c"), 2.0, 1e-9);
}

TEST(DerivedPointValues, HourWithoutSamplesIsAllNull) {
    const std::vector<PointVariable> vars = {PointVariable::MslpHpa, PointVariable::Hdw};
    const auto hour = empty_report_hour(5, "2024-05-01T17:00:00Z", std::nullopt, vars);
    EXPECT_EQ(hour.missing, (std::vector<std::string>{"mslp_hpa", "hdw"}));
    EXPECT_EQ(hour.values.size(), 2u);
    EXPECT_FALSE(value_of(hour, "hdw"));
    EXPECT_FALSE(hour.grid_point);
}

}  // namespace
