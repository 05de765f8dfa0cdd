// Winds and storm motions: helicity of analytic hodographs, the Bunkers
// deviation, Bunkers beside corvane's, the Corfidi vectors and the errors.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "corvane/calc/wind.hpp"
#include "pellorin/winds.hpp"
#include "support.hpp"

namespace winds = pellorin::winds;
using pellorin::profile::Profile;
using pellorin_test::kNaN;
using V = std::vector<double>;

namespace {

constexpr double kKt = 1.0 / 0.514444;  // knots per m/s, as the helicity converts

// The Weisman-Klemp levels with winds (kt) given by height above ground.
template <class F>
Profile with_winds(F wind) {
    return pellorin_test::weisman_klemp(wind).profile();
}

}  // namespace

TEST(Helicity, QuarterCircleAboutTheStormMotion) {
    // Over 0-3 km the wind turns clockwise through a quarter circle of
    // radius R = 10 m/s about the storm motion: SRH = 2 x (sector area)
    // = π R² / 2 = 157.08 m²/s²; turning the other way gives its negative.
    const double su = 8.0, sv = 4.0, r = 10.0 * kKt;
    for (const double turn : {1.0, -1.0}) {
        const Profile pr = with_winds([&](double z) {
            const double f = std::min(z, 3000.0) / 3000.0;
            const double a = turn > 0 ? (1.0 - f) * std::numbers::pi / 2 : f * std::numbers::pi / 2;
            return std::pair{su + r * std::cos(a), sv + r * std::sin(a)};
        });
        const auto h = winds::helicity(pr, 0.0, 3000.0, su, sv, -1.0).value();
        EXPECT_NEAR(h.total, turn * 157.08, 0.01 * 157.08);
        EXPECT_EQ(h.total, h.positive + h.negative);
        EXPECT_EQ(turn > 0 ? h.negative : h.positive, 0.0);
    }
}

TEST(Helicity, StraightHodographThroughTheStormMotionHasNone) {
    const double su = 12.0, sv = -3.0;
    const Profile pr = with_winds([&](double z) {
        const double f = z / 6000.0 - 0.5;
        return std::pair{su + 40.0 * f, sv + 25.0 * f};
    });
    for (const auto& [lo, hi] : {std::pair{0.0, 1000.0}, {0.0, 3000.0}, {500.0, 6000.0}}) {
        const auto h = winds::helicity(pr, lo, hi, su, sv, -1.0).value();
        EXPECT_NEAR(h.total, 0.0, 1e-9) << lo << "-" << hi;
    }
    // Off the line, a straight hodograph has helicity of one sign.
    const auto off = winds::helicity(pr, 0.0, 3000.0, su + 10.0, sv, -1.0).value();
    EXPECT_NE(off.total, 0.0);
    EXPECT_TRUE(off.positive == 0.0 || off.negative == 0.0);
}

TEST(Bunkers, DeviationIs7Point5MetresPerSecondRightOfTheMeanAcrossTheShear) {
    // Linear shear in several directions: the right mover lies
    // 14.578833675 kt from the 0-6 km mean wind, at right angles to the
    // 0-6 km shear, on its right; the left mover opposite.
    for (const double deg : {0.0, 35.0, 90.0, 200.0}) {
        const double c = std::cos(deg * std::numbers::pi / 180), s = std::sin(deg * std::numbers::pi / 180);
        const Profile pr = with_winds([&](double z) { return std::pair{3.0 + c * z / 200.0, -2.0 + s * z / 200.0}; });
        const auto [right, left] = winds::non_parcel_bunkers_motion(pr).value();
        const auto mean = winds::mean_wind_npw(pr, pr.pres[pr.sfc], pr.pres_at_height(6000.0), -1, 0, 0).value();
        const auto shear = winds::wind_shear(pr, pr.pres[pr.sfc], pr.pres_at_height(6000.0)).value();
        const double dx = right.first - mean.first, dy = right.second - mean.second;
        EXPECT_NEAR(std::hypot(dx, dy), 14.578833675, 1e-9) << deg;
        EXPECT_NEAR(dx * shear.first + dy * shear.second, 0.0, 1e-9) << deg;
        EXPECT_LT(shear.first * dy - shear.second * dx, 0.0) << deg;  // clockwise of the shear: its right
        EXPECT_NEAR(left.first - mean.first, -dx, 1e-9);
        EXPECT_NEAR(left.second - mean.second, -dy, 1e-9);
    }
}

