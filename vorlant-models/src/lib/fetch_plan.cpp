/*
 * Turns a plot-recipe slug and a model into a plan: the fields to draw, the model product to read
 * and the index patterns that find the messages. plot_recipe_fetch_plan looks the recipe up, drops
 * a contour overlay the model's files lack, expands the rest into distinct fields and puts each to
 * field_refusal. One refusal fails the plan, with the reasons merged by grouped_reason; otherwise
 * choose_product picks the product. Plans hold pointers and views into the recipe table and two
 * mutex-guarded process-wide caches, so entries must stay put once handed out.
 */
#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <optional>

#include <fmt/format.h>

#include "fetch_rules.hpp"
#include "recipe_table.hpp"
#include "vorlant_models/catalog.hpp"
#include "vorlant_models/fetch_plan.hpp"

namespace vorlant_models {

using vorlant_core::FieldProduct;

namespace {

using M = ModelId;

// An empty prefix list matches nothing, since any_of over no elements is false.
bool key_starts_with(const RecipeField& f, std::initializer_list<std::string_view> prefixes) {
    return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return f.key.starts_with(p); });
}

bool model_in(ModelId m, std::initializer_list<ModelId::Value> models) {
    return std::find(models.begin(), models.end(), m) != models.end();
}

// Families are recognised by key prefix, so a new table row falls under its family's rules through
// its key alone.
bool is_refs_family(const RecipeField& f) { return key_starts_with(f, {"refs_spread_", "refs_probability_"}); }
bool is_href_family(const RecipeField& f) {
    return key_starts_with(f, {"href_spread_", "href_probability_", "href_mean_"});
}

// "{title} …; do not route this recipe through model '{model}'".
std::string not_routed(const RecipeField& f, ModelId m, std::string_view verified_for) {
    return fmt::format("{} is only verified for {} right now; do not route this recipe through model '{}'", f.title,
                       verified_for, m);
}

// Shared by the gridded and the native rules, which both turn away a field outside the HREF
// families when the model is HREF.
std::string href_wiring(const RecipeField& f) {
    return fmt::format(
        "{} is not yet wired for HREF; HREF support is currently limited to explicit `href_sprd_*`, `href_prob_*`, "
        "and `href_mean_*` ensprod recipes",
        f.title);
}

// Keeps the HREF families away from other models. It has no objection to HREF itself; the converse
// rule, HREF refusing ordinary fields, sits in the callers. As in the other refusal functions,
// nullopt means no objection. The prefixes are tested one by one so that the message can name the
// kind of field.
std::optional<std::string> href_family_refusal(const RecipeField& f, ModelId m) {
    if (m == M::Href) return std::nullopt;
    if (f.key.starts_with("href_spread_")) return not_routed(f, m, "HREF ensprod spread fields");
    if (f.key.starts_with("href_probability_")) return not_routed(f, m, "HREF ensprod probability fields");
    if (f.key.starts_with("href_mean_")) return not_routed(f, m, "HREF ensprod mean fields");
    return std::nullopt;
}

std::optional<std::string> refs_family_refusal(const RecipeField& f, ModelId m) {
    if (m != M::Refs && is_refs_family(f)) return not_routed(f, m, "REFS enspost fields");
    return std::nullopt;
}

// The fields a model's files never carry, by the field's key.
struct NeverCarried {
    // Compared for equality with the whole key, not as a prefix.
    std::string_view key;
    std::initializer_list<ModelId::Value> models;
    std::string_view files;  // what the model's files are called
    std::string_view what;   // what they carry none of
};
// A row has two effects: the field is refused when it fills the map, and left out when it is
// merely the contour overlay. The first matching row wins, so a key and model pair belongs in one
// row.
constexpr NeverCarried kNeverCarried[] = {
    {"pressure_reduced_to_mean_sea_level", {M::Rtma, M::Urma, M::Nbm}, "files", "mean-sea-level pressure"},
    {"total_qpf", {M::Rtma, M::Urma}, "analysis files", "precipitation"},
};

// The result points into the static table and needs no owner; null means that no row names this
// field for this model.
const NeverCarried* never_carried_row(const RecipeField& f, ModelId m) {
    for (const NeverCarried& row : kNeverCarried) {
        if (row.key == f.key && model_in(m, row.models)) return &row;
    }
    return nullptr;
}

