// Contour lines run on to the map frame's edges and across the seam of a
// map round the pole, over every projection the maps use and the frames that
// strain them: a box smaller than a grid cell, a box across 180 degrees, long
// and thin boxes, the polar caps and the whole globe.
//
// The grid is the 2.5-degree global lattice of the GFS example, cut as the
// direct maps cut it (a margin of 12 cells, whole rows for a frame round the
// globe), and the fields are latitude and longitude themselves. A field that
// is linear along the grid's rows or columns is contoured exactly by the
// straight pieces between the points where a level crosses the cells' edges:
// those pieces, each projected and put on the frame as the map puts its grid,
// are where the lines must be. Every point of them inside the frame must have
// a dark pixel within two pixels. Before, no cell with a corner outside the
// frame was contoured (on the 2.5-degree grid a box the size of Luxembourg
// drew no line at all, and every line of a wider box stopped up to one cell
// short of the frame), and the cell closing each row of a map round the pole
// was never contoured either (every line torn along 180 degrees).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vorlant_render/image_pass.hpp"
#include "vorlant_render/layout.hpp"
#include "vorlant_render/pipeline.hpp"
#include "vorlant_render/projected_map.hpp"

namespace {

using namespace vorlant_render;
using projected_map::GeographicBounds;
using projection::ProjectionSpec;

constexpr double kStep = 2.5;  // degrees, the example's grid
constexpr std::size_t kPadCells = 12;

struct Grid {
    std::vector<float> lat, lon;
    std::size_t nx = 0, ny = 0;
};

// The global lattice from 90 N southward and from 0 E eastward, cut to the
// rows within the pad of the box and, unless the box goes round the globe,
// to the columns within the pad of it, their longitudes brought next to the
// box's centre (the direct maps' cut of a periodic field).
Grid cut_lattice(const GeographicBounds& b) {
    const double pad = double(kPadCells) * kStep;
    const bool round = b.longitude_span() >= 359.0;
    const double west = projection::normalize_longitude(b.west);
    const double centre = west + b.longitude_span() / 2.0;
    std::vector<double> columns;
    for (int i = 0; i < 144; ++i) {
        double lon = i * kStep;
        if (!round) {
            while (lon - centre > 180.0) lon -= 360.0;
            while (lon - centre <= -180.0) lon += 360.0;
            if (std::abs(lon - centre) > b.longitude_span() / 2.0 + pad) continue;
        }
        columns.push_back(lon);
    }
    if (!round) std::sort(columns.begin(), columns.end());
    Grid g;
    g.nx = columns.size();
    for (int j = 0; j <= 72; ++j) {
        const double lat = 90.0 - j * kStep;
        if (lat < std::min(b.south, b.north) - pad || lat > std::max(b.south, b.north) + pad) continue;
        ++g.ny;
        for (double lon : columns) {
            g.lat.push_back(static_cast<float>(lat));
            g.lon.push_back(static_cast<float>(lon));
        }
    }
    return g;
}

struct Case {
    const char* what;
    ProjectionSpec projection;
    GeographicBounds box;
    bool meridians;  // also a field of longitude (the frame does not go round the pole)
};

// A drawn map: the canvas, where its frame lies and how plane coordinates
// become frame pixels.
struct Drawn {
    RgbaImage canvas;
    render::MapFrame frame;
    std::array<double, 4> extent;
    projection::ProjectionProjector projector;
};

Drawn draw(const Case& c, const Grid& g, const std::vector<float>& values, std::vector<double> levels) {
    constexpr std::uint32_t kWidth = 900, kHeight = 700;
    const request::ChromeScale chrome = request::ChromeScale::Auto{1200, 900, 1.0f, 3.0f};
    projected_map::ProjectedMapOptions o;
    o.projection = c.projection;
    o.crop_bounds = c.box;
    o.pad_fraction = 0.025;
    o.style = projected_map::BasemapStyle::NoBasemap;
    o.target_aspect = render::map_frame_aspect_ratio_for_mode_with_chrome_scale(
        presentation::ProductVisualMode::OverlayAnalysis, kWidth, kHeight, false, false, chrome);
    auto map = projected_map::build_projected_map_with_options(g.lat, g.lon, o);
    if (!map) throw std::runtime_error(map.error().message());
    auto grid = request::LatLonGrid::make(g.nx, g.ny, g.lat, g.lon).value();
    auto field = request::Field2D::make("f", "", grid, std::vector<float>(g.nx * g.ny, 0.0f)).value();
    auto r = request::MapRenderRequest::contour_only(field);
    r.width = kWidth;
    r.height = kHeight;
    r.chrome_scale = chrome;
    r.contours.push_back({values, std::move(levels), request::ContourStyle{{0, 0, 0, 255}, 1, false, false, request::ContourPattern::Solid, std::nullopt, std::nullopt}});
    request::apply_projected_map(r, *map);
    auto drawn = with_render_state_with_style(
        r, presentation::StaticPlotStyle::Default,
        [](std::span<const double> v, std::size_t ny, std::size_t nx, const render::RenderOpts& plan) {
            return render::render_to_image_profile(v, ny, nx, plan);
        });
    if (!drawn) throw std::runtime_error(drawn.error().message());
    const auto& [canvas, timing] = *drawn;
    return {canvas,
            {static_cast<std::uint32_t>(timing.map_x), static_cast<std::uint32_t>(timing.map_y), timing.map_w,
             timing.map_h},
            {map->x_min, map->x_max, map->y_min, map->y_max},
            *map->projection};
}

bool dark_near(const Drawn& d, double x, double y) {
    for (int dy = -2; dy <= 2; ++dy) {
        for (int dx = -2; dx <= 2; ++dx) {
            const long px = std::lround(x) + dx, py = std::lround(y) + dy;
            if (px < 0 || py < 0 || px >= long(d.canvas.width()) || py >= long(d.canvas.height())) continue;
            const auto p = d.canvas.pixel(std::uint32_t(px), std::uint32_t(py));
            if (std::min({p.r, p.g, p.b}) < 160) return true;
        }
    }
    return false;
}

// Where the lines of `levels` must be: the pieces across each cell between
// the crossings on the two edges that run along `across` (rows: the level
// lies between a cell's two rows, as latitude does; columns: between its two
// columns), the row-closing cell included when the rows go round the globe.
// Returns the points of those pieces inside the frame (3 pixels in from its
// edges) that have no dark pixel near them, and how many were looked at.
std::pair<std::size_t, std::size_t> missing(const Drawn& d, const Grid& g, const std::vector<float>& values,
                                            const std::vector<double>& levels, bool rows_close) {
    const render::FramePixels pixels(d.extent, d.frame.w, d.frame.h);
    const auto pixel = [&](std::size_t k) {
        const auto [x, y] = d.projector.project(g.lat[k], g.lon[k]);
        return pixels.at(x, y);
    };
    std::size_t looked = 0, bad = 0;
    const auto probe = [&](overlay::Point a, overlay::Point b) {
        const double length = std::hypot(b.first - a.first, b.second - a.second);
        if (!std::isfinite(length)) return;
        const int steps = std::max(1, int(std::ceil(length / 0.5)));
        for (int s = 0; s <= steps; ++s) {
            const double t = double(s) / steps;
            const double x = a.first + (b.first - a.first) * t, y = a.second + (b.second - a.second) * t;
            if (x < 3 || y < 3 || x > d.frame.w - 4.0 || y > d.frame.h - 4.0) continue;
            ++looked;
            if (!dark_near(d, x + d.frame.x, y + d.frame.y)) ++bad;
        }
    };
    const auto crossing = [&](std::size_t k0, std::size_t k1, double level) -> std::optional<overlay::Point> {
        const double v0 = values[k0], v1 = values[k1];
        if ((v0 >= level) == (v1 >= level)) return std::nullopt;
        const double t = (level - v0) / (v1 - v0);
        const auto p0 = pixel(k0), p1 = pixel(k1);
        return overlay::Point{p0.first + (p1.first - p0.first) * t, p0.second + (p1.second - p0.second) * t};
    };
    const std::size_t columns = rows_close ? g.nx : g.nx - 1;
    // A cell folded over the map's seam (on a map of the globe, the one from
    // 180 degrees on to the first column east of it) turns the other way
    // round from the cells of the map: no line is drawn there.
    const auto turn = [&](std::size_t j, std::size_t i) {
        const std::size_t k00 = j * g.nx + i, k10 = j * g.nx + (i + 1) % g.nx;
        const auto a = pixel(k00), b = pixel(k10), c = pixel(k10 + g.nx), e = pixel(k00 + g.nx);
        const double t = (c.first - a.first) * (e.second - b.second) - (c.second - a.second) * (e.first - b.first);
        return t > 0 ? 1 : t < 0 ? -1 : 0;
    };
    long balance = 0;
    for (std::size_t j = 0; j + 1 < g.ny; ++j) {
        for (std::size_t i = 0; i < columns; ++i) balance += turn(j, i);
    }
    const int prevailing = balance > 0 ? 1 : -1;
    for (const double level : levels) {
        for (std::size_t j = 0; j + 1 < g.ny; ++j) {
            for (std::size_t i = 0; i < columns; ++i) {
                if (turn(j, i) != prevailing) continue;
                const std::size_t i1 = (i + 1) % g.nx;
                const std::size_t k00 = j * g.nx + i, k10 = j * g.nx + i1;
                const std::size_t k01 = k00 + g.nx, k11 = k10 + g.nx;
                // Along the cell's left and right edges, or its bottom and top.
                auto a = crossing(k00, k01, level), b = crossing(k10, k11, level);
                if (!a || !b) {
                    a = crossing(k00, k10, level);
                    b = crossing(k01, k11, level);
                }
                if (a && b) probe(*a, *b);
            }
        }
    }
    return {bad, looked};
}

TEST(ContourReach, LinesRunToTheFrameAndAcrossThePolarSeam) {
    using L = ProjectionSpec::LambertConformal;
    const Case cases[] = {
        {"a country smaller than two cells (lux)", L{48.8, 50.8, 5.96}, {4.46, 7.46, 48.28, 51.28}, true},
        {"a box of a few cells", L{47.0, 51.0, 7.0}, {4, 10, 46, 52}, true},
        {"a country (deu)", L{48.6, 53.7, 10.45}, {5.87, 15.04, 47.27, 55.06}, true},
        {"smaller than a grid cell", L{49.9, 50.1, 5.05}, {4.9, 5.2, 49.9, 50.2}, true},
        {"long and thin", L{44.3, 45.7, -90.0}, {-120, -60, 44, 46}, true},
        {"across 180 degrees", L{44.2, 60.8, -175.0}, {160, -150, 40, 65}, true},
        {"Albers over the United States", ProjectionSpec::AlbersEqualArea{29.5, 45.5, -96.0, 23.0},
         {-125, -66, 24, 50}, true},
        {"Mercator in the tropics", ProjectionSpec::Mercator{0.0, -70.0}, {-80, -60, -10, 10}, true},
        {"plate carree", ProjectionSpec::Geographic{}, {-20, 20, -10, 30}, true},
        {"round the north pole", ProjectionSpec::PolarStereographic{false, 60.0, 0.0}, {-180, 180, 60, 90}, false},
        {"round the south pole (ata)", ProjectionSpec::PolarStereographic{true, -71.0, 0.0},
         {-180, 180, -89.5, -61.67}, false},
        {"the globe in Robinson", ProjectionSpec::Robinson{0.0}, {-180, 180, -90, 90}, false},
        {"the globe in plate carree", ProjectionSpec::Geographic{}, {-180, 180, -80, 80}, false},
    };
    std::string failures;
    for (const Case& c : cases) {
        const Grid g = cut_lattice(c.box);
        ASSERT_GE(g.nx, 2u) << c.what;
        ASSERT_GE(g.ny, 2u) << c.what;
        const bool rows_close = projected_map::rows_close_round_globe(g.lat, g.lon);
        ASSERT_EQ(rows_close, c.box.longitude_span() >= 359.0) << c.what;
        // Levels off the grid's own rows and columns, some ten across the box.
        const auto levels_over = [](double lo, double hi) {
            const double step = (hi - lo) / 10.0;
            std::vector<double> out;
            for (double v = lo + 0.37 * step; v < hi; v += step) out.push_back(v);
            return out;
        };
        const double south = std::min(c.box.south, c.box.north), north = std::max(c.box.south, c.box.north);
        std::vector<std::pair<const char*, std::vector<float>>> fields{{"latitude", g.lat}};
        std::vector<std::vector<double>> levels{levels_over(south - 1.0, north + 1.0)};
        if (c.meridians) {
            fields.emplace_back("longitude", g.lon);
            const double west = projection::normalize_longitude(c.box.west), span = c.box.longitude_span();
            levels.push_back(levels_over(west - 1.0, west + span + 1.0));
        }
        for (std::size_t f = 0; f < fields.size(); ++f) {
            const Drawn d = draw(c, g, fields[f].second, levels[f]);
            const auto [bad, looked] = missing(d, g, fields[f].second, levels[f], rows_close);
            EXPECT_GT(looked, 100u) << c.what << ", " << fields[f].first;
            if (bad != 0) {
                failures += fmt::format("{}, lines of {}: {} of {} points without a line\n", c.what, fields[f].first,
                                        bad, looked);
            }
        }
    }
    EXPECT_TRUE(failures.empty()) << failures;
}

}  // namespace
