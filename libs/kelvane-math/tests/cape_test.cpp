#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "kelvane_math/thermo.hpp"
#include "support/soundings.hpp"

namespace thermo = kelvane_math::thermo;
using test_soundings::Column;

namespace {

thermo::CapeCinResult lift(const Column& c, std::string_view kind, std::optional<double> cap = std::nullopt) {
    return thermo::cape_cin_core(c.p, c.t, c.td, c.h, c.psfc, c.tsfc, c.tdsfc, 100.0, 300.0, cap, kind);
}

Column wk82() { return test_soundings::column_of(test_soundings::weisman_klemp(16000.0, 100.0)); }

void expect_same(const thermo::CapeCinResult& a, const thermo::CapeCinResult& b, double rel) {
    auto near = [rel](double x, double y) {
        return (std::isnan(x) && std::isnan(y)) || std::fabs(x - y) <= rel * std::max(1.0, std::fabs(y));
    };
    EXPECT_TRUE(near(a.cape_jkg, b.cape_jkg)) << a.cape_jkg << " vs " << b.cape_jkg;
    EXPECT_TRUE(near(a.cin_jkg, b.cin_jkg)) << a.cin_jkg << " vs " << b.cin_jkg;
    EXPECT_TRUE(near(a.lcl_height_m, b.lcl_height_m)) << a.lcl_height_m << " vs " << b.lcl_height_m;
    EXPECT_TRUE(near(a.lfc_height_m, b.lfc_height_m)) << a.lfc_height_m << " vs " << b.lfc_height_m;
}

}  // namespace

TEST(CapeCinCore, ParcelKindIsExactText) {
    const Column c = wk82();
    const auto sb = lift(c, "sb");
    ASSERT_GT(sb.cape_jkg, 1000.0);
    expect_same(lift(c, "ML"), sb, 0.0);
    expect_same(lift(c, ""), sb, 0.0);
    expect_same(lift(c, "surface"), sb, 0.0);
    // In this sounding θ rises while the mixing ratio is capped, so the mixed
    // layer is warmer than the surface air and the most unstable parcel lies
    // above the ground: both differ from the surface parcel.
    EXPECT_GT(lift(c, "ml").cape_jkg, sb.cape_jkg);
    EXPECT_GT(lift(c, "mu").cape_jkg, lift(c, "ml").cape_jkg);
}

TEST(CapeCinCore, UnitsAreRecognisedFromTheSurfaceValues) {
    // Pa and K give what hPa and °C give; the bounds themselves (2000, 150)
    // are still hPa and °C.
    for (double scale_bound : {1.0, 0.0}) {
        Column c = wk82();
        if (scale_bound == 0.0) {
            c.psfc = 2000.0;  // at the bound: hPa
            c.tsfc = 150.0;   // at the bound: °C
        }
        Column si = c;
        for (double& p : si.p) p *= 100.0;
        for (double& t : si.t) t += 273.15;
        for (double& td : si.td) td += 273.15;
        si.psfc *= 100.0;
        si.tsfc += 273.15;
        si.tdsfc += 273.15;
        for (const char* kind : {"sb", "ml", "mu"}) expect_same(lift(si, kind), lift(c, kind), 1e-9);
    }
}

TEST(CapeCinCore, DewpointsAboveTheirTemperatureAreLowered) {
    Column c = wk82();
    Column over = c;
    over.td[10] = over.t[10] + 3.0;
    over.tdsfc = over.tsfc + 2.0;
    c.td[10] = c.t[10];
    c.tdsfc = c.tsfc;
    for (const char* kind : {"sb", "ml", "mu"}) expect_same(lift(over, kind), lift(c, kind), 0.0);
}

