/*
 * Checks the built-in table of plot recipes: how a typed name becomes a slug and finds its row,
 * whether the rows agree with the fields they point to, and what product metadata is derived from
 * them. The table tests walk all of plot_recipes() and compare redundant data, such as a field's
 * key, title, level and selector, with each other. Several totals are pinned as exact numbers, so
 * adding or removing a recipe means updating them here. The metadata tests combine chosen slugs,
 * one recipe built by hand and counts over the whole table.
 */
#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vorlant_models/recipes.hpp"
#include "vorlant_models/token.hpp"

using namespace vorlant_models;
using vorlant_core::FieldProduct;
using vorlant_core::ProductDerivation;
using vorlant_core::ProductTimeBasis;
using vorlant_core::ProvenanceNote;
using vorlant_core::VerticalSelector;

// Trimming comes before replacement, otherwise outer blanks would turn into underscores. It covers
// Unicode spaces such as U+00A0 and U+3000 as well as tabs and newlines. Inside the token each
// blank, '-' or '.' becomes one '_', so the four separators in "a  -.b" give four underscores.
TEST(NormalizeToken, TrimLowerCaseAndSeparators) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"500MB Height-Winds", "500mb_height_winds"},
        {" 500mb height winds ", "500mb_height_winds"},
        {"\u00a0\u20031h.qpf\u3000", "1h_qpf"},
        {"a  -.b", "a____b"},  // one for one, runs kept
        {"\tPGRB2.0P25\n", "pgrb2_0p25"},
        {"Ä-x", "Ä_x"},  // only ASCII letters are lower-cased
        {"", ""},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(normalize_token(input), expected) << input;
}

TEST(PlotRecipeLookup, ForgivingSlugsAndTheVorticityAliases) {
    // The input is normalised first and the alias is applied to the result:
    // "700MB-VORTICITY-HEIGHT-WINDS" becomes "700mb_vorticity_height_winds" and then finds the row
    // with "absolute_vorticity" in its slug.
    const std::pair<std::string_view, std::string_view> found[] = {
        {"500MB Height-Winds", "500mb_height_winds"},
        {" 500mb height winds ", "500mb_height_winds"},
        {"850mb vorticity height winds", "850mb_absolute_vorticity_height_winds"},
        {"500mb_vorticity_height_winds", "500mb_absolute_vorticity_height_winds"},
        {"700MB-VORTICITY-HEIGHT-WINDS", "700mb_absolute_vorticity_height_winds"},
        {"1h.qpf", "1h_qpf"},
        {"smoke_column", "smoke_column"},
    };
    for (const auto& [input, slug] : found) {
        const PlotRecipe* r = plot_recipe(input);
        ASSERT_NE(r, nullptr) << input;
        EXPECT_EQ(r->slug, slug);
    }
    // The alias holds for the 500, 700 and 850 mb levels tested above, but not for 200 or 300 mb.
    // Underscores are neither merged nor trimmed, so a doubled or trailing one is a miss.
    for (std::string_view missing : {"500mb__height_winds", "300mb_vorticity_height_winds",
                                     "200mb vorticity height winds", "nonexistent", "", "500mb_height_winds_"}) {
        EXPECT_EQ(plot_recipe(missing), nullptr) << missing;
    }
}

// Lookups compare the table's slugs without normalising them again, so every
// slug must already be in normalised form; each must find its own row.
TEST(PlotRecipeTable, SlugsAreUniqueNormalisedAndFindThemselves) {
    const auto recipes = plot_recipes();
    // Changes whenever a recipe is added or removed; the other totals in these tests may have to
    // change with it.
    ASSERT_EQ(recipes.size(), 230u);
    std::set<std::string_view> slugs;
    for (const PlotRecipe& r : recipes) {
        // insert() reports false in second when the slug is already in the set, which is how a
        // duplicate shows up.
        EXPECT_TRUE(slugs.insert(r.slug).second) << r.slug;
        EXPECT_EQ(normalize_token(r.slug), r.slug);
        // Compares addresses, not contents: a lookup must return a pointer to the row in the table
        // itself, and plot_recipes() must show the same storage on each call.
        EXPECT_EQ(plot_recipe(r.slug), &r);
        // The filled field is mandatory, while contour and winds may be null. The tests below
        // dereference filled without a check and rely on this.
        ASSERT_NE(r.filled, nullptr) << r.slug;
        const int style = static_cast<int>(r.style);
        EXPECT_TRUE(style >= 2 && style <= 20) << r.slug;
    }
    EXPECT_EQ(style_name(RecipeStyle::Cape), "weather_cape");
    EXPECT_EQ(style_name(RecipeStyle::PrecipitableWater), "weather_precipitable_water");
    EXPECT_EQ(style_name(RecipeStyle::Vorticity), "weather_vorticity");
}

