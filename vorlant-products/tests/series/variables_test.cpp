// The meteogram variables: every accepted name, the normalisation of typed
// names, the default selection, the fields and the hours a request plans.

#include <gtest/gtest.h>

#include "vorlant_products/common/accumulation.hpp"
#include "vorlant_products/series/point_series.hpp"
#include "vorlant_products/series/variables.hpp"

namespace {

using namespace vorlant_products::point_timeseries;
using vorlant_core::CanonicalField;
using vorlant_core::FieldSelector;
using vorlant_core::VerticalSelector;

// Drives typed names through resolve_variables to a list of variables, and that list on to slugs,
// field selectors and forecast hours, comparing each result with tables written out by hand. The
// helpers turn results into plain strings, so a mismatch prints readable text, and they turn a
// wrong outcome of the resolution into a test failure. Order is part of nearly every expectation,
// and two of the tables are matched by position with all_point_variables(), so their rows must
// follow the declaration order. The last test needs no resolution: it builds reports by hand and
// checks how their labels are rewritten in place.
std::vector<std::string> slugs_of(const std::vector<PointVariable>& vs) {
    std::vector<std::string> out;
    for (const auto v : vs) out.emplace_back(slug(v));
    return out;
}

// Order and repeats are kept, so comparing the keys also checks the order of a plan and that a
// field shared by several variables is planned once.
std::vector<std::string> keys_of(const std::vector<FieldSelector>& selectors) {
    std::vector<std::string> out;
    for (const auto& s : selectors) out.push_back(s.key());
    return out;
}

// A refusal is recorded as a failure with its message and gives an empty list, so the caller's
// comparison still runs without reading a result that has no value.
std::vector<std::string> resolved(std::vector<std::string> names) {
    auto r = resolve_variables(names);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? slugs_of(*r) : std::vector<std::string>{};
}

// The mirror of resolved(): names that unexpectedly resolve fail here, and the empty text returned
// then fails the caller's comparison with the full message too.
std::string refusal(std::vector<std::string> names) {
    auto r = resolve_variables(names);
    EXPECT_FALSE(r);
    return r ? "" : r.error().message();
}

TEST(PointVariables, EveryNameOfTheAliasTableResolvesToItsVariable) {
    // The names users type, as the table of the variables lists them.
    const std::vector<std::pair<std::string, std::vector<std::string>>> table = {
        {"temperature_2m_c", {"t2m", "t2m_c", "temp_2m", "temp_2m_c", "temperature_2m", "temperature_2m_c"}},
        {"dewpoint_2m_c", {"td2m", "td2m_c", "dewpoint_2m", "2m_dewpoint", "dewpoint_2m_c"}},
        {"wetbulb_2m_c", {"tw2m", "tw2m_c", "wetbulb_2m", "wet_bulb_2m", "wetbulb_2m_c"}},
        {"relative_humidity_2m_pct", {"rh2m", "rh_2m", "relative_humidity_2m", "relative_humidity_2m_pct"}},
        {"wind_u_10m_ms", {"u10", "u10m", "wind_u_10m", "wind_u_10m_ms"}},
        {"wind_v_10m_ms", {"v10", "v10m", "wind_v_10m", "wind_v_10m_ms"}},
        {"wind_speed_10m_ms", {"wspd10m", "wind_speed_10m", "10m_wind_speed", "wind_speed_10m_ms"}},
        {"wind_direction_10m_deg", {"wdir10m", "wind_direction_10m", "10m_wind_direction", "wind_direction_10m_deg"}},
        {"wind_gust_10m_ms", {"gust", "wind_gust_10m", "10m_wind_gust", "wind_gust_10m_ms"}},
        {"precip_accum_mm", {"qpf_accum", "total_qpf", "precip_accum", "precip_accum_mm"}},
        {"precip_hourly_mm", {"qpf_1h", "qpf_hourly", "hourly_qpf", "precip_hourly", "precip_hourly_mm"}},
        {"cloud_low_pct", {"lcc", "cloud_low", "low_cloud", "cloud_low_pct"}},
        {"cloud_middle_pct", {"mcc", "cloud_mid", "cloud_middle", "cloud_mid_pct", "cloud_middle_pct"}},
        {"cloud_high_pct", {"hcc", "cloud_high", "high_cloud", "cloud_high_pct"}},
        {"mslp_hpa", {"mslp", "mslp_hpa", "mean_sea_level_pressure"}},
        {"vpd_2m_hpa", {"vpd", "vpd_2m", "vpd_2m_hpa", "vapor_pressure_deficit_2m"}},
        {"hdw", {"hdw", "hot_dry_windy"}},
        {"fire_weather_composite", {"fwc", "fire_weather_composite"}},
    };
    // Stops the test before the second loop below, which uses the row number as an index into
    // all_point_variables(). It also catches a variable added without a row here.
    ASSERT_EQ(table.size(), kPointVariableCount);
    for (const auto& [expected, names] : table) {
        // Each name is resolved in a call of its own, because a refusal stops at the first failing
        // name and would hide the ones after it.
        for (const auto& name : names) EXPECT_EQ(resolved({name}), std::vector<std::string>{expected}) << name;
    }
    // The names listed beside each variable (in the capabilities document)
    // are those it accepts, its slug aside.
    for (std::size_t i = 0; i < table.size(); ++i) {
        // Row i must describe the variable declared at place i; a row out of place is compared
        // with another variable's aliases.
        const PointVariable v = all_point_variables()[i];
        std::vector<std::string> others;
        for (const auto& name : table[i].second) {
            // The slug may stand anywhere in a row: the mslp_hpa row leaves "mslp" and
            // "mean_sea_level_pressure". What is left keeps its order, which must be the order
            // aliases() gives.
            if (name != table[i].first) others.push_back(name);
        }
        const auto listed = aliases(v);
        EXPECT_EQ(std::vector<std::string>(listed.begin(), listed.end()), others) << table[i].first;
    }
}

TEST(PointVariables, SlugsLabelsAndUnitsInDeclarationOrder) {
    const std::vector<std::array<std::string, 3>> rows = {
        {"temperature_2m_c", "2 m Temperature", "degC"},
        {"dewpoint_2m_c", "2 m Dewpoint", "degC"},
        {"wetbulb_2m_c", "2 m Wet Bulb", "degC"},
        {"relative_humidity_2m_pct", "2 m Relative Humidity", "%"},
        {"wind_u_10m_ms", "10 m U Wind", "m/s"},
        {"wind_v_10m_ms", "10 m V Wind", "m/s"},
        {"wind_speed_10m_ms", "10 m Wind Speed", "m/s"},
        {"wind_direction_10m_deg", "10 m Wind Direction", "degrees"},
        {"wind_gust_10m_ms", "10 m Wind Gust", "m/s"},
        {"precip_accum_mm", "Accumulated Precipitation", "mm"},
        {"precip_hourly_mm", "Hourly Precipitation", "mm"},
        {"cloud_low_pct", "Low Cloud Cover", "%"},
        {"cloud_middle_pct", "Middle Cloud Cover", "%"},
        {"cloud_high_pct", "High Cloud Cover", "%"},
        {"mslp_hpa", "Mean Sea-Level Pressure", "hPa"},
        {"vpd_2m_hpa", "2 m Vapor Pressure Deficit", "hPa"},
        {"hdw", "Hot-Dry-Windy Index", "unitless"},
        {"fire_weather_composite", "Fire Weather Composite", "unitless"},
    };
    const auto all = all_point_variables();
    const auto descs = descriptors({all.begin(), all.end()});
    // The sizes must agree before the loop reads descs[i] for each row.
    ASSERT_EQ(descs.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // The whole descriptor is compared at once; the columns of a row are its slug, label and
        // unit, in the order the descriptor is initialised.
        EXPECT_EQ(descs[i], (PointTimeseriesVariableDescriptor{rows[i][0], rows[i][1], rows[i][2]}));
    }
}

TEST(PointVariables, TypedNamesAreNormalisedBeforeTheLookup) {
    // "  Wind-Speed 10m\t" loses its outer white space, is lower-cased, and has its hyphen and
    // inner space turned into underscores. A run of separators gives one underscore, so "hdw!!x"
    // becomes "hdw_x", and none is kept at either end. In new rows, a \x escape runs on through
    // every following hex digit, so the next character must not be 0-9 or a-f.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  Wind-Speed 10m\t", "wind_speed_10m"},
        {"T2M", "t2m"},
        {"__hdw__", "hdw"},
        {"hdw!!x", "hdw_x"},
        {"temp 2m", "temp_2m"},
        {"\xC2\xA0t2m\xE2\x80\x83", "t2m"},           // no-break and em spaces are white space
        {"w\xC3\xAFnd speed", "w_nd_speed"},          // a non-ASCII letter is one separator
        {"---", ""},
        {"   ", ""},
    };
    // Input made only of separators comes out empty without an error here; it is resolve_variables
    // that refuses such a name.
    for (const auto& [typed, expected] : cases) EXPECT_EQ(normalize_variable_name(typed), expected) << typed;
}

