// Direct recipe planning and fetch groups.

#include "vorlant_products/direct/planning.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "../support/inventory.hpp"
#include "vorlant_models/fetch_plan.hpp"
#include "vorlant_products/direct/spec.hpp"

namespace {

using namespace vorlant_products::direct;
using vorlant_core::CanonicalField;
using vorlant_core::FieldProduct;
using vorlant_core::FieldSelector;
using vorlant_core::ModelId;
using vorlant_core::VerticalSelector;

DirectBatchRequest request_for(ModelId model, std::vector<std::string> slugs) {
    DirectBatchRequest r;
    r.model = model;
    r.recipe_slugs = std::move(slugs);
    return r;
}

std::vector<std::string_view> slugs_of(const std::vector<PlannedDirectRecipe>& planned) {
    std::vector<std::string_view> out;
    for (const auto& p : planned) out.push_back(p.recipe->slug);
    return out;
}

const FetchGroup* group_named(const std::vector<FetchGroup>& groups, std::string_view product) {
    const auto it = std::find_if(groups.begin(), groups.end(), [&](const FetchGroup& g) { return g.product == product; });
    return it == groups.end() ? nullptr : &*it;
}

TEST(DirectPlanning, RepeatsAndAliasesArePlannedOnceAtTheirFirstPosition) {
    const auto planned = plan_direct_recipes(
        ModelId::Hrrr, {"500mb_height_winds", "2m_temperature", "500MB-Height-Winds", "500mb_absolute_vorticity_height_winds",
                        "500mb_vorticity_height_winds"});
    ASSERT_TRUE(planned) << planned.error().message();
    EXPECT_EQ(slugs_of(*planned), (std::vector<std::string_view>{"500mb_height_winds", "2m_temperature",
                                                                 "500mb_absolute_vorticity_height_winds"}));
    const auto none = plan_direct_recipes(ModelId::Hrrr, {});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    const auto groups = plan_direct_fetch_groups(request_for(ModelId::Hrrr, {}));
    ASSERT_TRUE(groups);
    EXPECT_TRUE(groups->empty());
}

TEST(DirectPlanning, ErrorsNameTheSlug) {
    const auto unknown = plan_direct_recipes(ModelId::Hrrr, {"2m_temperature", "no_such_map"});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "unknown recipe 'no_such_map'");
    // hrrr has no ensemble spread: the catalogue's reason follows the recipe and model.
    const auto refused = plan_direct_recipes(ModelId::Hrrr, {"2m_temperature", "gefs_spr_500mb_temperature_stddev"});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message().starts_with("plot recipe 'gefs_spr_500mb_temperature_stddev' is not supported for hrrr: "))
        << refused.error().message();
}

TEST(DirectPlanning, HrrrNativeFilesFoldIntoSurfaceUnlessSmoke) {
    const auto req = request_for(ModelId::Hrrr, {"smoke_pm25_native", "composite_reflectivity", "850mb_temperature_height_winds",
                                                 "2m_temperature"});
    const auto groups = plan_direct_fetch_groups(req);
    ASSERT_TRUE(groups) << groups.error().message();
    ASSERT_EQ(groups->size(), 3u);
    // Sorted by product whatever the request order.
    EXPECT_EQ((*groups)[0].product, "nat");
    EXPECT_EQ((*groups)[1].product, "prs");
    EXPECT_EQ((*groups)[2].product, "sfc");
    EXPECT_EQ((*groups)[0].planned_products, (std::set<std::string>{"nat"}));
    EXPECT_EQ((*groups)[2].planned_products, (std::set<std::string>{"nat", "sfc"}));
    for (const auto& g : *groups) {
        EXPECT_EQ(g.fetch_mode, vorlant_models::PlotRecipeFetchMode::WholeFileStructuredExtract);
    }
    // Other models keep "nat" as it is.
    const auto rap = request_for(ModelId::Rap, {});
    const std::vector<FieldSelector> none;
    EXPECT_EQ(canonical_fetch_product_for_selectors(rap, "nat", none), "nat");
    EXPECT_EQ(canonical_fetch_product_for_selectors(req, "nat", none), "sfc");
    EXPECT_EQ(canonical_fetch_product_for_selectors(req, "prs", none), "prs");
}

TEST(DirectPlanning, OverrideWinsOverTheNativeRule) {
    auto req = request_for(ModelId::Hrrr, {"composite_reflectivity", "2m_temperature"});
    req.direct_product_overrides = {{"nat", "wrfnat_custom"}};
    const auto groups = plan_direct_fetch_groups(req);
    ASSERT_TRUE(groups);
    ASSERT_EQ(groups->size(), 2u);
    EXPECT_EQ((*groups)[0].product, "sfc");
    EXPECT_EQ((*groups)[1].product, "wrfnat_custom");
    EXPECT_EQ((*groups)[1].planned_products, (std::set<std::string>{"nat"}));
    // No entry for a product: the catalogue's product stays.
    EXPECT_EQ((*groups)[0].planned_products, (std::set<std::string>{"sfc"}));
}

