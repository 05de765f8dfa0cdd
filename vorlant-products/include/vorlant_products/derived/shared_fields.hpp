#pragma once
// The derived fields of one model hour, computed once on the full model grid
// for every domain of a multi-domain run: each domain then cuts its window
// out of them (crop_computed_fields) instead of computing again. Made on the
// thread that prepares the hour, then only read, by any number of domains
// at once.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vorlant_core/grid.hpp"
#include "vorlant_products/derived/batch_request.hpp"
#include "vorlant_products/derived/computed_fields.hpp"
#include "vorlant_products/derived/severe_pair.hpp"
#include "vorlant_products/plans/runtime.hpp"

namespace vorlant_products::derived {

struct PreparedSharedDerivedFields {
    vorlant_core::LatLonGrid grid;  // the full model grid
    // The pair's timing with its four millisecond counters at 0; absent when
    // only the surface bundle was read.
    std::optional<gridded::SharedTiming> shared_timing;
    std::optional<vorlant_core::NativeGridProjection> native_projection;  // the surface record's
    DerivedComputedFields fields;
};

// `text` with ": " and the bundle's failure after it when there is one: what
// its fetch or decode missed, so that a blocker names the missing field.
[[nodiscard]] std::string decode_failure_text(std::string_view text, const std::string* failure);

// Plans the routes of `recipes` from the request's model, source mode and
// surface product override, and computes what they leave to the canonical
// computation: from the decoded pair when a recipe needs the isobaric
// bundle ("derived surface/pressure pair unavailable: {}" without it), else
// from the first planned surface bundle of the request's forecast hour
// ("derived surface-only shared prepare missing planned surface bundle",
// "... missing decoded surface bundle", with the bundle's failure). Absent, not an error, when nothing
// is left to compute; the computation's, the timing's and the grid's errors
// are passed on.
[[nodiscard]] Result<std::optional<PreparedSharedDerivedFields>, ProductsError> prepare_shared_derived_fields(
    const DerivedBatchRequest& request, std::span<const DerivedRecipe> recipes,
    const runtime::LoadedBundleSet& loaded, const DerivedKernels& kernels = DerivedKernels{});

}  // namespace vorlant_products::derived
