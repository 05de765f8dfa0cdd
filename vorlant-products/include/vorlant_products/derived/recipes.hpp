#pragma once
// The derived recipe catalogue: the 45 map products computed from decoded
// model grids rather than drawn as decoded (parcel CAPE/CIN, downdraft CAPE,
// the heavy entraining-CAPE family, 2 m thermodynamics, lifted index, lapse
// rates, shear, helicity, composites and temperature advection). A recipe is
// its catalogue position; every listing follows catalogue order. Constant
// data and pure functions only.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorlant_base/result.hpp"
#include "vorlant_core/ids.hpp"
#include "vorlant_products/common/error.hpp"

namespace vorlant_products::derived {

using common::ProductsError;
using vorlant_base::Result;

class DerivedRecipe {
public:
    // Catalogue positions; the heavy ECAPE family is exactly 8..23, the 2 m
    // surface recipes 24..31.
    enum Value : std::uint8_t {
        Sbcape,
        Sbcin,
        Sblcl,
        Mlcape,
        Mlcin,
        Mucape,
        Mucin,
        Dcape,
        Sbecape,
        Mlecape,
        Muecape,
        SbEcapeDerivedCapeRatio,
        MlEcapeDerivedCapeRatio,
        MuEcapeDerivedCapeRatio,
        SbEcapeNativeCapeRatio,
        MlEcapeNativeCapeRatio,
        MuEcapeNativeCapeRatio,
        Sbncape,
        Sbecin,
        Mlecin,
        EcapeScp,
        EcapeEhi01km,
        EcapeEhi03km,
        EcapeStp,
        ThetaE2m10mWinds,
        Vpd2m,
        DewpointDepression2m,
        Wetbulb2m,
        FireWeatherComposite,
        ApparentTemperature2m,
        HeatIndex2m,
        WindChill2m,
        LiftedIndex,
        LapseRate700500,
        LapseRate03km,
        BulkShear01km,
        BulkShear06km,
        Srh01km,
        Srh03km,
        Ehi01km,
        Ehi03km,
        StpFixed,
        ScpMu03km06kmProxy,
        TemperatureAdvection700mb,
        TemperatureAdvection850mb,
    };
    static constexpr std::size_t kCount = 45;

    constexpr DerivedRecipe() = default;
    constexpr DerivedRecipe(Value v) : v_(v) {}
    constexpr operator Value() const { return v_; }
    [[nodiscard]] constexpr std::uint8_t index() const { return v_; }

    [[nodiscard]] constexpr bool is_heavy() const { return v_ >= Sbecape && v_ <= EcapeStp; }
    [[nodiscard]] constexpr bool is_surface_2m() const { return v_ >= ThetaE2m10mWinds && v_ <= WindChill2m; }
    // Needs the isobaric bundle in the ordinary (not the heavy) computation:
    // positions 0..7 and 32..44.
    [[nodiscard]] constexpr bool needs_pressure() const { return v_ <= Dcape || v_ >= LiftedIndex; }

    // The lower-case identifier users type and files carry.
    [[nodiscard]] std::string_view slug() const;
    // The map title (the catalogue title, except for theta_e_2m_10m_winds).
    [[nodiscard]] std::string_view title() const;

    // Trimmed, ASCII lower-cased, '-' read as '_', then matched exactly
    // against the slugs and aliases; the error is the refusal's text.
    [[nodiscard]] static Result<DerivedRecipe, std::string> parse(std::string_view name);

    [[nodiscard]] static std::span<const DerivedRecipe> all();

private:
    Value v_ = Sbcape;
};

// One catalogue row.
struct DerivedRecipeEntry {
    DerivedRecipe recipe;
    std::string_view slug;
    std::string_view catalogue_title;
    bool experimental = false;
    bool heavy = false;
    std::span<const std::string_view> aliases;  // further names parse accepts
};

// The 45 rows in catalogue order.
[[nodiscard]] std::span<const DerivedRecipeEntry> derived_recipe_catalogue();

// The names parsed in request order, each recipe kept at its first
// occurrence; the first bad name stops the planning with "{name as given}:
// {refusal}".
[[nodiscard]] Result<std::vector<DerivedRecipe>, ProductsError> plan_derived_recipes(
    std::span<const std::string> names);

// True when the name parses to a recipe of the heavy ECAPE family.
[[nodiscard]] bool is_heavy_derived_recipe_slug(std::string_view name);

// True when a recipe of the list needs the isobaric bundle of the ordinary
// computation.
[[nodiscard]] bool derived_compute_recipes_need_pressure(std::span<const DerivedRecipe> recipes);

// The slugs the model offers, in catalogue order.
[[nodiscard]] std::vector<std::string> supported_derived_recipe_slugs(vorlant_core::ModelId model);

}  // namespace vorlant_products::derived

template <>
struct fmt::formatter<vorlant_products::derived::DerivedRecipe> : fmt::formatter<std::string_view> {
    auto format(vorlant_products::derived::DerivedRecipe r, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(r.slug(), ctx);
    }
};
