// The derived recipe catalogue and the parsing of user-typed recipe names.

#include "vorlant_products/derived/recipes.hpp"

#include <array>
#include <cstdint>
#include <unordered_set>

#include <fmt/format.h>

#include "vorlant_base/text.hpp"
#include "vorlant_models/catalog.hpp"

namespace vorlant_products::derived {

namespace {

using R = DerivedRecipe;
using vorlant_core::ModelId;

using Aliases = std::span<const std::string_view>;

// The alias arrays are named constants because the catalogue rows hold spans, which own nothing
// and need storage that outlives them. Aliases must be written in lowercase with underscores:
// parse compares them with an already normalized name, so one with a hyphen or a capital would
// never match.
constexpr std::string_view kDcapeAliases[] = {"downdraft_cape"};
constexpr std::string_view kSbRatioAliases[] = {"sbecape_derived_cape_ratio"};
constexpr std::string_view kMlRatioAliases[] = {"mlecape_derived_cape_ratio"};
constexpr std::string_view kMuRatioAliases[] = {"muecape_derived_cape_ratio"};
constexpr std::string_view kSbNativeRatioAliases[] = {"sbecape_native_cape_ratio"};
constexpr std::string_view kMlNativeRatioAliases[] = {"mlecape_native_cape_ratio"};
constexpr std::string_view kMuNativeRatioAliases[] = {"muecape_native_cape_ratio"};
// A bare ecape_ehi, with no layer given, means the 0-1 km map.
constexpr std::string_view kEcapeEhi01Aliases[] = {"ecape_ehi", "ecape_ehi_01km"};
constexpr std::string_view kEcapeEhi03Aliases[] = {"ecape_ehi_03km"};
constexpr std::string_view kThetaEAliases[] = {"2m_theta_e_10m_winds"};
constexpr std::string_view kVpdAliases[] = {"2m_vpd", "vapor_pressure_deficit_2m", "2m_vapor_pressure_deficit"};
constexpr std::string_view kDewpointDepressionAliases[] = {"2m_dewpoint_depression"};
constexpr std::string_view kWetbulbAliases[] = {"2m_wetbulb", "wet_bulb_2m", "2m_wet_bulb"};
constexpr std::string_view kFireAliases[] = {"fire_wx", "fire_weather"};
constexpr std::string_view kApparentAliases[] = {"2m_apparent_temperature"};
constexpr std::string_view kHeatIndexAliases[] = {"2m_heat_index"};
constexpr std::string_view kWindChillAliases[] = {"2m_wind_chill"};
// The proxy names are accepted as input only; the parsed recipe reports its catalogue slug,
// ehi_0_1km in this case.
constexpr std::string_view kEhi01Aliases[] = {"ehi_sb_0_1km_proxy"};
constexpr std::string_view kEhi03Aliases[] = {"ehi_sb_0_3km_proxy"};

// recipe, slug, catalogue title, experimental, heavy, aliases
constexpr std::array<DerivedRecipeEntry, DerivedRecipe::kCount> kCatalogue{{
    {R::Sbcape, "sbcape", "SBCAPE", false, false, {}},
    {R::Sbcin, "sbcin", "SBCIN", false, false, {}},
    {R::Sblcl, "sblcl", "SBLCL", false, false, {}},
    {R::Mlcape, "mlcape", "MLCAPE", false, false, {}},
    {R::Mlcin, "mlcin", "MLCIN", false, false, {}},
    {R::Mucape, "mucape", "MUCAPE", false, false, {}},
    {R::Mucin, "mucin", "MUCIN", false, false, {}},
    {R::Dcape, "dcape", "DCAPE", false, false, Aliases(kDcapeAliases)},
    {R::Sbecape, "sbecape", "SBECAPE", false, true, {}},
    {R::Mlecape, "mlecape", "MLECAPE", false, true, {}},
    {R::Muecape, "muecape", "MUECAPE", false, true, {}},
    {R::SbEcapeDerivedCapeRatio, "sb_ecape_derived_cape_ratio", "SB ECAPE / Derived CAPE Ratio (EXP)", true, true,
     Aliases(kSbRatioAliases)},
    {R::MlEcapeDerivedCapeRatio, "ml_ecape_derived_cape_ratio", "ML ECAPE / Derived CAPE Ratio (EXP)", true, true,
     Aliases(kMlRatioAliases)},
    {R::MuEcapeDerivedCapeRatio, "mu_ecape_derived_cape_ratio", "MU ECAPE / Derived CAPE Ratio (EXP)", true, true,
     Aliases(kMuRatioAliases)},
    {R::SbEcapeNativeCapeRatio, "sb_ecape_native_cape_ratio", "SB ECAPE / Native CAPE Ratio (EXP)", true, true,
     Aliases(kSbNativeRatioAliases)},
    {R::MlEcapeNativeCapeRatio, "ml_ecape_native_cape_ratio", "ML ECAPE / Native CAPE Ratio (EXP)", true, true,
     Aliases(kMlNativeRatioAliases)},
    {R::MuEcapeNativeCapeRatio, "mu_ecape_native_cape_ratio", "MU ECAPE / Native CAPE Ratio (EXP)", true, true,
     Aliases(kMuNativeRatioAliases)},
    {R::Sbncape, "sbncape", "SBNCAPE", false, true, {}},
    {R::Sbecin, "sbecin", "SBECIN", false, true, {}},
    {R::Mlecin, "mlecin", "MLECIN", false, true, {}},
    {R::EcapeScp, "ecape_scp", "ECAPE SCP (EXP)", true, true, {}},
    {R::EcapeEhi01km, "ecape_ehi_0_1km", "ECAPE EHI 0-1 km (EXP)", true, true, Aliases(kEcapeEhi01Aliases)},
    {R::EcapeEhi03km, "ecape_ehi_0_3km", "ECAPE EHI 0-3 km (EXP)", true, true, Aliases(kEcapeEhi03Aliases)},
    {R::EcapeStp, "ecape_stp", "ECAPE STP (EXP)", true, true, {}},
    {R::ThetaE2m10mWinds, "theta_e_2m_10m_winds", "2 m Theta-e, 10 m Wind Barbs", false, false,
     Aliases(kThetaEAliases)},
    {R::Vpd2m, "vpd_2m", "2 m Vapor Pressure Deficit", false, false, Aliases(kVpdAliases)},
    {R::DewpointDepression2m, "dewpoint_depression_2m", "2 m Dewpoint Depression", false, false,
     Aliases(kDewpointDepressionAliases)},
    {R::Wetbulb2m, "wetbulb_2m", "2 m Wet-Bulb Temperature", false, false, Aliases(kWetbulbAliases)},
    {R::FireWeatherComposite, "fire_weather_composite", "Fire Weather Composite", false, false, Aliases(kFireAliases)},
    {R::ApparentTemperature2m, "apparent_temperature_2m", "2 m Apparent Temperature", false, false,
     Aliases(kApparentAliases)},
    {R::HeatIndex2m, "heat_index_2m", "2 m Heat Index", false, false, Aliases(kHeatIndexAliases)},
    {R::WindChill2m, "wind_chill_2m", "2 m Wind Chill", false, false, Aliases(kWindChillAliases)},
    {R::LiftedIndex, "lifted_index", "Surface-Based Lifted Index", false, false, {}},
    {R::LapseRate700500, "lapse_rate_700_500", "700-500 mb Virtual Temperature Lapse Rate", false, false, {}},
    {R::LapseRate03km, "lapse_rate_0_3km", "0-3 km Lapse Rate", false, false, {}},
    {R::BulkShear01km, "bulk_shear_0_1km", "0-1 km Bulk Shear", false, false, {}},
    {R::BulkShear06km, "bulk_shear_0_6km", "0-6 km Bulk Shear", false, false, {}},
    {R::Srh01km, "srh_0_1km", "0-1 km SRH", false, false, {}},
    {R::Srh03km, "srh_0_3km", "0-3 km SRH", false, false, {}},
    {R::Ehi01km, "ehi_0_1km", "EHI 0-1 km", false, false, Aliases(kEhi01Aliases)},
    {R::Ehi03km, "ehi_0_3km", "EHI 0-3 km", false, false, Aliases(kEhi03Aliases)},
    {R::StpFixed, "stp_fixed", "STP (FIXED)", false, false, {}},
    {R::ScpMu03km06kmProxy, "scp_mu_0_3km_0_6km_proxy", "SCP (MU / 0-3 km / 0-6 km PROXY)", true, false, {}},
    {R::TemperatureAdvection700mb, "temperature_advection_700mb", "700 mb Temperature Advection", false, false, {}},
    {R::TemperatureAdvection850mb, "temperature_advection_850mb", "850 mb Temperature Advection", false, false, {}},
}};

// Row i must hold the recipe whose index is i, because slug and title look rows up by position
// without a search. Swapping two rows would otherwise hand each recipe the other's slug and title.
constexpr bool catalogue_in_position_order() {
    for (std::size_t i = 0; i < kCatalogue.size(); ++i) {
        if (kCatalogue[i].recipe.index() != i) return false;
    }
    return true;
}
// Checked at compile time, so a new recipe has to be inserted at the same position in the
// catalogue as in DerivedRecipe, or the build stops.
static_assert(catalogue_in_position_order());

// Derived from the catalogue, so the list of recipes cannot drift from it in content or order. It
// has static storage, which lets DerivedRecipe::all return a span over it.
constexpr std::array<DerivedRecipe, DerivedRecipe::kCount> kAll = [] {
    std::array<DerivedRecipe, DerivedRecipe::kCount> all{};
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = kCatalogue[i].recipe;
    return all;
}();

// The maps that compare entraining CAPE with the model's own CAPE.
constexpr bool needs_native_cape(DerivedRecipe r) {
    return r == R::SbEcapeNativeCapeRatio || r == R::MlEcapeNativeCapeRatio || r == R::MuEcapeNativeCapeRatio;
}

}  // namespace

std::string_view DerivedRecipe::slug() const { return kCatalogue[v_].slug; }

// The title drawn on a map is the catalogue title except for this recipe, whose catalogue entry
// says Wind Barbs where the map says Wind. Code that lists recipes from the catalogue therefore
// shows a different text from code that calls title.
std::string_view DerivedRecipe::title() const {
    if (v_ == ThetaE2m10mWinds) return "2 m Theta-e, 10 m Wind";
    return kCatalogue[v_].catalogue_title;
}

std::span<const DerivedRecipe> DerivedRecipe::all() { return kAll; }

std::span<const DerivedRecipeEntry> derived_recipe_catalogue() { return kCatalogue; }

// Trims the ends, lowercases, turns hyphens into underscores and then looks for an exact slug or
// alias, so " Heat-Index-2M " finds heat_index_2m. Spaces inside a name are kept and therefore do
// not match an underscore. A blank name matches nothing and ends in the error at the bottom.
Result<DerivedRecipe, std::string> DerivedRecipe::parse(std::string_view name) {
    std::string normalized = vorlant_base::ascii_lowercase(vorlant_base::trim_white_space(name));
    for (char& c : normalized) {
        if (c == '-') c = '_';
    }
    // These names are refused before the catalogue search so that the user learns which inputs are
    // lacking instead of getting the general unsupported message. The test follows the
    // normalization, so SCP-Effective is caught as well.
    if (normalized == "scp" || normalized == "scp_effective") {
        return vorlant_base::fail(std::string(
            "scp/scp_effective require effective SRH and effective bulk wind difference; vorlant-products does not "
            "yet derive those effective-layer kinematics from HRRR profiles"));
    }
    // Only the effective-layer form is refused; stp_fixed is a catalogue row and parses normally.
    if (normalized == "stp_effective") {
        return vorlant_base::fail(std::string(
            "stp_effective requires mixed-layer CAPE/CIN/LCL plus effective SRH and effective bulk wind difference; "
            "vorlant-products does not yet derive effective SRH or EBWD from HRRR profiles"));
    }
    // The first match wins, with a row's slug tried before its aliases. A name used in two rows
    // would resolve to the earlier one without any warning, so new aliases have to be unique
    // across the catalogue.
    for (const DerivedRecipeEntry& entry : kCatalogue) {
        if (entry.slug == normalized) return entry.recipe;
        for (std::string_view alias : entry.aliases) {
            if (alias == normalized) return entry.recipe;
        }
    }
    // Quotes the normalized name, not the text as typed; plan_derived_recipes puts the typed name
    // in front of it.
    return vorlant_base::fail(fmt::format("unsupported derived recipe '{}'", normalized));
}

// Turns typed names into a list without repeats, in order of first appearance: sbcape,
// 2m_heat_index, heat-index-2m gives Sbcape and HeatIndex2m, since the last two are one recipe.
// The first name that does not parse fails the whole plan, and no partial list is returned. No
// names give an empty plan, not an error.
Result<std::vector<DerivedRecipe>, ProductsError> plan_derived_recipes(std::span<const std::string> names) {
    std::vector<DerivedRecipe> recipes;
    // Holds catalogue positions, so repeats are found after aliases have been resolved. The 8-bit
    // key can tell at most 256 recipes apart.
    std::unordered_set<std::uint8_t> taken;
    for (const std::string& name : names) {
        auto recipe = DerivedRecipe::parse(name);
        if (!recipe) return vorlant_base::fail(ProductsError::message(fmt::format("{}: {}", name, recipe.error())));
        // The second member of insert's result is true only when the position was not yet in the
        // set.
        if (taken.insert(recipe->index()).second) recipes.push_back(*recipe);
    }
    return recipes;
}

// Takes whatever parse takes, aliases and hyphens included. A name that does not parse, one of the
// refused effective-layer names for instance, gives false, so false does not prove that the recipe
// exists.
bool is_heavy_derived_recipe_slug(std::string_view name) {
    const auto recipe = DerivedRecipe::parse(name);
    return recipe && recipe->is_heavy();
}

// One recipe that needs pressure is enough, and the scan stops there; an empty list needs none.
bool derived_compute_recipes_need_pressure(std::span<const DerivedRecipe> recipes) {
    for (DerivedRecipe r : recipes) {
        if (r.needs_pressure()) return true;
    }
    return false;
}

// Lists slugs in catalogue order, without aliases. Heavy and experimental recipes are included, so
// a caller that wants only light ones has to filter the list itself.
std::vector<std::string> supported_derived_recipe_slugs(ModelId model) {
    std::vector<std::string> slugs;
    const vorlant_models::ModelCatalogEntry& row = vorlant_models::catalog_entry(model);
    // A model without derived maps gets an empty list, whatever its native CAPE flag says.
    if (!row.derived_maps) return slugs;
    for (const DerivedRecipeEntry& entry : kCatalogue) {
        // Without the model's own CAPE the three native ratio maps have nothing to compare with
        // and are left out; the ratios against derived CAPE stay.
        if (!row.native_cape && needs_native_cape(entry.recipe)) continue;
        slugs.emplace_back(entry.slug);
    }
    return slugs;
}

}  // namespace vorlant_products::derived
