/*
 * Draws what surrounds the map's data: the title and subtitle rows, the frame border, the outlines
 * of the domain and of the data, and last the colour bar. draw_chrome_and_colorbar runs these
 * steps in a fixed order on one canvas, so a later one paints over an earlier one, and times the
 * bar apart from the rest. A text gets its place from text_area, is shortened to the room there,
 * and is then dropped if its box does not keep clear of the map. Text and border positions are
 * computed in signed 64-bit integers, so that a place left of or above the canvas stays negative
 * instead of wrapping.
 */
#include "vorlant_render/chrome.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "chrome_space.hpp"
#include "page_math.hpp"
#include "vorlant_base/text.hpp"
#include "vorlant_render/draw.hpp"
#include "vorlant_render/text.hpp"

namespace vorlant_render::render {

namespace {

using namespace page;
using color::Rgba;
using presentation::StyleFamily;

constexpr std::string_view kEllipsis = "...";

// The byte length of the UTF-8 character at the front of `s` (a stray byte
// counts as one character).
std::size_t char_length(std::string_view s) {
    // `s` must not be empty, since its first byte is read unchecked; the loop in
    // ellipsize_text_to_width guarantees that.
    const auto lead = static_cast<unsigned char>(s.front());
    std::size_t n = 1;
    if (lead >= 0xF0 && lead < 0xF8) n = 4;
    else if (lead >= 0xE0) n = 3;
    else if (lead >= 0xC0) n = 2;
    // A character cut off at the end of the text, such as a lead byte for three bytes with only
    // two left, counts as one byte, so a caller's substr and index never run past the end.
    if (n > s.size()) return 1;
    for (std::size_t i = 1; i < n; ++i) {
        // Continuation bytes have the form 10xxxxxx. If one is missing, only the lead byte is
        // consumed and the next call starts on the byte after it, so a broken sequence does not
        // swallow the valid character that follows.
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 1;
    }
    return n;
}

void draw_text(RgbaImage& canvas, std::string_view text, std::int64_t x, std::int64_t y, Rgba color,
               std::uint32_t step, bool bold) {
    if (text.empty()) return;
    // Positions saturate at the 32-bit limits instead of wrapping, so a text placed far off the
    // canvas cannot reappear on it. The scale of 1.0 must match the one in width_of, or centred
    // and right-aligned texts would miss their place.
    text::draw_text_inner(canvas, text, clamp_i32(x), clamp_i32(y), color.to_u32(), step, bold, 1.0f);
}

std::int64_t width_of(std::string_view text, std::uint32_t step, bool bold) {
    return text::measure_text(text, step, bold, 1.0f);
}

// The title row, the subtitle row and the horizontal extent of the texts.
struct TextArea {
    // All four are canvas pixels. `right` is one past the last column: a map at x 40 that is 800
    // wide gives 40 and 840. The two y values are the tops of their rows.
    std::int64_t left;
    std::int64_t right;
    std::int64_t title_y;
    std::int64_t subtitle_y;
};

// Starts from the header's own rows across the full map width. With a domain frame that the chrome
// follows, left and right always move to the domain, but the rows move only if both fit there.
TextArea text_area(const RenderLayout& layout, const RenderOpts& plan, std::optional<LocalRect> domain_rect) {
    TextArea a{layout.map_x, std::int64_t{layout.map_x} + layout.map_width, layout.title_y, layout.subtitle_y};
    if (plan.domain_frame && plan.domain_frame->chrome_follows && domain_rect) {
        // The texts sit over the framed domain instead of the whole frame.
        const std::int64_t step = std::max<std::uint32_t>(layout.text_step, 1);
        const std::int64_t title_lh = text::line_height(layout.text_step, true, 1.0f);
        const std::int64_t subtitle_lh = text::line_height(layout.text_step, false, 1.0f);
        a.left = std::int64_t{layout.map_x} + domain_rect->x0;
        a.right = std::int64_t{layout.map_x} + domain_rect->x1;
        // Just above the domain frame when both rows fit between the map
        // frame's border and the frame's outline; a border through the
        // title is never drawn, the header's own rows are used instead.
        const std::int64_t subtitle = std::int64_t{layout.map_y} + domain_rect->y0 - (subtitle_lh + 5 * step);
        // The rows are stacked upwards from the domain's top edge. With that edge at y 160, step 1
        // and line heights of 12 and 16, the subtitle starts at 160 - 17 = 143 and ends 5 pixels
        // above the edge; the title starts at 143 - 18 = 125 and ends 2 pixels above the subtitle.
        const std::int64_t title = subtitle - (title_lh + 2 * step);
        const chrome_space::PixelRect rows{a.left, title, a.right, subtitle + subtitle_lh};
        // Shrinking the map frame by one pixel on each side keeps the rows off its border line.
        // The two rows are tested as one box and move together, so the title and subtitle can't
        // end up in different places.
        if (chrome_space::map_frame(layout).grown(-1).contains(rows) &&
            chrome_space::clear_of_map(rows, layout, plan, domain_rect)) {
            a.subtitle_y = subtitle;
            a.title_y = title;
        }
    }
    return a;
}


std::int32_t to_width(std::int64_t v) { return clamp_i32(v); }

// The title as drawn in `area_width`: followed by the map's units in
// parentheses, which are never shortened away; the title gives up its end
// first. A title that already ends in those parentheses, or an empty one,
// stays as it is.
std::string title_with_units(std::string_view title, const std::optional<std::string>& units,
                             std::int64_t area_width, std::uint32_t step) {
    if (!units || vorlant_base::trim_white_space(title).empty()) {
        return ellipsize_text_to_width(title, to_width(area_width), step, true);
    }
    const std::string suffix = " (" + *units + ")";
    // The suffix is compared without its leading space, so a title that has other spacing before
    // the parentheses, or none, still counts as already naming its units.
    if (vorlant_base::trim_white_space(title).ends_with(std::string_view(suffix).substr(1))) {
        return ellipsize_text_to_width(title, to_width(area_width), step, true);
    }
    // Widths do not add up to the pixel (a text is measured to its last
    // glyph's ink): the title's room shrinks by what the whole overflows.
    std::int64_t room = area_width - width_of(suffix, step, true);
    // Example: in an area of 300 with a suffix of 50, the title first gets 250. If the joined text
    // then measures 303, the title is cut again for 247. The loop ends after four tries, or once
    // the room is no wider than the ellipsis itself.
    for (int attempt = 0; attempt < 4 && room > width_of(kEllipsis, step, true); ++attempt) {
        std::string shown = ellipsize_text_to_width(title, to_width(room), step, true) + suffix;
        const std::int64_t over = width_of(shown, step, true) - area_width;
        if (over <= 0) return shown;
        room -= over;
    }
    // Last resort for a very narrow area: title and suffix are shortened as one text, so here the
    // cut can reach the units too.
    return ellipsize_text_to_width(std::string(title) + suffix, to_width(area_width), step, true);
}

void draw_titles(RgbaImage& canvas, const RenderLayout& layout, const RenderOpts& plan,
                 std::optional<LocalRect> domain_rect) {
    const auto& p = plan.presentation;
    const TextArea a = text_area(layout, plan, domain_rect);
    // A domain or map without width still yields a width of 1, for which the shortening returns a
    // bare ellipsis.
    const std::int64_t area_width = std::max<std::int64_t>(a.right - a.left, 1);
    const std::int64_t centre = a.left + (a.right - a.left) / 2;
    const std::uint32_t step = layout.text_step;
    // Chrome text is drawn only where it keeps clear of the map: on a canvas
    // too small for its header a row that would reach into the map is left
    // out.
    const auto put = [&](std::string_view text, std::int64_t x, std::int64_t y, Rgba color, bool bold) {
        const std::int64_t h = text::line_height(step, bold, 1.0f);
        const chrome_space::PixelRect box{x, y, x + width_of(text, step, bold), y + h};
        // The box is built from the text as it will be drawn, after shortening. A row that fails
        // the test is left out whole, not moved or cut further.
        if (!chrome_space::clear_of_map(box, layout, plan, domain_rect)) return;
        draw_text(canvas, text, x, y, color, step, bold);
    };

    // Outside the Operational family the three subtitles become one line, joined by " | " with
    // blank ones skipped, and set against the right edge. In the Operational family each keeps its
    // own place on the row.
    if (p.style.family() != StyleFamily::Operational) {
        std::string line;
        for (const auto* sub : {&plan.subtitle_left, &plan.subtitle_center, &plan.subtitle_right}) {
            if (!*sub) continue;
            const std::string_view t = vorlant_base::trim_white_space(**sub);
            if (t.empty()) continue;
            if (!line.empty()) line += " | ";
            line += t;
        }
        if (plan.title) {
            const std::string title = title_with_units(*plan.title, plan.units_label, area_width, step);
            const std::int64_t w = width_of(title, step, true);
            // The title is centred only when there is no subtitle line and the style does not ask
            // for left alignment; otherwise it starts at the left edge. In an area from 0 to 800,
            // a title 200 wide is centred at 400 - 100 = 300.
            const std::int64_t x = line.empty() && !p.title_left_aligned ? centre - w / 2 : a.left;
            put(title, x, a.title_y, p.title_color, true);
        }
        if (!line.empty()) {
            const std::string sub = ellipsize_text_to_width(line, to_width(area_width), step, false);
            put(sub, a.right - width_of(sub, step, false), a.subtitle_y, p.subtitle_color, false);
        }
        return;
    }

    if (plan.title) {
        const std::string_view t = vorlant_base::trim_white_space(*plan.title);
        if (!t.empty()) {
            put(title_with_units(t, plan.units_label, area_width, step), a.left, a.title_y, p.title_color, true);
        }
    }
    // Left and right share the row: each gets half the room when the other
    // is there at all.
    const std::int64_t room = std::max<std::int64_t>(area_width - 18 * std::int64_t{step}, 0);
    // At step 1 an area of 818 leaves a room of 800, so left and right get 400 each and at least
    // 18 pixels stay free between them.
    const auto halved = [room](bool other) { return other ? std::max<std::int64_t>(room / 2, 1) : room; };
    const auto subtitle = [&](const std::optional<std::string>& s, std::int64_t max_width, auto place) {
        if (!s) return;
        const std::string_view t = vorlant_base::trim_white_space(*s);
        if (t.empty()) return;
        const std::string shown = ellipsize_text_to_width(t, to_width(max_width), step, false);
        // `place` receives the width of the shortened text, not the full one, so that centring and
        // right alignment fit what is really drawn.
        put(shown, place(width_of(shown, step, false)), a.subtitle_y, p.subtitle_color, false);
    };
    subtitle(plan.subtitle_left, halved(plan.subtitle_right.has_value()), [&](std::int64_t) { return a.left; });
    subtitle(plan.subtitle_center, room, [&](std::int64_t w) { return centre - w / 2; });
    subtitle(plan.subtitle_right, halved(plan.subtitle_left.has_value()), [&](std::int64_t w) { return a.right - w; });
}

void set_if_inside(RgbaImage& canvas, std::int64_t x, std::int64_t y, Rgba c) {
    // The test is made on signed values before the cast; a negative coordinate cast first would
    // become a huge column or row.
    if (x < 0 || y < 0 || x >= canvas.width() || y >= canvas.height()) return;
    canvas.set_pixel(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), c);
}

void draw_frame_border(RgbaImage& canvas, const RenderLayout& layout, Rgba c) {
    const std::int64_t x0 = layout.map_x;
    const std::int64_t y0 = layout.map_y;
    const std::int64_t x1 = x0 + layout.map_width - 1;
    const std::int64_t y1 = y0 + layout.map_height - 1;
    // The loops are clamped to the canvas, so a frame reaching far beyond it costs no more steps
    // than the canvas has pixels along that side. The edge coordinates y0, y1, x0 and x1 stay
    // unclamped: an edge off the canvas is left out by set_if_inside, not drawn along the canvas's
    // rim.
    const std::int64_t cx0 = std::max<std::int64_t>(x0, 0), cx1 = std::min<std::int64_t>(x1, canvas.width() - 1);
    const std::int64_t cy0 = std::max<std::int64_t>(y0, 0), cy1 = std::min<std::int64_t>(y1, canvas.height() - 1);
    for (std::int64_t x = cx0; x <= cx1; ++x) {
        set_if_inside(canvas, x, y0, c);
        set_if_inside(canvas, x, y1, c);
    }
    for (std::int64_t y = cy0; y <= cy1; ++y) {
        set_if_inside(canvas, x0, y, c);
        set_if_inside(canvas, x1, y, c);
    }
}

// Top edge left to right, right edge down, bottom edge right to left, left
// edge up.
void outline_box(RgbaImage& canvas, std::uint32_t color, std::uint32_t width, double x0, double y0, double x1,
                 double y1) {
    draw::draw_line_aa_width(canvas, color, width, x0, y0, x1, y0);
    draw::draw_line_aa_width(canvas, color, width, x1, y0, x1, y1);
    draw::draw_line_aa_width(canvas, color, width, x1, y1, x0, y1);
    draw::draw_line_aa_width(canvas, color, width, x0, y1, x0, y0);
}

void draw_domain_frame_outline(RgbaImage& canvas, const RenderLayout& layout, const RenderOpts& plan,
                               const LocalRect& r) {
    // plan.domain_frame must be set, as the caller checks. Its colour counts only in the Default
    // family; the other two replace it with their own.
    Rgba color = plan.domain_frame->color;
    switch (plan.presentation.style.family()) {
        case StyleFamily::Default: break;
        case StyleFamily::CleanAtlas: color = {18, 24, 32, 235}; break;
        case StyleFamily::Operational: color = {0, 0, 0, 255}; break;
    }
    const std::uint32_t width = chrome_space::domain_outline_width(plan);
    const double ox = layout.map_x;
    const double oy = layout.map_y;
    outline_box(canvas, color.to_u32(), width, ox + r.x0, oy + r.y0, ox + r.x1, oy + r.y1);
}

// The outline of where the data lies: the rectangle the layers were cut to,
// else the projected grid's boundary, else the box of its visible points,
// else the whole map frame.
void draw_data_frame(RgbaImage& canvas, const RenderLayout& layout, const RenderOpts& plan,
                     const PixelPositions* positions, std::optional<LocalRect> domain_rect,
                     std::optional<LocalRect> data_frame) {
    const auto& p = plan.presentation;
    const std::uint32_t color = p.data_frame_color.to_u32();
    const std::uint32_t width = p.data_frame_width;
    const double ox = layout.map_x;
    const double oy = layout.map_y;
    // The cut rectangle is used only without a domain rectangle. With one, the search goes on to
    // the projected grid, so the outline shows the data's own extent.
    if (data_frame && !domain_rect) {
        outline_box(canvas, color, width, ox + data_frame->x0, oy + data_frame->y0, ox + data_frame->x1,
                    oy + data_frame->y1);
        return;
    }
    const auto& grid = plan.projected_grid;
    // The size test makes every row * nx + col below a valid index, and at least two rows and
    // columns are needed for a boundary with an area.
    if (positions && grid && grid->nx >= 2 && grid->ny >= 2 && positions->size() == grid->nx * grid->ny) {
        const std::size_t nx = grid->nx;
        const std::size_t ny = grid->ny;
        std::vector<std::pair<double, double>> ring;
        ring.reserve(2 * (nx + ny));
        bool complete = true;
        const auto add = [&](std::size_t row, std::size_t col) {
            const PixelPosition& pos = (*positions)[row * nx + col];
            // One boundary point without a position gives up the whole ring, since joining its
            // neighbours would draw a line where the grid has no known edge.
            if (!pos) {
                complete = false;
                return;
            }
            ring.emplace_back(pos->first + ox, pos->second + oy);
        };
        for (std::size_t c = 0; c < nx && complete; ++c) add(0, c);
        for (std::size_t r = 1; r < ny && complete; ++r) add(r, nx - 1);
        // The unsigned counter is tested before it is decremented, so the body still runs for
        // column 0 and the loop ends without using a wrapped value. Each side skips the corner
        // already added: a grid of 4 columns and 3 rows gives 4 + 2 + 3 + 1 = 10 points, and the
        // closing point makes 11.
        for (std::size_t c = nx - 1; c-- > 0 && complete;) add(ny - 1, c);
        for (std::size_t r = ny - 1; r-- > 1 && complete;) add(r, 0);
        if (complete) {
            ring.push_back(ring.front());
            draw::draw_polyline_aa(canvas, ring, color, width);
            return;
        }
        // The limits start inverted at infinity. If no point has a position they stay infinite,
        // draw_visible_projected_grid_bounds refuses them, and the whole map frame is outlined
        // instead.
        double min_x = std::numeric_limits<double>::infinity(), max_x = -min_x;
        double min_y = min_x, max_y = -min_x;
        for (const PixelPosition& pos : *positions) {
            if (!pos) continue;
            min_x = std::min(min_x, pos->first);
            max_x = std::max(max_x, pos->first);
            min_y = std::min(min_y, pos->second);
            max_y = std::max(max_y, pos->second);
        }
        if (draw_visible_projected_grid_bounds(canvas, p.data_frame_color, width, min_x + ox, max_x + ox, min_y + oy,
                                               max_y + oy)) {
            return;
        }
    }
    // The -1 puts the right and bottom lines on the frame's last column and row, where
    // draw_frame_border also has them.
    outline_box(canvas, color, width, ox, oy, ox + layout.map_width - 1, oy + layout.map_height - 1);
}

}  // namespace

