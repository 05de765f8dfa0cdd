#pragma once
// Parcel CAPE/CIN and the composite severe-weather indices over whole grids.

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "vorlant_base/result.hpp"
#include "vorlant_calc/error.hpp"
#include "vorlant_calc/inputs.hpp"

namespace vorlant_calc::severe {

using error::CalcError;
using vorlant_base::Result;

// Four grids of nx*ny values, in this order.
struct CapeCinOutputs {
    std::vector<double> cape_jkg;  // J/kg
    std::vector<double> cin_jkg;   // J/kg, zero or negative
    std::vector<double> lcl_m;     // m above ground
    std::vector<double> lfc_m;     // m above ground, NaN where there is no LFC
};

// Helicity over 0-1 km and 0-3 km and the 0-6 km bulk shear of every column.
struct WindDiagnosticsBundle {
    std::vector<double> srh_0_1km_m2s2;
    std::vector<double> srh_0_3km_m2s2;
    std::vector<double> shear_0_6km_ms;
};

// Parcel kind "sb", "ml" or "mu" (any other text lifts the surface parcel).
// pressure_pa holds one value per point and level, or nz values, one per level
// for every column.
[[nodiscard]] Result<CapeCinOutputs, CalcError> compute_cape_cin(std::size_t nx, std::size_t ny,
                                                                 const VolumeInputs& volume,
                                                                 const SurfaceInputs& surface,
                                                                 std::string_view parcel_kind,
                                                                 std::optional<double> cap_height_m = std::nullopt);

// The wind diagnostics of every column of u_3d_ms, v_3d_ms and
// height_agl_3d_m (checked by name against nx*ny*nz, then lat_deg, the
// latitude of every point, against nx*ny): helicity for the supercell storm
// of each point's hemisphere (kelvane_math::composite::supercell_storm, as
// the light maps' helicity) and 0-6 km bulk shear.
[[nodiscard]] Result<WindDiagnosticsBundle, CalcError> compute_wind_diagnostics_bundle(const WindVolumeInputs& wind,
                                                                                       Values lat_deg);

// The composites are missing (NaN) where an input is: a missing CAPE,
// helicity, LCL height, shear or CIN is no zero term.

// Significant tornado parameter with fixed layers.
[[nodiscard]] Result<std::vector<double>, CalcError> compute_stp_fixed(const StpFixedInputs& in);
// Significant tornado parameter of the effective layer, with its CIN term.
[[nodiscard]] Result<std::vector<double>, CalcError> compute_stp_effective(const StpEffectiveInputs& in);
// Supercell composite parameter.
[[nodiscard]] Result<std::vector<double>, CalcError> compute_scp_effective(const ScpEffectiveInputs& in);
// The supercell composite and the energy-helicity index in one pass: (SCP, EHI).
[[nodiscard]] Result<std::pair<std::vector<double>, std::vector<double>>, CalcError> compute_scp_ehi(
    const ScpEhiInputs& in);

}  // namespace vorlant_calc::severe
