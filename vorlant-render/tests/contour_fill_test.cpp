#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "vorlant_contour/engine.hpp"
#include "vorlant_render/contour_fill.hpp"
#include "vorlant_render/projection.hpp"

namespace {

using namespace vorlant_render;
using contour_fill::build_projected_contour_geometry_profile;
using request::Color;

const Color kA{200, 0, 0, 255};
const Color kB{0, 0, 200, 255};

// A 3 × 2 field on a 1 km lattice with values 0 to 25.
struct Case {
    request::Field2D field;
    request::ProjectedDomain domain;
};

Case make(std::vector<float> values = {-5, 5, 15, 0, 12, 25}) {
    auto grid = request::LatLonGrid::make(3, 2, std::vector<float>(6, 40.f), std::vector<float>(6, -100.f));
    auto field = request::Field2D::make("t", "K", std::move(*grid), std::move(values));
    request::ProjectedDomain d;
    d.x = {0, 1000, 2000, 0, 1000, 2000};
    d.y = {0, 0, 0, 1000, 1000, 1000};
    d.extent = {0, 2000, 0, 1000};
    return {std::move(*field), std::move(d)};
}

request::ColorScale scale(request::ExtendMode extend, std::optional<double> mask = std::nullopt) {
    return request::DiscreteColorScale{{0, 10, 20}, {kA, kB}, extend, mask};
}

std::string error_text(const Case& c, const request::ColorScale& s, std::vector<double> iso = {}) {
    auto r = build_projected_contour_geometry_profile(c.field, c.domain, s, iso, kA, 1);
    return r ? "ok" : r.error().message();
}

TEST(ProjectedContourGeometry, ErrorsInTheirOrder) {
    const auto s = scale(request::ExtendMode::Neither);
    Case c = make();
    c.domain.x.pop_back();
    c.domain.y.pop_back();
    c.domain.y[0] = NAN;
    EXPECT_EQ(error_text(c, s), "field grid shape does not match render layer length for projected_contour_fill_x: expected 6, got 5");
    c = make();
    c.domain.y.push_back(0);
    EXPECT_EQ(error_text(c, s), "field grid shape does not match render layer length for projected_contour_fill_y: expected 6, got 7");
    c = make();
    c.domain.y[4] = NAN;
    EXPECT_EQ(error_text(c, request::DiscreteColorScale{{0}, {kA}, request::ExtendMode::Neither, {}}),
              "failed to build projected contour topology: projected grid point at 4 was not finite: (1000, NaN)");
    c = make();
    EXPECT_EQ(error_text(c, request::DiscreteColorScale{{0}, {kA}, request::ExtendMode::Neither, {}}),
              "failed to build projected contour topology: at least two thresholds are required to form bins");
    EXPECT_EQ(error_text(c, request::DiscreteColorScale{{0, INFINITY}, {kA}, request::ExtendMode::Neither, {}}),
              "failed to build projected contour topology: level at index 1 was not finite: inf");
    EXPECT_EQ(error_text(c, s, {5, 5}),
              "failed to build projected contour topology: levels must be strictly ascending; values at 0 and 1 "
              "were 5 and 5");
    EXPECT_EQ(error_text(c, s, {5, NAN}), "failed to build projected contour topology: level at index 1 was not finite: NaN");
    // A 5 × 1 field: the grid shape, whatever the scale.
    auto grid = request::LatLonGrid::make(5, 1, std::vector<float>(5, 0.f), std::vector<float>(5, 0.f));
    auto flat = request::Field2D::make("t", "K", std::move(*grid), std::vector<float>(5, 1.f));
    request::ProjectedDomain d{{0, 1, 2, 3, 4}, {0, 0, 0, 0, 0}, {0, 4, 0, 1}};
    auto r = build_projected_contour_geometry_profile(*flat, d, s, {}, kA, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "failed to build projected contour topology: grid shape must be at least 2x2, got 5x1");
}

std::map<std::uint32_t, double> area_by_color(const contour_fill::ProjectedContourGeometry& g) {
    std::map<std::uint32_t, double> out;
    for (const auto& p : g.fills) {
        EXPECT_EQ(p.kind, 3);
        double a = 0;
        const auto& r = p.rings[0];
        for (std::size_t k = 0; k < r.size(); ++k) {
            const auto& u = r[k];
            const auto& v = r[(k + 1) % r.size()];
            a += u.first * v.second - v.first * u.second;
        }
        out[p.color] += std::abs(a) / 2;
    }
    return out;
}

TEST(ProjectedContourGeometry, ColoursOfBinsExtensionsAndMask) {
    const Case c = make();
    // Two colours densified eight times: bin [0, 10) takes A at 5, [10, 20]
    // the colour halfway from A to B at 15.
    const std::uint32_t a = kA.to_u32();
    const std::uint32_t half = Color{100, 0, 100, 255}.to_u32();
    auto neither = build_projected_contour_geometry_profile(c.field, c.domain, scale(request::ExtendMode::Neither), {},
                                                            kA, 0);
    ASSERT_TRUE(neither);
    auto areas = area_by_color(neither->first);
    const double a_neither = areas[a];
    EXPECT_EQ(areas.size(), 2u);
    EXPECT_GT(areas[a], 0);
    EXPECT_GT(areas[half], 0);
    const double covered = areas[a] + areas[half];
    EXPECT_LT(covered, 2e6);

    auto both = build_projected_contour_geometry_profile(c.field, c.domain, scale(request::ExtendMode::Both), {}, kA, 0);
    ASSERT_TRUE(both);
    areas = area_by_color(both->first);
    // Below 0 in the under colour (A), at or above 20 in the over colour (B):
    // with both ends open the whole 2 km² is covered.
    EXPECT_GT(areas[kB.to_u32()], 0);
    double total = 0;
    for (const auto& [color, area] : areas) total += area;
    EXPECT_NEAR(total, 2e6, 1e-3);
    EXPECT_GT(areas[a], a_neither);  // A now also covers the part below 0

    auto masked = build_projected_contour_geometry_profile(c.field, c.domain, scale(request::ExtendMode::Both, 10.0),
                                                           {}, kA, 0);
    ASSERT_TRUE(masked);
    areas = area_by_color(masked->first);
    // The bins below 0 and [0, 10) are dropped; [10, 20) and [20, +inf] stay.
    EXPECT_EQ(areas.count(a), 0u);
    EXPECT_GT(areas[half], 0);
    EXPECT_GT(areas[kB.to_u32()], 0);
}

// The geometry's colour map holds one bin per band in the band's colour,
// with the scale's mask and extension colours: a colour bar drawn from it
// shows the bands. Before, the bar sampled the palette at each level while
// the bands took the densified colour of their middle (A and B here, where
// the bands are A and the colour halfway).
TEST(ProjectedContourGeometry, ColourMapOfTheBands) {
    const Case c = make();
    auto built = build_projected_contour_geometry_profile(c.field, c.domain, scale(request::ExtendMode::Both, 2.0), {},
                                                          kA, 0);
    ASSERT_TRUE(built);
    ASSERT_TRUE(built->first.colormap);
    const colormap::LeveledColormap& map = *built->first.colormap;
    EXPECT_EQ(map.levels, (std::vector<double>{0, 10, 20}));
    EXPECT_EQ(map.bar_levels, map.levels);
    const Color half{100, 0, 100, 255};
    EXPECT_EQ(map.colors, (std::vector<Color>{kA, half}));
    EXPECT_EQ(map.bar_colors, map.colors);
    EXPECT_EQ(map.under_color, kA);
    EXPECT_EQ(map.over_color, kB);
    EXPECT_EQ(map.mask_below, 2.0);
    // Every band polygon is in a colour of the map.
    for (const auto& [colour, area] : area_by_color(built->first)) {
        EXPECT_TRUE(colour == kA.to_u32() || colour == half.to_u32() || colour == kB.to_u32()) << colour;
    }
    // The value a band holds reads back through the map as the band's colour.
    EXPECT_EQ(map.color_for_value(15), half);
    EXPECT_EQ(map.color_for_value(1), std::nullopt);  // masked
    // A masked band is not drawn; the bar shows it as the raster fill's bar
    // does, in the scale's colour, not as a hole.
    auto masked = build_projected_contour_geometry_profile(c.field, c.domain, scale(request::ExtendMode::Both, 12.0),
                                                           {}, kA, 0);
    ASSERT_TRUE(masked && masked->first.colormap);
    EXPECT_EQ(masked->first.colormap->colors, (std::vector<Color>{kA, half}));
    for (const auto& [colour, area] : area_by_color(masked->first)) EXPECT_NE(colour, kA.to_u32()) << area;
}

TEST(ProjectedContourGeometry, IsolinesAsTwoPointPolylines) {
    const Case c = make();
    auto none = build_projected_contour_geometry_profile(c.field, c.domain, scale(request::ExtendMode::Neither), {}, kB, 3);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->first.isolines.empty());
    EXPECT_EQ(none->second.isolines_ms, 0u);
    EXPECT_EQ(none->second.isoline_polylines_ms, 0u);
    const std::vector<double> levels{2.5, 10};
    auto r = build_projected_contour_geometry_profile(c.field, c.domain, scale(request::ExtendMode::Neither), levels,
                                                      kB, 0);
    ASSERT_TRUE(r);
    ASSERT_FALSE(r->first.isolines.empty());
    for (const auto& l : r->first.isolines) {
        EXPECT_EQ(l.points.size(), 2u);
        EXPECT_EQ(l.width, 1u);  // width 0 raised to 1
        EXPECT_EQ(l.kind, 5);
        EXPECT_EQ(l.color, kB.to_u32());
    }
    // Level 10 in the left cell (values -5, 5, 12, 0): from edge e1 (5 → 12)
    // to edge e2 (12 → 0), case 4.
    const auto near = [](overlay::Point p, double x, double y) {
        return std::abs(p.first - x) < 1e-6 && std::abs(p.second - y) < 1e-6;
    };
    const auto count = std::count_if(r->first.isolines.begin(), r->first.isolines.end(), [&](const auto& l) {
        return near(l.points[0], 1000, 1000 * 5.0 / 7.0) && near(l.points[1], 1000 - 1000 / 6.0, 1000);
    });
    EXPECT_EQ(count, 1);
}

