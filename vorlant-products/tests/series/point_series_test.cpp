// The nearest-grid-point rule, grid point records, valid times and the .idx
// patterns of a fetch.

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "../support/inventory.hpp"
#include "series_test_support.hpp"
#include "vorlant_products/series/point_series.hpp"
#include "vorlant_products/series/variables.hpp"

namespace {

using namespace vorlant_products::point_timeseries;
using vorlant_core::ModelId;

std::optional<NearestGridPoint> nearest(double lat, double lon, std::vector<float> lats, std::vector<float> lons) {
    return nearest_grid_point(lat, lon, lats, lons);
}

TEST(NearestGridPoint, LongitudesAreComparedAcrossTheDateLine) {
    // dlon is 0.2, not -359.8: the point across the line wins over one 1 degree away.
    const auto n = nearest(0.0, 179.9, {0.0f, 0.0f}, {178.9f, -179.9f});
    ASSERT_TRUE(n);
    EXPECT_EQ(n->index, 1u);
    const double dlon = -179.9f + 360.0 - 179.9;  // the grid's float longitude, unwrapped by hand
    EXPECT_NEAR(n->distance_score, dlon * dlon, 1e-12);
    // And the other way round.
    EXPECT_EQ(nearest(10.0, -179.95, {10.0f, 10.0f}, {-178.0f, 179.99f})->index, 1u);
}

TEST(NearestGridPoint, TheLongitudeScaleNeverFallsBelowOneFifth) {
    // At 89 N cos(lat) is 0.017; with it the point 10 degrees east would be
    // nearer (0.03) than the one half a degree south (0.25); with 0.2 it is not (4).
    const auto n = nearest(89.0, 0.0, {89.0f, 88.5f}, {10.0f, 0.0f});
    ASSERT_TRUE(n);
    EXPECT_EQ(n->index, 1u);
    EXPECT_NEAR(n->distance_score, 0.25, 1e-12);
    const auto east = nearest(89.0, 0.0, {89.0f}, {10.0f});
    EXPECT_NEAR(east->distance_score, 4.0, 1e-9);
    // At 60 degrees the scale is cos(60) = 0.5.
    EXPECT_NEAR(nearest(60.0, 0.0, {60.0f}, {2.0f})->distance_score, 1.0, 1e-9);
}

TEST(NearestGridPoint, PointsWithoutCoordinatesAreSkipped) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(nearest(0.0, 0.0, {nan, 5.0f}, {0.0f, 0.0f})->index, 1u);
    EXPECT_EQ(nearest(0.0, 0.0, {0.0f, 5.0f}, {nan, 0.0f})->index, 1u);
    EXPECT_FALSE(nearest(0.0, 0.0, {nan, nan}, {0.0f, 1.0f}));
    EXPECT_FALSE(nearest(0.0, 0.0, {}, {}));
    // A requested point that is not a number has no nearest point.
    EXPECT_FALSE(nearest(std::nan(""), 0.0, {0.0f}, {0.0f}));
}

TEST(NearestGridPoint, TiesWithinATrillionthKeepTheEarlierPoint) {
    // Two points at the same distance on either side.
    EXPECT_EQ(nearest(0.0, 0.0, {1.0f, -1.0f}, {0.0f, 0.0f})->index, 0u);
    // Point A 0.001 degrees north; B as far east, less one or ten float steps
    // (1.2e-10 each), which makes d smaller by 2.3e-13 or by 2.3e-12.
    const float a = 0.001f;
    float one_step = std::nextafter(a, 0.0f);
    float ten_steps = a;
    for (int i = 0; i < 10; ++i) ten_steps = std::nextafter(ten_steps, 0.0f);
    const double da = double{a} * a;
    ASSERT_LT(da - double{one_step} * one_step, 1e-12);
    ASSERT_GT(da - double{ten_steps} * ten_steps, 1e-12);
    EXPECT_EQ(nearest(0.0, 0.0, {a, 0.0f}, {0.0f, one_step})->index, 0u);
    EXPECT_EQ(nearest(0.0, 0.0, {a, 0.0f}, {0.0f, ten_steps})->index, 1u);
    // The tie is measured against the candidate kept, not the last point seen.
    EXPECT_EQ(nearest(0.0, 0.0, {a, 0.0f, 0.0f}, {0.0f, one_step, ten_steps})->index, 2u);
}