std::string ellipsize_text_to_width(std::string_view text, std::int32_t max_width, std::uint32_t step, bool bold,
                                    float scale) {
    const auto width = [&](std::string_view t) { return std::int64_t{text::measure_text(t, step, bold, scale)}; };
    if (width(text) <= max_width) return std::string(text);
    // With no room for more than the ellipsis, the ellipsis is returned anyway, so the result can
    // be wider than `max_width` but is never empty for a text that had to be cut.
    if (width(kEllipsis) >= max_width) return std::string(kEllipsis);
    std::string prefix;
    std::string candidate;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = char_length(text.substr(i));
        // Each candidate is measured whole, ellipsis included, because widths do not add up
        // exactly. The text grows by complete UTF-8 characters, so a cut never splits one.
        candidate.assign(prefix).append(text.substr(i, n)).append(kEllipsis);
        if (width(candidate) > max_width) break;
        prefix.append(text.substr(i, n));
        i += n;
    }
    return prefix.append(kEllipsis);
}

bool draw_visible_projected_grid_bounds(RgbaImage& canvas, Rgba color, std::uint32_t width, double min_x,
                                        double max_x, double min_y, double max_y) {
    // Returns false without drawing when any limit is infinite or NaN, which tells the caller to
    // fall back to another outline.
    if (!std::isfinite(min_x) || !std::isfinite(max_x) || !std::isfinite(min_y) || !std::isfinite(max_y)) return false;
    outline_box(canvas, color.to_u32(), width, min_x, min_y, max_x, max_y);
    return true;
}

