#pragma once
// Where a projected point lands on a w × h raster showing `extent` (x min,
// x max, y min, y max): its pixel position, x from the left edge and y
// from the top, with pixel (c, r) centred at (c + 0.5, r + 0.5). Points
// outside the raster have none. Shared by the grid's pixel positions and
// the fill that takes pixels back to their grid cells, which must agree to
// the last bit.

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>

namespace vorlant_render::detail {

struct PixelFrame {
    double xmin = 0, xmax = 0, ymin = 0, ymax = 0;
    double sx = 0, sy = 0;
    double w = 0, h = 0;
    bool degenerate = true;  // an extent without width or height: no point has a position

    [[nodiscard]] static PixelFrame of(const std::array<double, 4>& extent, std::uint32_t w, std::uint32_t h) noexcept {
        PixelFrame f;
        std::tie(f.xmin, f.xmax, f.ymin, f.ymax) = std::tuple(extent[0], extent[1], extent[2], extent[3]);
        f.degenerate = std::abs(f.xmax - f.xmin) < 1e-12 || std::abs(f.ymax - f.ymin) < 1e-12;
        f.sx = w > 0 ? double(w - 1) : 0.0;
        f.sy = h > 0 ? double(h - 1) : 0.0;
        f.w = double(w);
        f.h = double(h);
        return f;
    }

    [[nodiscard]] std::optional<std::pair<double, double>> position(double x, double y) const noexcept {
        const double fx = (x - xmin) / (xmax - xmin);
        const double fy = 1.0 - (y - ymin) / (ymax - ymin);
        if (!(fx >= -0.1 && fx <= 1.1 && fy >= -0.1 && fy <= 1.1)) return std::nullopt;
        const double px = fx * sx;
        const double py = fy * sy;
        if (px >= 0 && px < w && py >= 0 && py < h) return std::pair{px, py};
        return std::nullopt;
    }
};

}  // namespace vorlant_render::detail
