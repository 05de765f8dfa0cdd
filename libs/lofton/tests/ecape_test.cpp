#include "lofton/ecape.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kelvane_math/simd.hpp"
#include "kelvane_math/thermo.hpp"
#include "support/soundings.hpp"

using namespace lofton;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Sounding {
    std::vector<double> z, p, t, td, u, v;

    std::size_t size() const { return z.size(); }
    Sounding first(std::size_t n) const {
        auto cut = [n](const std::vector<double>& x) { return std::vector<double>(x.begin(), x.begin() + n); };
        return {cut(z), cut(p), cut(t), cut(td), cut(u), cut(v)};
    }
    Result<EcapeParcelResult, EcapeError> parcel(const EcapeParcelOptions& o) const {
        return calc_ecape_parcel(z, p, t, td, u, v, o);
    }
    // The specific humidity the parcel calculation derives from the dewpoints.
    std::vector<double> humidity() const {
        std::vector<double> q;
        for (std::size_t k = 0; k < size(); ++k) {
            const double e = kelvane_math::thermo::saturation_vapor_pressure_hpa(td[k]);
            const double r = 0.6219569100577033 * e / (p[k] / 100.0 - e);
            q.push_back(r / (1.0 + r));
        }
        return q;
    }
};

// The Weisman-Klemp sounding with its moisture halved above 3 km (a dry
// middle troposphere gives the NCAPE term something to do), westerly shear
// over the lowest 6 km and a southerly low-level jet.
Sounding convective(double theta0 = 300.0, double dz = 100.0, double top_m = 16000.0) {
    const auto s = test_soundings::weisman_klemp(top_m, dz, theta0);
    Sounding out;
    for (std::size_t k = 0; k < s.size(); ++k) {
        const double z = s.z_m[k];
        const double q = s.q_kgkg[k] * (z > 3000.0 ? 0.5 : 1.0);
        out.z.push_back(z);
        out.p.push_back(s.p_pa[k]);
        out.t.push_back(s.t_k[k]);
        out.td.push_back(kelvane_math::composite::dewpoint_from_mixing_ratio(s.p_pa[k] / 100.0, q) + 273.15);
        out.u.push_back(-5.0 + 20.0 * std::min(z, 6000.0) / 6000.0);
        out.v.push_back(8.0 * std::min(z, 1000.0) / 1000.0);
    }
    return out;
}

// A moist layer under an inversion, stable above: the surface parcel is
// never buoyant, and the moist static energy is least at the inversion, so
// the parcel has CIN below it.
Sounding capped() {
    Sounding s;
    double p = 100000.0;
    for (int k = 0; k <= 60; ++k) {
        const double z = 200.0 * k;
        const double t = 280.0 + 5.0 * std::min(z, 1000.0) / 1000.0 - 0.004 * std::max(z - 1000.0, 0.0);
        if (k > 0) p *= std::exp(-9.81 * 200.0 / (287.04 * 0.5 * (t + s.t.back())));
        s.z.push_back(z);
        s.p.push_back(p);
        s.t.push_back(t);
        s.td.push_back(t - 1.0 - 25.0 * std::min(z, 1000.0) / 1000.0);
        s.u.push_back(5.0 + z / 1000.0);
        s.v.push_back(0.0);
    }
    return s;
}

// The convective sounding in a wind that does not change with height: no
// inflow relative to a storm moving with the mean wind.
Sounding calm() {
    Sounding s = convective();
    std::fill(s.u.begin(), s.u.end(), 5.0);
    std::fill(s.v.begin(), s.v.end(), 0.0);
    return s;
}

// A desert afternoon: 40 °C at the ground under a superadiabatic layer of
// 200 m, dry-adiabatic air to 4 km and stable air above, a dewpoint near
// -4 °C (the surface parcel's LCL near 5.5 km) and very dry air aloft. The
// surface parcel is warmer than its surroundings up to about 4 km, all of it
// in its dry ascent.
Sounding desert() {
    Sounding s;
    double p = 95000.0;
    for (int k = 0; k <= 70; ++k) {
        const double z = 200.0 * k;
        const double t = z <= 200.0 ? 313.15 - 0.015 * z
                                    : 310.15 - 0.0098 * std::min(z - 200.0, 3800.0) - 0.002 * std::max(z - 4000.0, 0.0);
        if (k > 0) p *= std::exp(-9.81 * 200.0 / (287.04 * 0.5 * (t + s.t.back())));
        s.z.push_back(z);
        s.p.push_back(p);
        s.t.push_back(t);
        s.td.push_back(k == 0 ? 269.0 : std::min(t - 40.0, 269.0 - 0.002 * z));
        s.u.push_back(3.0 + 2.0 * z / 1000.0);
        s.v.push_back(4.0);
    }
    return s;
}

EcapeParcelOptions of_type(std::uint8_t type) {
    EcapeParcelOptions o;
    o.parcel_type = type;
    return o;
}

void expect_same(const EcapeParcelResult& a, const EcapeParcelResult& b) {
    EXPECT_EQ(a.lfc_m, b.lfc_m);
    EXPECT_EQ(a.el_m, b.el_m);
    EXPECT_EQ(a.ecape_jkg, b.ecape_jkg);
    EXPECT_EQ(a.ncape_jkg, b.ncape_jkg);
    EXPECT_EQ(a.cape_jkg, b.cape_jkg);
    EXPECT_EQ(a.cin_jkg, b.cin_jkg);
    EXPECT_EQ(a.storm_u_ms, b.storm_u_ms);
    EXPECT_EQ(a.storm_v_ms, b.storm_v_ms);
    EXPECT_EQ(a.undiluted_cape_jkg, b.undiluted_cape_jkg);
    EXPECT_EQ(a.parcel_profile.temperature_k, b.parcel_profile.temperature_k);
    EXPECT_EQ(a.parcel_profile.qt_kgkg, b.parcel_profile.qt_kgkg);
    EXPECT_EQ(a.parcel_profile.buoyancy_ms2, b.parcel_profile.buoyancy_ms2);
}

}  // namespace

