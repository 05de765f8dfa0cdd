#pragma once
// Loading an execution plan: every distinct file of the plan is fetched once
// through the fetch cache, then its surface and pressure bundles are decoded
// (through their decode caches) into the loaded bundle set that the product
// families read. A load never fails as a whole: a failed fetch is a text
// under its fetch key, a bundle without a decoded record a text under its
// id, and each family turns the texts it meets into its own blockers.
//
// Fetches run one scoped thread per key in waves: NOMADS at most three at a
// time, other sources every key of the plan at once, a single key on the
// calling thread. Decoding runs bundle after bundle on the calling thread
// (the isobaric decode unpacks its levels on the shared pool).

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "vorlant_io/earth2_archive/ensemble.hpp"
#include "vorlant_products/plans/model_fetch.hpp"
#include "vorlant_products/plans/planner.hpp"
#include "vorlant_products/plans/records.hpp"

namespace vorlant_products::runtime {

using gridded::CachedDecode;
using gridded::FetchedModelFile;
using gridded::ModelFileFetcher;
using gridded::PressureFields;
using gridded::ProductsError;
using vorlant_base::Result;
using gridded::SurfaceFields;
using planner::BundleFetchKey;
using planner::ExecutionPlan;
using planner::PlannedBundle;
using vorlant_core::CanonicalBundleId;
using vorlant_io::earth2_archive::Earth2EnsembleSelector;

struct PlanLoadOptions {
    std::filesystem::path cache_root;  // of the fetch cache and the decode caches
    std::optional<Earth2EnsembleSelector> earth2_ensemble;  // passed into every fetch
    bool use_cache = true;  // read and write the fetch cache and the decode caches
};

// One successful fetch.
struct FetchedBundleBytes {
    BundleFetchKey key;
    FetchedModelFile file;
    std::uint64_t fetch_ms = 0;  // spent in the fetch call (a cache hit: the cache read)
};

// The crop of the RRFS cropped-pair load (set by that load alone).
struct RrfsCropMetadata {
    std::uint64_t source_nx = 0;
    std::uint64_t source_ny = 0;
    std::uint64_t x0 = 0;
    std::uint64_t x1 = 0;
    std::uint64_t y0 = 0;
    std::uint64_t y1 = 0;
    std::uint64_t cropped_nx = 0;
    std::uint64_t cropped_ny = 0;
    std::uint64_t surface_fetch_bytes = 0;
    std::uint64_t pressure_fetch_bytes = 0;
};

// The surface and pressure records of the set's forecast hour, referring
// into the set.
struct SurfacePressurePair {
    const PlannedBundle* surface_bundle = nullptr;
    const CachedDecode<SurfaceFields>* surface = nullptr;
    const PlannedBundle* pressure_bundle = nullptr;
    const CachedDecode<PressureFields>* pressure = nullptr;
};

struct LoadedBundleSet {
    std::uint64_t fetch_total_ms = 0;      // over the successful fetches
    std::uint64_t surface_decode_ms = 0;   // over the surface bundles' decode steps
    std::uint64_t pressure_decode_ms = 0;  // over the pressure bundles' decode steps
    std::optional<RrfsCropMetadata> rrfs_crop;
    ExecutionPlan plan;
    vorlant_core::CycleSpec cycle;
    std::optional<vorlant_core::SourceId> source;
    vorlant_core::ModelId model;
    std::map<BundleFetchKey, FetchedBundleBytes> fetched;
    std::map<BundleFetchKey, std::string> fetch_errors;
    std::map<CanonicalBundleId, CachedDecode<SurfaceFields>> surface;
    std::map<CanonicalBundleId, CachedDecode<PressureFields>> pressure;
    std::map<CanonicalBundleId, std::string> failures;  // bundles without a decoded record
    std::uint16_t forecast_hour = 0;

    // The file fetched under the bundle's key.
    [[nodiscard]] const FetchedBundleBytes* fetched_for(const PlannedBundle& bundle) const;
    // The bundle's failure text.
    [[nodiscard]] const std::string* bundle_failure(const PlannedBundle& bundle) const;
    // The first surface and the first pressure bundle of the set's hour with
    // their records, or one text naming both sides: per side "{} bundle not
    // planned for f{:03}", "{} bundle failed: {}" or "{} bundle missing
    // decoded payload (fetched={}, decoded={}, fetch_key={})", joined by "; ".
    [[nodiscard]] vorlant_base::Result<SurfacePressurePair, std::string> require_surface_pressure_pair() const;
};

// Fetches every file of the plan (decoded maps left empty); never an error.
[[nodiscard]] Result<LoadedBundleSet, ProductsError> fetch_execution_plan(
    ExecutionPlan plan, const PlanLoadOptions& options,
    const ModelFileFetcher& fetcher = gridded::default_model_file_fetcher());

// The request of one key: the union of its bundles' patterns (NOMADS and
// whole-file bundles: the whole file), from the key's source. The error is
// the text of a refused forecast hour. What a plan's load fetches, and what
// prepare-data warms for the same plan.
[[nodiscard]] vorlant_base::Result<vorlant_io::FetchRequest, std::string> planned_fetch_request(
    std::span<const PlannedBundle> bundles, const BundleFetchKey& key,
    const std::optional<Earth2EnsembleSelector>& ensemble);

// Fetches one key with its planned_fetch_request. The error is the text of
// the refused forecast hour or of the fetch.
[[nodiscard]] vorlant_base::Result<FetchedBundleBytes, std::string> fetch_one(
    std::span<const PlannedBundle> bundles, BundleFetchKey key, const std::filesystem::path& cache_root,
    bool use_cache, const std::optional<Earth2EnsembleSelector>& ensemble,
    const ModelFileFetcher& fetcher = gridded::default_model_file_fetcher());

// Rebuilds the set's decoded maps, failures and decode totals from its
// fetched files; never an error.
[[nodiscard]] Result<LoadedBundleSet, ProductsError> decode_loaded_execution_plan(LoadedBundleSet set,
                                                                                  const PlanLoadOptions& options);

// Fetch, then decode.
[[nodiscard]] Result<LoadedBundleSet, ProductsError> load_execution_plan(
    ExecutionPlan plan, const PlanLoadOptions& options,
    const ModelFileFetcher& fetcher = gridded::default_model_file_fetcher());

}  // namespace vorlant_products::runtime
