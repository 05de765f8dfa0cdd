#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <stdexcept>
#include <optional>
#include <string>
#include <vector>

#include "vorlant_render/chrome.hpp"
#include "vorlant_render/layout.hpp"
#include "vorlant_render/text.hpp"
#include "vorlant_render/text_notes.hpp"

using namespace vorlant_render;
using namespace vorlant_render::render;
using presentation::ProductVisualMode;
using presentation::RenderPresentation;
using presentation::StaticPlotStyle;
using color::Rgba;

namespace {

const ChromeScale kDefaultScale = ChromeScale::Auto{1200, 900, 1.0f, 3.0f};

RenderPresentation atlas() {
    return RenderPresentation::for_mode_with_style(ProductVisualMode::FilledMeteorology, StaticPlotStyle::CleanAtlas);
}

// Columns and rows of the pixels that differ from `background`.
struct Ink {
    std::int64_t x0 = std::numeric_limits<std::int64_t>::max(), x1 = -1;
    std::int64_t y0 = std::numeric_limits<std::int64_t>::max(), y1 = -1;
    [[nodiscard]] bool any() const { return x1 >= 0; }
};

Ink ink(const RgbaImage& c, Rgba background, std::uint32_t row0 = 0,
        std::uint32_t row1 = std::numeric_limits<std::uint32_t>::max(), std::uint32_t col0 = 0,
        std::uint32_t col1 = std::numeric_limits<std::uint32_t>::max()) {
    Ink k;
    for (std::uint32_t y = row0; y < std::min(row1, c.height()); ++y) {
        for (std::uint32_t x = col0; x < std::min(col1, c.width()); ++x) {
            if (c.pixel(x, y) == background) continue;
            k.x0 = std::min<std::int64_t>(k.x0, x);
            k.x1 = std::max<std::int64_t>(k.x1, x);
            k.y0 = std::min<std::int64_t>(k.y0, y);
            k.y1 = std::max<std::int64_t>(k.y1, y);
        }
    }
    return k;
}

// A plan with chrome only: no colour bar, no border, white canvas.
RenderOpts chrome_plan(StaticPlotStyle style) {
    RenderOpts plan;
    plan.presentation = RenderPresentation::for_mode_with_style(ProductVisualMode::FilledMeteorology, style);
    plan.presentation.frame_border = false;
    plan.colorbar = false;
    plan.width = 1100;
    plan.height = 850;
    return plan;
}

constexpr Rgba kWhite{255, 255, 255, 255};

}  // namespace

TEST(Layout, CleanAtlasPageWithTitleAndBarBelow) {
    // By hand: s = sqrt(1100·850 / (1200·900)) = 0.93 → 1.0; text_step 4;
    // line heights 27 (bold) and 24 (regular); header max(5 + 27 + 3 + 24 +
    // 5, 44) = 64; band max(12, 24 + 6) = 30; bottom max(36, 12 + 10 + 30) =
    // 52, so that the tick labels (rows 798 to 821) end above the bar and
    // start below the map (rows 64 to 797); bar x 18 + 104, width 1064 − 208,
    // y max(850 − 10 − 12, 64 + 734).
    const RenderLayout l = compute_layout(1100, 850, true, true, atlas(), kDefaultScale);
    EXPECT_EQ(l, (RenderLayout{18, 64, 1064, 734, 122, 828, 856, 12, 5, 35, 4, 30}));

    // Without any title text the header is gone.
    const RenderLayout bare = compute_layout(1100, 850, true, false, atlas(), kDefaultScale);
    EXPECT_EQ(bare.map_y, 0u);
    EXPECT_EQ(bare.map_height, 798u);
    EXPECT_EQ(bare.title_y, 0u);
    EXPECT_EQ(bare.subtitle_y, 0u);

    // The aspect ratio the products size their extents with.
    const vorlant_base::MapEnvironment env{{"VORLANT_PLOT_STYLE", "clean_atlas"}};
    EXPECT_DOUBLE_EQ(map_frame_aspect_ratio_for_mode_with_chrome_scale(ProductVisualMode::FilledMeteorology, 1100, 850,
                                                                       true, true, kDefaultScale, env),
                     1064.0 / 734.0);
}