TEST(ProjectedContourGeometry, RingsWithTwoFinitePointsAreDropped) {
    using vorlant_contour::geometry::Point2;
    const std::vector<Point2> ring{{0, 0}, {NAN, 1}, {1, 1}, {2, INFINITY}};
    const auto pts = contour_fill::ring_to_points(ring);
    ASSERT_EQ(pts.size(), 2u);
    EXPECT_EQ(pts[1], (overlay::Point{1, 1}));
}

// A grid big enough to be built in several row parts: the polygons come out
// in the engine's cell order (the drawing order), the masked bins left out,
// every polygon of one bin in that bin's colour.
TEST(ProjectedContourGeometry, PolygonsOfSeveralRowPartsKeepTheEnginesOrder) {
    const std::size_t nx = 300;
    const std::size_t ny = 240;  // 299 × 239 cells: more than one part
    std::vector<float> values(nx * ny);
    request::ProjectedDomain d;
    for (std::size_t j = 0; j < ny; ++j) {
        for (std::size_t i = 0; i < nx; ++i) {
            values[j * nx + i] = float(12.5 + 12.0 * std::sin(0.21 * double(i)) * std::cos(0.17 * double(j)));
            d.x.push_back(double(i) * 3000 + double(j) * 40);
            d.y.push_back(double(j) * 3000 - double(i) * 25);
        }
    }
    d.extent = {0, 3000.0 * nx, -25.0 * nx, 3000.0 * ny};
    auto grid = request::LatLonGrid::make(nx, ny, std::vector<float>(nx * ny, 40.f), std::vector<float>(nx * ny, -100.f));
    auto field = request::Field2D::make("t", "K", std::move(*grid), values);
    ASSERT_TRUE(field);
    const request::ColorScale s = scale(request::ExtendMode::Both, 10.0);
    auto built = build_projected_contour_geometry_profile(*field, d, s, {}, kA, 1);
    ASSERT_TRUE(built);

    // The same bins through the engine's own list of polygons.
    namespace vc = vorlant_contour;
    std::vector<vc::geometry::Point2> pts;
    for (std::size_t k = 0; k < d.x.size(); ++k) pts.push_back({d.x[k], d.y[k]});
    auto g = vc::grid::ProjectedGrid::make(nx, ny, std::move(pts));
    auto f = vc::field::ScalarField2D::make(std::move(*g), {values.begin(), values.end()});
    const auto discrete = s.resolved_discrete();
    auto bins = vc::levels::LevelBins::with_extend(discrete.levels, vc::levels::ExtendMode::Both);
    ASSERT_TRUE(bins);
    const auto want = vc::engine::ContourEngine{}.extract_filled_bands(*f, *bins);
    const auto masked = [&](std::size_t b) {
        const auto& upper = want.bins[b].upper;
        return upper.kind == vc::levels::LevelBound::Kind::NegativeInfinity ||
               (upper.is_value() && upper.value <= 10.0);
    };
    const auto& fills = built->first.fills;
    std::map<std::size_t, std::uint32_t> colour_of_bin;
    std::size_t k = 0;
    for (const auto& p : want.polygons) {
        if (masked(p.bin)) continue;
        ASSERT_LT(k, fills.size());
        ASSERT_EQ(fills[k].rings.size(), 1u);
        overlay::PointBuffer ring;
        for (const auto& q : p.polygon.exterior) ring.emplace_back(q.x, q.y);
        ASSERT_TRUE(fills[k].rings[0] == ring) << k;
        EXPECT_EQ(colour_of_bin.emplace(p.bin, fills[k].color).first->second, fills[k].color);
        ++k;
    }
    EXPECT_EQ(k, fills.size());
    EXPECT_GT(k, (nx - 1) * (ny - 1) / 4);
    EXPECT_EQ(colour_of_bin.size(), 2u);  // [10, 20) and [20, +inf)
}

