#pragma once
// The cells of a projected grid that a map draws: those whose four corners
// have pixel positions inside the frame, which the walks over positions
// visit, and the cells across the frame's edge, which they pass over. The
// field fill and the contour lines both draw exactly these cells, so that a
// line runs wherever the field is coloured: to the frame's edges on a coarse
// grid and across the seam of a map round the pole.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "vorlant_render/color.hpp"
#include "vorlant_render/colormap.hpp"
#include "vorlant_render/image.hpp"
#include "vorlant_render/map_frame.hpp"

namespace vorlant_render::render {

// A cell of a projected grid that the walk over pixel positions does not
// draw: the grid indices of its corners a, b, c, d (in the order (i, j),
// (i + 1, j), (i + 1, j + 1), (i, j + 1)) and their frame-local pixels.
struct FrameEdgeCell {
    std::size_t ka = 0, kb = 0, kc = 0, kd = 0;
    overlay::Point a, b, c, d;
};

// The cells of a projected grid (x, y in `extent`, on a w × h raster) that
// colour a pixel of the frame although a corner has no pixel position (it
// lies outside the frame): on a coarse grid whole bands along the frame's
// edges, or the whole frame when a cell is larger than the frame. With
// `closes_rows` each row's closing cell, from its last column back to its
// first, counts too, wherever it lies. Kept in the grid's row order (a row's
// closing cell after its other cells) are the cells whose corners are all
// finite and within 10^7 pixels, whose extent holds a pixel centre of the
// raster, and that turn the way most cells over the frame turn (a cell folded
// over a seam of the map, such as one from 179.5 to -179.5 degrees on a plate
// carrée map, turns the other way and is left out). fill_base_field draws
// them after the cells of the positions; the contour lines cut them as they
// cut the cells of the positions.
[[nodiscard]] std::vector<FrameEdgeCell> frame_edge_cells(std::span<const double> x, std::span<const double> y,
                                                          std::size_t nx, std::size_t ny,
                                                          const std::array<double, 4>& extent, std::uint32_t w,
                                                          std::uint32_t h, bool closes_rows = false);

// The rule frame_edge_cells judges a cell by, for drawings that find the
// cells another way (corners a, b, c, d as in FrameEdgeCell). The sign of the
// turn of a cell's diagonals on the raster; whether a corner is usable
// (finite and within 10^7 pixels); the sign of a cell's turn when it may be
// drawn across the frame's edge of a w × h raster, 0 where it never is (a
// corner not usable, an extent holding no pixel centre, no turn). The grid's
// prevailing turn is that of the cells the walk draws whose first column is a
// multiple of kTurnSampleStride (their turns summed in `walked`), or, where
// those sum to 0, that of the cells kept (`candidates`); 0 keeps every cell.
[[nodiscard]] int cell_turn(const overlay::Point& a, const overlay::Point& b, const overlay::Point& c,
                            const overlay::Point& d) noexcept;
[[nodiscard]] bool usable_edge_corner(const overlay::Point& p) noexcept;
[[nodiscard]] int frame_edge_cell_turn(const overlay::Point& a, const overlay::Point& b, const overlay::Point& c,
                                       const overlay::Point& d, std::uint32_t w, std::uint32_t h) noexcept;
inline constexpr std::size_t kTurnSampleStride = 7;
[[nodiscard]] int prevailing_turn(std::int64_t walked, std::int64_t candidates) noexcept;

// Draws the cells across the frame's edge as fill_base_field draws them
// after the walked cells: in order, values or colours read at the cells'
// corner indices.
void shade_frame_edge_cells(RgbaImage& raster, std::span<const float> values, std::span<const FrameEdgeCell> cells,
                            const colormap::LeveledColormap& colormap);
void shade_frame_edge_cells(RgbaImage& raster, std::span<const color::Rgba> colors,
                            std::span<const FrameEdgeCell> cells);

// The cells across the frame's edge of a grid drawn from shared positions
// (cached_projected_pixel_positions): frame_edge_cells of the grid's
// projected coordinates, found once per positions object (known by its
// identity) and row closing, and shared read-only by the fill and the
// contour lines of every map drawn from them. A few are kept. `x` and `y`
// are the coordinates the positions were made from, in `extent`, on a w × h
// frame.
[[nodiscard]] std::shared_ptr<const std::vector<FrameEdgeCell>> shared_frame_edge_cells(
    const std::shared_ptr<const PixelPositions>& positions, std::span<const double> x, std::span<const double> y,
    std::size_t nx, std::size_t ny, const std::array<double, 4>& extent, std::uint32_t w, std::uint32_t h,
    bool closes_rows);

}  // namespace vorlant_render::render
