#include "vorlant_render/fill.hpp"

#include <algorithm>
#include <cmath>

#include "vorlant_render/rasterize.hpp"

namespace vorlant_render::render {

namespace {

using colormap::LeveledColormap;
using color::Rgba;

bool sized(std::size_t have, std::size_t ny, std::size_t nx) { return nx != 0 && have / nx == ny && have % nx == 0; }

void put(RgbaImage& raster, std::uint32_t c, std::uint32_t r, const std::optional<Rgba>& color) {
    if (color && color->a != 0) raster.set_pixel(c, r, *color);
}

// The bilinear value of C step 2: all four corners finite, else the first
// finite corner in the order (i0, j0), (i1, j0), (i0, j1), (i1, j1).
double bilinear(std::span<const double> v, std::size_t nx, std::size_t i0, std::size_t i1, std::size_t j0,
                std::size_t j1, double tx, double ty) {
    const double a = v[j0 * nx + i0];
    const double b = v[j0 * nx + i1];
    const double c = v[j1 * nx + i0];
    const double d = v[j1 * nx + i1];
    if (std::isfinite(a) && std::isfinite(b) && std::isfinite(c) && std::isfinite(d)) {
        return (1.0 - ty) * ((1.0 - tx) * a + tx * b) + ty * ((1.0 - tx) * c + tx * d);
    }
    for (double x : {a, b, c, d}) {
        if (std::isfinite(x)) return x;
    }
    return NAN;
}

// Grid coordinates of raster pixel (c, r) in plain grid space: row 0 of the
// grid at the bottom of the frame.
struct GridSpace {
    double sx;  // grid columns per raster column
    double sy;

