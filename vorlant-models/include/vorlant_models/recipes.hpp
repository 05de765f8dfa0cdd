#pragma once
// The plot recipe catalogue: the 230 map products that are drawn straight
// from model fields, with the fields that fill the map, draw its contours and
// its wind barbs, and the .idx patterns that find those fields in a GRIB2 file.
// A constant table built into the program; recipes are handed out by reference.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vorlant_core/field.hpp"
#include "vorlant_core/product.hpp"

namespace vorlant_models {

// Which bundle of a run holds a field.
enum class RecipeBundle : std::uint8_t { Surface = 0, Pressure = 1, Native = 2, Subhourly = 3 };
// "surface", "pressure", "native", "subhourly": the category of product metadata.
[[nodiscard]] std::string_view category_word(RecipeBundle bundle);

// The kind of level of a field, for description only.
enum class RecipeLevelKind : std::uint8_t {
    Surface = 0,  // or any single level
    MeanSeaLevel = 1,
    HeightAboveGround = 2,
    HeightAboveGroundLayer = 3,
    Isobaric = 4,
    EntireAtmosphere = 5,  // or a cloud layer
    NominalTop = 6,
};

// The render style of a product; the direct products map the codes to the
// renderer's style names.
enum class RecipeStyle : std::uint8_t {
    Cape = 0,
    Cin = 1,
    Reflectivity = 2,
    UpdraftHelicity = 3,
    Temperature = 4,
    Dewpoint = 5,
    RelativeHumidity = 6,
    Probability = 7,
    Winds = 8,
    Height = 9,
    Pressure = 10,
    WindGust = 11,
    CloudCover = 12,
    PrecipitableWater = 13,
    Qpf = 14,
    Categorical = 15,
    Visibility = 16,
    RadarReflectivity = 17,
    Satellite = 18,
    Lightning = 19,
    Vorticity = 20,
};
// "weather_cape" … "weather_vorticity".
[[nodiscard]] std::string_view style_name(RecipeStyle style);

// One field of a recipe.
struct RecipeField {
    // Absent for the composite and computed fields (cloud_cover_levels,
    // precipitation_type, lightning_flash_density, one_hour_qpf,
    // theta_e_2m_agl, heat_index_2m_agl, wind_chill_2m_agl).
    std::optional<vorlant_core::FieldSelector> selector;
    std::optional<std::uint32_t> level_value;  // hPa or metres above ground, in the level's own unit
    std::string_view key;                      // unique per field across the catalogue
    std::string_view title;
    // "VAR:level" patterns in order of preference; "PWAT:" matches any level.
    std::span<const std::string_view> idx_patterns;
    RecipeBundle bundle = RecipeBundle::Surface;
    RecipeLevelKind level_kind = RecipeLevelKind::Surface;
};

// One map product. The four slots, in this order, are the slot order; a null
// slot is empty. Every recipe has a filled field.
struct PlotRecipe {
    const RecipeField* filled = nullptr;
    const RecipeField* contour = nullptr;
    const RecipeField* wind_u = nullptr;
    const RecipeField* wind_v = nullptr;
    std::string_view slug;
    std::string_view title;
    RecipeStyle style = RecipeStyle::Temperature;

    // Title, provenance, units ("%" for probabilities, else the unit of the
    // filled field; absent without a selector) and the filled field's bundle
    // as category.
    [[nodiscard]] vorlant_core::ProductKeyMetadata product_metadata() const;
    [[nodiscard]] vorlant_core::ProductProvenance provenance() const;
};

// The slug names an ensemble statistic of one model: it starts with one of
// nbm_qmd_, sref_prob_, gefs_avg_, gefs_spr_, aigefs_spr_, hgefs_spr_,
// href_sprd_, href_prob_, href_mean_, refs_sprd_, refs_prob_.
[[nodiscard]] bool has_ensemble_statistic_prefix(std::string_view slug);

// The whole table in its order, which is the search order of plot_recipe and
// the listing order of the direct products.
[[nodiscard]] std::span<const PlotRecipe> plot_recipes();

// The recipe whose slug equals the normalised text (normalize_token), after
// the aliases "{500,700,850}mb_vorticity_height_winds" ->
// "…mb_absolute_vorticity_height_winds"; absent when none does.
[[nodiscard]] const PlotRecipe* plot_recipe(std::string_view slug);

}  // namespace vorlant_models
