#include "corvane/calc/severe/grid.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "corvane/calc/wind.hpp"
#include "kelvane_math/composite.hpp"
#include "support/soundings.hpp"

using namespace corvane::calc::severe::grid;
using corvane::calc::wind::bunkers_storm_motion;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A grid of columns on shared level pressures (isobaric data), each point a
// variant of the Weisman-Klemp sounding with a sheared wind; stored bottom
// first or top first.
struct Grid {
    std::size_t nx = 4, ny = 2, nz = 0;
    std::vector<double> levels_pa, p3, t, q, h, u, v, psfc, t2, q2, u10, v10;

    explicit Grid(bool top_first = false) {
        for (double p = 97500; p >= 10000; p -= 2500) levels_pa.push_back(p);
        nz = levels_pa.size();
        const std::size_t plane = nx * ny;
        for (auto* a : {&p3, &t, &q, &h, &u, &v}) a->resize(plane * nz);
        for (std::size_t n = 0; n < plane; ++n) {
            const auto s = test_soundings::weisman_klemp(17000.0, 50.0, 297.0 + 0.8 * static_cast<double>(n));
            psfc.push_back(s.p_pa[0]);
            t2.push_back(s.t_k[0]);
            q2.push_back(s.q_kgkg[0]);
            u10.push_back(-2.0);
            v10.push_back(3.0);
            for (std::size_t k = 0; k < nz; ++k) {
                const test_soundings::AtPressure at = test_soundings::at_pressure(s, levels_pa[k]);
                const std::size_t idx = (top_first ? nz - 1 - k : k) * plane + n;
                p3[idx] = levels_pa[k];
                t[idx] = at.t_k - 273.15;
                h[idx] = at.z_m;
                q[idx] = at.q_kgkg * (h[idx] > 3000.0 ? 0.5 : 1.0);
                u[idx] = -2.0 + 3e-3 * std::min(h[idx], 7000.0) * (1.0 + 0.1 * static_cast<double>(n));
                v[idx] = 3.0 + 2e-3 * std::min(h[idx], 2000.0);
            }
        }
        if (top_first) std::reverse(levels_pa.begin(), levels_pa.end());
    }

    EcapeGridInputs inputs(bool levels) const {
        return {levels ? Values(levels_pa) : Values(p3), t, q, h, u, v, psfc, t2, q2, u10, v10, nx, ny, nz};
    }
    kelvane_math::composite::GridColumns columns() const {
        return {{p3, true, true}, h, t, q, u, v, psfc, t2, q2, u10, v10, nx * ny, nz};
    }
};

// Every grid of one parcel kind.
void expect_same(const EcapeGridFieldsWithFailureMask& a, const EcapeGridFieldsWithFailureMask& b) {
    EXPECT_EQ(a.ecape_jkg, b.ecape_jkg);
    EXPECT_EQ(a.ncape_jkg, b.ncape_jkg);
    EXPECT_EQ(a.cape_jkg, b.cape_jkg);
    EXPECT_EQ(a.cin_jkg, b.cin_jkg);
    EXPECT_EQ(a.lfc_m, b.lfc_m);
    EXPECT_EQ(a.el_m, b.el_m);
    EXPECT_EQ(a.failure_mask, b.failure_mask);
}

void expect_same(const EcapeGridTriplet& a, const EcapeGridTriplet& b) {
    expect_same(a.surface_based, b.surface_based);
    expect_same(a.mixed_layer, b.mixed_layer);
    expect_same(a.most_unstable, b.most_unstable);
}

}  // namespace

