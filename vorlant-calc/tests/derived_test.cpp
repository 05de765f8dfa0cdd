#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "corvane/calc/atmo.hpp"
#include "kelvane_math/composite.hpp"
#include "kelvane_math/thermo.hpp"
#include "support/soundings.hpp"
#include "vorlant_calc/derived.hpp"

using namespace vorlant_calc;
namespace thermo = kelvane_math::thermo;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Level-major volumes of nx points from per-point columns (ground up).
struct Columns {
    std::size_t nx = 0, nz = 0;
    std::vector<double> p, t, q, h, u, v, psfc, t2, q2, u10, v10;

    void add(const test_soundings::Sounding& s) {
        psfc.push_back(s.p_pa[0]);
        t2.push_back(s.t_k[0]);
        q2.push_back(s.q_kgkg[0]);
        u10.push_back(0);
        v10.push_back(0);
        levels.push_back(s);
        ++nx;
    }
    void build() {
        nz = levels[0].size() - 1;
        for (auto* a : {&p, &t, &q, &h, &u, &v}) a->assign(nx * nz, 0.0);
        for (std::size_t n = 0; n < nx; ++n)
            for (std::size_t k = 0; k < nz; ++k) {
                p[k * nx + n] = levels[n].p_pa[k + 1];
                t[k * nx + n] = levels[n].t_k[k + 1] - 273.15;
                q[k * nx + n] = levels[n].q_kgkg[k + 1];
                h[k * nx + n] = levels[n].z_m[k + 1];
            }
    }
    VolumeInputs volume() const { return {p, t, q, h, u, v, nz}; }
    SurfaceInputs surface() const { return {psfc, t2, q2, u10, v10}; }

    std::vector<test_soundings::Sounding> levels;
};

// The mixing ratio that gives relative humidity rh at (p, T), found by
// bisection through the surface state itself.
double q_for_rh(double p_pa, double t_k, double rh) {
    double lo = 0.0, hi = 0.1;
    for (int i = 0; i < 80; ++i) {
        const double mid = 0.5 * (lo + hi);
        const std::vector<double> ps{p_pa}, ts{t_k}, qs{mid}, zero{0.0};
        const double got = derived::compute_surface_thermo_state(1, 1, {ps, ts, qs, zero, zero})
                               .value()
                               .relative_humidity_pct[0];
        (got < rh ? lo : hi) = mid;
    }
    return 0.5 * (lo + hi);
}

double f_to_c(double f) { return (f - 32.0) * 5.0 / 9.0; }
double c_to_f(double c) { return c * 9.0 / 5.0 + 32.0; }

}  // namespace

TEST(ColumnFields, DcapeAndLiftedIndexOfTheSurfaceFirstColumn) {
    Columns c;
    for (double theta0 : {296.0, 300.0, 303.0}) c.add(test_soundings::weisman_klemp(14000.0, 250.0, theta0));
    c.build();
    const auto dcape = derived::compute_dcape(c.nx, 1, c.volume(), c.surface()).value();
    const auto li = derived::compute_lifted_index(c.nx, 1, c.volume(), c.surface()).value();
    for (std::size_t n = 0; n < c.nx; ++n) {
        const auto p = derived::column_with_surface_hpa(c.p, c.psfc, c.nx, c.nz, n);
        std::vector<double> t = {c.t2[n] - 273.15}, td = {kelvane_math::composite::dewpoint_from_mixing_ratio(
                                                          p[0], c.q2[n], 0.0)};
        const auto tc = derived::column(c.t, c.nx, c.nz, n);
        const auto qc = derived::column(c.q, c.nx, c.nz, n);
        for (std::size_t k = 0; k < c.nz; ++k) {
            t.push_back(tc[k]);
            td.push_back(kelvane_math::composite::dewpoint_from_mixing_ratio(p[k + 1], qc[k], 0.0));
        }
        EXPECT_EQ(dcape[n], thermo::downdraft_cape(p, t, td)) << n;
        EXPECT_GT(dcape[n], 100.0) << n;
        EXPECT_EQ(li[n], thermo::lifted_index(p, t, td)) << n;
    }

    // Unusable columns: a missing value (DCAPE), a surface above 500 hPa or a
    // top below it (lifted index).
    Columns bad = c;
    bad.t[1 * bad.nx + 0] = kNaN;
    bad.psfc[1] = 49000.0;
    for (std::size_t k = 0; k < bad.nz; ++k) bad.p[k * bad.nx + 2] = 90000.0 - 100.0 * static_cast<double>(k);
    const auto bad_dcape = derived::compute_dcape(bad.nx, 1, bad.volume(), bad.surface()).value();
    const auto bad_li = derived::compute_lifted_index(bad.nx, 1, bad.volume(), bad.surface()).value();
    EXPECT_TRUE(std::isnan(bad_dcape[0]));
    EXPECT_TRUE(std::isnan(bad_li[1]));
    EXPECT_TRUE(std::isnan(bad_li[2]));
    EXPECT_FALSE(std::isnan(bad_li[0]));  // a NaN aloft does not hide the 500 hPa bracket
}

