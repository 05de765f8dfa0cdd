// The sounding canvas: blending, lines, dashes, shapes, barbs and text.

#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "pellorin/render/canvas.hpp"

namespace {

using pellorin::render::canvas::Canvas;
using pellorin::render::canvas::Color;
using pellorin::render::canvas::rgba;
namespace canvas = pellorin::render::canvas;

std::array<int, 4> px(const Canvas& c, int x, int y) {
    const std::uint8_t* p = c.pixels.data() + (std::size_t(y) * c.width + x) * 4;
    return {p[0], p[1], p[2], p[3]};
}
bool painted(const Canvas& c, int x, int y) { return px(c, x, y) != std::array<int, 4>{0, 0, 0, 255}; }
int ink(const Canvas& c, int x0, int x1, int y0, int y1) {
    int n = 0;
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x) n += painted(c, x, y);
    return n;
}
Canvas black(std::uint32_t w = 100, std::uint32_t h = 100) { return Canvas::filled(w, h, rgba(0, 0, 0)); }
// The value a pixel of black takes under white of alpha a.
int white_at(std::uint32_t a) {
    Canvas c = black(1, 1);
    c.put_pixel_blend(0, 0, rgba(255, 255, 255, static_cast<std::uint8_t>(a)));
    return px(c, 0, 0)[0];
}

TEST(Canvas, BlendedPixel) {
    Canvas c = Canvas::filled(3, 1, rgba(10, 20, 30));
    c.put_pixel_blend(0, 0, rgba(200, 100, 0, 0));
    EXPECT_EQ(px(c, 0, 0), (std::array<int, 4>{10, 20, 30, 255}));  // alpha 0: untouched
    c.put_pixel_blend(1, 0, rgba(1, 2, 3, 255));
    EXPECT_EQ(px(c, 1, 0), (std::array<int, 4>{1, 2, 3, 255}));
    Canvas b = black(1, 1);
    b.put_pixel_blend(0, 0, rgba(200, 100, 0, 128));
    EXPECT_EQ(px(b, 0, 0), (std::array<int, 4>{100, 50, 0, 255}));  // by hand: trunc(200·128/255) = 100
    const auto before = c.pixels;
    for (auto [x, y] : {std::pair{-1, 0}, {3, 0}, {0, 1}, {0, -1}}) c.put_pixel_blend(x, y, rgba(255, 255, 255));
    EXPECT_EQ(c.pixels, before);
}

TEST(Canvas, WuLines) {
    {  // a 45° line is not steep: (c, c) at full colour, the far pixels alpha 0
        Canvas c = black(20, 20);
        c.draw_line_aa(0, 0, 10, 10, rgba(255, 255, 255));
        EXPECT_EQ(ink(c, 0, 19, 0, 19), 11);
        for (int k = 0; k <= 10; ++k) EXPECT_EQ(px(c, k, k)[0], 255) << k;
    }
    {  // a flat line half way between rows: rows 5 and 6 at alpha 127
        Canvas c = black(10, 10);
        c.draw_line_aa(0, 5.5, 4, 5.5, rgba(255, 255, 255));
        for (int x = 0; x <= 4; ++x) {
            EXPECT_EQ(px(c, x, 5)[0], white_at(127));
            EXPECT_EQ(px(c, x, 6)[0], white_at(127));
        }
        EXPECT_EQ(ink(c, 0, 9, 0, 9), 10);
    }
    {  // 10,000 rounded columns apart is drawn, 10,001 is not
        Canvas c = black(1, 1);
        c.draw_line_aa(0, 0, 10000, 0, rgba(255, 255, 255));
        EXPECT_TRUE(painted(c, 0, 0));
        Canvas d = black(1, 1);
        d.draw_line_aa(0, 0, 10001, 0, rgba(255, 255, 255));
        EXPECT_FALSE(painted(d, 0, 0));
    }
    {  // a point: one column pair with gradient 1
        Canvas c = black(10, 10);
        c.draw_line_aa(3, 3, 3, 3, rgba(255, 255, 255));
        EXPECT_EQ(ink(c, 0, 9, 0, 9), 1);
        EXPECT_TRUE(painted(c, 3, 3));
    }
    {  // a non-finite end draws nothing
        Canvas c = black(10, 10);
        c.draw_line_aa(0, 0, NAN, 5, rgba(255, 255, 255));
        c.draw_line_aa(0, 0, 5, INFINITY, rgba(255, 255, 255));
        EXPECT_EQ(ink(c, 0, 9, 0, 9), 0);
    }
}