TEST(EcapeTripletChecks, MessagesInOrder) {
    const Grid g;
    struct Case {
        const char* name;
        bool levels;
        void (*edit)(EcapeGridInputs&, EcapeGridOptions&, std::vector<double>&);
        std::string expected;
    };
    const std::string lengths3d = "ECAPE 3-D inputs must all have length nx*ny*nz";
    const Case cases[] = {
        {"level pressures nz + 1, volume wrong too", true,
         [](EcapeGridInputs& in, EcapeGridOptions&, std::vector<double>& spare) {
             spare.assign(in.pressure_pa.begin(), in.pressure_pa.end());
             spare.push_back(5000.0);
             in.pressure_pa = spare;
             in.temperature_c = in.temperature_c.first(3);
         },
         "ECAPE pressure levels input must have length nz"},
        {"pressure per point one short", false,
         [](EcapeGridInputs& in, EcapeGridOptions&, std::vector<double>&) {
             in.pressure_pa = in.pressure_pa.first(in.pressure_pa.size() - 1);
         },
         lengths3d},
        {"v one short, levels form", true,
         [](EcapeGridInputs& in, EcapeGridOptions&, std::vector<double>&) { in.v_ms = in.v_ms.first(1); }, lengths3d},
        {"3-D before surface", false,
         [](EcapeGridInputs& in, EcapeGridOptions&, std::vector<double>&) {
             in.q2_kgkg = {};
             in.height_agl_m = {};
         },
         lengths3d},
        {"surface", false,
         [](EcapeGridInputs& in, EcapeGridOptions&, std::vector<double>&) { in.v10_ms = in.v10_ms.first(7); },
         "ECAPE surface inputs must all have length nx*ny"},
        {"only a storm u", false,
         [](EcapeGridInputs&, EcapeGridOptions& o, std::vector<double>&) { o.storm_u_ms = 5.0; },
         "storm_u and storm_v must either both be provided or both be omitted"},
        {"lengths before the storm pair", false,
         [](EcapeGridInputs& in, EcapeGridOptions& o, std::vector<double>&) {
             o.storm_v_ms = 5.0;
             in.t2_k = {};
         },
         "ECAPE surface inputs must all have length nx*ny"},
        {"storm pair before the word", false,
         [](EcapeGridInputs&, EcapeGridOptions& o, std::vector<double>&) {
             o.storm_v_ms = 5.0;
             o.storm_motion_type = "sideways";
         },
         "storm_u and storm_v must either both be provided or both be omitted"},
        {"an unknown word, untouched", false,
         [](EcapeGridInputs&, EcapeGridOptions& o, std::vector<double>&) { o.storm_motion_type = " Right Mover "; },
         "unsupported ECAPE storm_motion_type ' Right Mover '; expected 'right_moving', 'bunkers_rm', "
         "'left_moving', 'bunkers_lm', or 'mean_wind'"},
    };
    for (const Case& c : cases) {
        EcapeGridInputs in = g.inputs(c.levels);
        EcapeGridOptions o;
        std::vector<double> spare;
        c.edit(in, o, spare);
        const auto r = c.levels ? compute_ecape_triplet_with_failure_mask_levels(in, o)
                                : compute_ecape_triplet_with_failure_mask(in, o);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error(), c.expected) << c.name;
    }
    // A shape whose size overflows matches no list.
    EcapeGridInputs huge{};
    huge.nx = std::size_t{1} << 33;
    huge.ny = std::size_t{1} << 31;
    huge.nz = 4;
    EXPECT_EQ(compute_ecape_triplet_with_failure_mask(huge, {}).error(), lengths3d);
}