TEST(ColumnFields, DcapeOfManyColumnsEqualsEachColumnAlone) {
    // More columns than one batch of descents, with unusable ones spread
    // among them: every point keeps its own column's value (or NaN), on one
    // thread (one task: whole batches) and on all of them.
    Columns c;
    for (int m = 0; m < 150; ++m) {
        c.add(test_soundings::weisman_klemp(11000.0 + 40.0 * (m % 50), 250.0, 295.0 + 0.06 * m));
    }
    c.build();
    for (std::size_t n = 7; n < c.nx; n += 23) c.q[(n % c.nz) * c.nx + n] = kNaN;
    std::vector<double> expected(c.nx);
    for (std::size_t n = 0; n < c.nx; ++n) {
        const auto p = derived::column_with_surface_hpa(c.p, c.psfc, c.nx, c.nz, n);
        std::vector<double> t = {c.t2[n] - 273.15}, td = {kelvane_math::composite::dewpoint_from_mixing_ratio(
                                                          p[0], c.q2[n], 0.0)};
        for (std::size_t k = 0; k < c.nz; ++k) {
            t.push_back(c.t[k * c.nx + n]);
            td.push_back(kelvane_math::composite::dewpoint_from_mixing_ratio(p[k + 1], c.q[k * c.nx + n], 0.0));
        }
        expected[n] = thermo::downdraft_cape(p, t, td);
    }
    // Of the seven missing values, those within the descent's reach (500
    // hPa of the ground) leave their columns missing.
    const auto missing = std::count_if(expected.begin(), expected.end(), [](double x) { return std::isnan(x); });
    EXPECT_GT(missing, 0);
    EXPECT_LT(missing, 7);
    for (int threads : {1, 0}) {
        std::vector<double> dcape;
        const auto run = [&] { dcape = derived::compute_dcape(c.nx, 1, c.volume(), c.surface()).value(); };
        if (threads == 1) {
            tbb::task_arena(1).execute(run);
        } else {
            run();
        }
        for (std::size_t n = 0; n < c.nx; ++n) {
            if (std::isnan(expected[n])) {
                EXPECT_TRUE(std::isnan(dcape[n])) << n;
            } else {
                EXPECT_EQ(dcape[n], expected[n]) << n << " on " << threads;
            }
        }
    }
}

