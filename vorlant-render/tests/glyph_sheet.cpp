// Draws the glyph sheet: both built-in faces at every common size step, the
// printable ASCII set, tick labels and the 8 × 8 bitmap fallback, written as
// PNG. tests/fixtures/glyph_sheet.png is this tool's output, for reviewers.
//
//   vorlant_render_glyph_sheet OUT.png

#include <cstdio>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "vorlant_render/png.hpp"
#include "vorlant_render/text.hpp"

using namespace vorlant_render;

// Lays the sheet out top to bottom with one cursor, y: each block draws its text there and then
// moves y down, so the order of the blocks is their order on the sheet. The loaded pair of faces
// serves all rows but the last four, which get an empty pair. The finished canvas is encoded in
// memory and written in one go; a wrong argument count returns 2 before anything is drawn.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUT.png\n", argv[0]);
        return 2;
    }
    text::FontPair fonts;
    fonts.regular = text::Face::parse(text::builtin_face_bytes(false), nullptr, std::nullopt);
    fonts.bold = text::Face::parse(text::builtin_face_bytes(true), nullptr, std::nullopt);
    const text::FontPair none;

    // Nothing below compares y with this height, so added rows need a taller canvas.
    RgbaImage canvas(900, 580, {255, 255, 255, 255});
    const std::uint32_t ink = 0xFF28201Cu;
    // From the high byte down 255, 180, 120, 31: the measuring rule's {31, 120, 180, 255}
    // reversed.
    const std::uint32_t blue = 0xFFB4781Fu;
    std::int32_t y = 8;
    for (std::uint32_t step = 1; step <= 6; ++step) {
        for (bool bold : {true, false}) {
            // The degree sign and the U+2212 minus are not in the ASCII rows further down.
            const std::string line = fmt::format("{} step {}: SBCAPE 0-3 KM SRH (m2/s2) 1013 hPa \u00b0F \u2212",
                                                 bold ? "Semibold" : "Regular", step);
            text::draw_text_inner(fonts, canvas, line, 10, y, ink, step, bold, 1.0f);
            // The measured width, marked under the line.
            const std::uint32_t w = text::measure_text(fonts, line, step, bold, 1.0f);
            const std::uint32_t h = text::line_height(fonts, step, bold, 1.0f);
            // The rule takes the first row of the 4-pixel gap added to y next, so it stays clear
            // of the following line.
            for (std::uint32_t x = 10; x < 10 + w && x < canvas.width(); ++x) canvas.set_pixel(x, y + h, {31, 120, 180, 255});
            y += static_cast<std::int32_t>(h) + 4;
        }
    }
    for (bool bold : {false, true}) {
        for (int half = 0; half < 2; ++half) {
            std::string ascii;
            // Half 0 gives codes 32 to 79, half 1 80 to 126. The test against 127 leaves out DEL
            // and also ends the loop where char is signed, as such a char is always below 128.
            for (char c = static_cast<char>(32 + 48 * half); c < 32 + 48 * (half + 1) && c < 127; ++c) ascii += c;
            text::draw_text_inner(fonts, canvas, ascii, 10, y, ink, 3, bold, 1.0f);
            y += static_cast<std::int32_t>(text::line_height(fonts, 3, bold, 1.0f)) + 2;
        }
    }
    std::string ticks;
    for (double v : {500.0, -0.0, -2.0, 0.25, 2.5, 1.04, -0.04, 0.05, 7.96}) ticks += text::format_tick(v) + "  ";
    text::draw_text_inner(fonts, canvas, "format_tick: " + ticks, 10, y, blue, 2, false, 1.0f);
    y += 24;
    text::draw_text_inner(fonts, canvas, "Scale 0.65 and 2.0:", 10, y, ink, 2, true, 0.65f);
    text::draw_text_inner(fonts, canvas, "Wind Chill", 200, y, ink, 2, true, 2.0f);
    // Both samples share one y, so the step down uses the taller, 2.0 one.
    y += static_cast<std::int32_t>(text::line_height(fonts, 2, true, 2.0f)) + 6;
    for (std::uint32_t step : {1u, 2u}) {
        for (int half = 0; half < 2; ++half) {
            std::string ascii;
            for (char c = static_cast<char>(32 + 48 * half); c < 32 + 48 * (half + 1) && c < 127; ++c) ascii += c;
            text::draw_text_inner(none, canvas, ascii, 10, y, ink, step, false, 1.0f);
            y += static_cast<std::int32_t>(text::line_height(none, step, false, 1.0f)) + 2;
        }
    }
    const auto png = render::encode_rgba_png_profile_with_options(canvas, PngEncodeOptions::Default);
    // Binary mode keeps newline bytes in the PNG from being translated on platforms that do so.
    std::ofstream out(argv[1], std::ios::binary);
    out.write(reinterpret_cast<const char*>(png.bytes.data()), static_cast<std::streamsize>(png.bytes.size()));
    return out ? 0 : 1;
}
