// Grid geometry on small grids whose coordinates can be worked out by hand.
// (Every template is also compared with ecCodes and PROJ point by point in
// eccodes_compare_test.cpp.)

#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "tarnwell/grib2/grid.hpp"
#include "tarnwell/grib2/unpack.hpp"

using tarnwell::grib2::grid::grid_latlon;
using tarnwell::grib2::grid::grid_latlon_rows;
using tarnwell::grib2::parser::GridDefinition;
using tarnwell::grib2::unpack::flip_rows;
using Values = std::vector<double>;

namespace {

GridDefinition latlon(std::uint32_t nx, std::uint32_t ny, double lat1, double lon1, double lat2, double lon2,
                      std::uint8_t scan = 0) {
    GridDefinition g;
    g.template_number = 0;
    g.nx = nx;
    g.ny = ny;
    g.num_points = nx * ny;
    g.lat1 = lat1;
    g.lon1 = lon1;
    g.lat2 = lat2;
    g.lon2 = lon2;
    g.scanning_mode = scan;
    return g;
}

void expect_near(const Values& got, const Values& want, double tolerance = 1e-9) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tolerance) << i;
}

TEST(GridGeometry, RegularLatitudeLongitudeLattice) {
    struct Case {
        const char* what;
        GridDefinition grid;
        Values lats, lons;
    };
    const Case cases[] = {
        // Eastward across the prime meridian: the last point wraps past 360.
        {"across 0", latlon(3, 2, 10, 350, 12, 10), {10, 10, 10, 12, 12, 12}, {350, 360, 10, 350, 360, 10}},
        {"one row", latlon(3, 1, 5, 0, 5, 2), {5, 5, 5}, {0, 1, 2}},
        {"one column", latlon(1, 3, 0, 7, 2, 7), {0, 1, 2}, {7, 7, 7}},
        // Columns running west (flag 0x80), rows south to north (0x40).
        {"westward", latlon(3, 2, 0, 10, 1, 350, 0x80 | 0x40), {0, 0, 0, 1, 1, 1}, {10, 0, -10, 10, 0, -10}},
        // Alternate rows reversed (0x10): storage order follows the scan.
        {"alternate rows", latlon(3, 2, 0, 0, 1, 2, 0x10), {0, 0, 0, 1, 1, 1}, {0, 1, 2, 2, 1, 0}},
        // Points along a meridian consecutive (0x20): column after column.
        {"columns", latlon(3, 2, 0, 0, 1, 2, 0x20), {0, 1, 0, 1, 0, 1}, {0, 0, 1, 1, 2, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto ll = grid_latlon(c.grid);
        expect_near(ll.latitudes, c.lats);
        expect_near(ll.longitudes, c.lons);
    }
    // A global quarter-degree row from -180 needs no wrapping.
    const auto ll = grid_latlon(latlon(1440, 1, 0, -180, 0, 179.75));
    EXPECT_DOUBLE_EQ(ll.longitudes[1] - ll.longitudes[0], 0.25);
    EXPECT_DOUBLE_EQ(ll.longitudes.back(), 179.75);
}

TEST(GridGeometry, ReducedGrids) {
    GridDefinition g = latlon(0xFFFFFFFF, 3, 10, 0, -10, 90);
    g.num_points = 0;
    g.is_reduced = true;
    g.points_per_row = std::vector<std::uint32_t>{0, 1, 4};
    // A sub-area: rows run from lon1 to lon2.
    auto ll = grid_latlon(g);
    expect_near(ll.latitudes, {0, -10, -10, -10, -10});
    expect_near(ll.longitudes, {0, 0, 30, 60, 90});
    // Rows that span the whole circle (lon2 + 360/longest row = 360) have
    // their points 360/n apart.
    g.lon2 = 270;
    g.points_per_row = std::vector<std::uint32_t>{2, 4, 3};
    ll = grid_latlon(g);
    expect_near(ll.longitudes, {0, 180, 0, 90, 180, 270, 0, 120, 240});
    // Without the row list there are no coordinates.
    g.points_per_row.reset();
    EXPECT_TRUE(grid_latlon(g).latitudes.empty());
}

TEST(GridGeometry, GridsWithoutCoordinates) {
    GridDefinition g = latlon(4, 4, 0, 0, 3, 3);
    g.template_number = 3;
    EXPECT_TRUE(grid_latlon(g).latitudes.empty());
    g.template_number = 32769;
    EXPECT_TRUE(grid_latlon(g).longitudes.empty());
    // More points than any grid may have: nothing is allocated for them.
    EXPECT_TRUE(grid_latlon(latlon(100000, 100000, 0, 0, 1, 1)).latitudes.empty());
}

TEST(GridGeometry, LongitudesFarOutOfRangeWrapAtOnce) {
    // A malformed message can put corners billions of degrees away; the
    // wrap must not take a turn at a time.
    const auto ll = grid_latlon(latlon(2, 1, 0, -6.4e9 - 100, 0, 5e9 + 10));
    for (double lon : ll.longitudes) {
        EXPECT_GE(lon, -180.0);
        EXPECT_LE(lon, 360.0);
    }
    EXPECT_NEAR(ll.longitudes[0], -20.0, 1e-3);  // -6 400 000 100 + 17 777 778 turns
}

TEST(GridGeometry, LongitudesPastTheMeridianWrapOnEveryTemplate) {
    // Mercator on the equator, 10 degrees a column from 345 eastwards, odd
    // rows reversed (scanning 0x50): 365 comes out as 5.
    GridDefinition mercator;
    mercator.template_number = 10;
    mercator.nx = 3;
    mercator.ny = 2;
    mercator.lon1 = 345;
    mercator.dx = mercator.dy = 6371229.0 * 10.0 * 0.017453292519943295;
    mercator.scanning_mode = 0x50;
    expect_near(grid_latlon(mercator).longitudes, {345, 355, 5, 5, 355, 345}, 1e-6);
    // A reduced full-circle row scanned westwards from 0.
    GridDefinition reduced = latlon(0xFFFFFFFF, 1, 0, 0, 0, 90, 0x80);
    reduced.is_reduced = true;
    reduced.points_per_row = std::vector<std::uint32_t>{4};
    expect_near(grid_latlon(reduced).longitudes, {0, -90, -180, 90});
}

TEST(GridGeometry, RotatedGridWithTheSouthPoleAtThePole) {
    GridDefinition g = latlon(3, 2, -10, 160, 10, 200);
    g.template_number = 1;
    g.south_pole_lat = -90;
    g.south_pole_lon = 0;
    const auto ll = grid_latlon(g);
    expect_near(ll.latitudes, {-10, -10, -10, 10, 10, 10});
    // Longitudes modulo 360: 200 comes out as -160.
    expect_near(ll.longitudes, {160, 180, -160, 160, 180, -160});
}

TEST(GridGeometry, ProjectedGridsAtTheirSpecialPoints) {
    // Polar stereographic from the pole itself: exactly 90 (or -90).
    GridDefinition ps;
    ps.template_number = 20;
    ps.nx = ps.ny = 2;
    ps.lat1 = 90;
    ps.lad = 60;
    ps.dx = ps.dy = 1000;
    ps.scanning_mode = 0x40;
    EXPECT_EQ(grid_latlon(ps).latitudes[0], 90.0);
    ps.lat1 = -90;
    ps.projection_centre = 0x80;
    EXPECT_EQ(grid_latlon(ps).latitudes[0], -90.0);

    // Space view: the sub-satellite pixel is at the sub-satellite point; a
    // pixel beyond the limb is NaN in both lists.
    GridDefinition sv;
    sv.template_number = 90;
    sv.nx = 5;
    sv.ny = 5;
    sv.sub_satellite_lon = -75;
    sv.dx = sv.dy = 3;  // the disk spans three pixels
    sv.xp = sv.yp = 2;
    sv.camera_altitude = 35785831;
    const auto ll = grid_latlon(sv);
    EXPECT_NEAR(ll.latitudes[12], 0.0, 1e-12);
    EXPECT_NEAR(ll.longitudes[12], -75.0, 1e-12);
    EXPECT_TRUE(std::isnan(ll.latitudes[0]) && std::isnan(ll.longitudes[0]));
    EXPECT_GT(ll.latitudes[7], 0.0);  // the row above the centre is north
}

// Rows computed in pieces are the whole grid's rows, bit for bit, on every
// projected template; grids whose storage order is not row after row, other
// templates and ranges past the last row are refused untouched.
TEST(GridGeometry, ProjectedRowsInPiecesEqualTheWholeGrid) {
    const auto projected = [](std::uint16_t template_number, std::uint8_t scan) {
        GridDefinition g;
        g.template_number = template_number;
        g.nx = 7, g.ny = 5, g.num_points = 35;
        g.lat1 = 30, g.lon1 = 250, g.lad = 38.5, g.lov = 262.5, g.latin1 = 33, g.latin2 = 45;
        g.dx = g.dy = 30000;
        g.scanning_mode = scan;
        if (template_number == 90) {
            g.lat1 = 0, g.sub_satellite_lon = -75, g.dx = g.dy = 4, g.xp = 3, g.yp = 2, g.camera_altitude = 35785831;
        }
        return g;
    };
    for (std::uint16_t t : {10, 20, 30, 90}) {
        for (std::uint8_t scan : {0x00, 0x40, 0x80, 0xC0}) {
            SCOPED_TRACE(::testing::Message() << "template " << t << " scan " << int(scan));
            const GridDefinition g = projected(t, scan);
            const auto whole = grid_latlon(g);
            Values lat(35, -1.0), lon(35, -1.0);
            // Rows 0-1, 2, 3-4: each piece written at its own offset.
            for (auto [first, rows] : {std::pair{0u, 2u}, {2u, 1u}, {3u, 2u}}) {
                ASSERT_TRUE(grid_latlon_rows(g, first, rows, lat.data() + first * 7, lon.data() + first * 7));
            }
            for (std::size_t i = 0; i < 35; ++i) {
                EXPECT_EQ(std::memcmp(&lat[i], &whole.latitudes[i], sizeof(double)), 0) << i;
                EXPECT_EQ(std::memcmp(&lon[i], &whole.longitudes[i], sizeof(double)), 0) << i;
            }
        }
    }
    Values lat(35, -1.0), lon(35, -1.0);
    GridDefinition columns = projected(30, 0x20), alternate = projected(30, 0x50);
    GridDefinition reduced = projected(30, 0x40);
    reduced.is_reduced = true;
    for (const GridDefinition& g : {columns, alternate, reduced, latlon(7, 5, 0, 0, 4, 6)}) {
        EXPECT_FALSE(grid_latlon_rows(g, 0, 1, lat.data(), lon.data()));
    }
    EXPECT_FALSE(grid_latlon_rows(projected(30, 0x40), 4, 2, lat.data(), lon.data()));
    EXPECT_TRUE(grid_latlon_rows(projected(30, 0x40), 5, 0, lat.data(), lon.data()));
    EXPECT_EQ(lat, Values(35, -1.0));
}

TEST(GridGeometry, FlipRowsReversesRowOrderOnly) {
    struct Case {
        Values values;
        std::size_t nx, ny;
        Values expected;
    };
    const Case cases[] = {
        {{1, 2, 3, 4, 5, 6}, 3, 2, {4, 5, 6, 1, 2, 3}},
        {{1, 2, 3, 4, 5, 6}, 2, 3, {5, 6, 3, 4, 1, 2}},  // the middle row stays
        {{1, 2, 3, 4, 5}, 3, 2, {1, 2, 3, 4, 5}},        // not nx * ny: untouched
        {{1, 2, 3}, 3, 1, {1, 2, 3}},
        {{1, 2, 3}, 0, 3, {1, 2, 3}},
    };
    for (Case c : cases) {
        flip_rows(c.values, c.nx, c.ny);
        EXPECT_EQ(c.values, c.expected);
    }
}

}  // namespace
