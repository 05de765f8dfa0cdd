#pragma once
// Rasterising projected grid cells into the field raster, the frame-sized
// transparent image a base field is drawn into before it is composited onto
// the canvas. A pixel is inside a triangle when its centre is (barycentric
// weights not below −1e-6); later triangles overwrite earlier ones.

#include <cstdint>
#include <optional>
#include <utility>

#include "vorlant_render/colormap.hpp"
#include "vorlant_render/image.hpp"
#include "vorlant_render/overlay.hpp"
#include "vorlant_render/projection.hpp"

namespace vorlant_render::rasterize {

// A frame-local vertex and the field value it carries.
struct RasterVertex {
    double x = 0;
    double y = 0;
    double value = 0;
};

// Colours the pixels inside the triangle with the colour map's colour of the
// interpolated value. A non-finite vertex value skips the triangle; values
// the colour map does not draw (NaN, masked, transparent) leave pixels as
// they are.
void rasterize_triangle(RgbaImage& raster, const colormap::LeveledColormap& colormap, const RasterVertex& a,
                        const RasterVertex& b, const RasterVertex& c);

// Interpolates three RGBA colours (red in the lowest byte) over the
// triangle; an interpolated alpha of 0 leaves the pixel as it is.
void rasterize_rgba_triangle(RgbaImage& raster, std::uint32_t ca, std::uint32_t cb, std::uint32_t cc,
                             overlay::Point a, overlay::Point b, overlay::Point c);

// Softens the outer edge of a projected fill: every drawn pixel with an
// undrawn or off-raster neighbour (of eight) gets alpha at most 216. Rasters
// narrower or lower than 2 pixels are left alone.
void feather_projected_raster_edges(RgbaImage& raster);

// Latitude and longitude (degrees, longitude in (−180, 180]) of a projected
// point; none where the projection has no inverse there. Polar stereographic
// maps have no inverse here at all.
[[nodiscard]] std::optional<std::pair<double, double>> inverse_project(const projection::ProjectionProjector& projector,
                                                                       double x, double y) noexcept;

}  // namespace vorlant_render::rasterize
