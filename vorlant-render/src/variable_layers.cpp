#include "vorlant_render/variable_layers.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <type_traits>
#include <mutex>
#include <vector>

#include "page_math.hpp"
#include "shared_cache_sizes.hpp"
#include "shared_store.hpp"
#include "spare_images.hpp"
#include "vorlant_base/text.hpp"
#include "vorlant_render/chrome.hpp"
#include "vorlant_render/fill.hpp"
#include "vorlant_render/draw.hpp"
#include "vorlant_render/painter.hpp"
#include "vorlant_render/text.hpp"
#include "vorlant_render/wind.hpp"

namespace vorlant_render::render {

namespace {

using namespace page;
using color::Rgba;

constexpr Rgba kInside{255, 255, 255, 255};

// A projected point as a fraction of the extent: u from the left, v from the
// top. None outside a tenth beyond the extent, for a non-finite point or an
// extent without width or height.
std::optional<std::pair<double, double>> normalised(const std::array<double, 4>& extent, double x, double y) {
    const auto [xmin, xmax, ymin, ymax] = extent;
    if (std::min(std::abs(xmax - xmin), std::abs(ymax - ymin)) < 1e-12) return std::nullopt;
    const double u = (x - xmin) / (xmax - xmin);
    const double v = 1.0 - (y - ymin) / (ymax - ymin);
    if (!(u >= -0.1 && u <= 1.1 && v >= -0.1 && v <= 1.1)) return std::nullopt;
    return std::pair{u, v};
}

std::pair<double, double> frame_pixel(const MapFrame& frame, std::pair<double, double> uv) {
    return {uv.first * double(sat_sub(frame.w, 1)), uv.second * double(sat_sub(frame.h, 1))};
}

bool alpha_at(const RgbaImage& mask, std::int64_t x, std::int64_t y) {
    if (x < 0 || y < 0 || x >= mask.width() || y >= mask.height()) return false;
    return mask.pixel(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)).a != 0;
}

// Whether the field's footprint (every drawn raster pixel) is kept as a
// mask: only when the raster has drawn and empty pixels both. Every mask is
// read by whether its alpha is 0, so the raster itself is that mask.
bool partly_drawn(const RgbaImage& raster) {
    bool covered = false;
    bool empty = false;
    const auto& in = raster.bytes();
    for (std::size_t i = 3; i < in.size() && !(covered && empty); i += 4) {
        if (in[i] != 0) {
            covered = true;
        } else {
            empty = true;
        }
    }
    return covered && empty;
}

LocalRect clamp_to_frame(LocalRect r, const MapFrame& frame) {
    const std::uint32_t xmax = sat_sub(frame.w, 1);
    const std::uint32_t ymax = sat_sub(frame.h, 1);
    return {std::min(r.x0, xmax), std::min(r.x1, xmax), std::min(r.y0, ymax), std::min(r.y1, ymax)};
}

void domain_mask(const LocalRect& r, const MapFrame& frame, RgbaImage& mask) {
    mask.assign(frame.w, frame.h);
    for (std::uint32_t y = r.y0; y <= r.y1 && y < frame.h; ++y) {
        for (std::uint32_t x = r.x0; x <= r.x1 && x < frame.w; ++x) mask.set_pixel(x, y, kInside);
    }
}

// The domain masks of the last few frames, read only by every thread: all
// maps of a domain have the same one, and a frame-size image made on each
// thread cost every worker's first map a page fault per 4 KB of it. Made
// under the lock, so that threads starting together wait for one mask
// instead of each clearing its own.
std::shared_ptr<const RgbaImage> shared_domain_mask(const LocalRect& r, const MapFrame& frame) {
    struct Entry {
        std::uint32_t w;
        std::uint32_t h;
        LocalRect rect;
        std::shared_ptr<const RgbaImage> mask;
    };
    struct Kept {
        std::mutex m;
        std::vector<Entry> entries;  // most recent last
    };
    constexpr std::size_t kKept = 4;
    // Never destroyed: a worker may still draw while the process exits.
    static Kept* const kept = new Kept;
    const std::lock_guard lock(kept->m);
    std::vector<Entry>& entries = kept->entries;
    const auto it = std::find_if(entries.begin(), entries.end(),
                                 [&](const Entry& e) { return e.w == frame.w && e.h == frame.h && e.rect == r; });
    if (it != entries.end()) {
        std::rotate(it, it + 1, entries.end());
        return entries.back().mask;
    }
    auto mask = std::make_shared<RgbaImage>();
    domain_mask(r, frame, *mask);
    if (entries.size() >= kKept) entries.erase(entries.begin());
    entries.push_back({frame.w, frame.h, r, mask});
    return mask;
}

// The raster's pixels outside `domain` (a mask of the same size) cleared:
// the raster, read as a mask, is then the footprint within the domain, and
// drawn over the map it leaves alone the pixels that mask would leave.
void clear_outside(RgbaImage& raster, const RgbaImage& domain) {
    auto& px = raster.bytes();
    for (std::uint32_t y = 0; y < raster.height(); ++y) {
        for (std::uint32_t x = 0; x < raster.width(); ++x) {
            if (alpha_at(domain, x, y)) continue;
            std::fill_n(px.begin() + static_cast<std::ptrdiff_t>((std::size_t{y} * raster.width() + x) * 4), 4,
                        std::uint8_t{0});
        }
    }
}

Rgba with_alpha(std::uint32_t packed, double factor) {
    Rgba c = Rgba::from_u32(packed);
    c.a = static_cast<std::uint8_t>(std::min(std::round(double(c.a) * factor), 255.0));
    return c;
}

std::int64_t round_i64(double v) { return static_cast<std::int64_t>(std::clamp(std::round(v), -1e15, 1e15)); }

struct EmphasisFactors {
    float text_scale;
    double halo_opacity;
    double dot_radius;
    double opacity;
    double width;
    double offset;
};

constexpr EmphasisFactors kEmphasis[] = {
    {1.0f, 1.0, 1.0, 1.0, 1.0, 1.0},
    {0.9f, 0.78, 0.82, 0.84, 0.75, 0.92},
    {0.82f, 0.62, 0.68, 0.72, 0.5, 0.85},
};

}  // namespace

