// The route planner of the derived recipes.

#include "vorlant_products/derived/source_routes.hpp"

#include <array>

#include <fmt/format.h>

namespace vorlant_products::derived {

namespace {

using thermo_native::candidate_spec;
using vorlant_core::ModelId;
using R = DerivedRecipe;

// Indexed by the numeric value of DerivedSourceRoute, so the order here must follow the
// enumerators. A new route needs its slug at the same position, or slug() returns the wrong word
// or reads past the end.
constexpr std::array<std::string_view, 7> kRouteSlugs = {
    "canonical_derived", "direct_native_exact", "direct_native_composite_exact", "native_exact",
    "native_proxy",      "cheap_derived",       "blocked_no_fast_route",
};

// The GRIB2 quantity of a recipe: sbcape .. mucin in order, and the lifted
// index; no other recipe has a GRIB2 candidate.
std::optional<NativeThermoFieldKind> grib_kind(DerivedRecipe recipe) {
    // The cast relies on the recipes up to Mucin having the same numbers as the matching
    // NativeThermoFieldKind values. Reordering either list would silently pair a recipe with
    // another quantity.
    if (recipe <= R::Mucin) return static_cast<NativeThermoFieldKind>(recipe.index());
    if (recipe == R::LiftedIndex) return NativeThermoFieldKind::LiftedIndex;
    return std::nullopt;
}

// Any semantics other than ExactEquivalent counts as a proxy.
DerivedSourceRoute route_of(NativeThermoSemantics semantics) {
    return semantics == NativeThermoSemantics::ExactEquivalent ? DerivedSourceRoute::NativeExact
                                                               : DerivedSourceRoute::NativeProxy;
}

// Finds the one native source a recipe could be read from, or nullopt when there is none. It does
// not judge whether that source should be used: the semantics and the auto_eligible flag travel
// with the route, and the planner below makes the choice by mode.
std::optional<PlannedNativeThermoRoute> candidate_route(ModelId model, DerivedRecipe recipe,
                                                        const std::optional<std::string>& surface_override,
                                                        bool wrf_netcdf_built_in) {
    if (model == ModelId::WrfGdex) {
        // The product name decides which table is searched. Without an override the default
        // dataset product is used; an override that is not a dataset product skips this block and
        // goes on to the GRIB2 lookup.
        const std::string product = surface_override.value_or("d612005-hist2d");
        if (thermo_native::is_wrf_dataset_product(product)) {
            // Without a WRF NetCDF reader no WRF diagnostic can be read: the
            // recipe has no candidate, like a recipe WRF does not carry.
            if (!wrf_netcdf_built_in) return std::nullopt;
            const auto wrf = thermo_native::wrf_candidate_for_recipe(recipe.index());
            if (!wrf) return std::nullopt;
            PlannedNativeThermoRoute route;
            route.recipe = recipe;
            route.route = DerivedSourceRoute::NativeExact;
            // An empty variable name marks a diagnostic made from two components, so the reader
            // must take wrf_u_component and wrf_v_component instead of wrf_variable.
            route.source_kind = wrf->variable.empty() ? NativeSourceKind::WrfComponentPair
                                                      : NativeSourceKind::WrfVariable;
            route.label = wrf->label;
            route.detail = wrf->detail;
            route.fetch_product = product;  // as given, not normalised
            route.semantics = NativeThermoSemantics::ExactEquivalent;
            route.auto_eligible = true;
            route.wrf_variable = wrf->variable;
            route.wrf_u_component = wrf->u_component;
            route.wrf_v_component = wrf->v_component;
            route.wrf_scale = wrf->scale;
            return route;
        }
        // Not a dataset product: the GRIB2 table, which has nothing for wrf.
    }
    // Two separate ways to have no candidate: the recipe has no GRIB2 quantity at all, or it has
    // one that this model does not offer.
    const auto kind = grib_kind(recipe);
    if (!kind) return std::nullopt;
    const auto candidate = candidate_spec(model, *kind);
    if (!candidate) return std::nullopt;
    PlannedNativeThermoRoute route;
    route.recipe = recipe;
    route.route = route_of(candidate->semantics);
    route.source_kind = NativeSourceKind::Grib2Candidate;
    route.field_kind = *kind;
    route.label = candidate->label;
    route.detail = candidate->detail;
    route.fetch_product = candidate->fetch_product;
    route.semantics = candidate->semantics;
    route.auto_eligible = candidate->auto_eligible;
    return route;
}

}  // namespace

std::string_view slug(DerivedSourceMode mode) { return mode == DerivedSourceMode::Canonical ? "canonical" : "fastest"; }

// The match is exact and case-sensitive, so "Fastest" and an empty word are refused with the
// offending word quoted in the error.
Result<DerivedSourceMode, std::string> parse_derived_source_mode(std::string_view word) {
    if (word == "canonical") return DerivedSourceMode::Canonical;
    if (word == "fastest") return DerivedSourceMode::Fastest;
    return vorlant_base::fail(fmt::format("unsupported source_mode '{}'; expected canonical or fastest", word));
}

// The value is used as an index without a range check, so it must be a declared enumerator.
std::string_view slug(DerivedSourceRoute route) { return kRouteSlugs[static_cast<std::size_t>(route)]; }

// Sorts the recipes in input order. Each one ends either in blockers or in plan.recipes together
// with exactly one of heavy_recipes, native_routes and compute_recipes. Repeated recipes are not
// merged here. A blocked recipe does not fail the call, so callers have to look at blockers
// themselves.
Result<PlannedDerivedSourceRoutes, ProductsError> plan_native_thermo_routes_with_surface_product(
    ModelId model, std::span<const DerivedRecipe> recipes, DerivedSourceMode mode,
    const std::optional<std::string>& surface_product_override, bool wrf_netcdf_built_in) {
    PlannedDerivedSourceRoutes plan;
    for (const DerivedRecipe recipe : recipes) {
        // Heavy recipes are settled before any candidate lookup, so a native source is not
        // considered for them in either mode.
        if (recipe.is_heavy()) {
            if (mode == DerivedSourceMode::Fastest) {
                plan.blockers.push_back({std::string(recipe.slug()), DerivedSourceRoute::BlockedNoFastRoute,
                                         fmt::format("recipe '{}' uses the cropped heavy ECAPE path; fastest mode "
                                                     "will not fall back to canonical-derived compute",
                                                     recipe.slug())});
            } else {
                plan.recipes.push_back(recipe);
                plan.heavy_recipes.push_back(recipe);
            }
            continue;
        }
        auto route = candidate_route(model, recipe, surface_product_override, wrf_netcdf_built_in);
        if (mode == DerivedSourceMode::Canonical) {
            // Only exact GFS fields and WRF's own diagnostics replace the
            // computation; everything else is computed.
            const bool native = route && ((model == ModelId::Gfs &&
                                           route->semantics == NativeThermoSemantics::ExactEquivalent) ||
                                          model == ModelId::WrfGdex);
            plan.recipes.push_back(recipe);
            if (native) {
                plan.native_routes.push_back(std::move(*route));
            } else {
                plan.compute_recipes.push_back(recipe);
            }
            continue;
        }
        // Fastest mode accepts whatever candidate was found, exact or proxy. Without one the
        // recipe is blocked and kept out of plan.recipes, so if every recipe is blocked that list
        // is empty and the batch can stop before loading.
        if (route) {
            plan.recipes.push_back(recipe);
            plan.native_routes.push_back(std::move(*route));
        } else {
            plan.blockers.push_back({std::string(recipe.slug()), DerivedSourceRoute::BlockedNoFastRoute,
                                     fmt::format("recipe '{}' has no fast native/cheap route; fastest mode will not "
                                                 "fall back to canonical-derived compute",
                                                 recipe.slug())});
        }
    }
    return plan;
}

}  // namespace vorlant_products::derived