TEST(Bunkers, BesideCorvane) {
    // corvane takes the 0-6 km mean wind weighted by pressure (trapezoids on
    // the levels) and the shear between the 0-500 m and 5.5-6 km mean winds;
    // here the mean is of 1 hPa samples (weighted by pressure as well) and
    // the shear runs from the ground to 6 km.
    const auto run = [](auto wind) {
        const auto levels = pellorin_test::weisman_klemp(wind);
        const Profile pr = levels.profile();
        const auto [right, left] = winds::non_parcel_bunkers_motion(pr).value();
        V u_ms, v_ms;
        for (std::size_t k = 0; k < levels.u.size(); ++k) {
            u_ms.push_back(levels.u[k] * 0.514444);
            v_ms.push_back(levels.v[k] * 0.514444);
        }
        const auto c = corvane::calc::wind::bunkers_storm_motion(levels.p, u_ms, v_ms, levels.h);
        return std::pair{std::hypot(right.first * 0.514444 - c.right_mover.u_ms,
                                    right.second * 0.514444 - c.right_mover.v_ms),
                         std::hypot(left.first * 0.514444 - c.left_mover.u_ms,
                                    left.second * 0.514444 - c.left_mover.v_ms)};
    };
    // Straight shear: the shears point the same way, the means are the same
    // pressure average; only the last 1 hPa sample (just above 6 km) and the
    // interpolation (in ln p here, in p there) differ.
    const auto straight = run([](double z) { return std::pair{z / 250.0, 5.0 + z / 600.0}; });
    EXPECT_LT(straight.first, 0.05);
    EXPECT_LT(straight.second, 0.05);
    // A hodograph turning through 90° in the lowest 3 km, straight above:
    // the layer-mean shear turns the deviation by about 2°, 0.3 m/s at
    // 7.5 m/s.
    const auto curved = run([](double z) {
        const double a = std::min(z, 3000.0) / 3000.0 * std::numbers::pi / 2;
        const double r = 20.0;
        return std::pair{r - r * std::cos(a) + std::max(z - 3000.0, 0.0) / 150.0, r * std::sin(a)};
    });
    std::printf("Bunkers beside corvane (m/s): straight %.3f %.3f, curved %.3f %.3f\n", straight.first,
                straight.second, curved.first, curved.second);
    EXPECT_LT(curved.first, 0.5);
    EXPECT_LT(curved.second, 0.5);
}

TEST(Corfidi, ConstantWindHasNoUpshearVector) {
    const Profile pr = with_winds([](double) { return std::pair{10.0, -5.0}; });
    const auto [up, down] = winds::corfidi_mcs_motion(pr).value();
    EXPECT_NEAR(up.first, 0.0, 1e-12);
    EXPECT_NEAR(up.second, 0.0, 1e-12);
    EXPECT_NEAR(down.first, 10.0, 1e-12);
    EXPECT_NEAR(down.second, -5.0, 1e-12);
    // Shear: the cloud-layer wind against the lowest 1.5 km's.
    const Profile sheared = with_winds([](double z) { return std::pair{z / 300.0, 0.0}; });
    const auto [up2, down2] = winds::corfidi_mcs_motion(sheared).value();
    EXPECT_GT(up2.first, 0.0);
    EXPECT_NEAR(down2.first - up2.first, winds::mean_wind_npw(sheared, 850, 300, -1, 0, 0)->first, 1e-9);
}

