#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <functional>
#include <latch>
#include <limits>
#include <memory>
#include <thread>
#include <tuple>
#include <vector>

#include "render_test_support.hpp"
#include "vorlant_render/fill.hpp"
#include "vorlant_render/image_pass.hpp"
#include "vorlant_render/pipeline.hpp"
#include "vorlant_render/projected_map.hpp"
#include "vorlant_render/projection.hpp"
#include "vorlant_render/rasterize.hpp"
#include "vorlant_render/renderer.hpp"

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

// A projected grid drawn through fill_base_field: the plan's projected grid
// and extent, the positions the image pass gives it.
struct ProjectedFill {
    std::vector<double> x, y, values;
    std::size_t nx = 0, ny = 0;
    std::array<double, 4> extent{};
    bool closes_rows = false;

    [[nodiscard]] RgbaImage draw(std::uint32_t w, std::uint32_t h) const {
        render::RenderOpts plan;
        plan.colormap = three_bins(false);
        plan.projected_grid = overlay::ProjectedGrid{x, y, nx, ny};
        plan.projected_extent = extent;
        plan.closes_rows = closes_rows;
        const PixelPositions pos = render::compute_projected_pixel_positions(x, y, extent, w, h);
        RgbaImage raster(w, h);
        render::fill_base_field(raster, values, ny, nx, plan, &pos);
        return raster;
    }
};

// Columns `xs` by rows `ys` of projected points, values by `value(i, j)`.
ProjectedFill projected_lattice(const std::vector<double>& xs, const std::vector<double>& ys,
                                const std::array<double, 4>& extent, double value = 5.0) {
    ProjectedFill f;
    f.nx = xs.size();
    f.ny = ys.size();
    f.extent = extent;
    for (const double py : ys) {
        for (const double px : xs) {
            f.x.push_back(px);
            f.y.push_back(py);
            f.values.push_back(value);
        }
    }
    return f;
}

std::size_t empty_pixels(const RgbaImage& img) {
    std::size_t n = 0;
    for (std::uint32_t y = 0; y < img.height(); ++y)
        for (std::uint32_t x = 0; x < img.width(); ++x) n += img.pixel(x, y).a == 0;
    return n;
}

TEST(FrameEdge, CellsAcrossTheFrameEdgeFillTheFrame) {
    // Before, a cell with a corner outside the frame was never drawn: a grid
    // coarser than the frame left it blank, a coarse one a band at each edge.
    struct Case {
        const char* name;
        ProjectedFill fill;
    };
    const Case cases[] = {
        {"one cell wider than the frame on every side", projected_lattice({-5, 15}, {-5, 15}, {0, 10, 0, 10})},
        {"points beyond every edge", projected_lattice({-2, 3, 8, 12}, {-3, 4, 11}, {0, 10, 0, 10})},
        {"a frame inside one column", projected_lattice({-1, 20, 40}, {-1, 4, 9, 14}, {0, 10, 0, 10})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RgbaImage raster = c.fill.draw(40, 40);
        EXPECT_EQ(empty_pixels(raster), 0u);
        EXPECT_EQ(at(raster, 20, 20), kRed);
        // The frame's own edge is feathered as before.
        EXPECT_EQ(at(raster, 0, 20).a, 216);
    }
    // A grid inside the frame draws what the walk over its positions draws.
    const ProjectedFill inside = projected_lattice({1, 4, 9}, {2, 6, 8}, {0, 10, 0, 10});
    RgbaImage walked(30, 30);
    const PixelPositions pos = render::compute_projected_pixel_positions(inside.x, inside.y, inside.extent, 30, 30);
    render::fill_projected_triangles(walked, inside.values, inside.ny, inside.nx, three_bins(false), pos);
    EXPECT_EQ(inside.draw(30, 30), walked);
    EXPECT_TRUE(render::frame_edge_cells(inside.x, inside.y, 3, 3, inside.extent, 30, 30).empty());
}

TEST(FrameEdge, ACellFoldedOverASeamIsLeftOut) {
    // Plate carrée degrees from 150 east to the date line and on: the point
    // at 185 east comes out at -175, so the last cell spans the whole frame
    // the wrong way round. Its far corners are blue (25); drawn, it would
    // smear blue and green over the red cells.
    ProjectedFill f = projected_lattice({150, 160, 170, 180, -175}, {0, 10, 20}, {152, 178, 2, 18});
    for (std::size_t j = 0; j < f.ny; ++j) f.values[j * f.nx + 4] = 25.0;
    const auto cells = render::frame_edge_cells(f.x, f.y, f.nx, f.ny, f.extent, 40, 40);
    for (const auto& cell : cells) EXPECT_NE(cell.kb % f.nx, 4u) << "cell from column " << cell.ka % f.nx;
    EXPECT_EQ(cells.size(), 6u);  // the cells of columns 0-1, 1-2 and 2-3 in both rows
    const RgbaImage raster = f.draw(40, 40);
    EXPECT_EQ(empty_pixels(raster), 0u);
    for (std::uint32_t y = 1; y + 1 < 40; ++y)
        for (std::uint32_t x = 1; x + 1 < 40; ++x) ASSERT_EQ(at(raster, x, y), kRed) << x << "," << y;
}

TEST(FrameEdge, RowsRoundTheGlobeCloseAtTheirSeam) {
    // A cap from 60 N to the pole, 36 columns from -180 by 10 degrees, on a
    // north polar stereographic map: nothing joined 170 E back to 180
    // before, and a wedge along that meridian stayed blank.
    std::vector<float> lat, lon;
    for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 36; ++i) {
            lat.push_back(60.0f + 10.0f * float(j));
            lon.push_back(-180.0f + 10.0f * float(i));
        }
    ASSERT_TRUE(projected_map::rows_close_round_globe(lat, lon));
    // The map builder tells it to the request the map is applied to.
    projected_map::ProjectedMapOptions options;
    options.projection = projection::ProjectionSpec::PolarStereographic{false, 71.0, 0.0};
    options.style = projected_map::BasemapStyle::NoBasemap;
    options.target_aspect = 1.0;
    const auto map = projected_map::build_projected_map_with_options(lat, lon, options).value();
    EXPECT_TRUE(map.closes_rows);
    request::MapRenderRequest applied = test_support::projected_request(3, 3);
    request::apply_projected_map(applied, map);
    EXPECT_TRUE(applied.projected_domain->closes_rows);
    const auto projector =
        projection::ProjectionSpec(projection::ProjectionSpec::PolarStereographic{false, 71.0, 0.0})
            .build_projector(std::nullopt, std::nullopt, lat, lon)
            .value();
    ProjectedFill f;
    f.nx = 36;
    f.ny = 4;
    for (std::size_t k = 0; k < lat.size(); ++k) {
        const auto [px, py] = projector.project(lat[k], lon[k]);
        f.x.push_back(px);
        f.y.push_back(py);
        f.values.push_back(5.0);
    }
    const double r = std::abs(projector.project(60.0, 0.0).second);
    f.extent = {-0.6 * r, 0.6 * r, -0.6 * r, 0.6 * r};
    // The meridian 175 E runs from the pole (the centre) straight up.
    const RgbaImage open = f.draw(41, 41);
    EXPECT_EQ(at(open, 20, 5).a, 0);
    f.closes_rows = true;
    const RgbaImage closed = f.draw(41, 41);
    EXPECT_EQ(at(closed, 20, 5), kRed);
    EXPECT_EQ(empty_pixels(closed), 0u);
}

