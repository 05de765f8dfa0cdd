#include "vorlant_render/scratch.hpp"

#include "huge_pages.hpp"
#include "vorlant_render/plan.hpp"

namespace vorlant_render {

namespace {

// The pooled buffer that best fits `n` elements: the smallest that already
// holds them (the last returned among equals), else the largest (it grows
// least), among the `window` returned last. Buffers are returned in a plan's
// order and taken in another, so taking the last one would hand a grid-size
// request a level list's buffer and leave the grid-size buffer idle: the
// request then grows into fresh memory and pays a page fault per page on
// every map. Point buffers (one per ring or line) are taken alike: handed
// out last-in first-out, each of them grew to the largest ring ever drawn and
// the pool with them. The search runs from the last returned and stops at an
// exact fit; the point buffers stand in the pool last ring first, so a plan
// drawn again finds each ring's own buffer at the first look, and the window
// keeps a plan of thousands of other rings from costing a search of them all
// for each.
template <class T>
std::vector<T> take_best_fit(std::vector<std::vector<T>>& pool, std::size_t n, std::size_t window) {
    if (pool.empty()) return {};
    std::size_t best = pool.size() - 1;
    const std::size_t stop = pool.size() > window ? pool.size() - window : 0;
    for (std::size_t i = best; i-- > stop && pool[best].capacity() != n;) {
        const std::size_t have = pool[i].capacity(), kept = pool[best].capacity();
        const bool fits = have >= n, best_fits = kept >= n;
        if (fits ? (!best_fits || have < kept) : (!best_fits && have > kept)) best = i;
    }
    std::vector<T> b = std::move(pool[best]);
    if (best + 1 != pool.size()) pool[best] = std::move(pool.back());
    pool.pop_back();
    b.clear();
    return b;
}

constexpr std::size_t kPointWindow = 256;

// A returned buffer is kept only when it is not much larger than what it
// held: one that served a far smaller request is let go rather than kept at
// the largest shape it ever had, and the next map that needs that much
// allocates it again.
constexpr std::size_t kSpareElements = 64;

template <class T>
void keep(std::vector<std::vector<T>>& pool, std::vector<T>&& b) {
    if (b.capacity() > 2 * b.size() + kSpareElements) return;
    pool.push_back(std::move(b));
}

}  // namespace

std::vector<double> RenderScratch::take_f64(std::size_t n) {
    return take_best_fit(f64_buffers, n, f64_buffers.size());
}

overlay::PointBuffer RenderScratch::take_points(std::size_t n) { return take_best_fit(point_buffers, n, kPointWindow); }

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
    overlay::PointBuffer b = take_points(points.size());
    detail::reserve_advised(b, points.size());
    b.assign(points.begin(), points.end());
    return b;
}

void RenderScratch::reclaim_render_opts(render::RenderOpts plan, std::vector<double> values) {
    // The pools then hold this map's buffers and nothing older: what an
    // earlier, larger map left and this one did not take is let go.
    f64_buffers.clear();
    point_buffers.clear();
    keep(f64_buffers, std::move(values));
    if (plan.inverse_grid) {
        keep(f64_buffers, std::move(plan.inverse_grid->lat));
        keep(f64_buffers, std::move(plan.inverse_grid->lon));
    }
    for (auto& c : plan.contours) {
        keep(f64_buffers, std::move(c.values));
        keep(f64_buffers, std::move(c.levels));
    }
    // Rings are taken in the order the plan holds them, from the back.
    for (auto* polygons : {&plan.underlay_polygons, &plan.base_polygons}) {
        for (auto polygon = polygons->rbegin(); polygon != polygons->rend(); ++polygon) {
            for (auto ring = polygon->rings.rbegin(); ring != polygon->rings.rend(); ++ring) {
                keep(point_buffers, std::move(*ring));
            }
        }
    }
    for (auto line = plan.lines.rbegin(); line != plan.lines.rend(); ++line) keep(point_buffers, std::move(line->points));
}

namespace {

template <class T>
std::size_t capacity_bytes(const std::vector<std::vector<T>>& pool) noexcept {
    std::size_t bytes = 0;
    for (const auto& b : pool) bytes += b.capacity() * sizeof(T);
    return bytes;
}

}  // namespace

std::size_t RenderScratch::f64_pool_bytes() const noexcept { return capacity_bytes(f64_buffers); }

std::size_t RenderScratch::point_pool_bytes() const noexcept { return capacity_bytes(point_buffers); }

RenderScratch& RENDER_SCRATCH() {
    thread_local RenderScratch scratch;
    return scratch;
}

}  // namespace vorlant_render