TEST(CapeCinCore, NoBuoyancyGivesZeroAndNoLfc) {
    // A dry isothermal column: the parcel cools dry-adiabatically and is never
    // warmer than its surroundings.
    Column c;
    for (double p = 975.0, z = 220.0; p >= 100.0; p -= 25.0, z += 300.0) {
        c.p.push_back(p);
        c.t.push_back(15.0);
        c.td.push_back(-40.0);
        c.h.push_back(z);
    }
    c.psfc = 1000.0;
    c.tsfc = 15.0;
    c.tdsfc = -30.0;
    for (const char* kind : {"sb", "ml", "mu"}) {
        const auto r = lift(c, kind);
        EXPECT_EQ(r.cape_jkg, 0.0) << kind;
        EXPECT_EQ(r.cin_jkg, 0.0) << kind;
        EXPECT_GT(r.lcl_height_m, 3000.0) << kind;
        EXPECT_TRUE(std::isnan(r.lfc_height_m)) << kind;
    }
}

// A layer warmed between 3 and 4 km turns the parcel's buoyancy there
// negative: two buoyant layers. CAPE counts both whatever the warming (the
// upper one's base once took the LFC and the lower one's CAPE was lost).
// Where the parcel, free from the lower LFC, keeps enough energy to cross the
// stable layer, that LFC and its CIN stay; where the layer is a cap it cannot
// cross, the LFC is the base of the buoyant layer above the cap and the cap
// is CIN. (With a 10 K cap the grid once gave the lower LFC near 1.6 km and
// 49 J/kg of CIN while the sounding page gave the LFC above the cap.)
TEST(CapeCinCore, LfcIsWhereTheParcelRisesFreely) {
    const Column plain_column = wk82();
    const auto plain = lift(plain_column, "sb");
    EXPECT_GT(plain.lfc_height_m, 1000.0);
    EXPECT_LT(plain.lfc_height_m, 2500.0);
    struct Case {
        double warming_k;
        bool cap;  // the parcel cannot cross the warm layer
    };
    for (const Case k : {Case{6.0, false}, Case{10.0, true}, Case{14.0, true}}) {
        SCOPED_TRACE(testing::Message() << k.warming_k << " K");
        Column c = plain_column;
        for (std::size_t i = 0; i < c.h.size(); ++i) {
            if (c.h[i] >= 3000.0 && c.h[i] <= 4000.0) c.t[i] += k.warming_k;
        }
        const auto split = lift(c, "sb");
        EXPECT_LT(split.cape_jkg, plain.cape_jkg);
        // Only the 1 km warmed away is lost: the lower layer's CAPE still counts.
        EXPECT_GT(split.cape_jkg, 0.8 * plain.cape_jkg);
        if (k.cap) {
            EXPECT_GT(split.lfc_height_m, 4000.0);
            EXPECT_LT(split.lfc_height_m, 4200.0);
            EXPECT_LT(split.cin_jkg, plain.cin_jkg - 100.0);
        } else {
            EXPECT_EQ(split.lfc_height_m, plain.lfc_height_m);
            EXPECT_EQ(split.cin_jkg, plain.cin_jkg);
        }
    }
}