TEST(NearestGridPoint, AWildLongitudeEndsTheSearch) {
    // Stepping 1e300 down by 360 at a time never ends; the rule brings it
    // into one turn first.
    const auto n = nearest(10.0, 1e300, {10.0f, 10.0f}, {0.0f, 90.0f});
    ASSERT_TRUE(n);
    EXPECT_FALSE(nearest(10.0, std::numeric_limits<double>::infinity(), {10.0f}, {0.0f}));
    // A longitude one turn out is the same point.
    EXPECT_EQ(nearest(10.0, 370.0, {10.0f, 10.0f}, {0.0f, 10.0f})->index, 1u);
    EXPECT_EQ(nearest(10.0, -710.0, {10.0f, 10.0f}, {0.0f, 10.0f})->index, 1u);
}

using series_test::regular_grid;

// A grid turned by 30 degrees about its first point, its steps 1 degree
// (a Lambert grid's rows are slanted against the meridians like this).
vorlant_core::LatLonGrid slanted_grid() {
    vorlant_core::LatLonGrid g;
    g.nx = 10;
    g.ny = 10;
    const double c = std::cos(30.0 * M_PI / 180.0), s = std::sin(30.0 * M_PI / 180.0);
    for (int j = 0; j < 10; ++j) {
        for (int i = 0; i < 10; ++i) {
            g.lat.push_back(static_cast<float>(i * s - j * c));
            g.lon.push_back(static_cast<float>(i * c + j * s));
        }
    }
    return g;
}

// Before, a point anywhere took the grid's nearest point, however far: a
// European grid answered for 40N 100W from 40N 25W.
TEST(GridLocation, APointMoreThanAStepBeyondTheGridIsOffIt) {
    const auto europe = regular_grid(75.0, -25.0, 141, 81, 0.5, 0.5);   // 75N..35N, 25W..45E
    const auto global = regular_grid(90.0, -180.0, 144, 73, 2.5, 2.5);  // -180..177.5: the row goes round
    const auto half = regular_grid(90.0, -180.0, 72, 73, 2.5, 2.5);     // -180..-2.5: half a turn
    const auto row = regular_grid(10.0, 0.0, 5, 1, 1.0, 1.0);            // one row
    const auto one = regular_grid(10.0, 0.0, 1, 1, 1.0, 1.0);            // one point
    const auto slanted = slanted_grid();
    struct Case {
        const char* what;
        const vorlant_core::LatLonGrid* g;
        double lat, lon;
        bool on;
    };
    const std::vector<Case> cases = {
        {"inside", &europe, 50.2, 10.1, true},
        {"on the corner", &europe, 75.0, -25.0, true},
        {"half a step north", &europe, 75.25, 0.0, true},
        {"a step north", &europe, 75.5, 0.0, true},
        {"a step and a bit north", &europe, 75.6, 0.0, false},
        {"40N 100W", &europe, 40.0, -100.0, false},
        {"a step and a bit west, far north", &europe, 70.0, -25.6, false},
        {"within a step west, far north", &europe, 70.0, -25.4, true},
        {"the antipode", &europe, -55.0, 170.0, false},
        {"across the seam", &global, 10.0, 179.0, true},
        {"on the seam", &global, 10.0, 180.0, true},
        {"at the pole", &global, 90.0, 45.0, true},
        {"half a turn, within a step of its end", &half, 10.0, -0.5, true},
        {"half a turn, beyond its end", &half, 10.0, 5.0, false},
        {"half a turn, beyond its start", &half, 10.0, 176.0, false},
        {"along a row", &row, 10.0, 2.5, true},
        {"beside a row, within a step", &row, 10.8, 2.0, true},
        {"beside a row, beyond a step", &row, 11.2, 2.0, false},
        {"past a row's end", &row, 10.0, 4.8, true},
        {"far past a row's end", &row, 10.0, 6.5, false},
        {"on the one point", &one, 10.0, 0.0, true},
        {"beside the one point", &one, 10.0, 0.001, false},
        {"inside a slanted grid", &slanted, -3.0, 6.0, true},
        // 0.8 and 1.6 steps back along the rows from column 0, at rows 0.6
        // and 2 (by hand: the rows run (cos 30, sin 30) in (lon, lat), the
        // columns (sin 30, -cos 30)).
        {"within a step of a slanted edge", &slanted, -0.8 * 0.5 - 0.6 * 0.866, -0.8 * 0.866 + 0.6 * 0.5, true},
        {"beyond a slanted edge", &slanted, -1.6 * 0.5 - 2.0 * 0.866, -1.6 * 0.866 + 2.0 * 0.5, false},
    };
    for (const Case& c : cases) {
        const auto located = locate_point(c.lat, c.lon, *c.g);
        ASSERT_TRUE(located) << c.what;
        EXPECT_EQ(located->on_grid, c.on) << c.what;
        EXPECT_EQ(located->nearest, *nearest_grid_point(c.lat, c.lon, c.g->lat, c.g->lon)) << c.what;
    }
}

