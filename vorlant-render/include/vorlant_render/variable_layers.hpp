#pragma once
// Everything of a map that depends on the data, drawn on a canvas that
// already holds the static base layer: underlay polygons, the base field,
// projected lines, point markers, streamlines, wind barbs, line contours
// with their labels, extrema markers and place labels, in that order. The
// data overlays are confined to a local mask (the field's footprint on an
// inverse-raster map, the clipping domain frame, or both), and the map is
// cleared outside it at the end. Nothing here fails: mismatched sizes, empty
// frames and degenerate extents make a layer draw nothing.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "vorlant_render/color.hpp"
#include "vorlant_render/fill.hpp"
#include "vorlant_render/image.hpp"
#include "vorlant_render/layout.hpp"
#include "vorlant_render/map_frame.hpp"
#include "vorlant_render/plan.hpp"

namespace vorlant_render::render {

struct VariableLayerOutcome {
    std::uint64_t fill_ms = 0;       // the base field into its raster
    std::uint64_t composite_ms = 0;  // the raster onto the canvas
    std::uint64_t overlay_ms = 0;    // lines, markers and place labels
    std::uint64_t contour_ms = 0;    // contours, their labels and extrema
    std::uint64_t wind_ms = 0;       // streamlines and barbs
    std::uint64_t mask_ms = 0;       // clearing outside the mask and its outline
    std::optional<LocalRect> data_frame;  // the domain mask's rectangle, when one was built
    bool footprint_masked = false;        // the layers were cut to the field's footprint
};

// `text_step` is the layout's (extrema markers use it); `domain_rect` the
// domain frame's inset rectangle; `clip` the canvas rectangle polygon fills
// keep to; `background` the colour the map is cleared to outside the mask.
VariableLayerOutcome draw_variable_layers(RgbaImage& canvas, std::span<const double> values, std::size_t ny,
                                          std::size_t nx, const RenderOpts& plan, const MapFrame& frame,
                                          std::uint32_t text_step, const std::shared_ptr<const PixelPositions>& positions,
                                          std::optional<LocalRect> domain_rect, const ClipRect& clip,
                                          color::Rgba background);

// Every frame pixel on the canvas whose frame-local position lies on the mask
// with alpha 0 is set to `colour`.
void clear_map_outside_local_mask(RgbaImage& canvas, const MapFrame& frame, const RgbaImage& mask,
                                  color::Rgba colour);

// The mask's inner edge (pixels inside with a direct neighbour outside the
// mask or not in it) painted at the frame origin: an opaque colour replaces,
// a translucent one blends (the pixel ends opaque), a transparent one draws
// nothing.
void draw_local_mask_outline(RgbaImage& canvas, std::uint32_t frame_x, std::uint32_t frame_y, const RgbaImage& mask,
                             color::Rgba colour);

// The projected lines, split into runs where they leave the extent (by more
// than a tenth of it) or the mask, each run stroked in its layer style.
void draw_projected_lines(RgbaImage& canvas, const MapFrame& frame, const std::array<double, 4>& extent,
                          std::span<const overlay::ProjectedPolyline> lines,
                          const presentation::RenderPresentation& presentation, const RgbaImage* mask);

// Circles, plus signs and crosses at projected points.
void draw_point_markers(RgbaImage& canvas, const MapFrame& frame, const std::array<double, 4>& extent,
                        std::span<const overlay::ProjectedPointMarker> markers, const RgbaImage* mask);

// Place labels: a dot and a haloed text anchored beside it, shortened to the
// region (the domain frame when it masks the map, else the frame) and kept
// inside it; emphasis 1 and 2 draw smaller and fainter.
void draw_place_labels(RgbaImage& canvas, const MapFrame& frame, const std::array<double, 4>& extent,
                       std::span<const overlay::ProjectedPlaceLabelOverlay> labels, const RgbaImage* mask,
                       std::optional<LocalRect> domain_mask_rect);

}  // namespace vorlant_render::render
