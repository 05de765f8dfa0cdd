#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>

#include "vorlant_contour/engine.hpp"

namespace {

using namespace vorlant_contour;
using engine::CellSample;
using engine::ContourEngine;
using geometry::Point2;
using geometry::Ring;
using levels::ExtendMode;
using levels::LevelBins;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

const std::array<Point2, 4> kUnit{{{0, 0}, {1, 0}, {1, 1}, {0, 1}}};

struct Seg {
    Point2 a;
    Point2 b;
};

// Midpoints of the unit cell's edges e0..e3.
const Point2 E0{0.5, 0};
const Point2 E1{1, 0.5};
const Point2 E2{0.5, 1};
const Point2 E3{0, 0.5};

TEST(Isolines, SixteenCasesAndBothSaddleResolutions) {
    struct Case {
        std::array<double, 4> z;
        double level;
        std::vector<Seg> segments;  // by hand, from the edge-pair table
    };
    const double s = 5.0 / 6.0;  // 1 - 1/6 and 0.5/0.6
    const Case cases[] = {
        {{0, 0, 0, 0}, 0.5, {}},
        {{1, 0, 0, 0}, 0.5, {{E3, E0}}},
        {{0, 1, 0, 0}, 0.5, {{E0, E1}}},
        {{1, 1, 0, 0}, 0.5, {{E3, E1}}},
        {{0, 0, 1, 0}, 0.5, {{E1, E2}}},
        // case 5, centre 0.5 ≥ 0.5: the high corners join through the middle
        {{1, 0, 1, 0}, 0.5, {{E0, E1}, {E2, E3}}},
        {{0, 1, 1, 0}, 0.5, {{E0, E2}}},
        {{1, 1, 1, 0}, 0.5, {{E3, E2}}},
        {{0, 0, 0, 1}, 0.5, {{E3, E2}}},
        {{1, 0, 0, 1}, 0.5, {{E0, E2}}},
        // case 10, centre 0.5 ≥ 0.5
        {{0, 1, 0, 1}, 0.5, {{E3, E0}, {E1, E2}}},
        {{1, 1, 0, 1}, 0.5, {{E1, E2}}},
        {{0, 0, 1, 1}, 0.5, {{E3, E1}}},
        {{1, 0, 1, 1}, 0.5, {{E0, E1}}},
        {{0, 1, 1, 1}, 0.5, {{E3, E0}}},
        {{1, 1, 1, 1}, 0.5, {}},
        // the same saddles with the centre below the level (0.4 < 0.5)
        {{1, 0, 0.6, 0}, 0.5, {{E3, E0}, {{1, s}, {s, 1}}}},
        {{0, 1, 0, 0.6}, 0.5, {{E0, E1}, {{1 - s, 1}, {0, s}}}},
        // and the Part's own: 1, 0, 1, 0 at 0.6 has its centre 0.5 below
        {{1, 0, 1, 0}, 0.6, {{{0, 0.4}, {0.4, 0}}, {{1, 0.6}, {0.6, 1}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.z[0] << " " << c.z[1] << " " << c.z[2] << " " << c.z[3] << " @ " << c.level);
        const auto got = ContourEngine::contour_segments_for_cell(CellSample::from(kUnit, c.z), c.level);
        ASSERT_EQ(got.size(), c.segments.size());
        for (std::size_t k = 0; k < got.size(); ++k) {
            EXPECT_NEAR(got[k].start.x, c.segments[k].a.x, 1e-12);
            EXPECT_NEAR(got[k].start.y, c.segments[k].a.y, 1e-12);
            EXPECT_NEAR(got[k].end.x, c.segments[k].b.x, 1e-12);
            EXPECT_NEAR(got[k].end.y, c.segments[k].b.y, 1e-12);
        }
    }
}

TEST(Isolines, CornerOnTheLevelCountsAsAboveAndEmitsNothingDegenerate) {
    // Case 1 whose two crossing points both fall on corner 0.
    EXPECT_TRUE(ContourEngine::contour_segments_for_cell(CellSample::from(kUnit, {0.5, 0, 0, 0}), 0.5).empty());
    // Case 2 whose edge e0 is crossed between values 1e-10 apart: no point, no segment.
    EXPECT_TRUE(ContourEngine::contour_segments_for_cell(CellSample::from(kUnit, {1 - 1e-10, 1, 0, 0}), 1).empty());
    EXPECT_TRUE(ContourEngine::contour_segments_for_cell(CellSample::from(kUnit, {kNaN, 1, 0, 0}), 0.5).empty());
}

field::ScalarField2D make_field(std::size_t nx, std::size_t ny, std::vector<Point2> pts, std::vector<double> z) {
    auto g = grid::ProjectedGrid::make(nx, ny, std::move(pts));
    EXPECT_TRUE(g);
    auto f = field::ScalarField2D::make(std::move(*g), std::move(z));
    EXPECT_TRUE(f);
    return std::move(*f);
}

TEST(Isolines, ExtractionTagsCellsAndSkipsMissingCorners) {
    // 3 × 2 grid: the left cell has a NaN corner, the right cell is case 12.
    const std::vector<Point2> pts{{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}};
    const auto f = make_field(3, 2, pts, {kNaN, 0, 0, 1, 1, 1});
    const double lv[] = {0.5, 2.0};
    const auto layers = ContourEngine{}.extract_isolines(f, lv);
    ASSERT_EQ(layers.size(), 2u);
    EXPECT_EQ(layers[0].level, 0.5);
    ASSERT_EQ(layers[0].segments.size(), 1u);
    const auto& s = layers[0].segments[0];
    EXPECT_EQ(s.column, 1u);
    EXPECT_EQ(s.row, 0u);
    EXPECT_EQ(s.start, (Point2{1, 0.5}));
    EXPECT_EQ(s.end, (Point2{2, 0.5}));
    EXPECT_TRUE(layers[1].segments.empty());
}

TEST(Bands, WholeCellInOneBinIsOneQuadrilateral) {
    const auto f = make_field(2, 2, {{0, 0}, {2, 0}, {0, 3}, {2, 3}}, {1, 2, 3, 4});
    auto bins = LevelBins::with_extend({0, 10, 20}, ExtendMode::Neither);
    ASSERT_TRUE(bins);
    const auto t = ContourEngine{}.extract_filled_bands(f, *bins);
    ASSERT_EQ(t.polygons.size(), 1u);
    EXPECT_EQ(t.polygons[0].bin, 0u);
    EXPECT_EQ(t.polygons[0].polygon.exterior, (Ring{{0, 0}, {2, 0}, {2, 3}, {0, 3}}));
    EXPECT_TRUE(t.polygons[0].polygon.holes.empty());
}

TEST(Bands, CellAcrossALevelSplitsAlongItWithNoInnerEdges) {
    // Corners 0, 0, 20, 20: value 10 runs along y = 0.5.
    const auto f = make_field(2, 2, {{0, 0}, {1, 0}, {0, 1}, {1, 1}}, {0, 0, 20, 20});
    auto bins = LevelBins::with_extend({0, 10, 20}, ExtendMode::Neither);
    ASSERT_TRUE(bins);
    const auto t = ContourEngine{}.extract_filled_bands(f, *bins);
    ASSERT_EQ(t.polygons.size(), 2u);
    for (std::size_t b = 0; b < 2; ++b) {
        const Ring& r = t.polygons[b].polygon.exterior;
        EXPECT_EQ(t.polygons[b].bin, b);
        EXPECT_NEAR(geometry::ring_area(r), 0.5, 1e-12);
        // Only the band's outline remains: the triangle sides running from
        // the corners to the centre (0.5, 0.5) cancelled, and the centre is
        // left as a point on the straight cut y = 0.5.
        const double ymin = b == 0 ? 0.0 : 0.5;
        ASSERT_EQ(r.size(), 5u);
        for (const Point2& p : r) {
            const bool on_cut = std::abs(p.y - ymin) < 1e-12 || std::abs(p.y - ymin - 0.5) < 1e-12;
            EXPECT_TRUE(on_cut) << p.x << "," << p.y;
        }
    }
}

TEST(Bands, DegenerateAndMissingCellsGiveNothing) {
    auto bins = LevelBins::with_extend({0, 10, 20}, ExtendMode::Both);
    ASSERT_TRUE(bins);
    const auto flat = make_field(2, 2, {{1, 1}, {1, 1}, {1, 1}, {1, 1}}, {0, 5, 15, 25});
    EXPECT_TRUE(ContourEngine{}.extract_filled_bands(flat, *bins).polygons.empty());
    const auto missing = make_field(2, 2, {{0, 0}, {1, 0}, {0, 1}, {1, 1}}, {1, kNaN, 1, 1});
    EXPECT_TRUE(ContourEngine{}.extract_filled_bands(missing, *bins).polygons.empty());
    // Outside every bin without extension.
    auto inner = LevelBins::with_extend({0, 10}, ExtendMode::Neither);
    const auto high = make_field(2, 2, {{0, 0}, {1, 0}, {0, 1}, {1, 1}}, {11, 12, 13, 14});
    EXPECT_TRUE(ContourEngine{}.extract_filled_bands(high, *inner).polygons.empty());
}

TEST(Bands, ClipAndCleanPieces) {
    using engine::ClipRule;
    using engine::ValuedPoint;
    const std::vector<ValuedPoint> tri{{{0, 0}, 0}, {{2, 0}, 2}, {{0, 2}, 2}};
    const auto kept = engine::clip_polygon(tri, 1, ClipRule::KeepAtLeast);
    ASSERT_EQ(kept.size(), 4u);
    // (0,2)→(0,0) leaves the kept side at (0,1); (0,0)→(2,0) re-enters at (1,0).
    EXPECT_EQ(kept[0].position, (Point2{0, 1}));
    EXPECT_EQ(kept[1].position, (Point2{1, 0}));
    EXPECT_EQ(kept[2].position, (Point2{2, 0}));
    EXPECT_EQ(kept[3].position, (Point2{0, 2}));
    EXPECT_EQ(kept[0].value, 1);
    EXPECT_EQ(engine::clip_polygon(tri, 2, ClipRule::KeepBelow).size(), 3u);  // a sliver with the corner (0,0)
    EXPECT_EQ(engine::clip_polygon(tri, 2, ClipRule::KeepAtMost).size(), 3u);
    EXPECT_TRUE(engine::clip_polygon(tri, -1, ClipRule::KeepBelow).empty());
    EXPECT_TRUE(engine::clip_polygon({}, 0, ClipRule::KeepAtLeast).empty());

    const Ring dirty{{0, 0}, {0, 5e-10}, {1, 0}, {1, 1}, {1e-10, 0}};
    EXPECT_EQ(engine::sanitize_ring(dirty), (Ring{{0, 0}, {1, 0}, {1, 1}}));
}

TEST(Bands, MergeCancelsSharedEdgesAndAbandonsOpenWalks) {
    // Two triangles sharing the diagonal make the square.
    const Ring a{{0, 0}, {1, 0}, {1, 1}};
    const Ring b{{0, 0}, {1, 1}, {0, 1}};
    const auto merged = engine::merge_fragments(std::vector<Ring>{a, b});
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(merged[0].exterior, (Ring{{0, 0}, {1, 0}, {1, 1}, {0, 1}}));
    // Two triangles touching at one vertex stay two polygons.
    const Ring c{{1, 1}, {2, 1}, {2, 2}};
    EXPECT_EQ(engine::merge_fragments(std::vector<Ring>{a, c}).size(), 2u);
    // A single degenerate fragment gives nothing.
    EXPECT_TRUE(engine::merge_fragments(std::vector<Ring>{Ring{{0, 0}, {1, 1}}}).empty());
}

TEST(Bands, FullCellPolygonAndBinMembershipOfASample) {
    auto bins = LevelBins::with_extend({0, 10, 20}, ExtendMode::Neither);
    ASSERT_TRUE(bins);
    const auto s = CellSample::from(kUnit, {10, 20, 20, 10});  // all in [10, 20]
    EXPECT_TRUE(s.all_values_in_bin(bins->bins[1]));
    EXPECT_FALSE(s.all_values_in_bin(bins->bins[0]));
    EXPECT_TRUE(s.full_cell_polygon());
    const auto flat = CellSample::from({{{0, 0}, {1, 1}, {2, 2}, {3, 3}}}, {1, 1, 1, 1});
    EXPECT_FALSE(flat.full_cell_polygon());
    EXPECT_EQ(engine::PointKey::of({-0.5e-9, 1.5e-9}).x, -1);
    EXPECT_EQ(engine::PointKey::of({-0.5e-9, 1.5e-9}).y, 2);
}

// Keys round coordinates × 1e9 to the nearest integer, halves away from zero,
// as std::round does, and saturate far outside any map.
TEST(Bands, PointKeysRoundHalvesAwayFromZeroAndSaturate) {
    const auto key = [](double x) { return engine::PointKey::of({x, 0}).x; };
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    const std::vector<std::pair<double, std::int64_t>> cases{
        {0.0, 0},          {-0.0, 0},          {0.4999e-9, 0},     {0.5e-9, 1},     {-0.5e-9, -1},
        {2.5e-9, 3},       {-2.5e-9, -3},      {1.4999999e-9, 1},  {1e9, 1'000'000'000'000'000'000},
        {-3.25, -3'250'000'000}, {9.3e9, kMax}, {-9.3e9, kMin},    {kNaN, 0},
        {std::numeric_limits<double>::infinity(), kMax},           {-std::numeric_limits<double>::infinity(), kMin},
    };
    for (const auto& [x, want] : cases) EXPECT_EQ(key(x), want) << x;
    // Projected metres across a continent, and values at the edge of a half.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> metres(-6e6, 6e6);
    for (int k = 0; k < 100000; ++k) {
        const double x = k % 2 == 0 ? metres(rng) : (std::floor(metres(rng)) + 0.5) * 1e-9;
        const double r = std::round(x * 1e9);
        ASSERT_EQ(key(x), static_cast<std::int64_t>(r)) << x;
        ASSERT_EQ(key(std::nextafter(x, 0.0)), static_cast<std::int64_t>(std::round(std::nextafter(x, 0.0) * 1e9)));
    }
}

// Random quadrilateral grids with missing values: for every cell with four
// finite corners the band polygons of all bins (extend Both) tile the cell,
// and the pieces of neighbouring bins do not overlap (the sum would exceed
// the cell otherwise).
// A jittered nx × ny grid of values in [-3, 13), one node in `missing_every`
// missing; `held(i)` columns hold 5 instead.
field::ScalarField2D random_field(std::uint64_t seed, std::size_t nx, std::size_t ny, std::uint64_t missing_every,
                                  bool (*held)(std::size_t) = nullptr) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> jitter(-0.3, 0.3);
    std::uniform_real_distribution<double> value(-3, 13);
    std::vector<Point2> pts;
    std::vector<double> z;
    for (std::size_t j = 0; j < ny; ++j) {
        for (std::size_t i = 0; i < nx; ++i) {
            pts.push_back({double(i) * 1000 + jitter(rng) * 1000, double(j) * 800 + jitter(rng) * 800});
            z.push_back(rng() % missing_every == 0 ? kNaN : (held && held(i) ? 5.0 : value(rng)));
        }
    }
    return make_field(nx, ny, pts, z);
}

TEST(Bands, PolygonsOfEveryCellSumToItsArea) {
    const std::size_t nx = 12;
    const std::size_t ny = 9;
    const auto f = random_field(15, nx, ny, 17);
    auto bins = LevelBins::with_extend({0, 1.5, 2, 4.25, 7, 10}, ExtendMode::Both);
    ASSERT_TRUE(bins);
    const auto t = ContourEngine{}.extract_filled_bands(f, *bins);
    std::map<std::pair<std::size_t, std::size_t>, double> sum;
    std::set<std::size_t> bins_seen;
    for (const auto& p : t.polygons) {
        sum[{p.column, p.row}] += geometry::ring_area(p.polygon.exterior);
        bins_seen.insert(p.bin);
    }
    EXPECT_EQ(bins_seen.size(), 7u);
    std::size_t finite_cells = 0;
    for (std::size_t j = 0; j + 1 < ny; ++j) {
        for (std::size_t i = 0; i + 1 < nx; ++i) {
            const auto v = *f.cell_values(i, j);
            const bool ok = std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
            const auto c = *f.grid().cell_corners(i, j);
            const double area = geometry::ring_area(c);
            if (!ok) {
                EXPECT_EQ(sum.count({i, j}), 0u);
                continue;
            }
            ++finite_cells;
            const double got = sum[{i, j}];
            EXPECT_NEAR(got, area, 1e-9 * area) << i << "," << j;
        }
    }
    EXPECT_GT(finite_cells, 40u);
}

}  // namespace

namespace {

// A reference built cell by cell from the public pieces: the whole cell when
// every value lies in one bin, otherwise the merged pieces of each bin.
std::vector<std::pair<topology::BandCell, Ring>> cell_by_cell(const field::ScalarField2D& f, const LevelBins& bins) {
    std::vector<std::pair<topology::BandCell, Ring>> out;
    for (std::size_t j = 0; j + 1 < f.grid().ny(); ++j) {
        for (std::size_t i = 0; i + 1 < f.grid().nx(); ++i) {
            const auto v = *f.cell_values(i, j);
            if (!std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); })) continue;
            const auto s = CellSample::from(*f.grid().cell_corners(i, j), v);
            const auto cell = [&](std::size_t b) {
                return topology::BandCell{std::uint32_t(b), std::uint32_t(i), std::uint32_t(j)};
            };
            std::vector<std::size_t> touching;
            for (std::size_t b = 0; b < bins.bins.size(); ++b) {
                if (!ContourEngine::band_fragments_for_cell(s, bins.bins[b]).empty() || s.all_values_in_bin(bins.bins[b])) {
                    touching.push_back(b);
                }
            }
            if (touching.size() == 1 && s.all_values_in_bin(bins.bins[touching[0]])) {
                if (auto p = s.full_cell_polygon()) out.push_back({cell(touching[0]), p->exterior});
                continue;
            }
            for (std::size_t b : touching) {
                for (auto& p : engine::merge_fragments(ContourEngine::band_fragments_for_cell(s, bins.bins[b]))) {
                    out.push_back({cell(b), std::move(p.exterior)});
                }
            }
        }
    }
    return out;
}

}  // namespace