// A key names one field: the same key is the same object with the same
// selector, and the level data agree with the selector.
TEST(PlotRecipeTable, FieldKeysAndLevelsAreConsistent) {
    std::map<std::string_view, const RecipeField*> by_key;
    for (const PlotRecipe& r : plot_recipes()) {
        for (const RecipeField* f : {r.filled, r.contour, r.wind_u, r.wind_v}) {
            if (f == nullptr) continue;
            // emplace() leaves an existing entry alone, so the iterator leads to the first object
            // seen with this key. A second object with the same key then fails the pointer
            // comparison, even if its contents are equal.
            auto [it, inserted] = by_key.emplace(f->key, f);
            EXPECT_EQ(it->second, f) << "two fields share the key " << f->key;
            // Fields without a selector have nothing to compare their level with. They stay in
            // by_key, though, and are counted at the end.
            if (!f->selector) continue;
            const VerticalSelector& v = f->selector->vertical;
            switch (v.kind) {
                case VerticalSelector::IsobaricHpa:
                    EXPECT_EQ(f->level_kind, RecipeLevelKind::Isobaric) << f->key;
                    // Comparing with an engaged optional also fails when the field has no level
                    // value at all.
                    EXPECT_EQ(f->level_value, std::optional<std::uint32_t>(v.value)) << f->key;
                    // A selector at 500 hPa, for example, needs "500mb" somewhere in the key.
                    EXPECT_TRUE(f->key.find(fmt::format("{}mb", v.value)) != std::string_view::npos) << f->key;
                    break;
                case VerticalSelector::HeightAboveGroundMeters:
                    EXPECT_EQ(f->level_kind, RecipeLevelKind::HeightAboveGround) << f->key;
                    EXPECT_EQ(f->level_value, std::optional<std::uint32_t>(v.value)) << f->key;
                    break;
                case VerticalSelector::HeightAboveGroundLayerMeters:
                    EXPECT_EQ(f->level_kind, RecipeLevelKind::HeightAboveGroundLayer) << f->key;
                    // A layer lies between two heights, so there is no single value to store and
                    // the level value must stay empty.
                    EXPECT_FALSE(f->level_value) << f->key;
                    break;
                case VerticalSelector::MeanSeaLevel: EXPECT_EQ(f->level_kind, RecipeLevelKind::MeanSeaLevel); break;
                case VerticalSelector::EntireAtmosphere:
                    EXPECT_EQ(f->level_kind, RecipeLevelKind::EntireAtmosphere) << f->key;
                    break;
                case VerticalSelector::NominalTop: EXPECT_EQ(f->level_kind, RecipeLevelKind::NominalTop); break;
                // Any selector kind not listed above has to belong to a surface field; a new kind
                // with a level of its own needs its own case here.
                default: EXPECT_EQ(f->level_kind, RecipeLevelKind::Surface) << f->key;
            }
            // Fields of the pressure bundle are exactly the isobaric ones.
            EXPECT_EQ(f->bundle == RecipeBundle::Pressure, v.kind == VerticalSelector::IsobaricHpa) << f->key;
        }
    }
    // Counts distinct keys, so a field shared by several recipes counts once.
    const int without_selector =
        static_cast<int>(std::count_if(by_key.begin(), by_key.end(), [](const auto& kv) { return !kv.second->selector; }));
    EXPECT_EQ(without_selector, 7);
}