TEST(Layout, DomainFrameShortensTheMapAboveTheBarLabels) {
    // limit = 828 − 30 − 6·4 = 774; the map's last row 797 moves up by 23.
    RenderLayout l = compute_layout(1100, 850, true, true, atlas(), kDefaultScale);
    shorten_map_for_domain_frame(l);
    EXPECT_EQ(l.map_height, 711u);
    const vorlant_base::MapEnvironment env{{"VORLANT_PLOT_STYLE", "clean_atlas"}};
    EXPECT_DOUBLE_EQ(map_frame_aspect_ratio_for_mode_with_domain_frame_and_chrome_scale(
                         ProductVisualMode::FilledMeteorology, 1100, 850, true, true, true, kDefaultScale, env),
                     1064.0 / 711.0);
    // Without a colour bar there is nothing to make room for.
    EXPECT_DOUBLE_EQ(map_frame_aspect_ratio_for_mode_with_domain_frame_and_chrome_scale(
                         ProductVisualMode::FilledMeteorology, 1100, 850, false, true, true, kDefaultScale, env),
                     map_frame_aspect_ratio_for_mode_with_chrome_scale(ProductVisualMode::FilledMeteorology, 1100, 850,
                                                                       false, true, kDefaultScale, env));
}

TEST(Layout, ChromeScaleIsClamped) {
    struct Case {
        ChromeScale scale;
        float resolved;
        std::uint32_t text_step;
    };
    const Case cases[] = {
        {ChromeScale::Fixed{0.3f}, 0.5f, 3},
        {ChromeScale::Fixed{9.0f}, 4.0f, 12},
        {ChromeScale::Fixed{1.0f}, 1.0f, 4},
        {ChromeScale::Fixed{std::numeric_limits<float>::quiet_NaN()}, 1.0f, 4},
        // sqrt(2200·1700 / (1200·900)) = 1.8609; ceil(5.58) + 1
        {ChromeScale::Auto{1200, 900, 1.0f, 3.0f}, 1.8609f, 7},
        // A zero reference size counts as 1: sqrt(2200·1700) clamped to 2.
        {ChromeScale::Auto{0, 0, 0.5f, 2.0f}, 2.0f, 7},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(resolve_chrome_scale(c.scale, 2200, 1700), c.resolved, 1e-4);
        EXPECT_EQ(compute_layout(2200, 1700, true, true, atlas(), c.scale).text_step, c.text_step);
    }
    // Out-of-range fixed scales lay out exactly like the bounds.
    EXPECT_EQ(compute_layout(1100, 850, true, true, atlas(), ChromeScale::Fixed{0.3f}),
              compute_layout(1100, 850, true, true, atlas(), ChromeScale::Fixed{0.5f}));
    EXPECT_EQ(compute_layout(1100, 850, true, true, atlas(), ChromeScale::Fixed{9.0f}),
              compute_layout(1100, 850, true, true, atlas(), ChromeScale::Fixed{4.0f}));
    // Reversed bounds are a programming error.
    EXPECT_THROW((void)resolve_chrome_scale(ChromeScale::Auto{1200, 900, 3.0f, 1.0f}, 100, 100), std::invalid_argument);
    EXPECT_THROW((void)resolve_chrome_scale(ChromeScale::Auto{1200, 900, std::nanf(""), 1.0f}, 100, 100),
                 std::invalid_argument);
}

TEST(Layout, SmallCanvasesKeepAFrameInside) {
    // A 40-row canvas cannot hold a 64-row header: the header takes 39 rows
    // and the map frame the one left.
    const RenderLayout l = compute_layout(1100, 40, true, true, atlas(), kDefaultScale);
    EXPECT_EQ(l.map_y, 39u);
    EXPECT_EQ(l.map_height, 1u);
    for (const auto& [w, h] : {std::pair{1u, 1u}, std::pair{0u, 0u}, std::pair{5u, 3u}}) {
        const RenderLayout t = compute_layout(w, h, true, true, atlas(), kDefaultScale);
        EXPECT_GE(t.map_width, 1u);
        EXPECT_GE(t.map_height, 1u);
        EXPECT_LE(t.map_x, std::max(w, 1u) - 1);
        EXPECT_LE(t.colorbar_x, std::max(w, 1u) - 1);
    }
}

