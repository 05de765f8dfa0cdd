#pragma once
// Preparing a model hour for the direct lanes of every domain, once: each
// fetch group matched to its fetched model file, every selector the group
// needs read from the selected-field cache or extracted from the file in
// one pass, timing and provenance of each input fetch, and the blockers of
// the recipes that cannot be drawn. Only directory and planning errors fail
// the preparation; everything else becomes a blocker.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vorlant_io/cache/fetch_cache.hpp"
#include "vorlant_io/extract.hpp"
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

// The extraction of the cache misses of one file at the run and hour of its
// fetch request (the decoding library's partial extraction; tests count its
// calls).
using DirectFieldExtractor = std::function<Result<vorlant_io::PartialExtraction, vorlant_io::IoError>(
    vorlant_core::ModelId, std::span<const std::uint8_t>, std::optional<std::string_view>,
    const std::vector<vorlant_core::FieldSelector>&, std::optional<vorlant_io::earth2_archive::Earth2EnsembleSelector>,
    const vorlant_io::ReadAt&)>;
[[nodiscard]] DirectFieldExtractor default_direct_field_extractor();

// Blocker texts: "direct fetch failed for canonical family '{}' from {}: {}",
// "direct planner missed fetch for canonical family '{}'", "missing GRIB
// message for filled selector {}" (with " (set aside: {why})" when the file
// held a message of it that the chooser set aside), "composite component
// '{}' missing selector {}", "{layer} selector {} lies on another grid than
// filled selector {}" (a map is drawn from fields on one grid), "composite
// component '{}' selector {} lies on another grid than component '{}'
// selector {}", and the cache and extraction errors. A failed store into the
// selected-field cache keeps the extracted fields and writes one warning
// line to standard error.
[[nodiscard]] Result<PreparedDirectBatch, ProductsError> prepare_direct_batch_from_inputs(
    const DirectBatchRequest& request, const DirectLoadedInputs& loaded, const std::filesystem::path& cache_root,
    bool use_cache, const DirectFieldExtractor& extract = default_direct_field_extractor());

}  // namespace vorlant_products::direct