TEST(CriticalAngle, BetweenTheLowShearAndTheInflow) {
    // Westerly shear in the lowest 500 m; inflow from the south (storm
    // motion north of the surface wind): 90°; along the shear: 0°.
    const Profile pr = with_winds([](double z) { return std::pair{z / 50.0, 0.0}; });
    EXPECT_NEAR(winds::critical_angle(pr, 0.0, 10.0).value(), 90.0, 1e-9);
    EXPECT_NEAR(winds::critical_angle(pr, 10.0, 0.0).value(), 0.0, 1e-6);
    EXPECT_NEAR(winds::critical_angle(pr, -10.0, 0.0).value(), 180.0, 1e-6);
}

TEST(MeanWind, PressureWeightedAndPlainOverTheSamples) {
    const Profile pr = with_winds([](double z) { return std::pair{z / 100.0, 2.0}; });
    const auto pw = winds::mean_wind(pr, 1000, 500, -1, 0, 0).value();
    const auto npw = winds::mean_wind_npw(pr, 1000, 500, -1, 0, 0).value();
    // Weighting by pressure favours the low, slower winds.
    EXPECT_LT(pw.first, npw.first);
    EXPECT_NEAR(pw.second, 2.0, 1e-12);
    // A positive step is the same step downward; the storm motion is
    // subtracted.
    EXPECT_EQ(winds::mean_wind(pr, 1000, 500, 1, 0, 0).value(), pw);
    const auto rel = winds::mean_wind_npw(pr, 1000, 500, -1, 5, 1).value();
    EXPECT_NEAR(rel.first, npw.first - 5.0, 1e-12);
    EXPECT_NEAR(rel.second, 1.0, 1e-12);
    const auto shear = winds::wind_shear(pr, 1000, 500).value();
    EXPECT_NEAR(shear.first, Profile::interp_by_pressure(pr.pres, pr.u, 500), 1e-12);
    EXPECT_NEAR(shear.second, 0.0, 1e-12);
}