// The model-specific rules for fields of the surface and pressure bundles.
std::optional<std::string> gridded_refusal(const RecipeField& f, ModelId m) {
    // The first refusal returns, so the order of the tests decides which reason the user reads.
    // Family ownership comes first: a 'href_mean_' field asked of GFS is explained as an HREF
    // field and not by a later rule about bundles.
    if (auto r = refs_family_refusal(f, m)) return r;
    if (auto r = href_family_refusal(f, m)) return r;
    if (m == M::Href && !is_href_family(f)) return href_wiring(f);
    // The same ownership rule for the other ensembles. The owning model is not accepted here, it
    // just falls through to the later checks.
    if (m != M::Gefs && key_starts_with(f, {"gefs_mean_", "gefs_spread_"}))
        return not_routed(f, m, "GEFS native geavg/gespr fields");
    if (m != M::Aigefs && key_starts_with(f, {"aigefs_spread_"}))
        return not_routed(f, m, "AI-GEFS ensstat spread fields");
    if (m != M::Hgefs && key_starts_with(f, {"hgefs_spread_"})) return not_routed(f, m, "HGEFS ensstat spread fields");
    if (m != M::Sref && key_starts_with(f, {"sref_probability_"}))
        return not_routed(f, m, "SREF ensprod probability fields");
    const std::string_view k = f.key;
    // A map filled with a field the model's files never carry could never be
    // drawn from them (an overlay of that field is left out instead, by the
    // planning).
    if (const NeverCarried* absent = never_carried_row(f, m)) {
        // Placed ahead of the bundle tests so that the more exact reason wins: total_qpf asked of
        // RTMA is answered with analysis files "which carry no precipitation".
        return fmt::format("{} is not in model '{}' {}, which carry no {}", f.title, m, absent->files, absent->what);
    }
    // This branch ends in its own return, so the rules after it see fields of the Surface bundle
    // alone.
    if (f.bundle == RecipeBundle::Pressure) {
        // These models are refused for the bundle as a whole, whatever the key.
        if (model_in(m, {M::Rtma, M::Urma, M::Nbm})) {
            return fmt::format(
                "{} requires an isobaric-pressure product; model '{}' is currently wired only through surface/core "
                "grids in vorlant v0.5",
                f.title, m);
        }
        // Matched by prefix, so the rule holds for vorticity at whichever level. A model not named
        // inside, GFS for one, passes on to the selector check in field_refusal.
        if (k.starts_with("absolute_vorticity_")) {
            if (model_in(m, {M::Aigfs, M::Aigefs, M::Rap, M::Nam, M::Hiresw, M::Sref})) {
                return fmt::format(
                    "{} is not verified for model '{}' in the v0.5 compatibility path; keep vorticity recipes "
                    "conservative until the GRIB signature is checked",
                    f.title, m);
            }
            if (m == M::EcmwfOpenData) {
                return fmt::format(
                    "{} is not present in the ECMWF open-data 'oper' pressure product currently wired by "
                    "vorlant-models",
                    f.title);
            }
            if (m == M::Aifs) {
                return fmt::format(
                    "{} is not present in the Earth2Archive AIFS NetCDF schema currently wired by vorlant-models",
                    f.title);
            }
        }
        // Two exact keys, not a prefix, so a dewpoint at another level is not judged here. The
        // branches below differ in wording, naming the product concerned, and not in outcome.
        if (k == "dewpoint_700mb" || k == "dewpoint_850mb") {
            if (m == M::Gfs) {
                return fmt::format(
                    "{} is not present in the GFS 0.25-degree pgrb2 file currently wired by vorlant-models; keep it "
                    "blocked until a verified direct field or derived dewpoint path is implemented",
                    f.title);
            }
            if (m == M::Gefs) {
                return fmt::format(
                    "{} is not present in the GEFS 0.5-degree pgrb2ap5 member files currently wired by "
                    "vorlant-models; use RH/TMP or add derived dewpoint support for this model",
                    f.title);
            }
            if (m == M::EcmwfOpenData) {
                return fmt::format(
                    "{} is not present in the ECMWF open-data 'oper' pressure product currently wired by "
                    "vorlant-models; use RH/TMP or add derived dewpoint support for this model",
                    f.title);
            }
            if (model_in(m, {M::Gdas, M::Aigfs, M::Aigefs, M::Rap, M::Nam, M::Hiresw, M::Sref})) {
                return fmt::format(
                    "{} is not verified as a direct pressure-level dewpoint field for model '{}'; use RH/TMP or add "
                    "a model-specific derived dewpoint path",
                    f.title, m);
            }
        }
        // No objection from the pressure rules; field_refusal still has to check the selector.
        return std::nullopt;
    }
    // Surface bundle.
    const bool hrrr = m == M::Hrrr;
    // From here the keys exclude one another, so at most one branch applies, and a model it does
    // not name falls through to the final nullopt.
    if (k == "visibility_surface") {
        if (m == M::Aifs) return fmt::format("{} is not present in the current Earth2Archive AIFS NetCDF schema", f.title);
        if (m == M::WrfGdex) {
            return std::string(
                "Visibility is not part of the current WRF/GDEX one-off path; no verified wrfout visibility field is "
                "wired yet");
        }
    } else if (k == "wind_gust_10m_agl") {
        if (m == M::Aifs) return fmt::format("{} is not present in the current Earth2Archive AIFS NetCDF schema", f.title);
    } else if (k == "low_cloud_cover" || k == "middle_cloud_cover" || k == "high_cloud_cover") {
        if (m == M::Aifs) {
            return fmt::format(
                "{} is not present in the current Earth2Archive AIFS NetCDF schema; total cloud cover is available as "
                "tcc",
                f.title);
        }
    } else if (k == "probability_of_precipitation") {
        // The test runs the other way round from its neighbours: NBM passes and other models are
        // refused, so a newly added model starts out blocked for this field.
        if (m != M::Nbm) {
            return fmt::format(
                "{} is only verified for NBM core APCP probability fields right now; add a model-specific idx/GRIB "
                "signature test before exposing it for '{}'",
                f.title, m);
        }
    } else if (k == "one_hour_qpf") {
        // Refused for whichever model gets this far; hrrr chooses the wording and nothing else. It
        // compares with Hrrr alone, so HrrrAk receives the general text.
        return std::string(hrrr ? "1h QPF is handled honestly in the HRRR windowed lane as 'qpf_1h' (legacy "
                                  "plot-recipe slug '1h_qpf'); do not treat it as a native/direct APCP recipe."
                                : "1h QPF is not yet exposed as a generic native recipe because APCP accumulation "
                                  "windows vary by model and forecast hour.");
    } else if (k == "theta_e_2m_agl") {
        // Like 1h QPF, this and the next two derived fields are refused for both values of hrrr.
        // The HRRR text names the derived product to ask for instead.
        return std::string(
            hrrr ? "2m Theta-e is surface-derived rather than native; HRRR exposes it through the derived product "
                   "'theta_e_2m_10m_winds' (legacy plot-recipe slug '2m_theta_e_10m_winds'), not as a direct/native "
                   "GRIB recipe."
                 : "2m Theta-e is surface-derived rather than native; the direct/native recipe registry does not yet "
                   "wire the required PSFC/T2/SPFH/U10/V10 dependency bundle into one renderable product");
    } else if (k == "heat_index_2m_agl") {
        return std::string(
            hrrr ? "2m Heat Index is surface-derived rather than native; HRRR exposes it through the derived product "
                   "'heat_index_2m' (legacy plot-recipe slug '2m_heat_index'), not as a direct/native GRIB recipe."
                 : "2m Heat Index is surface-derived rather than native; the direct/native recipe registry does not "
                   "yet wire the required T2/SPFH/U10/V10 dependency bundle into one renderable product");
    } else if (k == "wind_chill_2m_agl") {
        return std::string(
            hrrr ? "2m Wind Chill is surface-derived rather than native; HRRR exposes it through the derived product "
                   "'wind_chill_2m' (legacy plot-recipe slug '2m_wind_chill'), not as a direct/native GRIB recipe."
                 : "2m Wind Chill is surface-derived rather than native; the direct/native recipe registry does not "
                   "yet wire the required T2/U10/V10 dependency bundle into one renderable product");
    } else if (k == "lightning_flash_density") {
        // One fixed text for whichever model asks, because the obstacle is the quantity itself: a
        // strike density or a yes/no flag is not a flash density.
        return std::string(
            "Verified HRRR surface files expose LTNGSD at 1 m and 2 m AGL as discipline 0/category 17/number 0 "
            "Lightning Strike Density [m^-2 s^-1], plus LTNG as discipline 0/category 17/number 192 Lightning "
            "[non-dim]; HRRR does not expose the flash-density parameters 2/3/4, so wiring this slug would mislabel "
            "strike density or a lightning flag.");
    }
    return std::nullopt;
}

