#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <thread>

#include "../src/order_statistics.hpp"
#include "recording_painter.hpp"
#include "vorlant_render/image_pass.hpp"
#include "vorlant_render/pipeline.hpp"
#include "vorlant_render/projected_map.hpp"
#include "vorlant_render/text.hpp"
#include "vorlant_render/wind.hpp"

namespace {

using namespace vorlant_render;
using overlay::Point;
using render::MapFrame;
using recording::RecordingPainter;
using recording::Stroke;

struct Line {
    std::uint32_t width;
    double x0, y0, x1, y1;
};

void expect_lines(const RecordingPainter& p, const std::vector<Line>& want) {
    ASSERT_EQ(p.strokes.size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) {
        SCOPED_TRACE(k);
        const Stroke& s = p.strokes[k];
        EXPECT_EQ(s.width, want[k].width);
        EXPECT_NEAR(s.x0, want[k].x0, 1e-9);
        EXPECT_NEAR(s.y0, want[k].y0, 1e-9);
        EXPECT_NEAR(s.x1, want[k].x1, 1e-9);
        EXPECT_NEAR(s.y1, want[k].y1, 1e-9);
    }
}

// Barbs of length 20 at (100, 100), width 1, wind from the south (v > 0):
// the staff runs down to (100, 120), barbs point left (n = (-1, 0)), spacing
// 3.2. Every expected end point worked by hand from the barb geometry.
TEST(WindBarbs, StrokesBySpeed) {
    struct Case {
        double speed;
        bool calm;
        std::vector<Line> lines;
    };
    const Line staff{1, 100, 120, 100, 100};
    const Case cases[] = {
        {0, true, {}},
        {2.4, true, {}},
        // rounded 5: one half barb, moved in by 1.5 spacing (t = 15.2)
        {2.5, false, {staff, {1, 100, 115.2, 96, 116.45}}},
        // rounded 10: one full barb at the staff's end
        {10, false, {staff, {1, 100, 120, 92, 122.5}}},
        // 47.4 rounds to 45: four full barbs from the end inward, then a half
        {47.4, false,
         {staff, {1, 100, 120, 92, 122.5}, {1, 100, 116.8, 92, 119.3}, {1, 100, 113.6, 92, 116.1},
          {1, 100, 110.4, 92, 112.9}, {1, 100, 107.2, 96, 108.45}}},
        // 65: a pennant (width 2; tip and base), a full barb, a half barb
        {65, false,
         {staff, {2, 100, 120, 92, 117.5}, {2, 92, 117.5, 100, 115}, {2, 100, 115, 100, 120},
          {1, 100, 111.8, 92, 114.3}, {1, 100, 108.6, 96, 109.85}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.speed);
        RecordingPainter p;
        render::draw_wind_barb(p, 7, 1, 20, 100, 100, 0, c.speed);
        if (c.calm) {
            ASSERT_EQ(p.discs.size(), 1u);
            EXPECT_EQ(p.discs[0].radius, 2.0);
            EXPECT_EQ(p.discs[0].cx, 100);
            EXPECT_TRUE(p.strokes.empty());
            continue;
        }
        EXPECT_TRUE(p.discs.empty());
        expect_lines(p, c.lines);
    }
}

TEST(WindBarbs, WestWindStaffLeftBarbsAbove) {
    RecordingPainter p;
    render::draw_wind_barb(p, 7, 1, 20, 100, 100, 10, 0);
    // Staff from (80, 100) to the point; the barb rises from the staff's end.
    expect_lines(p, {{1, 80, 100, 100, 100}, {1, 80, 100, 77.5, 92}});
    EXPECT_LT(p.strokes[1].y1, 100);
    RecordingPainter missing;
    render::draw_wind_barb(missing, 7, 1, 20, 100, 100, NAN, 3);
    EXPECT_TRUE(missing.strokes.empty() && missing.discs.empty());
}

TEST(WindBarbs, PaddingStridesPositionsAndMask) {
    const MapFrame frame{5, 7, 200, 200};
    // Barbs of length 20, width 1: pad = 20 + 4 + 2 = 26.
    overlay::BarbOverlay o;
    o.nx = 5;
    o.ny = 1;
    const std::vector<float> east(5, 0.0f), north(5, 10.0f);
    o.u = east;
    o.v = north;
    o.length_px = 20;
    o.width = 1;
    const render::PixelPositions pos{Point{25, 100}, Point{26, 100}, Point{173, 100}, Point{174, 100},
                                     std::nullopt};
    RecordingPainter p;
    render::draw_wind_barbs(p, frame, {&o, 1}, &pos, nullptr);
    ASSERT_EQ(p.strokes.size(), 4u);  // two barbs, staff and one full barb each
    EXPECT_EQ(p.strokes[0].x1, 26 + 5);
    EXPECT_EQ(p.strokes[2].x1, 173 + 5);
    EXPECT_EQ(p.strokes[0].y1, 107);

    RgbaImage mask(200, 200);
    mask.set_pixel(173, 100, {1, 1, 1, 1});
    RecordingPainter masked;
    render::draw_wind_barbs(masked, frame, {&o, 1}, &pos, &mask);
    ASSERT_EQ(masked.strokes.size(), 2u);
    EXPECT_EQ(masked.strokes[0].x1, 178);

    // Strides: every second column of a plain 5 × 3 grid on a 401 × 201 frame.
    overlay::BarbOverlay g = o;
    g.ny = 3;
    const std::vector<float> calm_u(15, 0.0f), calm_v(15, 1.0f);  // calm: one disc per barb point
    g.u = calm_u;
    g.v = calm_v;
    g.stride_x = 2;
    g.stride_y = 1;
    RecordingPainter plain;
    render::draw_wind_barbs(plain, {0, 0, 401, 201}, {&g, 1}, nullptr, nullptr);
    // Columns 0, 2, 4 at x 0, 200, 400 and rows at y 200, 100, 0: only (200, 100) clears the padding.
    ASSERT_EQ(plain.discs.size(), 1u);
    EXPECT_EQ(plain.discs[0].cx, 200);
    EXPECT_EQ(plain.discs[0].cy, 100);
}

// The overlay refers to the components; they live in the case's own lists.
struct UniformWind {
    std::vector<float> u;
    std::vector<float> v;
    overlay::StreamlineOverlay o;
};

UniformWind uniform_wind(std::size_t nx, std::size_t ny, float u, float v) {
    UniformWind w{std::vector<float>(nx * ny, u), std::vector<float>(nx * ny, v), {}};
    overlay::StreamlineOverlay& o = w.o;
    o.nx = nx;
    o.ny = ny;
    o.u = w.u;
    o.v = w.v;
    o.stride_x = 10;
    o.stride_y = 10;
    o.max_steps = 50;
    o.step = 0.5;
    o.min_speed = 1;
    o.width = 1;
    o.color = 9;
    return w;
}

TEST(Streamlines, CalmSeedDrawsNothingAndTracesStopAtTheGridEdge) {
    RecordingPainter calm;
    const auto still = uniform_wind(11, 11, 0.5, 0.5);
    render::draw_streamlines(calm, {0, 0, 101, 101}, {&still.o, 1}, nullptr, nullptr);
    EXPECT_TRUE(calm.strokes.empty());

    // A west wind from the seed (5, 5) (the only seed with strides of 10):
    // forward to the east edge and backward to the west edge, in half cells.
    RecordingPainter p;
    const auto west = uniform_wind(11, 11, 10, 0);
    render::draw_streamlines(p, {0, 0, 101, 101}, {&west.o, 1}, nullptr, nullptr);
    ASSERT_EQ(p.strokes.size(), 20u);
    EXPECT_NEAR(p.strokes.front().x0, 50, 1e-9);
    EXPECT_NEAR(p.strokes.front().x1, 55, 1e-9);
    EXPECT_NEAR(p.strokes[9].x1, 100, 1e-9);
    EXPECT_NEAR(p.strokes[10].x1, 45, 1e-9);
    for (const auto& s : p.strokes) EXPECT_NEAR(s.y0, 50, 1e-9);

    // Segments outside the frame are skipped while the trace goes on.
    const MapFrame frame{0, 0, 101, 101};
    RgbaImage mask(101, 101);
    for (std::uint32_t x = 60; x < 101; ++x) mask.set_pixel(x, 50, {1, 1, 1, 1});
    RecordingPainter masked;
    render::draw_streamline_direction(masked, frame, west.o, nullptr, &mask, 5, 5, 1);
    EXPECT_EQ(masked.strokes.size(), 8u);  // from x = 60 on
    EXPECT_NEAR(masked.strokes.front().x0, 60, 1e-9);
}

TEST(Streamlines, GridCoordinatesToPixelsAndTornQuads) {
    const MapFrame frame{10, 20, 101, 51};
    const auto plain = render::grid_coord_to_canvas_pixel(11, 6, frame, nullptr, 2.5, 1);
    ASSERT_TRUE(plain);
    EXPECT_DOUBLE_EQ(plain->first, 35);
    EXPECT_DOUBLE_EQ(plain->second, 60);
    const render::PixelPositions pos{Point{0, 0}, Point{10, 0}, Point{0, 10}, Point{10, 10}};
    const auto p = render::grid_coord_to_canvas_pixel(2, 2, frame, &pos, 0.25, 0.5);
    ASSERT_TRUE(p);
    EXPECT_DOUBLE_EQ(p->first, 12.5);
    EXPECT_DOUBLE_EQ(p->second, 25);
    const render::PixelPositions torn{Point{0, 0}, Point{900, 0}, Point{0, 10}, Point{900, 10}};
    EXPECT_FALSE(render::grid_coord_to_canvas_pixel(2, 2, frame, &torn, 0.5, 0.5));
    EXPECT_TRUE(render::projected_quad_is_continuous({0, 0}, {128, 0}, {128, 1}, {0, 1}));
    EXPECT_FALSE(render::projected_quad_is_continuous({0, 0}, {129, 0}, {129, 1}, {0, 1}));
    EXPECT_FALSE(render::projected_quad_is_continuous({0, 0}, {NAN, 0}, {1, 1}, {0, 1}));
}

TEST(TurnedWinds, BarbsTurnWithoutChangingTheirSpeed) {
    // No turn: the strokes of the plain barb, for every speed class.
    for (const double speed : {2.4, 7.5, 47.4, 65.0}) {
        RecordingPainter plain, turned;
        render::draw_wind_barb(plain, 7, 1, 20, 100, 100, 3, speed);
        render::draw_turned_wind_barb(turned, 7, 1, 20, 100, 100, 3, speed, 0.0, 1.0);
        ASSERT_EQ(turned.strokes.size(), plain.strokes.size()) << speed;
        for (std::size_t k = 0; k < plain.strokes.size(); ++k) {
            EXPECT_NEAR(turned.strokes[k].x0, plain.strokes[k].x0, 1e-12);
            EXPECT_NEAR(turned.strokes[k].y0, plain.strokes[k].y0, 1e-12);
        }
        EXPECT_EQ(turned.discs.size(), plain.discs.size());
    }
    // A wind from the south turned a quarter clockwise blows toward the
    // canvas's right: its staff reaches left.
    RecordingPainter quarter;
    render::draw_turned_wind_barb(quarter, 7, 1, 20, 100, 100, 0, 10, 1.0, 0.0);
    expect_lines(quarter, {{1, 80, 100, 100, 100}, {1, 80, 100, 77.5, 92}});
    // 7.5 rounds to 10 (one full barb) at any angle, although the turned
    // components' own length may fall a hair short of 7.5.
    for (const double angle : {0.1, 0.7, 1.3, 2.9, -2.2}) {
        RecordingPainter p;
        render::draw_turned_wind_barb(p, 7, 1, 20, 100, 100, 4.5, 6.0, std::sin(angle), std::cos(angle));
        ASSERT_EQ(p.strokes.size(), 2u) << angle;
        EXPECT_NEAR(std::hypot(p.strokes[1].x1 - p.strokes[1].x0, p.strokes[1].y1 - p.strokes[1].y0),
                    std::hypot(8.0, 2.5), 1e-9);
    }
    // Calm stays a dot even where the angle is unknown; a wind there is left out.
    RecordingPainter unknown;
    render::draw_turned_wind_barb(unknown, 7, 1, 20, 100, 100, 0, 2, NAN, NAN);
    render::draw_turned_wind_barb(unknown, 7, 1, 20, 100, 100, 0, 20, NAN, NAN);
    EXPECT_EQ(unknown.discs.size(), 1u);
    EXPECT_TRUE(unknown.strokes.empty());
}

TEST(TurnedWinds, StreamlinesFollowTheWindAsTheMapShowsIt) {
    // A 41 × 31 Lambert lattice of 100 km (CONUS-like, central meridian
    // -97) on the map of its own cone, in pixels of 10 km, with a wind from
    // the south-west everywhere. Earth-relative, it blows 45 degrees east of
    // the local meridian, whose angle −n·Δλ passes 10 degrees near the
    // lattice's edges; along the grid's axes, 45 degrees right of the map's
    // up. Before, every step went u columns and v rows: the first case ran
    // up the columns, and on rows stored north first (as decoded grids are)
    // every streamline was mirrored top to bottom.
    const auto projector = projection::ProjectionSpec(projection::ProjectionSpec::LambertConformal{33, 45, -97})
                               .build_projector(39.0, std::nullopt, {}, {})
                               .value();
    const auto& lcc = std::get<projection::LambertConformal>(projector.value);
    const std::size_t nx = 41, ny = 31;
    const double spacing = 100000, x0 = -2000000, y0 = -1500000;
    struct Case {
        const char* what;
        bool north_first;
        bool earth_relative;
    };
    for (const Case& c : {Case{"earth-relative, rows from the south", false, true},
                          Case{"earth-relative, rows from the north", true, true},
                          Case{"along the grid's axes, rows from the north", true, false}}) {
        SCOPED_TRACE(c.what);
        std::vector<double> xs(nx * ny), ys(nx * ny);
        render::PixelPositions pos(nx * ny);
        for (std::size_t j = 0; j < ny; ++j) {
            for (std::size_t i = 0; i < nx; ++i) {
                const std::size_t row = c.north_first ? ny - 1 - j : j;  // j counts from the south
                xs[row * nx + i] = x0 + spacing * double(i);
                ys[row * nx + i] = y0 + spacing * double(j);
                pos[row * nx + i] = Point{double(i) * 10, double(ny - 1 - j) * 10};
            }
        }
        auto wind = uniform_wind(nx, ny, 20, 20);
        wind.o.max_steps = 20;
        wind.o.step = 0.5;
        wind.o.stride_x = 8;
        wind.o.stride_y = 30;
        if (c.earth_relative) wind.o.turn = overlay::WindTurn{projector, std::nullopt, xs, ys, {}, {}};
        RecordingPainter p;
        render::draw_streamlines(p, {0, 0, 401, 301}, {&wind.o, 1}, &pos, nullptr);
        ASSERT_GT(p.strokes.size(), 100u);
        double steepest = 0;
        for (const auto& s : p.strokes) {
            // The meridian's angle where the segment starts: −θ, with θ the
            // point's angle round the cone's apex.
            const double x = x0 + spacing * s.x0 / 10, y = y0 + spacing * (double(ny - 1) - s.y0 / 10);
            const double north = c.earth_relative ? -std::atan2(x, lcc.rho0 - y) : 0.0;
            // Forward runs downwind, backward upwind: either way along it.
            const double drawn = std::atan2(s.x1 - s.x0, s.y0 - s.y1);
            EXPECT_LT(std::abs(std::remainder(drawn - north - std::numbers::pi / 4, std::numbers::pi)),
                      0.1 * std::numbers::pi / 180)
                << s.x0 << " " << s.y0;
            steepest = std::max(steepest, std::abs(north));
        }
        if (c.earth_relative) {
            EXPECT_GT(steepest * 180 / std::numbers::pi, 10);
        }
    }
}

// An overlay with highs and lows shown, value(i, j) at column i of row j.
template <class Value>
overlay::ContourOverlay field_overlay(std::size_t nx, std::size_t ny, Value value) {
    overlay::ContourOverlay o;
    o.nx = nx;
    o.ny = ny;
    o.show_extrema = true;
    for (std::size_t j = 0; j < ny; ++j) {
        for (std::size_t i = 0; i < nx; ++i) o.values.push_back(value(double(i), double(j)));
    }
    return o;
}

overlay::ContourOverlay bumps(std::size_t nx, std::size_t ny) {
    return field_overlay(nx, ny, [](double i, double j) {
        const auto bump = [&](double ci, double cj, double a) {
            return a * std::exp(-((i - ci) * (i - ci) + (j - cj) * (j - cj)) / 60.0);
        };
        return 1000 + bump(20, 30, 20) - bump(60, 25, 25) + 0.01 * i;
    });
}

// The barbs of a global 2.5-degree lattice's rows (columns from 0 E
// eastward), a wind of 10 from the west in each column's own east, drawn on
// a projected map of `frame` through the renderer's plan: where each staff
// ends (the barb's point), and how many of them lie on a pole (its point on
// a polar map, its line on a cylinder-like map), canvas pixels.
struct LatticeBarbs {
    std::vector<Point> points;
    std::size_t on_poles = 0;
};

LatticeBarbs lattice_barbs(const projection::ProjectionSpec& map, const std::vector<double>& rows,
                           const MapFrame& frame) {
    std::vector<float> lat, lon, u, v;
    for (double la : rows) {
        for (int i = 0; i < 144; ++i) {
            lat.push_back(float(la));
            lon.push_back(float(2.5 * i));
            u.push_back(10.0f);
            v.push_back(0.0f);
        }
    }
    projected_map::ProjectedMapOptions o;
    o.projection = map;
    o.style = projected_map::BasemapStyle::NoBasemap;
    o.target_aspect = double(frame.w) / frame.h;
    o.pad_fraction = 0.3;  // every barb well inside the frame
    const auto built = projected_map::build_projected_map_with_options(lat, lon, o);
    if (!built) return {};
    auto grid = request::LatLonGrid::make(144, rows.size(), lat, lon).value();
    auto field = request::Field2D::make("f", "", grid, std::vector<float>(lat.size(), 0.0f)).value();
    auto r = request::MapRenderRequest::contour_only(field);
    request::WindBarbLayer layer;
    layer.u = u;
    layer.v = v;
    layer.style = {1, 1, 17.0, {0, 0, 0, 255}, 1};
    r.wind_barbs.push_back(std::move(layer));
    request::apply_projected_map(r, *built);
    const auto& d = *r.projected_domain;
    const render::PixelPositions positions =
        render::compute_projected_pixel_positions(d.xs(), d.ys(), d.extent, frame.w, frame.h);
    RecordingPainter painter;
    const auto drawn = with_render_state_with_style(
        r, presentation::StaticPlotStyle::Default,
        [&](std::span<const double>, std::size_t, std::size_t, const render::RenderOpts& plan) {
            render::draw_wind_barbs(painter, frame, plan.barbs, &positions, nullptr);
            return 0;
        });
    if (!drawn) return {};
    LatticeBarbs out;
    // A wind of 10 draws its staff, then one full barb.
    for (std::size_t k = 0; k < painter.strokes.size(); k += 2) {
        out.points.push_back({painter.strokes[k].x1, painter.strokes[k].y1});
    }
    const render::FramePixels pixels(d.extent, frame.w, frame.h);
    for (const double pole : {90.0, -90.0}) {
        const auto [xa, ya] = built->projection->project(pole, 0.0);
        const auto [xb, yb] = built->projection->project(pole, 90.0);
        const Point a = pixels.at(xa, ya), b = pixels.at(xb, yb);
        const bool point = std::hypot(a.first - b.first, a.second - b.second) < 1e-6;
        for (const Point& p : out.points) {
            out.on_poles += point ? std::hypot(p.first - a.first, p.second - a.second) < 1e-6
                                  : std::abs(p.second - a.second) < 1e-6;
        }
    }
    return out;
}

// A pole is drawn once, and barbs never closer than a staff's length (17
// pixels here). Before, a polar map drew no barb at its pole but packed the
// 87.5-degree row's 144 into a ring a few staffs round, and Robinson drew
// one pole barb per column along the pole's line, turning from column to
// column.
TEST(WindBarbs, APoleOnceAndNoBarbOnAnother) {
    const MapFrame frame{0, 0, 900, 700};
    struct Case {
        const char* what;
        projection::ProjectionSpec map;
        std::vector<double> rows;
        std::size_t pole_barbs;
    };
    const Case cases[] = {
        {"round the north pole", projection::ProjectionSpec::PolarStereographic{false, 60.0, 0.0},
         {90, 87.5, 85, 82.5, 80, 77.5, 75}, 1},
        {"round the south pole", projection::ProjectionSpec::PolarStereographic{true, -71.0, 0.0},
         {-75, -77.5, -80, -82.5, -85, -87.5, -90}, 1},
        {"the globe in Robinson", projection::ProjectionSpec::Robinson{0.0}, {90, 60, 0, -60, -90}, 2},
        {"the globe in plate carree", projection::ProjectionSpec::Geographic{}, {90, 45, 0, -45, -90}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const LatticeBarbs barbs = lattice_barbs(c.map, c.rows, frame);
        ASSERT_GT(barbs.points.size(), 20u);
        EXPECT_EQ(barbs.on_poles, c.pole_barbs);
        std::size_t crowded = 0;
        for (std::size_t a = 0; a < barbs.points.size(); ++a) {
            for (std::size_t b = a + 1; b < barbs.points.size(); ++b) {
                const auto& p = barbs.points[a];
                const auto& q = barbs.points[b];
                crowded += std::hypot(p.first - q.first, p.second - q.second) < 17.0;
            }
        }
        EXPECT_EQ(crowded, 0u);
    }
}

TEST(Extrema, OneHighOneLowOnTwoBumps) {
    const MapFrame frame{0, 0, 801, 501};
    const overlay::ContourOverlay o = bumps(81, 51);
    const auto c = render::find_extrema_candidates(o, frame, nullptr, nullptr);
    ASSERT_FALSE(c.maxima.empty());
    ASSERT_FALSE(c.minima.empty());
    const auto highs = render::select_extrema_labels(c.maxima, true, 801, 501);
    const auto lows = render::select_extrema_labels(c.minima, false, 801, 501);
    ASSERT_EQ(highs.size(), 1u);
    ASSERT_EQ(lows.size(), 1u);
    EXPECT_EQ(highs[0].x, 200);  // column 20 of 80 on 800 pixels
    EXPECT_EQ(highs[0].y, 200);  // row 30 of 50, from the bottom
    EXPECT_EQ(lows[0].x, 600);
    EXPECT_EQ(lows[0].y, 250);
    EXPECT_NEAR(highs[0].raw, 1020.2, 1e-9);

    RecordingPainter p;
    render::draw_contour_extrema(p, frame, 3, {&o, 1}, nullptr, nullptr);
    ASSERT_EQ(p.texts.size(), 4u * 25);
    EXPECT_EQ(p.texts[24].text, "H");
    EXPECT_EQ(p.texts[24].color, 0xFFA85418u);
    EXPECT_EQ(p.texts[24].step, 4u);
    EXPECT_TRUE(p.texts[24].bold);
    EXPECT_EQ(p.texts[49].text, "1020.2");
    EXPECT_EQ(p.texts[49].step, 3u);
    EXPECT_EQ(p.texts[74].text, "L");
    EXPECT_EQ(p.texts[0].color, 0xE6FFFFFFu);

    // 19 rows hold neither bump's centre: both are cut by the grid's edge,
    // and no line closes round them.
    overlay::ContourOverlay short_grid = bumps(81, 19);
    for (int k = 976; k <= 1020; k += 2) short_grid.levels.push_back(k);
    EXPECT_TRUE(render::find_extrema_candidates(short_grid, frame, nullptr, nullptr).maxima.empty());
    RecordingPainter none;
    render::draw_contour_extrema(none, frame, 3, {&short_grid, 1}, nullptr, nullptr);
    EXPECT_TRUE(none.texts.empty());
}

// A grid too small to smooth (below 20 rows or columns) marks the points
// above (below) their eight neighbours round which a level closes a line,
// with their own values, across the seam where the rows close round the
// globe. Before, such a grid had no marker at all. By hand: a bump of
// amplitude a over 1000 at (ci, cj) on 15 x 9 points (columns 7 and 0 at
// pixels 70 and 0), levels every 2 hPa.
TEST(Extrema, SmallGridsMarkClosedHighsAndLows) {
    const MapFrame frame{0, 0, 141, 81};
    struct Case {
        const char* what;
        double ci, cj, a;
        bool hole;  // a missing value beside the centre
        bool closes;
        std::size_t highs, lows;
    };
    const Case cases[] = {
        {"a high inside", 7, 4, 10, false, false, 1, 0},
        {"a low inside", 7, 4, -10, false, false, 0, 1},
        {"a high on the edge", 7, 0, 10, false, false, 0, 0},
        {"a high no level rings (1000.2 to 1001.2)", 7, 4, 1.2, false, false, 0, 0},
        {"a high beside a missing value", 7, 4, 10, true, false, 0, 0},
        // Before, a high across the seam of a polar map was left open.
        {"a high across the seam of rows that close", 0, 4, 10, false, true, 1, 0},
        {"a low across the seam of rows that close", 0, 4, -10, false, true, 0, 1},
        {"a high on the first column of rows that do not close", 0, 4, 10, false, false, 0, 0},
        {"a high inside rows that close", 7, 4, 10, false, true, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        overlay::ContourOverlay o;
        o.nx = 15;
        o.ny = 9;
        o.show_extrema = true;
        o.closes_rows = c.closes;
        for (int k = 990; k <= 1020; k += 2) o.levels.push_back(k);
        for (std::size_t j = 0; j < o.ny; ++j) {
            for (std::size_t i = 0; i < o.nx; ++i) {
                // Distance along the row round the globe when the rows close.
                double di = std::abs(double(i) - c.ci);
                if (c.closes) di = std::min(di, double(o.nx) - di);
                const double d2 = di * di + (double(j) - c.cj) * (double(j) - c.cj);
                o.values.push_back(1000 + c.a * std::exp(-d2 / 4.0));
            }
        }
        if (c.hole) o.values[4 * 15 + 8] = NAN;
        const auto got = render::find_extrema_candidates(o, frame, nullptr, nullptr);
        EXPECT_EQ(got.maxima.size(), c.highs);
        EXPECT_EQ(got.minima.size(), c.lows);
        for (const auto& e : got.maxima.empty() ? got.minima : got.maxima) {
            EXPECT_EQ(e.raw, 1000 + c.a);    // the centre's own value
            EXPECT_EQ(e.x, int(c.ci * 10));  // column ci of 15 on 141 pixels
            EXPECT_EQ(e.y, 40);              // row 4 of 9 on 81
        }
    }
}

TEST(Extrema, ContourLabelsKeepOffTheMarkers) {
    // Labelled rings close round the high and the low: before, the labels
    // were placed without regard to the markers drawn after them, and the
    // first ring's label sat on the high's value.
    const MapFrame frame{0, 0, 801, 501};
    overlay::ContourOverlay o = bumps(81, 51);
    o.labels = true;
    o.color = 0xFF203040u;
    o.width = 1;
    for (int k = 976; k <= 1020; k += 2) o.levels.push_back(k);
    RecordingPainter p;
    render::draw_contours_and_extrema(p, frame, 3, {&o, 1}, nullptr, nullptr);
    struct Box {
        std::string text;
        std::int32_t x0, y0, x1, y1;
    };
    // The painted texts (not their halos), each with its halo's reach.
    std::vector<Box> labels, markers;
    for (const auto& t : p.texts) {
        const bool label = t.color == o.color;
        const bool marker = t.color == 0xFFA85418u || t.color == 0xFF2A2EB0u;
        if (!label && !marker) continue;
        const auto w = std::int32_t(text::measure_text(t.text, t.step, t.bold, t.scale));
        const auto h = std::int32_t(text::line_height(t.step, t.bold, t.scale));
        const std::int32_t halo = label ? 1 : 2;
        (label ? labels : markers).push_back({t.text, t.x - halo, t.y - halo, t.x + w + halo, t.y + h + halo});
    }
    ASSERT_EQ(markers.size(), 4u);  // H and L, each with its value
    ASSERT_GE(labels.size(), 10u);
    for (const Box& m : markers) {
        for (const Box& l : labels) {
            const bool apart = l.x1 < m.x0 || m.x1 < l.x0 || l.y1 < m.y0 || m.y1 < l.y0;
            EXPECT_TRUE(apart) << "label " << l.text << " at " << l.x0 << ", " << l.y0 << " on marker " << m.text
                               << " at " << m.x0 << ", " << m.y0;
        }
    }
}

// The highs and lows as their rule reads, point by point: each point's 11 x 11
// box mean of finite values (sums of 11-column row sums, in that order), three
// times; a candidate equals the largest (smallest) finite smoothed value of
// its window and its raw value is beyond the 90th (20th) sorted value.
struct PlainExtrema {
    std::vector<double> smooth;
    std::vector<std::pair<std::size_t, bool>> candidates;  // (index, is maximum)
};

PlainExtrema plain_extrema(const std::vector<double>& raw, std::size_t nx, std::size_t ny) {
    PlainExtrema out;
    std::vector<double> cur = raw;
    for (int pass = 0; pass < 3 && nx >= 11 && ny >= 11; ++pass) {
        std::vector<double> next = cur;
        for (std::size_t j = 5; j + 5 < ny; ++j) {
            for (std::size_t i = 5; i + 5 < nx; ++i) {
                double s = 0;
                int n = 0;
                for (std::size_t r = j - 5; r <= j + 5; ++r) {
                    double rs = 0;
                    for (std::size_t c = i - 5; c <= i + 5; ++c) {
                        if (std::isfinite(cur[r * nx + c])) rs += cur[r * nx + c], ++n;
                    }
                    s += rs;
                }
                if (n > 0) next[j * nx + i] = s / n;
            }
        }
        cur = next;
    }
    out.smooth = cur;
    std::vector<double> finite;
    for (double v : raw) {
        if (std::isfinite(v)) finite.push_back(v);
    }
    std::sort(finite.begin(), finite.end());
    const double low = finite[finite.size() / 5], high = finite[90 * finite.size() / 100];
    const std::size_t rw = std::clamp<std::size_t>(ny / 10, 10, 30), mg = std::max<std::size_t>(ny / 15, 8);
    for (std::size_t j = mg; j < ny - mg; ++j) {
        for (std::size_t i = mg; i < nx - mg; ++i) {
            const double s = cur[j * nx + i];
            if (!std::isfinite(s)) continue;
            double most = -INFINITY, least = INFINITY;
            for (std::size_t r = j >= rw ? j - rw : 0; r <= std::min(j + rw, ny - 1); ++r) {
                for (std::size_t c = i >= rw ? i - rw : 0; c <= std::min(i + rw, nx - 1); ++c) {
                    const double v = cur[r * nx + c];
                    if (std::isfinite(v)) most = std::max(most, v), least = std::min(least, v);
                }
            }
            if (s >= most && raw[j * nx + i] > high) out.candidates.push_back({j * nx + i, true});
            if (s <= least && raw[j * nx + i] < low) out.candidates.push_back({j * nx + i, false});
        }
    }
    return out;
}

// The candidates of the plain search, in grid order, with their smoothed
// values and, as the value printed, the highest (lowest) finite raw value
// within 5 points of them (the point's own when none is finite).
void expect_candidates(const render::ExtremaCandidates& got, const PlainExtrema& want,
                       const std::vector<double>& values, std::size_t nx) {
    std::size_t maxima = 0, minima = 0;
    for (const auto& [k, is_max] : want.candidates) (is_max ? maxima : minima)++;
    ASSERT_EQ(got.maxima.size(), maxima);
    ASSERT_EQ(got.minima.size(), minima);
    const std::size_t ny = values.size() / nx;
    std::size_t a = 0, b = 0;
    for (const auto& [k, is_max] : want.candidates) {
        const auto& e = is_max ? got.maxima[a++] : got.minima[b++];
        const std::size_t i = k % nx, j = k / nx;
        double printed = is_max ? -INFINITY : INFINITY;
        for (std::size_t r = j >= 5 ? j - 5 : 0; r <= std::min(j + 5, ny - 1); ++r) {
            for (std::size_t c = i >= 5 ? i - 5 : 0; c <= std::min(i + 5, nx - 1); ++c) {
                const double v = values[r * nx + c];
                if (std::isfinite(v)) printed = is_max ? std::max(printed, v) : std::min(printed, v);
            }
        }
        if (!std::isfinite(printed)) printed = values[k];
        EXPECT_EQ(e.raw, printed);
        EXPECT_EQ(e.smoothed, want.smooth[k]);
    }
}

TEST(Extrema, SmoothingAndCandidatesFollowThePlainRule) {
    struct Case {
        std::size_t nx, ny;
        double nan_share;
        bool plateaus;  // values rounded to whole numbers: ties everywhere
        // Non-finite values only in rows [nan_from, nan_to) (nan_to 0:
        // anywhere), so that one grid has row bands with and bands without
        // missing values, some only at a band's edge.
        std::size_t nan_from = 0, nan_to = 0;
    };
    for (const Case& c : {Case{81, 51, 0.0, false}, Case{97, 63, 0.05, false}, Case{96, 120, 0.3, false},
                          Case{70, 44, 0.02, true}, Case{11, 11, 0.1, false}, Case{90, 140, 0.2, false, 0, 12},
                          Case{90, 140, 0.3, false, 12, 14}, Case{60, 150, 0.5, false, 60, 61}}) {
        SCOPED_TRACE(testing::Message() << c.nx << " x " << c.ny);
        std::mt19937 rng(unsigned(c.nx * 1000 + c.ny));
        std::uniform_real_distribution<double> u(0.0, 1.0);
        overlay::ContourOverlay o = bumps(c.nx, c.ny);
        for (std::size_t k = 0; k < o.values.size(); ++k) {
            double& v = o.values[k];
            v += 4.0 * (u(rng) - 0.5);
            if (c.plateaus) v = std::round(v);
            const double pick = u(rng);
            if (c.nan_to != 0 && (k / c.nx < c.nan_from || k / c.nx >= c.nan_to)) continue;
            if (pick < c.nan_share) v = pick < c.nan_share / 3 ? INFINITY : pick < c.nan_share * 2 / 3 ? -INFINITY : NAN;
        }
        const PlainExtrema want = plain_extrema(o.values, c.nx, c.ny);
        const auto smooth = render::smooth_for_extrema(o.values, c.nx, c.ny);
        ASSERT_EQ(smooth.size(), want.smooth.size());
        for (std::size_t k = 0; k < smooth.size(); ++k) {
            if (std::isnan(want.smooth[k])) {
                ASSERT_TRUE(std::isnan(smooth[k])) << k;
            } else {
                ASSERT_EQ(smooth[k], want.smooth[k]) << k;
            }
        }
        if (c.nx < 20) continue;
        // Pixels of a 1:1 frame give every point its own place.
        const MapFrame frame{0, 0, std::uint32_t(c.nx), std::uint32_t(c.ny)};
        const auto got = render::find_extrema_candidates(o, frame, nullptr, nullptr);
        expect_candidates(got, want, o.values, o.nx);
        EXPECT_GT(got.maxima.size() + got.minima.size(), 0u);
        // A second search on this thread reuses its buffers and finds the same.
        const auto again = render::find_extrema_candidates(o, frame, nullptr, nullptr);
        ASSERT_EQ(again.maxima.size(), got.maxima.size());
        for (std::size_t k = 0; k < got.maxima.size(); ++k) EXPECT_EQ(again.maxima[k].smoothed, got.maxima[k].smoothed);
    }
}

// A wide flat top: every point of its core equals its neighbours, so hundreds
// of points pass the neighbour test and the window extremes are found for the
// whole grid instead of point by point. A peak on its edge raises the
// smoothed values near it: the core points within a window of those are not
// highs, the others are.
TEST(Extrema, AFlatTopIsFoundAsThePlainRuleFindsIt) {
    const std::size_t nx = 200, ny = 200;
    overlay::ContourOverlay o = bumps(nx, ny);
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (double& v : o.values) v += u(rng);
    // 60 x 60 points of 9 % of the grid at a whole number above every other
    // value: beyond the 90th sorted value, and its core smooths to itself.
    for (std::size_t j = 100; j < 160; ++j) {
        for (std::size_t i = 70; i < 130; ++i) o.values[j * nx + i] = 1100.0;
    }
    o.values[130 * nx + 72] = 1200.0;
    const PlainExtrema want = plain_extrema(o.values, nx, ny);
    const auto got = render::find_extrema_candidates(o, MapFrame{0, 0, std::uint32_t(nx), std::uint32_t(ny)}, nullptr,
                                                     nullptr);
    expect_candidates(got, want, o.values, o.nx);
    EXPECT_GT(got.maxima.size(), 100u);
    EXPECT_LT(got.maxima.size(), 800u);
}

// The values of two ranks found digit by digit of their keys are those of the
// sorted finite values, with negative numbers, both zeros, infinities, NaN
// and repeated values among them.
template <class F>
void expect_order_statistics(const std::vector<F>& values) {
    std::vector<F> finite;
    for (F v : values) {
        if (std::isfinite(v)) finite.push_back(v);
    }
    const auto ranks = [](std::size_t n) { return std::pair{n / 5, 90 * n / 100}; };
    const auto got = vorlant_render::detail::two_order_statistics(values.data(), values.size(), ranks);
    if (finite.empty()) {
        EXPECT_FALSE(got);
        return;
    }
    ASSERT_TRUE(got);
    std::sort(finite.begin(), finite.end());
    const auto [a, b] = ranks(finite.size());
    EXPECT_EQ(got->first, double(finite[a]));
    EXPECT_EQ(got->second, double(finite[b]));
}

TEST(Extrema, OrderStatisticsAreThoseOfTheSortedFiniteValues) {
    struct Case {
        const char* what;
        std::size_t n;
        double low, high;
        double odd_share;  // replaced by NaN, infinities or (with `zeros`) a zero of either sign
        bool whole;        // rounded: many equal values
        bool zeros = true;
    };
    for (const Case& c : {Case{"positive pressures", 5000, 950.0, 1050.0, 0.0, false},
                          Case{"both signs", 4001, -3.0, 2.0, 0.0, false},
                          Case{"negative only", 777, -1e6, -1e-6, 0.0, false},
                          Case{"tiny and huge", 3000, -1e300, 1e300, 0.05, false},
                          Case{"repeated values and zeros", 2500, -4.0, 4.0, 0.3, true},
                          Case{"one value", 1, 1.0, 2.0, 0.0, false},
                          Case{"nothing finite", 50, 0.0, 1.0, 1.0, false, false}}) {
        SCOPED_TRACE(c.what);
        std::mt19937 rng(unsigned(c.n));
        std::uniform_real_distribution<double> u(0.0, 1.0);
        std::vector<double> wide;
        for (std::size_t k = 0; k < c.n; ++k) {
            double v = c.low + (c.high - c.low) * u(rng);
            if (c.whole) v = std::round(v);
            const double pick = u(rng) * (c.zeros ? 4.0 : 3.0);
            if (u(rng) < c.odd_share) v = pick < 1 ? NAN : pick < 2 ? INFINITY : pick < 3 ? -INFINITY : pick < 3.5 ? -0.0 : 0.0;
            wide.push_back(v);
        }
        expect_order_statistics(wide);
        expect_order_statistics(std::vector<float>(wide.begin(), wide.end()));
    }
}

TEST(Extrema, OneSearchPerFieldForEveryThreadAndFrame) {
    // A field no other test searches: the process keeps the last fields'
    // points, so the count below starts from whatever ran before.
    overlay::ContourOverlay o = bumps(83, 53);
    for (double& v : o.values) v += 0.4375;
    const MapFrame small{0, 0, 83, 53};
    const MapFrame large{10, 20, 166, 106};
    const std::uint64_t before = render::extrema_searches();
    const auto first = render::find_extrema_candidates(o, small, nullptr, nullptr);
    EXPECT_EQ(render::extrema_searches(), before + 1);
    ASSERT_FALSE(first.maxima.empty());

    // Another thread, another frame, a copy of the values: the same points,
    // placed on that frame, without a second search.
    render::ExtremaCandidates elsewhere;
    std::thread([&] {
        const overlay::ContourOverlay copy = o;
        elsewhere = render::find_extrema_candidates(copy, large, nullptr, nullptr);
    }).join();
    EXPECT_EQ(render::extrema_searches(), before + 1);
    ASSERT_EQ(elsewhere.maxima.size(), first.maxima.size());
    ASSERT_EQ(elsewhere.minima.size(), first.minima.size());
    for (std::size_t k = 0; k < first.maxima.size(); ++k) {
        EXPECT_EQ(elsewhere.maxima[k].raw, first.maxima[k].raw);
        EXPECT_EQ(elsewhere.maxima[k].smoothed, first.maxima[k].smoothed);
        EXPECT_GE(elsewhere.maxima[k].x, 10);
        EXPECT_GE(elsewhere.maxima[k].y, 20);
        EXPECT_NE(elsewhere.maxima[k].x, first.maxima[k].x);
    }

    // One value changed in the last bit is another field.
    overlay::ContourOverlay changed = o;
    changed.values[changed.values.size() / 2] = std::nextafter(changed.values[changed.values.size() / 2], 1e9);
    (void)render::find_extrema_candidates(changed, small, nullptr, nullptr);
    EXPECT_EQ(render::extrema_searches(), before + 2);
}

TEST(Extrema, RowsRoundTheGlobeAreSearchedAcrossTheirSeam) {
    // A high centred on the second column of rows that go round the globe
    // (distances along a row taken the short way round) and a low in their
    // middle. Before, the rows' ends were edges whether or not they met: the
    // high lay in the unsearched margin and was never found.
    constexpr std::size_t nx = 72, ny = 41, jc = 20;
    const overlay::ContourOverlay o = field_overlay(nx, ny, [](double i, double j) {
        const auto bump = [&](double ci, double a) {
            const double di = std::min(std::abs(i - ci), double(nx) - std::abs(i - ci));
            return a * std::exp(-(di * di + (j - jc) * (j - jc)) / 60.0);
        };
        return 1000.5625 + bump(1, 20) - bump(36, 25);
    });
    const MapFrame frame{0, 0, nx, ny};  // a grid point's pixel is its column, and its row counted from the top
    const std::uint64_t before = render::extrema_searches();
    const auto edged = render::find_extrema_candidates(o, frame, nullptr, nullptr);
    EXPECT_TRUE(edged.maxima.empty());
    ASSERT_EQ(edged.minima.size(), 1u);

    // The same values with rows that close: another search, which finds
    // both; a search prepared for such maps is the one they take.
    const std::vector<float> narrow(o.values.begin(), o.values.end());
    render::prepare_extrema(narrow, nx, ny, true);
    EXPECT_EQ(render::extrema_searches(), before + 2);
    overlay::ContourOverlay round = o;
    round.closes_rows = true;
    round.shared_values = std::make_shared<const std::vector<float>>(narrow);
    round.values.clear();
    const auto closed = render::find_extrema_candidates(round, frame, nullptr, nullptr);
    EXPECT_EQ(render::extrema_searches(), before + 2);
    ASSERT_EQ(closed.maxima.size(), 1u);
    ASSERT_EQ(closed.minima.size(), 1u);
    EXPECT_EQ(closed.maxima[0].x, 1);
    EXPECT_EQ(closed.maxima[0].y, std::int32_t(ny - 1 - jc));
    EXPECT_EQ(closed.maxima[0].raw, double(narrow[jc * nx + 1]));
    EXPECT_EQ(closed.minima[0].x, 36);
    EXPECT_EQ(closed.minima[0].raw, double(narrow[jc * nx + 36]));
}

TEST(Extrema, SingleValuesReadInPlaceFindWhatTheirDoublesFind) {
    // Values a float holds exactly, so that the two forms are one field.
    overlay::ContourOverlay wide = bumps(85, 57);
    for (double& v : wide.values) v = static_cast<float>(v + 0.1875);
    overlay::ContourOverlay narrow = wide;
    narrow.shared_values = std::make_shared<const std::vector<float>>(wide.values.begin(), wide.values.end());
    narrow.values.clear();
    const MapFrame frame{5, 7, 170, 114};
    const std::uint64_t before = render::extrema_searches();
    const auto got = render::find_extrema_candidates(narrow, frame, nullptr, nullptr);
    EXPECT_EQ(render::extrema_searches(), before + 1);
    const auto want = render::find_extrema_candidates(wide, frame, nullptr, nullptr);
    EXPECT_EQ(render::extrema_searches(), before + 1);  // the same bits once widened
    ASSERT_FALSE(got.maxima.empty());
    ASSERT_FALSE(got.minima.empty());
    for (const auto& [a, b] : {std::pair{&got.maxima, &want.maxima}, std::pair{&got.minima, &want.minima}}) {
        ASSERT_EQ(a->size(), b->size());
        for (std::size_t k = 0; k < a->size(); ++k) {
            EXPECT_EQ((*a)[k].raw, (*b)[k].raw);
            EXPECT_EQ((*a)[k].smoothed, (*b)[k].smoothed);
            EXPECT_EQ((*a)[k].x, (*b)[k].x);
            EXPECT_EQ((*a)[k].y, (*b)[k].y);
        }
    }
    // A single value a step away is another field, found again.
    auto moved = *narrow.shared_values;
    moved[moved.size() / 3] = std::nextafter(moved[moved.size() / 3], 1e9f);
    overlay::ContourOverlay other = narrow;
    other.shared_values = std::make_shared<const std::vector<float>>(std::move(moved));
    (void)render::find_extrema_candidates(other, frame, nullptr, nullptr);
    EXPECT_EQ(render::extrema_searches(), before + 2);
}

TEST(Extrema, APreparedSearchIsTheOneTheMapsFind) {
    // Values no other test searches, exact in single precision.
    overlay::ContourOverlay o = bumps(87, 61);
    for (double& v : o.values) v = static_cast<float>(v + 0.3125);
    const std::vector<float> values(o.values.begin(), o.values.end());
    const MapFrame frame{0, 0, 87, 61};
    struct Case {
        const char* what;
        std::size_t nx, ny, size;
    };
    // Too small or too short for a search: none is made.
    for (const Case& c : {Case{"19 columns", 19, 61, 19 * 61}, Case{"19 rows", 87, 19, 87 * 19},
                          Case{"values short of the points", 87, 61, 87 * 61 - 1}}) {
        const std::uint64_t before = render::extrema_searches();
        render::prepare_extrema(std::span<const float>(values).first(c.size), c.nx, c.ny);
        EXPECT_EQ(render::extrema_searches(), before) << c.what;
    }
    const std::uint64_t before = render::extrema_searches();
    render::prepare_extrema(values, 87, 61);
    EXPECT_EQ(render::extrema_searches(), before + 1);
    render::prepare_extrema(values, 87, 61);
    EXPECT_EQ(render::extrema_searches(), before + 1);
    // A map drawing the field (read in place or widened) finds the search
    // made, and the points it would have found itself.
    overlay::ContourOverlay narrow = o;
    narrow.shared_values = std::make_shared<const std::vector<float>>(values);
    narrow.values.clear();
    const auto prepared = render::find_extrema_candidates(narrow, frame, nullptr, nullptr);
    const auto widened = render::find_extrema_candidates(o, frame, nullptr, nullptr);
    EXPECT_EQ(render::extrema_searches(), before + 1);
    ASSERT_FALSE(prepared.maxima.empty());
    const PlainExtrema want = plain_extrema(o.values, 87, 61);
    expect_candidates(prepared, want, o.values, o.nx);
    expect_candidates(widened, want, o.values, o.nx);
}

TEST(Extrema, SelectionByStrengthDistanceAndLimit) {
    using C = render::ExtremumCandidate;
    // 1100 × 850: at most 2, at least 204 px apart.
    const std::vector<C> c{{1, 5, 0, 0}, {2, 9, 100, 0}, {3, 7, 300, 0}, {4, 9, 203, 0}, {5, 8, 600, 0}};
    const auto highs = render::select_extrema_labels(c, true, 1100, 850);
    ASSERT_EQ(highs.size(), 2u);
    EXPECT_EQ(highs[0].raw, 2);  // ties keep scan order: (100, 0) before (203, 0)
    EXPECT_EQ(highs[1].raw, 5);  // (203, 0) is 103 px from the first, (600, 0) far enough
    const auto lows = render::select_extrema_labels(c, false, 1100, 850);
    ASSERT_EQ(lows.size(), 2u);
    EXPECT_EQ(lows[0].raw, 1);
    EXPECT_EQ(lows[1].raw, 3);  // 300 px away
    // 1800 × 900 rounds to 4 per 450 000: three kept, 216 apart.
    const std::vector<C> row{{1, 1, 0, 0}, {2, 2, 216, 0}, {3, 3, 432, 0}, {4, 4, 648, 0}};
    EXPECT_EQ(render::select_extrema_labels(row, true, 1800, 900).size(), 3u);
    EXPECT_EQ(render::select_extrema_labels(row, true, 1800, 899).size(), 3u);
}

TEST(Extrema, MarkerLayout) {
    RecordingPainter p;
    render::draw_extrema_marker(p, 0, "L", 300, 200, 0xFF2A2EB0u, 996.5);
    ASSERT_EQ(p.texts.size(), 50u);
    // Text step 0 counts as 1: letter step 2 bold, value step 1 regular.
    EXPECT_EQ(p.texts[24].step, 2u);
    EXPECT_EQ(p.texts[49].step, 1u);
    EXPECT_FALSE(p.texts[49].bold);
    EXPECT_EQ(p.texts[49].text, "996.5");
    EXPECT_GT(p.texts[49].y, p.texts[24].y);
    EXPECT_LT(p.texts[24].y, 200);
}

}  // namespace