TEST(WindError, CasesAndTexts) {
    const Profile calm_none = pellorin::profile::Profile::make(V{1000, 900}, V{0, 1000}, V{20, 10}, V{10, 0}, {}, {},
                                                                {}, {})
                                  .value();
    const Profile good = with_winds([](double z) { return std::pair{z / 300.0, 3.0}; });
    const Profile constant = with_winds([](double) { return std::pair{10.0, 0.0}; });
    auto shallow_levels = pellorin_test::weisman_klemp([](double z) { return std::pair{z / 300.0, 0.0}; });
    for (V* x : {&shallow_levels.p, &shallow_levels.h, &shallow_levels.t, &shallow_levels.td, &shallow_levels.u,
                 &shallow_levels.v})
        x->resize(50);  // up to 4.9 km
    const Profile shallow = shallow_levels.profile();
    // Winds only up to 800 m: a layer from 795 m has one sample (1 hPa is
    // about 9 m there).
    auto gappy_levels = pellorin_test::weisman_klemp([](double z) { return std::pair{z > 800 ? kNaN : 1.0, 1.0}; });
    const Profile gappy = gappy_levels.profile();
    // The Weisman-Klemp pressures squeezed into the lowest kilometre.
    auto squashed_levels = pellorin_test::weisman_klemp([](double z) { return std::pair{z / 300.0, 0.0}; });
    for (double& z : squashed_levels.h) z *= 0.05;
    const Profile squashed = squashed_levels.profile();

    struct Case {
        const char* name;
        std::string text;
        std::size_t index;
    };
    const auto text = [](const auto& r) { return r ? std::string("ok") : r.error().message(); };
    const auto index = [](const auto& r) { return r ? std::size_t{99} : r.error().index(); };
    const auto row = [&](const char* name, const auto& r) { return Case{name, text(r), index(r)}; };
    const Case cases[] = {
        row("shear without wind", winds::wind_shear(calm_none, 1000, 900)),
        row("mean without wind", winds::mean_wind(calm_none, 1000, 900, -1, 0, 0)),
        row("helicity without wind", winds::helicity(calm_none, 0, 500, 0, 0, -1)),
        row("critical angle without wind", winds::critical_angle(calm_none, 0, 0)),
        row("corfidi without wind", winds::corfidi_mcs_motion(calm_none)),
        row("bunkers without wind", winds::non_parcel_bunkers_motion(calm_none)),
        row("pbot before ptop", winds::wind_shear(good, -9999, kNaN)),
        row("ptop", winds::mean_wind_npw(good, 1000, -9999.0 + 1e-11, -1, 0, 0)),
        row("lower", winds::helicity(good, INFINITY, kNaN, 0, 0, -1)),
        row("upper", winds::helicity(good, 0, kNaN, 0, 0, -1)),
        row("stu", winds::helicity(good, 0, 1000, -9999, 0, -1)),
        row("stv", winds::critical_angle(good, 0, kNaN)),
        row("zero step", winds::mean_wind(good, 1000, 500, 0, 0, 0)),
        row("tiny step", winds::helicity(good, 0, 1000, 0, 0, 0.005)),
        row("NaN step", winds::mean_wind_npw(good, 1000, 500, kNaN, 0, 0)),
        row("layer outside the winds", winds::mean_wind(good, 80, 50, -1, 0, 0)),
        row("shear outside", winds::wind_shear(good, 1000, 50)),
        row("helicity above the profile", winds::helicity(good, 0, 20000, 0, 0, -1)),
        row("helicity where one wind is left", winds::helicity(gappy, 795, 3000, 0, 0, -1)),
        row("storm motion at the surface wind", winds::critical_angle(good, 0, 3)),
        row("constant wind", winds::non_parcel_bunkers_motion(constant)),
        row("shallower than 6 km", winds::non_parcel_bunkers_motion(shallow)),
        row("lower than 1.5 km", winds::corfidi_mcs_motion(squashed)),
    };
    const Case expected[] = {
        {"", "missing data: wind", 0},
        {"", "missing data: wind", 0},
        {"", "missing data: wind", 0},
        {"", "missing data: wind", 0},
        {"", "missing data: wind", 0},
        {"", "missing data: wind", 0},
        {"", "pbot is missing or invalid", 2},
        {"", "ptop is missing or invalid", 2},
        {"", "lower is missing or invalid", 2},
        {"", "upper is missing or invalid", 2},
        {"", "stu is missing or invalid", 2},
        {"", "stv is missing or invalid", 2},
        {"", "dp is missing or invalid", 2},
        {"", "dp is missing or invalid", 2},
        {"", "dp is missing or invalid", 2},
        {"", "missing data: wind", 0},
        {"", "missing data: wind", 0},
        {"", "missing data: pressure", 0},
        {"", "insufficient data: needed 2, got 1", 1},
        {"", "zero-length vector in critical angle calculation", 2},
        {"", "near-zero 0-6 km shear; Bunkers motion undefined", 2},
        {"", "missing data: pressure at 6 km", 0},
        {"", "missing data: pressure at 1.5 km", 0},
    };
    static_assert(std::size(cases) == std::size(expected));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(cases[i].text, expected[i].text) << cases[i].name;
        EXPECT_EQ(cases[i].index, expected[i].index) << cases[i].name;
    }
    // Equal bounds: zeros, without looking the heights up.
    const auto zero = winds::helicity(shallow, 90000.0, 90000.0, 0, 0, -1).value();
    EXPECT_EQ(zero.total, 0.0);
    EXPECT_EQ(zero.positive, 0.0);
    const auto e = winds::helicity(gappy, 795, 3000, 0, 0, -1).error();
    ASSERT_NE(e.get_if<winds::WindError::InsufficientData>(), nullptr);
    EXPECT_EQ(e.get_if<winds::WindError::InsufficientData>()->needed, 2u);
    EXPECT_EQ(fmt::format("{}", e), "insufficient data: needed 2, got 1");
}
