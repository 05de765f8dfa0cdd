#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "kelvane_math/thermo.hpp"
#include "support/soundings.hpp"

namespace thermo = kelvane_math::thermo;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Saturation vapour pressure over water, Bolton (1980) eq. 10, hPa: an
// independent published fit to check the formulas' coefficients against.
double bolton_es(double t_c) { return 6.112 * std::exp(17.67 * t_c / (t_c + 243.5)); }

// Dewpoint of a temperature and relative humidity by Bolton's fit.
double bolton_dewpoint(double t_c, double rh_pct) {
    const double l = std::log(bolton_es(t_c) * rh_pct / 100.0 / 6.112);
    return 243.5 * l / (17.67 - l);
}

}  // namespace

TEST(SharedFormulas, AgreeWithPublishedFits) {
    for (double t = -30.0; t <= 40.0; t += 5.0) {
        EXPECT_NEAR(thermo::vapor_pressure_hpa(t) / bolton_es(t), 1.0, 0.004) << t;
        EXPECT_NEAR(thermo::saturation_vapor_pressure_hpa(t + 273.15) / bolton_es(t), 1.0, 0.006) << t;
        // Bolton's LCL temperature (eq. 15) from T and Td, against the
        // dewpoint-depression fit.
        const double td = t - 8.0;
        const double tk = t + 273.15, tdk = td + 273.15;
        const double bolton_tl = 1.0 / (1.0 / (tdk - 56.0) + std::log(tk / tdk) / 800.0) + 56.0 - 273.15;
        const thermo::Lcl lcl = thermo::lifting_condensation_level(950.0, t, td);
        EXPECT_NEAR(lcl.temperature_c, bolton_tl, 0.1) << t;
        // The LCL lies on the parcel's dry adiabat.
        EXPECT_NEAR(thermo::potential_temperature_k(lcl.pressure_hpa, lcl.temperature_c),
                    thermo::potential_temperature_k(950.0, t), 1e-9);
    }
    // The triple-point anchor of the moist lapse rate's vapour pressure.
    EXPECT_NEAR(thermo::saturation_vapor_pressure_hpa(273.16), 6.112, 1e-12);
    EXPECT_DOUBLE_EQ(thermo::potential_temperature_k(1000.0, 20.0), 293.15);
    // Saturation mixing ratio at 1000 hPa and 20 °C: 0.622 e/(p - e) with
    // Bolton's e gives 14.88 g/kg; the enhancement factor adds about 0.5 %.
    EXPECT_NEAR(thermo::mixing_ratio_gkg(1000.0, 20.0), 14.95, 0.02);
    EXPECT_DOUBLE_EQ(thermo::virtual_temperature_k(0.0, 0.01), 273.15 * 1.0061);
    // θe for choosing parcels is the classic θ exp(L r / (cp T_L)), which
    // runs a few K below Bolton's eq. 43 (349.9 K here): with Bolton's T_L
    // and vapour pressure it gives 343.7 K for 1000 hPa, 30 °C, 20 °C.
    EXPECT_NEAR(thermo::theta_e_c(1000.0, 30.0, 20.0) + 273.15, 343.7, 0.3);
}

TEST(Satlift, ReturnsTheParameterAt1000AndTheLclTemperatureAtTheLcl) {
    EXPECT_EQ(thermo::satlift(1000.0, 21.5), 21.5);
    // Beyond 1000 hPa the adiabat goes on warming (it gave its 1000 hPa
    // value for every pressure beyond): 23.21 degC at 1050 hPa by scipy's
    // DOP853 of moist_lapse's equation, which the Wobus fit follows within
    // 0.2 K.
    EXPECT_NEAR(thermo::satlift(1050.0, 21.5), 23.21, 0.2);
    const double parcels[][3] = {{1000.0, 30.0, 22.0}, {950.0, 25.0, 10.0}, {850.0, 12.0, 11.0}, {1000.0, 5.0, -20.0}};
    for (const auto& p : parcels) {
        const thermo::Lcl lcl = thermo::lifting_condensation_level(p[0], p[1], p[2]);
        const double theta_m = thermo::saturated_adiabat_parameter(lcl.temperature_c, lcl.pressure_hpa);
        EXPECT_NEAR(thermo::satlift(lcl.pressure_hpa, theta_m), lcl.temperature_c, 0.01) << p[0] << " " << p[1];
        // Saturated ascent cools less than 9.8 K/km but cools.
        EXPECT_LT(thermo::satlift(lcl.pressure_hpa - 100.0, theta_m), lcl.temperature_c);
    }
}

