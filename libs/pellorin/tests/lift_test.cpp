// Parcel lifts, the light CAPE lift, downdraft CAPE and the effective inflow
// layer: invariants on the Weisman-Klemp sounding and small hand-made ones.
// The comparisons with NCL, kelvane-math and scipy are in tests/references.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "kelvane_math/simd.hpp"
#include "pellorin/params/cape.hpp"
#include "support.hpp"

namespace cape = pellorin::params::cape;
using pellorin_test::kNaN;
using pellorin_test::parcel_profile;
using pellorin_test::user_parcel;
using V = std::vector<double>;

namespace {

struct Lifts {
    cape::ParcelResult sb, ml, mu;
};

Lifts lift_three(const cape::Profile& pr) {
    return {cape::parcelx(pr, cape::define_parcel(pr, cape::ParcelKind::Surface{})),
            cape::parcelx(pr, cape::define_parcel(pr, cape::ParcelKind::MixedLayer{100.0})),
            cape::parcelx(pr, cape::define_parcel(pr, cape::ParcelKind::MostUnstable{300.0}))};
}

// Saturated at 1000 hPa (22 °C, LCL at the ground); above it the
// environment runs `offset(p)` K warmer than the parcel's adiabat.
template <class Offset>
cape::Profile around_the_parcel(const V& pressures, Offset offset) {
    V p, h, t, td;
    double z = 0.0;
    for (const double q : pressures) {
        const double parcel = cape::wetlift(1000.0, 22.0, q);
        const double env = q >= 1000.0 ? 22.0 : parcel + offset(q);
        if (!p.empty()) z += 29.3 * (env + 273.15) * std::log(p.back() / q);  // hypsometric
        p.push_back(q);
        h.push_back(z);
        t.push_back(env);
        td.push_back(q >= 1000.0 ? 22.0 : env - 5.0);
    }
    return cape::Profile::make(p, h, t, td, 0);
}

// The environment 2 K colder than the parcel's adiabat up to 750 hPa and 3 K
// warmer from 700 hPa up to the top level, top_hpa, then 6 K warmer.
cape::Profile capped(const V& pressures) {
    return around_the_parcel(pressures, [](double q) { return q >= 750.0 ? -2.0 : q >= 600.0 ? 3.0 : 6.0; });
}

void expect_same(const cape::ParcelResult& a, const cape::ParcelResult& b) {
    const auto same = [](double x, double y) { return x == y || (std::isnan(x) && std::isnan(y)); };
    EXPECT_TRUE(same(a.cape, b.cape)) << a.cape << " " << b.cape;
    EXPECT_TRUE(same(a.cin, b.cin));
    EXPECT_TRUE(same(a.lcl_pres, b.lcl_pres));
    EXPECT_TRUE(same(a.lfc_pres, b.lfc_pres));
    EXPECT_TRUE(same(a.el_pres, b.el_pres));
    EXPECT_TRUE(same(a.mpl_pres, b.mpl_pres));
    EXPECT_TRUE(same(a.cape_3km, b.cape_3km));
    EXPECT_TRUE(same(a.li_500, b.li_500));
    EXPECT_EQ(a.pres_trace, b.pres_trace);
    EXPECT_EQ(a.vtmp_trace, b.vtmp_trace);
}

}  // namespace

TEST(ParcelLift, WeismanKlempParcelsKeepTheirLevelsInOrder) {
    const auto wk = pellorin_test::weisman_klemp();
    const Lifts l = lift_three(parcel_profile(wk.profile()));
    for (const cape::ParcelResult* r : {&l.sb, &l.ml, &l.mu}) {
        EXPECT_GT(r->cape, 1500.0);
        EXPECT_LE(r->cin, 0.0);
        EXPECT_GE(r->lcl_pres, r->lfc_pres);
        EXPECT_GE(r->lfc_pres, r->el_pres);
        EXPECT_GE(r->el_pres, r->mpl_pres);
        EXPECT_LE(r->cape_3km, r->cape_6km);
        EXPECT_LE(r->cape_6km, r->cape);
        EXPECT_LE(r->cape_0c, r->cape_m10c);
        EXPECT_LE(r->cape_m10c, r->cape_m20c);
        EXPECT_LE(r->cape_m20c, r->cape_m30c);
        EXPECT_LT(r->li_500, 0.0);
        EXPECT_LE(r->li_300, r->li_500 + 10.0);
        EXPECT_EQ(r->pres_trace.size(), r->vtmp_trace.size());
        EXPECT_LE(r->min_buoyancy, 0.5);
    }
    // The most unstable parcel is at least as buoyant as the other two.
    EXPECT_GE(l.mu.cape, l.sb.cape);
    EXPECT_GE(l.mu.cape, l.ml.cape);
    // The surface parcel: the LCL the comparison scripts check against
    // NCL, with the energy from the surface to it.
    EXPECT_NEAR(l.sb.lcl_pres, 891.9, 0.2);
    EXPECT_EQ(l.sb.pres_trace[0], 1000.0);
    EXPECT_EQ(l.sb.pres_trace[1], l.sb.lcl_pres);
}