// What the grid computes at a point is what the parcel calculation gives for
// the column the point makes, parcel by parcel (the CAPE beside the ECAPE
// that of the parcel lifted undiluted), a point whose column cannot be
// lifted fails for all three parcels with zeros, and a parcel whose values
// are missing is NaN and marked failed: its own, or those of a level it
// rises through. (A
// missing surface pressure once lifted all three from the first model level
// as if it were the ground; a missing temperature above the parcels' layers
// was left out of the column and read across.)
TEST(EcapeTriplet, GridEqualsColumnsAtEveryPoint) {
    Grid g;
    const std::size_t plane = g.nx * g.ny;
    g.psfc[2] = kNaN;           // no surface: no parcel
    g.psfc[3] = 5000.0;         // every model level at or below the surface: one level left
    // A level whose height is missing cannot be placed in the column, which
    // leaves it out; the parcels whose layers hold it have no values of
    // their own.
    g.h[5 * plane + 4] = kNaN;  // 850 hPa, in the search layer only: no most-unstable parcel
    g.h[2 * plane + 5] = kNaN;  // 925 hPa, in the mixed layer: neither mixed-layer nor most-unstable parcel
    g.t[20 * plane + 7] = kNaN;  // 475 hPa, above both layers: every parcel rises through it
    g.q2[6] = 1e-7;             // a dry column: next to no CAPE, but no failure either
    for (std::size_t k = 0; k < g.nz; ++k) g.q[k * plane + 6] = 1e-7;
    for (const bool levels : {false, true}) {
        for (const char* word : {"right_moving", "left_moving", "mean_wind"}) {
            for (const std::optional<double> rate : {std::optional<double>(), std::optional<double>(1e-4)}) {
                const EcapeGridInputs in = g.inputs(levels);
                EcapeGridOptions o;
                o.storm_motion_type = word;
                o.entrainment_rate = rate;
                o.pseudoadiabatic = !rate.has_value();
                const auto r = levels ? compute_ecape_triplet_with_failure_mask_levels(in, o)
                                      : compute_ecape_triplet_with_failure_mask(in, o);
                ASSERT_TRUE(r.has_value());
                const EcapeGridFieldsWithFailureMask* parcels[] = {&r->surface_based, &r->mixed_layer,
                                                                   &r->most_unstable};
                const std::uint8_t types[] = {0, 2, 1};
                for (std::size_t n = 0; n < plane; ++n) {
                    SCOPED_TRACE(testing::Message() << (levels ? "levels " : "per point ") << word << " point " << n);
                    EcapeColumn c;
                    if (levels) {
                        build_surface_augmented_ecape_column_levels(in, n, level_pressures_bottom_first(g.levels_pa),
                                                                    c);
                    } else {
                        build_surface_augmented_ecape_column(in, n, c);
                    }
                    if (n == 3) {
                        ASSERT_EQ(c.size(), 1u);
                    } else if (n != 2) {
                        ASSERT_GT(c.size(), 20u);
                    }
                    for (std::size_t p = 0; p < 3; ++p) {
                        const EcapeGridFieldsWithFailureMask& f = *parcels[p];
                        EXPECT_EQ(c.missing, n == 2 || n == 7);
                        const bool missing =
                            n == 2 || n == 7 || (n == 4 && types[p] == 1) || (n == 5 && types[p] != 0);
                        if (missing) {
                            // Missing outputs are a failure (the mask said 0).
                            EXPECT_EQ(f.failure_mask[n], 1);
                            for (const auto* x :
                                 {&f.ecape_jkg, &f.ncape_jkg, &f.cape_jkg, &f.cin_jkg, &f.lfc_m, &f.el_m}) {
                                EXPECT_TRUE(std::isnan((*x)[n]));
                            }
                            continue;
                        }
                        if (c.size() <= 1) {
                            EXPECT_EQ(f.failure_mask[n], 1);
                            for (const auto* x :
                                 {&f.ecape_jkg, &f.ncape_jkg, &f.cape_jkg, &f.cin_jkg, &f.lfc_m, &f.el_m}) {
                                EXPECT_EQ((*x)[n], 0.0);
                            }
                            continue;
                        }
                        const auto motion =
                            resolve_grid_storm_motion(c, o, *lofton::StormMotionType::parse_normalized(word));
                        lofton::EcapeParcelOptions po;
                        po.mixed_layer_depth_pa = 10000.0;
                        po.inflow_bottom_m = 0.0;
                        po.inflow_top_m = 1000.0;
                        po.storm_u_ms = motion.u_ms;
                        po.storm_v_ms = motion.v_ms;
                        po.entrainment_rate = rate;
                        po.pseudoadiabatic = o.pseudoadiabatic;
                        po.parcel_type = types[p];
                        po.storm_motion_type = lofton::StormMotionType::UserDefined;
                        const auto e = lofton::calc_ecape_parcel(c.height_m, c.pressure_pa, c.temperature_k,
                                                                 c.dewpoint_k, c.u_ms, c.v_ms, po);
                        ASSERT_TRUE(e.has_value());
                        EXPECT_EQ(f.failure_mask[n], 0);
                        EXPECT_EQ(f.ecape_jkg[n], e->ecape_jkg);
                        EXPECT_EQ(f.ncape_jkg[n], e->ncape_jkg);
                        EXPECT_EQ(f.cape_jkg[n], e->undiluted_cape_jkg);
                        EXPECT_EQ(f.cin_jkg[n], e->cin_jkg);
                        EXPECT_EQ(f.lfc_m[n], e->lfc_m.value_or(0.0));
                        EXPECT_EQ(f.el_m[n], e->el_m.value_or(0.0));
                        if (n == 6) {
                            EXPECT_LT(f.cape_jkg[n], 20.0);
                        } else {
                            EXPECT_GT(f.cape_jkg[n], 100.0);
                        }
                    }
                }
            }
        }
    }
}