TEST(MoistLapse, DegenerateListsAndReversibility) {
    EXPECT_TRUE(thermo::moist_lapse({}, 20.0).empty());
    EXPECT_EQ(thermo::moist_lapse(std::vector<double>{850.0}, 12.0), std::vector<double>{12.0});
    const std::vector<double> same = thermo::moist_lapse(std::vector<double>{850.0, 850.0, 700.0, 700.0}, 12.0);
    EXPECT_EQ(same[1], 12.0);
    EXPECT_EQ(same[3], same[2]);
    // Down and back up the same adiabat returns to the start.
    const std::vector<double> there_and_back =
        thermo::moist_lapse(std::vector<double>{1000.0, 500.0, 1000.0}, 24.0);
    EXPECT_NEAR(there_and_back[2], 24.0, 1e-6);
    EXPECT_TRUE(std::isnan(thermo::moist_lapse(std::vector<double>{900.0, kNaN, 800.0}, 10.0)[2]));
}

TEST(WetBulb, LiesBetweenDewpointAndTemperature) {
    // (The comparison with an integrated pseudo-adiabat is in the reference
    // tests.)
    for (const double rh : {10.0, 30.0, 60.0, 90.0}) {
        for (const double t : {0.0, 15.0, 30.0}) {
            const double td = bolton_dewpoint(t, rh);
            const double tw = thermo::wet_bulb_temperature(1000.0, t, td);
            EXPECT_GT(tw, td) << t << " C " << rh << " %";
            EXPECT_LT(tw, t) << t << " C " << rh << " %";
        }
    }
    EXPECT_NEAR(thermo::wet_bulb_temperature(900.0, 15.0, 15.0), 15.0, 0.02);
}

TEST(ProfileLookups, HeightAndEnvironmentAtAPressure) {
    const std::vector<double> p = {1000, 900, 900, 700, 500};
    const std::vector<double> h = {0, 1000, 1100, 3000, 5500};
    struct Case {
        double target, expected;
    };
    const Case cases[] = {
        {1010, 0},     // below the bottom: the bottom height
        {400, 5500},   // above the top: the top height
        {950, 500},    // linear in pressure
        {900, 1000},   // the first bracketing pair wins
        {600, 4250},
    };
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(thermo::get_height_at_pres(p, h, c.target), c.expected) << c.target;
    EXPECT_TRUE(std::isnan(thermo::get_height_at_pres(p, h, kNaN)));
    EXPECT_TRUE(std::isnan(thermo::get_height_at_pres(std::vector<double>{850}, std::vector<double>{0}, 850)));

    const std::vector<double> pe = {1000, 500, 500, 300};
    const std::vector<double> t = {20, -10, -12, -40};
    const std::vector<double> td = {10, -30, -32, -60};
    // Linear in ln p: the geometric mean of the pressures is halfway.
    const thermo::EnvAtPressure mid = thermo::get_env_at_pres(pe, t, td, std::sqrt(1000.0 * 500.0));
    EXPECT_NEAR(mid.temperature_c, 5.0, 1e-9);
    EXPECT_NEAR(mid.dewpoint_c, -10.0, 1e-9);
    EXPECT_EQ(thermo::get_env_at_pres(pe, t, td, 500).temperature_c, -10);
    EXPECT_EQ(thermo::get_env_at_pres(pe, t, td, 200).temperature_c, -40);   // beyond: the last level
    EXPECT_EQ(thermo::get_env_at_pres(pe, t, td, 1100).temperature_c, -40);
}