TEST(ColumnFields, ThePoolGivesWhatOneThreadGives) {
    // Each column's scratch belongs to its task: thousands of distinct
    // columns over every thread give, bit for bit, what one thread gives.
    Columns c;
    for (int m = 0; m < 40; ++m) c.add(test_soundings::weisman_klemp(11000.0 + 100.0 * m, 250.0, 295.0 + 0.2 * m));
    const std::size_t kinds = c.nx;
    for (std::size_t n = kinds; n < 4000; ++n) {
        test_soundings::Sounding s = c.levels[n % kinds];
        for (double& t : s.t_k) t += 1e-3 * static_cast<double>(n);
        s.q_kgkg[0] *= 1.0 - 1e-4 * static_cast<double>(n % 97);
        c.add(s);
        c.u10.back() = 0.001 * static_cast<double>(n);
    }
    c.build();
    const auto all = [&] {
        const VolumeInputs v = c.volume();
        const SurfaceInputs s = c.surface();
        const auto st = derived::compute_surface_thermo_state(c.nx, 1, s).value();
        return std::vector<std::vector<double>>{derived::compute_dcape(c.nx, 1, v, s).value(),
                                                derived::compute_lifted_index(c.nx, 1, v, s).value(),
                                                derived::compute_lapse_rate_0_3km(c.nx, 1, v, s).value(),
                                                derived::compute_lapse_rate_700_500(c.nx, 1, v, s).value(),
                                                derived::compute_2m_apparent_temperature(c.nx, 1, s).value(),
                                                st.theta_e_k,
                                                st.wet_bulb_c,
                                                st.fire_weather_index,
                                                st.heat_index_c};
    };
    std::vector<std::vector<double>> one;
    tbb::task_arena(1).execute([&] { one = all(); });
    const auto pool = all();
    for (std::size_t f = 0; f < one.size(); ++f) {
        ASSERT_EQ(pool[f].size(), c.nx) << f;
        for (std::size_t n = 0; n < c.nx; ++n) {
            ASSERT_EQ(std::bit_cast<std::uint64_t>(pool[f][n]), std::bit_cast<std::uint64_t>(one[f][n]))
                << "field " << f << " point " << n;
        }
    }
}

