#pragma once
// What surrounds the map on a canvas: titles and subtitles, the map frame
// border, the domain-frame and data-frame outlines, and the colour bar with
// its bins, ticks and labels. Drawn after the map layers; nothing here fails,
// every pixel write is clipped to the canvas and every text is shortened to
// its room.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlant_render/image.hpp"
#include "vorlant_render/layout.hpp"
#include "vorlant_render/plan.hpp"
#include "vorlant_render/text_notes.hpp"

namespace vorlant_render::render {

struct ChromeTiming {
    std::uint64_t chrome_ms = 0;    // titles and frames
    std::uint64_t colorbar_ms = 0;  // the colour bar
};

// In this order: titles and subtitles, the map frame border, the domain-frame
// outline, the data-frame outline, the colour bar. `positions` are the
// frame-local positions of the base grid points (null for unprojected maps);
// `domain_rect` is the domain frame's inset rectangle, `data_frame` the
// rectangle the map layers were confined to, and `footprint_masked` whether
// they were cut to the field's footprint. No chrome meets the map: titles and
// a bar below the map that follow the domain frame sit inside the map frame
// only when they fit between its border and the frame's outline, and a text
// that would reach into the map on a canvas too small for it is left out.
ChromeTiming draw_chrome_and_colorbar(RgbaImage& canvas, const RenderLayout& layout, const RenderOpts& plan,
                                      const PixelPositions* positions, std::optional<LocalRect> domain_rect,
                                      std::optional<LocalRect> data_frame, bool footprint_masked);

// The text unchanged when it fits `max_width` pixels at the size step (and
// scale); otherwise its longest prefix of whole characters that fits with
// "..." appended, or "..." alone when not even that fits.
[[nodiscard]] std::string ellipsize_text_to_width(std::string_view text, std::int32_t max_width, std::uint32_t step,
                                                  bool bold, float scale = 1.0f);

// Outlines the box with four antialiased lines when all four bounds are
// finite; false (nothing drawn) otherwise.
bool draw_visible_projected_grid_bounds(RgbaImage& canvas, color::Rgba color, std::uint32_t width, double min_x,
                                        double max_x, double min_y, double max_y);

// The colour bar alone, into the layout's box (moved under the domain frame
// when the frame asks for it).
void draw_colorbar(RgbaImage& canvas, const RenderLayout& layout, const RenderOpts& plan,
                   std::optional<LocalRect> domain_rect);

// The colour bar's box on the canvas (moved under the domain frame when the
// frame asks for it and there is room); empty without a bar.
[[nodiscard]] text::PixelRect colorbar_rect(const RenderLayout& layout, const RenderOpts& plan,
                                            std::optional<LocalRect> domain_rect);

// A tick label kept after thinning: the top-left of its text line.
struct ColorbarLabel {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::string text;
    friend bool operator==(const ColorbarLabel&, const ColorbarLabel&) = default;
};

// The labels `draw_colorbar` draws on a canvas of the given size, in drawing
// order: beside a vertical bar every label keeps a line and two text steps to
// its upper neighbour, above a horizontal bar six text steps to its left one.
// A label that would reach into the map frame is left out.
[[nodiscard]] std::vector<ColorbarLabel> colorbar_tick_labels(std::uint32_t canvas_width, std::uint32_t canvas_height,
                                                              const RenderLayout& layout, const RenderOpts& plan,
                                                              std::optional<LocalRect> domain_rect);

// At most this many ticks label a colour bar.
inline constexpr std::size_t kMaxColorbarTicks = 1000;

// The tick values of a bar from `first` to `last`: every `tick_step` from
// `first`, or a 1-2-5 step of about a tenth of the range from a multiple of
// it. A step that is not finite and positive, or that would make more than
// `kMaxColorbarTicks` ticks, gives way to the automatic step. Empty when the
// range is not positive.
[[nodiscard]] std::vector<double> colorbar_ticks(double first, double last, std::optional<double> tick_step);

}  // namespace vorlant_render::render
