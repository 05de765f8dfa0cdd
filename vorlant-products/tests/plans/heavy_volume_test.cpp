// The heavy compute volume: heights above ground worked by hand, the
// prepared volume with and without the 3-D pressure, and the refusals of
// inputs that do not fit the grid (the numpy comparison on a random volume
// is in test_heavy_volume.py).

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vorlant_products/plans/heavy_volume.hpp"

namespace {

using namespace vorlant_products::gridded;
// Stands for a missing point in the heights and the terrain below. NaN never compares equal, even
// to itself, so it appears only in inputs and not in expected results.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Builds a surface record with just the grid size, the terrain and its missing flag. The terrain's
// length is not checked against nx × ny, which lets the refusal rows pass one that is too short.
SurfaceFields surface(std::size_t nx, std::size_t ny, std::vector<double> orography, bool missing) {
    SurfaceFields s;
    s.nx = nx;
    s.ny = ny;
    s.orography_m = std::move(orography);
    s.orography_missing = missing;
    return s;
}

// Heights are level-major: all points of the first level, then all points of the next. With two
// points, {150, 250, 800, 290} puts 150 and 800 in the first column.
PressureFields pressure(std::vector<double> levels, std::vector<double> gh) {
    PressureFields p;
    p.levels_hpa = std::move(levels);
    p.gh_m_3d = std::move(gh);
    return p;
}

// Each column is worked upward in level order: a height below ground becomes 0, then every level
// must stand at least 1 m above the one before. In the first row's second column, 250, 290 and
// 300.5 less 300 give -50, -10 and 0.5, which become 0, 1 and 2.
TEST(HeavyVolume, HeightsAboveGroundByHand) {
    struct Row {
        const char* name;
        SurfaceFields s;
        PressureFields p;
        std::vector<double> want;
    };
    const std::vector<Row> rows = {
        // Two columns, three levels; terrain 100 and 300 m.
        {"heights less the terrain; a level below ground is 0 and the next at least 1 m higher",
         surface(2, 1, {100, 300}, false), pressure({1000, 925, 850}, {150, 250, 800, 290, 1500, 300.5}),
         {50, 0, 700, 1, 1400, 2}},
        {"with no terrain the column's lowest height is the ground; equal heights are pushed 1 m apart",
         surface(2, 1, {0, 0}, true), pressure({1000, 925, 850}, {120, 50, 120, 50, 900, 30}),
         {0, 20, 1, 21, 780, 22}},
        {"an all-missing column: terrain 0 and heights 0, 1, 2",
         surface(2, 1, {0, 0}, true), pressure({1000, 925, 850}, {kNaN, 10, kNaN, 20, kNaN, 30}),
         {0, 0, 1, 10, 2, 20}},
        {"a missing height gives 0 there, then the 1 m rule",
         surface(1, 1, {100}, false), pressure({1000, 925, 850}, {kNaN, 90, 400}), {0, 1, 300}},
        {"a missing terrain point: every difference there is missing",
         surface(1, 1, {kNaN}, false), pressure({1000, 925}, {100, 200}), {0, 1}},
        {"levels in the order given, whatever their values",
         surface(1, 1, {0}, false), pressure({850, 1000}, {1500, 100}), {1500, 1501}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        auto got = compute_height_agl_3d(r.s, r.p, r.s.nx, r.s.ny, r.p.levels_hpa.size());
        ASSERT_TRUE(got) << got.error().message();
        // Exact equality also catches a NaN left in the result, since it would match no expected
        // number.
        EXPECT_EQ(*got, r.want);
    }
}

TEST(HeavyVolume, BroadcastPressureIsLevelMajor) {
    const std::vector<double> levels{1000, 850};
    // Each level in hPa is multiplied by 100 and repeated for both points before the next level
    // starts, the same layout as the heights.
    EXPECT_EQ(broadcast_levels_pa(levels, 2), (std::vector<double>{100000, 100000, 85000, 85000}));
    EXPECT_TRUE(broadcast_levels_pa(levels, 0).empty());
}

TEST(HeavyVolume, ThePreparedVolumeAndItsTiming) {
    // Terrain of 0 m that is not flagged missing leaves the heights unchanged, so the expected
    // volume is simply the input.
    const SurfaceFields s = surface(2, 1, {0, 0}, false);
    PressureFields p = pressure({1000, 850}, {100, 200, 1500, 1600});
    auto [volume, timing] = prepare_heavy_volume_timed(s, p, false).value();
    EXPECT_EQ(volume.pressure_levels_pa, (std::vector<double>{100000, 85000}));
    EXPECT_EQ(volume.height_agl_m, (std::vector<double>{100, 200, 1500, 1600}));
    EXPECT_FALSE(volume.pressure_3d_pa.has_value());
    EXPECT_EQ(timing.pressure_3d_ms, 0u);
    EXPECT_EQ(timing.pressure_3d_bytes, 0u);
    EXPECT_EQ(volume.nx, 2u);
    EXPECT_EQ(volume.ny, 1u);
    EXPECT_EQ(volume.shape, (std::array<std::size_t, 3>{2, 1, 2}));

    // The same two variables are assigned again, so the checks below see only the new result.
    std::tie(volume, timing) = prepare_heavy_volume_timed(s, p, true).value();
    EXPECT_EQ(volume.pressure_3d_pa, (std::vector<double>{100000, 100000, 85000, 85000}));
    // 2 levels × 2 points × 8 bytes per double.
    EXPECT_EQ(timing.pressure_3d_bytes, 32u);
    p.pressure_3d_pa = std::vector<double>{1, 2, 3, 4};  // a record's own 3-D pressure is used as it is
    // 1 to 4 could not come from broadcasting 1000 and 850 hPa, so finding them shows that the
    // record's own volume was taken.
    std::tie(volume, timing) = prepare_heavy_volume_timed(s, p, true).value();
    EXPECT_EQ(volume.pressure_3d_pa, (std::vector<double>{1, 2, 3, 4}));
}

// Lengths must match the grid exactly, so a volume that is too long is refused as well as one too
// short. The whole message is compared, which pins the field named and both counts.
TEST(HeavyVolume, InputsThatDoNotFitTheGridAreRefusedNotReadPast) {
    struct Row {
        const char* name;
        SurfaceFields s;
        PressureFields p;
        std::string error;
    };
    const std::vector<Row> rows = {
        {"empty grid", surface(0, 3, {}, false), pressure({1000}, {}), "invalid grid shape: nx=0, ny=3"},
        {"no levels", surface(2, 1, {0, 0}, false), pressure({}, {}), "length mismatch for nz: expected 1, got 0"},
        // Before the mend both were read past their ends.
        {"orography shorter than the grid", surface(2, 2, {0, 0, 0}, false), pressure({1000}, {1, 2, 3, 4}),
         "length mismatch for orography_m: expected 4, got 3"},
        {"a volume shorter than levels × points", surface(2, 1, {0, 0}, false), pressure({1000, 850}, {1, 2, 3}),
         "length mismatch for gh_m_3d: expected 4, got 3"},
        {"a volume longer than levels × points", surface(2, 1, {0, 0}, true), pressure({1000}, {1, 2, 3}),
         "length mismatch for gh_m_3d: expected 2, got 3"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        auto got = prepare_heavy_volume_timed(r.s, r.p, true);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), r.error);
    }
    // The orography is not needed (nor checked) when it is missing.
    EXPECT_TRUE(prepare_heavy_volume_timed(surface(2, 1, {}, true), pressure({1000}, {1, 2}), false));
    // A grid size whose volume overflows the machine word.
    const auto huge = compute_height_agl_3d(surface(1, 1, {0}, false), pressure({1000}, {1}),
                                            std::size_t{1} << 40, std::size_t{1} << 40, 1 << 20);
    // 2^40 × 2^40 is 2^80 points, which wraps to 0 in 64-bit arithmetic, so the size has to be
    // refused before a wrapped product is used. Only the refusal is checked here, not its text.
    ASSERT_FALSE(huge);
}

}  // namespace
