// Direct recipe planning and fetch groups.

#include "vorlant_products/direct/planning.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

#include <fmt/format.h>

#include "vorlant_base/text.hpp"
#include "vorlant_io/field_loader.hpp"
#include "vorlant_products/direct/spec.hpp"

namespace vorlant_products::direct {

namespace {

using vorlant_core::CanonicalField;
using vorlant_core::FieldSelector;
using vorlant_models::ModelError;

// A plan that holds a field without a selector breaks a rule of the program rather than reporting
// bad input, so it ends the process instead of returning an error.
[[noreturn]] void computed_field_in_plan() {
    std::fputs("plot recipe fetch plan only returns selector-backed fields\n", stderr);
    std::abort();
}

// Keeps the order in which values were first added. The search is linear and needs only equality,
// which suits short lists of patterns and selectors.
template <class T>
void push_unique(std::vector<T>& list, const T& value) {
    if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

// The 2-D file of a WRF dataset that goes with a 3-D one: "d612005-hist3d"
// gives "d612005-hist2d", "d612005_future3d" "d612005-future2d"; any other
// product is its own companion.
std::string wrf_companion_product(const std::string& product) {
    // The lower case, dashed copy serves the comparison only. A product that does not match is
    // returned in its original spelling.
    std::string s = vorlant_base::ascii_lowercase(product);
    std::replace(s.begin(), s.end(), '_', '-');
    const auto dash = s.find('-');
    if (dash != std::string::npos) {
        const std::string_view token = std::string_view(s).substr(0, dash);
        const std::string_view rest = std::string_view(s).substr(dash + 1);
        // The part before the first dash must be a dataset token, so another product that merely
        // ends in hist3d is not renamed.
        if (dataset_token_from_product(token)) {
            if (rest == "hist3d") return std::string(token) + "-hist2d";
            if (rest == "future3d") return std::string(token) + "-future2d";
        }
    }
    return product;
}

// The inventory patterns of what a map asks the field loader for: every
// message the chooser may read for its fields (each candidate parameter at
// its level, a wind's other component, a wind's speed and direction where
// the model's files carry it so), so that a file fetched by ranges draws
// what the whole file draws. The winds are asked as the file states them,
// as the preparation loads them.
std::vector<std::string> loader_patterns(const std::vector<FieldSelector>& selectors, vorlant_core::ModelId model) {
    // The patterns come from the field loader itself, so the messages fetched are chosen by the
    // same rules that later read them.
    std::vector<vorlant_io::FieldWant> wants;
    wants.reserve(selectors.size());
    for (const FieldSelector& s : selectors) wants.push_back(vorlant_io::FieldWant::of(s, vorlant_io::WindFrame::Stated));
    return vorlant_io::fetch_patterns(wants, model);
}

// The reference stays valid when further groups are added, because a map does not move its
// entries.
FetchGroup& group_for(std::map<std::string, FetchGroup>& groups, const std::string& product) {
    auto [it, inserted] = groups.try_emplace(product);
    if (inserted) it->second.product = product;
    return it->second;
}

}  // namespace

// Plans come out in the order of the slugs. The first unknown or unsupported recipe fails the
// whole request, and no partial list is returned.
Result<std::vector<PlannedDirectRecipe>, ProductsError> plan_direct_recipes(vorlant_core::ModelId model,
                                                                            const std::vector<std::string>& slugs) {
    std::vector<PlannedDirectRecipe> planned;
    std::set<std::string_view> seen;
    for (const std::string& slug : slugs) {
        const vorlant_models::PlotRecipe* recipe = vorlant_models::plot_recipe(slug);
        if (recipe == nullptr) {
            return vorlant_base::fail(ProductsError::message(fmt::format("unknown recipe '{}'", slug)));
        }
        // Repeats are found by the recipe's own slug and not by the requested text, so two
        // spellings that lead to one recipe are planned once.
        if (!seen.insert(recipe->slug).second) continue;
        auto plan = vorlant_models::plot_recipe_fetch_plan(recipe->slug, model);
        if (!plan) {
            // A model that cannot draw the recipe gets a message naming both and the reason; other
            // errors are passed on as they are.
            if (const auto* refused = std::get_if<ModelError::UnsupportedPlotRecipeModel>(&plan.error().value)) {
                return vorlant_base::fail(ProductsError::message(fmt::format(
                    "plot recipe '{}' is not supported for {}: {}", recipe->slug, model.slug(), refused->reason)));
            }
            return vorlant_base::fail(ProductsError(std::move(plan.error())));
        }
        // The recipe as the model's map draws it: without the overlays its
        // files never carry.
        const vorlant_models::PlotRecipe* drawn = plan->drawn;
        planned.push_back(PlannedDirectRecipe{std::move(*plan), drawn});
    }
    return planned;
}

std::string canonical_fetch_product_for_selectors(const DirectBatchRequest& request, std::string_view product,
                                                  const std::vector<FieldSelector>& selectors) {
    // An override wins over every rule below, including the one for smoke.
    if (const auto it = request.direct_product_overrides.find(std::string(product));
        it != request.direct_product_overrides.end()) {
        return it->second;
    }
    // For HRRR the native file is kept only if a smoke field is asked for; otherwise the surface
    // file takes its place. An empty selector list counts as no smoke.
    if (request.model == vorlant_core::ModelId::Hrrr && product == "nat") {
        const bool smoke = std::any_of(selectors.begin(), selectors.end(), [](const FieldSelector& s) {
            return s.field == CanonicalField::SmokeMassDensity || s.field == CanonicalField::ColumnIntegratedSmoke;
        });
        return smoke ? "nat" : "sfc";
    }
    return std::string(product);
}

std::vector<FieldSelector> plan_selectors(const vorlant_models::PlotRecipeFetchPlan& plan) {
    std::vector<FieldSelector> selectors;
    selectors.reserve(plan.fields.size());
    for (const vorlant_models::RecipeField* field : plan.fields) {
        if (field == nullptr || !field->selector) computed_field_in_plan();
        selectors.push_back(*field->selector);
    }
    return selectors;
}

// Merges the recipes that read the same file into one group. An HRRR recipe planned on nat without
// smoke and another planned on sfc share the sfc group, whose planned products then name both.
std::vector<FetchGroup> group_direct_fetches(const DirectBatchRequest& request,
                                             const std::vector<PlannedDirectRecipe>& planned) {
    std::map<std::string, FetchGroup> groups;  // ordered bytewise by product
    for (const PlannedDirectRecipe& p : planned) {
        const std::vector<FieldSelector> selectors = plan_selectors(p.fetch_plan);
        const std::string plan_product(p.fetch_plan.fetch_product);
        FetchGroup& group = group_for(groups, canonical_fetch_product_for_selectors(request, plan_product, selectors));
        group.planned_products.insert(plan_product);
        // A plan that extracts from the whole file adds no patterns, but its selectors are still
        // recorded below.
        if (p.fetch_plan.fetch_mode != vorlant_models::PlotRecipeFetchMode::WholeFileStructuredExtract) {
            for (const std::string& pattern : loader_patterns(selectors, request.model)) push_unique(group.idx_patterns, pattern);
        }
        for (const FieldSelector& s : selectors) push_unique(group.selectors, s);

        const vorlant_models::RecipeField* filled = p.recipe->filled;
        // A WRF map on a pressure level also asks for the surface pressure, which
        // apply_below_ground_mask needs to find the ground. It comes from the companion file: a
        // plan on d612005-hist3d adds it to the group of d612005-hist2d.
        if (request.model == vorlant_core::ModelId::WrfGdex && filled != nullptr && filled->selector &&
            filled->selector->vertical.kind == vorlant_core::VerticalSelector::IsobaricHpa) {
            const std::string companion =
                wrf_companion_product(canonical_fetch_product_for_selectors(request, plan_product, {}));
            const FieldSelector surface_pressure{CanonicalField::Pressure, vorlant_core::VerticalSelector::surface(),
                                                 vorlant_core::FieldProduct{}};
            // The overrides are looked up a second time, now for the companion's name, so the 2-D
            // file can be redirected on its own.
            FetchGroup& pressure_group =
                group_for(groups, canonical_fetch_product_for_selectors(request, companion, {surface_pressure}));
            pressure_group.planned_products.insert(companion);
            push_unique(pressure_group.selectors, surface_pressure);
        }
    }
    std::vector<FetchGroup> out;
    out.reserve(groups.size());
    // The groups leave in the order of their product names, whatever order the recipes were asked
    // for in.
    for (auto& [product, group] : groups) out.push_back(std::move(group));
    return out;
}

Result<std::vector<FetchGroup>, ProductsError> plan_direct_fetch_groups(const DirectBatchRequest& request) {
    const auto planned = VORLANT_TRY(plan_direct_recipes(request.model, request.recipe_slugs));
    return group_direct_fetches(request, planned);
}

// Compares selectors and not product names. The surface pressure added for WRF maps is not taken
// from the recipe's plan, so by itself it does not make a map depend on the companion's group.
std::vector<std::string> recipe_slugs_depending_on_group(const std::vector<PlannedDirectRecipe>& planned,
                                                         const FetchGroup& group) {
    std::vector<std::string> slugs;
    for (const PlannedDirectRecipe& p : planned) {
        const std::vector<FieldSelector> selectors = plan_selectors(p.fetch_plan);
        const bool depends = std::any_of(selectors.begin(), selectors.end(), [&](const FieldSelector& s) {
            return std::find(group.selectors.begin(), group.selectors.end(), s) != group.selectors.end();
        });
        if (depends) slugs.emplace_back(p.recipe->slug);
    }
    return slugs;
}

}  // namespace vorlant_products::direct