TEST(FrameEdge, RowsCloseRoundTheGlobeOnlyWhenTheyGoOnceRound) {
    // `last_moved` moves the last point of the middle row along its row.
    const auto mesh = [](int nx, int ny, double first, double step, double last_moved) {
        std::pair<std::vector<float>, std::vector<float>> m;
        for (int j = 0; j < ny; ++j)
            for (int i = 0; i < nx; ++i) {
                m.first.push_back(float(10 * j));
                m.second.push_back(float(first + step * i + (j == ny / 2 && i == nx - 1 ? last_moved : 0.0)));
            }
        return m;
    };
    struct Case {
        const char* name;
        int nx;
        double first, step, last_moved;
        bool closes;
    };
    const Case cases[] = {
        {"-180 by 2.5", 144, -180.0, 2.5, 0.0, true},
        {"0 by 2.5 (0 .. 357.5)", 144, 0.0, 2.5, 0.0, true},
        {"westward from 180", 144, 180.0, -2.5, 0.0, true},
        {"last column repeats the first", 145, 0.0, 2.5, 0.0, false},
        {"a regional strip", 40, -100.0, 0.5, 0.0, false},
        {"one column short", 143, 0.0, 2.5, 0.0, false},
        {"middle row's last point half a step on", 144, 0.0, 2.5, 1.25, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [lat, lon] = mesh(c.nx, 3, c.first, c.step, c.last_moved);
        EXPECT_EQ(projected_map::rows_close_round_globe(lat, lon), c.closes);
    }
    // 0 .. 360 with the seam column twice as the decode leaves it, wrapped
    // and turned to start at its westernmost point: -177.5 .. 0, 0 again,
    // 2.5 .. 180. Its rows still go once round, 180 back to -177.5 a cell
    // of the grid (before, 145 columns of 2.5 degrees were taken as no turn).
    {
        std::vector<float> lat, lon;
        for (int j = 0; j < 3; ++j) {
            for (int i = 0; i < 145; ++i) {
                lat.push_back(float(10 * j));
                lon.push_back(float(i <= 71 ? -177.5 + 2.5 * i : 2.5 * (i - 72)));
            }
        }
        EXPECT_TRUE(projected_map::rows_close_round_globe(lat, lon));
    }
    // A mesh whose first row does not keep one latitude has no rows to go
    // round: a curvilinear grid is never closed.
    auto [lat, lon] = mesh(144, 3, 0.0, 2.5, 0.0);
    lat[1] += 0.5f;
    EXPECT_FALSE(projected_map::rows_close_round_globe(lat, lon));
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

// Grids for the cell walk: each case places an nx × ny grid on a raster.
struct CellGrid {
    const char* name;
    std::uint32_t w, h;
    std::size_t nx, ny;
    PixelPositions positions;
    std::vector<double> values;
};

std::vector<CellGrid> cell_grids() {
    std::vector<CellGrid> out;
    std::uint64_t seed = 12345;
    const auto random = [&seed] {  // 0 ≤ r < 1
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return double(seed >> 11) / 9007199254740992.0;
    };
    const auto field = [](std::size_t i, std::size_t j) {
        return 15.0 + 14.0 * std::sin(0.37 * double(i)) * std::cos(0.23 * double(j));
    };
    // An axis-aligned grid of sub-pixel cells, as a 3 km grid in its own
    // projection: whole rows and columns of cells hold no pixel centre.
    {
        CellGrid g{"sub-pixel lattice", 40, 30, 69, 43, {}, {}};
        for (std::size_t j = 0; j < g.ny; ++j)
            for (std::size_t i = 0; i < g.nx; ++i) {
                g.positions.push_back(overlay::Point{0.2 + 0.573 * double(i), 29.7 - 0.6871 * double(j)});
                g.values.push_back(field(i, j));
            }
        out.push_back(std::move(g));
    }
    // A rotated, jittered grid whose cells run from a third of a pixel to
    // several pixels, partly off the raster on every side.
    {
        CellGrid g{"rotated and jittered", 50, 40, 33, 29, {}, {}};
        for (std::size_t j = 0; j < g.ny; ++j)
            for (std::size_t i = 0; i < g.nx; ++i) {
                const double s = 0.3 + 4.0 * double(i) / double(g.nx);
                const double u = -6.0 + s * double(i) * 0.9 + 0.35 * (random() - 0.5);
                const double v = -4.0 + 1.9 * double(j) + 0.35 * (random() - 0.5);
                g.positions.push_back(overlay::Point{u * 0.96 + v * 0.28, -u * 0.28 + v * 0.96});
                g.values.push_back(field(i, j));
            }
        out.push_back(std::move(g));
    }
    // Corners on pixel centres, on the margin of 0.01 around them and on
    // half pixels, where rounding decides which pixels a box holds.
    {
        CellGrid g{"corners on the rounding edges", 24, 24, 19, 19, {}, {}};
        const double offsets[] = {0.5, 0.49, 0.51, 0.0, 1.0, 0.5 - 1e-12, 0.5 + 1e-12};
        for (std::size_t j = 0; j < g.ny; ++j)
            for (std::size_t i = 0; i < g.nx; ++i) {
                g.positions.push_back(overlay::Point{double(i) * 1.25 + offsets[(i + 2 * j) % 7],
                                                     double(j) * 1.25 + offsets[(3 * i + j) % 7]});
                g.values.push_back(field(i, j));
            }
        out.push_back(std::move(g));
    }
    // Needles and collapsed cells: corners nearly or exactly on one line.
    {
        CellGrid g{"needles", 30, 30, 12, 12, {}, {}};
        for (std::size_t j = 0; j < g.ny; ++j)
            for (std::size_t i = 0; i < g.nx; ++i) {
                const double x = double(i) * 2.5;
                const double y = (j % 3 == 0) ? double(j) * 2.5 + 1e-7 * double(i) : double(j) * 2.5 + (i % 2) * 1e-9;
                g.positions.push_back(overlay::Point{x, j % 4 == 1 ? x * 0.999 + 1.0 : y});
                g.values.push_back(field(i, j));
            }
        out.push_back(std::move(g));
    }
    // Needles 6000 pixels long whose tips lie exactly on a walk box's edge:
    // (3.51 − 0.5) − 0.01 is 3 and (8.49 − 0.5) + 0.01 is 8 in doubles, and
    // the pixel centre 0.01 beyond the tip passes the inside test's
    // tolerance, so the edge pixel is drawn only when the box holds it.
    using Needle = std::tuple<const char*, overlay::Point, overlay::Point, bool>;
    for (const auto& [name, tip, far, across] :
         {Needle{"needle tip on a left box edge", {3.51, 5.5}, {6003.51, 5.5}, false},
          Needle{"needle tip on a right box edge", {8.49, 5.5}, {-5991.51, 5.5}, false},
          Needle{"needle tip on a top box edge", {5.5, 3.51}, {5.5, 6003.51}, true},
          Needle{"needle tip on a bottom box edge", {5.5, 8.49}, {5.5, -5991.51}, true}}) {
        const overlay::Point side = across ? overlay::Point{0.004, 0} : overlay::Point{0, 0.004};
        CellGrid g{name, 12, 12, 2, 2, {}, {4, 5, 6, 7}};
        // Grid order: (0, 0) the tip, (1, 0) and (1, 1) the far end, (0, 1)
        // beside the tip; the first triangle is the needle.
        g.positions = {tip, overlay::Point{far.first - side.first, far.second - side.second},
                       overlay::Point{tip.first + 2 * side.first, tip.second + 2 * side.second},
                       overlay::Point{far.first + side.first, far.second + side.second}};
        out.push_back(std::move(g));
    }
    // Missing, non-finite and far-off corners; non-finite and out-of-scale
    // values (under, over, masked, transparent bins).
    {
        CellGrid g{"gaps", 32, 32, 15, 15, {}, {}};
        for (std::size_t j = 0; j < g.ny; ++j)
            for (std::size_t i = 0; i < g.nx; ++i) {
                std::optional<overlay::Point> p = overlay::Point{double(i) * 2.3 + 0.1, double(j) * 2.2 + 0.3};
                const std::size_t k = j * g.nx + i;
                if (k % 17 == 3) p.reset();
                if (k % 23 == 5) p->first = kNaN;
                if (k % 29 == 7) p->second = std::numeric_limits<double>::infinity();
                if (k % 31 == 11) p->first = -1e12;
                g.positions.push_back(p);
                double v = -5.0 + 40.0 * random();
                if (k % 13 == 2) v = kNaN;
                if (k % 19 == 4) v = std::numeric_limits<double>::infinity();
                g.values.push_back(v);
            }
        out.push_back(std::move(g));
    }
    return out;
}

// The plain per-triangle fill: each cell whose four positions exist, its
// two triangles one after the other through the single-triangle rasteriser,
// then the feathering.
RgbaImage reference_fill(const CellGrid& g, const LeveledColormap& m) {
    RgbaImage raster(g.w, g.h);
    for (std::size_t j = 0; j + 1 < g.ny; ++j)
        for (std::size_t i = 0; i + 1 < g.nx; ++i) {
            const std::size_t k[4] = {j * g.nx + i, j * g.nx + i + 1, (j + 1) * g.nx + i + 1, (j + 1) * g.nx + i};
            if (!g.positions[k[0]] || !g.positions[k[1]] || !g.positions[k[2]] || !g.positions[k[3]]) continue;
            const auto v = [&](int c) {
                return rasterize::RasterVertex{g.positions[k[c]]->first, g.positions[k[c]]->second, g.values[k[c]]};
            };
            rasterize::rasterize_triangle(raster, m, v(0), v(1), v(2));
            rasterize::rasterize_triangle(raster, m, v(0), v(2), v(3));
        }
    rasterize::feather_projected_raster_edges(raster);
    return raster;
}

TEST(TriangleFill, CellWalkDrawsWhatTheTriangleWalksDraw) {
    LeveledColormap masked = three_bins(true, 2.0);
    masked.colors[1] = {0, 255, 0, 0};  // a transparent bin
    for (const auto& g : cell_grids()) {
        for (const LeveledColormap& m : {three_bins(false), masked}) {
            RgbaImage fast(g.w, g.h);
            render::fill_projected_triangles(fast, g.values, g.ny, g.nx, m, g.positions);
            const RgbaImage want = reference_fill(g, m);
            EXPECT_EQ(fast, want) << g.name;
            EXPECT_NE(want, RgbaImage(g.w, g.h)) << g.name;  // the case draws something
        }
    }
}

// The replayed visit table against the cell walk it records, on every cell
// grid (missing and non-finite positions and values, cells smaller and
// larger than a pixel, needles, corners on the rounding edges), with double
// and with float values.
TEST(VisitTable, ReplayDrawsWhatTheWalkDraws) {
    LeveledColormap masked = three_bins(true, 2.0);
    masked.colors[1] = {0, 255, 0, 0};  // a transparent bin
    for (const auto& g : cell_grids()) {
        const auto shared = std::make_shared<const PixelPositions>(g.positions);
        std::vector<float> narrow(g.values.begin(), g.values.end());
        const std::vector<double> widened(narrow.begin(), narrow.end());
        const std::uint64_t builds = render::fill_visit_table_builds();
        {
            // The positions' first fill walks the cells: every draw below replays.
            RgbaImage first(g.w, g.h);
            render::fill_projected_triangles(first, g.values, g.ny, g.nx, masked, shared);
        }
        for (const LeveledColormap& m : {three_bins(false), masked}) {
            RgbaImage walked(g.w, g.h);
            render::fill_projected_triangles(walked, g.values, g.ny, g.nx, m, g.positions);
            RgbaImage replayed(g.w, g.h);
            render::fill_projected_triangles(replayed, g.values, g.ny, g.nx, m, shared);
            EXPECT_EQ(replayed, walked) << g.name;

            RgbaImage walked_narrow(g.w, g.h);
            render::fill_projected_triangles(walked_narrow, widened, g.ny, g.nx, m, g.positions);
            RgbaImage replayed_narrow(g.w, g.h);
            render::fill_projected_triangles(replayed_narrow, std::span<const float>(narrow), g.ny, g.nx, m, shared);
            EXPECT_EQ(replayed_narrow, walked_narrow) << g.name << " (float values)";
        }
        // One table for both colour maps and both value types.
        EXPECT_EQ(render::fill_visit_table_builds(), builds + 1) << g.name;
    }
}

// A table is recorded from the second fill of positions on a raster size:
// the first walks the cells. A lone map (one field in a fresh process)
// recorded every pixel of its walk (21 MB on an HRRR-grid map) to replay it
// once.
TEST(VisitTable, AFirstFillWalksAndTheSecondRecords) {
    const LeveledColormap m = three_bins(false);
    for (const auto& g : cell_grids()) {
        const auto shared = std::make_shared<const PixelPositions>(g.positions);
        RgbaImage walked(g.w, g.h);
        render::fill_projected_triangles(walked, g.values, g.ny, g.nx, m, g.positions);
        const std::uint64_t builds = render::fill_visit_table_builds();
        for (int fill = 1; fill <= 3; ++fill) {
            RgbaImage drawn(g.w, g.h);
            render::fill_projected_triangles(drawn, g.values, g.ny, g.nx, m, shared);
            EXPECT_EQ(drawn, walked) << g.name << " fill " << fill;
            EXPECT_EQ(render::fill_visit_table_builds(), builds + (fill > 1 ? 1 : 0)) << g.name << " fill " << fill;
        }
        // Another raster size is another first fill.
        RgbaImage other(g.w + 3, g.h);
        render::fill_projected_triangles(other, g.values, g.ny, g.nx, m, shared);
        EXPECT_EQ(render::fill_visit_table_builds(), builds + 1) << g.name;
    }
}

// A table belongs to one positions object and one raster size: positions of
// another grid (even at the address of freed ones) or another raster never
// replay it.
TEST(VisitTable, AStaleTableIsNeverReplayed) {
    const auto grids = cell_grids();
    const auto& a = grids[1];  // rotated and jittered
    const LeveledColormap m = three_bins(false);
    CellGrid b = a;            // the same grid shifted: another table draws other pixels
    for (auto& p : b.positions) p->first += 3.3;
    const auto walk = [&](const CellGrid& g, std::uint32_t w, std::uint32_t h) {
        RgbaImage raster(w, h);
        render::fill_projected_triangles(raster, g.values, g.ny, g.nx, m, g.positions);
        return raster;
    };
    // Drawn twice: a first fill of positions on a raster size walks the
    // cells, the second goes through the table.
    const auto replay = [&](const CellGrid& g, const std::shared_ptr<const PixelPositions>& p, std::uint32_t w,
                            std::uint32_t h) {
        RgbaImage raster(w, h);
        render::fill_projected_triangles(raster, g.values, g.ny, g.nx, m, p);
        RgbaImage again(w, h);
        render::fill_projected_triangles(again, g.values, g.ny, g.nx, m, p);
        EXPECT_EQ(again, raster);
        return again;
    };
    ASSERT_NE(walk(a, a.w, a.h), walk(b, b.w, b.h));
    // Allocated apart from their owner, so that freed positions leave their
    // address to the next ones while a table still knows the owner.
    const auto own = [](const PixelPositions& from) { return std::shared_ptr<const PixelPositions>(new PixelPositions(from)); };
    int reused = 0;
    for (int round = 0; round < 4; ++round) {
        const CellGrid& first = round % 2 == 0 ? a : b;
        const CellGrid& second = round % 2 == 0 ? b : a;
        auto p = own(first.positions);
        EXPECT_EQ(replay(first, p, first.w, first.h), walk(first, first.w, first.h)) << round;
        // Another raster size over the same positions.
        EXPECT_EQ(replay(first, p, first.w - 7, first.h + 5), walk(first, first.w - 7, first.h + 5)) << round;
        // Asked again: the kept table, not a new one.
        const std::uint64_t builds = render::fill_visit_table_builds();
        EXPECT_EQ(replay(first, p, first.w, first.h), walk(first, first.w, first.h)) << round;
        EXPECT_EQ(render::fill_visit_table_builds(), builds) << round;
        // The next positions object is often made where the freed one was.
        const void* freed = p.get();
        p.reset();
        p = own(second.positions);
        reused += p.get() == freed;
        EXPECT_EQ(replay(second, p, second.w, second.h), walk(second, second.w, second.h)) << round;
    }
    // Where no freed address came back (an allocator that keeps freed
    // memory aside, as the sanitizers do) the case shows nothing about
    // addresses.
    if (reused == 0) GTEST_SKIP() << "no freed positions address was reused";
}

// What eight threads get from `take`, all asking at once (none throwing
// out of its thread: a throw is a null result).
template <class Take>
auto taken_at_once(Take take) {
    constexpr int kThreads = 8;
    std::vector<decltype(take())> got(kThreads);
    std::atomic<int> waiting{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            try {
                waiting.fetch_sub(1);
                while (waiting.load() > 0) std::this_thread::yield();
                got[t] = take();
            } catch (...) {
                got[t] = nullptr;
            }
        });
    }
    for (auto& t : threads) t.join();
    return got;
}

