#pragma once
// The windowed batch of one model hour: the request, what preparation makes
// once for every domain (the computed products on the full model grid, the
// blockers, the shared timing with every fetched hour), and the report of
// one domain's rendered maps. The orchestration prepares a batch once and
// renders it per domain; the run manifests read the report's input files.
//
// Times are whole milliseconds between two monotonic clock readings, 0 when
// the later reading is earlier.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vorlant_core/grid.hpp"
#include "vorlant_core/ids.hpp"
#include "vorlant_models/latest_run.hpp"
#include "vorlant_products/places/place_tables.hpp"
#include "vorlant_products/plans/domain_spec.hpp"
#include "vorlant_products/plans/manifest.hpp"
#include "vorlant_products/plans/model_fetch.hpp"
#include "vorlant_products/windowed/catalogue.hpp"
#include "vorlant_products/windowed/computation.hpp"
#include "vorlant_render/image_pass.hpp"
#include "vorlant_render/png.hpp"

namespace vorlant_products::common {
class MapJobs;
}  // namespace vorlant_products::common

namespace vorlant_products::hrrr {

// How one model file was fetched.
struct HrrrFetchRuntimeInfo {
    std::string planned_product;
    std::string fetched_product;
    std::string resolved_url;
    vorlant_core::SourceId requested_source;  // the request's override, else the source that answered
    vorlant_core::SourceId resolved_source;

    friend bool operator==(const HrrrFetchRuntimeInfo&, const HrrrFetchRuntimeInfo&) = default;
};

}  // namespace vorlant_products::hrrr

namespace vorlant_products::windowed {

using publication::PublishedFetchIdentity;
using shared_context::DomainSpec;

// One fetched forecast hour of one input kind.
struct HrrrWindowedHourFetchInfo {
    std::uint16_t hour = 0;
    std::string planned_product;  // the model's default product
    std::string fetched_product;
    vorlant_core::SourceId requested_source;
    vorlant_core::SourceId resolved_source;
    std::string resolved_url;
    bool fetch_cache_hit = false;
    std::optional<PublishedFetchIdentity> input_fetch;  // left out of JSON when absent

    friend bool operator==(const HrrrWindowedHourFetchInfo&, const HrrrWindowedHourFetchInfo&) = default;
};

// One model hour and domain of windowed maps.
struct HrrrWindowedBatchRequest {
    std::string date_yyyymmdd;  // the run date, read by the file names
    DomainSpec domain;
    std::filesystem::path output_dir;
    std::filesystem::path cache_root;  // fetch cache and decode caches
    std::vector<HrrrWindowedProduct> products;  // request order, repeats allowed
    std::optional<places::PlaceLabelOverlay> place_label_overlay;
    std::uint32_t width = 1200;
    std::uint32_t height = 900;
    std::uint16_t forecast_hour = 0;
    bool use_cache = true;  // read and write the caches; also creates the cache root
    vorlant_render::PngEncodeOptions png_options = vorlant_render::PngEncodeOptions::Default;
    vorlant_core::ModelId model = vorlant_core::ModelId::Hrrr;
    // The workers the maps are drawn on, borrowed from the caller for the
    // call (a multi-domain hour's map workers); null: threads of the lane's own.
    common::MapJobs* map_jobs = nullptr;
};

// What preparation measured and loaded; shared by every domain's report.
struct HrrrWindowedSharedTiming {
    std::uint64_t fetch_geometry_ms = 0;
    std::uint64_t decode_geometry_ms = 0;
    std::uint64_t project_ms = 0;  // 0 as prepared; each domain's projection time in its report
    std::uint64_t fetch_surface_ms = 0;  // APCP hours, fallback hours included
    std::uint64_t decode_surface_ms = 0;
    std::uint64_t fetch_nat_ms = 0;  // updraft-helicity hours
    std::uint64_t decode_nat_ms = 0;
    std::uint64_t fetch_wind_ms = 0;
    std::uint64_t decode_wind_ms = 0;
    std::uint64_t fetch_temp_ms = 0;  // 2 m snapshot hours
    std::uint64_t decode_temp_ms = 0;
    std::uint64_t compute_products_ms = 0;
    bool geometry_fetch_cache_hit = false;
    bool geometry_decode_cache_hit = false;  // never for the fallback geometry
    std::vector<std::uint16_t> surface_hours_loaded;  // ascending
    std::vector<std::uint16_t> nat_hours_loaded;
    std::vector<std::uint16_t> wind_hours_loaded;
    std::vector<std::uint16_t> temp_hours_loaded;
    std::optional<hrrr::HrrrFetchRuntimeInfo> geometry_fetch;  // JSON null when absent
    std::optional<PublishedFetchIdentity> geometry_input_fetch;  // left out of JSON when absent
    std::vector<HrrrWindowedHourFetchInfo> surface_hour_fetches;  // planned hours, then fallback hours
    std::vector<HrrrWindowedHourFetchInfo> uh_hour_fetches;
    std::vector<HrrrWindowedHourFetchInfo> wind_hour_fetches;
    std::vector<HrrrWindowedHourFetchInfo> temp_hour_fetches;

