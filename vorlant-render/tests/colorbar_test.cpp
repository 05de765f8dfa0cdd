#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "vorlant_render/chrome.hpp"
#include "vorlant_render/colorbar.hpp"
#include "vorlant_render/colormap.hpp"
#include "vorlant_render/text.hpp"

using namespace vorlant_render;
using namespace vorlant_render::render;
using color::Rgba;
using presentation::ProductVisualMode;
using presentation::RenderPresentation;
using presentation::StaticPlotStyle;

namespace {

constexpr Rgba kWhite{255, 255, 255, 255};
constexpr Rgba kA{200, 40, 40, 255};
constexpr Rgba kB{40, 40, 200, 255};
constexpr Rgba kOutline{1, 2, 3, 255};
constexpr Rgba kTick{4, 5, 6, 255};
constexpr Rgba kSeparator{0, 0, 0, 128};

RenderOpts bar_plan(std::vector<double> levels, std::vector<Rgba> colors, bool vertical) {
    RenderOpts plan;
    plan.presentation = RenderPresentation::for_mode_with_style(ProductVisualMode::FilledMeteorology,
                                                                StaticPlotStyle::Default);
    plan.presentation.vertical_colorbar = vertical;
    plan.presentation.colorbar_outline_color = kOutline;
    plan.presentation.tick_color = kTick;
    plan.presentation.colorbar_separator_color = kSeparator;
    plan.presentation.tick_label_color = {0, 0, 0, 255};
    plan.colormap.levels = std::move(levels);
    plan.colormap.colors = std::move(colors);
    plan.colorbar = true;
    return plan;
}

RenderLayout box(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
    RenderLayout l;
    l.colorbar_x = x;
    l.colorbar_y = y;
    l.colorbar_width = w;
    l.colorbar_height = h;
    l.text_step = 4;
    l.tick_label_band = 30;
    return l;
}

Rgba over(Rgba top, Rgba under) {
    const double t = top.a / 255.0;
    const auto mix = [t](int s, int d) { return static_cast<std::uint8_t>(std::lround(t * s + (1 - t) * d)); };
    return {mix(top.r, under.r), mix(top.g, under.g), mix(top.b, under.b), 255};
}

std::vector<double> range(double first, double last, double step) {
    std::vector<double> v;
    for (double x = first; x <= last + 1e-9; x += step) v.push_back(x);
    return v;
}

}  // namespace