TEST(ParcelLift, HeightsAreAboveGroundExceptTheTemperatureLevels) {
    // The same sounding 500 m higher up: AGL heights stay, the heights of
    // the temperature levels rise with it.
    auto high = pellorin_test::weisman_klemp();
    for (double& z : high.h) z += 500.0;
    const cape::ParcelResult a = lift_three(parcel_profile(pellorin_test::weisman_klemp().profile())).sb;
    const cape::ParcelResult b = lift_three(parcel_profile(high.profile())).sb;
    EXPECT_NEAR(a.lcl_hght, b.lcl_hght, 1e-6);
    EXPECT_NEAR(a.lfc_hght, b.lfc_hght, 1e-6);
    EXPECT_NEAR(a.el_hght, b.el_hght, 1e-6);
    EXPECT_NEAR(b.hght_0c - a.hght_0c, 500.0, 1e-6);
    EXPECT_NEAR(b.hght_m30c - a.hght_m30c, 500.0, 1e-6);
    EXPECT_NEAR(a.cape, b.cape, 1e-6);
}

TEST(ParcelLift, TopDownInputGivesTheSameLift) {
    const auto wk = pellorin_test::weisman_klemp();
    auto reversed = wk;
    for (V* x : {&reversed.p, &reversed.h, &reversed.t, &reversed.td, &reversed.u, &reversed.v})
        std::reverse(x->begin(), x->end());
    const Lifts a = lift_three(parcel_profile(wk.profile()));
    const Lifts b = lift_three(parcel_profile(reversed.profile()));
    expect_same(a.sb, b.sb);
    expect_same(a.ml, b.ml);
    expect_same(a.mu, b.mu);
}

TEST(ParcelLift, MoisterSurfaceAirRaisesCapeAndLowersTheLcl) {
    auto wk = pellorin_test::weisman_klemp();
    double last_cape = 0.0, last_lcl = 0.0;
    for (const double add : {-2.0, -1.0, 0.0, 0.5}) {
        auto moist = wk;
        moist.td[0] = std::min(moist.t[0], wk.td[0] + add);
        const cape::ParcelResult r = lift_three(parcel_profile(moist.profile())).sb;
        EXPECT_GT(r.cape, last_cape) << add;
        EXPECT_GT(r.lcl_pres, last_lcl) << add;
        last_cape = r.cape;
        last_lcl = r.lcl_pres;
    }
}

TEST(ParcelLift, LightLiftAgreesWithTheFullLiftAtEveryLevel) {
    // The light lift starts its saturated ascent at the LCL temperature
    // itself, the full lift at the adiabat's value there (a few thousandths
    // of a kelvin off, as the search stops within 0.1 K); on the
    // Weisman-Klemp levels the two stay within 1 J/kg or 0.4 %.
    const cape::Profile pr = parcel_profile(pellorin_test::weisman_klemp().profile());
    std::size_t compared = 0;
    for (std::size_t i = 0; i < pr.size(); ++i) {
        const auto parcel = user_parcel(pr.pres[i], pr.tmpc[i], pr.dwpc[i]);
        const auto full = cape::parcelx(pr, parcel), light = cape::cape(pr, parcel);
        EXPECT_EQ(light.start_pres, pr.pres[i]);
        EXPECT_TRUE(light.pres_trace.empty() && std::isnan(light.lcl_pres) && std::isnan(light.li_500));
        if (!(full.cape >= 1.0)) continue;
        ++compared;
        EXPECT_NEAR(light.cape, full.cape, std::max(1.0, 0.004 * full.cape)) << i;
        EXPECT_NEAR(light.cin, full.cin, 0.2) << i;
    }
    EXPECT_GT(compared, 30u);
}

