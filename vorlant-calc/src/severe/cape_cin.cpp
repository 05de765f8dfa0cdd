/*
 * Computes CAPE, CIN, LCL and LFC grids by checking the inputs and handing them to kelvane_math.
 * Pressure may come per point or as one value per level; the second form is first converted to
 * hPa. The parcel kind and the optional cap height are passed on unchecked.
 */
#include <algorithm>

#include "../length_rule.hpp"
#include "kelvane_math/composite.hpp"
#include "vorlant_calc/severe.hpp"

namespace vorlant_calc::severe {

Result<CapeCinOutputs, CalcError> compute_cape_cin(std::size_t nx, std::size_t ny, const VolumeInputs& v,
                                                   const SurfaceInputs& s, std::string_view parcel_kind,
                                                   std::optional<double> cap_height_m) {
    VORLANT_TRY(detail::check_volume(v, nx, ny, detail::Pressure::PerPointOrLevel));
    VORLANT_TRY(detail::check_surface(s, nx, ny));
    namespace composite = kelvane_math::composite;

    composite::PressureSource pressure{v.pressure_pa, true, true};
    // Declared outside the branch so that its storage is still there when the pressure is read
    // below.
    std::vector<double> level_hpa;
    if (v.pressure_pa.size() != detail::element_count(nx, ny, v.nz)) {
        // One pressure per level: converted once for the grid rather than
        // once per column.
        level_hpa.resize(v.nz);
        std::transform(v.pressure_pa.begin(), v.pressure_pa.end(), level_hpa.begin(),
                       [](double p) { return p / 100.0; });
        // Both flags change together: the values are now per level, and already in hPa rather than
        // Pa.
        pressure = {level_hpa, false, false};
    }
    composite::CapeCinGrids grids =
        composite::compute_cape_cin_from(pressure, v.temperature_c, v.qvapor_kgkg, v.height_agl_m, s.psfc_pa, s.t2_k,
                                         s.q2_kgkg, nx, ny, v.nz, parcel_kind, cap_height_m);
    return CapeCinOutputs{std::move(grids.cape_jkg), std::move(grids.cin_jkg), std::move(grids.lcl_m),
                          std::move(grids.lfc_m)};
}

}  // namespace vorlant_calc::severe
