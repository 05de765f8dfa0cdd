// Wind barb and streamline layers.

#include "vorlant_products/direct/wind_layers.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "buffer_pool.hpp"
#include "vorlant_base/memory.hpp"
#include "vorlant_products/common/units.hpp"
#include "vorlant_products/direct/settings.hpp"
#include "vorlant_products/plans/crop.hpp"
#include "vorlant_products/plans/presentation.hpp"
#include "vorlant_render/projected_map.hpp"

namespace vorlant_products::direct {

namespace {

// The bounds as the renderer's box, whose span and point test are the ones
// every map uses.
vorlant_render::projected_map::GeographicBounds geographic(const MapBounds& b) noexcept {
    return {b[0], b[1], b[2], b[3]};
}

std::size_t rounded_clamp(double x, double lo, double hi) {
    const double r = std::round(x);
    return static_cast<std::size_t>(std::clamp(std::isfinite(r) ? r : hi, lo, hi));
}

BarbStrideCacheKey key_of(const vorlant_core::FieldSelector& u, const vorlant_core::FieldSelector& v,
                          const vorlant_core::LatLonGrid& grid, const MapBounds& b) {
    return BarbStrideCacheKey{u, v, b, grid.nx, grid.ny};
}

// Calls `f(k)` for the index of every point a barb is drawn at, in grid
// order: every `sy`-th row and every `sx`-th point of it, from the first,
// below `n` (the barb drawer's walk).
template <class F>
void for_each_drawn_point(std::size_t nx, std::size_t n, std::size_t sx, std::size_t sy, F f) {
    if (nx == 0) return;
    sx = std::max<std::size_t>(sx, 1);
    sy = std::max<std::size_t>(sy, 1);
    for (std::size_t j = 0; j * nx < n; j += sy) {
        const std::size_t row = j * nx, end = std::min(row + nx, n);
        for (std::size_t k = row; k < end; k += sx) f(k);
    }
}

std::vector<float> drawn_knots(std::span<const float> ms, std::size_t nx, std::size_t sx, std::size_t sy) {
    std::vector<float> out;
    constexpr float k = static_cast<float>(common::kKnotsPerMs);
    for_each_drawn_point(nx, ms.size(), sx, sy, [&](std::size_t i) { out.push_back(ms[i] * k); });
    return out;
}

// The kept points spread over a grid of `n` NaN, in a buffer of the pool.
std::vector<float> spread_drawn(std::span<const float> drawn, std::size_t nx, std::size_t n, std::size_t sx,
                                std::size_t sy) {
    std::vector<float> out = pool::take_f32();
    vorlant_base::reserve_large(out, n);
    out.assign(n, std::numeric_limits<float>::quiet_NaN());
    std::size_t next = 0;
    for_each_drawn_point(nx, n, sx, sy, [&](std::size_t i) {
        if (next < drawn.size()) out[i] = drawn[next++];
    });
    return out;
}

vorlant_render::request::WindBarbLayer barb_layer_of(const DrawnBarbs& d) {
    vorlant_render::request::WindBarbLayer layer;
    const std::size_t sx = d.style.stride_x, sy = d.style.stride_y;
    layer.u = spread_drawn(d.u, d.nx, d.u_size, sx, sy);
    layer.v = spread_drawn(d.v, d.nx, d.v_size, sx, sy);
    layer.style = d.style;
    return layer;
}

using Streamlines = std::vector<vorlant_render::request::WindStreamlineLayer>;

constexpr float kKnots = static_cast<float>(common::kKnotsPerMs);

// A streamline layer's style, without components.
vorlant_render::request::WindStreamlineLayer streamline_style(std::size_t sx, std::size_t sy) {
    vorlant_render::request::WindStreamlineLayer layer;
    layer.stride_x = std::max<std::size_t>(sx, 1);
    layer.stride_y = std::max<std::size_t>(sy, 1);
    layer.max_steps = 14;
    layer.step = 0.8;
    layer.min_speed = 2.5;
    layer.color = {0x12, 0x18, 0x20, 72};
    layer.width = 1;
    return layer;
}

// A grid of the cached list, shared: the pointer keeps the whole list alive.
std::shared_ptr<const std::vector<float>> shared_grid(const std::shared_ptr<const Streamlines>& list,
                                                      const std::vector<float>& grid) {
    return std::shared_ptr<const std::vector<float>>(list, &grid);
}

// A map's streamline layer: the cached layer's style, referring to its
// components instead of copying them.
vorlant_render::request::WindStreamlineLayer streamline_view(const std::shared_ptr<const Streamlines>& list,
                                                             const vorlant_render::request::WindStreamlineLayer& l) {
    vorlant_render::request::WindStreamlineLayer out;
    out.stride_x = l.stride_x;
    out.stride_y = l.stride_y;
    out.max_steps = l.max_steps;
    out.step = l.step;
    out.min_speed = l.min_speed;
    out.color = l.color;
    out.width = l.width;
    out.scale = l.scale;
    out.shared_u = shared_grid(list, l.u);
    out.shared_v = shared_grid(list, l.v);
    return out;
}

}  // namespace

double longitude_span(const MapBounds& b) noexcept { return geographic(b).longitude_span(); }

std::pair<std::size_t, std::size_t> visible_extent(const vorlant_core::LatLonGrid& g, const MapBounds& b) {
    const std::pair<std::size_t, std::size_t> whole{std::max<std::size_t>(g.nx, 1), std::max<std::size_t>(g.ny, 1)};
    if (g.nx == 0 || g.ny == 0) return whole;
    // The frame's own part of the cut every lane makes (its points only),
    // round the end of rows that go round the globe: a frame across a
    // grid's seam holds the columns on both sides of it, not the row between.
    const auto cut = gridded::frame_cut_in_box(g, gridded::geographic_crop_box(b[0], b[1], b[2], b[3]), 0,
                                               has_periodic_geographic_axis(g, std::nullopt), false);
    if (!cut) return whole;
    return {cut->frame_columns, cut->frame_rows};
}

std::pair<double, double> barb_targets(const MapBounds& b, bool conus_lambert_candidate) {
    const double lon_span = longitude_span(b), lat_span = std::abs(b[3] - b[2]);
    if (lon_span >= 300.0 && lat_span >= 100.0) return {34, 16};
    if (!conus_lambert_candidate && (lat_span >= 50.0 || lon_span >= 90.0)) return {26, 13};
    if (lon_span <= 20.0 && lat_span <= 12.0) return {28, 18};
    return {23, 14};
}

std::pair<std::size_t, std::size_t> cached_barb_strides(const vorlant_core::FieldSelector& u,
                                                        const vorlant_core::FieldSelector& v,
                                                        const vorlant_core::LatLonGrid& grid, const MapBounds& b,
                                                        BarbStrideCache& cache, bool conus_lambert_candidate,
                                                        const vorlant_base::Environment& env) {
    const BarbStrideCacheKey key = key_of(u, v, grid, b);
    if (auto hit = cache.find(key)) return *hit;
    const auto [ex, ey] = visible_extent(grid, b);
    const double d = barb_density(env);
    const auto [tx, ty] = barb_targets(b, conus_lambert_candidate);
    // A coarse grid with fewer points across the frame than the target gets
    // every point: a stride of 2 left the Fiji map, 4 × 3 points, without a
    // barb.
    const std::pair<std::size_t, std::size_t> strides{rounded_clamp(static_cast<double>(ex) / (tx * d), 1, 128),
                                                      rounded_clamp(static_cast<double>(ey) / (ty * d), 1, 96)};
    return cache.insert_first(key, strides);
}

std::pair<std::size_t, std::size_t> cached_streamline_strides(const vorlant_core::FieldSelector& u,
                                                              const vorlant_core::FieldSelector& v,
                                                              const vorlant_core::LatLonGrid& grid, const MapBounds& b,
                                                              BarbStrideCache& cache, bool conus_lambert_candidate,
                                                              const vorlant_base::Environment& env) {
    const auto [bx, by] = cached_barb_strides(u, v, grid, b, cache, conus_lambert_candidate, env);
    const double s = streamline_density(env);
    return {rounded_clamp(static_cast<double>(bx) / s, 2, 96), rounded_clamp(static_cast<double>(by) / s, 2, 64)};
}

std::vector<float> to_knots(std::span<const float> ms) {
    std::vector<float> out;
    vorlant_base::reserve_large(out, ms.size());
    out.resize(ms.size());
    constexpr float k = static_cast<float>(common::kKnotsPerMs);
    std::transform(ms.begin(), ms.end(), out.begin(), [](float x) { return x * k; });
    return out;
}

WindLayers build_wind_layers(const vorlant_models::PlotRecipe& recipe, const DirectFieldSet& fields, const MapBounds& b,
                             const DirectRenderCaches& caches, bool conus_lambert_candidate, bool rectilinear_mesh,
                             const vorlant_base::Environment& env) {
    WindLayers out;
    if (recipe.wind_u == nullptr || recipe.wind_v == nullptr || !recipe.wind_u->selector || !recipe.wind_v->selector) {
        return out;
    }
    const auto& us = *recipe.wind_u->selector;
    const auto& vs = *recipe.wind_v->selector;
    const auto* u = fields.find(us);
    const auto* v = fields.find(vs);
    if (u == nullptr || v == nullptr) return out;
    const vorlant_core::LatLonGrid& grid = u->grid;
    const WindLayerCacheKey key{key_of(us, vs, grid, b), u->values.data(), v->values.data(), u->values.size(),
                                v->values.size()};

    // Where the set owns the pair, every map refers to its values in m/s and
    // the renderer converts each value it reads (in the same 32-bit product
    // as `to_knots`): no converted grid is made at all.
    const std::shared_ptr<const std::vector<float>> ms_u = fields.shared_values(us);
    const std::shared_ptr<const std::vector<float>> ms_v = fields.shared_values(vs);
    const bool in_place = ms_u && ms_v;
    const std::optional<bool> forced = wind_streamlines_switch(env);
    if (forced.value_or(!rectilinear_mesh) && in_place) {
        const auto [sx, sy] = cached_streamline_strides(us, vs, grid, b, *caches.barb_strides, conus_lambert_candidate, env);
        vorlant_render::request::WindStreamlineLayer layer = streamline_style(sx, sy);
        layer.shared_u = ms_u;
        layer.shared_v = ms_v;
        layer.scale = kKnots;
        out.streamlines.push_back(std::move(layer));
    } else if (forced.value_or(!rectilinear_mesh)) {
        // Else the pair in knots: made once per pair and referred to by every
        // map of it.
        std::shared_ptr<const Streamlines> list = caches.streamline_layers->find_shared(key);
        if (!list) {
            const auto [sx, sy] = cached_streamline_strides(us, vs, grid, b, *caches.barb_strides, conus_lambert_candidate, env);
            vorlant_render::request::WindStreamlineLayer layer = streamline_style(sx, sy);
            // Streamlines may pass anywhere: the whole pair in knots.
            layer.u = to_knots(u->values);
            layer.v = to_knots(v->values);
            Streamlines made;
            made.push_back(std::move(layer));
            list = caches.streamline_layers->insert_first_shared(key, std::move(made));
        }
        for (const auto& l : *list) out.streamlines.push_back(streamline_view(list, l));
    }
    std::shared_ptr<const DrawnBarbs> barbs = caches.barb_layers->find_shared(key);
    if (!barbs) {
        const auto [bx, by] = cached_barb_strides(us, vs, grid, b, *caches.barb_strides, conus_lambert_candidate, env);
        DrawnBarbs made;
        made.style.stride_x = bx;
        made.style.stride_y = by;
        made.style.color = {0, 0, 0, 255};
        made.style.width = barb_width(env);
        made.style.length_px = barb_length_px(env);
        made.nx = grid.nx;
        made.u_size = u->values.size();
        made.v_size = v->values.size();
        made.u = drawn_knots(u->values, grid.nx, bx, by);
        made.v = drawn_knots(v->values, grid.nx, bx, by);
        barbs = caches.barb_layers->insert_first_shared(key, std::move(made));
    }
    if (in_place || !out.streamlines.empty()) {
        // The barbs read the shared pair (in m/s, or the streamlines' knots):
        // at every drawn point it gives exactly the kept knots, and the
        // drawer reads nothing else.
        vorlant_render::request::WindBarbLayer layer;
        layer.style = barbs->style;
        if (in_place) {
            layer.shared_u = ms_u;
            layer.shared_v = ms_v;
            layer.scale = kKnots;
        } else {
            layer.shared_u = out.streamlines.front().shared_u;
            layer.shared_v = out.streamlines.front().shared_v;
        }
        out.barbs.push_back(std::move(layer));
    } else {
        out.barbs.push_back(barb_layer_of(*barbs));
    }
    // The renderer turns the winds from the grid's axes when they run along
    // them, and from east and north otherwise.
    const auto axes = wind_grid_axes(u->native_projection);
    for (auto& l : out.streamlines) l.grid_axes = axes;
    for (auto& l : out.barbs) l.grid_axes = axes;
    return out;
}

}  // namespace vorlant_products::direct
