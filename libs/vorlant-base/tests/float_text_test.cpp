/*
 * Checks two ways of writing a floating-point number as text: plain decimal digits with no
 * exponent, and JSON text that keeps a fraction or an exponent. Tables fix the notation, then a
 * repeatable pseudo-random sweep checks that strtod reads both texts back as the same double.
 */
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "vorlant_base/float_text.hpp"

using vorlant_base::json_number_text;
using vorlant_base::shortest_text;

TEST(FloatText, ShortestPlainDecimal) {
    struct Case {
        double value;
        const char* expected;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {50000.0, "50000"}, {0.1, "0.1"},     {1e-7, "0.0000001"}, {1e20, "100000000000000000000"},
        {-2.5, "-2.5"},     {-0.0, "-0"},     {0.0, "0"},          {std::nan(""), "NaN"},
        {inf, "inf"},       {-inf, "-inf"},   {123.456, "123.456"},
    };
    for (const Case& c : cases) EXPECT_EQ(shortest_text(c.value), c.expected) << c.expected;
    // f32 values print their own shortest digits, not those of the widened double.
    EXPECT_EQ(shortest_text(0.1f), "0.1");
    EXPECT_EQ(shortest_text(1013.25f), "1013.25");
    EXPECT_EQ(shortest_text(-1.0f), "-1");
}

TEST(FloatText, JsonNumbers) {
    struct Case {
        double value;
        const char* expected;
    };
    // Exponents start at 1e16 and at 1e-6: 1e15 and 0.00001 are still written out.
    const Case cases[] = {
        {1.0, "1.0"},         {0.1, "0.1"},           {1e20, "1e20"},          {1.5e-7, "1.5e-7"},
        {1e16, "1e16"},       {1e15, "1000000000000000.0"}, {123.456, "123.456"}, {0.0001, "0.0001"},
        {0.00001, "0.00001"}, {0.000001, "1e-6"},    {-0.0, "-0.0"},         {-12.5, "-12.5"},        {2.5e300, "2.5e300"},
        {std::nan(""), "null"},
    };
    for (const Case& c : cases) EXPECT_EQ(json_number_text(c.value), c.expected) << c.expected;
    EXPECT_EQ(json_number_text(0.1f), "0.1");
    // A float turns to an exponent sooner than a double, whose 1e15 above keeps its digits.
    EXPECT_EQ(json_number_text(1e13f), "1e13");
}

TEST(FloatText, RoundTripsRandomValues) {
    // The fixed seed repeats the same values on each run; it must not be zero, which these
    // xor-shifts would never leave.
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < 20000; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        double d;
        std::memcpy(&d, &state, sizeof d);
        // NaN would not equal itself after the round trip.
        if (!std::isfinite(d)) continue;
        EXPECT_EQ(std::strtod(json_number_text(d).c_str(), nullptr), d);
        EXPECT_EQ(std::strtod(shortest_text(d).c_str(), nullptr), d);
    }
}