TEST(PointVariables, RefusalsQuoteTheNameAsTypedAndListTheKnownOnes) {
    // Before, a refusal named no variable that would do.
    const std::string known =
        "; known variables: temperature_2m_c, dewpoint_2m_c, wetbulb_2m_c, relative_humidity_2m_pct, wind_u_10m_ms, "
        "wind_v_10m_ms, wind_speed_10m_ms, wind_direction_10m_deg, wind_gust_10m_ms, precip_accum_mm, "
        "precip_hourly_mm, cloud_low_pct, cloud_middle_pct, cloud_high_pct, mslp_hpa, vpd_2m_hpa, hdw, "
        "fire_weather_composite";
    // The name is looked up as "hdw_x" but quoted as typed. The list of known slugs is in
    // declaration order, so adding, renaming or moving a variable changes every message expected
    // here.
    EXPECT_EQ(refusal({"hdw!!x"}), "unsupported point-timeseries variable 'hdw!!x'" + known);
    // A blank name in the list is refused, unlike an empty list, which selects the defaults.
    EXPECT_EQ(refusal({"   "}), "unsupported point-timeseries variable '   '" + known);
    EXPECT_EQ(refusal({"---"}), "unsupported point-timeseries variable '---'" + known);
    EXPECT_EQ(refusal({""}), "unsupported point-timeseries variable ''" + known);
    // The first failing name stops the resolution.
    EXPECT_EQ(refusal({"t2m", "snow", "rain"}), "unsupported point-timeseries variable 'snow'" + known);
}

