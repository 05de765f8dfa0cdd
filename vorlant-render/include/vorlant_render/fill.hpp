#pragma once
// The base field of a map, drawn into the field raster and composited onto
// the canvas, and projected polygon fills drawn straight onto the canvas.
//
// The base field takes one of three geometries: plain grid space (the grid
// fills the frame, row 0 at the bottom), projected triangles (two per cell
// of projected corners) or an inverse raster (every frame pixel taken back
// through the map projection to a latitude and longitude and looked up in a
// regular latitude/longitude grid). Nothing here reports an error:
// mismatched sizes, degenerate geometry and non-finite values leave pixels
// empty.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "vorlant_render/image.hpp"
#include "vorlant_render/map_frame.hpp"
#include "vorlant_render/plan.hpp"

namespace vorlant_render::render {

// Draws the base field into `raster` (frame-sized, transparent). The path:
// a dense field (the plan's `dense_field`, without inverse grid) is drawn
// from its projected coordinates; an inverse grid with a projected extent samples it by inverse raster, unless
// RGBA colours are drawn instead or the grid's points are not a regular
// latitude/longitude lattice (rows of one latitude, columns of one
// longitude), in which case the projected triangles of `positions` are drawn;
// otherwise projected triangles when positions are given, else plain grid
// space. RGBA colours replace the colour map wherever they are present. The
// projected paths also draw the cells across the frame's edge
// (frame_edge_cells of the plan's projected grid or dense field) before the
// raster's edges are feathered.
void fill_base_field(RgbaImage& raster, std::span<const double> values, std::size_t ny, std::size_t nx,
                     const RenderOpts& plan, const PixelPositions* positions);
// The same with shared positions: the scalar triangles replay the visit
// table of the positions (see cached_fill_visit_table). Where the plan holds
// `field_values`, the scalar fill reads them instead of `values`.
void fill_base_field(RgbaImage& raster, std::span<const double> values, std::size_t ny, std::size_t nx,
                     const RenderOpts& plan, const std::shared_ptr<const PixelPositions>& positions);

// The grid-space fills on their own (plain grid mapping, bilinear unless
// `nearest`).
void fill_grid_space(RgbaImage& raster, std::span<const double> values, std::size_t ny, std::size_t nx,
                     const colormap::LeveledColormap& colormap, bool nearest);
void fill_grid_space_rgba(RgbaImage& raster, std::span<const std::uint32_t> colors, std::size_t ny, std::size_t nx);

// Two triangles per cell whose four corner positions exist, walked row by
// row, then feathered. Scalar values, or RGBA colours when `colors` is given.
void fill_projected_triangles(RgbaImage& raster, std::span<const double> values, std::size_t ny, std::size_t nx,
                              const colormap::LeveledColormap& colormap, const PixelPositions& positions);
void fill_projected_triangles(RgbaImage& raster, std::span<const float> values, std::size_t ny, std::size_t nx,
                              const colormap::LeveledColormap& colormap, const PixelPositions& positions);

// The scalar fill of shared positions, drawn by replaying their visit table
// with the values: the image the walk above draws.
void fill_projected_triangles(RgbaImage& raster, std::span<const double> values, std::size_t ny, std::size_t nx,
                              const colormap::LeveledColormap& colormap,
                              const std::shared_ptr<const PixelPositions>& positions);
void fill_projected_triangles(RgbaImage& raster, std::span<const float> values, std::size_t ny, std::size_t nx,
                              const colormap::LeveledColormap& colormap,
                              const std::shared_ptr<const PixelPositions>& positions);

// The pixels the triangles of a grid's cells colour on a w × h raster, in the
// walk's drawing order, with their barycentric weights: they depend on the
// positions and the raster size, never on the values. Built once per
// positions object (known by its identity, never by its address alone) and
// raster size, shared read-only between threads; a few are kept. Null when
// the positions do not fit the grid or the table's indices cannot hold it.
struct FillVisitTable;
[[nodiscard]] std::shared_ptr<const FillVisitTable> cached_fill_visit_table(
    const std::shared_ptr<const PixelPositions>& positions, std::size_t ny, std::size_t nx, std::uint32_t w,
    std::uint32_t h);
// How many visit tables the process has built, on any thread.
[[nodiscard]] std::uint64_t fill_visit_table_builds() noexcept;
void fill_projected_rgba_triangles(RgbaImage& raster, std::span<const std::uint32_t> colors, std::size_t ny,
                                   std::size_t nx, const PixelPositions& positions);

// The triangles of a projected grid read from its projected coordinates
// instead of whole-grid pixel positions: the image fill_projected_triangles
// (or, with colours, fill_projected_rgba_triangles) draws from the positions
// of `field.x`, `field.y` in `extent`, without a grid-sized buffer. Scalar
// values over a shared grid (`shared_x`, `shared_y` set) take the cached
// positions and their visit table instead.
void fill_dense_projected_field(RgbaImage& raster, const DenseProjectedField& field,
                                const std::array<double, 4>& extent, const colormap::LeveledColormap& colormap);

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
// them after the cells of the positions.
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

// The base field of a located grid (request::LocatedGrid): every pixel
// taken back through the frame's projection to the grid, coloured as the
// grid's cells drawn forward (fill_projected_triangles over the positions of
// every grid point) colour it, the cells across the frame's edge drawn over
// them as fill_base_field draws them (frame_edge_cells, rows closed with
// `closes_rows`), then feathered. `extent` is the frame's.
void fill_located_field(RgbaImage& raster, const LocatedField& field, const std::array<double, 4>& extent,
                        const colormap::LeveledColormap& colormap, bool closes_rows = false);

// The inverse raster of a regular latitude/longitude grid: `extent` is x min,
// x max, y min, y max of the frame. Grids whose last column repeats the first
// (or that close the circle without it) wrap around in longitude. Where each
// pixel samples the grid comes from the shared table of the grid and frame
// (below) when one can be kept.
void fill_inverse_raster(RgbaImage& raster, std::span<const double> values, std::size_t ny, std::size_t nx,
                         const overlay::InverseProjectedGrid& grid, const std::array<double, 4>& extent,
                         const colormap::LeveledColormap& colormap, bool nearest);

// Where every pixel of a w × h inverse raster samples its grid, row by row:
// the pixel's fractional grid column and row, the column NaN where the pixel
// takes no sample (no inverse there, outside the clip, off the grid). It
// depends on the projection, the clip, the extent, the raster size and the
// grid's size, first latitude of its first and last rows and first two
// longitudes, never on the values: a batch draws dozens of fields over one
// grid and frame, and each map only looks its values up.
struct InverseRasterTable {
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    std::size_t period = 0;        // columns of a grid that wraps around in longitude, else 0
    std::vector<double> samples;  // column, row of each pixel
};
// The table of a grid and frame, built on first use and shared read-only
// between threads; threads asking at once share one build. A few tables are
// kept within a memory budget, the least recently used dropped first. Null
// for a grid the fill cannot step through, a key holding a NaN, or a raster
// too large to keep a table of (the fill then samples as it draws).
[[nodiscard]] std::shared_ptr<const InverseRasterTable> cached_inverse_raster_table(
    const overlay::InverseProjectedGrid& grid, std::size_t ny, std::size_t nx, const std::array<double, 4>& extent,
    std::uint32_t w, std::uint32_t h);
// How many inverse raster tables the process has built, on any thread.
[[nodiscard]] std::uint64_t inverse_raster_table_builds() noexcept;

// Whether the grid's points form a lattice the inverse raster can index:
// every row of one latitude and every column of one longitude.
[[nodiscard]] bool is_regular_latlon_lattice(std::span<const double> lat, std::span<const double> lon, std::size_t ny,
                                             std::size_t nx) noexcept;

// Composites the raster onto the canvas at the frame origin, skipping pixels
// outside the local mask when one is given: opaque pixels replace, translucent
// ones blend (the canvas pixel ends opaque).
void composite_field_raster(RgbaImage& canvas, const MapFrame& frame, const RgbaImage& raster,
                            const RgbaImage* local_mask);

// Inclusive canvas rectangle x0, y0, x1, y1.
using ClipRect = std::array<std::int32_t, 4>;

// Scanline fill (even-odd over all rings of a polygon) of projected polygons
// in list order, coloured by the presentation's polygon style.
void draw_projected_polygons(RgbaImage& canvas, const MapFrame& frame, const std::array<double, 4>& extent,
                             std::span<const overlay::ProjectedPolygon> polygons,
                             const presentation::RenderPresentation& presentation, std::optional<ClipRect> clip);

}  // namespace vorlant_render::render
