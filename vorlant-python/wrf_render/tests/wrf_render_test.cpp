// Units of the projected-map API that the Python tests cannot reach: the
// cone constants, and the basemap cut on hand-made layers with points that
// are not numbers.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "vorlant_python/json_errors.hpp"
#include "vorlant_python/wrf_render/overlays.hpp"
#include "vorlant_python/wrf_render/projection.hpp"
#include "vorlant_python/wrf_render/spec_json.hpp"
#include "vorlant_render/weather.hpp"

namespace {

using namespace vorlant_python::wrf_render;
using projection::LambertProjector;
using projection::ProjectedExtent;
using projection::Projector;
using vorlant_render::features::StyledLonLatLayer;
using vorlant_render::features::StyledLonLatPolygonLayer;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(WrfProjection, ConeConstants) {
    // Secant cone 30/60 (Snyder eq. 15-3); the tangent cone is sin 30°.
    EXPECT_NEAR(LambertProjector::make(30, 60, -98, 38.5).n, 0.7155668, 1e-7);
    EXPECT_NEAR(LambertProjector::make(30, 30, -98, 38.5).n, 0.5, 1e-15);
    // True latitudes closer than 1e-10° are one tangent latitude.
    EXPECT_EQ(LambertProjector::make(45, 45 + 5e-11, 0, 45).n, std::sin(45 * 0.017453292519943295));
}

TEST(WrfProjection, NonFiniteInputsPassThrough) {
    const Projector lambert(Projector::Lambert{30, 60, -98, 38.5, LambertProjector::make(30, 60, -98, 38.5)});
    const auto [x, y] = lambert.project(kNaN, -100);
    EXPECT_TRUE(std::isnan(x) && std::isnan(y));
    const auto [px, py] = Projector(Projector::LatLon{}).project(40, kNaN);
    EXPECT_TRUE(std::isnan(px));
    EXPECT_EQ(py, 40);
}

TEST(WrfProjection, ManyPointsAtOnceEqualOneAtATime) {
    const Projector projectors[] = {
        Projector(Projector::Lambert{30, 60, -98, 38.5, LambertProjector::make(30, 60, -98, 38.5)}),
        Projector(Projector::PolarStereographic{true, 60, -150}),
        Projector(Projector::PolarStereographic{false, -71, 0}),
        Projector(Projector::Mercator{20, -75}),
        Projector(Projector::LatLon{}),
    };
    // Blocks of four that go the vector way, and blocks that must not: a NaN,
    // a pole, a longitude beyond ±180° of the centre; and a tail of three.
    std::vector<double> lat, lon;
    for (int i = 0; i < 400; ++i) {
        lat.push_back(-80 + 0.4 * i);
        lon.push_back(-179 + 0.89 * i);
    }
    const double special_lat[] = {kNaN, 90, -90, 45, 45, 45, 89.995, 10, 10, 10, 10};
    const double special_lon[] = {0, 0, 0, 250, -300, kNaN, 0, std::numeric_limits<double>::infinity(), 0, 1, 2};
    lat.insert(lat.end(), std::begin(special_lat), std::end(special_lat));
    lon.insert(lon.end(), std::begin(special_lon), std::end(special_lon));
    for (const Projector& p : projectors) {
        std::vector<double> x(lat.size()), y(lat.size());
        p.project_many(lat.data(), lon.data(), lat.size(), x.data(), y.data());
        for (std::size_t i = 0; i < lat.size(); ++i) {
            const auto [ex, ey] = p.project(lat[i], lon[i]);
            const auto same = [](double a, double b) {
                return (std::isnan(a) && std::isnan(b)) || a == b || std::abs(a - b) <= 1e-8 * std::max(1.0, std::abs(b));
            };
            EXPECT_TRUE(same(x[i], ex) && same(y[i], ey)) << p.kind() << " " << lat[i] << " " << lon[i];
        }
    }
}

TEST(WrfProjection, LatitudeLongitudeGridsAreDrawnAboutTheirOwnLongitudes) {
    // Rows of a grid of 2 × 4 points (row-major), and the centre: the middle
    // of a range without jumps (every longitude kept), else the middle of
    // the arc the longitudes cover (by hand).
    const struct {
        const char* name;
        std::vector<double> lon;
        std::size_t cols;
        double centre;
    } cases[] = {
        {"CONUS", {-120, -100, -80, -70, -120, -100, -80, -70}, 4, -95},
        {"0 to 360, the whole globe", {0, 120, 240, 360, 0, 120, 240, 360}, 4, 180},
        {"across 180, as WRF writes XLONG", {160, 175, -170, -150, 160, 175, -170, -150}, 4, -175},
        {"across 180, jumping down the columns", {160, 175, 175, 160, -170, -150, -150, -170}, 2, -175},
        {"across 0 in 0 to 360", {350, 355, 5, 10, 350, 355, 5, 10}, 4, 0},
        {"no longitude a number", {kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN}, 4, 0},
        {"holes do not count as jumps", {-100, kNaN, 170, kNaN, -100, kNaN, 170, kNaN}, 4, 35},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(projection::latitude_longitude_centre(c.lon, c.lon.size() / c.cols, c.cols), c.centre)
            << c.name;
    }
}

TEST(WrfProjection, CylindersKeepTheirLongitudesForTheBasemap) {
    // `project` brings a longitude within 180° of the centre; the basemap's
    // projection keeps it, a whole turn (the x period) away.
    const Projector latlon(Projector::LatLon{-175});
    EXPECT_EQ(latlon.project(50, 170).first, -190);
    EXPECT_EQ(latlon.project_unreduced(50, 170).first, 170);
    EXPECT_EQ(latlon.x_period(), 360.0);
    const Projector mercator(Projector::Mercator{20, -75});
    const double period = *mercator.x_period();
    EXPECT_NEAR(period, 2 * 3.141592653589793 * 6370000 * std::cos(20 * 0.017453292519943295), 1e-6);
    EXPECT_NEAR(mercator.project_unreduced(10, 130).first - mercator.project(10, 130).first, period, 1e-6);
    EXPECT_EQ(mercator.project_unreduced(10, 30), mercator.project(10, 30));
    const Projector lambert(Projector::Lambert{30, 60, -98, 38.5, LambertProjector::make(30, 60, -98, 38.5)});
    EXPECT_FALSE(lambert.x_period());
    EXPECT_EQ(lambert.project_unreduced(10, 130), lambert.project(10, 130));
}

// Latitude-longitude: projected points are the longitudes and latitudes.
const Projector kLatLon(Projector::LatLon{});
const ProjectedExtent kFrame{0, 10, 0, 10};  // lines: box [-1, 11]²; fills: [-5, 15]²

TEST(WrfOverlays, PointsThatAreNotNumbersCountAsInside) {
    const std::vector<StyledLonLatLayer> layers = {
        {{{{1, 1}, {kNaN, 2}, {3, 3}, {50, 50}, {4, 4}}, {{2, 2}, {kNaN, kNaN}}}, {1, 2, 3, 4}, 2, 3},
    };
    const auto lines = projection::project_line_layers(kLatLon, kFrame, layers);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].points.size(), 3u);  // (1, 1), (NaN, 2), (3, 3); then (4, 4) alone is dropped
    EXPECT_TRUE(std::isnan(lines[0].points[1].first));
    EXPECT_EQ(lines[1].points.size(), 2u);
    EXPECT_EQ(lines[0].kind, 3);
    EXPECT_EQ(lines[0].width, 2u);
    EXPECT_EQ(projection::line_role_name(lines[0].kind), "state");
}

