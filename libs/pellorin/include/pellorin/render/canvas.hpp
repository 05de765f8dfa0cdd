#pragma once
// The raster of the sounding page and its drawing primitives: a blended
// pixel, Xiaolin Wu lines, dashed thick lines, circles, discs, triangles,
// rectangles, wind barbs and text. Text is Source Sans 3 Regular (the map
// renderer's built-in face) rasterised at sub-pixel positions, or a 7 × 10
// bitmap font when that face cannot be parsed.
//
// Coordinates are pixels, x to the right, y downward; pixel (x, y) is the
// unit square centred on (x + 0.5, y + 0.5). Colours are 32-bit words with
// red in the lowest byte, then green, blue and alpha (0xAABBGGRR). Every
// write leaves the pixel's alpha at 255. Nothing here fails: what falls
// outside the canvas is dropped pixel by pixel.

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "vorlant_render/text_notes.hpp"

namespace pellorin::render::canvas {

using Color = std::uint32_t;
// Left and top inclusive, right and bottom exclusive.
using TextBox = vorlant_render::text::PixelRect;

[[nodiscard]] constexpr Color rgba(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a = 255) {
    return Color{r} | (Color{g} << 8) | (Color{b} << 16) | (Color{a} << 24);
}

// The page background every sounding canvas starts with.
inline constexpr Color kBackground = rgba(10, 10, 22);

struct Canvas {
    std::vector<std::uint8_t> pixels;  // width × height × 4 bytes, rows top to bottom, R G B A
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    // A width × height canvas set to one opaque colour.
    [[nodiscard]] static Canvas filled(std::uint32_t width, std::uint32_t height, Color color = kBackground);

    void put_pixel_blend(std::int32_t x, std::int32_t y, Color color);
    // One-pixel anti-aliased line; nothing when a coordinate is not finite or
    // it spans more than 10,001 columns of its major axis.
    void draw_line_aa(double x0, double y0, double x1, double y1, Color color);
    // Parallel anti-aliased lines at the offsets -width/2 … width/2 (truncated),
    // each starting with a dash; dash and gap in pixels.
    void draw_thick_dashed_line(double x0, double y0, double x1, double y1, Color color, std::int32_t width,
                                double dash, double gap);
    void draw_circle(std::int32_t cx, std::int32_t cy, std::int32_t r, Color color);
    void fill_circle(std::int32_t cx, std::int32_t cy, std::int32_t r, Color color);
    // Pixels whose centres lie inside or on the triangle; no anti-aliasing.
    void fill_triangle(double x0, double y0, double x1, double y1, double x2, double y2, Color color);
    // The outline of the rectangle with corners (x, y) and (x + w - 1, y + h - 1).
    void draw_rect(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, Color color);
    // A barb at station (x, y) for the wind (u, v) in knots in canvas axes (v
    // downward; a meteorological wind is passed as (u, -v)), its staff
    // `length` pixels long toward where the wind comes from.
    void draw_wind_barb(double x, double y, double u, double v, double length, Color color, std::int32_t width);
    // One bitmap glyph with its top-left corner at (x, y).
    void draw_char(char32_t ch, std::int32_t x, std::int32_t y, Color color);
    // UTF-8 text whose line box starts at (x, y); 22 px type at scale 1, 20 px
    // more per scale step.
    void draw_text_scaled(std::string_view text, std::int32_t x, std::int32_t y, Color color, std::int32_t scale);
    // The width of the text as draw_text_scaled draws it (the right edge of
    // its last inked glyph), at least 0.
    [[nodiscard]] static std::int32_t text_width_scaled(std::string_view text, std::int32_t scale);
    // The pixels draw_text_scaled inks for the text at (x, y): the box of its
    // glyphs' outlines (empty for a text without ink).
    [[nodiscard]] static TextBox text_ink_box(std::string_view text, std::int32_t x, std::int32_t y,
                                              std::int32_t scale);
};

// Ten rows of a bitmap glyph, row 0 at the top, bit 6 the leftmost of seven
// columns. a-z are drawn as A-Z; characters without a glyph are blank.
[[nodiscard]] std::array<std::uint16_t, 10> char_bitmap(char32_t ch);

// Whether the process's text face was parsed (false: the bitmap font is used).
[[nodiscard]] bool text_font_available();

// The bitmap font's text and width, which draw_text_scaled and
// text_width_scaled fall back on; public so that the fallback can be seen
// while the face is present.
void draw_bitmap_text(Canvas& canvas, std::string_view text, std::int32_t x, std::int32_t y, Color color,
                      std::int32_t scale);
[[nodiscard]] std::int32_t bitmap_text_width(std::string_view text, std::int32_t scale);

}  // namespace pellorin::render::canvas
