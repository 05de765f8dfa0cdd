#pragma once
// The pixel walk of one triangle of a projected fill, shared by the
// single-triangle rasterisers and the cell walk of the field fill: a pixel
// is inside when its centre is (barycentric weights not below −1e-6).

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "exact_round.hpp"

namespace vorlant_render::rasterize::detail {

inline constexpr double kInsideTolerance = -1e-6;

// Only pixels whose centre (c + 0.5) lies within the triangle's extent,
// widened by this much, are tested: a centre further out passes the inside
// test's tolerance (weights down to −1e-6, a distance of 1e-6 of the
// triangle's height) only at the tip of a needle with an angle below about
// 1e-4 radians. Sub-pixel cells (an HRRR grid on a map frame) mostly hold no
// centre and cost no test.
inline constexpr double kCentreMargin = 0.01;

// Inclusive pixel range of a triangle's bounding box, clipped to the raster.
struct Box {
    std::int64_t c0, c1, r0, r1;
};

// False when the box is empty, the raster has no pixels or a vertex is not
// finite.
inline bool bounding_box(std::uint32_t width, std::uint32_t height, double x0, double y0, double x1, double y1,
                         double x2, double y2, Box& box) {
    // x − x is 0 exactly for finite x and NaN otherwise.
    if (!((x0 - x0) + (y0 - y0) + (x1 - x1) + (y1 - y1) + (x2 - x2) + (y2 - y2) == 0.0) || width == 0 ||
        height == 0) {
        return false;
    }
    const double xmin = std::min(x0, std::min(x1, x2));
    const double xmax = std::max(x0, std::max(x1, x2));
    const double ymin = std::min(y0, std::min(y1, y2));
    const double ymax = std::max(y0, std::max(y1, y2));
    // ceil(v) = −floor(−v).
    const std::int64_t c0 = std::max<std::int64_t>(-exact::floor_i64(-(xmin - 0.5 - kCentreMargin)), 0);
    const std::int64_t r0 = std::max<std::int64_t>(-exact::floor_i64(-(ymin - 0.5 - kCentreMargin)), 0);
    const std::int64_t c1 =
        std::min<std::int64_t>(exact::floor_i64(xmax - 0.5 + kCentreMargin), std::int64_t{width} - 1);
    const std::int64_t r1 =
        std::min<std::int64_t>(exact::floor_i64(ymax - 0.5 + kCentreMargin), std::int64_t{height} - 1);
    if (c0 > c1 || r0 > r1) return false;
    box = {c0, c1, r0, r1};
    return true;
}

// Visits the pixels whose centres lie in the triangle with their barycentric
// weights (w0, w1, w2).
template <class Visit>
inline void walk_triangle(std::uint32_t width, std::uint32_t height, double x0, double y0, double x1, double y1,
                          double x2, double y2, Visit&& visit) {
    Box box;
    if (!bounding_box(width, height, x0, y0, x1, y1, x2, y2, box)) return;
    const double d = (y1 - y0) * (x2 - x0) - (x1 - x0) * (y2 - y0);
    if (std::abs(d) < 1e-9) return;
    const double inv = 1.0 / d;
    for (std::int64_t r = box.r0; r <= box.r1; ++r) {
        const double py = double(r) + 0.5;
        for (std::int64_t c = box.c0; c <= box.c1; ++c) {
            const double px = double(c) + 0.5;
            // Weights of vertices 1 and 2 from the sub-triangle areas.
            const double w1 = ((py - y0) * (x2 - x0) - (px - x0) * (y2 - y0)) * inv;
            const double w2 = ((y1 - y0) * (px - x0) - (x1 - x0) * (py - y0)) * inv;
            const double w0 = 1.0 - w1 - w2;
            if (w0 < kInsideTolerance || w1 < kInsideTolerance || w2 < kInsideTolerance) continue;
            visit(static_cast<std::uint32_t>(c), static_cast<std::uint32_t>(r), w0, w1, w2);
        }
    }
}

// One triangle of a grid cell as the cell walk of the field fill tests pixel
// centres against it: pixel (column, row) is in the triangle's walk box
// exactly when left ≤ column ≤ right and top ≤ row ≤ bottom (the box's
// unrounded bounds, widened by kCentreMargin), and inside when its centre's
// weights pass kInsideTolerance. A degenerate triangle covers nothing. The
// fill that walks cells and the one that takes pixels back to their cell
// both test with this, so that they draw the same pixels.
struct CellTriangle {
    double x0, y0, x1, y1, x2, y2;
    double left, right, top, bottom;
    bool drawn;
    bool ready = false;
    double inv = 0;

    [[nodiscard]] static CellTriangle of(double ax, double ay, double bx, double by, double cx, double cy,
                                         bool drawn) noexcept {
        const double xmin = std::min(ax, std::min(bx, cx)), xmax = std::max(ax, std::max(bx, cx));
        const double ymin = std::min(ay, std::min(by, cy)), ymax = std::max(ay, std::max(by, cy));
        return {ax,
                ay,
                bx,
                by,
                cx,
                cy,
                xmin - 0.5 - kCentreMargin,
                xmax - 0.5 + kCentreMargin,
                ymin - 0.5 - kCentreMargin,
                ymax - 0.5 + kCentreMargin,
                drawn};
    }

    // Whether the centre of pixel (column, row) lies in the triangle, and its
    // weights there.
    [[nodiscard]] bool covers(double column, double row, double& w0, double& w1, double& w2) noexcept {
        if (!drawn || !(left <= column && column <= right && top <= row && row <= bottom)) return false;
        if (!ready) {
            ready = true;
            const double det = (y1 - y0) * (x2 - x0) - (x1 - x0) * (y2 - y0);
            if (std::abs(det) < 1e-9) {
                drawn = false;
                return false;
            }
            inv = 1.0 / det;
        }
        const double px = column + 0.5;
        const double py = row + 0.5;
        w1 = ((py - y0) * (x2 - x0) - (px - x0) * (y2 - y0)) * inv;
        w2 = ((y1 - y0) * (px - x0) - (x1 - x0) * (py - y0)) * inv;
        w0 = 1.0 - w1 - w2;
        return !(w0 < kInsideTolerance || w1 < kInsideTolerance || w2 < kInsideTolerance);
    }
};

}  // namespace vorlant_render::rasterize::detail