// The model-specific rules for fields of the native bundle.
std::optional<std::string> native_refusal(const RecipeField& f, ModelId m) {
    // HREF is tested before the REFS family here, so a native 'refs_spread_' field asked of HREF
    // gets the HREF wiring text, while gridded_refusal would give the REFS one.
    if (m == M::Href && !is_href_family(f)) return href_wiring(f);
    if (auto r = href_family_refusal(f, m)) return r;
    if (auto r = refs_family_refusal(f, m)) return r;
    const std::string_view k = f.key;
    // A list of accepted models, so one that is not named is refused by default. Being on the list
    // is not enough for a fetch: field_refusal goes on to test the selector.
    if ((k == "composite_reflectivity" || k == "updraft_helicity" || k == "radar_reflectivity_1km_agl") &&
        !model_in(m, {M::Hrrr, M::HrrrAk, M::Hgefs, M::RrfsA, M::RrfsPublic, M::Refs, M::RrfsFireWx, M::WrfGdex})) {
        return fmt::format(
            "{} is not wired for model '{}'; vorlant-models only has native convective product fetch planning for "
            "HRRR/RRFS-A right now",
            f.title, m);
    }
    // A shorter list than the one for reflectivity: the RRFS models pass there and are refused
    // here.
    if (k == "simulated_infrared_brightness_temperature" &&
        !model_in(m, {M::Hrrr, M::HrrrAk, M::Hgefs, M::Refs, M::WrfGdex})) {
        return fmt::format(
            "{} is only verified and wired for HRRR right now; the native GRIB signature is not verified yet for "
            "model '{}'",
            f.title, m);
    }
    if (k == "smoke_mass_density_8m_agl" || k == "column_integrated_smoke") {
        // The RRFS models are picked out first for the sake of their wording. They are missing
        // from the list below as well, so removing this block alone would not let them through.
        if (model_in(m, {M::RrfsA, M::RrfsPublic, M::RrfsFireWx})) {
            return fmt::format(
                "{} is only verified and wired for HRRR wrfnat right now; the native GRIB signature is not verified "
                "yet for model '{}'",
                f.title, m);
        }
        if (!model_in(m, {M::Hrrr, M::HrrrAk, M::Hgefs, M::Refs, M::WrfGdex})) {
            return fmt::format(
                "{} is only verified and wired for HRRR wrfnat right now; the native smoke GRIB signature is not "
                "verified yet for model '{}'",
                f.title, m);
        }
    }
    return std::nullopt;
}

