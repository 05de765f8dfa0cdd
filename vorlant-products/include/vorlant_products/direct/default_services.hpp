#pragma once
// The presentation direct maps get when nobody hands in their own: the
// operational colour scales and contour overlays, the presentation
// projection and frame of the domain, the product map of the grid and the
// shared title, chrome and subtitle settings. Settings are read from the
// process environment when the services are made (chrome, supersampling,
// projection variant) or at each call (frame source, title suffix).

#include <chrono>
#include <filesystem>

#include "vorlant_products/direct/batch.hpp"
#include "vorlant_products/direct/prepare.hpp"
#include "vorlant_products/direct/recipe_render.hpp"
#include "vorlant_products/plans/runtime.hpp"

namespace vorlant_products::direct {

[[nodiscard]] DirectMapServices default_direct_map_services();

// The batch drawn with the default services and the real renderer.
[[nodiscard]] Result<DirectBatchReport, ProductsError> run_direct_batch_from_prepared_with_total_start(
    const DirectBatchRequest& request, const PreparedDirectBatch& prepared,
    std::chrono::steady_clock::time_point total_start);

// The loaded hour as the preparation reads it (pointing into `loaded`, which
// must outlive it): its fetched files and fetch
// errors by product in fetch-key order. A failed fetch names the source of
// its key, else the set's; a set without a source takes the one that
// answered its first fetch.
[[nodiscard]] DirectLoadedInputs direct_inputs_from_loaded(const runtime::LoadedBundleSet& loaded);

[[nodiscard]] Result<PreparedDirectBatch, ProductsError> prepare_direct_batch_from_loaded(
    const DirectBatchRequest& request, const runtime::LoadedBundleSet& loaded, const std::filesystem::path& cache_root,
    bool use_cache, const DirectFieldLoader& load = default_direct_field_loader());

}  // namespace vorlant_products::direct
