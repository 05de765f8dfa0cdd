// The derived recipe catalogue: parsing, planning, the heavy and isobaric
// classes, and the recipes each model offers (golden file).

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "derived_test_support.hpp"
#include "vorlant_products/derived/recipes.hpp"

namespace {

using namespace vorlant_products::derived;
using R = DerivedRecipe;
using vorlant_core::ModelId;

// Pins the recipe catalogue from the outside: name lookup, planning of name lists, the heavy and
// isobaric classes, and the slugs offered per model. Parsing is the base: planning and the heavy
// check take the same spellings, and a refusal in planning carries the parser's text behind the
// name as given. The SCP refusal text is shared by the parsing and planning tests. Several checks
// go by a recipe's position in the catalogue, so a row inserted or moved shifts the ranges they
// state.
const std::string kScp =
    "scp/scp_effective require effective SRH and effective bulk wind difference; vorlant-products does not yet "
    "derive those effective-layer kinematics from HRRR profiles";
// Expected for stp_effective: the bare stp is no alias of it and gets the generic refusal in the
// table below.
const std::string kStp =
    "stp_effective requires mixed-layer CAPE/CIN/LCL plus effective SRH and effective bulk wind difference; "
    "vorlant-products does not yet derive effective SRH or EBWD from HRRR profiles";

TEST(DerivedRecipes, ParseAcceptsSlugsAndAliasesAndRefusesTheRest) {
    struct Case {
        std::string name;
        std::optional<R> recipe;
        std::string error;  // when refused
    };
    // A name is trimmed, its ASCII capitals lowered and its hyphens turned to underscores before
    // the lookup, and a generic refusal quotes that form: "Foo-Bar " is reported as 'foo_bar'. A
    // trailing underscore is kept, so "SBCAPE_" misses sbcape.
    const std::vector<Case> cases = {
        {" SBCAPE ", R::Sbcape, ""},
        {"Dewpoint-Depression-2M", R::DewpointDepression2m, ""},
        {"2M-WET-BULB", R::Wetbulb2m, ""},
        {"\u00a0\u2003mlcape\u3000", R::Mlcape, ""},  // Unicode blanks are trimmed
        {"downdraft_cape", R::Dcape, ""},
        {"ECAPE-EHI", R::EcapeEhi01km, ""},
        {"ecape_ehi_01km", R::EcapeEhi01km, ""},
        {"muecape_native_cape_ratio", R::MuEcapeNativeCapeRatio, ""},
        {"fire_wx", R::FireWeatherComposite, ""},
        {"2m_theta_e_10m_winds", R::ThetaE2m10mWinds, ""},
        {"ehi_sb_0_3km_proxy", R::Ehi03km, ""},
        {"temperature_advection_850mb", R::TemperatureAdvection850mb, ""},
        {"scp-effective", std::nullopt, kScp},
        {"SCP", std::nullopt, kScp},
        {"stp_effective", std::nullopt, kStp},
        {"stp", std::nullopt, "unsupported derived recipe 'stp'"},
        {"Foo-Bar ", std::nullopt, "unsupported derived recipe 'foo_bar'"},
        {"", std::nullopt, "unsupported derived recipe ''"},
        {" \t ", std::nullopt, "unsupported derived recipe ''"},
        {"sbcape2", std::nullopt, "unsupported derived recipe 'sbcape2'"},  // no prefix matching
        {"SBCAPE_", std::nullopt, "unsupported derived recipe 'sbcape_'"},
        {"\u00c9CAPE", std::nullopt, "unsupported derived recipe '\u00c9cape'"},  // only ASCII is lower-cased
    };
    for (const Case& c : cases) {
        const auto parsed = DerivedRecipe::parse(c.name);
        if (c.recipe) {
            ASSERT_TRUE(parsed.has_value()) << c.name << ": " << parsed.error();
            EXPECT_EQ(*parsed, *c.recipe) << c.name;
        } else {
            ASSERT_FALSE(parsed.has_value()) << c.name;
            EXPECT_EQ(parsed.error(), c.error) << c.name;
        }
    }
}

TEST(DerivedRecipes, EverySlugAndAliasParsesToItsOwnRow) {
    ASSERT_EQ(derived_recipe_catalogue().size(), 45u);
    // Counts the slug and the aliases of each row; 45 slugs and 25 aliases must give 70, so an
    // alias added or dropped shows up even when the others still parse.
    std::size_t names = 0;
    for (const DerivedRecipeEntry& entry : derived_recipe_catalogue()) {
        EXPECT_EQ(entry.recipe.slug(), entry.slug);
        EXPECT_EQ(DerivedRecipe::parse(entry.slug).value(), entry.recipe);
        for (std::string_view alias : entry.aliases) {
            EXPECT_EQ(DerivedRecipe::parse(alias).value(), entry.recipe) << alias;
            ++names;
        }
        ++names;
        // Rows 8 to 23 are the 16 heavy ones; a recipe inserted before them moves this range and
        // the experimental ones below.
        EXPECT_EQ(entry.heavy, entry.recipe.index() >= 8 && entry.recipe.index() <= 23) << entry.slug;
        const bool exp_row = (entry.recipe.index() >= 11 && entry.recipe.index() <= 16) ||
                             (entry.recipe.index() >= 20 && entry.recipe.index() <= 23) || entry.recipe.index() == 42;
        EXPECT_EQ(entry.experimental, exp_row) << entry.slug;
        // Every experimental title says so, but the SCP proxy's.
        EXPECT_EQ(entry.catalogue_title.find("(EXP)") != std::string_view::npos,
                  entry.experimental && entry.recipe != R::ScpMu03km06kmProxy)
            << entry.slug;
    }
    EXPECT_EQ(names, 45u + 25u);  // 25 aliases
    EXPECT_EQ(R(R::ThetaE2m10mWinds).title(), "2 m Theta-e, 10 m Wind");
    // Indexing with the recipe needs the rows to stand in the order of the recipe values. The
    // catalogue title may differ from title(): here it adds "Barbs".
    EXPECT_EQ(derived_recipe_catalogue()[R::ThetaE2m10mWinds].catalogue_title, "2 m Theta-e, 10 m Wind Barbs");
    EXPECT_EQ(R(R::ScpMu03km06kmProxy).title(), "SCP (MU / 0-3 km / 0-6 km PROXY)");
}

TEST(DerivedRecipes, PlanningKeepsFirstOccurrencesAndStopsAtTheFirstBadName) {
    // Duplicates are judged by the recipe a name parses to, not by its spelling: "SBCAPE" repeats
    // sbcape and "dcape" repeats "downdraft-cape", so five names plan three recipes.
    const std::vector<std::string> ok = {"sbcape", "SBCAPE", "mlcape", "downdraft-cape", "dcape"};
    EXPECT_EQ(plan_derived_recipes(ok).value(), (std::vector<DerivedRecipe>{R::Sbcape, R::Mlcape, R::Dcape}));
    EXPECT_TRUE(plan_derived_recipes(std::vector<std::string>{}).value().empty());

    // "SCP" would be refused too, but the error is that of the earlier name. It starts with the
    // name as typed and then quotes the normalised form.
    const std::vector<std::string> bad = {"sbcape", "Bogus-Name", "SCP"};
    const auto refused = plan_derived_recipes(bad);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "Bogus-Name: unsupported derived recipe 'bogus_name'");
    const std::vector<std::string> scp = {" scp "};
    EXPECT_EQ(plan_derived_recipes(scp).error().message(), " scp : " + kScp);
}

