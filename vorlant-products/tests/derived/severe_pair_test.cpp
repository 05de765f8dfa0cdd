// The severe pair plan of every model and the pair's timing from a loaded
// set.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "loaded_pair.hpp"
#include "vorlant_models/catalog.hpp"

namespace {

using namespace vorlant_products;
using derived_test::loaded_pair;
using derived_test::pair_run;
using vorlant_core::CanonicalBundleDescriptor;
using vorlant_core::ModelId;
using D = CanonicalBundleDescriptor;

// The bundles of a plan as "descriptor product <- family (requested)".
std::vector<std::string> describe(const planner::ExecutionPlan& plan) {
    // Plan order is kept, so comparing the result with a literal vector checks the order of the
    // bundles as well as their names.
    std::vector<std::string> out;
    for (const planner::PlannedBundle& b : plan.bundles) {
        // One line per alias, not per bundle: a bundle with two aliases would give two lines, and
        // one without aliases would vanish from the text.
        for (const planner::PlannedFamilyAlias& a : b.aliases) {
            // An absent logical family prints as "-" and an absent requested product as "default",
            // so "(default)" in the expected texts means that no override was asked for.
            out.push_back(std::string(b.id.descriptor.display()) + " " + b.id.product + " <- " +
                          a.logical_family.value_or("-") + " (" + a.requested_product.value_or("default") + ")");
        }
    }
    return out;
}

// The families are the model's default surface and pressure products (their
// table is checked with the fetch patterns).
TEST(SeverePair, PlanOfEveryModel) {
    for (ModelId model : ModelId::all()) {
        // The run is built without a source here; the last two arguments are the surface and
        // pressure product overrides, both left out.
        const auto plan =
            severe::build_severe_execution_plan(pair_run(model, std::nullopt), 6, std::nullopt, std::nullopt);
        const std::string s(vorlant_models::default_canonical_bundle_product(model, D::SurfaceAnalysis));
        const std::string p(vorlant_models::default_canonical_bundle_product(model, D::PressureAnalysis));
        EXPECT_EQ(describe(plan), (std::vector<std::string>{"surface_analysis " + s + " <- " + s + " (default)",
                                                            "pressure_analysis " + p + " <- " + p + " (default)"}))
            << s;
        // One file holds both bundles when the products agree: one fetch.
        EXPECT_EQ(plan.fetch_keys().size(), s == p ? 1u : 2u) << s;
        EXPECT_EQ(plan.forecast_hour, 6);
        // The hour has to reach each bundle as well as the plan.
        for (const auto& b : plan.bundles) EXPECT_EQ(b.id.forecast_hour, 6);
        // A run without a source leaves the plan's source absent; no default is filled in.
        EXPECT_EQ(plan.source, std::nullopt);
    }
    // The loop above takes its expected products from the catalogue, while the cases below spell
    // them out, so a changed catalogue entry shows up here.
    const auto family_of = [](ModelId m) {
        return describe(severe::build_severe_execution_plan(pair_run(m), 0, std::nullopt, std::nullopt));
    };
    EXPECT_EQ(family_of(ModelId::Hrrr), (std::vector<std::string>{"surface_analysis sfc <- sfc (default)",
                                                                   "pressure_analysis prs <- prs (default)"}));
    EXPECT_EQ(family_of(ModelId::WrfGdex),
              (std::vector<std::string>{"surface_analysis d612005-hist2d <- d612005-hist2d (default)",
                                        "pressure_analysis d612005-hist3d <- d612005-hist3d (default)"}));
    const auto gfs = severe::build_severe_execution_plan(pair_run(ModelId::Gfs), 0, std::nullopt, std::nullopt);
    // ASSERT rather than EXPECT, because the next line indexes the first key.
    ASSERT_EQ(gfs.fetch_keys().size(), 1u);
    EXPECT_EQ(gfs.fetch_keys()[0].product, "pgrb2.0p25");
}

// An override replaces the bundle's product and is recorded as the requested product, while the
// logical family stays the model's default: wrfsfc_alt is fetched, yet its family is still sfc.
TEST(SeverePair, OverridesNameTheBundlesAndKeepTheFamilies) {
    const auto plan = severe::build_severe_execution_plan(pair_run(ModelId::Hrrr), 3, std::string("wrfsfc_alt"),
                                                          std::string("wrfprs_alt"));
    EXPECT_EQ(describe(plan), (std::vector<std::string>{"surface_analysis wrfsfc_alt <- sfc (wrfsfc_alt)",
                                                        "pressure_analysis wrfprs_alt <- prs (wrfprs_alt)"}));
    EXPECT_EQ(plan.source, vorlant_core::SourceId::Aws);
    EXPECT_EQ(plan.cycle, pair_run(ModelId::Hrrr).cycle);
    // An override on one side only: the other keeps the model's product.
    const auto gfs = severe::build_severe_execution_plan(pair_run(ModelId::Gfs), 0, std::nullopt,
                                                         std::string("pgrb2b.0p25"));
    EXPECT_EQ(describe(gfs), (std::vector<std::string>{"surface_analysis pgrb2.0p25 <- pgrb2.0p25 (default)",
                                                       "pressure_analysis pgrb2b.0p25 <- pgrb2.0p25 (pgrb2b.0p25)"}));
    // Without overrides gfs needs one fetch for both bundles; moving the pressure side to
    // pgrb2b.0p25 splits them over two files, hence two keys.
    EXPECT_EQ(gfs.fetch_keys().size(), 2u);
}

// Two columns by one row, so each array holds nx * ny = 2 values. The chained assignment runs
// right to left: v10_ms takes the list and the others copy it.
gridded::SurfaceFields tiny_surface() {
    gridded::SurfaceFields s;
    s.nx = 2;
    s.ny = 1;
    s.lat = s.lon = s.psfc_pa = s.orography_m = s.t2_k = s.q2_kgkg = s.u10_ms = s.v10_ms = {1, 2};
    return s;
}

TEST(SeverePair, TimingOfALoadedPair) {
    // The pressure fields are empty and the timing still succeeds: a decode has to be present in
    // the set, whatever it holds.
    const auto pair = loaded_pair(ModelId::Hrrr, tiny_surface(), gridded::PressureFields{});
    const auto timing = severe::build_shared_timing_for_pair(pair.set, pair.surface_id, pair.pressure_id).value();
    // The two sides carry different times and opposite cache flags, so a mix-up of surface and
    // pressure would fail here.
    EXPECT_EQ(timing.fetch_surface_ms, 40u);
    EXPECT_EQ(timing.fetch_pressure_ms, 70u);
    EXPECT_EQ(timing.decode_surface_ms, 0u);
    EXPECT_EQ(timing.decode_pressure_ms, 0u);
    EXPECT_FALSE(timing.fetch_surface_cache_hit);
    EXPECT_TRUE(timing.fetch_pressure_cache_hit);
    EXPECT_FALSE(timing.decode_surface_cache_hit);
    EXPECT_TRUE(timing.decode_pressure_cache_hit);
    EXPECT_EQ(timing.surface_fetch.planned_product, "sfc");
    // This is the word "surface", not the logical family "sfc" that hrrr's plan shows for the same
    // bundle.
    EXPECT_EQ(timing.surface_fetch.planned_family, "surface");
    EXPECT_EQ(timing.pressure_fetch.planned_product, "prs");
    EXPECT_EQ(timing.pressure_fetch.resolved_url, "https://example.invalid/prs");
}

// Each case removes parts of a complete pair and expects the first gap to be named, in the order
// surface fetch, pressure fetch, surface decode, pressure decode.
TEST(SeverePair, TimingTextsOfWhatTheLoaderMissed) {
    using Edit = void (*)(derived_test::LoadedPair&);
    struct Case {
        const char* what;
        ModelId model;
        // A plain function pointer, so the lambdas in the table must not capture anything.
        Edit edit;
        const char* text;
    };
    const std::vector<Case> cases = {
        // A failed surface fetch is named before any decode is looked at.
        {"surface fetch", ModelId::Hrrr,
         [](derived_test::LoadedPair& p) {
             // The surface bundle comes first in the plan and the pressure bundle last. For hrrr
             // their fetch keys differ, so erasing one leaves the other in place.
             p.set.fetched.erase(p.set.plan.bundles.front().fetch_key());
             p.set.surface.clear();
             p.set.pressure.clear();
         },
         "loader missing surface fetch for severe report"},
        {"pressure fetch", ModelId::Hrrr,
         [](derived_test::LoadedPair& p) {
             p.set.fetched.erase(p.set.plan.bundles.back().fetch_key());
             // With the surface decode gone too, the pressure text shows that both fetches are
             // checked before either decode.
             p.set.surface.clear();
         },
         "loader missing pressure fetch for severe report"},
        // gfs: both bundles live in one file; losing it loses the surface first.
        {"gfs file", ModelId::Gfs, [](derived_test::LoadedPair& p) { p.set.fetched.clear(); },
         "loader missing surface fetch for severe report"},
        {"surface decode", ModelId::Hrrr,
         [](derived_test::LoadedPair& p) {
             // Both decodes are missing and the surface one is named, which fixes the order
             // between them.
             p.set.surface.clear();
             p.set.pressure.clear();
         },
         "loader missing surface decode for severe report"},
        {"pressure decode", ModelId::Hrrr, [](derived_test::LoadedPair& p) { p.set.pressure.clear(); },
         "loader missing pressure decode for severe report"},
        // The decodes looked at are those of the set's hour.
        {"another hour", ModelId::Hrrr, [](derived_test::LoadedPair& p) { p.set.forecast_hour = 7; },
         "loader missing surface decode for severe report"},
    };
    for (const Case& c : cases) {
        // Built anew for each case, since the edit changes the set in place.
        auto pair = loaded_pair(c.model, tiny_surface(), gridded::PressureFields{});
        c.edit(pair);
        // The ids are those of the loaded pair even when the set's hour was edited to 7: the
        // fetches are still found, and the surface decode is the first thing missing.
        const auto timing = severe::build_shared_timing_for_pair(pair.set, pair.surface_id, pair.pressure_id);
        // ASSERT stops the test if a result holds a timing, since the next line reads its error.
        ASSERT_FALSE(timing) << c.what;
        EXPECT_EQ(timing.error().message(), c.text) << c.what;
    }
}

}  // namespace
