/*
 * Checks map projections through the calls that lead to a projected point: a spec is inferred from
 * a latitude/longitude grid or written by hand, built into a projector with optional reference
 * latitude, central longitude and grid coordinates, and then asked to project. Expected values
 * come from closed formulas or worked cases, with tolerances where rounding enters and exact
 * equality where a value should be clamped or passed through unchanged. The helpers build
 * projectors and grids, and the tests share no mutable state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "vorlant_render/projection.hpp"

using namespace vorlant_render::projection;
using P = ProjectionProjector;

namespace {

// Radius of the sphere that the expected x and y values scale with. It has to agree with the
// radius the projections use, or the Mercator and Robinson checks fail together.
constexpr double kR = 6370000.0;
constexpr double kDeg = std::numbers::pi / 180.0;

// Builds a projector that is expected to succeed. EXPECT is used because ASSERT can only return
// from a void function, so the dereference below still runs after a failure. Specs meant to fail
// should call build_projector directly, as BuildFailures does. The spans do not own their data, so
// the caller's arrays must outlive the call.
ProjectionProjector build(const ProjectionSpec& spec, std::optional<double> reference = std::nullopt,
                          std::optional<double> central = std::nullopt, std::span<const float> lats = {},
                          std::span<const float> lons = {}) {
    auto p = spec.build_projector(reference, central, lats, lons);
    EXPECT_TRUE(p) << (p ? "" : p.error());
    return *p;
}

// Returns a reference into the argument. With a temporary from build() it lasts only to the end of
// the full expression, so read a field at once rather than binding the result to a name. std::get
// throws if another projection is held.
const LambertConformal& lambert_of(const ProjectionProjector& p) { return std::get<LambertConformal>(p.value); }

// A regular grid of lat × lon points, row-major.
struct Grid {
    std::vector<float> lats;
    std::vector<float> lons;
};
// Both bounds are included. The 1e-9 slack keeps the last row or column when repeated addition of
// a step such as 0.1 lands just above the bound, and is far too small to admit an extra one. Steps
// must be positive or the loops never end.
Grid grid(double lat0, double lat1, double dlat, double lon0, double lon1, double dlon) {
    Grid g;
    for (double la = lat0; la <= lat1 + 1e-9; la += dlat)
        for (double lo = lon0; lo <= lon1 + 1e-9; lo += dlon) {
            // Narrowing to float rounds values such as 82.9 by a few millionths of a degree, which
            // is why the inferred true latitudes are compared to 1e-5 and not exactly.
            g.lats.push_back(float(la));
            g.lons.push_back(float(lo));
        }
    return g;
}

}  // namespace

TEST(Lambert, ConeConstant) {
    struct Case {
        double tl1, tl2, reference;
        double n;
    };
    // For 30 and 60 the constant is ln(cos 30° / cos 60°) / ln(tan 75° / tan 60°) = 0.5493 /
    // 0.7677 ≈ 0.7156. With 20 and −20 the cosines are equal, so the same formula gives 0, a cone
    // that cannot be divided by; hence the fallback to the reference latitude.
    const Case cases[] = {
        {30, 60, 39, 0.71556685},
        {38.5, 38.5, 38.5, std::sin(38.5 * kDeg)},  // tangent
        {20, -20, 35, std::sin(35 * kDeg)},          // symmetric: the reference latitude's sine
        {0, 0, 40, std::sin(10 * kDeg)},             // 0 behaves as 10°
        {-0.5, -0.5, -40, std::sin(-10 * kDeg)},     // −0.5 as −10°
        {90, 90, 60, std::sin(85 * kDeg)},           // 90 as 85
        // Parallels that only coincide once fixed are a tangent cone, not 0/0.
        {0.2, 0.5, 40, std::sin(10 * kDeg)},
        {89, 90, 60, std::sin(85 * kDeg)},
    };
    for (const Case& c : cases) {
        const LambertConformal l = LambertConformal::make(c.tl1, c.tl2, -96, c.reference);
        EXPECT_NEAR(l.cone_constant, c.n, 1e-8) << c.tl1 << "/" << c.tl2;
        // The adjustment of extreme latitudes feeds the cone constant but not the stored fields: 0
        // stays 0 here although the constant is computed from 10°.
        EXPECT_EQ(l.true_latitude_1, c.tl1);  // kept as passed
        EXPECT_EQ(l.reference_latitude, c.reference);
        const auto [x, y] = ProjectionProjector(l).project(45, -100);
        EXPECT_TRUE(std::isfinite(x) && std::isfinite(y)) << c.tl1 << "/" << c.tl2;
    }
    // The reference latitude projects onto y = 0 on the central meridian.
    const auto origin = ProjectionProjector(LambertConformal::make(30, 60, -96, 39)).project(39, -96);
    EXPECT_NEAR(origin.first, 0, 1e-6);
    EXPECT_NEAR(origin.second, 0, 1e-6);
}

TEST(Lambert, ReferenceLatitudeFromTheBuild) {
    const ProjectionSpec spec(ProjectionSpec::LambertConformal{30, 60, -96});
    // The finite extremes are 20 and 50, so the midpoint is (20 + 50) / 2 = 35; the NaN must be
    // skipped and not spread into the result.
    const float lats[] = {20, NAN, 50, 35};
    EXPECT_EQ(lambert_of(build(spec, 42.0)).reference_latitude, 42);
    EXPECT_EQ(lambert_of(build(spec, std::nullopt, std::nullopt, lats)).reference_latitude, 35);  // midpoint
    const float none[] = {NAN, INFINITY};
    EXPECT_EQ(lambert_of(build(spec, std::nullopt, std::nullopt, none)).reference_latitude, 45);  // of 30 and 60
    // Unlike make, which stores its reference latitude as passed, building from a spec stores the
    // adjusted one: 89 becomes 85 and 0.3 becomes 10.
    EXPECT_EQ(lambert_of(build(spec, 89.0)).reference_latitude, 85);
    EXPECT_EQ(lambert_of(build(spec, 0.3)).reference_latitude, 10);
    // The central longitude option is for the geographic projection only.
    EXPECT_EQ(lambert_of(build(spec, 40.0, 120.0)).central_longitude, -96);
}

TEST(Projections, ScalesAndClamps) {
    // Mercator at true-scale latitude 0 scales by cos 10°; latitude 90 is
    // held at 89.999.
    const P merc = build(ProjectionSpec::Mercator{0, 0});
    EXPECT_DOUBLE_EQ(std::get<P::Mercator>(merc.value).scale, std::cos(10 * kDeg));
    const auto pole = merc.project(90, 0);
    EXPECT_TRUE(std::isfinite(pole.second));
    // Exact equality holds because both calls project the same clamped latitude. Unclamped, the
    // Mercator y would grow without bound towards the pole.
    EXPECT_EQ(pole, merc.project(89.999, 0));
    EXPECT_NEAR(merc.project(0, 90).first, std::cos(10 * kDeg) * kR * std::numbers::pi / 2, 1e-6);

    // Polar stereographic keeps the sign of the true-scale latitude.
    EXPECT_NEAR(std::get<P::PolarStereographic>(build(ProjectionSpec::PolarStereographic{true, -71, 0}).value)
                    .scale_factor,
                0.0272, 1e-4);
    // The factor is (1 + sin φ) / 2. The −71 above gives (1 − 0.9455) / 2 ≈ 0.0272, while dropping
    // the sign would give about 0.9728; 60 gives about 0.9330.
    EXPECT_NEAR(std::get<P::PolarStereographic>(build(ProjectionSpec::PolarStereographic{false, 60, 0}).value)
                    .scale_factor,
                (1 + std::sin(60 * kDeg)) / 2, 1e-15);
    const P north = build(ProjectionSpec::PolarStereographic{false, 60, -150});
    EXPECT_EQ(north.project(90, 0), north.project(89.999, 0));
    const auto below = north.project(60, -150);  // straight below the pole on the central meridian
    EXPECT_NEAR(below.first, 0, 1e-6);
    EXPECT_LT(below.second, 0);

    // Albers with symmetric parallels falls back to the first parallel's sine.
    const P albers = build(ProjectionSpec::AlbersEqualArea{30, -30, 0, 0});
    EXPECT_NEAR(std::get<P::AlbersEqualArea>(albers.value).cone_constant, 0.5, 1e-12);
    const P flat = build(ProjectionSpec::AlbersEqualArea{0.5, -0.5, 0, 0});  // 10 and −10 after fixing
    EXPECT_NEAR(std::get<P::AlbersEqualArea>(flat.value).cone_constant, std::sin(10 * kDeg), 1e-12);
}

TEST(Projections, Robinson) {
    const P robin = build(ProjectionSpec::Robinson{0});
    // Latitude 90 projects the clamped 89.999, a thousandth of a degree
    // short of the table's last row (X 0.5322, Y 1.0000).
    EXPECT_NEAR(robin.project(90, 0).second / (1.3523 * kR), 1.0, 2e-5);
    // The tolerance above would also accept exactly 1.0, so this strict comparison is what shows
    // that the clamp took effect.
    EXPECT_LT(robin.project(90, 0).second / (1.3523 * kR), 1.0);
    EXPECT_NEAR(robin.project(90, 90).first / (0.8487 * kR * std::numbers::pi / 2), 0.5322, 2e-5);
    // On the rows the table is read as written.
    EXPECT_NEAR(robin.project(-45, 0).second, -1.3523 * kR * 0.5571, 1e-6);
    EXPECT_NEAR(robin.project(85, 60).first, 0.8487 * kR * 0.5722 * std::numbers::pi / 3, 1e-6);
    EXPECT_NEAR(robin.project(0, 180).first, 0.8487 * kR * std::numbers::pi, 1e-6);
    // Compares the sign bit because −0.0 == 0.0, so an equality check could not see a lost sign.
    EXPECT_EQ(std::signbit(robin.project(-0.0, 10).second), true);
    const auto nan = robin.project(NAN, 10);
    EXPECT_TRUE(std::isnan(nan.first) && std::isnan(nan.second));
    // The meridians run on smoothly through the rows: read linearly, the
    // table bent them there by up to 5 degrees (4.5 at 85 N, 150 E).
    for (const double row : {-80.0, -40.0, 5.0, 60.0, 85.0}) {
        for (const double lon : {-150.0, 30.0, 150.0}) {
            // Sampling a millionth of a degree on each side of a table row isolates a kink: a
            // smooth curve barely changes over that distance, while a bend shows up as a jump in
            // the angle.
            const double below = robin.north_angle(row - 1e-6, lon);
            const double above = robin.north_angle(row + 1e-6, lon);
            EXPECT_NEAR(below, above, 1e-6) << row << " " << lon;
        }
    }
}

TEST(Projections, GeographicCentralLongitude) {
    const P at180 = build(ProjectionSpec::Geographic{}, std::nullopt, 180.0);
    // Results are (x, y), so longitude comes first although latitude is the first argument. The
    // offset is wrapped: −170 − 180 = −350 becomes 10, which keeps points on both sides of the
    // date line next to each other.
    EXPECT_EQ(at180.project(10, -170), std::make_pair(10.0, 10.0));
    EXPECT_EQ(at180.project(10, 170), std::make_pair(-10.0, 10.0));
    EXPECT_EQ(at180.project(95, 0).second, 89.999);
    const P at540 = build(ProjectionSpec::Geographic{}, std::nullopt, 540.0);
    EXPECT_EQ(std::get<P::Geographic>(at540.value).central_longitude, 180);
    EXPECT_EQ(std::get<P::Geographic>(build(ProjectionSpec::Geographic{}, std::nullopt, -180.0).value)
                  .central_longitude,
              180);
    // Without the option: the circular mean of the grid's longitudes.
    const float lons[] = {170, -170, NAN};
    EXPECT_NEAR(std::get<P::Geographic>(build(ProjectionSpec::Geographic{}, 12.0, std::nullopt, {}, lons).value)
                    .central_longitude,
                180, 1e-9);
}

TEST(Projections, CircularMeanAndNormalisation) {
    // Opposite directions cancel, so no mean direction exists and exactly 0 is expected. In
    // doubles sin 180° is about 1e-16, so a bare atan2 of the sums would give 90 instead. This
    // differs from input with no finite value, which gives nullopt.
    const float cancel[] = {0, 180};
    EXPECT_EQ(circular_mean_longitude(cancel), 0.0);
    const float none[] = {NAN, -INFINITY};
    EXPECT_EQ(circular_mean_longitude(none), std::nullopt);
    EXPECT_EQ(circular_mean_longitude({}), std::nullopt);
    const float west[] = {-130, -60};
    EXPECT_NEAR(*circular_mean_longitude(west), -95, 1e-9);
    struct Case {
        double in, out;
    };
    // The range is open at −180 and closed at 180, so both spellings of the date line become 180.
    // For example −181 + 360 = 179 and 359.5 − 360 = −0.5.
    for (const Case c : {Case{540, 180}, Case{-180, 180}, Case{180, 180}, Case{-181, 179}, Case{-540, 180},
                         Case{359.5, -0.5}, Case{-0.0, -0.0}}) {
        EXPECT_EQ(normalize_longitude(c.in), c.out) << c.in;
    }
}

TEST(Projections, BuildFailures) {
    const float no_lons[] = {NAN};
    const auto geo = ProjectionSpec(ProjectionSpec::Geographic{}).build_projector(std::nullopt, std::nullopt, {}, no_lons);
    // Stops the test here on an unexpected success, since error() may only be read when the build
    // failed.
    ASSERT_FALSE(geo);
    EXPECT_EQ(geo.error(), "projection requires at least one finite longitude");
    const auto unsupported =
        ProjectionSpec(ProjectionSpec::UnsupportedTemplate{204}).build_projector(40.0, 0.0, {}, {});
    ASSERT_FALSE(unsupported);
    EXPECT_EQ(unsupported.error(), "projection template is not supported by vorlant-render");
}

TEST(Projections, NaNInputGivesNaN) {
    const ProjectionProjector projectors[] = {
        build(ProjectionSpec::Geographic{}, std::nullopt, 0.0),
        build(ProjectionSpec::Robinson{0}),
        build(ProjectionSpec::AlbersEqualArea{29.5, 45.5, -96, 23}),
        build(ProjectionSpec::LambertConformal{30, 60, -96}, 39.0),
        build(ProjectionSpec::PolarStereographic{false, 60, -150}),
        build(ProjectionSpec::Mercator{20, 0}),
    };
    for (const P& p : projectors) {
        for (const auto& [lat, lon] : {std::pair{double(NAN), 10.0}, std::pair{10.0, double(NAN)}}) {
            const auto [x, y] = p.project(lat, lon);
            // One NaN coordinate is enough, because a projection such as the geographic one takes
            // x from longitude alone and y from latitude alone. The variant index in the message
            // tells which projector failed.
            EXPECT_TRUE(std::isnan(x) || std::isnan(y)) << p.value.index() << " " << lat << "," << lon;
        }
    }
}

TEST(Inference, FromLatLonGrids) {
    using Spec = ProjectionSpec;
    struct Case {
        const char* what;
        Grid g;
        // Empty means that some Lambert projection is expected without fixing its parallels, not
        // that inference should return nothing.
        std::optional<Spec> expected;
    };
    // In the first case the parallels sit o inside the extremes, 20 + 5 and 50 − 5, and the
    // central longitude is (−130 − 60) / 2 = −95. With the cap, −85 + 12 = −73 and −5 − 12 = −17.
    // Where the northern extreme decides, both parallels are three quarters of it: 30 gives 22.5
    // and 80 gives 60.
    const Case cases[] = {
        {"CONUS-like: o = 5", grid(20, 50, 1, -130, -60, 1), Spec(Spec::LambertConformal{25, 45, -95})},
        {"global 0.25°", grid(-90, 90, 0.25, 0, 359.75, 0.25), Spec(Spec::Geographic{})},
        {"crossing the equator, north extreme", grid(-10, 30, 1, 0, 20, 1), Spec(Spec::LambertConformal{22.5, 22.5, 10})},
        {"crossing the equator, south extreme", grid(-40, 10, 1, 0, 20, 1), Spec(Spec::LambertConformal{-5, -5, 10})},
        {"narrow band: midpoint", grid(40, 44, 0.5, -10, 10, 1), Spec(Spec::LambertConformal{42, 42, 0})},
        {"narrow band near the equator: fixed", grid(0.2, 0.6, 0.1, -10, 10, 1), Spec(Spec::LambertConformal{10, 10, 0})},
        {"wide span: o capped at 12", grid(-85, -5, 1, 100, 140, 1), Spec(Spec::LambertConformal{-73, -17, 120})},
        {"tall but not wide: the northern extreme wins a tie", grid(-80, 80, 1, 0, 200, 1),
         Spec(Spec::LambertConformal{60, 60, 100})},
        {"wide but not tall", grid(0, 60, 1, 0, 359, 1), std::nullopt},
    };
    for (const Case& c : cases) {
        const auto got = Spec::infer_from_latlon_grid(c.g.lats, c.g.lons);
        ASSERT_TRUE(got) << c.what;
        if (!c.expected) {
            EXPECT_TRUE(std::holds_alternative<Spec::LambertConformal>(got->value)) << c.what;
            continue;
        }
        if (const auto* want = std::get_if<Spec::LambertConformal>(&c.expected->value)) {
            const auto* have = std::get_if<Spec::LambertConformal>(&got->value);
            ASSERT_NE(have, nullptr) << c.what;
            EXPECT_NEAR(have->true_latitude_1, want->true_latitude_1, 1e-5) << c.what;
            EXPECT_NEAR(have->true_latitude_2, want->true_latitude_2, 1e-5) << c.what;
            EXPECT_NEAR(have->central_longitude, want->central_longitude, 1e-6) << c.what;
        } else {
            EXPECT_EQ(*got, *c.expected) << c.what;
        }
    }
    // No finite latitude or longitude: no projection.
    const float lats[] = {10, 20};
    const float nans[] = {NAN, NAN};
    // One axis without finite values is enough to give up, even though the other is usable; the
    // two calls try each axis in turn.
    EXPECT_EQ(Spec::infer_from_latlon_grid(nans, lats), std::nullopt);
    EXPECT_EQ(Spec::infer_from_latlon_grid(lats, nans), std::nullopt);
    // True latitudes that the ±85° clamp brings within 0.25° merge into one:
    // span 6.1 gives o = 2, so 84.9 and min(87, 85).
    const Grid polar_cap = grid(82.9, 89, 0.1, 0, 10, 1);
    const auto cap = Spec::infer_from_latlon_grid(polar_cap.lats, polar_cap.lons);
    const auto& l = std::get<Spec::LambertConformal>(cap->value);
    EXPECT_NEAR(l.true_latitude_1, 84.9, 1e-5);
    // Exact equality is right here: 84.9 and 85 are only 0.1 apart, so the second parallel takes
    // the first one's value.
    EXPECT_EQ(l.true_latitude_2, l.true_latitude_1);
    // Without the clamp they stay apart: span 6.1 from 30 gives 32 and 34.1.
    const Grid band = grid(30, 36.1, 0.1, 0, 10, 1);
    const auto apart = Spec::infer_from_latlon_grid(band.lats, band.lons);
    const auto& m = std::get<Spec::LambertConformal>(apart->value);
    EXPECT_NEAR(m.true_latitude_1, 32, 1e-5);
    EXPECT_NEAR(m.true_latitude_2, 34.1, 1e-5);
}