TEST(Layout, VerticalBarBesideTheMap) {
    // Operational pages (side 20, header 52, bottom 8, thickness 16, gap 8,
    // inset 54) put the bar on the right: the frame loses 54 + 8 + 16 columns.
    const auto ops = RenderPresentation::for_mode_with_style(ProductVisualMode::FilledMeteorology,
                                                             StaticPlotStyle::Operational);
    ASSERT_TRUE(ops.vertical_colorbar);
    const RenderLayout l = compute_layout(1100, 850, true, true, ops, kDefaultScale);
    EXPECT_EQ(l.map_x, 20u);
    EXPECT_EQ(l.map_y, 64u);
    EXPECT_EQ(l.map_width, 1100u - 40 - 78);
    EXPECT_EQ(l.map_height, 850u - 64 - 8);
    EXPECT_EQ(l.colorbar_x, 20u + 982 + 8);
    EXPECT_EQ(l.colorbar_y, l.map_y);
    EXPECT_EQ(l.colorbar_width, 16u);
    EXPECT_EQ(l.colorbar_height, l.map_height);
    // Without a bar the frame takes the full width and the box is empty.
    const RenderLayout none = compute_layout(1100, 850, false, true, ops, kDefaultScale);
    EXPECT_EQ(none.map_width, 1060u);
    EXPECT_EQ(none.colorbar_width + none.colorbar_height + none.colorbar_x + none.colorbar_y, 0u);
}

TEST(Layout, DomainFrameRectangle) {
    request::DomainFrame f;
    f.inset_px = 10;
    EXPECT_EQ(domain_frame_rect(f, 100, 60), (LocalRect{10, 89, 10, 49}));
    // 2·10 is not below 21 − 1: no inner pixels.
    EXPECT_FALSE(domain_frame_rect(f, 21, 60));
    EXPECT_TRUE(domain_frame_rect(f, 22, 60));
    f.inset_px = -1;
    EXPECT_FALSE(domain_frame_rect(f, 100, 60));
    EXPECT_FALSE(domain_frame_rect(std::nullopt, 100, 60));
}

TEST(Ellipsize, ShortensToTheLongestFittingPrefix) {
    const std::string text = "Most unstable CAPE over the southern plains";
    const auto w = [](std::string_view t) { return static_cast<std::int32_t>(text::measure_text(t, 4, true, 1.0f)); };
    EXPECT_EQ(ellipsize_text_to_width(text, w(text), 4, true), text);
    const std::int32_t room = w(text) / 2;
    const std::string s = ellipsize_text_to_width(text, room, 4, true);
    ASSERT_TRUE(s.ends_with("..."));
    EXPECT_LE(w(s), room);
    const std::string prefix = s.substr(0, s.size() - 3);
    ASSERT_TRUE(text.starts_with(prefix));
    // One more character would not have fitted.
    EXPECT_GT(w(text.substr(0, prefix.size() + 1) + "..."), room);

    // No room even for "...": "..." alone.
    EXPECT_EQ(ellipsize_text_to_width(text, w("..."), 4, true), "...");
    EXPECT_EQ(ellipsize_text_to_width(text, 1, 4, true), "...");
    EXPECT_EQ(ellipsize_text_to_width(text, -5, 4, true), "...");
}

TEST(Ellipsize, NeverSplitsACharacter) {
    const std::string text = "Température à 2 m — région très étendue";
    for (std::int32_t room = 20; room < 200; room += 7) {
        const std::string s = ellipsize_text_to_width(text, room, 4, false);
        const std::string prefix = s.substr(0, s.size() - 3);
        ASSERT_TRUE(text.starts_with(prefix));
        // The next byte of the text starts a character.
        if (prefix.size() < text.size()) {
            EXPECT_NE(static_cast<unsigned char>(text[prefix.size()]) & 0xC0, 0x80) << room;
        }
    }
}

TEST(Chrome, TitleAndSubtitleRows) {
    RenderOpts plan = chrome_plan(StaticPlotStyle::CleanAtlas);
    plan.presentation.title_left_aligned = false;
    plan.title = "Surface CAPE";
    const RenderLayout l = compute_layout(1100, 850, false, true, plan.presentation, kDefaultScale);
    const auto rows = [&](const RgbaImage& c, std::uint32_t top, std::uint32_t lh) {
        return ink(c, kWhite, top, top + lh);
    };
    {
        // Alone and not left-aligned: centred over the frame.
        RgbaImage c(1100, 850, kWhite);
        draw_chrome_and_colorbar(c, l, plan, nullptr, std::nullopt, std::nullopt, false);
        const Ink t = rows(c, l.title_y, 27);
        ASSERT_TRUE(t.any());
        const std::int64_t centre = l.map_x + l.map_width / 2;
        EXPECT_NEAR((t.x0 + t.x1) / 2.0, centre, 3.0);
        EXPECT_LT(ink(c, kWhite).y1, std::int64_t{l.title_y} + 27);
    }
    {
        // With subtitles: title at the left edge, the joined subtitles (empty
        // ones dropped) right-aligned.
        plan.subtitle_left = "  ";
        plan.subtitle_right = "Valid 12Z";
        RgbaImage c(1100, 850, kWhite);
        draw_chrome_and_colorbar(c, l, plan, nullptr, std::nullopt, std::nullopt, false);
        const Ink t = ink(c, kWhite, l.title_y, l.subtitle_y);
        EXPECT_NEAR(t.x0, l.map_x, 3);
        const Ink s = ink(c, kWhite, l.subtitle_y + 2, l.subtitle_y + 24);
        ASSERT_TRUE(s.any());
        const std::int64_t right = l.map_x + l.map_width;
        EXPECT_LE(s.x1, right - 1);
        EXPECT_GE(s.x1, right - 3);
        const std::int64_t w = text::measure_text("Valid 12Z", l.text_step, false, 1.0f);
        EXPECT_NEAR(s.x0, right - w, 3);
    }
}

