#pragma once
// Per-thread pools of working buffers. A map server renders thousands of maps
// of mostly one grid size; taking the plan's buffers from these pools and
// handing them back after each image means that a steady stream of such maps
// allocates no new grid-sized buffers. A take gets the pooled buffer that
// best fits it. The pools hold what the map drawn last needs and no more: a
// reclaim lets go of what that map left untaken and of every buffer much
// larger than what it held, so a process drawing many domains and boxes in
// turn keeps at most about twice its current map's buffers.

#include <cstddef>
#include <span>
#include <vector>

#include "vorlant_render/overlay.hpp"

namespace vorlant_render {

namespace render {
struct RenderOpts;
}

class RenderScratch {
public:
    std::vector<std::vector<double>> f64_buffers;
    std::vector<overlay::PointBuffer> point_buffers;

    // Each fill takes a pooled buffer (or starts an empty one), clears it and
    // fills it; the caller owns the result.
    [[nodiscard]] std::vector<double> fill_f64_constant(std::size_t n, double value);
    [[nodiscard]] std::vector<double> fill_f64_from_f32(std::span<const float> values);
    [[nodiscard]] std::vector<double> fill_f64_from_f64(std::span<const double> values);
    [[nodiscard]] overlay::PointBuffer fill_point_buffer(std::span<const overlay::Point> points);

    // Returns every buffer of a finished plan and the base-field value buffer
    // in place of what the pools held (one more than twice its size and 64 is
    // let go): values, inverse-grid latitudes and longitudes, contour values
    // and levels; then, last first, line points, base and underlay rings.
    // Everything else in the plan is released (wind components are read
    // from the request in place and own nothing here).
    void reclaim_render_opts(render::RenderOpts plan, std::vector<double> values);

    // The bytes the pooled buffers hold (their capacity), per pool.
    [[nodiscard]] std::size_t f64_pool_bytes() const noexcept;
    [[nodiscard]] std::size_t point_pool_bytes() const noexcept;

private:
    [[nodiscard]] std::vector<double> take_f64(std::size_t n);
    [[nodiscard]] overlay::PointBuffer take_points(std::size_t n);
};

// The calling thread's scratch, created empty on its first use. A render holds
// it from the start of plan building to the end of the reclaim; renders on one
// thread never nest.
[[nodiscard]] RenderScratch& RENDER_SCRATCH();

}  // namespace vorlant_render