// Threads asking for the same missing table at once share one build.
TEST(VisitTable, ThreadsAskingAtOnceShareOneTable) {
    const auto g = cell_grids()[0];
    const auto positions = std::make_shared<const PixelPositions>(g.positions);
    const std::uint64_t builds = render::fill_visit_table_builds();
    const auto got = taken_at_once([&] { return render::cached_fill_visit_table(positions, g.ny, g.nx, g.w, g.h); });
    EXPECT_EQ(render::fill_visit_table_builds(), builds + 1);
    for (std::size_t t = 0; t < got.size(); ++t) {
        ASSERT_NE(got[t], nullptr) << t;
        EXPECT_EQ(got[t], got[0]) << t;
    }
    // No table where the positions do not fit the grid.
    EXPECT_EQ(render::cached_fill_visit_table(positions, g.ny + 1, g.nx, g.w, g.h), nullptr);
    EXPECT_EQ(render::cached_fill_visit_table(nullptr, g.ny, g.nx, g.w, g.h), nullptr);
}

// A table the shared list has let go of ends with the last map drawing
// through it. Before, each thread kept its last table alive: eight workers
// of an hour each held a table of a domain long drawn.
TEST(VisitTable, ALetGoTableEndsWithTheMapsDrawingThroughIt) {
    const auto g = cell_grids()[0];
    const auto positions = [&] { return std::make_shared<const PixelPositions>(g.positions); };
    const auto first = positions();
    using Table = decltype(render::cached_fill_visit_table(first, g.ny, g.nx, g.w, g.h));
    std::weak_ptr<const Table::element_type> drawn;
    std::latch drew(1);
    std::latch looked(1);
    std::jthread drawer([&] {
        // A map's draw on a thread that lives on after it.
        drawn = render::cached_fill_visit_table(first, g.ny, g.nx, g.w, g.h);
        drew.count_down();
        looked.wait();
    });
    drew.wait();
    EXPECT_FALSE(drawn.expired());  // still in the shared list
    std::vector<std::shared_ptr<const PixelPositions>> others;
    std::vector<Table> tables;
    // The shared list keeps three: three more tables push the first out.
    for (int k = 0; k < 3; ++k) {
        others.push_back(positions());
        tables.push_back(render::cached_fill_visit_table(others.back(), g.ny, g.nx, g.w, g.h));
        EXPECT_NE(tables.back(), nullptr);
    }
    EXPECT_TRUE(drawn.expired());
    looked.count_down();
}

TEST(TriangleFill, RgbaCellWalkDrawsWhatTheTriangleWalksDraw) {
    for (const auto& g : cell_grids()) {
        std::vector<std::uint32_t> colors;
        for (std::size_t k = 0; k < g.values.size(); ++k) {
            const auto c = static_cast<std::uint8_t>(37 * k);
            const std::uint8_t alpha = k % 5 == 0 ? 0 : c;  // some corners transparent
            colors.push_back(Rgba{c, static_cast<std::uint8_t>(255 - c), 90, alpha}.to_u32());
        }
        RgbaImage fast(g.w, g.h);
        render::fill_projected_rgba_triangles(fast, colors, g.ny, g.nx, g.positions);
        RgbaImage want(g.w, g.h);
        for (std::size_t j = 0; j + 1 < g.ny; ++j)
            for (std::size_t i = 0; i + 1 < g.nx; ++i) {
                const std::size_t k[4] = {j * g.nx + i, j * g.nx + i + 1, (j + 1) * g.nx + i + 1, (j + 1) * g.nx + i};
                if (!g.positions[k[0]] || !g.positions[k[1]] || !g.positions[k[2]] || !g.positions[k[3]]) continue;
                rasterize::rasterize_rgba_triangle(want, colors[k[0]], colors[k[1]], colors[k[2]], *g.positions[k[0]],
                                                   *g.positions[k[1]], *g.positions[k[2]]);
                rasterize::rasterize_rgba_triangle(want, colors[k[0]], colors[k[2]], colors[k[3]], *g.positions[k[0]],
                                                   *g.positions[k[2]], *g.positions[k[3]]);
            }
        rasterize::feather_projected_raster_edges(want);
        EXPECT_EQ(fast, want) << g.name;
    }
}

TEST(FillColor, PackedLookupGivesTheColourOfEveryValue) {
    LeveledColormap transparent = three_bins(true);
    transparent.colors[2] = {0, 0, 255, 0};
    transparent.over_color = Rgba{9, 9, 9, 0};
    LeveledColormap unsorted = three_bins(false);
    unsorted.levels = {0, 20, 10, 30};
    LeveledColormap nan_level = three_bins(true);
    nan_level.levels = {0, 10, kNaN, 5, 30};
    nan_level.colors = {kRed, kGreen, kBlue, kRed};
    LeveledColormap repeats = three_bins(true);
    repeats.levels = {0, 10, 10, 10, 30};
    repeats.colors = {kRed, kGreen, kBlue, kGreen};
    LeveledColormap short_colors = three_bins(false);
    short_colors.colors = {kRed};
    // Long scales start a miss from a table of equal value steps: levels
    // crowded into a few steps, steps without a level, repeats, a top level
    // far out (one step holds most of the levels) and a level at the edge of
    // every step.
    LeveledColormap crowded;
    for (int k = 0; k < 40; ++k) crowded.levels.push_back(-3.0 + 0.011 * k);
    for (double l : {1.0, 2.0, 2.0, 2.0, 7.25, 7.5, 7.75, 8.0, 31.0}) crowded.levels.push_back(l);
    for (int k = 0; k < 30; ++k) crowded.levels.push_back(31.5 + 0.05 * k);
    crowded.levels.push_back(1e6);
    for (std::size_t k = 0; k + 1 < crowded.levels.size(); ++k) {
        crowded.colors.push_back({std::uint8_t(k), std::uint8_t(3 * k), 7, 255});
    }
    crowded.under_color = kRed;
    LeveledColormap edges;
    for (int k = 0; k <= 20; ++k) edges.levels.push_back(1.5 * k);
    for (int k = 0; k < 20; ++k) edges.colors.push_back({std::uint8_t(10 * k), 0, 0, 255});
    // Runs of one colour over several bins, joined by the under and over
    // colours, broken by the mask and by a transparent bin: a value of
    // another bin of the run takes the run's colour without a search.
    LeveledColormap runs;
    for (int k = 0; k <= 20; ++k) runs.levels.push_back(1.5 * k);
    for (int k = 0; k < 20; ++k) runs.colors.push_back(k < 6 ? kRed : k < 7 ? kGreen : k < 15 ? kBlue : kGreen);
    runs.under_color = kRed;
    runs.over_color = kGreen;
    LeveledColormap masked_runs = runs;
    masked_runs.mask_below = 4.0;
    LeveledColormap holed_runs = runs;
    holed_runs.colors[10] = {0, 0, 255, 0};
    holed_runs.over_color.reset();
    const LeveledColormap maps[] = {three_bins(false), three_bins(true, 5.0), transparent, unsorted, nan_level,
                                    repeats, short_colors, LeveledColormap{}, crowded, edges,
                                    runs, masked_runs, holed_runs};
    // Rising and falling runs (the remembered bin), jumps, the levels
    // themselves, their neighbours and the non-finite values.
    std::vector<double> values;
    for (double v = -3; v <= 33; v += 0.7) values.push_back(v);
    for (double v = 33; v >= -3; v -= 1.3) values.push_back(v);
    for (double l : {0.0, 5.0, 10.0, 20.0, 30.0}) {
        values.insert(values.end(), {l, std::nextafter(l, -1e9), std::nextafter(l, 1e9), l});
    }
    values.insert(values.end(), {kNaN, 7.0, std::numeric_limits<double>::infinity(), 12.0,
                                 -std::numeric_limits<double>::infinity(), 25.0, 1e300, -0.0});
    for (const LeveledColormap* m : {&crowded, &edges, &runs}) {
        for (double l : m->levels) values.insert(values.end(), {l, std::nextafter(l, -1e9), std::nextafter(l, 1e9)});
    }
    for (double v = -3.1; v < 33; v += 0.0137) values.push_back(v);  // many misses
    for (std::size_t m = 0; m < std::size(maps); ++m) {
        colormap::PackedColorLookup lookup(maps[m]);
        for (double v : values) {
            const auto c = maps[m].color_for_value(v);
            EXPECT_EQ(lookup(v), c && c->a != 0 ? c->to_u32() : 0u) << "map " << m << ", value " << v;
        }
    }
}

