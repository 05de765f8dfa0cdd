// The colour bar: bins (or a gradient), separators, outline, tick marks and
// thinned tick labels, to the right of the map or below it.

#include <algorithm>
#include <cmath>
#include <span>

#include "chrome_space.hpp"
#include "page_math.hpp"
#include "vorlant_render/chrome.hpp"
#include "vorlant_render/text.hpp"

namespace vorlant_render::render {

namespace {

using namespace page;
using color::Rgba;

constexpr Rgba kDefaultOutline{90, 96, 108, 255};
constexpr Rgba kDefaultSeparator{36, 40, 48, 190};

Rgba or_default(Rgba c, Rgba fallback) { return c == Rgba{0, 0, 0, 0} ? fallback : c; }

// 1-2-5 steps of about a tenth of the range.
double automatic_step(double range) {
    const double raw = range / 10.0;
    const double base = std::pow(10.0, std::floor(std::log10(raw)));
    const double r = raw / base;
    if (r < 1.5) return base;
    if (r < 3.5) return 2.0 * base;
    if (r < 7.5) return 5.0 * base;
    return 10.0 * base;
}

// The box after the domain frame's pull: under the framed domain, inset by a
// quarter of its width at most.
struct Box {
    std::uint32_t x, y, w, h;
};

Box bar_box(const RenderLayout& layout, const RenderOpts& plan, std::optional<LocalRect> domain_rect) {
    Box b{layout.colorbar_x, layout.colorbar_y, layout.colorbar_width, layout.colorbar_height};
    if (plan.domain_frame && plan.domain_frame->colorbar_follows && !plan.presentation.vertical_colorbar &&
        domain_rect) {
        const std::uint32_t left = sat_add(layout.map_x, domain_rect->x0);
        const std::uint32_t frame_width = sat_sub(domain_rect->x1, domain_rect->x0);
        const std::uint32_t inset = std::min(frame_width / 4, sat_sub(layout.colorbar_x, layout.map_x));
        b.x = sat_add(left, inset);
        b.w = std::max<std::uint32_t>(sat_sub(frame_width, sat_mul(inset, 2u)), 1);
        // Up under the domain frame only when the bar and its labels fit
        // between the frame's outline and the map frame's border; a border
        // through the labels is never drawn, the bar then stays below the
        // map frame.
        const std::uint32_t under =
            sat_add(sat_add(sat_add(layout.map_y, domain_rect->y1), layout.tick_label_band), 8);
        const chrome_space::PixelRect block{b.x, std::int64_t{under} - layout.tick_label_band, std::int64_t{b.x} + b.w,
                                            std::int64_t{under} + b.h};
        if (under < layout.colorbar_y && chrome_space::map_frame(layout).grown(-1).contains(block) &&
            chrome_space::clear_of_map(block, layout, plan, domain_rect)) {
            b.y = under;
        }
    }
    return b;
}

void set_row(RgbaImage& canvas, std::uint32_t y, std::uint32_t x_from, std::uint32_t x_end, Rgba c) {
    for (std::uint32_t x = x_from; x < x_end; ++x) canvas.set_pixel(x, y, c);
}

Rgba blend(Rgba over, Rgba pixel) {
    const double t = over.a / 255.0;
    const auto mix = [t](std::uint8_t s, std::uint8_t d) {
        return static_cast<std::uint8_t>(std::min(std::round(t * s + (1.0 - t) * d), 255.0));
    };
    return {mix(over.r, pixel.r), mix(over.g, pixel.g), mix(over.b, pixel.b), 255};
}

// The bar levels when there are two or more, else the fill levels.
std::span<const double> shown_levels(const colormap::LeveledColormap& cmap) {
    return cmap.bar_levels.size() >= 2 ? std::span<const double>(cmap.bar_levels) : std::span<const double>(cmap.levels);
}

}  // namespace

std::vector<double> colorbar_ticks(double first, double last, std::optional<double> tick_step) {
    std::vector<double> ticks;
    const double range = last - first;
    if (!(range > 0)) return ticks;
    double step = 0;
    double tick = first;
    // A step that cannot end the walk, or ends it only after a flood of
    // ticks, is not honoured; the bar gets the step it would have had anyway.
    const bool usable = tick_step && std::isfinite(*tick_step) && *tick_step > 0 &&
                        range / *tick_step + 0.01 < double(kMaxColorbarTicks);
    if (usable) {
        step = *tick_step;
    } else {
        step = automatic_step(range);
        tick = step * std::ceil(first / step);
    }
    const double limit = last + 0.01 * step;
    // A range far below the spacing of doubles near `first` (or not finite)
    // can still leave the sum unchanged; the walk ends there.
    while (tick <= limit && ticks.size() < kMaxColorbarTicks) {
        ticks.push_back(tick);
        const double next = tick + step;
        if (!(next > tick)) break;
        tick = next;
    }
    return ticks;
}

std::vector<ColorbarLabel> colorbar_tick_labels(std::uint32_t cw, std::uint32_t ch, const RenderLayout& layout,
                                                const RenderOpts& plan, std::optional<LocalRect> domain_rect) {
    std::vector<ColorbarLabel> out;
    const std::span<const double> levels = shown_levels(plan.colormap);
    if (!plan.colorbar || levels.size() < 2) return out;
    const double first = levels.front();
    const double last = levels.back();
    if (!(last - first > 0)) return out;
    const Box b = bar_box(layout, plan, domain_rect);
    const std::int64_t x_end = std::min(cw, sat_add(b.x, b.w));
    const std::int64_t y_end = std::min(ch, sat_add(b.y, b.h));
    const std::int64_t step = std::max<std::uint32_t>(layout.text_step, 1);
    const std::vector<double> ticks = colorbar_ticks(first, last, plan.tick_step);
    const auto rel_of = [&](double v) { return (v - first) / (last - first); };
    // Pixel positions of far-off ticks are held where i64 arithmetic is safe;
    // the clamps below bring them back onto the canvas.
    const auto to_i64 = [](double v) { return static_cast<std::int64_t>(std::clamp(v, -1e15, 1e15)); };

    if (plan.presentation.vertical_colorbar) {
        const std::int64_t lh = text::line_height(layout.text_step, false, 1.0f);
        const std::int64_t top = std::min<std::int64_t>(std::int64_t{ch} - 1, b.y);
        if (!(top < y_end)) return out;
        const std::int64_t bottom = std::max<std::int64_t>(y_end - lh, top);
        const std::int64_t x = std::int64_t{b.x} + b.w + 6 * step;
        std::vector<ColorbarLabel> candidates;
        for (const double t : ticks) {
            const double rel = rel_of(t);
            if (!std::isfinite(rel)) continue;
            const std::int64_t y = to_i64(std::round((1.0 - rel) * b.h + b.y)) - lh / 2;
            candidates.push_back({x, std::clamp(y, top, bottom), text::format_tick(t)});
        }
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const ColorbarLabel& a, const ColorbarLabel& c) { return a.y < c.y; });
        for (ColorbarLabel& l : candidates) {
            if (!out.empty() && !(l.y > out.back().y + lh + 2 * step)) continue;
            out.push_back(std::move(l));
        }
        return out;
    }
    const std::int64_t lo = std::min<std::int64_t>(std::int64_t{cw} - 1, b.x);
    if (!(lo < x_end)) return out;
    const std::int64_t y = std::max<std::int64_t>(std::int64_t{b.y} - layout.tick_label_band, 0);
    const std::int64_t lh = text::line_height(layout.text_step, false, 1.0f);
    const std::int64_t room = x_end - lo;
    std::int64_t previous_end = 0;  // x + width of the last accepted label
    for (const double t : ticks) {
        std::string label = text::format_tick(t);
        const std::int64_t w = text::measure_text(label, layout.text_step, false, 1.0f);
        if (!(w < room)) continue;
        const std::int64_t x = std::clamp(to_i64(std::trunc(rel_of(t) * b.w + b.x)) - w / 2, lo,
                                          std::max<std::int64_t>(x_end - w, lo));
        if (!out.empty() && !(x > previous_end + 6 * step)) continue;
        // On a canvas too small for the band a label would reach into the
        // map: it is left out.
        if (!chrome_space::clear_of_map({x, y, x + w, y + lh}, layout, plan, domain_rect)) continue;
        out.push_back({x, y, std::move(label)});
        previous_end = x + w;
    }
    return out;
}

