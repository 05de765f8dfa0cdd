/*
 * Draws lines, discs and text by passing each CanvasPainter call on to the draw and text functions
 * along with its canvas. Painter itself builds haloed text from plain text calls alone, while
 * CanvasPainter hands the whole job to one halo function.
 */
#include "vorlant_render/painter.hpp"

#include <algorithm>
#include <limits>

#include "vorlant_render/draw.hpp"
#include "vorlant_render/text.hpp"

namespace vorlant_render::render {

void Painter::haloed_text(std::string_view text, std::int64_t x, std::int64_t y, std::uint32_t halo_color,
                          std::int32_t radius, std::uint32_t color, std::uint32_t step, bool bold, float scale) {
    // Offsets are added in 64 bits and clamped afterwards, so x = 2147483647 with dx = 1 stays at
    // that maximum instead of wrapping to a negative position.
    const auto at = [](std::int64_t v) {
        return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                                  std::numeric_limits<std::int32_t>::max()));
    };
    // The copies fill a square of offsets: radius 1 gives 8 of them, radius 2 gives 24, and radius
    // 0 leaves just the main text.
    for (std::int64_t dy = -radius; dy <= radius; ++dy) {
        for (std::int64_t dx = -radius; dx <= radius; ++dx) {
            if (dx != 0 || dy != 0) this->text(text, at(x + dx), at(y + dy), halo_color, step, bold, scale);
        }
    }
    // Drawn last so that it lies over the halo copies.
    this->text(text, at(x), at(y), color, step, bold, scale);
}

void CanvasPainter::line(std::uint32_t color, std::uint32_t width, double x0, double y0, double x1, double y1) {
    draw::draw_line_aa_width(canvas_, color, width, x0, y0, x1, y1);
}

void CanvasPainter::line_within(const draw::PixelBox& within, std::uint32_t color, std::uint32_t width, double x0,
                                double y0, double x1, double y1) {
    draw::draw_line_aa_width_in(canvas_, within, color, width, x0, y0, x1, y1);
}

void CanvasPainter::disc(std::uint32_t color, double cx, double cy, double radius) {
    draw::draw_circle_fill_aa(canvas_, color, cx, cy, radius);
}

void CanvasPainter::text(std::string_view text, std::int32_t x, std::int32_t y, std::uint32_t color,
                         std::uint32_t step, bool bold, float scale) {
    text::draw_text_inner(canvas_, text, x, y, color, step, bold, scale);
}

void CanvasPainter::haloed_text(std::string_view text, std::int64_t x, std::int64_t y, std::uint32_t halo_color,
                                std::int32_t radius, std::uint32_t color, std::uint32_t step, bool bold,
                                float scale) {
    text::draw_text_with_halo(canvas_, text, x, y, halo_color, radius, color, step, bold, scale);
}

}  // namespace vorlant_render::render
