#pragma once
// Where ecCodes 2.28 can serve as the reference for grid coordinates; shared
// by the comparison tests of the decoder and of field extraction.

#include "tarnwell/grib2/parser.hpp"

namespace tarnwell_test {

// Whether ecCodes 2.28 computes this grid's coordinates as the message
// defines them. It ignores the row and column directions of projected grids
// and their points stored column after column, steps Mercator rows by Di,
// has no ellipsoidal polar stereographic, no cone opening to the south, and
// puts rotated grids up to 2e-6 degrees off.
inline bool eccodes_geometry_reliable(const tarnwell::grib2::parser::GridDefinition& g) {
    const bool north_rows = g.scanning_mode & 0x40, west_columns = g.scanning_mode & 0x80;
    const bool by_rows = !(g.scanning_mode & 0x20);
    switch (g.template_number) {
        case 1: return false;
        case 10: return by_rows && north_rows && !west_columns && g.dx == g.dy;
        case 20: return by_rows && north_rows && !west_columns && g.earth_semi_major == g.earth_semi_minor;
        case 30: return by_rows && north_rows && !west_columns && g.latin1 + g.latin2 > 0;
        case 90: return by_rows && !north_rows && !west_columns;
        default: return true;
    }
}

}  // namespace tarnwell_test
