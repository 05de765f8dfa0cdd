#pragma once
// Preparing a model hour for the direct lanes of every domain, once: each
// fetch group matched to its fetched model file, every selector the group
// needs loaded by the field loader (from its decoded cache, or from the file
// in one pass; winds in the frame their file states, which the maps turn as
// they draw), timing and provenance of each input fetch, and the blockers
// of the recipes that cannot be drawn. Only directory and planning errors fail
// the preparation; everything else becomes a blocker.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vorlant_io/cache/fetch_cache.hpp"
#include "vorlant_io/field_loader.hpp"
#include "vorlant_products/direct/batch.hpp"

namespace vorlant_products::direct {

// One fetched model file of the hour under the product of its fetch key.
struct DirectFetchedFile {
    std::string product;
    const vorlant_io::FetchRequest* request = nullptr;
    const vorlant_io::cache::CachedFetchResult* result = nullptr;
    std::uint64_t fetch_ms = 0;  // the fetch itself
};
// One failed fetch of the hour.
struct DirectFetchFailure {
    std::string product;
    vorlant_core::SourceId source;
    std::string error;
};
// What the loaded hour offers the preparation, each list in fetch-key order.
struct DirectLoadedInputs {
    vorlant_core::CycleSpec cycle;
    vorlant_core::SourceId source;
    vorlant_core::ModelId model;
    std::vector<DirectFetchedFile> fetched;
    std::vector<DirectFetchFailure> fetch_errors;
};

// How the fields of one fetched file are loaded: the field loader
// (vorlant_io::load_fields); tests hand in their own.
using DirectFieldLoader = std::function<Result<vorlant_io::LoadedFile, vorlant_io::IoError>(
    const vorlant_io::ModelFile&, std::span<const vorlant_io::FieldWant>, const vorlant_io::LoadOptions&)>;
[[nodiscard]] DirectFieldLoader default_direct_field_loader();

// Blocker texts: "direct fetch failed for canonical family '{}' from {}: {}",
// "direct planner missed fetch for canonical family '{}'", "missing GRIB
// message for filled selector {}" (with " (set aside: {why})" when the file
// held a message of it that the chooser set aside), "composite component
// '{}' missing selector {}", "{layer} selector {} lies on another grid than
// filled selector {}" (a map is drawn from fields on one grid), "composite
// component '{}' selector {} lies on another grid than component '{}'
// selector {}", and the loader's errors. A failed store into the decoded
// cache keeps the loaded fields and writes one warning line to standard
// error.
[[nodiscard]] Result<PreparedDirectBatch, ProductsError> prepare_direct_batch_from_inputs(
    const DirectBatchRequest& request, const DirectLoadedInputs& loaded, const std::filesystem::path& cache_root,
    bool use_cache, const DirectFieldLoader& load = default_direct_field_loader());

}  // namespace vorlant_products::direct
