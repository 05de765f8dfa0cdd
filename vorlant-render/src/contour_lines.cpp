#include "vorlant_render/contour_lines.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "vorlant_render/frame_cells.hpp"
#include "vorlant_render/text.hpp"
#include "segment_clip.hpp"
#include "shared_owner.hpp"

namespace vorlant_render::render {

namespace {

using overlay::ContourOverlay;
using overlay::Point;

constexpr std::uint32_t kHaloColor = 255u | 255u << 8 | 255u << 16 | 248u << 24;

std::int32_t sat(std::int64_t v) {
    return static_cast<std::int32_t>(
        std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

bool is_major(const ContourOverlay& o, std::size_t q) {
    return o.major_every && *o.major_every != 0 && q % *o.major_every == 0;
}

// Only the major levels are labelled when majors are set.
bool takes_labels(const ContourOverlay& o, std::size_t q) {
    return !o.major_every || *o.major_every == 0 || is_major(o, q);
}

std::uint32_t stroke_width(const ContourOverlay& o, std::size_t q) {
    if (is_major(o, q)) {
        if (o.major_width) return std::max<std::uint32_t>(*o.major_width, 1);
        return o.width == UINT32_MAX ? UINT32_MAX : o.width + 1;
    }
    return std::max<std::uint32_t>(o.width, 1);
}

bool segment_touches_mask(const RgbaImage& mask, Point a, Point b) {
    for (double t : {0.0, 0.25, 0.5, 0.75, 1.0}) {
        if (mask_contains_local_pixel(mask, a.first + (b.first - a.first) * t, a.second + (b.second - a.second) * t)) {
            return true;
        }
    }
    return false;
}

// The part of segment a–b inside the frame (frame-local pixels, the frame's
// first to last pixel rows and columns); false when none of it is.
bool clip_to_frame(const MapFrame& frame, Point& a, Point& b) {
    const double right = double(std::max<std::uint32_t>(frame.w, 1) - 1);
    const double bottom = double(std::max<std::uint32_t>(frame.h, 1) - 1);
    const auto span = detail::clipped_span(0.0, right, 0.0, bottom, a, b);
    if (!span) return false;
    const Point start = a;
    const auto at = [&](double t) {
        return Point{start.first + (b.first - start.first) * t, start.second + (b.second - start.second) * t};
    };
    a = at(span->first);
    b = at(span->second);
    return std::isfinite(a.first) && std::isfinite(a.second) && std::isfinite(b.first) && std::isfinite(b.second);
}

// `clip`: the crossings may lie off the frame (a cell across its edge).
template <class Keep>
void draw_segments(Painter& painter, const MapFrame& frame, const ContourOverlay& o, std::size_t q,
                   const CellCrossings& cx, LevelLabelState& state, bool clip, Keep&& keep) {
    if (!cx.found || cx.count < 2) return;
    const std::size_t segments = cx.count == 4 ? 2 : 1;
    const std::uint32_t width = stroke_width(o, q);
    const bool keep_pieces = state.labels && takes_labels(o, q);
    for (std::size_t s = 0; s < segments; ++s) {
        Point a = cx.points[2 * s];
        Point b = cx.points[2 * s + 1];
        if (clip && !clip_to_frame(frame, a, b)) continue;
        if (!keep(a, b)) continue;
        // Strokes end at the map frame.
        const auto end = [](std::uint32_t a, std::uint32_t b) {
            return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{a} + b, UINT32_MAX));
        };
        const draw::PixelBox within{frame.x, frame.y, end(frame.x, frame.w), end(frame.y, frame.h)};
        draw_contour_stroke(painter, o.color, width, o.dashed, a.first + frame.x, a.second + frame.y,
                            b.first + frame.x, b.second + frame.y, &within);
        if (keep_pieces) {
            state.pieces.push_back({cx.cell, cx.edges[2 * s], cx.edges[2 * s + 1], a, b});
        }
    }
}

using Buckets = std::vector<std::vector<std::uint32_t>>;

// The levels [first, last) a cell with these corners spans: from above the
// lowest to the highest of its finite corner values; none with fewer than
// two finite corners. `levels` are finite and ascending.
std::optional<std::pair<std::size_t, std::size_t>> spanned_levels(const std::vector<double>& levels,
                                                                  const overlay::GridValues& values,
                                                                  std::array<std::size_t, 4> corners) {
    double lo = INFINITY;
    double hi = -INFINITY;
    int finite = 0;
    for (std::size_t c : corners) {
        const double v = values[c];
        if (!std::isfinite(v)) continue;
        ++finite;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    if (finite < 2) return std::nullopt;
    const auto first = std::upper_bound(levels.begin(), levels.end(), lo) - levels.begin();
    const auto last = std::upper_bound(levels.begin(), levels.end(), hi) - levels.begin();
    return std::pair{static_cast<std::size_t>(first), static_cast<std::size_t>(last)};
}

// For each level, the cells whose finite corner values span it (ascending):
// the lowest below it and the highest at or above it, the cells that can
// cross it; with `positions`, cells without all four projected corners are
// left out (they draw nothing either way). `levels` are finite and ascending.
Buckets bucket_cells(const ContourOverlay& o, const PixelPositions* positions) {
    const std::size_t nx = o.nx;
    const std::size_t ny = o.ny;
    const std::vector<double>& lv = o.levels;
    const overlay::GridValues values = o.grid_values();
    Buckets buckets(lv.size());
    const auto push = [&](std::size_t k, std::size_t first, std::size_t last) {
        if (positions && !((*positions)[k] && (*positions)[k + 1] && (*positions)[k + 1 + nx] && (*positions)[k + nx])) {
            return;
        }
        for (std::size_t q = first; q < last; ++q) buckets[q].push_back(static_cast<std::uint32_t>(k));
    };
    if (lv.size() < 255) {
        // A cell spans the levels from upper_bound(lo) to upper_bound(hi) of
        // its finite corner values lo..hi; the bound grows with the value,
        // so these are the smallest and the largest bound of its corners,
        // found once per grid point. A neighbour's bound is the starting
        // guess: a smooth field rarely moves it. Non-finite values get
        // bounds that neither the minimum nor the maximum takes. Only the
        // two rows of a cell row are held: no grid-size arrays per map.
        constexpr std::uint8_t kNone = 255;
        const std::size_t count = lv.size();
        std::size_t guess = 0;
        // One loop per storage precision: the widening stays out of the
        // branch per value.
        const auto bound_row = [&](const auto* grid, std::uint8_t* lower, std::uint8_t* upper) {
            std::size_t k = guess;
            for (std::size_t i = 0; i < nx; ++i) {
                const double v = static_cast<double>(grid[i]);
                if (!std::isfinite(v)) {
                    lower[i] = kNone;
                    upper[i] = 0;
                    continue;
                }
                while (k < count && lv[k] <= v) ++k;
                while (k > 0 && lv[k - 1] > v) --k;
                upper[i] = static_cast<std::uint8_t>(k);
                lower[i] = static_cast<std::uint8_t>(k);
            }
            guess = k;
        };
        const auto bound = [&](std::size_t j, std::uint8_t* lower, std::uint8_t* upper) {
            if (values.narrow) {
                bound_row(values.narrow + j * nx, lower, upper);
            } else {
                bound_row(values.wide + j * nx, lower, upper);
            }
        };
        std::vector<std::uint8_t> rows(4 * nx);
        std::uint8_t* lo0 = rows.data();
        std::uint8_t* up0 = lo0 + nx;
        std::uint8_t* lo1 = up0 + nx;
        std::uint8_t* up1 = lo1 + nx;
        // The bounds of each column's two corners of a cell row, then of
        // each cell from its two columns.
        std::vector<std::uint8_t> column_lower(nx), column_upper(nx);
        bound(0, lo0, up0);
        for (std::size_t j = 0; j + 1 < ny; ++j) {
            bound(j + 1, lo1, up1);
            for (std::size_t i = 0; i < nx; ++i) {
                column_lower[i] = std::min(lo0[i], lo1[i]);
                column_upper[i] = std::max(up0[i], up1[i]);
            }
            for (std::size_t i = 0; i + 1 < nx; ++i) {
                const std::uint8_t first = std::min(column_lower[i], column_lower[i + 1]);
                const std::uint8_t last = std::max(column_upper[i], column_upper[i + 1]);
                if (first >= last) continue;
                const int finite = (lo0[i] != kNone) + (lo0[i + 1] != kNone) + (lo1[i + 1] != kNone) + (lo1[i] != kNone);
                if (finite < 2) continue;
                push(j * nx + i, first, last);
            }
            std::swap(lo0, lo1);
            std::swap(up0, up1);
        }
        return buckets;
    }
    for (std::size_t j = 0; j + 1 < ny; ++j) {
        for (std::size_t i = 0; i + 1 < nx; ++i) {
            const std::size_t k = j * nx + i;
            if (const auto span = spanned_levels(lv, values, {k, k + 1, k + 1 + nx, k + nx})) {
                push(k, span->first, span->second);
            }
        }
    }
    return buckets;
}

// The cells per level of the shared grids drawn last. The maps of a batch
// that draw one contour field under different fills refer to one shared
// grid, whose cells are then bucketed once. An entry knows its grid by the
// shared object, through a weak reference: that keeps the object's control
// block (so no later grid can pass for it) but not the grid. The levels
// count by value; positions do not count, since a cell without all four
// projected corners draws nothing anyway.
struct SharedBucketEntry {
    std::weak_ptr<const std::vector<float>> grid;
    const float* data = nullptr;
    std::size_t nx = 0;
    std::size_t ny = 0;
    std::vector<double> levels;
    std::shared_ptr<const Buckets> buckets;
};

constexpr std::size_t kSharedBucketEntries = 8;

struct SharedBuckets {
    std::mutex m;                            // guards `entries`
    std::vector<SharedBucketEntry> entries;  // least recently used first
    std::atomic<std::uint64_t> builds{0};
};

// Never destroyed: a worker may still draw while the process exits.
SharedBuckets& shared_buckets() {
    static SharedBuckets* const s = new SharedBuckets;
    return *s;
}

std::shared_ptr<const Buckets> shared_bucket_cells(const ContourOverlay& o) {
    SharedBuckets& s = shared_buckets();
    const std::shared_ptr<const std::vector<float>>& grid = o.shared_values;
    const auto find = [&]() -> std::shared_ptr<const Buckets> {
        std::erase_if(s.entries, [](const SharedBucketEntry& e) { return e.grid.expired(); });
        for (auto it = s.entries.begin(); it != s.entries.end(); ++it) {
            const bool same_object = vorlant_render::detail::same_owner(it->grid, grid);
            if (!same_object || it->data != grid->data() || it->nx != o.nx || it->ny != o.ny || it->levels != o.levels) {
                continue;
            }
            std::rotate(it, it + 1, s.entries.end());
            return s.entries.back().buckets;
        }
        return nullptr;
    };
    {
        const std::lock_guard lock(s.m);
        if (auto found = find()) return found;
    }
    // Built outside the lock: maps of other fields do not wait, and two maps
    // that miss at once build the same cells.
    auto built = std::make_shared<const Buckets>(bucket_cells(o, nullptr));
    s.builds.fetch_add(1, std::memory_order_relaxed);
    const std::lock_guard lock(s.m);
    if (auto found = find()) return found;
    if (s.entries.size() >= kSharedBucketEntries) s.entries.erase(s.entries.begin());
    s.entries.push_back({grid, grid->data(), o.nx, o.ny, o.levels, built});
    return built;
}

}  // namespace

std::uint64_t contour_bucket_builds() noexcept { return shared_buckets().builds.load(std::memory_order_relaxed); }

LevelLabelState level_label_state(const MapFrame& frame, const ContourOverlay& overlay) {
    const std::uint64_t area = std::uint64_t{frame.w} * frame.h;
    LevelLabelState s;
    s.max_labels = area < 430000 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(area / 430000, 3));
    const double d = std::clamp(double(std::max(frame.w, frame.h)) / 6.5, 120.0, 240.0);
    s.min_distance_sq = d * d;
    s.labels = overlay.labels;
    s.centres.reserve(s.max_labels);
    return s;
}

namespace {

// The crossings of the cell with corners at grid indices `idx` and
// frame-local pixels `p` (corner order p0 to p3), cell index `cell`.
CellCrossings crossings_of(const overlay::GridValues& values, const std::size_t (&idx)[4], const Point (&p)[4],
                           std::size_t cell, double level) {
    CellCrossings out;
    double v[4];
    for (int c = 0; c < 4; ++c) v[c] = values[idx[c]];
    for (int e = 0; e < 4; ++e) {
        const int s = e;
        const int t = (e + 1) & 3;
        const double a = v[s];
        const double b = v[t];
        if (!std::isfinite(a) || !std::isfinite(b)) continue;
        // Exactly one end at or above the level (a NaN level has none), so
        // the ends differ. An end on the level counts as above it: the line
        // passes through that grid point (f is 0 or 1 exactly), and every
        // edge crossing there gives the same point.
        if ((a >= level) == (b >= level)) continue;
        const double f = (level - a) / (b - a);
        out.points[out.count] = {p[s].first + (p[t].first - p[s].first) * f,
                                 p[s].second + (p[t].second - p[s].second) * f};
        out.edges[out.count] = static_cast<std::uint8_t>(e);
        ++out.count;
    }
    out.found = out.count >= 2;
    out.cell = cell;
    return out;
}

}  // namespace

CellCrossings contour_cell_intersections(const MapFrame& frame, const ContourOverlay& o,
                                         const PixelPositions* positions, std::size_t k, double level) {
    CellCrossings out;
    const std::size_t nx = o.nx;
    const std::size_t ny = o.ny;
    const overlay::GridValues values = o.grid_values();
    if (nx < 2 || ny < 2 || values.size / nx < ny || k % nx + 1 >= nx || k / nx + 1 >= ny) return out;
    const std::size_t idx[4] = {k, k + 1, k + 1 + nx, k + nx};
    Point p[4];
    if (positions) {
        if (positions->size() < nx * ny) return out;
        for (int c = 0; c < 4; ++c) {
            const auto& pos = (*positions)[idx[c]];
            if (!pos) return out;
            p[c] = *pos;
        }
        const auto len = [](Point a, Point b) { return std::hypot(b.first - a.first, b.second - a.second); };
        const double a = len(p[0], p[1]);
        const double b = len(p[1], p[2]);
        const double c = len(p[2], p[3]);
        const double e = len(p[3], p[0]);
        if (!std::isfinite(a) || !std::isfinite(b) || !std::isfinite(c) || !std::isfinite(e)) return out;
        const double m1 = std::max(a, c);
        const double m2 = std::max(b, e);
        const double m = std::max(m1, m2);
        // A cell torn across a projection seam: one pair of sides very long
        // against the other.
        if (m > 128.0 && m / std::max(std::min(m1, m2), 1e-6) > 10.0) return out;
    } else {
        const double w1 = double(std::max<std::uint32_t>(frame.w, 1) - 1);
        const double h1 = double(std::max<std::uint32_t>(frame.h, 1) - 1);
        const double cols = double(std::max<std::size_t>(nx - 1, 1));
        const double rows = double(std::max<std::size_t>(ny - 1, 1));
        for (int c = 0; c < 4; ++c) {
            const std::size_t i = idx[c] % nx;
            const std::size_t j = idx[c] / nx;
            p[c] = {double(i) / cols * w1, (1.0 - double(j) / rows) * h1};
        }
    }
    return crossings_of(values, idx, p, k, level);
}

void draw_contour_segments_unmasked(Painter& painter, const MapFrame& frame, const ContourOverlay& overlay,
                                    std::size_t level_index, const CellCrossings& crossings, LevelLabelState& state) {
    draw_segments(painter, frame, overlay, level_index, crossings, state, false, [](Point, Point) { return true; });
}

void draw_contour_segments_masked(Painter& painter, const MapFrame& frame, const ContourOverlay& overlay,
                                  std::size_t level_index, const CellCrossings& crossings, LevelLabelState& state,
                                  const RgbaImage& local_mask) {
    draw_segments(painter, frame, overlay, level_index, crossings, state, false,
                  [&](Point a, Point b) { return segment_touches_mask(local_mask, a, b); });
}

void draw_contour_stroke(Painter& painter, std::uint32_t color, std::uint32_t width, bool dashed, double x0,
                         double y0, double x1, double y1, const draw::PixelBox* within) {
    const auto line = [&](double a0, double b0, double a1, double b1) {
        if (within) painter.line_within(*within, color, width, a0, b0, a1, b1);
        else painter.line(color, width, a0, b0, a1, b1);
    };
    if (!dashed) {
        line(x0, y0, x1, y1);
        return;
    }
    const double dx = x1 - x0;
    const double dy = y1 - y0;
    const double length = std::hypot(dx, dy);
    if (length == 0.0 || !std::isfinite(length)) return;
    const double w = double(width);
    const double dash = std::clamp(7.0 * w, 7.0, 18.0);
    const double gap = std::clamp(4.0 * w, 4.0, 12.0);
    const double period = dash + gap;
    const double ux = dx / length;
    const double uy = dy / length;
    double phase = std::fmod(x0 * ux + y0 * uy, period);
    if (phase < 0.0) phase += period;
    if (phase >= period) phase = 0.0;
    const auto piece = [&](double s, double e) { line(x0 + ux * s, y0 + uy * s, x0 + ux * e, y0 + uy * e); };
    double s;
    if (phase < dash) {
        const double end = std::min(dash - phase, length);
        piece(0.0, end);
        s = dash - phase + gap;
    } else {
        s = period - phase;
    }
    for (; s < length; s += period) piece(s, std::min(s + dash, length));
}

namespace {

// A level's label text with its size and measure, the same for every place
// tried on the level.
struct LabelText {
    std::string text;
    std::uint32_t step = 1;
    float scale = 1.0f;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool large = false;
};

LabelText label_text(const MapFrame& frame, double level) {
    LabelText t;
    t.text = text::format_tick(level);
    t.large = frame.w > 1099 || frame.h > 699;
    t.step = t.large ? 2 : 1;
    t.scale = t.large ? 0.78f : 1.0f;
    t.width = text::measure_text(t.text, t.step, false, t.scale);
    t.height = text::line_height(t.step, false, t.scale);
    return t;
}

bool try_label(const MapFrame& frame, const ContourOverlay& overlay, LevelLabelState& state,
               ContourLabelPlacer& placer, const LabelText& t, Point centre) {
    if (!state.labels || state.centres.size() >= state.max_labels) return false;
    for (const Point& c : state.centres) {
        const double ddx = c.first - centre.first;
        const double ddy = c.second - centre.second;
        if (ddx * ddx + ddy * ddy < state.min_distance_sq) return false;
    }
    if (t.width == 0 || t.height == 0) return false;

    const double cx = centre.first + frame.x;
    const double cy = centre.second + frame.y;
    if (!std::isfinite(cx) || !std::isfinite(cy)) return false;
    const std::int32_t bx0 = sat(static_cast<std::int64_t>(std::clamp(std::trunc(cx), -3e9, 3e9)) - t.width / 2);
    const std::int32_t by0 = sat(static_cast<std::int64_t>(std::clamp(std::trunc(cy), -3e9, 3e9)) - t.height / 2);
    const std::int32_t bx1 = sat(std::int64_t{bx0} + t.width);
    const std::int32_t by1 = sat(std::int64_t{by0} + t.height);
    const std::int64_t fx = frame.x;
    const std::int64_t fy = frame.y;
    if (bx0 < fx + 2 || by0 < fy + 2 || bx1 > fx + std::int64_t{frame.w} - 3 || by1 > fy + std::int64_t{frame.h} - 3) {
        return false;
    }
    const LabelBox padded{sat(std::int64_t{bx0} - 4), sat(std::int64_t{bx1} + 4), sat(std::int64_t{by0} - 4),
                          sat(std::int64_t{by1} + 4)};
    for (const LabelBox& box : placer.boxes) {
        if (padded.x0 <= box.x1 && box.x0 <= padded.x1 && padded.y0 <= box.y1 && box.y0 <= padded.y1) return false;
    }
    placer.boxes.push_back(padded);
    ContourLabel l;
    l.text = t.text;
    l.x = bx0;
    l.y = by0;
    l.color = (overlay.color & 0x00FFFFFFu) | 0xFF000000u;
    l.halo_color = kHaloColor;
    l.halo_radius = t.large ? 2 : 1;
    l.size_step = t.step;
    l.scale = t.scale;
    l.bold = true;
    placer.push(std::move(l));
    state.centres.push_back(centre);
    return true;
}

// The ends of the pieces (2·piece + 0 for a, + 1 for b) joined in one pass
// in cell order into `partner` (UINT32_MAX for a free end): an end on a
// cell's top edge (2) waits in `top` for the cell above, whose bottom edge
// (0) it is; an end on its right edge (1) waits in `right` for the next cell
// of the row, whose left edge (3) it is. Each waiting end carries its row,
// so that nothing from a row further back is taken.
void join_ends(std::span<const LinePiece> pieces, std::size_t nx, std::vector<std::uint32_t>& partner) {
    constexpr std::uint32_t kFree = UINT32_MAX;
    struct Waiting {
        std::size_t row = SIZE_MAX;
        std::uint32_t end = kFree;
    };
    std::vector<Waiting> top(nx), right(nx + 1);
    partner.assign(2 * pieces.size(), kFree);
    const auto join = [&](std::uint32_t end, const Waiting& w, std::size_t row) {
        if (w.row != row || partner[w.end] != kFree) return;
        partner[end] = w.end;
        partner[w.end] = end;
    };
    for (std::size_t p = 0; p < pieces.size(); ++p) {
        const std::size_t i = pieces[p].cell % nx;
        const std::size_t j = pieces[p].cell / nx;
        const std::uint8_t edges[2] = {pieces[p].edge_a, pieces[p].edge_b};
        for (std::uint32_t side = 0; side < 2; ++side) {
            const std::uint32_t end = static_cast<std::uint32_t>(2 * p) + side;
            if (edges[side] == 0 && j > 0) join(end, top[i], j - 1);
            if (edges[side] == 3) join(end, right[i], j);
        }
        for (std::uint32_t side = 0; side < 2; ++side) {
            const std::uint32_t end = static_cast<std::uint32_t>(2 * p) + side;
            if (edges[side] == 2) top[i] = {j, end};
            if (edges[side] == 1) right[i + 1] = {j, end};
        }
    }
}

// A line of joined pieces: the end its walk starts from and its length.
struct LineRef {
    std::uint32_t start = 0;
    double length = 0;
};

// A line's points, with the distance along the line at each.
struct LinePoints {
    std::vector<Point> points;
    std::vector<double> along;

