// The sounding profile: construction rules, errors, winds, derived arrays and
// interpolation. The derived arrays are compared with NCL in
// tests/references.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "pellorin/profile.hpp"
#include "support.hpp"

using pellorin::profile::Profile;
using pellorin::profile::ProfileError;
using pellorin_test::kNaN;

namespace {

using V = std::vector<double>;

Profile make(const V& p, const V& h, const V& t, const V& td, const V& wdir = {}, const V& wspd = {},
             const V& omeg = {}) {
    return Profile::make(p, h, t, td, wdir, wspd, omeg, {}).value();
}

}  // namespace

TEST(Profile, SortsBottomUpAndMovesEveryArrayWithItsPressure) {
    // Given top down, with two levels at 700 hPa (input order kept) and a
    // level whose pressure is missing (last, in every array).
    const Profile pr = make({500, 700, -9999, 700, 1000}, {5500, 3000, 9999, 3001, 100}, {-10, 5, 1, 6, 25},
                            {-20, 0, 0, 1, 20}, {250, 260, 0, 270, 180}, {40, 30, 1, 20, 10}, {-1, -2, -3, -4, -5});
    EXPECT_EQ(pr.pres[0], 1000);
    EXPECT_EQ(pr.pres[1], 700);
    EXPECT_EQ(pr.pres[2], 700);
    EXPECT_EQ(pr.pres[3], 500);
    EXPECT_TRUE(std::isnan(pr.pres[4]));
    EXPECT_EQ(pr.hght, (V{100, 3000, 3001, 5500, 9999}));
    EXPECT_EQ(pr.tmpc, (V{25, 5, 6, -10, 1}));
    EXPECT_EQ(pr.dwpc, (V{20, 0, 1, -20, 0}));
    EXPECT_EQ(pr.wdir, (V{180, 260, 270, 250, 0}));
    EXPECT_EQ(pr.wspd, (V{10, 30, 20, 40, 1}));
    EXPECT_EQ(pr.omeg, (V{-5, -2, -4, -1, -3}));
    EXPECT_NEAR(pr.logp[0], 3.0, 1e-15);
    EXPECT_TRUE(std::isnan(pr.logp[4]));
    EXPECT_EQ(pr.sfc, 0u);
    EXPECT_EQ(pr.top, 4u);  // the last level with a temperature, whatever its pressure
}

TEST(Profile, MissingMarkerWithin1e10AndNonFiniteValuesBecomeNaN) {
    struct Case {
        double value;
        bool missing;
    } cases[] = {
        {-9999.0, true}, {-9999.0 + 1e-11, true}, {-9999.0 - 1e-11, true}, {-9999.0 + 0.001, false},
        {-9999.0 - 0.001, false}, {kNaN, true}, {INFINITY, true}, {-INFINITY, true}, {0.0, false},
    };
    for (const auto& c : cases) {
        // In the dewpoint, the wind speed and the vertical velocity alike.
        const Profile pr = make({1000, 900}, {0, 1000}, {20, 10}, {c.value, 5}, {90, 90}, {c.value, 10},
                                {c.value, 0});
        EXPECT_EQ(std::isnan(pr.dwpc[0]), c.missing) << c.value;
        EXPECT_EQ(std::isnan(pr.wspd[0]), c.missing) << c.value;
        EXPECT_EQ(std::isnan(pr.omeg[0]), c.missing) << c.value;
        if (!c.missing) {
            EXPECT_EQ(pr.dwpc[0], c.value);
        }
        // A missing speed takes its direction with it.
        EXPECT_EQ(std::isnan(pr.wdir[0]), c.missing) << c.value;
        EXPECT_EQ(std::isnan(pr.u[0]), c.missing) << c.value;
    }
}

TEST(Profile, RefusesInTheOrderOfTheChecksWithTheirTexts) {
    const V two{1000, 900}, three{1000, 900, 800}, one{1000};
    struct Case {
        const char* name;
        vorlant_base::Result<Profile, ProfileError> result;
        const char* text;
    } cases[] = {
        {"one level", Profile::make(one, one, one, one, {}, {}, {}, {}),
         "invalid array length: pressure array must have at least 2 levels"},
        {"short height", Profile::make(three, two, three, three, {}, {}, {}, {}),
         "invalid array length: pres, hght, tmpc, and dwpc arrays must all have the same length"},
        {"short dewpoint", Profile::make(two, two, two, one, {}, {}, {}, {}),
         "invalid array length: pres, hght, tmpc, and dwpc arrays must all have the same length"},
        {"short speed", Profile::make(two, two, two, two, two, one, {}, {}),
         "invalid array length: wdir and wspd arrays must match pres length"},
        {"short omega", Profile::make(two, two, two, two, {}, {}, one, {}),
         "invalid array length: omeg array must match pres length"},
        {"short u, before the other checks", Profile::from_uv(one, one, one, one, one, two, {}, {}),
         "invalid array length: u and v arrays must match pres length"},
        {"all at 100 hPa or less", Profile::make(V{100, 90}, two, two, two, {}, {}, {}, {}),
         "all pressure values are below 100 hPa"},
        {"no finite pressure", Profile::make(V{kNaN, -9999}, two, two, two, {}, {}, {}, {}),
         "all pressure values are below 100 hPa"},
        {"no temperature", Profile::make(two, two, V{kNaN, -9999}, two, {}, {}, {}, {}),
         "no valid temperature data found"},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.result.has_value()) << c.name;
        EXPECT_EQ(c.result.error().message(), c.text) << c.name;
        EXPECT_EQ(fmt::format("{}", c.result.error()), c.text) << c.name;
    }
    // One level above 100 hPa is enough; wdir empty leaves the speeds unread.
    const auto ok = Profile::make(V{100.5, 90}, two, two, two, {}, one, {}, {});
    ASSERT_TRUE(ok.has_value());
    EXPECT_TRUE(std::isnan(ok->wspd[0]) && std::isnan(ok->wdir[1]) && std::isnan(ok->u[0]));
    EXPECT_TRUE(std::isnan(ok->omeg[0]));
}

