#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "kelvane_math/composite.hpp"
#include "kelvane_math/dynamics.hpp"
#include "kelvane_math/parallel.hpp"
#include "kelvane_math/thermo.hpp"
#include "support/soundings.hpp"

namespace composite = kelvane_math::composite;
namespace dynamics = kelvane_math::dynamics;
namespace thermo = kelvane_math::thermo;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool same(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || std::fabs(a - b) <= 1e-12 * std::max(1.0, std::fabs(b));
}

// A grid of model columns: level-major 3-D arrays and the surface, each
// point a variant of the same sounding, the odd points stored top-down.
struct Grid {
    std::size_t nx = 5, ny = 3, nz = 0;
    std::vector<double> p, t, q, h, u, v, psfc, t2, q2, u10, v10;
    std::vector<test_soundings::Sounding> columns;  // ground up, level 0 the surface

    explicit Grid(bool flip_odd) {
        const std::size_t plane = nx * ny;
        for (std::size_t n = 0; n < plane; ++n) {
            auto s = test_soundings::weisman_klemp(16000.0, 400.0, 298.0 + 0.3 * static_cast<double>(n));
            for (std::size_t k = 0; k < s.size(); ++k) s.q_kgkg[k] *= 0.8 + 0.02 * static_cast<double>(n);
            columns.push_back(s);
        }
        nz = columns[0].size() - 1;
        for (auto* a : {&p, &t, &q, &h, &u, &v}) a->resize(plane * nz);
        for (std::size_t n = 0; n < plane; ++n) {
            const auto& s = columns[n];
            psfc.push_back(s.p_pa[0]);
            t2.push_back(s.t_k[0]);
            q2.push_back(s.q_kgkg[0]);
            u10.push_back(3.0 - 0.1 * static_cast<double>(n));
            v10.push_back(-1.0);
            for (std::size_t k = 0; k < nz; ++k) {
                const std::size_t level = (flip_odd && n % 2 == 1) ? nz - 1 - k : k;
                const std::size_t at = level * plane + n;
                const double z = s.z_m[k + 1];
                p[at] = s.p_pa[k + 1];
                t[at] = s.t_k[k + 1] - 273.15;
                q[at] = s.q_kgkg[k + 1];
                h[at] = z;
                // Veering wind, turning faster at the odd points.
                const double turn = (1.0 + 0.1 * static_cast<double>(n)) * z / 4000.0;
                u[at] = 5.0 + 2e-3 * z * std::cos(turn);
                v[at] = 2e-3 * z * std::sin(turn);
            }
        }
    }

    composite::GridColumns ground() const {
        return {{p, true, true}, h, t, q, u, v, psfc, t2, q2, u10, v10, nx * ny, nz};
    }
    // Point n's column as the ground column reads it: the surface, then the
    // stored levels ground up (the sounding's levels all lie above ground).
    struct Winds {
        std::vector<double> h, u, v;
    };
    Winds ground_winds(std::size_t n) const {
        Winds w{{0.0}, {u10[n]}, {v10[n]}};
        const auto uk = composite::extract_column(u, nz, ny, nx, n / nx, n % nx);
        const auto vk = composite::extract_column(v, nz, ny, nx, n / nx, n % nx);
        const auto hk = composite::extract_column(h, nz, ny, nx, n / nx, n % nx);
        const bool flipped = nz > 1 && hk[0] > hk[nz - 1];
        for (std::size_t k = 0; k < nz; ++k) {
            const std::size_t at = flipped ? nz - 1 - k : k;
            w.h.push_back(hk[at]);
            w.u.push_back(uk[at]);
            w.v.push_back(vk[at]);
        }
        return w;
    }
};

}  // namespace

