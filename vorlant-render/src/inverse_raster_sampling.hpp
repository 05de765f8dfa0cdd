#pragma once
// Where each pixel of an inverse raster samples its grid: the pixel's centre
// taken back through the map projection to a latitude and longitude, then
// to a fractional grid column and row. Shared by the fill that samples as it
// draws and by the tables that keep the samples of a grid and frame.

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "vorlant_render/overlay.hpp"
#include "vorlant_render/rasterize.hpp"

namespace vorlant_render::render::detail {

struct InverseRasterSampler {
    const overlay::InverseProjectedGrid* grid = nullptr;
    std::size_t nx = 0;
    std::size_t ny = 0;
    double lat0 = 0;
    double lon0 = 0;
    double dlat = 0;
    double dlon = 0;
    // Columns after which a grid that closes the circle repeats, else 0.
    std::size_t period = 0;
    double centre_lon = 0;
    std::array<double, 4> extent{};
    double fw = 0;
    double fh = 0;

    // None for a grid too small or degenerate to step through (the fill then
    // draws nothing). Reads of the grid's coordinates only the first
    // latitude of its first and last rows and its first two longitudes.
    [[nodiscard]] static std::optional<InverseRasterSampler> of(const overlay::InverseProjectedGrid& grid,
                                                                std::size_t ny, std::size_t nx,
                                                                const std::array<double, 4>& extent, std::uint32_t w,
                                                                std::uint32_t h) noexcept {
        if (nx < 2 || ny < 2 || grid.lat.size() != nx * ny || grid.lon.size() != nx * ny) return std::nullopt;
        InverseRasterSampler s;
        s.grid = &grid;
        s.nx = nx;
        s.ny = ny;
        s.lat0 = grid.lat[0];
        s.lon0 = grid.lon[0];
        s.dlat = (grid.lat[(ny - 1) * nx] - s.lat0) / double(ny - 1);
        s.dlon = grid.lon[1] - s.lon0;
        if (s.dlon > 180.0) s.dlon -= 360.0;
        else if (s.dlon < -180.0) s.dlon += 360.0;
        if (!std::isfinite(s.dlat) || !(std::abs(s.dlat) >= 1e-9) || !(std::abs(s.dlon) >= 1e-9)) return std::nullopt;
        // A grid closes the circle when nx steps make 360° (the last column
        // is the one before the first) or when nx − 1 steps do (the last
        // column repeats the first: its period is nx − 1, so that western
        // longitudes find their own column). Half a step tells the two apart.
        const double step = std::abs(s.dlon);
        const double tol = std::max(0.5 * step, 1e-6);
        if (std::abs(step * double(nx - 1) - 360.0) <= tol) s.period = nx - 1;
        else if (std::abs(step * double(nx) - 360.0) <= tol) s.period = nx;
        s.centre_lon = s.lon0 + s.dlon * double(nx - 1) / 2.0;
        s.extent = extent;
        s.fw = double(std::max<std::uint32_t>(w, 2) - 1);
        s.fh = double(std::max<std::uint32_t>(h, 2) - 1);
        return s;
    }

    // Where pixel (c, r) lands on the globe: its latitude and longitude,
    // false where it takes no sample (no inverse there, outside the clip).
    // Each pixel is sampled at its centre, frame-local (c + 0.5, r + 0.5):
    // where the triangle fill samples and where lines and markers put the
    // same projected point. Sampling at (c, r) put the field half a pixel
    // off every other layer. Only the projection, the clip, the extent and
    // the raster size take part: the grids of a domain share it.
    [[nodiscard]] bool locate(std::uint32_t c, std::uint32_t r, double& lat_out, double& lon_out) const noexcept {
        const auto [xmin, xmax, ymin, ymax] = extent;
        const double y = ymax - (ymax - ymin) * (double(r) + 0.5) / fh;
        const double x = xmin + (xmax - xmin) * (double(c) + 0.5) / fw;
        const auto ll = rasterize::inverse_project(grid->projector, x, y);
        if (!ll) return false;
        const auto [lat, lon] = *ll;
        if (grid->geographic_clip && !grid->geographic_clip->contains(lat, lon)) return false;
        lat_out = lat;
        lon_out = lon;
        return true;
    }

    // The grid column and row of a point `locate` gave, false off the grid.
    [[nodiscard]] bool position(double lat, double lon_in, double& fx_out, double& fy_out) const noexcept {
        const double fy = (lat - lat0) / dlat;
        if (!(fy >= 0.0 && fy <= double(ny - 1))) return false;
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
            if (!(fx >= 0.0 && fx <= double(nx - 1))) return false;
        }
        fx_out = fx;
        fy_out = fy;
        return true;
    }

    // The grid column and row pixel (c, r) samples: `locate`, then
    // `position`.
    [[nodiscard]] bool sample(std::uint32_t c, std::uint32_t r, double& fx_out, double& fy_out) const noexcept {
        double lat = 0;
        double lon = 0;
        return locate(c, r, lat, lon) && position(lat, lon, fx_out, fy_out);
    }

    // The four corners and the weights of the bilinear sample at column fx
    // and row fy (as `sample` gives them): i0 = min(floor(fx), nx − 1),
    // j0 = floor(fy), tx = fx − i0, ty = fy − j0; the right corners are
    // column i0 + 1, column 0 where a wrapping grid's period ends there, or
    // i0 itself on the last column of one that does not wrap; the upper ones
    // row j0 + 1, or j0 on the last row. fx and fy are never negative, so
    // the conversions truncate as floor rounds.
    struct Corners {
        std::size_t k00;    // j0 · nx + i0
        bool right_edge;    // the right corners are not column i0 + 1
        bool last_row;      // the upper corners are on row j0
        double tx;
        double ty;
    };
    [[nodiscard]] Corners corners(double fx, double fy) const noexcept {
        const std::size_t i0 = std::min(static_cast<std::size_t>(fx), nx - 1);
        const std::size_t j0 = static_cast<std::size_t>(fy);
        return {j0 * nx + i0, period != 0 ? i0 + 1 == period : i0 + 1 >= nx, j0 + 1 >= ny, fx - double(i0),
                fy - double(j0)};
    }
};

}  // namespace vorlant_render::render::detail
