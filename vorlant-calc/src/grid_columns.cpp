/*
 * Gathers input arrays and grid sizes into the GridColumns record that the column calculations
 * read. It checks no lengths, so callers run check_volume and check_surface, or check_wind_volume,
 * beforehand.
 */
#include "grid_columns.hpp"

#include "length_rule.hpp"

namespace vorlant_calc::detail {

// The first flag is true for one pressure per point and level. With 6 points and 4 levels, 24
// values set it and 4 values clear it.
kelvane_math::composite::PressureSource pressure_source(Values pressure_pa, std::size_t points, std::size_t nz) {
    return {pressure_pa, pressure_pa.size() == element_count(points, nz), true};
}

kelvane_math::composite::GridColumns grid_columns(const VolumeInputs& v, const SurfaceInputs& s, std::size_t nx,
                                                  std::size_t ny) {
    const std::size_t points = element_count(nx, ny);
    return {pressure_source(v.pressure_pa, points, v.nz),
            v.height_agl_m,
            v.temperature_c,
            v.qvapor_kgkg,
            v.u_ms,
            v.v_ms,
            s.psfc_pa,
            s.t2_k,
            s.q2_kgkg,
            s.u10_ms,
            s.v10_ms,
            points,
            v.nz};
}

// Temperature and mixing ratio stay empty, aloft and at the surface, so only wind, height and
// pressure may be read from these columns.
kelvane_math::composite::GridColumns grid_columns(const WindVolumeInputs& w) {
    const std::size_t points = element_count(w.nx, w.ny);
    return {pressure_source(w.pressure_pa, points, w.nz), w.height_agl_3d_m, {}, {}, w.u_3d_ms, w.v_3d_ms, w.psfc_pa,
            {},                                           {},                w.u10_ms, w.v10_ms, points, w.nz};
}

}  // namespace vorlant_calc::detail
