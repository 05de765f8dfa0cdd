#pragma once
// Grid-sized buffers of the maps one thread draws, kept from one map to the
// next. Every direct map copies a few of them (its converted fill and grid,
// the projected coordinates, contour values, wind components) into its
// render request; fresh buffers of that size cost thousands of page faults
// each on their first write, which made the copies the largest part of a
// map's time. A drawn request hands its buffers back here, and the next copy
// writes into memory that is already mapped. Only capacity is kept, never
// contents.

#include <span>
#include <vector>

#include "vorlant_core/grid.hpp"
#include "vorlant_render/request.hpp"

namespace vorlant_products::direct::pool {

// An empty buffer: one kept by this thread when there is one.
[[nodiscard]] std::vector<float> take_f32();
[[nodiscard]] std::vector<double> take_f64();
// An empty buffer with room for `n` values; one that has to grow for them
// (a worker's first maps) gets the huge-page hint before anything writes it.
[[nodiscard]] std::vector<float> take_f32_for(std::size_t n);
// Keeps the buffer's memory for later takes (up to a few per thread).
void give(std::vector<float>&& buffer);
void give(std::vector<double>&& buffer);

[[nodiscard]] std::vector<float> copy_of(std::span<const float> values);
[[nodiscard]] vorlant_core::LatLonGrid copy_of(const vorlant_core::LatLonGrid& grid);
// The layers and lists copied member by member into kept buffers.
[[nodiscard]] vorlant_render::request::WindBarbLayer copy_of(const vorlant_render::request::WindBarbLayer& layer);
[[nodiscard]] vorlant_render::request::WindStreamlineLayer copy_of(
    const vorlant_render::request::WindStreamlineLayer& layer);
template <class Layer>
[[nodiscard]] std::vector<Layer> copy_of(const std::vector<Layer>& layers) {
    std::vector<Layer> out;
    out.reserve(layers.size());
    for (const Layer& l : layers) out.push_back(copy_of(l));
    return out;
}

// Hands back the grid-sized buffers of a request that has been drawn: its
// fill values and grid, projected coordinates, contour values and wind
// components. The request keeps everything else.
void give_back(vorlant_render::request::MapRenderRequest& request);

}  // namespace vorlant_products::direct::pool