// A 13 × 5 grid of 30-degree cells (latitudes -60 to 60) projected onto
// maps whose seam, the meridian opposite their centre, runs through the
// grid: the cell holding the seam in its interior has corners at both ends
// of the map (across a cone's gap on Lambert). Its band polygon crossed the
// whole map in the colour of that cell: the rows of foreign values of the
// derived maps on 2.5-degree GFS. It is left out with its isolines, and
// every other cell is drawn; the polar map has no seam.
TEST(ProjectedContourGeometry, CellsAcrossTheMapsSeamAreLeftOut) {
    using P = projection::ProjectionSpec;
    struct Row {
        const char* name;
        P spec;
        double centre;       // the map's central longitude
        double first_lon;    // the grid's first column
        double step;         // degrees east per column (negative: columns run west)
        bool rows_to_south;  // the grid's first row is its northernmost
        bool seam_inside;    // the seam meridian runs through a cell of the grid
    };
    const Row rows[] = {
        {"plate carree centred on 0", P(P::Geographic{}), 0.0, 15.0, 30.0, false, true},
        {"plate carree, columns west", P(P::Geographic{}), 0.0, 345.0, -30.0, true, true},
        {"plate carree, seam beside the grid", P(P::Geographic{}), 180.0, 100.0, 10.0, false, false},
        {"Lambert centred on -100", P(P::LambertConformal{30.0, 60.0, -100.0}), -100.0, -175.0, 30.0, false, true},
        {"Robinson centred on 20", P(P::Robinson{20.0}), 20.0, -170.0, 30.0, true, true},
        // No seam: every cell turns one way round the pole.
        {"polar stereographic", P(P::PolarStereographic{false, 60.0, -100.0}), -100.0, 5.0, 30.0, false, false},
    };
    const std::size_t nx = 13, ny = 5;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const bool polar = std::holds_alternative<P::PolarStereographic>(row.spec.value);
        std::vector<float> lat, lon;
        for (std::size_t j = 0; j < ny; ++j) {
            for (std::size_t i = 0; i < nx; ++i) {
                const double la = -60.0 + 30.0 * double(row.rows_to_south ? ny - 1 - j : j);
                lat.push_back(static_cast<float>(polar ? 30.0 + 15.0 * double(j) : la));
                lon.push_back(static_cast<float>(row.first_lon + row.step * double(i)));
            }
        }
        auto projector = row.spec.build_projector(45.0, row.centre, lat, lon);
        ASSERT_TRUE(projector);
        request::ProjectedDomain d;
        double x_lo = INFINITY, x_hi = -INFINITY;
        for (std::size_t k = 0; k < lat.size(); ++k) {
            const auto [x, y] = projector->project(lat[k], lon[k]);
            d.x.push_back(x);
            d.y.push_back(y);
            x_lo = std::min(x_lo, x);
            x_hi = std::max(x_hi, x);
        }
        d.extent = {x_lo, x_hi, *std::min_element(d.y.begin(), d.y.end()), *std::max_element(d.y.begin(), d.y.end())};
        // One bin everywhere, and a value crossing 12 in every cell.
        std::vector<float> one(nx * ny, 15.f), varying;
        for (std::size_t k = 0; k < nx * ny; ++k) varying.push_back(k % 2 == 0 ? 5.f : 15.f);
        const auto field = [&](std::vector<float> v) {
            auto grid = request::LatLonGrid::make(nx, ny, lat, lon);
            return *request::Field2D::make("t", "K", std::move(*grid), std::move(v));
        };
        // By hand: the seam, centre + 180, lies inside the one column of
        // cells whose west corner is within a step west of it.
        std::size_t seam_cells = 0;
        for (std::size_t i = 0; !polar && i + 1 < nx; ++i) {
            const double a = std::min(lon[i], lon[i + 1]);
            const double east_of_west = std::fmod(std::fmod(row.centre + 180.0 - a, 360.0) + 360.0, 360.0);
            if (east_of_west > 0.0 && east_of_west < std::abs(row.step)) seam_cells += ny - 1;
        }
        EXPECT_EQ(seam_cells != 0, row.seam_inside);
        const auto across = contour_fill::seam_cells(d.x, d.y, nx, ny);
        EXPECT_EQ(std::size_t(std::count(across.begin(), across.end(), 1)), seam_cells);

        auto filled = build_projected_contour_geometry_profile(field(one), d, scale(request::ExtendMode::Both), {}, kA, 1);
        ASSERT_TRUE(filled);
        EXPECT_EQ(filled->first.fills.size(), (nx - 1) * (ny - 1) - seam_cells);
        const double half_map = (x_hi - x_lo) / 2.0;
        for (const auto& p : filled->first.fills) {
            double lo = INFINITY, hi = -INFINITY;
            for (const auto& q : p.rings[0]) {
                lo = std::min(lo, q.first);
                hi = std::max(hi, q.first);
            }
            EXPECT_LT(hi - lo, half_map);
        }
        auto lines = build_projected_contour_geometry_profile(field(varying), d, scale(request::ExtendMode::Both),
                                                              std::vector<double>{12.0}, kA, 1);
        ASSERT_TRUE(lines);
        EXPECT_FALSE(lines->first.isolines.empty());
        for (const auto& l : lines->first.isolines) EXPECT_LT(std::abs(l.points[1].first - l.points[0].first), half_map);
    }
}

