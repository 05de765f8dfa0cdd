#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "recording_painter.hpp"
#include "vorlant_render/contour_lines.hpp"
#include "vorlant_render/text.hpp"

namespace {

using namespace vorlant_render;
using overlay::ContourOverlay;
using overlay::Point;
using render::CellCrossings;
using render::MapFrame;
using recording::RecordingPainter;

ContourOverlay overlay_of(std::size_t nx, std::size_t ny, std::vector<double> values, std::vector<double> levels) {
    ContourOverlay o;
    o.nx = nx;
    o.ny = ny;
    o.values = std::move(values);
    o.levels = std::move(levels);
    o.color = 0xFF102030u;
    o.width = 1;
    return o;
}

// A 2 × 2 grid on an 11 × 11 frame: p0 (0, 10), p1 (10, 10), p2 (10, 0), p3 (0, 0)
// in frame pixels (grid row 0 at the bottom).
CellCrossings cross(std::vector<double> corner_values, double level) {
    // corner order p0, p1, p2, p3 → grid indices 0, 1, 3, 2
    const std::vector<double> grid{corner_values[0], corner_values[1], corner_values[3], corner_values[2]};
    return render::contour_cell_intersections({0, 0, 11, 11}, overlay_of(2, 2, grid, {level}), nullptr, 0, level);
}

void expect_points(const CellCrossings& c, std::vector<Point> want) {
    ASSERT_EQ(c.count, want.size());
    for (std::size_t k = 0; k < want.size(); ++k) {
        EXPECT_NEAR(c.points[k].first, want[k].first, 1e-12) << k;
        EXPECT_NEAR(c.points[k].second, want[k].second, 1e-12) << k;
    }
}

TEST(ContourCells, ValuesOnTheLevelCountAsAbove) {
    struct Case {
        const char* what;
        std::vector<double> corners;  // p0, p1, p2, p3
        double level;
        std::vector<Point> points;
    };
    const Case cases[] = {
        // Before, e0 and e1 both crossed at p1 and were joined to each other:
        // a segment of length 0, and the one to e3 was lost.
        {"p1 on the level", {0, 0.5, 1, 1}, 0.5, {{10, 10}, {0, 5}}},
        {"p0 on the level", {0.5, 0, 1, 1}, 0.5, {{0, 10}, {10, 5}}},
        // A line along a grid row belongs to the cells below it only.
        {"p0, p1 on the level, the rest below", {0.5, 0.5, 0, 0}, 0.5, {{10, 10}, {0, 10}}},
        {"p0, p1 on the level, the rest above", {0.5, 0.5, 1, 1}, 0.5, {}},
        // Before, every edge crossed at its midpoint: a cross in every flat cell.
        {"all four on the level", {2, 2, 2, 2}, 2, {}},
        // Saddle: e0 joined with e1 and e2 with e3 whatever the centre.
        {"saddle", {1, 0, 1, 0}, 0.5, {{5, 10}, {10, 5}, {5, 0}, {0, 5}}},
        {"saddle, off centre", {1, 0, 1, 0}, 0.75, {{2.5, 10}, {10, 2.5}, {7.5, 0}, {0, 7.5}}},
        // Missing corners and non-finite levels cross nothing on their edges.
        {"missing corner, two crossings left", {NAN, 0, 1, 0}, 0.5, {{10, 5}, {5, 0}}},
        {"missing corner, one crossing left", {NAN, 0, 1, 1}, 0.5, {}},
        {"NaN level", {0, 0, 1, 1}, NAN, {}},
        {"level above all", {0, 0, 1, 1}, 2, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CellCrossings got = cross(c.corners, c.level);
        EXPECT_EQ(got.found, !c.points.empty()) << c.what;
        if (!c.points.empty()) expect_points(got, c.points);
    }

    RecordingPainter p;
    const CellCrossings corner = cross({0.5, 0, 1, 1}, 0.5);
    const ContourOverlay o = overlay_of(2, 2, {0.5, 0, 1, 1}, {0.5});
    render::LevelLabelState state = render::level_label_state({0, 0, 11, 11}, o);
    render::draw_contour_segments_unmasked(p, {3, 4, 11, 11}, o, 0, corner, state);
    ASSERT_EQ(p.strokes.size(), 1u);
    EXPECT_EQ(p.strokes[0].x0, 3);  // frame origin added
    EXPECT_EQ(p.strokes[0].y0, 14);
    EXPECT_EQ(p.strokes[0].x1, 13);
    EXPECT_EQ(p.strokes[0].y1, 9);
}

TEST(ContourCells, TornProjectedCellsAreSkipped) {
    const ContourOverlay o = overlay_of(2, 2, {0, 1, 0, 1}, {0.5});
    render::PixelPositions ok{Point{0, 10}, Point{10, 10}, Point{0, 0}, Point{10, 0}};
    EXPECT_TRUE(render::contour_cell_intersections({0, 0, 100, 100}, o, &ok, 0, 0.5).found);
    // One side 600 px long against 10 px sides: a cell across a seam.
    render::PixelPositions torn{Point{0, 10}, Point{600, 10}, Point{0, 0}, Point{600, 0}};
    torn[1] = Point{600, 10};
    torn[3] = Point{600, 0};
    EXPECT_FALSE(render::contour_cell_intersections({0, 0, 1000, 100}, o, &torn, 0, 0.5).found);
    render::PixelPositions missing = ok;
    missing[2].reset();
    EXPECT_FALSE(render::contour_cell_intersections({0, 0, 100, 100}, o, &missing, 0, 0.5).found);
}

TEST(ContourStroke, DashesOfWidthOneAndThree) {
    struct Case {
        std::uint32_t width;
        double x0, x1;
        std::vector<std::pair<double, double>> pieces;
    };
    const Case cases[] = {
        {1, 0, 30, {{0, 7}, {11, 18}, {22, 29}}},
        {3, 0, 60, {{0, 18}, {30, 48}}},
        // Starting 3 px into the pattern: the line's dashes run on.
        {1, 3, 30, {{3, 7}, {11, 18}, {22, 29}}},
        // Starting inside a gap.
        {1, 9, 25, {{11, 18}, {22, 25}}},
    };
    for (const Case& c : cases) {
        RecordingPainter p;
        render::draw_contour_stroke(p, 1, c.width, true, c.x0, 5, c.x1, 5);
        ASSERT_EQ(p.strokes.size(), c.pieces.size()) << c.width << " from " << c.x0;
        for (std::size_t k = 0; k < c.pieces.size(); ++k) {
            EXPECT_NEAR(p.strokes[k].x0, c.pieces[k].first, 1e-9);
            EXPECT_NEAR(p.strokes[k].x1, c.pieces[k].second, 1e-9);
            EXPECT_EQ(p.strokes[k].width, c.width);
        }
    }
    RecordingPainter p;
    render::draw_contour_stroke(p, 1, 1, true, 4, 4, 4, 4);
    EXPECT_TRUE(p.strokes.empty());
    render::draw_contour_stroke(p, 1, 2, false, 0, 0, 3, 4);
    ASSERT_EQ(p.strokes.size(), 1u);
}

// Vertical isolines: values equal to the column, one level per column.
ContourOverlay columns(std::size_t nx, std::size_t ny, std::vector<double> levels) {
    std::vector<double> v;
    for (std::size_t j = 0; j < ny; ++j)
        for (std::size_t i = 0; i < nx; ++i) v.push_back(double(i));
    ContourOverlay o = overlay_of(nx, ny, std::move(v), std::move(levels));
    o.labels = true;
    return o;
}

TEST(ContourLabels, LargeFrameTwoPerLevelApartStepTwoHaloTwo) {
    const MapFrame frame{18, 64, 1100, 850};
    std::vector<double> levels;
    for (int k = 1; k < 11; ++k) levels.push_back(k + 0.5);
    const ContourOverlay o = columns(12, 60, levels);
    const render::LevelLabelState s = render::level_label_state(frame, o);
    EXPECT_EQ(s.max_labels, 2u);
    EXPECT_NEAR(std::sqrt(s.min_distance_sq), 1100 / 6.5, 1e-9);

    RecordingPainter p;
    render::ContourLabelPlacer placer;
    render::draw_contour_overlays(p, frame, {&o, 1}, nullptr, nullptr, placer);
    std::map<std::string, std::vector<render::ContourLabel>> by_text;
    for (const auto& l : placer.pending) by_text[l.text].push_back(l);
    EXPECT_EQ(by_text.size(), levels.size());
    for (const auto& [text, labels] : by_text) {
        EXPECT_EQ(labels.size(), 2u) << text;
        for (const auto& l : labels) {
            EXPECT_EQ(l.size_step, 2u);
            EXPECT_EQ(l.scale, 0.78f);
            EXPECT_EQ(l.halo_radius, 2);
            EXPECT_EQ(l.halo_color, 0xF8FFFFFFu);
            EXPECT_EQ(l.color, 0xFF102030u);
            EXPECT_TRUE(l.bold);
        }
        if (labels.size() == 2) {
            EXPECT_GE(std::abs(labels[1].y - labels[0].y), 169);
        }
    }
    // Painting: 24 halo draws (radius 2) and the text, per label.
    RecordingPainter paint;
    render::paint_contour_labels(paint, placer);
    EXPECT_EQ(paint.texts.size(), placer.pending.size() * 25);
    EXPECT_EQ(paint.texts[24].color, 0xFF102030u);
    EXPECT_EQ(paint.texts[0].x, placer.pending[0].x - 2);

    // A small frame: one label per level, step 1, halo 1.
    const MapFrame small{0, 0, 600, 400};
    render::ContourLabelPlacer small_placer;
    render::draw_contour_overlays(p, small, {&o, 1}, nullptr, nullptr, small_placer);
    ASSERT_FALSE(small_placer.pending.empty());
    EXPECT_EQ(small_placer.pending[0].size_step, 1u);
    EXPECT_EQ(small_placer.pending[0].halo_radius, 1);
    EXPECT_LE(small_placer.pending.size(), levels.size());
}

TEST(ContourLabels, MajorEveryFourLabelsMajorLevelsDrawnWider) {
    const MapFrame frame{0, 0, 900, 700};
    std::vector<double> levels;
    for (int k = 0; k < 10; ++k) levels.push_back(k + 0.5);
    ContourOverlay o = columns(11, 40, levels);
    o.major_every = 4;
    RecordingPainter p;
    render::ContourLabelPlacer placer;
    render::draw_contour_overlays(p, frame, {&o, 1}, nullptr, nullptr, placer);
    std::set<std::string> labelled;
    for (const auto& l : placer.pending) labelled.insert(l.text);
    EXPECT_EQ(labelled, (std::set<std::string>{text::format_tick(0.5), text::format_tick(4.5), text::format_tick(8.5)}));
    // Level k's line runs at x = (k + 0.5)·90.
    for (const auto& s : p.strokes) {
        const int k = int(std::lround(s.x0 / 90.0 - 0.5));
        EXPECT_EQ(s.width, k % 4 == 0 ? 2u : 1u) << k;
    }
    o.major_width = 5;
    RecordingPainter wide;
    render::ContourLabelPlacer unused;
    render::draw_contour_overlays(wide, frame, {&o, 1}, nullptr, nullptr, unused);
    EXPECT_EQ(wide.strokes.front().width, 5u);
}

TEST(ContourLabels, MarginsAndCollisions) {
    const MapFrame frame{10, 20, 400, 300};
    ContourOverlay o = columns(2, 2, {0.5});
    const std::string text = text::format_tick(0.5);
    const auto w = std::int32_t(text::measure_text(text, 1, false, 1.0f));
    const auto h = std::int32_t(text::line_height(1, false, 1.0f));
    // A label centred at frame-local (cx, cy): placed or not.
    const auto place = [&](double cx, double cy, render::ContourLabelPlacer& placer) {
        render::LevelLabelState s = render::level_label_state(frame, o);
        render::maybe_place_contour_label(frame, o, 0, s, placer, 0.5, {cx, cy});
        return placer.pending.size();
    };
    // Left: x0 = trunc(cx + 10) - w/2 must be at least 12.
    const double left_ok = 2 + w / 2;
    render::ContourLabelPlacer a, b, c, d, e, f;
    EXPECT_EQ(place(left_ok, 150, a), 1u);
    EXPECT_EQ(place(left_ok - 1, 150, b), 0u);
    // Right: x0 + w must be at most 10 + 400 - 3.
    const double right_ok = 400 - 3 - w + w / 2;
    EXPECT_EQ(place(right_ok, 150, c), 1u);
    EXPECT_EQ(place(right_ok + 1, 150, d), 0u);
    // Top: y0 = trunc(cy + 20) - h/2 ≥ 22.
    EXPECT_EQ(place(200, 2 + h / 2, e), 1u);
    EXPECT_EQ(place(200, 1 + h / 2, f), 0u);
    // A second overlay's label avoids the first's padded box, at any level.
    render::ContourLabelPlacer shared;
    EXPECT_EQ(place(200, 150, shared), 1u);
    // Boxes 8 apart: the two 4-pixel pads meet on one column, which counts.
    EXPECT_EQ(place(200 + w + 8, 150, shared), 1u);
    EXPECT_EQ(place(200 + w + 9, 150, shared), 2u);
    EXPECT_EQ(place(200, 150 + h + 8, shared), 2u);
    EXPECT_EQ(place(200, 150 + h + 9, shared), 3u);
    // Switched-off labels give none.
    render::ContourLabelPlacer g;
    o.labels = false;
    EXPECT_EQ(place(200, 150, g), 0u);
}

// hypot(i - c, j - c) on an n × n grid: rings whose levels 5, 10 and 13 pass
// exactly through grid points ((3, 4), (6, 8), (5, 12) from the centre ...).
ContourOverlay cone(std::size_t n, std::vector<double> levels) {
    const double c = double(n / 2);
    std::vector<double> v;
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t i = 0; i < n; ++i) {
            const double dx = double(i) - c;
            const double dy = double(j) - c;
            v.push_back(std::sqrt(dx * dx + dy * dy));  // exact on whole radii
        }
    ContourOverlay o = overlay_of(n, n, std::move(v), std::move(levels));
    o.labels = true;
    return o;
}

// The end points of the strokes of length > 0 (those of length 0 are dots on
// a line) with their number of strokes, at 1e-6 px.
std::map<std::pair<long long, long long>, int> stroke_ends(const RecordingPainter& p) {
    std::map<std::pair<long long, long long>, int> ends;
    const auto key = [](double x, double y) { return std::pair{std::llround(x * 1e6), std::llround(y * 1e6)}; };
    for (const auto& s : p.strokes) {
        if (std::hypot(s.x1 - s.x0, s.y1 - s.y0) < 1e-9) continue;
        ++ends[key(s.x0, s.y0)];
        ++ends[key(s.x1, s.y1)];
    }
    return ends;
}

TEST(ContourLines, ConeRingsThroughGridPointsAreClosed) {
    // 10 px per cell, grid point (i, j) at (10 i, 400 - 10 j).
    const MapFrame frame{0, 0, 401, 401};
    for (const double level : {5.0, 10.0, 13.0, 7.5}) {
        SCOPED_TRACE(level);
        const ContourOverlay o = cone(41, {level});
        RecordingPainter p;
        render::ContourLabelPlacer placer;
        render::draw_contour_overlays(p, frame, {&o, 1}, nullptr, nullptr, placer);
        // Closed: every end point is shared by exactly two strokes. Before, the
        // ring broke at each grid point on the level (ends with one stroke).
        const auto ends = stroke_ends(p);
        ASSERT_FALSE(ends.empty());
        for (const auto& [at, n] : ends) EXPECT_EQ(n, 2) << at.first * 1e-6 << ", " << at.second * 1e-6;
        // The ring runs through every grid point on the level.
        for (std::size_t j = 0; j < 41; ++j) {
            for (std::size_t i = 0; i < 41; ++i) {
                if (o.values[j * 41 + i] != level) continue;
                const std::pair<long long, long long> at{std::llround(10.0 * double(i) * 1e6),
                                                         std::llround((400.0 - 10.0 * double(j)) * 1e6)};
                EXPECT_TRUE(ends.contains(at)) << i << ", " << j;
            }
        }
        EXPECT_EQ(placer.pending.size(), 1u);
    }
}

TEST(ContourLines, FlatAreaOnTheLevelDrawsNothing) {
    // A dry field (0) with one wet blob, as a precipitation map with a 0 level
    // draws it. Before, every dry cell drew a cross of diagonal strokes.
    std::vector<double> v;
    for (std::size_t j = 0; j < 30; ++j)
        for (std::size_t i = 0; i < 30; ++i) {
            v.push_back(std::max(0.0, 3.0 - std::hypot(double(i) - 15, double(j) - 15)));
        }
    const MapFrame frame{0, 0, 291, 291};
    for (const double level : {0.0, 1.0}) {
        SCOPED_TRACE(level);
        ContourOverlay o = overlay_of(30, 30, v, {level});
        RecordingPainter p;
        render::ContourLabelPlacer placer;
        render::draw_contour_overlays(p, frame, {&o, 1}, nullptr, nullptr, placer, render::ContourWalk::Full);
        if (level == 0.0) {
            EXPECT_TRUE(p.strokes.empty());
            continue;
        }
        // Level 1: the ring of radius 2 cells (20 px) round (150, 140) alone.
        ASSERT_FALSE(p.strokes.empty());
        for (const auto& s : p.strokes) EXPECT_LE(std::hypot(s.x0 - 150, s.y0 - 140), 21.0);
    }
}

// The labels of a level by their centres (canvas pixels).
std::map<std::string, std::vector<Point>> label_centres(const render::ContourLabelPlacer& placer) {
    std::map<std::string, std::vector<Point>> out;
    for (const auto& l : placer.pending) {
        const double w = text::measure_text(l.text, l.size_step, false, l.scale);
        const double h = text::line_height(l.size_step, false, l.scale);
        out[l.text].push_back({l.x + w / 2, l.y + h / 2});
    }
    return out;
}

TEST(ContourLabels, RowAlignedLevelsOnAnHrrrSizeGridAreLabelledAlongTheirLength) {
    // Whole-row values on 1799 columns at 1100 x 850: each level runs along a
    // grid row, in cells 0.6 px wide. Before, no piece was longer than 2 px
    // and no level got a label.
    const std::size_t nx = 1799;
    const std::size_t ny = 61;
    std::vector<double> v;
    for (std::size_t j = 0; j < ny; ++j)
        for (std::size_t i = 0; i < nx; ++i) v.push_back(double(j));
    ContourOverlay o = overlay_of(nx, ny, std::move(v), {10, 20, 30, 40, 50});
    o.labels = true;
    const MapFrame frame{18, 64, 1100, 850};
    RecordingPainter p;
    render::ContourLabelPlacer placer;
    render::draw_contour_overlays(p, frame, {&o, 1}, nullptr, nullptr, placer);
    const auto by_level = label_centres(placer);
    ASSERT_EQ(by_level.size(), o.levels.size());
    for (const double level : o.levels) {
        SCOPED_TRACE(level);
        const auto& centres = by_level.at(text::format_tick(level));
        ASSERT_EQ(centres.size(), 2u);  // the most a level takes at 1100 x 850
        const double row_y = 64 + (1 - level / 60) * 849;
        for (const Point& c : centres) EXPECT_NEAR(c.second, row_y, 1.0);
        // Spread along the row: the first in its middle third, the next at
        // least the minimum distance (1100 / 6.5) away.
        EXPECT_NEAR(centres[0].first, 18 + 549.5, 1100.0 / 6);
        EXPECT_GE(std::abs(centres[1].first - centres[0].first), 1100 / 6.5);
    }
}

TEST(ContourLabels, LinesTakeLabelsByTheirLength) {
    const MapFrame frame{0, 0, 401, 401};
    const double width = text::measure_text(text::format_tick(0.3), 1, false, 1.0f);
    struct Case {
        double level;
        std::size_t labels;
    };
    // Level 0.3: a ring of four 4.2 px sides round the cone's tip, shorter
    // than twice the label's width; level 3: about 188 px.
    ASSERT_LT(4 * std::hypot(3.0, 3.0), 2 * width);
    for (const Case c : {Case{0.3, 0}, Case{3, 1}}) {
        SCOPED_TRACE(c.level);
        const ContourOverlay o = cone(41, {c.level});
        RecordingPainter p;
        render::ContourLabelPlacer placer;
        render::draw_contour_overlays(p, frame, {&o, 1}, nullptr, nullptr, placer);
        ASSERT_EQ(placer.pending.size(), c.labels);
        if (c.labels == 0) continue;
        const auto centres = label_centres(placer);
        for (const Point& at : centres.begin()->second) {
            EXPECT_NEAR(std::hypot(at.first - 200, at.second - 200), 10 * c.level, 2.0);  // on the ring
        }
    }
}

TEST(ContourWalks, BucketedAndFullDrawTheSame) {
    // A field with a saddle, missing and infinite values and values exactly
    // on levels; level lists with repeats, and one longer than the per-point
    // bound tables take; plain grid space and projected positions with
    // points that do not project; values of its own or a shared
    // single-precision grid read in place (whose cells are found once).
    const std::size_t nx = 37;
    const std::size_t ny = 23;
    std::vector<double> v;
    for (std::size_t j = 0; j < ny; ++j) {
        for (std::size_t i = 0; i < nx; ++i) {
            const double x = (double(i) - 18) / 6;
            const double y = (double(j) - 11) / 5;
            double value = (i * 7 + j * 3) % 41 == 0 ? NAN : x * x - y * y + 0.3 * std::sin(double(i + j));
            if ((i * 5 + j) % 43 == 0) value = (i % 2 ? 1.0 : -1.0) * INFINITY;
            if ((i + j * 11) % 7 == 0) value = std::round(value);  // on the whole levels
            v.push_back(value);
        }
    }
    std::vector<double> many;
    for (int k = 0; k < 260; ++k) many.push_back(-5 + 0.055 * k);
    render::PixelPositions positions;
    for (std::size_t j = 0; j < ny; ++j) {
        for (std::size_t i = 0; i < nx; ++i) {
            if ((i * 3 + j * 7) % 29 == 0) positions.emplace_back();
            else positions.push_back(Point{5 + 10.0 * i + 0.8 * j, 270 - 12.0 * j + 0.3 * i});
        }
    }
    const MapFrame frame{10, 10, 380, 280};
    struct Case {
        std::vector<double> levels;
        const render::PixelPositions* positions;
        bool dashed;
        bool shared;
    };
    std::vector<Case> cases;
    const render::PixelPositions* const grid_space = nullptr;
    for (const auto& levels : {std::vector<double>{-4, -2, -1, 0, 0, 0.5, 1, 1.25, 2, 4, 9}, many}) {
        for (const render::PixelPositions* p : {grid_space, &std::as_const(positions)}) {
            for (const bool dashed : {false, true}) {
                for (const bool shared : {false, true}) cases.push_back({levels, p, dashed, shared});
            }
        }
    }
    const auto narrow = std::make_shared<const std::vector<float>>(v.begin(), v.end());
    const std::vector<double> widened(narrow->begin(), narrow->end());
    for (const Case& c : cases) {
        ContourOverlay o = overlay_of(nx, ny, c.shared ? widened : v, c.levels);
        o.labels = true;
        o.dashed = c.dashed;
        ContourOverlay walked = o;
        if (c.shared) {
            walked.values.clear();
            walked.shared_values = narrow;
        }
        RgbaImage full_canvas(400, 300, {255, 255, 255, 255});
        RgbaImage bucket_canvas = full_canvas;
        render::CanvasPainter full_painter(full_canvas);
        render::CanvasPainter bucket_painter(bucket_canvas);
        render::ContourLabelPlacer full_labels;
        render::ContourLabelPlacer bucket_labels;
        render::draw_contour_overlays(full_painter, frame, {&o, 1}, c.positions, nullptr, full_labels,
                                      render::ContourWalk::Full);
        render::draw_contour_overlays(bucket_painter, frame, {&walked, 1}, c.positions, nullptr, bucket_labels,
                                      render::ContourWalk::Bucketed);
        render::paint_contour_labels(full_painter, full_labels);
        render::paint_contour_labels(bucket_painter, bucket_labels);
        // Solid lines show what dashes hide: a cell whose only corner at or
        // above a level lies on it has a segment of length 0, a dot when solid.
        const std::string which =
            fmt::format("{} levels, {}, {}, {}", c.levels.size(), c.positions ? "projected" : "grid space",
                        c.dashed ? "dashed" : "solid", c.shared ? "shared single values" : "own values");
        EXPECT_EQ(full_canvas, bucket_canvas) << which;
        EXPECT_EQ(full_labels.pending.size(), bucket_labels.pending.size()) << which;
        EXPECT_NE(full_canvas, RgbaImage(400, 300, {255, 255, 255, 255})) << which;
    }
}

// The cells of a shared grid are found once per grid and level list, for
// any frame and positions; another grid, even with equal values or where a
// released grid's memory was, is found again and draws its own lines.
TEST(ContourWalks, SharedGridCellsFoundOncePerGridAndLevels) {
    const std::size_t nx = 31;
    const std::size_t ny = 19;
    const auto field = [&](double shift) {
        std::vector<float> v;
        for (std::size_t j = 0; j < ny; ++j) {
            for (std::size_t i = 0; i < nx; ++i) {
                v.push_back(static_cast<float>(std::sin(double(i) / 4 + shift) * std::cos(double(j) / 3) * 10));
            }
        }
        return v;
    };
    render::PixelPositions positions;
    for (std::size_t j = 0; j < ny; ++j) {
        for (std::size_t i = 0; i < nx; ++i) {
            if ((i + j * 5) % 17 == 0) positions.emplace_back();
            else positions.push_back(Point{4 + 9.0 * i, 200 - 10.0 * j});
        }
    }
    // A map drawn through the shared grid, and the one its own doubles draw.
    const auto draw = [&](const std::shared_ptr<const std::vector<float>>& grid, std::vector<double> levels,
                          const MapFrame& frame, const render::PixelPositions* p) {
        std::pair<RgbaImage, RgbaImage> out{RgbaImage(300, 220, {255, 255, 255, 255}),
                                            RgbaImage(300, 220, {255, 255, 255, 255})};
        ContourOverlay own = overlay_of(nx, ny, {grid->begin(), grid->end()}, std::move(levels));
        own.labels = true;
        ContourOverlay shared = own;
        shared.values.clear();
        shared.shared_values = grid;
        for (auto [o, canvas] : {std::pair{&shared, &out.first}, std::pair{&own, &out.second}}) {
            render::CanvasPainter painter(*canvas);
            render::ContourLabelPlacer labels;
            render::draw_contour_overlays(painter, frame, {o, 1}, p, nullptr, labels);
            render::paint_contour_labels(painter, labels);
        }
        EXPECT_NE(out.second, RgbaImage(300, 220, {255, 255, 255, 255}));
        return out;
    };
    const std::vector<double> levels{-6, -2, 0, 2, 6};
    const MapFrame frame{5, 5, 290, 210};
    auto grid = std::make_shared<const std::vector<float>>(field(0.0));
    const std::uint64_t before = render::contour_bucket_builds();
    {
        const auto [shared, own] = draw(grid, levels, frame, &positions);
        EXPECT_EQ(shared, own);
    }
    EXPECT_EQ(render::contour_bucket_builds(), before + 1);
    {
        const auto [shared, own] = draw(grid, levels, {0, 0, 250, 180}, nullptr);  // another frame, grid space
        EXPECT_EQ(shared, own);
    }
    EXPECT_EQ(render::contour_bucket_builds(), before + 1);

    struct Case {
        const char* name;
        std::function<std::shared_ptr<const std::vector<float>>()> grid;
        std::vector<double> levels;
    };
    const Case cases[] = {
        {"other levels", [&] { return grid; }, {-4, 4}},
        {"equal values, another grid", [&] { return std::make_shared<const std::vector<float>>(*grid); }, levels},
        {"a released grid's place",
         [&] {
             grid.reset();
             return std::make_shared<const std::vector<float>>(field(1.3));
         },
         levels},
    };
    std::uint64_t builds = before + 1;
    for (const Case& c : cases) {
        const auto [shared, own] = draw(c.grid(), c.levels, frame, &positions);
        EXPECT_EQ(shared, own) << c.name;
        EXPECT_EQ(render::contour_bucket_builds(), ++builds) << c.name;
    }
}

TEST(ContourWalks, MaskKeepsOnlySegmentsTouchingIt) {
    const MapFrame frame{0, 0, 101, 101};
    const ContourOverlay o = columns(11, 11, {2.5, 7.5});
    RgbaImage mask(101, 101);
    for (std::uint32_t y = 0; y < 101; ++y)
        for (std::uint32_t x = 0; x < 50; ++x) mask.set_pixel(x, y, {255, 255, 255, 255});
    RecordingPainter p;
    render::ContourLabelPlacer placer;
    render::draw_contour_overlays(p, frame, {&o, 1}, nullptr, &mask, placer);
    ASSERT_FALSE(p.strokes.empty());
    for (const auto& s : p.strokes) EXPECT_NEAR(s.x0, 25, 1e-9);  // level 7.5 (x = 75) is outside
}

}  // namespace
