#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/soundings.hpp"
#include "vorlant_calc/ecape.hpp"
#include "vorlant_calc/severe.hpp"

using namespace vorlant_calc;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// A grid whose columns share their level pressures (isobaric data), each
// point a variant of the same sounding interpolated to those pressures.
struct IsobaricGrid {
    std::size_t nx = 4, ny = 2, nz = 0;
    std::vector<double> levels_pa, p3, t, q, h, u, v, psfc, t2, q2, u10, v10;

    explicit IsobaricGrid(bool top_down) {
        for (double p = 97500; p >= 10000; p -= 2500) levels_pa.push_back(p);
        if (top_down) std::reverse(levels_pa.begin(), levels_pa.end());
        nz = levels_pa.size();
        const std::size_t plane = nx * ny;
        for (auto* a : {&p3, &t, &q, &h, &u, &v}) a->resize(plane * nz);
        for (std::size_t n = 0; n < plane; ++n) {
            const auto s = test_soundings::weisman_klemp(17000.0, 50.0, 297.0 + 0.8 * static_cast<double>(n));
            psfc.push_back(s.p_pa[0]);
            t2.push_back(s.t_k[0]);
            q2.push_back(s.q_kgkg[0]);
            u10.push_back(1.0);
            v10.push_back(2.0);
            for (std::size_t k = 0; k < nz; ++k) {
                const test_soundings::AtPressure at = test_soundings::at_pressure(s, levels_pa[k]);
                const std::size_t idx = k * plane + n;
                p3[idx] = levels_pa[k];
                t[idx] = at.t_k - 273.15;
                q[idx] = at.q_kgkg;
                h[idx] = at.z_m;
                u[idx] = 0.001 * h[idx];
                v[idx] = 0.0;
            }
        }
    }

    // Index of point n at level hpa of the bottom-first grid.
    std::size_t at(double hpa, std::size_t n) const {
        const auto k = static_cast<std::size_t>(std::find(levels_pa.begin(), levels_pa.end(), hpa * 100.0) -
                                                levels_pa.begin());
        return k * nx * ny + n;
    }

    VolumeInputs volume(bool per_level) const {
        return {per_level ? Values(levels_pa) : Values(p3), t, q, h, u, v, nz};
    }
    SurfaceInputs surface() const { return {psfc, t2, q2, u10, v10}; }
};

void expect_same_grids(const severe::CapeCinOutputs& a, const severe::CapeCinOutputs& b) {
    for (std::size_t n = 0; n < a.cape_jkg.size(); ++n) {
        EXPECT_TRUE(same(a.cape_jkg[n], b.cape_jkg[n])) << n << ": " << a.cape_jkg[n] << " vs " << b.cape_jkg[n];
        EXPECT_TRUE(same(a.cin_jkg[n], b.cin_jkg[n])) << n;
        EXPECT_TRUE(same(a.lcl_m[n], b.lcl_m[n])) << n;
        EXPECT_TRUE(same(a.lfc_m[n], b.lfc_m[n])) << n;
    }
}

}  // namespace

TEST(ComputeCapeCin, PressurePerLevelEqualsPressurePerPointInEitherOrder) {
    const IsobaricGrid up(false), down(true);
    for (const char* kind : {"sb", "ml", "mu"}) {
        const auto per_point = severe::compute_cape_cin(up.nx, up.ny, up.volume(false), up.surface(), kind).value();
        ASSERT_EQ(per_point.cape_jkg.size(), 8u);
        EXPECT_GT(*std::min_element(per_point.cape_jkg.begin(), per_point.cape_jkg.end()), 500.0);
        expect_same_grids(severe::compute_cape_cin(up.nx, up.ny, up.volume(true), up.surface(), kind).value(),
                          per_point);
        expect_same_grids(severe::compute_cape_cin(down.nx, down.ny, down.volume(true), down.surface(), kind).value(),
                          per_point);
        expect_same_grids(severe::compute_cape_cin(down.nx, down.ny, down.volume(false), down.surface(), kind).value(),
                          per_point);
    }
}