// The same volume stored top first, or with its pressures per point, gives
// the same grids; "custom" without a storm motion is the right mover, and a
// given storm motion replaces the computed one.
TEST(EcapeTriplet, LevelOrderPressureFormAndStormWords) {
    const Grid up, down(true);
    const auto base = compute_ecape_triplet_with_failure_mask_levels(up.inputs(true), {});
    ASSERT_TRUE(base.has_value());
    EXPECT_EQ(std::count(base->surface_based.failure_mask.begin(), base->surface_based.failure_mask.end(), 0), 8);
    expect_same(*compute_ecape_triplet_with_failure_mask(up.inputs(false), {}), *base);
    expect_same(*compute_ecape_triplet_with_failure_mask_levels(down.inputs(true), {}), *base);
    expect_same(*compute_ecape_triplet_with_failure_mask(down.inputs(false), {}), *base);

    EcapeGridOptions o;
    o.storm_motion_type = "custom";
    expect_same(*compute_ecape_triplet_with_failure_mask_levels(up.inputs(true), o), *base);
    o.storm_motion_type = " Bunkers-LM ";
    const auto left = compute_ecape_triplet_with_failure_mask_levels(up.inputs(true), o);
    EXPECT_NE(left->mixed_layer.ecape_jkg, base->mixed_layer.ecape_jkg);

    // The right mover of point 0, given for every point.
    EcapeColumn c;
    build_surface_augmented_ecape_column_levels(up.inputs(true), 0, true, c);
    const auto motion = resolve_grid_storm_motion(c, {}, lofton::StormMotionType::RightMoving);
    o.storm_motion_type = "mean_wind";  // ignored once the motion is given
    o.storm_u_ms = motion.u_ms;
    o.storm_v_ms = motion.v_ms;
    const auto given = compute_ecape_triplet_with_failure_mask_levels(up.inputs(true), o);
    EXPECT_EQ(given->most_unstable.ecape_jkg[0], base->most_unstable.ecape_jkg[0]);
    EXPECT_NE(given->most_unstable.ecape_jkg[7], base->most_unstable.ecape_jkg[7]);

    // No levels at all: only the surface, so every parcel fails.
    EcapeGridInputs empty = up.inputs(false);
    empty.pressure_pa = empty.temperature_c = empty.qvapor_kgkg = empty.height_agl_m = empty.u_ms = empty.v_ms = {};
    empty.nz = 0;
    const auto none = compute_ecape_triplet_with_failure_mask(empty, {});
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(none->most_unstable.failure_mask, std::vector<std::uint8_t>(8, 1));
}

