#pragma once
// How each light derived recipe looks on a map: the computed grid it draws,
// its unit, colour scale, tick step, visual mode, overlay and titles, and the
// native contour pass that redraws some severe maps as projected contour
// polygons. The result of the artifact builder is a complete map request,
// ready for the overlays and the PNG save of the recipe render.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorlant_core/grid.hpp"
#include "vorlant_core/ids.hpp"
#include "vorlant_io/earth2_archive/ensemble.hpp"
#include "vorlant_products/derived/batch_request.hpp"
#include "vorlant_products/derived/computed_fields.hpp"
#include "vorlant_products/derived/recipes.hpp"
#include "vorlant_products/direct/spec.hpp"
#include "vorlant_render/contour_fill.hpp"
#include "vorlant_render/projected_map.hpp"
#include "vorlant_render/request.hpp"

namespace vorlant_products::derived {

using vorlant_render::request::ColorScale;
using vorlant_render::request::DiscreteColorScale;
using vorlant_render::request::MapRenderRequest;

struct DerivedRenderArtifact {
    MapRenderRequest request;
    std::string recipe_slug;
    std::string title;  // the recipe's map title, without the title suffix
    vorlant_core::Field2D field;
};

// The native contour settings of one recipe.
struct NativeContourProductConfig {
    std::optional<double> tick_step;
    DiscreteColorScale scale;
    std::vector<double> isoline_levels;
    vorlant_render::request::Color isoline_color;
    std::uint32_t isoline_width = 1;
};

// The contour pass's own time and the geometry build's stages, all 0 when
// the pass did not run.
struct ContourPassTiming {
    std::uint64_t pass_ms = 0;
    vorlant_render::contour_fill::ProjectedContourGeometryTiming geometry;
};

// start, start + step, ... (each the previous plus step) while below
// end - step * 1e-9.
[[nodiscard]] std::vector<double> range_step(double start, double end, double step);

[[nodiscard]] std::vector<vorlant_render::request::Color> dcape_scale_colors();
[[nodiscard]] std::vector<vorlant_render::request::Color> vpd_scale_colors();
[[nodiscard]] std::vector<vorlant_render::request::Color> dewpoint_depression_scale_colors();
[[nodiscard]] std::vector<vorlant_render::request::Color> fire_weather_composite_scale_colors();
// 201 levels -50 .. 50 by 0.5 with 201 interpolated colours, extended both ways.
[[nodiscard]] ColorScale surface_temperature_scale_c();

// The field of a recipe: named by its slug, with the unit, the grid and the
// values narrowed to 32-bit floats; the shape error of Field2D::make.
[[nodiscard]] Result<vorlant_core::Field2D, ProductsError> core_field(DerivedRecipe recipe, std::string_view unit,
                                                                      const vorlant_core::LatLonGrid& grid,
                                                                      std::span<const double> values);

// The member's values, or "derived field '{label}' was not computed for
// requested recipe '{slug}'".
[[nodiscard]] Result<std::span<const double>, ProductsError> required_values(const DerivedComputedFields::Member& member,
                                                                             DerivedRecipe recipe,
                                                                             std::string_view member_label);

// The 10 m wind barbs: strides from the columns and rows of the grid points
// inside the projected extent (gridded::frame_cut: one run of columns round
// the end of the rows when `closes_rows`, the rows go once round the globe;
// the whole grid when no point is inside), w / 30 and h / 18 rounded half
// away from zero, clamped to 3..128 and 3..96.
[[nodiscard]] vorlant_render::request::WindBarbLayer surface_wind_barb_layer(
    std::size_t nx, std::size_t ny, const std::array<double, 4>& extent, std::span<const double> xs,
    std::span<const double> ys, std::vector<float> u_kt, std::vector<float> v_kt, bool closes_rows = false);
// The 10 m wind barbs of a map drawn on `grid`: surface_wind_barb_layer of
// the map's extent and points, with rows round the globe when the map
// closes them or when they go round as every lane's cut has them go
// (direct::has_periodic_geographic_axis: also with the seam column twice).
[[nodiscard]] vorlant_render::request::WindBarbLayer surface_wind_barb_layer_on_map(
    const vorlant_core::LatLonGrid& grid, const vorlant_render::projected_map::ProjectedMap& map,
    std::vector<float> u_kt, std::vector<float> v_kt);

// One implementation for both lanes: "d612005" of "d612005-hist2d".
using direct::dataset_token_from_product;

// The map title of a request: the product the fields were computed from
// (common::field_title of `identity`), the AIFS ensemble label, the WRF
// dataset token (none for a local WRF NetCDF file), then the configured
// title suffix.
[[nodiscard]] std::string derived_title_for_request(const DerivedBatchRequest& request, std::string_view title,
                                                    const std::optional<vorlant_core::FieldIdentity>& identity,
                                                    const vorlant_base::Environment& env =
                                                        vorlant_base::Environment::process());

// "_{selector word}" and "_{sanitised label}", each when present and not
// empty.
[[nodiscard]] std::string derived_output_suffix(
    const std::optional<vorlant_io::earth2_archive::Earth2EnsembleSelector>& ensemble,
    const std::optional<std::string>& label);

[[nodiscard]] std::optional<NativeContourProductConfig> native_contour_product_config(DerivedRecipe recipe);

// Mode 2, or a request without a projected domain: nothing. Modes 0 and 1:
// the recipe's config when it has one. Mode 3: the recipe's config or one
// made from the request's own scale. The chosen scale (densified when the
// density is above 1) replaces the request's, its polygons and isolines are
// appended and the base field is blanked (NaN). The geometry build's error.
[[nodiscard]] Result<ContourPassTiming, ProductsError> maybe_apply_native_contour_fill_for_mode_profiled(
    DerivedRecipe recipe, MapRenderRequest& request, std::uint8_t contour_mode, std::size_t contour_density);

// The complete map request of a light recipe. Errors: "heavy derived recipe
// '{}' must render through the cropped ECAPE path" (before any field is
// read), the missing-member text, the field shape error and the contour
// pass's error.
[[nodiscard]] Result<DerivedRenderArtifact, ProductsError> build_render_artifact_with_contour_mode(
    DerivedRecipe recipe, const vorlant_core::LatLonGrid& grid, const vorlant_render::projected_map::ProjectedMap& map,
    std::string_view date_yyyymmdd, std::uint8_t cycle_hour, std::uint16_t forecast_hour, vorlant_core::SourceId source,
    vorlant_core::ModelId model, std::uint32_t width, std::uint32_t height, const DerivedComputedFields& fields,
    std::uint8_t contour_mode, std::size_t contour_density);

}  // namespace vorlant_products::derived