// The threshold written in a probability key ("gt_17p4911ms") is the one the
// selector carries, in thousandths rounded half away from zero, on the side
// the key names.
TEST(PlotRecipeTable, ProbabilityKeysMatchTheirThresholds) {
    // Counts the recipes that pass the filter below. Without the total at the end, the test would
    // also pass if no probability field were found.
    int checked = 0;
    for (const PlotRecipe& r : plot_recipes()) {
        const RecipeField& f = *r.filled;
        if (!f.selector || f.selector->product.kind != FieldProduct::Probability) continue;
        const auto& p = f.selector->product.probability;
        EXPECT_FALSE(p.probability_type) << f.key;
        const std::string key(f.key);
        // Searches from the end, so that the last marker in the key, the one before the threshold,
        // is used.
        const auto gt = key.rfind("_gt_");
        const auto lt = key.rfind("_lt_");
        ASSERT_TRUE(gt != std::string::npos || lt != std::string::npos) << key;
        const bool above = gt != std::string::npos;
        // Both markers are four characters long, so the same offset serves either. From
        // "_gt_17p4911ms" this leaves "17p4911ms".
        std::string number = key.substr((above ? gt : lt) + 4);
        // Strips the unit letters from the end: "17p4911ms" becomes "17p4911". It stops at 'p',
        // which stands for the decimal point. The cast is needed because isalpha() is undefined
        // for negative char values.
        while (!number.empty() && std::isalpha(static_cast<unsigned char>(number.back())) && number.back() != 'p') {
            number.pop_back();
        }
        std::replace(number.begin(), number.end(), 'p', '.');
        // "17.4911" gives 17491.1 and so 17491. Rounding matters even for thresholds with few
        // decimals, because a product such as 273.15 * 1000 may land just below the whole number
        // in binary floating point, and truncation would lose one.
        const auto milli = static_cast<std::int64_t>(std::llround(std::stod(number) * 1000.0));
        // Exactly one limit may be set: the lower one for "greater than", the upper one for "less
        // than".
        if (above) {
            EXPECT_EQ(p.lower_limit_milli, milli) << key;
            EXPECT_FALSE(p.upper_limit_milli) << key;
        } else {
            EXPECT_EQ(p.upper_limit_milli, milli) << key;
            EXPECT_FALSE(p.lower_limit_milli) << key;
        }
        // The title shows the same threshold in plain decimal.
        EXPECT_TRUE(f.title.find(fmt::format("{} {}", above ? '>' : '<', number)) != std::string_view::npos) << f.title;
        ++checked;
    }
    EXPECT_EQ(checked, 76);  // 21 NBM QMD, 15 HREF, 27 REFS, 13 SREF
}

TEST(PlotRecipeTable, TitlesOfSingleFieldRecipesAreTheirFieldTitles) {
    // These three recipes draw a single field under a title of their own. The loop skips them, and
    // their titles are pinned one by one after it.
    const std::set<std::string_view> own_titles = {"cloud_cover_levels", "uh_2to5km", "smoke_pm25_native"};
    for (const PlotRecipe& r : plot_recipes()) {
        // Recipes with a contour or wind overlay show more than one field, so their title need not
        // be that of the filled field.
        if (r.contour || r.wind_u || own_titles.contains(r.slug)) continue;
        EXPECT_EQ(r.title, r.filled->title) << r.slug;
    }
    EXPECT_EQ(plot_recipe("cloud_cover_levels")->title, "Cloud Cover, Levels");
    EXPECT_EQ(plot_recipe("uh_2to5km")->title, "Updraft Helicity 2-5 km");
    EXPECT_EQ(plot_recipe("smoke_pm25_native")->title, "PM2.5 Smoke");
}

