/*
 * Brings decoded GRIB2 fields into the one row order, north to south and west to east, with
 * longitudes above 180 taken down a turn. normalize_grid_rows moves values, latitudes and
 * longitudes together, first by the scanning flags and then, on full-circle grids, by rotating
 * each row to its westernmost point. decode_whole_message applies it to a single message after
 * checking the shape, finding the coordinates, unpacking and scaling. From the same grid
 * definition come the native projection and the text explaining why a message with offset points
 * is refused.
 */
#include "grid_rows.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "tarnwell/grib2/grid.hpp"
#include "tarnwell/grib2/tables.hpp"
#include "tarnwell/grib2/unpack.hpp"
#include "vorlant_io/grib_decode.hpp"

namespace vorlant_io {

namespace {

using tarnwell::grib2::parser::GridDefinition;
using vorlant_base::fail;
using vorlant_core::NativeGridProjection;

// --- Row normalisation -----------------------------------------------------------

template <class... Lists>
void reverse_row(std::size_t row, std::size_t nx, Lists&... lists) {
    (std::reverse(lists.begin() + row * nx, lists.begin() + (row + 1) * nx), ...);
}

// Element k becomes the first of the row. All lists passed are turned by the same k, which keeps
// each value with its coordinates.
template <class... Lists>
void rotate_row(std::size_t row, std::size_t nx, std::size_t k, Lists&... lists) {
    (std::rotate(lists.begin() + row * nx, lists.begin() + row * nx + k, lists.begin() + (row + 1) * nx), ...);
}

}  // namespace

// Expects lon in row order already, since it takes the first two entries as neighbours in a row.
bool detail::rows_span_full_circle(const GridDefinition& grid, const std::vector<double>& lon) {
    if (grid.is_reduced || (grid.template_number != 0 && grid.template_number != 40)) return false;
    if (grid.nx < 2 || lon.size() < 2) return false;
    double step = std::fmod(std::fabs(lon[1] - lon[0]), 360.0);
    // Neighbours either side of the wrap, 179.5 and -179.5, differ by 359, which folds back to a
    // step of 1.
    if (step > 180.0) step = 360.0 - step;
    // Half a step of slack absorbs rounding: at 1 degree, 360 points pass (360 >= 359.5) and 359
    // do not. A zero step tells nothing about the extent and is refused.
    return step > 0.0 && grid.nx * step >= 360.0 - step / 2;
}

namespace {

using detail::rows_span_full_circle;
using detail::wrap_longitude;

// Lists stored column after column (scanning flag 0x20), every other column
// the other way with 0x10, laid out row after row in the scanning
// directions: point a of row b from a * ny + b.
void columns_to_rows(std::vector<double>& list, std::size_t nx, std::size_t ny, bool alternate) {
    std::vector<double> rows(list.size());
    for (std::size_t a = 0; a < nx; ++a) {
        const double* column = list.data() + a * ny;
        const bool reversed = alternate && a % 2 == 1;
        // With nx = 2 and ny = 3, stored 0 1 2 3 4 5 becomes the rows 0 3, 1 4, 2 5; with
        // alternate columns the second is read backwards, giving 0 5, 1 4, 2 3.
        for (std::size_t b = 0; b < ny; ++b) rows[b * nx + a] = column[reversed ? ny - 1 - b : b];
    }
    list = std::move(rows);
}

}  // namespace

void normalize_grid_rows(const GridDefinition& grid, std::vector<double>& values, std::vector<double>& latitudes,
                         std::vector<double>& longitudes) {
    const std::size_t nx = grid.nx, ny = grid.ny;
    const std::uint8_t scan = grid.scanning_mode;
    // The lists are permuted only when all three cover the grid exactly. Otherwise they keep their
    // storage order and only the longitudes are wrapped.
    const bool whole = nx > 0 && ny > 0 && values.size() == nx * ny && latitudes.size() == values.size() &&
                       longitudes.size() == values.size() && !offset_points(scan);
    if (whole) {
        // Storage order to rows along the scanning directions: columns
        // (0x20) become rows; rows (or columns) stored the other way every
        // other time (0x10) are turned back.
        if (scan & 0x20) {
            for (auto* list : {&values, &latitudes, &longitudes}) columns_to_rows(*list, nx, ny, scan & 0x10);
        } else if (scan & 0x10) {
            // Has to come before the flip below: with an even ny, flipping first would put the
            // rows stored backwards at even positions.
            for (std::size_t r = 1; r < ny; r += 2) reverse_row(r, nx, values, latitudes, longitudes);
        }
        // Then points west to east (rows scanned in -i, 0x80) and rows north
        // to south (rows stored south to north, 0x40).
        if (scan & 0x80) {
            for (std::size_t r = 0; r < ny; ++r) reverse_row(r, nx, values, latitudes, longitudes);
        }
        if (scan & 0x40) {
            tarnwell::grib2::unpack::flip_rows(values, nx, ny);
            tarnwell::grib2::unpack::flip_rows(latitudes, nx, ny);
            tarnwell::grib2::unpack::flip_rows(longitudes, nx, ny);
        }
    }
    // Wrapping comes before the rotation because it creates the drop the rotation looks for.
    for (double& lon : longitudes) lon = wrap_longitude(lon);
    if (!whole || !rows_span_full_circle(grid, longitudes)) return;
    for (std::size_t r = 0; r < ny; ++r) {
        const double* row = longitudes.data() + r * nx;
        for (std::size_t k = 1; k < nx; ++k) {
            // The longitudes 0 90 180 270 have become 0 90 180 -90; the first drop is at k = 3,
            // and rotating gives -90 0 90 180. A row without a drop already starts in the west.
            if (row[k] < row[k - 1]) {
                rotate_row(r, nx, k, values, latitudes, longitudes);
                break;
            }
        }
    }
}

std::optional<std::string> unplaced_points(const Grib2Message& message) {
    const std::uint8_t scan = message.grid.scanning_mode;
    if (!offset_points(scan)) return std::nullopt;
    std::string flags;
    for (const auto& [flag, what] : {std::pair<std::uint8_t, const char*>{0x08, "points of odd rows"},
                                     {0x04, "points of even rows"},
                                     {0x02, "points along j"}}) {
        // Each flag that is set adds a clause: 0x0C names both the odd and the even rows,
        // separated by a comma.
        if (!(scan & flag)) continue;
        flags += fmt::format("{}{} offset by half a step (flag 0x{:02X})", flags.empty() ? "" : ", ", what, flag);
    }
    return fmt::format("scanning mode 0x{:02X}: {}, which no regular grid holds, in {}", scan, flags,
                       tarnwell::grib2::tables::field_label(message));
}

namespace {

NativeGridProjection native_projection_kind(const GridDefinition& grid) {
    switch (grid.template_number) {
        case 0:
        case 40:
        // A rotated grid's points have their true coordinates: it is drawn
        // as any curvilinear latitude/longitude grid is, and its winds are
        // turned east and north as they are read (wind_assembly.hpp).
        case 1: return {NativeGridProjection::Geographic{}};
        case 30:
            // A second parallel of 0 is read as not given, and the first then serves as both.
            return {NativeGridProjection::LambertConformal{grid.latin1, grid.latin2 == 0.0 ? grid.latin1 : grid.latin2,
                                                           wrap_longitude(grid.lov)}};
        case 20:
            return {NativeGridProjection::PolarStereographic{grid.lad == 0.0 ? grid.latin1 : grid.lad,
                                                             wrap_longitude(grid.lov),
                                                             (grid.projection_centre & 0x80) != 0}};
        case 10: {
            const double lon1 = wrap_longitude(grid.lon1);
            double lon2 = wrap_longitude(grid.lon2);
            // Keeps the middle on the grid when it crosses 180 degrees: from 170 to -160, the end
            // becomes 200, the mean 185, and the wrapped result -175.
            if (lon2 < lon1) lon2 += 360.0;
            return {NativeGridProjection::Mercator{grid.lad, wrap_longitude((lon1 + lon2) / 2.0)}};
        }
        default: return {NativeGridProjection::Other{grid.template_number}};
    }
}

}  // namespace

NativeGridProjection native_projection(const GridDefinition& grid) {
    NativeGridProjection p = native_projection_kind(grid);
    // Set here for every kind of projection, since native_projection_kind does not look at the
    // resolution flags.
    p.uv_relative_to_grid = (grid.resolution_flags & tarnwell::grib2::parser::kUvRelativeToGrid) != 0;
    return p;
}

Result<detail::WholeMessage, IoError> detail::decode_whole_message(const Grib2Message& message, double to_unit,
                                                                  const std::function<IoError()>& no_coordinates) {
    const GridDefinition& grid = message.grid;
    if (grid.nx == 0 || grid.ny == 0) {
        return fail(IoError(vorlant_core::VorlantError::InvalidGridShape{grid.nx, grid.ny}));
    }
    auto coordinates = tarnwell::grib2::grid::grid_latlon(grid);
    // Tested before unpacking, so that a grid without coordinates costs no decoding of its values.
    if (coordinates.latitudes.empty() || coordinates.longitudes.empty()) return fail(no_coordinates());
    WholeMessage out;
    if (auto unpacked = unpack_stored(message, out.values); !unpacked) {
        return fail(IoError::Grib{unpacked.error().message()});
    }
    if (to_unit != 1.0) {
        for (double& v : out.values) v *= to_unit;
    }
    // Takes all three lists in one call, because the coordinates are still in storage order like
    // the values and must be moved with them.
    normalize_grid_rows(grid, out.values, coordinates.latitudes, coordinates.longitudes);
    out.lat = std::move(coordinates.latitudes);
    out.lon = std::move(coordinates.longitudes);
    return out;
}

}  // namespace vorlant_io
