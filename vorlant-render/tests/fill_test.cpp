#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vorlant_render/fill.hpp"
#include "vorlant_render/rasterize.hpp"

namespace {

using namespace vorlant_render;
using color::Rgba;
using colormap::LeveledColormap;
using render::MapFrame;
using render::PixelPositions;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const Rgba kRed{255, 0, 0, 255};
const Rgba kGreen{0, 255, 0, 255};
const Rgba kBlue{0, 0, 255, 255};
const Rgba kUnder{1, 1, 1, 255};
const Rgba kOver{9, 9, 9, 255};
const Rgba kNone{0, 0, 0, 0};

// Levels 0, 10, 20, 30 with red, green, blue bins.
LeveledColormap three_bins(bool extended, std::optional<double> mask = std::nullopt) {
    LeveledColormap m;
    m.levels = {0, 10, 20, 30};
    m.colors = {kRed, kGreen, kBlue};
    m.mask_below = mask;
    if (extended) {
        m.under_color = kUnder;
        m.over_color = kOver;
    }
    return m;
}

Rgba at(const RgbaImage& img, std::uint32_t x, std::uint32_t y) { return img.pixel(x, y); }

TEST(FillColor, ValueLookups) {
    struct Case {
        double v;
        bool extended;
        std::optional<double> mask;
        Rgba want;
    };
    const Case cases[] = {
        {kNaN, true, {}, kNone},
        {-1, true, {}, kUnder},
        {-1, false, {}, kNone},
        {0, false, {}, kRed},       // a level takes the bin above it
        {10, false, {}, kGreen},
        {29.9, false, {}, kBlue},
        {30, true, {}, kOver},      // the last level is over
        {30, false, {}, kBlue},     // or the last colour
        {1e9, false, {}, kBlue},
        {-1, true, 0.0, kNone},     // masked even with an under colour
        {4, false, 5.0, kNone},
        {5, false, 5.0, kRed},
    };
    // One 1 x 1 grid-space fill per value: the fill applies the lookup.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.v);
        RgbaImage raster(1, 1);
        const double v[] = {c.v};
        render::fill_grid_space(raster, v, 1, 1, three_bins(c.extended, c.mask), false);
        EXPECT_EQ(at(raster, 0, 0), c.want);
    }
    LeveledColormap empty;
    RgbaImage raster(1, 1);
    const double v[] = {5};
    render::fill_grid_space(raster, v, 1, 1, empty, false);
    EXPECT_EQ(at(raster, 0, 0), kNone);
}

TEST(GridSpaceFill, Probes) {
    const LeveledColormap m = three_bins(false);
    {
        // A 1 x 1 frame samples grid point (0, 0) only.
        RgbaImage raster(1, 1);
        const double v[] = {5, 15, 25, 25};
        render::fill_grid_space(raster, v, 2, 2, m, false);
        EXPECT_EQ(at(raster, 0, 0), kRed);
    }
    {
        // One column: every pixel samples column 0; rows interpolate bottom (row 0) to top.
        RgbaImage raster(4, 3);
        const double v[] = {5, 25};
        render::fill_grid_space(raster, v, 2, 1, m, false);
        for (std::uint32_t x = 0; x < 4; ++x) {
            EXPECT_EQ(at(raster, x, 2), kRed);
            EXPECT_EQ(at(raster, x, 1), kGreen);  // 15
            EXPECT_EQ(at(raster, x, 0), kBlue);
        }
    }
    {
        // A missing corner: the first finite of (i0,j0), (i1,j0), (i0,j1), (i1,j1).
        RgbaImage raster(3, 1);
        const double v[] = {kNaN, 25, 5, 5};  // row 0: NaN 25; row 1: 5 5
        render::fill_grid_space(raster, v, 2, 2, m, false);
        EXPECT_EQ(at(raster, 1, 0), kBlue);  // gy = 0 → row 0; corners NaN, 25, 5, 5 → 25
        EXPECT_EQ(at(raster, 0, 0), kBlue);
        const double none[] = {kNaN, kNaN, kNaN, kNaN};
        RgbaImage empty(3, 1);
        render::fill_grid_space(empty, none, 2, 2, m, false);
        EXPECT_EQ(at(empty, 1, 0), kNone);
    }
    {
        // Nearest sampling rounds halves away from zero; bilinear mixes.
        RgbaImage nearest(3, 1);
        RgbaImage bilinear(3, 1);
        const double v[] = {5, 25};  // one row of two columns
        render::fill_grid_space(nearest, v, 1, 2, m, true);
        render::fill_grid_space(bilinear, v, 1, 2, m, false);
        EXPECT_EQ(at(nearest, 1, 0), kBlue);   // gx 0.5 rounds to column 1
        EXPECT_EQ(at(bilinear, 1, 0), kGreen);  // 15
    }
    {
        // Sizes that do not match draw nothing.
        RgbaImage raster(2, 2);
        const double v[] = {5, 5, 5};
        render::fill_grid_space(raster, v, 2, 2, m, false);
        EXPECT_EQ(at(raster, 0, 0), kNone);
    }
}