TEST(ParcelChoices, MixedLayerAndMostUnstable) {
    // A well-mixed layer (constant θ and mixing ratio) mixes to its surface air.
    std::vector<double> p, t, td;
    for (double pp = 1000.0; pp >= 700.0; pp -= 25.0) {
        p.push_back(pp);
        t.push_back(300.0 * std::pow(pp / 1000.0, thermo::kKappa) - 273.15);
        td.push_back(bolton_dewpoint(26.85, 40.0) - 1.2 * (1000.0 - pp) / 100.0);  // constant w, roughly
    }
    const thermo::Parcel ml = thermo::get_mixed_layer_parcel(p, t, td, 100.0);
    EXPECT_EQ(ml.pressure_hpa, 1000.0);
    EXPECT_NEAR(ml.temperature_c, t[0], 1e-9);
    EXPECT_NEAR(ml.dewpoint_c, td[0], 0.3);
    // θ = 300 K at 1000 and 950 hPa, 304 K from 900 hPa: over 100 hPa, by
    // hand, (50 * 300 + 50 * 302) / 100 = 301 K.
    const std::vector<double> p2 = {1000, 950, 900, 800};
    const double theta2[] = {300, 300, 304, 304};
    std::vector<double> t2, td2(4, 5.0);
    for (std::size_t i = 0; i < 4; ++i) t2.push_back(theta2[i] * std::pow(p2[i] / 1000.0, thermo::kKappa) - 273.15);
    EXPECT_NEAR(thermo::get_mixed_layer_parcel(p2, t2, td2, 100.0).temperature_c, 301.0 - 273.15, 1e-9);

    // Most unstable: the highest θe within the search depth, the first on ties.
    const std::vector<double> pm = {1000, 950, 900, 850, 600};
    const std::vector<double> tm = {25, 26, 22, 20, 30};
    const std::vector<double> tdm = {15, 22, 18, 10, 29};
    const thermo::Parcel mu = thermo::get_most_unstable_parcel(pm, tm, tdm, 300.0);
    EXPECT_EQ(mu.pressure_hpa, 950.0);  // 600 hPa has the highest θe but lies beyond the depth
    EXPECT_EQ(mu.temperature_c, 26.0);
    EXPECT_EQ(mu.dewpoint_c, 22.0);
    EXPECT_EQ(thermo::get_most_unstable_parcel(pm, tm, tdm, 400.0).pressure_hpa, 600.0);
    EXPECT_EQ(thermo::most_unstable_level(pm, tm, tdm, 300.0), 1u);
    EXPECT_EQ(thermo::most_unstable_level(pm, tm, tdm, 400.0), 4u);
    // An empty column has no level to name: level 0 and a parcel of NaN
    // (its values were read from beyond the lists).
    const std::vector<double> none;
    EXPECT_EQ(thermo::most_unstable_level(none, none, none, 300.0), 0u);
    EXPECT_TRUE(std::isnan(thermo::get_most_unstable_parcel(none, none, none, 300.0).temperature_c));
}

// The mean of x over [top, p0] from samples every 0.01 hPa, x linear in
// ln p between the levels: a quadrature of its own against the trapezoids
// (linear in p between the levels), from which it parts by 0.02 K over a
// 44 hPa gap between levels.
double sampled_mean(const std::vector<double>& p, const std::vector<double>& x, double depth) {
    const double top = p[0] - depth;
    double sum = 0.0;
    int count = 0;
    for (double q = p[0] - 0.005; q > top; q -= 0.01) {
        std::size_t i = 0;
        while (i + 2 < p.size() && p[i + 1] > q) ++i;
        const double f = (std::log(q) - std::log(p[i])) / (std::log(p[i + 1]) - std::log(p[i]));
        sum += x[i] + f * (x[i + 1] - x[i]);
        ++count;
    }
    return sum / count;
}