TEST(ColumnFields, LapseRates) {
    // 0-3 km: heights [0, levels]; the 3000 m level itself is used; a column
    // topping out below 3 km has none. Points: {1000, 3000} m with 14, 2 °C;
    // {2000, 4000} m with 8, -4 °C; {1000, 2900} m. Dry air: its virtual
    // temperature is its temperature (to the vapour floor's 1e-11 K/km).
    const std::vector<double> h = {1000, 2000, 1000, 3000, 4000, 2900};
    const std::vector<double> t = {14, 8, 14, 2, -4, 2};
    const std::vector<double> p = {90000, 80000, 90000, 70000, 60000, 70000};
    const std::vector<double> zero(6, 0.0), psfc(3, 100000.0), t2(3, 293.15), q2(3, 0.0), zs(3, 0.0);
    const VolumeInputs v{p, t, zero, h, zero, zero, 2};
    const auto lr = derived::compute_lapse_rate_0_3km(3, 1, v, {psfc, t2, q2, zs, zs}).value();
    EXPECT_NEAR(lr[0], 6.0, 1e-9);
    EXPECT_NEAR(lr[1], 6.0, 1e-9);
    EXPECT_TRUE(std::isnan(lr[2]));

    // 700-500 hPa on the ICAO standard atmosphere (6.5 K/km, dry), levels
    // every 250 m, stored in either order; identical heights have no lapse rate.
    std::vector<double> sp, st, sh;
    for (double z = 0; z <= 9000; z += 250) {
        sh.push_back(z);
        st.push_back(15.0 - 6.5 * z / 1000.0);
        sp.push_back(101325.0 * std::pow(1.0 - 2.25577e-5 * z, 5.25588));
    }
    const std::size_t nz = sh.size();
    std::vector<double> P(2 * nz), T(2 * nz), H(2 * nz), Q(2 * nz, 0.0);
    for (std::size_t k = 0; k < nz; ++k) {
        P[2 * k] = sp[k];
        T[2 * k] = st[k];
        H[2 * k] = sh[k];
        P[2 * k + 1] = sp[nz - 1 - k];
        T[2 * k + 1] = st[nz - 1 - k];
        H[2 * k + 1] = sh[nz - 1 - k];
    }
    const std::vector<double> sea_level(2, 101325.0), t2_sea(2, 288.15), q0(2, 0.0);
    const SurfaceInputs at_sea_level{sea_level, t2_sea, q0, q0, q0};
    const auto std_lr = derived::compute_lapse_rate_700_500(2, 1, {P, T, Q, H, Q, Q, nz}, at_sea_level).value();
    EXPECT_NEAR(std_lr[0], 6.5, 0.02);
    EXPECT_EQ(std_lr[1], std_lr[0]);
    std::fill(H.begin(), H.end(), 1000.0);
    EXPECT_TRUE(std::isnan(derived::compute_lapse_rate_700_500(2, 1, {P, T, Q, H, Q, Q, nz}, at_sea_level).value()[0]));

    // A moist column whose layers differ: the virtual temperatures and
    // heights of just the levels around 700 and 500 hPa, interpolated in
    // ln p, whether the levels sit on those pressures or between them.
    const std::vector<double> moist_t = {10, 4, -3, -12, -22}, moist_q = {0.008, 0.006, 0.004, 0.002, 0.001},
                              moist_h = {2000, 3000, 4200, 5600, 7200};
    for (const std::vector<double>& levels_hpa :
         {std::vector<double>{800, 700, 600, 500, 400}, std::vector<double>{850, 720, 650, 520, 450}}) {
        std::vector<double> lp, tv;
        for (std::size_t k = 0; k < levels_hpa.size(); ++k) {
            lp.push_back(levels_hpa[k] * 100.0);
            const double td = kelvane_math::composite::dewpoint_from_mixing_ratio(levels_hpa[k], moist_q[k], 0.0);
            tv.push_back(thermo::virtual_temperature_k(moist_t[k], thermo::mixing_ratio_gkg(levels_hpa[k], td) / 1000.0) -
                         273.15);
        }
        const auto at = [&](const std::vector<double>& y, double x) {
            for (std::size_t k = 0; k + 1 < levels_hpa.size(); ++k) {
                if (levels_hpa[k] >= x && x >= levels_hpa[k + 1]) {
                    return y[k] + std::log(x / levels_hpa[k]) / std::log(levels_hpa[k + 1] / levels_hpa[k]) *
                                      (y[k + 1] - y[k]);
                }
            }
            return kNaN;
        };
        const double expected = (at(tv, 700.0) - at(tv, 500.0)) / ((at(moist_h, 500.0) - at(moist_h, 700.0)) / 1000.0);
        const std::vector<double> zero(5, 0.0), bottom(1, levels_hpa[0] * 100.0), t_sfc(1, 290.0), calm(1, 0.0);
        const double got = derived::compute_lapse_rate_700_500(1, 1, {lp, moist_t, moist_q, moist_h, zero, zero, 5},
                                                               {bottom, t_sfc, calm, calm, calm})
                               .value()[0];
        EXPECT_NEAR(got, expected, 1e-9) << levels_hpa[1];
        EXPECT_GT(got, 5.0);
    }
}

TEST(ColumnFields, LapseRateOfALayerBelowTheGroundIsMissing) {
    // 30N 87.5E of the GFS example (python-grib-doc, 2011-01-10 12z f120,
    // read with ecCodes): the surface at 5097 m and 535.757 hPa, the levels
    // below it with heights above ground clamped 1 m apart as the derived
    // volumes give them. 700-500 hPa came out as 35.65 K/km over 0.52 km.
    const std::vector<double> p = {100000, 85000, 70000, 60000, 55000, 50000, 40000};
    const std::vector<double> t = {21.45, 12.65, 2.35, -5.55, -10.05, -15.95, -31.15};
    const std::vector<double> q = {0.0045, 0.0035, 0.0013, 0.0008, 0.0006, 0.0004, 0.0003};
    const std::vector<double> h = {0, 1, 2, 3, 4, 525.04, 2154.28};
    const std::vector<double> zero(7, 0.0), t2 = {261.32, 261.32}, q2 = {0.00064, 0.00064}, uv(2, 0.0);
    // The same column with the ground at 700 hPa has the layer above it.
    const std::vector<double> psfc = {53575.7, 70000.0};
    std::vector<double> P, T, Q, H;
    for (std::size_t k = 0; k < p.size(); ++k) {
        for (int point = 0; point < 2; ++point) {
            P.push_back(p[k]);
            T.push_back(t[k]);
            Q.push_back(q[k]);
            H.push_back(h[k]);
        }
    }
    const std::vector<double> zeros(P.size(), 0.0);
    const auto lr = derived::compute_lapse_rate_700_500(2, 1, {P, T, Q, H, zeros, zeros, p.size()},
                                                        {psfc, t2, q2, uv, uv})
                        .value();
    EXPECT_TRUE(std::isnan(lr[0])) << lr[0];
    EXPECT_TRUE(std::isfinite(lr[1]));
}

