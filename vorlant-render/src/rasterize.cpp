/*
 * Fills triangles pixel by pixel, softens the outline of what has been drawn, and turns projected
 * plane coordinates back into latitude and longitude. Both fills pass their corners to
 * walk_triangle and build each pixel from the three weights it hands back; one blends data values
 * and then looks up a colour, the other blends finished colours. Feathering reads the alpha those
 * fills left behind, so pixels drawn afterwards are not softened. The inverse projection shares no
 * state with the rest.
 */
#include "vorlant_render/rasterize.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "robinson_table.hpp"
#include "triangle_walk.hpp"
#include "vorlant_base/overload.hpp"

namespace vorlant_render::rasterize {

namespace {

constexpr double kRadToDeg = 57.29577951308232;
constexpr double kR = projection::kEarthRadiusM;
using detail::walk_triangle;

// Rounding comes before the cast, so 254.6 gives 255 instead of being cut to 254. The clamp
// catches sums a little past the range, which would not fit a byte.
std::uint8_t channel(double v) { return static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0, 255.0)); }

}  // namespace

void rasterize_triangle(RgbaImage& raster, const colormap::LeveledColormap& colormap, const RasterVertex& a,
                        const RasterVertex& b, const RasterVertex& c) {
    // One missing corner drops the whole triangle: NaN times any weight, even zero, is NaN and
    // would reach every pixel.
    if (!std::isfinite(a.value) || !std::isfinite(b.value) || !std::isfinite(c.value)) return;
    walk_triangle(raster.width(), raster.height(), a.x, a.y, b.x, b.y, c.x, c.y,
                  [&](std::uint32_t px, std::uint32_t py, double w0, double w1, double w2) {
                      // Values are blended before the lookup, so a pixel gets a colour of the map
                      // and not a mix of two. Weights 0.5, 0.25, 0.25 on 10, 20, 40 give 20.
                      const double v = w0 * a.value + w1 * b.value + w2 * c.value;
                      const auto color = colormap.color_for_value(v);
                      if (color && color->a != 0) raster.set_pixel(px, py, *color);
                  });
}

void rasterize_rgba_triangle(RgbaImage& raster, std::uint32_t ca, std::uint32_t cb, std::uint32_t cc,
                             overlay::Point a, overlay::Point b, overlay::Point c) {
    const color::Rgba A = color::Rgba::from_u32(ca);
    const color::Rgba B = color::Rgba::from_u32(cb);
    const color::Rgba C = color::Rgba::from_u32(cc);
    // A single visible corner is enough to go on, as the blend fades from it towards the
    // transparent ones.
    if (A.a == 0 && B.a == 0 && C.a == 0) return;
    walk_triangle(raster.width(), raster.height(), a.first, a.second, b.first, b.second, c.first, c.second,
                  [&](std::uint32_t px, std::uint32_t py, double w0, double w1, double w2) {
                      // Channels are mixed independently, alpha included: weights 0.5, 0.5, 0 on
                      // alphas 255, 0, 0 give 127.5, stored as 128.
                      const auto mix = [&](std::uint8_t p, std::uint8_t q, std::uint8_t r) {
                          return channel(w0 * p + w1 * q + w2 * r);
                      };
                      const color::Rgba out{mix(A.r, B.r, C.r), mix(A.g, B.g, C.g), mix(A.b, B.b, C.b),
                                            mix(A.a, B.a, C.a)};
                      if (out.a != 0) raster.set_pixel(px, py, out);
                  });
}

// Caps the alpha of edge pixels at 216 and keeps lower values, so a second run changes nothing.
void feather_projected_raster_edges(RgbaImage& raster) {
    const std::uint32_t w = raster.width();
    const std::uint32_t h = raster.height();
    if (w < 2 || h < 2) return;
    // A pixel is on the edge when one of its eight neighbours is empty or
    // off the raster. Rows are taken three at a time as byte flags "this
    // column or a horizontal neighbour is empty" (off-raster columns count
    // as empty), which the compiler turns into wide operations. Lowering an
    // alpha never empties a pixel, so the flags of a row read after the row
    // above was feathered are those of the raster as it came: no snapshot of
    // the whole alpha channel is needed.
    std::vector<std::uint8_t>& bytes = raster.bytes();
    std::vector<std::uint8_t> empty(w);
    // Rolling window of three rows: the flags of row r live in slot (r + 1) % 3. At r = 1 the rows
    // above, here and below are slots 1, 2 and 0, so row 2 overwrites a slot no longer needed.
    std::vector<std::uint8_t> near_empty[3] = {std::vector<std::uint8_t>(w), std::vector<std::uint8_t>(w),
                                               std::vector<std::uint8_t>(w)};
    const auto spread = [&](std::uint32_t r, std::vector<std::uint8_t>& out) {
        const std::uint8_t* px = bytes.data() + std::size_t{r} * w * 4;
        std::uint8_t* e = empty.data();
        for (std::uint32_t c = 0; c < w; ++c) e[c] = px[c * 4 + 3] == 0;
        out[0] = 1;
        out[w - 1] = 1;
        for (std::uint32_t c = 1; c + 1 < w; ++c) out[c] = e[c - 1] | e[c] | e[c + 1];
    };
    // Row 0 must be ready before the loop, which only ever fills the row below.
    spread(0, near_empty[1]);
    for (std::uint32_t r = 0; r < h; ++r) {
        std::vector<std::uint8_t>& above = near_empty[r % 3];
        std::vector<std::uint8_t>& here = near_empty[(r + 1) % 3];
        std::vector<std::uint8_t>& below = near_empty[(r + 2) % 3];
        if (r + 1 < h) spread(r + 1, below);
        // The first and last rows have no real neighbour row on one side, so the unset or old
        // flags in that slot do not matter.
        const bool border_row = r == 0 || r + 1 == h;
        std::uint8_t* px = bytes.data() + std::size_t{r} * w * 4;
        for (std::uint32_t c = 0; c < w; ++c) {
            const std::uint8_t a = px[c * 4 + 3];
            if (a == 0) continue;
            if (border_row || above[c] | here[c] | below[c]) px[c * 4 + 3] = std::min<std::uint8_t>(a, 216);
        }
    }
}

