#pragma once
// The field rules and the refusal text of the recipe fetch plans, open to the
// tests for the cases that no recipe of the table reaches (a field without a
// selector outside the composite panels, a subhourly field, several fields
// refused with one text).

#include <optional>
#include <string>
#include <vector>

#include "vorlant_models/fetch_plan.hpp"

namespace vorlant_models::fetch_rules {

// Why the field cannot be taken from the model's files, or nothing when it can.
std::optional<std::string> field_refusal(const RecipeField& field, ModelId model);

// "{titles}: {reason}" per distinct reason in order of first appearance, joined by "; ".
std::string grouped_reason(const std::vector<PlotRecipeBlocker>& blockers);

}  // namespace vorlant_models::fetch_rules
