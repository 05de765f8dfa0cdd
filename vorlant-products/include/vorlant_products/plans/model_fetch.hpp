#pragma once
// Fetching one model file of a run: the .idx patterns that select just the
// messages each bundle's decode looks for, the fetch through the shared
// fetch cache with the provenance reports keep of it, the run of a
// surface-and-pressure pair when no cycle was given, and the grid of a run's
// surface file for products that need coordinates but no surface fields.
//
// Product texts reach URLs and cache paths only through the catalogue's URL
// builders and the fetch cache's sanitised paths; nothing here builds a path
// or a URL from them.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorlant_base/env.hpp"
#include "vorlant_io/cache/fetch_cache.hpp"
#include "vorlant_io/fetch.hpp"
#include "vorlant_models/latest_run.hpp"
#include "vorlant_products/plans/records.hpp"

namespace vorlant_products::gridded {

using vorlant_core::CanonicalBundleDescriptor;
using vorlant_core::CycleSpec;
using vorlant_core::ModelId;
using vorlant_core::SourceId;
using vorlant_models::LatestAvailableRun;

// The .idx patterns of a bundle's messages ("VAR:level", or a bare variable
// for every level); empty: the whole file. The HRRR pressure list includes
// the optional fields unless VORLANT_PRESSURE_OPTIONAL_FIELDS turns them off.
// A native bundle has none of any product: each lane that plans one brings
// the loader's patterns of what it reads with its requirement.
[[nodiscard]] std::vector<std::string> bundle_fetch_variable_patterns(
    ModelId model, CanonicalBundleDescriptor descriptor, std::string_view product,
    const vorlant_base::Environment& env = vorlant_base::Environment::process());

// "surface", "pressure" or "native".
[[nodiscard]] std::string_view planned_family_word(CanonicalBundleDescriptor descriptor);

// The record reports keep of one fetch.
struct FetchRuntimeInfo {
    CanonicalBundleDescriptor planned_bundle;
    std::string planned_family;  // "surface", "pressure", "native"
    std::string planned_product;
    std::string resolved_native_product;
    std::string fetched_product;
    SourceId requested_source;  // the request's override, else the source that answered
    SourceId resolved_source;
    std::string resolved_url;

    friend bool operator==(const FetchRuntimeInfo&, const FetchRuntimeInfo&) = default;
};

// One fetched model file: the request that was sent and the fetch cache's
// answer. The bytes are held once, in the answer (empty for the local-archive
// sources, which hand over the archive file's path instead).
struct FetchedModelFile {
    vorlant_io::FetchRequest request;
    vorlant_io::cache::CachedFetchResult fetched;

    [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return fetched.result.bytes; }
    // The fetch seen as the planned bundle `planned_product` of `descriptor`.
    [[nodiscard]] FetchRuntimeInfo runtime_info(std::string_view planned_product,
                                                CanonicalBundleDescriptor descriptor) const;
};

// How model files are fetched: vorlant_io::fetch_bytes_with_cache unless a
// caller (a test, a mirror) hands in another.
using ModelFileFetcher = std::function<vorlant_base::Result<vorlant_io::cache::CachedFetchResult, vorlant_io::IoError>(
    const vorlant_io::FetchRequest&, const std::filesystem::path&, bool)>;
[[nodiscard]] const ModelFileFetcher& default_model_file_fetcher();

// "invalid forecast hour {}" unless the hour is below 1000 (below 43849 for
// aifs).
[[nodiscard]] vorlant_base::Result<void, vorlant_core::VorlantError> check_fetch_forecast_hour(ModelId model,
                                                                                              std::uint16_t hour);

// The request of a run's file of `product` with the patterns of the bundle
// it carries, from the source when one is given (else any); no ensemble
// selector. What fetch_family_file and the surface geometry fetch.
[[nodiscard]] vorlant_io::FetchRequest family_fetch_request(ModelId model, const CycleSpec& run,
                                                            std::uint16_t forecast_hour,
                                                            std::optional<SourceId> source, std::string product,
                                                            CanonicalBundleDescriptor descriptor);

// The file of a run, forecast hour and product with the given patterns, from
// the source when one is given (else any); no ensemble selector.
[[nodiscard]] Result<FetchedModelFile, ProductsError> fetch_family_file_with_patterns(
    ModelId model, const CycleSpec& run, std::uint16_t forecast_hour, std::optional<SourceId> source,
    std::string product, std::vector<std::string> patterns, const std::filesystem::path& cache_root, bool use_cache,
    const ModelFileFetcher& fetcher = default_model_file_fetcher());
// The same with the patterns of the bundle the product carries.
[[nodiscard]] Result<FetchedModelFile, ProductsError> fetch_family_file(
    ModelId model, const CycleSpec& run, std::uint16_t forecast_hour, std::optional<SourceId> source,
    std::string product, CanonicalBundleDescriptor descriptor, const std::filesystem::path& cache_root,
    bool use_cache, const ModelFileFetcher& fetcher = default_model_file_fetcher());

// The search for the newest run of which every listed product answers at a
// forecast hour (vorlant_models::latest_available_run_for_products_at_forecast_hour
// unless a test hands in another).
using LatestRunSearch = std::function<vorlant_base::Result<LatestAvailableRun, vorlant_models::ModelError>(
    ModelId, std::optional<SourceId>, std::string_view, const std::vector<std::string>&, std::uint16_t)>;

// The run of a surface-and-pressure pair: with a cycle hour the run of that
// date and hour (nothing is probed; the cycle's errors are returned), else
// the newest run for which both products (given, or the model's defaults)
// answer at the hour.
[[nodiscard]] Result<LatestAvailableRun, ProductsError> resolve_thermo_pair_run(
    ModelId model, std::string_view date_yyyymmdd, std::optional<std::uint8_t> cycle_hour,
    std::uint16_t forecast_hour, std::optional<SourceId> source, const std::optional<std::string>& surface_product,
    const std::optional<std::string>& pressure_product, const LatestRunSearch& search = {});

struct SurfaceGeometryLoad {
    std::string product;
    vorlant_core::LatLonGrid grid;
    std::uint64_t fetch_ms = 0;
    std::uint64_t decode_ms = 0;
    LatestAvailableRun run;
    FetchedModelFile fetched;
    CachedDecode<SurfaceFields> decoded;
    ModelId model;
};

// The surface file of a run (product given, else the model's default
// surface product), decoded through its "surface" decode cache.
[[nodiscard]] Result<SurfaceGeometryLoad, ProductsError> load_surface_geometry_from_latest(
    const LatestAvailableRun& run, std::uint16_t forecast_hour, const std::optional<std::string>& product,
    const std::filesystem::path& cache_root, bool use_cache,
    const ModelFileFetcher& fetcher = default_model_file_fetcher());

// Whole milliseconds from `start` to now; 0 when the clock reads earlier.
[[nodiscard]] std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) noexcept;

}  // namespace vorlant_products::gridded

namespace vorlant_base::json {

// {"planned_bundle": "surface_analysis", "planned_family", "planned_product",
// "resolved_native_product", "fetched_product", "requested_source",
// "resolved_source", "resolved_url"}.
template <>
struct Codec<vorlant_products::gridded::FetchRuntimeInfo> {
    static void encode(Writer& w, const vorlant_products::gridded::FetchRuntimeInfo& info);
};

}  // namespace vorlant_base::json
