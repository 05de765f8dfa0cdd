// The wind-layer settings and the number parsers behind every setting of the
// map families.

#include "vorlant_products/direct/settings.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "vorlant_products/common/settings.hpp"
#include "vorlant_products/derived/render_workers.hpp"

namespace {

using namespace vorlant_products::direct;
using vorlant_base::MapEnvironment;

// The parsers take the whole string or nothing and never trim. The padded " 2 " that barb_density
// accepts below must therefore lose its spaces before it is parsed.
TEST(DirectSettings, NumberParsers) {
    using vorlant_products::common::parse_float_setting;
    using vorlant_products::common::parse_unsigned_setting;
    EXPECT_EQ(parse_unsigned_setting("+3"), 3u);
    // The largest 64-bit value still parses. One more, the last entry of the list below, is
    // refused instead of wrapping to 0.
    EXPECT_EQ(parse_unsigned_setting("18446744073709551615"), UINT64_MAX);
    for (const char* bad : {"", "+", "-2", " 3", "3 ", "3x", "++3", "18446744073709551616"}) {
        EXPECT_FALSE(parse_unsigned_setting(bad)) << bad;
    }
    EXPECT_EQ(parse_float_setting("+1.5"), 1.5);
    EXPECT_EQ(parse_float_setting("-2e-2"), -0.02);
    // NaN parses successfully, so a setting built on this parser has to deal with non-finite
    // values itself. The check uses isnan because NaN compares unequal even to itself.
    EXPECT_TRUE(std::isnan(*parse_float_setting("NaN")));
    for (const char* bad : {"", "+-1", "1.5x", " 1", "0x10"}) EXPECT_FALSE(parse_float_setting(bad)) << bad;
}

TEST(DirectSettings, WindLayerSettings) {
    const auto env = [](const char* name, const char* value) { return MapEnvironment{{name, value}}; };
    EXPECT_EQ(barb_density(MapEnvironment{}), 1.0);
    EXPECT_EQ(barb_density(env("VORLANT_BARB_DENSITY", " 2 ")), 2.0);
    // Positive densities are held to 0.25 through 4: 10 becomes 4 and 0.1 becomes 0.25.
    EXPECT_EQ(barb_density(env("VORLANT_BARB_DENSITY", "10")), 4.0);
    EXPECT_EQ(barb_density(env("VORLANT_BARB_DENSITY", "0.1")), 0.25);
    // A negative density is not raised to the lower limit of 0.25; it gives the default of 1, as
    // does an infinite one for streamlines.
    EXPECT_EQ(barb_density(env("VORLANT_BARB_DENSITY", "-1")), 1.0);
    EXPECT_EQ(streamline_density(env("VORLANT_STREAMLINE_DENSITY", "inf")), 1.0);
    EXPECT_EQ(streamline_density(env("VORLANT_STREAMLINE_DENSITY", "3")), 3.0);
    for (const char* w : {"0", "-3", "abc", ""}) EXPECT_EQ(barb_width(env("VORLANT_BARB_WIDTH", w)), 1u) << w;
    EXPECT_EQ(barb_width(env("VORLANT_BARB_WIDTH", "12")), 8u);
    EXPECT_EQ(barb_width(env("VORLANT_BARB_WIDTH", " +3 ")), 3u);
    // Lengths are held to 6 through 48 pixels, while NaN gives 17 and not either limit.
    EXPECT_EQ(barb_length_px(env("VORLANT_BARB_LENGTH_PX", "3")), 6.0);
    EXPECT_EQ(barb_length_px(env("VORLANT_BARB_LENGTH_PX", "NaN")), 17.0);
    EXPECT_EQ(barb_length_px(env("VORLANT_BARB_LENGTH_PX", "100")), 48.0);
    EXPECT_EQ(barb_length_px(env("VORLANT_BARB_LENGTH_PX", "20")), 20.0);
    // Case and outer spaces don't matter. An unknown word gives nullopt, not false, so that
    // build_wind_layers can tell "off" from no choice and fall back on its rule by grid kind.
    EXPECT_EQ(wind_streamlines_switch(env("VORLANT_WIND_STREAMLINES", "On ")), true);
    EXPECT_EQ(wind_streamlines_switch(env("VORLANT_WIND_STREAMLINES", "force")), true);
    EXPECT_EQ(wind_streamlines_switch(env("VORLANT_WIND_STREAMLINES", "OFF")), false);
    EXPECT_EQ(wind_streamlines_switch(env("VORLANT_WIND_STREAMLINES", "maybe")), std::nullopt);
    EXPECT_EQ(wind_streamlines_switch(MapEnvironment{}), std::nullopt);
}

}  // namespace

namespace {

using vorlant_base::MapEnvironment;

// The arguments are the number of maps to render, the environment and the processor count. Unlike
// the barb settings, the thread count isn't trimmed, so " 3" counts as unreadable.
TEST(RenderWorkers, Count) {
    using vorlant_products::derived::png_render_parallelism;
    const auto threads = [](const char* v) { return MapEnvironment{{"VORLANT_RENDER_THREADS", v}}; };
    EXPECT_EQ(png_render_parallelism(10, threads("+3"), 8), 3u);
    for (const char* fallback : {"0", "-2", " 3", "3x", ""}) {
        EXPECT_EQ(png_render_parallelism(10, threads(fallback), 8), 4u) << fallback;  // half of 8
    }
    EXPECT_EQ(png_render_parallelism(5, MapEnvironment{}, 8), 4u);
    // The request for 16 is cut to the 2 items there are, and with no items there are no workers.
    EXPECT_EQ(png_render_parallelism(2, threads("16"), 8), 2u);
    EXPECT_EQ(png_render_parallelism(0, threads("16"), 8), 0u);
    // Half the processors is rounded down: 5 gives 2 and 3 gives 1.
    EXPECT_EQ(png_render_parallelism(10, MapEnvironment{}, 5), 2u);
    EXPECT_EQ(png_render_parallelism(10, MapEnvironment{}, 3), 1u);
    // An unreadable or zero processor count gives one worker whatever the variable says.
    EXPECT_EQ(png_render_parallelism(10, threads("6"), std::nullopt), 1u);
    EXPECT_EQ(png_render_parallelism(10, threads("6"), 0), 1u);
}

}  // namespace
