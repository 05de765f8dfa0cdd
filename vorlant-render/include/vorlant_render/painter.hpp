#pragma once
// Where overlay drawing sends its strokes, discs and texts. The renderer
// paints on a canvas with the antialiased primitives and the map text; tests
// hand in a painter that records the calls instead.

#include <cstdint>
#include <string_view>

#include "vorlant_render/draw.hpp"
#include "vorlant_render/image.hpp"

namespace vorlant_render::render {

class Painter {
public:
    virtual ~Painter() = default;
    // A segment of `width` pixels (0 draws as 1) with round caps, canvas pixels.
    virtual void line(std::uint32_t color, std::uint32_t width, double x0, double y0, double x1, double y1) = 0;
    // The same segment touching only the pixels of `within` (a map's line
    // work ends at the map frame, not in the margins around it).
    virtual void line_within(const draw::PixelBox& within, std::uint32_t color, std::uint32_t width, double x0,
                             double y0, double x1, double y1) {
        (void)within;
        line(color, width, x0, y0, x1, y1);
    }
    virtual void disc(std::uint32_t color, double cx, double cy, double radius) = 0;
    // (x, y) is the left end of the text's ascender line.
    virtual void text(std::string_view text, std::int32_t x, std::int32_t y, std::uint32_t color, std::uint32_t step,
                      bool bold, float scale) = 0;
    // The text with a halo: `text` in `halo_color` at every offset (dx, dy)
    // with |dx|, |dy| ≤ `radius` but (0, 0), row by row, then in `color` at
    // (x, y); positions held within i32. These calls of `text` unless a
    // painter draws the same faster.
    virtual void haloed_text(std::string_view text, std::int64_t x, std::int64_t y, std::uint32_t halo_color,
                             std::int32_t radius, std::uint32_t color, std::uint32_t step, bool bold, float scale);
};

// Paints with `draw_line_aa_width`, `draw_circle_fill_aa` and the process
// fonts' `draw_text_inner`.
class CanvasPainter final : public Painter {
public:
    explicit CanvasPainter(RgbaImage& canvas) : canvas_(canvas) {}
    void line(std::uint32_t color, std::uint32_t width, double x0, double y0, double x1, double y1) override;
    void line_within(const draw::PixelBox& within, std::uint32_t color, std::uint32_t width, double x0, double y0,
                     double x1, double y1) override;
    void disc(std::uint32_t color, double cx, double cy, double radius) override;
    void text(std::string_view text, std::int32_t x, std::int32_t y, std::uint32_t color, std::uint32_t step,
              bool bold, float scale) override;
    // Laid out once, each glyph rasterised once (text::draw_text_with_halo).
    void haloed_text(std::string_view text, std::int64_t x, std::int64_t y, std::uint32_t halo_color,
                     std::int32_t radius, std::uint32_t color, std::uint32_t step, bool bold, float scale) override;

private:
    RgbaImage& canvas_;
};

}  // namespace vorlant_render::render