// The parcel 2 K colder than the environment up to 850 hPa (a cap), 3 K
// warmer from 800 to 700 hPa and 3 K colder above: the LFC between 850 and
// 800 hPa.
cape::Profile inhibited(const V& pressures) {
    return around_the_parcel(pressures, [](double q) { return q >= 850.0 ? 2.0 : q >= 700.0 ? -3.0 : 3.0; });
}

TEST(ParcelLift, CinIsTheNegativeEnergyBelowTheLfcCountedOnce) {
    // CIN is the negative energy below the LFC, each layer once: the stable
    // layers above the EL, where the lift ends at 600 hPa, add nothing.
    // Before, every negative layer ending below 500 hPa counted, wherever it
    // lay, and the one ending at the level below the top twice.
    const cape::Profile to600 = inhibited({1000, 950, 900, 850, 800, 750, 700, 650, 600});
    const cape::Profile to450 = inhibited({1000, 950, 900, 850, 800, 750, 700, 650, 600, 500, 450});
    const auto sb600 = cape::define_parcel(to600, cape::ParcelKind::Surface{});
    const auto sb450 = cape::define_parcel(to450, cape::ParcelKind::Surface{});
    const cape::ParcelResult full = cape::parcelx(to600, sb600);
    const cape::ParcelResult light = cape::cape(to600, sb600);
    ASSERT_GT(full.cape, 10.0);
    ASSERT_LT(full.cin, -10.0);
    EXPECT_LT(full.lfc_pres, 850.0);
    EXPECT_GT(full.lfc_pres, 800.0);
    EXPECT_NEAR(full.cin, cape::parcelx(to450, sb450).cin, 1e-9);
    EXPECT_NEAR(light.cin, cape::cape(to450, sb450).cin, 1e-9);
    EXPECT_NEAR(light.cin, full.cin, 0.05);

    // The sum of the negative areas of the trace below the LFC, the layer
    // holding the LFC split where its buoyancy crosses zero (the trace
    // starts at the ground, where the parcel is saturated). Its negative
    // part once went uncounted, the layer's net energy being positive.
    double cin = 0.0;
    for (std::size_t k = 2; k < full.pres_trace.size() && full.pres_trace[k] >= 800.0; ++k) {
        const auto layer = [&](std::size_t j) {
            const double p = full.pres_trace[j];
            const double te = cape::interp_log_p(to600, to600.vtmp, p);
            return std::pair{cape::interp_log_p(to600, to600.hght, p), (full.vtmp_trace[j] - te) / (te + 273.15)};
        };
        const auto [z0, b0] = layer(k - 1);
        const auto [z1, b1] = layer(k);
        if (b0 <= 0.0 && b1 <= 0.0) cin += 9.80665 * (z1 - z0) * (b0 + b1) / 2.0;
        if (b0 < 0.0 && b1 > 0.0) cin += 9.80665 * (z1 - z0) * b0 / (b0 - b1) * b0 / 2.0;
        if (b0 > 0.0 && b1 < 0.0) cin += 9.80665 * (z1 - z0) * b1 / (b1 - b0) * b1 / 2.0;
    }
    EXPECT_NEAR(full.cin, cin, 0.05);
}