TEST(GridCapeCin, EveryPointEqualsTheColumnKernelWhicheverWayUpItIsStored) {
    const Grid g(true);
    for (const char* kind : {"sb", "ml", "mu"}) {
        const auto grid = composite::compute_cape_cin(g.p, g.t, g.q, g.h, g.psfc, g.t2, g.q2, g.nx, g.ny, g.nz, kind,
                                                      std::nullopt);
        for (std::size_t n = 0; n < g.nx * g.ny; ++n) {
            const test_soundings::Column c = test_soundings::column_of(g.columns[n]);
            const auto r = thermo::cape_cin_core(c.p, c.t, c.td, c.h, c.psfc, c.tsfc, c.tdsfc, 100.0, 300.0,
                                                 std::nullopt, kind);
            EXPECT_TRUE(same(grid.cape_jkg[n], r.cape_jkg)) << kind << " point " << n;
            EXPECT_TRUE(same(grid.cin_jkg[n], r.cin_jkg)) << kind << " point " << n;
            EXPECT_TRUE(same(grid.lcl_m[n], r.lcl_height_m)) << kind << " point " << n;
            EXPECT_TRUE(same(grid.lfc_m[n], r.lfc_height_m)) << kind << " point " << n;
            EXPECT_GT(r.cape_jkg, 100.0) << kind << " point " << n;
        }
    }
}

TEST(GridWinds, TopDownColumnsGiveTheSameShearAndHelicity) {
    const Grid up(false), mixed(true);
    const std::vector<double> lat = {40, -35, 10, -0.0, kNaN, 30, -20, 5, 6, 7, -8, 9, 10, 11, 12};
    EXPECT_EQ(composite::compute_shear(mixed.ground(), 0, 6000), composite::compute_shear(up.ground(), 0, 6000));
    EXPECT_EQ(composite::compute_srh_hemispheric(mixed.ground(), lat, 3000),
              composite::compute_srh_hemispheric(up.ground(), lat, 3000));
}

TEST(GridWinds, SouthernPointsTakeTheNegatedLeftMover) {
    const Grid g(false);
    const std::vector<double> lat = {40,  -35, 10,  -0.0, kNaN, 30, -20, std::numeric_limits<double>::infinity(),
                                     -std::numeric_limits<double>::infinity(), 7, -8, 9, 10, 11, -1e-9};
    const auto srh = composite::compute_srh_hemispheric(g.ground(), lat, 3000);
    for (std::size_t n = 0; n < 15; ++n) {
        const Grid::Winds w = g.ground_winds(n);
        const double right = composite::compute_srh_column_for_motion(w.h, w.u, w.v, false, 3000);
        const double left = composite::compute_srh_column_for_motion(w.h, w.u, w.v, true, 3000);
        ASSERT_GT(std::fabs(right + left), 1.0);  // the curved hodograph tells them apart
        // -0.0, NaN and the infinities count as northern.
        const bool southern = std::isfinite(lat[n]) && lat[n] < 0;
        EXPECT_EQ(srh[n], southern ? -left : right) << "lat " << lat[n];
    }
}