TEST(FillColor, ColourWithinHoldsOnlyWhereEveryValueTakesTheColour) {
    // A densified scale repeats each colour over a few bins: a value known
    // to within a margin that crosses levels between bins of one colour has
    // that colour, and never where a level within the margin changes it.
    LeveledColormap runs;
    for (int k = 0; k <= 10; ++k) runs.levels.push_back(k);
    runs.colors = {kRed, kRed, kRed, kGreen, kRed, kRed, kRed, kBlue, kBlue, kBlue};
    runs.under_color = kRed;
    runs.over_color = kBlue;
    LeveledColormap masked = runs;
    masked.mask_below = 1.5;
    LeveledColormap hole = runs;
    hole.colors[5] = {255, 0, 0, 0};  // transparent amid red
    hole.under_color = kGreen;
    hole.over_color.reset();  // the top bin's colour
    const LeveledColormap maps[] = {runs, masked, hole, three_bins(true), three_bins(false, 5.0)};
    struct Case {
        std::size_t map;
        double value, margin;
        bool uniform;
    };
    const Case cases[] = {
        {0, 1.5, 1.2, true},    // three red bins
        {0, 2.5, 0.6, false},   // into the green bin
        {0, 0.2, 0.5, true},    // below the first level, red as under
        {0, 9.8, 0.5, true},    // above the last level, blue as over
        {1, 2.0, 0.6, false},   // across the mask
        {1, 2.0, 0.4, true},
        {2, 4.5, 0.6, false},   // into the transparent bin
        {2, 0.2, 0.5, false},   // the under colour differs
        {2, 9.8, 0.5, true},    // over takes the top bin's colour
        {3, 15.0, 5.0, false},  // one level away
    };
    for (const Case& c : cases) {
        colormap::PackedColorLookup lookup(maps[c.map]);
        bool uniform = false;
        (void)lookup.colour_within(c.value, c.margin, uniform);
        EXPECT_EQ(uniform, c.uniform) << "map " << c.map << ", value " << c.value << ", margin " << c.margin;
    }
    // Every uniform answer against the colours of the interval's ends and
    // of each level inside it, from both sides.
    for (std::size_t m = 0; m < std::size(maps); ++m) {
        colormap::PackedColorLookup lookup(maps[m]), check(maps[m]);
        std::size_t held = 0;
        for (double v = -2.0; v < 32.0; v += 0.05) {
            for (const double margin : {0.0, 0.01, 0.3, 1.2, 2.5, 7.0}) {
                bool uniform = false;
                const std::uint32_t c = lookup.colour_within(v, margin, uniform);
                if (!uniform) continue;
                ++held;
                std::vector<double> inside{v - margin, v + margin};
                for (const double l : maps[m].levels) {
                    if (l > v - margin && l <= v + margin) inside.insert(inside.end(), {l, std::nextafter(l, -1e9)});
                }
                for (const double x : inside) EXPECT_EQ(check(x), c) << "map " << m << ", value " << v << " ± " << margin;
            }
        }
        EXPECT_GT(held, 100u) << "map " << m;
    }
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

// A basemap-sized scene: dozens of overlapping translucent polygons, each
// over many rows, against a pixel-by-pixel even-odd test at the row centre
// with the polygons blended in list order. Filling rows in bands must paint
// every row once per polygon and keep the order where polygons overlap.
TEST(PolygonFill, OverlappingTranslucentPolygonsMatchAPixelByPixelRule) {
    constexpr std::uint32_t kW = 173, kH = 257;
    const MapFrame frame{0, 0, kW, kH};
    const std::array<double, 4> extent{-3.0, 11.0, 2.0, 9.0};
    const auto pres = presentation::RenderPresentation::for_mode_with_style(
        presentation::ProductVisualMode::FilledMeteorology, presentation::StaticPlotStyle::Default);
    std::vector<overlay::ProjectedPolygon> polygons;
    std::uint32_t seed = 12345;
    const auto next = [&seed](double lo, double hi) {
        seed = seed * 1664525u + 1013904223u;
        return lo + (hi - lo) * double(seed >> 8) / double(1u << 24);
    };
    for (int k = 0; k < 40; ++k) {
        overlay::ProjectedPolygon p;
        const double cx = next(-4.0, 12.0), cy = next(1.0, 10.0), rx = next(0.3, 6.0), ry = next(0.3, 4.0);
        overlay::PointBuffer ring;
        const int n = 3 + k % 6;
        for (int v = 0; v < n; ++v) {
            const double a = 2.0 * M_PI * (double(v) + next(0.0, 0.6)) / double(n);
            ring.emplace_back(cx + rx * std::cos(a), cy + ry * std::sin(a));
        }
        p.rings = {ring};
        p.color = Rgba{std::uint8_t(next(0, 255)), std::uint8_t(next(0, 255)), std::uint8_t(next(0, 255)),
                       std::uint8_t(k % 4 == 0 ? 255 : next(40, 220))}
                      .to_u32();
        p.kind = 3;
        polygons.push_back(std::move(p));
    }
    RgbaImage canvas(kW, kH, Rgba{10, 20, 30, 255});
    render::draw_projected_polygons(canvas, frame, extent, polygons, pres, std::nullopt);

    RgbaImage want(kW, kH, Rgba{10, 20, 30, 255});
    const auto [xmin, xmax, ymin, ymax] = extent;
    for (const auto& polygon : polygons) {
        const auto style = pres.polygon_style(polygon.kind, Rgba::from_u32(polygon.color));
        ASSERT_TRUE(style);
        std::vector<overlay::Point> pts;
        for (const auto& p : polygon.rings[0]) {
            pts.emplace_back((p.first - xmin) / (xmax - xmin) * (double(kW) - 1.0),
                             (1.0 - (p.second - ymin) / (ymax - ymin)) * (double(kH) - 1.0));
        }
        for (std::uint32_t r = 0; r < kH; ++r) {
            const double sy = double(r) + 0.5;
            for (std::uint32_t x = 0; x < kW; ++x) {
                int left = 0;  // edges crossing the row centre left of the pixel
                for (std::size_t v = 0; v < pts.size(); ++v) {
                    const auto& a = pts[v];
                    const auto& b = pts[(v + 1) % pts.size()];
                    const double lo = std::min(a.second, b.second), hi = std::max(a.second, b.second);
                    if (!(lo <= sy && sy < hi)) continue;
                    const double cx = a.first + (sy - a.second) * (b.first - a.first) / (b.second - a.second);
                    if (cx < double(x)) ++left;
                }
                if (left % 2 == 0) continue;
                const Rgba d = want.pixel(x, r);
                const double t = double(style->a) / 255.0;
                const auto mix = [t](std::uint8_t s, std::uint8_t u) {
                    return std::uint8_t(std::min(std::round(double(s) * t + double(u) * (1.0 - t)), 255.0));
                };
                want.set_pixel(x, r, style->a == 255 ? *style : Rgba{mix(style->r, d.r), mix(style->g, d.g), mix(style->b, d.b), 255});
            }
        }
    }
    std::size_t differ = 0;
    for (std::uint32_t r = 0; r < kH; ++r) {
        for (std::uint32_t x = 0; x < kW; ++x) differ += canvas.pixel(x, r) != want.pixel(x, r);
    }
    EXPECT_EQ(differ, 0u);
    EXPECT_NE(canvas.pixel(kW / 2, kH / 2), (Rgba{10, 20, 30, 255}));  // the scene covers the middle
}

// Each row reads only the edges listed for it; it must find the very
// crossings a test of every edge finds: edges whose ends lie exactly on row
// centres or on whole rows, flat edges, ends far off the canvas, and rows
// cut by the clip.
TEST(PolygonFill, RowsListedPerPolygonFindTheCrossingsOfEveryEdge) {
    constexpr std::uint32_t kW = 40, kH = 36;
    const MapFrame frame{2, 3, 35, 31};  // canvas y = 3 + (1 - y/30) * 30: projected y 30 - k lands on row 3 + k
    const std::array<double, 4> extent{0.0, 34.0, 0.0, 30.0};
    const auto pres = presentation::RenderPresentation::for_mode_with_style(
        presentation::ProductVisualMode::FilledMeteorology, presentation::StaticPlotStyle::Default);
    const auto polygon = [](std::vector<overlay::Point> ring, Rgba c) {
        overlay::ProjectedPolygon p;
        p.rings = {overlay::PointBuffer(ring.begin(), ring.end())};
        p.color = c.to_u32();
        p.kind = 3;
        return p;
    };
    const std::vector<overlay::ProjectedPolygon> polygons = {
        // Corners on row centres (y 29.5 is row 3.5) and on whole rows.
        polygon({{1, 29.5}, {20, 29.5}, {20, 20}, {10, 15.5}, {1, 15}}, Rgba{200, 0, 0, 255}),
        // A flat top and bottom edge and a spike far below the canvas.
        polygon({{5, 25}, {30, 25}, {25, 10}, {18, -1e9}, {12, 10}}, Rgba{0, 150, 0, 140}),
        // A triangle reaching far above and to the left, half transparent.
        polygon({{-1e7, 1e7}, {33, 12.5}, {15, 2.5}}, Rgba{0, 0, 220, 90}),
        // A ring with a missing point: the edges next to it are dropped.
        polygon({{3, 5}, {9, 27}, {std::nan(""), 4}, {16, 2}}, Rgba{90, 90, 0, 200}),
    };
    // Every edge tested on every row, the rows' crossings sorted and filled
    // between pairs; what the fill did before rows had their own lists.
    const auto brute = [&](std::optional<render::ClipRect> clip) {
        RgbaImage want(kW, kH, Rgba{10, 20, 30, 255});
        const std::int64_t c0 = clip ? (*clip)[0] : 0, r0 = clip ? (*clip)[1] : 0;
        const std::int64_t c1 = clip ? (*clip)[2] : kW - 1, r1 = clip ? (*clip)[3] : kH - 1;
        for (const auto& poly : polygons) {
            const auto style = *pres.polygon_style(poly.kind, Rgba::from_u32(poly.color));
            std::vector<overlay::Point> pts;
            for (const auto& p : poly.rings[0]) {
                pts.emplace_back(p.first / 34.0 * 34.0 + 2.0, (1.0 - p.second / 30.0) * 30.0 + 3.0);
            }
            for (std::int64_t r = r0; r <= r1; ++r) {
                const double sy = double(r) + 0.5;
                std::vector<double> xs;
                for (std::size_t v = 0; v < pts.size(); ++v) {
                    auto a = pts[v], b = pts[(v + 1) % pts.size()];
                    if (!std::isfinite(a.first) || !std::isfinite(a.second) || !std::isfinite(b.first) ||
                        !std::isfinite(b.second) || std::abs(b.second - a.second) < 1e-9) {
                        continue;
                    }
                    if (a.second > b.second) std::swap(a, b);
                    if (a.second <= sy && sy < b.second) {
                        xs.push_back(a.first + (sy - a.second) * ((b.first - a.first) / (b.second - a.second)));
                    }
                }
                std::sort(xs.begin(), xs.end());
                for (std::size_t k = 0; k + 1 < xs.size(); k += 2) {
                    for (double x = std::ceil(std::max(xs[k], double(c0))); x <= std::floor(std::min(xs[k + 1], double(c1)));
                         x += 1.0) {
                        const Rgba d = want.pixel(std::uint32_t(x), std::uint32_t(r));
                        const double t = double(style.a) / 255.0;
                        const auto mix = [t](std::uint8_t s, std::uint8_t u) {
                            return std::uint8_t(std::min(std::round(double(s) * t + double(u) * (1.0 - t)), 255.0));
                        };
                        want.set_pixel(std::uint32_t(x), std::uint32_t(r),
                                       style.a == 255 ? style : Rgba{mix(style.r, d.r), mix(style.g, d.g), mix(style.b, d.b), 255});
                    }
                }
            }
        }
        return want;
    };
    for (const std::optional<render::ClipRect> clip : {std::optional<render::ClipRect>{}, std::optional(render::ClipRect{4, 9, 30, 26})}) {
        RgbaImage canvas(kW, kH, Rgba{10, 20, 30, 255});
        render::draw_projected_polygons(canvas, frame, extent, polygons, pres, clip);
        const RgbaImage want = brute(clip);
        std::size_t differ = 0, painted = 0;
        for (std::uint32_t r = 0; r < kH; ++r) {
            for (std::uint32_t x = 0; x < kW; ++x) {
                differ += canvas.pixel(x, r) != want.pixel(x, r);
                painted += want.pixel(x, r) != Rgba{10, 20, 30, 255};
            }
        }
        EXPECT_EQ(differ, 0u) << (clip ? "clipped" : "whole");
        EXPECT_GT(painted, 300u);
    }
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

// A raster of random pixels, about a third of them empty, and varied alpha.
RgbaImage speckled(std::uint32_t w, std::uint32_t h, std::uint64_t seed) {
    RgbaImage img(w, h);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
            const auto b = [&](int shift) { return static_cast<std::uint8_t>(seed >> shift); };
            const std::uint8_t a = (seed >> 60) < 5 ? 0 : (seed >> 58) % 3 == 0 ? 255 : b(40);
            img.set_pixel(x, y, {b(16), b(24), b(32), a});
        }
    return img;
}

TEST(TriangleFill, FeatherTouchesEveryPixelBesideAnEmptyOneOrTheBorder) {
    for (const auto& [w, h] : {std::pair{37u, 23u}, std::pair{2u, 2u}, std::pair{2u, 9u}, std::pair{9u, 3u}}) {
        const RgbaImage before = speckled(w, h, w * 131 + h);
        RgbaImage feathered = before;
        rasterize::feather_projected_raster_edges(feathered);
        for (std::uint32_t y = 0; y < h; ++y)
            for (std::uint32_t x = 0; x < w; ++x) {
                const Rgba p = before.pixel(x, y);
                bool edge = x == 0 || y == 0 || x + 1 == w || y + 1 == h;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) {
                        const std::int64_t nx = std::int64_t{x} + dx, ny = std::int64_t{y} + dy;
                        if (nx >= 0 && ny >= 0 && nx < w && ny < h && before.pixel(nx, ny).a == 0) edge = true;
                    }
                const Rgba want{p.r, p.g, p.b, p.a != 0 && edge ? std::min<std::uint8_t>(p.a, 216) : p.a};
                ASSERT_EQ(feathered.pixel(x, y), want) << w << "x" << h << " at " << x << ", " << y;
            }
    }
}