TEST(WrfOverlays, RingsAreKeptByTheBoxOfTheirNumbers) {
    const std::vector<StyledLonLatPolygonLayer> layers = {
        {{
             {{}, {{kNaN, kNaN}, {kNaN, 1}}},                      // no points; no numbers: dropped
             {{{-100, 1}, {kNaN, 2}, {-5, 3}}},                    // max x exactly on the box edge: kept
             {{{-100, 1}, {-5.000001, 3}, {-50, 4}}},              // just beyond: dropped
         },
         {5, 6, 7, 8},
         3},
    };
    const auto fills = projection::project_polygon_layers(kLatLon, kFrame, layers);
    ASSERT_EQ(fills.size(), 1u);
    ASSERT_EQ(fills[0].rings.size(), 1u);
    EXPECT_EQ(fills[0].rings[0].size(), 3u);
    EXPECT_EQ(projection::fill_role_name(fills[0].kind), "generic");
}

TEST(WrfOverlays, BasemapCutsAreReusedOnlyForTheSameProjectorFrameAndStyle) {
    const auto lambert = [](double cen_lat) {
        return Projector(Projector::Lambert{30, 60, -98, cen_lat, LambertProjector::make(30, 60, -98, cen_lat)});
    };
    const Projector conus = lambert(38.5);
    const ProjectedExtent frame{-2.5e6, 2.5e6, -1.6e6, 1.6e6};
    const auto& basemap = vorlant_render::features::process_basemap();
    // The cut of the process basemap as it is made without a cache.
    const auto direct_lines = projection::project_line_layers(conus, frame, basemap.conus_features(false));
    const auto direct_fills = projection::project_polygon_layers(conus, frame, basemap.conus_polygons(false));
    ASSERT_FALSE(direct_lines.empty());
    ASSERT_FALSE(direct_fills.empty());
    const auto same_points = [](const auto& a, const auto& b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) {
                   return x.points == y.points && x.color == y.color && x.width == y.width && x.kind == y.kind;
               });
    };
    const auto same_rings = [](const auto& a, const auto& b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) {
                   return x.rings == y.rings && x.color == y.color && x.kind == y.kind;
               });
    };

    const auto before = projection::basemap_cut_cache_counters();
    const auto lookups = [&] {
        const auto now = projection::basemap_cut_cache_counters();
        return std::pair{now.hits - before.hits, now.misses - before.misses};
    };
    const auto first = projection::cached_project_lines(conus, frame, false);
    EXPECT_TRUE(same_points(*first, direct_lines));
    EXPECT_TRUE(same_rings(projection::project_polygons(conus, frame, false), direct_fills));
    EXPECT_EQ(lookups(), std::pair(std::uint64_t{0}, std::uint64_t{2}));
    // The same inputs, built anew: both hit and hand out the first cuts.
    EXPECT_EQ(projection::cached_project_lines(lambert(38.5), ProjectedExtent(frame), false), first);
    EXPECT_TRUE(same_rings(projection::project_polygons(conus, frame, false), direct_fills));
    EXPECT_EQ(lookups(), std::pair(std::uint64_t{2}, std::uint64_t{2}));

    // Each input one step away is a miss, and is cut for itself.
    const double up = std::nextafter(frame.x_max, 1e300);
    struct Case {
        const char* what;
        Projector projector;
        ProjectedExtent frame;
        bool white;
    };
    const Case cases[] = {
        {"frame one ulp wider", conus, {frame.x_min, up, frame.y_min, frame.y_max}, false},
        {"other reference latitude", lambert(std::nextafter(38.5, 90.0)), frame, false},
        {"white style", conus, frame, true},
        {"other projection, same numbers", Projector(Projector::Mercator{30, -98}), frame, false},
    };
    std::uint64_t misses = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto cut = projection::cached_project_lines(c.projector, c.frame, c.white);
        EXPECT_EQ(lookups(), std::pair(std::uint64_t{2}, ++misses));
        const auto direct = projection::project_line_layers(c.projector, c.frame, basemap.conus_features(c.white));
        EXPECT_TRUE(same_points(*cut, direct));
    }
    // Five more domains since: the first has left the cache.
    EXPECT_NE(projection::cached_project_lines(conus, frame, false), first);
    EXPECT_EQ(lookups(), std::pair(std::uint64_t{2}, ++misses));
}