// Lists what a recipe needs, in a fixed order: the fill or its parts, then contour, u wind and v
// wind. The pointers refer to table rows and are not owned.
std::vector<const RecipeField*> expand_fields(const PlotRecipe& recipe) {
    std::vector<const RecipeField*> candidates;
    // The two composite maps need three and four fields, more than the single filled slot can
    // name, so the slug decides and recipe.filled is not consulted for them.
    if (recipe.slug == "cloud_cover_levels") {
        candidates = {&recipe_table::low_cloud_cover(), &recipe_table::middle_cloud_cover(),
                      &recipe_table::high_cloud_cover()};
    } else if (recipe.slug == "precipitation_type") {
        candidates = {&recipe_table::categorical_rain(), &recipe_table::categorical_freezing_rain(),
                      &recipe_table::categorical_ice_pellets(), &recipe_table::categorical_snow()};
    } else {
        candidates = {recipe.filled};
    }
    // Overlays are optional; a null pointer means the recipe has none of that kind.
    for (const RecipeField* f : {recipe.contour, recipe.wind_u, recipe.wind_v}) {
        if (f != nullptr) candidates.push_back(f);
    }
    // Repeats are dropped by key, keeping the first. A recipe that fills and contours the same
    // field would otherwise list it twice, and a refusal would name its title twice. With at most
    // seven candidates the nested search costs little.
    std::vector<const RecipeField*> out;
    for (const RecipeField* f : candidates) {
        const bool repeated =
            std::any_of(out.begin(), out.end(), [&](const RecipeField* seen) { return seen->key == f->key; });
        if (!repeated) out.push_back(f);
    }
    return out;
}

struct Choice {
    // Views a string literal, so it can be copied into a plan without a lifetime concern.
    std::string_view product;
    bool whole_file = false;
};