TEST(GridLocation, PointsNotOnTheEarthAreRefused) {
    EXPECT_TRUE(check_point(90.0, -180.0));
    EXPECT_TRUE(check_point(-90.0, 1e6));  // a longitude is one whatever its turn
    EXPECT_EQ(check_point(95.0, 0.0).error().message(), "point latitude 95 is outside -90..90");
    EXPECT_EQ(check_point(-90.5, 0.0).error().message(), "point latitude -90.5 is outside -90..90");
    EXPECT_EQ(check_point(std::nan(""), 0.0).error().message(), "point latitude nan is outside -90..90");
    EXPECT_EQ(check_point(0.0, -std::numeric_limits<double>::infinity()).error().message(),
              "point longitude -inf is not a finite number");
}

TEST(NearestGridPoint, GridPointRecord) {
    const auto p = grid_point_at(3205, 144, 35.0, -97.5, 0.05);
    EXPECT_EQ(p.grid_index, 3205u);
    EXPECT_EQ(p.i, 3205u % 144);
    EXPECT_EQ(p.j, 3205u / 144);
    EXPECT_EQ(p.lat_deg, 35.0);
    EXPECT_EQ(p.distance_score, 0.05);
}

TEST(ValidTime, DatesCyclesAndHours) {
    const std::vector<std::tuple<std::string, std::uint8_t, std::uint16_t, std::string>> cases = {
        {"20240501", 12, 6, "2024-05-01T18:00:00Z"},
        {"20240501", 18, 36, "2024-05-03T06:00:00Z"},
        {"20241231", 18, 6, "2025-01-01T00:00:00Z"},
        {"20240228", 23, 1, "2024-02-29T00:00:00Z"},
        {"20230228", 23, 1, "2023-03-01T00:00:00Z"},
        {"20240501", 0, 0, "2024-05-01T00:00:00Z"},
        {"20110110", 12, 65535, "2018-07-03T03:00:00Z"},  // Python: datetime(2011, 1, 10, 12) + timedelta(hours=65535)
    };
    for (const auto& [date, cycle, hour, expected] : cases) {
        const auto got = valid_time_parts(date, cycle, hour);
        ASSERT_TRUE(got) << date;
        EXPECT_EQ(*got, expected);
    }
    EXPECT_EQ(valid_time_parts("20240501", 24, 0).error().message(), "invalid cycle hour");
    EXPECT_EQ(valid_time_parts("20240230", 0, 0).error().message(), "invalid cycle date '20240230', expected YYYYMMDD");
    EXPECT_FALSE(valid_time_parts("2024-05-01", 0, 0));
}