// Missing values give missing numbers, never "no instability": a parcel
// whose own values are missing (the surface; a level of the mixed layer or
// of the most-unstable search layer) is NaN in all four; a missing level it
// rises through makes NaN the energy that level's layers enter (CIN below the
// LFC, CAPE above it). (A NaN surface temperature, or one NaN dewpoint inside
// the mixed layer, once gave CAPE 0 and CIN 0; a missing level below the LFC
// was left out of the CIN.)
TEST(CapeCinCore, MissingValuesGiveMissingNumbers) {
    // What each parcel gives: all NaN, only its CIN NaN, only its CAPE NaN.
    enum Expect { AllNaN, CinNaN, CapeNaN };
    struct Case {
        const char* what;
        void (*edit)(Column&);
        Expect sb, ml, mu;
    };
    // Level k lies 100 (k + 1) m above the ground; the LFCs lie near 1.3 to
    // 1.6 km, the mixed layer's top near 900 hPa (0.9 km), the search
    // layer's near 700 hPa (3 km).
    const Case cases[] = {
        {"surface temperature", [](Column& c) { c.tsfc = NAN; }, AllNaN, AllNaN, AllNaN},
        {"surface dewpoint", [](Column& c) { c.tdsfc = NAN; }, AllNaN, AllNaN, AllNaN},
        {"surface pressure", [](Column& c) { c.psfc = NAN; }, AllNaN, AllNaN, AllNaN},
        {"dewpoint at 100 m, in the mixed layer", [](Column& c) { c.td[0] = NAN; }, CinNaN, AllNaN, AllNaN},
        {"temperature at 1.1 km, in the search layer", [](Column& c) { c.t[10] = NAN; }, CinNaN, CinNaN, AllNaN},
        {"temperature at 6 km, above every LFC", [](Column& c) { c.t[59] = NAN; }, CapeNaN, CapeNaN, CapeNaN},
    };
    const Column good = wk82();
    for (const auto& [kind, r] : {std::pair{"sb", lift(good, "sb")}, std::pair{"ml", lift(good, "ml")},
                                  std::pair{"mu", lift(good, "mu")}}) {
        ASSERT_GT(r.lfc_height_m, 1100.0) << kind;
        ASSERT_LT(r.lfc_height_m, 6000.0) << kind;
    }
    for (const Case& k : cases) {
        Column c = good;
        k.edit(c);
        for (const auto& [kind, expect] : {std::pair{"sb", k.sb}, std::pair{"ml", k.ml}, std::pair{"mu", k.mu}}) {
            SCOPED_TRACE(testing::Message() << k.what << ", " << kind);
            const auto r = lift(c, kind);
            const auto fine = lift(good, kind);
            switch (expect) {
                case AllNaN:
                    EXPECT_TRUE(std::isnan(r.cape_jkg) && std::isnan(r.cin_jkg) && std::isnan(r.lcl_height_m) &&
                                std::isnan(r.lfc_height_m));
                    break;
                case CinNaN:
                    EXPECT_EQ(r.cape_jkg, fine.cape_jkg);
                    EXPECT_TRUE(std::isnan(r.cin_jkg));
                    break;
                case CapeNaN:
                    EXPECT_TRUE(std::isnan(r.cape_jkg));
                    EXPECT_EQ(r.cin_jkg, fine.cin_jkg);
                    break;
            }
        }
    }
}

TEST(CapeCinCore, CapHeightLowersTheTopOfTheIntegration) {
    const Column c = wk82();
    const auto full = lift(c, "sb");
    const auto capped = lift(c, "sb", 5000.0);
    EXPECT_GT(capped.cape_jkg, 0.0);
    EXPECT_LT(capped.cape_jkg, 0.6 * full.cape_jkg);
    EXPECT_EQ(capped.lfc_height_m, full.lfc_height_m);
    // A cap above the equilibrium level changes nothing.
    expect_same(lift(c, "sb", 15000.0), full, 0.0);
}

TEST(CapeCinCore, HypsometricHeightsWhenNoneIsGiven) {
    // Without heights the column is built from the virtual temperatures; it
    // must reproduce the hydrostatic heights of the sounding, and the CAPE
    // with them (adding 273.15 to a temperature already in K would double
    // every height and the CAPE).
    const Column c = wk82();
    Column flat = c;
    std::fill(flat.h.begin(), flat.h.end(), 0.0);
    for (const char* kind : {"sb", "mu"}) {
        const auto given = lift(c, kind);
        const auto built = lift(flat, kind);
        EXPECT_NEAR(built.cape_jkg, given.cape_jkg, 0.01 * given.cape_jkg) << kind;
        EXPECT_NEAR(built.cin_jkg, given.cin_jkg, 0.02 * std::fabs(given.cin_jkg) + 0.5) << kind;
    }
}