// The flat lists hold the polygons a cell-by-cell walk makes, in its order,
// whatever the split into row parts (one row, a few, the automatic size, one
// part); each part holds only its own rows.
TEST(Bands, FlatPartsEqualACellByCellWalkForEverySplit) {
    const std::size_t nx = 15;
    const std::size_t ny = 11;
    // Columns of equal values give whole cells inside one bin.
    const auto f = random_field(21, nx, ny, 19, [](std::size_t i) { return i % 4 == 0 || i % 4 == 1; });
    auto bins = LevelBins::with_extend({0, 1.5, 2, 4.25, 7, 10}, ExtendMode::Max);
    ASSERT_TRUE(bins);
    const auto want = cell_by_cell(f, *bins);
    ASSERT_GT(want.size(), (nx - 1) * (ny - 1) / 2);

    const auto nested = ContourEngine{}.extract_filled_bands(f, *bins);
    ASSERT_EQ(nested.polygons.size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) {
        const auto& p = nested.polygons[k];
        EXPECT_EQ((topology::BandCell{std::uint32_t(p.bin), std::uint32_t(p.column), std::uint32_t(p.row)}),
                  want[k].first);
        EXPECT_EQ(p.polygon.exterior, want[k].second);
        EXPECT_TRUE(p.polygon.holes.empty());
    }

    for (std::size_t rows : {1u, 3u, 0u, 100u}) {
        SCOPED_TRACE(rows);
        const auto flat = ContourEngine{}.extract_filled_bands_flat(f, *bins, rows);
        EXPECT_EQ(flat.bins, bins->bins);
        EXPECT_EQ(flat.parts.size(), rows == 1 ? ny - 1 : rows == 3 ? 4u : 1u);
        ASSERT_EQ(flat.polygon_count(), want.size());
        std::size_t k = 0;
        for (std::size_t q = 0; q < flat.parts.size(); ++q) {
            const auto& part = flat.parts[q];
            ASSERT_EQ(part.ring_start.size(), part.size() + 1);
            EXPECT_EQ(part.ring_start.back(), part.points.size());
            for (std::size_t m = 0; m < part.size(); ++m, ++k) {
                const std::size_t step = rows == 0 || rows == 100 ? ny - 1 : rows;
                EXPECT_EQ(part.cells[m].row / step, q);
                EXPECT_EQ(part.cells[m], want[k].first);
                const auto ring = part.ring(m);
                EXPECT_EQ(Ring(ring.begin(), ring.end()), want[k].second);
            }
        }
    }
}
