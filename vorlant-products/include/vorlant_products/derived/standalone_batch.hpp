#pragma once
// The derived batch of one domain on its own: recipes parsed, routes planned,
// the model run resolved, the plan of the surface and pressure bundles plus
// any native bundles built and loaded (for the RRFS models: the pair fetched
// and decoded only in the domain's window), and the batch runner called.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorlant_models/latest_run.hpp"
#include "vorlant_products/derived/batch_runner.hpp"
#include "vorlant_products/plans/crop.hpp"
#include "vorlant_products/plans/model_fetch.hpp"
#include "vorlant_products/plans/planner.hpp"

namespace vorlant_products::derived {

// The run searches and the file fetcher of a stand-alone batch; tests hand in
// their own.
struct DerivedStandaloneServices {
    DerivedBatchServices batch;
    std::function<vorlant_base::Result<vorlant_models::LatestAvailableRun, vorlant_models::ModelError>(
        vorlant_core::ModelId, std::optional<vorlant_core::SourceId>, std::string_view, std::uint16_t)>
        latest_at_hour = vorlant_models::latest_available_run_at_forecast_hour;
    gridded::LatestRunSearch latest_for_products = vorlant_models::latest_available_run_for_products_at_forecast_hour;
    gridded::ModelFileFetcher fetcher = gridded::default_model_file_fetcher();
};

// The pair under its families (heavy recipes or isobaric compute), else the
// surface bundle alone under "sfc" (compute recipes), then one native bundle
// per distinct native product under "thermo-native:{product}".
[[nodiscard]] planner::ExecutionPlan build_derived_execution_plan(
    const vorlant_models::LatestAvailableRun& run, std::uint16_t forecast_hour,
    const std::optional<std::string>& surface_product_override,
    const std::optional<std::string>& pressure_product_override, bool needs_pair, bool needs_surface,
    std::span<const PlannedNativeThermoRoute> native_routes);

// Absent when the path does not apply (another model, no isobaric compute, a
// native route, or a domain that covers the whole grid). Errors: the plan's
// missing bundles, the fetches, the surface grid, the projected map, "rrfs
// derived projected crop for domain '{}' produced an empty domain" and the
// cropped decodes.
[[nodiscard]] Result<std::optional<runtime::LoadedBundleSet>, ProductsError> maybe_load_rrfs_cropped_pair_for_derived(
    const DerivedBatchRequest& request, const vorlant_models::LatestAvailableRun& run,
    const PlannedDerivedSourceRoutes& routes, const gridded::ModelFileFetcher& fetcher = gridded::default_model_file_fetcher());

// The report of a batch that loaded nothing: the run, the request's hour,
// mode and domain, and the blockers of the routes.
[[nodiscard]] Result<HrrrDerivedBatchReport, ProductsError> run_model_derived_batch_without_loaded(
    const DerivedBatchRequest& request, std::span<const DerivedRecipe> recipes,
    const vorlant_models::LatestAvailableRun& run);

// The whole batch. The slug and date are refused before anything else.
[[nodiscard]] Result<HrrrDerivedBatchReport, ProductsError> run_derived_batch(
    const DerivedBatchRequest& request, const DerivedStandaloneServices& services = DerivedStandaloneServices{});

}  // namespace vorlant_products::derived
