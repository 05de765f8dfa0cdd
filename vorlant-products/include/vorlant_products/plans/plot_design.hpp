#pragma once
// The colour scale and contour overlay a direct map product draws, chosen
// from the plot recipe (its slug and render-style kind) and the field, not
// from the request: the operational scales forecasters expect. Nothing here
// fails: every recipe and field gets a scale.

#include <span>
#include <vector>

#include "vorlant_core/field.hpp"
#include "vorlant_models/recipes.hpp"
#include "vorlant_render/request.hpp"

namespace vorlant_products::plot_design {

using vorlant_render::color::Rgba;
using vorlant_render::request::ContourLayer;
using vorlant_render::request::DiscreteColorScale;

// start, start + step, … by repeated addition while the value is at most
// stop + 1e-9 (the stop is included when reached). A step that does not
// advance gives the start alone.
[[nodiscard]] std::vector<double> range_step(double start, double stop, double step);

// The filled scale of a recipe's filled field.
[[nodiscard]] DiscreteColorScale operational_fill_scale_for_recipe(const vorlant_models::PlotRecipe& recipe,
                                                                   const vorlant_core::FieldSelector& selector);

// The contour overlay of a recipe's contour field: the values (heights in
// decametres, sea-level pressure in hPa) with the field's levels and style.
[[nodiscard]] ContourLayer operational_contour_layer_for_values(const vorlant_core::FieldSelector& selector,
                                                                std::span<const float> values);

// Cloud cover (%), precipitable water (inches) and the dewpoint bands (°C on
// pressure levels, °F elsewhere).
[[nodiscard]] DiscreteColorScale cloud_cover_scale();
[[nodiscard]] DiscreteColorScale precipitable_water_inches_scale();
[[nodiscard]] DiscreteColorScale dewpoint_scale_for_selector(const vorlant_core::VerticalSelector& vertical);
// The ten smoke colours, light to dark.
[[nodiscard]] std::vector<Rgba> smoke_scale_colors();

}  // namespace vorlant_products::plot_design

namespace vorlant_products::qpf {

// Precipitation in inches, 0.01 to 15, shared by the direct and windowed
// precipitation maps.
[[nodiscard]] vorlant_render::request::DiscreteColorScale qpf_inches_scale();

}  // namespace vorlant_products::qpf