// Twelve 30-degree columns from -165 to 165 go once round the globe: with
// closes_rows the cells from 165 back to -165 are contoured too (without,
// a map centred near 180 showed a one-cell gap along 180 there), unless
// they lie across the map's seam.
TEST(ProjectedContourGeometry, RowsRoundTheGlobeAreClosed) {
    using P = projection::ProjectionSpec;
    const std::size_t nx = 12, ny = 4;
    std::vector<float> lat, lon;
    for (std::size_t j = 0; j < ny; ++j) {
        for (std::size_t i = 0; i < nx; ++i) {
            lat.push_back(static_cast<float>(-45.0 + 30.0 * double(j)));
            lon.push_back(static_cast<float>(-165.0 + 30.0 * double(i)));
        }
    }
    // centre, closes_rows, cells expected by hand: with the closing column
    // 12 cells a row, less the one holding the seam (centre + 180) when the
    // rows are closed or the seam is not at the grid's own ends.
    const struct {
        double centre;
        bool closes;
        std::size_t cells;
    } rows[] = {
        {150.0, false, 11 - 1},  // seam at -30: inside column 4's cells; no closing cell
        {150.0, true, 12 - 1},   // the closing cell (165 to -165) lies beside the centre
        {0.0, true, 12 - 1},     // seam at 180: the closing cell is across it
        {0.0, false, 11},        // seam at the grid's own ends
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.centre);
        SCOPED_TRACE(row.closes);
        auto projector = P(P::Geographic{}).build_projector(std::nullopt, row.centre, lat, lon);
        ASSERT_TRUE(projector);
        request::ProjectedDomain d;
        for (std::size_t k = 0; k < lat.size(); ++k) {
            const auto [x, y] = projector->project(lat[k], lon[k]);
            d.x.push_back(x);
            d.y.push_back(y);
        }
        d.extent = {-180, 180, -45, 45};
        d.closes_rows = row.closes;
        auto grid = request::LatLonGrid::make(nx, ny, lat, lon);
        auto field = request::Field2D::make("t", "K", std::move(*grid), std::vector<float>(nx * ny, 15.f));
        auto built = build_projected_contour_geometry_profile(*field, d, scale(request::ExtendMode::Both), {}, kA, 1);
        ASSERT_TRUE(built);
        EXPECT_EQ(built->first.fills.size(), row.cells * (ny - 1));
        double covered = 0;  // degrees of longitude along the first row of cells
        for (const auto& p : built->first.fills) {
            double lo = INFINITY, hi = -INFINITY, south = INFINITY;
            for (const auto& q : p.rings[0]) {
                lo = std::min(lo, q.first);
                hi = std::max(hi, q.first);
                south = std::min(south, q.second);
            }
            EXPECT_LE(hi - lo, 30.0 + 1e-9);
            if (south < -44.0) covered += hi - lo;
        }
        EXPECT_NEAR(covered, 30.0 * double(row.cells), 1e-6);
    }
}

}  // namespace
