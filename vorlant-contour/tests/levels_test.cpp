/*
 * Checks how contour thresholds become bins, which values each bin accepts, how construction
 * errors read, and how a grid cell's corners and values are ordered. Expectations sit mostly in
 * small tables that loops walk, so a new case is usually a new row. The factories return a result
 * that is tested before it is dereferenced, and a failed one carries an error whose message is
 * compared as exact text. Grids come before fields, because a scalar field is built on an existing
 * projected grid.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vorlant_contour/field.hpp"
#include "vorlant_contour/grid.hpp"
#include "vorlant_contour/levels.hpp"

namespace {

using namespace vorlant_contour;
using levels::ExtendMode;
using levels::LevelBins;
using Kind = levels::LevelBound::Kind;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// An expected bin. lo and hi count only when the matching kind is Value; beside an infinite kind
// the 0 is filler.
struct BinRow {
    Kind lower;
    double lo;
    Kind upper;
    double hi;
    bool include_upper;
};

TEST(LevelBins, FourExtendModesOnThresholds0_10_20) {
    const Kind V = Kind::Value;
    const Kind NI = Kind::NegativeInfinity;
    const Kind PI = Kind::PositiveInfinity;
    struct Case {
        ExtendMode mode;
        std::vector<BinRow> bins;
    };
    // Three thresholds give two inner bins; Min adds one below, Max one above, Both makes four.
    // Only the last bin includes its upper bound, so 10 to 20 is closed under Neither and Min but
    // half-open under Max and Both, where an unbounded bin follows it.
    const Case cases[] = {
        {ExtendMode::Neither, {{V, 0, V, 10, false}, {V, 10, V, 20, true}}},
        {ExtendMode::Min, {{NI, 0, V, 0, false}, {V, 0, V, 10, false}, {V, 10, V, 20, true}}},
        {ExtendMode::Max, {{V, 0, V, 10, false}, {V, 10, V, 20, false}, {V, 20, PI, 0, true}}},
        {ExtendMode::Both, {{NI, 0, V, 0, false}, {V, 0, V, 10, false}, {V, 10, V, 20, false}, {V, 20, PI, 0, true}}},
    };
    for (const Case& c : cases) {
        // The modes share the assertions below, so the trace tells which one failed.
        SCOPED_TRACE(int(c.mode));
        auto bins = LevelBins::with_extend({0, 10, 20}, c.mode);
        ASSERT_TRUE(bins);
        EXPECT_EQ(bins->thresholds, (std::vector<double>{0, 10, 20}));
        EXPECT_EQ(bins->extend, c.mode);
        // Must stop the test on a mismatch, since the loop indexes both lists by the expected
        // size.
        ASSERT_EQ(bins->bins.size(), c.bins.size());
        for (std::size_t i = 0; i < c.bins.size(); ++i) {
            const auto& got = bins->bins[i];
            const BinRow& want = c.bins[i];
            EXPECT_EQ(got.index, i);
            EXPECT_EQ(got.lower.kind, want.lower);
            EXPECT_EQ(got.upper.kind, want.upper);
            // The number stored beside an infinite bound is deliberately left unconstrained.
            if (want.lower == Kind::Value) {
                EXPECT_EQ(got.lower.value, want.lo);
            }
            if (want.upper == Kind::Value) {
                EXPECT_EQ(got.upper.value, want.hi);
            }
            EXPECT_EQ(got.include_upper, want.include_upper) << "bin " << i;
        }
    }
}

TEST(LevelBins, MembershipIsHalfOpenExceptTheLastBin) {
    auto bins = LevelBins::with_extend({0, 10, 20}, ExtendMode::Neither);
    ASSERT_TRUE(bins);
    // With bins 0 to 10 and 10 to 20, the shared edge 10 belongs to bin 1 alone, and 20 is
    // accepted because bin 1 is last. Negative zero compares equal to 0, so it meets the lower
    // bound; NaN belongs to neither bin.
    const auto& b = bins->bins;
    // value, in bin 0, in bin 1
    const struct {
        double v;
        bool in0;
        bool in1;
    } rows[] = {{-0.0, true, false}, {9.999, true, false}, {10, false, true}, {20, false, true},
                {20.0001, false, false}, {-1, false, false}, {kNaN, false, false}};
    for (const auto& r : rows) {
        EXPECT_EQ(b[0].contains(r.v), r.in0) << r.v;
        EXPECT_EQ(b[1].contains(r.v), r.in1) << r.v;
    }
    auto both = LevelBins::with_extend({0, 10, 20}, ExtendMode::Both);
    ASSERT_TRUE(both);
    EXPECT_TRUE(both->bins[0].contains(-kInf));
    EXPECT_FALSE(both->bins[0].contains(0));
    // Under Both the 10 to 20 bin is no longer last, so 20 moves to the unbounded bin that starts
    // there.
    EXPECT_FALSE(both->bins[2].contains(20));
    EXPECT_TRUE(both->bins[3].contains(20));
    EXPECT_TRUE(both->bins[3].contains(kInf));
}

TEST(ContourErrors, EveryTextExactly) {
    struct Case {
        error::ContourError error;
        const char* text;
    };
    using E = error::ContourError;
    // Rows follow the order of the error alternatives, because the loop takes a row's position as
    // its expected index. Numbers print in plain form: 1e20 is written out in full and 1.0 appears
    // as 1. The order errors store one index and name the next as its partner, so 3 reads "3 and
    // 4".
    const Case cases[] = {
        {E::GridTooSmall{1, 5}, "grid shape must be at least 2x2, got 1x5"},
        {E::AxisTooShort{"x", 1}, "x axis must contain at least 2 values, got 1"},
        {E::NonMonotonicAxis{"y", 3, 2.5, 2.5}, "y axis must be strictly monotonic; values at 3 and 4 were 2.5 and 2.5"},
        {E::NonFiniteAxisValue{"x", 0, -kInf}, "x axis value at 0 was not finite: -inf"},
        {E::ProjectedPointCountMismatch{6, 5}, "projected grid point count mismatch: expected 6, got 5"},
        {E::NonFiniteProjectedPoint{4, kNaN, 1e20}, "projected grid point at 4 was not finite: (NaN, 100000000000000000000)"},
        {E::FieldValueCountMismatch{6, 7}, "field value count mismatch: expected 6, got 7"},
        {E::EmptyLevels{}, "at least one contour level is required"},
        {E::TooFewThresholds{}, "at least two thresholds are required to form bins"},
        {E::NonFiniteLevel{1, kNaN}, "level at index 1 was not finite: NaN"},
        {E::NonAscendingLevels{0, 1, 1}, "levels must be strictly ascending; values at 0 and 1 were 1 and 1"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(cases[i].error.index(), i);
        EXPECT_EQ(cases[i].error.message(), cases[i].text);
    }
}

TEST(ContourErrors, ConstructorsReportTheFirstBrokenRule) {
    using levels::ContourLevels;
    // Generic because the factories return results with different value types.
    const auto text = [](const auto& r) { return r ? std::string("ok") : r.error().message(); };
    EXPECT_EQ(text(ContourLevels::make({})), "at least one contour level is required");
    EXPECT_EQ(text(ContourLevels::make({0, kNaN})), "level at index 1 was not finite: NaN");
    EXPECT_EQ(text(ContourLevels::make({1, 1})), "levels must be strictly ascending; values at 0 and 1 were 1 and 1");
    // The finiteness scan runs over the whole list before the order scan.
    EXPECT_EQ(text(ContourLevels::make({3, 2, kInf})), "level at index 2 was not finite: inf");
    EXPECT_EQ(text(ContourLevels::make({0.5, 0.25})),
              "levels must be strictly ascending; values at 0 and 1 were 0.5 and 0.25");
    // One level is enough for contour lines, while bins need two thresholds.
    EXPECT_EQ(text(ContourLevels::make({-2})), "ok");
    EXPECT_EQ(text(LevelBins::with_extend({1}, ExtendMode::Both)), "at least two thresholds are required to form bins");
    EXPECT_EQ(text(LevelBins::with_extend({1, kNaN}, ExtendMode::Both)), "level at index 1 was not finite: NaN");
    EXPECT_EQ(text(LevelBins::with_extend({1, 0.1}, ExtendMode::Both)),
              "levels must be strictly ascending; values at 0 and 1 were 1 and 0.1");

    using grid::ProjectedGrid;
    using geometry::Point2;
    // Five points match both 1x5 and 5x1, so only the minimum size can be at fault.
    const std::vector<Point2> five(5);
    EXPECT_EQ(text(ProjectedGrid::make(1, 5, five)), "grid shape must be at least 2x2, got 1x5");
    EXPECT_EQ(text(ProjectedGrid::make(5, 1, five)), "grid shape must be at least 2x2, got 5x1");
    // Shape before points: a NaN point in a list of the wrong length reports the length.
    std::vector<Point2> bad(5);
    bad[1].x = kNaN;
    EXPECT_EQ(text(ProjectedGrid::make(2, 3, bad)), "projected grid point count mismatch: expected 6, got 5");
    // Resizing keeps the NaN at index 1; with a second bad point at index 3, the lower index must
    // be reported.
    bad.resize(6);
    bad[3].y = -kInf;
    EXPECT_EQ(text(ProjectedGrid::make(2, 3, bad)), "projected grid point at 1 was not finite: (NaN, 0)");
    auto g = ProjectedGrid::make(2, 3, std::vector<Point2>(6));
    ASSERT_TRUE(g);
    EXPECT_EQ(text(field::ScalarField2D::make(*g, std::vector<double>(5))),
              "field value count mismatch: expected 6, got 5");
    // Missing values are data, not errors.
    EXPECT_EQ(text(field::ScalarField2D::make(*g, std::vector<double>(6, kNaN))), "ok");
}

TEST(Grid, CellCornersAndValuesInCornerOrder) {
    using geometry::Point2;
    // x is i and y is 10 * j, with i running fastest, so a point's list index is j * 2 + i.
    std::vector<Point2> pts;
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 2; ++i) pts.push_back({double(i), double(10 * j)});
    auto g = grid::ProjectedGrid::make(2, 3, pts);
    ASSERT_TRUE(g);
    auto c = g->cell_corners(0, 1);
    ASSERT_TRUE(c);
    // Corners run around the cell, not row by row: along the lower j, then back along the upper
    // one.
    EXPECT_EQ((*c)[0], (Point2{0, 10}));
    EXPECT_EQ((*c)[1], (Point2{1, 10}));
    EXPECT_EQ((*c)[2], (Point2{1, 20}));
    EXPECT_EQ((*c)[3], (Point2{0, 20}));
    // A 2x3 grid of points has 1x2 cells, so i = 1 and j = 2 are each one past the end and yield
    // nothing.
    EXPECT_FALSE(g->cell_corners(1, 0));
    EXPECT_FALSE(g->cell_corners(0, 2));
    // Each value equals its own point index, so cell (0, 1) reads 2, 3, 5, 4: the same circuit as
    // the corners, where row order would give 2, 3, 4, 5.
    auto f = field::ScalarField2D::make(*g, {0, 1, 2, 3, 4, 5});
    ASSERT_TRUE(f);
    EXPECT_EQ(f->cell_values(0, 1), (std::array<double, 4>{2, 3, 5, 4}));
    EXPECT_FALSE(f->cell_values(0, 2));
}

}  // namespace