TEST(DirectPlanning, SelectorsKeepFirstSeenOrderAndWindOnlyDependency) {
    const auto req = request_for(ModelId::Hrrr, {"2m_temperature_10m_winds", "10m_wind_gusts"});
    const auto planned = plan_direct_recipes(req.model, req.recipe_slugs);
    ASSERT_TRUE(planned);
    const auto groups = group_direct_fetches(req, *planned);
    ASSERT_EQ(groups.size(), 1u);
    const auto first = plan_selectors((*planned)[0].fetch_plan);
    ASSERT_GE(groups[0].selectors.size(), first.size());
    EXPECT_TRUE(std::equal(first.begin(), first.end(), groups[0].selectors.begin()));

    // A group holding only the 10 m winds: the temperature map depends on it
    // through its barbs alone.
    FetchGroup winds;
    winds.product = "winds";
    winds.selectors = {FieldSelector{CanonicalField::UWind, VerticalSelector::height_above_ground(10), FieldProduct{}}};
    EXPECT_EQ(recipe_slugs_depending_on_group(*planned, winds), (std::vector<std::string>{"2m_temperature_10m_winds"}));
    FetchGroup other;
    other.selectors = {FieldSelector{CanonicalField::Visibility, VerticalSelector::surface(), FieldProduct{}}};
    EXPECT_TRUE(recipe_slugs_depending_on_group(*planned, other).empty());
}

TEST(DirectPlanning, WrfIsobaricFillBringsTheTwoDimensionalCompanion) {
    const auto req = request_for(ModelId::WrfGdex, {"850mb_temperature_height_winds"});
    const auto groups = plan_direct_fetch_groups(req);
    ASSERT_TRUE(groups) << groups.error().message();
    ASSERT_EQ(groups->size(), 2u);
    const FetchGroup* companion = group_named(*groups, "d612005-hist2d");
    ASSERT_NE(companion, nullptr);
    const FieldSelector surface_pressure{CanonicalField::Pressure, VerticalSelector::surface(), FieldProduct{}};
    EXPECT_EQ(companion->selectors, std::vector<FieldSelector>{surface_pressure});
    EXPECT_EQ(companion->planned_products, (std::set<std::string>{"d612005-hist2d"}));
    EXPECT_NE(group_named(*groups, "d612005-hist3d"), nullptr);

    // A 2-D fill brings nothing; an override of the 3-D file names the companion of its target.
    EXPECT_EQ(plan_direct_fetch_groups(request_for(ModelId::WrfGdex, {"2m_temperature"}))->size(), 1u);
    auto overridden = req;
    overridden.direct_product_overrides = {{"d612005-hist3d", "d633000_future3d"}};
    const auto over = plan_direct_fetch_groups(overridden);
    ASSERT_TRUE(over);
    EXPECT_NE(group_named(*over, "d633000-future2d"), nullptr);
    EXPECT_NE(group_named(*over, "d633000_future3d"), nullptr);
}

// A direct map fetched by ranges draws what the whole file draws: for every
// model and direct recipe alone, the messages of an inventory that the
// recipe's fetch groups select are exactly those the chooser may read for
// the groups' selectors (every candidate parameter at its level, a wind's
// other component, and a wind's speed and direction where the model's files
// carry it so), on an inventory that holds each of them beside look-alikes
// (other levels and layers, the other freezing rain). Before, the groups
// fetched the recipe table's own names: "PRES:mean sea level" (a mean sea
// level pressure the chooser reads) never, "TCDC:" at every layer for the
// total cloud cover, "FRZR:surface" for the categorical freezing rain.
TEST(DirectPlanning, EveryRecipeFetchesWhatTheChooserMayRead) {
    const auto inventory = inventory_test::inventory_of(inventory_test::field_lines());
    std::string wrong;
    std::set<std::string> unlisted;
    std::size_t checked = 0;
    for (ModelId m : ModelId::all()) {
        if (vorlant_models::fetches_whole_files(m)) continue;
        for (const std::string& slug : supported_direct_recipe_slugs(m)) {
            const auto groups = plan_direct_fetch_groups(request_for(m, {slug}));
            ASSERT_TRUE(groups) << m.slug() << " " << slug << ": " << groups.error().message();
            for (const FetchGroup& g : *groups) {
                ++checked;
                const std::string difference = inventory_test::fetch_difference(
                    inventory, g.idx_patterns, g.selectors, m, vorlant_io::WindFrame::Stated, unlisted);
                if (!difference.empty()) wrong += fmt::format("\n{} {} ({}): {}", m.slug(), slug, g.product, difference);
            }
        }
    }
    EXPECT_GT(checked, 700u);
    EXPECT_TRUE(unlisted.empty()) << "candidates without an inventory line: " << fmt::format("{}", fmt::join(unlisted, "; "));
    EXPECT_EQ(wrong, "");
}

}  // namespace