// Before, only HRRR's surface file was fetched by message, by fifteen fixed
// patterns whatever the variables; every other model's hour came whole.
// The patterns expected are the field loader's of the hour's wants, as the
// maps fetch theirs (before, the recipe table's: no "PRES:mean sea level",
// "LCDC:" at every level, "WSPD10MAX", which no inventory names so).
TEST(FetchPatterns, AnHourFetchesTheMessagesOfItsVariables) {
    using S = std::vector<std::string>;
    const auto patterns = [](ModelId model, std::vector<std::string> names) {
        return point_fetch_patterns(model, selectors_for_variables(*resolve_variables(names)));
    };
    // The 2 m moisture three ways (the specific humidity the maps' dewpoint
    // comes from first where the file has it) and the surface pressure with
    // its sea-level stand-in.
    const S moisture = {"TMP:2 m above ground", "DPT:2 m above ground", "RH:2 m above ground",
                        "SPFH:2 m above ground"};
    const S pressure = {"PRES:surface", "PRES:mean sea level", "PRMSL:mean sea level", "MSLET:mean sea level",
                        "MSLMA:mean sea level"};
    S thermo = moisture;
    for (const char* p : {"UGRD:10 m above ground", "VGRD:10 m above ground"}) thermo.emplace_back(p);
    thermo.insert(thermo.end(), pressure.begin(), pressure.end());
    S vpd = moisture;
    vpd.insert(vpd.end(), pressure.begin(), pressure.end());
    S defaults = thermo;
    for (const char* p : {"GUST:surface", "GUST:10 m above ground", "APCP:surface", "LCDC:low cloud layer",
                          "TCDC:low cloud layer", "MCDC:middle cloud layer", "TCDC:middle cloud layer",
                          "HCDC:high cloud layer", "TCDC:high cloud layer"}) {
        defaults.emplace_back(p);
    }
    struct Case {
        ModelId model;
        std::vector<std::string> variables;
        S expected;
    };
    const std::vector<Case> cases = {
        {ModelId::Hrrr, {"t2m"}, {"TMP:2 m above ground"}},
        {ModelId::Gfs, {"t2m"}, {"TMP:2 m above ground"}},
        {ModelId::Gfs, {"mslp"}, {"PRES:mean sea level", "PRMSL:mean sea level", "MSLET:mean sea level", "MSLMA:mean sea level"}},
        {ModelId::Gfs, {"precip_hourly_mm", "precip_accum_mm"}, {"APCP:surface"}},
        // The vapour-pressure deficit's fields (the wind is not among them).
        {ModelId::Rap, {"vpd"}, vpd},
        {ModelId::Rap, {"hdw"}, thermo},
        {ModelId::Hrrr, {}, defaults},
        // NBM writes its 10 m wind as speed and direction.
        {ModelId::Nbm, {"wind_speed_10m"},
         {"UGRD:10 m above ground", "VGRD:10 m above ground", "WIND:10 m above ground", "WDIR:10 m above ground"}},
        {ModelId::Hrrr, {"wind_speed_10m"}, {"UGRD:10 m above ground", "VGRD:10 m above ground"}},
        // By their JSON-lines index, under NCEP's names as the maps are
        // (before, whole files).
        {ModelId::EcmwfOpenData, {"t2m"}, {"TMP:2 m above ground"}},
        {ModelId::Aifs, {"t2m"}, {"TMP:2 m above ground"}},
        // Fetched whole, as its maps are.
        {ModelId::WrfGdex, {"t2m"}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(patterns(c.model, c.variables), c.expected) << c.model.slug() << " " << c.variables.size();
    }
}

// An hour fetched by ranges gives the series what the whole file gives: for
// every model and variable alone, and for the defaults, the lines of an
// inventory its patterns fetch are those the chooser may read for its
// fields (winds east and north, with the other component, and NBM's speed
// and direction). Before, the mean sea level pressure never fetched WMO's
// pressure at mean sea level, which the whole file drew when it came first.
TEST(FetchPatterns, AnHourFetchesWhatTheChooserMayRead) {
    const auto inventory = inventory_test::inventory_of(inventory_test::field_lines());
    std::vector<std::vector<std::string>> asked = {{}};
    for (const PointVariable v : all_point_variables()) asked.push_back({std::string(slug(v))});
    std::string wrong;
    std::set<std::string> unlisted;
    for (ModelId m : ModelId::all()) {
        if (vorlant_models::fetches_whole_files(m)) continue;
        for (const auto& names : asked) {
            const auto selectors = selectors_for_variables(*resolve_variables(names));
            const std::string difference = inventory_test::fetch_difference(
                inventory, point_fetch_patterns(m, selectors), selectors, m, vorlant_io::WindFrame::EarthRelative,
                unlisted);
            if (!difference.empty()) {
                wrong += fmt::format("\n{} {}: {}", m.slug(), names.empty() ? "defaults" : names.front(), difference);
            }
        }
    }
    EXPECT_TRUE(unlisted.empty()) << "candidates without an inventory line: " << fmt::format("{}", fmt::join(unlisted, "; "));
    EXPECT_EQ(wrong, "");
}

}  // namespace
