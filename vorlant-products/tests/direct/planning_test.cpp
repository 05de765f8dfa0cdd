// Direct recipe planning and fetch groups.

#include "vorlant_products/direct/planning.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "../support/inventory.hpp"
#include "vorlant_io/field_loader.hpp"
#include "vorlant_io/message_choice.hpp"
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
    namespace idx = kelvane_core::download::idx;
    using inventory_test::Line;
    std::vector<Line> lines = {
        {"PRES:surface", 0, 3, 0, 1, 0},
        {"HGT:surface", 0, 3, 5, 1, 0},
        {"TMP:surface", 0, 0, 0, 1, 0},
        {"TMP:2 m above ground", 0, 0, 0, 103, 2},
        {"DPT:2 m above ground", 0, 0, 6, 103, 2},
        {"RH:2 m above ground", 0, 1, 1, 103, 2},
        {"SPFH:2 m above ground", 0, 1, 0, 103, 2},
        {"UGRD:10 m above ground", 0, 2, 2, 103, 10},
        {"VGRD:10 m above ground", 0, 2, 3, 103, 10},
        {"WIND:10 m above ground", 0, 2, 1, 103, 10},
        {"WDIR:10 m above ground", 0, 2, 0, 103, 10},
        {"UGRD:80 m above ground", 0, 2, 2, 103, 80},
        {"GUST:surface", 0, 2, 22, 1, 0},
        {"GUST:10 m above ground", 0, 2, 22, 103, 10},
        {"PRES:mean sea level", 0, 3, 0, 101, 0},
        {"PRMSL:mean sea level", 0, 3, 1, 101, 0},
        {"MSLET:mean sea level", 0, 3, 192, 101, 0},
        {"MSLMA:mean sea level", 0, 3, 198, 101, 0},
        {"PWAT:entire atmosphere (considered as a single layer)", 0, 1, 3, 200, 0},
        {"TCIWV:entire atmosphere (considered as a single layer)", 0, 1, 64, 200, 0},
        {"PWAT:30-0 mb above ground", 0, 1, 3, 108, 3000},
        {"TCDC:entire atmosphere", 0, 6, 1, 10, 0},
        {"TCDC:low cloud layer", 0, 6, 1, 214, 0},
        {"TCDC:middle cloud layer", 0, 6, 1, 224, 0},
        {"TCDC:high cloud layer", 0, 6, 1, 234, 0},
        {"TCDC:boundary layer cloud layer", 0, 6, 1, 211, 0},
        {"TCDC:convective cloud layer", 0, 6, 1, 244, 0},
        {"LCDC:low cloud layer", 0, 6, 3, 214, 0},
        {"MCDC:middle cloud layer", 0, 6, 4, 224, 0},
        {"HCDC:high cloud layer", 0, 6, 5, 234, 0},
        {"APCP:surface", 0, 1, 8, 1, 0},
        // ECMWF's total precipitation, as its index names it.
        {"APCP:surface", 0, 1, 193, 1, 0, vorlant_io::kEcmwf},
        {"VIS:surface", 0, 19, 0, 1, 0},
        {"SBT113:top of atmosphere", 3, 192, 7, 8, 0},
        {"SBT124:top of atmosphere", 3, 192, 8, 8, 0},
        {"REFD:1000 m above ground", 0, 16, 195, 103, 1000},
        {"REFD:1000 m above ground", 0, 16, 4, 103, 1000},
        {"REFD:4000 m above ground", 0, 16, 195, 103, 4000},
        {"REFC:entire atmosphere", 0, 16, 196, 10, 0},
        {"REFC:entire atmosphere", 0, 16, 5, 10, 0},
        {"TCLSW:entire atmosphere (considered as a single layer)", 0, 1, 209, 200, 0},
        {"CRAIN:surface", 0, 1, 192, 1, 0},
        {"CFRZR:surface", 0, 1, 193, 1, 0},
        {"CICEP:surface", 0, 1, 194, 1, 0},
        {"CSNOW:surface", 0, 1, 195, 1, 0},
        {"CRAIN:surface", 0, 1, 33, 1, 0},
        {"CFRZR:surface", 0, 1, 34, 1, 0},
        {"CICEP:surface", 0, 1, 35, 1, 0},
        {"CSNOW:surface", 0, 1, 36, 1, 0},
        {"FRZR:surface", 0, 1, 225, 1, 0},
        {"LAND:surface", 2, 0, 0, 1, 0},
        {"MXUPHL:5000-2000 m above ground", 0, 7, 199, 103, 5000},
        {"MXUPHL:3000-0 m above ground", 0, 7, 199, 103, 3000},
        {"UPHL:5000-2000 m above ground", 0, 7, 15, 103, 5000},
        {"MASSDEN:8 m above ground", 0, 20, 0, 103, 8},
        {"COLMD:entire atmosphere (considered as a single layer)", 0, 20, 1, 200, 0},
    };
    // The isobaric fields at the maps' levels and two others.
    for (const int hpa : {200, 250, 300, 500, 700, 850, 925, 1000}) {
        const struct {
            const char* name;
            std::uint8_t category, number;
        } fields[] = {{"HGT", 3, 5}, {"TMP", 0, 0}, {"RH", 1, 1},  {"SPFH", 1, 0}, {"DPT", 0, 6},
                      {"UGRD", 2, 2}, {"VGRD", 2, 3}, {"WIND", 2, 1}, {"WDIR", 2, 0}, {"ABSV", 2, 10}};
        for (const auto& f : fields) lines.push_back({fmt::format("{}:{} mb", f.name, hpa), 0, f.category, f.number, 100, hpa * 100.0});
    }
    const auto [inventory, messages] = inventory_test::inventory_of(lines);
    ASSERT_EQ(inventory.size(), lines.size());
    const auto fetched = [&](const std::vector<std::string>& patterns) {
        std::set<std::size_t> out;
        for (const std::string& p : patterns) {
            for (const idx::IdxEntry* e : idx::find_entries(inventory, p)) out.insert(e->message_number - 1);
        }
        return out;
    };
    // The lines a want's message rule matches.
    const auto matched = [&](const FieldSelector& s) {
        std::set<std::size_t> out;
        const auto want = vorlant_io::MessageWant::for_selector(s);
        if (!want) return out;
        for (std::size_t i = 0; i < messages.size(); ++i) {
            if (want->matches(messages[i])) out.insert(i);
        }
        return out;
    };
    const auto read = [&](const std::vector<FieldSelector>& selectors, ModelId model) {
        std::set<std::size_t> out;
        const bool speed_direction =
            vorlant_models::with_wind_speed_direction({"UGRD:10 m above ground"}, model).size() > 1;
        for (const FieldSelector& s : selectors) {
            const vorlant_io::FieldWant want = vorlant_io::FieldWant::of(s, vorlant_io::WindFrame::Stated);
            std::vector<vorlant_io::FieldWant> both{want};
            if (want.is_wind_component()) both.push_back(want.partner());
            for (const vorlant_io::FieldWant& w : both) {
                for (const std::size_t i : matched(*w.selector())) {
                    out.insert(i);
                    if (!want.is_wind_component() || !speed_direction) continue;
                    for (std::size_t k = 0; k < lines.size(); ++k) {
                        const bool speed_or_direction =
                            lines[k].discipline == 0 && lines[k].category == 2 && lines[k].number <= 1;
                        if (speed_or_direction && lines[k].type == lines[i].type && lines[k].value == lines[i].value) {
                            out.insert(k);
                        }
                    }
                }
            }
        }
        return out;
    };
    // Lines of the same words (a parameter of WMO's and of a centre's, as
    // NCEP's and ECMWF's total precipitation) are one to a pattern.
    const auto words = [&](const std::set<std::size_t>& at) {
        std::set<std::string> out;
        for (const std::size_t i : at) out.insert(lines[i].words);
        return out;
    };
    std::string wrong;
    std::set<std::string> unlisted;
    std::size_t checked = 0;
    for (ModelId m : ModelId::all()) {
        if (vorlant_models::fetches_whole_files(m)) continue;
        for (const std::string& slug : supported_direct_recipe_slugs(m)) {
            const auto groups = plan_direct_fetch_groups(request_for(m, {slug}));
            ASSERT_TRUE(groups) << m.slug() << " " << slug << ": " << groups.error().message();
            for (const FetchGroup& g : *groups) {
                // Every candidate of every selector has its line above.
                for (const FieldSelector& s : g.selectors) {
                    const auto want = vorlant_io::MessageWant::for_selector(s);
                    ASSERT_TRUE(want) << s.display();
                    for (const vorlant_io::ParameterCode& c : want->candidates) {
                        const bool listed = std::ranges::any_of(matched(s), [&](std::size_t i) { return c.names(messages[i]); });
                        if (!listed) unlisted.insert(fmt::format("{} {}-{}-{}", s.display(), c.discipline, c.category, c.number));
                    }
                }
                ++checked;
                const auto got = words(fetched(g.idx_patterns)), wanted = words(read(g.selectors, m));
                if (got == wanted) continue;
                std::set<std::string> missing, extra;
                std::ranges::set_difference(wanted, got, std::inserter(missing, missing.end()));
                std::ranges::set_difference(got, wanted, std::inserter(extra, extra.end()));
                wrong += fmt::format("\n{} {} ({}): not fetched [{}], fetched unread [{}]", m.slug(), slug, g.product,
                                     fmt::join(missing, ", "), fmt::join(extra, ", "));
            }
        }
    }
    EXPECT_GT(checked, 700u);
    EXPECT_TRUE(unlisted.empty()) << "candidates without an inventory line: " << fmt::format("{}", fmt::join(unlisted, "; "));
    EXPECT_EQ(wrong, "");
}

}  // namespace
