/*
 * Checks how a recipe slug and a model turn into either a fetch plan or an error with an exact
 * text. Most tests loop over a table of cases, pass slug and model to plot_recipe_fetch_plan and
 * compare the product, mode, fields, patterns or refusal that comes back. A plan refers to its
 * fields and its drawn row by pointer, so some checks compare addresses and not contents. The
 * FetchRules tests go beneath the planner and hand self-made fields or blockers straight to the
 * rule functions.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../src/lib/fetch_rules.hpp"
#include "vorlant_models/fetch_plan.hpp"

using namespace vorlant_models;
using M = ModelId;

namespace {

// Follows the plan's field pointers in plan order, without sorting or dropping repeats, so
// comparing the result with an expected list also checks order and length. The elements are views
// and not copies, so the key text of the fields must outlive the returned vector.
std::vector<std::string_view> keys(const PlotRecipeFetchPlan& plan) {
    std::vector<std::string_view> out;
    for (const RecipeField* f : plan.fields) out.push_back(f->key);
    return out;
}

// The refusal reason of a recipe for a model, or a marker when it is planned.
std::string reason(std::string_view slug, ModelId model) {
    // Folds the possible outcomes into one string, so that a table row needs a single comparison.
    // A recipe that is planned against expectation shows up as "planned" in the failure output,
    // and the error is read only when there is no plan.
    const auto plan = plot_recipe_fetch_plan(slug, model);
    if (plan) return "planned";
    // get_if gives null when the error is of another kind, and the "other error: " marker then
    // keeps its message from passing as a refusal text. The pointer refers into the error held by
    // plan, so the reason is copied into the returned string before plan goes out of scope.
    const auto* refused = plan.error().get_if<ModelError::UnsupportedPlotRecipeModel>();
    return refused ? refused->reason : "other error: " + plan.error().message();
}

}  // namespace

// Pins what the planner chooses when a recipe can be fetched. Only the slug and the model go in;
// the other columns of a row are what must come out.
TEST(FetchPlan, PlansOfTheCatalogue) {
    struct Case {
        std::string_view slug;
        ModelId model;
        // The caller names no product, so this is the planner's own choice, and it depends on the
        // recipe as well as on the model: for Hrrr the 500mb winds come from "prs", the 10m winds
        // from "sfc" and composite_reflectivity_uh from "nat".
        std::string_view product;
        PlotRecipeFetchMode mode;
        // Keys in the order in which the plan must list them, which for 2m_temperature_10m_winds
        // on Hrrr is temperature, pressure and then the two wind components.
        std::vector<std::string_view> fields;
    };
    using Mode = PlotRecipeFetchMode;
    // In this table the whole-file mode belongs to the WrfGdex rows alone, and all of those rows
    // use it; the rows of the other models expect an indexed subset.
    const Mode indexed = Mode::IndexedSubset, whole = Mode::WholeFileStructuredExtract;
    // Several recipes are repeated across models to show that the slug alone does not settle the
    // plan. For example 2m_temperature is taken from "nat-na" for RrfsA, "2dfld-conus" for
    // RrfsPublic, "sfc/avg" for Hgefs and "d612005-hist2d" for WrfGdex, with the same single field
    // each time.
    const Case cases[] = {
        {"500mb_height_winds", M::Hrrr, "prs", indexed, {"height_500mb", "u_500mb", "v_500mb"}},
        {"500mb_height_winds", M::Gfs, "pgrb2.0p25", indexed, {"height_500mb", "u_500mb", "v_500mb"}},
        {"500mb_height_winds", M::Gefs, "pgrb2ap5/gec00", indexed, {"height_500mb", "u_500mb", "v_500mb"}},
        {"500mb_height_winds", M::Aigefs, "pres/avg", indexed, {"height_500mb", "u_500mb", "v_500mb"}},
        {"500mb_height_winds", M::EcmwfOpenData, "oper", indexed, {"height_500mb", "u_500mb", "v_500mb"}},
        {"2m_temperature_10m_winds", M::Hrrr, "sfc", indexed,
         {"temperature_2m_agl", "pressure_reduced_to_mean_sea_level", "u_10m_agl", "v_10m_agl"}},
        {"mslp_10m_winds", M::Hrrr, "sfc", indexed, {"pressure_reduced_to_mean_sea_level", "u_10m_agl", "v_10m_agl"}},
        {"cloud_cover_levels", M::Hrrr, "sfc", indexed, {"low_cloud_cover", "middle_cloud_cover", "high_cloud_cover"}},
        {"cloud_cover_levels", M::WrfGdex, "d612005-hist3d", whole,
         {"low_cloud_cover", "middle_cloud_cover", "high_cloud_cover"}},
        {"precipitation_type", M::Gfs, "pgrb2.0p25", indexed,
         {"categorical_rain", "categorical_freezing_rain", "categorical_ice_pellets", "categorical_snow"}},
        {"composite_reflectivity", M::WrfGdex, "d612005-hist2d", whole, {"composite_reflectivity"}},
        {"1km_reflectivity", M::WrfGdex, "d612005-hist2d", whole, {"radar_reflectivity_1km_agl"}},
        {"uh_2to5km", M::WrfGdex, "d612005-hist3d", whole, {"updraft_helicity"}},
        {"cloud_cover", M::WrfGdex, "d612005-hist3d", whole, {"total_cloud_cover"}},
        {"2m_temperature", M::WrfGdex, "d612005-hist2d", whole, {"temperature_2m_agl"}},
        {"500mb_rh_height_winds", M::WrfGdex, "d612005-hist3d", whole, {"rh_500mb", "height_500mb", "u_500mb", "v_500mb"}},
        {"composite_reflectivity_uh", M::RrfsA, "prs-conus", indexed, {"composite_reflectivity", "updraft_helicity"}},
        {"composite_reflectivity_uh", M::Hrrr, "nat", indexed, {"composite_reflectivity", "updraft_helicity"}},
        {"2m_temperature", M::RrfsA, "nat-na", indexed, {"temperature_2m_agl"}},
        {"2m_temperature", M::RrfsPublic, "2dfld-conus", indexed, {"temperature_2m_agl"}},
        {"850mb_temperature_height_winds", M::RrfsPublic, "prs-conus", indexed,
         {"temperature_850mb", "height_850mb", "u_850mb", "v_850mb"}},
        {"850mb_temperature_height_winds", M::RrfsFireWx, "prs-firewx", indexed,
         {"temperature_850mb", "height_850mb", "u_850mb", "v_850mb"}},
        {"composite_reflectivity", M::RrfsFireWx, "2dfld-firewx", indexed, {"composite_reflectivity"}},
        {"gefs_spr_500mb_height_stddev", M::Gefs, "pgrb2ap5/gespr", indexed, {"gefs_spread_height_500mb_stddev"}},
        {"gefs_avg_mslp_10m_winds", M::Gefs, "pgrb2ap5/geavg", indexed,
         {"gefs_mean_pressure_reduced_to_mean_sea_level", "gefs_mean_u_10m_agl", "gefs_mean_v_10m_agl"}},
        {"500mb_height_winds", M::Aigfs, "pres", indexed, {"height_500mb", "u_500mb", "v_500mb"}},
        {"2m_temperature", M::Aigfs, "sfc", indexed, {"temperature_2m_agl"}},
        {"aigefs_spr_500mb_height_stddev", M::Aigefs, "pres/spr", indexed, {"aigefs_spread_height_500mb_stddev"}},
        {"hgefs_spr_2m_temperature_stddev", M::Hgefs, "sfc/spr", indexed, {"hgefs_spread_temperature_2m_agl_stddev"}},
        {"2m_temperature", M::Hgefs, "sfc/avg", indexed, {"temperature_2m_agl"}},
        {"href_mean_mslp", M::Href, "ensprod/conus/mean", indexed, {"href_mean_pressure_reduced_to_mean_sea_level"}},
        {"href_prob_pwat_above_25mm", M::Href, "ensprod/conus/prob", indexed, {"href_probability_precipitable_water_gt_25mm"}},
        {"href_sprd_mslp", M::Href, "ensprod/conus/sprd", indexed, {"href_spread_pressure_reduced_to_mean_sea_level"}},
        {"sref_prob_visibility_below_402m", M::Sref, "ensprod/pgrb212/prob_3hrly", indexed,
         {"sref_probability_visibility_surface_lt_402m"}},
        {"2m_dewpoint", M::Sref, "ensprod/pgrb212/mean_3hrly", indexed, {"dewpoint_2m_agl"}},
        {"2m_temperature", M::Nbm, "core/co", indexed, {"temperature_2m_agl"}},
        {"nbm_qmd_2m_temperature_p90", M::Nbm, "qmd/co", indexed, {"qmd_temperature_2m_agl_p90"}},
        {"refs_prob_qpf_above_1mm", M::Refs, "prob-conus", indexed, {"refs_probability_total_qpf_gt_1mm"}},
        {"refs_sprd_visibility", M::Refs, "sprd-conus", indexed, {"refs_spread_visibility_surface"}},
        {"composite_reflectivity", M::Refs, "pmmn-conus", indexed, {"composite_reflectivity"}},
        {"2m_temperature", M::Refs, "mean-conus", indexed, {"temperature_2m_agl"}},
        {"2m_temperature", M::Rtma, "2dvaranl_ndfd", indexed, {"temperature_2m_agl"}},
        {"2m_temperature", M::Nam, "awip12", indexed, {"temperature_2m_agl"}},
        {"2m_temperature", M::Rap, "awp130pgrb", indexed, {"temperature_2m_agl"}},
        {"2m_temperature", M::Hiresw, "arw_2p5km/conus", indexed, {"temperature_2m_agl"}},
        // By the open-data file's JSON-lines index (before, the whole file).
        {"10m_wind_gusts", M::EcmwfOpenData, "oper", indexed, {"wind_gust_10m_agl"}},
        {"total_qpf", M::Aifs, "oper", indexed, {"total_qpf"}},
    };
    for (const Case& c : cases) {
        const auto plan = plot_recipe_fetch_plan(c.slug, c.model);
        // ASSERT and not EXPECT, because the lines below dereference plan. It ends the whole test
        // at the first row without a plan, so later rows are not checked in that run. The streamed
        // text, with its call to error(), is evaluated only when the assertion fails.
        ASSERT_TRUE(plan) << c.slug << " " << c.model.slug() << ": " << plan.error().message();
        // Adds slug and model to the failures of the checks below, and lasts until the end of this
        // loop pass. The assertion above runs before it and therefore names the row itself.
        SCOPED_TRACE(fmt::format("{} {}", c.slug, c.model));
        EXPECT_EQ(plan->recipe, c.slug);
        EXPECT_EQ(plan->model, c.model);
        EXPECT_EQ(plan->fetch_product, c.product);
        EXPECT_EQ(plan->fetch_mode, c.mode);
        // The policy has no column of its own because it follows from the mode: an indexed subset
        // goes with PreferIndexedSubset, and a whole-file extract with WholeFile. A new mode or a
        // freer pairing would need a column in the table.
        EXPECT_EQ(plan->fetch_policy, c.mode == indexed ? PlotRecipeFetchPolicy::PreferIndexedSubset
                                                        : PlotRecipeFetchPolicy::WholeFile);
        // Compares complete lists, so an additional, missing or reordered field fails the row.
        EXPECT_EQ(keys(*plan), c.fields);
    }
}

TEST(FetchPlan, LookupNormalisesButPlansCarryTheTableSlug) {
    // The query has outer spaces, capitals, a hyphen and inner spaces, and it also lacks the word
    // "absolute" that the table slug contains. Trimming, lower-casing and replacing separators
    // would give 850mb_vorticity_height_winds, so this lookup also has to accept a shorter name
    // for the recipe.
    const auto plan = plot_recipe_fetch_plan(" 850MB Vorticity-Height Winds ", M::Gfs);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->recipe, "850mb_absolute_vorticity_height_winds");
    // For a slug that matches nothing, the message must quote the caller's text unchanged, with
    // its spaces and its capital, and not the normalised form that was searched for.
    const auto unknown = plot_recipe_fetch_plan(" Nonexistent ", M::Hrrr);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "unknown plot recipe ' Nonexistent '");
    // The same error for another model and an already normalised slug: the message names no model,
    // and only the quoted text differs from the one above.
    EXPECT_EQ(plot_recipe_fetch_plan("nonexistent", M::WrfGdex).error().message(), "unknown plot recipe 'nonexistent'");
    // When the lookup succeeds but the model is refused, the error holds the slug from the table.
    // "LIGHTNING FLASH DENSITY" must therefore come back as "lightning_flash_density", unlike the
    // unknown slug above, which is echoed as typed.
    const auto refused = plot_recipe_fetch_plan("LIGHTNING FLASH DENSITY", M::Hrrr);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().get_if<ModelError::UnsupportedPlotRecipeModel>()->recipe, "lightning_flash_density");
}

TEST(FetchPlan, IdxPatternsInFieldOrderEachOnce) {
    const auto plan = plot_recipe_fetch_plan("2m_relative_humidity_10m_winds", M::Hrrr);
    ASSERT_TRUE(plan);
    // One field can stand for several patterns: the mean-sea-level pressure contributes three
    // alternatives, PRMSL, MSLMA and MSLET, and they stay together between the humidity and the
    // wind components. Four fields thus give six patterns.
    const std::vector<std::string_view> expected = {"RH:2 m above ground",  "PRMSL:mean sea level",
                                                    "MSLMA:mean sea level", "MSLET:mean sea level",
                                                    "UGRD:10 m above ground", "VGRD:10 m above ground"};
    EXPECT_EQ(plan->idx_patterns(), expected);

    // Two fields that name the same message contribute it once, at its first place.
    constexpr std::string_view a[] = {"APCP:surface", "PWAT:"};
    // Lists the two shared patterns in the opposite order to the first array and adds a new one.
    // Going through a and then b gives APCP, PWAT, then PWAT and APCP again, which are dropped,
    // then TCDC. Sorting the patterns or keeping the last occurrence would give another order.
    constexpr std::string_view b[] = {"PWAT:", "APCP:surface", "TCDC:"};
    const RecipeField fa{std::nullopt, std::nullopt, "a", "A", a, RecipeBundle::Surface, RecipeLevelKind::Surface};
    const RecipeField fb{std::nullopt, std::nullopt, "b", "B", b, RecipeBundle::Surface, RecipeLevelKind::Surface};
    // Only the fields are filled in, since they are all this check needs to supply to
    // idx_patterns. The plan stores pointers to the local fields, so fa and fb have to stay in
    // scope until the call below is done.
    PlotRecipeFetchPlan synthetic;
    synthetic.fields = {&fa, &fb};
    EXPECT_EQ(synthetic.idx_patterns(), (std::vector<std::string_view>{"APCP:surface", "PWAT:", "TCDC:"}));
}

// Every refusal text of the field rules, each reached through a recipe of the
// table (with the model whose rule it is).
TEST(FetchPlan, EveryRefusalText) {
    // One row per expected refusal. The reason is compared in full, so any change of wording in a
    // rule has to be repeated here.
    struct Case {
        std::string_view slug;
        ModelId model;
        std::string_view reason;
    };
    // A reason is a list of "title: text" parts joined by "; ", in field order, for the refused
    // fields alone. For 300mb_absolute_vorticity_height_winds on Rap only the vorticity appears,
    // while 500mb_height_winds on Rtma has three parts: its rule text repeats the field title, so
    // the three texts differ and cannot share a group. Precedence matters too: 2m_heat_index on
    // Href gets the general HREF text, not the one about surface-derived fields that Hrrr and Gfs
    // get.
    const Case cases[] = {
        {"500mb_height_winds", M::Rtma,
         "500mb Height: 500mb Height requires an isobaric-pressure product; model 'rtma' is currently wired only "
         "through surface/core grids in vorlant v0.5; 500mb U Wind: 500mb U Wind requires an isobaric-pressure "
         "product; model 'rtma' is currently wired only through surface/core grids in vorlant v0.5; 500mb V Wind: "
         "500mb V Wind requires an isobaric-pressure product; model 'rtma' is currently wired only through "
         "surface/core grids in vorlant v0.5"},
        {"refs_sprd_mslp", M::Hrrr,
         "REFS MSLP Spread: REFS MSLP Spread is only verified for REFS enspost fields right now; do not route this "
         "recipe through model 'hrrr'"},
        {"refs_prob_qpf_above_1mm", M::Href,
         "REFS Probability Total QPF > 1 mm: REFS Probability Total QPF > 1 mm is only verified for REFS enspost "
         "fields right now; do not route this recipe through model 'href'"},
        {"refs_prob_uh_2to5km_above_25", M::Href,
         "REFS Probability 2-5 km Updraft Helicity > 25: REFS Probability 2-5 km Updraft Helicity > 25 is not yet "
         "wired for HREF; HREF support is currently limited to explicit `href_sprd_*`, `href_prob_*`, and "
         "`href_mean_*` ensprod recipes"},
        {"refs_prob_uh_2to5km_above_25", M::Hrrr,
         "REFS Probability 2-5 km Updraft Helicity > 25: REFS Probability 2-5 km Updraft Helicity > 25 is only "
         "verified for REFS enspost fields right now; do not route this recipe through model 'hrrr'"},
        {"href_sprd_2m_dewpoint", M::Refs,
         "HREF 2m AGL Dewpoint Spread: HREF 2m AGL Dewpoint Spread is only verified for HREF ensprod spread fields "
         "right now; do not route this recipe through model 'refs'"},
        {"href_prob_2m_temperature_below_273p15k", M::Gfs,
         "HREF Probability 2m AGL Temperature < 273.15 K: HREF Probability 2m AGL Temperature < 273.15 K is only "
         "verified for HREF ensprod probability fields right now; do not route this recipe through model 'gfs'"},
        {"href_prob_uh_2to5km_above_75", M::Refs,
         "HREF Probability 2-5 km Updraft Helicity > 75: HREF Probability 2-5 km Updraft Helicity > 75 is only "
         "verified for HREF ensprod probability fields right now; do not route this recipe through model 'refs'"},
        {"href_mean_visibility", M::Nbm,
         "HREF Visibility Mean: HREF Visibility Mean is only verified for HREF ensprod mean fields right now; do not "
         "route this recipe through model 'nbm'"},
        {"2m_heat_index", M::Href,
         "2m AGL Heat Index: 2m AGL Heat Index is not yet wired for HREF; HREF support is currently limited to "
         "explicit `href_sprd_*`, `href_prob_*`, and `href_mean_*` ensprod recipes"},
        {"gefs_avg_2m_relative_humidity", M::Hrrr,
         "GEFS 2m AGL Relative Humidity Mean: GEFS 2m AGL Relative Humidity Mean is only verified for GEFS native "
         "geavg/gespr fields right now; do not route this recipe through model 'hrrr'"},
        {"aigefs_spr_mslp_stddev", M::Hgefs,
         "AI-GEFS MSLP Spread: AI-GEFS MSLP Spread is only verified for AI-GEFS ensstat spread fields right now; do "
         "not route this recipe through model 'hgefs'"},
        {"hgefs_spr_6h_qpf_stddev", M::Aigefs,
         "HGEFS 6h QPF Spread: HGEFS 6h QPF Spread is only verified for HGEFS ensstat spread fields right now; do not "
         "route this recipe through model 'aigefs'"},
        // Before, the analyses' and the blend's maps of mean-sea-level
        // pressure and the analyses' QPF were listed and always blocked.
        {"mslp_10m_winds", M::Nbm,
         "MSLP: MSLP is not in model 'nbm' files, which carry no mean-sea-level pressure"},
        {"total_qpf", M::Rtma, "Total QPF: Total QPF is not in model 'rtma' analysis files, which carry no precipitation"},
        {"sref_prob_850mb_temperature_below_273k", M::Rtma,
         "SREF Probability 850mb Temperature < 273 K: SREF Probability 850mb Temperature < 273 K is only verified for "
         "SREF ensprod probability fields right now; do not route this recipe through model 'rtma'"},
        {"300mb_absolute_vorticity_height_winds", M::Rap,
         "300mb Absolute Vorticity: 300mb Absolute Vorticity is not verified for model 'rap' in the v0.5 "
         "compatibility path; keep vorticity recipes conservative until the GRIB signature is checked"},
        {"500mb_absolute_vorticity_height_winds", M::EcmwfOpenData,
         "500mb Absolute Vorticity: 500mb Absolute Vorticity is not present in the ECMWF open-data 'oper' pressure "
         "product currently wired by vorlant-models"},
        {"850mb_absolute_vorticity_height_winds", M::Aifs,
         "850mb Absolute Vorticity: 850mb Absolute Vorticity is not present in the Earth2Archive AIFS NetCDF schema "
         "currently wired by vorlant-models"},
        {"700mb_dewpoint_height_winds", M::Gfs,
         "700mb Dewpoint: 700mb Dewpoint is not present in the GFS 0.25-degree pgrb2 file currently wired by "
         "vorlant-models; keep it blocked until a verified direct field or derived dewpoint path is implemented"},
        {"850mb_dewpoint_height_winds", M::Gefs,
         "850mb Dewpoint: 850mb Dewpoint is not present in the GEFS 0.5-degree pgrb2ap5 member files currently wired "
         "by vorlant-models; use RH/TMP or add derived dewpoint support for this model"},
        {"850mb_dewpoint_height_winds", M::EcmwfOpenData,
         "850mb Dewpoint: 850mb Dewpoint is not present in the ECMWF open-data 'oper' pressure product currently "
         "wired by vorlant-models; use RH/TMP or add derived dewpoint support for this model"},
        {"700mb_dewpoint_height_winds", M::Hiresw,
         "700mb Dewpoint: 700mb Dewpoint is not verified as a direct pressure-level dewpoint field for model "
         "'hiresw'; use RH/TMP or add a model-specific derived dewpoint path"},
        {"visibility", M::Aifs, "Visibility: Visibility is not present in the current Earth2Archive AIFS NetCDF schema"},
        {"visibility", M::WrfGdex,
         "Visibility: Visibility is not part of the current WRF/GDEX one-off path; no verified wrfout visibility field "
         "is wired yet"},
        {"10m_wind_gusts", M::Aifs,
         "10m AGL Wind Gust: 10m AGL Wind Gust is not present in the current Earth2Archive AIFS NetCDF schema"},
        {"cloud_cover_levels", M::Aifs,
         "Low Cloud Cover: Low Cloud Cover is not present in the current Earth2Archive AIFS NetCDF schema; total "
         "cloud cover is available as tcc; Middle Cloud Cover: Middle Cloud Cover is not present in the current "
         "Earth2Archive AIFS NetCDF schema; total cloud cover is available as tcc; High Cloud Cover: High Cloud Cover "
         "is not present in the current Earth2Archive AIFS NetCDF schema; total cloud cover is available as tcc"},
        {"probability_of_precipitation", M::Gfs,
         "Probability of Precipitation: Probability of Precipitation is only verified for NBM core APCP probability "
         "fields right now; add a model-specific idx/GRIB signature test before exposing it for 'gfs'"},
        {"1h_qpf", M::Hrrr,
         "1h QPF: 1h QPF is handled honestly in the HRRR windowed lane as 'qpf_1h' (legacy plot-recipe slug "
         "'1h_qpf'); do not treat it as a native/direct APCP recipe."},
        {"1h_qpf", M::HrrrAk,
         "1h QPF: 1h QPF is not yet exposed as a generic native recipe because APCP accumulation windows vary by "
         "model and forecast hour."},
        {"2m_theta_e_10m_winds", M::Hrrr,
         "2m AGL Theta-e: 2m Theta-e is surface-derived rather than native; HRRR exposes it through the derived "
         "product 'theta_e_2m_10m_winds' (legacy plot-recipe slug '2m_theta_e_10m_winds'), not as a direct/native "
         "GRIB recipe."},
        {"2m_theta_e_10m_winds", M::Gfs,
         "2m AGL Theta-e: 2m Theta-e is surface-derived rather than native; the direct/native recipe registry does "
         "not yet wire the required PSFC/T2/SPFH/U10/V10 dependency bundle into one renderable product"},
        {"2m_heat_index", M::Hrrr,
         "2m AGL Heat Index: 2m Heat Index is surface-derived rather than native; HRRR exposes it through the derived "
         "product 'heat_index_2m' (legacy plot-recipe slug '2m_heat_index'), not as a direct/native GRIB recipe."},
        {"2m_heat_index", M::Gfs,
         "2m AGL Heat Index: 2m Heat Index is surface-derived rather than native; the direct/native recipe registry "
         "does not yet wire the required T2/SPFH/U10/V10 dependency bundle into one renderable product"},
        {"2m_wind_chill", M::Hrrr,
         "2m AGL Wind Chill: 2m Wind Chill is surface-derived rather than native; HRRR exposes it through the derived "
         "product 'wind_chill_2m' (legacy plot-recipe slug '2m_wind_chill'), not as a direct/native GRIB recipe."},
        {"2m_wind_chill", M::Nam,
         "2m AGL Wind Chill: 2m Wind Chill is surface-derived rather than native; the direct/native recipe registry "
         "does not yet wire the required T2/U10/V10 dependency bundle into one renderable product"},
        {"composite_reflectivity_uh", M::Gfs,
         "Composite Reflectivity: Composite Reflectivity is not wired for model 'gfs'; vorlant-models only has native "
         "convective product fetch planning for HRRR/RRFS-A right now; Updraft Helicity: Updraft Helicity is not "
         "wired for model 'gfs'; vorlant-models only has native convective product fetch planning for HRRR/RRFS-A "
         "right now"},
        {"simulated_ir_satellite", M::RrfsA,
         "Simulated IR Satellite: Simulated IR Satellite is only verified and wired for HRRR right now; the native "
         "GRIB signature is not verified yet for model 'rrfs-a'"},
        {"smoke_column", M::RrfsPublic,
         "Column-Integrated Smoke: Column-Integrated Smoke is only verified and wired for HRRR wrfnat right now; the "
         "native GRIB signature is not verified yet for model 'rrfs-public'"},
        {"smoke_pm25_native", M::Gfs,
         "8m AGL Smoke Mass Density: 8m AGL Smoke Mass Density is only verified and wired for HRRR wrfnat right now; "
         "the native smoke GRIB signature is not verified yet for model 'gfs'"},
        {"smoke_pm25_native", M::WrfGdex,
         "8m AGL Smoke Mass Density: selector 'smoke_mass_density@8m_agl' is not yet supported for model 'wrf' by the "
         "vorlant registry/extractor path"},
        {"categorical_snow", M::Nam,
         "Categorical Snow: selector 'categorical_snow@surface' is not yet supported for model 'nam' by the vorlant "
         "registry/extractor path"},
        {"nbm_qmd_2m_relative_humidity_p50", M::Gefs,
         "NBM QMD 2m AGL Relative Humidity P50: selector 'relative_humidity@2m_agl:p50' is not yet supported for "
         "model 'gefs' by the vorlant registry/extractor path"},
    };
    // EXPECT lets the loop go on after a mismatch, so one run reports all the rows whose text has
    // changed.
    for (const Case& c : cases) {
        EXPECT_EQ(reason(c.slug, c.model), c.reason) << c.slug << " " << c.model.slug();
        // Checks the wrapper around the reason as well: the full message names the recipe and the
        // model first. The rows already use table slugs, so c.slug can be compared directly
        // although the error carries the slug of the table and not that of the query.
        EXPECT_EQ(plot_recipe_fetch_plan(c.slug, c.model).error().message(),
                  fmt::format("plot recipe '{}' is not supported for model '{}': {}", c.slug, c.model, c.reason));
    }
    // The example of a recipe refused field by field: each wind field forms a group of its own.
    EXPECT_TRUE(reason("gefs_avg_500mb_height_winds", M::Hrrr)
                    .starts_with("GEFS 500mb Height Mean: GEFS 500mb Height Mean is only verified for GEFS native "
                                 "geavg/gespr fields right now; do not route this recipe through model 'hrrr'; GEFS "
                                 "500mb U Wind Mean: "));
}

// A contour the model's files never carry is left out of its map (said in
// the report), where it refused the map before (and the map was not listed);
// a model that carries the field keeps it, so a download that lacks it still
// blocks the map.
TEST(FetchPlan, OverlaysTheModelNeverCarriesAreLeftOut) {
    // The expected outcome is always a plan here; what varies is whether the plan had to drop a
    // field and what note it then carries.
    struct Case {
        std::string_view slug;
        ModelId model;
        std::vector<std::string_view> fields;
        std::string_view note;  // empty: nothing left out
    };
    // The full field list with the pressure contour second, shared by the Gfs and Hrrr rows. The
    // shortened lists in the other temperature, dewpoint and humidity rows are the same shape
    // without that entry.
    const std::vector<std::string_view> with_mslp{"temperature_2m_agl", "pressure_reduced_to_mean_sea_level",
                                                  "u_10m_agl", "v_10m_agl"};
    // The missing pressure costs these recipes just their contour. In EveryRefusalText the same
    // gap for Nbm refuses mslp_10m_winds altogether, because pressure is the subject of that map.
    // The last row has no pressure field in its plan and shows that such a recipe passes through
    // untouched.
    const Case cases[] = {
        {"2m_temperature_10m_winds", M::Rtma, {"temperature_2m_agl", "u_10m_agl", "v_10m_agl"},
         "drawn without the MSLP contours: model 'rtma' files carry no mean-sea-level pressure"},
        {"2m_dewpoint_10m_winds", M::Urma, {"dewpoint_2m_agl", "u_10m_agl", "v_10m_agl"},
         "drawn without the MSLP contours: model 'urma' files carry no mean-sea-level pressure"},
        {"2m_relative_humidity_10m_winds", M::Nbm, {"relative_humidity_2m_agl", "u_10m_agl", "v_10m_agl"},
         "drawn without the MSLP contours: model 'nbm' files carry no mean-sea-level pressure"},
        {"2m_temperature_10m_winds", M::Gfs, with_mslp, ""},
        {"2m_temperature_10m_winds", M::Hrrr, with_mslp, ""},
        {"500mb_height_winds", M::Gfs, {"height_500mb", "u_500mb", "v_500mb"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.slug, c.model));
        const auto plan = plot_recipe_fetch_plan(c.slug, c.model);
        ASSERT_TRUE(plan) << plan.error().message();
        // A reference to the table's own row and not a copy, because the address is compared
        // further down. The slugs in this table are all known ones, so the lookup result can be
        // dereferenced.
        const PlotRecipe& row = *plot_recipe(c.slug);
        EXPECT_EQ(keys(*plan), c.fields);
        // The row to draw must be set on every plan, trimmed or not, and the checks after this
        // line read through the pointer.
        ASSERT_NE(plan->drawn, nullptr);
        EXPECT_EQ(plan->drawn->slug, row.slug);
        // The slots hold field pointers, so these comparisons ask for the very same field objects
        // as in the table. Leaving out an overlay may change the contour slot but neither the fill
        // nor the winds.
        EXPECT_EQ(plan->drawn->filled, row.filled);
        EXPECT_EQ(plan->drawn->wind_u, row.wind_u);
        EXPECT_EQ(plan->drawn->wind_v, row.wind_v);
        // With nothing left out, the plan must point at the table row itself; an equal copy would
        // fail the address check. The continue is needed because the checks below read a left-out
        // entry, and this kind of plan has none.
        if (c.note.empty()) {
            EXPECT_TRUE(plan->left_out.empty());
            EXPECT_EQ(plan->drawn, &row);
            continue;
        }
        // Must stop the test on failure, since the next lines index element 0. Exactly one entry
        // is expected because the rows with a note lose their contour and nothing else.
        ASSERT_EQ(plan->left_out.size(), 1u);
        // The entry points to the table's contour field, so the report can still name what is
        // missing although the drawn row no longer refers to it.
        EXPECT_EQ(plan->left_out[0].field, row.contour);
        EXPECT_EQ(left_out_note(plan->left_out[0]), c.note);
        // A null contour marks the slot as empty. The trimmed row must therefore be a separate
        // object, because the table row keeps its contour for models that do carry the field.
        EXPECT_EQ(plan->drawn->contour, nullptr);
        // Nothing of the left-out field is fetched; the row stays the same
        // one for every plan of the recipe and model.
        for (std::string_view p : plan->idx_patterns()) EXPECT_FALSE(p.ends_with("mean sea level")) << p;
        // Compares addresses while the first plan is still alive, so two separately built rows
        // could not pass by reusing the same memory. Code that holds the pointer can rely on one
        // row per recipe and model.
        EXPECT_EQ(plot_recipe_fetch_plan(c.slug, c.model)->drawn, plan->drawn);
    }
}

// Goes through ModelId::all() and not a fixed list, so a newly added model is covered at once and
// has to be refused as well.
TEST(FetchPlan, LightningIsRefusedForEveryModel) {
    for (ModelId m : ModelId::all()) {
        const std::string r = reason("lightning_flash_density", m);
        // Href is the exception because its general "not yet wired" rule answers before the
        // lightning rule is reached, the same precedence that 2m_heat_index shows in the refusal
        // table.
        if (m == M::Href) {
            EXPECT_TRUE(r.find("is not yet wired for HREF") != std::string::npos) << r;
        } else {
            // Start and end are checked separately and the middle of the long text is left open.
            // The title and colon come from joining the fields' reasons; the rule's own text
            // begins at "Verified" and does not repeat the title.
            EXPECT_TRUE(r.starts_with("Lightning Flash Density: Verified HRRR surface files expose LTNGSD")) << m.slug();
            EXPECT_TRUE(r.ends_with("so wiring this slug would mislabel strike density or a lightning flag.")) << r;
        }
    }
}

// Rules that no field of the table reaches: a field without a selector outside
// the named ones, and subhourly fields, which skip the model rules.
TEST(FetchRules, FieldsOutsideTheTable) {
    using fetch_rules::field_refusal;
    // Has neither a selector nor any pattern, and a key that the named rules do not cover, so for
    // Hrrr the check falls through to the missing-binding text. For Href the same field gets the
    // HREF text, which shows that the model rule is tried before the selector is looked at.
    const RecipeField unbound{std::nullopt, std::nullopt, "bulk_shear", "Bulk Shear", {}, RecipeBundle::Native,
                              RecipeLevelKind::HeightAboveGroundLayer};
    // field_refusal returns the bare rule text; the "title: " prefix seen in the planner's reasons
    // is added later, when the blockers are grouped.
    EXPECT_EQ(field_refusal(unbound, M::Hrrr), "recipe field does not yet have a vorlant-models FieldSelector binding");
    EXPECT_EQ(field_refusal(unbound, M::Href),
              "Bulk Shear is not yet wired for HREF; HREF support is currently limited to explicit `href_sprd_*`, "
              "`href_prob_*`, and `href_mean_*` ensprod recipes");

    const vorlant_core::FieldSelector qpf{vorlant_core::CanonicalField::TotalPrecipitation,
                                          vorlant_core::VerticalSelector::surface(), {}};
    // The key begins like a REFS spread field on purpose: in another bundle that is enough to
    // trigger the REFS rule. Here the subhourly bundle has to switch that rule off.
    const RecipeField subhourly{qpf, std::nullopt, "refs_spread_subhourly_qpf", "Subhourly QPF", {},
                                RecipeBundle::Subhourly, RecipeLevelKind::Surface};
    EXPECT_EQ(field_refusal(subhourly, M::Hrrr), std::nullopt);  // no family rule for subhourly fields
    // Skipping the model rules is not a free pass. The selector still has to be supported by the
    // model, and the text shows that this later check refused the field, not the general HREF
    // rule.
    EXPECT_EQ(field_refusal(subhourly, M::Href),
              "selector 'total_precipitation@surface' is not yet supported for model 'href' by the vorlant "
              "registry/extractor path");
    // Copies the subhourly field and changes nothing but the bundle, so a different answer for the
    // same model can only come from the bundle.
    const RecipeField surface = [&] {
        RecipeField f = subhourly;
        f.bundle = RecipeBundle::Surface;
        return f;
    }();
    // The field that was accepted for Hrrr as subhourly is refused here. The rule is chosen by the
    // key, which starts with "refs_spread", while the message prints the title "Subhourly QPF".
    EXPECT_EQ(field_refusal(surface, M::Hrrr),
              "Subhourly QPF is only verified for REFS enspost fields right now; do not route this recipe through "
              "model 'hrrr'");
}

TEST(FetchRules, BlockersWithOneReasonShareAGroup) {
    // Each blocker gives reason, key and title. The reason "fixed text" occurs at the first, third
    // and fourth place, with another one between, so grouping only neighbours would not be enough.
    const std::vector<PlotRecipeBlocker> blockers = {
        {"fixed text", "a", "A"}, {"other; text", "b", "B"}, {"fixed text", "c", "C"}, {"fixed text", "d", "D"}};
    // A group stands where its reason first appeared, so C and D move up to A, ahead of B. The
    // reason of B contains "; ", the separator between groups, and must come through whole. Keys
    // are not printed.
    EXPECT_EQ(fetch_rules::grouped_reason(blockers), "A, C, D: fixed text; B: other; text");
    // A single blocker gives one group without any separator, which is the form that most rows of
    // the refusal table have.
    EXPECT_EQ(fetch_rules::grouped_reason({{"r", "k", "T"}}), "T: r");
}