TEST(GridSpaceFill, RgbaInterpolationToZeroAlphaStaysEmpty) {
    RgbaImage raster(3, 1);
    const std::uint32_t c[] = {Rgba{200, 0, 0, 255}.to_u32(), Rgba{0, 0, 200, 0}.to_u32()};
    render::fill_grid_space_rgba(raster, c, 1, 2);
    EXPECT_EQ(at(raster, 0, 0), (Rgba{200, 0, 0, 255}));
    EXPECT_EQ(at(raster, 1, 0), (Rgba{100, 0, 100, 128}));  // 127.5 rounds up
    EXPECT_EQ(at(raster, 2, 0), kNone);
}

// Positions of an nx × ny grid spread over a w × h frame (row 0 at the top).
PixelPositions lattice(std::size_t nx, std::size_t ny, double w, double h) {
    PixelPositions p;
    for (std::size_t j = 0; j < ny; ++j)
        for (std::size_t i = 0; i < nx; ++i) p.push_back(overlay::Point{double(i) * w / double(nx - 1), double(j) * h / double(ny - 1)});
    return p;
}

TEST(TriangleFill, MissingCornerDropsOneCellAndEdgesFeather) {
    const LeveledColormap m = three_bins(false);
    const std::vector<double> v(9, 5.0);
    // Corners at 0, 10.5 and 21 pixels: every pixel centre of the 21 × 21
    // raster lies in some cell.
    PixelPositions pos = lattice(3, 3, 21, 21);
    RgbaImage full(21, 21);
    render::fill_projected_triangles(full, v, 3, 3, m, pos);
    pos[2].reset();  // grid point (2, 0): only cell (1, 0) loses a corner
    RgbaImage cut(21, 21);
    render::fill_projected_triangles(cut, v, 3, 3, m, pos);

    // Interior of the full fill is opaque red; its border pixels are feathered.
    EXPECT_EQ(at(full, 5, 5), kRed);
    EXPECT_EQ(at(full, 0, 5), (Rgba{255, 0, 0, 216}));
    EXPECT_EQ(at(full, 20, 20), (Rgba{255, 0, 0, 216}));
    // The cut fill: cell (1, 0) covers x in [10.5, 21], y in [0, 10.5].
    EXPECT_EQ(at(cut, 15, 5).a, 0);
    EXPECT_EQ(at(cut, 5, 5), kRed);
    EXPECT_EQ(at(cut, 15, 15), kRed);
    // Its neighbours still reach their shared edges, feathered there.
    EXPECT_EQ(at(cut, 10, 5).a, 216);
    EXPECT_EQ(at(cut, 9, 5).a, 255);
    EXPECT_EQ(at(cut, 15, 10).a, 216);
    EXPECT_EQ(at(cut, 15, 11).a, 255);
}

TEST(TriangleFill, FeatherOnlyTwoByTwoAndLarger) {
    RgbaImage strip(1, 5, Rgba{10, 20, 30, 255});
    rasterize::feather_projected_raster_edges(strip);
    EXPECT_EQ(at(strip, 0, 2).a, 255);
    RgbaImage block(4, 4, Rgba{10, 20, 30, 100});
    block.set_pixel(1, 1, {10, 20, 30, 255});
    block.set_pixel(2, 2, {10, 20, 30, 255});
    block.set_pixel(2, 1, {0, 0, 0, 0});
    rasterize::feather_projected_raster_edges(block);
    EXPECT_EQ(at(block, 0, 0).a, 100);  // already below 216
    EXPECT_EQ(at(block, 1, 1).a, 216);  // touches the empty (2, 1)
    EXPECT_EQ(at(block, 2, 2).a, 216);  // diagonal neighbour counts too
    EXPECT_EQ(at(block, 1, 1).r, 10);
}

