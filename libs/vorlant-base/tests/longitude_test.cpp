#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "vorlant_base/longitude.hpp"

namespace {

using vorlant_base::half_turn_longitude;
using vorlant_base::longitude_0_360;
using vorlant_base::longitude_from_west;
using vorlant_base::normalize_longitude;
using vorlant_base::turn_remainder;

constexpr double kInf = std::numeric_limits<double>::infinity();

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b)); }

// Longitudes as the callers meet them (grid points, scan pixels, typed
// bounds, differences of two of them) and beyond: every turn boundary and
// its neighbours, values at every scale from 1e-6 to 1e12, and arbitrary bit
// patterns (huge, tiny, subnormal, infinite, NaN).
std::vector<double> sweep() {
    std::vector<double> v{0.0, -0.0, 1e-300, -1e-300, 1e-20, -1e-20, 1e300, -1e300, kInf, -kInf, std::nan("")};
    for (int k = -9; k <= 9; ++k) {
        double x = 90.0 * k;
        v.push_back(x);
        for (int step = 0; step < 4; ++step) {
            v.push_back(x = std::nextafter(x, kInf));
        }
        x = 90.0 * k;
        for (int step = 0; step < 4; ++step) {
            v.push_back(x = std::nextafter(x, -kInf));
        }
    }
    std::mt19937_64 random(20261217);
    for (int i = 0; i < 200000; ++i) {
        const double scale = std::ldexp(1.0, static_cast<int>(random() % 60) - 20);
        v.push_back(std::uniform_real_distribution<double>(-scale, scale)(random));
        const std::uint64_t bits = random();
        double any = 0.0;
        std::memcpy(&any, &bits, sizeof any);
        v.push_back(any);
    }
    return v;
}

// How far a from b is around the circle, in degrees (the exact IEEE
// remainder of each first, so that a huge b does not swamp the difference).
double circle_gap(double a, double b) {
    return std::abs(std::remainder(std::remainder(a, 360.0) - std::remainder(b, 360.0), 360.0));
}

TEST(Longitude, TurnRemainderIsFmodToTheBit) {
    for (const double x : sweep()) {
        ASSERT_TRUE(same_bits(turn_remainder(x), std::fmod(x, 360.0))) << x;
    }
}

// normalize_longitude is exact: it must equal the IEEE remainder (a
// different, exact operation of the C library), with -180 taken to 180.
TEST(Longitude, NormalizeIsTheExactRemainder) {
    for (const double x : sweep()) {
        const double got = normalize_longitude(x);
        if (!std::isfinite(x)) {
            ASSERT_TRUE(std::isnan(got)) << x;
            continue;
        }
        const double r = std::remainder(x, 360.0);
        ASSERT_EQ(got, r == -180.0 ? 180.0 : r) << x;
        ASSERT_TRUE(got > -180.0 && got <= 180.0) << x;
    }
}

// The other ranges: each result lies in its range and names the same
// meridian as its input, to within the one rounding the form allows (adding
// half a turn or a turn to a value rounds to the spacing of doubles there).
TEST(Longitude, EachRangeHoldsTheSameMeridian) {
    struct Form {
        const char* name;
        double (*f)(double) noexcept;
        double low;
        bool low_in;
        double high;
        bool high_in;
    };
    const Form forms[] = {
        {"half_turn_longitude", half_turn_longitude, -180.0, false, 180.0, true},
        {"longitude_0_360", longitude_0_360, 0.0, true, 360.0, false},
        // 180 itself only from just below -180 (see EdgesOfEachRange).
        {"longitude_from_west", longitude_from_west, -180.0, true, 180.0, true},
    };
    for (const Form& form : forms) {
        for (const double x : sweep()) {
            const double got = form.f(x);
            if (!std::isfinite(x)) {
                if (form.f == longitude_from_west) ASSERT_TRUE(same_bits(got, x)) << form.name << " " << x;
                else ASSERT_TRUE(std::isnan(got)) << form.name << " " << x;
                continue;
            }
            ASSERT_TRUE(form.low_in ? got >= form.low : got > form.low) << form.name << " " << x << " -> " << got;
            ASSERT_TRUE(form.high_in ? got <= form.high : got < form.high) << form.name << " " << x << " -> " << got;
            // Half a turn added to x rounds by at most half the spacing of
            // doubles at |x| + 180; the result adds one more at 360.
            const double allowed = std::ldexp(1.0, std::ilogb(std::abs(x) + 360.0) - 52) + 1e-13;
            ASSERT_LE(circle_gap(got, x), allowed) << form.name << " " << x << " -> " << got;
        }
    }
}

TEST(Longitude, EdgesOfEachRange) {
    struct Case {
        double in;
        double normalized, half_turn, east, from_west;
    };
    // By hand from each range's definition; -1e-20 + 360 rounds to 360,
    // which [0, 360) takes to 0.
    const Case cases[] = {
        {180.0, 180.0, 180.0, 180.0, -180.0},   {-180.0, 180.0, 180.0, 180.0, -180.0},
        {540.0, 180.0, 180.0, 180.0, -180.0},   {360.0, 0.0, 0.0, 0.0, 0.0},
        {-90.0, -90.0, -90.0, 270.0, -90.0},    {263.0, -97.0, -97.0, 263.0, -97.0},
        {-1e-20, -1e-20, 0.0, 0.0, -1e-20},     {725.5, 5.5, 5.5, 5.5, 5.5},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(normalize_longitude(c.in), c.normalized) << c.in;
        EXPECT_EQ(half_turn_longitude(c.in), c.half_turn) << c.in;
        EXPECT_EQ(longitude_0_360(c.in), c.east) << c.in;
        EXPECT_EQ(longitude_from_west(c.in), c.from_west) << c.in;
    }
    // Inside its range a longitude comes back unchanged to the bit, the sign
    // of a zero kept, from the exact forms; half a turn added first rounds.
    EXPECT_TRUE(same_bits(normalize_longitude(-0.0), -0.0));
    EXPECT_TRUE(same_bits(longitude_from_west(-0.0), -0.0));
    EXPECT_EQ(normalize_longitude(0.1), 0.1);
    EXPECT_NE(half_turn_longitude(0.1), 0.1);  // (0.1 + 180) - 180 = 0.09999999999999432
    // By hand: one step below -180 plus 180 is -2.8e-14, and that plus a turn
    // rounds to 360; one step above 180 plus 180 rounds (a tie, to even) to 360.
    EXPECT_EQ(longitude_from_west(std::nextafter(-180.0, -kInf)), 180.0);
    EXPECT_EQ(longitude_from_west(std::nextafter(180.0, kInf)), -180.0);
}

}  // namespace
