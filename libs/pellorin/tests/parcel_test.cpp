// The parcel kernels, the parcel module's profile and the choice of parcels.
// The saturated adiabat and the LCL temperature are compared with scipy and
// NCL in tests/references; here they meet kelvane-math, whose formulas they
// share.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "kelvane_math/thermo.hpp"
#include "pellorin/params/cape.hpp"
#include "pellorin/profile.hpp"
#include "support.hpp"

namespace cape = pellorin::params::cape;
namespace km = kelvane_math::thermo;
using pellorin_test::kNaN;
using V = std::vector<double>;

TEST(ParcelKernels, LclAgreesWithKelvaneMath) {
    // Same LCL-temperature fit; the pressure differs only by the dry
    // exponent (0.28571426 against 2/7): within 1e-3 hPa.
    double worst = 0.0;
    for (double p : {1050.0, 1000.0, 850.0, 700.0, 500.0}) {
        for (double t = -30.0; t <= 40.0; t += 2.5) {
            for (double dep = 0.0; dep <= 30.0; dep += 1.5) {
                const auto [p_lcl, t_lcl] = cape::dry_lift(p, t, t - dep);
                const km::Lcl k = km::lifting_condensation_level(p, t, t - dep);
                EXPECT_EQ(t_lcl, k.temperature_c);
                EXPECT_EQ(cape::lcl_temp(t, t - dep), k.temperature_c);
                worst = std::max(worst, std::fabs(p_lcl - k.pressure_hpa));
            }
        }
    }
    EXPECT_LT(worst, 1e-3);
}

TEST(ParcelKernels, TheWetBulbsOfThePageAreTheGrids) {
    // The page's downdraft start and its wet-bulb line took other wet
    // bulbs than the grids: 0.5 K apart at 1013 hPa, 2.8 K at 1044 hPa.
    for (double t = -40.0; t <= 35.0; t += 5.0) {
        for (double dep : {0.0, 0.5, 3.0, 8.0, 15.0, 30.0}) {
            const double td = t - dep;
            for (double p : {500.0, 700.0, 850.0, 925.0, 1000.0, 1013.0, 1044.0, 1085.0}) {
                const double grid = km::wet_bulb_temperature(p, t, td);
                EXPECT_EQ(cape::wetbulb_by_lift(p, t, td), grid) << p << " " << t << " " << td;
                EXPECT_EQ(pellorin::profile::wetbulb(p, t, td), grid) << p << " " << t << " " << td;
            }
        }
    }
}

TEST(ParcelKernels, EdgesOfTheKernels) {
    // Within 0.001 hPa of 1000 the adiabat is its parameter, uniterated.
    EXPECT_EQ(cape::sat_lift(1000.0005, 21.7), 21.7);
    EXPECT_EQ(cape::wetlift(850.0, 10.0, 999.9995), cape::potential_temp(850.0, 10.0) -
                                                          cape::wobus(cape::potential_temp(850.0, 10.0)) +
                                                          cape::wobus(10.0));
    EXPECT_NE(cape::sat_lift(1000.01, 21.7), 21.7);
    // At 5 hPa a 40 °C dewpoint's vapour pressure exceeds the pressure: the
    // temperature comes back unchanged; without a dewpoint too.
    EXPECT_EQ(cape::virtual_temp(5.0, 40.0, 40.0), 40.0);
    EXPECT_EQ(cape::virtual_temp(900.0, 12.0, kNaN), 12.0);
    EXPECT_GT(cape::virtual_temp(900.0, 12.0, 10.0), 12.0);
    // The dewpoint of a mixing ratio inverts the mixing ratio to within the
    // fit's accuracy (0.1 K over the tropospheric range).
    for (double p : {1000.0, 700.0, 400.0})
        for (double td = -30.0; td <= 25.0; td += 5.0)
            EXPECT_NEAR(cape::temp_at_mixing_ratio(cape::mixing_ratio(p, td), p), td, 0.15) << p << " " << td;
    EXPECT_TRUE(std::isnan(cape::sat_lift(kNaN, 20.0)));
    EXPECT_TRUE(std::isnan(cape::wetlift(900.0, kNaN, 500.0)));
}