TEST(Profile, SurfaceAndTopAreTheOuterLevelsWithATemperature) {
    const Profile pr = make({1000, 950, 900, 850, 800}, {0, 450, 900, 1400, 1900}, {kNaN, 20, 15, -9999, kNaN},
                            {10, 10, 10, 10, 10});
    EXPECT_EQ(pr.sfc, 1u);
    EXPECT_EQ(pr.top, 2u);
}

TEST(Profile, WindComponentsAndDirections) {
    const Profile pr = make({1000, 900}, {0, 1000}, {20, 10}, {10, 0}, {270, 45}, {10, 20});
    EXPECT_NEAR(pr.u[0], 10.0, 1e-12);
    EXPECT_NEAR(pr.v[0], 0.0, 1e-12);
    EXPECT_NEAR(pr.u[1], -20.0 * std::sqrt(0.5), 1e-12);
    EXPECT_NEAR(pr.v[1], -20.0 * std::sqrt(0.5), 1e-12);

    // From components: (direction, speed) of (u, v); a northerly comes out
    // as 0, not 360, and calm as 0 and 0.
    struct Case {
        double u, v, dir, spd;
    } cases[] = {{0, -10, 0, 10}, {0, 0, 0, 0}, {-10, 0, 90, 10}, {0, 10, 180, 10}, {10, 0, 270, 10},
                 {-9999, 5, kNaN, kNaN}, {5, kNaN, kNaN, kNaN}};
    for (const auto& c : cases) {
        const Profile w =
            Profile::from_uv(V{1000, 900}, V{0, 1000}, V{20, 10}, V{10, 0}, V{c.u, 0}, V{c.v, 0}, {}, {}).value();
        if (std::isnan(c.dir)) {
            EXPECT_TRUE(std::isnan(w.wdir[0]) && std::isnan(w.wspd[0]) && std::isnan(w.u[0])) << c.u << " " << c.v;
            continue;
        }
        EXPECT_NEAR(w.wdir[0], c.dir, 1e-12) << c.u << " " << c.v;
        EXPECT_NEAR(w.wspd[0], c.spd, 1e-12) << c.u << " " << c.v;
        EXPECT_NEAR(w.u[0], c.u, 1e-12);
        EXPECT_NEAR(w.v[0], c.v, 1e-12);
    }
}

TEST(Profile, DerivedArraysFollowTheirMoisture) {
    // Saturated and supersaturated levels, one without dewpoint, one whose
    // pressure is missing.
    const Profile pr = make({1000, 900, 800, kNaN}, {0, 1000, 2000, 3000}, {20, 10, 5, 0}, {20, 12, kNaN, -5});
    EXPECT_EQ(pr.relh[0], 100.0);
    EXPECT_EQ(pr.relh[1], 100.0);
    EXPECT_TRUE(std::isnan(pr.relh[2]));
    EXPECT_EQ(pr.vtmp[2], 5.0);  // no moisture: the temperature
    EXPECT_EQ(pr.vtmp[3], 0.0);  // no pressure: the temperature
    EXPECT_GT(pr.vtmp[0], 20.0);
    EXPECT_TRUE(std::isnan(pr.thetae[2]) && std::isnan(pr.wvmr[2]) && std::isnan(pr.wetbulb[2]));
    EXPECT_TRUE(std::isnan(pr.theta[3]) && std::isnan(pr.thetae[3]));
    EXPECT_NEAR(pr.theta[0], 293.15, 1e-12);
    // Saturated: the wet-bulb temperature is the temperature, within the
    // bisection's 0.005 K.
    EXPECT_NEAR(pr.wetbulb[0], 20.0, 0.005);
}

