#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "vorlant_calc/windowed.hpp"

using namespace vorlant_calc;

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
}  // namespace

TEST(Windowed, EmptyWindows) {
    EXPECT_EQ(windowed::max_window_fields(2, 2, {}).error().message(), "max requires at least one input field");
    EXPECT_EQ(windowed::sum_window_fields(2, 2, {}).error().message(), "sum requires at least one input field");
}

TEST(Windowed, MaximaIgnoreMissingHoursAndStayMissingWithoutAny) {
    const std::vector<double> h1 = {1, kNaN, kNaN, -5, -kInf};
    const std::vector<double> h2 = {3, 2, kNaN, -7, -kInf};
    const std::vector<double> h3 = {2, kNaN, kNaN, kNaN, kNaN};
    const Values hours[] = {h1, h2, h3};
    const auto max = windowed::max_window_fields(5, 1, hours).value();
    EXPECT_EQ(max[0], 3);
    EXPECT_EQ(max[1], 2);
    // NaN in every hour: still missing, never -inf (which maps would draw as
    // a real extreme).
    EXPECT_TRUE(std::isnan(max[2]));
    EXPECT_EQ(max[3], -5);
    EXPECT_EQ(max[4], -kInf);  // a real -inf value is kept

    const auto sum = windowed::sum_window_fields(5, 1, hours).value();
    EXPECT_EQ(sum[0], 6);
    for (std::size_t i = 1; i < 5; ++i) EXPECT_TRUE(std::isnan(sum[i])) << i;
}

TEST(Windowed, LargeGridsEqualAPlainFoldOverTheHoursPointByPoint) {
    // A grid of some seventy thousand points (more than two blocks of the
    // fold and a part of one) with scattered missing values: every point
    // folds its hours in order, whatever way the loops walk the grid.
    const std::size_t nx = 2 * 2048 + 37, ny = 17;
    const std::size_t n = nx * ny;
    std::vector<std::vector<double>> hours(7, std::vector<double>(n));
    std::uint64_t state = 88172645463325252ULL;
    for (auto& h : hours) {
        for (double& v : h) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            v = (state % 97 == 0) ? kNaN : static_cast<double>(state % 100000) / 7.0 - 5000.0;
        }
    }
    std::vector<Values> spans(hours.begin(), hours.end());
    const auto max = windowed::max_window_fields(nx, ny, spans).value();
    const auto sum = windowed::sum_window_fields(nx, ny, spans).value();
    const auto min = windowed::min_window_fields(nx, ny, spans).value();
    for (std::size_t i = 0; i < n; ++i) {
        double m = kNaN, s = 0.0, l = kNaN;
        for (const auto& h : hours) {
            if (!std::isnan(h[i]) && (std::isnan(m) || h[i] > m)) m = h[i];
            if (!std::isnan(h[i]) && (std::isnan(l) || h[i] < l)) l = h[i];
            s += h[i];
        }
        if (std::isnan(l)) {
            EXPECT_TRUE(std::isnan(min[i])) << i;
        } else {
            EXPECT_EQ(min[i], l) << i;
        }
        if (std::isnan(m)) {
            EXPECT_TRUE(std::isnan(max[i])) << i;
        } else {
            EXPECT_EQ(max[i], m) << i;
        }
        if (std::isnan(s)) {
            EXPECT_TRUE(std::isnan(sum[i])) << i;
        } else {
            EXPECT_EQ(sum[i], s) << i;
        }
    }
}