TEST(ParcelProfile, DerivedArraysNeedTemperatureAndDewpoint) {
    const cape::Profile pr = cape::Profile::make({1000, 900, 800}, {0, 1000, 2000}, {25, 15, 8}, {20, kNaN, 0}, 0);
    EXPECT_EQ(pr.top, 2u);
    EXPECT_EQ(pr.sfc, 0u);
    EXPECT_TRUE(std::isnan(pr.vtmp[1]) && std::isnan(pr.thetae[1]) && std::isnan(pr.wetbulb[1]));
    EXPECT_EQ(pr.vtmp[0], cape::virtual_temp(1000, 25, 20));
    // θe here is in °C, from the saturated adiabat to 100 hPa.
    EXPECT_EQ(pr.thetae[0], cape::equiv_potential_temp(1000, 25, 20));
    EXPECT_GT(pr.thetae[0], 60.0);
    EXPECT_LT(pr.thetae[0], 90.0);
    EXPECT_EQ(cape::Profile::make({}, {}, {}, {}, 0).top, 0u);
}

TEST(ParcelChoice, MixedLayerIsTheGridsParcel) {
    // The page averaged its levels by their place in the list; the grids
    // and the heavy parcels each another way. One parcel now: the grids'.
    // A surface 3 hPa under the first isobaric level, a missing dewpoint
    // above the layer (left out by the page, outside the layer anyway).
    const cape::Profile pr = cape::Profile::make({1003, 1000, 975, 950, 925, 900, 850},
                                                 {0, 25, 240, 460, 690, 920, 1400}, {21, 20.5, 19, 17.5, 16, 14, 11},
                                                 {17, 16.8, 15, 13, 11, 8, kNaN}, 0);
    const auto ml = cape::define_parcel(pr, cape::ParcelKind::MixedLayer{100.0});
    const V p = {1003, 1000, 975, 950, 925, 900}, t = {21, 20.5, 19, 17.5, 16, 14}, td = {17, 16.8, 15, 13, 11, 8};
    const km::Parcel grid = km::get_mixed_layer_parcel(p, t, td, 100.0);
    EXPECT_EQ(ml.pres, 1003.0);
    EXPECT_EQ(ml.tmpc, grid.temperature_c);
    EXPECT_EQ(ml.dwpc, grid.dewpoint_c);
    EXPECT_EQ(ml.kind.tag(), 3u);
}

TEST(ParcelChoice, OtherKinds) {
    const cape::Profile pr =
        cape::Profile::make({1000, 950, 900, 800}, {0, 450, 900, 1900}, {25, 20, 16, 10}, {20, 15, 10, 0}, 0);
    const auto sfc = cape::define_parcel(pr, cape::ParcelKind::Surface{});
    EXPECT_EQ(sfc.pres, 1000.0);
    EXPECT_EQ(sfc.tmpc, 25.0);
    EXPECT_EQ(sfc.dwpc, 20.0);
    const auto user = cape::define_parcel(pr, cape::ParcelKind::User{850, 12, 3});
    EXPECT_EQ(user.pres, 850.0);
    EXPECT_EQ(user.kind.tag(), 4u);
    // Depth 0 samples the surface alone: its own mixing ratio back.
    const auto smm = cape::define_parcel(pr, cape::ParcelKind::SurfaceMeanMoisture{0.0});
    EXPECT_EQ(smm.tmpc, 25.0);
    EXPECT_NEAR(smm.dwpc, 20.0, 0.15);
    // No dewpoint in the layer: NaN.
    const cape::Profile dry =
        cape::Profile::make({1000, 950, 900, 800}, {0, 450, 900, 1900}, {25, 20, 16, 10}, {kNaN, kNaN, kNaN, 0}, 0);
    EXPECT_TRUE(std::isnan(cape::define_parcel(dry, cape::ParcelKind::SurfaceMeanMoisture{100.0}).dwpc));
    // A saturated layer of higher wet-bulb potential temperature aloft is
    // the most unstable.
    V p, h, t, td;
    for (int k = 0; k <= 10; ++k) {
        p.push_back(1000.0 - 30.0 * k);
        h.push_back(250.0 * k);
        t.push_back(cape::sat_lift(p.back(), 15.0));
        td.push_back(t.back());
    }
    td[3] = t[3] = cape::sat_lift(p[3], 18.0);
    const cape::Profile layered = cape::Profile::make(p, h, t, td, 0);
    const auto mu = cape::define_parcel(layered, cape::ParcelKind::MostUnstable{300.0});
    EXPECT_NEAR(mu.pres, 910.0, 1.0);
    EXPECT_EQ(mu.kind.tag(), 2u);
}