void clear_map_outside_local_mask(RgbaImage& canvas, const MapFrame& frame, const RgbaImage& mask, Rgba colour) {
    const std::uint32_t w = std::min({frame.w, mask.width(), sat_sub(canvas.width(), frame.x)});
    const std::uint32_t h = std::min({frame.h, mask.height(), sat_sub(canvas.height(), frame.y)});
    const std::uint32_t packed = colour.to_u32();
    const std::size_t canvas_stride = std::size_t{canvas.width()} * 4;
    const std::size_t mask_stride = std::size_t{mask.width()} * 4;
    for (std::uint32_t y = 0; y < h; ++y) {
        const std::uint8_t* m = mask.bytes().data() + y * mask_stride;
        std::uint8_t* d = canvas.bytes().data() + (frame.y + y) * canvas_stride + std::size_t{frame.x} * 4;
        // Every pixel read and written back, chosen in 32-bit lanes: the
        // loop runs vectorised.
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint32_t under;
            std::uint32_t inside;
            std::memcpy(&under, d + std::size_t{x} * 4, 4);
            std::memcpy(&inside, m + std::size_t{x} * 4, 4);
            const std::uint32_t out = (inside >> 24) == 0 ? packed : under;
            std::memcpy(d + std::size_t{x} * 4, &out, 4);
        }
    }
}