// Maps the mix of fields to a single product, since a plan has room for one. Where several kinds
// of field meet, the order of the conditions is the order of priority. It refuses nothing, so the
// fields must have passed field_refusal first.
Choice choose_product(const std::vector<const RecipeField*>& fields, ModelId m) {
    const auto any = [&](auto pred) { return std::any_of(fields.begin(), fields.end(), [&](const RecipeField* f) { return pred(*f); }); };
    const auto all = [&](auto pred) { return std::all_of(fields.begin(), fields.end(), [&](const RecipeField* f) { return pred(*f); }); };
    // A field without a selector matches no ensemble kind, and all_plain below counts it as plain.
    const auto product_is = [](const RecipeField& f, auto pred) { return f.selector && pred(f.selector->product.kind); };
    using P = FieldProduct;
    const bool some_native = any([](const RecipeField& f) { return f.bundle == RecipeBundle::Native; });
    // Native fields count as upper too, so a branch that must tell them from pressure fields has
    // to look at some_native as well. A single surface field makes this false.
    const bool all_upper = all([](const RecipeField& f) {
        return f.bundle == RecipeBundle::Pressure || f.bundle == RecipeBundle::Native;
    });
    const bool some_mean = any([&](const RecipeField& f) { return product_is(f, [](auto k) { return k == P::EnsembleMean; }); });
    const bool some_spread = any([&](const RecipeField& f) {
        // Standard deviation and spread are two selector kinds that lead to the same spread
        // products.
        return product_is(f, [](auto k) { return k == P::EnsembleStandardDeviation || k == P::EnsembleSpread; });
    });
    const bool some_probability =
        any([&](const RecipeField& f) { return product_is(f, [](auto k) { return k == P::Probability; }); });
    const bool all_plain = all([](const RecipeField& f) { return !f.selector || f.selector->product.kind == P::Default; });
    const auto key_in = [](const RecipeField& f, std::initializer_list<std::string_view> keys) {
        return std::find(keys.begin(), keys.end(), f.key) != keys.end();
    };
    switch (m) {
        case M::Hrrr:
        // Pressure-level fill and winds give "prs"; adding one surface overlay makes all_upper
        // false and gives "sfc"; one native field gives "nat" whatever accompanies it.
        case M::HrrrAk: return {some_native ? "nat" : all_upper ? "prs" : "sfc"};
        case M::Gfs:
        case M::Gdas: return {"pgrb2.0p25"};
        case M::Gefs:
            // Spread outranks mean, and a recipe with neither reads "pgrb2ap5/gec00".
            return {some_spread ? "pgrb2ap5/gespr" : some_mean ? "pgrb2ap5/geavg" : "pgrb2ap5/gec00"};
        case M::Aigfs: return {all_upper ? "pres" : "sfc"};
        case M::Aigefs:
        case M::Hgefs:
            // Two independent choices: all_upper picks pres or sfc, and spread picks spr or avg. A
            // surface spread field thus reads "sfc/spr".
            if (all_upper) return {some_spread ? "pres/spr" : "pres/avg"};
            return {some_spread ? "sfc/spr" : "sfc/avg"};
        // The open-data files' JSON-lines index names each message.
        case M::EcmwfOpenData:
        case M::Aifs: return {"oper"};
        case M::Rap: return {"awp130pgrb"};
        case M::Nam: return {"awip12"};
        case M::Hiresw: return {"arw_2p5km/conus"};
        case M::Href:
            // Mean outranks probability, and the spread product is what remains when neither is
            // present.
            return {some_mean ? "ensprod/conus/mean" : some_probability ? "ensprod/conus/prob" : "ensprod/conus/sprd"};
        // The ensemble mean, the product the catalogue serves for SREF and every
        // other lane reads (the point series, the derived bundles), never one
        // member's file under the ensemble's name.
        case M::Sref: return {some_probability ? "ensprod/pgrb212/prob_3hrly" : "ensprod/pgrb212/mean_3hrly"};
        case M::Rtma:
        case M::Urma: return {"2dvaranl_ndfd"};
        case M::Nbm: return {all_plain ? "core/co" : "qmd/co"};
        case M::RrfsA: return {!some_native && !all_upper ? "nat-na" : "prs-conus"};
        // Pressure fields by themselves read the prs product; a surface or native field among them
        // moves the plan to 2dfld.
        case M::RrfsPublic: return {!some_native && all_upper ? "prs-conus" : "2dfld-conus"};
        case M::RrfsFireWx: return {!some_native && all_upper ? "prs-firewx" : "2dfld-firewx"};
        case M::Refs:
            // Probability comes first, then spread, then native; some_mean is not consulted,
            // because the mean product is the fallback.
            return {some_probability ? "prob-conus" : some_spread ? "sprd-conus" : some_native ? "pmmn-conus" : "mean-conus"};
        case M::WrfGdex: {
            std::string_view product;
            // Tested ahead of the general rule, which would send a native reflectivity field to
            // hist3d. The condition covers the whole list, so one overlay with another key makes
            // it fail and leaves the choice to the later tests.
            if (all([&](const RecipeField& f) { return key_in(f, {"composite_reflectivity", "radar_reflectivity_1km_agl"}); }))
                product = "d612005-hist2d";
            else if (any([](const RecipeField& f) { return f.key == "updraft_helicity"; }))
                product = "d612005-hist3d";
            else if (all([&](const RecipeField& f) {
                         // A cloud field of the Surface bundle would get hist2d from the last
                         // line; this test sends a recipe made purely of cloud cover to hist3d
                         // instead.
                         return key_in(f, {"low_cloud_cover", "middle_cloud_cover", "high_cloud_cover", "total_cloud_cover"});
                     }))
                product = "d612005-hist3d";
            else
                product = !some_native && !all_upper ? "d612005-hist2d" : "d612005-hist3d";
            return {product, fetches_whole_files(m)};
        }
    }
    // Reached by a model value that has no case above. A new model needs its own case, or its
    // plans carry an empty product name.
    return {""};
}

}  // namespace