// The ground column of a point: the surface, then only the levels that lie
// above the last one taken, whatever the source stored below the ground or
// in which order.
TEST(GroundColumn, SurfaceFirstThenOnlyLevelsAboveTheLastTaken) {
    using GC = composite::GroundColumn;
    // Isobaric levels 1000 .. 500 hPa over ground at 850 hPa; the levels
    // under the terrain have their heights above ground clamped to 0, 1, 2
    // m and extrapolated temperatures and winds.
    const std::vector<double> levels = {1000, 950, 900, 850, 800, 700, 600, 500};
    const std::vector<double> heights = {0, 1, 2, 3, 480, 1450, 2520, 3720};
    const std::vector<double> temps = {40, 35, 30, 25, 12, 6, -2, -11};
    const std::vector<double> winds = {-30, -20, -10, 0, 5, 10, 15, 20};
    struct Case {
        const char* what;
        double psfc_hpa;
        std::vector<double> p, h;  // as stored (the other lists follow the order)
        bool top_down;
        std::vector<double> want_p, want_h;
    };
    const Case cases[] = {
        {"surface at 850 hPa: the levels at and below it drop out", 850, levels, heights, false,
         {850, 800, 700, 600, 500}, {0, 480, 1450, 2520, 3720}},
        {"the same stored top first", 850, levels, heights, true, {850, 800, 700, 600, 500}, {0, 480, 1450, 2520, 3720}},
        {"surface below every level: all of them", 1013, levels, {20, 450, 900, 1360, 1830, 2830, 3900, 5100}, false,
         {1013, 1000, 950, 900, 850, 800, 700, 600, 500}, {0, 20, 450, 900, 1360, 1830, 2830, 3900, 5100}},
        {"a level whose height does not rise, and a NaN pressure, are skipped", 1013,
         {1000, 950, 900, kNaN, 800, 700, 600, 500}, {20, 450, 450, 1400, 1830, 2830, 3900, 5100}, false,
         {1013, 1000, 950, 800, 700, 600, 500}, {0, 20, 450, 1830, 2830, 3900, 5100}},
        {"surface above the top level: the surface alone", 450, levels, heights, false, {450}, {0}},
    };
    for (const Case& c : cases) {
        const std::size_t nz = c.p.size();
        std::vector<double> p(nz), h(nz), t(nz), q(nz, 0.01), u(nz), v(nz, 1.0);
        for (std::size_t k = 0; k < nz; ++k) {
            const std::size_t at = c.top_down ? nz - 1 - k : k;
            p[at] = c.p[k] * 100.0;
            h[at] = c.h[k];
            t[at] = temps[k];
            u[at] = winds[k];
        }
        const std::vector<double> psfc = {c.psfc_hpa * 100.0}, t2 = {298.15}, q2 = {0.012}, u10 = {2.0}, v10 = {-2.0};
        const composite::GridColumns in{{p, true, true}, h, t, q, u, v, psfc, t2, q2, u10, v10, 1, nz};
        GC col;
        col.load(in, 0, GC::kTemperature | GC::kWind | GC::kDewpoint);
        EXPECT_EQ(col.p, c.want_p) << c.what;
        EXPECT_EQ(col.h, c.want_h) << c.what;
        ASSERT_EQ(col.size(), c.want_p.size()) << c.what;
        EXPECT_DOUBLE_EQ(col.t[0], 25.0) << c.what;
        EXPECT_EQ(col.u[0], 2.0) << c.what;
        EXPECT_EQ(col.v[0], -2.0) << c.what;
        for (std::size_t k = 1; k < col.size(); ++k) {
            // Each taken level keeps its own values.
            const std::size_t stored = static_cast<std::size_t>(
                std::find(c.p.begin(), c.p.end(), col.p[k]) - c.p.begin());
            EXPECT_EQ(col.t[k], temps[stored]) << c.what;
            EXPECT_EQ(col.u[k], winds[stored]) << c.what;
            EXPECT_EQ(col.td[k], composite::dewpoint_from_mixing_ratio(col.p[k], 0.01)) << c.what;
        }
        EXPECT_TRUE(col.q.empty()) << c.what;  // not asked for
        // The same levels from one pressure per level.
        std::vector<double> shared(nz);
        for (std::size_t k = 0; k < nz; ++k) shared[k] = p[k];
        GC from_levels;
        from_levels.load({{shared, false, true}, h, t, q, u, v, psfc, t2, q2, u10, v10, 1, nz}, 0, GC::kWind);
        EXPECT_EQ(from_levels.p, col.p) << c.what;
        EXPECT_EQ(from_levels.u, col.u) << c.what;
    }
}

TEST(Helicity, AnalyticHodographs) {
    std::vector<double> h, u, v;
    for (double z = 0; z <= 9000; z += 50) h.push_back(z);
    // Straight hodograph u = a z: the Bunkers storm lies 7.5 m/s off it, and
    // the helicity of 0..d is exactly 7.5 a d (the left mover: its negative).
    const double a = 0.005;
    for (double z : h) {
        u.push_back(a * z);
        v.push_back(0.0);
    }
    for (double depth : {1000.0, 3000.0}) {
        EXPECT_NEAR(composite::compute_srh_column_for_motion(h, u, v, false, depth), 7.5 * a * depth, 1e-9);
        EXPECT_NEAR(composite::compute_srh_column_for_motion(h, u, v, true, depth), -7.5 * a * depth, 1e-9);
    }
    // A full circle of radius R over 0-6 km: no 0-6 km shear, so the storm
    // moves with the mean wind, the circle's centre, and half the circle
    // (0-3 km) turning counter-clockwise gives -π R².
    const double r = 10.0;
    u.clear();
    v.clear();
    for (double z : h) {
        const double th = 2.0 * std::numbers::pi * std::min(z, 6000.0) / 6000.0;
        u.push_back(r * std::sin(th));
        v.push_back(r * (1.0 - std::cos(th)));
    }
    EXPECT_NEAR(composite::compute_srh_column_for_motion(h, u, v, false, 3000), -std::numbers::pi * r * r, 0.5);
    // Degenerate columns.
    EXPECT_EQ(composite::compute_srh_column_for_motion(std::vector<double>{0}, std::vector<double>{5},
                                                       std::vector<double>{5}, false, 3000),
              0.0);
    const std::vector<double> high = {7000, 8000};
    EXPECT_EQ(composite::compute_srh_column_for_motion(high, high, high, false, 3000), 0.0);
}