void draw_local_mask_outline(RgbaImage& canvas, std::uint32_t frame_x, std::uint32_t frame_y, const RgbaImage& mask,
                             Rgba colour) {
    if (colour.a == 0) return;
    const double t = colour.a / 255.0;
    const auto mix = [t](std::uint8_t s, std::uint8_t d) {
        return static_cast<std::uint8_t>(std::min(std::round(s * t + d * (1.0 - t)), 255.0));
    };
    const std::uint32_t mw = mask.width();
    const std::uint32_t mh = mask.height();
    const std::size_t stride = std::size_t{mw} * 4;
    const std::uint8_t* const alpha = mask.bytes().data() + 3;
    for (std::uint32_t y = 0; y < mh; ++y) {
        // The rows above and below, none beyond the mask (where nothing is
        // inside, so a pixel beside them is on the edge).
        const std::uint8_t* row = alpha + y * stride;
        const std::uint8_t* above = y > 0 ? row - stride : nullptr;
        const std::uint8_t* below = y + 1 < mh ? row + stride : nullptr;
        const std::uint64_t cy = std::uint64_t{frame_y} + y;
        for (std::uint32_t x = 0; x < mw; ++x) {
            const std::size_t at = std::size_t{x} * 4;
            if (row[at] == 0) continue;
            const bool edge = x == 0 || row[at - 4] == 0 || x + 1 == mw || row[at + 4] == 0 || !above ||
                              above[at] == 0 || !below || below[at] == 0;
            if (!edge) continue;
            const std::uint64_t cx = std::uint64_t{frame_x} + x;
            if (cx >= canvas.width() || cy >= canvas.height()) continue;
            const auto px = static_cast<std::uint32_t>(cx);
            const auto py = static_cast<std::uint32_t>(cy);
            if (colour.a == 255) {
                canvas.set_pixel(px, py, colour);
            } else {
                const Rgba d = canvas.pixel(px, py);
                canvas.set_pixel(px, py, {mix(colour.r, d.r), mix(colour.g, d.g), mix(colour.b, d.b), 255});
            }
        }
    }
}

namespace {

// --- Line strokes, kept ----------------------------------------------------------------
//
// The basemap's coastlines, borders and lakes fall on the same pixels of every
// map of a frame, and working out each segment's coverage was a tenth of the
// demo hour. The strokes of a set of line runs are kept as the blends they
// make (pixel, colour, alpha) and made again, in order, on the next map whose
// runs are the same, bit for bit: the pixels are those the segments give,
// whatever the map under them.

struct LineRun {
    std::size_t begin;
    std::size_t end;
    std::uint32_t color;
    std::uint32_t width;
};

// The canvas, the box the strokes stay in, and the runs with their points in
// canvas pixels.
struct StrokesKey {
    std::uint32_t canvas_w = 0;
    std::uint32_t canvas_h = 0;
    draw::PixelBox inside{};
    std::vector<LineRun> runs;
    std::vector<overlay::Point> points;

    friend bool operator==(const StrokesKey& a, const StrokesKey& b) {
        const auto same_bytes = [](const auto& x, const auto& y) {
            return x.size() == y.size() && (x.empty() || std::memcmp(x.data(), y.data(), x.size() * sizeof x[0]) == 0);
        };
        return a.canvas_w == b.canvas_w && a.canvas_h == b.canvas_h && a.inside.x0 == b.inside.x0 &&
               a.inside.y0 == b.inside.y0 && a.inside.x1 == b.inside.x1 && a.inside.y1 == b.inside.y1 &&
               same_bytes(a.runs, b.runs) && same_bytes(a.points, b.points);
    }
};
static_assert(std::has_unique_object_representations_v<LineRun>);

// Kept by count: a frame's strokes are a few megabytes.
std::size_t bytes_of(const StrokesKey&) { return 0; }

// Never destroyed: a worker may still draw while the process exits.
vorlant_render::detail::SharedStore<StrokesKey, std::vector<draw::StrokeOp>>& kept_strokes() {
    static auto* const s = new vorlant_render::detail::SharedStore<StrokesKey, std::vector<draw::StrokeOp>>;
    return *s;
}

}  // namespace

