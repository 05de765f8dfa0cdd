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

// Which of the cells that meet a map's frame are kept: the one rule of the
// cells across the frame's edge that the map draws (frame_edge_cells) and of
// the cut of a grid to the part its frame needs (vorlant_products'
// frame_cells_in_extent), so that the cut keeps what the map draws. A cell
// folded over a seam of the map (across the meridian opposite a cone's or a
// plate carrée map's centre) spans the whole plane and meets every frame
// turning the other way from the grid's cells on the frame: it is left out.
// The grid's turn is the sign of `sampled`, the turns of a sample of its
// cells on the frame summed, or, where they sum to 0 (a frame inside one
// cell), of `candidates`, the turns of the cells that meet the frame; 0
// keeps every cell. A cell is kept when it meets the frame (`turn`, the sign
// of cell_turn, 0 where it does not meet it) turning the grid's way. Each
// layer samples what it has: the map every seventh column of the cells it
// draws, the cut every cell with a corner inside the extent.
[[nodiscard]] int prevailing_turn(std::int64_t sampled, std::int64_t candidates) noexcept;
[[nodiscard]] bool keeps_frame_cell(int turn, int prevailing) noexcept;
// The sign of the turn from diagonal a-c to diagonal b-d of a cell of
// corners a, b, c, d (as in FrameEdgeCell), on the raster or the map's plane.
[[nodiscard]] int cell_turn(const overlay::Point& a, const overlay::Point& b, const overlay::Point& c,
                            const overlay::Point& d) noexcept;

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
