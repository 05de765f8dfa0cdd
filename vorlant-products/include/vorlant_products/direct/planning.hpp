#pragma once
// Planning the direct recipes of a request and grouping what they need into
// one fetch group per canonical model-file product. The orchestration adds
// the groups to the model hour's execution plan; the preparation plans and
// groups again from the same request after loading and matches each group to
// its fetched file, so both passes give the same groups.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vorlant_core/field.hpp"
#include "vorlant_models/fetch_plan.hpp"
#include "vorlant_products/common/error.hpp"
#include "vorlant_products/direct/request.hpp"

namespace vorlant_products::direct {

struct PlannedDirectRecipe {
    vorlant_models::PlotRecipeFetchPlan fetch_plan;  // the catalogue's plan for the recipe and model
    // The recipe as the model's map draws it (the plan's `drawn`): the
    // catalogue row, or one without the overlays the model never carries.
    const vorlant_models::PlotRecipe* recipe = nullptr;
};

struct FetchGroup {
    std::string product;  // the canonical fetch product ("sfc", "prs", "nat", …): the group's key
    std::vector<std::string> idx_patterns;  // each once, first-seen order
    std::vector<vorlant_core::FieldSelector> selectors;  // each once, first-seen order
    std::set<std::string> planned_products;  // the members' products before canonicalisation
    vorlant_models::PlotRecipeFetchMode fetch_mode = vorlant_models::PlotRecipeFetchMode::WholeFileStructuredExtract;
};

// The recipes of `slugs` in order, each planned once at its first position
// (aliases and case resolved by the catalogue): "unknown recipe '{}'" (the
// slug as asked), "plot recipe '{}' is not supported for {}: {}" (recipe,
// model slug, the catalogue's reason) or another catalogue error.
[[nodiscard]] Result<std::vector<PlannedDirectRecipe>, ProductsError> plan_direct_recipes(
    vorlant_core::ModelId model, const std::vector<std::string>& slugs);

// The product to fetch for a plan product: the request's override first; for
// hrrr "nat" becomes "sfc" unless a selector is a smoke field; else unchanged.
[[nodiscard]] std::string canonical_fetch_product_for_selectors(const DirectBatchRequest& request,
                                                                std::string_view product,
                                                                const std::vector<vorlant_core::FieldSelector>& selectors);

// The selectors of a plan's fields in plan order. A field without a selector
// breaks the catalogue's promise and stops the program with "plot recipe
// fetch plan only returns selector-backed fields".
[[nodiscard]] std::vector<vorlant_core::FieldSelector> plan_selectors(const vorlant_models::PlotRecipeFetchPlan& plan);

// The fetch groups of the planned recipes, sorted by product (bytewise);
// a WRF isobaric fill brings the surface pressure of its 2-D companion file.
[[nodiscard]] std::vector<FetchGroup> group_direct_fetches(const DirectBatchRequest& request,
                                                           const std::vector<PlannedDirectRecipe>& planned);

[[nodiscard]] Result<std::vector<FetchGroup>, ProductsError> plan_direct_fetch_groups(const DirectBatchRequest& request);

// The slugs of the planned recipes (in planned order) that need any selector
// of the group.
[[nodiscard]] std::vector<std::string> recipe_slugs_depending_on_group(const std::vector<PlannedDirectRecipe>& planned,
                                                                       const FetchGroup& group);

}  // namespace vorlant_products::direct
