/*
 * Checks how a palette and a list of levels become a colormap, and which colour a value then gets
 * from it. Most cases go through make, which hands palette, levels, extension, mask and options to
 * the palette factory; the tests then read the resulting bins or look up single values. The
 * densifying helpers and the bar gradient are also called directly, with results worked out by
 * hand. The tests share only constants and the blank map, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "vorlant_render/colorbar.hpp"
#include "vorlant_render/colormap.hpp"

using namespace vorlant_render::colormap;
using vorlant_render::colorbar::smooth_color_at_rel;
using vorlant_render::request::DiscreteColorScale;
using vorlant_render::request::ExtendMode;

namespace {

// Opaque colours with one full channel each, so a blend shows its shares directly: half A and half
// C is (128, 0, 128, 255).
constexpr Rgba A{255, 0, 0, 255};
constexpr Rgba B{0, 255, 0, 255};
constexpr Rgba C{0, 0, 255, 255};

// Without a mask or options the levels stay as given, so n levels yield n − 1 bins.
LeveledColormap make(std::vector<Rgba> colors, std::vector<double> levels, ExtendMode extend,
                     std::optional<double> mask = std::nullopt, LeveledColormapOptions options = {}) {
    return LeveledColormap::from_palette_with_options(colors, levels, extend, mask, options);
}

}  // namespace

// A bin takes palette entry floor(t × n), where t is the position of its lower level within the
// whole range and n the palette size. For {0, 1, 10} and three colours the second bin gives
// floor(0.1 × 3) = 0, so C ends up in no bin.
TEST(LeveledColormap, BinsSampleThePaletteByValuePosition) {
    // Levels [0, 10, 20] with two colours: bin 1 starts halfway, floor(0.5 × 2) = 1.
    EXPECT_EQ(make({A, B}, {0, 10, 20}, ExtendMode::Neither).colors, (std::vector<Rgba>{A, B}));
    // Uneven levels: bin 1 starts at t = 0.1 and takes A, not B.
    EXPECT_EQ(make({A, B, C}, {0, 1, 10}, ExtendMode::Neither).colors, (std::vector<Rgba>{A, A}));
    // Evenly spaced levels with one colour per bin map bin i to colour i.
    EXPECT_EQ(make({A, B, C}, {0, 1, 2, 3}, ExtendMode::Neither).colors, (std::vector<Rgba>{A, B, C}));
    // A zero, reversed or non-finite range colours every bin with entry 0.
    for (const std::vector<double>& levels :
         {std::vector<double>{5, 5, 5}, std::vector<double>{10, 5, 0}, std::vector<double>{0, 1, INFINITY}}) {
        EXPECT_EQ(make({A, B, C}, levels, ExtendMode::Neither).colors, (std::vector<Rgba>{A, A})) << levels[1];
    }
}

TEST(LeveledColormap, LookupWithExtensionAndMask) {
    struct Case {
        ExtendMode extend;
        double value;
        std::optional<Rgba> expected;
    };
    // The two ends differ without extension: a value at or above the last level keeps the last
    // bin's colour, while one below the first level gets none. NaN gets no colour even when both
    // ends are extended.
    const Case cases[] = {
        {ExtendMode::Neither, 0, A},  {ExtendMode::Neither, 9.99, A}, {ExtendMode::Neither, 10, B},  // inner level starts its bin
        {ExtendMode::Neither, 20, B}, {ExtendMode::Neither, 1e9, B},  {ExtendMode::Neither, -1, std::nullopt},
        {ExtendMode::Max, 20, B},     {ExtendMode::Max, -1, std::nullopt},
        {ExtendMode::Min, -1, A},     {ExtendMode::Both, -1, A},      {ExtendMode::Both, 25, B},
        {ExtendMode::Both, NAN, std::nullopt},
    };
    for (const Case& c : cases) {
        const LeveledColormap map = make({A, B}, {0, 10, 20}, c.extend);
        EXPECT_EQ(map.color_for_value(c.value), c.expected)
            << "extend " << int(c.extend) << " value " << c.value;
    }
    // Over and under colours are the palette's ends, not the bins'.
    const LeveledColormap both = make({A, B, C}, {0, 1, 10}, ExtendMode::Both);
    // The bins here are {A, A}, so C can only come from the over colour. The last level itself
    // already counts as over: 10 gives C, 9.5 still A.
    EXPECT_EQ(both.under_color, A);
    EXPECT_EQ(both.over_color, C);
    EXPECT_EQ(both.color_for_value(10), C);
    EXPECT_EQ(both.color_for_value(9.5), A);
    // Masked values are not drawn even with extension colours.
    const LeveledColormap masked = make({A, B}, {0, 10, 20}, ExtendMode::Both, 5.0);
    // The mask bound is exclusive: 4.9 is hidden although it falls in the first bin, and 5 is
    // drawn.
    EXPECT_EQ(masked.color_for_value(4.9), std::nullopt);
    EXPECT_EQ(masked.color_for_value(-30), std::nullopt);
    EXPECT_EQ(masked.color_for_value(5), A);
    // An empty map draws nothing.
    EXPECT_EQ(make({}, {0, 10}, ExtendMode::Both).color_for_value(5), std::nullopt);
    // One level makes no bin, and then no under colour is set either, though the mask is still
    // stored. The value 3 passes the mask of 1, so it is the lack of bins that leaves it without a
    // colour.
    const LeveledColormap one_level = make({A}, {3}, ExtendMode::Both, 1.0);
    EXPECT_TRUE(one_level.colors.empty());
    EXPECT_EQ(one_level.under_color, std::nullopt);
    EXPECT_EQ(one_level.mask_below, 1.0);
    EXPECT_EQ(one_level.color_for_value(3), std::nullopt);
}

TEST(LeveledColormap, DensifyingLevels) {
    struct Case {
        std::vector<double> levels;
        std::size_t density;
        std::size_t min_levels;
        std::vector<double> expected;
    };
    // The first level is kept, then each rising pair adds its inner points and its upper end. In
    // the first row 0 to 10 adds 5 and 10, 10 to 5 adds nothing, and 5 to 20 in steps of 7.5 adds
    // 12.5 and 20. Four levels meet a minimum of 4, so the bound is inclusive.
    const Case cases[] = {
        {{0, 10, 5, 20}, 2, 4, {0, 5, 10, 12.5, 20}},  // a falling pair is dropped, the next starts from it
        {{0, 10, 20}, 1, 0, {0, 10, 20}},
        {{0, 10, 20}, 2, 4, {0, 10, 20}},  // too few levels
        {{7}, 4, 0, {7}},
        {{0, 0, 4}, 2, 0, {0, 2, 4}},
        {{0, NAN, 4}, 2, 0, {0}},  // no step through a NaN is finite
    };
    for (const Case& c : cases) {
        EXPECT_EQ(densify_levels_with_density(c.levels, c.density, c.min_levels), c.expected);
    }
    // fill_density 16 from five levels on: four levels stay, five become 65.
    LeveledColormapOptions smooth;
    smooth.fill_density = 16;
    smooth.fill_density_min_levels = 5;
    EXPECT_EQ(make({A, B}, {0, 1, 2, 3}, ExtendMode::Neither, {}, smooth).levels.size(), 4u);
    // Four gaps of 16 steps plus the first level make 65 levels and 64 bins. The bar colours are
    // sampled at the original levels: positions 0, 0.25, 0.5 and 0.75 times two colours floor to
    // entries 0, 0, 1 and 1.
    const LeveledColormap dense = make({A, B}, {0, 1, 2, 3, 4}, ExtendMode::Neither, {}, smooth);
    EXPECT_EQ(dense.levels.size(), 65u);
    EXPECT_EQ(dense.colors.size(), 64u);
    EXPECT_EQ(dense.bar_levels, (std::vector<double>{0, 1, 2, 3, 4}));  // the bar keeps the scale's levels
    EXPECT_EQ(dense.bar_colors, (std::vector<Rgba>{A, A, B, B}));
}

TEST(LeveledColormap, PaletteDensity) {
    LeveledColormapOptions options;
    options.palette_density = 16;
    // One colour is not interpolated.
    EXPECT_EQ(make({A}, {0, 1, 2}, ExtendMode::Both, {}, options).colors, (std::vector<Rgba>{A, A}));
    // Two translucent colours become 17 opaque ones: 16 bins sample entries
    // 0, 1, …, 15 and the over colour is entry 16.
    const Rgba ta{100, 0, 0, 10};
    const Rgba tb{0, 0, 100, 20};
    std::vector<double> levels;
    for (int i = 0; i <= 16; ++i) levels.push_back(i);
    // Bin 8 starts at 8/16, and floor(0.5 × 17) = 8 is the entry halfway between the two colours.
    // The under and over colours come from the densified palette too, so they also lose their
    // alpha of 10 and 20.
    const LeveledColormap map = make({ta, tb}, levels, ExtendMode::Both, {}, options);
    ASSERT_EQ(map.colors.size(), 16u);
    EXPECT_EQ(map.colors.front(), (Rgba{100, 0, 0, 255}));
    EXPECT_EQ(map.colors[8], (Rgba{50, 0, 50, 255}));
    EXPECT_EQ(map.over_color, (Rgba{0, 0, 100, 255}));
    EXPECT_EQ(map.under_color, (Rgba{100, 0, 0, 255}));
}

TEST(DensifyDiscreteScale, RefinesLevelsAndColours) {
    const DiscreteColorScale scale{{0, 10, 20}, {A, C}, ExtendMode::Max, 2.0};
    EXPECT_EQ(densify_discrete_scale(scale, 1, 2), scale);
    // Two gaps of 4 steps give 9 levels. The colours are refined separately, with 8 steps between
    // neighbours, so entry 4 is the midpoint and 127.5 rounds up to 128.
    const DiscreteColorScale dense = densify_discrete_scale(scale, 4, 2);
    EXPECT_EQ(dense.levels, (std::vector<double>{0, 2.5, 5, 7.5, 10, 12.5, 15, 17.5, 20}));
    ASSERT_EQ(dense.colors.size(), 9u);  // 8 × 2 − 7, whatever the density
    EXPECT_EQ(dense.colors.front(), A);
    EXPECT_EQ(dense.colors[4], (Rgba{128, 0, 128, 255}));
    EXPECT_EQ(dense.colors.back(), C);
    EXPECT_EQ(dense.extend, ExtendMode::Max);
    EXPECT_EQ(dense.mask_below, 2.0);
    // A single colour has no neighbour to blend with and stays alone, even though the two levels
    // reach the minimum for densifying.
    const DiscreteColorScale single{{0, 10}, {B}, ExtendMode::Neither, std::nullopt};
    EXPECT_EQ(densify_discrete_scale(single, 3, 2).colors, std::vector<Rgba>{B});
}

TEST(SmoothColorbar, GradientBetweenLevelColours) {
    const double levels[] = {0, 10, 20};
    const Rgba colors[] = {{0, 0, 0, 0}, {200, 100, 50, 255}, {255, 255, 255, 255}};
    struct Case {
        double rel;
        Rgba expected;
    };
    // Here the colours sit on the levels, not between them, and alpha is blended as well. At 0.75,
    // halfway from 10 to 20, the channels 227.5, 177.5 and 152.5 round up. Positions outside 0 to
    // 1 take the nearest end, and NaN takes the first colour.
    const Case cases[] = {
        {-0.5, colors[0]}, {2, colors[2]},    {0.25, {100, 50, 25, 128}},  // halfway to colour 1: 127.5 rounds up
        {0.5, colors[1]},  {0.75, {228, 178, 153, 255}},  {NAN, colors[0]},
    };
    for (const Case& c : cases) EXPECT_EQ(smooth_color_at_rel(levels, colors, c.rel), c.expected) << c.rel;
    const Rgba none{0, 0, 0, 0};
    // A range of zero or infinite width gives no position to blend at, so the result is fully
    // transparent rather than an end colour.
    const double flat[] = {5, 5};
    EXPECT_EQ(smooth_color_at_rel(flat, colors, 0.5), none);
    const double open[] = {0, INFINITY};
    EXPECT_EQ(smooth_color_at_rel(open, colors, 0.5), none);
    EXPECT_EQ(smooth_color_at_rel(levels, {}, 0.5), none);
    EXPECT_EQ(smooth_color_at_rel(levels, std::span(colors + 1, 1), 0.9), colors[1]);
}

TEST(BlankFillColormap, TransparentTwoLevelMap) {
    const LeveledColormap& blank = BLANK_FILL_COLORMAP();
    // Both calls must return the same object, not equal copies.
    EXPECT_EQ(&blank, &BLANK_FILL_COLORMAP());
    EXPECT_EQ(blank.levels, (std::vector<double>{0, 1}));
    EXPECT_EQ(blank.bar_levels, (std::vector<double>{0, 1}));
    // The one bin has a colour with alpha 0, which is different from having no colour, as with the
    // unset under and over colours below.
    EXPECT_EQ(blank.colors, (std::vector<Rgba>{{0, 0, 0, 0}}));
    EXPECT_EQ(blank.bar_colors, (std::vector<Rgba>{{0, 0, 0, 0}}));
    EXPECT_EQ(blank.under_color, std::nullopt);
    EXPECT_EQ(blank.over_color, std::nullopt);
    EXPECT_EQ(blank.mask_below, std::nullopt);
}
