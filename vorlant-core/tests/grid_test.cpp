#include <cmath>

#include <gtest/gtest.h>

#include "vorlant_core/grid.hpp"

using namespace vorlant_core;

TEST(Grids, ConstructorsCheckLengths) {
    auto bad = LatLonGrid::make(3, 2, std::vector<float>(6), std::vector<float>(5));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "invalid grid shape: nx=3, ny=2");
    EXPECT_EQ(bad.error().debug_text(), "InvalidGridShape { nx: 3, ny: 2 }");
    EXPECT_FALSE(LatLonGrid::make(3, 2, std::vector<float>(5), std::vector<float>(5)));
    // nx * ny overflowing a size_t is a shape error, not a wrapped product.
    EXPECT_FALSE(LatLonGrid::make(SIZE_MAX / 2 + 1, 2, {}, {}));

    auto grid = LatLonGrid::make(3, 2, std::vector<float>(6), std::vector<float>(6)).value();
    auto field = Field2D::make("t", "K", grid, std::vector<float>(5));
    ASSERT_FALSE(field);
    EXPECT_EQ(field.error().message(), "invalid grid shape: nx=3, ny=2");

    const FieldSelector sel{CanonicalField::Temperature, VerticalSelector::surface(), {}};
    auto selected = SelectedField2D::make(sel, "K", grid, std::vector<float>(5));
    ASSERT_FALSE(selected);
    EXPECT_EQ(selected.error().message(), "invalid field data length: expected 6, got 5");
    auto good = SelectedField2D::make(sel, "K", grid, std::vector<float>(6, 1.0f)).value();
    EXPECT_FALSE(good.native_projection.has_value());
    EXPECT_EQ(good.units, "K");
}

namespace {

// A 0.5-degree regular grid with its values set to the point index.
struct Fixture {
    LatLonGrid grid;
    std::vector<float> values;
};

Fixture regular(float lat0, float lon0, std::size_t nx, std::size_t ny, float step) {
    std::vector<float> lat, lon, values;
    for (std::size_t j = 0; j < ny; ++j) {
        for (std::size_t i = 0; i < nx; ++i) {
            lat.push_back(lat0 + step * static_cast<float>(j));
            lon.push_back(lon0 + step * static_cast<float>(i));
            values.push_back(static_cast<float>(j * nx + i));
        }
    }
    return {LatLonGrid::make(nx, ny, std::move(lat), std::move(lon)).value(), std::move(values)};
}

}  // namespace

TEST(PointSampling, NearestAcrossTheDateLine) {
    std::vector<float> lat = {10.0f, 10.0f, 10.0f};
    std::vector<float> lon = {179.85f, 179.95f, -179.5f};
    auto grid = LatLonGrid::make(3, 1, lat, lon).value();
    std::vector<float> values = {1.0f, 2.0f, 3.0f};
    auto s = sample_field_point(grid, values, 10.0, -179.9, false);
    ASSERT_EQ(s.neighbors.size(), 1u);
    EXPECT_EQ(s.neighbors[0].index, 1u);  // 179.95 is 0.15 degrees away across the line
    auto s2 = sample_field_point(grid, values, 10.0, -179.6, false);
    EXPECT_EQ(s2.neighbors[0].index, 2u);
    EXPECT_EQ(s2.value, 3.0f);
    EXPECT_FALSE(s2.interpolate);
}

TEST(PointSampling, LongitudeScaleIsBoundedNearThePoles) {
    // At latitude 89 the scale is 0.2, not cos(89 deg) = 0.017: a point 1 degree
    // of longitude away (scaled 0.2) loses to one 0.1 degree of latitude away
    // only when the scale is 0.2.
    std::vector<float> lat = {89.0f, 89.15f};
    std::vector<float> lon = {1.0f, 0.0f};
    auto grid = LatLonGrid::make(2, 1, lat, lon).value();
    auto s = sample_field_point(grid, {5.0f, 6.0f}, 89.0, 0.0, false);
    EXPECT_EQ(s.neighbors[0].index, 1u);
}

TEST(PointSampling, InterpolationWeightsAndMissingValues) {
    auto f = regular(30.0f, -100.0f, 4, 4, 1.0f);
    // On a node: one neighbour with weight 1, even when interpolating.
    auto on_node = sample_field_point(f.grid, f.values, 31.0, -99.0, true);
    ASSERT_EQ(on_node.neighbors.size(), 1u);
    EXPECT_EQ(on_node.neighbors[0].weight, 1.0);
    EXPECT_EQ(on_node.value, 5.0f);

    // Centre of a cell: four equal neighbours; ties keep the lower index first.
    const double lat = 31.5, lon = -98.5;
    auto centre = sample_field_point(f.grid, f.values, lat, lon, true);
    ASSERT_EQ(centre.neighbors.size(), 4u);
    std::vector<std::size_t> idx;
    for (auto& n : centre.neighbors) idx.push_back(n.index);
    // The longitude scale (cos 31.5) makes the east-west neighbours nearer.
    EXPECT_EQ(idx, (std::vector<std::size_t>{5, 6, 9, 10}));
    EXPECT_NEAR(*centre.value, (5 + 6 + 9 + 10) / 4.0, 1e-5);

    // One NaN neighbour: weighted mean of the other three, its weight 0.
    auto with_nan = f.values;
    with_nan[6] = std::nanf("");
    auto s = sample_field_point(f.grid, with_nan, lat, lon, true);
    ASSERT_TRUE(s.value);
    EXPECT_NEAR(*s.value, (5 + 9 + 10) / 3.0, 1e-5);
    double sum = 0;
    for (auto& n : s.neighbors) {
        if (n.index == 6) {
            EXPECT_EQ(n.weight, 0.0);
        }
        sum += n.weight;
    }
    EXPECT_NEAR(sum, 1.0, 1e-12);

    // All four NaN: no value.
    for (std::size_t i : {5, 6, 9, 10}) with_nan[i] = std::nanf("");
    EXPECT_FALSE(sample_field_point(f.grid, with_nan, lat, lon, true).value);

    // Values shorter than the grid: the neighbour beyond reports no value.
    std::vector<float> short_values(f.values.begin(), f.values.begin() + 6);
    auto s3 = sample_field_point(f.grid, short_values, lat, lon, true);
    ASSERT_EQ(s3.neighbors.size(), 4u);
    EXPECT_TRUE(s3.neighbors[0].value);
    EXPECT_FALSE(s3.neighbors[1].value);
    EXPECT_EQ(s3.neighbors[1].weight, 0.0);
    EXPECT_EQ(*s3.value, 5.0f);
}

TEST(PointSampling, EmptyGridsAndUnusableCoordinates) {
    LatLonGrid empty;
    auto s = sample_field_point(empty, {}, 0, 0, true);
    EXPECT_TRUE(s.neighbors.empty());
    EXPECT_FALSE(s.value);

    // A point without coordinates (off a satellite disk, say) is never the
    // nearest, even when it comes first.
    std::vector<float> lat = {std::nanf(""), 40.0f};
    std::vector<float> lon = {std::nanf(""), -100.0f};
    auto grid = LatLonGrid::make(2, 1, lat, lon).value();
    auto s2 = sample_field_point(grid, {1.0f, 2.0f}, 40.0, -100.0, false);
    ASSERT_EQ(s2.neighbors.size(), 1u);
    EXPECT_EQ(s2.neighbors[0].index, 1u);
    EXPECT_EQ(s2.value, 2.0f);
}