TEST(TriangleFill, ScalarTrianglesSkipNonFiniteAndDegenerate) {
    const LeveledColormap m = three_bins(false);
    RgbaImage raster(10, 10);
    rasterize::rasterize_triangle(raster, m, {0, 0, 5}, {10, 0, kNaN}, {0, 10, 5});
    EXPECT_EQ(at(raster, 1, 1).a, 0);
    rasterize::rasterize_triangle(raster, m, {0, 0, 5}, {5, 5, 5}, {10, 10, 5});
    EXPECT_EQ(at(raster, 2, 2).a, 0);
    rasterize::rasterize_triangle(raster, m, {0, 0, 5}, {10, 0, 25}, {0, 10, 5});
    EXPECT_EQ(at(raster, 0, 0), kRed);
    EXPECT_EQ(at(raster, 8, 0), kBlue);  // 0.85 of the way to 25
}

TEST(PolygonFill, HolesClipAndBlend) {
    RgbaImage canvas(30, 30, Rgba{0, 0, 0, 255});
    const MapFrame frame{5, 5, 21, 21};
    // Extent 0..20 both ways: projected units map one to one onto the frame.
    const std::array<double, 4> extent{0, 20, 0, 20};
    overlay::ProjectedPolygon square;
    square.rings = {{{0, 0}, {20, 0}, {20, 20}, {0, 20}}, {{5, 5}, {15, 5}, {15, 15}, {5, 15}}};
    square.color = Rgba{200, 100, 0, 255}.to_u32();
    square.kind = 3;
    const auto pres = presentation::RenderPresentation::for_mode_with_style(
        presentation::ProductVisualMode::FilledMeteorology, presentation::StaticPlotStyle::Default);
    render::draw_projected_polygons(canvas, frame, extent, {&square, 1}, pres, std::nullopt);
    EXPECT_EQ(at(canvas, 7, 7), (Rgba{200, 100, 0, 255}));
    EXPECT_EQ(at(canvas, 15, 15), (Rgba{0, 0, 0, 255}));  // the hole
    EXPECT_EQ(at(canvas, 2, 2), (Rgba{0, 0, 0, 255}));    // outside

    RgbaImage clipped(30, 30, Rgba{0, 0, 0, 255});
    square.color = Rgba{200, 100, 0, 128}.to_u32();
    render::draw_projected_polygons(clipped, frame, extent, {&square, 1}, pres, render::ClipRect{5, 5, 12, 30});
    EXPECT_EQ(at(clipped, 7, 7), (Rgba{100, 50, 0, 255}));  // 200·128/255 = 100.4
    EXPECT_EQ(at(clipped, 13, 7), (Rgba{0, 0, 0, 255}));    // right of the clip
    // A degenerate extent draws nothing.
    RgbaImage flat(30, 30, Rgba{0, 0, 0, 255});
    render::draw_projected_polygons(flat, frame, {0, 20, 3, 3}, {&square, 1}, pres, std::nullopt);
    EXPECT_EQ(at(flat, 7, 7), (Rgba{0, 0, 0, 255}));
}

TEST(Composite, OpaqueReplacesTranslucentBlendsMaskSkips) {
    RgbaImage canvas(4, 1, Rgba{0, 0, 100, 255});
    RgbaImage raster(3, 1);
    raster.set_pixel(0, 0, {200, 0, 0, 255});
    raster.set_pixel(1, 0, {200, 0, 0, 51});
    raster.set_pixel(2, 0, {200, 0, 0, 255});
    RgbaImage mask(3, 1, Rgba{255, 255, 255, 255});
    mask.set_pixel(2, 0, {0, 0, 0, 0});
    render::composite_field_raster(canvas, {1, 0, 3, 1}, raster, &mask);
    EXPECT_EQ(at(canvas, 0, 0), (Rgba{0, 0, 100, 255}));
    EXPECT_EQ(at(canvas, 1, 0), (Rgba{200, 0, 0, 255}));
    EXPECT_EQ(at(canvas, 2, 0), (Rgba{40, 0, 80, 255}));
    EXPECT_EQ(at(canvas, 3, 0), (Rgba{0, 0, 100, 255}));
}