TEST(Chrome, OperationalSubtitlesShareTheRow) {
    RenderOpts plan = chrome_plan(StaticPlotStyle::Operational);
    const std::string long_text(200, 'W');
    plan.subtitle_left = long_text;
    plan.subtitle_right = long_text;
    const RenderLayout l = compute_layout(1100, 850, false, true, plan.presentation, kDefaultScale);
    RgbaImage c(1100, 850, kWhite);
    draw_chrome_and_colorbar(c, l, plan, nullptr, std::nullopt, std::nullopt, false);
    // Each side gets at most half of area − 18 steps.
    const std::int64_t half = (std::int64_t{l.map_width} - 18 * l.text_step) / 2;
    const std::int64_t left = l.map_x;
    const std::int64_t right = l.map_x + l.map_width;
    const auto middle = static_cast<std::uint32_t>(left + (right - left) / 2);
    const Ink a = ink(c, kWhite, 0, 850, 0, middle);
    const Ink b = ink(c, kWhite, 0, 850, middle);
    ASSERT_TRUE(a.any() && b.any());
    EXPECT_LE(a.x1, left + half);
    EXPECT_GE(b.x0, right - half);
    // Shortened, not dropped: each side fills most of its half.
    EXPECT_GT(a.x1, left + half - 40);
    EXPECT_LT(b.x0, right - half + 40);
}

TEST(Chrome, TheUnitsFollowTheTitle) {
    // (title, units, canvas width, title drawn; "" for no title text)
    struct Case {
        std::string title;
        std::optional<std::string> units;
        std::uint32_t width;
        std::string drawn;
    };
    const std::string long_title(60, 'W');
    const Case cases[] = {
        {"2m AGL Temperature", "°F", 1100, "2m AGL Temperature (°F)"},
        {"2m AGL Temperature", std::nullopt, 1100, "2m AGL Temperature"},
        // A title that names its units already keeps its own words.
        {"T2 (°C)", "°C", 1100, "T2 (°C)"},
        // The title gives way, the units stay.
        {long_title, "m²/s²", 600, ""},
        // Units alone, as for a blank title: nothing is added.
        {"  ", "kt", 1100, ""},
    };
    for (const StaticPlotStyle style : {StaticPlotStyle::CleanAtlas, StaticPlotStyle::Operational}) {
        for (const Case& c : cases) {
            RenderOpts plan = chrome_plan(style);
            plan.width = c.width;
            plan.title = c.title;
            plan.units_label = c.units;
            const RenderLayout l = compute_layout(c.width, 850, false, true, plan.presentation, kDefaultScale);
            RgbaImage canvas(c.width, 850, kWhite);
            std::vector<text::NotedText> texts;
            {
                text::TextNotes notes;
                draw_chrome_and_colorbar(canvas, l, plan, nullptr, std::nullopt, std::nullopt, false);
                texts = notes.texts();
            }
            const std::string what = c.title + " / " + c.units.value_or("none");
            if (c.title == long_title) {
                ASSERT_EQ(texts.size(), 1u) << what;
                EXPECT_TRUE(texts[0].text.starts_with("WWW")) << texts[0].text;
                EXPECT_TRUE(texts[0].text.ends_with("... (m²/s²)")) << texts[0].text;
                EXPECT_LE(texts[0].ink.right, std::int64_t{l.map_x} + l.map_width) << texts[0].text;
                continue;
            }
            if (c.drawn.empty()) {
                EXPECT_TRUE(std::none_of(texts.begin(), texts.end(),
                                         [](const text::NotedText& t) { return t.text.find("kt") != std::string::npos; }))
                    << what;
                continue;
            }
            ASSERT_EQ(texts.size(), 1u) << what;
            EXPECT_EQ(texts[0].text, c.drawn);
        }
    }
}

