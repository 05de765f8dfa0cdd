// Direct product specs and the classifiers of the direct render path.

#include "vorlant_products/direct/spec.hpp"

#include <algorithm>

#include "vorlant_base/text.hpp"
#include "vorlant_models/catalog.hpp"
#include "vorlant_models/fetch_plan.hpp"

namespace vorlant_products::spec {

namespace {

// Builds the specs that describe direct products and answers the questions the direct path asks
// about a plot recipe. Two static tables steer it: slugs in the alias table are kept out of both
// lists, and slugs in the composite table get a note and a panel style. The listing functions walk
// the same recipe catalog, one turning recipes into full specs, the other returning the slugs for
// which a model has a fetch plan. The classifiers at the end work from a recipe or a product
// string alone and keep no state.
constexpr std::string_view kNoteDerived =
    "Legacy plot-recipe slug from the big list. HRRR support lives in the derived lane, not as a native/direct GRIB "
    "recipe.";
constexpr std::string_view kNoteWindowed =
    "Legacy plot-recipe slug from the big list. The honest HRRR implementation is the 1-hour windowed APCP product; "
    "alias wiring belongs in the windowed lane rather than a fake native/direct recipe.";

// A slug listed here disappears from direct_product_specs and supported_direct_recipe_slugs,
// whatever lane its row names, so adding a row also hides a catalog recipe of that slug.
constexpr LegacyProductAlias kLegacyAliases[] = {
    {"2m_theta_e_10m_winds", "2m AGL Theta-e / 10m Winds", "theta_e_2m_10m_winds", ProductLane::Derived, kNoteDerived},
    {"2m_heat_index", "2m AGL Heat Index", "heat_index_2m", ProductLane::Derived, kNoteDerived},
    {"2m_wind_chill", "2m AGL Wind Chill", "wind_chill_2m", ProductLane::Derived, kNoteDerived},
    {"1h_qpf", "1h QPF", "qpf_1h", ProductLane::Windowed, kNoteWindowed},
};

// The two recipes drawn as a panel of their component recipes.
struct CompositeNote {
    std::string_view slug;
    std::string_view note;
};
// A row does more than add a note: a match also replaces the recipe's own style name with the
// panel grid.
constexpr CompositeNote kCompositeNotes[] = {
    {"cloud_cover_levels",
     "Rendered as an honest HRRR direct composite panel over low, middle, and high cloud-cover component fields"},
    {"precipitation_type",
     "Rendered as an honest HRRR direct composite panel over categorical rain, freezing-rain, ice-pellet, and snow "
     "phase flags"},
};

// Exact, case-sensitive comparison of the whole slug; the row's lane plays no part.
bool is_legacy_alias_slug(std::string_view slug) {
    return std::any_of(std::begin(kLegacyAliases), std::end(kLegacyAliases),
                       [&](const LegacyProductAlias& a) { return a.slug == slug; });
}

}  // namespace

// The span views a table with static storage, so callers may keep it.
std::span<const LegacyProductAlias> legacy_product_aliases() { return kLegacyAliases; }

// Copies the recipe's text into owned strings. The slug is set first because both the key and the
// canonical identity are built from it.
ProductSpec direct_product_spec(const vorlant_models::PlotRecipe& recipe) {
    ProductSpec spec;
    spec.slug = std::string(recipe.slug);
    spec.title = std::string(recipe.title);
    spec.key = ProductKey{spec.slug, ProductLane::Direct};

    std::vector<std::string> identity_aliases;
    for (const LegacyProductAlias& row : kLegacyAliases) {
        if (row.lane != ProductLane::Direct || row.target != recipe.slug) continue;
        spec.aliases.push_back(ProductAliasSpec{ProductKey{std::string(row.slug), ProductLane::Direct},
                                                std::string(row.slug), std::string(row.title), std::string(row.note)});
        const bool seen = std::find(identity_aliases.begin(), identity_aliases.end(), row.slug) != identity_aliases.end();
        if (row.slug != recipe.slug && !seen) identity_aliases.emplace_back(row.slug);
    }

    spec.metadata = recipe.product_metadata();
    // Must follow the metadata assignment, which would otherwise overwrite the identity set here.
    spec.metadata.canonical_identity =
        vorlant_core::CanonicalProductIdentity{spec.slug, ProductLane::Direct, std::move(identity_aliases)};

    // At most one row is used, the first whose slug equals the recipe's; without one, the style
    // name comes from the recipe's style.
    const auto composite = std::find_if(std::begin(kCompositeNotes), std::end(kCompositeNotes),
                                        [&](const CompositeNote& c) { return c.slug == recipe.slug; });
    if (composite != std::end(kCompositeNotes)) {
        spec.notes.emplace_back(composite->note);
        spec.style_name = "weather_panel_grid";
    } else {
        spec.style_name = std::string(vorlant_models::style_name(recipe.style));
    }
    return spec;
}

// Keeps catalog order, leaving out slugs that the alias table assigns to other lanes.
std::vector<ProductSpec> direct_product_specs() {
    std::vector<ProductSpec> specs;
    for (const vorlant_models::PlotRecipe& recipe : vorlant_models::plot_recipes()) {
        if (!is_legacy_alias_slug(recipe.slug)) specs.push_back(direct_product_spec(recipe));
    }
    return specs;
}

}  // namespace vorlant_products::spec