TEST(PointVariables, DefaultsAndRepeatedNames) {
    // The defaults are a selection with an order of its own: the u and v wind components are left
    // out, and the hourly precipitation comes before the accumulated, the reverse of the
    // declaration order.
    EXPECT_EQ(resolved({}), (std::vector<std::string>{
                                "temperature_2m_c", "dewpoint_2m_c", "wetbulb_2m_c", "relative_humidity_2m_pct",
                                "wind_speed_10m_ms", "wind_direction_10m_deg", "wind_gust_10m_ms", "precip_hourly_mm",
                                "precip_accum_mm", "cloud_low_pct", "cloud_middle_pct", "cloud_high_pct", "mslp_hpa",
                                "vpd_2m_hpa", "hdw", "fire_weather_composite"}));
    // Repeats are recognised by variable, not by spelling: three different spellings give one
    // entry.
    EXPECT_EQ(resolved({"T2M", "temp 2m", "temperature_2m_c"}), std::vector<std::string>{"temperature_2m_c"});
    EXPECT_EQ(resolved({"cloud_mid", "mcc"}), std::vector<std::string>{"cloud_middle_pct"});
    // The first mention fixes the place, so the gust stays ahead of the temperature although it is
    // declared later, and its second name adds nothing.
    EXPECT_EQ(resolved({"gust", "t2m", "wind_gust_10m"}), (std::vector<std::string>{"wind_gust_10m_ms", "temperature_2m_c"}));
}

TEST(PointVariables, SelectorsInTheirPlannedOrder) {
    // Reads the resolved list straight away, so the tables below may hold only names that resolve.
    const auto plan = [](std::vector<std::string> names) {
        return keys_of(selectors_for_variables(*resolve_variables(names)));
    };
    // Temperature, moisture, wind and surface pressure come first in a fixed order, with the
    // sea-level pressure that accompanies the surface one; the other fields follow in the order
    // asked. Hence "t2m", named last beside clouds, precipitation and gust, is planned first. In
    // the defaults the sea-level pressure is already planned with the surface pressure, so
    // mslp_hpa, which comes after the clouds, adds no second entry.
    const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
        {{"wind_gust_10m_ms"}, {"wind_gust_10m_agl"}},
        {{"mslp_hpa", "cloud_low_pct"},
         {"pressure_reduced_to_mean_sea_level_mean_sea_level", "low_cloud_cover_entire_atmosphere"}},
        {{"hdw"}, {"temperature_2m_agl", "dewpoint_2m_agl", "relative_humidity_2m_agl", "specific_humidity_2m_agl",
                   "u_wind_10m_agl", "v_wind_10m_agl", "pressure_surface",
                   "pressure_reduced_to_mean_sea_level_mean_sea_level"}},
        // A variable reads what it needs whatever else is asked for: the wet
        // bulb no wind, the dew point the pressure its specific humidity
        // needs (the wet bulb was missing without a wind variable beside it).
        {{"wetbulb_2m_c"}, {"temperature_2m_agl", "dewpoint_2m_agl", "relative_humidity_2m_agl",
                            "specific_humidity_2m_agl", "pressure_surface",
                            "pressure_reduced_to_mean_sea_level_mean_sea_level"}},
        // The relative humidity is the file's, or of its dew point: no
        // specific humidity, no pressure.
        {{"rh2m"}, {"temperature_2m_agl", "dewpoint_2m_agl", "relative_humidity_2m_agl"}},
        {{"dewpoint_2m_c"}, {"temperature_2m_agl", "dewpoint_2m_agl", "relative_humidity_2m_agl",
                             "specific_humidity_2m_agl", "pressure_surface",
                             "pressure_reduced_to_mean_sea_level_mean_sea_level"}},
        {{"precip_accum_mm", "precip_hourly_mm"}, {"total_precipitation_surface"}},
        {{"wind_direction_10m_deg"}, {"u_wind_10m_agl", "v_wind_10m_agl"}},
        {{"temperature_2m_c"}, {"temperature_2m_agl"}},
        // Gust, precipitation, clouds and pressure follow the variables' order.
        {{"cloud_high_pct", "precip_hourly_mm", "gust", "t2m"},
         {"temperature_2m_agl", "high_cloud_cover_entire_atmosphere", "total_precipitation_surface",
          "wind_gust_10m_agl"}},
        {{},
         {"temperature_2m_agl", "dewpoint_2m_agl", "relative_humidity_2m_agl", "specific_humidity_2m_agl",
          "u_wind_10m_agl", "v_wind_10m_agl", "pressure_surface", "pressure_reduced_to_mean_sea_level_mean_sea_level",
          "wind_gust_10m_agl", "total_precipitation_surface", "low_cloud_cover_entire_atmosphere",
          "middle_cloud_cover_entire_atmosphere", "high_cloud_cover_entire_atmosphere"}},
    };
    for (const auto& [names, keys] : cases) EXPECT_EQ(plan(names), keys) << ::testing::PrintToString(names);
}

