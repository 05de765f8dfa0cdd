// Slices of isobaric volumes at a target level: stored planes, the 0.25 hPa
// match, log-pressure interpolation per column and its refusals. (The
// comparison with numpy on random columns is in level_slice_numpy_test.)

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "vorlant_products/derived/level_slice.hpp"

namespace {

using vorlant_products::derived::pressure_level_slice_or_interp;
using vorlant_products::gridded::PressureFields;

// Two points; level k holds 10k + point.
PressureFields bundle(std::vector<double> levels, bool with_3d) {
    PressureFields p;
    p.levels_hpa = levels;
    for (std::size_t k = 0; k < levels.size(); ++k) {
        for (std::size_t j = 0; j < 2; ++j) p.temperature_c_3d.push_back(10.0 * k + j);
    }
    if (with_3d) {
        p.pressure_3d_pa.emplace();
        for (double l : levels) p.pressure_3d_pa->insert(p.pressure_3d_pa->end(), {l * 100, l * 100});
    }
    return p;
}

TEST(LevelSlice, StoredLevelsMatchBelowAQuarterHectopascal) {
    struct Case {
        std::vector<double> levels;
        bool with_3d;
        std::optional<std::vector<double>> slice;  // at 700 hPa
    };
    const std::vector<Case> cases = {
        {{1000, 850, 700}, false, std::vector<double>{20, 21}},
        {{1000, 850, 700}, true, std::vector<double>{20, 21}},  // stored plane wins over interpolation
        {{1000, 850, 700.2}, false, std::vector<double>{20, 21}},
        {{1000, 850, 699.76}, false, std::vector<double>{20, 21}},
        {{1000, 850, 700.25}, false, std::nullopt},  // exactly 0.25 apart: no match, no 3-D pressure
        {{1000, 850, 699.75}, false, std::nullopt},
        {{1000, 850, 500}, false, std::nullopt},
        {{700, 700.1}, false, std::vector<double>{0, 1}},  // the first match is taken
        {{}, true, std::nullopt},
    };
    for (const Case& c : cases) {
        const PressureFields p = bundle(c.levels, c.with_3d);
        const auto slice = pressure_level_slice_or_interp(p, p.temperature_c_3d, 2, 700.0);
        EXPECT_EQ(slice, c.slice) << "levels " << c.levels.size() << " last " << (c.levels.empty() ? 0 : c.levels.back());
    }
    // 700.25 with the pressure of every point: interpolated between 700.25
    // and 500 (values 20 and 30 at point 0).
    const PressureFields p = bundle({1000, 850, 700.25, 500}, true);
    const auto slice = pressure_level_slice_or_interp(p, p.temperature_c_3d, 2, 700.0);
    ASSERT_TRUE(slice);
    EXPECT_DOUBLE_EQ((*slice)[0], 20 + 10 * (std::log(700.0) - std::log(700.25)) / (std::log(500.0) - std::log(700.25)));
}

TEST(LevelSlice, InterpolationColumnByColumn) {
    // Three points, two levels with per-point pressures.
    PressureFields p;
    p.levels_hpa = {720, 680};
    const double nan = std::nan("");
    p.pressure_3d_pa = std::vector<double>{72000, 70000, 0,       // level 0
                                           68000, 70000, -68000};  // level 1
    p.temperature_c_3d = {10, 4, 1, 6, 8, 2};
    auto slice = pressure_level_slice_or_interp(p, p.temperature_c_3d, 3, 700.0);
    ASSERT_TRUE(slice);
    EXPECT_DOUBLE_EQ((*slice)[0], 10 + (6 - 10) * (std::log(700.0) - std::log(720.0)) / (std::log(680.0) - std::log(720.0)));
    EXPECT_DOUBLE_EQ((*slice)[1], 6.0);  // equal pressures at the target: the mean
    EXPECT_TRUE(std::isnan((*slice)[2]));  // 0 and negative pressures
    (*p.pressure_3d_pa)[2] = nan;
    (*p.pressure_3d_pa)[5] = nan;
    EXPECT_TRUE(std::isnan(pressure_level_slice_or_interp(p, p.temperature_c_3d, 3, 700.0).value()[2]));

    // The target outside every pair, one level only: NaN.
    EXPECT_TRUE(std::isnan(pressure_level_slice_or_interp(p, p.temperature_c_3d, 3, 900.0).value()[0]));
    PressureFields one;
    one.levels_hpa = {720};
    one.pressure_3d_pa = std::vector<double>{72000};
    one.temperature_c_3d = {5};
    EXPECT_TRUE(std::isnan(pressure_level_slice_or_interp(one, one.temperature_c_3d, 1, 700.0).value()[0]));
}

TEST(LevelSlice, ShapesThatCannotBeSlicedGiveNothing) {
    PressureFields p = bundle({1000, 850}, true);
    // A field of another length than levels x plane, or a 3-D pressure of
    // another length.
    const std::vector<double> short_field = {1, 2, 3};
    EXPECT_FALSE(pressure_level_slice_or_interp(p, short_field, 2, 900.0));
    p.pressure_3d_pa->pop_back();
    EXPECT_FALSE(pressure_level_slice_or_interp(p, p.temperature_c_3d, 2, 900.0));
    // A stored level whose plane would run past the field is never read; the
    // interpolation is tried (and refused here: the field is too short).
    PressureFields q = bundle({1000, 700}, true);
    const std::vector<double> one_level = {1, 2};
    EXPECT_FALSE(pressure_level_slice_or_interp(q, one_level, 2, 700.0));
    EXPECT_EQ(pressure_level_slice_or_interp(q, one_level, 2, 1000.0), (std::vector<double>{1, 2}));
}

}  // namespace
