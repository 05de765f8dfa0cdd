// Source routes of the derived recipes: the route plan of every model for
// all 45 recipes in both modes (golden file), the worked cases, and
// the WRF routes while no WRF NetCDF reader is built in.

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "derived_test_support.hpp"
#include "vorlant_products/derived/source_routes.hpp"

namespace {

using namespace vorlant_products::derived;
using R = DerivedRecipe;
using vorlant_core::ModelId;
using Mode = DerivedSourceMode;

std::string slugs(const std::vector<DerivedRecipe>& recipes) {
    std::vector<std::string_view> out;
    for (DerivedRecipe r : recipes) out.push_back(r.slug());
    return fmt::format("{}", fmt::join(out, " "));
}

std::string routes_text(const PlannedDerivedSourceRoutes& plan) {
    std::string text;
    for (const PlannedNativeThermoRoute& r : plan.native_routes) {
        std::string source;
        switch (r.source_kind) {
            case NativeSourceKind::Grib2Candidate:
                source = fmt::format("grib2 kind {}", static_cast<int>(r.field_kind));
                break;
            case NativeSourceKind::WrfVariable: source = fmt::format("wrf variable {}", r.wrf_variable); break;
            case NativeSourceKind::WrfComponentPair:
                source = fmt::format("wrf pair {}/{} x {}", r.wrf_u_component, r.wrf_v_component, r.wrf_scale);
                break;
        }
        text += fmt::format("  route {} {} ({}) product {} {} auto={} label \"{}\" detail \"{}\"\n", r.recipe.slug(),
                            slug(r.route), source, r.fetch_product, vorlant_products::thermo_native::slug(r.semantics),
                            r.auto_eligible, r.label, r.detail);
    }
    return text;
}

std::string describe(const PlannedDerivedSourceRoutes& plan) {
    std::string text;
    text += fmt::format("  recipes: {}\n", slugs(plan.recipes));
    text += fmt::format("  compute: {}\n", slugs(plan.compute_recipes));
    text += fmt::format("  heavy: {}\n", slugs(plan.heavy_recipes));
    text += routes_text(plan);
    for (const DerivedRecipeBlocker& b : plan.blockers) {
        text += fmt::format("  blocked {} {}: {}\n", b.recipe_slug, slug(b.source_route), b.reason);
    }
    return text;
}

PlannedDerivedSourceRoutes plan(ModelId model, std::vector<DerivedRecipe> recipes, Mode mode,
                                std::optional<std::string> product = std::nullopt,
                                bool wrf = vorlant_products::thermo_native::kWrfNetcdfBuiltIn) {
    return plan_native_thermo_routes_with_surface_product(model, recipes, mode, product, wrf).value();
}

// The code of one recipe in one plan: c computed, h heavy path, nx / np
// native exact / proxy, bn / bh blocked (no fast route / heavy path).
std::string cell(const PlannedDerivedSourceRoutes& p, DerivedRecipe r) {
    const auto has = [](const std::vector<DerivedRecipe>& list, DerivedRecipe x) {
        return std::find(list.begin(), list.end(), x) != list.end();
    };
    for (const auto& route : p.native_routes) {
        if (route.recipe == r) return route.route == DerivedSourceRoute::NativeExact ? "nx" : "np";
    }
    for (const auto& b : p.blockers) {
        if (b.recipe_slug == r.slug()) return b.reason.find("heavy") != std::string::npos ? "bh" : "bn";
    }
    if (has(p.heavy_recipes, r)) return "h";
    if (has(p.compute_recipes, r)) return "c";
    return "?";
}

// Reviewed once when written against the planning rules: in canonical mode
// every model computes all light recipes except gfs's exact fields (sbcape,
// sbcin, lifted_index read natively from pgrb2.0p25), heavy recipes go to
// the heavy path; in fastest mode only recipes with a candidate are served
// (hrrr and rrfs-a layer proxies, rrfs-a cloud base and 500-1000 mb LI,
// ecmwf-open-data MUCAPE) and everything else is blocked with one of the two
// reasons. wrf: with no WRF NetCDF reader its diagnostics count as none
// (computed / blocked); the last sections show the WRF table as it would
// route with a reader, the override D612005_HIST2D kept as fetch product.
// The table has one row per recipe (request order = catalogue order) and one
// column per model; the full plans follow for the models with native routes.
TEST(DerivedSourceRoutes, RoutePlanOfEveryModelAndModeGolden) {
    const std::vector<DerivedRecipe> all(DerivedRecipe::all().begin(), DerivedRecipe::all().end());
    std::string text =
        "codes: c computed, h heavy path, nx native exact, np native proxy, bn blocked (no fast route), bh blocked "
        "(heavy path)\ncolumns:";
    for (ModelId model : ModelId::all()) text += fmt::format(" {}={}", model.index() + 1, model.slug());
    text += "\n";
    for (Mode mode : {Mode::Canonical, Mode::Fastest}) {
        std::vector<PlannedDerivedSourceRoutes> plans;
        for (ModelId model : ModelId::all()) plans.push_back(plan(model, all, mode));
        text += fmt::format("\n{:<30}", slug(mode));
        for (ModelId model : ModelId::all()) text += fmt::format("{:>3}", model.index() + 1);
        text += "\n";
        for (DerivedRecipe r : all) {
            text += fmt::format("{:<30}", r.slug());
            for (const auto& p : plans) text += fmt::format("{:>3}", cell(p, r));
            text += "\n";
        }
    }
    for (ModelId model : ModelId::all()) {
        for (Mode mode : {Mode::Canonical, Mode::Fastest}) {
            const auto p = plan(model, all, mode);
            if (p.native_routes.empty() && !(model == ModelId::Hrrr && mode == Mode::Fastest)) continue;
            text += fmt::format("\n== {} {}\n", model.slug(), slug(mode));
            text += describe(p);
        }
    }
    for (const char* product : {"d612005-hist2d", "D612005_HIST2D", "d02-future2d", "d01-d03", "local_wrf_netcdf"}) {
        for (bool built_in : {false, true}) {
            for (Mode mode : {Mode::Canonical, Mode::Fastest}) {
                const auto p = plan(ModelId::WrfGdex, all, mode, std::string(product), built_in);
                text += fmt::format("\n== wrf {} override {} (WRF NetCDF {})\n", slug(mode), product,
                                    built_in ? "built in" : "not built in");
                if (!built_in) {
                    // As the table's wrf column: nothing native.
                    EXPECT_TRUE(p.native_routes.empty()) << product;
                    text += fmt::format("  native routes: {}\n", p.native_routes.size());
                    continue;
                }
                text += routes_text(p);
                text += fmt::format("  compute: {}\n", slugs(p.compute_recipes));
            }
        }
    }
    derived_test::check_golden("route_plans.golden", text);
}

TEST(DerivedSourceRoutes, WorkedCases) {
    {
        const auto p = plan(ModelId::Hrrr, {R::Sbcape, R::Sbecape, R::Vpd2m}, Mode::Canonical);
        EXPECT_EQ(p.recipes, (std::vector<DerivedRecipe>{R::Sbcape, R::Sbecape, R::Vpd2m}));
        EXPECT_EQ(p.compute_recipes, (std::vector<DerivedRecipe>{R::Sbcape, R::Vpd2m}));
        EXPECT_EQ(p.heavy_recipes, (std::vector<DerivedRecipe>{R::Sbecape}));
        EXPECT_TRUE(p.native_routes.empty());
        EXPECT_TRUE(p.blockers.empty());
    }
    {
        const auto p = plan(ModelId::Gfs, {R::Sbcape, R::Mlcape, R::LiftedIndex}, Mode::Canonical);
        ASSERT_EQ(p.native_routes.size(), 2u);
        EXPECT_EQ(p.native_routes[0].recipe, R::Sbcape);
        EXPECT_EQ(p.native_routes[1].recipe, R::LiftedIndex);
        for (const auto& r : p.native_routes) {
            EXPECT_EQ(r.route, DerivedSourceRoute::NativeExact);
            EXPECT_EQ(r.fetch_product, "pgrb2.0p25");
        }
        EXPECT_EQ(p.compute_recipes, (std::vector<DerivedRecipe>{R::Mlcape}));  // its candidate is a proxy
        EXPECT_EQ(p.recipes.size(), 3u);
    }
    {
        const auto p = plan(ModelId::RrfsA, {R::Sblcl, R::Dcape, R::Mlecape}, Mode::Fastest);
        ASSERT_EQ(p.native_routes.size(), 1u);
        EXPECT_EQ(p.native_routes[0].route, DerivedSourceRoute::NativeProxy);
        EXPECT_EQ(p.native_routes[0].label, "cloud-base height");
        EXPECT_EQ(p.native_routes[0].fetch_product, "nat-na");
        ASSERT_EQ(p.blockers.size(), 2u);
        EXPECT_EQ(p.blockers[0].reason,
                  "recipe 'dcape' has no fast native/cheap route; fastest mode will not fall back to "
                  "canonical-derived compute");
        EXPECT_EQ(p.blockers[1].reason,
                  "recipe 'mlecape' uses the cropped heavy ECAPE path; fastest mode will not fall back to "
                  "canonical-derived compute");
        EXPECT_EQ(p.recipes, (std::vector<DerivedRecipe>{R::Sblcl}));
    }
    {
        // HRRR has no native lifted index (its candidate read leaf area
        // index): fastest mode blocks it, canonical mode computes it.
        const auto fastest = plan(ModelId::Hrrr, {R::LiftedIndex}, Mode::Fastest);
        EXPECT_TRUE(fastest.native_routes.empty());
        ASSERT_EQ(fastest.blockers.size(), 1u);
        EXPECT_EQ(fastest.blockers[0].reason,
                  "recipe 'lifted_index' has no fast native/cheap route; fastest mode will not fall back to "
                  "canonical-derived compute");
        const auto canonical = plan(ModelId::Hrrr, {R::LiftedIndex}, Mode::Canonical);
        EXPECT_EQ(canonical.compute_recipes, (std::vector<DerivedRecipe>{R::LiftedIndex}));
    }
    {
        const auto mu = plan(ModelId::EcmwfOpenData, {R::Mucape, R::Sbcape}, Mode::Fastest);
        ASSERT_EQ(mu.native_routes.size(), 1u);
        EXPECT_EQ(mu.native_routes[0].route, DerivedSourceRoute::NativeExact);
        EXPECT_EQ(mu.native_routes[0].fetch_product, "oper");
        ASSERT_EQ(mu.blockers.size(), 1u);
        EXPECT_EQ(mu.blockers[0].recipe_slug, "sbcape");
    }
}

// No WRF NetCDF reader exists, so a WRF route could only fail the batch:
// before, a WRF batch asking for sbcape or srh_0_1km failed although the
// canonical computation serves them. Now those recipes are computed
// (canonical) or blocked like any recipe without a candidate (fastest).
TEST(DerivedSourceRoutes, WrfDiagnosticsCountAsNoneWithoutAWrfReader) {
    ASSERT_FALSE(vorlant_products::thermo_native::kWrfNetcdfBuiltIn);
    const auto canonical = plan(ModelId::WrfGdex, {R::Srh01km, R::Sbcape, R::BulkShear06km}, Mode::Canonical);
    EXPECT_TRUE(canonical.native_routes.empty());
    EXPECT_EQ(canonical.compute_recipes, (std::vector<DerivedRecipe>{R::Srh01km, R::Sbcape, R::BulkShear06km}));

    const auto fastest = plan(ModelId::WrfGdex, {R::Srh01km}, Mode::Fastest, std::string("D612005_HIST2D"));
    EXPECT_TRUE(fastest.native_routes.empty());
    ASSERT_EQ(fastest.blockers.size(), 1u);
    EXPECT_EQ(fastest.blockers[0].reason,
              "recipe 'srh_0_1km' has no fast native/cheap route; fastest mode will not fall back to "
              "canonical-derived compute");

    // With a reader the table routes: the override is recognised and kept as
    // given; a product that names no dataset computes.
    const auto with_reader = plan(ModelId::WrfGdex, {R::Srh01km, R::BulkShear01km, R::LiftedIndex}, Mode::Canonical,
                                  std::string("D612005_HIST2D"), true);
    ASSERT_EQ(with_reader.native_routes.size(), 2u);
    EXPECT_EQ(with_reader.native_routes[0].fetch_product, "D612005_HIST2D");
    EXPECT_EQ(with_reader.native_routes[0].source_kind, NativeSourceKind::WrfVariable);
    EXPECT_EQ(with_reader.native_routes[0].wrf_variable, "SRH01");
    EXPECT_EQ(with_reader.native_routes[1].source_kind, NativeSourceKind::WrfComponentPair);
    EXPECT_EQ(with_reader.native_routes[1].wrf_scale, 1.9438445);
    EXPECT_EQ(with_reader.compute_recipes, (std::vector<DerivedRecipe>{R::LiftedIndex}));
    const auto local = plan(ModelId::WrfGdex, {R::Srh01km}, Mode::Canonical, std::string("local_wrf_netcdf"), true);
    EXPECT_TRUE(local.native_routes.empty());
    EXPECT_EQ(local.compute_recipes, (std::vector<DerivedRecipe>{R::Srh01km}));
}

TEST(DerivedSourceRoutes, WrfDatasetProducts) {
    using vorlant_products::thermo_native::is_wrf_dataset_product;
    for (const auto& [text, dataset] : std::vector<std::pair<std::string, bool>>{
             {"d612005-hist2d", true},
             {"D612005_HIST2D", true},
             {"d02-future2d", true},
             {"d1-d03", true},
             {"d612005-hist3d", false},  // the pressure dataset names no 2-D diagnostics
             {"d-hist2d", false},
             {"dx1-hist2d", false},
             {"d01-d3", false},
             {"d01-d003", false},
             {"d01-hist2d-extra", false},
             {"local_wrf_netcdf", false},
             {"", false},
         }) {
        EXPECT_EQ(is_wrf_dataset_product(text), dataset) << text;
    }
}

TEST(DerivedSourceRoutes, SourceModeAndRouteWords) {
    EXPECT_EQ(parse_derived_source_mode("canonical").value(), Mode::Canonical);
    EXPECT_EQ(parse_derived_source_mode("fastest").value(), Mode::Fastest);
    EXPECT_EQ(parse_derived_source_mode("Fastest").error(),
              "unsupported source_mode 'Fastest'; expected canonical or fastest");
    const std::vector<std::string_view> words = {"canonical_derived", "direct_native_exact",
                                                 "direct_native_composite_exact", "native_exact", "native_proxy",
                                                 "cheap_derived", "blocked_no_fast_route"};
    for (std::size_t i = 0; i < words.size(); ++i) EXPECT_EQ(slug(static_cast<DerivedSourceRoute>(i)), words[i]);
}

}  // namespace