TEST(WrfGeometry, GridProjectionsAreReusedOnlyForTheSameCoordinatesAndProjector) {
    const auto lambert = [](double cen_lat) {
        return Projector(Projector::Lambert{30, 60, -98, cen_lat, LambertProjector::make(30, 60, -98, cen_lat)});
    };
    std::vector<double> lat, lon;
    for (int i = 0; i < 37; ++i) {
        lat.push_back(25.0 + 0.7 * i);
        lon.push_back(-120.0 + 1.3 * i);
    }
    lat[5] = kNaN;
    const auto before = projection::grid_projection_cache_counters();
    const auto lookups = [&] {
        const auto now = projection::grid_projection_cache_counters();
        return std::pair{now.hits - before.hits, now.misses - before.misses};
    };
    // Each result must be the projector's own, bit for bit, hit or miss.
    const auto check = [](const Projector& p, const std::vector<double>& la,
                          const std::vector<double>& lo) -> projection::ProjectedPoints {
        const auto points = projection::project_grid(p, la, lo);
        const auto& [px, py] = points;
        const std::vector<double>& x = *px;
        const std::vector<double>& y = *py;
        const std::size_t n = std::min(la.size(), lo.size());
        std::vector<double> ex(n), ey(n);
        p.project_many(la.data(), lo.data(), n, ex.data(), ey.data());
        EXPECT_EQ(x.size(), n);
        EXPECT_EQ(y.size(), n);
        if (x.size() != n || y.size() != n) return points;
        EXPECT_EQ(std::memcmp(x.data(), ex.data(), n * sizeof(double)), 0);
        EXPECT_EQ(std::memcmp(y.data(), ey.data(), n * sizeof(double)), 0);
        return points;
    };
    std::uint64_t hits = 0, misses = 0;
    const auto first = check(lambert(38.5), lat, lon);
    EXPECT_EQ(lookups(), std::pair(hits, ++misses));
    const auto again = check(lambert(38.5), std::vector<double>(lat), std::vector<double>(lon));  // equal copies
    EXPECT_EQ(lookups(), std::pair(++hits, misses));
    // A hit hands out the very arrays of the miss, not a copy of them.
    EXPECT_EQ(again.x, first.x);
    EXPECT_EQ(again.y, first.y);

    struct Case {
        const char* what;
        Projector projector;
        std::vector<double> lat, lon;
    };
    std::vector<Case> cases;
    const auto with = [](std::vector<double> v, std::size_t i, double value) {
        v[i] = value;
        return v;
    };
    cases.push_back({"last latitude one ulp up", lambert(38.5), with(lat, 36, std::nextafter(lat[36], 90.0)), lon});
    cases.push_back({"first longitude changed", lambert(38.5), lat, with(lon, 0, -120.5)});
    cases.push_back({"other reference latitude", lambert(std::nextafter(38.5, 90.0)), lat, lon});
    cases.push_back({"one point fewer", lambert(38.5), std::vector<double>(lat.begin(), lat.end() - 1), lon});
    cases.push_back({"other projection", Projector(Projector::Mercator{30, -98}), lat, lon});
    cases.push_back({"zero of the other sign", lambert(38.5), lat, with(lon, 3, -0.0)});
    cases.push_back({"the same again", lambert(38.5), lat, with(lon, 3, -0.0)});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        check(c.projector, c.lat, c.lon);
        // Each case differs from the one before, except the repeat.
        const bool repeat = std::string_view(c.what) == "the same again";
        EXPECT_EQ(lookups(), repeat ? std::pair(++hits, misses) : std::pair(hits, ++misses));
    }
    // +0.0 after −0.0: equal numbers, other bits; a miss.
    check(lambert(38.5), lat, with(lon, 3, 0.0));
    EXPECT_EQ(lookups(), std::pair(hits, ++misses));
}

