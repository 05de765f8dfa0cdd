#include "vorlant_products/plans/crop.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>

#include "decode_internal.hpp"
#include "vorlant_base/longitude.hpp"
#include "vorlant_render/frame_cells.hpp"

namespace vorlant_products::gridded {

namespace fs = std::filesystem;
using vorlant_base::fail;
using Values = std::vector<double>;

namespace {

template <class T>
std::vector<T> crop_rows(std::span<const T> values, std::size_t nx, const GridWindow& w) {
    return vorlant_io::cut_rows(values, nx, w);
}

}  // namespace

Values crop_2d_values(std::span<const double> values, std::size_t nx, const GridWindow& window) {
    return crop_rows(values, nx, window);
}

std::vector<float> crop_values_f32(std::span<const float> values, std::size_t nx, const GridWindow& window) {
    return crop_rows(values, nx, window);
}

Values crop_3d_values(std::span<const double> values, std::size_t nx, std::size_t ny, std::size_t nz,
                      const GridWindow& window) {
    Values out;
    const std::size_t plane = nx * ny;
    if (plane == 0) return out;
    nz = std::min(nz, values.size() / plane);
    out.reserve(nz * window.width() * window.height());
    for (std::size_t k = 0; k < nz; ++k) {
        const Values level = crop_rows(values.subspan(k * plane, plane), nx, window);
        out.insert(out.end(), level.begin(), level.end());
    }
    return out;
}

Result<vorlant_core::LatLonGrid, vorlant_core::VorlantError> crop_latlon_grid(const vorlant_core::LatLonGrid& grid,
                                                                               const GridWindow& window) {
    if (window.x0 >= window.x1 || window.y0 >= window.y1) {
        return fail(vorlant_core::VorlantError(
            vorlant_core::VorlantError::InvalidGridShape{window.x1 - std::min(window.x0, window.x1),
                                                         window.y1 - std::min(window.y0, window.y1)}));
    }
    return vorlant_core::LatLonGrid::make(window.width(), window.height(), crop_values_f32(grid.lat, grid.nx, window),
                                          crop_values_f32(grid.lon, grid.nx, window));
}

namespace {

template <class T>
Result<std::vector<T>, vorlant_core::VorlantError> window_values(std::span<const T> values, std::size_t nx,
                                                                 const CropWindow& window) {
    using vorlant_core::VorlantError;
    // Rows up to y1 - 1 and columns up to `last_column` must lie in the list.
    const auto outside = [&](std::size_t y1, std::size_t last_column) -> std::optional<VorlantError> {
        if (nx != 0 && last_column < nx && y1 <= values.size() / nx) return std::nullopt;
        const std::size_t expected =
            nx != 0 && y1 > std::numeric_limits<std::size_t>::max() / nx ? std::numeric_limits<std::size_t>::max()
                                                                         : y1 * nx;
        return VorlantError::InvalidFieldDataLength{expected, values.size()};
    };
    if (const auto* rect = std::get_if<GridWindow>(&window)) {
        if (rect->x1 > rect->x0 && rect->y1 > rect->y0) {
            if (auto bad = outside(rect->y1, rect->x1 - 1)) return fail(std::move(*bad));
        }
        return crop_rows(values, nx, *rect);
    }
    const auto& w = std::get<WrappingWindow>(window);
    if (w.y1 > w.y0) {
        if (auto bad = outside(w.y1, std::max(w.start, w.end))) return fail(std::move(*bad));
    }
    std::vector<T> out;
    if (w.y1 <= w.y0 || w.start >= nx) return out;
    out.reserve(w.height() * w.width(nx));
    for (std::size_t y = w.y0; y < w.y1; ++y) {
        const T* row = values.data() + y * nx;
        out.insert(out.end(), row + w.start, row + nx);
        out.insert(out.end(), row, row + w.end + 1);
    }
    return out;
}

}  // namespace

Result<std::vector<float>, vorlant_core::VorlantError> crop_window_values(std::span<const float> values, std::size_t nx,
                                                                         const CropWindow& window) {
    return window_values(values, nx, window);
}

Result<Values, vorlant_core::VorlantError> crop_window_values(std::span<const double> values, std::size_t nx,
                                                              const CropWindow& window) {
    return window_values(values, nx, window);
}

Result<Values, vorlant_core::VorlantError> crop_window_volume(std::span<const double> values, std::size_t nx,
                                                              std::size_t ny, std::size_t nz,
                                                              const CropWindow& window) {
    Values out;
    const std::size_t plane = nx * ny;
    if (plane == 0) return out;
    nz = std::min(nz, values.size() / plane);
    for (std::size_t k = 0; k < nz; ++k) {
        const Values level = VORLANT_TRY(window_values(values.subspan(k * plane, plane), nx, window));
        out.insert(out.end(), level.begin(), level.end());
    }
    return out;
}

template <class T>
void continue_cut_longitudes(std::vector<T>& lon, std::size_t width, std::size_t nx, const CropWindow& window) {
    const auto* w = std::get_if<WrappingWindow>(&window);
    if (w == nullptr || width == 0 || w->start >= nx) return;
    // The row's last column is the cut's column nx - start - 1.
    const std::size_t last = nx - w->start - 1;
    for (std::size_t row = 0; row + 1 <= lon.size() / width; ++row) {
        T* values = lon.data() + row * width;
        const double before = values[last];
        if (!std::isfinite(before)) continue;
        for (std::size_t i = last + 1; i < width; ++i) {
            double l = values[i];
            while (std::isfinite(l) && l < before - 180.0) l += 360.0;
            values[i] = static_cast<T>(l);
        }
    }
}

template void continue_cut_longitudes<float>(std::vector<float>&, std::size_t, std::size_t, const CropWindow&);
template void continue_cut_longitudes<double>(std::vector<double>&, std::size_t, std::size_t, const CropWindow&);

Result<vorlant_core::LatLonGrid, vorlant_core::VorlantError> crop_latlon_grid(const vorlant_core::LatLonGrid& grid,
                                                                               const CropWindow& window) {
    if (const auto* rect = std::get_if<GridWindow>(&window)) return crop_latlon_grid(grid, *rect);
    const auto& w = std::get<WrappingWindow>(window);
    const std::size_t width = w.start < grid.nx ? w.width(grid.nx) : 0, height = w.y1 - std::min(w.y0, w.y1);
    const auto shape_error = [&] {
        return fail(vorlant_core::VorlantError(vorlant_core::VorlantError::InvalidGridShape{width, height}));
    };
    if (width == 0 || height == 0) return shape_error();
    auto lat = crop_window_values(grid.lat, grid.nx, window);
    auto lon = crop_window_values(grid.lon, grid.nx, window);
    if (!lat || !lon || lat->size() != width * height || lon->size() != width * height) return shape_error();
    continue_cut_longitudes(*lon, width, grid.nx, window);
    return vorlant_core::LatLonGrid::make(width, height, std::move(*lat), std::move(*lon));
}

namespace {

// Degrees east of the box's west edge, in [0, 360).
double east_of_west(const GeographicCropBox& box, double lon) {
    double d = vorlant_base::turn_remainder(vorlant_base::normalize_longitude(lon) - box.west);
    if (d < 0.0) d += 360.0;
    return d;
}

// The part of the grid that `rows` picks: a block of rows [j0, j1) is read
// through rows(j0, j1), whose point(j, i) says whether point (j, i) meets
// the frame and cell(j, i) whether the cell above and to the right of it
// does (it may read row j1 for that). Rows are scanned in blocks side by
// side (an HRRR-size grid is two million cells); the result does not depend
// on the order.
template <class Rows>
std::optional<FrameCells> frame_cells(std::size_t nx, std::size_t ny, Rows&& rows) {
    if (nx == 0 || ny == 0) return std::nullopt;
    // The marked rows' range and the marked columns; the columns' range is
    // read from the marks at the end.
    struct Part {
        std::size_t min_row, max_row = 0;
        std::vector<char> columns;  // empty while nothing is marked
        void mark_row(std::size_t row) {
            min_row = std::min(min_row, row);
            max_row = std::max(max_row, row);
        }
    };
    const Part found = tbb::parallel_reduce(
        tbb::blocked_range<std::size_t>(0, ny, std::max<std::size_t>(1, 65536 / nx)), Part{ny, 0, {}},
        [&](const tbb::blocked_range<std::size_t>& r, Part part) {
            const auto block = rows(r.begin(), r.end());
            std::vector<char> columns(nx, 0);
            bool any = false;
            for (std::size_t j = r.begin(); j < r.end(); ++j) {
                bool this_row = false, next_row = false;
                for (std::size_t i = 0; i < nx; ++i) {
                    if (block.point(j, i)) {
                        columns[i] = 1;
                        this_row = true;
                    }
                    if (i + 1 < nx && j + 1 < ny && block.cell(j, i)) {
                        columns[i] = columns[i + 1] = 1;
                        this_row = next_row = true;
                    }
                }
                if (this_row) part.mark_row(j);
                if (next_row) part.mark_row(j + 1);
                any = any || this_row;
            }
            if (any) {
                if (part.columns.empty()) {
                    part.columns = std::move(columns);
                } else {
                    for (std::size_t i = 0; i < nx; ++i) part.columns[i] |= columns[i];
                }
            }
            return part;
        },
        [](Part a, const Part& b) {
            if (b.columns.empty()) return a;
            if (a.columns.empty()) return b;
            a.mark_row(b.min_row);
            a.mark_row(b.max_row);
            for (std::size_t i = 0; i < a.columns.size(); ++i) a.columns[i] |= b.columns[i];
            return a;
        });
    if (found.columns.empty()) return std::nullopt;
    const auto first = std::find(found.columns.begin(), found.columns.end(), char{1});
    const auto last = std::find(found.columns.rbegin(), found.columns.rend(), char{1});
    return FrameCells{found.min_row, found.max_row, std::size_t(first - found.columns.begin()),
                      nx - 1 - std::size_t(last - found.columns.rbegin()), found.columns};
}

// Rows read by grid index: meets(k) for a point, meets(a, b, c, d) for the
// cell of corners a, b, c, d.
template <class Point, class Cell>
struct IndexedRows {
    const Point& point_meets;
    const Cell& cell_meets;
    std::size_t nx;
    bool point(std::size_t j, std::size_t i) const { return point_meets(j * nx + i); }
    bool cell(std::size_t j, std::size_t i) const {
        const std::size_t k = j * nx + i;
        return cell_meets(k, k + 1, k + nx + 1, k + nx);
    }
};

}  // namespace

GeographicCropBox geographic_crop_box(double west, double east, double south, double north) noexcept {
    GeographicCropBox box{std::min(south, north), std::max(south, north), vorlant_base::normalize_longitude(west), 0.0};
    const double e = vorlant_base::normalize_longitude(east);
    const double raw = std::abs(east - west);
    box.span = raw >= 359.0 ? raw : e - box.west + (e < box.west ? 360.0 : 0.0);
    return box;
}

namespace {

// How the points and cells of a grid meet a latitude/longitude box: a
// point's degrees east of the box's west edge (NaN where its latitude or
// longitude is not finite; 0 when every longitude is inside), whether it
// lies inside, and whether a cell meets the box (from its corners' east
// and inside, which the callers keep or work out as they go).
struct BoxTest {
    std::span<const float> lat;
    std::span<const float> lon;
    std::size_t nx;
    const GeographicCropBox* box;
    bool every_longitude;
    bool with_cells;

