#pragma once
// The derived batch of one model hour for one map domain, from files that are
// already fetched and decoded: routes planned, input files listed, the grid
// and fields prepared for the domain (computed, or cut from the hour's shared
// fields), the heavy, native and light recipes rendered, and one report.
// Loaded set and shared fields are only read, so the runs of several domains
// may share them at the same time.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vorlant_products/derived/batch_report.hpp"
#include "vorlant_products/derived/batch_request.hpp"
#include "vorlant_products/derived/computed_fields.hpp"
#include "vorlant_products/derived/recipe_render.hpp"
#include "vorlant_products/derived/shared_fields.hpp"
#include "vorlant_products/direct/domain_cut.hpp"
#include "vorlant_products/plans/runtime.hpp"

namespace vorlant_products::derived {

// What a run calls besides the loaded data: the PNG save and the kernels.
struct DerivedBatchServices {
    DerivedRenderServices render = default_derived_render_services();
    DerivedKernels kernels;
};

// The identities of the fetched files of a loaded plan, one per fetch key in
// key order, each with the families of its bundles as aliases.
[[nodiscard]] std::vector<publication::PublishedFetchIdentity> derived_input_fetches(
    const runtime::LoadedBundleSet& loaded);

// The report's source: the loaded plan's, else the source that served its
// first fetched file; absent when nothing was fetched.
[[nodiscard]] std::optional<vorlant_core::SourceId> derived_report_source(const runtime::LoadedBundleSet& loaded);

// The window of a native grid that the bounds need (west, east, south,
// north; across the date line when west > east): the cut every lane makes
// (gridded::frame_cut_in_box), padded by `pad` cells, round the end of rows
// that go round the globe; the whole grid as a rectangle; absent when
// nothing meets the bounds.
[[nodiscard]] std::optional<direct::DirectCropWindow> native_domain_window(const vorlant_core::LatLonGrid& grid,
                                                                           const std::array<double, 4>& bounds,
                                                                           std::size_t pad);
// The pad of a cut native grid: 0 without an inverse-raster projection for the
// mesh, else VORLANT_INVERSE_RASTER_CROP_PAD_CELLS when above 0, else 1000.
[[nodiscard]] std::size_t native_crop_pad(bool inverse_raster, const vorlant_base::Environment& env =
                                                                   vorlant_base::Environment::process());

// The domain slug and run date are checked before anything is made ("invalid
// domain slug {}: expected one plain file name", "invalid run date {}:
// expected eight ASCII digits (YYYYMMDD)"); the output directory (and with
// the cache on the cache root) is made private to the user. Every failure
// ends the run with its error; there is no partial report.
[[nodiscard]] Result<HrrrDerivedBatchReport, ProductsError> run_derived_batch_from_loaded_bundles_with_precomputed(
    const DerivedBatchRequest& request, std::span<const DerivedRecipe> recipes, const runtime::LoadedBundleSet& loaded,
    const PreparedSharedDerivedFields* precomputed, const DerivedBatchServices& services = DerivedBatchServices{});

}  // namespace vorlant_products::derived
