#pragma once
// The surface and isobaric pair that every derived or severe computation of
// a model hour reads: its execution plan, each bundle required under the
// model's surface or pressure family, and the fetch and decode timing of the
// loaded pair that the reports carry.

#include <cstdint>
#include <optional>
#include <string>

#include "vorlant_core/field.hpp"
#include "vorlant_models/latest_run.hpp"
#include "vorlant_products/plans/model_fetch.hpp"
#include "vorlant_products/plans/planner.hpp"
#include "vorlant_products/plans/runtime.hpp"

namespace vorlant_products::gridded {

// Fetch and decode timing of a surface and pressure pair, in whole
// milliseconds. The hour's shared derived fields keep a copy with the four
// counters at 0 (the domains did not spend them).
struct SharedTiming {
    std::uint64_t fetch_surface_ms = 0;
    std::uint64_t fetch_pressure_ms = 0;
    std::uint64_t decode_surface_ms = 0;
    std::uint64_t decode_pressure_ms = 0;
    bool fetch_surface_cache_hit = false;
    bool fetch_pressure_cache_hit = false;
    bool decode_surface_cache_hit = false;  // the record came from the decode cache
    bool decode_pressure_cache_hit = false;
    FetchRuntimeInfo surface_fetch;
    FetchRuntimeInfo pressure_fetch;

    friend bool operator==(const SharedTiming&, const SharedTiming&) = default;
};

}  // namespace vorlant_products::gridded

namespace vorlant_products::severe {

// The plan of the pair of one run and forecast hour: the surface bundle (the
// override as its product, else the model's default) under the model's
// surface family, then the pressure bundle likewise under its pressure
// family. The families are the model's default surface and pressure
// products, whatever the overrides say. Cannot fail.
[[nodiscard]] planner::ExecutionPlan build_severe_execution_plan(
    const vorlant_models::LatestAvailableRun& run, std::uint16_t forecast_hour,
    const std::optional<std::string>& surface_product_override,
    const std::optional<std::string>& pressure_product_override);

// The timing of the pair from a loaded set: "loader missing {surface|pressure}
// fetch for severe report" when a bundle's file was not fetched (looked at
// before any decode), "loader missing {surface|pressure} decode for severe
// report" when the first bundle of that kind of the set's hour has no
// decoded record. Decode times are 0: the loaded set keeps only totals.
[[nodiscard]] vorlant_base::Result<gridded::SharedTiming, gridded::ProductsError> build_shared_timing_for_pair(
    const runtime::LoadedBundleSet& loaded, const vorlant_core::CanonicalBundleId& surface_bundle,
    const vorlant_core::CanonicalBundleId& pressure_bundle);

}  // namespace vorlant_products::severe