TEST(PointFields, EnergyHelicityIndex) {
    const std::vector<double> cape = {2000, 0, kNaN}, srh = {160, 300, 100};
    for (auto* f : {&derived::compute_ehi_01km, &derived::compute_ehi_03km}) {
        const auto ehi = (*f)(3, 1, cape, srh).value();
        EXPECT_DOUBLE_EQ(ehi[0], 2.0);
        EXPECT_EQ(ehi[1], 0.0);
        EXPECT_TRUE(std::isnan(ehi[2]));
    }
}

TEST(SurfaceThermo, HeatIndexAgainstTheNwsTable) {
    // The NWS heat-index chart (°F). The Rothfusz regression reproduces
    // Steadman's table to within 1.3 °F (NWS); the chart predates the humid
    // adjustment, so cells where it applies (RH > 85 %, T <= 87 °F) are left out.
    const double temps[] = {80, 82, 84, 86, 88, 90, 92, 94, 96, 98, 100, 102, 104, 106, 108, 110};
    const std::vector<std::pair<double, std::vector<double>>> chart = {
        {40, {80, 81, 83, 85, 88, 91, 94, 97, 101, 105, 109, 114, 119, 124, 130, 136}},
        {50, {81, 83, 85, 88, 91, 95, 99, 103, 108, 113, 118, 124, 131, 137}},
        {60, {82, 84, 88, 91, 95, 100, 105, 110, 116, 123, 129, 137}},
        {70, {83, 86, 90, 95, 100, 105, 112, 119, 126, 134}},
        {80, {84, 89, 94, 100, 106, 113, 121, 129}},
        {90, {86, 91, 98, 105, 113, 122, 131}},
        {100, {87, 95, 103, 112, 121, 132}},
    };
    for (const auto& [rh, row] : chart) {
        for (std::size_t i = 0; i < row.size(); ++i) {
            if (rh > 85 && temps[i] <= 87) continue;
            const std::vector<double> p{100000.0}, t{f_to_c(temps[i]) + 273.15}, zero{0.0};
            const std::vector<double> q{q_for_rh(p[0], t[0], rh)};
            const auto st = derived::compute_surface_thermo_state(1, 1, {p, t, q, zero, zero}).value();
            ASSERT_NEAR(st.relative_humidity_pct[0], rh, 1e-6);
            EXPECT_NEAR(c_to_f(st.heat_index_c[0]), row[i], 1.3) << temps[i] << " F " << rh << " %";
        }
    }
    // Below 80 °F the averaged simple estimate is returned as it is:
    // (75 + 0.5 (75 + 61 + 1.2 * 7 + 0.094 * 50)) / 2 = 74.775 °F.
    const std::vector<double> p{100000.0}, t{f_to_c(75.0) + 273.15}, zero{0.0};
    const std::vector<double> q{q_for_rh(p[0], t[0], 50.0)};
    EXPECT_NEAR(c_to_f(derived::compute_surface_thermo_state(1, 1, {p, t, q, zero, zero})->heat_index_c[0]), 74.775,
                1e-6);
}