// A regular latitude/longitude grid, rows from `lat0` by `dlat`.
struct LatLon {
    std::vector<double> lat, lon;
};
LatLon regular(std::size_t nx, std::size_t ny, double lat0, double dlat, double lon0, double dlon) {
    LatLon g;
    for (std::size_t j = 0; j < ny; ++j) {
        for (std::size_t i = 0; i < nx; ++i) {
            g.lat.push_back(lat0 + dlat * double(j));
            double lon = lon0 + dlon * double(i);
            if (lon > 180) lon -= 360;
            g.lon.push_back(lon);
        }
    }
    return g;
}

TEST(InverseRaster, RepeatedLastColumnWrapsWithTheTruePeriod) {
    // The same 0.25° field on 1440 columns and on 1441 (the last repeating the
    // first) must draw the same raster. With period 1441 the 1441-column grid
    // put western longitudes one column off.
    const std::size_t ny = 9;
    const LatLon g1440 = regular(1440, ny, -1, 0.25, -180, 0.25);
    const LatLon g1441 = regular(1441, ny, -1, 0.25, -180, 0.25);
    std::vector<double> v1440;
    std::vector<double> v1441;
    for (std::size_t j = 0; j < ny; ++j) {
        for (std::size_t i = 0; i <= 1440; ++i) {
            const double v = double((i % 1440) % 30);  // a saw tooth every 7.5°
            if (i < 1440) v1440.push_back(v);
            v1441.push_back(v);
        }
    }
    LeveledColormap m;
    for (int k = 0; k <= 30; ++k) m.levels.push_back(k - 0.5);
    for (int k = 0; k < 30; ++k) m.colors.push_back(Rgba{std::uint8_t(8 * k), std::uint8_t(255 - 8 * k), 0, 255});
    const std::array<double, 4> extent{-180, 180, -0.9, 0.9};
    const auto grid = [](const LatLon& g) {
        return overlay::InverseProjectedGrid{std::nullopt, projection::ProjectionProjector::Geographic{0.0}, g.lat, g.lon};
    };
    for (bool nearest : {false, true}) {
        RgbaImage a(721, 3);
        RgbaImage b(721, 3);
        render::fill_inverse_raster(a, v1440, ny, 1440, grid(g1440), extent, m, nearest);
        render::fill_inverse_raster(b, v1441, ny, 1441, grid(g1441), extent, m, nearest);
        EXPECT_EQ(a, b) << "nearest " << nearest;
        EXPECT_EQ(at(a, 0, 1).a, 255);
    }
    // A regional grid does not wrap: pixels west of it stay empty.
    const LatLon part = regular(40, ny, -1, 0.25, 0, 0.25);
    RgbaImage r(721, 3);
    render::fill_inverse_raster(r, std::vector<double>(40 * ny, 3.0), ny, 40, grid(part), extent, m, false);
    EXPECT_EQ(at(r, 100, 1).a, 0);
    EXPECT_EQ(at(r, 365, 1).a, 255);
}

TEST(InverseRaster, LatticeCheckSendsRotatedGridsToTheTriangles) {
    const LatLon g = regular(4, 3, 10, 1, 20, 1);
    EXPECT_TRUE(render::is_regular_latlon_lattice(g.lat, g.lon, 3, 4));
    LatLon rotated = g;
    for (std::size_t k = 0; k < rotated.lat.size(); ++k) rotated.lat[k] += 0.2 * double(k % 4);
    EXPECT_FALSE(render::is_regular_latlon_lattice(rotated.lat, rotated.lon, 3, 4));
    // Across the antimeridian a column keeps its longitude as 180 and -180.
    LatLon dateline = regular(3, 2, 0, 1, 179, 1);
    dateline.lon[4] = -180.0;
    dateline.lon[1] = 180.0;
    EXPECT_TRUE(render::is_regular_latlon_lattice(dateline.lat, dateline.lon, 2, 3));

    render::RenderOpts plan;
    plan.colormap = three_bins(false);
    plan.projected_extent = std::array<double, 4>{0, 10, 0, 10};
    plan.inverse_grid = overlay::InverseProjectedGrid{std::nullopt, projection::ProjectionProjector::Geographic{0.0},
                                                      rotated.lat, rotated.lon};
    const std::vector<double> v(12, 15.0);
    const PixelPositions pos = lattice(4, 3, 6, 4);
    RgbaImage through_plan(11, 11);
    render::fill_base_field(through_plan, v, 3, 4, plan, &pos);
    RgbaImage triangles(11, 11);
    render::fill_projected_triangles(triangles, v, 3, 4, plan.colormap, pos);
    EXPECT_EQ(through_plan, triangles);
    EXPECT_EQ(at(through_plan, 2, 2), kGreen);
    // Without positions such a grid draws nothing rather than a misplaced field.
    RgbaImage none(11, 11);
    render::fill_base_field(none, v, 3, 4, plan, nullptr);
    EXPECT_EQ(none, RgbaImage(11, 11));
}