TEST(PointVariables, HoursToLoad) {
    const auto hourly = *resolve_variables(std::vector<std::string>{"precip_hourly_mm"});
    const auto plain = *resolve_variables(std::vector<std::string>{"t2m"});
    using H = std::vector<std::uint16_t>;
    // Hourly precipitation needs the hour before each one asked for: 6 brings 5, 3 brings 2, and
    // the result is sorted.
    EXPECT_EQ(fetch_hours_for_variables(H{6, 3}, hourly), (H{2, 3, 5, 6}));
    // Hour 0 has no hour before it; in 16 unsigned bits, 0 - 1 would wrap to 65535.
    EXPECT_EQ(fetch_hours_for_variables(H{0}, hourly), (H{0}));
    // 3 brings 2 and 1 brings 0; the repeated 3 is loaded once.
    EXPECT_EQ(fetch_hours_for_variables(H{3, 1, 3}, hourly), (H{0, 1, 2, 3}));
    // Without hourly precipitation no earlier hour is added, but repeats are still merged.
    EXPECT_EQ(fetch_hours_for_variables(H{1, 1}, plain), (H{1}));
    // Both ends of the 16-bit range together: 65535 brings 65534, and 0 brings nothing.
    EXPECT_EQ(fetch_hours_for_variables(H{65535, 0}, hourly), (H{0, 65534, 65535}));
}

// The accumulated precipitation's label names the window its curve covers:
// from the run's start to the last hour with a value, whatever order the
// hours come in. Before, it listed every window its hours' files held
// ("Precipitation over F000-F003, F003-F006, ..."), forty of them over a
// run of buckets.
TEST(PointVariables, TheAccumulationLabelNamesTheRunsWindow) {
    // An hour without a value is present in the report but must not extend the window.
    struct Case {
        std::vector<std::pair<std::uint16_t, std::optional<double>>> hours;
        const char* want;
    };
    // In the fourth case hour 13 has no value and 12 is the greatest hour that has one, though it
    // comes first, so the window ends at F012. With no value at all the label stays plain, while
    // an amount of 0.0 counts as a value and gives F000-F000.
    const Case cases[] = {
        {{}, "Accumulated Precipitation"},
        {{{7, std::nullopt}}, "Accumulated Precipitation"},
        {{{7, 3.0}}, "Accumulated Precipitation F000-F007"},
        {{{12, 5.0}, {1, 0.5}, {13, std::nullopt}}, "Accumulated Precipitation F000-F012"},
        {{{0, 0.0}}, "Accumulated Precipitation F000-F000"},
    };
    for (const Case& c : cases) {
        PointTimeseriesReport report;
        // The descriptors are made afresh for each case because the labels are changed in place;
        // the order given here fixes the indices 0 and 1 checked below.
        report.variables = descriptors(std::vector{PointVariable::PrecipAccumMm, PointVariable::PrecipHourlyMm});
        for (const auto& [hour, value] : c.hours) {
            PointTimeseriesHour h;
            h.forecast_hour = hour;
            h.values["precip_accum_mm"] = value;
            // Every hour has an hourly amount, even those without an accumulated one, so a window
            // wrongly taken from this variable would end at F013 in the fourth case.
            h.values["precip_hourly_mm"] = 1.0;
            report.hours.push_back(h);
        }
        name_precipitation_window(report);
        EXPECT_EQ(report.variables[0].label, c.want);
        // Only the accumulated variable's label may change.
        EXPECT_EQ(report.variables[1].label, "Hourly Precipitation");
    }
}

}  // namespace
