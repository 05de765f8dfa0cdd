/*
 * Looks up plot recipes by slug and derives from a recipe the descriptive data that goes with its
 * product. A lookup normalises the requested slug and scans the constant table, handing back a
 * pointer to the table's own entry. From such an entry, product_metadata() builds on provenance(),
 * which classifies the recipe by its slug and by the bundle of its filled field. No mutable state
 * is kept here.
 */
#include <array>

#include "recipe_table.hpp"
#include "vorlant_models/fetch_plan.hpp"
#include "vorlant_models/recipes.hpp"
#include "vorlant_models/token.hpp"

namespace vorlant_models {

using vorlant_core::FieldProduct;
using vorlant_core::ProductDerivation;
using vorlant_core::ProductKeyMetadata;
using vorlant_core::ProductProvenance;
using vorlant_core::ProductTimeBasis;
using vorlant_core::ProvenanceNote;

namespace {

// Slug prefixes of the recipes that show an ensemble statistic of one model.
constexpr std::string_view kEnsemblePrefixes[] = {"nbm_qmd_",   "sref_prob_", "aigefs_spr_", "hgefs_spr_",
                                                  "href_sprd_", "href_prob_", "href_mean_",  "refs_sprd_",
                                                  "refs_prob_", "gefs_avg_",  "gefs_spr_"};

}  // namespace

// The size test is strict, so a bare prefix such as "gefs_avg_" does not count; at least one
// character must follow it. The match is case-sensitive and does no normalising.
bool has_ensemble_statistic_prefix(std::string_view slug) {
    for (std::string_view prefix : kEnsemblePrefixes) {
        if (slug.size() > prefix.size() && slug.starts_with(prefix)) return true;
    }
    return false;
}

std::string_view category_word(RecipeBundle bundle) {
    switch (bundle) {
        case RecipeBundle::Surface: return "surface";
        case RecipeBundle::Pressure: return "pressure";
        case RecipeBundle::Native: return "native";
        case RecipeBundle::Subhourly: return "subhourly";
    }
    // Reached only when the value matches none of the enumerators above.
    return "surface";
}

std::string_view style_name(RecipeStyle style) {
    static constexpr std::string_view kNames[] = {
        "weather_cape",        "weather_cin",          "weather_reflectivity",       "weather_uh",
        "weather_temperature", "weather_dewpoint",     "weather_rh",                 "weather_probability",
        "weather_winds",       "weather_height",       "weather_pressure",           "weather_wind_gust",
        "weather_cloud_cover", "weather_precipitable_water", "weather_qpf",          "weather_categorical",
        "weather_visibility",  "weather_radar_reflectivity", "weather_satellite",    "weather_lightning",
        "weather_vorticity",
    };
    // The enum value is the index, so the names must stay in the order of RecipeStyle's
    // enumerators; a new style needs its name at the same position.
    return kNames[static_cast<std::size_t>(style)];
}

std::span<const PlotRecipe> plot_recipes() { return recipe_table::recipes(); }

// Returns null when no slug matches.
const PlotRecipe* plot_recipe(std::string_view slug) {
    std::string wanted = normalize_token(slug);
    if (wanted == "500mb_vorticity_height_winds" || wanted == "700mb_vorticity_height_winds" ||
        wanted == "850mb_vorticity_height_winds") {
        // The first six characters are the level and its underscore, so
        // "500mb_vorticity_height_winds" becomes "500mb_absolute_vorticity_height_winds". This
        // runs after normalising, so the short form is recognised in its normalised spelling.
        wanted = wanted.substr(0, 6) + "absolute_" + wanted.substr(6);
    }
    // The table's slugs are already in normalised form (a test keeps them so).
    for (const PlotRecipe& recipe : recipe_table::recipes()) {
        if (recipe.slug == wanted) return &recipe;
    }
    return nullptr;
}

// Dereferences filled unconditionally, so it must be set.
ProductProvenance PlotRecipe::provenance() const {
    ProductProvenance p;
    p.selector = filled->selector;
    const bool subhourly = filled->bundle == RecipeBundle::Subhourly;
    // These slugs are tested first, so they stay SurfaceDerived even in a Subhourly bundle, and
    // their time basis is then ForecastHour.
    if (slug == "2m_heat_index" || slug == "2m_wind_chill" || slug == "2m_theta_e_10m_winds") {
        p.derivation = ProductDerivation::SurfaceDerived;
    } else if (slug == "1h_qpf" || subhourly) {
        p.derivation = ProductDerivation::Accumulated;
    }
    const bool ensemble = has_ensemble_statistic_prefix(slug);
    p.model_specific = ensemble || slug == "lightning_flash_density" || slug == "simulated_ir_satellite";
    if (ensemble) p.notes = {ProvenanceNote::EnsembleStatistic};
    else if (slug == "1h_qpf") p.notes = {ProvenanceNote::AccumulationWindow};
    else if (slug == "composite_reflectivity_uh" || slug == "cloud_cover_levels" || slug == "precipitation_type")
        p.notes = {ProvenanceNote::CompositePanel};
    // 1h_qpf is also Accumulated, so it must be tested before the general case or it would be
    // labelled Subhourly.
    if (slug == "1h_qpf") p.time_basis = ProductTimeBasis::OneHourWindow;
    else if (p.derivation == ProductDerivation::Accumulated) p.time_basis = ProductTimeBasis::Subhourly;
    else p.time_basis = ProductTimeBasis::ForecastHour;
    return p;
}

ProductKeyMetadata PlotRecipe::product_metadata() const {
    ProductKeyMetadata m;
    m.provenance = provenance();
    m.title = std::string(title);
    // Without a selector the units keep their default. A probability is given in percent, whatever
    // the unit of the field it is about.
    if (filled->selector) {
        m.units = filled->selector->product.kind == FieldProduct::Probability
                      ? std::string("%")
                      : std::string(filled->selector->field.unit());
    }
    m.category = std::string(category_word(filled->bundle));
    return m;
}

}  // namespace vorlant_models