    // The point at distance s along the line.
    [[nodiscard]] Point at(double s) const {
        const std::size_t k = std::clamp<std::size_t>(
            static_cast<std::size_t>(std::upper_bound(along.begin(), along.end(), s) - along.begin()), 1,
            along.size() - 1);
        const Point& a = points[k - 1];
        const Point& b = points[k];
        const double span = along[k] - along[k - 1];
        const double f = span > 0.0 ? std::clamp((s - along[k - 1]) / span, 0.0, 1.0) : 0.0;
        return {a.first + (b.first - a.first) * f, a.second + (b.second - a.second) * f};
    }
};

void place_line_labels(const MapFrame& frame, const ContourOverlay& overlay, LevelLabelState& state,
                       ContourLabelPlacer& placer, double level) {
    const LabelText t = label_text(frame, level);
    if (t.width == 0 || t.height == 0) return;
    const std::span<const LinePiece> pieces = state.pieces;
    const std::size_t n = pieces.size();
    if (overlay.nx == 0 || n >= UINT32_MAX / 2) return;
    constexpr std::uint32_t kFree = UINT32_MAX;
    std::vector<std::uint32_t>& partner = state.partner;
    join_ends(pieces, overlay.nx, partner);

    // Each line once, from a free end (or anywhere on a closed line) through
    // the pieces joined to it, until a free end or back at its first piece;
    // `visit` sees every point on the way.
    std::vector<std::uint8_t>& used = state.used;
    used.assign(n, 0);
    const auto end_point = [&](std::uint32_t end) { return end % 2 == 0 ? pieces[end / 2].a : pieces[end / 2].b; };
    const auto walk = [&](std::uint32_t start, auto&& visit) {
        visit(end_point(start));
        for (std::uint32_t in = start;;) {
            used[in / 2] = 1;
            const std::uint32_t exit = in ^ 1u;
            visit(end_point(exit));
            const std::uint32_t next = partner[exit];
            if (next == kFree || used[next / 2]) return;
            in = next;
        }
    };
    const auto length_from = [&](std::uint32_t start) {
        double length = 0;
        bool first = true;
        Point last{};
        walk(start, [&](Point p) {
            if (!first) {
                const double dx = p.first - last.first;
                const double dy = p.second - last.second;
                length += std::sqrt(dx * dx + dy * dy);
            }
            first = false;
            last = p;
        });
        return length;
    };
    // Lengths only: most lines of a busy field are far too short for a
    // label, and only the long ones are walked again for their points.
    std::vector<LineRef> lines;
    const auto measure = [&](std::uint32_t start) {
        const double length = length_from(start);
        if (length >= 2.0 * t.width) lines.push_back({start, length});
    };
    for (std::size_t p = 0; p < n; ++p) {
        if (used[p]) continue;
        if (partner[2 * p] == kFree) measure(static_cast<std::uint32_t>(2 * p));
        else if (partner[2 * p + 1] == kFree) measure(static_cast<std::uint32_t>(2 * p + 1));
    }
    for (std::size_t p = 0; p < n; ++p) {  // what is left are closed lines
        if (!used[p]) measure(static_cast<std::uint32_t>(2 * p));
    }
    if (lines.empty()) return;
    // The lines long enough for a label, longest first (ties in line order).
    std::stable_sort(lines.begin(), lines.end(), [](const LineRef& a, const LineRef& b) { return a.length > b.length; });
    std::vector<LinePoints> points(lines.size());
    used.assign(n, 0);
    for (std::size_t l = 0; l < lines.size(); ++l) {
        LinePoints& line = points[l];
        walk(lines[l].start, [&](Point p) {
            double along = 0;
            if (!line.points.empty()) {
                const double dx = p.first - line.points.back().first;
                const double dy = p.second - line.points.back().second;
                along = line.along.back() + std::sqrt(dx * dx + dy * dy);
            }
            line.points.push_back(p);
            line.along.push_back(along);
        });
    }
    // Round r tries the odd multiples of length / 2^(r+1) on every line whose
    // places are still a label's width apart.
    for (std::uint64_t parts = 2;; parts *= 2) {
        bool any = false;
        for (std::size_t l = 0; l < lines.size(); ++l) {
            const double spacing = lines[l].length / double(parts);
            if (spacing < double(t.width)) continue;
            any = true;
            for (std::uint64_t m = 1; m < parts; m += 2) {
                try_label(frame, overlay, state, placer, t, points[l].at(spacing * double(m)));
                if (state.centres.size() >= state.max_labels) return;
            }
        }
        if (!any) return;
    }
}

}  // namespace

bool maybe_place_contour_label(const MapFrame& frame, const ContourOverlay& overlay, std::size_t level_index,
                               LevelLabelState& state, ContourLabelPlacer& placer, double level, Point centre) {
    if (!takes_labels(overlay, level_index)) return false;
    return try_label(frame, overlay, state, placer, label_text(frame, level), centre);
}

void place_contour_line_labels(const MapFrame& frame, const ContourOverlay& overlay, std::size_t level_index,
                               LevelLabelState& state, ContourLabelPlacer& placer, double level) {
    if (state.labels && takes_labels(overlay, level_index) && !state.pieces.empty() &&
        state.centres.size() < state.max_labels) {
        place_line_labels(frame, overlay, state, placer, level);
    }
    state.pieces.clear();
}

namespace {

// For each level, the indices (ascending) of the cells across the frame's
// edge whose finite corner values span it, as bucket_cells finds the walked
// cells; `levels` are finite and ascending.
Buckets bucket_edge_cells(const ContourOverlay& o, std::span<const FrameEdgeCell> cells) {
    const std::vector<double>& lv = o.levels;
    const overlay::GridValues values = o.grid_values();
    Buckets buckets(lv.size());
    for (std::size_t e = 0; e < cells.size(); ++e) {
        const FrameEdgeCell& c = cells[e];
        if (const auto span = spanned_levels(lv, values, {c.ka, c.kb, c.kc, c.kd})) {
            for (std::size_t q = span->first; q < span->second; ++q) buckets[q].push_back(static_cast<std::uint32_t>(e));
        }
    }
    return buckets;
}

}  // namespace

void draw_contour_overlays(Painter& painter, const MapFrame& frame, std::span<const ContourOverlay> overlays,
                           const PixelPositions* positions, const RgbaImage* local_mask, ContourLabelPlacer& placer,
                           ContourWalk walk, std::span<const FrameEdgeCell> edge_cells) {
    for (const ContourOverlay& o : overlays) {
        if (o.nx <= 1 || o.ny <= 1 || o.grid_values().size / o.nx < o.ny) continue;
        const std::size_t cells_x = o.nx - 1;
        const std::size_t cells = o.nx * (o.ny - 1);
        const overlay::GridValues values = o.grid_values();
        // The cells across the frame's edge belong to the positions' grid,
        // which is the overlay's.
        const std::size_t points = o.nx * o.ny;
        const bool on_positions_grid = positions && positions->size() == points &&
                                       std::all_of(edge_cells.begin(), edge_cells.end(), [&](const FrameEdgeCell& c) {
                                           return std::max({c.ka, c.kb, c.kc, c.kd}) < points;
                                       });
        const std::span<const FrameEdgeCell> edges = on_positions_grid ? edge_cells : std::span<const FrameEdgeCell>{};
        const bool all_finite = std::all_of(o.levels.begin(), o.levels.end(), [](double v) { return std::isfinite(v); });
        const bool bucketed = walk == ContourWalk::Bucketed && all_finite &&
                              std::is_sorted(o.levels.begin(), o.levels.end()) &&
                              o.nx * o.ny < (std::uint64_t{1} << 32);
        std::shared_ptr<const Buckets> shared;
        Buckets own;
        const Buckets* buckets = &own;
        if (bucketed && o.shared_values) {
            shared = shared_bucket_cells(o);
            buckets = shared.get();
        } else if (bucketed) {
            own = bucket_cells(o, positions);
        }
        const Buckets edge_buckets = bucketed ? bucket_edge_cells(o, edges) : Buckets{};
        // One state for the overlay, cleared per level: its pieces keep
        // their room from level to level.
        LevelLabelState state = level_label_state(frame, o);
        for (std::size_t q = 0; q < o.levels.size(); ++q) {
            const double level = o.levels[q];
            state.centres.clear();
            const auto draw = [&](const CellCrossings& cx, bool clip) {
                if (!cx.found) return;
                if (local_mask) {
                    draw_segments(painter, frame, o, q, cx, state, clip,
                                  [&](Point a, Point b) { return segment_touches_mask(*local_mask, a, b); });
                } else {
                    draw_segments(painter, frame, o, q, cx, state, clip, [](Point, Point) { return true; });
                }
            };
            const auto visit = [&](std::size_t k) {
                draw(contour_cell_intersections(frame, o, positions, k, level), false);
            };
            const auto visit_edge = [&](std::size_t e) {
                const FrameEdgeCell& c = edges[e];
                const std::size_t idx[4] = {c.ka, c.kb, c.kc, c.kd};
                const Point p[4] = {c.a, c.b, c.c, c.d};
                draw(crossings_of(values, idx, p, c.ka, level), true);
            };
            // Walked and edge cells in ascending cell order, as the joining
            // of the label lines takes them.
            const auto merged = [&](const auto& walked, const auto& across) {
                std::size_t a = 0;
                for (const auto k : walked) {
                    for (; a < across.size() && edges[across[a]].ka < k; ++a) visit_edge(across[a]);
                    visit(k);
                }
                for (; a < across.size(); ++a) visit_edge(across[a]);
            };
            if (bucketed) {
                merged((*buckets)[q], edge_buckets[q]);
            } else {
                std::vector<std::size_t> walked, across(edges.size());
                for (std::size_t k = 0; k < cells; ++k) {
                    if (k % o.nx < cells_x) walked.push_back(k);
                }
                for (std::size_t e = 0; e < edges.size(); ++e) across[e] = e;
                merged(walked, across);
            }
            place_contour_line_labels(frame, o, q, state, placer, level);
        }
    }
}

void paint_contour_labels(Painter& painter, const ContourLabelPlacer& placer) {
    for (const ContourLabel& l : placer.pending) {
        const int r = (l.halo_color >> 24) != 0 && l.halo_radius >= 1 ? l.halo_radius : 0;
        painter.haloed_text(l.text, l.x, l.y, l.halo_color, r, l.color, l.size_step, l.bold, l.scale);
    }
}

}  // namespace vorlant_render::render
