#pragma once
// Wind barbs and streamlines of a direct map: the u and v components in
// knots, thinned to a readable density for the map's bounds, styled, and
// cached per wind pair and bounds so that every map of a domain showing the
// same wind reuses them. Nothing here fails: unusable settings fall back to
// their defaults and a missing component leaves the overlay out.

#include <array>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "vorlant_base/env.hpp"
#include "vorlant_models/recipes.hpp"
#include "vorlant_products/direct/batch.hpp"

namespace vorlant_products::direct {

using MapBounds = std::array<double, 4>;  // west, east, south, north

// Longitude span of bounds, measured as every map measures it
// (GeographicBounds::longitude_span): min(|east - west|, 360) from 359
// degrees on, else the span of the wrapped bounds (west 170, east -170 give
// 20).
[[nodiscard]] double longitude_span(const MapBounds& b) noexcept;

// Columns and rows of the grid points inside the bounds (their columns one
// run round the end of rows that go round the globe, so that bounds across
// a grid's seam measure the columns on both sides of it); the whole grid
// when none is inside.
[[nodiscard]] std::pair<std::size_t, std::size_t> visible_extent(const vorlant_core::LatLonGrid& grid,
                                                                 const MapBounds& b);

// Barbs wanted across and down a map: (34, 16) near-global, (26, 13) on
// large boxes that are not CONUS Lambert candidates, (28, 18) on small
// boxes, else (23, 14).
[[nodiscard]] std::pair<double, double> barb_targets(const MapBounds& b, bool conus_lambert_candidate);

// Thinning strides of the barbs (1 .. 128 across, 1 .. 96 down), cached
// under the wind pair and bounds; `conus_lambert_candidate` says whether the
// bounds are a CONUS-type box.
[[nodiscard]] std::pair<std::size_t, std::size_t> cached_barb_strides(
    const vorlant_core::FieldSelector& u, const vorlant_core::FieldSelector& v, const vorlant_core::LatLonGrid& grid,
    const MapBounds& b, BarbStrideCache& cache, bool conus_lambert_candidate,
    const vorlant_base::Environment& env = vorlant_base::Environment::process());
// Seed strides of the streamlines: the barb strides over the streamline
// density, 2 .. 96 across and 2 .. 64 down; not cached by themselves.
[[nodiscard]] std::pair<std::size_t, std::size_t> cached_streamline_strides(
    const vorlant_core::FieldSelector& u, const vorlant_core::FieldSelector& v, const vorlant_core::LatLonGrid& grid,
    const MapBounds& b, BarbStrideCache& cache, bool conus_lambert_candidate,
    const vorlant_base::Environment& env = vorlant_base::Environment::process());

// Each value times 1.9438445 in 32-bit arithmetic.
[[nodiscard]] std::vector<float> to_knots(std::span<const float> ms);

// The streamline and barb lists of a recipe's map (empty unless both wind
// slots name selectors that are among `fields`). Streamlines are drawn when
// VORLANT_WIND_STREAMLINES says so, else when the grid is not a rectilinear
// latitude/longitude mesh. No layer copies the pair: where `fields` owns it,
// barbs and streamlines refer to its values in m/s with the knots factor as
// their scale; else the streamlines refer to the pair in knots kept in the
// caches, and so do the barbs when streamlines are drawn; else a barb layer
// holds knots at the points drawn (its strides from the first row and
// column) and NaN between them.
struct WindLayers {
    std::vector<vorlant_render::request::WindStreamlineLayer> streamlines;
    std::vector<vorlant_render::request::WindBarbLayer> barbs;
};
[[nodiscard]] WindLayers build_wind_layers(const vorlant_models::PlotRecipe& recipe, const DirectFieldSet& fields,
                                           const MapBounds& b, const DirectRenderCaches& caches,
                                           bool conus_lambert_candidate, bool rectilinear_mesh,
                                           const vorlant_base::Environment& env = vorlant_base::Environment::process());

}  // namespace vorlant_products::direct
