#pragma once
// Pixel helpers shared by the panels: integer positions, opaque and blended
// single pixels, integer line walks and parallel anti-aliased lines.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "pellorin/render/canvas.hpp"

namespace pellorin::render::detail {

// Truncation toward zero; values beyond the int range are clamped (they are
// off the canvas either way) and NaN gives 0.
inline std::int32_t to_int(double v) {
    if (std::isnan(v)) return 0;
    return static_cast<std::int32_t>(std::clamp(v, -2.0e9, 2.0e9));
}

inline void blend_px(canvas::Canvas& c, std::int64_t x, std::int64_t y, canvas::Color color) {
    if (x < 0 || y < 0 || x >= std::int64_t{c.width} || y >= std::int64_t{c.height}) return;
    c.put_pixel_blend(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), color);
}

// Written opaque, whatever alpha the colour has.
inline void set_px(canvas::Canvas& c, std::int64_t x, std::int64_t y, canvas::Color color) {
    blend_px(c, x, y, color | 0xFF000000u);
}

// The integer line walk between two pixels, both ends drawn, each blended.
inline void bresenham(canvas::Canvas& c, std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1,
                      canvas::Color color) {
    const std::int64_t dx = std::llabs(x1 - x0), dy = -std::llabs(y1 - y0);
    const std::int64_t sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
    std::int64_t err = dx + dy;
    for (;;) {
        blend_px(c, x0, y0, color);
        if (x0 == x1 && y0 == y1) return;
        const std::int64_t e2 = 2 * err;
        if (e2 >= dy) {
            err += dy;
            x0 += sx;
        }
        if (e2 <= dx) {
            err += dx;
            y0 += sy;
        }
    }
}

// Anti-aliased lines offset by -half … half pixels along the segment's unit
// normal (the length of a segment shorter than a pixel counts as 1).
inline void offset_lines(canvas::Canvas& c, double x0, double y0, double x1, double y1, int half,
                         canvas::Color color) {
    const double len = std::max(std::hypot(x1 - x0, y1 - y0), 1.0);
    const double nx = -(y1 - y0) / len, ny = (x1 - x0) / len;
    for (int k = -half; k <= half; ++k) c.draw_line_aa(x0 + k * nx, y0 + k * ny, x1 + k * nx, y1 + k * ny, color);
}

}  // namespace pellorin::render::detail
