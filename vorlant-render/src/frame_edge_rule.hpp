#pragma once
// How the cells across the frame's edge are found and drawn, for the fills
// that find them another way than frame_edge_cells (the located fill) but
// must keep the same ones (corners a, b, c, d as in FrameEdgeCell).

#include <cstddef>
#include <cstdint>
#include <span>

#include "vorlant_render/frame_cells.hpp"

namespace vorlant_render::render {

// Whether a corner is usable: finite and within 10^7 pixels of the frame.
[[nodiscard]] bool usable_edge_corner(const overlay::Point& p) noexcept;
// The sign of a cell's turn when it may be drawn across the frame's edge of
// a w × h raster, 0 where it never is (a corner not usable, an extent
// holding no pixel centre, no turn).
[[nodiscard]] int frame_edge_cell_turn(const overlay::Point& a, const overlay::Point& b, const overlay::Point& c,
                                       const overlay::Point& d, std::uint32_t w, std::uint32_t h) noexcept;
// The cells the walk draws whose turns are the map's sample for
// prevailing_turn: those whose first column is a multiple of this. A
// seventh of the cells: the located fill works out their corners' positions
// for the sample alone.
inline constexpr std::size_t kTurnSampleStride = 7;

// Draws the cells across the frame's edge as fill_base_field draws them
// after the walked cells: in order, values or colours read at the cells'
// corner indices.
void shade_frame_edge_cells(RgbaImage& raster, std::span<const float> values, std::span<const FrameEdgeCell> cells,
                            const colormap::LeveledColormap& colormap);
void shade_frame_edge_cells(RgbaImage& raster, std::span<const color::Rgba> colors,
                            std::span<const FrameEdgeCell> cells);

}  // namespace vorlant_render::render