TEST(SurfaceThermo, WindChillAgainstTheNwsTableAndAtEveryTemperature) {
    // The NWS wind-chill chart (°F, wind in mph). It shows whole degrees of
    // the imperial form of the formula; the metric form differs from it by
    // less than 0.1 °F.
    const double temps[] = {40, 35, 30, 25, 20, 15, 10, 5, 0, -5, -10, -15, -20, -25, -30, -35, -40, -45};
    const std::vector<std::pair<double, std::vector<double>>> chart = {
        {5, {36, 31, 25, 19, 13, 7, 1, -5, -11, -16, -22, -28, -34, -40, -46, -52, -57, -63}},
        {15, {32, 25, 19, 13, 6, 0, -7, -13, -19, -26, -32, -39, -45, -51, -58, -64, -71, -77}},
        {30, {28, 22, 15, 8, 1, -5, -12, -19, -26, -33, -39, -46, -53, -60, -67, -73, -80, -87}},
        {60, {25, 17, 10, 3, -4, -11, -19, -26, -33, -40, -48, -55, -62, -69, -76, -84, -91, -98}},
    };
    std::vector<double> t, u;
    std::vector<double> expected;
    for (const auto& [mph, row] : chart) {
        for (std::size_t i = 0; i < row.size(); ++i) {
            t.push_back(f_to_c(temps[i]) + 273.15);
            u.push_back(mph / 2.2369362920544);
            expected.push_back(row[i]);
        }
    }
    // A warm point too: the grid is filled everywhere.
    t.push_back(303.15);
    u.push_back(5.0);
    const std::size_t n = t.size();
    const std::vector<double> p(n, 100000.0), q(n, 0.001), v(n, 0.0);
    const auto st = derived::compute_surface_thermo_state(n, 1, {p, t, q, u, v}).value();
    for (std::size_t i = 0; i + 1 < n; ++i) EXPECT_NEAR(c_to_f(st.wind_chill_c[i]), expected[i], 0.6) << i;
    const double w = std::pow(18.0, 0.16);
    EXPECT_NEAR(st.wind_chill_c[n - 1], 13.12 + 0.6215 * 30 - 11.37 * w + 0.3965 * 30 * w, 1e-9);
}

TEST(SurfaceThermo, StateFieldsAndTheirSubsets) {
    // Points: warm and humid; hot, dry and windy; cold and saturated; no
    // moisture at all.
    const std::vector<double> p = {100000, 90000, 101000, 95000};
    const std::vector<double> t = {303.15, 313.15, 268.15, 288.15};
    const std::vector<double> q = {0.018, 0.002, 0.0025, 0.0};
    const std::vector<double> u = {2, 12, 5, 3}, v = {0, 5, 0, 4};
    const SurfaceInputs s{p, t, q, u, v};
    const auto st = derived::compute_surface_thermo_state(4, 1, s).value();
    for (std::size_t i = 0; i < 4; ++i) {
        const double tc = t[i] - 273.15, td = st.dewpoint_c[i], phpa = p[i] / 100.0;
        EXPECT_LE(td, tc + 0.5) << i;
        EXPECT_EQ(st.wet_bulb_c[i], thermo::wet_bulb_temperature(phpa, tc, td));
        EXPECT_GE(st.dewpoint_depression_c[i], 0.0);
        EXPECT_GE(st.vapor_pressure_deficit_hpa[i], 0.0);
        EXPECT_GE(st.fire_weather_index[i], 0.0);
        EXPECT_LE(st.fire_weather_index[i], 100.0);
        const double wind = std::hypot(u[i], v[i]);
        EXPECT_EQ(st.apparent_temperature_c[i],
                  corvane::calc::atmo::apparent_temperature(tc, st.relative_humidity_pct[i], wind));
        if (q[i] > 0.0) {
            // θe against Bolton (1980) eq. 43, with his vapour pressure of the dewpoint.
            const double e = 6.112 * std::exp(17.67 * td / (td + 243.5));
            const double r = 0.622 * e / (phpa - e);
            const double tk = t[i], tdk = td + 273.15;
            const double tl = 1.0 / (1.0 / (tdk - 56.0) + std::log(tk / tdk) / 800.0) + 56.0;
            const double bolton = tk * std::pow(1000.0 / phpa, 0.2854 * (1.0 - 0.28 * r)) *
                                  std::exp((3.376 / tl - 0.00254) * r * 1000.0 * (1.0 + 0.81 * r));
            EXPECT_NEAR(st.theta_e_k[i], bolton, 0.2) << i;
        }
    }
    // No moisture: a dewpoint near -142 °C (vapour pressure floored at
    // 1e-10 hPa), relative humidity near 0, every field finite.
    EXPECT_LT(st.dewpoint_c[3], -140.0);
    EXPECT_LT(st.relative_humidity_pct[3], 1e-6);
    EXPECT_TRUE(std::isfinite(st.theta_e_k[3]) && std::isfinite(st.wet_bulb_c[3]) &&
                std::isfinite(st.fire_weather_index[3]));
    // Hot, dry and windy burns; warm, humid and calm does not.
    EXPECT_GT(st.fire_weather_index[1], 60.0);
    EXPECT_LT(st.fire_weather_index[0], 20.0);

    const auto nine = derived::compute_surface_thermo(4, 1, s).value();
    EXPECT_EQ(nine.dewpoint_c, st.dewpoint_c);
    EXPECT_EQ(nine.relative_humidity_pct, st.relative_humidity_pct);
    EXPECT_EQ(nine.theta_e_k, st.theta_e_k);
    EXPECT_EQ(nine.wet_bulb_c, st.wet_bulb_c);
    EXPECT_EQ(nine.dewpoint_depression_c, st.dewpoint_depression_c);
    EXPECT_EQ(nine.vapor_pressure_deficit_hpa, st.vapor_pressure_deficit_hpa);
    EXPECT_EQ(nine.fire_weather_index, st.fire_weather_index);
    EXPECT_EQ(nine.heat_index_c, st.heat_index_c);
    EXPECT_EQ(nine.wind_chill_c, st.wind_chill_c);
    EXPECT_EQ(derived::compute_2m_apparent_temperature(4, 1, s).value(), st.apparent_temperature_c);
}