TEST(Composites, TermsAndTheirEdges) {
    // One point per case, all in one grid: {CAPE, LCL, SRH, shear} -> STP.
    struct Stp {
        double cape, lcl, srh, shear, expected;
    };
    const Stp stp[] = {
        {1500, 1500, 150, 20, 0.5},
        {3000, 900, 300, 35, 2 * 1 * 2 * 1.5},   // LCL at or below 1000 m, shear capped at 1.5
        {1500, 2000, 150, 20, 0.0},              // LCL at 2000 m
        {1500, 1000, 150, 12.5, 0.625},          // shear at its lower edge: 12.5/20
        {1500, 1000, 150, 12.4, 0.0},
        {-50, 1000, 150, 20, 0.0},               // negative CAPE
        // Any missing input is missing: a missing CAPE or helicity gave a
        // zero term, "no threat" drawn where the data are missing.
        {kNaN, 1000, 150, 20, kNaN},
        {1500, 1000, kNaN, 20, kNaN},
        {1500, kNaN, 150, 20, kNaN},
        {1500, 1000, 150, kNaN, kNaN},
    };
    std::vector<double> cape, lcl, srh, shear;
    for (const Stp& c : stp) {
        cape.push_back(c.cape);
        lcl.push_back(c.lcl);
        srh.push_back(c.srh);
        shear.push_back(c.shear);
    }
    const auto fixed = severe::compute_stp_fixed({cape, lcl, srh, shear, std::size(stp), 1}).value();
    for (std::size_t i = 0; i < std::size(stp); ++i) {
        EXPECT_TRUE(same(fixed[i], stp[i].expected) || std::fabs(fixed[i] - stp[i].expected) < 1e-12)
            << "case " << i << ": " << fixed[i];
    }

    // Effective STP: the CIN term (CIN + 200)/150 limited to 0..1.
    struct Cin {
        double cin, term;
    };
    const Cin cins[] = {{-250, 0}, {-200, 0}, {-125, 0.5}, {-50, 1}, {0, 1}, {kNaN, kNaN}};
    std::vector<double> mlcin, ones(std::size(cins), 1500), lcl_low(std::size(cins), 800),
        srh150(std::size(cins), 150), bwd(std::size(cins), 20);
    for (const Cin& c : cins) mlcin.push_back(c.cin);
    const auto eff =
        severe::compute_stp_effective({ones, mlcin, lcl_low, srh150, bwd, std::size(cins), 1}).value();
    for (std::size_t i = 0; i < std::size(cins); ++i) {
        EXPECT_TRUE(same(eff[i], cins[i].term) || std::fabs(eff[i] - cins[i].term) < 1e-12) << cins[i].cin;
    }

    // SCP: the shear term is s/20 between 10 and 20, 0 below, 1 above.
    struct Scp {
        double bwd, factor;
    };
    const Scp scps[] = {{25, 1}, {20, 1}, {15, 0.75}, {10, 0.5}, {9.9, 0}, {kNaN, kNaN}};
    std::vector<double> mucape(std::size(scps), 2000), esrh(std::size(scps), 100), bwds, ehi_cape, ehi_srh;
    for (const Scp& c : scps) {
        bwds.push_back(c.bwd);
        ehi_cape.push_back(2000);
        ehi_srh.push_back(160 * c.factor);
    }
    const auto scp = severe::compute_scp_effective({mucape, esrh, bwds, std::size(scps), 1}).value();
    const auto both =
        severe::compute_scp_ehi({mucape, esrh, bwds, ehi_cape, ehi_srh, std::size(scps), 1}).value();
    for (std::size_t i = 0; i < std::size(scps); ++i) {
        EXPECT_TRUE(same(scp[i], 2 * 2 * scps[i].factor)) << scps[i].bwd << ": " << scp[i];
        EXPECT_TRUE(same(both.first[i], scp[i]));
        EXPECT_TRUE(same(both.second[i], 2000 * 160 * scps[i].factor / 160000)) << i;
    }
}