TEST(ParcelChoices, MixedLayerWeighsEachLevelByThePressureItSpans) {
    // The levels were averaged by their place in the list: a surface 3 hPa
    // under the 1000 hPa level weighed as much as a 25 hPa layer, and the
    // mixed-layer CAPE of the light maps ran 28 % (at worst 185 %) above
    // the pressure-weighted parcel. A table of surfaces and level spacings.
    struct Case {
        const char* name;
        std::vector<double> p, t, td;
    };
    const Case cases[] = {
        {"surface 3 hPa under 1000", {1003, 1000, 975, 950, 925, 900, 850},
         {28, 24, 22, 20.5, 19, 17.5, 14}, {22, 18, 17, 15, 12, 9, 4}},
        {"surface at 1044 hPa, cold", {1044, 1000, 975, 950, 925, 900}, {-29, -22, -21, -20.5, -21, -22},
         {-29.3, -25, -26, -27, -29, -31}},
        {"surface at 1085 hPa", {1085, 1050, 1000, 975, 950}, {12, 10, 7, 6, 5}, {6, 5, 3, 1, -2}},
        {"high ground, sparse levels", {712, 700, 650, 600}, {18, 17, 12, 8}, {2, 1, -3, -8}},
        {"top on a level", {1000, 950, 900, 850}, {25, 20, 16, 10}, {20, 15, 10, 0}},
    };
    for (const Case& c : cases) {
        std::vector<double> theta, w;
        for (std::size_t i = 0; i < c.p.size(); ++i) {
            theta.push_back(thermo::potential_temperature_k(c.p[i], c.t[i]));
            w.push_back(thermo::mixing_ratio_gkg(c.p[i], c.td[i]));
        }
        const double theta_mean = sampled_mean(c.p, theta, 100.0), w_mean = sampled_mean(c.p, w, 100.0);
        const thermo::Parcel ml = thermo::get_mixed_layer_parcel(c.p, c.t, c.td, 100.0);
        EXPECT_EQ(ml.pressure_hpa, c.p[0]) << c.name;
        EXPECT_NEAR(thermo::potential_temperature_k(ml.pressure_hpa, ml.temperature_c), theta_mean, 0.05) << c.name;
        EXPECT_NEAR(thermo::mixing_ratio_gkg(ml.pressure_hpa, ml.dewpoint_c), w_mean, 0.01 * w_mean) << c.name;
    }
    // A missing value inside the layer leaves no parcel; one above it none missing.
    std::vector<double> p = {1003, 1000, 975, 950, 925, 900, 850}, t = {28, 24, 22, 20.5, 19, 17.5, 14},
                        td = {22, 18, 17, 15, 12, 9, 4};
    td[3] = kNaN;
    EXPECT_TRUE(std::isnan(thermo::get_mixed_layer_parcel(p, t, td, 100.0).temperature_c) ||
                std::isnan(thermo::get_mixed_layer_parcel(p, t, td, 100.0).dewpoint_c));
    td[3] = 15;
    td[6] = kNaN;
    EXPECT_TRUE(std::isfinite(thermo::get_mixed_layer_parcel(p, t, td, 100.0).dewpoint_c));
}

TEST(LiftedIndex, MoistAndDryBranches) {
    const test_soundings::Column wk = test_soundings::column_of(test_soundings::weisman_klemp(16000.0, 250.0));
    std::vector<double> p = {wk.psfc}, t = {wk.tsfc}, td = {wk.tdsfc};
    p.insert(p.end(), wk.p.begin(), wk.p.end());
    t.insert(t.end(), wk.t.begin(), wk.t.end());
    td.insert(td.end(), wk.td.begin(), wk.td.end());
    // A moist surface parcel in a sounding of 1900 J/kg is buoyant at 500 hPa.
    const double li = thermo::lifted_index(p, t, td);
    EXPECT_LT(li, -4.0);
    EXPECT_GT(li, -10.0);
    // So dry that its LCL lies above 500 hPa: the dry adiabat all the way.
    td[0] = -60.0;
    ASSERT_LE(thermo::lifting_condensation_level(p[0], t[0], td[0]).pressure_hpa, 500.0);
    const double dry_parcel = thermo::potential_temperature_k(p[0], t[0]) * thermo::kHalfToKappa - 273.15;
    EXPECT_NEAR(thermo::lifted_index(p, t, td), thermo::get_env_at_pres(p, t, td, 500.0).temperature_c - dry_parcel,
                1e-9);
}
