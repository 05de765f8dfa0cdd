// Grid spacing from coordinates: regular grids, the refusals, points that do
// not count. (The comparison with pyproj's geodesics on ecCodes' coordinates
// is in derived_eccodes_test.)

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "vorlant_products/derived/grid_spacing.hpp"

namespace {

using vorlant_products::derived::estimate_grid_spacing_m;
using vorlant_products::derived::row_spacings_m;
using vorlant_products::gridded::SurfaceFields;

SurfaceFields grid(std::size_t nx, std::size_t ny, double lat0, double lon0, double dlat, double dlon) {
    SurfaceFields s;
    s.nx = nx;
    s.ny = ny;
    for (std::size_t y = 0; y < ny; ++y) {
        for (std::size_t x = 0; x < nx; ++x) {
            s.lat.push_back(lat0 - dlat * static_cast<double>(y));
            s.lon.push_back(lon0 + dlon * static_cast<double>(x));
        }
    }
    return s;
}

TEST(GridSpacing, RegularGridsAndRefusals) {
    // About 3 km: 0.027 degrees of latitude is 3002.3 m on the 6371 km sphere.
    const auto equator = estimate_grid_spacing_m(grid(50, 40, 0.5, 10.0, 0.027, 0.027)).value();
    const double expected = 0.027 * 0.017453292519943295 * 6371000.0;  // by hand: arc length
    EXPECT_NEAR(equator.second, expected, 1e-6);
    EXPECT_NEAR(equator.first, expected, 0.2);  // rows 0.5 .. -0.55 degrees: cos within 5e-5 of 1

    struct Refusal {
        SurfaceFields surface;
        std::string text;
    };
    SurfaceFields nan_lat = grid(4, 3, 40, -100, 1, 1);
    for (double& v : nan_lat.lat) v = std::nan("");
    SurfaceFields same_point = grid(4, 3, 40, -100, 0, 0);
    SurfaceFields no_rows = grid(4, 3, 40, -100, 0, 1);  // rows coincide: no dy
    SurfaceFields short_lon = grid(4, 3, 40, -100, 1, 1);  // never read past the coordinates
    short_lon.lon.pop_back();
    std::vector<Refusal> refusals = {
        {grid(300, 1, 40, -100, 1, 1), "length mismatch for grid_spacing: expected 4, got 300"},
        {grid(1, 7, 40, -100, 1, 1), "length mismatch for grid_spacing: expected 4, got 7"},
        {grid(0, 0, 40, -100, 1, 1), "length mismatch for grid_spacing: expected 4, got 0"},
        {nan_lat, "length mismatch for grid_spacing: expected 2, got 0"},
        {same_point, "length mismatch for grid_spacing: expected 2, got 0"},
        {no_rows, "length mismatch for grid_spacing: expected 2, got 0"},
        {short_lon, "length mismatch for grid_spacing: expected 2, got 0"},
    };
    for (const Refusal& r : refusals) {
        const auto result = estimate_grid_spacing_m(r.surface);
        ASSERT_FALSE(result.has_value()) << r.text;
        EXPECT_EQ(result.error().message(), r.text);
    }
}

TEST(GridSpacing, PointsThatDoNotCountAreLeftOut) {
    // One NaN point takes out its two row neighbours' distances and its
    // column distances, not the rest.
    SurfaceFields s = grid(3, 3, 10, 20, 1, 1);
    const auto clean = estimate_grid_spacing_m(s).value();
    s.lon[4] = std::nan("");
    const auto holed = estimate_grid_spacing_m(s).value();
    EXPECT_NEAR(holed.second, 1 * 0.017453292519943295 * 6371000.0, 1e-6);  // dy alone is the same everywhere
    EXPECT_NE(holed.first, clean.first);
    const auto rows = row_spacings_m(s.lat, s.lon, 3, 3);
    ASSERT_TRUE(rows[0] && !rows[1] && rows[2]);  // the middle row has no counted distance left

    // A pole row: its points coincide.
    SurfaceFields pole = grid(4, 3, 90, 0, 1, 90);
    const auto per_row = row_spacings_m(pole.lat, pole.lon, 4, 3);
    EXPECT_FALSE(per_row[0]);
    EXPECT_TRUE(per_row[1]);
    EXPECT_NEAR(*per_row[1], *per_row[2] * std::cos(89 * 0.017453292519943295) / std::cos(88 * 0.017453292519943295),
                *per_row[1] * 1e-3);
}

}  // namespace
