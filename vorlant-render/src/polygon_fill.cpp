#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "vorlant_render/fill.hpp"

namespace vorlant_render::render {

namespace {

struct Edge {
    double y_low;
    double y_high;
    double x_at_low;
    double dxdy;
};

void paint(RgbaImage& canvas, std::uint32_t x, std::uint32_t y, color::Rgba c) {
    if (c.a == 255) {
        canvas.set_pixel(x, y, c);
        return;
    }
    const color::Rgba d = canvas.pixel(x, y);
    const double t = double(c.a) / 255.0;
    const auto mix = [t](std::uint8_t s, std::uint8_t u) {
        return static_cast<std::uint8_t>(std::min(std::round(double(s) * t + double(u) * (1.0 - t)), 255.0));
    };
    canvas.set_pixel(x, y, {mix(c.r, d.r), mix(c.g, d.g), mix(c.b, d.b), 255});
}

// The rows in [first, last] whose centre r + 0.5 an edge crosses (y_low <=
// r + 0.5 < y_high): one run of rows, found from the edge's ends and then
// checked with that very test, or none (first > last).
std::pair<std::int64_t, std::int64_t> rows_crossed(const Edge& e, std::int64_t first, std::int64_t last) {
    const double from = std::max(std::floor(e.y_low) - 1.0, double(first));
    const double to = std::min(std::ceil(e.y_high) + 1.0, double(last));
    if (from > to) return {1, 0};
    std::int64_t lo = static_cast<std::int64_t>(from), hi = static_cast<std::int64_t>(to);
    while (lo <= hi && !(e.y_low <= double(lo) + 0.5)) ++lo;
    while (hi >= lo && !(double(hi) + 0.5 < e.y_high)) --hi;
    return {lo, hi};
}

// Row by row, the indices of the edges crossing rows first..last, in edge
// order (counted, then placed).
void index_rows(const std::vector<Edge>& edges, std::int64_t first, std::int64_t last,
                std::vector<std::size_t>& row_start, std::vector<std::uint32_t>& crossing) {
    if (last < first) return;
    const std::size_t rows = std::size_t(last - first) + 1;
    row_start.assign(rows + 1, 0);
    for (const Edge& e : edges) {
        const auto [lo, hi] = rows_crossed(e, first, last);
        for (std::int64_t r = lo; r <= hi; ++r) ++row_start[std::size_t(r - first) + 1];
    }
    for (std::size_t r = 0; r < rows; ++r) row_start[r + 1] += row_start[r];
    crossing.resize(row_start[rows]);
    std::vector<std::size_t> next(row_start.begin(), row_start.end() - 1);
    for (std::size_t i = 0; i < edges.size(); ++i) {
        const auto [lo, hi] = rows_crossed(edges[i], first, last);
        for (std::int64_t r = lo; r <= hi; ++r) crossing[next[std::size_t(r - first)]++] = std::uint32_t(i);
    }
}

}  // namespace

void draw_projected_polygons(RgbaImage& canvas, const MapFrame& frame, const std::array<double, 4>& extent,
                             std::span<const overlay::ProjectedPolygon> polygons,
                             const presentation::RenderPresentation& presentation, std::optional<ClipRect> clip) {
    const auto [xmin, xmax, ymin, ymax] = extent;
    if (!(std::min(std::abs(xmax - xmin), std::abs(ymax - ymin)) >= 1e-12)) return;
    if (canvas.width() == 0 || canvas.height() == 0) return;
    const std::int64_t last_col = std::int64_t{canvas.width()} - 1;
    const std::int64_t last_row = std::int64_t{canvas.height()} - 1;
    std::int64_t r0 = 0, r1 = last_row, c0 = 0, c1 = last_col;
    if (clip) {
        c0 = std::max<std::int64_t>((*clip)[0], 0);
        r0 = std::max<std::int64_t>((*clip)[1], 0);
        c1 = std::min<std::int64_t>((*clip)[2], last_col);
        r1 = std::min<std::int64_t>((*clip)[3], last_row);
    }
    if (r0 > r1 || c0 > c1) return;

    const double fw = double(frame.w) - 1.0;
    const double fh = double(frame.h) - 1.0;

    // A basemap is hundreds of polygons over every row of the canvas, drawn
    // once per style while the maps that need it wait. The edges of each
    // polygon are found first (polygons apart), then bands of rows are
    // filled apart: every row still takes the polygons in order, so each
    // pixel is painted exactly as one pass over the polygons paints it.
    // A 10 m coastline polygon has tens of thousands of edges, and most
    // rows meet a handful of them: each polygon also lists, row by row, the
    // edges that cross the row centre (in edge order, the order a test of
    // every edge finds them), so that a row reads only those.
    struct Scan {
        color::Rgba style;
        std::int64_t first = 0;
        std::int64_t last = -1;
        std::vector<Edge> edges;
        std::vector<std::size_t> row_start;  // row r's edges: crossing[row_start[r - first] .. row_start[r - first + 1])
        std::vector<std::uint32_t> crossing;   // indices into edges
    };
    std::vector<Scan> scans(polygons.size());
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, polygons.size(), 4), [&](const tbb::blocked_range<std::size_t>& range) {
        for (std::size_t i = range.begin(); i < range.end(); ++i) {
            const overlay::ProjectedPolygon& polygon = polygons[i];
            Scan& scan = scans[i];
            const auto style = presentation.polygon_style(polygon.kind, color::Rgba::from_u32(polygon.color));
            if (!style || style->a == 0) continue;
            const auto to_canvas = [&](const overlay::Point& p) {
                return overlay::Point{(p.first - xmin) / (xmax - xmin) * fw + frame.x,
                                      (1.0 - (p.second - ymin) / (ymax - ymin)) * fh + frame.y};
            };
            double lo = INFINITY;
            double hi = -INFINITY;
            std::vector<Edge>& edges = scan.edges;
            for (const overlay::PointBuffer& ring : polygon.rings) {
                const std::size_t n = ring.size();
                for (std::size_t k = 0; k < n; ++k) {
                    const overlay::Point a = to_canvas(ring[k]);
                    if (std::isfinite(a.first) && std::isfinite(a.second)) {
                        lo = std::min(lo, a.second);
                        hi = std::max(hi, a.second);
                    }
                    if (n < 2) continue;
                    const overlay::Point b = to_canvas(ring[k + 1 == n ? 0 : k + 1]);
                    if (!std::isfinite(a.first) || !std::isfinite(a.second) || !std::isfinite(b.first) ||
                        !std::isfinite(b.second) || std::abs(b.second - a.second) < 1e-9) {
                        continue;
                    }
                    const bool up = a.second < b.second;
                    const overlay::Point& low = up ? a : b;
                    const overlay::Point& high = up ? b : a;
                    edges.push_back({low.second, high.second, low.first, (high.first - low.first) / (high.second - low.second)});
                }
            }
            if (!std::isfinite(lo) || !std::isfinite(hi) || hi < double(r0)) {
                edges = {};
                continue;
            }
            scan.style = *style;
            scan.first = std::max<std::int64_t>(static_cast<std::int64_t>(std::max(std::floor(lo), double(r0))), r0);
            scan.last = static_cast<std::int64_t>(std::min(std::ceil(hi), double(r1)));
            index_rows(scan.edges, scan.first, scan.last, scan.row_start, scan.crossing);
        }
    });
    tbb::parallel_for(tbb::blocked_range<std::int64_t>(r0, r1 + 1, 4), [&](const tbb::blocked_range<std::int64_t>& rows) {
        std::vector<double> crossings;
        for (const Scan& scan : scans) {
            const std::int64_t first = std::max(scan.first, rows.begin());
            const std::int64_t last = std::min(scan.last, rows.end() - 1);
            for (std::int64_t r = first; r <= last; ++r) {
                const double sy = double(r) + 0.5;
                crossings.clear();
                const std::size_t row = std::size_t(r - scan.first);
                for (std::size_t k = scan.row_start[row]; k < scan.row_start[row + 1]; ++k) {
                    const Edge& e = scan.edges[scan.crossing[k]];
                    crossings.push_back(e.x_at_low + (sy - e.y_low) * e.dxdy);
                }
                std::sort(crossings.begin(), crossings.end());
                for (std::size_t k = 0; k + 1 < crossings.size(); k += 2) {
                    const double left = std::ceil(std::max(crossings[k], double(c0)));
                    const double right = std::floor(std::min(crossings[k + 1], double(c1)));
                    for (double x = left; x <= right; x += 1.0) {
                        paint(canvas, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(r), scan.style);
                    }
                }
            }
        }
    });
}

}  // namespace vorlant_render::render