TEST(StormMotionWords, NormalisedWordsAndRefusals) {
    struct Case {
        std::string text;
        std::optional<StormMotionType::Value> expected;
    };
    const Case cases[] = {
        {"right_moving", StormMotionType::RightMoving},
        {"Bunkers RM", StormMotionType::RightMoving},
        {"  right-moving \n", StormMotionType::RightMoving},
        {"RM", StormMotionType::RightMoving},
        {"\u00a0bunkers_right\u2003", StormMotionType::RightMoving},  // Unicode blanks at the ends
        {" Bunkers-Left ", StormMotionType::LeftMoving},
        {"lm", StormMotionType::LeftMoving},
        {"MEAN WIND", StormMotionType::MeanWind},
        {"meanwind", StormMotionType::MeanWind},
        {"mw", StormMotionType::MeanWind},
        {"Custom", StormMotionType::UserDefined},
        {"user-defined", StormMotionType::UserDefined},
        {" right mover ", std::nullopt},
        {"right\tmoving", std::nullopt},  // only spaces and hyphens become underscores
        {"mean__wind", std::nullopt},
        {"", std::nullopt},
        {"bunkers", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto r = StormMotionType::parse_normalized(c.text);
        if (c.expected) {
            ASSERT_TRUE(r.has_value()) << c.text;
            EXPECT_EQ(r->value, *c.expected) << c.text;
        } else {
            ASSERT_FALSE(r.has_value()) << c.text;
            EXPECT_EQ(r.error().parameter, "storm_motion_type");
            EXPECT_EQ(r.error().value, c.text);  // untouched: blanks and case kept
        }
    }
}

// The codes come from the checks in their order: empty heights, lengths,
// then level by level finiteness, rising heights, falling pressures; the
// parcel type last.
TEST(EcapeErrors, EveryCodeInCheckOrder) {
    const Sounding base = convective(300.0, 500.0, 12000.0);
    struct Case {
        const char* name;
        void (*edit)(Sounding&, EcapeParcelOptions&);
        std::optional<EcapeError> expected;
    };
    const Case cases[] = {
        {"all lists empty", [](Sounding& s, EcapeParcelOptions&) { s = Sounding{}; }, EcapeError::EmptyInput},
        {"empty heights, others full", [](Sounding& s, EcapeParcelOptions&) { s.z.clear(); }, EcapeError::EmptyInput},
        {"pressure one short", [](Sounding& s, EcapeParcelOptions&) { s.p.pop_back(); }, EcapeError::LengthMismatch},
        {"dewpoint one short", [](Sounding& s, EcapeParcelOptions&) { s.td.pop_back(); }, EcapeError::LengthMismatch},
        {"dewpoint one long", [](Sounding& s, EcapeParcelOptions&) { s.td.push_back(kNaN); }, std::nullopt},
        {"a single level", [](Sounding& s, EcapeParcelOptions&) { s = s.first(1); }, std::nullopt},
        {"v one short", [](Sounding& s, EcapeParcelOptions&) { s.v.pop_back(); }, EcapeError::LengthMismatch},
        {"length before finiteness",
         [](Sounding& s, EcapeParcelOptions&) {
             s.t[0] = kNaN;
             s.u.pop_back();
         },
         EcapeError::LengthMismatch},
        {"infinite temperature at level 0", [](Sounding& s, EcapeParcelOptions&) { s.t[0] = kInf; },
         EcapeError::NonFiniteValue},
        {"NaN dewpoint gives a NaN humidity", [](Sounding& s, EcapeParcelOptions&) { s.td[4] = kNaN; },
         EcapeError::NonFiniteValue},
        {"NaN wind at 3, height not rising at 2",
         [](Sounding& s, EcapeParcelOptions&) {
             s.u[3] = kNaN;
             s.z[2] = s.z[1];
         },
         EcapeError::HeightNotIncreasing},
        {"NaN wind at 2 and equal heights at 2",
         [](Sounding& s, EcapeParcelOptions&) {
             s.u[2] = kNaN;
             s.z[2] = s.z[1];
         },
         EcapeError::NonFiniteValue},
        {"height before pressure at one level",
         [](Sounding& s, EcapeParcelOptions&) {
             s.z[5] = s.z[4] - 1.0;
             s.p[5] = s.p[4];
         },
         EcapeError::HeightNotIncreasing},
        {"pressure not falling", [](Sounding& s, EcapeParcelOptions&) { s.p[6] = s.p[5]; },
         EcapeError::PressureNotDecreasing},
        {"parcel type 7", [](Sounding&, EcapeParcelOptions& o) { o.parcel_type = 7; }, EcapeError::InvalidParcelType},
        {"parcel type 7 with a start height",
         [](Sounding&, EcapeParcelOptions& o) {
             o.parcel_type = 7;
             o.start_height_m = 700.0;
         },
         std::nullopt},
        {"sounding faults before the parcel type",
         [](Sounding& s, EcapeParcelOptions& o) {
             o.parcel_type = 7;
             s.p[6] = s.p[5];
         },
         EcapeError::PressureNotDecreasing},
    };
    for (const Case& c : cases) {
        Sounding s = base;
        EcapeParcelOptions o;
        c.edit(s, o);
        const auto r = s.parcel(o);
        if (c.expected) {
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(r.error(), *c.expected) << c.name;
        } else {
            EXPECT_TRUE(r.has_value()) << c.name << ": code " << static_cast<int>(r.error());
        }
    }
}

// The parcel's first level is its start: the level just below a start
// pressure or height, whatever the parcel type.
TEST(EcapeStart, StartPressureAndHeightPickTheLevelBelow) {
    const Sounding s = convective(300.0, 500.0, 12000.0);
    const std::size_t n = s.size();
    struct Case {
        const char* name;
        std::optional<double> pressure, height;
        std::uint8_t type;
        std::size_t level;
    };
    const Case cases[] = {
        {"pressure above the first", s.p[0] + 500.0, std::nullopt, 0, 0},
        {"pressure equal to the first", s.p[0], std::nullopt, 0, 0},
        {"pressure between 3 and 4", 0.5 * (s.p[3] + s.p[4]), std::nullopt, 0, 3},
        {"pressure at level 4", s.p[4], std::nullopt, 0, 3},
        {"pressure below every level", s.p[n - 1] - 1.0, std::nullopt, 0, n - 2},
        {"height below the first", std::nullopt, -50.0, 0, 0},
        {"height between 2 and 3", std::nullopt, 1200.0, 0, 2},
        {"height at level 3", std::nullopt, s.z[3], 0, 2},
        {"height above the top", std::nullopt, 1e6, 0, n - 2},
        {"a start height overrides parcel type 7", std::nullopt, 1200.0, 7, 2},
        {"a start pressure overrides the mixed layer", s.p[2], std::nullopt, 2, 1},
    };
    for (const Case& c : cases) {
        EcapeParcelOptions o = of_type(c.type);
        o.start_pressure_pa = c.pressure;
        o.start_height_m = c.height;
        o.entrainment_rate = 0.0;  // the profile is then always returned
        const auto r = s.parcel(o);
        ASSERT_TRUE(r.has_value()) << c.name;
        EXPECT_EQ(r->parcel_profile.height_m[0], s.z[c.level]) << c.name;
        EXPECT_EQ(r->parcel_profile.temperature_k[0], s.t[c.level]) << c.name;
    }
}

TEST(EcapeStart, AGivenStartStateStartsAtTheHeightOfItsPressure) {
    const Sounding s = convective(300.0, 500.0, 12000.0);
    struct Case {
        const char* name;
        ParcelStartState start;
        std::uint8_t type;
        double height, temperature;  // of the first lifted level
    };
    // Between levels 2 and 3 the height is linear in ln p.
    const double p_mid = std::sqrt(s.p[2] * s.p[3]);
    const Case cases[] = {
        {"level 3's own state", {s.p[3], s.t[3], s.td[3]}, 0, s.z[3], s.t[3]},
        {"whatever the parcel type says", {s.p[3], s.t[3], s.td[3]}, 2, s.z[3], s.t[3]},
        {"a warmer parcel at the ground", {s.p[0], s.t[0] + 2.0, s.td[0]}, 1, s.z[0], s.t[0] + 2.0},
        {"a pressure between two levels", {p_mid, 290.0, 280.0}, 0, 0.5 * (s.z[2] + s.z[3]), 290.0},
        {"a pressure below the ground", {s.p[0] + 500.0, 300.0, 290.0}, 0, s.z[0], kNaN},
    };
    for (const Case& c : cases) {
        EcapeParcelOptions o = of_type(c.type);
        o.start_state = c.start;
        o.entrainment_rate = 0.0;
        const auto r = s.parcel(o);
        ASSERT_TRUE(r.has_value()) << c.name;
        EXPECT_NEAR(r->parcel_profile.height_m[0], c.height, 1e-6) << c.name;
        // The start pressure's potential temperature, carried to the
        // pressure of that height.
        if (!std::isnan(c.temperature)) {
            EXPECT_NEAR(r->parcel_profile.temperature_k[0], c.temperature, 0.1) << c.name;
        }
    }
    // At a level's own state the parcel is the one that starts at that level.
    EcapeParcelOptions at_level = of_type(0), from_height = of_type(0);
    at_level.start_state = ParcelStartState{s.p[3], s.t[3], s.td[3]};
    from_height.start_height_m = 0.5 * (s.z[3] + s.z[4]);
    const auto a = s.parcel(at_level), b = s.parcel(from_height);
    ASSERT_TRUE(a && b);
    EXPECT_NEAR(a->cape_jkg, b->cape_jkg, 1e-6 * b->cape_jkg);
    EXPECT_NEAR(a->ecape_jkg, b->ecape_jkg, 1e-6 * b->ecape_jkg);
}

TEST(EcapeStart, MostUnstableAndMixedLayerStarts) {
    // A cool, dry ground layer under a warm, moist level: the most unstable
    // parcel starts there, unless it lies more than 300 hPa up.
    Sounding s;
    const double p[] = {100000, 95000, 90000, 85000, 60000, 55000};
    const double t[] = {290, 287, 295, 290, 280, 300};
    const double td[] = {270, 268, 293, 270, 250, 299};
    for (int k = 0; k < 6; ++k) {
        s.z.push_back(500.0 * k);
        s.p.push_back(p[k]);
        s.t.push_back(t[k]);
        s.td.push_back(td[k]);
    }
    const ReferenceParcelStart mu = reference_parcel_start(s.p, s.t, s.td, of_type(1));
    EXPECT_EQ(mu.level_index, 2u);
    EXPECT_DOUBLE_EQ(mu.pressure_hpa, 900.0);
    EXPECT_NEAR(mu.temperature_c, 21.85, 1e-12);
    EXPECT_NEAR(mu.dewpoint_c, 19.85, 1e-12);

    // The search is the lowest 300 hPa, the layer of the light maps' and the
    // page's most unstable parcel: a level beyond it is no candidate however
    // moist. The heavy grid searched up to the level nearest 300 hPa above
    // the ground, half a level spacing further: a saturated 600 hPa level
    // 400 hPa up won the first column, and over a 1010 hPa ground a moist 700
    // hPa level gave MU CAPE 453 J/kg on the heavy maps and 0 on the light
    // maps and the page.
    // (Bolton's equivalent potential temperatures, by numpy: 401.0 K at 600
    // hPa against 353.1 at 900 in the first column; 334.2 at 700 hPa against
    // 310.5 at 750 in the second and third.)
    //
    // The start is the level the search chose, whose own air it carries,
    // however many levels share its pressure. The level was found again by
    // its pressure, the first one holding it: over a ground at 1000 hPa
    // under a moist 1000 hPa level the parcel named the ground (t 20, td 5)
    // and was lifted from there while reporting the moist level's air.
    // (By numpy as above: 338.0 K at the moist levels against at most 312.5
    // K elsewhere in the columns with repeated pressures, 342.0 K at the
    // third level of the last of them; a missing ground pressure leaves no
    // search layer, so level 0 stays.)
    struct Case {
        const char* what;
        std::vector<double> p_hpa, t_c, td_c;
        std::size_t mu;
    };
    const Case cases[] = {
        {"saturated 400 hPa up", {1000, 950, 900, 850, 600, 550}, {16.85, 13.85, 21.85, 16.85, 16.85, 26.85},
         {-3.15, -5.15, 19.85, -3.15, 15.85, 25.85}, 2},
        {"moist 310 hPa up", {1010, 1000, 950, 900, 850, 800, 750, 700, 650},
         {25, 24, 20, 16, 12, 9, 8, 6, 2}, {0, -1, -4, -7, -10, -13, -15, 5.5, -30}, 6},
        {"moist 300 hPa up", {1000, 950, 900, 850, 800, 750, 700, 650},
         {24, 20, 16, 12, 9, 8, 6, 2}, {-1, -4, -7, -10, -13, -15, 5.5, -30}, 6},
        {"a moist level above a ground of its pressure", {1000, 1000, 950, 900, 850}, {20, 22, 19, 16, 13},
         {5, 20, 4, 0, -3}, 1},
        {"a moist ground under a level of its pressure", {1000, 1000, 950, 900, 850}, {22, 20, 19, 16, 13},
         {20, 5, 4, 0, -3}, 0},
        {"two levels at 900 hPa, the second moist", {1000, 950, 900, 900, 850}, {20, 19, 16, 18, 13},
         {5, 4, 0, 16, -3}, 3},
        {"three levels at 1000 hPa, the third moist", {1000, 1000, 1000, 950, 900}, {20, 21, 23, 19, 16},
         {5, 8, 21, 4, 0}, 2},
        {"a missing ground pressure", {kNaN, 950, 900, 850}, {20, 19, 16, 13}, {5, 4, 0, -3}, 0},
    };
    for (const Case& c : cases) {
        std::vector<double> p, t, td;
        for (std::size_t k = 0; k < c.p_hpa.size(); ++k) {
            p.push_back(c.p_hpa[k] * 100.0);
            t.push_back(c.t_c[k] + 273.15);
            td.push_back(c.td_c[k] + 273.15);
        }
        const ReferenceParcelStart start = reference_parcel_start(p, t, td, of_type(1));
        EXPECT_EQ(start.level_index, c.mu) << c.what;
        ASSERT_LT(start.level_index, c.p_hpa.size()) << c.what;
        // The air of the level it starts at.
        const double level_p = c.p_hpa[start.level_index];
        EXPECT_TRUE(start.pressure_hpa == level_p || (std::isnan(start.pressure_hpa) && std::isnan(level_p)))
            << c.what;
        EXPECT_NEAR(start.temperature_c, c.t_c[start.level_index], 1e-9) << c.what;
        EXPECT_NEAR(start.dewpoint_c, c.td_c[start.level_index], 1e-9) << c.what;
    }

    // 100 hPa of a well-mixed layer (θ = 300 K, 10 g/kg at every level):
    // the mixed-layer parcel has that θ and, through its dewpoint, about
    // that humidity, at the first level.
    Sounding m;
    for (int k = 0; k < 8; ++k) {
        const double pk = 100000.0 - 2000.0 * k;
        const double tk = 300.0 * std::pow(pk / 100000.0, 0.2857142857142857);
        // Dewpoint of 10 g/kg specific humidity at pk (Magnus form, close
        // enough for a start: the test reads the means back).
        const double r = 0.01 / 0.99, e = pk / 100.0 * r / (r + 0.6219569100577033), l = std::log(e / 6.112);
        m.z.push_back(180.0 * k);
        m.p.push_back(pk);
        m.t.push_back(tk);
        m.td.push_back(243.5 * l / (17.67 - l) + 273.15);
    }
    const ReferenceParcelStart ml = reference_parcel_start(m.p, m.t, m.td, of_type(2));
    EXPECT_EQ(ml.level_index, 0u);
    EXPECT_EQ(ml.pressure_hpa, 1000.0);
    EXPECT_NEAR(ml.temperature_c, 300.0 - 273.15, 1e-9);
    // (The mixed layer is the grids': its mixing ratio counts the
    // enhancement of moist air's vapour pressure, 0.5 % more than the
    // Magnus form here, 0.1 K of dewpoint.)
    EXPECT_NEAR(ml.dewpoint_c, m.td[0] - 273.15, 0.15);
    // Any other type: level 0 as it is.
    const ReferenceParcelStart sb = reference_parcel_start(m.p, m.t, m.td, of_type(0));
    EXPECT_EQ(sb.level_index, 0u);
    EXPECT_EQ(sb.temperature_c, m.t[0] - 273.15);
}

// A sweep of generated columns in which a third of the levels repeat the
// pressure of the level beneath with other air: the most unstable start is
// always a level of highest equivalent potential temperature within the
// lowest 300 hPa (the first of equal ones, by a search of the test's own)
// and carries that level's air. The start was found again by its pressure:
// 518 of these 2000 columns named the first level at the winner's pressure,
// another level, while reporting the winner's air.
TEST(EcapeStart, MostUnstableStartIsTheWinningLevelAmongRepeatedPressures) {
    std::mt19937 random(20240611);
    const auto uniform = [&](double lo, double hi) { return lo + (hi - lo) * (random() / 4294967296.0); };
    std::size_t repeated_winners = 0;
    for (int column = 0; column < 2000; ++column) {
        const auto n = static_cast<std::size_t>(uniform(3.0, 13.0));
        std::vector<double> p_hpa{uniform(950.0, 1050.0)};
        while (p_hpa.size() < n) {
            p_hpa.push_back(uniform(0.0, 1.0) < 0.33 ? p_hpa.back() : p_hpa.back() - uniform(10.0, 80.0));
        }
        std::vector<double> p, t, td;
        for (const double pk : p_hpa) {
            const double tk = 30.0 - 0.1 * (p_hpa[0] - pk) + uniform(-5.0, 5.0);
            p.push_back(pk * 100.0);
            t.push_back(tk + 273.15);
            td.push_back(tk - uniform(0.0, 25.0) + 273.15);
        }
        const ReferenceParcelStart start = reference_parcel_start(p, t, td, of_type(1));
        ASSERT_LT(start.level_index, n) << "column " << column;
        std::size_t best = 0;
        double best_te = -std::numeric_limits<double>::infinity();
        for (std::size_t k = 0; k < n && p_hpa[k] >= p_hpa[0] - 300.0; ++k) {
            const double te = kelvane_math::thermo::theta_e_c(p_hpa[k], t[k] - 273.15, td[k] - 273.15);
            if (te > best_te) {
                best_te = te;
                best = k;
            }
        }
        repeated_winners += std::count(p_hpa.begin(), p_hpa.end(), p_hpa[best]) > 1 ? 1 : 0;
        EXPECT_EQ(start.level_index, best) << "column " << column;
        EXPECT_EQ(start.pressure_hpa, p[best] / 100.0) << "column " << column;
        EXPECT_EQ(start.temperature_c, t[start.level_index] - 273.15) << "column " << column;
        EXPECT_EQ(start.dewpoint_c, td[start.level_index] - 273.15) << "column " << column;
    }
    // Enough winners share their pressure for the sweep to mean something.
    EXPECT_GT(repeated_winners, 500u);
}

// With a rate of zero the result is the undiluted parcel: the steps of the
// computation run one after another give the same numbers, bit for bit.
TEST(EcapePasses, ZeroEntrainmentReproducesTheUndilutedParcel) {
    const Sounding s = convective();
    const std::vector<double> q = s.humidity();
    for (const std::uint8_t type : {0, 1, 2}) {
        for (const bool pseudo : {true, false}) {
            EcapeParcelOptions o = of_type(type);
            o.pseudoadiabatic = pseudo;
            o.entrainment_rate = 0.0;
            const auto r = s.parcel(o);
            ASSERT_TRUE(r.has_value());

            const ReferenceParcelStart start = reference_parcel_start(s.p, s.t, s.td, o);
            ParcelProfile profile;
            if (type == 2) {
                const double theta = (start.temperature_c + 273.15) *
                                     std::pow(100000.0 / (start.pressure_hpa * 100.0), 0.2856119402985075);
                const double e = kelvane_math::thermo::saturation_vapor_pressure_hpa(start.dewpoint_c + 273.15);
                const double rr = 0.6219569100577033 * e / (start.pressure_hpa - e);
                profile = parcel_profile_from(s.z, s.p, s.t, q, 0.0, theta, rr / (1.0 + rr), s.z[0], 0, pseudo, true,
                                              true, true);
            } else {
                profile = parcel_profile_from(s.z, s.p, s.t, q, 0.0, 0.0, 0.0, 0.0, start.level_index, pseudo, false,
                                              false, false);
            }
            const CapeCinLfcEl summary =
                summarize_parcel_profile(profile.height_m, profile.pressure_pa, profile.temperature_k, profile.qv_kgkg,
                                         profile.qt_kgkg, s.z, s.t, q);
            const EcapeNcapeTerms terms = calc_ecape_ncape_from_reference(s.z, s.p, s.t, q, summary.cape_jkg,
                                                                          summary.lfc_m, summary.el_m, s.u, s.v, o);
            const EcapeParcelResult expected{summary.lfc_m,    summary.el_m,     profile,
                                             terms.ecape_jkg,  terms.ncape_jkg,  summary.cape_jkg,
                                             summary.cin_jkg,  terms.storm_u_ms, terms.storm_v_ms,
                                             summary.cape_jkg};
            SCOPED_TRACE(testing::Message() << "type " << int(type) << (pseudo ? " pseudo" : " reversible"));
            expect_same(*r, expected);
            EXPECT_EQ(r->parcel_profile.pressure_pa, profile.pressure_pa);
            EXPECT_GT(r->cape_jkg, 1000.0);
            EXPECT_GT(r->ncape_jkg, 0.0);

            // A negative rate acts as zero.
            o.entrainment_rate = -1e-3;
            expect_same(*s.parcel(o), *r);
        }
    }
}

// Entrainment only dilutes, and the dilution is counted once: whatever the
// rate, derived or fixed, the ECAPE reported is the analytic ECAPE of the
// undiluted pass (what a rate of 0 reports), never above that pass's CAPE,
// with the NCAPE that form took. The entraining pass at the derived rate
// keeps a CAPE close to that ECAPE, which is what the rate is derived for.
// (The closed form once added the inflow's kinetic energy V²/2, and a parcel
// diluted at a fixed rate, or one of little CAPE, came out above its CAPE;
// then it was taken again on the entraining pass's CAPE, diluting the parcel
// twice: here 1700 instead of 1951 J/kg for the surface parcel.)
TEST(EcapePasses, EcapeIsTheUndilutedPassesAnalyticEcape) {
    for (const double theta0 : {297.0, 300.0, 303.0}) {
        const Sounding s = convective(theta0, 250.0);
        const std::vector<double> q = s.humidity();
        for (const std::uint8_t type : {0, 1, 2}) {
            for (const bool pseudo : {true, false}) {
                SCOPED_TRACE(testing::Message() << theta0 << " K, type " << int(type) << (pseudo ? " pseudo" : ""));
                EcapeParcelOptions o = of_type(type);
                o.pseudoadiabatic = pseudo;
                o.entrainment_rate = 0.0;
                const auto undiluted = s.parcel(o);
                ASSERT_TRUE(undiluted.has_value());
                EXPECT_LT(undiluted->ecape_jkg, undiluted->cape_jkg);
                EXPECT_EQ(undiluted->undiluted_cape_jkg, undiluted->cape_jkg);
                const EcapeNcapeTerms analytic =
                    calc_ecape_ncape_from_reference(s.z, s.p, s.t, q, undiluted->cape_jkg, undiluted->lfc_m,
                                                    undiluted->el_m, s.u, s.v, o);
                EXPECT_EQ(undiluted->ecape_jkg, analytic.ecape_jkg);
                EXPECT_EQ(undiluted->ncape_jkg, analytic.ncape_jkg);
                for (const std::optional<double> rate : {std::optional<double>(), std::optional<double>(1e-4),
                                                         std::optional<double>(3e-4), std::optional<double>(2e-3)}) {
                    SCOPED_TRACE(testing::Message() << "rate " << rate.value_or(-1.0));
                    o.entrainment_rate = rate;
                    const auto r = s.parcel(o);
                    ASSERT_TRUE(r.has_value());
                    EXPECT_EQ(r->undiluted_cape_jkg, undiluted->cape_jkg);
                    EXPECT_LE(r->cape_jkg, undiluted->cape_jkg);
                    EXPECT_EQ(r->ecape_jkg, undiluted->ecape_jkg);
                    EXPECT_EQ(r->ncape_jkg, undiluted->ncape_jkg);
                    if (!rate) {
                        EXPECT_GT(r->ecape_jkg, 0.0);
                        // Within a fifth: the rate is derived from the EL's
                        // height above the start, the form takes it above the
                        // ground (the most unstable parcel starts higher).
                        EXPECT_NEAR(r->cape_jkg, r->ecape_jkg, 0.2 * r->ecape_jkg);
                    }
                }
            }
        }
    }
}

// Buoyancy of the dry ascent, below the parcel's LCL, is no CAPE: a parcel
// buoyant only there has no LFC, no EL, no CAPE, ECAPE or NCAPE. (A desert
// column whose LCL lies near 5.5 km once gave its surface parcel an EL
// below that LCL, ECAPE above 50 J/kg and NCAPE in the thousands; a mixed
// layer over a surface inversion had 25 J/kg of CAPE and 48 of ECAPE.)
TEST(EcapePasses, BuoyancyBelowTheLclIsNoCape) {
    struct Case {
        const char* what;
        Sounding sounding;
        std::uint8_t type;
    };
    const Case cases[] = {{"desert, surface parcel", desert(), 0},
                          {"desert, mixed layer", desert(), 2},
                          {"mixed layer over an inversion", capped(), 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The parcel is warmer than the air around it somewhere below its LCL.
        EcapeParcelOptions o = of_type(c.type);
        o.entrainment_rate = 0.0;
        const auto undiluted = c.sounding.parcel(o);
        ASSERT_TRUE(undiluted.has_value());
        const ParcelProfile& prof = undiluted->parcel_profile;
        EXPECT_GT(*std::max_element(prof.buoyancy_ms2.begin(), prof.buoyancy_ms2.end()), 0.0);
        for (const std::optional<double> rate : {std::optional<double>(), std::optional<double>(0.0)}) {
            o.entrainment_rate = rate;
            const auto r = c.sounding.parcel(o);
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(r->cape_jkg, 0.0);
            EXPECT_EQ(r->ecape_jkg, 0.0);
            EXPECT_EQ(r->ncape_jkg, 0.0);
            EXPECT_FALSE(r->el_m.has_value());
        }
    }
}

// ECAPE and NCAPE depend on heights above the ground, not above sea level:
// the same sounding set 2000 m and 3900 m higher (same pressures,
// temperatures, winds) gives the same numbers, LFC and EL moved by as much.
// (The dilution once took the EL's height above sea level: the surface
// parcel's ECAPE went 684 -> 713 -> 730 J/kg at 0, 2000 and 3900 m.)
TEST(EcapePasses, StationHeightChangesNothing) {
    const Sounding s = convective();
    for (const std::uint8_t type : {0, 1, 2}) {
        for (const std::optional<double> rate : {std::optional<double>(), std::optional<double>(0.0)}) {
            EcapeParcelOptions o = of_type(type);
            o.entrainment_rate = rate;
            const auto low = s.parcel(o);
            ASSERT_TRUE(low.has_value());
            ASSERT_GT(low->ecape_jkg, 100.0);
            for (const double shift : {2000.0, 3900.0}) {
                SCOPED_TRACE(testing::Message() << "type " << int(type) << ", rate " << rate.value_or(-1.0) << ", "
                                                << shift << " m");
                Sounding high = s;
                for (double& z : high.z) z += shift;
                const auto r = high.parcel(o);
                ASSERT_TRUE(r.has_value());
                // Heights differ in their last bits; at most a 20 m step of the
                // lift may fall to the other side of a crossing.
                EXPECT_NEAR(r->ecape_jkg, low->ecape_jkg, 2e-3 * low->ecape_jkg);
                EXPECT_NEAR(r->ncape_jkg, low->ncape_jkg, 2e-3 * std::max(low->ncape_jkg, 1.0));
                EXPECT_NEAR(r->cape_jkg, low->cape_jkg, 2e-3 * low->cape_jkg);
                EXPECT_NEAR(*r->el_m - shift, *low->el_m, 20.0);
                EXPECT_NEAR(*r->lfc_m - shift, *low->lfc_m, 20.0);
            }
        }
    }
}

TEST(EcapePasses, AParcelWithoutCapeGetsTheZeroResult) {
    const Sounding s = capped();
    const auto zero = s.parcel(of_type(0));
    ASSERT_TRUE(zero.has_value());
    EcapeParcelOptions o = of_type(0);
    o.entrainment_rate = 0.0;
    const auto undiluted = s.parcel(o);
    ASSERT_TRUE(undiluted.has_value());
    EXPECT_EQ(undiluted->cape_jkg, 0.0);
    // Without an LFC there is no inhibition beneath it either, as every
    // parcel lift of the system gives it.
    EXPECT_EQ(undiluted->cin_jkg, 0.0);
    EXPECT_EQ(undiluted->ncape_jkg, 0.0);
    EXPECT_FALSE(undiluted->parcel_profile.height_m.empty());
    EXPECT_TRUE(undiluted->lfc_m.has_value());

    // Derived rate: nothing to entrain into; no NCAPE, the undiluted CIN and
    // storm motion stay.
    EXPECT_FALSE(zero->lfc_m.has_value());
    EXPECT_FALSE(zero->el_m.has_value());
    EXPECT_TRUE(zero->parcel_profile.height_m.empty());
    EXPECT_EQ(zero->ecape_jkg, 0.0);
    EXPECT_EQ(zero->cape_jkg, 0.0);
    EXPECT_EQ(zero->cin_jkg, undiluted->cin_jkg);
    EXPECT_EQ(zero->ncape_jkg, 0.0);
    EXPECT_EQ(zero->storm_u_ms, undiluted->storm_u_ms);
    // A fixed nonzero rate (or NaN) without CAPE: the zero result too.
    for (const double rate : {1e-4, kNaN}) {
        o.entrainment_rate = rate;
        EXPECT_TRUE(s.parcel(o)->parcel_profile.height_m.empty());
    }
}

// Without inflow relative to the storm the undiluted ECAPE is next to
// nothing, and the rate derived from it grows without bound (here above
// 600/m). The lift mixes at most one step's worth of environmental air per
// step: the parcel is then environmental air, not a swing to infinity.
TEST(EcapePasses, ARunawayRateDilutesTheParcelInsteadOfDiverging) {
    const Sounding s = calm();
    EcapeParcelOptions o = of_type(0);
    o.storm_motion_type = StormMotionType::MeanWind;
    o.entrainment_rate = 0.0;
    const auto undiluted = s.parcel(o);
    ASSERT_TRUE(undiluted.has_value());
    EXPECT_GT(undiluted->cape_jkg, 1000.0);
    EXPECT_LT(undiluted->ecape_jkg, 1e-3);
    for (const std::optional<double> rate : {std::optional<double>(), std::optional<double>(1e6)}) {
        o.entrainment_rate = rate;
        const auto r = s.parcel(o);
        ASSERT_TRUE(r.has_value());
        for (const double t : r->parcel_profile.temperature_k) ASSERT_TRUE(t > 150.0 && t < 310.0) << t;
        // Environmental air lifted 20 m at a time keeps almost none of the
        // parcel's buoyancy.
        EXPECT_LT(r->cape_jkg, 0.05 * undiluted->cape_jkg);
        EXPECT_EQ(r->ecape_jkg, undiluted->ecape_jkg);
    }
}

// Storm motion: both components given are used as they are; otherwise the
// Bunkers motion of the pressure-weighted winds, of the kind asked for.
TEST(EcapeStormMotion, GivenOrComputed) {
    const Sounding s = convective(300.0, 250.0);
    auto motion = [&](EcapeParcelOptions o) {
        o.entrainment_rate = 0.0;
        const auto r = s.parcel(o);
        return std::pair{r->storm_u_ms, r->storm_v_ms};
    };
    EcapeParcelOptions o;
    const auto right = motion(o);
    o.storm_motion_type = StormMotionType::UserDefined;
    EXPECT_EQ(motion(o), right);
    o.storm_motion_type = StormMotionType::LeftMoving;
    const auto left = motion(o);
    o.storm_motion_type = StormMotionType::MeanWind;
    const auto mean = motion(o);
    EXPECT_NEAR(mean.first, 0.5 * (right.first + left.first), 1e-12);
    EXPECT_NEAR(mean.second, 0.5 * (right.second + left.second), 1e-12);
    // Westerly shear: the right mover lies south of the mean wind, 7.5 m/s off.
    EXPECT_LT(right.second, mean.second);
    EXPECT_NEAR(std::hypot(right.first - mean.first, right.second - mean.second), 7.5, 1e-9);

    o.storm_motion_type = StormMotionType::RightMoving;
    o.storm_u_ms = 3.0;
    EXPECT_EQ(motion(o), right);  // one component alone is ignored
    o.storm_v_ms = -2.0;
    EXPECT_EQ(motion(o), (std::pair{3.0, -2.0}));
}

TEST(EcapeStormMotion, PressureWeightedLayerMean) {
    // Three levels, x linear in ln p: the mean over the whole column is the
    // trapezoid sum in pressure.
    const std::vector<double> p = {100000, 90000, 80000}, h = {0, 900, 1900}, x = {0, 10, 20};
    const double whole = ((90000 - 100000) * 5.0 + (80000 - 90000) * 15.0) / (80000 - 100000);
    EXPECT_DOUBLE_EQ(pressure_weighted_layer_mean(p, h, x, 0.0, 1900.0), whole);
    EXPECT_DOUBLE_EQ(pressure_weighted_layer_mean(p, h, x, -100.0, 5000.0), whole);  // clamped ends
    // A layer inside one level pair: its ends interpolated in height for
    // the pressure, then x linear in ln p.
    const double p1 = 100000 - 10000 * 300.0 / 900.0, p2 = 100000 - 10000 * 600.0 / 900.0;
    auto x_at = [](double pp) { return 10.0 * std::log(pp / 100000.0) / std::log(0.9); };
    EXPECT_NEAR(pressure_weighted_layer_mean(p, h, x, 300.0, 300.0), 0.5 * (x_at(p1) + x_at(p2)), 1e-12);
    // A sounding whose top lies below the layer: both ends are the top
    // pressure, and the mean falls back to the first level's value.
    EXPECT_EQ(pressure_weighted_layer_mean(p, h, x, 5500.0, 500.0), 0.0);
}

// The closed form, checked by hand on a documented five-level column
// (storm motion given as u = 10, v = 0 m/s):
//
//   z (m)   p (Pa)   T (K)  q (kg/kg)  u   v
//      0   100000    300    0.016      0   5
//   1000    89000    294    0.012      5   5
//   2000    79000    288    0.008     10   5
//   3000    70000    282    0.005     15   5
//   4000    61500    276    0.003     20   5
//
// with CAPE 2000 J/kg, LFC 1000 m, EL 4000 m.
//   Moist static energy 9.81 z + 1005 T + 2501000 q:
//     341516, 335292, 329068, 325345, 324123 J/kg; their running height
//     means 341516, 338404, 335292, 332596.833, 330631.125.
//   Saturation over liquid e_l(T) = 3532.2074, 2463.0821, 1688.3389, 1136.3000,
//     749.9627 Pa; r* = εd e/(p - e), q* = r*/(1 + r*); saturated energy
//     357188.907, 348785.163, 342575.049, 338246.955, 335677.049 J/kg.
//   Integrand -9.81/(1005 T) (mean - saturated): 0.509954, 0.344669, 0.246845,
//     0.195574, 0.178457.
//   From the LFC to the EL themselves (here on levels 1 and 4): NCAPE =
//     500 (I1 + I2) + 500 (I2 + I3) + 500 (I3 + I4) = 703.982 J/kg. (The sum
//     once stopped a layer short of the level nearest the EL, 516.966.)
//   Inflow (0-1000 m): (|(-10, 5)| + |(-5, 5)|)/2 = (11.18034 + 7.07107)/2 = 9.125704 m/s.
//   ψ = 136.43741124065926/(1.6133333333333335 · 4000) = 0.02114216.
//   v² = 83.27847, a = 4ψ/v² = 1.015492e-3, b = 2ψ NCAPE/v² = 0.3574441,
//   ECAPE = (-1 - ψ - b)/a + sqrt((1 + ψ + b)² + 8ψ/v² (CAPE - ψ NCAPE))/a
//         = 1040.907 J/kg, below (CAPE - ψ NCAPE)/(1 + ψ) = 1944.02 J/kg.
//   (The inflow's kinetic energy v²/2 = 41.64 J/kg is no longer added.)
TEST(EcapeClosedForm, DocumentedColumnByHand) {
    const std::vector<double> z = {0, 1000, 2000, 3000, 4000}, p = {100000, 89000, 79000, 70000, 61500},
                              t = {300, 294, 288, 282, 276}, q = {0.016, 0.012, 0.008, 0.005, 0.003},
                              u = {0, 5, 10, 15, 20}, v = {5, 5, 5, 5, 5};
    EcapeParcelOptions o;
    o.storm_u_ms = 10.0;
    o.storm_v_ms = 0.0;
    const EcapeNcapeTerms r = calc_ecape_ncape_from_reference(z, p, t, q, 2000.0, 1000.0, 4000.0, u, v, o);
    EXPECT_NEAR(r.ncape_jkg, 703.982, 2e-3);
    EXPECT_NEAR(r.inflow_speed_ms, 9.125704, 1e-6);
    EXPECT_NEAR(r.psi, 0.02114216, 1e-8);
    EXPECT_NEAR(r.ecape_jkg, 1040.907, 2e-3);
    EXPECT_EQ(r.cape_jkg, 2000.0);
    EXPECT_EQ(r.lfc_m, 1000.0);
    EXPECT_EQ(r.el_m, 4000.0);
    // ψ takes the EL's height above the first level: the column 1500 m
    // higher gives the same terms.
    std::vector<double> raised = z;
    for (double& x : raised) x += 1500.0;
    const EcapeNcapeTerms high = calc_ecape_ncape_from_reference(raised, p, t, q, 2000.0, 2500.0, 5500.0, u, v, o);
    EXPECT_NEAR(high.psi, r.psi, 1e-15);
    EXPECT_NEAR(high.ncape_jkg, r.ncape_jkg, 1e-9);
    EXPECT_NEAR(high.ecape_jkg, r.ecape_jkg, 1e-9);

    // An EL between levels ends the integral there, the integrand linear in
    // height: 500 (I1 + I2) + 200 (I2 + I(2400 m)) = 390.393 (it was 0 when the
    // levels nearest the LFC and the EL were adjacent); a level inserted on
    // that line changes nothing. EL not above the LFC, or no EL: none, and
    // without an EL no ECAPE.
    EXPECT_NEAR(calc_ecape_ncape_from_reference(z, p, t, q, 2000.0, 1000.0, 2400.0, u, v, o).ncape_jkg, 390.393, 2e-3);
    // The LFC and the EL inside one layer (1200 and 1800 m, no level between
    // them): the trapezoid of the integrand at the two ends, 600 (I1 + I2)/2 =
    // 177.454.
    EXPECT_NEAR(calc_ecape_ncape_from_reference(z, p, t, q, 2000.0, 1200.0, 1800.0, u, v, o).ncape_jkg, 177.454, 2e-3);
    {
        std::vector<double> zi = z, pi = p, ti = t, qi = q, ui = u, vi = v;
        const double f = 0.3;  // a level 300 m above 2 km, on the line between the levels
        const auto mid = [f](const std::vector<double>& x) { return x[2] + f * (x[3] - x[2]); };
        for (auto* x : {&zi, &pi, &ti, &qi, &ui, &vi}) x->insert(x->begin() + 3, mid(*x));
        const double without = calc_ecape_ncape_from_reference(z, p, t, q, 2000.0, 1000.0, 3700.0, u, v, o).ncape_jkg;
        const double with = calc_ecape_ncape_from_reference(zi, pi, ti, qi, 2000.0, 1000.0, 3700.0, ui, vi, o).ncape_jkg;
        EXPECT_GT(without, 500.0);
        // The integrand is no straight line in the level's values (its
        // saturation is exponential in the temperature), only close to one:
        // within 0.5 %, where a level once added or dropped a whole layer.
        EXPECT_NEAR(with, without, 5e-3 * without);
    }
    EXPECT_EQ(calc_ecape_ncape_from_reference(z, p, t, q, 2000.0, 3000.0, 2000.0, u, v, o).ncape_jkg, 0.0);
    const EcapeNcapeTerms no_el = calc_ecape_ncape_from_reference(z, p, t, q, 2000.0, 1000.0, std::nullopt, u, v, o);
    EXPECT_EQ(no_el.ecape_jkg, 0.0);
    EXPECT_EQ(no_el.psi, 0.0);
    // No inflow relative to the storm: no ECAPE.
    o.storm_u_ms = 0.0;
    o.storm_v_ms = 5.0;
    o.inflow_top_m = 0.0;
    EXPECT_EQ(calc_ecape_ncape_from_reference(z, p, t, q, 2000.0, 1000.0, 4000.0, u, v, o).ecape_jkg, 0.0);
}

// The lift reads the environment with a position that moves up with the
// parcel; what it reads must be what a search from the ground finds, at
// every level of a long lift.
TEST(EcapeLift, MovingPositionReadsWhatASearchFinds) {
    // Uneven levels: some closer together than a lift step, some many steps
    // apart.
    Sounding s;
    double z = 0.0;
    for (int k = 0; k < 400; ++k) {
        s.z.push_back(z);
        s.p.push_back(100000.0 * std::exp(-z / 8000.0));
        s.t.push_back(300.0 - 0.0065 * std::min(z, 11000.0) + 2.0 * std::sin(0.37 * k));
        s.td.push_back(s.t.back() - 3.0 - 0.001 * z);
        s.u.push_back(0.0);
        s.v.push_back(0.0);
        z += (k % 7 == 0) ? 260.0 : (k % 3 == 0 ? 3.0 : 37.0);
    }
    const std::vector<double> q = s.humidity();
    for (const double start : {0.0, 1234.5}) {
        const ParcelProfile prof =
            parcel_profile_from(s.z, s.p, s.t, q, 2e-4, 0.0, 0.0, start, 0, true, false, false, start > 0.0);
        const std::size_t n = prof.height_m.size();
        ASSERT_GT(n, 500u);
        for (std::size_t k = 0; k + 1 < n; ++k) {
            const double te = interp_profile_at_height(s.z, s.t, prof.height_m[k]);
            ASSERT_EQ(prof.pressure_pa[k + 1], prof.pressure_pa[k] * std::exp(-20.0 / (te * 8.314 / 0.28449))) << k;
        }
        // The last level is the first past the top pressure.
        EXPECT_LT(prof.pressure_pa[n - 1], s.p.back());
        EXPECT_GE(prof.pressure_pa[n - 2], s.p.back());
    }
    // The buoyancy the lift records is what the summary recomputes with a
    // search at every level: the same CAPE, CIN, LFC and EL.
    EcapeParcelOptions o;
    o.entrainment_rate = 1e-4;
    const auto r = s.parcel(o);
    ASSERT_TRUE(r.has_value());
    const ParcelProfile& prof = r->parcel_profile;
    const CapeCinLfcEl again =
        summarize_parcel_profile(prof.height_m, prof.pressure_pa, prof.temperature_k, prof.qv_kgkg, prof.qt_kgkg, s.z,
                                 s.t, q);
    EXPECT_EQ(again.cape_jkg, r->cape_jkg);
    EXPECT_EQ(again.cin_jkg, r->cin_jkg);
    EXPECT_EQ(again.lfc_m, r->lfc_m);
    EXPECT_EQ(again.el_m, r->el_m);
}

TEST(EcapeLift, StopsAt20001Levels) {
    // A top pressure so low that the lift would climb far past 400 km.
    const std::vector<double> z = {0, 1000, 2000}, p = {100000, 90000, 1e-20}, t = {290, 285, 280},
                              q = {0.005, 0.004, 0.0};
    const ParcelProfile prof = parcel_profile_from(z, p, t, q, 0.0, 0.0, 0.0, 0.0, 0, true, false, false, false);
    EXPECT_EQ(prof.height_m.size(), 20001u);
    EXPECT_EQ(prof.height_m.back(), 400000.0);
    EXPECT_GT(prof.pressure_pa.back(), 1e-20);
}

// The ascent's physics, by its limits: dry ascent below the condensation
// level (vapour kept, the dry adiabatic lapse rate near -g/cp), condensate
// removed (pseudoadiabatic) or kept (reversible) above it.
TEST(EcapeLift, DryAndSaturatedAscent) {
    const Sounding s = convective();
    const std::vector<double> q = s.humidity();
    for (const bool pseudo : {true, false}) {
        const ParcelProfile prof =
            parcel_profile_from(s.z, s.p, s.t, q, 0.0, 0.0, 0.0, 0.0, 0, pseudo, false, false, false);
        // The step in which the parcel saturates is dry only up to its
        // saturation point, saturated above it: its lapse rate lies between
        // the two (and a reversible parcel just saturated keeps all its
        // water as vapour for a step or two).
        std::size_t k = 1, saturating = 0;
        for (; prof.qv_kgkg[k] == q[0]; ++k) {
            const double lapse = (prof.temperature_k[k] - prof.temperature_k[k - 1]) / 20.0;
            if (saturating == 0 && std::fabs(lapse + 9.81 / 1005.0) <= 2e-4) continue;
            ++saturating;
            EXPECT_GT(lapse, -9.81 / 1005.0 - 2e-4) << k;
            EXPECT_LT(lapse, -2e-3) << k;
        }
        EXPECT_LE(saturating, 3u);
        // The condensation level of this parcel lies between 500 and 1500 m.
        EXPECT_GT(prof.height_m[k], 500.0);
        EXPECT_LT(prof.height_m[k], 1500.0);
        for (; k < prof.height_m.size(); ++k) {
            if (pseudo) {
                ASSERT_EQ(prof.qt_kgkg[k], prof.qv_kgkg[k]) << k;
            } else {
                ASSERT_EQ(prof.qt_kgkg[k], q[0]) << k;
                ASSERT_LE(prof.qv_kgkg[k], prof.qt_kgkg[k]) << k;
            }
        }
    }
}

// The saturated lapse rate without entrainment against the textbook moist
// adiabat Γ = g (1 + Lv r/(Rd T)) / (cpd + Lv² r ε/(Rd T²)) above freezing.
TEST(EcapeLift, SaturatedLapseRateNearTheMoistAdiabat) {
    for (const auto& [p, t] : {std::pair{100000.0, 300.0}, {90000.0, 290.0}, {70000.0, 280.0}}) {
        const double e = 611.2 * std::exp(17.67 * (t - 273.15) / (t - 29.65));
        const double r = 0.622 * e / (p - e), lv = 2.501e6 - 2320.0 * (t - 273.15);
        const double textbook = -9.81 * (1 + lv * r / (287.04 * t)) / (1005.0 + lv * lv * r * 0.622 / (287.04 * t * t));
        const double qt = r / (1 + r);
        const double lapse = saturated_adiabatic_lapse_rate(true, t, qt, p, t, qt, 0.0, 0.0, 0.0);
        EXPECT_NEAR(lapse, textbook, 0.06 * std::fabs(textbook)) << p << " Pa, " << t << " K";
        // Entraining cooler, drier air steepens the lapse rate.
        EXPECT_LT(saturated_adiabatic_lapse_rate(false, t, qt, p, t - 3.0, 0.5 * qt, 1e-3, 0.0, 0.0), lapse);
    }
}

// Several parcels of several soundings lifted together give what each gives
// alone, whatever its neighbours.
TEST(EcapeSoundings, ParcelsTogetherEqualParcelsAlone) {
    const Sounding a = convective(298.0, 250.0), b = convective(302.0, 100.0, 14000.0), c = capped();
    auto sa = EcapeSounding::make(a.z, a.p, a.t, a.td, a.u, a.v);
    auto sb = EcapeSounding::make(b.z, b.p, b.t, b.td, b.u, b.v);
    auto sc = EcapeSounding::make(c.z, c.p, c.t, c.td, c.u, c.v);
    ASSERT_TRUE(sa && sb && sc);
    std::vector<EcapeParcelOptions> options;
    for (const std::uint8_t type : {0, 2, 1, 9}) {
        for (const std::optional<double> rate : {std::optional<double>(), std::optional<double>(2e-4)}) {
            EcapeParcelOptions o = of_type(type);
            o.entrainment_rate = rate;
            o.pseudoadiabatic = rate.has_value();
            options.push_back(o);
        }
    }
    std::vector<EcapeJob> jobs;
    std::vector<const Sounding*> of;
    for (const EcapeParcelOptions& o : options) {
        for (auto [s, lists] : {std::pair{&*sa, &a}, {&*sb, &b}, {&*sc, &c}}) {
            jobs.push_back({s, &o});
            of.push_back(lists);
        }
    }
    std::vector<Result<EcapeParcelResult, EcapeError>> together(jobs.size());
    EcapeSounding::run(jobs, together);
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const auto alone = of[i]->parcel(*jobs[i].options);
        ASSERT_EQ(alone.has_value(), together[i].has_value()) << i;
        if (!alone) {
            EXPECT_EQ(alone.error(), together[i].error());
            continue;
        }
        SCOPED_TRACE(i);
        expect_same(*together[i], *alone);
    }
    // A sounding can be replaced in place.
    ASSERT_TRUE(sa->load(b.z, b.p, b.t, b.td, b.u, b.v));
    expect_same(*sa->parcel(options[0]), *b.parcel(options[0]));
    EXPECT_EQ(sa->load(b.z, b.p, b.t, b.td, b.u, {}).error(), EcapeError::LengthMismatch);
}

// On a processor with AVX2 the lanes run in 256-bit vectors with fused
// multiply-adds; the baseline vectors must give the same answers to
// rounding.
TEST(EcapeSoundings, BaselineAndWideLanesAgree) {
    namespace simd = kelvane_math::thermo::simd;
    for (const double theta0 : {297.0, 301.0}) {
        const Sounding s = convective(theta0, 250.0);
        for (const std::uint8_t type : {0, 1, 2}) {
            simd::baseline_only() = true;
            const auto base = s.parcel(of_type(type));
            simd::baseline_only() = false;
            const auto wide = s.parcel(of_type(type));
            ASSERT_TRUE(base && wide);
            EXPECT_NEAR(base->ecape_jkg, wide->ecape_jkg, 1e-6 * wide->ecape_jkg);
            EXPECT_NEAR(base->cape_jkg, wide->cape_jkg, 1e-6 * wide->cape_jkg);
            EXPECT_NEAR(base->cin_jkg, wide->cin_jkg, 1e-6);
            EXPECT_EQ(base->el_m, wide->el_m);
        }
    }
}
