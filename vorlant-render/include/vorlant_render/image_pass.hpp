#pragma once
// The image pass: a drawing plan and the base field's values become a
// finished RGBA canvas. Layout, the static base layer (canvas and frame
// colours, basemap polygons), the variable layers, then the chrome; with a
// supersampling factor of 2 or more the whole pass runs on a canvas that many
// times larger and is scaled down (and optionally sharpened).
//
// Maps of one batch share grid, projection, basemap and canvas size. The
// pixel positions of a projected grid and the static base layer are built
// once per process and shared read-only by every thread (a few of each are
// kept, the least recently used dropped first), so the workers of a batch
// project the grid and draw the basemap polygons once between them. Each
// thread also remembers the entries it used last, checked before the shared
// ones. Nothing here fails.

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "vorlant_render/image.hpp"
#include "vorlant_render/layout.hpp"
#include "vorlant_render/plan.hpp"

namespace vorlant_render::render {

// Whole milliseconds of each phase of one pass, in report order.
struct RenderImageTiming {
    std::uint64_t layout_ms = 0;
    std::uint64_t background_ms = 0;    // 0 when the base layer came from the cache
    std::uint64_t polygon_fill_ms = 0;  // likewise
    std::uint64_t projected_pixel_ms = 0;
    std::uint64_t rasterize_ms = 0;
    std::uint64_t raster_blit_ms = 0;
    std::uint64_t linework_ms = 0;
    std::uint64_t contour_ms = 0;
    std::uint64_t barb_ms = 0;
    std::uint64_t outside_frame_clear_ms = 0;
    std::uint64_t chrome_ms = 0;
    std::uint64_t colorbar_ms = 0;
    std::uint64_t downsample_ms = 0;   // scaling down and sharpening; 0 without supersampling
    std::uint64_t postprocess_ms = 0;  // the PNG pipeline adds its centring and trimming
    std::uint64_t total_ms = 0;
    // The map frame in output pixels: its top-left corner in the written
    // image (after the PNG pipeline's centring and trimming), width, height.
    std::int64_t map_x = 0;
    std::int64_t map_y = 0;
    std::uint32_t map_w = 0;
    std::uint32_t map_h = 0;
    bool has_projected_grid = false;
    bool has_inverse_raster = false;
    bool projection_clip_mask_present = false;  // the layers were cut to the field's footprint
    std::optional<LocalRect> domain_clip_rect;  // output pixels

    friend bool operator==(const RenderImageTiming&, const RenderImageTiming&) = default;
};

// The whole pass, supersampled when the plan's factor is 2 or more.
[[nodiscard]] std::pair<RgbaImage, RenderImageTiming> render_to_image_profile(std::span<const double> values,
                                                                              std::size_t ny, std::size_t nx,
                                                                              const RenderOpts& plan);

// Hands a drawn canvas's memory back to this thread: its next pass copies
// the base layer into it instead of into fresh pages (a canvas is MBs and
// every map makes one). Only the capacity is used again, never the pixels.
void keep_canvas_memory(RgbaImage&& canvas) noexcept;

// One pass at the plan's own size.
[[nodiscard]] std::pair<RgbaImage, RenderImageTiming> render_to_image_profile_inner(std::span<const double> values,
                                                                                    std::size_t ny, std::size_t nx,
                                                                                    const RenderOpts& plan);

// The plan drawn at `factor` times its size: canvas, line widths, marker and
// label sizes, the domain-frame inset and the chrome scale (resolved for the
// output canvas, then fixed at factor times that) grow with it; geometry,
// colours and texts are copied; the copy's own factor is 1.
[[nodiscard]] RenderOpts scale_plan_for_supersample(const RenderOpts& plan, std::uint32_t factor);

// Where projected points land on a w × h frame whose edges are the extent
// (x min, x max, y min, y max): `at` the frame-local pixel of any point (not
// finite where the point is not, and for an extent without width or height),
// `position` the pixel position a point keeps in a grid's positions (inside
// [−0.1, 1.1] of the extent and inside the frame, else none).
struct FramePixels {
    FramePixels(const std::array<double, 4>& extent, std::uint32_t w, std::uint32_t h) noexcept
        : x_min(extent[0]), x_span(extent[1] - extent[0]), y_min(extent[2]), y_span(extent[3] - extent[2]),
          sx(w > 0 ? double(w - 1) : 0.0), sy(h > 0 ? double(h - 1) : 0.0), w(w), h(h),
          flat(std::abs(extent[1] - extent[0]) < 1e-12 || std::abs(extent[3] - extent[2]) < 1e-12) {}

    [[nodiscard]] overlay::Point at(double x, double y) const noexcept {
        if (flat) return {NAN, NAN};
        return {(x - x_min) / x_span * sx, (1.0 - (y - y_min) / y_span) * sy};
    }
    [[nodiscard]] std::optional<overlay::Point> position(double x, double y) const noexcept {
        overlay::Point p;
        if (flat || !locate(x, y, p)) return std::nullopt;
        return p;
    }
    // `at` into `p`, and whether `position` keeps the point; the extent must
    // not be flat.
    bool locate(double x, double y, overlay::Point& p) const noexcept {
        const double fx = (x - x_min) / x_span;
        const double fy = 1.0 - (y - y_min) / y_span;
        p = {fx * sx, fy * sy};
        return fx >= -0.1 && fx <= 1.1 && fy >= -0.1 && fy <= 1.1 && p.first >= 0 && p.first < double(w) &&
               p.second >= 0 && p.second < double(h);
    }

    double x_min, x_span, y_min, y_span, sx, sy;
    std::uint32_t w, h;
    bool flat;
};

// Frame-local pixel positions of projected grid points on a w × h frame:
// none where a point lies outside [−0.1, 1.1] of the extent (x min, x max,
// y min, y max) or outside the frame, and none at all for an extent without
// width or height (FramePixels::position of each point).
[[nodiscard]] PixelPositions compute_projected_pixel_positions(std::span<const double> x, std::span<const double> y,
                                                               const std::array<double, 4>& extent, std::uint32_t w,
                                                               std::uint32_t h);

// The same through the caches: the positions of a grid are shared, not
// recomputed, while grid, extent and frame size are unchanged (a grid
// holding a NaN never matches and is recomputed every time).
[[nodiscard]] std::shared_ptr<const PixelPositions> cached_projected_pixel_positions(
    const overlay::ProjectedGrid& grid, const std::array<double, 4>& extent, std::uint32_t w, std::uint32_t h);

// How often this thread found its last positions and base layer (a hit) or
// had to look in the shared caches (a miss).
struct ImagePassCacheCounters {
    std::uint64_t position_hits = 0;
    std::uint64_t position_misses = 0;
    std::uint64_t base_layer_hits = 0;
    std::uint64_t base_layer_misses = 0;

    friend bool operator==(const ImagePassCacheCounters&, const ImagePassCacheCounters&) = default;
};
[[nodiscard]] ImagePassCacheCounters image_pass_cache_counters() noexcept;

// How many position entries and base layers the process has built, on any
// thread.
struct SharedImagePassCounters {
    std::uint64_t position_builds = 0;
    std::uint64_t base_layer_builds = 0;

    friend bool operator==(const SharedImagePassCounters&, const SharedImagePassCounters&) = default;
};
[[nodiscard]] SharedImagePassCounters shared_image_pass_counters() noexcept;

}  // namespace vorlant_render::render
