#pragma once
// The antialiased primitives every line and dot of a map is drawn with. Each
// pixel gets a coverage in [0, 1] and is blended with one rule: the colour's
// alpha scaled by the coverage (rounded) mixes the colour over the pixel, and
// every touched pixel ends opaque. Pixel (i, j) covers [i, i+1) × [j, j+1);
// coordinates are canvas pixels, x to the right and y down. Colours are
// packed with red in the lowest byte. Nothing here fails: invalid geometry or
// a transparent colour draws nothing, and pixels off the canvas are skipped.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "vorlant_render/image.hpp"

namespace vorlant_render::draw {

// A segment of `width` pixels (0 draws as 1) with round caps.
void draw_line_aa_width(RgbaImage& canvas, std::uint32_t color, std::uint32_t width, double x0, double y0,
                        double x1, double y1);

// The same segment with only the pixels of [x0, x1) × [y0, y1) touched (a
// map's line work ends at the map frame, not in the margins around it).
struct PixelBox {
    std::uint32_t x0, y0, x1, y1;
};
void draw_line_aa_width_in(RgbaImage& canvas, const PixelBox& clip, std::uint32_t color, std::uint32_t width,
                           double x0, double y0, double x1, double y1);
// A pixel's blend of a segment drawn by draw_line_aa_width_in, kept to be
// done again: the pixel's index (row × canvas width + column), the colour
// and its alpha scaled by the coverage (never 0).
struct StrokeOp {
    std::uint32_t pixel;
    std::uint8_t r, g, b, a;
};
// The blends draw_line_aa_width_in would make on a canvas of canvas_w ×
// canvas_h (at most 2³² pixels), appended in its order.
void record_line_aa_width_in(std::vector<StrokeOp>& ops, std::uint32_t canvas_w, std::uint32_t canvas_h,
                             const PixelBox& clip, std::uint32_t color, std::uint32_t width, double x0, double y0,
                             double x1, double y1);
// Blends made again, in order, on a canvas of the size they were recorded
// for: the pixels draw_line_aa_width_in gave, whatever the canvas held.
void replay_strokes(RgbaImage& canvas, std::span<const StrokeOp> ops);
// Consecutive segments; the joins are blended once per segment.
void draw_polyline_aa(RgbaImage& canvas, std::span<const std::pair<double, double>> points,
                      std::uint32_t color, std::uint32_t width);

void draw_circle_fill_aa(RgbaImage& canvas, std::uint32_t color, double cx, double cy, double radius);

// A ring centred on the circle of `radius`; width 0 gives a half-covered
// hairline.
void draw_circle_stroke_aa(RgbaImage& canvas, std::uint32_t color, std::uint32_t width, double cx, double cy,
                           double radius);

}  // namespace vorlant_render::draw
