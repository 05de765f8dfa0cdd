#pragma once
// Where everything sits on a map canvas: the map frame, the colour-bar box,
// the title rows and the size of all chrome text, from the canvas size, the
// presentation of the plot style and visual mode, and the chrome scale.
// Pure arithmetic plus two line-height lookups; nothing here fails.
//
// Sizes are u32 pixels. Sums saturate at the largest u32 and differences at
// 0, so a canvas too small for its margins still gets a map frame of at least
// 1 × 1 inside it.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "vorlant_render/map_frame.hpp"
#include "vorlant_render/presentation.hpp"
#include "vorlant_render/request.hpp"

namespace vorlant_render::render {

using request::ChromeScale;

struct RenderLayout {
    std::uint32_t map_x = 0;
    std::uint32_t map_y = 0;
    std::uint32_t map_width = 1;
    std::uint32_t map_height = 1;
    std::uint32_t colorbar_x = 0;  // the colour-bar box; all four 0 without a bar
    std::uint32_t colorbar_y = 0;
    std::uint32_t colorbar_width = 0;
    std::uint32_t colorbar_height = 0;
    std::uint32_t title_y = 0;  // both rows 0 without any title text
    std::uint32_t subtitle_y = 0;
    std::uint32_t text_step = 3;  // size step of all chrome text, 3 to 12
    std::uint32_t tick_label_band = 0;  // rows kept for colour-bar tick labels

    friend bool operator==(const RenderLayout&, const RenderLayout&) = default;
};

// An inclusive rectangle in frame-local pixels (origin at the map frame's
// top-left corner).
struct LocalRect {
    std::uint32_t x0 = 0;
    std::uint32_t x1 = 0;
    std::uint32_t y0 = 0;
    std::uint32_t y1 = 0;

    friend bool operator==(const LocalRect&, const LocalRect&) = default;
};

// One grid point's frame-local pixel position (PixelPositions holds one per
// base grid point, row-major; none where a point is outside the frame or does
// not project).
using PixelPosition = std::optional<overlay::Point>;

// The scale of margins and text for a canvas: `Fixed` clamped to [0.5, 4.0]
// (a NaN scale counts as 1.0); `Auto` the square root of the canvas area over
// the reference area (each size at least 1), clamped to [min_scale,
// max_scale]. An `Auto` scale whose bounds are NaN or reversed is a
// programming error and throws std::invalid_argument.
[[nodiscard]] float resolve_chrome_scale(const ChromeScale& scale, std::uint32_t width, std::uint32_t height);

// `has_title`: any of the title and the three subtitles is present, even
// empty. A colour bar below the map takes a bottom margin that holds the
// bar, its gap and the tick labels' band above it, so that the labels end
// above the bar and start below the map frame.
[[nodiscard]] RenderLayout compute_layout(std::uint32_t width, std::uint32_t height, bool colorbar, bool has_title,
                                          const presentation::RenderPresentation& presentation,
                                          const ChromeScale& chrome_scale);

// With a domain frame and a colour bar below the map, the map frame ends far
// enough above the bar for the tick labels and a gap of six text steps.
void shorten_map_for_domain_frame(RenderLayout& layout);

// The inset rectangle of a domain frame on a map frame of w × h pixels: none
// without a frame, with a negative inset, or when the inset leaves no inner
// pixel (2·inset must be below both w − 1 and h − 1).
[[nodiscard]] std::optional<LocalRect> domain_frame_rect(const std::optional<request::DomainFrame>& frame,
                                                         std::uint32_t map_width, std::uint32_t map_height);

// The chrome scale of a canvas drawn `factor` times its size and scaled down
// (supersampling): the output canvas's scale times the factor, so that the
// chrome keeps the proportions it has there.
[[nodiscard]] ChromeScale supersampled_chrome_scale(const ChromeScale& scale, std::uint32_t width,
                                                    std::uint32_t height, std::uint32_t factor);

// Map frame width over height for a canvas, under the plot style that
// VORLANT_PLOT_STYLE names in `env`; products size their projected extent with it.
[[nodiscard]] double map_frame_aspect_ratio_for_mode_with_chrome_scale(presentation::ProductVisualMode mode,
                                                                       std::uint32_t width, std::uint32_t height,
                                                                       bool colorbar, bool has_title,
                                                                       const ChromeScale& chrome_scale,
                                                                       const vorlant_base::Environment& env =
                                                                           vorlant_base::Environment::process());
// The same, with the domain-frame shortening when `domain_frame` is set and a
// colour bar lies below the map.
[[nodiscard]] double map_frame_aspect_ratio_for_mode_with_domain_frame_and_chrome_scale(
    presentation::ProductVisualMode mode, std::uint32_t width, std::uint32_t height, bool colorbar, bool has_title,
    bool domain_frame, const ChromeScale& chrome_scale,
    const vorlant_base::Environment& env = vorlant_base::Environment::process());
// The same for a canvas drawn `supersample` times its size: its frame is laid
// out on that canvas (supersampled_chrome_scale), where the text steps that
// size its margins need not grow with it, and its aspect is not the output
// canvas's (a 640 x 480 map drawn twice as large frames 1.436 : 1, not
// 1.518 : 1). A factor below 2 is the output canvas's.
[[nodiscard]] double map_frame_aspect_ratio_for_canvas(presentation::ProductVisualMode mode, std::uint32_t width,
                                                       std::uint32_t height, bool colorbar, bool has_title,
                                                       bool domain_frame, const ChromeScale& chrome_scale,
                                                       std::uint32_t supersample,
                                                       const vorlant_base::Environment& env =
                                                           vorlant_base::Environment::process());

}  // namespace vorlant_render::render