void draw_projected_lines(RgbaImage& canvas, const MapFrame& frame, const std::array<double, 4>& extent,
                          std::span<const overlay::ProjectedPolyline> lines,
                          const presentation::RenderPresentation& presentation, const RgbaImage* mask) {
    using Run = LineRun;
    StrokesKey key;
    std::vector<overlay::Point>& points = key.points;
    std::vector<Run>& runs = key.runs;
    for (const auto& line : lines) {
        const auto style = presentation.linework_style(line.kind, Rgba::from_u32(line.color), line.width);
        if (!style.visible) continue;
        std::size_t begin = points.size();
        const auto end_run = [&] {
            if (points.size() - begin >= 2) runs.push_back({begin, points.size(), style.color.to_u32(), style.width});
            else points.resize(begin);
            begin = points.size();
        };
        std::optional<overlay::Point> previous;
        for (const auto& [x, y] : line.points) {
            const auto uv = normalised(extent, x, y);
            if (!uv) {
                end_run();
                previous.reset();
                continue;
            }
            const overlay::Point p = frame_pixel(frame, *uv);
            bool joins = true;
            if (mask) {
                if (previous) {
                    const auto [ax, ay] = *previous;
                    joins = alpha_at(*mask, static_cast<std::int64_t>(ax), static_cast<std::int64_t>(ay));
                    for (const double t : {0.25, 0.5, 0.75, 1.0}) {
                        if (joins) break;
                        joins = mask_contains_local_pixel(*mask, ax + (p.first - ax) * t, ay + (p.second - ay) * t);
                    }
                } else {
                    joins = alpha_at(*mask, static_cast<std::int64_t>(p.first), static_cast<std::int64_t>(p.second));
                }
            }
            if (joins) points.push_back(p);
            else end_run();
            previous = p;
        }
        end_run();
    }
    if (runs.empty()) return;
    // A line keeps its points up to a tenth beyond the extent so that it
    // runs on to the frame's edge; its strokes stop at the frame.
    key.inside = draw::PixelBox{frame.x, frame.y, sat_add(frame.x, frame.w), sat_add(frame.y, frame.h)};
    key.canvas_w = canvas.width();
    key.canvas_h = canvas.height();
    const double ox = frame.x;
    const double oy = frame.y;
    for (overlay::Point& p : points) p = {p.first + ox, p.second + oy};
    const auto strokes = kept_strokes().get(key, vorlant_render::detail::kSharedLineStrokes, 0, [&] {
        std::vector<draw::StrokeOp> ops;
        for (const Run& r : runs) {
            for (std::size_t i = r.begin + 1; i < r.end; ++i) {
                draw::record_line_aa_width_in(ops, key.canvas_w, key.canvas_h, key.inside, r.color, r.width,
                                              points[i - 1].first, points[i - 1].second, points[i].first,
                                              points[i].second);
            }
        }
        return std::make_shared<const std::vector<draw::StrokeOp>>(std::move(ops));
    });
    draw::replay_strokes(canvas, *strokes);
}

void draw_point_markers(RgbaImage& canvas, const MapFrame& frame, const std::array<double, 4>& extent,
                        std::span<const overlay::ProjectedPointMarker> markers, const RgbaImage* mask) {
    for (const auto& m : markers) {
        const auto uv = normalised(extent, m.x, m.y);
        if (!uv) continue;
        auto [px, py] = frame_pixel(frame, *uv);
        if (mask && !mask_contains_local_pixel(*mask, px, py)) continue;
        px = std::clamp(px, 0.0, double(sat_sub(frame.w, 1))) + frame.x;
        py = std::clamp(py, 0.0, double(sat_sub(frame.h, 1))) + frame.y;
        const double size = std::max<std::uint32_t>(m.size, 1);
        const std::uint32_t width = std::max<std::uint32_t>(m.width, 1);
        if (m.shape == 0) {
            draw::draw_circle_stroke_aa(canvas, m.color, width, px, py, size);
        } else if (m.shape == 1) {
            draw::draw_line_aa_width(canvas, m.color, width, px - size, py, px + size, py);
            draw::draw_line_aa_width(canvas, m.color, width, px, py - size, px, py + size);
        } else if (m.shape == 3) {
            draw::draw_circle_fill_aa(canvas, m.color, px, py, size / 2.0);
        } else {
            const double a = size / std::sqrt(2.0);
            draw::draw_line_aa_width(canvas, m.color, width, px - a, py - a, px + a, py + a);
            draw::draw_line_aa_width(canvas, m.color, width, px - a, py + a, px + a, py - a);
        }
    }
}

