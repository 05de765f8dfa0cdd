#pragma once
// The heavy (entraining CAPE) recipes: the decoded pair cut to the domain's
// projected extent, refused above a cell limit, all heavy fields of the cut
// computed in one pass, and one PNG map per requested heavy recipe.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorlant_base/env.hpp"
#include "vorlant_products/derived/batch_report.hpp"
#include "vorlant_products/derived/recipe_render.hpp"
#include "vorlant_products/plans/crop.hpp"
#include "vorlant_products/plans/heavy_volume.hpp"
#include "vorlant_products/plans/shared_context.hpp"
#include "vorlant_products/places/map_point_projection.hpp"

namespace vorlant_products::heavy {

using common::ProductsError;
using vorlant_base::Result;

inline constexpr std::uint64_t kDefaultMaxHeavyCells = 1'500'000;

// VORLANT_MAX_HEAVY_CELLS when it is an unsigned decimal (optional leading
// "+", digits only) above 0, else 1,500,000.
[[nodiscard]] std::uint64_t heavy_domain_cell_limit(
    const vorlant_base::Environment& env = vorlant_base::Environment::process());

struct GuardedHeavyDomain {
    std::uint64_t full_cells = 0;
    std::uint64_t cropped_cells = 0;
    std::uint64_t pressure_levels = 0;
    derived::HeavyCropKind crop_kind = derived::HeavyCropKind::Full;
    std::uint64_t crop_ms = 0;
    std::optional<gridded::CroppedHeavyDomain> cropped;  // absent for the full kind
};

// Errors: the classification's, "requested projected crop produced an empty
// heavy-compute domain", the refusal above the cell limit (the limit is read
// only when large domains are not allowed), and the crop's.
[[nodiscard]] Result<GuardedHeavyDomain, ProductsError> crop_and_guard_heavy_domain(
    const gridded::SurfaceFields& surface, const gridded::PressureFields& pressure,
    const vorlant_render::projected_map::ProjectedMap& map, std::string_view domain_slug, std::size_t pad_cells,
    bool allow_large_heavy_domain, const vorlant_base::Environment& env = vorlant_base::Environment::process());

}  // namespace vorlant_products::heavy

namespace vorlant_products::ecape {

using common::ProductsError;
using vorlant_base::Result;

// ECAPE / CAPE over the shorter length where both are finite and CAPE is at
// least 100 J/kg, else NaN.
[[nodiscard]] std::vector<double> ecape_cape_ratio(std::span<const double> ecape, std::span<const double> cape);

// The thirteen heavy panels, then one native-CAPE ratio per native CAPE the
// surface record carries.
[[nodiscard]] Result<std::vector<shared_context::WeatherPanelField>, ProductsError>
compute_ecape_map_fields_with_prepared_volume(const gridded::SurfaceFields& surface,
                                              const gridded::PressureFields& pressure,
                                              const gridded::PreparedHeavyVolume& volume);

}  // namespace vorlant_products::ecape

namespace vorlant_products::derived {

// What a heavy run made: the maps drawn, in the order of the recipes; the
// recipes whose field the pair cannot give (an ECAPE/native CAPE ratio of a
// model whose surface fields carry no native CAPE), each blocked alone with
// why; and the heavy timing.
struct DerivedHeavyRun {
    std::vector<DerivedRenderedRecipe> rendered;
    std::vector<DerivedRecipeBlocker> blocked;
    DerivedHeavyTiming timing;
};

// The heavy recipes of a domain, in the given order, on the full pair and
// the domain's full projected map, or the first error (PNG files written
// before it stay).
[[nodiscard]] Result<DerivedHeavyRun, ProductsError> render_derived_heavy_recipes(const DerivedBatchRequest& request, std::span<const DerivedRecipe> heavy_recipes,
                             const gridded::SurfaceFields& surface, const gridded::PressureFields& pressure,
                             const vorlant_core::LatLonGrid& full_grid,
                             const vorlant_render::projected_map::ProjectedMap& full_map,
                             std::string_view date_yyyymmdd, std::uint8_t cycle_hour, std::uint16_t forecast_hour,
                             vorlant_core::SourceId source, vorlant_core::ModelId model,
                             const DerivedRenderOverrides& overrides, const std::vector<std::string>& input_fetch_keys,
                             const DerivedRenderServices& services = default_derived_render_services());

// The frame aspect of the derived projected maps: the product maps' frame
// (direct::product_frame_aspect) of a filled-meteorology map at the canvas
// size, as the direct maps of the domain are framed.
[[nodiscard]] double derived_map_aspect(std::uint32_t width, std::uint32_t height);

// The projected map of a grid for the request's domain, planned with the
// request's settings (DerivedBatchRequest::environment).
[[nodiscard]] Result<vorlant_render::projected_map::ProjectedMap, ProductsError> derived_projected_map(
    const DerivedBatchRequest& request, const vorlant_core::LatLonGrid& grid,
    const std::optional<vorlant_core::NativeGridProjection>& projection);

// How labels and marks are placed on the map `derived_projected_map` makes
// for the same grid and projection: with that map's own options, so that on
// a geographic grid shown in Lambert they land where the map draws them.
// Nothing is planned when the request asks for neither.
[[nodiscard]] custom_poi::MapPointProjection derived_point_projection(
    const DerivedBatchRequest& request, const vorlant_core::LatLonGrid& grid,
    const std::optional<vorlant_core::NativeGridProjection>& projection);

// The request's points of interest and place labels added to a derived map,
// placed by `points` (from `derived_point_projection`).
[[nodiscard]] Result<void, ProductsError> apply_derived_overlays(vorlant_render::request::MapRenderRequest& r,
                                                                 const DerivedBatchRequest& request,
                                                                 const vorlant_core::LatLonGrid& grid,
                                                                 const custom_poi::MapPointProjection& points);

}  // namespace vorlant_products::derived
