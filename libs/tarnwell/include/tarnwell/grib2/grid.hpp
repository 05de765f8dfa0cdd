#pragma once
// Per-point latitudes and longitudes of a GRIB2 grid, in the storage order of
// the message's values, so that coordinates and unpacked values pair up point
// by point whatever the scanning mode. Callers that want one row order apply
// the same reordering (unpack::flip_rows and their own row reversals) to the
// three lists.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tarnwell/grib2/parser.hpp"

namespace tarnwell::grib2::grid {

struct LatLonLists {
    std::vector<double> latitudes;   // degrees
    std::vector<double> longitudes;  // degrees
};

// Coordinates for a grid definition: reduced grids of templates 0 and 40,
// templates 0 and 40 (regular and Gaussian latitude/longitude), 1 (rotated),
// 10 (Mercator), 20 (polar stereographic), 30 (Lambert conformal) and 90
// (space view). Other templates, reduced grids without their row list and
// grids beyond the decoder's point limit give two empty lists. Points off
// the earth's disk of a space view are NaN. Longitudes lie in [-180, 360]
// whatever the template.
[[nodiscard]] LatLonLists grid_latlon(const parser::GridDefinition& grid);

// Rows [first_row, first_row + rows) of a projected grid (templates 10, 20,
// 30 and 90) whose rows are stored one after another (scanning mode without
// the flags 0x20 and 0x10), nx values per row into `lat` and `lon`, exactly
// as grid_latlon gives them; each row is computed on its own, so callers may
// spread the rows of a large grid over threads. False, with nothing written,
// for any other grid or a range beyond its rows.
[[nodiscard]] bool grid_latlon_rows(const parser::GridDefinition& grid, std::uint32_t first_row, std::uint32_t rows,
                                    double* lat, double* lon);

// The regular latitude/longitude lattice of `nx` x `ny` points (templates 0,
// 40 and, before rotation, 1) in storage order; `count` is the capacity
// reserved for each list. Rows of a Gaussian grid (template 40) lie on the
// Gaussian latitudes of its N.
[[nodiscard]] LatLonLists latlon_grid(const parser::GridDefinition& grid, std::uint32_t nx, std::uint32_t ny,
                                      std::size_t count);

}  // namespace tarnwell::grib2::grid
