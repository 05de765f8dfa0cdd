#include <gtest/gtest.h>

#include "vorlant_render/png.hpp"

using namespace vorlant_render;
using namespace vorlant_render::render;
using color::Rgba;
namespace json = vorlant_base::json;

namespace {

constexpr Rgba kBg{250, 250, 248, 255};

// A canvas of background with an opaque dark block on columns [x0, x1] and
// rows [y0, y1].
RgbaImage canvas(std::uint32_t w, std::uint32_t h, std::uint32_t x0, std::uint32_t x1, std::uint32_t y0,
                 std::uint32_t y1) {
    RgbaImage im(w, h, kBg);
    for (std::uint32_t y = y0; y <= y1; ++y) {
        for (std::uint32_t x = x0; x <= x1; ++x) im.set_pixel(x, y, {10, 20, 30, 255});
    }
    return im;
}

// First and last columns holding the block colour, over the whole canvas.
std::pair<int, int> block_columns(const RgbaImage& im) {
    int first = -1, last = -1;
    for (std::uint32_t y = 0; y < im.height(); ++y) {
        for (std::uint32_t x = 0; x < im.width(); ++x) {
            if (im.pixel(x, y) == Rgba{10, 20, 30, 255}) {
                if (first < 0 || static_cast<int>(x) < first) first = static_cast<int>(x);
                last = std::max(last, static_cast<int>(x));
            }
        }
    }
    return {first, last};
}

}  // namespace

TEST(CanvasCentring, ShiftsByHalfTheMarginDifference) {
    struct Case {
        std::uint32_t width, x0, x1;
        int first, last;  // after centring
    };
    const Case cases[] = {
        {40, 5, 24, 10, 29},   // margins 5 and 15: 5 columns right
        {40, 5, 33, 5, 33},    // margins 5 and 6: unchanged
        {40, 8, 34, 7, 33},    // margins 8 and 5: d = −3, one column left
        {41, 0, 4, 18, 22},    // margins 0 and 36: 18 columns right
        {40, 20, 39, 10, 29},  // margins 20 and 0: 10 columns left
    };
    for (const Case& c : cases) {
        const RgbaImage out = center_horizontal_canvas_content(canvas(c.width, 10, c.x0, c.x1, 2, 7), kBg);
        EXPECT_EQ(block_columns(out), std::make_pair(c.first, c.last)) << c.x0 << ".." << c.x1;
        EXPECT_EQ(out.width(), c.width);
    }
}

// The content's extent is that of all rows together, whichever row holds
// its leftmost or rightmost column, wherever a row's content begins.
TEST(CanvasCentring, ExtentOverRowsOfDifferentReach) {
    RgbaImage im = canvas(40, 10, 4, 6, 1, 1);  // row 1: columns 4-6, the leftmost
    for (std::uint32_t x = 10; x <= 16; ++x) im.set_pixel(x, 5, {10, 20, 30, 255});  // row 5: inside
    im.set_pixel(25, 8, {10, 20, 30, 255});                                        // row 8: the rightmost
    // Margins 4 and 14: five columns right.
    EXPECT_EQ(block_columns(center_horizontal_canvas_content(im, kBg)), std::make_pair(9, 30));
}

TEST(CanvasCentring, CleansFaintPixelsAndKeepsDegenerateCanvases) {
    RgbaImage im = canvas(40, 10, 5, 24, 2, 7);
    im.set_pixel(30, 0, {254, 252, 248, 255});  // distance 6: not content
    im.set_pixel(31, 0, {0, 0, 0, 6});          // alpha 6: never content
    im.set_pixel(32, 0, {250, 250, 241, 255});  // distance 7: content, moves with the block
    const RgbaImage out = center_horizontal_canvas_content(im, kBg);
    EXPECT_EQ(out.pixel(30, 0), kBg);
    EXPECT_EQ(out.pixel(31, 0), kBg);
    EXPECT_EQ(out.pixel(32, 0), kBg);
    // Margins 5 and 7 (the distance-7 pixel counts): one column right.
    EXPECT_EQ(out.pixel(33, 0), (Rgba{250, 250, 241, 255}));
    EXPECT_EQ(block_columns(out), std::make_pair(6, 25));

    // Margins that differ by at most 1: an unchanged copy, faint pixels kept.
    RgbaImage still = canvas(40, 10, 5, 33, 2, 7);
    still.set_pixel(0, 0, {0, 0, 0, 6});
    EXPECT_EQ(center_horizontal_canvas_content(still, kBg), still);

    const RgbaImage blank(40, 10, kBg);
    EXPECT_EQ(center_horizontal_canvas_content(blank, kBg), blank);
    const RgbaImage narrow = canvas(2, 5, 0, 0, 0, 4);
    EXPECT_EQ(center_horizontal_canvas_content(narrow, kBg), narrow);
}

