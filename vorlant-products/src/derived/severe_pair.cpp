// The severe surface and pressure pair: its plan and its timing.

#include "vorlant_products/derived/severe_pair.hpp"

#include "vorlant_models/catalog.hpp"

namespace vorlant_products::severe {

namespace {

using gridded::ProductsError;
using planner::PlannedBundle;
using vorlant_base::fail;
using vorlant_core::CanonicalBundleDescriptor;
using D = CanonicalBundleDescriptor;

// Searches the plan linearly for an exact id. The pointer refers to an element of plan.bundles, so
// it is good only while the plan lives and its bundle list is left alone.
const PlannedBundle* planned(const planner::ExecutionPlan& plan, const vorlant_core::CanonicalBundleId& id) {
    for (const PlannedBundle& b : plan.bundles) {
        if (b.id == id) return &b;
    }
    return nullptr;
}

// The first bundle of the kind at the set's hour, in plan order.
const PlannedBundle* first_of_hour(const runtime::LoadedBundleSet& loaded, CanonicalBundleDescriptor descriptor) {
    for (const PlannedBundle& b : loaded.plan.bundles) {
        if (b.id.descriptor == descriptor && b.id.forecast_hour == loaded.forecast_hour) return &b;
    }
    return nullptr;
}

// Accepts a null bundle and passes it on as null, so a bundle absent from the plan and one absent
// from the records look the same to the caller, which needs a single test. The result points into
// the map.
template <class Map>
const typename Map::mapped_type* decoded(const Map& records, const PlannedBundle* bundle) {
    if (bundle == nullptr) return nullptr;
    const auto it = records.find(bundle->id);
    return it == records.end() ? nullptr : &it->second;
}

}  // namespace

// Requires the surface bundle and then the pressure bundle at the same forecast hour. An override
// changes the requested product but not the logical family, which stays the model's default
// product for that descriptor.
planner::ExecutionPlan build_severe_execution_plan(const vorlant_models::LatestAvailableRun& run,
                                                   std::uint16_t forecast_hour,
                                                   const std::optional<std::string>& surface_product_override,
                                                   const std::optional<std::string>& pressure_product_override) {
    planner::ExecutionPlanBuilder builder(run.model, run.cycle, forecast_hour, run.source);
    const auto require = [&](D descriptor, const std::optional<std::string>& product) {
        builder.require_with_logical_family(
            {product, forecast_hour, descriptor},
            std::string(vorlant_models::default_canonical_bundle_product(run.model, descriptor)));
    };
    require(D::SurfaceAnalysis, surface_product_override);
    require(D::PressureAnalysis, pressure_product_override);
    // The builder is used up by this call, so both requirements must be in place before it.
    return std::move(builder).build();
}

// Combines two lookups: fetch details are found through the ids passed in, decode details through
// the first bundle of each kind at the set's hour. The four checks run in a fixed order, surface
// fetch, pressure fetch, surface decode, pressure decode, and the first one that fails decides the
// error text.
vorlant_base::Result<gridded::SharedTiming, ProductsError> build_shared_timing_for_pair(
    const runtime::LoadedBundleSet& loaded, const vorlant_core::CanonicalBundleId& surface_bundle,
    const vorlant_core::CanonicalBundleId& pressure_bundle) {
    const PlannedBundle* surface = planned(loaded.plan, surface_bundle);
    const PlannedBundle* pressure = planned(loaded.plan, pressure_bundle);
    // The ternary keeps a null bundle from being dereferenced, so an id that is not in the plan
    // ends in the same error as a missing fetch.
    const runtime::FetchedBundleBytes* surface_fetch = surface ? loaded.fetched_for(*surface) : nullptr;
    if (surface_fetch == nullptr) return fail(ProductsError::message("loader missing surface fetch for severe report"));
    const runtime::FetchedBundleBytes* pressure_fetch = pressure ? loaded.fetched_for(*pressure) : nullptr;
    if (pressure_fetch == nullptr) {
        return fail(ProductsError::message("loader missing pressure fetch for severe report"));
    }
    const auto* surface_decode = decoded(loaded.surface, first_of_hour(loaded, D::SurfaceAnalysis));
    if (surface_decode == nullptr) {
        return fail(ProductsError::message("loader missing surface decode for severe report"));
    }
    const auto* pressure_decode = decoded(loaded.pressure, first_of_hour(loaded, D::PressureAnalysis));
    if (pressure_decode == nullptr) {
        return fail(ProductsError::message("loader missing pressure decode for severe report"));
    }
    // The decode durations are not filled in here; for the decodes just the cache flags are
    // copied.
    gridded::SharedTiming timing;
    timing.fetch_surface_ms = surface_fetch->fetch_ms;
    timing.fetch_pressure_ms = pressure_fetch->fetch_ms;
    timing.fetch_surface_cache_hit = surface_fetch->file.fetched.cache_hit;
    timing.fetch_pressure_cache_hit = pressure_fetch->file.fetched.cache_hit;
    timing.decode_surface_cache_hit = surface_decode->from_cache;
    timing.decode_pressure_cache_hit = pressure_decode->from_cache;
    // surface and pressure can be dereferenced here because a non-null fetch was obtained only
    // through a non-null bundle.
    timing.surface_fetch = surface_fetch->file.runtime_info(surface->fetch_product, surface->id.descriptor);
    timing.pressure_fetch = pressure_fetch->file.runtime_info(pressure->fetch_product, pressure->id.descriptor);
    return timing;
}

}  // namespace vorlant_products::severe
