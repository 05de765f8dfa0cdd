#pragma once
// Where chrome may sit: outside the map frame, or inside it only between its
// border and the outline of the domain frame (titles and a colour bar that
// follow the domain frame).

#include <algorithm>
#include <cstdint>
#include <optional>

#include "vorlant_render/layout.hpp"
#include "vorlant_render/plan.hpp"
#include "vorlant_render/text_notes.hpp"

namespace vorlant_render::render::chrome_space {

using text::PixelRect;

// The line width the domain frame's outline is drawn with in the plan's
// style family.
[[nodiscard]] inline std::uint32_t domain_outline_width(const RenderOpts& plan) {
    const std::uint32_t w = plan.domain_frame ? plan.domain_frame->width : 1;
    switch (plan.presentation.style.family()) {
        case presentation::StyleFamily::CleanAtlas: return w < 2 ? 1 : w <= 4 ? 2 : w;
        case presentation::StyleFamily::Operational: return w < 2 ? 1 : 2;
        default: return std::max<std::uint32_t>(w, 1);
    }
}

[[nodiscard]] inline PixelRect map_frame(const RenderLayout& l) {
    return {l.map_x, l.map_y, std::int64_t{l.map_x} + l.map_width, std::int64_t{l.map_y} + l.map_height};
}

// The domain frame's rectangle on the canvas with the rows and columns its
// anti-aliased outline touches.
[[nodiscard]] inline PixelRect domain_with_outline(const RenderLayout& l, const RenderOpts& plan, const LocalRect& r) {
    const std::int64_t half = domain_outline_width(plan) / 2 + 1;
    return PixelRect{std::int64_t{l.map_x} + r.x0, std::int64_t{l.map_y} + r.y0, std::int64_t{l.map_x} + r.x1 + 1,
                     std::int64_t{l.map_y} + r.y1 + 1}
        .grown(half);
}

// A chrome box clear of the map: wholly outside the map frame, or wholly
// inside its border and clear of the domain frame and its outline.
[[nodiscard]] inline bool clear_of_map(const PixelRect& box, const RenderLayout& l, const RenderOpts& plan,
                                       std::optional<LocalRect> domain_rect) {
    const PixelRect frame = map_frame(l);
    if (!box.intersects(frame)) return true;
    if (!domain_rect) return false;
    return frame.grown(-1).contains(box) && !box.intersects(domain_with_outline(l, plan, *domain_rect));
}

}  // namespace vorlant_render::render::chrome_space