TEST(CanvasCentring, MovesEveryContentPixelUnchangedInBothDirections) {
    // Content whose colour differs from column to column, with faint pixels
    // (dropped) inside it: a shift that wrote over a source pixel before it
    // was read would show up as a repeated or missing colour.
    struct Case {
        std::uint32_t x0, x1;
        int shift;
    };
    const Case cases[] = {{3, 17, 9}, {22, 36, -9}, {2, 30, 3}, {9, 37, -3}};
    for (const Case& c : cases) {
        RgbaImage im(40, 6, kBg);
        for (std::uint32_t y = 1; y < 5; ++y) {
            for (std::uint32_t x = c.x0; x <= c.x1; ++x) {
                const bool faint = (x + y) % 5 == 0 && x != c.x0 && x != c.x1;
                im.set_pixel(x, y, faint ? Rgba{0, 0, 0, 3} : Rgba{static_cast<std::uint8_t>(x * 6), static_cast<std::uint8_t>(y * 40), 7, 255});
            }
        }
        const RgbaImage out = center_horizontal_canvas_content(im, kBg);
        for (std::uint32_t y = 0; y < 6; ++y) {
            for (int x = 0; x < 40; ++x) {
                const int from = x - c.shift;
                Rgba want = kBg;
                if (from >= 0 && from < 40) {
                    const Rgba p = im.pixel(static_cast<std::uint32_t>(from), y);
                    if (p.a == 255 && p != kBg) want = p;
                }
                EXPECT_EQ(out.pixel(static_cast<std::uint32_t>(x), y), want) << c.x0 << ".." << c.x1 << " at " << x << "," << y;
            }
        }
    }
}

TEST(CanvasTrimming, KeepsTwoBackgroundRowsAroundContent) {
    struct Case {
        std::uint32_t height, y0, y1;
        std::uint32_t new_height;
        std::uint32_t content_row;  // where the first content row lands
    };
    const Case cases[] = {
        {100, 40, 60, 25, 2},   // rows 38..62
        {100, 1, 99, 100, 1},   // unchanged
        {100, 0, 50, 53, 0},    // rows 0..52
        {100, 3, 96, 98, 2},    // rows 1..98
        {100, 2, 97, 100, 2},   // unchanged: first ≤ 2 and nothing to cut
    };
    for (const Case& c : cases) {
        const RgbaImage im = canvas(8, c.height, 1, 6, c.y0, c.y1);
        const RgbaImage out = trim_vertical_canvas_whitespace(im, kBg);
        EXPECT_EQ(out.height(), c.new_height) << c.y0 << ".." << c.y1;
        EXPECT_FALSE(row_is_canvas_background(out, c.content_row, kBg)) << c.y0;
        if (c.content_row > 0) {
            EXPECT_TRUE(row_is_canvas_background(out, c.content_row - 1, kBg));
        }
    }
    const RgbaImage blank(8, 30, kBg);
    EXPECT_EQ(trim_vertical_canvas_whitespace(blank, kBg), blank);
    const RgbaImage short_canvas = canvas(8, 2, 0, 0, 1, 1);
    EXPECT_EQ(trim_vertical_canvas_whitespace(short_canvas, kBg), short_canvas);
}

TEST(CanvasTrimming, RowTestCountsAlphaLikeAnyChannel) {
    RgbaImage im(5, 3, kBg);
    im.set_pixel(2, 0, {250, 250, 248, 248});  // alpha differs by 7
    im.set_pixel(2, 1, {253, 253, 248, 255});  // distance 6
    EXPECT_FALSE(row_is_canvas_background(im, 0, kBg));
    EXPECT_TRUE(row_is_canvas_background(im, 1, kBg));
    EXPECT_TRUE(row_is_canvas_background(im, 2, kBg));
}

TEST(CanvasTrimming, Switch) {
    struct Case {
        std::optional<std::string> value;
        bool on;
    };
    const Case cases[] = {{std::nullopt, false}, {" YES \t", true}, {"1", true},   {"On", true},
                          {"true", true},       {"2", false},      {"enabled", false}, {"", false},
                          {"yes\xff", false}};
    for (const Case& c : cases) {
        vorlant_base::MapEnvironment env;
        if (c.value) env.set("VORLANT_TRIM_VERTICAL_WHITESPACE", *c.value);
        EXPECT_EQ(trim_vertical_canvas_whitespace_enabled(env), c.on) << c.value.value_or("<unset>");
    }
}