    double east(std::size_t k) const {
        const double la = lat[k], lo = lon[k];
        return !std::isfinite(la) || !std::isfinite(lo) ? std::numeric_limits<double>::quiet_NaN()
               : every_longitude                      ? 0.0
                                                      : east_of_west(*box, lo);
    }
    bool inside(double east_of_point, std::size_t k) const {
        const double la = lat[k];
        if (std::isnan(east_of_point) || la < box->south || la > box->north) return false;
        return every_longitude || east_of_point <= box->span;
    }
    bool inside(std::size_t k) const { return inside(east(k), k); }
    // The same, its latitude read first: a point outside the box's
    // latitudes needs no longitude worked out.
    bool point_inside(std::size_t k) const {
        const double la = lat[k], lo = lon[k];
        if (!std::isfinite(la) || !std::isfinite(lo) || la < box->south || la > box->north) return false;
        return every_longitude || east_of_west(*box, lo) <= box->span;
    }
    // The cell of corners k, k + 1, k + nx + 1, k + nx.
    template <class East, class Inside>
    bool cell(std::size_t k, const East& east_at, const Inside& inside_at) const {
        if (!with_cells) return false;
        // Both points the cell marks are inside already: it adds nothing.
        if (inside_at(k) && inside_at(k + nx + 1)) return true;
        double o[4] = {east_at(k), east_at(k + 1), east_at(k + nx + 1), east_at(k + nx)};
        for (int q = 0; q < 4; ++q) {
            if (std::isnan(o[q])) return false;
        }
        const double la[4] = {lat[k], lat[k + 1], lat[k + nx + 1], lat[k + nx]};
        if (!(std::max({la[0], la[1], la[2], la[3]}) > box->south &&
              std::min({la[0], la[1], la[2], la[3]}) < box->north)) {
            return false;
        }
        if (every_longitude) return true;
        // A cell across the box's west meridian: its corners just west of
        // it count as a little below 0.
        if (std::max({o[0], o[1], o[2], o[3]}) - std::min({o[0], o[1], o[2], o[3]}) > 180.0) {
            for (double& v : o) {
                if (v > 180.0) v -= 360.0;
            }
        }
        return std::min({o[0], o[1], o[2], o[3]}) < box->span && std::max({o[0], o[1], o[2], o[3]}) > 0.0;
    }
    // The same, each corner worked out anew.
    bool cell(std::size_t k) const {
        return cell(k, [&](std::size_t c) { return east(c); }, [&](std::size_t c) { return inside(c); });
    }
};

// A block of rows j0 .. (the block's end, and the row above it) with each
// point's east and inside worked out once for the point and the up to four
// cells that read it.
struct BoxRows {
    const BoxTest* test;
    std::vector<double> east;
    std::vector<char> inside;
    std::size_t j0;

