#pragma once
// One horizontal slice of a field of the isobaric bundle at a target level:
// the stored level when one lies within 0.25 hPa, else interpolation linear
// in the logarithm of pressure between the two levels that bracket the
// target in each column (only when the bundle carries the pressure of every
// point).

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "vorlant_products/plans/records.hpp"

namespace vorlant_products::derived {

// `field` is a level-major volume of the same bundle (temperature, u or v),
// `plane` = nx * ny. Absent when no slice can be formed. Columns without two
// valid pressures (finite, above 0) around the target are NaN. Interpolated
// columns run on the shared data-parallel pool.
[[nodiscard]] std::optional<std::vector<double>> pressure_level_slice_or_interp(
    const gridded::PressureFields& pressure, std::span<const double> field, std::size_t plane, double target_hpa);

}  // namespace vorlant_products::derived