namespace fetch_rules {

// Says whether one field can be fetched for a model: nullopt means yes, a string tells why not.
// The model rules run before the two general checks because their reasons are more specific, and a
// field such as one_hour_qpf is explained there whether or not it has a selector.
std::optional<std::string> field_refusal(const RecipeField& f, ModelId m) {
    std::optional<std::string> r;
    switch (f.bundle) {
        case RecipeBundle::Surface:
        case RecipeBundle::Pressure: r = gridded_refusal(f, m); break;
        case RecipeBundle::Native: r = native_refusal(f, m); break;
        // No model rules for this bundle, but its fields still face the selector checks below.
        case RecipeBundle::Subhourly: break;
    }
    if (r) return r;
    // Has to precede the next test, which dereferences the selector.
    if (!f.selector) return std::string("recipe field does not yet have a vorlant-models FieldSelector binding");
    if (!selector_supported_for_model(*f.selector, m)) {
        return fmt::format("selector '{}' is not yet supported for model '{}' by the vorlant registry/extractor path",
                           f.selector->display(), m);
    }
    return std::nullopt;
}

// Merges blockers that share a reason. Titles A and B with reason r1 and title C with reason r2
// give "A, B: r1; C: r2"; an empty list gives an empty string.
std::string grouped_reason(const std::vector<PlotRecipeBlocker>& blockers) {
    // The views point into blockers, which outlives them. A vector searched in order, rather than
    // a map, keeps the reasons in the order they first came up.
    std::vector<std::pair<std::string_view, std::vector<std::string_view>>> groups;
    for (const PlotRecipeBlocker& b : blockers) {
        auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == b.reason; });
        if (it == groups.end()) groups.push_back({b.reason, {b.field_title}});
        else it->second.push_back(b.field_title);
    }
    std::string out;
    for (const auto& [reason, titles] : groups) {
        if (!out.empty()) out += "; ";
        out += fmt::format("{}: {}", fmt::join(titles, ", "), reason);
    }
    return out;
}

}  // namespace fetch_rules

// The one place that decides this: choose_product copies the answer into its Choice, and the
// plan's mode and policy both follow from it.
bool fetches_whole_files(ModelId model) { return model == ModelId::WrfGdex; }

std::string_view display(PlotRecipeFetchMode mode) {
    return mode == PlotRecipeFetchMode::IndexedSubset ? "IndexedSubset" : "WholeFileStructuredExtract";
}

std::string_view display(PlotRecipeFetchPolicy policy) {
    return policy == PlotRecipeFetchPolicy::PreferIndexedSubset ? "PreferIndexedSubset" : "WholeFile";
}

