// Cutting direct fields to a domain.

#include "vorlant_products/direct/domain_cut.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

#include "vorlant_products/direct/settings.hpp"
#include "vorlant_render/projection.hpp"

namespace vorlant_products::direct {

namespace {

using vorlant_core::SelectedField2D;
using vorlant_core::VorlantError;
using vorlant_render::projection::normalize_longitude;

// |a - b| of two longitudes, the short way round.
double longitude_step(double a, double b) {
    // Both longitudes are normalized first, so the two conventions can be mixed. A plain
    // difference over 180 means the pair straddles the antimeridian: 179.5 and -179.5 differ by
    // 359, which becomes 360 - 359 = 1.
    const double d = std::abs(normalize_longitude(b) - normalize_longitude(a));
    return d > 180.0 ? 360.0 - d : d;
}

// The smallest positive finite step between neighbours of the first, middle
// and last rows (longitudes) and columns (latitudes); none on a grid of one
// point or without such a step.
std::optional<double> grid_spacing_deg(const vorlant_core::LatLonGrid& grid) {
    const std::size_t nx = grid.nx, ny = grid.ny;
    // The loops below index the coordinate arrays by nx and ny alone, so arrays shorter than the
    // stated shape are turned away here.
    if (grid.lat.size() < nx * ny || grid.lon.size() < nx * ny) return std::nullopt;
    double best = std::numeric_limits<double>::infinity();
    const auto keep = [&](double step) {
        // Repeated points give a step of zero and missing coordinates a NaN; neither may become
        // the minimum, since the caller divides by it.
        if (std::isfinite(step) && step > 0.0) best = std::min(best, step);
    };
    if (nx >= 2) {
        // On a short grid the same row may be scanned twice, which does not change a minimum. With
        // ny of 0 the last entry wraps to a huge number, and the test below skips it.
        for (std::size_t row : {std::size_t{0}, ny / 2, ny - 1}) {
            if (row >= ny) continue;
            for (std::size_t i = 1; i < nx; ++i) {
                keep(longitude_step(grid.lon[row * nx + i - 1], grid.lon[row * nx + i]));
            }
        }
    }
    if (ny >= 2) {
        for (std::size_t col : {std::size_t{0}, nx / 2, nx - 1}) {
            if (col >= nx) continue;
            for (std::size_t j = 1; j < ny; ++j) {
                keep(std::abs(static_cast<double>(grid.lat[j * nx + col]) - grid.lat[(j - 1) * nx + col]));
            }
        }
    }
    // The starting infinity is still there when no step counted, and that means no spacing rather
    // than a very wide one.
    if (!std::isfinite(best)) return std::nullopt;
    return best;
}

// A missing projection gives false just as a projected grid does, so a caller that needs a
// projected grid has to test for presence as well.
bool is_geographic(const std::optional<NativeGridProjection>& native) {
    return native && std::holds_alternative<NativeGridProjection::Geographic>(native->value);
}

}  // namespace

// nx is the row length of the whole grid the values lie on, not the width of the window.
Result<std::vector<float>, VorlantError> crop_values_f32_for_direct(std::span<const float> values, std::size_t nx,
                                                                    const DirectCropWindow& window) {
    return gridded::crop_window_values(values, nx, window);
}

Result<std::vector<double>, VorlantError> crop_values_for_direct(std::span<const double> values, std::size_t nx,
                                                                 const DirectCropWindow& window) {
    return gridded::crop_window_values(values, nx, window);
}

// Wraps both edges and derives the span eastward from west to east. For west 170 and east -170 the
// wrapped west is the larger, so the frame crosses the antimeridian, the span is -170 - 170 + 360
// = 20 and the centre comes from (170 + 190) / 2 = 180.
CropFrame crop_frame(double west, double east, double south, double north) {
    CropFrame f{west, east, south, north};
    f.west_wrapped = normalize_longitude(west);
    f.east_wrapped = normalize_longitude(east);
    f.crosses_antimeridian = f.west_wrapped > f.east_wrapped;
    const double raw = std::abs(east - west);
    // A nearly full circle keeps its unwrapped width, because its wrapped edges fall on or near
    // one another: 0 and 360 would both wrap to 0 and leave a span of 0.
    f.span = raw >= 359.0 ? raw : f.east_wrapped - f.west_wrapped + (f.crosses_antimeridian ? 360.0 : 0.0);
    f.global = f.span >= 359.0;
    // The centre is worked out for a partial frame only, so a reader must look at the global flag
    // before using it, as cut_grid_to does.
    if (!f.global) {
        const double e = f.east_wrapped + (f.crosses_antimeridian ? 360.0 : 0.0);
        f.centre = normalize_longitude((f.west_wrapped + e) / 2.0);
    }
    return f;
}

// The Lambert flag is used twice: it goes into the choice of the padding in degrees, and it is
// stored because direct_crop_pad_cells later picks its upper limit by it.
FieldCropSettings field_crop_settings(bool lambert_variant, const vorlant_base::Environment& env) {
    return FieldCropSettings{domain_crop_pad_cells(env), geographic_domain_crop_pad_deg(lambert_variant, env),
                             lambert_variant, inverse_raster_crop_pad_cells(env)};
}

std::size_t direct_crop_pad_cells(const SelectedField2D& field, const FieldCropSettings& s, bool inverse_raster) {
    return direct_crop_pad_cells(field.grid, field.native_projection, s, inverse_raster);
}

// The padding starts from the plain cell count and each later rule can only raise it. On a
// geographic grid the degrees are turned into cells: 3 degrees at a spacing of 0.25 is 12 cells,
// while at 0.02 it is 150, held to 96, or to 128 for the Lambert variant.
std::size_t direct_crop_pad_cells(const vorlant_core::LatLonGrid& grid, const std::optional<NativeGridProjection>& native,
                                  const FieldCropSettings& s, bool inverse_raster) {
    std::size_t pad = s.pad_cells;
    if (is_geographic(native)) {
        if (const auto spacing = grid_spacing_deg(grid)) {
            // The lower bound on the spacing keeps the quotient from growing without limit, and
            // the clamp below brings it into range before it is cast to an integer.
            const double cells = std::ceil(s.geographic_pad_deg / std::max(*spacing, 0.000001));
            const double cap = s.lambert_variant ? 128.0 : 96.0;
            pad = std::max(pad, static_cast<std::size_t>(std::clamp(cells, 12.0, cap)));
        } else {
            // Without a measurable spacing the degrees cannot be converted, so a fixed minimum of
            // 24 cells is used.
            pad = std::max<std::size_t>(pad, 24);
        }
    }
    if (inverse_raster) pad = std::max(pad, s.inverse_raster_pad_cells);
    return pad;
}

std::optional<DirectCropWindow> direct_crop_window(const SelectedField2D& f, const CropFrame& frame, std::size_t pad,
                                                   bool periodic) {
    return direct_crop_window(f.grid, frame, pad, periodic);
}

std::optional<DirectCropWindow> direct_crop_window(const vorlant_core::LatLonGrid& grid, const CropFrame& frame,
                                                   std::size_t pad, bool periodic) {
    // A grid without columns has nothing to cut, and callers take the empty result as no window.
    if (grid.nx == 0) return std::nullopt;
    // The part of the grid the frame shows: the points inside it and every
    // cell that meets it, round the end of the rows of a periodic grid.
    const gridded::GeographicCropBox box{std::min(frame.south, frame.north), std::max(frame.south, frame.north),
                                         frame.west_wrapped, frame.global ? 360.0 : frame.span};
    // The box is a western edge and a width eastward, so a frame over the antimeridian needs no
    // case of its own: 170 with a width of 20 ends at -170. A global frame asks for the full 360
    // even if its span is 359.2, and swapped south and north edges give the same box.
    return gridded::crop_window_in_box(grid, box, pad, periodic);
}

// Runs the three steps in order: padding from the grid and settings, window from the padding, then
// the cut itself.
Result<std::optional<SelectedField2D>, ProductsError> cut_direct_field(const SelectedField2D& f, const CropFrame& frame,
                                                                       const FieldCropSettings& settings,
                                                                       bool inverse_raster, bool periodic) {
    const std::size_t pad = direct_crop_pad_cells(f, settings, inverse_raster);
    const std::optional<DirectCropWindow> window = direct_crop_window(f, frame, pad, periodic);
    // No window is a success that carries no field. Callers must tell it apart from an error,
    // which means that a cut was tried and failed.
    if (!window) return std::optional<SelectedField2D>{};
    return std::optional<SelectedField2D>{VORLANT_TRY(cut_direct_field_to(f, frame, *window, periodic))};
}

Result<vorlant_core::LatLonGrid, ProductsError> cut_grid_to(const vorlant_core::LatLonGrid& grid,
                                                             const CropFrame& frame, const DirectCropWindow& window,
                                                             bool periodic) {
    vorlant_core::LatLonGrid out;
    if (const auto* w = std::get_if<WrappingWindow>(&window)) {
        // A wrapping window takes the columns from start to the end of the row and then those from
        // 0 up to and including end, while y1 is exclusive. With nx 1440, start 1400 and end 39
        // the width is 1440 - 1400 + 39 + 1 = 80.
        const std::size_t width = grid.nx - w->start + w->end + 1, height = w->y1 - w->y0;
        const auto shape_error = [&] {
            return vorlant_base::fail(ProductsError(VorlantError::InvalidGridShape{width, height}));
        };
        if (width == 0 || height == 0) return shape_error();
        auto lat = crop_values_f32_for_direct(grid.lat, grid.nx, window);
        auto lon = crop_values_f32_for_direct(grid.lon, grid.nx, window);
        // The sizes are checked against the shape worked out above, so the grid built below cannot
        // state a shape its arrays do not have. A failed crop is reported as the same shape error.
        if (!lat || !lon || lat->size() != width * height || lon->size() != width * height) return shape_error();
        out = vorlant_core::LatLonGrid{std::move(*lat), std::move(*lon), width, height};
    } else {
        out = VORLANT_TRY(gridded::crop_latlon_grid(grid, std::get<gridded::GridWindow>(window)));
    }
    // Brings each longitude within 180 degrees of the frame's centre, so that columns joined
    // across the seam run on without a jump: around a centre of 180, -179.75 becomes 180.25. A
    // global frame has no centre to use, and a grid that is not periodic keeps its longitudes.
    if (!frame.global && periodic) {
        const double cp = frame.centre;
        for (float& lon : out.lon) {
            // An infinite longitude would never leave the loops below, since adding or subtracting
            // 360 does not change it.
            if (!std::isfinite(lon)) continue;
            double l = lon;
            while (l - cp > 180.0) l -= 360.0;
            while (l - cp < -180.0) l += 360.0;
            lon = static_cast<float>(l);
        }
    }
    return out;
}

Result<SelectedField2D, ProductsError> cut_direct_field_to(const SelectedField2D& f, const CropFrame& frame,
                                                           const DirectCropWindow& window, bool periodic) {
    // The cut field is what the whole one is: its title names the same
    // product, and its file's other windows are cut alike.
    SelectedField2D out;
    out.selector = f.selector;
    out.units = f.units;
    out.native_projection = f.native_projection;
    out.identity = f.identity;
    // The grid has to be cut before the values, because cut_values compares each length with the
    // shape of the cut grid.
    out.grid = VORLANT_TRY(cut_grid_to(f.grid, frame, window, periodic));
    const auto cut_values = [&](std::span<const float> values) -> Result<std::vector<float>, ProductsError> {
        // The row length is that of the source grid; the cut grid's narrower one would pick values
        // from the wrong rows.
        std::vector<float> cut = VORLANT_TRY(crop_values_f32_for_direct(values, f.grid.nx, window));
        if (cut.size() != out.grid.nx * out.grid.ny) {
            return vorlant_base::fail(
                ProductsError(VorlantError::InvalidFieldDataLength{out.grid.nx * out.grid.ny, cut.size()}));
        }
        return cut;
    };
    out.values = VORLANT_TRY(cut_values(f.values));
    out.other_windows.reserve(f.other_windows.size());
    for (const vorlant_core::OtherWindow& other : f.other_windows) {
        // The other windows lie on the same grid and take the same cut; a wrong length in one of
        // them fails the whole field.
        out.other_windows.push_back({other.identity, VORLANT_TRY(cut_values(other.values))});
    }
    return out;
}

namespace {

// Great-circle distance in kilometres between two grid points.
double distance_km(const vorlant_core::LatLonGrid& g, std::size_t a, std::size_t b) {
    constexpr double kRad = 3.14159265358979323846 / 180.0;
    const double p1 = double(g.lat[a]) * kRad, p2 = double(g.lat[b]) * kRad;
    const double dl = (double(g.lon[b]) - double(g.lon[a])) * kRad;
    // This is the haversine formula. The longitude difference enters as a squared sine of its
    // half, so neighbours at 179.9 and -179.9 need no wrapping: a full extra turn only flips the
    // sign of the sine.
    const double h = std::pow(std::sin((p2 - p1) / 2), 2) + std::cos(p1) * std::cos(p2) * std::pow(std::sin(dl / 2), 2);
    // Rounding can lift the root slightly above 1, where asin would give NaN. 6371 is the Earth's
    // mean radius in kilometres.
    return 2.0 * 6371.0 * std::asin(std::min(1.0, std::sqrt(h)));
}

// [lo, hi) grown by `extra` cells within [0, n): half on each side, what
// one side cannot take going to the other.
std::pair<std::size_t, std::size_t> grown(std::size_t lo, std::size_t hi, std::size_t extra, std::size_t n) {
    // Needs lo <= hi <= n, as the differences are unsigned. Growing [30, 38) by 10 within 40 takes
    // 5 before, only 2 after, and then 3 more before, giving [22, 40). If both sides run out, the
    // result is the whole range.
    const std::size_t before = std::min(lo, extra / 2);
    const std::size_t after = std::min(n - hi, extra - before);
    const std::size_t more_before = std::min(lo - before, extra - before - after);
    return {lo - before - more_before, hi + after};
}

}  // namespace

gridded::GridWindow window_for_frame_aspect(const SelectedField2D& f, gridded::GridWindow w, double aspect) {
    return window_for_frame_aspect(f.grid, f.native_projection, w, aspect);
}

// Widens the window along whichever side is too short for the aspect, width over height, and never
// shrinks it. A geographic or unknown projection, an unusable aspect, or a window too small or
// outside the grid returns it unchanged.
gridded::GridWindow window_for_frame_aspect(const vorlant_core::LatLonGrid& g,
                                            const std::optional<NativeGridProjection>& native, gridded::GridWindow w,
                                            double aspect) {
    const bool projected = native && !is_geographic(native);
    if (!projected || !std::isfinite(aspect) || aspect <= 0.0 || g.nx < 2 || g.ny < 2 || g.lat.size() < g.nx * g.ny ||
        g.lon.size() < g.nx * g.ny || w.x1 > g.nx || w.y1 > g.ny || w.width() < 2 || w.height() < 2) {
        return w;
    }
    // The cell at the window's middle stands for the size of all its cells. Its index stops at nx
    // - 2 and ny - 2 so that the neighbours to the right and in the next row exist.
    const std::size_t ic = std::min((w.x0 + w.x1) / 2, g.nx - 2), jc = std::min((w.y0 + w.y1) / 2, g.ny - 2);
    const std::size_t k = jc * g.nx + ic;
    const double sx = distance_km(g, k, k + 1), sy = distance_km(g, k, k + g.nx);
    if (!std::isfinite(sx) || !std::isfinite(sy) || sx <= 0.0 || sy <= 0.0) return w;
    // N points span N - 1 cells, which is why 1 is added again when a distance is turned back into
    // rows or columns.
    const double width = double(w.width() - 1) * sx, height = double(w.height() - 1) * sy;
    if (width > aspect * height) {
        // With 101 by 51 points, square 3 km cells and an aspect of 1, the window is 300 by 150
        // km. It then needs 300 / 3 + 1 = 101 rows, so 50 are added, 25 on each side where there
        // is room.
        const double rows = width / aspect / sy + 1.0;  // rows the frame's height spans
        // The limit is applied while the number is still a double, since a tiny aspect could ask
        // for more rows than an integer holds.
        const std::size_t extra = static_cast<std::size_t>(std::min(std::ceil(rows - double(w.height())), double(g.ny)));
        std::tie(w.y0, w.y1) = grown(w.y0, w.y1, extra, g.ny);
    } else {
        const double columns = height * aspect / sx + 1.0;
        const std::size_t extra = static_cast<std::size_t>(std::min(std::ceil(columns - double(w.width())), double(g.nx)));
        std::tie(w.x0, w.x1) = grown(w.x0, w.x1, extra, g.nx);
    }
    return w;
}

std::optional<DirectCropWindow> domain_crop_window(const vorlant_core::LatLonGrid& grid,
                                                   const std::optional<NativeGridProjection>& native,
                                                   const CropFrame& cover, std::size_t pad, bool inverse_raster,
                                                   bool periodic, std::optional<double> aspect) {
    std::optional<DirectCropWindow> window = direct_crop_window(grid, cover, pad, periodic);
    // A window on a grid in a projection of its own is widened to the frame's
    // shape, so that the map is filled to its frame.
    if (window && aspect && !inverse_raster) {
        // Only a plain rectangle is widened; a wrapping window stays as it was found.
        if (auto* rect = std::get_if<gridded::GridWindow>(&*window)) {
            *rect = window_for_frame_aspect(grid, native, *rect, *aspect);
            // Widening can reach all four edges. Such a window would cut nothing away, so it is
            // dropped and the caller sees the same result as for no window.
            if (rect->x0 == 0 && rect->y0 == 0 && rect->x1 >= grid.nx && rect->y1 >= grid.ny) window.reset();
        }
    }
    return window;
}

}  // namespace vorlant_products::direct