TEST(ParcelLift, EdgeCases) {
    // One level: nothing at all, not even the start.
    const cape::Profile one = cape::Profile::make({1000}, {0}, {20}, {10}, 0);
    const auto r1 = cape::parcelx(one, user_parcel(1000, 20, 10));
    EXPECT_TRUE(std::isnan(r1.start_pres) && std::isnan(r1.cape) && r1.pres_trace.empty());
    EXPECT_TRUE(std::isnan(cape::cape(one, user_parcel(1000, 20, 10)).start_pres));

    // An LCL above the top level: the LCL, the temperature levels and two
    // trace points; no energies.
    const cape::Profile low = cape::Profile::make({1000, 950, 900}, {0, 450, 900}, {30, 26, 22}, {0, -2, -4}, 0);
    const auto r2 = cape::parcelx(low, cape::define_parcel(low, cape::ParcelKind::Surface{}));
    EXPECT_LT(r2.lcl_pres, 900.0);
    EXPECT_EQ(r2.pres_trace.size(), 2u);
    EXPECT_TRUE(std::isnan(r2.cape) && std::isnan(r2.cin));
    EXPECT_TRUE(std::isnan(r2.lcl_hght));  // no height above the profile

    // Never buoyant: no LFC, EL or MPL (before, the EL search of the first,
    // negative layer left an EL at 861 hPa), CAPE and CIN 0.
    V p{1000, 900, 800, 700}, h{0, 900, 1900, 3000}, t{20, 25, 22, 15}, td{10, 0, -5, -10};
    const cape::Profile inversion = cape::Profile::make(p, h, t, td, 0);
    const auto r3 = cape::parcelx(inversion, cape::define_parcel(inversion, cape::ParcelKind::Surface{}));
    EXPECT_EQ(r3.cape, 0.0);
    EXPECT_EQ(r3.cin, 0.0);
    EXPECT_TRUE(std::isnan(r3.lfc_pres) && std::isnan(r3.el_pres) && std::isnan(r3.mpl_pres));
    EXPECT_TRUE(std::isnan(r3.el_hght) && std::isnan(r3.mpl_hght));
    EXPECT_TRUE(std::isnan(r3.cap_strength));

    // A parcel warmer than its surroundings from the bottom: the LFC is the
    // LCL, and no cap is recorded.
    const cape::Profile warm = capped({1000, 950, 900, 850, 800});
    const auto r4 = cape::parcelx(warm, user_parcel(1000, 24, 22));
    EXPECT_EQ(r4.lfc_pres, r4.lcl_pres);
    EXPECT_TRUE(std::isnan(r4.cap_strength) && std::isnan(r4.cap_pres));
    EXPECT_GT(r4.cape, 0.0);

    // The light lift refuses a layer top above the profile.
    const cape::Profile wk = parcel_profile(pellorin_test::weisman_klemp().profile());
    const auto sb = cape::define_parcel(wk, cape::ParcelKind::Surface{});
    const auto r5 = cape::cape(wk, sb, std::nullopt, 50.0);
    EXPECT_EQ(r5.start_tmpc, sb.tmpc);
    EXPECT_TRUE(std::isnan(r5.cape) && std::isnan(r5.cin));
    // A layer inside: CAPE up to its top.
    const auto r6 = cape::cape(wk, sb, std::nullopt, 500.0);
    EXPECT_GT(r6.cape, 100.0);
    EXPECT_LT(r6.cape, cape::cape(wk, sb).cape);
}

// The Weisman-Klemp sounding of surface potential temperature theta0 on
// `levels` levels to 16 km, with the temperature missing at every level
// index that missing_t holds and the dewpoint at every one missing_td holds.
cape::Profile wk_variant(std::size_t levels, double theta0, const std::vector<std::size_t>& missing_t = {},
                         const std::vector<std::size_t>& missing_td = {}) {
    const auto s = test_soundings::weisman_klemp(16000.0, 16000.0 / static_cast<double>(levels - 1), theta0);
    V p, h, t, td;
    for (std::size_t k = 0; k < s.size(); ++k) {
        p.push_back(s.p_pa[k] / 100.0);
        h.push_back(s.z_m[k]);
        t.push_back(s.t_k[k] - 273.15);
        td.push_back(pellorin_test::dewpoint_of(p.back(), s.q_kgkg[k]));
    }
    for (const std::size_t k : missing_t) t[k] = kNaN;
    for (const std::size_t k : missing_td) td[k] = kNaN;
    return cape::Profile::make(p, h, t, td, 0);
}

