#include "vorlant_render/draw.hpp"

#include <algorithm>
#include <cmath>

#include "exact_round.hpp"

namespace vorlant_render::draw {

namespace {

// Inclusive pixel index range [first, last] of a candidate box, clipped to
// [0, size - 1]; empty when first > last. Clipping happens in f64 so that
// huge finite coordinates never overflow an integer.
struct Span {
    std::int64_t first;
    std::int64_t last;
};

// The same within [begin, end).
Span clip_span_to(double lo, double hi, std::uint32_t begin, std::uint32_t end) {
    const double first = std::max(exact::floor_exact(lo), double(begin));
    const double last = std::min(exact::ceil_exact(hi), double(end) - 1.0);
    if (begin >= end || first > last) return {1, 0};
    return {static_cast<std::int64_t>(first), static_cast<std::int64_t>(last)};
}

Span clip_span(double lo, double hi, std::uint32_t size) { return clip_span_to(lo, hi, 0, size); }

// The colour's alpha scaled by the coverage, rounded.
std::uint32_t covered_alpha(double coverage, color::Rgba c) {
    const double scaled = exact::round_half_away(coverage * double(c.a));
    return static_cast<std::uint32_t>(std::min(scaled, 255.0));
}

// The pixel's bytes with colour c mixed over them at alpha a (not 0).
void mix_over(std::uint8_t* pixel, std::uint32_t a, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    if (a == 255) {
        pixel[0] = r, pixel[1] = g, pixel[2] = b;
    } else {
        pixel[0] = exact::mix_channel(a, r, pixel[0]);
        pixel[1] = exact::mix_channel(a, g, pixel[1]);
        pixel[2] = exact::mix_channel(a, b, pixel[2]);
    }
    pixel[3] = 255;
}

void blend(RgbaImage& canvas, std::int64_t x, std::int64_t y, double coverage, color::Rgba c) {
    const std::uint32_t a = covered_alpha(coverage, c);
    if (a == 0) return;
    const std::size_t at = (std::size_t(y) * canvas.width() + std::size_t(x)) * 4;
    mix_over(canvas.bytes().data() + at, a, c.r, c.g, c.b);
}

double distance(double dx, double dy) { return std::sqrt(dx * dx + dy * dy); }

bool all_finite(std::initializer_list<double> xs) {
    return std::all_of(xs.begin(), xs.end(), [](double v) { return std::isfinite(v); });
}

// Visits the candidate pixels of a circle-like shape around (cx, cy) out to
// `reach` and blends each with `coverage(d)`, d the distance of the pixel
// centre from the centre.
template <class Coverage>
void circle_pass(RgbaImage& canvas, color::Rgba c, double cx, double cy, double reach, Coverage coverage) {
    const Span rows = clip_span(cy - reach, cy + reach, canvas.height());
    const Span cols = clip_span(cx - reach, cx + reach, canvas.width());
    for (std::int64_t j = rows.first; j <= rows.last; ++j) {
        const double py = double(j) + 0.5;
        for (std::int64_t i = cols.first; i <= cols.last; ++i) {
            const double px = double(i) + 0.5;
            const double d = distance(px - cx, py - cy);
            blend(canvas, i, j, std::clamp(coverage(d), 0.0, 1.0), c);
        }
    }
}

// The pixels a segment covers, each handed to `put(i, j, coverage, c)` in
// the order they are blended.
template <class Put>
void stroke_segment(std::uint32_t canvas_w, std::uint32_t canvas_h, const PixelBox& clip, std::uint32_t color,
                    std::uint32_t width, double x0, double y0, double x1, double y1, Put&& put) {
    const color::Rgba c = color::Rgba::from_u32(color);
    if (!all_finite({x0, y0, x1, y1}) || c.a == 0) return;
    const double half = double(std::max<std::uint32_t>(width, 1)) / 2.0;
    // Coverage needs a pixel centre (i + 0.5) nearer than r = half + 0.5 to
    // the segment: pixels i < floor(min - r) or i > ceil(max + r - 1) have
    // theirs at least half + 1 away.
    const double r = half + 0.5;
    const Span rows = clip_span_to(std::min(y0, y1) - r, std::max(y0, y1) + r - 1.0, clip.y0,
                                   std::min(clip.y1, canvas_h));
    const Span cols = clip_span_to(std::min(x0, x1) - r, std::max(x0, x1) + r - 1.0, clip.x0,
                                   std::min(clip.x1, canvas_w));
    const double dx = x1 - x0;
    const double dy = y1 - y0;
    const double len2 = dx * dx + dy * dy;
    // Most candidates lie at least half + 0.5 from the segment and get no
    // coverage. r is a multiple of one half, so r² is exact, and a correctly
    // rounded square root of d² ≥ r² is ≥ r: testing the square skips the
    // root and the blend for exactly those pixels.
    const double r2 = r * r;
    const auto stroke = [&](std::int64_t i, std::int64_t j, double ex, double ey) {
        const double d2 = ex * ex + ey * ey;
        if (d2 >= r2) return;
        put(i, j, std::clamp(r - std::sqrt(d2), 0.0, 1.0), c);
    };
    for (std::int64_t j = rows.first; j <= rows.last; ++j) {
        const double py = double(j) + 0.5;
        if (len2 <= 1e-12) {
            for (std::int64_t i = cols.first; i <= cols.last; ++i) stroke(i, j, double(i) + 0.5 - x0, py - y0);
            continue;
        }
        for (std::int64_t i = cols.first; i <= cols.last; ++i) {
            const double px = double(i) + 0.5;
            const double u = std::clamp(((px - x0) * dx + (py - y0) * dy) / len2, 0.0, 1.0);
            stroke(i, j, px - (x0 + u * dx), py - (y0 + u * dy));
        }
    }
}

}  // namespace

void draw_line_aa_width(RgbaImage& canvas, std::uint32_t color, std::uint32_t width, double x0, double y0,
                        double x1, double y1) {
    draw_line_aa_width_in(canvas, PixelBox{0, 0, canvas.width(), canvas.height()}, color, width, x0, y0, x1, y1);
}

void draw_line_aa_width_in(RgbaImage& canvas, const PixelBox& clip, std::uint32_t color, std::uint32_t width,
                           double x0, double y0, double x1, double y1) {
    stroke_segment(canvas.width(), canvas.height(), clip, color, width, x0, y0, x1, y1,
                   [&](std::int64_t i, std::int64_t j, double coverage, color::Rgba c) { blend(canvas, i, j, coverage, c); });
}

void record_line_aa_width_in(std::vector<StrokeOp>& ops, std::uint32_t canvas_w, std::uint32_t canvas_h,
                             const PixelBox& clip, std::uint32_t color, std::uint32_t width, double x0, double y0,
                             double x1, double y1) {
    stroke_segment(canvas_w, canvas_h, clip, color, width, x0, y0, x1, y1,
                   [&](std::int64_t i, std::int64_t j, double coverage, color::Rgba c) {
                       const std::uint32_t a = covered_alpha(coverage, c);
                       if (a == 0) return;
                       ops.push_back({static_cast<std::uint32_t>(std::uint64_t(j) * canvas_w + std::uint64_t(i)), c.r,
                                      c.g, c.b, static_cast<std::uint8_t>(a)});
                   });
}

void replay_strokes(RgbaImage& canvas, std::span<const StrokeOp> ops) {
    std::uint8_t* pixels = canvas.bytes().data();
    for (const StrokeOp& op : ops) mix_over(pixels + std::size_t{op.pixel} * 4, op.a, op.r, op.g, op.b);
}

void draw_polyline_aa(RgbaImage& canvas, std::span<const std::pair<double, double>> points,
                      std::uint32_t color, std::uint32_t width) {
    for (std::size_t k = 1; k < points.size(); ++k) {
        draw_line_aa_width(canvas, color, width, points[k - 1].first, points[k - 1].second, points[k].first,
                           points[k].second);
    }
}

void draw_circle_fill_aa(RgbaImage& canvas, std::uint32_t color, double cx, double cy, double radius) {
    const color::Rgba c = color::Rgba::from_u32(color);
    if (!all_finite({cx, cy, radius}) || !(radius > 0.0) || c.a == 0) return;
    circle_pass(canvas, c, cx, cy, radius + 1.0, [radius](double d) { return radius + 0.5 - d; });
}

void draw_circle_stroke_aa(RgbaImage& canvas, std::uint32_t color, std::uint32_t width, double cx, double cy,
                           double radius) {
    const color::Rgba c = color::Rgba::from_u32(color);
    if (!all_finite({cx, cy, radius}) || !(radius > 0.0) || c.a == 0) return;
    const double half = double(width) / 2.0;
    circle_pass(canvas, c, cx, cy, radius + half + 1.0,
                [radius, half](double d) { return half + 0.5 - std::abs(d - radius); });
}

}  // namespace vorlant_render::draw