TEST(Canvas, DashedLines) {
    Canvas c = black(30, 12);
    c.draw_thick_dashed_line(0, 5, 20, 5, rgba(255, 255, 255), 0, 8, 5);
    for (int x = 0; x <= 8; ++x) EXPECT_TRUE(painted(c, x, 5)) << x;
    for (int x = 9; x <= 12; ++x) EXPECT_FALSE(painted(c, x, 5)) << x;
    for (int x = 13; x <= 20; ++x) EXPECT_TRUE(painted(c, x, 5)) << x;
    EXPECT_EQ(ink(c, 0, 29, 0, 11), 17);
    // Width 2: the same dashes on three parallel lines.
    Canvas t = black(30, 12);
    t.draw_thick_dashed_line(0, 5, 20, 5, rgba(255, 255, 255), 2, 8, 5);
    for (int y : {4, 5, 6}) {
        EXPECT_TRUE(painted(t, 2, y));
        EXPECT_FALSE(painted(t, 10, y));
    }
    EXPECT_EQ(ink(t, 0, 29, 0, 11), 3 * 17);
    // Shorter than 1 pixel: nothing.
    Canvas s = black(10, 10);
    s.draw_thick_dashed_line(2, 2, 2.5, 2, rgba(255, 255, 255), 2, 8, 5);
    EXPECT_EQ(ink(s, 0, 9, 0, 9), 0);
}

TEST(Canvas, Shapes) {
    Canvas r = black(10, 10);
    r.draw_rect(5, 5, 1, 1, rgba(255, 255, 255));
    EXPECT_EQ(ink(r, 0, 9, 0, 9), 1);
    EXPECT_TRUE(painted(r, 5, 5));
    Canvas q = black(10, 10);
    q.draw_rect(1, 1, 4, 3, rgba(255, 255, 255));
    EXPECT_EQ(ink(q, 0, 9, 0, 9), 10);  // 4 + 4 + 1 + 1
    EXPECT_TRUE(painted(q, 4, 3));
    EXPECT_FALSE(painted(q, 2, 2));

    Canvas a = black(20, 20), b = black(20, 20), d = black(20, 20);
    a.fill_triangle(2, 2, 15, 4, 6, 17, rgba(255, 255, 255));
    b.fill_triangle(6, 17, 15, 4, 2, 2, rgba(255, 255, 255));
    EXPECT_EQ(a.pixels, b.pixels);
    EXPECT_GT(ink(a, 0, 19, 0, 19), 50);
    d.fill_triangle(1, 1, 5, 5, 9, 9, rgba(255, 255, 255));  // collinear
    EXPECT_EQ(ink(d, 0, 19, 0, 19), 0);

    Canvas e = black(20, 20);
    e.draw_circle(10, 10, -1, rgba(255, 255, 255));
    e.fill_circle(10, 10, -1, rgba(255, 255, 255));
    EXPECT_EQ(ink(e, 0, 19, 0, 19), 0);
    e.draw_circle(10, 10, 5, rgba(255, 255, 255));
    for (auto [x, y] : {std::pair{15, 10}, {5, 10}, {10, 15}, {10, 5}}) EXPECT_TRUE(painted(e, x, y));
    EXPECT_FALSE(painted(e, 10, 10));
    Canvas f = black(20, 20);
    f.fill_circle(10, 10, 2, rgba(255, 255, 255));
    EXPECT_EQ(ink(f, 0, 19, 0, 19), 21);  // rows of 3, 5, 5, 5, 3 pixels
}

