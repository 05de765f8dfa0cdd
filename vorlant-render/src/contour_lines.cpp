#include "vorlant_render/contour_lines.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>

#include "vorlant_render/text.hpp"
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

// The id of edge e (0 to 3, in the cell's edge order) of cell k; see LinePiece.
std::uint64_t edge_id(std::size_t nx, std::size_t k, std::uint8_t e) {
    switch (e) {
        case 0: return 2 * std::uint64_t{k};
        case 1: return 2 * std::uint64_t{k + 1} + 1;
        case 2: return 2 * std::uint64_t{k + nx};
        default: return 2 * std::uint64_t{k} + 1;
    }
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

template <class Keep>
void draw_segments(Painter& painter, const MapFrame& frame, const ContourOverlay& o, std::size_t q,
                   const CellCrossings& cx, LevelLabelState& state, Keep&& keep) {
    if (!cx.found || cx.count < 2) return;
    const std::size_t segments = cx.count == 4 ? 2 : 1;
    const std::uint32_t width = stroke_width(o, q);
    const bool keep_pieces = state.labels && takes_labels(o, q);
    for (std::size_t s = 0; s < segments; ++s) {
        const Point a = cx.points[2 * s];
        const Point b = cx.points[2 * s + 1];
        if (!keep(a, b)) continue;
        draw_contour_stroke(painter, o.color, width, o.dashed, a.first + frame.x, a.second + frame.y,
                            b.first + frame.x, b.second + frame.y);
        if (keep_pieces) {
            state.pieces.push_back(
                {edge_id(o.nx, cx.cell, cx.edges[2 * s]), edge_id(o.nx, cx.cell, cx.edges[2 * s + 1]), a, b});
        }
    }
}

using Buckets = std::vector<std::vector<std::uint32_t>>;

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
            const std::size_t corner[4] = {k, k + 1, k + 1 + nx, k + nx};
            double lo = INFINITY;
            double hi = -INFINITY;
            int finite = 0;
            for (std::size_t c : corner) {
                const double v = values[c];
                if (!std::isfinite(v)) continue;
                ++finite;
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
            if (finite < 2) continue;
            const auto first = std::upper_bound(lv.begin(), lv.end(), lo) - lv.begin();
            const auto last = std::upper_bound(lv.begin(), lv.end(), hi) - lv.begin();
            push(k, static_cast<std::size_t>(first), static_cast<std::size_t>(last));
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
    out.cell = k;
    return out;
}

void draw_contour_segments_unmasked(Painter& painter, const MapFrame& frame, const ContourOverlay& overlay,
                                    std::size_t level_index, const CellCrossings& crossings, LevelLabelState& state) {
    draw_segments(painter, frame, overlay, level_index, crossings, state, [](Point, Point) { return true; });
}

void draw_contour_segments_masked(Painter& painter, const MapFrame& frame, const ContourOverlay& overlay,
                                  std::size_t level_index, const CellCrossings& crossings, LevelLabelState& state,
                                  const RgbaImage& local_mask) {
    draw_segments(painter, frame, overlay, level_index, crossings, state,
                  [&](Point a, Point b) { return segment_touches_mask(local_mask, a, b); });
}

void draw_contour_stroke(Painter& painter, std::uint32_t color, std::uint32_t width, bool dashed, double x0,
                         double y0, double x1, double y1) {
    if (!dashed) {
        painter.line(color, width, x0, y0, x1, y1);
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
    const auto piece = [&](double s, double e) {
        painter.line(color, width, x0 + ux * s, y0 + uy * s, x0 + ux * e, y0 + uy * e);
    };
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

// A level's lines: the pieces joined end to end through the edges they
// share, as runs of points in one buffer, with the distance along the line
// at each point.
struct JoinedLines {
    std::vector<Point> points;
    std::vector<double> along;  // per point
    struct Line {
        std::size_t first = 0;  // in `points`
        std::size_t count = 0;
        double length = 0;
    };
    std::vector<Line> lines;  // in the order of their first piece

    // The point at distance s along `line`.
    [[nodiscard]] Point at(const Line& line, double s) const {
        const double* d = along.data() + line.first;
        const std::size_t k = std::clamp<std::size_t>(
            static_cast<std::size_t>(std::upper_bound(d, d + line.count, s) - d), 1, line.count - 1);
        const Point& a = points[line.first + k - 1];
        const Point& b = points[line.first + k];
        const double span = d[k] - d[k - 1];
        const double f = span > 0.0 ? std::clamp((s - d[k - 1]) / span, 0.0, 1.0) : 0.0;
        return {a.first + (b.first - a.first) * f, a.second + (b.second - a.second) * f};
    }
};

JoinedLines join_pieces(std::span<const LinePiece> pieces) {
    JoinedLines out;
    const std::size_t n = pieces.size();
    if (n == 0) return out;
    // Each end of each piece (2·piece + 0 for a, + 1 for b) under its edge,
    // sorted: the two ends at one edge are neighbours. An edge lies between
    // two cells, so no more than two ends share it.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> at_edge(2 * n);
    for (std::size_t p = 0; p < n; ++p) {
        at_edge[2 * p] = {pieces[p].edge_a, static_cast<std::uint32_t>(2 * p)};
        at_edge[2 * p + 1] = {pieces[p].edge_b, static_cast<std::uint32_t>(2 * p + 1)};
    }
    std::sort(at_edge.begin(), at_edge.end());
    constexpr std::uint32_t kFree = UINT32_MAX;
    std::vector<std::uint32_t> partner(2 * n, kFree);
    for (std::size_t k = 0; k + 1 < at_edge.size(); ++k) {
        if (at_edge[k].first != at_edge[k + 1].first) continue;
        partner[at_edge[k].second] = at_edge[k + 1].second;
        partner[at_edge[k + 1].second] = at_edge[k].second;
        ++k;
    }
    std::vector<std::uint8_t> used(n, 0);
    out.points.reserve(n + 16);
    out.along.reserve(n + 16);
    const auto end_point = [&](std::uint32_t end) { return end % 2 == 0 ? pieces[end / 2].a : pieces[end / 2].b; };
    // From the end `start` of its piece through the pieces joined to it,
    // until a free end or back at a piece already taken (a closed line).
    const auto walk = [&](std::uint32_t start) {
        JoinedLines::Line line;
        line.first = out.points.size();
        out.points.push_back(end_point(start));
        out.along.push_back(0.0);
        std::uint32_t in = start;
        while (true) {
            used[in / 2] = 1;
            const std::uint32_t exit = in ^ 1u;
            const Point p = end_point(exit);
            const Point& last = out.points.back();
            const double dx = p.first - last.first;
            const double dy = p.second - last.second;
            line.length += std::sqrt(dx * dx + dy * dy);
            out.points.push_back(p);
            out.along.push_back(line.length);
            const std::uint32_t next = partner[exit];
            if (next == kFree || used[next / 2]) break;
            in = next;
        }
        line.count = out.points.size() - line.first;
        out.lines.push_back(line);
    };
    for (std::size_t p = 0; p < n; ++p) {
        if (used[p]) continue;
        if (partner[2 * p] == kFree) walk(static_cast<std::uint32_t>(2 * p));
        else if (partner[2 * p + 1] == kFree) walk(static_cast<std::uint32_t>(2 * p + 1));
    }
    // What is left are closed lines.
    for (std::size_t p = 0; p < n; ++p) {
        if (!used[p]) walk(static_cast<std::uint32_t>(2 * p));
    }
    return out;
}

void place_line_labels(const MapFrame& frame, const ContourOverlay& overlay, LevelLabelState& state,
                       ContourLabelPlacer& placer, double level) {
    const LabelText t = label_text(frame, level);
    if (t.width == 0 || t.height == 0) return;
    const JoinedLines joined = join_pieces(state.pieces);
    // The lines long enough for a label, longest first (ties in line order).
    std::vector<const JoinedLines::Line*> lines;
    for (const auto& line : joined.lines) {
        if (line.length >= 2.0 * t.width) lines.push_back(&line);
    }
    std::stable_sort(lines.begin(), lines.end(), [](const auto* a, const auto* b) { return a->length > b->length; });
    // Round r tries the odd multiples of length / 2^(r+1) on every line whose
    // places are still a label's width apart.
    for (std::uint64_t parts = 2;; parts *= 2) {
        bool any = false;
        for (const JoinedLines::Line* line : lines) {
            const double spacing = line->length / double(parts);
            if (spacing < double(t.width)) continue;
            any = true;
            for (std::uint64_t m = 1; m < parts; m += 2) {
                try_label(frame, overlay, state, placer, t, joined.at(*line, spacing * double(m)));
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

void draw_contour_overlays(Painter& painter, const MapFrame& frame, std::span<const ContourOverlay> overlays,
                           const PixelPositions* positions, const RgbaImage* local_mask, ContourLabelPlacer& placer,
                           ContourWalk walk) {
    for (const ContourOverlay& o : overlays) {
        if (o.nx <= 1 || o.ny <= 1 || o.grid_values().size / o.nx < o.ny) continue;
        const std::size_t cells_x = o.nx - 1;
        const std::size_t cells = o.nx * (o.ny - 1);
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
        // One state for the overlay, cleared per level: its pieces keep
        // their room from level to level.
        LevelLabelState state = level_label_state(frame, o);
        for (std::size_t q = 0; q < o.levels.size(); ++q) {
            const double level = o.levels[q];
            state.centres.clear();
            const auto visit = [&](std::size_t k) {
                const CellCrossings cx = contour_cell_intersections(frame, o, positions, k, level);
                if (!cx.found) return;
                if (local_mask) {
                    draw_contour_segments_masked(painter, frame, o, q, cx, state, *local_mask);
                } else {
                    draw_contour_segments_unmasked(painter, frame, o, q, cx, state);
                }
            };
            if (bucketed) {
                for (std::uint32_t k : (*buckets)[q]) visit(k);
            } else {
                for (std::size_t k = 0; k < cells; ++k) {
                    if (k % o.nx < cells_x) visit(k);
                }
            }
            place_contour_line_labels(frame, o, q, state, placer, level);
        }
    }
}

void paint_contour_labels(Painter& painter, const ContourLabelPlacer& placer) {
    for (const ContourLabel& l : placer.pending) {
        const int r = l.halo_radius;
        if ((l.halo_color >> 24) != 0 && r >= 1) {
            for (int dy = -r; dy <= r; ++dy) {
                for (int dx = -r; dx <= r; ++dx) {
                    if (dx == 0 && dy == 0) continue;
                    painter.text(l.text, sat(std::int64_t{l.x} + dx), sat(std::int64_t{l.y} + dy), l.halo_color,
                                 l.size_step, l.bold, l.scale);
                }
            }
        }
        painter.text(l.text, l.x, l.y, l.color, l.size_step, l.bold, l.scale);
    }
}

}  // namespace vorlant_render::render