// The triplet chooses the grid computation by the pressure input's length
// and hands its grids on unchanged; a refused request becomes a Corvane
// error with the computation's text.
TEST(EcapeTriplet, InterfaceOverTheGridComputation) {
    IsobaricGrid up(false), down(true);
    up.psfc[5] = 5000.0;    // every level at or below the surface: all three parcels fail
    down.psfc[5] = 5000.0;
    const auto per_level = ecape::compute_ecape_triplet_with_failure_mask_from_parts(
        up.nx, up.ny, up.volume(true), up.surface(), {});
    ASSERT_TRUE(per_level.has_value());
    EXPECT_EQ(per_level->total_failure_count(), 3u);
    EXPECT_EQ(per_level->mixed_layer.failure_mask, (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 1, 0, 0}));
    EXPECT_EQ(per_level->most_unstable.ecape_jkg[5], 0.0);
    EXPECT_GT(per_level->most_unstable.ecape_jkg[4], 100.0);
    for (const auto* g : {&up, &down}) {
        for (const bool levels : {false, true}) {
            const auto r = ecape::compute_ecape_triplet_with_failure_mask_from_parts(g->nx, g->ny, g->volume(levels),
                                                                                      g->surface(), {});
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(r->surface_based.ecape_jkg, per_level->surface_based.ecape_jkg);
            EXPECT_EQ(r->mixed_layer.cape_jkg, per_level->mixed_layer.cape_jkg);
            EXPECT_EQ(r->most_unstable.el_m, per_level->most_unstable.el_m);
        }
    }

    // Every option reaches the grid computation.
    ecape::EcapeTripletOptions o;
    o.entrainment_rate = 2e-4;
    o.storm_motion = std::pair{4.0, -1.0};
    o.storm_motion_type = "left";
    o.pseudoadiabatic = false;
    corvane::calc::severe::grid::EcapeGridOptions direct{"left", 2e-4, false, 4.0, -1.0, {}};
    const auto r = ecape::compute_ecape_triplet_with_failure_mask_from_parts(up.nx, up.ny, up.volume(true),
                                                                             up.surface(), o);
    const auto expected = corvane::calc::severe::grid::compute_ecape_triplet_with_failure_mask_levels(
        {up.levels_pa, up.t, up.q, up.h, up.u, up.v, up.psfc, up.t2, up.q2, up.u10, up.v10, up.nx, up.ny, up.nz},
        direct);
    ASSERT_TRUE(r && expected);
    EXPECT_EQ(r->mixed_layer.ecape_jkg, expected->mixed_layer.ecape_jkg);
    EXPECT_NE(r->mixed_layer.ecape_jkg, per_level->mixed_layer.ecape_jkg);

    o.storm_motion_type = "sideways";
    const auto refused = ecape::compute_ecape_triplet_with_failure_mask_from_parts(up.nx, up.ny, up.volume(true),
                                                                                   up.surface(), o);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(),
              "corvane error: unsupported ECAPE storm_motion_type 'sideways'; expected 'right_moving', 'bunkers_rm', "
              "'left_moving', 'bunkers_lm', or 'mean_wind'");
}

