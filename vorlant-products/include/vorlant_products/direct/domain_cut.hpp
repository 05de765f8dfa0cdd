#pragma once
// Cutting the prepared full-grid fields of a direct batch down to what one
// domain's maps show, plus a margin of grid cells, so that fills, contours,
// barbs and streamlines touch only the domain's cells. A periodic global
// grid is cut across the antimeridian with a wrapping window (the eastern
// end of each row followed by its western start) and its longitudes made
// continuous around the domain's centre. Nothing here changes its inputs.

#include <cstddef>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "vorlant_base/env.hpp"
#include "vorlant_core/grid.hpp"
#include "vorlant_products/common/error.hpp"
#include "vorlant_products/plans/crop.hpp"

namespace vorlant_products::direct {

using common::ProductsError;
using vorlant_base::Result;
using vorlant_core::NativeGridProjection;

// The one cut's windows (plans/crop.hpp): a rectangle, or a run round the
// end of the rows.
using gridded::WrappingWindow;
using DirectCropWindow = gridded::CropWindow;

// The window's values row by row. A window reaching past the end of
// `values` (rows of `nx` values) is refused with InvalidFieldDataLength
// (the length the window needs, the length given); nothing is read beyond.
[[nodiscard]] Result<std::vector<float>, vorlant_core::VorlantError> crop_values_f32_for_direct(
    std::span<const float> values, std::size_t nx, const DirectCropWindow& window);
[[nodiscard]] Result<std::vector<double>, vorlant_core::VorlantError> crop_values_for_direct(
    std::span<const double> values, std::size_t nx, const DirectCropWindow& window);

// The window of a frame's cut (gridded::frame_cut).
using gridded::crop_window_of;

// The crop bounds B of a batch with their longitude frame: west and east
// wrapped into (-180, 180], whether B crosses the antimeridian, whether it is
// global (a span of 359 degrees or more; bounds with west 10 and east 9 are)
// and its centre longitude (0 for global bounds).
struct CropFrame {
    double west = 0;
    double east = 0;
    double south = 0;
    double north = 0;
    double west_wrapped = 0;
    double east_wrapped = 0;
    bool crosses_antimeridian = false;
    double span = 0;
    bool global = false;
    double centre = 0;
};
[[nodiscard]] CropFrame crop_frame(double west, double east, double south, double north);

// The settings of one cut, read from the environment for every field.
struct FieldCropSettings {
    std::size_t pad_cells = 6;                   // VORLANT_DOMAIN_CROP_PAD_CELLS
    double geographic_pad_deg = 12;              // VORLANT_GEOGRAPHIC_DOMAIN_CROP_PAD_DEG
    bool lambert_variant = false;                // presentation variant 4: cap 128 cells instead of 96
    std::size_t inverse_raster_pad_cells = 1000;  // VORLANT_INVERSE_RASTER_CROP_PAD_CELLS
};
[[nodiscard]] FieldCropSettings field_crop_settings(bool lambert_variant,
                                                    const vorlant_base::Environment& env = vorlant_base::Environment::process());

// The margin in cells of a field: the plain pad; on a latitude/longitude grid
// at least the degree margin over the grid spacing (12 .. 96 cells, 128 under
// the Lambert variant; 24 when no spacing can be told); for a field drawn by
// inverse raster at least the inverse-raster pad.
[[nodiscard]] std::size_t direct_crop_pad_cells(const vorlant_core::SelectedField2D& field,
                                                const FieldCropSettings& settings, bool inverse_raster);
[[nodiscard]] std::size_t direct_crop_pad_cells(const vorlant_core::LatLonGrid& grid,
                                                const std::optional<NativeGridProjection>& native,
                                                const FieldCropSettings& settings, bool inverse_raster);

// How the cut of one field is decided (gridded::frame_cut_in_box, round the
// end of the rows of a periodic grid): no point inside B (none), all of the
// grid (none), or a window.
[[nodiscard]] std::optional<DirectCropWindow> direct_crop_window(const vorlant_core::SelectedField2D& field,
                                                                 const CropFrame& frame, std::size_t pad, bool periodic);
[[nodiscard]] std::optional<DirectCropWindow> direct_crop_window(const vorlant_core::LatLonGrid& grid,
                                                                 const CropFrame& frame, std::size_t pad, bool periodic);

// A window of a grid in a map projection of its own (its native projection,
// not the geographic one) grown until its shape on the map has the frame's
// width-to-height ratio `aspect`. Such a map's frame takes the frame's ratio
// around the cut grid, and where the window is narrower than that the frame
// would show empty margins beside data the grid has. Rows (or columns) are
// added evenly on both sides; what does not fit on one side of the grid goes
// to the other. The shape is told from the grid's spacing in kilometres at
// the window's centre (the grid is regular in its projection, which keeps
// shapes). The window is returned unchanged when the ratio, the spacing or
// the grid give no answer.
[[nodiscard]] gridded::GridWindow window_for_frame_aspect(const vorlant_core::SelectedField2D& field,
                                                          gridded::GridWindow window, double aspect);
[[nodiscard]] gridded::GridWindow window_for_frame_aspect(const vorlant_core::LatLonGrid& grid,
                                                          const std::optional<NativeGridProjection>& native,
                                                          gridded::GridWindow window, double aspect);

// The one rule by which every lane cuts a grid for a domain's maps: the
// window of the cells the frame shows (`cover`, the frame's geographic
// bounds) with `pad` cells round them (direct_crop_window; a periodic grid
// wraps across the antimeridian however it is drawn), widened to the
// frame's `aspect` on a grid in a projection of its own that is not drawn
// by inverse raster. None: the grid whole (no point inside, or a window of
// the whole grid).
[[nodiscard]] std::optional<DirectCropWindow> domain_crop_window(const vorlant_core::LatLonGrid& grid,
                                                                 const std::optional<NativeGridProjection>& native,
                                                                 const CropFrame& cover, std::size_t pad,
                                                                 bool inverse_raster, bool periodic,
                                                                 std::optional<double> aspect);

// The field cut to B: absent when no cut applies (no point inside, or the
// window is the whole grid) and the caller keeps the field as it is. A
// periodic field (a latitude/longitude field whose rows go once round the
// globe, however it is drawn) may get a wrapping window. Errors: "invalid grid shape: nx={},
// ny={}", the error of crop_latlon_grid, "invalid field data length:
// expected {}, got {}".
[[nodiscard]] Result<std::optional<vorlant_core::SelectedField2D>, ProductsError> cut_direct_field(
    const vorlant_core::SelectedField2D& field, const CropFrame& frame, const FieldCropSettings& settings,
    bool inverse_raster, bool periodic);

// The grid cut to a window that direct_crop_window gave for it; a periodic
// grid's longitudes made continuous round the frame's centre. Errors:
// "invalid grid shape: nx={}, ny={}", the error of crop_latlon_grid.
[[nodiscard]] Result<vorlant_core::LatLonGrid, ProductsError> cut_grid_to(const vorlant_core::LatLonGrid& grid,
                                                                           const CropFrame& frame,
                                                                           const DirectCropWindow& window,
                                                                           bool periodic);

// The field cut to a window that direct_crop_window gave for it; a periodic
// field's longitudes made continuous round the frame's centre. It keeps the
// field's selector, units, projection and identity, and its other windows
// cut alike.
[[nodiscard]] Result<vorlant_core::SelectedField2D, ProductsError> cut_direct_field_to(
    const vorlant_core::SelectedField2D& field, const CropFrame& frame, const DirectCropWindow& window, bool periodic);

}  // namespace vorlant_products::direct