void draw_place_labels(RgbaImage& canvas, const MapFrame& frame, const std::array<double, 4>& extent,
                       std::span<const overlay::ProjectedPlaceLabelOverlay> labels, const RgbaImage* mask,
                       std::optional<LocalRect> domain_mask_rect) {
    if (std::min(std::abs(extent[1] - extent[0]), std::abs(extent[3] - extent[2])) < 1e-12) return;
    // The region texts must stay in, canvas pixels, inclusive.
    std::int64_t left = frame.x;
    std::int64_t top = frame.y;
    std::int64_t right = std::int64_t{frame.x} + frame.w - 1;
    std::int64_t bottom = std::int64_t{frame.y} + frame.h - 1;
    if (domain_mask_rect) {
        left = std::int64_t{frame.x} + domain_mask_rect->x0;
        right = std::int64_t{frame.x} + domain_mask_rect->x1;
        top = std::int64_t{frame.y} + domain_mask_rect->y0;
        bottom = std::int64_t{frame.y} + domain_mask_rect->y1;
    }
    const std::int64_t room_w = right - left + 1;
    const std::int64_t room_h = bottom - top + 1;

    for (const auto& l : labels) {
        const EmphasisFactors& f = kEmphasis[std::min<std::size_t>(l.emphasis, 2)];
        const auto uv = normalised(extent, l.x, l.y);
        if (!uv) continue;
        auto [px, py] = frame_pixel(frame, *uv);
        if (mask && !mask_contains_local_pixel(*mask, px, py)) continue;
        px = std::clamp(px, 0.0, double(sat_sub(frame.w, 1))) + frame.x;
        py = std::clamp(py, 0.0, double(sat_sub(frame.h, 1))) + frame.y;

        if (l.dot_radius != 0) {
            const double radius = std::max(std::round(l.dot_radius * f.dot_radius), 1.0);
            draw::draw_circle_fill_aa(canvas, with_alpha(l.dot_fill, f.opacity).to_u32(), px, py, radius);
            const Rgba stroke = with_alpha(l.dot_stroke, f.opacity);
            if (l.dot_stroke_width != 0 && stroke.a != 0) {
                const auto width = static_cast<std::uint32_t>(std::max(std::round(l.dot_stroke_width * f.width), 1.0));
                draw::draw_circle_stroke_aa(canvas, stroke.to_u32(), width, px, py, radius);
            }
        }

        if (!l.text || vorlant_base::trim_white_space(*l.text).empty()) continue;
        const std::uint32_t step = std::max<std::uint32_t>(l.text_size, 1);
        std::string shown = *l.text;
        if (text::measure_text(shown, step, l.bold, f.text_scale) > room_w) {
            shown = ellipsize_text_to_width(shown, clamp_i32(room_w), step, l.bold, f.text_scale);
        }
        const std::int64_t w = text::measure_text(shown, step, l.bold, f.text_scale);
        const std::int64_t h = text::line_height(step, l.bold, f.text_scale);
        if (w == 0 || h > room_h) continue;

        const std::int64_t ax = round_i64(px) + round_i64(l.offset_x * f.offset);
        const std::int64_t ay = round_i64(py) + round_i64(l.offset_y * f.offset);
        std::int64_t x = ax;
        std::int64_t y = ay;
        switch (l.anchor) {
            case 0: x = ax - w / 2, y = ay - h / 2; break;
            case 1: x = ax - w, y = ay - h / 2; break;
            case 2: x = ax, y = ay - h / 2; break;
            case 3: x = ax - w / 2, y = ay - h; break;
            case 4: x = ax - w / 2, y = ay; break;
            case 5: x = ax - w, y = ay - h; break;
            case 6: x = ax, y = ay - h; break;
            case 7: x = ax - w, y = ay; break;
            default: break;
        }
        x = std::clamp(x, left, std::max(left, right - w + 1));
        y = std::clamp(y, top, std::max(top, bottom - h + 1));

        std::int32_t radius = 0;
        const Rgba halo = with_alpha(l.halo_color, f.halo_opacity);
        if (l.halo_width != 0 && halo.a != 0) {
            radius = clamp_i32(static_cast<std::int64_t>(std::max(std::round(l.halo_width * f.width), 1.0)));
        }
        text::draw_text_with_halo(canvas, shown, x, y, halo.to_u32(), radius,
                                  with_alpha(l.text_color, f.opacity).to_u32(), step, l.bold, f.text_scale);
    }
}