TEST(ProductMetadata, UnitsCategoryAndProvenance) {
    struct Case {
        std::string_view slug;
        std::optional<std::string> units;
        std::string category;
        std::vector<ProvenanceNote> notes;
        bool model_specific;
        ProductDerivation derivation;
        ProductTimeBasis time_basis;
    };
    using N = ProvenanceNote;
    using D = ProductDerivation;
    using T = ProductTimeBasis;
    // The rows show that the properties vary independently. A percentage is not always an ensemble
    // statistic, as "probability_of_precipitation" has no note, and a product can be model
    // specific without any note, as "lightning_flash_density" is.
    const Case cases[] = {
        {"nbm_qmd_prob_2m_temperature_below_273p15k", "%", "surface", {N::EnsembleStatistic}, true, D::Native, T::ForecastHour},
        {"2m_heat_index", std::nullopt, "surface", {}, false, D::SurfaceDerived, T::ForecastHour},
        {"2m_theta_e_10m_winds", std::nullopt, "surface", {}, false, D::SurfaceDerived, T::ForecastHour},
        {"uh_2to5km", "m^2/s^2", "native", {}, false, D::Native, T::ForecastHour},
        {"composite_reflectivity_uh", "dBZ", "native", {N::CompositePanel}, false, D::Native, T::ForecastHour},
        {"500mb_height_winds", "gpm", "pressure", {}, false, D::Native, T::ForecastHour},
        {"1h_qpf", std::nullopt, "surface", {N::AccumulationWindow}, false, D::Accumulated, T::OneHourWindow},
        {"precipitation_type", std::nullopt, "surface", {N::CompositePanel}, false, D::Native, T::ForecastHour},
        {"lightning_flash_density", std::nullopt, "surface", {}, true, D::Native, T::ForecastHour},
        {"simulated_ir_satellite", "K", "native", {}, true, D::Native, T::ForecastHour},
        {"gefs_avg_mslp_10m_winds", "Pa", "surface", {N::EnsembleStatistic}, true, D::Native, T::ForecastHour},
        {"refs_prob_uh_2to5km_above_150", "%", "native", {N::EnsembleStatistic}, true, D::Native, T::ForecastHour},
        {"probability_of_precipitation", "%", "surface", {}, false, D::Native, T::ForecastHour},
    };
    for (const Case& c : cases) {
        const PlotRecipe* r = plot_recipe(c.slug);
        ASSERT_NE(r, nullptr) << c.slug;
        const auto m = r->product_metadata();
        // Adds the slug to every failure reported in the rest of this iteration, so the checks
        // below need not print it.
        SCOPED_TRACE(c.slug);
        EXPECT_EQ(m.title, r->title);
        EXPECT_EQ(m.units, c.units);
        EXPECT_EQ(m.category, c.category);
        EXPECT_FALSE(m.description);
        EXPECT_FALSE(m.canonical_identity);
        ASSERT_TRUE(m.provenance);
        const auto& p = *m.provenance;
        // The provenance describes the filled field only; contour and wind selectors do not appear
        // in it.
        EXPECT_EQ(p.selector, r->filled->selector);
        EXPECT_EQ(p.notes, c.notes);
        EXPECT_EQ(p.model_specific, c.model_specific);
        EXPECT_EQ(p.derivation, c.derivation);
        EXPECT_EQ(p.time_basis, c.time_basis);
        // These codes are the same for every row, so they are compared with constants and not with
        // a column of the table.
        EXPECT_EQ(std::tuple(p.code_1, p.code_2, p.code_3), std::tuple(1, 1, 0));
    }
}

// A subhourly field makes the product an accumulation over a step of the hour.
TEST(ProductMetadata, SubhourlyFieldsMakeAccumulations) {
    // Built by hand to isolate the effect of the subhourly bundle. The recipe below keeps only a
    // pointer to this field, so the field must outlive it.
    const RecipeField field{vorlant_core::FieldSelector{vorlant_core::CanonicalField::TotalPrecipitation,
                                                        VerticalSelector::surface(), {}},
                            std::nullopt, "total_qpf_subh", "15 min QPF", {}, RecipeBundle::Subhourly,
                            RecipeLevelKind::Surface};
    const PlotRecipe recipe{&field, nullptr, nullptr, nullptr, "subhourly_qpf", "15 min QPF", RecipeStyle::Qpf};
    const auto m = recipe.product_metadata();
    EXPECT_EQ(m.category, "subhourly");
    EXPECT_EQ(m.provenance->derivation, ProductDerivation::Accumulated);
    EXPECT_EQ(m.provenance->time_basis, ProductTimeBasis::Subhourly);
    // Unlike "1h_qpf", which carries the AccumulationWindow note, a subhourly accumulation gets no
    // note.
    EXPECT_TRUE(m.provenance->notes.empty());
}

TEST(ProductMetadata, ShareOfEachProvenanceOverTheCatalogue) {
    int ensemble = 0, composite = 0, surface_derived = 0, model_specific_without_notes = 0;
    for (const PlotRecipe& r : plot_recipes()) {
        const auto p = r.provenance();
        // Equality with a one-element vector matches only if the note stands alone. The check for
        // at most one note per recipe, at the end of the loop, makes sure that no combination
        // slips past these counts.
        if (p.notes == std::vector{ProvenanceNote::EnsembleStatistic} && p.model_specific) ++ensemble;
        if (p.notes == std::vector{ProvenanceNote::CompositePanel}) ++composite;
        if (p.derivation == ProductDerivation::SurfaceDerived) ++surface_derived;
        if (p.model_specific && p.notes.empty()) ++model_specific_without_notes;
        EXPECT_LE(p.notes.size(), 1u);
    }
    EXPECT_EQ(ensemble, 172);
    EXPECT_EQ(composite, 3);
    EXPECT_EQ(surface_derived, 3);
    // These two are "lightning_flash_density" and "simulated_ir_satellite", both listed in the
    // table of cases above.
    EXPECT_EQ(model_specific_without_notes, 2);
}