// The column of a point: the surface, then the model levels from the lowest
// up, each strictly above the last, its dewpoint at most its temperature; a
// level it places keeps a missing value and marks the column missing.
TEST(EcapeColumns, SurfaceAndAdmissibleLevels) {
    // One point, four levels, stored top first in pressure and height.
    std::vector<double> p = {50000, 70000, 85000, 101000}, t = {-10, 5, 15, 25}, q = {0.002, 0.006, 0.010, 0.015},
                        h = {5500, 3000, 1500, -50}, u = {20, 10, 5, 1}, v = {0, 1, 2, 3};
    std::vector<double> psfc = {100000}, t2 = {300}, q2 = {0.5}, u10 = {1.5}, v10 = {2.5};
    EcapeGridInputs in{p, t, q, h, u, v, psfc, t2, q2, u10, v10, 1, 1, 4};
    EcapeColumn c;
    build_surface_augmented_ecape_column(in, 0, c);
    // The level at 1010 hPa (below ground) drops out; the others come top
    // last.
    EXPECT_EQ(c.pressure_pa, (std::vector<double>{100000, 85000, 70000, 50000}));
    EXPECT_EQ(c.height_m, (std::vector<double>{0, 1500, 3000, 5500}));
    EXPECT_EQ(c.temperature_k, (std::vector<double>{300, 288.15, 278.15, 263.15}));
    EXPECT_EQ(c.u_ms, (std::vector<double>{1.5, 5, 10, 20}));
    // 0.5 kg/kg at the surface would be supersaturated: capped at 300 K.
    EXPECT_EQ(c.dewpoint_k[0], 300.0);
    // 10 g/kg at 850 hPa: e = 850 q/(q + 0.622) = 13.4494 hPa,
    // L = ln(e/6.112) = 0.788680, Td = 243.5 L/(17.67 - L) = 11.3761 °C.
    EXPECT_NEAR(c.dewpoint_k[1], 273.15 + 11.3761, 1e-4);

    EXPECT_FALSE(c.missing);

    // Missing values: the column keeps a level it can place, whatever its
    // other values (a NaN wind or temperature once dropped its level, and
    // the lift read across it; a NaN surface pressure started the column at
    // the lowest model level); one whose pressure or height is missing
    // cannot be placed.
    struct Missing {
        const char* what;
        std::vector<double>* field;
        std::size_t index;
        std::vector<double> pressures;
        bool missing;
    };
    const Missing cases[] = {
        {"wind at 700 hPa", &v, 1, {100000, 85000, 70000, 50000}, true},
        {"temperature at 500 hPa", &t, 0, {100000, 85000, 70000, 50000}, true},
        {"mixing ratio at 850 hPa", &q, 2, {100000, 85000, 70000, 50000}, true},
        {"surface pressure", &psfc, 0, {kNaN}, true},
        {"surface wind", &u10, 0, {100000, 85000, 70000, 50000}, true},
        {"height at 700 hPa", &h, 1, {100000, 85000, 50000}, false},
        {"height below the ground", &h, 3, {100000, 85000, 70000, 50000}, false},
    };
    for (const Missing& m : cases) {
        SCOPED_TRACE(m.what);
        const double kept = (*m.field)[m.index];
        (*m.field)[m.index] = kNaN;
        build_surface_augmented_ecape_column(in, 0, c);
        (*m.field)[m.index] = kept;
        ASSERT_EQ(c.size(), m.pressures.size());
        for (std::size_t k = 0; k < c.size(); ++k) {
            const double got = c.pressure_pa[k], want = m.pressures[k];
            EXPECT_TRUE(got == want || (std::isnan(got) && std::isnan(want))) << k << ": " << got;
        }
        EXPECT_EQ(c.missing, m.missing);
    }
    build_surface_augmented_ecape_column(in, 0, c);
    EXPECT_FALSE(c.missing);  // a load starts afresh
    // Pressures rising with the index but heights rising too: taken from
    // index 0, and every level after the first would reverse the column.
    h = {1500, 3000, 5500, 7000};
    build_surface_augmented_ecape_column(in, 0, c);
    EXPECT_EQ(c.pressure_pa, (std::vector<double>{100000, 50000}));
    // The levels form takes its order from the shared pressures first.
    build_surface_augmented_ecape_column_levels(in, 0, false, c);
    EXPECT_EQ(c.pressure_pa, (std::vector<double>{100000, 50000}));
    h = {7000, 5500, 3000, 1500};
    build_surface_augmented_ecape_column_levels(in, 0, false, c);
    EXPECT_EQ(c.pressure_pa, (std::vector<double>{100000, 85000, 70000, 50000}));
    // A ground at the pressure of a stored level, which stands above it: the
    // level drops out, so no two levels of a column share a pressure (the
    // entraining parcels refuse such a column, and a search by pressure
    // would not know which of the two it found).
    h = {5500, 3000, 1500, 20};
    psfc[0] = 85000;
    for (const bool by_levels : {false, true}) {
        if (by_levels) {
            build_surface_augmented_ecape_column_levels(in, 0, false, c);
        } else {
            build_surface_augmented_ecape_column(in, 0, c);
        }
        EXPECT_EQ(c.pressure_pa, (std::vector<double>{85000, 70000, 50000})) << by_levels;
        EXPECT_EQ(c.temperature_k[0], 300.0) << by_levels;
    }
}