    friend bool operator==(const HrrrWindowedSharedTiming&, const HrrrWindowedSharedTiming&) = default;
};

// The products of one model hour, computed once on the full model grid.
struct PreparedWindowedBatch {
    vorlant_core::LatLonGrid grid;
    HrrrWindowedSharedTiming shared_timing;
    std::optional<vorlant_core::NativeGridProjection> grid_projection;
    std::string date_yyyymmdd;
    std::uint8_t cycle_utc = 0;
    vorlant_core::SourceId source;
    vorlant_core::ModelId model;
    std::vector<PreparedWindowedProduct> products;  // accepted order
    std::vector<HrrrWindowedBlocker> blockers;      // refused products, then those that could not be computed
};

struct HrrrWindowedProductTiming {
    std::uint64_t compute_ms = 0;  // always 0: computing belongs to preparation
    std::uint64_t render_ms = 0;
    std::uint64_t total_ms = 0;  // render_ms
    // The renderer's image timing (the map frame's place in the image among
    // it), as the direct and derived maps report it; absent when no map was
    // drawn through the renderer.
    std::optional<vorlant_render::render::RenderImageTiming> image;

    friend bool operator==(const HrrrWindowedProductTiming&, const HrrrWindowedProductTiming&) = default;
};

struct HrrrWindowedRenderedProduct {
    HrrrWindowedProduct product;
    std::filesystem::path output_path;
    HrrrWindowedProductTiming timing;
    HrrrWindowedProductMetadata metadata;  // window_hours written as null when absent
    std::string title;                     // the map's title; the run total's names its window ("Total QPF F000-F013")
    // The fields read for it that their files list twice; written only when
    // there is one.
    std::vector<std::string> notes = {};

    friend bool operator==(const HrrrWindowedRenderedProduct&, const HrrrWindowedRenderedProduct&) = default;
};

struct HrrrWindowedBatchReport {
    vorlant_core::ModelId model;
    std::string date_yyyymmdd;
    std::uint8_t cycle_utc = 0;
    std::uint16_t forecast_hour = 0;
    vorlant_core::SourceId source;
    DomainSpec domain;
    HrrrWindowedSharedTiming shared_timing;  // project_ms: this domain's projection
    std::vector<HrrrWindowedRenderedProduct> products;  // prepared order
    std::vector<HrrrWindowedBlocker> blockers;
    std::uint64_t total_ms = 0;

    friend bool operator==(const HrrrWindowedBatchReport&, const HrrrWindowedBatchReport&) = default;
};

// Every input file of a report once: the geometry file, then the hours of
// the four kinds in list order, a fetch key met again ignored; ascending
// byte order of the fetch keys.
[[nodiscard]] std::vector<PublishedFetchIdentity> collect_windowed_input_fetches(const HrrrWindowedBatchReport& report);

// The fetch keys of the files one rendered product read: the hour fetches of
// its input kind whose hour contributed to it and that carry an identity, in
// list order, each key once.
[[nodiscard]] std::vector<std::string> windowed_product_input_fetch_keys(const HrrrWindowedRenderedProduct& product,
                                                                         const HrrrWindowedSharedTiming& timing);

// The domain slug and the run date become parts of file names: "invalid
// domain slug {}: expected one plain file name" unless the slug is one plain
// file-name component (not empty, ".", "..", no "/" or NUL); "invalid run
// date {}: expected eight ASCII digits (YYYYMMDD)".
[[nodiscard]] Result<void, ProductsError> check_windowed_request_names(const HrrrWindowedBatchRequest& request);

// Prepares the windowed products of one model hour for every domain: checks
// each requested product against the forecast hour, plans and loads the
// hourly files (with the extra APCP hours of trailing windows whose hour
// lacks its own accumulation), resolves the grid geometry (the surface
// bundle, else the 2 m messages' grid) and computes every accepted product
// on the full grid. Fails only for the request's names, a directory it
// cannot create, a plan load, the APCP fallback's plan, a geometry neither
// source gives, and a worker that threw.
[[nodiscard]] Result<PreparedWindowedBatch, ProductsError> prepare_hrrr_windowed_batch_with_context(
    const HrrrWindowedBatchRequest& request, const vorlant_models::LatestAvailableRun& run,
    const gridded::ModelFileFetcher& fetcher = gridded::default_model_file_fetcher());

// Renders the prepared products for the request's domain, one map per
// product on at most windowed_parallelism workers; the first map that fails
// fails the call (maps already written stay). `total_start` is where the
// report's total time starts.
[[nodiscard]] Result<HrrrWindowedBatchReport, ProductsError> run_hrrr_windowed_batch_from_prepared_with_total_start(
    const HrrrWindowedBatchRequest& request, const PreparedWindowedBatch& prepared,
    std::chrono::steady_clock::time_point total_start);

}  // namespace vorlant_products::windowed
