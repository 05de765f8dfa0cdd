#pragma once
// A base field drawn as filled contour polygons in projected coordinates
// rather than as a rasterised fill: the contour engine runs on the field's
// projected grid with bins from the request's colour scale, every band
// polygon is coloured from the scale's leveled colour map, and every isoline
// segment becomes a two-point projected polyline. Pure apart from the clock.

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "vorlant_base/result.hpp"
#include "vorlant_contour/geometry.hpp"
#include "vorlant_render/colormap.hpp"
#include "vorlant_render/error.hpp"
#include "vorlant_render/overlay.hpp"
#include "vorlant_render/request.hpp"

namespace vorlant_render::contour_fill {

struct ProjectedContourGeometry {
    std::vector<overlay::ProjectedPolygon> fills;      // polygon kind 3
    std::vector<overlay::ProjectedPolyline> isolines;  // two points each, line kind 5
    // The bands' colour map: one bin per band between the scale's levels,
    // in the band's colour, and the scale's mask. A request drawing the
    // bands sets it as its fill colour map, so that its colour bar shows the
    // bands' colours.
    std::shared_ptr<const colormap::LeveledColormap> colormap;
};

// Whole milliseconds of each stage; the isoline stages are 0 without levels.
struct ProjectedContourGeometryTiming {
    std::uint64_t grid_ms = 0;
    std::uint64_t field_ms = 0;
    std::uint64_t fill_topology_ms = 0;
    std::uint64_t fill_polygons_ms = 0;
    std::uint64_t isolines_ms = 0;
    std::uint64_t isoline_polylines_ms = 0;
    std::uint64_t total_ms = 0;
};

// With the domain's closes_rows each row is closed: the cells from its last
// column back to its first are contoured too. The band polygons and isoline
// segments of the cells across a seam of the map (seam_cells) are left out. Errors in the order they are tested:
// the x array, then the y array not holding nx·ny values
// (LayerShapeMismatch "projected_contour_fill_x" / "_y"); then the engine's
// own checks (grid shape, non-finite projected point, value count, bins,
// isoline levels) as ContourTopology with the engine's message.
[[nodiscard]] vorlant_base::Result<std::pair<ProjectedContourGeometry, ProjectedContourGeometryTiming>,
                                   error::VorlantRenderError>
build_projected_contour_geometry_profile(const request::Field2D& field, const request::ProjectedDomain& domain,
                                         const request::ColorScale& scale, std::span<const double> isoline_levels,
                                         request::Color isoline_color, std::uint32_t isoline_width);

// Per cell of an nx × ny projected grid (cell (i, j) at j·(nx − 1) + i,
// corners as the contour engine takes them): 1 for a cell across a seam of
// the map, whose side along the row is more than kSeamSpanFactor times as
// long as the row's median cell side. Along a row of a latitude/longitude
// grid every cell has the same size on the map but the one whose corners
// lie on both sides of the meridian opposite the map's centre: from one end
// of a plate carrée, Robinson or Mercator map to the other, or across the
// gap of a cone (Lambert, Albers). A cell with a coordinate that is not
// finite is never across. Empty for a grid smaller than 2 × 2 or
// coordinates too short for it.
inline constexpr double kSeamSpanFactor = 4.0;
[[nodiscard]] std::vector<char> seam_cells(std::span<const double> xs, std::span<const double> ys, std::size_t nx,
                                           std::size_t ny);

// The ring's points whose two coordinates are finite, in ring order.
[[nodiscard]] overlay::PointBuffer ring_to_points(std::span<const vorlant_contour::geometry::Point2> ring);

}  // namespace vorlant_render::contour_fill