// A parcel whose values are missing is missing on every map that lifts it,
// never "no instability" nor a number read across the gap. Its own values:
// the surface (every parcel starts from it or mixes it in), a level of the
// mixed layer, a level of the most-unstable search layer; the light maps are
// then NaN in CAPE, CIN, LCL and LFC. A level it rises through: the light
// maps leave NaN the energy of the layers around it (CAPE or CIN) and keep
// the LCL; the entraining parcels rise through the whole column (their EL,
// NCAPE and storm motion read it) and are NaN. Every ECAPE parcel of such a
// column is NaN, its failure marked (the mask said 0 with every output
// missing).
// (A NaN surface temperature, or one NaN mixing ratio inside the mixed
// layer, once gave CAPE 0 and CIN 0 with the LCL NaN; the entraining
// calculation lifted the parcel from the levels that were left, and left a
// missing level above the layers out of its column, reading across it.)
TEST(MissingValues, AParcelWithoutItsValuesIsMissingInEveryLane) {
    enum Light { Own, Crossed, Untouched };  // what the light maps of a parcel lose
    struct Case {
        const char* what;
        void (*edit)(IsobaricGrid&, std::size_t n);
        Light sb, ml, mu;
    };
    // Levels every 25 hPa from 975 hPa over a surface at 1000 hPa: the mixed
    // layer reaches 900 hPa, the search layer 700 hPa.
    const Case cases[] = {
        {"surface temperature", [](IsobaricGrid& g, std::size_t n) { g.t2[n] = kNaN; }, Own, Own, Own},
        {"surface mixing ratio", [](IsobaricGrid& g, std::size_t n) { g.q2[n] = kNaN; }, Own, Own, Own},
        {"surface pressure", [](IsobaricGrid& g, std::size_t n) { g.psfc[n] = kNaN; }, Own, Own, Own},
        {"mixing ratio at 950 hPa", [](IsobaricGrid& g, std::size_t n) { g.q[g.at(950.0, n)] = kNaN; }, Crossed, Own,
         Own},
        {"temperature at 800 hPa", [](IsobaricGrid& g, std::size_t n) { g.t[g.at(800.0, n)] = kNaN; }, Crossed,
         Crossed, Own},
        {"temperature at 500 hPa", [](IsobaricGrid& g, std::size_t n) { g.t[g.at(500.0, n)] = kNaN; }, Crossed,
         Crossed, Crossed},
        // The light parcels read no wind; the entraining ones move with the
        // storm, whose motion reads the winds up to 6 km.
        {"wind at 600 hPa", [](IsobaricGrid& g, std::size_t n) { g.u[g.at(600.0, n)] = kNaN; }, Untouched, Untouched,
         Untouched},
    };
    IsobaricGrid g(false);
    ASSERT_EQ(g.at(950.0, 0), 1 * g.nx * g.ny);
    ASSERT_EQ(g.at(800.0, 3), 7 * g.nx * g.ny + 3);
    ASSERT_LT(std::size(cases), g.nx * g.ny);
    // Point 0 keeps its values; point c + 1 has case c's missing.
    for (std::size_t c = 0; c < std::size(cases); ++c) cases[c].edit(g, c + 1);
    const auto light = [&](const char* kind) {
        return severe::compute_cape_cin(g.nx, g.ny, g.volume(true), g.surface(), kind).value();
    };
    const severe::CapeCinOutputs cape[] = {light("sb"), light("ml"), light("mu")};
    const auto heavy =
        ecape::compute_ecape_triplet_with_failure_mask_from_parts(g.nx, g.ny, g.volume(true), g.surface(), {}).value();
    const ecape::EcapeFieldsWithFailureMask* ecape_of[] = {&heavy.surface_based, &heavy.mixed_layer,
                                                            &heavy.most_unstable};
    const char* kinds[] = {"sb", "ml", "mu"};
    for (int k = 0; k < 3; ++k) {
        EXPECT_GT(cape[k].cape_jkg[0], 500.0) << kinds[k];
        EXPECT_GT(ecape_of[k]->ecape_jkg[0], 100.0) << kinds[k];
    }
    for (std::size_t c = 0; c < std::size(cases); ++c) {
        const std::size_t n = c + 1;
        const Light lost[] = {cases[c].sb, cases[c].ml, cases[c].mu};
        for (int k = 0; k < 3; ++k) {
            SCOPED_TRACE(testing::Message() << cases[c].what << ", " << kinds[k]);
            switch (lost[k]) {
                case Own:
                    for (double x : {cape[k].cape_jkg[n], cape[k].cin_jkg[n], cape[k].lcl_m[n], cape[k].lfc_m[n]}) {
                        EXPECT_TRUE(std::isnan(x));
                    }
                    break;
                case Crossed:
                    EXPECT_TRUE(std::isfinite(cape[k].lcl_m[n]));
                    EXPECT_TRUE(std::isnan(cape[k].cape_jkg[n]) || std::isnan(cape[k].cin_jkg[n]));
                    break;
                case Untouched:
                    EXPECT_GT(cape[k].cape_jkg[n], 500.0);
                    EXPECT_TRUE(std::isfinite(cape[k].cin_jkg[n]));
                    break;
            }
            const ecape::EcapeFieldsWithFailureMask& e = *ecape_of[k];
            for (double x : {e.ecape_jkg[n], e.ncape_jkg[n], e.cape_jkg[n], e.cin_jkg[n], e.lfc_m[n], e.el_m[n]}) {
                EXPECT_TRUE(std::isnan(x));
            }
            EXPECT_EQ(e.failure_mask[n], 1);
        }
    }
}