namespace {

// A text kept for the life of the process (the patterns made from a table
// pattern are handed out as views, as the table's own are).
std::string_view interned(std::string text) {
    // Function-local statics shared by all callers, so the lock is held for both the search and
    // the insertion. Nothing is erased from the pool, which is what keeps the returned views
    // valid.
    static std::mutex mutex;
    static std::set<std::string, std::less<>> pool;
    std::lock_guard lock(mutex);
    // For a text already in the pool, insert returns the existing element, so repeated plans do
    // not make it grow. Elements of a std::set do not move, so a view survives later insertions.
    return *pool.insert(std::move(text)).first;
}

// The speed and direction patterns standing in for a u or v component's.
std::optional<std::pair<std::string, std::string>> speed_direction_of(std::string_view pattern, ModelId model) {
    if (model != ModelId::Nbm) return std::nullopt;
    for (const std::string_view component : {std::string_view("UGRD"), std::string_view("VGRD")}) {
        if (!pattern.starts_with(component)) continue;
        const std::string_view level = pattern.substr(component.size());
        // The component must be the whole first token. "UGRD:10 m above ground" leaves the level
        // ":10 m above ground" and yields "WIND:10 m above ground" and "WDIR:10 m above ground";
        // bare "UGRD" yields "WIND" and "WDIR"; "UGRDX" is skipped.
        if (!level.empty() && level.front() != ':') continue;
        return std::pair{"WIND" + std::string(level), "WDIR" + std::string(level)};
    }
    return std::nullopt;
}

}  // namespace

std::vector<std::string_view> field_fetch_patterns(const RecipeField& field, ModelId model) {
    std::vector<std::string_view> out(field.idx_patterns.begin(), field.idx_patterns.end());
    for (const std::string_view p : field.idx_patterns) {
        if (auto alternatives = speed_direction_of(p, model)) {
            // The built strings die with this iteration, so they are interned before a view of
            // them is returned.
            out.push_back(interned(std::move(alternatives->first)));
            out.push_back(interned(std::move(alternatives->second)));
        }
    }
    return out;
}

// The counterpart of field_fetch_patterns for patterns the caller owns as strings, so nothing
// needs interning.
std::vector<std::string> with_wind_speed_direction(std::vector<std::string> patterns, ModelId model) {
    // The length is fixed beforehand because the loop appends to the vector it walks. Indexing
    // stays valid when push_back reallocates, which an iterator would not, and the appended
    // patterns are not examined in turn.
    const std::size_t n = patterns.size();
    for (std::size_t i = 0; i < n; ++i) {
        auto alternatives = speed_direction_of(patterns[i], model);
        if (!alternatives) continue;
        for (std::string* p : {&alternatives->first, &alternatives->second}) {
            // The u and v patterns of one level produce the same pair, so UGRD:x and VGRD:x grow
            // to four patterns, with WIND:x and WDIR:x added once.
            if (std::find(patterns.begin(), patterns.end(), *p) == patterns.end()) patterns.push_back(std::move(*p));
        }
    }
    return patterns;
}

std::vector<std::string_view> PlotRecipeFetchPlan::idx_patterns() const {
    std::vector<std::string_view> out;
    for (const RecipeField* f : fields) {
        for (std::string_view p : field_fetch_patterns(*f, model)) {
            if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
        }
    }
    return out;
}

// Words a table row as a reason for leaving an overlay out; gridded_refusal words the same row as
// a refusal.
std::optional<std::string> never_carried(const RecipeField& field, ModelId model) {
    const NeverCarried* row = never_carried_row(field, model);
    if (row == nullptr) return std::nullopt;
    return fmt::format("model '{}' {} carry no {}", model, row->files, row->what);
}

// Needs a non-null overlay.field, which holds for the entries overlays_left_out makes.
std::string left_out_note(const LeftOutOverlay& overlay) {
    return fmt::format("drawn without the {} {}: {}", overlay.field->title, overlay.layer, overlay.reason);
}

