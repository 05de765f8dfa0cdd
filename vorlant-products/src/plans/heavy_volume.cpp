/*
 * Turns a surface record and a pressure record into the column volume that heavier calculations
 * take: heights above ground at each point and level, the level pressures in Pa and, on request, a
 * pressure for each point. Shape checks come first, then the heights, then the optional pressures,
 * with the last two steps timed separately. Volumes are stored level by level, so point p of level
 * k sits at k * nx * ny + p.
 */
#include "vorlant_products/plans/heavy_volume.hpp"

#include <chrono>
#include <cmath>
#include <limits>

#include "vorlant_calc/error.hpp"
#include "vorlant_products/plans/model_fetch.hpp"

namespace vorlant_products::gridded {

using vorlant_base::fail;
using vorlant_calc::error::CalcError;

Result<std::vector<double>, ProductsError> compute_height_agl_3d(const SurfaceFields& surface,
                                                                const PressureFields& pressure, std::size_t nx,
                                                                std::size_t ny, std::size_t nz) {
    // The callers validate the pair first; a pair that slipped through is
    // refused here rather than read past its end.
    const std::size_t n = nx * ny;
    // Dividing back exposes a product that wrapped round; SIZE_MAX then stands for an expected
    // length that cannot be represented.
    if (ny != 0 && n / ny != nx) {
        return fail(ProductsError(CalcError::LengthMismatch{"gh_m_3d", SIZE_MAX, pressure.gh_m_3d.size()}));
    }
    const std::size_t volume = n * nz;
    if (nz != 0 && volume / nz != n) {
        return fail(ProductsError(CalcError::LengthMismatch{"gh_m_3d", SIZE_MAX, pressure.gh_m_3d.size()}));
    }
    if (pressure.gh_m_3d.size() != volume) {
        return fail(ProductsError(CalcError::LengthMismatch{"gh_m_3d", volume, pressure.gh_m_3d.size()}));
    }
    // A list of the wrong length matters only when it will be read; with orography_missing set it
    // is ignored.
    if (!surface.orography_missing && surface.orography_m.size() != n) {
        return fail(ProductsError(CalcError::LengthMismatch{"orography_m", n, surface.orography_m.size()}));
    }
    const std::vector<double>& gh = pressure.gh_m_3d;

    // Declared outside the branch because `ground` may view it until the return.
    std::vector<double> terrain;
    std::span<const double> ground = surface.orography_m;
    if (surface.orography_missing) {
        // The lowest geopotential height of each column stands in for the
        // terrain the file did not carry.
        terrain.assign(n, std::numeric_limits<double>::infinity());
        for (std::size_t k = 0; k < nz; ++k) {
            const double* level = gh.data() + k * n;
            for (std::size_t p = 0; p < n; ++p) {
                if (level[p] < terrain[p]) terrain[p] = level[p];  // false for NaN
            }
        }
        // A column without a finite height still holds infinity here. Ground 0 keeps the
        // subtraction defined, and if its heights are all NaN the column comes out as 0, 1, 2 m
        // and so on.
        for (double& t : terrain) {
            if (!std::isfinite(t)) t = 0.0;
        }
        ground = terrain;
    }

    return height_agl_over_terrain(gh, ground, n, nz);
}

Result<std::pair<PreparedHeavyVolume, HeavyVolumeTiming>, ProductsError> prepare_heavy_volume_timed(
    const SurfaceFields& surface, const PressureFields& pressure, bool need_pressure_3d) {
    const std::size_t nx = surface.nx;
    const std::size_t ny = surface.ny;
    if (nx == 0 || ny == 0) return fail(ProductsError(vorlant_core::VorlantError::InvalidGridShape{nx, ny}));
    const std::size_t nz = pressure.levels_hpa.size();
    if (nz == 0) return fail(ProductsError(CalcError::LengthMismatch{"nz", 1, 0}));

    PreparedHeavyVolume volume;
    volume.pressure_levels_pa.reserve(nz);
    for (double level : pressure.levels_hpa) volume.pressure_levels_pa.push_back(level * 100.0);
    HeavyVolumeTiming timing;

    auto started = std::chrono::steady_clock::now();
    volume.height_agl_m = VORLANT_TRY(compute_height_agl_3d(surface, pressure, nx, ny, nz));
    timing.height_agl_ms = elapsed_ms(started);

    // When not requested, the volume's 3-D pressure and its timing fields keep their defaults. A
    // volume already carried by the pressure record is preferred to rebuilding one from the
    // levels.
    if (need_pressure_3d) {
        started = std::chrono::steady_clock::now();
        volume.pressure_3d_pa = pressure.pressure_3d_pa ? *pressure.pressure_3d_pa
                                                        : broadcast_levels_pa(pressure.levels_hpa, nx * ny);
        timing.pressure_3d_ms = elapsed_ms(started);
        timing.pressure_3d_bytes = 8 * volume.pressure_3d_pa->size();
    }
    volume.nx = nx;
    volume.ny = ny;
    volume.shape = {nx, ny, nz};
    return std::pair{std::move(volume), timing};
}

}  // namespace vorlant_products::gridded
