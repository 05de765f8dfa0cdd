#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "corvane/calc/atmo.hpp"

using corvane::calc::atmo::apparent_temperature;

// Each branch of the apparent temperature: the heat index with and without
// the dry-air adjustment, the simple estimate below 80 °F, the wind chill and
// its wind threshold, and the temperature itself in between.
TEST(ApparentTemperature, BranchesAndThresholds) {
    struct Case {
        double t_c, rh, wind_ms, expected, tol;
    };
    const Case cases[] = {
        {35.0, 0.0, 0.0, 30.731, 0.001},   // regression with the dry adjustment (RH < 13)
        {30.0, 50.0, 0.0, 31.049, 0.001},  // regression alone
        // 80.006 °F at 10 %: the simple estimate 78.17 °F averaged with the
        // temperature gives 79.09 °F, below 80, so that average is the result.
        {26.67, 10.0, 0.0, 26.162, 0.001},
        // 84 °F at 90 % (humid adjustment): the NWS heat-index table reads 98 °F.
        {(84.0 - 32.0) * 5.0 / 9.0, 90.0, 0.0, (98.0 - 32.0) * 5.0 / 9.0, 0.5 * 5.0 / 9.0},
        {5.0, 50.0, 1.0, 5.0, 0.0},         // 2.24 mph: too little wind for a wind chill
        {5.0, 50.0, 2.0, 3.353, 0.001},     // wind chill
        {20.0, 100.0, 20.0, 20.0, 0.0},     // between the two regimes
        {20.0, 0.0, 0.0, 20.0, 0.0},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(apparent_temperature(c.t_c, c.rh, c.wind_ms), c.expected, c.tol)
            << c.t_c << " C, " << c.rh << " %, " << c.wind_ms << " m/s";
    }
    EXPECT_TRUE(std::isnan(apparent_temperature(std::numeric_limits<double>::quiet_NaN(), 50.0, 5.0)));
}
