#pragma once
// The two volumes that column computations build from an isobaric bundle:
// the pressure of every level and point, and the height above ground of
// every point. The heavy volume and the derived fields share them; each
// chooses its own terrain.

#include <cstddef>
#include <span>
#include <vector>

#include "vorlant_products/plans/records.hpp"

namespace vorlant_products::gridded {

// Each level (hPa) x 100, repeated `points` times, level after level.
[[nodiscard]] std::vector<double> broadcast_levels_pa(std::span<const double> levels_hpa, std::size_t points);

// Height above ground of every point of a level-major geopotential height
// volume (nz levels of `points` values) over a terrain of `points` values:
// gh - terrain, at least 0 (a NaN difference counts as 0), and at least 1 m
// above the same point on the level before, in level order. "length
// mismatch for gh_m_3d" or "... terrain_m" when a list does not hold what
// `points` and `nz` say.
[[nodiscard]] Result<std::vector<double>, ProductsError> height_agl_over_terrain(std::span<const double> gh_m_3d,
                                                                                std::span<const double> terrain_m,
                                                                                std::size_t points, std::size_t nz);

}  // namespace vorlant_products::gridded