// The ECAPE of every parcel never exceeds the CAPE the triplet puts beside it,
// which is the CAPE of the same parcel lifted undiluted, so that the
// ECAPE/CAPE ratio maps divide like by like. (With a strong inflow the
// entraining calculation's ECAPE once exceeded the CAPE of its own diluted
// parcel: the inflow's kinetic energy was added to it.)
TEST(EcapeTriplet, EcapeNeverExceedsTheCapeBesideIt) {
    IsobaricGrid g(false);
    const std::size_t plane = g.nx * g.ny;
    for (std::size_t n = 0; n < plane; ++n) {
        // A low-level jet across strong westerly shear above it.
        g.u10[n] = -5.0;
        g.v10[n] = 12.0;
        for (std::size_t k = 0; k < g.nz; ++k) {
            const double z = g.h[k * plane + n];
            g.u[k * plane + n] = -5.0 + 35.0 * std::min(z, 6000.0) / 6000.0;
            g.v[k * plane + n] = z < 1000.0 ? 15.0 : 15.0 * std::max(0.0, 1.0 - (z - 1000.0) / 2000.0);
        }
    }
    ecape::EcapeTripletOptions undiluted_options;
    undiluted_options.entrainment_rate = 0.0;
    const auto undiluted = ecape::compute_ecape_triplet_with_failure_mask_from_parts(g.nx, g.ny, g.volume(true),
                                                                                    g.surface(), undiluted_options)
                               .value();
    for (const std::optional<double> rate : {std::optional<double>(), std::optional<double>(1e-4),
                                             std::optional<double>(5e-4)}) {
        ecape::EcapeTripletOptions o;
        o.entrainment_rate = rate;
        const auto r =
            ecape::compute_ecape_triplet_with_failure_mask_from_parts(g.nx, g.ny, g.volume(true), g.surface(), o)
                .value();
        const std::pair<const ecape::EcapeFieldsWithFailureMask*, const ecape::EcapeFieldsWithFailureMask*> kinds[] = {
            {&r.surface_based, &undiluted.surface_based},
            {&r.mixed_layer, &undiluted.mixed_layer},
            {&r.most_unstable, &undiluted.most_unstable}};
        for (const auto& [f, u] : kinds) {
            for (std::size_t n = 0; n < plane; ++n) {
                SCOPED_TRACE(testing::Message() << "rate " << rate.value_or(-1.0) << ", point " << n);
                ASSERT_GT(f->cape_jkg[n], 500.0);
                EXPECT_EQ(f->cape_jkg[n], u->cape_jkg[n]);
                EXPECT_GT(f->ecape_jkg[n], 0.0);
                EXPECT_LT(f->ecape_jkg[n], f->cape_jkg[n]);
            }
        }
    }
}

TEST(EcapeTriplet, FailureCountAddsTheThreeMasks) {
    ecape::EcapeTripletFieldsWithFailureMask t;
    t.surface_based.failure_mask = {0, 1, 0};
    t.mixed_layer.failure_mask = {0, 1, 0};
    t.most_unstable.failure_mask = {0, 1, 0};
    EXPECT_EQ(t.total_failure_count(), 3u);  // one point, three parcels
    t.mixed_layer.failure_mask = {2, 0, 1};  // any nonzero byte counts
    EXPECT_EQ(t.total_failure_count(), 4u);
}

TEST(WindDiagnosticsBundle, TheGridComputationsThreeGrids) {
    const IsobaricGrid g(true);
    std::vector<double> lat(g.nx * g.ny, 40.0);
    lat[1] = -40.0;
    const auto r =
        severe::compute_wind_diagnostics_bundle({g.u, g.v, g.h, g.levels_pa, g.psfc, g.u10, g.v10, g.nx, g.ny, g.nz},
                                                lat);
    ASSERT_TRUE(r.has_value());
    const auto d = corvane::calc::severe::grid::compute_wind_diagnostics_bundle(
        {{g.levels_pa, false, true}, g.h, g.t, g.q, g.u, g.v, g.psfc, g.t2, g.q2, g.u10, g.v10, g.nx * g.ny, g.nz},
        lat);
    EXPECT_EQ(r->srh_0_1km_m2s2, d.srh_0_1km_m2s2);
    EXPECT_EQ(r->srh_0_3km_m2s2, d.srh_0_3km_m2s2);
    EXPECT_EQ(r->shear_0_6km_ms, d.shear_0_6km_ms);
    EXPECT_GT(r->shear_0_6km_ms[0], 5.0);
    // The latitude is checked by name.
    const std::vector<double> short_lat(g.nx * g.ny - 1, 40.0);
    EXPECT_EQ(severe::compute_wind_diagnostics_bundle(
                  {g.u, g.v, g.h, g.levels_pa, g.psfc, g.u10, g.v10, g.nx, g.ny, g.nz}, short_lat)
                  .error()
                  .message(),
              fmt::format("length mismatch for lat_deg: expected {}, got {}", g.nx * g.ny, g.nx * g.ny - 1));
}