TEST(InverseRaster, PolarStereographicHasNoInverse) {
    EXPECT_FALSE(rasterize::inverse_project(projection::ProjectionProjector::PolarStereographic{0, 1, false}, 1, 1));
    const auto ll = rasterize::inverse_project(projection::ProjectionProjector::Geographic{170.0}, 20, 95);
    ASSERT_TRUE(ll);
    EXPECT_DOUBLE_EQ(ll->first, 89.999);
    EXPECT_DOUBLE_EQ(ll->second, -170.0);  // 190 brought into (-180, 180]
}

}  // namespace

namespace {

// A 0.25° field over North America on a Lambert map: the projected-triangle
// fill and the inverse raster sample the same surface two ways (linear on
// triangles, bilinear on the lattice), so only pixels right at a colour
// boundary may differ. Sampled at the pixel's corner instead of its centre,
// the inverse raster agreed on 97.6 % of these pixels.
TEST(InverseRaster, AgreesWithTheTriangleFillOnARegularQuarterDegreeGrid) {
    const std::size_t nx = 281;  // -130 .. -60
    const std::size_t ny = 141;  // 20 .. 55
    const LatLon g = regular(nx, ny, 20, 0.25, -130, 0.25);
    std::vector<double> v;
    for (std::size_t k = 0; k < g.lat.size(); ++k) {
        v.push_back(10 * std::sin(g.lon[k] / 7.0) + 10 * std::cos(g.lat[k] / 5.0) + 0.02 * g.lat[k] * g.lon[k]);
    }
    LeveledColormap m;
    for (int k = 0; k <= 24; ++k) m.levels.push_back(-120 + 5.0 * k);
    for (int k = 0; k < 24; ++k) m.colors.push_back(Rgba{std::uint8_t(10 * k), std::uint8_t(240 - 10 * k), 90, 255});

    const projection::ProjectionProjector lcc = projection::LambertConformal::make(38.5, 38.5, -97.5, 38.5);
    // The frame shows the projected rectangle of an inner box, well inside the grid.
    std::array<double, 4> extent{INFINITY, -INFINITY, INFINITY, -INFINITY};
    for (double lat = 28; lat <= 48; lat += 0.5) {
        for (double lon = -115; lon <= -80; lon += 0.5) {
            const auto [x, y] = lcc.project(lat, lon);
            extent = {std::min(extent[0], x), std::max(extent[1], x), std::min(extent[2], y), std::max(extent[3], y)};
        }
    }
    const std::uint32_t w = 500;
    const std::uint32_t h = 300;
    PixelPositions pos;
    for (std::size_t k = 0; k < g.lat.size(); ++k) {
        const auto [x, y] = lcc.project(g.lat[k], g.lon[k]);
        pos.push_back(overlay::Point{(x - extent[0]) / (extent[1] - extent[0]) * (w - 1.0),
                                     (1.0 - (y - extent[2]) / (extent[3] - extent[2])) * (h - 1.0)});
    }
    RgbaImage triangles(w, h);
    RgbaImage inverse(w, h);
    render::fill_projected_triangles(triangles, v, ny, nx, m, pos);
    render::fill_inverse_raster(inverse, v, ny, nx, {std::nullopt, lcc, g.lat, g.lon}, extent, m, false);
    std::size_t both = 0;
    std::size_t same = 0;
    for (std::uint32_t y = 1; y + 1 < h; ++y) {
        for (std::uint32_t x = 1; x + 1 < w; ++x) {
            const Rgba a = at(triangles, x, y);
            const Rgba b = at(inverse, x, y);
            if (a.a != 255 || b.a != 255) continue;
            ++both;
            same += a == b;
        }
    }
    EXPECT_GE(both, std::size_t{(w - 2) * (h - 2)} * 99 / 100);
    EXPECT_GE(double(same), 0.99 * double(both)) << same << " of " << both;
    RecordProperty("agreeing", std::to_string(same) + " of " + std::to_string(both));
}

}  // namespace
