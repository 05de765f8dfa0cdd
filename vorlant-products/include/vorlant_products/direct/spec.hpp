#pragma once
// The direct products: every row of the plot-recipe catalogue drawn as a map
// straight from decoded model fields. Their descriptions (one per row, in
// catalogue order), the slugs a model can render, and the small classifiers
// the direct render path uses: the visual mode of a recipe, the label of an
// ensemble statistic named in a product text, and the dataset token of a
// product text. Pure functions of the constant catalogue.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorlant_core/field.hpp"
#include "vorlant_core/ids.hpp"
#include "vorlant_core/product.hpp"
#include "vorlant_models/recipes.hpp"
#include "vorlant_render/presentation.hpp"

namespace vorlant_products::spec {

using vorlant_core::ProductLane;

// A product's slug in its family.
struct ProductKey {
    std::string slug;
    ProductLane lane = ProductLane::Direct;

    friend bool operator==(const ProductKey&, const ProductKey&) = default;
};

struct ProductAliasSpec {
    ProductKey key;
    std::string slug;
    std::string title;
    std::string note;

    friend bool operator==(const ProductAliasSpec&, const ProductAliasSpec&) = default;
};

// One row of the legacy alias table: an old slug of the big list and the
// family product that serves it now.
struct LegacyProductAlias {
    std::string_view slug;
    std::string_view title;
    std::string_view target;
    ProductLane lane;
    std::string_view note;
};
// The four rows: 2m_theta_e_10m_winds, 2m_heat_index, 2m_wind_chill (derived)
// and 1h_qpf (windowed). None is direct.
[[nodiscard]] std::span<const LegacyProductAlias> legacy_product_aliases();

struct ProductSpec {
    // The recipe's metadata with its canonical identity (slug, Direct, the
    // alias slugs other than the slug itself, each once).
    vorlant_core::ProductKeyMetadata metadata;
    ProductKey key;
    std::string slug;
    std::string title;
    std::vector<ProductAliasSpec> aliases;  // the Direct aliases that target this slug
    std::vector<std::string> notes;         // the composites' fixed notes, else empty
    std::string style_name;                 // "weather_temperature", … or "weather_panel_grid"
};

[[nodiscard]] ProductSpec direct_product_spec(const vorlant_models::PlotRecipe& recipe);

// One spec per catalogue row in catalogue order, without the four rows whose
// slug is exactly a legacy alias (226 of the 230 rows).
[[nodiscard]] std::vector<ProductSpec> direct_product_specs();

}  // namespace vorlant_products::spec

namespace vorlant_products::direct {

// The direct slugs `model` can render, in catalogue order: every spec whose
// fetch plan the catalogue gives for the model, without the ensemble-statistic
// prefixes for a model that serves plain fields (for HREF, whose files hold
// only its ensemble products, its href_sprd_, href_mean_ and href_prob_ maps).
[[nodiscard]] std::vector<std::string> supported_direct_recipe_slugs(vorlant_core::ModelId model);

// The presentation of a recipe's map: overlay analysis for an overlay map;
// upper-air analysis for the height style or a fill on an isobaric level
// (`fill_level_kind` is the vertical-selector tag); severe diagnostic when the
// lower-cased slug names cape, cin, stp, scp, ehi, srh, shear, lapse, uh or
// helicity; else filled meteorology.
[[nodiscard]] vorlant_render::presentation::ProductVisualMode visual_mode_for_direct_recipe(
    const vorlant_models::PlotRecipe& recipe, std::uint16_t fill_level_kind, bool overlay);

// The vertical-selector tag of a recipe's filled field (0, surface, for a
// computed one) and whether its map is an overlay map: no contour slot and a
// geopotential-height fill.
[[nodiscard]] std::uint16_t filled_level_kind(const vorlant_models::PlotRecipe& recipe);
[[nodiscard]] bool is_overlay_recipe(const vorlant_models::PlotRecipe& recipe);

// The dataset number at the start of a product text, the letter d and digits
// only ("d612005" of "d612005-hist3d"), ending at the first "_" or "-"; none
// for anything else.
[[nodiscard]] std::optional<std::string_view> dataset_token_from_product(std::string_view product);

}  // namespace vorlant_products::direct