TEST(ColorbarTicks, StepsAndTheAutomaticChoice) {
    struct Case {
        double first, last;
        std::optional<double> step;
        std::vector<double> ticks;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<double> by_two = range(-12, 12, 2);  // raw 2.4, base 1, r 2.4: step 2
    const Case cases[] = {
        {0, 100, std::nullopt, range(0, 100, 10)},      // raw 10, base 10, r 1: step 10
        {0, 8000, std::nullopt, range(0, 8000, 1000)},  // raw 800, base 100, r 8: step 1000
        {-12, 12, 4.0, range(-12, 12, 4)},
        {-12, 12.03, 4.0, range(-12, 12, 4)},  // 12 within 0.01 steps, 16 not
        {3, 47, std::nullopt, range(5, 45, 5)},  // raw 4.4: step 5 from 5·ceil(3/5)
        // Steps that would never end or flood the bar fall back at once.
        {-12, 12, 0.0, by_two},
        {-12, 12, -4.0, by_two},
        {-12, 12, nan, by_two},
        {-12, 12, 1e-300, by_two},
        {-12, 12, inf, by_two},
        {0, 1000, 1.0, range(0, 1000, 100)},  // 1001 ticks: too many
        {0, 999, 1.0, range(0, 999, 1)},      // exactly 1000: kept
        // Nothing to mark.
        {5, 5, std::nullopt, {}},
        {5, 4, 1.0, {}},
        {nan, 4, 1.0, {}},
    };
    const auto start = std::chrono::steady_clock::now();
    for (const Case& c : cases) {
        const auto ticks = colorbar_ticks(c.first, c.last, c.step);
        ASSERT_EQ(ticks.size(), c.ticks.size()) << c.first << ".." << c.last << " by " << c.step.value_or(-1);
        for (std::size_t i = 0; i < ticks.size(); ++i) EXPECT_NEAR(ticks[i], c.ticks[i], 1e-9) << i;
    }
    // A step below the spacing of doubles near the first level ends after
    // one tick instead of looping on the same value.
    EXPECT_EQ(colorbar_ticks(1e17, 1e17 + 16, 1.0).size(), 1u);
    EXPECT_LE(colorbar_ticks(-inf, 0, 1.0).size(), kMaxColorbarTicks);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(Colorbar, HorizontalBinsSeparatorsOutlineAndMarks) {
    // Levels 0, 50, 100: the bin flips where the column centre reaches 50.
    const RenderOpts plan = bar_plan({0, 50, 100}, {kA, kB}, false);
    const RenderLayout l = box(10, 40, 100, 12);
    RgbaImage c(130, 60, kWhite);
    draw_colorbar(c, l, plan, std::nullopt);
    EXPECT_EQ(c.pixel(59, 45), kA);  // (49 + 0.5) / 100 < 0.5
    EXPECT_EQ(c.pixel(61, 45), kB);
    // The separator sits at 10 + round(0.5 · 100) and spares the outline.
    EXPECT_EQ(c.pixel(60, 45), over(kSeparator, kB));
    EXPECT_EQ(c.pixel(60, 41), over(kSeparator, kB));
    EXPECT_EQ(c.pixel(60, 50), over(kSeparator, kB));
    for (const auto& [x, y] : {std::pair{10u, 40u}, std::pair{109u, 51u}, std::pair{60u, 40u}, std::pair{60u, 51u},
                              std::pair{10u, 46u}, std::pair{109u, 46u}}) {
        EXPECT_EQ(c.pixel(x, y), kOutline) << x << "," << y;
    }
    EXPECT_EQ(c.pixel(110, 46), kWhite);
    // Tick marks every 10 (automatic step), three rows above the bar.
    for (std::uint32_t x = 10; x <= 110; x += 10) {
        for (std::uint32_t y = 37; y < 40; ++y) EXPECT_EQ(c.pixel(x, y), kTick) << x << "," << y;
        EXPECT_NE(c.pixel(x, 36), kTick);
    }
    EXPECT_NE(c.pixel(15, 38), kTick);
}

TEST(Colorbar, VerticalBarHasItsHighestValuesOnTop) {
    const RenderOpts plan = bar_plan({0, 50, 100}, {kA, kB}, true);
    const RenderLayout l = box(10, 10, 12, 100);
    RgbaImage c(80, 130, kWhite);
    draw_colorbar(c, l, plan, std::nullopt);
    EXPECT_EQ(c.pixel(15, 30), kB);
    EXPECT_EQ(c.pixel(15, 90), kA);
    EXPECT_EQ(c.pixel(15, 60), over(kSeparator, kA));  // row 10 + round(0.5 · 100)
    EXPECT_EQ(c.pixel(10, 60), kOutline);
    // Marks: four pixels right of the bar on each tick row (rel 1 on top).
    for (std::uint32_t x = 22; x < 26; ++x) {
        EXPECT_EQ(c.pixel(x, 10), kTick);
        EXPECT_EQ(c.pixel(x, 110), kTick);  // rel 0: one below the bar
    }
    EXPECT_NE(c.pixel(26, 10), kTick);
}

TEST(Colorbar, TwoLevelsContinuousAndDegenerateBars) {
    {
        // Two levels: one bin, no separator.
        const RenderOpts plan = bar_plan({0, 1}, {kA}, false);
        RgbaImage c(130, 40, kWhite);
        draw_colorbar(c, box(10, 20, 100, 12), plan, std::nullopt);
        for (std::uint32_t x = 11; x < 109; ++x) EXPECT_EQ(c.pixel(x, 25), kA) << x;
    }
    {
        // Continuous: the fill's colour of each column's value, no
        // separators (before, a gradient between the bins' colours that the
        // fill never drew: kA and kB mixed half way at 25).
        RenderOpts plan = bar_plan({0, 50, 100}, {kA, kB, kA}, false);
        plan.continuous_colorbar = true;
        RgbaImage c(130, 40, kWhite);
        draw_colorbar(c, box(10, 20, 100, 12), plan, std::nullopt);
        for (std::uint32_t x = 11; x < 109; ++x) EXPECT_EQ(c.pixel(x, 25), x < 60 ? kA : kB) << x;
    }
    {
        // Equal first and last levels: transparent bins (the canvas shows
        // through them), the outline, no ticks or labels.
        const RenderOpts plan = bar_plan({5, 5}, {kA}, false);
        RgbaImage c(130, 40, kWhite);
        draw_colorbar(c, box(10, 20, 100, 12), plan, std::nullopt);
        EXPECT_EQ(c.pixel(50, 25), kWhite);
        EXPECT_EQ(c.pixel(50, 20), kOutline);
        EXPECT_NE(c.pixel(10, 18), kTick);
        EXPECT_TRUE(colorbar_tick_labels(130, 40, box(10, 20, 100, 12), plan, std::nullopt).empty());
    }
    {
        // No bar asked for, or fewer than two levels: nothing at all.
        RenderOpts plan = bar_plan({0, 50, 100}, {kA, kB}, false);
        plan.colorbar = false;
        RgbaImage c(130, 40, kWhite);
        draw_colorbar(c, box(10, 20, 100, 12), plan, std::nullopt);
        const RenderOpts single = bar_plan({3}, {kA}, false);
        draw_colorbar(c, box(10, 20, 100, 12), single, std::nullopt);
        EXPECT_EQ(c, RgbaImage(130, 40, kWhite));
    }
    {
        // The bar levels win over the fill set when there are enough of them:
        // they set the bar's range and its lines; its colours are the fill's
        // (values above the fill's last level take its top colour, never the
        // bar colours, which the fill does not draw). Transparent chrome
        // colours fall back to greys.
        RenderOpts plan = bar_plan({0, 1}, {kA}, false);
        plan.colormap.bar_levels = {0, 50, 100};
        plan.colormap.bar_colors = {kB, kB};
        plan.presentation.colorbar_outline_color = {0, 0, 0, 0};
        plan.presentation.colorbar_separator_color = {0, 0, 0, 0};
        RgbaImage c(130, 40, kWhite);
        draw_colorbar(c, box(10, 20, 100, 12), plan, std::nullopt);
        EXPECT_EQ(c.pixel(30, 25), kA);
        EXPECT_EQ(c.pixel(60, 25), over(Rgba{36, 40, 48, 190}, kA));
        EXPECT_EQ(c.pixel(30, 20), (Rgba{90, 96, 108, 255}));
    }
}

// The bar shows what the fill draws: a scale densified for a smooth fill
// reads back through a bar of its own (coarser) bins, on bars of bins and
// continuous ones alike. Before, each bar bin took the palette's colour at
// the bin's lower level while the fill drew the densified colours.
TEST(Colorbar, EveryColumnShowsTheFillsColourOfItsValue) {
    colormap::LeveledColormapOptions smooth;
    smooth.fill_density = 4;
    smooth.fill_density_min_levels = 2;
    smooth.palette_density = 4;
    const Rgba colors[] = {kA, kB};
    const double levels[] = {0, 50, 100};
    for (const bool continuous : {false, true}) {
        RenderOpts plan = bar_plan({}, {}, false);
        plan.colormap = colormap::LeveledColormap::from_palette_with_options(colors, levels,
                                                                            request::ExtendMode::Neither, 5.0, smooth);
        plan.continuous_colorbar = continuous;
        RgbaImage c(130, 40, kWhite);
        draw_colorbar(c, box(10, 20, 100, 12), plan, std::nullopt);
        for (std::uint32_t x = 11; x < 109; ++x) {
            if (!continuous && x == 60) continue;  // the line at 50
            const double value = (x - 10 + 0.5);   // 100 columns over 0 to 100
            // Below the mask too: the bar shows the scale, the map leaves
            // such values out.
            EXPECT_EQ(c.pixel(x, 25), plan.colormap.scale_color(value)) << x << " " << continuous;
        }
        // 30 is in the fill bin from 25, coloured a quarter of the way from
        // kA to kB (the palette of 5 has (120, 40, 120) in the middle), not
        // the bar bin's kA.
        EXPECT_EQ(c.pixel(40, 25), (Rgba{160, 40, 80, 255}));
    }
}

// A translucent colour shows over what lies under the bar, as the map
// shows it over its background, not as a hole in the image.
TEST(Colorbar, TranslucentColoursShowOverTheCanvas) {
    const Rgba shade{0, 0, 0, 96};
    const RenderOpts plan = bar_plan({0, 100}, {shade}, false);
    RgbaImage c(130, 40, kWhite);
    draw_colorbar(c, box(10, 20, 100, 12), plan, std::nullopt);
    EXPECT_EQ(c.pixel(50, 25), over(shade, kWhite));
}

TEST(Colorbar, BoxPartlyOutsideTheCanvas) {
    const RenderOpts plan = bar_plan({0, 50, 100}, {kA, kB}, false);
    RgbaImage c(100, 60, kWhite);
    draw_colorbar(c, box(50, 50, 100, 20), plan, std::nullopt);
    // The outline closes at the canvas edge.
    EXPECT_EQ(c.pixel(99, 55), kOutline);
    EXPECT_EQ(c.pixel(70, 59), kOutline);
    EXPECT_EQ(c.pixel(70, 50), kOutline);
    EXPECT_EQ(c.pixel(70, 55), kA);
    EXPECT_EQ(c.pixel(49, 55), kWhite);
    for (const ColorbarLabel& l : colorbar_tick_labels(100, 60, box(50, 50, 100, 20), plan, std::nullopt)) {
        EXPECT_GE(l.x, 50);
        EXPECT_LE(l.x + text::measure_text(l.text, 4, false, 1.0f), 100);
    }
    // A box entirely off the canvas draws nothing.
    RgbaImage d(40, 40, kWhite);
    draw_colorbar(d, box(50, 50, 100, 20), plan, std::nullopt);
    EXPECT_EQ(d, RgbaImage(40, 40, kWhite));
}

TEST(Colorbar, UnusableTickStepsDrawTheAutomaticBar) {
    RenderOpts plan = bar_plan(range(-12, 12, 1), std::vector<Rgba>(24, kA), false);
    RgbaImage expected(400, 80, kWhite);
    draw_colorbar(expected, box(20, 50, 360, 12), plan, std::nullopt);
    for (const double step : {0.0, -4.0, std::nan(""), 1e-300}) {
        plan.tick_step = step;
        RgbaImage c(400, 80, kWhite);
        draw_colorbar(c, box(20, 50, 360, 12), plan, std::nullopt);
        EXPECT_EQ(c, expected) << step;
    }
}

TEST(ColorbarLabels, VerticalThinningKeepsALineAndTwoStepsApart) {
    ASSERT_EQ(text::line_height(4, false, 1.0f), 24u);
    // A 300-row bar from y = 100 over 0..300: a tick t centres at 400 − t and
    // its label starts 12 rows higher, clamped to rows 100..376. Accepted
    // labels must be more than 24 + 2·4 = 32 rows apart.
    struct Case {
        double step;
        std::vector<std::int64_t> rows;
    };
    const Case cases[] = {
        // Spaced 33: each is kept; the last (clamped to 376) is 21 below.
        {33, {100, 157, 190, 223, 256, 289, 322, 355}},
        // Spaced 32: every second one goes.
        {32, {100, 164, 228, 292, 356}},
    };
    for (const Case& c : cases) {
        RenderOpts plan = bar_plan({0, 300}, {kA}, true);
        plan.tick_step = c.step;
        const auto labels = colorbar_tick_labels(200, 500, box(10, 100, 12, 300), plan, std::nullopt);
        std::vector<std::int64_t> rows;
        for (const auto& l : labels) {
            rows.push_back(l.y);
            EXPECT_EQ(l.x, 10 + 12 + 24);
        }
        EXPECT_EQ(rows, c.rows) << c.step;
    }
}

TEST(ColorbarLabels, HorizontalThinningAndRoom) {
    const auto w = [](std::string_view t) { return std::int64_t{text::measure_text(t, 4, false, 1.0f)}; };
    // Ticks 0 and 10 at the two ends of a bar from x = 0: "10" is clamped to
    // end at the bar's end and is kept only more than 6·4 columns after "0".
    const std::int64_t tight = w("0") + w("10") + 24;
    for (const std::int64_t width : {tight, tight + 1}) {
        RenderOpts plan = bar_plan({0, 10}, {kA}, false);
        plan.tick_step = 10;
        const auto labels = colorbar_tick_labels(400, 200, box(0, 100, static_cast<std::uint32_t>(width), 12), plan,
                                                 std::nullopt);
        ASSERT_FALSE(labels.empty());
        EXPECT_EQ(labels[0], (ColorbarLabel{0, 70, "0"}));
        if (width == tight) {
            EXPECT_EQ(labels.size(), 1u);
        } else {
            ASSERT_EQ(labels.size(), 2u);
            EXPECT_EQ(labels[1], (ColorbarLabel{width - w("10"), 70, "10"}));
        }
    }
    // A label as wide as the bar is never drawn; one pixel more and it is.
    RenderOpts plan = bar_plan({1000, 1001}, {kA}, false);
    plan.tick_step = 2;
    const auto label_width = static_cast<std::uint32_t>(w("1000"));
    EXPECT_TRUE(colorbar_tick_labels(400, 200, box(5, 100, label_width, 12), plan, std::nullopt).empty());
    EXPECT_EQ(colorbar_tick_labels(400, 200, box(5, 100, label_width + 1, 12), plan, std::nullopt).size(), 1u);
    // Labels sit tick_label_band above the bar, never above the canvas.
    const auto top = colorbar_tick_labels(400, 200, box(5, 10, label_width + 1, 12), plan, std::nullopt);
    ASSERT_EQ(top.size(), 1u);
    EXPECT_EQ(top[0].y, 0);
}

TEST(Colorbar, FollowsTheDomainFrame) {
    // The page of the clean-atlas example, with a domain frame 800 pixels
    // wide starting 30 columns into the map frame: the bar is inset by
    // min(800 / 4, 122 − 18) = 104 from the frame's left edge and sits
    // below the frame's bottom row.
    RenderLayout l = box(122, 828, 856, 12);
    l.map_x = 18;
    l.map_y = 64;
    l.map_width = 1064;
    l.map_height = 750;
    RenderOpts plan = bar_plan({0, 50, 100}, {kA, kB}, false);
    plan.domain_frame = request::DomainFrame{.inset_px = 0, .color = {}, .width = 1, .clip = false,
                                             .colorbar_follows = true, .chrome_follows = false};
    struct Case {
        LocalRect rect;
        std::uint32_t x, y, w;
    };
    const Case cases[] = {
        {{30, 830, 0, 600}, 18 + 30 + 104, 64 + 600 + 30 + 8, 800 - 208},
        {{30, 230, 0, 600}, 18 + 30 + 50, 702, 100},       // a quarter of 200
        {{30, 830, 0, 749}, 18 + 30 + 104, 828, 800 - 208},  // never lower than before
    };
    for (const Case& c : cases) {
        RgbaImage canvas(1100, 850, kWhite);
        draw_colorbar(canvas, l, plan, c.rect);
        EXPECT_EQ(canvas.pixel(c.x, c.y + 5), kOutline) << c.x;
        EXPECT_EQ(canvas.pixel(c.x + c.w - 1, c.y + 5), kOutline) << c.x;
        EXPECT_EQ(canvas.pixel(c.x + 5, c.y), kOutline) << c.x;
        EXPECT_NE(canvas.pixel(c.x - 1, c.y + 5), kOutline);
        EXPECT_EQ(canvas.pixel(c.x + c.w, c.y + 5), kWhite);
    }
    // Without the flag the layout's box stays.
    plan.domain_frame->colorbar_follows = false;
    RgbaImage canvas(1100, 850, kWhite);
    draw_colorbar(canvas, l, plan, LocalRect{30, 830, 0, 600});
    EXPECT_EQ(canvas.pixel(122, 833), kOutline);
}