// Returns latitude first, then normalized longitude, both in degrees, or nullopt where no position
// can be given.
std::optional<std::pair<double, double>> inverse_project(const projection::ProjectionProjector& projector, double x,
                                                         double y) noexcept {
    using P = projection::ProjectionProjector;
    using Out = std::optional<std::pair<double, double>>;
    if (!std::isfinite(x) || !std::isfinite(y)) return std::nullopt;
    const Out raw = std::visit(
        vorlant_base::Overload{
            [&](const P::Geographic& p) -> Out {
                return std::pair{std::clamp(y, -89.999, 89.999), p.central_longitude + x};
            },
            [&](const P::Robinson& p) -> Out {
                const double Y = std::abs(y) / 8614151.0;
                // The small excess allows for rounding at the pole line; min then brings Y back to
                // 1 for the lookup.
                if (Y > 1.000000001) return std::nullopt;
                const double a = projection::detail::robinson_latitude_of(std::min(Y, 1.0));
                const double X = projection::detail::robinson_point(a).x;
                if (X <= 0.0) return std::nullopt;
                // The width of a row shrinks with X. At x = X * 5406219 the offset is one radian,
                // about 57.3 degrees.
                const double dlon = x / (X * 5406219.0) * kRadToDeg;
                if (std::abs(dlon) > 180.000001) return std::nullopt;
                return std::pair{std::copysign(a, y), p.central_longitude + dlon};
            },
            [&](const P::AlbersEqualArea& p) -> Out {
                const double n = p.cone_constant;
                const double dy = p.rho0 - y;
                const double rho2 = x * x + dy * dy;
                const double rho = std::sqrt(rho2);
                if (rho2 == 0.0 || !std::isfinite(rho) || std::abs(n) < 1e-12) return std::nullopt;
                // Flipping both atan2 arguments for a negative cone constant makes theta zero at x
                // = 0 whenever dy has the sign of n.
                const double s = n < 0.0 ? -1.0 : 1.0;
                const double theta = std::atan2(s * x, s * dy);
                const double m = n * s * rho / kR;
                const double q = (p.albers_constant - m * m) / (2.0 * n);
                // q is the sine of the latitude, so beyond 1 no latitude fits and asin would give
                // NaN.
                if (std::abs(q) > 1.0) return std::nullopt;
                return std::pair{std::asin(q) * kRadToDeg, p.central_longitude + theta / n * kRadToDeg};
            },
            [&](const projection::LambertConformal& p) -> Out {
                const double n = p.cone_constant;
                const double F = p.scale_constant;
                const double dy = p.rho0 - y;
                const double rho2 = x * x + dy * dy;
                if (rho2 == 0.0 || std::abs(n) < 1e-12 || std::abs(F) < 1e-12) return std::nullopt;
                const double rho = std::sqrt(rho2);
                const double s = n < 0.0 ? -1.0 : 1.0;
                const double theta = std::atan2(s * x, s * dy);
                const double lat = 2.0 * std::atan(std::pow(kR * F / (s * rho), 1.0 / n)) - std::numbers::pi / 2.0;
                return std::pair{lat * kRadToDeg, p.central_longitude + theta / n * kRadToDeg};
            },
            [&](const P::PolarStereographic&) -> Out { return std::nullopt; },
            [&](const P::Mercator& p) -> Out {
                // Written as a negation so that a NaN scale is refused too.
                if (!(p.scale > 0.0)) return std::nullopt;
                const double sr = p.scale * kR;
                // At y = 0 this is 2 * atan(1) - pi/2 = 0, the equator.
                const double lat = 2.0 * std::atan(std::exp(y / sr)) - std::numbers::pi / 2.0;
                return std::pair{std::clamp(lat * kRadToDeg, -89.999, 89.999), p.central_longitude + x / sr * kRadToDeg};
            },
        },
        projector.value);
    // Catches non-finite results from any branch, such as pow in the Lambert case, before the
    // longitude is normalized.
    if (!raw || !std::isfinite(raw->first) || !std::isfinite(raw->second)) return std::nullopt;
    return std::pair{raw->first, projection::normalize_longitude(raw->second)};
}

}  // namespace vorlant_render::rasterize
