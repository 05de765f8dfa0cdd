// The hour's derived fields, computed once for all domains.

#include "vorlant_products/derived/shared_fields.hpp"

#include <fmt/format.h>

#include "vorlant_products/derived/source_routes.hpp"

namespace vorlant_products::derived {

// With a recorded failure "no data", the text "missing bundle" becomes "missing bundle: no data";
// with a null failure it is returned unchanged.
std::string decode_failure_text(std::string_view text, const std::string* failure) {
    return failure != nullptr ? fmt::format("{}: {}", text, *failure) : std::string(text);
}

using vorlant_base::fail;
using vorlant_core::CanonicalBundleDescriptor;

// Plans the routes again from the request and computes just the recipes that land in
// compute_recipes; native and heavy recipes are left out. An empty optional means there was
// nothing to compute and is not an error. The loaded set is read, not changed.
Result<std::optional<PreparedSharedDerivedFields>, ProductsError> prepare_shared_derived_fields(
    const DerivedBatchRequest& request, std::span<const DerivedRecipe> recipes,
    const runtime::LoadedBundleSet& loaded, const DerivedKernels& kernels) {
    const PlannedDerivedSourceRoutes routes = VORLANT_TRY(plan_native_thermo_routes_with_surface_product(
        request.model, recipes, request.source_mode, request.surface_product_override));
    const std::vector<DerivedRecipe>& compute = routes.compute_recipes;
    if (compute.empty()) return std::optional<PreparedSharedDerivedFields>{};

    // One recipe that needs pressure sends the whole list through the pair; the surface-only path
    // below runs when none does.
    if (derived_compute_recipes_need_pressure(compute)) {
        const auto pair = loaded.require_surface_pressure_pair();
        if (!pair) {
            return fail(ProductsError::message(fmt::format("derived surface/pressure pair unavailable: {}", pair.error())));
        }
        // A reference into the loaded set, used below for the fields, the grid and the projection.
        const gridded::SurfaceFields& surface = pair->surface->value;
        DerivedComputedFields fields =
            VORLANT_TRY(compute_derived_fields_generic(surface, pair->pressure->value, compute, kernels));
        // Timing comes from the ids of the same pair the fields were computed from. A missing
        // fetch or decode record fails the whole preparation, even though the fields are already
        // computed.
        gridded::SharedTiming timing = VORLANT_TRY(
            severe::build_shared_timing_for_pair(loaded, pair->surface_bundle->id, pair->pressure_bundle->id));
        vorlant_core::LatLonGrid grid = VORLANT_TRY(surface.core_grid());
        // The domains did not spend these; each reports only its own work.
        timing.fetch_surface_ms = timing.fetch_pressure_ms = 0;
        // The cache flags and fetch details set by the timing helper stay as they are; only the
        // durations are cleared.
        timing.decode_surface_ms = timing.decode_pressure_ms = 0;
        return std::optional<PreparedSharedDerivedFields>(PreparedSharedDerivedFields{
            std::move(grid), std::move(timing), surface.native_projection, std::move(fields)});
    }

    const planner::PlannedBundle* bundle = nullptr;
    // Takes the first surface bundle at the requested hour, in plan order.
    for (const planner::PlannedBundle& b : loaded.plan.bundles) {
        if (b.id.descriptor == CanonicalBundleDescriptor::SurfaceAnalysis &&
            b.id.forecast_hour == request.forecast_hour) {
            bundle = &b;
            break;
        }
    }
    if (bundle == nullptr) {
        return fail(ProductsError::message("derived surface-only shared prepare missing planned surface bundle"));
    }
    // A bundle can be planned and still have no decode, so this is checked apart from the plan
    // lookup, and the loader's recorded failure, if there is one, is added to the error.
    const auto decoded = loaded.surface.find(bundle->id);
    if (decoded == loaded.surface.end()) {
        return fail(ProductsError::message(decode_failure_text("derived surface-only shared prepare missing decoded surface bundle", loaded.bundle_failure(*bundle))));
    }
    const gridded::SurfaceFields& surface = decoded->second.value;
    DerivedComputedFields fields = VORLANT_TRY(compute_surface_only_derived_fields(surface, compute, kernels));
    vorlant_core::LatLonGrid grid = VORLANT_TRY(surface.core_grid());
    // The surface-only result has no shared timing, so readers must expect that member to be
    // empty.
    return std::optional<PreparedSharedDerivedFields>(
        PreparedSharedDerivedFields{std::move(grid), std::nullopt, surface.native_projection, std::move(fields)});
}

}  // namespace vorlant_products::derived