TEST(Chrome, TextFollowsTheDomainFrame) {
    RenderOpts plan = chrome_plan(StaticPlotStyle::Default);
    plan.title = "Framed";
    plan.domain_frame = request::DomainFrame{.inset_px = 200, .color = {0, 0, 0, 0}, .width = 1,
                                             .clip = true, .colorbar_follows = false, .chrome_follows = true};
    const RenderLayout l = compute_layout(1100, 850, false, true, plan.presentation, kDefaultScale);
    const auto rect = domain_frame_rect(plan.domain_frame, l.map_width, l.map_height);
    ASSERT_TRUE(rect);
    RgbaImage c(1100, 850, kWhite);
    // The default family draws the outline in the frame's own colour, here
    // transparent: only the text shows.
    draw_chrome_and_colorbar(c, l, plan, nullptr, rect, std::nullopt, false);
    // Title row = frame top − (24 + 5·4) − (27 + 2·4).
    const std::int64_t subtitle_top = std::int64_t{l.map_y} + rect->y0 - (24 + 20);
    const std::int64_t title_top = subtitle_top - (27 + 8);
    const Ink t = ink(c, kWhite);
    ASSERT_TRUE(t.any());
    EXPECT_GE(t.y0, title_top);
    EXPECT_LT(t.y1, title_top + 27);
    EXPECT_NEAR(t.x0, l.map_x + rect->x0, 3);
}

TEST(Chrome, FrameBorderIsWrittenExactly) {
    RenderOpts plan = chrome_plan(StaticPlotStyle::CleanAtlas);
    plan.presentation.frame_border = true;
    const Rgba border = plan.presentation.frame_border_color;  // translucent in this family
    ASSERT_LT(border.a, 255);
    const RenderLayout l = compute_layout(1100, 850, false, false, plan.presentation, kDefaultScale);
    RgbaImage c(1100, 850, kWhite);
    draw_chrome_and_colorbar(c, l, plan, nullptr, std::nullopt, std::nullopt, false);
    const std::uint32_t x1 = l.map_x + l.map_width - 1;
    const std::uint32_t y1 = l.map_y + l.map_height - 1;
    for (const auto& [x, y] : {std::pair{l.map_x, l.map_y}, std::pair{x1, y1}, std::pair{l.map_x + 50, y1},
                              std::pair{x1, l.map_y + 50}}) {
        EXPECT_EQ(c.pixel(x, y), border) << x << "," << y;
    }
    EXPECT_EQ(c.pixel(l.map_x + 1, l.map_y + 1), kWhite);

    // A map cut to its footprint is outlined by that cut instead, unless a
    // domain frame is drawn.
    RgbaImage masked(1100, 850, kWhite);
    draw_chrome_and_colorbar(masked, l, plan, nullptr, std::nullopt, std::nullopt, true);
    EXPECT_EQ(masked.pixel(l.map_x, l.map_y), kWhite);
    plan.domain_frame = request::DomainFrame{};
    plan.domain_frame->inset_px = -1;
    draw_chrome_and_colorbar(masked, l, plan, nullptr, std::nullopt, std::nullopt, true);
    EXPECT_EQ(masked.pixel(l.map_x, l.map_y), border);
}

