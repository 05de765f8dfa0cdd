#pragma once
// A grid the renderer finds geographic points on, instead of being handed
// the latitude and longitude of each of its points: a satellite's fixed grid
// of tens of millions of scan angles, of which a map frame shows a few
// million pixels. The base fill takes every pixel back through the map
// projection to the grid and draws what the forward drawing of the grid's
// cells (two straight-edged triangles per cell between the projected
// points) draws there.

#include <cstddef>
#include <optional>
#include <utility>

#include "vorlant_render/color.hpp"

namespace vorlant_render::request {

// Where a geographic point lies on a grid: its fractional column and row
// (whole numbers at the grid points). `reach` is how many cells away from
// there the straight-edged cells of a forward drawing may still put the
// point (the curvature of the grid's navigation within a cell, which grows
// at a satellite's limb), at least 0; beyond it no cell covers the point.
struct GridLocation {
    double column = 0;
    double row = 0;
    double reach = 0;
};

class LocatedGrid {
public:
    virtual ~LocatedGrid() = default;

    // Columns and rows of the grid (at least 2 each to be drawn).
    [[nodiscard]] virtual std::size_t nx() const noexcept = 0;
    [[nodiscard]] virtual std::size_t ny() const noexcept = 0;

    // Where the point (degrees) lies; none where no cell of the grid can be
    // drawn over it (a satellite's far side).
    [[nodiscard]] virtual std::optional<GridLocation> locate(double lat, double lon) const noexcept = 0;

    // The latitude and longitude of grid point (column, row) exactly as a
    // latitude/longitude grid of the same points would hold them; none where
    // the point has none (off the earth). The points with none lie outside
    // one convex region of the grid (a satellite's disk).
    [[nodiscard]] virtual std::optional<std::pair<float, float>> point(std::size_t column,
                                                                       std::size_t row) const noexcept = 0;

    // Whether the grid's points carry colours (drawn instead of the field's
    // values and colour scale), and the colour of one point.
    [[nodiscard]] virtual bool colored() const noexcept { return false; }
    [[nodiscard]] virtual color::Rgba color(std::size_t /*column*/, std::size_t /*row*/) const noexcept { return {}; }
};

}  // namespace vorlant_render::request
