#pragma once
// A selected field in the units its direct map shows: temperatures in °F at
// 2 m and °C elsewhere (kelvin for ensemble spreads), pressure in hPa, winds
// in knots, water and precipitation in inches, visibility in miles, smoke in
// micrograms. Arithmetic in 32-bit floats on every value, NaN included.

#include <cstdint>
#include <optional>

#include "vorlant_core/grid.hpp"
#include "vorlant_io/earth2_archive/ensemble.hpp"

namespace vorlant_products::direct {

// The field named by its selector's key, on its grid, converted for a recipe
// of render-style kind `style_kind`; InvalidGridShape when the values do not
// fill the grid. Without `with_coordinates` the grid keeps its shape but no
// latitudes or longitudes, for a map that reads projected coordinates
// instead.
[[nodiscard]] vorlant_base::Result<vorlant_core::Field2D, vorlant_core::VorlantError> convert_filled_field_with_ensemble(
    const vorlant_core::SelectedField2D& field, std::uint8_t style_kind,
    const std::optional<vorlant_io::earth2_archive::Earth2EnsembleSelector>& ensemble, bool with_coordinates = true);

}  // namespace vorlant_products::direct
