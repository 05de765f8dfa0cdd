/*
 * Works out in whole pixels where the header text, the map and the colorbar go on a canvas, and
 * the width to height ratio of the map that results. A chrome scale is first resolved to one
 * factor, the presentation's sizes are multiplied by it, and the map gets what the header, margins
 * and bar leave over. Drawing a domain frame can then shorten the map, which has to happen after
 * the layout because it measures from the placed colorbar. The aspect ratio functions run these
 * same steps and keep no state between calls.
 */
#include "vorlant_render/layout.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "page_math.hpp"
#include "vorlant_base/overload.hpp"
#include "vorlant_render/text.hpp"

namespace vorlant_render::render {

namespace {

using namespace page;
using presentation::RenderPresentation;

// A presentation size grown with the chrome scale: never below one pixel.
std::uint32_t scaled(float s, std::uint32_t v) {
    // A size of 0 also comes out as 1, so a margin or gap set to zero still takes a pixel. At
    // scale 1.5 a size of 5 gives 7.5, rounded to 8.
    return std::max<std::uint32_t>(round_u32(double{std::round(s * static_cast<float>(v))}), 1);
}

}  // namespace

float resolve_chrome_scale(const ChromeScale& scale, std::uint32_t width, std::uint32_t height) {
    // A fixed scale is held to 0.5 to 4, and NaN becomes 1 because a clamp would let it through.
    // An automatic one is held to its own limits instead.
    return std::visit(
        vorlant_base::Overload{
            [](const ChromeScale::Fixed& f) { return std::isnan(f.scale) ? 1.0f : std::clamp(f.scale, 0.5f, 4.0f); },
            [&](const ChromeScale::Auto& a) {
                // Written as a negation so that a NaN limit is refused too; std::clamp is
                // undefined when the minimum exceeds the maximum.
                if (!(a.min_scale <= a.max_scale)) {
                    throw std::invalid_argument("automatic chrome scale with a minimum above its maximum");
                }
                const double area = double(std::max<std::uint32_t>(width, 1)) * double(std::max<std::uint32_t>(height, 1));
                const double reference = double(std::max<std::uint32_t>(a.reference_width, 1)) *
                                         double(std::max<std::uint32_t>(a.reference_height, 1));
                // The root of the area ratio is a ratio of lengths: a canvas twice as wide and
                // twice as high as the reference gives 2.
                return std::clamp(static_cast<float>(std::sqrt(area / reference)), a.min_scale, a.max_scale);
            },
        },
        scale.value);
}

RenderLayout compute_layout(std::uint32_t width, std::uint32_t height, bool colorbar, bool has_title,
                            const RenderPresentation& p, const ChromeScale& chrome_scale) {
    const float s = resolve_chrome_scale(chrome_scale, width, height);
    const auto sc = [s](std::uint32_t v) { return scaled(s, v); };
    RenderLayout out;
    // Scale 1 gives step 4 and scale 2 gives 7, so text does not grow in strict proportion; scale
    // 4 would give 13 and is held to 12.
    out.text_step = static_cast<std::uint32_t>(std::clamp(std::ceil(3.0f * s) + 1.0f, 3.0f, 12.0f));
    const std::uint32_t title_lh = text::line_height(out.text_step, true, 1.0f);
    const std::uint32_t subtitle_lh = text::line_height(out.text_step, false, 1.0f);
    const std::uint32_t pad = sc(5);
    const std::uint32_t title_gap = sc(3);

    std::uint32_t header = 0;
    if (has_title) {
        header = std::max(sat_add(sat_add(sat_add(sat_add(pad, title_lh), title_gap), subtitle_lh), pad),
                          sc(p.header_height));
        out.title_y = pad;
        out.subtitle_y = sat_add(sat_add(pad, title_lh), title_gap);
    }
    header = std::min(header, sat_sub(height, 1));
    const std::uint32_t side = std::min(sc(p.side_margin), sat_sub(width, 1));

    const bool bar_below = colorbar && !p.vertical_colorbar;
    const bool bar_right = colorbar && p.vertical_colorbar;
    const std::uint32_t thickness = std::max<std::uint32_t>(sc(p.colorbar_thickness), 8);
    const std::uint32_t inset = sc(p.colorbar_inset);
    const std::uint32_t gap = sc(p.colorbar_gap);
    out.tick_label_band = std::max(sc(12), sat_add(subtitle_lh, 6));
    // A bar below the map carries its tick labels above it: the margin holds
    // the bar, the gap under it and the labels' band, so that no label
    // reaches into the map frame.
    const std::uint32_t bar_and_labels = sat_add(sat_add(thickness, gap), out.tick_label_band);
    // Without a bar below, the margin is capped at 18 pixels at any scale.
    const std::uint32_t bottom =
        bar_below ? std::max(sc(p.bottom_margin), bar_and_labels) : std::min(sc(p.bottom_margin), 18u);

    out.map_x = side;
    out.map_y = header;
    out.map_height = std::max<std::uint32_t>(sat_sub(sat_sub(height, header), bottom), 1);

    out.map_width = std::max<std::uint32_t>(sat_sub(width, sat_mul(side, 2u)), 1);
    // The inset stays free on the bar's right. With width 1000, side 40, inset 10, gap 8 and
    // thickness 20, the map shrinks from 920 to 882, and the bar runs from 930 to 950, 10 short of
    // the side margin.
    if (bar_right) out.map_width = std::max<std::uint32_t>(sat_sub(out.map_width, sat_add(sat_add(inset, gap), thickness)), 1);

    if (bar_right) {
        out.colorbar_x = std::min(sat_add(sat_add(side, out.map_width), gap), sat_sub(width, 1));
        out.colorbar_y = header;
        out.colorbar_width = thickness;
        out.colorbar_height = out.map_height;
    } else if (bar_below) {
        out.colorbar_x = std::min(sat_add(side, inset), sat_sub(width, 1));
        out.colorbar_width = std::max<std::uint32_t>(sat_sub(out.map_width, sat_mul(inset, 2u)), 1);
        out.colorbar_height = thickness;
        // Measured up from the canvas bottom, but never above the map's end on a canvas too short
        // for both.
        out.colorbar_y = std::max(sat_sub(sat_sub(height, gap), thickness), sat_add(header, out.map_height));
    }
    return out;
}

// Expects a layout whose colorbar lies below the map, and leaves the bar where it is. With the bar
// at 772, a label band of 24 and text step 4, the limit is 724; a map whose last row is 747 loses
// 23 rows.
void shorten_map_for_domain_frame(RenderLayout& layout) {
    const std::uint32_t limit = sat_sub(sat_sub(layout.colorbar_y, layout.tick_label_band),
                                        sat_mul(std::max<std::uint32_t>(layout.text_step, 1), 6u));
    const std::uint32_t last_row = sat_sub(sat_add(layout.map_y, layout.map_height), 1);
    if (last_row > limit) {
        layout.map_height = std::max<std::uint32_t>(sat_sub(layout.map_height, last_row - limit), 1);
    }
}

std::optional<LocalRect> domain_frame_rect(const std::optional<request::DomainFrame>& frame, std::uint32_t map_width,
                                           std::uint32_t map_height) {
    if (!frame || frame->inset_px < 0 || map_width == 0 || map_height == 0) return std::nullopt;
    const auto inset = static_cast<std::uint32_t>(frame->inset_px);
    const std::uint64_t twice = std::uint64_t{inset} * 2;
    // Both sides must keep their far edge beyond the near one, which also keeps the subtractions
    // below from wrapping. With inset 10, a width of 22 gives columns 10 to 11, and 21 gives no
    // frame.
    if (!(std::uint64_t{map_width} - 1 > twice && std::uint64_t{map_height} - 1 > twice)) return std::nullopt;
    return LocalRect{inset, map_width - 1 - inset, inset, map_height - 1 - inset};
}

double map_frame_aspect_ratio_for_mode_with_chrome_scale(presentation::ProductVisualMode mode, std::uint32_t width,
                                                         std::uint32_t height, bool colorbar, bool has_title,
                                                         const ChromeScale& chrome_scale,
                                                         const vorlant_base::Environment& env) {
    return map_frame_aspect_ratio_for_mode_with_domain_frame_and_chrome_scale(mode, width, height, colorbar, has_title,
                                                                              false, chrome_scale, env);
}

double map_frame_aspect_ratio_for_mode_with_domain_frame_and_chrome_scale(
    presentation::ProductVisualMode mode, std::uint32_t width, std::uint32_t height, bool colorbar, bool has_title,
    bool domain_frame, const ChromeScale& chrome_scale, const vorlant_base::Environment& env) {
    return map_frame_aspect_ratio_for_canvas(mode, width, height, colorbar, has_title, domain_frame, chrome_scale, 1,
                                             env);
}

ChromeScale supersampled_chrome_scale(const ChromeScale& scale, std::uint32_t width, std::uint32_t height,
                                      std::uint32_t factor) {
    // Resolved on the size before supersampling, then multiplied: an automatic scale of 1.25 at
    // factor 2 becomes a fixed 2.5.
    return ChromeScale::Fixed{resolve_chrome_scale(scale, width, height) * static_cast<float>(factor)};
}

double map_frame_aspect_ratio_for_canvas(presentation::ProductVisualMode mode, std::uint32_t width,
                                         std::uint32_t height, bool colorbar, bool has_title, bool domain_frame,
                                         const ChromeScale& chrome_scale, std::uint32_t supersample,
                                         const vorlant_base::Environment& env) {
    const auto p = RenderPresentation::for_mode_with_style(mode, presentation::StaticPlotStyle::from_env(env));
    RenderLayout layout;
    if (supersample < 2) {
        layout = compute_layout(width, height, colorbar, has_title, p, chrome_scale);
    } else {
        // Laid out at the enlarged size, not derived from the plain layout, since rounding and the
        // text step make the two ratios differ slightly.
        layout = compute_layout(page::sat_mul(width, supersample), page::sat_mul(height, supersample), colorbar,
                                has_title, p, supersampled_chrome_scale(chrome_scale, width, height, supersample));
    }
    if (domain_frame && colorbar && !p.vertical_colorbar) shorten_map_for_domain_frame(layout);
    return double(layout.map_width) / double(std::max<std::uint32_t>(layout.map_height, 1));
}

}  // namespace vorlant_render::render