TEST(Chrome, DomainFrameOutlineColourByFamily) {
    // Coverage is w/2 + 0.5 − d: a line of width w along the row border
    // y = 100 covers rows 99 and 100 by min(w/2, 1), and rows further out
    // while w/2 exceeds their distance.
    struct Case {
        StaticPlotStyle style;
        std::uint32_t width;
        std::uint32_t rows;  // rows the top edge touches
        Rgba row99;
    };
    const Case cases[] = {
        {StaticPlotStyle::Default, 3, 4, {200, 0, 0, 255}},          // its own colour and width
        {StaticPlotStyle::Operational, 3, 2, {0, 0, 0, 255}},        // 2 from width 2 up
        {StaticPlotStyle::Operational, 1, 2, {127, 127, 127, 255}},  // 1: half coverage, t = 128/255
        // (18, 24, 32) at alpha 235 over white; at half coverage alpha 118.
        {StaticPlotStyle::CleanAtlas, 1, 2, {145, 148, 152, 255}},
        {StaticPlotStyle::CleanAtlas, 4, 2, {37, 42, 49, 255}},
        {StaticPlotStyle::CleanAtlas, 6, 6, {37, 42, 49, 255}},
    };
    for (const Case& c : cases) {
        RenderOpts plan = chrome_plan(c.style);
        plan.domain_frame = request::DomainFrame{.inset_px = 20, .color = {200, 0, 0, 255}, .width = c.width,
                                                 .clip = false, .colorbar_follows = false, .chrome_follows = false};
        RenderLayout l;
        l.map_x = 40;
        l.map_y = 80;
        l.map_width = 400;
        l.map_height = 300;
        const auto rect = domain_frame_rect(plan.domain_frame, l.map_width, l.map_height);
        ASSERT_EQ(rect, (LocalRect{20, 379, 20, 279}));
        RgbaImage canvas(600, 500, kWhite);
        draw_chrome_and_colorbar(canvas, l, plan, nullptr, rect, std::nullopt, false);
        std::uint32_t touched = 0;
        for (std::uint32_t y = 90; y < 110; ++y) touched += canvas.pixel(240, y) != kWhite;
        EXPECT_EQ(touched, c.rows) << int(c.style) << " w" << c.width;
        EXPECT_EQ(canvas.pixel(240, 99), c.row99) << int(c.style) << " w" << c.width;
    }
}

TEST(Chrome, DataFrameOutlines) {
    RenderOpts plan = chrome_plan(StaticPlotStyle::Default);
    plan.presentation.data_frame = true;
    plan.presentation.data_frame_color = {255, 0, 0, 255};
    plan.presentation.data_frame_width = 1;
    RenderLayout l;
    l.map_x = 10;
    l.map_y = 20;
    l.map_width = 100;
    l.map_height = 80;
    const auto draw = [&](const PixelPositions* positions, std::optional<LocalRect> data) {
        RgbaImage c(130, 120, kWhite);
        draw_chrome_and_colorbar(c, l, plan, positions, std::nullopt, data, false);
        return c;
    };
    const auto is_red_line = [&](const RgbaImage& c, std::uint32_t x, std::uint32_t y) {
        // A one-pixel line on a pixel boundary covers the two neighbours by
        // half each (twice where two segments meet).
        const Rgba p = c.pixel(x, y);
        return p.r == 255 && p.g < 200 && p.g == p.b;
    };

    // 1. The rectangle the layers were cut to, offset by the frame origin.
    const RgbaImage a = draw(nullptr, LocalRect{5, 60, 10, 50});
    EXPECT_TRUE(is_red_line(a, 40, 30));   // top edge y = 20 + 10
    EXPECT_TRUE(is_red_line(a, 70, 50));   // right edge x = 10 + 60
    EXPECT_EQ(a.pixel(40, 45), kWhite);

    // 2. The projected grid's boundary (a 3 × 2 grid).
    plan.projected_grid = overlay::ProjectedGrid{{}, {}, 3, 2};
    const PixelPositions grid = {std::pair{10.0, 10.0}, std::pair{40.0, 10.0}, std::pair{70.0, 10.0},
                                 std::pair{10.0, 50.0}, std::pair{40.0, 50.0}, std::pair{70.0, 50.0}};
    const RgbaImage b = draw(&grid, std::nullopt);
    EXPECT_TRUE(is_red_line(b, 50, 30));  // row 0 at y = 20 + 10
    EXPECT_TRUE(is_red_line(b, 20, 50));  // column 0 at x = 10 + 10
    EXPECT_TRUE(is_red_line(b, 80, 50));  // column 2
    EXPECT_EQ(b.pixel(50, 50), kWhite);

    // A boundary point missing: the box of the points that are there.
    PixelPositions holed = grid;
    holed[5] = std::nullopt;
    holed[1] = std::pair{40.0, 5.0};
    const RgbaImage c = draw(&holed, std::nullopt);
    EXPECT_TRUE(is_red_line(c, 30, 25));  // min y 5: the walk would pass 3 rows lower here
    EXPECT_TRUE(is_red_line(c, 80, 50));  // max x 70, from point 2

    // 3. No point visible: the map frame itself.
    const PixelPositions none(6);
    const RgbaImage d = draw(&none, std::nullopt);
    EXPECT_TRUE(is_red_line(d, 50, 20));
    EXPECT_TRUE(is_red_line(d, 10, 50));

    // Only when the presentation asks for it.
    plan.presentation.data_frame = false;
    const RgbaImage e = draw(&grid, LocalRect{5, 60, 10, 50});
    EXPECT_FALSE(ink(e, kWhite).any());
}