TEST(DerivedRecipes, HeavyAndIsobaricClasses) {
    // Aliases and other spellings count as their recipe, while a name that does not parse gives
    // false instead of an error.
    for (const auto& [name, heavy] : std::vector<std::pair<std::string, bool>>{
             {"ecape-stp", true}, {"sbecape", true}, {"MLECIN", true}, {"ecape_ehi", true}, {"sbcape", false},
             {"vpd_2m", false}, {"temperature_advection_850mb", false}, {"no-such-recipe", false}, {"scp", false}}) {
        EXPECT_EQ(is_heavy_derived_recipe_slug(name), heavy) << name;
    }
    const auto need = [](std::vector<DerivedRecipe> list) { return derived_compute_recipes_need_pressure(list); };
    EXPECT_FALSE(need({}));
    EXPECT_FALSE(need({R::Vpd2m, R::HeatIndex2m}));
    // Heavy recipes do not ask for pressure here: their rows 8 to 23 lie in the gap 8 to 31 that
    // the position check below leaves out.
    EXPECT_FALSE(need({R::Sbecape}));
    EXPECT_FALSE(need({R::Sbecape, R::ThetaE2m10mWinds, R::WindChill2m, R::EcapeStp}));
    EXPECT_TRUE(need({R::Vpd2m, R::LiftedIndex}));
    EXPECT_TRUE(need({R::Dcape}));
    EXPECT_TRUE(need({R::TemperatureAdvection850mb}));
    // By position: 0..7 and 32..44 need the isobaric bundle.
    for (DerivedRecipe r : DerivedRecipe::all()) {
        EXPECT_EQ(r.needs_pressure(), r.index() <= 7 || r.index() >= 32) << r.slug();
    }
}

// The recipes every model offers. Read once against the rules when written:
// href, rtma, urma, nbm and refs none; aifs all but the three native-CAPE
// ratios (42); every other model all 45, in catalogue order.
TEST(DerivedRecipes, SupportedSlugsOfEveryModel) {
    std::string text;
    for (ModelId model : ModelId::all()) {
        const auto slugs = supported_derived_recipe_slugs(model);
        text += fmt::format("{} ({}): {}\n", model.slug(), slugs.size(), fmt::join(slugs, " "));
        // Models that offer nothing have no first or last slug; front() on an empty list would be
        // undefined.
        if (!slugs.empty()) {
            EXPECT_EQ(slugs.front(), "sbcape");
            EXPECT_EQ(slugs.back(), "temperature_advection_850mb");
        }
    }
    // These counts are stated in code as well, so they are checked whatever the golden file
    // contains.
    EXPECT_EQ(supported_derived_recipe_slugs(ModelId::Aifs).size(), 42u);
    EXPECT_EQ(supported_derived_recipe_slugs(ModelId::WrfGdex).size(), 45u);
    EXPECT_TRUE(supported_derived_recipe_slugs(ModelId::Nbm).empty());
    derived_test::check_golden("supported_derived_recipe_slugs.golden", text);
}

}  // namespace