// A grid of several pieces (projected side by side) comes out as one pass of
// project_many over the whole grid gives it, bit for bit, with the points
// of a missing coordinate and a length that is no multiple of four.
TEST(WrfGeometry, LargeGridsProjectInPiecesAsInOnePass) {
    const Projector p(Projector::Lambert{30, 60, -98, 38.5, LambertProjector::make(30, 60, -98, 38.5)});
    std::vector<double> lat, lon;
    for (std::size_t i = 0; i < 50003; ++i) {
        lat.push_back(20.0 + 35.0 * double(i % 251) / 251.0);
        lon.push_back(-130.0 + 65.0 * double(i / 251) / 200.0);
    }
    lat[16383] = kNaN;
    lon[40000] = kNaN;
    const auto [x, y] = projection::project_grid(p, lat, lon);
    std::vector<double> ex(lat.size()), ey(lat.size());
    p.project_many(lat.data(), lon.data(), lat.size(), ex.data(), ey.data());
    ASSERT_EQ(x->size(), lat.size());
    EXPECT_EQ(std::memcmp(x->data(), ex.data(), ex.size() * sizeof(double)), 0);
    EXPECT_EQ(std::memcmp(y->data(), ey.data(), ey.size() * sizeof(double)), 0);
}

TEST(WrfScale, PalettesDrawWithTheRendererPalettesOfTheirTable) {
    // The names skip the renderer's palettes 7 and 15.
    const auto scale = spec::to_renderer_scale(
        spec::ScaleSpec{spec::PaletteScale{spec::PaletteSpec::MlMetric, {1, 2}, spec::ExtendMode::Min, 0.5}});
    const auto& discrete = std::get<vorlant_render::request::DiscreteColorScale>(scale.value);
    const std::vector<double> levels{1, 2};
    EXPECT_EQ(discrete, vorlant_render::weather::palette_scale(vorlant_render::weather::WeatherPalette::MlMetric, levels,
                                                               spec::ExtendMode::Min, 0.5));
    EXPECT_EQ(static_cast<int>(spec::renderer_palette(spec::PaletteSpec::MlMetric)), 8);
    EXPECT_EQ(static_cast<int>(spec::renderer_palette(spec::PaletteSpec::SimIr)), 16);
    EXPECT_EQ(static_cast<int>(spec::renderer_palette(spec::PaletteSpec::ShadedOverlay)), 19);
    // A discrete scale is handed on as it stands, whatever its lengths.
    const spec::DiscreteScale odd{{3, 1, 2}, std::vector<spec::Color>(10, spec::Color{1, 2, 3, 4}),
                                  spec::ExtendMode::Neither, std::nullopt};
    EXPECT_EQ(std::get<vorlant_render::request::DiscreteColorScale>(spec::to_renderer_scale({odd}).value),
              (vorlant_render::request::DiscreteColorScale{odd.levels, odd.colors, odd.extend, odd.mask_below}));
}

TEST(WrfJson, WriterErrorsBecomeRuntimeErrors) {
    namespace json = vorlant_base::json;
    const auto positioned = vorlant_python::json_error_to_runtime_error(json::Error{"key must be a string", json::Position{2, 5}});
    EXPECT_EQ(positioned.type, vorlant_python::PyErrorValue::Type::Runtime);
    EXPECT_EQ(positioned.text, "key must be a string at line 2 column 5");
    EXPECT_EQ(vorlant_python::json_error_to_runtime_error(json::Error{"io error", json::Position{0, 0}}).text, "io error");
    EXPECT_EQ(vorlant_python::json_error_to_runtime_error(json::Error{"io error", std::nullopt}).text, "io error");
}

}  // namespace
