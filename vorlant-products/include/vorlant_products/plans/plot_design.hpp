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
// Levels at a fixed interval reach on, at that interval, over the values'
// whole range (a Siberian high above the table's last isobar gets its
// rings), by whole pairs below the table so that the major lines stay
// where they are, unless that would make more than 512 levels. An ensemble
// spread or standard deviation is drawn with levels fit for a spread (see
// spread_levels), not with the field's own.
[[nodiscard]] ContourLayer operational_contour_layer_for_values(const vorlant_core::FieldSelector& selector,
                                                                std::span<const float> values);

// The first of e, 2e, 2.5e and 5e (e the power of ten at or below x) that is
// at least x, else 10e.
[[nodiscard]] double nice_number(double x);

// The top of a spread's scale: the nice number at or above the 99th
// hundredth of the way up the finite values (negatives counted as 0), at
// least 0.1; 1 when no value is positive.
[[nodiscard]] double spread_scale_top(std::span<const float> values);

// The contour levels of a spread: every nice eighth of its scale's top, from
// one step up to the largest finite value (at most 64 levels); none when no
// value is positive.
[[nodiscard]] std::vector<double> spread_levels(std::span<const float> values);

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