TEST(CapeOfLevels, EveryLevelSideBySideIsEachLevelAlone) {
    // The parcels of all levels rise side by side, and stop once they stay
    // colder than the air at every level above them; each must get what it
    // gets alone, bit for bit, in the wide packs and the baseline ones.
    const V pressures{1000, 950, 900, 850, 800, 750, 700, 650, 600, 550, 500, 450, 400, 350, 300, 250, 200};
    const auto offset_except = [](double at, double there, double elsewhere) {
        return [=](double q) { return q == at ? there : elsewhere; };
    };
    cape::Profile folded = capped(pressures);
    folded.hght[9] = folded.hght[8] - 10.0;  // a layer whose top lies below its base
    const struct {
        std::string name;
        cape::Profile profile;
        std::size_t buoyant_level;  // a level whose parcel has CAPE
        std::size_t stride = 1;     // every level is compared, or every stride-th
    } cases[] = {
        {"Weisman-Klemp, 161 levels", parcel_profile(pellorin_test::weisman_klemp().profile()), 0},
        {"warmer and moister, 50 levels", wk_variant(50, 303.0), 5},
        {"3000 levels", wk_variant(3000, 300.0), 100, 7},
        {"temperatures and dewpoints missing", wk_variant(80, 300.0, {3, 4, 40}, {7, 20, 21}), 0},
        {"a cap below the LFC", capped(pressures), 0},
        {"an LFC between levels", inhibited(pressures), 0},
        // 0.5 K colder than the air but for 0.1 K warmer at one level high
        // up: it must rise that far.
        {"buoyant at 300 hPa only", around_the_parcel(pressures, offset_except(300.0, -0.1, 0.5)), 0},
        {"buoyant at the top only", around_the_parcel(pressures, offset_except(200.0, -0.1, 0.5)), 0},
        {"a layer deeper than 200 hPa", around_the_parcel({1000, 950, 700, 650, 400, 350}, offset_except(350.0, -0.1, 0.5)), 0},
        {"heights folded", folded, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const cape::Profile& pr = c.profile;
        ASSERT_GT(cape::cape(pr, user_parcel(pr.pres[c.buoyant_level], pr.tmpc[c.buoyant_level],
                                             pr.dwpc[c.buoyant_level]))
                      .cape,
                  0.0);
        std::vector<cape::ParcelResult> alone;
        for (std::size_t i = 0; i < pr.size(); i += c.stride)
            alone.push_back(cape::cape(pr, user_parcel(pr.pres[i], pr.tmpc[i], pr.dwpc[i])));
        for (const bool baseline : {false, true}) {
            kelvane_math::thermo::simd::baseline_only() = baseline;
            const auto all = cape::cape_of_levels(pr, 0, pr.size());
            kelvane_math::thermo::simd::baseline_only() = false;
            ASSERT_EQ(all.size(), pr.size());
            for (std::size_t i = 0; i < pr.size(); i += c.stride) {
                const cape::ParcelResult& one = alone[i / c.stride];
                expect_same(all[i], one);
                EXPECT_TRUE(std::isnan(all[i].start_pres) ? std::isnan(one.start_pres)
                                                          : all[i].start_pres == one.start_pres)
                    << i;
            }
        }
    }
}

TEST(CapeOfLevels, RangesAndProfilesWithoutLevels) {
    const cape::Profile pr = inhibited({1000, 950, 900, 850, 800, 750, 700, 650, 600});
    const auto all = cape::cape_of_levels(pr, 0, pr.size());
    const auto some = cape::cape_of_levels(pr, 3, 7);
    ASSERT_EQ(some.size(), 4u);
    for (std::size_t k = 0; k < some.size(); ++k) expect_same(some[k], all[3 + k]);
    EXPECT_EQ(cape::cape_of_levels(pr, 6, 100).size(), 3u);  // cut to the profile
    EXPECT_TRUE(cape::cape_of_levels(pr, 5, 5).empty());
    EXPECT_TRUE(cape::cape_of_levels(pr, 9, 12).empty());
    // A profile put together by hand with arrays of unequal lengths: records
    // without numbers, as cape() gives it.
    cape::Profile broken = pr;
    broken.vtmp.pop_back();
    const auto none = cape::cape_of_levels(broken, 0, 2);
    ASSERT_EQ(none.size(), 2u);
    EXPECT_TRUE(std::isnan(none[0].start_pres) && std::isnan(none[0].cape) && std::isnan(none[1].cin));
}

TEST(DowndraftCape, SourceStartAndDescent) {
    const cape::Profile wk = parcel_profile(pellorin_test::weisman_klemp().profile());
    const cape::DcapeResult d = cape::dcape(wk);
    ASSERT_GE(d.pres_trace.size(), 2u);
    EXPECT_EQ(d.pres_trace.size(), d.tmpc_trace.size());
    EXPECT_EQ(d.pres_trace.front(), 1000.0);  // surface end first
    EXPECT_GT(d.dcape, 300.0);
    // The parcel starts 50 hPa inside its 100 hPa source layer, at the
    // wet-bulb temperature there, and descends to the surface.
    const double ps = d.pres_trace.back();
    EXPECT_NEAR(d.tmpc_trace.back(),
                cape::wetbulb_by_lift(ps, cape::interp_log_p(wk, wk.tmpc, ps), cape::interp_log_p(wk, wk.dwpc, ps)),
                1e-12);
    EXPECT_TRUE(std::is_sorted(d.pres_trace.rbegin(), d.pres_trace.rend()));

    // No dewpoint anywhere: no source layer.
    V p, h, t;
    for (int k = 0; k <= 12; ++k) {
        p.push_back(1000.0 - 50.0 * k);
        h.push_back(500.0 * k);
        t.push_back(10.0 - 3.0 * k);
    }
    const cape::DcapeResult none = cape::dcape(cape::Profile::make(p, h, t, V(p.size(), kNaN), 0));
    EXPECT_TRUE(none.pres_trace.empty() && none.tmpc_trace.empty());
    EXPECT_EQ(none.dcape, 0.0);

    // Cold dry air at the ground under warm moist air: the lowest layer is
    // the source, and its parcel starts at 950 hPa, between the ground and
    // the next level (940 hPa). It descends to the ground (it once stopped
    // at once: the level beneath the start was passed over) and arrives far
    // warmer than the air there: its one layer is negative, and the sum is
    // kept at zero, never below.
    const cape::DcapeResult one = cape::dcape(cape::Profile::make(
        {1000, 940, 850, 700, 600, 500}, {0, 520, 1350, 3000, 4200, 5600}, {0, 15, 20, 10, 2, -8},
        {-20, 10, 15, 5, -3, -13}, 0));
    ASSERT_EQ(one.pres_trace.size(), 2u);
    EXPECT_EQ(one.pres_trace[0], 1000.0);
    EXPECT_EQ(one.pres_trace[1], 950.0);
    EXPECT_GT(one.tmpc_trace[0], 5.0);  // the air at the ground: 0 °C
    EXPECT_EQ(one.dcape, 0.0);
}

TEST(EffectiveInflowLayer, Thresholds) {
    const cape::Profile wk = parcel_profile(pellorin_test::weisman_klemp().profile());
    const auto mu = cape::parcelx(wk, cape::define_parcel(wk, cape::ParcelKind::MostUnstable{300.0}));
    const auto [pbot, ptop] = cape::effective_inflow_layer(wk, &mu, 100.0, -250.0);
    EXPECT_EQ(pbot, 1000.0);
    EXPECT_NEAR(ptop, 694.26, 0.01);  // the comparison scripts set it beside NCL
    // Without a most-unstable parcel given, it is lifted here.
    const auto again = cape::effective_inflow_layer(wk, nullptr, 100.0, -250.0);
    EXPECT_EQ(again.first, pbot);
    EXPECT_EQ(again.second, ptop);

    // A most-unstable CAPE of exactly 0, or short of the threshold: none.
    cape::ParcelResult zero = mu;
    zero.cape = 0.0;
    EXPECT_TRUE(std::isnan(cape::effective_inflow_layer(wk, &zero, 0.0, -250.0).first));
    EXPECT_TRUE(std::isnan(cape::effective_inflow_layer(wk, &mu, 1e6, -250.0).first));

    // Every level passes up to the one below the top: no top. A threshold
    // only the lowest level passes: a layer one level thick.
    const cape::Profile warm = capped({1000, 950, 900, 850, 800, 750});
    const auto wmu = cape::cape(warm, cape::define_parcel(warm, cape::ParcelKind::MostUnstable{300.0}));
    const auto open = cape::effective_inflow_layer(warm, &wmu, 0.0, -1e9);
    EXPECT_EQ(open.first, 1000.0);
    EXPECT_TRUE(std::isnan(open.second));
    const double lowest = cape::cape(warm, user_parcel(1000, 22, 22)).cape;
    const double next = cape::cape(warm, user_parcel(950, warm.tmpc[1], warm.dwpc[1])).cape;
    ASSERT_GT(lowest, next);
    const auto thin = cape::effective_inflow_layer(warm, &wmu, (lowest + next) / 2.0, -250.0);
    EXPECT_EQ(thin.first, 1000.0);
    EXPECT_EQ(thin.second, 1000.0);
}
