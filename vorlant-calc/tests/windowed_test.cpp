#include <cmath>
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