ChromeTiming draw_chrome_and_colorbar(RgbaImage& canvas, const RenderLayout& layout, const RenderOpts& plan,
                                      const PixelPositions* positions, std::optional<LocalRect> domain_rect,
                                      std::optional<LocalRect> data_frame, bool footprint_masked) {
    const auto start = Clock::now();
    const auto& p = plan.presentation;
    draw_titles(canvas, layout, plan, domain_rect);
    // Layers cut to the field's footprint get no rectangular border unless the plan has a domain
    // frame.
    if (p.frame_border && (!footprint_masked || plan.domain_frame)) draw_frame_border(canvas, layout, p.frame_border_color);
    if (plan.domain_frame && domain_rect) draw_domain_frame_outline(canvas, layout, plan, *domain_rect);
    // An unset `data_frame` in the presentation counts as off.
    if (p.data_frame.value_or(false)) draw_data_frame(canvas, layout, plan, positions, domain_rect, data_frame);
    const auto bar_start = Clock::now();
    draw_colorbar(canvas, layout, plan, domain_rect);
    const auto end = Clock::now();
    // The first time covers titles, border and outlines, the second the colour bar alone; both
    // share `bar_start`, so no work falls between them.
    return {elapsed_ms(start, bar_start), elapsed_ms(bar_start, end)};
}

}  // namespace vorlant_render::render