namespace vorlant_products::direct {

using vorlant_render::presentation::ProductVisualMode;

std::vector<std::string> supported_direct_recipe_slugs(vorlant_core::ModelId model) {
    // The ensemble statistics stand beside a model's plain maps and are asked
    // for by name; a model whose files hold nothing else (HREF's ensemble
    // products) lists them, or it would list nothing.
    const bool statistics = !vorlant_models::serves_plain_fields(model);
    std::vector<std::string> slugs;
    for (const vorlant_models::PlotRecipe& recipe : vorlant_models::plot_recipes()) {
        if (spec::is_legacy_alias_slug(recipe.slug)) continue;
        if (!statistics && vorlant_models::has_ensemble_statistic_prefix(recipe.slug)) continue;
        // The fetch plan decides support: a recipe without one for this model is left out.
        if (vorlant_models::plot_recipe_fetch_plan(recipe.slug, model)) slugs.emplace_back(recipe.slug);
    }
    return slugs;
}

// Returns 0 both for a recipe without a fill and for a fill without a selector, so callers can't
// tell the two apart.
std::uint16_t filled_level_kind(const vorlant_models::PlotRecipe& recipe) {
    if (recipe.filled == nullptr || !recipe.filled->selector) return 0;
    return recipe.filled->selector->vertical.kind;
}

// True just for filled geopotential height with no contour; adding a contour to such a recipe
// changes its visual mode as well.
bool is_overlay_recipe(const vorlant_models::PlotRecipe& recipe) {
    return recipe.contour == nullptr && recipe.filled != nullptr && recipe.filled->selector &&
           recipe.filled->selector->field == vorlant_core::CanonicalField::GeopotentialHeight;
}

// The first matching test wins. A CAPE recipe filled on an isobaric level is therefore upper-air,
// not severe, because the level is tested before the slug's words.
ProductVisualMode visual_mode_for_direct_recipe(const vorlant_models::PlotRecipe& recipe, std::uint16_t fill_level_kind,
                                                bool overlay) {
    if (overlay) return ProductVisualMode::OverlayAnalysis;
    if (recipe.style == vorlant_models::RecipeStyle::Height ||
        fill_level_kind == vorlant_core::VerticalSelector::IsobaricHpa) {
        return ProductVisualMode::UpperAirAnalysis;
    }
    const std::string slug = vorlant_base::ascii_lowercase(recipe.slug);
    static constexpr std::string_view kSevereWords[] = {"cape", "cin",   "stp",   "scp", "ehi",
                                                        "srh",  "shear", "lapse", "uh",  "helicity"};
    // Words match anywhere in the slug, so "mucape" counts through "cape". A short entry such as
    // "uh" can also match inside an unrelated word.
    for (std::string_view word : kSevereWords) {
        if (slug.find(word) != std::string::npos) return ProductVisualMode::SevereDiagnostic;
    }
    return ProductVisualMode::FilledMeteorology;
}

// Returns the part before the first underscore or hyphen if it is a lowercase d followed by
// digits: "d02_wind" gives "d02", while "d" and "data_x" give nothing. The result views the
// caller's text and must not outlive it.
std::optional<std::string_view> dataset_token_from_product(std::string_view product) {
    const std::string_view token = product.substr(0, product.find_first_of("_-"));
    if (token.size() >= 2 && token.front() == 'd' && vorlant_base::all_ascii_digits(token.substr(1))) return token;
    return std::nullopt;
}

}  // namespace vorlant_products::direct
