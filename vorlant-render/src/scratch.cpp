#include "vorlant_render/scratch.hpp"

#include "huge_pages.hpp"
#include "vorlant_render/plan.hpp"

namespace vorlant_render {

namespace {

// The pooled buffer that best fits `n` elements: the smallest that already
// holds them (the last returned among equals), else the largest (it grows
// least). Buffers are returned in a
// plan's order and taken in another, so taking the last one would hand a
// grid-size request a level list's buffer and leave the grid-size buffer
// idle: the request then grows into fresh memory and pays a page fault per
// page on every map. A plan holds a handful of these (point buffers, one per
// ring, run to thousands and stay last-in first-out).
std::vector<double> take_best_fit(std::vector<std::vector<double>>& pool, std::size_t n) {
    if (pool.empty()) return {};
    std::size_t best = 0;
    for (std::size_t i = 1; i < pool.size(); ++i) {
        const std::size_t have = pool[i].capacity(), kept = pool[best].capacity();
        const bool fits = have >= n, best_fits = kept >= n;
        if (fits ? (!best_fits || have <= kept) : (!best_fits && have >= kept)) best = i;
    }
    std::vector<double> b = std::move(pool[best]);
    if (best + 1 != pool.size()) pool[best] = std::move(pool.back());
    pool.pop_back();
    b.clear();
    return b;
}

}  // namespace

std::vector<double> RenderScratch::take_f64(std::size_t n) { return take_best_fit(f64_buffers, n); }

overlay::PointBuffer RenderScratch::take_points() {
    if (point_buffers.empty()) return {};
    overlay::PointBuffer b = std::move(point_buffers.back());
    point_buffers.pop_back();
    b.clear();
    return b;
}

std::vector<double> RenderScratch::fill_f64_constant(std::size_t n, double value) {
    std::vector<double> b = take_f64(n);
    detail::reserve_advised(b, n);
    b.assign(n, value);
    return b;
}

std::vector<double> RenderScratch::fill_f64_from_f32(std::span<const float> values) {
    std::vector<double> b = take_f64(values.size());
    detail::reserve_advised(b, values.size());
    // Widened as the values are appended: no zeroing pass first.
    b.assign(values.begin(), values.end());
    return b;
}

std::vector<double> RenderScratch::fill_f64_from_f64(std::span<const double> values) {
    std::vector<double> b = take_f64(values.size());
    detail::reserve_advised(b, values.size());
    b.assign(values.begin(), values.end());
    return b;
}

overlay::PointBuffer RenderScratch::fill_point_buffer(std::span<const overlay::Point> points) {
    overlay::PointBuffer b = take_points();
    detail::reserve_advised(b, points.size());
    b.assign(points.begin(), points.end());
    return b;
}

void RenderScratch::reclaim_render_opts(render::RenderOpts plan, std::vector<double> values) {
    f64_buffers.push_back(std::move(values));
    if (plan.inverse_grid) {
        f64_buffers.push_back(std::move(plan.inverse_grid->lat));
        f64_buffers.push_back(std::move(plan.inverse_grid->lon));
    }
    for (auto& line : plan.lines) point_buffers.push_back(std::move(line.points));
    for (auto* polygons : {&plan.base_polygons, &plan.underlay_polygons}) {
        for (auto& polygon : *polygons) {
            for (auto& ring : polygon.rings) point_buffers.push_back(std::move(ring));
        }
    }
    for (auto& c : plan.contours) {
        f64_buffers.push_back(std::move(c.values));
        f64_buffers.push_back(std::move(c.levels));
    }
}

RenderScratch& RENDER_SCRATCH() {
    thread_local RenderScratch scratch;
    return scratch;
}

}  // namespace vorlant_render
