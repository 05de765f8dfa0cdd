#pragma once
// Cutting grids, fields and volumes to the rectangle of grid cells that a
// domain's projected extent covers, and decoding bundles straight into such
// a rectangle so that the full-grid volume is never held.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "vorlant_core/grid.hpp"
#include "vorlant_io/grib_decode.hpp"
#include "vorlant_io/message_choice.hpp"
#include "vorlant_products/plans/records.hpp"

namespace vorlant_products::gridded {

// A half-open rectangle of grid indices of the normalised grid (the decodes
// of vorlant-io cut to it).
using GridWindow = vorlant_io::GridWindow;

// The grid size of a decode: of the isobaric messages, or of the window for a
// cropped decode.
struct GridShape {
    std::uint64_t nx = 0;
    std::uint64_t ny = 0;
    friend bool operator==(const GridShape&, const GridShape&) = default;
};

// A cut round the end of rows that go round the globe: rows y0 <= y < y1;
// the columns start .. nx - 1 followed by 0 .. end (inclusive), in that
// order.
struct WrappingWindow {
    std::size_t y0 = 0;
    std::size_t y1 = 0;
    std::size_t start = 0;
    std::size_t end = 0;

    [[nodiscard]] std::size_t width(std::size_t nx) const noexcept { return nx - start + end + 1; }
    [[nodiscard]] std::size_t height() const noexcept { return y1 - y0; }
    friend bool operator==(const WrappingWindow&, const WrappingWindow&) = default;
};
// The window of a frame's cut: a rectangle, or a run round the end of the
// rows.
using CropWindow = std::variant<GridWindow, WrappingWindow>;

// No grid point lies in the extent / the padded cut covers the whole grid /
// the rectangle to cut / the run round the end of the rows to cut.
struct ProjectedGridIntersection {
    struct Outside {
        friend bool operator==(const Outside&, const Outside&) = default;
    };
    struct Full {
        friend bool operator==(const Full&, const Full&) = default;
    };
    using Window = GridWindow;
    std::variant<Outside, Full, Window, WrappingWindow> value;
    friend bool operator==(const ProjectedGridIntersection&, const ProjectedGridIntersection&) = default;
};

// x minimum, x maximum, y minimum, y maximum in the map's projected
// coordinates.
using ProjectedExtent = std::array<double, 4>;

// Both records cut to one window, and the cut surface's grid.
struct CroppedHeavyDomain {
    SurfaceFields surface;
    PressureFields pressure;
    vorlant_core::LatLonGrid grid;
};

// The values of rows y0..y1-1, columns x0..x1-1 of a row-major list with
// rows of `nx` values. A window reaching past the list (callers that build
// windows themselves must keep them inside the grid) is cut where the list
// ends, never read beyond it.
[[nodiscard]] std::vector<double> crop_2d_values(std::span<const double> values, std::size_t nx,
                                                 const GridWindow& window);
[[nodiscard]] std::vector<float> crop_values_f32(std::span<const float> values, std::size_t nx,
                                                 const GridWindow& window);
// The same cut of every level of a level-major volume of nz levels of
// nx * ny values; the result is level-major with the window's rows.
[[nodiscard]] std::vector<double> crop_3d_values(std::span<const double> values, std::size_t nx, std::size_t ny,
                                                 std::size_t nz, const GridWindow& window);
// InvalidGridShape with the window's width and height when it is empty.
[[nodiscard]] Result<vorlant_core::LatLonGrid, vorlant_core::VorlantError> crop_latlon_grid(
    const vorlant_core::LatLonGrid& grid, const GridWindow& window);

// The window's values row by row. A window reaching past the end of
// `values` (rows of `nx` values) is refused with InvalidFieldDataLength
// (the length the window needs, the length given); nothing is read beyond.
[[nodiscard]] Result<std::vector<float>, vorlant_core::VorlantError> crop_window_values(std::span<const float> values,
                                                                                       std::size_t nx,
                                                                                       const CropWindow& window);
[[nodiscard]] Result<std::vector<double>, vorlant_core::VorlantError> crop_window_values(
    std::span<const double> values, std::size_t nx, const CropWindow& window);
// Every level of a level-major volume of nz levels of nx * ny values cut
// to the window; the length error as above.
[[nodiscard]] Result<std::vector<double>, vorlant_core::VorlantError> crop_window_volume(
    std::span<const double> values, std::size_t nx, std::size_t ny, std::size_t nz, const CropWindow& window);
// Longitudes cut to a window (rows of `width` values) run on eastwards
// across the end of the rows: in a run round it, each row's columns after
// its last one go on from there (a 360 added), as the cut's map and its
// distances between neighbours need them.
template <class T>
void continue_cut_longitudes(std::vector<T>& lon, std::size_t width, std::size_t nx, const CropWindow& window);
// The grid cut to the window, its longitudes run on across the end of the
// rows; InvalidGridShape with the window's width and height when it is
// empty.
[[nodiscard]] Result<vorlant_core::LatLonGrid, vorlant_core::VorlantError> crop_latlon_grid(
    const vorlant_core::LatLonGrid& grid, const CropWindow& window);

// --- The part of a grid a map's frame needs -----------------------------------
//
// Every lane cuts its grid to the part its map's frame shows: the grid points
// inside the frame and the corners of every cell that meets it. A cell across
// the frame's edge (on a coarse grid a wide band along the edge, or the whole
// frame when a cell is larger than the frame) has corners outside; without
// them the field stops short of the frame. The frame is a projected extent
// or a latitude/longitude box.

// The rows and columns of that part, and which columns hold one of its points.
struct FrameCells {
    std::size_t min_row = 0;
    std::size_t max_row = 0;
    std::size_t min_col = 0;
    std::size_t max_col = 0;
    std::vector<char> columns;  // per column, 1 where a point of the part lies
};

// A latitude/longitude box as the crops test it: south and north, west
// wrapped into (-180, 180], and the eastward span from west (359 or more:
// every longitude).
struct GeographicCropBox {
    double south = 0;
    double north = 0;
    double west = 0;
    double span = 0;
};
// The box of west, east, south, north (east − west of 359 or more, or a
// wrapped span of 359 or more, is every longitude).
[[nodiscard]] GeographicCropBox geographic_crop_box(double west, double east, double south, double north) noexcept;

// The part of an nx × ny grid of 32-bit latitudes and longitudes (row-major)
// inside the box (edges included); a cell meets the box when the ranges of
// its corners' latitudes and longitudes (the shorter way round) overlap the
// box's in more than an edge. None when no point or cell meets it.
// Without `with_cells` only the points inside count.
[[nodiscard]] std::optional<FrameCells> frame_cells_in_box(std::span<const float> lat, std::span<const float> lon,
                                                           std::size_t nx, std::size_t ny,
                                                           const GeographicCropBox& box, bool with_cells = true);
// The same for projected xs and ys against an extent: a cell meets it when
// the box of its corners overlaps it in more than an edge and the cell turns
// the way the cells with a corner inside turn (a cell folded over the map's
// seam, spanning the whole plane, does not); a coordinate that is not finite
// meets nothing. With `closes_rows` (the rows go once round the globe,
// projected_map::rows_close_round_globe) the cells from each row's last
// column back to its first are cells too: one that meets the extent puts
// both the first and the last column in the part.
[[nodiscard]] std::optional<FrameCells> frame_cells_in_extent(std::span<const double> xs, std::span<const double> ys,
                                                              std::size_t nx, std::size_t ny,
                                                              const ProjectedExtent& extent, bool closes_rows = false);
// --- The one cut of a frame ----------------------------------------------------
//
// Every lane's fill, contours, basemap frame and barb spacing follow from
// it. On a grid whose rows go once round the globe the part's columns are
// one run round the end of the row: the row without its widest run of
// columns the part does not touch. Elsewhere they are cut from the part's
// first column to its last, while the part's own columns (the barbs'
// extent) are still the row without that widest run: a frame that sees both
// ends of a regional grid holds their columns, not the row between.

// Whether the first row's longitude step d makes a full circle in nx or
// nx - 1 steps (within 1.5 d): the rows go once round the globe.
[[nodiscard]] bool rows_go_round(const vorlant_core::LatLonGrid& grid) noexcept;
// Whether a record's rows go round as its cut takes them: its map closes
// them (`closes_rows`), or it is on a geographic grid whose rows go round (a
// row 0..360 with its seam column twice, which the map does not close).
[[nodiscard]] bool record_rows_go_round(const SurfaceFields& record, bool closes_rows) noexcept;
// The columns in which a geographic record's rows go once round the globe:
// nx, or nx - 1 when the last column repeats the first; 0 when they do not
// (or the grid is projected).
[[nodiscard]] std::size_t record_row_period(const SurfaceFields& record) noexcept;

// The cut: columns x0 .. x0 + width - 1, counted on from the last column to
// the first where x0 + width > nx (only on rows that go round), and rows
// y0 .. y1 - 1, each with `pad` more on every side (a run round the globe
// whose gap is no wider than two pads takes the whole row);
// `frame_columns` and `frame_rows` are the part's own, without the pad: the
// extent the barbs are thinned for.
struct FrameCut {
    std::size_t x0 = 0;
    std::size_t width = 0;
    std::size_t y0 = 0;
    std::size_t y1 = 0;
    std::size_t frame_columns = 0;
    std::size_t frame_rows = 0;
    [[nodiscard]] bool wraps(std::size_t nx) const noexcept { return x0 + width > nx; }
    [[nodiscard]] bool whole(std::size_t nx, std::size_t ny) const noexcept {
        return x0 == 0 && width >= nx && y0 == 0 && y1 >= ny;
    }
    friend bool operator==(const FrameCut&, const FrameCut&) = default;
};
[[nodiscard]] FrameCut frame_cut(const FrameCells& cells, std::size_t nx, std::size_t ny, std::size_t pad,
                                 bool go_round);
// The cut of a latitude/longitude box (frame_cells_in_box, its cells too
// unless `with_cells` is false), round the globe when `go_round` and the
// grid's rows do go round (rows_go_round); none when nothing meets the box.
[[nodiscard]] std::optional<FrameCut> frame_cut_in_box(const vorlant_core::LatLonGrid& grid,
                                                       const GeographicCropBox& box, std::size_t pad, bool go_round,
                                                       bool with_cells = true);

// The window of a cut: none for the whole grid, a wrapping window for
// columns round the end of the rows, else a rectangle.
[[nodiscard]] std::optional<CropWindow> crop_window_of(const FrameCut& cut, std::size_t nx, std::size_t ny);
// The window of frame_cut_in_box's cut (crop_window_of; none also when
// nothing meets the box). On rows that do not go round the window needs
// only the part's first and last rows and columns: they are read in from
// the grid's edges (rows from the top and the bottom, then columns from the
// sides within those rows) until the part is met, so that a box reaching
// near the edges of a large grid leaves most of its points unread; a part
// deeper inside is found by the pass over every cell.
[[nodiscard]] std::optional<CropWindow> crop_window_in_box(const vorlant_core::LatLonGrid& grid,
                                                           const GeographicCropBox& box, std::size_t pad,
                                                           bool go_round);

// Which part of an nx x ny grid, given its points' projected xs and ys
// (row-major), the extent needs: the one cut of the frame (frame_cut of
// frame_cells_in_extent, padded by `pad_cells`), whose columns are one run
// round the end of the rows when `closes_rows` (they close round the globe,
// as the map says); "projected crop inputs did not match surface grid size"
// when a coordinate list has another length.
[[nodiscard]] Result<ProjectedGridIntersection, ProductsError> classify_projected_grid_intersection(
    std::size_t nx, std::size_t ny, std::span<const double> xs, std::span<const double> ys,
    const ProjectedExtent& extent, std::size_t pad_cells, bool closes_rows = false);

// The cut of classify_projected_grid_intersection, round the end of the rows
// when record_rows_go_round. Absent when the padded cut covers the surface
// grid (use the full records),
// else both records cut to the window (longitudes run on across the end of
// the rows as continue_cut_longitudes has them); "requested projected crop
// produced an empty heavy-compute domain" when no point is inside, and the
// length errors of the pressure volumes.
[[nodiscard]] Result<std::optional<CroppedHeavyDomain>, ProductsError> crop_heavy_domain_for_projected_extent(
    const SurfaceFields& surface, const PressureFields& pressure, std::span<const double> xs,
    std::span<const double> ys, const ProjectedExtent& extent, std::size_t pad_cells, bool closes_rows = false);

}  // namespace vorlant_products::gridded
