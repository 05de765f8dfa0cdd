#include "vorlant_render/scratch.hpp"

#include "huge_pages.hpp"
#include "vorlant_render/plan.hpp"

namespace vorlant_render {

std::vector<double> RenderScratch::take_f64() {
    if (f64_buffers.empty()) return {};
    std::vector<double> b = std::move(f64_buffers.back());
    f64_buffers.pop_back();
    b.clear();
    return b;
}

overlay::PointBuffer RenderScratch::take_points() {
    if (point_buffers.empty()) return {};
    overlay::PointBuffer b = std::move(point_buffers.back());
    point_buffers.pop_back();
    b.clear();
    return b;
}

std::vector<double> RenderScratch::fill_f64_constant(std::size_t n, double value) {
    std::vector<double> b = take_f64();
    detail::reserve_advised(b, n);
    b.assign(n, value);
    return b;
}

std::vector<double> RenderScratch::fill_f64_from_f32(std::span<const float> values) {
    std::vector<double> b = take_f64();
    detail::reserve_advised(b, values.size());
    // Widened as the values are appended: no zeroing pass first.
    b.assign(values.begin(), values.end());
    return b;
}

std::vector<double> RenderScratch::fill_f64_from_f64(std::span<const double> values) {
    std::vector<double> b = take_f64();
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
    for (auto& b : plan.barbs) {
        f64_buffers.push_back(std::move(b.u));
        f64_buffers.push_back(std::move(b.v));
    }
    for (auto& s : plan.streamlines) {
        f64_buffers.push_back(std::move(s.u));
        f64_buffers.push_back(std::move(s.v));
    }
}

RenderScratch& RENDER_SCRATCH() {
    thread_local RenderScratch scratch;
    return scratch;
}

}  // namespace vorlant_render