TEST(Profile, WetBulbLiesBetweenDewpointAndTemperature) {
    for (double p : {1050.0, 1000.0, 850.0, 500.0}) {
        for (double t : {-30.0, 0.0, 15.0, 35.0}) {
            for (double dep : {0.0, 2.0, 10.0, 25.0}) {
                const double td = t - dep;
                const double tw = pellorin::profile::wetbulb(p, t, td);
                EXPECT_GE(tw, td - 0.005) << p << " " << t << " " << td;
                EXPECT_LE(tw, t + 0.005) << p << " " << t << " " << td;
            }
        }
    }
    EXPECT_TRUE(std::isnan(pellorin::profile::wetbulb(0.0, 20, 10)));
    EXPECT_TRUE(std::isnan(pellorin::profile::wetbulb(1000, kNaN, 10)));
}

TEST(Profile, ValueAtAPressure) {
    const Profile pr = make({1000, 850, 700, 700, 500}, {0, 1500, 3000, 3100, 5500}, {20, kNaN, 0, 1, -20},
                            {10, 5, -5, -4, -30});
    const auto at = [&](const V& x, double p) { return Profile::interp_by_pressure(pr.pres, x, p); };
    EXPECT_EQ(at(pr.hght, 1000), 0.0);
    EXPECT_EQ(at(pr.hght, 850), 1500.0);
    // Linear in ln p: at the geometric mean of 1000 and 850 hPa, halfway.
    EXPECT_NEAR(at(pr.hght, std::sqrt(1000.0 * 850.0)), 750.0, 1e-9);
    EXPECT_TRUE(std::isnan(at(pr.hght, 1000.5)));
    EXPECT_TRUE(std::isnan(at(pr.hght, 499)));
    EXPECT_TRUE(std::isnan(at(pr.hght, kNaN)));
    EXPECT_TRUE(std::isnan(at(pr.hght, 0.0)));
    // 850 hPa brackets with (1000, 850) first: the missing temperature there
    // makes it NaN though (850, 700) brackets too.
    EXPECT_TRUE(std::isnan(at(pr.tmpc, 850)));
    EXPECT_NEAR(at(pr.hght, 600),
                5500.0 + (std::log(600.0) - std::log(500.0)) / (std::log(700.0) - std::log(500.0)) * (3100.0 - 5500.0),
                1e-9);
    // The two lowest levels at one pressure: the lower one's value, no 0/0.
    const Profile twin = make({1000, 1000, 900}, {0, 10, 900}, {20, 19, 12}, {15, 15, 10});
    EXPECT_EQ(Profile::interp_by_pressure(twin.pres, twin.hght, 1000), 0.0);

    // The profile's own lookups (bisection over its sorted levels) give the
    // walk's values exactly.
    const Profile w = pellorin_test::weisman_klemp([](double z) { return std::pair{z / 400.0, 5.0 - z / 900.0}; })
                          .profile();
    for (double p = 1001.0; p > 99.0; p -= 0.37) {
        const auto [u, v] = w.interp_wind(p);
        const double u_walk = Profile::interp_by_pressure(w.pres, w.u, p);
        EXPECT_TRUE(u == u_walk || (std::isnan(u) && std::isnan(u_walk))) << p;
        EXPECT_TRUE(v == Profile::interp_by_pressure(w.pres, w.v, p) || std::isnan(v)) << p;
    }
}

TEST(Profile, PressureAtAHeight) {
    // Heights rising with the index, and the same levels given falling.
    for (const bool reversed : {false, true}) {
        V p{1000, 900, 800}, h{100, 1000, 2000};
        if (reversed) h = {2000, 1000, 100};
        const Profile pr = make(p, h, {20, 10, 0}, {10, 0, -10});
        EXPECT_NEAR(pr.pres_at_height(h[0]), 1000.0, 1e-9);
        EXPECT_NEAR(pr.pres_at_height(h[2]), 800.0, 1e-9);
        // Halfway in height between two levels: their geometric mean.
        EXPECT_NEAR(pr.pres_at_height(550), reversed ? std::sqrt(900.0 * 800.0) : std::sqrt(1000.0 * 900.0), 1e-9);
        EXPECT_TRUE(std::isnan(pr.pres_at_height(99)));
        EXPECT_TRUE(std::isnan(pr.pres_at_height(2001)));
        EXPECT_TRUE(std::isnan(pr.pres_at_height(kNaN)));
    }
    // A level's own height gives its pressure exactly (exp(ln 1013.25) is
    // an ulp above 1013.25: outside the profile).
    const Profile icao = make({1013.25, 898.76}, {0, 1000}, {15, 8.5}, {10, 5});
    EXPECT_EQ(icao.pres_at_height(0.0), 1013.25);
    EXPECT_EQ(icao.pres_at_height(1000.0), 898.76);
    EXPECT_TRUE(std::isfinite(Profile::interp_by_pressure(icao.pres, icao.tmpc, icao.pres_at_height(0.0))));
    // Two levels at one height give the first one's pressure.
    const Profile flat = make({1000, 990, 900}, {100, 100, 1000}, {20, 20, 10}, {10, 10, 0});
    EXPECT_EQ(flat.pres_at_height(100), 1000.0);
}