TEST(Canvas, WindBarbs) {
    const Color white = rgba(255, 255, 255);
    // L = 23: spacing s = 3.68, pennant base 5.75, feather 9.2, half feather 4.6.
    const auto barb = [&](double speed) {
        Canvas c = black(100, 100);
        c.draw_wind_barb(50, 50, speed, 0, 23, white, 1);  // from the west: staff to the left
        return c;
    };
    {  // 2.4 kt: the disc of radius 2 only
        const Canvas c = barb(2.4);
        EXPECT_EQ(ink(c, 0, 99, 0, 99), 21);  // the midpoint disc of radius 2
        EXPECT_TRUE(painted(c, 50, 48));
    }
    {  // 2.5 kt: staff and a half barb whose root lies 1.5 s in from the tip
        const Canvas c = barb(2.5);
        EXPECT_TRUE(painted(c, 40, 50));   // staff, left of the station
        EXPECT_FALSE(painted(c, 60, 50));
        // root (50 - 23 + 5.52, 50) to (32.52 - 1.44, 45.4): above the staff
        EXPECT_GT(ink(c, 30, 33, 45, 48), 0);
        EXPECT_EQ(ink(c, 20, 80, 52, 99), 0);  // feathers above the staff only
        EXPECT_EQ(ink(c, 25, 29, 40, 47), 0);  // no pennant at the tip
    }
    {  // 47.5 kt rounds to 50: one pennant E (27, 50), G (29.875, 40.8), I (32.75, 50)
        const Canvas c = barb(47.5);
        EXPECT_TRUE(painted(c, 29, 47));
        // No barb at the next root, 13.57 from the station: (36.43, 50) to (33.56, 40.8).
        EXPECT_EQ(ink(c, 34, 36, 43, 46), 0);
    }
    {  // 65 kt: a pennant, a barb rooted 13.57 from the station, a half barb at 9.89
        const Canvas c = barb(65);
        EXPECT_TRUE(painted(c, 29, 47));
        EXPECT_GT(ink(c, 34, 36, 43, 46), 0);
        EXPECT_GT(ink(c, 38, 40, 46, 48), 0);
    }
    {  // a non-finite component draws nothing
        Canvas c = black(100, 100);
        c.draw_wind_barb(50, 50, NAN, 5, 23, white, 1);
        EXPECT_EQ(ink(c, 0, 99, 0, 99), 0);
    }
}

TEST(Canvas, BitmapGlyphs) {
    EXPECT_EQ(canvas::char_bitmap(U'a'), canvas::char_bitmap(U'A'));
    EXPECT_EQ(canvas::char_bitmap(U'A'),
              (std::array<std::uint16_t, 10>{0x1c, 0x22, 0x41, 0x41, 0x7f, 0x41, 0x41, 0x41, 0x41, 0x00}));
    EXPECT_EQ(canvas::char_bitmap(U'@'), (std::array<std::uint16_t, 10>{}));
    EXPECT_EQ(canvas::char_bitmap(U'é'), (std::array<std::uint16_t, 10>{}));
    int inked = 0;
    for (char32_t ch = 32; ch < 127; ++ch) {
        const auto rows = canvas::char_bitmap(ch);
        bool any = false;
        for (int r = 0; r < 10; ++r) {
            EXPECT_EQ(rows[r] & 0xFF80, 0) << char(ch);
            if (r == 9 && ch != U',') {
                EXPECT_EQ(rows[r], 0) << char(ch);
            }
            any = any || rows[r];
        }
        inked += any && !(ch >= U'a' && ch <= U'z');
    }
    EXPECT_EQ(inked, 57);
    Canvas c = black(10, 12);
    c.draw_char(U'A', 1, 1, rgba(255, 255, 255));
    EXPECT_TRUE(painted(c, 4, 1));   // row 0: columns 2-4
    EXPECT_FALSE(painted(c, 1, 1));
    EXPECT_TRUE(painted(c, 1, 5));   // row 4: the bar
}

TEST(Canvas, TextWidths) {
    EXPECT_EQ(canvas::bitmap_text_width("AB", 2), 30);
    EXPECT_EQ(canvas::bitmap_text_width("\xC3\xA9", 1), 7);  // two UTF-8 bytes, one character
    EXPECT_EQ(canvas::bitmap_text_width("", 3), 0);
    ASSERT_TRUE(canvas::text_font_available());
    EXPECT_EQ(Canvas::text_width_scaled("", 1), 0);
    EXPECT_GT(Canvas::text_width_scaled(" ", 1), 0);
    EXPECT_EQ(Canvas::text_width_scaled("A  ", 1), Canvas::text_width_scaled("A", 1));  // trailing spaces
    EXPECT_GT(Canvas::text_width_scaled("SOUNDING", 2), Canvas::text_width_scaled("SOUNDING", 1));
    // The drawn ink ends within the measured width.
    Canvas c = black(300, 60);
    c.draw_text_scaled("Hodograph", 10, 10, rgba(255, 255, 255), 1);
    const int w = Canvas::text_width_scaled("Hodograph", 1);
    EXPECT_EQ(ink(c, 10 + w, 299, 0, 59), 0);
    EXPECT_GT(ink(c, 10 + w - 3, 10 + w - 1, 0, 59), 0);
}

}  // namespace