    BoxRows(const BoxTest& t, std::size_t first_row, std::size_t end_row, std::size_t ny) : test(&t), j0(first_row) {
        const std::size_t first = j0 * t.nx, last = std::min(end_row + 1, ny) * t.nx;
        east.resize(last - first);
        inside.resize(last - first);
        for (std::size_t k = first; k < last; ++k) {
            east[k - first] = t.east(k);
            inside[k - first] = t.inside(east[k - first], k);
        }
    }
    bool point(std::size_t j, std::size_t i) const { return inside[(j - j0) * test->nx + i] != 0; }
    bool cell(std::size_t j, std::size_t i) const {
        const std::size_t offset = j0 * test->nx;
        return test->cell(
            j * test->nx + i, [&](std::size_t k) { return east[k - offset]; },
            [&](std::size_t k) { return inside[k - offset] != 0; });
    }
};

// Rows read for their points alone (no cell counts): each point's place
// worked out where it is read, nothing kept.
struct BoxPoints {
    const BoxTest* test;
    bool point(std::size_t j, std::size_t i) const { return test->point_inside(j * test->nx + i); }
    bool cell(std::size_t, std::size_t) const { return false; }
};

BoxTest box_test(std::span<const float> lat, std::span<const float> lon, std::size_t nx, const GeographicCropBox& box,
                 bool with_cells) {
    return BoxTest{lat, lon, nx, &box, box.span >= 359.0, with_cells};
}

}  // namespace

std::optional<FrameCells> frame_cells_in_box(std::span<const float> lat, std::span<const float> lon, std::size_t nx,
                                             std::size_t ny, const GeographicCropBox& box, bool with_cells) {
    if (lat.size() / std::max<std::size_t>(nx, 1) < ny || lon.size() / std::max<std::size_t>(nx, 1) < ny) {
        ny = std::min(lat.size(), lon.size()) / std::max<std::size_t>(nx, 1);
    }
    const BoxTest test = box_test(lat, lon, nx, box, with_cells);
    if (!with_cells) return frame_cells(nx, ny, [&](std::size_t, std::size_t) { return BoxPoints{&test}; });
    return frame_cells(nx, ny, [&](std::size_t j0, std::size_t j1) { return BoxRows(test, j0, j1, ny); });
}

std::optional<CropWindow> crop_window_in_box(const vorlant_core::LatLonGrid& grid, const GeographicCropBox& box,
                                             std::size_t pad, bool go_round) {
    const std::size_t nx = grid.nx, ny = grid.ny;
    const auto every_cell = [&]() -> std::optional<CropWindow> {
        const auto cut = frame_cut_in_box(grid, box, pad, go_round);
        return cut ? crop_window_of(*cut, nx, ny) : std::nullopt;
    };
    if (nx < 2 || ny < 2 || grid.lat.size() / nx < ny || grid.lon.size() / nx < ny || (go_round && rows_go_round(grid))) {
        return every_cell();
    }
    const BoxTest test = box_test(grid.lat, grid.lon, nx, box, true);
    // The rows in from the top and the bottom, a few at a time, up to an
    // eighth of the grid: a part far from the grid's edges is left to the
    // pass over every cell.
    constexpr std::size_t kBlock = 8;
    const std::size_t row_budget = std::max<std::size_t>(ny / 8, kBlock);
    std::size_t rows_read = 0;
    const auto row_meets = [&](const BoxRows& block, std::size_t j, bool* by_cell) {
        for (std::size_t i = 0; i < nx; ++i) {
            if (j + 1 < ny && i + 1 < nx && block.cell(j, i)) {
                *by_cell = true;
                return true;
            }
        }
        for (std::size_t i = 0; i < nx; ++i) {
            if (block.point(j, i)) return true;
        }
        return false;
    };
    std::optional<std::size_t> min_row, max_row;
    for (std::size_t j0 = 0; j0 < ny && !min_row; j0 += kBlock) {
        if (rows_read >= row_budget) return every_cell();
        const std::size_t j1 = std::min(j0 + kBlock, ny);
        const BoxRows block(test, j0, j1, ny);
        for (std::size_t j = j0; j < j1 && !min_row; ++j) {
            bool by_cell = false;
            if (row_meets(block, j, &by_cell)) min_row = j;
        }
        rows_read += j1 - j0;
    }
    if (!min_row) return std::nullopt;
    // A cell marks its own row and the next: the last row is the one after
    // the last row of a cell, or the last row of a point.
    for (std::size_t j1 = ny; j1 > *min_row && !max_row; j1 = j1 >= kBlock ? j1 - kBlock : 0) {
        if (rows_read >= row_budget) return every_cell();
        const std::size_t j0 = std::max(j1 >= kBlock ? j1 - kBlock : 0, *min_row);
        const BoxRows block(test, j0, j1, ny);
        for (std::size_t j = j1; j-- > j0 && !max_row;) {
            bool by_cell = false;
            if (row_meets(block, j, &by_cell)) max_row = by_cell ? j + 1 : j;
        }
        rows_read += j1 - j0;
    }
    if (!max_row) max_row = min_row;  // only the first row's points
    // The columns in from each side, within those rows, each point worked
    // out as it is read, up to as many points as an eighth of the grid.
    const std::size_t point_budget = std::max<std::size_t>(nx * ny / 8, nx);
    const std::size_t rows = *max_row - *min_row + 1;
    std::size_t points_read = 0;
    const auto column_meets = [&](std::size_t i, bool low) {
        points_read += rows;
        for (std::size_t j = *min_row; j <= *max_row; ++j) {
            if (test.inside(j * nx + i)) return true;
            // A cell marks its own column and the next.
            const std::size_t c = low ? i : i - 1;
            if (j < *max_row && (low ? i + 1 < nx : i >= 1) && test.cell(j * nx + c)) return true;
        }
        return false;
    };
    std::optional<std::size_t> min_col, max_col;
    for (std::size_t i = 0; i < nx && !min_col; ++i) {
        if (points_read >= point_budget) return every_cell();
        if (column_meets(i, true)) min_col = i;
    }
    if (!min_col) return every_cell();
    for (std::size_t i = nx; i-- > *min_col && !max_col;) {
        if (points_read >= point_budget) return every_cell();
        if (column_meets(i, false)) max_col = i;
    }
    if (!max_col) max_col = min_col;
    return crop_window_of(frame_cut(FrameCells{*min_row, *max_row, *min_col, *max_col, {}}, nx, ny, pad, false), nx, ny);
}

std::optional<FrameCells> frame_cells_in_extent(std::span<const double> xs, std::span<const double> ys, std::size_t nx,
                                                std::size_t ny, const ProjectedExtent& extent, bool closes_rows) {
    const auto [x_min, x_max, y_min, y_max] = extent;
    // Comparisons with NaN are false: a NaN point is never inside.
    const auto point_meets = [&](std::size_t k) {
        return xs[k] >= x_min && xs[k] <= x_max && ys[k] >= y_min && ys[k] <= y_max;
    };
    // 1 or -1 for a cell that meets the extent, by the way it turns (the
    // turn from one diagonal to the other); 0 for one that does not.
    const auto turn_of = [&](std::size_t a, std::size_t b, std::size_t c, std::size_t d) {
        const double x[4] = {xs[a], xs[b], xs[c], xs[d]};
        const double y[4] = {ys[a], ys[b], ys[c], ys[d]};
        for (int q = 0; q < 4; ++q) {
            if (!std::isfinite(x[q]) || !std::isfinite(y[q])) return 0;
        }
        if (!(std::min({x[0], x[1], x[2], x[3]}) < x_max && std::max({x[0], x[1], x[2], x[3]}) > x_min &&
              std::min({y[0], y[1], y[2], y[3]}) < y_max && std::max({y[0], y[1], y[2], y[3]}) > y_min)) {
            return 0;
        }
        return vorlant_render::render::cell_turn({x[0], y[0]}, {x[1], y[1]}, {x[2], y[2]}, {x[3], y[3]});
    };
    // A cell folded over the map's seam (across the meridian opposite a
    // cone's or a plate carrée map's centre) spans the whole plane and meets
    // every extent the wrong way round: the cells taken turn as those with
    // a corner inside turn (as all that meet it, when the extent lies inside
    // one cell).
    struct Turns {
        std::int64_t cornered = 0, all = 0;
    };
    const Turns turns = ny < 2 || nx < 2
                            ? Turns{}
                            : tbb::parallel_reduce(
                                  tbb::blocked_range<std::size_t>(0, ny - 1, std::max<std::size_t>(1, 65536 / nx)),
                                  Turns{},
                                  [&](const tbb::blocked_range<std::size_t>& r, Turns t) {
                                      for (std::size_t j = r.begin(); j < r.end(); ++j) {
                                          for (std::size_t i = 0; i + 1 < nx; ++i) {
                                              const std::size_t k = j * nx + i;
                                              const int sign = turn_of(k, k + 1, k + nx + 1, k + nx);
                                              if (sign == 0) continue;
                                              t.all += sign;
                                              if (point_meets(k) || point_meets(k + 1) || point_meets(k + nx + 1) ||
                                                  point_meets(k + nx)) {
                                                  t.cornered += sign;
                                              }
                                          }
                                      }
                                      return t;
                                  },
                                  [](Turns a, const Turns& b) { return Turns{a.cornered + b.cornered, a.all + b.all}; });
    // Rows that go round the globe close from their last column back to
    // their first: those cells are cells of the grid too.
    closes_rows = closes_rows && nx >= 2 && ny >= 2;
    Turns closing;
    for (std::size_t j = 0; closes_rows && j + 1 < ny; ++j) {
        const std::size_t a = j * nx + nx - 1, b = j * nx, c = b + nx, d = a + nx;
        const int sign = turn_of(a, b, c, d);
        if (sign == 0) continue;
        closing.all += sign;
        if (point_meets(a) || point_meets(b) || point_meets(c) || point_meets(d)) closing.cornered += sign;
    }
    // The map's rule (vorlant_render's prevailing_turn and keeps_frame_cell),
    // sampled by the cells with a corner inside: the cut keeps the cells the
    // map draws.
    const int prevailing = vorlant_render::render::prevailing_turn(turns.cornered + closing.cornered,
                                                                   turns.all + closing.all);
    const auto cell_meets = [&](std::size_t a, std::size_t b, std::size_t c, std::size_t d) {
        return vorlant_render::render::keeps_frame_cell(turn_of(a, b, c, d), prevailing);
    };
    std::optional<FrameCells> found = frame_cells(nx, ny, [&](std::size_t, std::size_t) {
        return IndexedRows<decltype(point_meets), decltype(cell_meets)>{point_meets, cell_meets, nx};
    });
    // A closing cell that meets the extent puts both ends of its row in the
    // part: a frame across the grid's own seam takes every column, and
    // the map draws the cells between the two ends.
    for (std::size_t j = 0; closes_rows && j + 1 < ny; ++j) {
        const std::size_t a = j * nx + nx - 1, b = j * nx;
        if (!cell_meets(a, b, b + nx, a + nx)) continue;
        if (!found) found = FrameCells{j, j + 1, 0, nx - 1, std::vector<char>(nx, 0)};
        FrameCells& f = *found;
        f.min_row = std::min(f.min_row, j);
        f.max_row = std::max(f.max_row, j + 1);
        f.columns[0] = f.columns[nx - 1] = 1;
        f.min_col = 0;
        f.max_col = nx - 1;
    }
    return found;
}

namespace {

// The columns in which the step from the first longitude of a row to the
// second makes a full circle (within 1.5 steps): nx, or nx - 1 (the last
// column repeats the first), whichever comes nearer; 0 for neither.
std::size_t steps_period(double lon0, double lon1, std::size_t nx) noexcept {
    if (nx < 2) return 0;
    double d = lon1 - lon0;
    if (d > 180.0) d -= 360.0;
    else if (d < -180.0) d += 360.0;
    const double a = std::abs(d);
    if (!std::isfinite(d) || a < 1e-9) return 0;
    const double tolerance = std::max(1.5 * a, 1e-6);
    const double all = std::abs(a * static_cast<double>(nx) - 360.0);
    const double but_last = std::abs(a * static_cast<double>(nx - 1) - 360.0);
    if (std::min(all, but_last) > tolerance) return 0;
    return all <= but_last ? nx : nx - 1;
}

}  // namespace

bool rows_go_round(const vorlant_core::LatLonGrid& grid) noexcept {
    return grid.lon.size() >= 2 && steps_period(grid.lon[0], grid.lon[1], grid.nx) != 0;
}

std::size_t record_row_period(const SurfaceFields& record) noexcept {
    const auto& native = record.native_projection;
    if (!native || !std::holds_alternative<vorlant_core::NativeGridProjection::Geographic>(native->value)) return 0;
    if (record.lon.size() < 2) return 0;
    return steps_period(record.lon[0], record.lon[1], static_cast<std::size_t>(record.nx));
}

bool record_rows_go_round(const SurfaceFields& record, bool closes_rows) noexcept {
    return closes_rows || record_row_period(record) != 0;
}

FrameCut frame_cut(const FrameCells& cells, std::size_t nx, std::size_t ny, std::size_t pad, bool go_round) {
    const auto low = [&](std::size_t v) { return v > pad ? v - pad : 0; };
    const auto high = [&](std::size_t v, std::size_t n) { return v + 1 > n - std::min(pad, n) ? n : v + pad + 1; };
    FrameCut cut;
    cut.y0 = low(cells.min_row);
    cut.y1 = high(cells.max_row, ny);
    cut.frame_rows = cells.max_row - cells.min_row + 1;
    cut.x0 = low(cells.min_col);
    cut.width = high(cells.max_col, nx) - cut.x0;
    cut.frame_columns = cells.max_col - cells.min_col + 1;
    if (nx < 2 || cells.columns.size() != nx) return cut;
    // The widest run of columns the part leaves out: between neighbouring
    // marked columns (the first strictly widest), or round the end of the
    // row when strictly wider. The part's own columns are the rest also on
    // rows that do not go round: a frame that sees both ends of a regional
    // grid holds their columns, not the row between (which it is cut to).
    std::optional<std::size_t> widest;
    std::size_t a = 0, b = 0, first = nx, previous = nx;
    for (std::size_t i = 0; i < nx; ++i) {
        if (!cells.columns[i]) continue;
        if (first == nx) first = i;
        if (previous != nx && (!widest || i - previous - 1 > *widest)) {
            widest = i - previous - 1;
            a = previous;
            b = i;
        }
        previous = i;
    }
    const std::size_t round_gap = first + nx - previous - 1;
    if (!widest || round_gap > *widest) {
        widest = round_gap;
        a = previous;
        b = first;
    }
    cut.frame_columns = nx - *widest;
    if (!go_round) return cut;
    cut.x0 = 0;
    if (*widest == 0 || pad > std::numeric_limits<std::size_t>::max() / 2 || *widest <= 2 * pad) {
        cut.width = nx;
        return cut;
    }
    const std::size_t start = (b + nx - pad % nx) % nx;  // (b - pad) mod nx
    const std::size_t end = (a + pad % nx) % nx;         // (a + pad) mod nx
    cut.x0 = start;
    cut.width = (end + nx - start) % nx + 1;
    return cut;
}

std::optional<FrameCut> frame_cut_in_box(const vorlant_core::LatLonGrid& grid, const GeographicCropBox& box,
                                         std::size_t pad, bool go_round, bool with_cells) {
    const auto cells = frame_cells_in_box(grid.lat, grid.lon, grid.nx, grid.ny, box, with_cells);
    if (!cells) return std::nullopt;
    return frame_cut(*cells, grid.nx, grid.ny, pad, go_round && rows_go_round(grid));
}

std::optional<CropWindow> crop_window_of(const FrameCut& cut, std::size_t nx, std::size_t ny) {
    if (cut.whole(nx, ny)) return std::nullopt;
    if (cut.wraps(nx)) return CropWindow{WrappingWindow{cut.y0, cut.y1, cut.x0, (cut.x0 + cut.width - 1) % nx}};
    return CropWindow{GridWindow{cut.x0, cut.x0 + cut.width, cut.y0, cut.y1}};
}

Result<ProjectedGridIntersection, ProductsError> classify_projected_grid_intersection(
    std::size_t nx, std::size_t ny, std::span<const double> xs, std::span<const double> ys,
    const ProjectedExtent& extent, std::size_t pad, bool closes_rows) {
    if (xs.size() != nx * ny || ys.size() != nx * ny) {
        return fail(ProductsError::message("projected crop inputs did not match surface grid size"));
    }
    const auto cells = frame_cells_in_extent(xs, ys, nx, ny, extent, closes_rows);
    if (!cells) return ProjectedGridIntersection{ProjectedGridIntersection::Outside{}};
    const auto window = crop_window_of(frame_cut(*cells, nx, ny, pad, closes_rows), nx, ny);
    if (!window) return ProjectedGridIntersection{ProjectedGridIntersection::Full{}};
    if (const auto* rect = std::get_if<GridWindow>(&*window)) return ProjectedGridIntersection{*rect};
    return ProjectedGridIntersection{std::get<WrappingWindow>(*window)};
}

Result<std::optional<CroppedHeavyDomain>, ProductsError> crop_heavy_domain_for_projected_extent(
    const SurfaceFields& surface, const PressureFields& pressure, std::span<const double> xs,
    std::span<const double> ys, const ProjectedExtent& extent, std::size_t pad, bool closes_rows) {
    const auto nx = static_cast<std::size_t>(surface.nx), ny = static_cast<std::size_t>(surface.ny);
    const auto intersection = VORLANT_TRY(
        classify_projected_grid_intersection(nx, ny, xs, ys, extent, pad, record_rows_go_round(surface, closes_rows)));
    if (std::holds_alternative<ProjectedGridIntersection::Outside>(intersection.value)) {
        return fail(ProductsError::message("requested projected crop produced an empty heavy-compute domain"));
    }
    if (std::holds_alternative<ProjectedGridIntersection::Full>(intersection.value)) {
        return std::optional<CroppedHeavyDomain>();
    }
    const CropWindow w = std::holds_alternative<GridWindow>(intersection.value)
                             ? CropWindow{std::get<GridWindow>(intersection.value)}
                             : CropWindow{std::get<WrappingWindow>(intersection.value)};
    const std::size_t width = std::visit(
        [&](const auto& v) {
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, GridWindow>) return v.width();
            else return v.width(nx);
        },
        w);
    const std::size_t height = std::visit([](const auto& v) { return v.height(); }, w);
    // A rectangle cuts a short list where it ends; a run round the end of
    // the rows needs whole rows.
    const auto cut = [&](const Values& v) {
        if (const auto* rect = std::get_if<GridWindow>(&w)) return crop_2d_values(v, nx, *rect);
        return crop_window_values(v, nx, w).value_or(Values{});
    };
    const auto cut_optional = [&](const std::optional<Values>& v) {
        return v ? std::optional<Values>(cut(*v)) : std::nullopt;
    };
    SurfaceFields s;
    s.lat = cut(surface.lat);
    s.lon = cut(surface.lon);
    continue_cut_longitudes(s.lon, width, nx, w);
    s.nx = width;
    s.ny = height;
    s.native_projection = surface.native_projection;
    s.identity = surface.identity;
    s.psfc_pa = cut(surface.psfc_pa);
    s.orography_m = cut(surface.orography_m);
    s.orography_missing = surface.orography_missing;
    s.t2_k = cut(surface.t2_k);
    s.q2_kgkg = cut(surface.q2_kgkg);
    s.u10_ms = cut(surface.u10_ms);
    s.v10_ms = cut(surface.v10_ms);
    s.native_sbcape_jkg = cut_optional(surface.native_sbcape_jkg);
    s.native_mlcape_jkg = cut_optional(surface.native_mlcape_jkg);
    s.native_mucape_jkg = cut_optional(surface.native_mucape_jkg);
    s.native_pblh_m = cut_optional(surface.native_pblh_m);
    s.duplicates = surface.duplicates;