TEST(Shear, EndsOfTheLayer) {
    // The 10 m wind at the ground, levels at 0.5..5 km (the top above the
    // highest level uses its wind).
    const std::vector<double> p = {95000, 80000, 55000}, h = {500, 2000, 5000};
    const std::vector<double> u = {2, 10, 20}, v = {0, 3, 4};
    const std::vector<double> psfc = {100000}, u10 = {1}, v10 = {-1};
    const composite::GridColumns in{{p, true, true}, h, {}, {}, u, v, psfc, {}, {}, u10, v10, 1, 3};
    EXPECT_DOUBLE_EQ(composite::compute_shear(in, 0, 6000)[0], std::hypot(19.0, 5.0));
    EXPECT_DOUBLE_EQ(composite::compute_shear(in, 0, 1250)[0], std::hypot(5.0, 2.5));
    EXPECT_DOUBLE_EQ(composite::compute_shear(in, 500, 1250)[0], std::hypot(4.0, 1.5));

    // Without a wind or a level above the ground there is neither shear nor
    // helicity: NaN, not 0.
    const std::vector<double> nan = {kNaN}, low = {40000}, north = {45};
    struct Case {
        const char* what;
        composite::GridColumns in;
    };
    const Case missing[] = {
        {"surface pressure missing", {{p, true, true}, h, {}, {}, u, v, nan, {}, {}, u10, v10, 1, 3}},
        {"10 m wind missing", {{p, true, true}, h, {}, {}, u, v, psfc, {}, {}, u10, nan, 1, 3}},
        {"every level below the ground", {{p, true, true}, h, {}, {}, u, v, low, {}, {}, u10, v10, 1, 3}},
        {"no levels", {{{}, true, true}, {}, {}, {}, {}, {}, psfc, {}, {}, u10, v10, 1, 0}},
    };
    for (const Case& c : missing) {
        EXPECT_TRUE(std::isnan(composite::compute_shear(c.in, 0, 6000)[0])) << c.what;
        EXPECT_TRUE(std::isnan(composite::compute_srh_hemispheric(c.in, north, 1000)[0])) << c.what;
    }
}

TEST(ColumnHelpers, ExtractionAndInterpolationInHeight) {
    // 2 x 3 points, 2 levels: value = 100 k + 10 j + i.
    std::vector<double> f;
    for (int k = 0; k < 2; ++k)
        for (int j = 0; j < 3; ++j)
            for (int i = 0; i < 2; ++i) f.push_back(100 * k + 10 * j + i);
    EXPECT_EQ(composite::extract_column(f, 2, 3, 2, 2, 1), (std::vector<double>{21, 121}));

    const std::vector<double> h = {100, 200, 200, 400};
    const std::vector<double> x = {1, 2, 3, 5};
    struct Case {
        double target, expected;
    };
    for (const Case c : {Case{50, 1}, Case{100, 1}, Case{150, 1.5}, Case{200, 2}, Case{300, 4}, Case{900, 5}}) {
        EXPECT_DOUBLE_EQ(composite::interp_at_height(h, x, c.target), c.expected) << c.target;
    }
    EXPECT_TRUE(std::isnan(composite::interp_at_height({}, {}, 10)));
}