TEST(WindFields, ShearHelicityAndAdvectionGoThroughTheKernels) {
    // Straight westerly shear of 5 m/s per km over two points, the second in
    // the southern hemisphere, from a calm 10 m wind up; one pressure per
    // level.
    std::vector<double> u, v, h, p;
    const std::size_t nz = 40;
    for (std::size_t k = 0; k < nz; ++k) {
        p.push_back(97500.0 - 2000.0 * static_cast<double>(k));
        for (int n = 0; n < 2; ++n) {
            const double z = 250.0 * static_cast<double>(k + 1);
            h.push_back(z);
            u.push_back(0.005 * z);
            v.push_back(0.0);
        }
    }
    const std::vector<double> psfc(2, 100000.0), calm10(2, 0.0);
    const WindVolumeInputs w{u, v, h, p, psfc, calm10, calm10, 2, 1, nz};
    const std::vector<double> lat = {35.0, -35.0};
    EXPECT_NEAR(derived::compute_shear_01km(w).value()[0], 0.005 * 1000.0, 1e-12);  // from the ground
    EXPECT_NEAR(derived::compute_shear_06km(w).value()[1], 0.005 * 6000.0, 1e-12);
    // Northern right mover 7.5 a d; southern: the negated left mover, the same here.
    EXPECT_NEAR(derived::compute_srh_01km_hemispheric(w, lat).value()[0], 7.5 * 0.005 * 1000.0, 1e-9);
    EXPECT_NEAR(derived::compute_srh_03km_hemispheric(w, lat).value()[1], 7.5 * 0.005 * 3000.0, 1e-9);

    const std::vector<double> temp = {0, 1, 2, 0, 1, 2}, east(6, -10.0), calm(6, 0.0);
    for (auto* f : {&derived::compute_temperature_advection_700mb, &derived::compute_temperature_advection_850mb}) {
        const auto advection = (*f)({temp, east, calm, 3, 2, 1000.0, 1000.0}).value();
        for (double a : advection) EXPECT_NEAR(a, 0.01, 1e-15);
    }
}
