// Direct product specs: the listing against reviewed golden tables, and the
// classifiers of the render path.

#include "vorlant_products/direct/spec.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "golden.hpp"
#include "vorlant_models/recipes.hpp"

namespace {

using namespace vorlant_products;
using vorlant_render::presentation::ProductVisualMode;

TEST(DirectSpecs, ListingMatchesReviewedTable) {
    const auto specs = spec::direct_product_specs();
    ASSERT_EQ(specs.size(), 226u);
    std::string text;
    for (const auto& s : specs) {
        EXPECT_EQ(s.key.slug, s.slug);
        EXPECT_EQ(s.key.lane, vorlant_core::ProductLane::Direct);
        EXPECT_TRUE(s.aliases.empty()) << s.slug;
        ASSERT_TRUE(s.metadata.canonical_identity.has_value()) << s.slug;
        EXPECT_EQ(s.metadata.canonical_identity->slug, s.slug);
        EXPECT_EQ(s.metadata.canonical_identity->lane, vorlant_core::ProductLane::Direct);
        EXPECT_TRUE(s.metadata.canonical_identity->aliases.empty()) << s.slug;
        text += fmt::format("{}\t{}\t{}", s.slug, s.title, s.style_name);
        for (const auto& note : s.notes) text += fmt::format("\t{}", note);
        text += '\n';
    }
    direct_test::expect_golden(text, "direct_specs.golden");
}

TEST(DirectSpecs, LegacyAliasRowsAreLeftOutExactly) {
    // The four rows the derived and windowed families serve; the test is on
    // the exact slug, so every other catalogue row stays, in catalogue order.
    std::vector<std::string_view> expected;
    for (const auto& r : vorlant_models::plot_recipes()) {
        if (r.slug != "1h_qpf" && r.slug != "2m_heat_index" && r.slug != "2m_wind_chill" &&
            r.slug != "2m_theta_e_10m_winds") {
            expected.push_back(r.slug);
        }
    }
    const auto specs = spec::direct_product_specs();
    ASSERT_EQ(specs.size(), expected.size());
    for (std::size_t i = 0; i < specs.size(); ++i) EXPECT_EQ(specs[i].slug, expected[i]);
    ASSERT_EQ(spec::legacy_product_aliases().size(), 4u);
    for (const auto& row : spec::legacy_product_aliases()) EXPECT_NE(row.lane, vorlant_core::ProductLane::Direct);
}

TEST(DirectSpecs, SupportedSlugsPerModelMatchReviewedTable) {
    std::string text;
    for (const vorlant_core::ModelId model : vorlant_core::ModelId::all()) {
        const auto slugs = direct::supported_direct_recipe_slugs(model);
        text += fmt::format("{} ({})\n", model.slug(), slugs.size());
        for (const auto& slug : slugs) {
            // Ensemble statistics are asked for by name beside a model's
            // plain maps, even for the model the prefix names; HREF, whose
            // files hold nothing else, lists its own (before, it listed
            // nothing: its maps were found through no product name).
            EXPECT_EQ(vorlant_models::has_ensemble_statistic_prefix(slug), model == vorlant_core::ModelId::Href)
                << model.slug() << " " << slug;
            text += fmt::format("  {}\n", slug);
        }
    }
    EXPECT_EQ(vorlant_core::ModelId::all().size(), 23u);
    direct_test::expect_golden(text, "supported_direct_slugs.golden");
}

TEST(DirectSpecs, VisualModes) {
    struct Case {
        std::string_view slug;
        std::uint16_t level_kind;
        bool overlay;
        ProductVisualMode want;
    };
    const auto iso = vorlant_core::VerticalSelector::IsobaricHpa;
    const Case cases[] = {
        {"composite_reflectivity_uh", 0, false, ProductVisualMode::SevereDiagnostic},  // "uh"
        {"500mb_height_winds", 0, false, ProductVisualMode::UpperAirAnalysis},         // height style
        {"2m_temperature", iso, false, ProductVisualMode::UpperAirAnalysis},           // isobaric fill wins over style
        {"2m_temperature", 0, false, ProductVisualMode::FilledMeteorology},
        {"2m_temperature", 0, true, ProductVisualMode::OverlayAnalysis},
        {"500mb_height_winds", iso, true, ProductVisualMode::OverlayAnalysis},  // overlay first
    };
    for (const Case& c : cases) {
        const auto* recipe = vorlant_models::plot_recipe(c.slug);
        ASSERT_NE(recipe, nullptr) << c.slug;
        EXPECT_EQ(direct::visual_mode_for_direct_recipe(*recipe, c.level_kind, c.overlay), c.want) << c.slug;
    }
    // Every catalogue row with a "cape" or "shear" in its slug and no
    // isobaric fill is a severe diagnostic; the search is on the lower-cased slug.
    for (const auto& r : vorlant_models::plot_recipes()) {
        if (r.style == vorlant_models::RecipeStyle::Height) continue;
        if (r.slug.find("cape") == std::string_view::npos && r.slug.find("shear") == std::string_view::npos) continue;
        EXPECT_EQ(direct::visual_mode_for_direct_recipe(r, 0, false), ProductVisualMode::SevereDiagnostic) << r.slug;
    }
}

TEST(DirectSpecs, DatasetTokens) {
    const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
        {"d612005-hist3d", "d612005"}, {"d612005_future2d", "d612005"}, {"d1", "d1"},
        {"d_x", std::nullopt},         {"data_x", std::nullopt},         {"_d612005", std::nullopt},
        {"-d6", std::nullopt},         {"d", std::nullopt},              {"D612005-hist3d", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [product, want] : cases) {
        EXPECT_EQ(direct::dataset_token_from_product(product), want) << product;
    }
}

}  // namespace