TEST(DowndraftCape, ZeroCasesAndAPositiveSounding) {
    const std::vector<double> two = {1000, 900};
    EXPECT_EQ(thermo::downdraft_cape(two, two, two), 0.0);
    // θe rising with height everywhere: the lowest layer's mean is the
    // lowest, and its middle lies 50 hPa above the ground: a shallow descent.
    const std::vector<double> p = {1000, 900, 800, 700, 600};
    const std::vector<double> t = {10, 8, 6, 4, 2};
    const std::vector<double> td = {0, 0, 0, 0, 0};
    const double shallow = thermo::downdraft_cape(p, t, td);
    EXPECT_GT(shallow, 0.0);
    EXPECT_LT(shallow, 100.0);
    // The same with the air of the lowest 40 hPa some 25 K colder: the parcel
    // from 950 hPa is colder than its air only at the very start of its
    // descent and then warmer than every level it reaches, and a parcel
    // warmer than its surroundings adds no downdraft energy (with their sign
    // these layers would take the sum far below zero). The page sums them
    // with their sign but keeps the sum from going below zero.
    const std::vector<double> cold_p = {1000, 960, 900, 800, 700, 600};
    const std::vector<double> cold_t = {-15, -12, 8, 6, 4, 2};
    const std::vector<double> cold_td = {-22, -20, 0, 0, 0, 0};
    const double cold = thermo::downdraft_cape(cold_p, cold_t, cold_td);
    EXPECT_GE(cold, 0.0);
    EXPECT_LT(cold, 2.0);
    // The start must lie inside the column.
    EXPECT_EQ(thermo::downdraft_cape(std::vector<double>{1000, 980, 960}, std::vector<double>{20, 19, 18},
                                     std::vector<double>{10, 9, 8}),
              0.0);
    // The sounding's dry middle levels give a saturated downdraft of a few
    // hundred J/kg.
    const Column c = wk82();
    std::vector<double> pp = {c.psfc}, tt = {c.tsfc}, dd = {c.tdsfc};
    pp.insert(pp.end(), c.p.begin(), c.p.end());
    tt.insert(tt.end(), c.t.begin(), c.t.end());
    dd.insert(dd.end(), c.td.begin(), c.td.end());
    const double dcape = thermo::downdraft_cape(pp, tt, dd);
    EXPECT_GT(dcape, 200.0);
    EXPECT_LT(dcape, 1500.0);
}

TEST(DowndraftCape, ColumnsDescendingSideBySideEqualOneAtATime) {
    // Columns of different descent lengths (so that lanes free up and refill
    // at different steps), with columns that never descend among them: each
    // result must be that of the column alone, bit for bit, in either order.
    const Column c = wk82();
    std::vector<std::vector<double>> ps, ts, ds;
    for (int m = 0; m < 11; ++m) {
        std::vector<double> pp = {c.psfc}, tt = {c.tsfc}, dd = {c.tdsfc};
        pp.insert(pp.end(), c.p.begin(), c.p.end());
        tt.insert(tt.end(), c.t.begin(), c.t.end());
        dd.insert(dd.end(), c.td.begin(), c.td.end());
        // Drier or moister aloft moves the θe minimum; a shorter column cuts
        // the 400 hPa layer.
        for (std::size_t k = 1; k < dd.size(); ++k) dd[k] -= 1.5 * (m % 5) * std::min(1.0, 0.2 * double(k));
        if (m % 3 == 2) {
            const std::size_t keep = 4 + m;
            pp.resize(keep);
            tt.resize(keep);
            dd.resize(keep);
        }
        ps.push_back(pp);
        ts.push_back(tt);
        ds.push_back(dd);
    }
    ps.push_back({1000, 900});  // too short
    ts.push_back({10, 8});
    ds.push_back({0, 0});
    ps.push_back({1000, 900, 800, 700, 600});  // θe rising: no descent
    ts.push_back({10, 8, 6, 4, 2});
    ds.push_back({0, 0, 0, 0, 0});
    ps.push_back({1000, 950, 950, 900, 850});  // a repeated level: a step of no length
    ts.push_back({25, 20, 20, 12, 10});
    ds.push_back({20, 2, 2, -5, 5});

    for (bool reversed : {false, true}) {
        std::vector<thermo::DowndraftColumn> columns;
        std::vector<double> expected;
        for (std::size_t i = 0; i < ps.size(); ++i) {
            const std::size_t at = reversed ? ps.size() - 1 - i : i;
            columns.push_back({ps[at], ts[at], ds[at]});
            expected.push_back(thermo::downdraft_cape(ps[at], ts[at], ds[at]));
        }
        std::vector<thermo::DowndraftScratch> scratch(columns.size());
        std::vector<double> got(columns.size(), -1.0);
        thermo::downdraft_cape_lanes(columns, scratch, got);
        std::size_t positive = 0;
        for (std::size_t i = 0; i < columns.size(); ++i) {
            EXPECT_EQ(std::bit_cast<std::uint64_t>(got[i]), std::bit_cast<std::uint64_t>(expected[i]))
                << i << ": " << got[i] << " vs " << expected[i];
            positive += expected[i] > 0.0;
        }
        EXPECT_GE(positive, 10u);
    }
}

