#pragma once
// The constant data of the plot recipe catalogue (recipe_table.cpp).

#include <cstddef>
#include <span>

#include "vorlant_models/recipes.hpp"

namespace vorlant_models::recipe_table {

inline constexpr std::size_t kRecipeCount = 230;

std::span<const PlotRecipe> recipes();

// The component fields that the two composite recipes are planned with.
const RecipeField& low_cloud_cover();
const RecipeField& middle_cloud_cover();
const RecipeField& high_cloud_cover();
const RecipeField& categorical_rain();
const RecipeField& categorical_freezing_rain();
const RecipeField& categorical_ice_pellets();
const RecipeField& categorical_snow();

}  // namespace vorlant_models::recipe_table
