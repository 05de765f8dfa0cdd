#pragma once
// The ground columns of checked inputs: every column operation of this
// layer reads its points through kelvane_math's one column rule.

#include "kelvane_math/composite.hpp"
#include "vorlant_calc/inputs.hpp"

namespace vorlant_calc::detail {

// Pressures of one value per point and level, or of nz values shared by
// every column (any other length is the caller's to have refused).
[[nodiscard]] kelvane_math::composite::PressureSource pressure_source(Values pressure_pa, std::size_t points,
                                                                      std::size_t nz);

[[nodiscard]] kelvane_math::composite::GridColumns grid_columns(const VolumeInputs& volume,
                                                                const SurfaceInputs& surface, std::size_t nx,
                                                                std::size_t ny);
[[nodiscard]] kelvane_math::composite::GridColumns grid_columns(const WindVolumeInputs& wind);

}  // namespace vorlant_calc::detail
