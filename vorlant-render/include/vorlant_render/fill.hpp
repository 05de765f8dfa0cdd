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

#include "vorlant_render/frame_cells.hpp"
#include "vorlant_render/image.hpp"
#include "vorlant_render/map_frame.hpp"
#include "vorlant_render/plan.hpp"

namespace vorlant_render::render {

// Draws the base field into `raster` (frame-sized, whatever it holds: every
// pixel is written, transparent where the field is not drawn). The path:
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
// table of the positions (see cached_fill_visit_table) from their second
// fill on. Where the plan holds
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

// The scalar fill of shared positions: the first fill of the positions on a
// raster size walks the cells, the later ones replay their visit table with
// the values; either draws the image the walk above draws.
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
// (below) when one can be kept. Every pixel of the raster is written, all
// four bytes 0 where nothing is drawn: it need not be cleared first.
void fill_inverse_raster(RgbaImage& raster, std::span<const double> values, std::size_t ny, std::size_t nx,
                         const overlay::InverseProjectedGrid& grid, const std::array<double, 4>& extent,
                         const colormap::LeveledColormap& colormap, bool nearest);

// Where every pixel of a w × h inverse raster samples its grid, row by row:
// the grid index of the pixel's lower-left corner and the weights of its
// bilinear sample, or no sample (no inverse there, outside the clip, off the
// grid). It depends on the projection, the clip, the extent, the raster size
// and the grid's size, first latitude of its first and last rows and first
// two longitudes, never on the values: a batch draws dozens of fields over
// one grid and frame, and each map only looks its values up.
struct InverseRasterTable {
    // A pixel's corner code: the lower-left corner's grid index (j0 · nx +
    // i0) in the low bits, and two flags: kLastRow where the upper corners
    // are on the same row (j0 is the grid's last row), kRightEdge where the
    // right corners are not column i0 + 1 (column i0 itself on a grid that
    // does not wrap, column 0 on one that does). kNoSample: no sample.
    static constexpr std::uint32_t kLastRow = std::uint32_t{1} << 31;
    static constexpr std::uint32_t kRightEdge = std::uint32_t{1} << 30;
    static constexpr std::uint32_t kIndexMask = kRightEdge - 1;
    static constexpr std::uint32_t kNoSample = 0xFFFFFFFFu;

    std::uint32_t w = 0;
    std::uint32_t h = 0;
    std::size_t period = 0;              // columns of a grid that wraps around in longitude, else 0
    std::shared_ptr<const std::uint32_t[]> corners;  // the corner code of each of the w · h pixels
    std::shared_ptr<const double[]> weights;         // tx, ty of each pixel: fx − i0 and fy − j0
};
// The table of a grid and frame, built on first use and shared read-only
// between threads; threads asking at once share one build. A few tables are
// kept within a memory budget, the least recently used dropped first. Null
// for a grid the fill cannot step through or whose indices the corner codes
// cannot hold, a key holding a NaN, or a raster too large to keep a table of
// (the fill then samples as it draws).
[[nodiscard]] std::shared_ptr<const InverseRasterTable> cached_inverse_raster_table(
    const overlay::InverseProjectedGrid& grid, std::size_t ny, std::size_t nx, const std::array<double, 4>& extent,
    std::uint32_t w, std::uint32_t h);
// How many inverse raster tables the process has built, on any thread.
[[nodiscard]] std::uint64_t inverse_raster_table_builds() noexcept;
// How many times the process has taken every pixel of a frame back through
// its projection for them: the tables of the grids drawn on one frame
// (projection, clip, extent and raster size) share that first stage while a
// few frames are kept.
[[nodiscard]] std::uint64_t inverse_raster_place_builds() noexcept;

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
