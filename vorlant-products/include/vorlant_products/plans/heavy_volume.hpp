#pragma once
// The volume of the heavy (entraining CAPE) computations: besides the decoded
// surface and pressure records, the pressure of every level in Pa and the
// height above ground of every volume point, built once from a surface and
// pressure pair (whole or cut to a window) and timed for the batch report.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vorlant_products/plans/height_agl.hpp"
#include "vorlant_products/plans/records.hpp"

namespace vorlant_products::gridded {

struct PreparedHeavyVolume {
    std::vector<double> pressure_levels_pa;           // levels_hpa × 100
    std::vector<double> height_agl_m;                 // level-major, as gh_m_3d
    std::optional<std::vector<double>> pressure_3d_pa;  // only when asked for
    std::size_t nx = 0;
    std::size_t ny = 0;
    std::array<std::size_t, 3> shape{};  // nx, ny, nz
};

struct HeavyVolumeTiming {
    std::uint64_t height_agl_ms = 0;
    std::uint64_t pressure_3d_ms = 0;     // 0 when not built
    std::uint64_t pressure_3d_bytes = 0;  // 8 × its length, 0 when not built
};

// Height above ground of every point of gh_m_3d (nz levels of nx·ny points):
// the geopotential height less the terrain (the orography, or with
// `orography_missing` the column's lowest finite height, 0 for a column
// without one), at least 0 (a missing difference counts as 0), and rising
// by at least 1 m from each level to the next in level order. "length
// mismatch for orography_m" or "… gh_m_3d" when a list is shorter or longer
// than the grid and level count say.
[[nodiscard]] Result<std::vector<double>, ProductsError> compute_height_agl_3d(const SurfaceFields& surface,
                                                                              const PressureFields& pressure,
                                                                              std::size_t nx, std::size_t ny,
                                                                              std::size_t nz);

// The prepared volume and its timing: InvalidGridShape when the surface grid
// is empty, "length mismatch for nz: expected 1, got 0" without levels, and
// the length errors of compute_height_agl_3d.
[[nodiscard]] Result<std::pair<PreparedHeavyVolume, HeavyVolumeTiming>, ProductsError> prepare_heavy_volume_timed(
    const SurfaceFields& surface, const PressureFields& pressure, bool need_pressure_3d);

}  // namespace vorlant_products::gridded