TEST(Chrome, VisibleGridBoundsNeedFiniteBounds) {
    RgbaImage c(50, 50, kWhite);
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_FALSE(draw_visible_projected_grid_bounds(c, {0, 0, 0, 255}, 1, inf, -inf, 0, 10));
    EXPECT_FALSE(draw_visible_projected_grid_bounds(c, {0, 0, 0, 255}, 1, std::nan(""), 10, 0, 10));
    EXPECT_FALSE(ink(c, kWhite).any());
    EXPECT_TRUE(draw_visible_projected_grid_bounds(c, {0, 0, 0, 255}, 1, 5, 40, 5, 40));
    const Ink k = ink(c, kWhite);
    EXPECT_EQ(k.x0, 4);
    EXPECT_EQ(k.x1, 40);
}

namespace {

using text::PixelRect;

// Chrome around a map: every text, the colour bar with its tick marks, and
// the rectangles it must keep clear of.
struct DrawnChrome {
    std::vector<text::NotedText> texts;
    PixelRect bar;  // with the tick marks beside or above it
    PixelRect frame;
    std::optional<PixelRect> domain;  // the domain frame with the pixels its outline touches
};

struct ChromeCase {
    std::uint32_t width, height;
    StaticPlotStyle style;
    ProductVisualMode mode;
    ChromeScale scale;
    std::optional<std::int32_t> frame_inset;  // a domain frame that the bar and titles follow
    std::optional<std::string> units = std::nullopt;  // named after the title
};

DrawnChrome draw_chrome(const ChromeCase& c) {
    RenderOpts plan;
    plan.presentation = RenderPresentation::for_mode_with_style(c.mode, c.style);
    plan.width = c.width;
    plan.height = c.height;
    plan.title = "Most-unstable CAPE and 500 hPa heights over the southern plains";
    plan.subtitle_left = "HRRR 2024-06-15 00Z";
    plan.subtitle_right = "F024 valid 2024-06-16 00Z";
    plan.colorbar = true;
    plan.units_label = c.units;
    for (int v = 0; v <= 8000; v += 250) plan.colormap.levels.push_back(v);
    plan.colormap.colors.assign(plan.colormap.levels.size() - 1, Rgba{120, 140, 160, 255});
    if (c.frame_inset) {
        plan.domain_frame = request::DomainFrame{.inset_px = *c.frame_inset, .color = {0, 0, 0, 255}, .width = 3,
                                                 .clip = true, .colorbar_follows = true, .chrome_follows = true};
    }
    RenderLayout l = compute_layout(c.width, c.height, true, true, plan.presentation, c.scale);
    if (plan.domain_frame && !plan.presentation.vertical_colorbar) shorten_map_for_domain_frame(l);
    const auto rect = domain_frame_rect(plan.domain_frame, l.map_width, l.map_height);

    DrawnChrome out;
    RgbaImage canvas(c.width, c.height, kWhite);
    {
        text::TextNotes notes;
        draw_chrome_and_colorbar(canvas, l, plan, nullptr, rect, std::nullopt, false);
        out.texts = notes.texts();
    }
    out.bar = colorbar_rect(l, plan, rect);
    if (plan.presentation.vertical_colorbar) out.bar.right += 4;
    else out.bar.top -= 3;
    out.frame = {l.map_x, l.map_y, std::int64_t{l.map_x} + l.map_width, std::int64_t{l.map_y} + l.map_height};
    if (rect) {
        // A 3-pixel outline in the default family, 2 in the others, anti-aliased across the edge.
        out.domain = PixelRect{out.frame.left + rect->x0 - 3, out.frame.top + rect->y0 - 3,
                               out.frame.left + rect->x1 + 4, out.frame.top + rect->y1 + 4};
    }
    return out;
}

std::string describe(const PixelRect& r) {
    return "[" + std::to_string(r.left) + "," + std::to_string(r.right) + ")x[" + std::to_string(r.top) + "," +
           std::to_string(r.bottom) + ")";
}

}  // namespace