namespace {

// The contour overlay of the recipe when the model's files never carry its
// field (and it is not the map's own fill). Every model that lists a wind
// map carries its winds, so the barbs are never left out.
std::vector<LeftOutOverlay> overlays_left_out(const PlotRecipe& recipe, ModelId model) {
    std::vector<LeftOutOverlay> out;
    const auto fill_key = recipe.filled == nullptr ? std::string_view() : recipe.filled->key;
    // A contour of the fill's own field is not dropped, because the map cannot do without it. It
    // stays in the list, and the refusal rules decide on the recipe.
    if (recipe.contour != nullptr && recipe.contour->key != fill_key) {
        if (auto why = never_carried(*recipe.contour, model)) {
            out.push_back({recipe.contour, "contours", std::move(*why)});
        }
    }
    return out;
}

// Compares keys and not pointers, in line with the way expand_fields recognises repeats.
bool is_left_out(const std::vector<LeftOutOverlay>& left_out, const RecipeField* f) {
    return std::any_of(left_out.begin(), left_out.end(),
                       [&](const LeftOutOverlay& o) { return o.field->key == f->key; });
}

// The recipe without the left-out overlays, one row per recipe and set of
// overlays for the life of the process (plans refer to it as they refer to
// the catalogue's rows).
const PlotRecipe* drawn_without(const PlotRecipe& recipe, const std::vector<LeftOutOverlay>& left_out) {
    // With nothing left out the catalogue's own row serves, without a copy or the lock.
    if (left_out.empty()) return &recipe;
    std::string key(recipe.slug);
    // The left-out keys are part of the cache key, as in
    // "slug|pressure_reduced_to_mean_sea_level", so variants of one recipe do not share a row.
    for (const LeftOutOverlay& o : left_out) key += fmt::format("|{}", o.field->key);
    static std::mutex mutex;
    static std::map<std::string, PlotRecipe, std::less<>> rows;
    std::lock_guard lock(mutex);
    // The recipe is copied only when the key is new. Map nodes keep their address as the map
    // grows, so a pointer given to an earlier plan stays good.
    auto [it, inserted] = rows.try_emplace(std::move(key), recipe);
    if (inserted) {
        PlotRecipe& row = it->second;
        // Edited once, on insertion and under the lock, before its address is handed out. Changing
        // an existing row would alter it beneath plans that already point to it.
        if (row.contour != nullptr && is_left_out(left_out, row.contour)) row.contour = nullptr;
    }
    return &it->second;
}

}  // namespace

Result<PlotRecipeFetchPlan, ModelError> plot_recipe_fetch_plan(std::string_view slug, ModelId model) {
    const PlotRecipe* recipe = plot_recipe(slug);
    // Must come before the recipe is dereferenced in the next step.
    if (recipe == nullptr) return vorlant_base::fail(ModelError::UnknownPlotRecipe{std::string(slug)});
    std::vector<LeftOutOverlay> left_out = overlays_left_out(*recipe, model);
    std::vector<const RecipeField*> fields = expand_fields(*recipe);
    // Overlays go before the refusal check. Sea-level pressure contours on an NBM map would
    // otherwise be refused by gridded_refusal and block the whole map, instead of being noted as
    // left out.
    std::erase_if(fields, [&](const RecipeField* f) { return is_left_out(left_out, f); });
    std::vector<PlotRecipeBlocker> blockers;
    // Runs through the whole list rather than stopping at the first refusal, so that the error
    // reports every blocked field together.
    for (const RecipeField* f : fields) {
        if (auto reason = fetch_rules::field_refusal(*f, model)) {
            blockers.push_back({std::move(*reason), std::string(f->key), std::string(f->title)});
        }
    }
    if (!blockers.empty()) {
        return vorlant_base::fail(
            ModelError::UnsupportedPlotRecipeModel{std::string(recipe->slug), model, fetch_rules::grouped_reason(blockers)});
    }
    // Chosen from the remaining fields, so a dropped overlay has no say in the product. It has to
    // happen before the list is moved into the plan.
    const Choice choice = choose_product(fields, model);
    PlotRecipeFetchPlan plan;
    plan.fields = std::move(fields);
    // Reads left_out, so it must stay ahead of the move that follows.
    plan.drawn = drawn_without(*recipe, left_out);
    plan.left_out = std::move(left_out);
    plan.recipe = recipe->slug;
    plan.fetch_product = choice.product;
    // Mode and policy come from the same flag, which keeps them in agreement.
    plan.fetch_mode = choice.whole_file ? PlotRecipeFetchMode::WholeFileStructuredExtract : PlotRecipeFetchMode::IndexedSubset;
    plan.fetch_policy = choice.whole_file ? PlotRecipeFetchPolicy::WholeFile : PlotRecipeFetchPolicy::PreferIndexedSubset;
    plan.model = model;
    return plan;
}

}  // namespace vorlant_models