TEST(Gradients, EdgesRowsOfOneAndTwoAndAdvection) {
    // f = x² + 3 y² on a 4 x 3 grid with dx = 2, dy = 5: the second-order
    // formulas are exact for a quadratic, edges included.
    const std::size_t nx = 4, ny = 3;
    std::vector<double> f;
    for (std::size_t j = 0; j < ny; ++j)
        for (std::size_t i = 0; i < nx; ++i) {
            const double x = 2.0 * static_cast<double>(i), y = 5.0 * static_cast<double>(j);
            f.push_back(x * x + 3 * y * y);
        }
    const auto gx = dynamics::gradient_x(f, nx, ny, 2.0);
    const auto gy = dynamics::gradient_y(f, nx, ny, 5.0);
    for (std::size_t j = 0; j < ny; ++j)
        for (std::size_t i = 0; i < nx; ++i) {
            EXPECT_NEAR(gx[j * nx + i], 2.0 * 2.0 * static_cast<double>(i), 1e-12);
            EXPECT_NEAR(gy[j * nx + i], 6.0 * 5.0 * static_cast<double>(j), 1e-12);
        }
    // Two points: the same one-sided difference at both; one point: 0.
    EXPECT_EQ(dynamics::gradient_x(std::vector<double>{1, 4, 10, 30}, 2, 2, 0.5),
              (std::vector<double>{6, 6, 40, 40}));
    EXPECT_EQ(dynamics::gradient_y(std::vector<double>{1, 4, 10, 30}, 2, 2, 0.5),
              (std::vector<double>{18, 52, 18, 52}));
    EXPECT_EQ(dynamics::gradient_x(std::vector<double>{1, 4}, 1, 2, 0.5), (std::vector<double>{0, 0}));
    EXPECT_TRUE(dynamics::gradient_y(std::vector<double>{}, 0, 0, 1.0).empty());
    // Rows round the globe: the seam is centred too, with the last column
    // following the first (period nx) or repeating it (period nx - 1).
    EXPECT_EQ(dynamics::gradient_x(std::vector<double>{1, 4, 10, 30}, 4, 1, 0.5, 4),
              (std::vector<double>{-26, 9, 26, -9}));
    EXPECT_EQ(dynamics::gradient_x(std::vector<double>{1, 4, 10, 1}, 4, 1, 0.5, 3),
              (std::vector<double>{-6, 9, -3, -6}));
    // Warm air to the east carried west by an east wind warms: -(u ds/dx).
    const std::vector<double> warm_east = {0, 1, 2, 0, 1, 2};
    const std::vector<double> east_wind(6, -10.0), calm(6, 0.0);
    for (double a : dynamics::advection(warm_east, east_wind, calm, 3, 2, 1000.0, 1000.0)) EXPECT_NEAR(a, 0.01, 1e-15);
}

TEST(Pool, UnwrittenSlotsStopTheRun) {
    try {
        kelvane_math::parallel::for_each_range(10, [](std::size_t begin, std::size_t end) {
            return begin == 0 ? end - begin - 1 : end - begin;  // one slot of the first range is not written
        });
        FAIL() << "no fault";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "expected 10 total writes, but got 9");
    }
    std::vector<int> hits(1000, 0);
    kelvane_math::parallel::for_each_index(hits.size(), [&](std::size_t i) { ++hits[i]; });
    EXPECT_EQ(hits, std::vector<int>(1000, 1));
}

#include "kelvane_math/simd.hpp"

TEST(VectorPaths, BaselineAndWidePacksAgree) {
    // On a processor with AVX2 the lifts run in 256-bit packs with fused
    // multiply-adds; the baseline packs must give the same answers to
    // rounding.
    const Grid g(true);
    auto run = [&](bool baseline) {
        kelvane_math::thermo::simd::baseline_only() = baseline;
        auto r = composite::compute_cape_cin(g.p, g.t, g.q, g.h, g.psfc, g.t2, g.q2, g.nx, g.ny, g.nz, "mu",
                                             std::nullopt);
        auto m = thermo::moist_lapse(std::vector<double>{1000, 850, 500, 200, 100}, 24.0);
        kelvane_math::thermo::simd::baseline_only() = false;
        return std::pair{r, m};
    };
    const auto [wide, wide_adiabat] = run(false);
    const auto [base, base_adiabat] = run(true);
    auto near = [](double a, double b) { return (std::isnan(a) && std::isnan(b)) || std::fabs(a - b) <= 1e-9 * std::max(1.0, std::fabs(b)); };
    for (std::size_t n = 0; n < wide.cape_jkg.size(); ++n) {
        EXPECT_TRUE(near(base.cape_jkg[n], wide.cape_jkg[n])) << n;
        EXPECT_TRUE(near(base.cin_jkg[n], wide.cin_jkg[n])) << n;
        EXPECT_TRUE(near(base.lfc_m[n], wide.lfc_m[n])) << n;
    }
    for (std::size_t k = 0; k < wide_adiabat.size(); ++k) EXPECT_NEAR(base_adiabat[k], wide_adiabat[k], 1e-9);
}