TEST(Chrome, NothingMeetsTheMapFrameOrOtherChrome) {
    // Before, tick labels above a bar below the map started inside the map
    // frame (label top 798, frame to 813 at 1100 × 850), and titles following
    // a domain frame were crossed by the map frame's border.
    const ChromeScale automatic = ChromeScale::Auto{1200, 900, 1.0f, 3.0f};
    const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{1100, 850}, {640, 480}, {400, 300},  {2400, 1800},
                                                             {3000, 900}, {700, 1300}, {380, 290}};
    const StaticPlotStyle styles[] = {StaticPlotStyle::Default, StaticPlotStyle::CleanAtlas,
                                      StaticPlotStyle::Operational};
    const ProductVisualMode modes[] = {ProductVisualMode::FilledMeteorology, ProductVisualMode::PanelMember};
    const std::optional<std::int32_t> insets[] = {std::nullopt, 0, 5, 30, 60, 200};
    // The units a map names after its title, short and long.
    const std::optional<std::string> units[] = {std::nullopt, "J/kg", "shaded kt, contours dam"};
    std::vector<ChromeCase> cases;
    for (const auto& [w, h] : sizes) {
        for (const StaticPlotStyle style : styles) {
            for (const ProductVisualMode mode : modes) {
                for (const auto inset : insets) {
                    for (const auto& u : units) cases.push_back({w, h, style, mode, automatic, inset, u});
                }
            }
        }
    }
    // Chrome far too large or small for its canvas.
    for (const StaticPlotStyle style : styles) {
        for (const auto inset : {std::optional<std::int32_t>{}, std::optional<std::int32_t>{20}}) {
            cases.push_back({400, 300, style, ProductVisualMode::FilledMeteorology, ChromeScale::Fixed{4.0f}, inset});
            cases.push_back({1100, 120, style, ProductVisualMode::FilledMeteorology, automatic, inset});
            cases.push_back({1600, 1200, style, ProductVisualMode::FilledMeteorology, ChromeScale::Fixed{0.5f}, inset});
        }
    }
    for (const ChromeCase& c : cases) {
        const DrawnChrome d = draw_chrome(c);
        const std::string name = std::to_string(c.width) + "x" + std::to_string(c.height) + " style " +
                                 std::to_string(int(StaticPlotStyle::Value(c.style))) + " mode " +
                                 std::to_string(int(c.mode)) + " inset " +
                                 (c.frame_inset ? std::to_string(*c.frame_inset) : "none") + " units " +
                                 c.units.value_or("none");
        // Clear of the map: outside the map frame, or inside its border and
        // clear of the domain frame's outline.
        const auto clear = [&](const PixelRect& box) {
            if (!box.intersects(d.frame)) return true;
            const PixelRect inside{d.frame.left + 1, d.frame.top + 1, d.frame.right - 1, d.frame.bottom - 1};
            return d.domain && inside.contains(box) && !box.intersects(*d.domain);
        };
        std::vector<std::pair<std::string, PixelRect>> boxes;
        if (!d.bar.empty()) boxes.emplace_back("colour bar", d.bar);
        for (const auto& t : d.texts) boxes.emplace_back("\"" + t.text + "\"", t.ink);
        for (std::size_t i = 0; i < boxes.size(); ++i) {
            EXPECT_TRUE(clear(boxes[i].second)) << name << ": " << boxes[i].first << " " << describe(boxes[i].second)
                                                << " meets the map frame " << describe(d.frame);
            for (std::size_t j = i + 1; j < boxes.size(); ++j) {
                EXPECT_FALSE(boxes[i].second.intersects(boxes[j].second))
                    << name << ": " << boxes[i].first << " " << describe(boxes[i].second) << " meets "
                    << boxes[j].first << " " << describe(boxes[j].second);
            }
        }
        // On pages of a usual size with a domain frame of a usual inset
        // nothing is left out to get there: the title, the subtitles and
        // several tick labels are drawn.
        if (c.width >= 640 && c.height >= 480 && std::holds_alternative<ChromeScale::Auto>(c.scale.value) &&
            c.frame_inset.value_or(0) <= 60) {
            std::size_t labels = 0;
            bool title = false;
            for (const auto& t : d.texts) {
                labels += !t.text.empty() && (std::isdigit(static_cast<unsigned char>(t.text[0])) != 0);
                if (!t.text.starts_with("Most-")) continue;
                title = true;
                // The units stay whole however much of the title gives way.
                if (c.units) {
                    EXPECT_TRUE(t.text.ends_with(" (" + *c.units + ")")) << name << ": " << t.text;
                }
            }
            EXPECT_TRUE(title) << name;
            EXPECT_GE(labels, 4u) << name;
            EXPECT_GE(d.texts.size(), labels + 2) << name;
        }
    }
}