// A column with u growing linearly in height and pressure falling linearly:
// every pressure-weighted mean is the mean of its ends. Mean wind (5, 0);
// shear between the 5.5-6 km mean (9.583) and the 0-500 m mean (0.417) is
// (9.167, 0), so the movers lie 7.5 m/s south and north of the mean.
TEST(BunkersStormMotion, ByHand) {
    std::vector<double> p, u, v, h;
    for (int k = 0; k <= 12; ++k) {
        h.push_back(200.0 + 500.0 * k);  // heights count from the first level
        p.push_back(950.0 - 0.1 * 500.0 * k);
        u.push_back(500.0 * k / 600.0);
        v.push_back(0.0);
    }
    const auto m = bunkers_storm_motion(p, u, v, h);
    EXPECT_NEAR(m.mean_wind.u_ms, 5.0, 1e-12);
    EXPECT_NEAR(m.mean_wind.v_ms, 0.0, 1e-12);
    EXPECT_NEAR(m.right_mover.u_ms, 5.0, 1e-12);
    EXPECT_NEAR(m.right_mover.v_ms, -7.5, 1e-12);
    EXPECT_NEAR(m.left_mover.u_ms, 5.0, 1e-12);
    EXPECT_NEAR(m.left_mover.v_ms, 7.5, 1e-12);

    // No shear: all three are the mean wind.
    std::fill(u.begin(), u.end(), 4.0);
    const auto calm = bunkers_storm_motion(p, u, v, h);
    EXPECT_EQ(calm.right_mover.u_ms, 4.0);
    EXPECT_EQ(calm.left_mover.v_ms, 0.0);
    EXPECT_TRUE(std::isnan(bunkers_storm_motion({}, {}, {}, {}).mean_wind.u_ms));
}

// The wind diagnostics are the helicity and shear kernels of the grid
// library's ground columns, with the supercell storm of each hemisphere: the
// heavy maps took the right mover everywhere (0 m²/s² for a mirrored
// supercell at 35 S, 85 on the light maps).
TEST(WindDiagnostics, HelicityAndShearOfEveryColumn) {
    const Grid up, down(true);
    const std::size_t plane = up.nx * up.ny;
    namespace composite = kelvane_math::composite;
    std::vector<double> mixed(plane);
    for (std::size_t n = 0; n < plane; ++n) mixed[n] = n % 2 ? -35.0 : 45.0;
    for (const std::vector<double>& lat : {std::vector<double>(plane, 45.0), std::vector<double>(plane, -35.0), mixed}) {
        const WindDiagnosticsGrids d = compute_wind_diagnostics_bundle(up.columns(), lat);
        EXPECT_EQ(d.srh_0_1km_m2s2, composite::compute_srh_hemispheric(up.columns(), lat, 1000.0));
        EXPECT_EQ(d.srh_0_3km_m2s2, composite::compute_srh_hemispheric(up.columns(), lat, 3000.0));
        EXPECT_EQ(d.shear_0_6km_ms, composite::compute_shear(up.columns(), 0.0, 6000.0));
        // Stored top first: the same.
        const WindDiagnosticsGrids r = compute_wind_diagnostics_bundle(down.columns(), lat);
        EXPECT_EQ(r.srh_0_1km_m2s2, d.srh_0_1km_m2s2);
        EXPECT_EQ(r.shear_0_6km_ms, d.shear_0_6km_ms);
    }
    const WindDiagnosticsGrids d = compute_wind_diagnostics_bundle(up.columns(), std::vector<double>(plane, 45.0));
    for (std::size_t n = 0; n < plane; ++n) EXPECT_GT(d.srh_0_3km_m2s2[n], d.srh_0_1km_m2s2[n]);
}