    const std::size_t nz = pressure.levels_hpa.size();
    std::size_t volume = 0;
    if (__builtin_mul_overflow(nx, ny, &volume) || __builtin_mul_overflow(volume, nz, &volume)) {
        return fail(ProductsError::message("pressure crop expected length overflowed"));
    }
    if (pressure.pressure_3d_pa && pressure.pressure_3d_pa->size() != volume) {
        return fail(ProductsError::message(
            fmt::format("pressure field pressure_3d_pa length {} did not match expected source volume length {}",
                        pressure.pressure_3d_pa->size(), volume)));
    }
    const std::pair<const char*, const Values*> required[] = {{"temperature_c_3d", &pressure.temperature_c_3d},
                                                              {"qvapor_kgkg_3d", &pressure.qvapor_kgkg_3d},
                                                              {"u_ms_3d", &pressure.u_ms_3d},
                                                              {"v_ms_3d", &pressure.v_ms_3d},
                                                              {"gh_m_3d", &pressure.gh_m_3d}};
    const std::pair<const char*, const std::optional<Values>*> optional[] = {
        {"omega_pa_s_3d", &pressure.omega_pa_s_3d},
        {"absolute_vorticity_s_3d", &pressure.absolute_vorticity_s_3d},
        {"cloud_liquid_kgkg_3d", &pressure.cloud_liquid_kgkg_3d},
        {"cloud_ice_kgkg_3d", &pressure.cloud_ice_kgkg_3d},
        {"rain_kgkg_3d", &pressure.rain_kgkg_3d},
        {"snow_kgkg_3d", &pressure.snow_kgkg_3d},
        {"graupel_kgkg_3d", &pressure.graupel_kgkg_3d}};
    const auto length_error = [&](const char* name, std::size_t length) {
        return fail(ProductsError::message(fmt::format(
            "pressure field {} length {} did not match expected source volume length {}", name, length, volume)));
    };
    for (const auto& [name, v] : required) {
        if (v->size() != volume) return length_error(name, v->size());
    }
    for (const auto& [name, v] : optional) {
        if (*v && (*v)->size() != volume) return length_error(name, (*v)->size());
    }
    PressureFields p;
    const auto cut3 = [&](const Values& v) { return crop_window_volume(v, nx, ny, nz, w).value_or(Values{}); };
    const auto cut3_optional = [&](const std::optional<Values>& v) {
        return v ? std::optional<Values>(cut3(*v)) : std::nullopt;
    };
    p.levels_hpa = pressure.levels_hpa;
    p.pressure_3d_pa = cut3_optional(pressure.pressure_3d_pa);
    p.temperature_c_3d = cut3(pressure.temperature_c_3d);
    p.qvapor_kgkg_3d = cut3(pressure.qvapor_kgkg_3d);
    p.u_ms_3d = cut3(pressure.u_ms_3d);
    p.v_ms_3d = cut3(pressure.v_ms_3d);
    p.gh_m_3d = cut3(pressure.gh_m_3d);
    p.omega_pa_s_3d = cut3_optional(pressure.omega_pa_s_3d);
    p.absolute_vorticity_s_3d = cut3_optional(pressure.absolute_vorticity_s_3d);
    p.cloud_liquid_kgkg_3d = cut3_optional(pressure.cloud_liquid_kgkg_3d);
    p.cloud_ice_kgkg_3d = cut3_optional(pressure.cloud_ice_kgkg_3d);
    p.rain_kgkg_3d = cut3_optional(pressure.rain_kgkg_3d);
    p.snow_kgkg_3d = cut3_optional(pressure.snow_kgkg_3d);
    p.graupel_kgkg_3d = cut3_optional(pressure.graupel_kgkg_3d);
    p.uv_relative_to_grid = pressure.uv_relative_to_grid;
    p.duplicates = pressure.duplicates;

    auto grid = VORLANT_TRY(s.core_grid());
    return std::optional<CroppedHeavyDomain>(CroppedHeavyDomain{std::move(s), std::move(p), std::move(grid)});
}

}  // namespace vorlant_products::gridded