namespace {

// The base field's raster, kept on the thread from map to map: a map-size
// image allocated fresh for each map is cleared by the kernel page by page (a
// fault per 4 KB) before it is written. A nested use on the same thread gets
// an image of its own; an image larger than kKeepBytes is let go once the
// map is drawn.
class KeptRaster {
public:
    KeptRaster() : slot_(slot()), kept_(!slot_.busy) {
        if (kept_) slot_.busy = true;
    }
    ~KeptRaster() {
        if (!kept_) return;
        if (slot_.image.bytes().capacity() > kKeepBytes) slot_.image = RgbaImage();
        slot_.busy = false;
    }
    KeptRaster(const KeptRaster&) = delete;
    KeptRaster& operator=(const KeptRaster&) = delete;

    RgbaImage& image() { return kept_ ? slot_.image : own_; }

private:
    static constexpr std::size_t kKeepBytes = std::size_t{64} << 20;
    struct Slot {
        Slot() = default;
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        // The raster's memory outlives the thread, for the next domain's threads.
        ~Slot() { vorlant_render::detail::give_spare_image(std::move(image)); }

        RgbaImage image;
        bool busy = false;
    };
    static Slot& slot() {
        thread_local Slot s;
        return s;
    }
    Slot& slot_;
    bool kept_;
    RgbaImage own_;
};

}  // namespace

