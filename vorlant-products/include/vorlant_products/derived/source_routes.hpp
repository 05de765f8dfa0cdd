#pragma once
// The source route of every requested derived recipe: computed from the
// decoded surface and pressure bundles (the canonical way), read from the
// model's own field (a native route), sent to the heavy cropped path, or
// blocked. The plan drives what a derived batch fetches, computes, renders
// natively and reports as blocked. Planning never fails.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorlant_core/ids.hpp"
#include "vorlant_products/derived/recipes.hpp"
#include "vorlant_products/derived/thermo_native.hpp"

namespace vorlant_products::derived {

using thermo_native::NativeThermoFieldKind;
using thermo_native::NativeThermoSemantics;

// How hard the planner avoids the canonical computation: canonical computes
// everything but a few native fields accepted as exact equivalents; fastest
// never computes and blocks what has no native field.
enum class DerivedSourceMode : std::uint8_t { Canonical, Fastest };

// "canonical" / "fastest".
[[nodiscard]] std::string_view slug(DerivedSourceMode mode);
// "unsupported source_mode '{}'; expected canonical or fastest" for any other
// word.
[[nodiscard]] Result<DerivedSourceMode, std::string> parse_derived_source_mode(std::string_view word);

// How a recipe is served, in serialised order.
enum class DerivedSourceRoute : std::uint8_t {
    CanonicalDerived,
    DirectNativeExact,
    DirectNativeCompositeExact,
    NativeExact,
    NativeProxy,
    CheapDerived,
    BlockedNoFastRoute,
};

// "canonical_derived", ..., "blocked_no_fast_route".
[[nodiscard]] std::string_view slug(DerivedSourceRoute route);

enum class NativeSourceKind : std::uint8_t { Grib2Candidate, WrfVariable, WrfComponentPair };

struct PlannedNativeThermoRoute {
    DerivedRecipe recipe;
    DerivedSourceRoute route = DerivedSourceRoute::NativeExact;  // NativeExact or NativeProxy
    NativeSourceKind source_kind = NativeSourceKind::Grib2Candidate;
    NativeThermoFieldKind field_kind = NativeThermoFieldKind::SurfaceCape;  // GRIB2 candidates
    std::string label;
    std::string detail;
    // The candidate's product; for WRF the dataset product text as given.
    std::string fetch_product;
    NativeThermoSemantics semantics = NativeThermoSemantics::ExactEquivalent;
    bool auto_eligible = false;
    // WRF: one variable, or two components combined into a magnitude times
    // the scale.
    std::string wrf_variable;
    std::string wrf_u_component;
    std::string wrf_v_component;
    double wrf_scale = 1.0;

    friend bool operator==(const PlannedNativeThermoRoute&, const PlannedNativeThermoRoute&) = default;
};

struct DerivedRecipeBlocker {
    std::string recipe_slug;
    DerivedSourceRoute source_route = DerivedSourceRoute::BlockedNoFastRoute;
    std::string reason;

    friend bool operator==(const DerivedRecipeBlocker&, const DerivedRecipeBlocker&) = default;
};

struct PlannedDerivedSourceRoutes {
    std::vector<DerivedRecipe> recipes;          // rendered (not blocked), request order
    std::vector<DerivedRecipe> compute_recipes;  // computed canonically from the decoded pair
    std::vector<DerivedRecipe> heavy_recipes;    // the cropped heavy ECAPE path
    std::vector<PlannedNativeThermoRoute> native_routes;
    std::vector<DerivedRecipeBlocker> blockers;

    friend bool operator==(const PlannedDerivedSourceRoutes&, const PlannedDerivedSourceRoutes&) = default;
};

// The route of every recipe, in request order. For model wrf the surface
// product override (default "d612005-hist2d") decides whether WRF
// diagnostics exist; they count only when WRF NetCDF input is built in
// (thermo_native::kWrfNetcdfBuiltIn, which callers other than tests leave as
// it is). No failure case of its own.
[[nodiscard]] Result<PlannedDerivedSourceRoutes, ProductsError> plan_native_thermo_routes_with_surface_product(
    vorlant_core::ModelId model, std::span<const DerivedRecipe> recipes, DerivedSourceMode mode,
    const std::optional<std::string>& surface_product_override,
    bool wrf_netcdf_built_in = thermo_native::kWrfNetcdfBuiltIn);

}  // namespace vorlant_products::derived