TEST(Composite, EveryPixelAsTheBlendRuleSays) {
    // Frames inside, across the right and bottom edges and off the canvas;
    // masks smaller and larger than the raster.
    const RgbaImage raster = speckled(20, 14, 7);
    for (const MapFrame frame : {MapFrame{3, 2, 20, 14}, MapFrame{15, 10, 20, 14}, MapFrame{30, 0, 20, 14}}) {
        for (const auto& [mw, mh] : {std::pair{0u, 0u}, std::pair{12u, 9u}, std::pair{25u, 20u}}) {
            const RgbaImage canvas = speckled(30, 20, 99);
            const RgbaImage mask = speckled(mw, mh, 5);
            RgbaImage out = canvas;
            render::composite_field_raster(out, frame, raster, mw ? &mask : nullptr);
            for (std::uint32_t y = 0; y < 20; ++y)
                for (std::uint32_t x = 0; x < 30; ++x) {
                    Rgba want = canvas.pixel(x, y);
                    const std::int64_t c = std::int64_t{x} - frame.x, r = std::int64_t{y} - frame.y;
                    if (c >= 0 && r >= 0 && c < 20 && r < 14) {
                        const Rgba s = raster.pixel(c, r);
                        const bool masked_out = mw && (c >= mw || r >= mh || mask.pixel(c, r).a == 0);
                        if (s.a == 255 && !masked_out) want = {s.r, s.g, s.b, 255};
                        if (s.a != 0 && s.a != 255 && !masked_out) {
                            const double t = s.a / 255.0;
                            const auto mix = [t](int a, int b) {
                                return static_cast<std::uint8_t>(std::min(std::round(a * t + b * (1.0 - t)), 255.0));
                            };
                            want = {mix(s.r, want.r), mix(s.g, want.g), mix(s.b, want.b), 255};
                        }
                    }
                    ASSERT_EQ(out.pixel(x, y), want) << "frame x " << frame.x << ", mask " << mw << " at " << x << ", " << y;
                }
        }
    }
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

// A map's field raster is kept from the map before and not cleared: each
// fill path draws the same raster over whatever it holds as over a cleared
// one (the inverse raster writes every pixel, the others clear it first).
TEST(FillBaseField, DrawsOverAKeptRasterAsOverAClearedOne) {
    const LatLon g = regular(4, 3, 10, 1, 20, 1);
    LatLon rotated = g;
    for (std::size_t k = 0; k < rotated.lat.size(); ++k) rotated.lat[k] += 0.2 * double(k % 4);
    const std::vector<double> v{1, 5, 15, 25, 15, 5, kNaN, 15, 25, 25, 5, 1};
    const PixelPositions pos = lattice(4, 3, 6, 4);
    struct Case {
        const char* name;
        std::function<void(render::RenderOpts&)> set;
        bool positions;
    };
    const auto inverse = [](const LatLon& grid, std::optional<request::GeographicClipBounds> clip = std::nullopt) {
        return [grid, clip](render::RenderOpts& p) {
            p.projected_extent = std::array<double, 4>{19.5, 23.5, 9.5, 12.5};
            p.inverse_grid = overlay::InverseProjectedGrid{clip, projection::ProjectionProjector::Geographic{0.0},
                                                           grid.lat, grid.lon};
        };
    };
    const Case cases[] = {
        {"inverse raster", inverse(g), false},
        {"inverse raster, clipped", inverse(g, request::GeographicClipBounds{20, 21.5, 10, 11.5}), false},
        {"rotated grid, its triangles", inverse(rotated), true},
        {"rotated grid without positions", inverse(rotated), false},
        {"projected triangles", [](render::RenderOpts&) {}, true},
        {"grid space", [](render::RenderOpts&) {}, false},
        {"grid-space colours", [](render::RenderOpts& p) { p.rgba_colors = std::vector<std::uint32_t>(12, 0x80402010u); },
         false},
    };
    for (const Case& c : cases) {
        render::RenderOpts plan;
        plan.colormap = three_bins(false);
        c.set(plan);
        RgbaImage cleared(13, 9);
        render::fill_base_field(cleared, v, 3, 4, plan, c.positions ? &pos : nullptr);
        RgbaImage kept(13, 9, Rgba{0xAB, 0xCD, 0xEF, 0x7F});
        render::fill_base_field(kept, v, 3, 4, plan, c.positions ? &pos : nullptr);
        EXPECT_EQ(kept, cleared) << c.name;
    }
    // A raster the inverse raster cannot draw on at all (values of another
    // size) ends cleared too.
    render::RenderOpts plan;
    plan.colormap = three_bins(false);
    inverse(g)(plan);
    RgbaImage kept(13, 9, Rgba{1, 2, 3, 4});
    render::fill_base_field(kept, std::vector<double>(11, 5.0), 3, 4, plan, nullptr);
    EXPECT_EQ(kept, RgbaImage(13, 9));
}

TEST(InverseRaster, PolarStereographicHasNoInverse) {
    EXPECT_FALSE(rasterize::inverse_project(projection::ProjectionProjector::PolarStereographic{0, 1, false}, 1, 1));
    const auto ll = rasterize::inverse_project(projection::ProjectionProjector::Geographic{170.0}, 20, 95);
    ASSERT_TRUE(ll);
    EXPECT_DOUBLE_EQ(ll->first, 89.999);
    EXPECT_DOUBLE_EQ(ll->second, -170.0);  // 190 brought into (-180, 180]
}

// The inverse raster as it was drawn before its samples were kept: every
// pixel's centre taken back through the projection as the map is drawn.
// The oracle of the table tests below.
RgbaImage sampled_every_pixel(std::uint32_t w, std::uint32_t h, const std::vector<double>& values, std::size_t ny,
                              std::size_t nx, const overlay::InverseProjectedGrid& grid,
                              const std::array<double, 4>& extent, const LeveledColormap& m, bool nearest) {
    RgbaImage out(w, h);
    const double lat0 = grid.lat[0];
    const double lon0 = grid.lon[0];
    const double dlat = (grid.lat[(ny - 1) * nx] - lat0) / double(ny - 1);
    double dlon = grid.lon[1] - lon0;
    if (dlon > 180.0) dlon -= 360.0;
    if (dlon < -180.0) dlon += 360.0;
    const double step = std::abs(dlon);
    const double tol = std::max(0.5 * step, 1e-6);
    std::size_t period = 0;
    if (std::abs(step * double(nx - 1) - 360.0) <= tol) period = nx - 1;
    else if (std::abs(step * double(nx) - 360.0) <= tol) period = nx;
    const double centre = lon0 + dlon * double(nx - 1) / 2.0;
    const auto value = [&](std::size_t row, std::size_t col) { return values[row * nx + col]; };
    for (std::uint32_t r = 0; r < h; ++r) {
        for (std::uint32_t c = 0; c < w; ++c) {
            const double x = extent[0] + (extent[1] - extent[0]) * (c + 0.5) / double(std::max(w, 2u) - 1);
            const double y = extent[3] - (extent[3] - extent[2]) * (r + 0.5) / double(std::max(h, 2u) - 1);
            const auto ll = rasterize::inverse_project(grid.projector, x, y);
            if (!ll || (grid.geographic_clip && !grid.geographic_clip->contains(ll->first, ll->second))) continue;
            const double fy = (ll->first - lat0) / dlat;
            if (!(fy >= 0 && fy <= double(ny - 1))) continue;
            double fx;
            if (period != 0) {
                fx = std::fmod((ll->second - lon0) / dlon, double(period));
                if (fx < 0) fx += double(period);
                if (fx >= double(period)) fx = 0;
            } else {
                double lon = ll->second == 180.0 ? -180.0 : ll->second;
                while (lon - centre > 180) lon -= 360;
                while (lon - centre < -180) lon += 360;
                fx = (lon - lon0) / dlon;
                if (!(fx >= 0 && fx <= double(nx - 1))) continue;
            }
            double v = kNaN;
            if (nearest) {
                std::size_t col = std::min<std::size_t>(std::size_t(std::round(fx)), nx - 1);
                if (period != 0) col %= period;
                v = value(std::min<std::size_t>(std::size_t(std::round(fy)), ny - 1), col);
            } else {
                const std::size_t i0 = std::min<std::size_t>(std::size_t(std::floor(fx)), nx - 1);
                const std::size_t i1 = period != 0 ? (i0 + 1) % period : std::min(i0 + 1, nx - 1);
                const std::size_t j0 = std::size_t(std::floor(fy));
                const std::size_t j1 = std::min(j0 + 1, ny - 1);
                const double tx = fx - double(i0), ty = fy - double(j0);
                const double a = value(j0, i0), b = value(j0, i1), cc = value(j1, i0), d = value(j1, i1);
                if (std::isfinite(a) && std::isfinite(b) && std::isfinite(cc) && std::isfinite(d)) {
                    v = (1 - ty) * ((1 - tx) * a + tx * b) + ty * ((1 - tx) * cc + tx * d);
                } else {
                    for (double k : {a, b, cc, d}) {
                        if (std::isfinite(k)) {
                            v = k;
                            break;
                        }
                    }
                }
            }
            if (const auto colour = m.color_for_value(v); colour && colour->a != 0) out.set_pixel(c, r, *colour);
        }
    }
    return out;
}

// One inverse-raster map: grid, values, projection, frame and raster size.
struct InverseCase {
    const char* name;
    LatLon g;
    std::size_t nx, ny;
    overlay::InverseProjectedGrid grid;
    std::array<double, 4> extent;
    std::uint32_t w, h;
    std::vector<double> values;

    RgbaImage fill(const LeveledColormap& m, bool nearest) const {
        RgbaImage out(w, h);
        render::fill_inverse_raster(out, values, ny, nx, grid, extent, m, nearest);
        return out;
    }
    RgbaImage oracle(const LeveledColormap& m, bool nearest) const {
        return sampled_every_pixel(w, h, values, ny, nx, grid, extent, m, nearest);
    }
    std::shared_ptr<const render::InverseRasterTable> table() const {
        return render::cached_inverse_raster_table(grid, ny, nx, extent, w, h);
    }
};

// A smooth field over the grid with a few missing values, so that the
// bilinear fallback to the first finite corner is met too.
InverseCase inverse_case(const char* name, std::size_t nx, std::size_t ny, double lat0, double dlat, double lon0,
                         double dlon, projection::ProjectionProjector projector,
                         std::optional<request::GeographicClipBounds> clip, std::array<double, 4> extent,
                         std::uint32_t w, std::uint32_t h) {
    InverseCase c{name, regular(nx, ny, lat0, dlat, lon0, dlon), nx, ny,
                  overlay::InverseProjectedGrid{clip, projector, {}, {}}, extent, w, h, {}};
    c.grid.lat = c.g.lat;
    c.grid.lon = c.g.lon;
    for (std::size_t k = 0; k < c.g.lat.size(); ++k) {
        c.values.push_back(k % 97 == 13 ? kNaN : 15 + 14 * std::sin(c.g.lon[k] / 9.0) * std::cos(c.g.lat[k] / 7.0));
    }
    return c;
}

// The projected extent of a latitude/longitude box.
std::array<double, 4> extent_of(const projection::ProjectionProjector& p, double south, double north, double west,
                                double east) {
    std::array<double, 4> e{INFINITY, -INFINITY, INFINITY, -INFINITY};
    for (double lat = south; lat <= north; lat += 0.5) {
        for (double lon = west; lon <= east; lon += 0.5) {
            const auto [x, y] = p.project(lat, lon);
            e = {std::min(e[0], x), std::max(e[1], x), std::min(e[2], y), std::max(e[3], y)};
        }
    }
    return e;
}

std::vector<InverseCase> inverse_cases() {
    using P = projection::ProjectionProjector;
    const P lcc = projection::LambertConformal::make(38.5, 38.5, -97.5, 38.5);
    const P robinson = P::Robinson{0.0};
    return {
        inverse_case("lambert over a regional grid", 71, 36, 20, 1, -130, 1, lcc, std::nullopt,
                     extent_of(lcc, 22, 52, -128, -64), 151, 97),
        inverse_case("robinson, 144 columns closing the circle", 144, 73, -90, 2.5, 0, 2.5, robinson, std::nullopt,
                     extent_of(robinson, -89, 89, -179.5, 179.5), 200, 103),
        inverse_case("robinson, last column repeating the first", 145, 37, 90, -5, -180, 2.5, robinson, std::nullopt,
                     extent_of(robinson, -89, 89, -179.5, 179.5), 180, 91),
        inverse_case("geographic with a clip", 60, 40, 30, 0.5, -20, 1, P::Geographic{10.0},
                     request::GeographicClipBounds{-10, 30, 35, 45}, {-35, 35, 28, 52}, 140, 60),
        // Pixel centres fall on whole and half grid steps (x = column, y =
        // 6 − row, exactly): samples on the grid's last column and row,
        // whose right or upper corners are the sample's own, and halfway
        // between points, where nearest sampling rounds up.
        inverse_case("geographic, centres on the last row and column and halfway between points", 5, 4, 0, 2, 0, 2,
                     P::Geographic{0.0}, std::nullopt, {-0.5, 7.5, 0.5, 6.5}, 9, 7),
        // Centres every 45° over grids of 90° steps that close the circle:
        // samples halfway between the last column and the first.
        inverse_case("geographic, four columns closing the circle", 4, 4, 0, 2, 0, 90, P::Geographic{0.0},
                     std::nullopt, {-22.5, 337.5, 0.5, 6.5}, 9, 7),
        inverse_case("geographic, five columns, the last repeating the first", 5, 4, 0, 2, 0, 90,
                     P::Geographic{0.0}, std::nullopt, {-22.5, 337.5, 0.5, 6.5}, 9, 7),
    };
}

LeveledColormap inverse_colormap() {
    LeveledColormap m;
    for (int k = 0; k <= 15; ++k) m.levels.push_back(2.0 * k);
    for (int k = 0; k < 15; ++k) m.colors.push_back(Rgba{std::uint8_t(16 * k), std::uint8_t(250 - 16 * k), 40, 255});
    m.colors[4].a = 0;  // a transparent bin leaves its pixels alone
    m.under_color = kUnder;
    return m;
}

// Where each pixel samples the grid is kept per grid and frame: the maps
// drawn from the table, the one that builds it and the ones after, draw
// what sampling every pixel as it is drawn drew.
TEST(InverseRasterTable, FillDrawsWhatSamplingEveryPixelDraws) {
    const LeveledColormap m = inverse_colormap();
    for (const InverseCase& c : inverse_cases()) {
        for (bool nearest : {false, true}) {
            const RgbaImage want = c.oracle(m, nearest);
            EXPECT_NE(want, RgbaImage(c.w, c.h)) << c.name;  // the case draws something
            EXPECT_EQ(c.fill(m, nearest), want) << c.name << ", nearest " << nearest << " (first map)";
            const std::uint64_t builds = render::inverse_raster_table_builds();
            EXPECT_EQ(c.fill(m, nearest), want) << c.name << ", nearest " << nearest << " (from the table)";
            EXPECT_EQ(render::inverse_raster_table_builds(), builds) << c.name;
        }
    }
}

// Grids of a few large cells (dozens of pixels each) whose values stand in
// 2 x 2 blocks of one value: a cell within a block has four equal corners,
// one across blocks has corners of two to four values. The block values:
// inside a bin, on a level, just below one, under the first level, over the
// last, in the transparent bin, below the mask, and missing.
const std::vector<double> kBlockValues = {5.0, 6.0, 7.999999999999999, -3.0, 40.0, 9.0, 29.5, kNaN, 1.0};

std::vector<InverseCase> coarse_cases(std::size_t shift) {
    using P = projection::ProjectionProjector;
    std::vector<InverseCase> cases = {
        inverse_case("geographic, 12 x 9 cells of 10 degrees", 12, 9, -40, 10, -60, 10, P::Geographic{0.0},
                     std::nullopt, {-62, 52, -42, 42}, 228, 168),
        // The last column's cells wrap to the first: corners of their own.
        inverse_case("geographic, 36 columns closing the circle", 36, 7, -30, 10, 0, 10, P::Geographic{0.0},
                     std::nullopt, {-5, 355, -32, 32}, 360, 80),
    };
    for (InverseCase& c : cases) {
        for (std::size_t j = 0; j < c.ny; ++j) {
            for (std::size_t i = 0; i < c.nx; ++i) {
                c.values[j * c.nx + i] = kBlockValues[(i / 2 + j / 2 + shift) % kBlockValues.size()];
            }
        }
    }
    return cases;
}

// A cell whose corners, and every value between them, take one colour is
// drawn in it without sampling its pixels: what it draws is what sampling
// every pixel draws, for every kind of block, with and without a mask, and
// a field drawn over the same grid and frame after another never takes the
// colours the cells had in the one before (each field is drawn twice, the
// second time after the other).
TEST(InverseRaster, CellsOfOneColourDrawWhatSamplingEveryPixelDraws) {
    const std::vector<std::pair<const char*, LeveledColormap>> maps = {
        {"levels every 2 with a transparent bin", inverse_colormap()},
        {"three bins masked below 5.5", three_bins(true, 5.5)},
    };
    for (const auto& [map_name, m] : maps) {
        for (bool nearest : {false, true}) {
            const std::vector<InverseCase> first = coarse_cases(0);
            const std::vector<InverseCase> second = coarse_cases(1);
            for (std::size_t k = 0; k < first.size(); ++k) {
                const RgbaImage want_first = first[k].oracle(m, nearest);
                const RgbaImage want_second = second[k].oracle(m, nearest);
                ASSERT_NE(want_first, want_second) << first[k].name;
                for (int round = 0; round < 2; ++round) {
                    EXPECT_EQ(first[k].fill(m, nearest), want_first)
                        << first[k].name << ", " << map_name << ", nearest " << nearest << ", round " << round;
                    EXPECT_EQ(second[k].fill(m, nearest), want_second)
                        << second[k].name << " shifted, " << map_name << ", nearest " << nearest << ", round "
                        << round;
                }
            }
        }
    }
}

// A table is known by everything it is computed from: a grid or frame that
// differs in any of these gets a table of its own, never the one of the map
// drawn before it; another grid object with the same steps shares it.
TEST(InverseRasterTable, ADifferentGridOrFrameNeverTakesAnotherTable) {
    const LeveledColormap m = inverse_colormap();
    const InverseCase base = inverse_case("base", 40, 30, 10, 1, 0, 1, projection::ProjectionProjector::Geographic{20.0},
                                          std::nullopt, {-22, 22, 9, 41}, 90, 70);
    std::vector<InverseCase> variants;
    const auto variant = [&](const char* name, auto change) {
        InverseCase v = base;
        v.name = name;
        change(v);
        v.grid.lat = v.g.lat;
        v.grid.lon = v.g.lon;
        variants.push_back(std::move(v));
    };
    variant("first latitude", [](InverseCase& v) { v.g = regular(40, 30, 10.5, 1, 0, 1); });
    variant("latitude step", [](InverseCase& v) { v.g = regular(40, 30, 10, 0.9, 0, 1); });
    variant("first longitude", [](InverseCase& v) { v.g = regular(40, 30, 10, 1, 0.5, 1); });
    variant("longitude step", [](InverseCase& v) { v.g = regular(40, 30, 10, 1, 0, 1.1); });
    variant("rows", [](InverseCase& v) {
        v.ny = 31;
        v.g = regular(40, 31, 10, 1, 0, 1);
        v.values.resize(40 * 31, 12.0);
    });
    variant("columns", [](InverseCase& v) {
        v.nx = 39;
        v.g = regular(39, 30, 10, 1, 0, 1);
        v.values.resize(39 * 30, 12.0);
    });
    variant("extent", [](InverseCase& v) { v.extent[1] = 20; });
    variant("raster width", [](InverseCase& v) { v.w = 91; });
    variant("raster height", [](InverseCase& v) { v.h = 69; });
    variant("clip", [](InverseCase& v) { v.grid.geographic_clip = request::GeographicClipBounds{5, 30, 15, 35}; });
    variant("central longitude", [](InverseCase& v) { v.grid.projector = projection::ProjectionProjector::Geographic{21.0}; });
    variant("projection", [](InverseCase& v) { v.grid.projector = projection::ProjectionProjector::Mercator{20.0, 1e-5}; });

    for (const InverseCase& v : variants) {
        SCOPED_TRACE(v.name);
        ASSERT_NE(base.oracle(m, false), v.oracle(m, false));  // else the case shows nothing
        const auto base_table = base.table();
        ASSERT_NE(base_table, nullptr);
        EXPECT_EQ(base.fill(m, false), base.oracle(m, false));
        const std::uint64_t builds = render::inverse_raster_table_builds();
        EXPECT_EQ(v.fill(m, false), v.oracle(m, false));
        EXPECT_EQ(render::inverse_raster_table_builds(), builds + 1);
        EXPECT_NE(v.table(), base_table);
    }

    // The same steps and frame over another grid object (here with other
    // coordinates inside, which the sampling never reads): the same table.
    InverseCase twin = base;
    twin.grid.lat[41] += 0.25;
    const auto kept = base.table();
    const std::uint64_t builds = render::inverse_raster_table_builds();
    EXPECT_EQ(twin.table(), kept);
    EXPECT_EQ(render::inverse_raster_table_builds(), builds);
}

// The maps of a domain draw two or three grids on one frame (the model
// grid, the same grid with longitudes counted from 0 to 360, a window
// cropped from it): where the frame's pixels land on the globe is found once
// for them, and each grid's table is made from it. Before, each table took
// every pixel back through the projection again.
TEST(InverseRasterTable, GridsOfOneFrameShareWhereItsPixelsLand) {
    using P = projection::ProjectionProjector;
    const P lcc = projection::LambertConformal::make(33.0, 45.0, -96.5, 39.0);
    const std::array<double, 4> extent = extent_of(lcc, 24.5, 49.5, -121.5, -71.5);
    const LeveledColormap m = inverse_colormap();
    const auto grid = [&](const char* name, std::size_t nx, std::size_t ny, double lat0, double lon0) {
        return inverse_case(name, nx, ny, lat0, 2.5, lon0, 2.5, lcc, std::nullopt, extent, 173, 119);
    };
    InverseCase grids[] = {
        grid("the model grid", 144, 73, -90, -177.5),
        grid("longitudes from 0 to 360", 144, 73, -90, -177.5),
        grid("a window", 30, 14, 20, -130),
    };
    for (double& lon : grids[1].g.lon) lon += lon < 0 ? 360.0 : 0.0;  // 182.5, 185, ..., 357.5, 0, ..., 180
    grids[1].grid.lon = grids[1].g.lon;
    const std::uint64_t places = render::inverse_raster_place_builds();
    const std::uint64_t tables = render::inverse_raster_table_builds();
    for (const InverseCase& c : grids) {
        EXPECT_EQ(c.fill(m, false), c.oracle(m, false)) << c.name;
        EXPECT_EQ(c.fill(m, true), c.oracle(m, true)) << c.name;
    }
    EXPECT_EQ(render::inverse_raster_table_builds(), tables + 3);
    EXPECT_EQ(render::inverse_raster_place_builds(), places + 1);

    // Another frame, clip or size takes its own.
    InverseCase other = grids[0];
    other.h = 120;
    EXPECT_EQ(other.fill(m, false), other.oracle(m, false));
    InverseCase clipped = grids[0];
    clipped.grid.geographic_clip = request::GeographicClipBounds{-110, -80, 30, 45};
    EXPECT_EQ(clipped.fill(m, false), clipped.oracle(m, false));
    EXPECT_NE(clipped.oracle(m, false), grids[0].oracle(m, false));
    EXPECT_EQ(render::inverse_raster_place_builds(), places + 3);
}

// The cache keeps four tables and at most 128 MB of them, dropping the least
// recently used; a raster whose table would pass 64 MB keeps none and is
// sampled as it is drawn. Unbounded, every domain of a long-lived process
// would leave 25 MB behind.
TEST(InverseRasterTable, KeepsAFewTablesWithinABudget) {
    const auto frame = [](double west, std::uint32_t w, std::uint32_t h) {
        return inverse_case("frame", 30, 20, -5, 0.5, -100, 1, projection::ProjectionProjector::Geographic{-85.0},
                            std::nullopt, {west, west + 25, -4, 4}, w, h);
    };
    // Five small frames: the first is dropped when the fifth comes.
    std::vector<InverseCase> small;
    for (int k = 0; k < 5; ++k) small.push_back(frame(-14.5 + 0.1 * k, 64, 48));
    std::uint64_t builds = render::inverse_raster_table_builds();
    for (const auto& c : small) ASSERT_NE(c.table(), nullptr);
    EXPECT_EQ(render::inverse_raster_table_builds(), builds + 5);
    for (int k : {1, 2, 3, 4}) ASSERT_NE(small[k].table(), nullptr);
    EXPECT_EQ(render::inverse_raster_table_builds(), builds + 5);  // kept
    ASSERT_NE(small[0].table(), nullptr);
    EXPECT_EQ(render::inverse_raster_table_builds(), builds + 6);  // dropped, built again

    // Three tables of 39 MB (20 bytes a pixel) fit the budget, a fourth
    // drops the oldest.
    std::vector<InverseCase> large;
    for (int k = 0; k < 4; ++k) large.push_back(frame(-13.5 + 0.1 * k, 1400, 1400));
    builds = render::inverse_raster_table_builds();
    for (const auto& c : large) ASSERT_NE(c.table(), nullptr);
    EXPECT_EQ(render::inverse_raster_table_builds(), builds + 4);
    for (int k : {1, 2, 3}) ASSERT_NE(large[k].table(), nullptr);
    EXPECT_EQ(render::inverse_raster_table_builds(), builds + 4);
    ASSERT_NE(large[0].table(), nullptr);
    EXPECT_EQ(render::inverse_raster_table_builds(), builds + 5);

    // 2100 × 2000 pixels would need 84 MB: no table, the same map.
    const InverseCase huge = frame(-12, 2100, 2000);
    builds = render::inverse_raster_table_builds();
    EXPECT_EQ(huge.table(), nullptr);
    const LeveledColormap m = inverse_colormap();
    EXPECT_EQ(huge.fill(m, false), huge.oracle(m, false));
    EXPECT_EQ(render::inverse_raster_table_builds(), builds);
    // Nor for an extent holding a NaN, which could never be found again.
    InverseCase nan = frame(-11, 64, 48);
    nan.extent[2] = kNaN;
    EXPECT_EQ(nan.table(), nullptr);
    EXPECT_EQ(nan.fill(m, false), nan.oracle(m, false));
}

// Threads asking for the same missing table at once share one build.
TEST(InverseRasterTable, ThreadsAskingAtOnceShareOneTable) {
    const InverseCase c = inverse_cases()[0];
    InverseCase fresh = c;
    fresh.extent[0] -= 1.0;  // a frame no other test asks for
    const std::uint64_t builds = render::inverse_raster_table_builds();
    const auto got = taken_at_once([&] { return fresh.table(); });
    EXPECT_EQ(render::inverse_raster_table_builds(), builds + 1);
    for (std::size_t t = 0; t < got.size(); ++t) {
        ASSERT_NE(got[t], nullptr) << t;
        EXPECT_EQ(got[t], got[0]) << t;
    }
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

// A disk seen from afar and bent onto a frame, as a full-disk satellite
// grid on a regional map: cells far smaller than pixels in the middle,
// stretched over several pixels near the limb, NaN coordinates off the
// disk, points beyond every edge of the frame, missing and out-of-scale
// values.
struct DenseGrid {
    const char* name;
    std::uint32_t w, h;
    std::size_t nx, ny;
    std::vector<double> x, y;
    std::vector<float> values;
    std::array<double, 4> extent;
};

std::vector<DenseGrid> dense_grids() {
    std::vector<DenseGrid> out;
    for (const auto& [name, w, h, nx, ny, extent] :
         {std::tuple{"disk beyond every edge", 37u, 29u, std::size_t{151}, std::size_t{143},
                     std::array<double, 4>{-0.7, 0.8, -0.65, 0.75}},
          std::tuple{"disk inside the frame", 60u, 45u, std::size_t{97}, std::size_t{89},
                     std::array<double, 4>{-1.2, 1.3, -1.1, 1.1}},
          std::tuple{"coarse disk", 80u, 70u, std::size_t{23}, std::size_t{19},
                     std::array<double, 4>{-1.0, 1.0, -1.0, 1.0}}}) {
        DenseGrid g{name, w, h, nx, ny, {}, {}, {}, extent};
        for (std::size_t j = 0; j < ny; ++j) {
            for (std::size_t i = 0; i < nx; ++i) {
                const double u = -1.05 + 2.1 * double(i) / double(nx - 1);
                const double v = -1.05 + 2.1 * double(j) / double(ny - 1);
                const double r2 = u * u + v * v;
                const double k = 1.0 / (1.0 + std::sqrt(std::max(1.0 - r2, 0.0)));
                const bool on_disk = r2 < 1.0;
                g.x.push_back(on_disk ? 2.0 * u * k + 0.1 * v * v : kNaN);
                g.y.push_back(on_disk ? 2.0 * v * k - 0.05 * u : kNaN);
                const std::size_t n = j * nx + i;
                float value = static_cast<float>(-4.0 + 38.0 * (0.5 + 0.5 * std::sin(9.0 * u) * std::cos(7.0 * v)));
                if (n % 37 == 5) value = std::numeric_limits<float>::quiet_NaN();
                g.values.push_back(value);
            }
        }
        out.push_back(std::move(g));
    }
    // A sheared plane grid finer than the frame, as a fine model grid on a
    // map in its own projection: most cell rows hold no pixel centre.
    {
        DenseGrid g{"fine plane", 41u, 23u, 131, 77, {}, {}, {}, {0.0, 1.0, 0.0, 1.0}};
        for (std::size_t j = 0; j < g.ny; ++j) {
            for (std::size_t i = 0; i < g.nx; ++i) {
                const double u = double(i) / double(g.nx - 1);
                const double v = double(j) / double(g.ny - 1);
                g.x.push_back(u + 0.004 * v);
                g.y.push_back(v - 0.002 * u);
                const std::size_t n = j * g.nx + i;
                float value = static_cast<float>(-4.0 + 38.0 * u * v + 3.0 * std::sin(20.0 * u));
                if (n % 41 == 7) value = std::numeric_limits<float>::quiet_NaN();
                g.values.push_back(value);
            }
        }
        out.push_back(std::move(g));
    }
    return out;
}

TEST(DenseField, DrawsWhatThePixelPositionsDraw) {
    LeveledColormap masked = three_bins(true, 2.0);
    masked.colors[1] = {0, 255, 0, 0};  // a transparent bin
    for (const auto& g : dense_grids()) {
        for (const LeveledColormap& m : {three_bins(false), masked}) {
            const PixelPositions positions = render::compute_projected_pixel_positions(g.x, g.y, g.extent, g.w, g.h);
            const std::vector<double> wide(g.values.begin(), g.values.end());
            RgbaImage want(g.w, g.h);
            render::fill_projected_triangles(want, wide, g.ny, g.nx, m, positions);
            RgbaImage dense(g.w, g.h);
            render::fill_dense_projected_field(dense, {g.values, {}, g.x, g.y, g.nx, g.ny}, g.extent, m);
            EXPECT_EQ(dense, want) << g.name;
            // A shared grid: its cached positions and visit table.
            const auto sx = std::make_shared<const std::vector<double>>(g.x);
            const auto sy = std::make_shared<const std::vector<double>>(g.y);
            RgbaImage shared(g.w, g.h);
            render::fill_dense_projected_field(shared, {g.values, {}, *sx, *sy, g.nx, g.ny, sx, sy}, g.extent, m);
            EXPECT_EQ(shared, want) << g.name << " (shared grid)";
            EXPECT_NE(want, RgbaImage(g.w, g.h)) << g.name;  // the case draws something
        }
        // RGBA colours instead of values, some of them transparent.
        std::vector<Rgba> colors;
        std::vector<std::uint32_t> packed;
        for (std::size_t k = 0; k < g.values.size(); ++k) {
            const Rgba c{static_cast<std::uint8_t>(k * 37), static_cast<std::uint8_t>(k * 11),
                         static_cast<std::uint8_t>(255 - k % 256), static_cast<std::uint8_t>(k % 5 == 0 ? 0 : 90 + k % 166)};
            colors.push_back(c);
            packed.push_back(c.to_u32());
        }
        const PixelPositions positions = render::compute_projected_pixel_positions(g.x, g.y, g.extent, g.w, g.h);
        RgbaImage want(g.w, g.h);
        render::fill_projected_rgba_triangles(want, packed, g.ny, g.nx, positions);
        RgbaImage dense(g.w, g.h);
        render::fill_dense_projected_field(dense, {{}, colors, g.x, g.y, g.nx, g.ny}, g.extent, three_bins(false));
        EXPECT_EQ(dense, want) << g.name << " (colours)";
        EXPECT_NE(want, RgbaImage(g.w, g.h)) << g.name << " (colours)";
    }
}

TEST(DenseField, MismatchedBuffersDrawNothing) {
    const DenseGrid g = dense_grids()[0];
    const auto m = three_bins(false);
    for (const auto& [name, nx, ny, shorten] :
         {std::tuple{"one row", g.nx * g.ny, std::size_t{1}, 0}, std::tuple{"wrong shape", g.nx + 1, g.ny, 0},
          std::tuple{"short x", g.nx, g.ny, 1}, std::tuple{"short y", g.nx, g.ny, 2}}) {
        std::span<const double> x = g.x, y = g.y;
        if (shorten == 1) x = x.first(x.size() - 1);
        if (shorten == 2) y = y.first(y.size() - 1);
        RgbaImage raster(g.w, g.h);
        render::fill_dense_projected_field(raster, {g.values, {}, x, y, nx, ny}, g.extent, m);
        EXPECT_EQ(raster, RgbaImage(g.w, g.h)) << name;
    }
}

// A projected request with more grid cells than its canvas has pixels is
// drawn from its own buffers, and the map is the one the pixel positions
// draw; layers that need the positions keep them.
TEST(DenseField, DenseRequestsSkipTheWorkingBuffersAndDrawTheSameMap) {
    auto dense = test_support::projected_request(400, 300);
    dense.width = 120;
    dense.height = 90;
    dense.supersample = 2;  // 43 200 pixels drawn, 119 301 cells
    RenderScratch scratch;
    auto prepared = prepare_render(dense, presentation::StaticPlotStyle::Default, scratch).value();
    ASSERT_TRUE(prepared.plan.dense_field);
    EXPECT_FALSE(prepared.plan.projected_grid);
    EXPECT_TRUE(prepared.values.empty());
    EXPECT_EQ(prepared.plan.dense_field->values.data(), dense.field.values.data());
    EXPECT_EQ(prepared.plan.dense_field->x.data(), dense.projected_domain->x.data());
    EXPECT_EQ(prepared.plan.projected_extent, dense.projected_domain->extent);

    // The same map through the pixel positions: a contour layer without
    // levels draws nothing but wants the positions.
    auto positioned = dense;
    positioned.contours.push_back({positioned.field.values, {}, {}});
    auto other = prepare_render(positioned, presentation::StaticPlotStyle::Default, scratch).value();
    EXPECT_FALSE(other.plan.dense_field);
    EXPECT_TRUE(other.plan.projected_grid);

    const OrdaneRenderer renderer;
    const RgbaImage a = renderer.render_image(dense).value();
    const RgbaImage b = renderer.render_image(positioned).value();
    EXPECT_EQ(a, b);

    // The same for RGBA colours: borrowed, not packed into a plan buffer.
    auto rgba = dense;
    std::vector<request::Color> colors;
    for (std::size_t k = 0; k < rgba.field.values.size(); ++k) {
        colors.push_back({static_cast<std::uint8_t>(k % 251), static_cast<std::uint8_t>(k / 400 % 256), 90,
                          static_cast<std::uint8_t>(k % 7 == 0 ? 0 : 200)});
    }
    rgba.rgba_grid = request::RgbaGridField::make(rgba.field.grid, colors).value();
    auto rgba_prepared = prepare_render(rgba, presentation::StaticPlotStyle::Default, scratch).value();
    ASSERT_TRUE(rgba_prepared.plan.dense_field);
    EXPECT_EQ(rgba_prepared.plan.dense_field->colors.data(), rgba.rgba_grid->rgba.data());
    EXPECT_FALSE(rgba_prepared.plan.rgba_colors);
    auto rgba_positioned = rgba;
    rgba_positioned.contours.push_back({rgba_positioned.field.values, {}, {}});
    EXPECT_EQ(renderer.render_image(rgba).value(), renderer.render_image(rgba_positioned).value());

    // Not dense: a canvas with as many pixels as cells, an inverse raster.
    using Case = std::pair<const char*, request::MapRenderRequest>;
    std::vector<Case> cases;
    auto big = dense;
    big.supersample = 4;
    cases.emplace_back("large canvas", big);
    auto inverse = dense;
    inverse.inverse_raster = request::InverseRasterProjection{std::nullopt, std::nullopt, std::nullopt, projection::ProjectionSpec::Geographic{}};
    cases.emplace_back("inverse raster", inverse);
    for (const auto& [name, r] : cases) {
        auto p = prepare_render(r, presentation::StaticPlotStyle::Default, scratch);
        ASSERT_TRUE(p) << name;
        EXPECT_FALSE(p->plan.dense_field) << name;
        EXPECT_TRUE(p->plan.projected_grid) << name;
    }

    // The projected triangles read the request's own values; the map is the
    // one the widened values draw (a fill that read nothing would differ).
    // The inverse raster keeps its widened copy.
    const auto& r = cases[0].second;
    auto p = prepare_render(r, presentation::StaticPlotStyle::Default, scratch).value();
    EXPECT_TRUE(p.values.empty());
    EXPECT_EQ(p.plan.field_values.data(), r.field.values.data());
    EXPECT_EQ(p.plan.field_values.size(), r.field.values.size());
    render::RenderOpts widened_plan = p.plan;
    widened_plan.field_values = {};
    const std::vector<double> widened(r.field.values.begin(), r.field.values.end());
    const auto ny = r.field.grid.ny, nx = r.field.grid.nx;
    const RgbaImage from_request = render::render_to_image_profile(p.values, ny, nx, p.plan).first;
    EXPECT_EQ(from_request, render::render_to_image_profile(widened, ny, nx, widened_plan).first);
    auto inverse_prepared = prepare_render(cases[1].second, presentation::StaticPlotStyle::Default, scratch).value();
    EXPECT_TRUE(inverse_prepared.plan.field_values.empty());
    EXPECT_EQ(inverse_prepared.values.size(), r.field.values.size());
}

}  // namespace