VariableLayerOutcome draw_variable_layers(RgbaImage& canvas, std::span<const double> values, std::size_t ny,
                                          std::size_t nx, const RenderOpts& plan, const MapFrame& frame,
                                          std::uint32_t text_step, const std::shared_ptr<const PixelPositions>& positions,
                                          std::optional<LocalRect> domain_rect, const ClipRect& clip,
                                          Rgba background) {
    VariableLayerOutcome out;
    const auto& extent = plan.projected_extent;

    // 1. Underlays.
    if (extent && !plan.underlay_polygons.empty()) {
        draw_projected_polygons(canvas, frame, *extent, plan.underlay_polygons, plan.presentation, clip);
    }

    // 2. The base field into its raster.
    auto phase = Clock::now();
    KeptRaster kept_raster;
    RgbaImage& raster = kept_raster.image();
    // A thread's first raster takes the memory of one an ended thread left.
    if (const std::size_t bytes = std::size_t{frame.w} * frame.h * 4; raster.bytes().capacity() < bytes) {
        RgbaImage spare = vorlant_render::detail::take_spare_image(bytes);
        if (spare.bytes().capacity() >= bytes) std::swap(raster, spare);
        vorlant_render::detail::give_spare_image(std::move(spare));
    }
    raster.reshape(frame.w, frame.h);  // fill_base_field writes every pixel
    fill_base_field(raster, values, ny, nx, plan, positions);
    out.fill_ms = elapsed_ms(phase);

    // 3. The local mask: the field's footprint, the domain's frame or both
    // (the raster cleared outside the domain, its alpha read as the mask).
    const RgbaImage* footprint = nullptr;
    if (plan.inverse_grid && !plan.colormap.mask_below && partly_drawn(raster)) footprint = &raster;
    std::shared_ptr<const RgbaImage> domain_shared;
    const RgbaImage* domain = nullptr;
    if (plan.domain_frame && plan.domain_frame->clip && domain_rect) {
        out.data_frame = clamp_to_frame(*domain_rect, frame);
        domain_shared = shared_domain_mask(*out.data_frame, frame);
        domain = domain_shared.get();
    }
    out.footprint_masked = footprint != nullptr;
    const bool both = footprint && domain;
    if (both) clear_outside(raster, *domain);
    const RgbaImage* mask = footprint ? footprint : domain;

    // 4. Compositing.
    phase = Clock::now();
    composite_field_raster(canvas, frame, raster, mask);
    out.composite_ms = elapsed_ms(phase);

    // 5, 6. Lines and markers.
    phase = Clock::now();
    if (extent) {
        if (plan.shared_lines) draw_projected_lines(canvas, frame, *extent, *plan.shared_lines, plan.presentation, mask);
        draw_projected_lines(canvas, frame, *extent, plan.lines, plan.presentation, mask);
        draw_point_markers(canvas, frame, *extent, plan.point_markers, mask);
    }
    std::uint64_t overlay_ms = elapsed_ms(phase);

    // 7. Winds.
    CanvasPainter painter(canvas);
    phase = Clock::now();
    draw_streamlines(painter, frame, plan.streamlines, positions.get(), mask);
    draw_wind_barbs(painter, frame, plan.barbs, positions.get(), mask);
    out.wind_ms = elapsed_ms(phase);

    // 8. Contours, their labels, then the highs and lows.
    phase = Clock::now();
    if (!plan.contours.empty()) {
        // The cells the fill draws across the frame's edge, cut by the lines
        // too.
        std::shared_ptr<const std::vector<FrameEdgeCell>> edges;
        if (positions && plan.projected_grid && plan.projected_extent && plan.projected_grid->nx == nx &&
            plan.projected_grid->ny == ny) {
            edges = shared_frame_edge_cells(positions, plan.projected_grid->x, plan.projected_grid->y, nx, ny,
                                            *plan.projected_extent, frame.w, frame.h, plan.closes_rows);
        }
        draw_contours_and_extrema(painter, frame, text_step, plan.contours, positions.get(), mask,
                                  edges ? std::span<const FrameEdgeCell>(*edges) : std::span<const FrameEdgeCell>{});
    }
    out.contour_ms = elapsed_ms(phase);

    // 9. Place labels.
    phase = Clock::now();
    if (extent) draw_place_labels(canvas, frame, *extent, plan.place_labels, mask, domain ? out.data_frame : std::nullopt);
    out.overlay_ms = overlay_ms + elapsed_ms(phase);

    // 10. Clearing outside the mask.
    phase = Clock::now();
    const auto& p = plan.presentation;
    if (both) {
        clear_map_outside_local_mask(canvas, frame, *footprint, background);
        if (p.frame_border) draw_local_mask_outline(canvas, frame.x, frame.y, *footprint, p.frame_border_color);
    } else if (plan.domain_frame && domain_rect) {
        if (plan.domain_frame->clip) clear_map_outside_local_mask(canvas, frame, *domain, background);
    } else if (footprint) {
        clear_map_outside_local_mask(canvas, frame, *footprint, background);
        if (p.frame_border) draw_local_mask_outline(canvas, frame.x, frame.y, *footprint, p.frame_border_color);
    }
    out.mask_ms = elapsed_ms(phase);
    return out;
}

}  // namespace vorlant_render::render