// The one rule every lift places its LFC, EL and CIN by, fed the layers of a
// buoyancy given at points (height, buoyancy) with each layer's energy
// split where the buoyancy crosses zero (energy = buoyancy times height
// here). Each row: the profile and the LFC, EL and CIN worked out by hand.
TEST(FreeConvection, PlacesTheLfcElAndCinOfEveryShapeOfBuoyancy) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    struct Row {
        const char* what;
        std::vector<std::pair<double, double>> points;
        double lfc, el, cin;
    };
    const Row rows[] = {
        {"crossings inside layers", {{0, -1}, {100, 1}, {200, 1}, {300, -1}}, 50.0, 250.0, -25.0},
        {"buoyancy exactly zero at levels", {{0, -1}, {100, 0}, {200, 1}, {300, 0}, {400, -1}}, 100.0, 300.0, -50.0},
        {"buoyant from the first level", {{0, 1}, {100, 2}, {200, -1}}, 0.0, 500.0 / 3.0, 0.0},
        // 35 gained under the cap, 160 lost in its first layer: free only
        // above it, the CIN all the negative area beneath.
        {"a shallow buoyant layer under a cap it cannot cross",
         {{0, -1}, {100, 1}, {200, -4}, {300, -4}, {400, 2}, {500, 2}, {600, -2}},
         1100.0 / 3.0, 550.0, -25.0 - 160.0 - 400.0 - 400.0 / 3.0},
        {"a stable dip the parcel crosses", {{0, -1}, {100, 4}, {200, -1}, {300, 4}, {400, -1}}, 20.0, 380.0, -10.0},
        {"a missing level under the LFC", {{0, -1}, {100, kNaN}, {200, 1}, {300, -1}}, 200.0, 250.0, kNaN},
        {"still buoyant at the top", {{0, -1}, {100, 1}, {200, 2}}, 50.0, 200.0, -25.0},
    };
    for (const Row& row : rows) {
        thermo::FreeConvection rule;
        for (std::size_t k = 1; k < row.points.size(); ++k) {
            const auto [za, ba] = row.points[k - 1];
            const auto [zb, bb] = row.points[k];
            double positive = 0.0, negative = 0.0;
            if (std::isnan(ba) || std::isnan(bb)) {
                negative = kNaN;
            } else if (ba * bb < 0.0) {
                const double zc = za + (zb - za) * ba / (ba - bb);
                const double lower = 0.5 * ba * (zc - za), upper = 0.5 * bb * (zb - zc);
                positive = ba > 0.0 ? lower : upper;
                negative = ba > 0.0 ? upper : lower;
            } else {
                (ba + bb >= 0.0 ? positive : negative) = 0.5 * (ba + bb) * (zb - za);
            }
            rule.layer(za, zb, ba, bb, positive, negative);
        }
        SCOPED_TRACE(row.what);
        EXPECT_TRUE(rule.found());
        EXPECT_NEAR(rule.lfc(), row.lfc, 1e-9);
        EXPECT_NEAR(rule.el(), row.el, 1e-9);
        if (std::isnan(row.cin)) {
            EXPECT_TRUE(std::isnan(rule.cin())) << rule.cin();
        } else {
            EXPECT_NEAR(rule.cin(), row.cin, 1e-9);
        }
    }
}