text::PixelRect colorbar_rect(const RenderLayout& layout, const RenderOpts& plan,
                              std::optional<LocalRect> domain_rect) {
    if (!plan.colorbar || layout.colorbar_width == 0 || layout.colorbar_height == 0) return {};
    const Box b = bar_box(layout, plan, domain_rect);
    return {b.x, b.y, std::int64_t{b.x} + b.w, std::int64_t{b.y} + b.h};
}

void draw_colorbar(RgbaImage& canvas, const RenderLayout& layout, const RenderOpts& plan,
                   std::optional<LocalRect> domain_rect) {
    if (!plan.colorbar) return;
    const auto& cmap = plan.colormap;
    const std::span<const double> levels = shown_levels(cmap);
    const std::size_t n = levels.size();
    if (n < 2) return;
    const auto& p = plan.presentation;
    const bool vertical = p.vertical_colorbar;
    const Box b = bar_box(layout, plan, domain_rect);
    const std::uint32_t cw = canvas.width();
    const std::uint32_t ch = canvas.height();
    const std::uint32_t x_end = std::min(cw, sat_add(b.x, b.w));
    const std::uint32_t y_end = std::min(ch, sat_add(b.y, b.h));
    const double first = levels.front();
    const double last = levels.back();
    const bool ordered = std::isfinite(first) && std::isfinite(last) && first < last;

    // 1. Fill: one colour per row (vertical) or column (horizontal), the
    // colour the map's fill gives the value there (the fill's own lookup,
    // not a second one over the bar's levels: a continuous bar and a bar of
    // bins alike show what the map draws for each value). A translucent
    // colour is shown over what lies under the bar, as the map shows it
    // over its background.
    const auto color_at = [&](double pos) -> Rgba {
        if (!ordered) return {0, 0, 0, 0};
        const double value = first + std::min(std::max(pos, 0.0), 1.0) * (last - first);
        return cmap.scale_color(value).value_or(Rgba{0, 0, 0, 0});
    };
    const auto shown = [](Rgba c, Rgba under) { return c.a == 255 ? c : blend(c, under); };
    if (vertical) {
        for (std::uint32_t j = b.y; j < y_end; ++j) {
            const double pos = 1.0 - (double(j - b.y) + 0.5) / double(std::max<std::uint32_t>(b.h, 1));
            const Rgba c = color_at(pos);
            for (std::uint32_t x = b.x; x < x_end; ++x) canvas.set_pixel(x, j, shown(c, canvas.pixel(x, j)));
        }
    } else if (b.y < y_end && b.x < x_end) {
        for (std::uint32_t j = b.x; j < x_end; ++j) {
            const Rgba c = color_at((double(j - b.x) + 0.5) / double(std::max<std::uint32_t>(b.w, 1)));
            for (std::uint32_t y = b.y; y < y_end; ++y) canvas.set_pixel(j, y, shown(c, canvas.pixel(j, y)));
        }
    }

    // 2. Separators between the bins.
    if (!plan.continuous_colorbar && n != 2 && ordered) {
        const Rgba sep = or_default(p.colorbar_separator_color, kDefaultSeparator);
        for (std::size_t k = 1; k + 1 < n; ++k) {
            const double rel = std::clamp((levels[k] - first) / (last - first), 0.0, 1.0);
            if (vertical) {
                const std::uint32_t row = sat_add(b.y, round_u32((1.0 - rel) * b.h));
                if (row >= ch) continue;
                for (std::uint32_t x = b.x + 1; x + 2 <= x_end; ++x) {
                    canvas.set_pixel(x, row, blend(sep, canvas.pixel(x, row)));
                }
            } else {
                const std::uint32_t col = sat_add(b.x, round_u32(rel * b.w));
                if (col >= cw) continue;
                for (std::uint32_t y = b.y + 1; y + 2 <= y_end; ++y) {
                    canvas.set_pixel(col, y, blend(sep, canvas.pixel(col, y)));
                }
            }
        }
    }

    // 3. Outline.
    const Rgba outline = or_default(p.colorbar_outline_color, kDefaultOutline);
    if (b.x < x_end && b.y < y_end) {
        set_row(canvas, b.y, b.x, x_end, outline);
        set_row(canvas, y_end - 1, b.x, x_end, outline);
        for (std::uint32_t y = b.y; y < y_end; ++y) {
            canvas.set_pixel(b.x, y, outline);
            canvas.set_pixel(x_end - 1, y, outline);
        }
    }

    // 4. Ticks.
    if (!(last - first > 0)) return;
    const std::vector<double> ticks = colorbar_ticks(first, last, plan.tick_step);
    const auto rel_of = [&](double v) { return (v - first) / (last - first); };

    // 5. Tick marks.
    const Rgba tick_color = or_default(p.tick_color, kDefaultOutline);
    for (const double t : ticks) {
        const double rel = rel_of(t);
        if (!(rel >= 0.0 && rel <= 1.0)) continue;
        if (vertical) {
            const std::uint32_t row = sat_add(b.y, round_u32((1.0 - rel) * b.h));
            const std::uint32_t x0 = sat_add(b.x, b.w);
            if (row >= ch || x0 >= cw) continue;
            for (std::uint32_t x = x0; x < std::min(cw, sat_add(x0, 4)); ++x) canvas.set_pixel(x, row, tick_color);
        } else if (b.y > 3) {
            const std::uint32_t col = sat_add(b.x, round_u32(rel * b.w));
            if (col >= cw) continue;
            for (std::uint32_t y = b.y - 3; y < b.y; ++y) {
                if (y < ch) canvas.set_pixel(col, y, tick_color);
            }
        }
    }

    // 6. Labels.
    const std::uint32_t label_color = p.tick_label_color.to_u32();
    for (const ColorbarLabel& l : colorbar_tick_labels(cw, ch, layout, plan, domain_rect)) {
        text::draw_text_inner(canvas, l.text, clamp_i32(l.x), clamp_i32(l.y), label_color, layout.text_step, false,
                              1.0f);
    }
}

}  // namespace vorlant_render::render
