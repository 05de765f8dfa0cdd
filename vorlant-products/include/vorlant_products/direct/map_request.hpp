#pragma once
// Pieces of a direct map's render request that depend on the recipe and its
// fields alone: the switches that strip a map down (ensemble statistics,
// contour-only heights), the wind-speed fill, the colour scale of ensemble
// spreads, the cached contour layers, and the below-ground mask of isobaric
// maps with the ground strips drawn over it.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vorlant_products/direct/batch.hpp"
#include "vorlant_render/request.hpp"

namespace vorlant_products::direct {

using EnsembleSelector = std::optional<vorlant_io::earth2_archive::Earth2EnsembleSelector>;

// The statistic Std, Min or Max: such maps get no wind-speed fill, contours,
// streamlines, barbs, mask or fill polygons.
[[nodiscard]] bool is_statistic_only(const EnsembleSelector& ensemble) noexcept;
// Why a map drawing winds (barbs, streamlines, a wind-speed fill) cannot
// show the requested ensemble statistic: the minimum, maximum or a
// percentile over members, taken component by component, is no member's
// wind, and the barbs and speeds made of it would look real. The mean of the
// components is the mean wind; a spread map shows its filled field alone.
// Nothing for other maps and selectors.
[[nodiscard]] std::optional<std::string> wind_statistic_blocker(const vorlant_models::PlotRecipe& recipe,
                                                                const EnsembleSelector& ensemble);
// Not statistic-only, no contour slot, and a geopotential-height fill: the
// field is drawn as contours without a fill.
[[nodiscard]] bool is_contour_only(const vorlant_models::PlotRecipe& recipe, const vorlant_core::FieldSelector& filled,
                                   bool statistic_only) noexcept;

// The wind speed in knots as the fill of "mslp_10m_winds",
// "gefs_avg_mslp_10m_winds" and height maps, when both wind selectors are
// prepared: "{slug}_wind_speed" in "kt" on the u field's grid. None when the
// rule does not apply; the error of Field2D::make otherwise. Without
// `with_coordinates` the grid keeps its shape but no coordinates (a map
// drawn from shared projected coordinates reads none).
[[nodiscard]] Result<std::optional<vorlant_core::Field2D>, ProductsError> wind_speed_fill(
    const vorlant_models::PlotRecipe& recipe, const vorlant_core::FieldSelector& filled, const DirectFieldSet& fields,
    bool statistic_only, bool with_coordinates = true);

// The discrete scale of an ensemble spread: levels from 0 by a "nice" step
// to a nice top above the 99th percentile of the non-negative values (0 .. 1
// by 0.1 without finite values), eight blues, extended at the top.
[[nodiscard]] vorlant_render::request::DiscreteColorScale spread_color_scale(std::span<const float> values);

// The contour layer of a selector, made once per domain: a hit (a layer or
// a cached "none") is copied; a miss is made by `make` outside the lock and
// the first answer stored wins.
using ContourLayerMaker = std::function<std::optional<vorlant_render::request::ContourLayer>(
    const vorlant_core::FieldSelector&, std::span<const float>)>;
[[nodiscard]] std::optional<vorlant_render::request::ContourLayer> cached_contour_layer(
    const vorlant_core::FieldSelector& selector, std::span<const float> values, ContourLayerCache& cache,
    const ContourLayerMaker& make);

// A cell is set when any cell of its 3 x 3 neighbourhood is.
[[nodiscard]] std::vector<std::uint8_t> dilate_mask(std::span<const std::uint8_t> mask, std::size_t nx, std::size_t ny);

// On a map of an isobaric level p with a projected domain: every cell whose
// surface pressure (from `fields`) is below p, and its neighbours, becomes
// NaN in the fill, the contour layers and the barbs, and the ground under
// them is covered by strips of opaque d2c8b5 (polygon kind 3). Nothing
// happens when the surface pressure is missing or has another shape.
void apply_below_ground_mask(vorlant_render::request::MapRenderRequest& request,
                             const vorlant_core::FieldSelector& filled, const DirectFieldSet& fields);

}  // namespace vorlant_products::direct