TEST(ParcelChoice, TemperatureLevelSearchesFromTheFirstArrayLevel) {
    // Level 0 lies below the surface level 1; the target equal to level 1's
    // temperature matches the pair (0, 1) first.
    const cape::Profile pr = cape::Profile::make({1000, 950, 900, 850}, {0, 450, 900, 1400}, {-2, 2, 5, 2},
                                                 {-5, -5, -5, -5}, 1);
    EXPECT_NEAR(cape::temp_lvl(pr, 0.0), std::exp(std::log(1000.0) + 0.5 * (std::log(950.0) - std::log(1000.0))),
                1e-9);
    EXPECT_NEAR(cape::temp_lvl(pr, 2.0), 950.0, 1e-9);
    EXPECT_TRUE(std::isnan(cape::temp_lvl(pr, 30.0)));
    EXPECT_EQ(cape::temp_lvl(cape::Profile::make({1000, 900}, {0, 900}, {3, 3}, {0, 0}, 0), 3.0), 1000.0);
}

// Columns may repeat a pressure or a height at the bottom.
TEST(ParcelProfile, EqualNeighbouringPressuresAndHeightsGiveTheLowerLevel) {
    const cape::Profile pr = cape::Profile::make({1000, 1000, 950, 900, 800}, {0, 0, 450, 900, 1900},
                                                 {25, 24, 20, 16, 10}, {20, 19, 15, 10, 0}, 0);
    // Before: 0/0 at 1000 hPa and a NaN mixed-layer parcel.
    EXPECT_EQ(cape::interp_log_p(pr, pr.tmpc, 1000.0), 25.0);
    EXPECT_EQ(cape::pres_at_hght(pr, 0.0), 1000.0);
    const auto ml = cape::define_parcel(pr, cape::ParcelKind::MixedLayer{100.0});
    EXPECT_TRUE(std::isfinite(ml.tmpc) && std::isfinite(ml.dwpc));
    const auto r = cape::parcelx(pr, ml);
    EXPECT_TRUE(std::isfinite(r.lcl_pres) && std::isfinite(r.lcl_hght));
}

TEST(ParcelProfile, InterpolationIsLinearInLogPressureInsideTheProfileOnly) {
    const cape::Profile pr = cape::Profile::make({1000, 900, 800}, {0, 900, 1900}, {25, 15, kNaN}, {20, 10, 0}, 0);
    EXPECT_NEAR(cape::interp_log_p(pr, pr.hght, std::sqrt(1000.0 * 900.0)), 450.0, 1e-9);
    EXPECT_TRUE(std::isnan(cape::interp_log_p(pr, pr.hght, 1000.1)));
    EXPECT_TRUE(std::isnan(cape::interp_log_p(pr, pr.hght, 799.9)));
    EXPECT_TRUE(std::isnan(cape::interp_log_p(pr, pr.tmpc, 850.0)));
    EXPECT_NEAR(cape::pres_at_hght(pr, 450.0), std::sqrt(1000.0 * 900.0), 1e-9);
    EXPECT_TRUE(std::isnan(cape::pres_at_hght(pr, 2000.0)));
    // Levels out of order are walked from the bottom: the first bracketing
    // pair is (1000, 800).
    const cape::Profile shuffled =
        cape::Profile::make({1000, 800, 900}, {0, 1900, 900}, {25, 10, 15}, {20, 0, 10}, 0);
    EXPECT_NEAR(cape::interp_log_p(shuffled, shuffled.hght, 950.0),
                (std::log(950.0) - std::log(1000.0)) / (std::log(800.0) - std::log(1000.0)) * 1900.0, 1e-9);
}