TEST(WindDiagnostics, ColumnEdgeCases) {
    // A hodograph that runs once round a circle of radius 10 m/s over 6 km,
    // starting with the 10 m wind at the ground: no 0-6 km shear, so the
    // storm moves with the height-weighted mean wind, the circle's centre
    // (0, 10). Each 100 m layer then adds -r² sin(2π/60): 0-1 km gives
    // -10 · 100 · sin(π/30) = -104.528 m²/s².
    std::vector<double> h, u, v, p;
    for (int k = 1; k <= 60; ++k) {
        const double phi = 2.0 * M_PI * k / 60.0;
        h.push_back(100.0 * k);
        p.push_back(100000.0 - 1000.0 * k);
        u.push_back(10.0 * std::sin(phi));
        v.push_back(10.0 * (1.0 - std::cos(phi)));
    }
    const std::vector<double> psfc = {100500.0}, calm = {0.0};
    using kelvane_math::composite::GridColumns;
    const GridColumns circle{{p, true, true}, h, {}, {}, u, v, psfc, {}, {}, calm, calm, 1, h.size()};
    const std::vector<double> north = {45.0};
    const auto d = compute_wind_diagnostics_bundle(circle, north);
    EXPECT_NEAR(d.srh_0_1km_m2s2[0], -1000.0 * std::sin(M_PI / 30.0), 1e-9);
    EXPECT_NEAR(d.shear_0_6km_ms[0], 0.0, 1e-12);
    std::vector<double> column_h = {0.0}, column_u = {0.0}, column_v = {0.0};
    column_h.insert(column_h.end(), h.begin(), h.end());
    column_u.insert(column_u.end(), u.begin(), u.end());
    column_v.insert(column_v.end(), v.begin(), v.end());
    EXPECT_EQ(compute_srh_column(column_h, column_u, column_v, 1000.0), d.srh_0_1km_m2s2[0]);

    // The lowest level above 6 km: the helicity layers and the shear reach
    // from the 10 m wind to the interpolated one.
    const std::vector<double> high = {6500, 8000}, hp = {45000, 35000}, hu = {10, 30}, hv = {0, 5};
    const auto above = compute_wind_diagnostics_bundle({{hp, true, true}, high, {}, {}, hu, hv, psfc, {}, {}, calm,
                                                        calm, 1, 2},
                                                       north);
    EXPECT_NEAR(above.shear_0_6km_ms[0], 6000.0 / 6500.0 * 10.0, 1e-12);
    // No level above the ground, or no surface: no wind profile, NaN.
    const std::vector<double> nan = {kNaN}, summit = {30000.0};
    for (const GridColumns& none : {GridColumns{{hp, true, true}, high, {}, {}, hu, hv, summit, {}, {}, calm, calm, 1, 2},
                                    GridColumns{{hp, true, true}, high, {}, {}, hu, hv, nan, {}, {}, calm, calm, 1, 2},
                                    GridColumns{{{}, true, true}, {}, {}, {}, {}, {}, psfc, {}, {}, calm, calm, 1, 0}}) {
        const auto r = compute_wind_diagnostics_bundle(none, north);
        EXPECT_TRUE(std::isnan(r.srh_0_1km_m2s2[0]) && std::isnan(r.srh_0_3km_m2s2[0]) &&
                    std::isnan(r.shear_0_6km_ms[0]));
    }
    EXPECT_TRUE(std::isnan(interp_at_height({}, {}, 5.0)));
}