    GridSpace(const RgbaImage& raster, std::size_t ny, std::size_t nx)
        : sx(double(std::max<std::size_t>(nx, 2) - 1) / double(std::max<std::uint32_t>(raster.width(), 2) - 1)),
          sy(double(std::max<std::size_t>(ny, 2) - 1) / double(std::max<std::uint32_t>(raster.height(), 2) - 1)) {}
};

struct Corners {
    std::size_t i0, i1, j0, j1;
    double tx, ty;
};

Corners corners(double gx, double gy, std::size_t nx, std::size_t ny) {
    const std::size_t i0 = std::min(static_cast<std::size_t>(std::floor(gx)), nx - 1);
    const std::size_t j0 = std::min(static_cast<std::size_t>(std::floor(gy)), ny - 1);
    return {i0, std::min(i0 + 1, nx - 1), j0, std::min(j0 + 1, ny - 1), gx - double(i0), gy - double(j0)};
}

}  // namespace

void fill_grid_space(RgbaImage& raster, std::span<const double> values, std::size_t ny, std::size_t nx,
                     const LeveledColormap& colormap, bool nearest) {
    if (!sized(values.size(), ny, nx) || ny == 0) return;
    const GridSpace g(raster, ny, nx);
    const std::uint32_t h = raster.height();
    for (std::uint32_t r = 0; r < h; ++r) {
        const double gy = double(h - 1 - r) * g.sy;
        for (std::uint32_t c = 0; c < raster.width(); ++c) {
            const double gx = double(c) * g.sx;
            double v;
            if (nearest) {
                const std::size_t col = std::min(static_cast<std::size_t>(std::round(gx)), nx - 1);
                const std::size_t row = std::min(static_cast<std::size_t>(std::round(gy)), ny - 1);
                v = values[row * nx + col];
            } else {
                const Corners k = corners(gx, gy, nx, ny);
                v = bilinear(values, nx, k.i0, k.i1, k.j0, k.j1, k.tx, k.ty);
            }
            put(raster, c, r, colormap.color_for_value(v));
        }
    }
}

void fill_grid_space_rgba(RgbaImage& raster, std::span<const std::uint32_t> colors, std::size_t ny, std::size_t nx) {
    if (!sized(colors.size(), ny, nx) || ny == 0) return;
    const GridSpace g(raster, ny, nx);
    const std::uint32_t h = raster.height();
    const auto channel = [](double v) { return std::clamp(std::round(v), 0.0, 255.0); };
    for (std::uint32_t r = 0; r < h; ++r) {
        const double gy = double(h - 1 - r) * g.sy;
        for (std::uint32_t c = 0; c < raster.width(); ++c) {
            const Corners k = corners(double(c) * g.sx, gy, nx, ny);
            const double tx = std::clamp(k.tx, 0.0, 1.0);
            const double ty = std::clamp(k.ty, 0.0, 1.0);
            const Rgba p00 = Rgba::from_u32(colors[k.j0 * nx + k.i0]);
            const Rgba p10 = Rgba::from_u32(colors[k.j0 * nx + k.i1]);
            const Rgba p01 = Rgba::from_u32(colors[k.j1 * nx + k.i0]);
            const Rgba p11 = Rgba::from_u32(colors[k.j1 * nx + k.i1]);
            if (p00.a == 0 && p10.a == 0 && p01.a == 0 && p11.a == 0) continue;
            const auto mix = [&](std::uint8_t a, std::uint8_t b, std::uint8_t cc, std::uint8_t d) {
                const double lower = channel(a + (double(b) - a) * tx);
                const double upper = channel(cc + (double(d) - cc) * tx);
                return static_cast<std::uint8_t>(channel(lower + (upper - lower) * ty));
            };
            const Rgba out{mix(p00.r, p10.r, p01.r, p11.r), mix(p00.g, p10.g, p01.g, p11.g),
                           mix(p00.b, p10.b, p01.b, p11.b), mix(p00.a, p10.a, p01.a, p11.a)};
            if (out.a != 0) raster.set_pixel(c, r, out);
        }
    }
}

namespace {

// Whether a pixel centre lies within the cell's extent widened by the
// triangles' margin (rasterize_triangle): when none does, neither triangle
// can colour a pixel, and the cell is passed over. On a map of a 3 km grid
// most cells are smaller than a pixel and hold no centre.
bool cell_may_hold_pixel_centre(overlay::Point a, overlay::Point b, overlay::Point c, overlay::Point d) {
    constexpr double kMargin = 0.01;
    const double xmin = std::min(std::min(a.first, b.first), std::min(c.first, d.first));
    const double xmax = std::max(std::max(a.first, b.first), std::max(c.first, d.first));
    const double ymin = std::min(std::min(a.second, b.second), std::min(c.second, d.second));
    const double ymax = std::max(std::max(a.second, b.second), std::max(c.second, d.second));
    // A pixel centre c + 0.5 (c ≥ 0) in [min − m, max + m] exists when
    // ⌊max − 0.5 + m⌋ is at least 0 and at least min − 0.5 − m. Positions lie
    // inside the frame, so the truncation of a non-negative value is its floor.
    const auto has_centre = [](double lo, double hi) {
        const double last = hi - 0.5 + kMargin;
        if (!(last >= 0.0)) return false;
        const double top = static_cast<double>(static_cast<std::int64_t>(std::min(last, 1e15)));
        return top >= lo - 0.5 - kMargin;
    };
    return has_centre(xmin, xmax) && has_centre(ymin, ymax);
}

// Calls visit(k00, k10, k11, k01) for every cell whose four corner positions
// exist and whose extent may hold a pixel centre, row by row.
template <class Visit>
void walk_cells(std::size_t ny, std::size_t nx, const PixelPositions& positions, Visit&& visit) {
    for (std::size_t j = 0; j + 1 < ny; ++j) {
        for (std::size_t i = 0; i + 1 < nx; ++i) {
            const std::size_t k00 = j * nx + i;
            const std::size_t k10 = k00 + 1;
            const std::size_t k11 = k10 + nx;
            const std::size_t k01 = k00 + nx;
            if (!positions[k00] || !positions[k10] || !positions[k11] || !positions[k01]) continue;
            if (!cell_may_hold_pixel_centre(*positions[k00], *positions[k10], *positions[k11], *positions[k01])) continue;
            visit(k00, k10, k11, k01);
        }
    }
}

}  // namespace

void fill_projected_triangles(RgbaImage& raster, std::span<const double> values, std::size_t ny, std::size_t nx,
                              const LeveledColormap& colormap, const PixelPositions& positions) {
    if (nx < 2 || ny < 2 || !sized(values.size(), ny, nx) || positions.size() != values.size()) return;
    const auto vertex = [&](std::size_t k) {
        return rasterize::RasterVertex{positions[k]->first, positions[k]->second, values[k]};
    };
    walk_cells(ny, nx, positions, [&](std::size_t a, std::size_t b, std::size_t c, std::size_t d) {
        rasterize::rasterize_triangle(raster, colormap, vertex(a), vertex(b), vertex(c));
        rasterize::rasterize_triangle(raster, colormap, vertex(a), vertex(c), vertex(d));
    });
    rasterize::feather_projected_raster_edges(raster);
}

void fill_projected_rgba_triangles(RgbaImage& raster, std::span<const std::uint32_t> colors, std::size_t ny,
                                   std::size_t nx, const PixelPositions& positions) {
    if (nx < 2 || ny < 2 || !sized(colors.size(), ny, nx) || positions.size() != colors.size()) return;
    walk_cells(ny, nx, positions, [&](std::size_t a, std::size_t b, std::size_t c, std::size_t d) {
        rasterize::rasterize_rgba_triangle(raster, colors[a], colors[b], colors[c], *positions[a], *positions[b],
                                           *positions[c]);
        rasterize::rasterize_rgba_triangle(raster, colors[a], colors[c], colors[d], *positions[a], *positions[c],
                                           *positions[d]);
    });
    rasterize::feather_projected_raster_edges(raster);
}

bool is_regular_latlon_lattice(std::span<const double> lat, std::span<const double> lon, std::size_t ny,
                               std::size_t nx) noexcept {
    // Coordinates arrive as single-precision degrees: 1e-4° is a few units in
    // their last place at 360° and far below any real grid's rotation.
    constexpr double kTolerance = 1e-4;
    if (!sized(lat.size(), ny, nx) || lon.size() != lat.size()) return false;
    const auto same_lon = [](double a, double b) {
        double d = std::fmod(std::abs(a - b), 360.0);
        if (d > 180.0) d = 360.0 - d;
        return d <= kTolerance;
    };
    for (std::size_t j = 0; j < ny; ++j) {
        const double row_lat = lat[j * nx];
        for (std::size_t i = 0; i < nx; ++i) {
            const std::size_t k = j * nx + i;
            if (!(std::abs(lat[k] - row_lat) <= kTolerance) || !same_lon(lon[k], lon[i])) return false;
        }
    }
    return true;
}

void fill_inverse_raster(RgbaImage& raster, std::span<const double> values, std::size_t ny, std::size_t nx,
                         const overlay::InverseProjectedGrid& grid, const std::array<double, 4>& extent,
                         const LeveledColormap& colormap, bool nearest) {
    if (nx < 2 || ny < 2 || !sized(values.size(), ny, nx) || grid.lat.size() != values.size() ||
        grid.lon.size() != values.size()) {
        return;
    }
    const double lat0 = grid.lat[0];
    const double lon0 = grid.lon[0];
    const double dlat = (grid.lat[(ny - 1) * nx] - lat0) / double(ny - 1);
    double dlon = grid.lon[1] - lon0;
    if (dlon > 180.0) dlon -= 360.0;
    else if (dlon < -180.0) dlon += 360.0;
    if (!std::isfinite(dlat) || !(std::abs(dlat) >= 1e-9) || !(std::abs(dlon) >= 1e-9)) return;

    // A grid closes the circle when nx steps make 360° (the last column is
    // the one before the first) or when nx − 1 steps do (the last column
    // repeats the first: its period is nx − 1, so that western longitudes
    // find their own column). Half a step tells the two apart.
    const double step = std::abs(dlon);
    const double tol = std::max(0.5 * step, 1e-6);
    std::size_t period = 0;
    if (std::abs(step * double(nx - 1) - 360.0) <= tol) period = nx - 1;
    else if (std::abs(step * double(nx) - 360.0) <= tol) period = nx;
    const double centre_lon = lon0 + dlon * double(nx - 1) / 2.0;

    const std::uint32_t w = raster.width();
    const std::uint32_t h = raster.height();
    const auto [xmin, xmax, ymin, ymax] = extent;
    const double fw = double(std::max<std::uint32_t>(w, 2) - 1);
    const double fh = double(std::max<std::uint32_t>(h, 2) - 1);
    // Each pixel is sampled at its centre, frame-local (c + 0.5, r + 0.5):
    // where the triangle fill samples and where lines and markers put the
    // same projected point. Sampling at (c, r) put the field half a pixel
    // off every other layer.
    for (std::uint32_t r = 0; r < h; ++r) {
        const double y = ymax - (ymax - ymin) * (double(r) + 0.5) / fh;
        for (std::uint32_t c = 0; c < w; ++c) {
            const double x = xmin + (xmax - xmin) * (double(c) + 0.5) / fw;
            const auto ll = rasterize::inverse_project(grid.projector, x, y);
            if (!ll) continue;
            const auto [lat, lon_in] = *ll;
            if (grid.geographic_clip && !grid.geographic_clip->contains(lat, lon_in)) continue;
            const double fy = (lat - lat0) / dlat;
            if (!(fy >= 0.0 && fy <= double(ny - 1))) continue;
            double fx;
            if (period != 0) {
                fx = std::fmod((lon_in - lon0) / dlon, double(period));
                if (fx < 0.0) fx += double(period);
                if (fx >= double(period)) fx = 0.0;
            } else {
                double lon = lon_in == 180.0 ? -180.0 : lon_in;
                while (lon - centre_lon > 180.0) lon -= 360.0;
                while (lon - centre_lon < -180.0) lon += 360.0;
                fx = (lon - lon0) / dlon;
                if (!(fx >= 0.0 && fx <= double(nx - 1))) continue;
            }
            double v;
            if (nearest) {
                std::size_t col = std::min(static_cast<std::size_t>(std::round(fx)), nx - 1);
                if (period != 0) col %= period;
                const std::size_t row = std::min(static_cast<std::size_t>(std::round(fy)), ny - 1);
                v = values[row * nx + col];
            } else {
                const std::size_t i0 = std::min(static_cast<std::size_t>(std::floor(fx)), nx - 1);
                const std::size_t i1 = period != 0 ? (i0 + 1) % period : std::min(i0 + 1, nx - 1);
                const std::size_t j0 = static_cast<std::size_t>(std::floor(fy));
                const std::size_t j1 = std::min(j0 + 1, ny - 1);
                v = bilinear(values, nx, i0, i1, j0, j1, fx - double(i0), fy - double(j0));
            }
            put(raster, c, r, colormap.color_for_value(v));
        }
    }
}

void fill_base_field(RgbaImage& raster, std::span<const double> values, std::size_t ny, std::size_t nx,
                     const RenderOpts& plan, const PixelPositions* positions) {
    const auto rgba_path = [&](std::span<const std::uint32_t> colors) {
        if (positions) fill_projected_rgba_triangles(raster, colors, ny, nx, *positions);
        else fill_grid_space_rgba(raster, colors, ny, nx);
    };
    if (plan.inverse_grid && plan.projected_extent) {
        if (plan.rgba_colors) return rgba_path(*plan.rgba_colors);
        // A rotated or otherwise curvilinear grid cannot be indexed by
        // latitude and longitude steps: its projected cells are drawn
        // instead, and without them nothing (rather than a misplaced field).
        if (is_regular_latlon_lattice(plan.inverse_grid->lat, plan.inverse_grid->lon, ny, nx)) {
            return fill_inverse_raster(raster, values, ny, nx, *plan.inverse_grid, *plan.projected_extent,
                                       plan.colormap, plan.nearest_sampling);
        }
        if (positions) fill_projected_triangles(raster, values, ny, nx, plan.colormap, *positions);
        return;
    }
    if (plan.rgba_colors) return rgba_path(*plan.rgba_colors);
    if (positions) return fill_projected_triangles(raster, values, ny, nx, plan.colormap, *positions);
    fill_grid_space(raster, values, ny, nx, plan.colormap, plan.nearest_sampling);
}

void composite_field_raster(RgbaImage& canvas, const MapFrame& frame, const RgbaImage& raster,
                            const RgbaImage* local_mask) {
    const std::uint8_t* src = raster.bytes().data();
    for (std::uint32_t r = 0; r < raster.height(); ++r) {
        const std::uint64_t cy = std::uint64_t{frame.y} + r;
        if (cy >= canvas.height()) break;
        for (std::uint32_t c = 0; c < raster.width(); ++c) {
            const std::uint64_t cx = std::uint64_t{frame.x} + c;
            if (cx >= canvas.width()) break;
            const std::uint8_t* p = src + (std::size_t{r} * raster.width() + c) * 4;
            const std::uint8_t a = p[3];
            if (a == 0) continue;
            if (local_mask && (c >= local_mask->width() || r >= local_mask->height() || local_mask->pixel(c, r).a == 0)) {
                continue;
            }
            const auto x = static_cast<std::uint32_t>(cx);
            const auto y = static_cast<std::uint32_t>(cy);
            if (a == 255) {
                canvas.set_pixel(x, y, {p[0], p[1], p[2], 255});
                continue;
            }
            const Rgba dst = canvas.pixel(x, y);
            const double t = double(a) / 255.0;
            const auto mix = [t](std::uint8_t s, std::uint8_t d) {
                return static_cast<std::uint8_t>(std::min(std::round(double(s) * t + double(d) * (1.0 - t)), 255.0));
            };
            canvas.set_pixel(x, y, {mix(p[0], dst.r), mix(p[1], dst.g), mix(p[2], dst.b), 255});
        }
    }
}

bool mask_contains_local_pixel(const RgbaImage& mask, double x, double y) noexcept {
    if (!std::isfinite(x) || !std::isfinite(y)) return false;
    const double rx = std::round(x);
    const double ry = std::round(y);
    if (rx < 0.0 || ry < 0.0 || rx >= double(mask.width()) || ry >= double(mask.height())) return false;
    return mask.pixel(static_cast<std::uint32_t>(rx), static_cast<std::uint32_t>(ry)).a != 0;
}

}  // namespace vorlant_render::render