TEST(ParcelProfile, BrokenPreconditionsGiveNoLevelsAndNoResults) {
    // A short height array, and a surface index past the arrays.
    for (const cape::Profile& pr : {cape::Profile::make({1000, 900}, {0}, {20, 10}, {10, 0}, 0),
                                    cape::Profile::make({1000, 900}, {0, 900}, {20, 10}, {10, 0}, 2)}) {
        EXPECT_EQ(pr.size(), 0u);
        EXPECT_TRUE(std::isnan(cape::define_parcel(pr, cape::ParcelKind::MixedLayer{100.0}).tmpc));
        EXPECT_TRUE(std::isnan(cape::parcelx(pr, pellorin_test::user_parcel(1000, 20, 10)).cape));
        EXPECT_TRUE(std::isnan(cape::cape(pr, pellorin_test::user_parcel(1000, 20, 10)).cape));
        EXPECT_EQ(cape::dcape(pr).dcape, 0.0);
        EXPECT_TRUE(std::isnan(cape::effective_inflow_layer(pr, nullptr, 100.0, -250.0).first));
    }
    // Put together by hand with a surface index past the arrays.
    cape::Profile hand = cape::Profile::make({1000, 900}, {0, 900}, {20, 10}, {10, 0}, 0);
    hand.sfc = 5;
    EXPECT_TRUE(std::isnan(cape::define_parcel(hand, cape::ParcelKind::Surface{}).pres));
    EXPECT_TRUE(std::isnan(cape::parcelx(hand, pellorin_test::user_parcel(1000, 20, 10)).start_pres));
    EXPECT_TRUE(std::isnan(cape::interp_log_p(hand, V{1.0}, 950.0)));
}

TEST(ParcelProfile, BisectedLookupsGiveTheWalksValues) {
    // The lifts find the bracketing levels of a sorted profile by
    // bisection; the rule is the first pair from the bottom. The walk,
    // written out here, on the Weisman-Klemp levels with a repeated level.
    auto levels = pellorin_test::weisman_klemp();
    levels.p.insert(levels.p.begin() + 40, levels.p[40]);
    levels.h.insert(levels.h.begin() + 40, levels.h[40] + 1.0);
    levels.t.insert(levels.t.begin() + 40, levels.t[40] - 0.5);
    levels.td.insert(levels.td.begin() + 40, levels.td[40] - 0.5);
    const cape::Profile pr = cape::Profile::make(levels.p, levels.h, levels.t, levels.td, 0);
    const auto walk = [&](const V& x, double p) {
        const V& ps = pr.pres;
        if (std::isnan(p) || p > ps.front() || p < ps.back()) return kNaN;
        for (std::size_t i = 1; i < ps.size(); ++i) {
            if (!(ps[i - 1] >= p && p >= ps[i])) continue;
            const double l0 = std::log(ps[i - 1]), l1 = std::log(ps[i]);
            if (std::fabs(l0 - l1) < 1e-10) return x[i - 1];
            return x[i - 1] + (std::log(p) - l0) / (l1 - l0) * (x[i] - x[i - 1]);
        }
        return kNaN;
    };
    std::vector<double> probes(pr.pres.begin(), pr.pres.end());
    for (double p = 1000.5; p > 90.0; p -= 0.713) probes.push_back(p);
    for (const double p : probes) {
        for (const V* x : {&pr.hght, &pr.tmpc, &pr.vtmp}) {
            const double a = cape::interp_log_p(pr, *x, p), b = walk(*x, p);
            EXPECT_TRUE(a == b || (std::isnan(a) && std::isnan(b))) << p;
        }
    }
}