TEST(PngEncoding, RefusesBuffersOfTheWrongLengthAndEmptyCanvases) {
    RgbaImage im(3, 2);
    im.bytes().resize(23);
    try {
        (void)encode_rgba_png_profile_with_options(im, PngEncodeOptions::Default);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Invalid buffer length: expected 24 got 23 for 3x2 image");
    }
    EXPECT_THROW((void)encode_rgba_png_profile_with_options(RgbaImage(0, 5), PngEncodeOptions::Fast),
                 std::invalid_argument);
}

// The pipeline encodes a finished canvas without centring or trimming it:
// the encoder reads its rows centred and only those trimming keeps. The file
// is the one the centred and trimmed canvas encodes to, byte for byte, for
// every setting: wide canvases whose rows pass the run-length coder's window
// several times, content moved either way or not at all, faint pixels that
// centring cleans (and that, left on a row of their own, trimming counts
// when nothing moves).
TEST(PngEncoding, FinishedCanvasReadInPlaceEncodesAsTheCentredAndTrimmedOne) {
    struct Case {
        const char* name;
        std::uint32_t width, height, x0, x1, y0, y1;
        bool faint;  // faint pixels beside the block and on a row of their own
    };
    const Case cases[] = {
        {"moved right", 300, 120, 7, 180, 30, 90, true},
        {"moved left", 300, 120, 150, 296, 10, 118, true},
        {"left as drawn (margins differ by one)", 301, 90, 20, 279, 40, 60, true},
        {"moved right, no faint pixels", 257, 70, 0, 100, 5, 64, false},
        {"content to the edges", 64, 40, 0, 63, 0, 39, true},
    };
    for (const Case& c : cases) {
        RgbaImage im = canvas(c.width, c.height, c.x0, c.x1, c.y0, c.y1);
        // Texture, so that the filtered rows are not all runs.
        for (std::uint32_t y = c.y0; y <= c.y1; y += 3) {
            for (std::uint32_t x = c.x0; x <= c.x1; x += 5) {
                im.set_pixel(x, y, {static_cast<std::uint8_t>(x * 7), static_cast<std::uint8_t>(y * 3), 90, 255});
            }
        }
        if (c.faint) {
            im.set_pixel(c.x1 / 2, c.y0, {253, 253, 248, 255});         // distance 6: cleaned
            im.set_pixel(c.x0, c.y1, {0, 0, 0, 6});                     // alpha 6: cleaned
            if (c.y0 >= 2) im.set_pixel(c.x0, c.y0 - 2, {0, 0, 0, 5});  // a row of its own
        }
        for (bool trim : {false, true}) {
            std::int64_t moved = 0;
            RgbaImage made = center_horizontal_canvas_content(im, kBg, moved);
            std::uint32_t removed = 0;
            if (trim) made = trim_vertical_canvas_whitespace(std::move(made), kBg, removed);
            const std::int64_t shift = horizontal_centring_shift(im, kBg);
            EXPECT_EQ(shift, moved) << c.name;
            const CanvasRead read = finished_canvas_rows(im, kBg, shift, trim);
            EXPECT_EQ(read.top, removed) << c.name << ", trim " << trim;
            EXPECT_EQ(read.rows, made.height()) << c.name << ", trim " << trim;
            for (PngEncodeOptions o : {PngEncodeOptions::Default, PngEncodeOptions::Fast, PngEncodeOptions::Fastest}) {
                EXPECT_EQ(encode_rgba_png_profile_with_options(im, o, read).bytes,
                          encode_rgba_png_profile_with_options(made, o).bytes)
                    << c.name << ", trim " << trim << ", setting " << static_cast<int>(o);
            }
        }
    }
    // A range of rows outside the canvas is the caller's fault.
    const RgbaImage small(4, 3, kBg);
    EXPECT_THROW((void)encode_rgba_png_profile_with_options(small, PngEncodeOptions::Fast, CanvasRead{2, 2, 0, kBg}),
                 std::invalid_argument);
    EXPECT_THROW((void)encode_rgba_png_profile_with_options(small, PngEncodeOptions::Fast, CanvasRead{0, 0, 0, kBg}),
                 std::invalid_argument);
}

TEST(PngEncoding, JsonNames) {
    EXPECT_EQ(json::from_text<PngEncodeOptions>(R"("fastest")"), PngEncodeOptions::Fastest);
    EXPECT_EQ(json::to_pretty_text(PngEncodeOptions::Fast), R"("fast")");
    const auto bad = json::from_text<PngEncodeOptions>(R"("Default")");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().to_string().find("unknown variant `Default`, expected one of `default`, `fast`, `fastest`"),
              std::string::npos);
}
