#pragma once
// Single-purpose derived grids of the map products: downdraft CAPE, lifted
// index, lapse rates, bulk shear, helicity, energy-helicity index,
// temperature advection and the near-surface thermodynamic and comfort
// fields. Inputs are checked by name before any work; a point that cannot be
// computed is NaN.

#include <span>
#include <vector>

#include "vorlant_base/result.hpp"
#include "vorlant_calc/error.hpp"
#include "vorlant_calc/inputs.hpp"

namespace vorlant_calc::derived {

using error::CalcError;
using vorlant_base::Result;
using Grid = std::vector<double>;

// The near-surface state, nx*ny values per grid.
struct SurfaceThermoState {
    Grid dewpoint_c;
    Grid relative_humidity_pct;  // not limited to 100
    Grid theta_e_k;
    Grid wet_bulb_c;
    Grid dewpoint_depression_c;
    Grid vapor_pressure_deficit_hpa;
    Grid fire_weather_index;  // 0..100
    Grid heat_index_c;
    Grid wind_chill_c;  // at every point, warm ones included
    Grid apparent_temperature_c;
};

// The first nine grids of SurfaceThermoState.
struct SurfaceThermoOutputs {
    Grid dewpoint_c;
    Grid relative_humidity_pct;
    Grid theta_e_k;
    Grid wet_bulb_c;
    Grid dewpoint_depression_c;
    Grid vapor_pressure_deficit_hpa;
    Grid fire_weather_index;
    Grid heat_index_c;
    Grid wind_chill_c;
};

// In the operations on VolumeInputs below, pressure_pa must hold one value
// per point and level. Each point's column is its ground column
// (kelvane_math::composite::GroundColumn): the surface, then the levels
// above the ground; levels below it are left out.

// Downdraft CAPE (J/kg) of the ground column; NaN where a value the descent
// reads is missing (kelvane_math::thermo::downdraft_cape) or the column
// holds fewer than three levels.
[[nodiscard]] Result<Grid, CalcError> compute_dcape(std::size_t nx, std::size_t ny, const VolumeInputs& volume,
                                                    const SurfaceInputs& surface);
// Lifted index (K) of the surface parcel at 500 hPa.
[[nodiscard]] Result<Grid, CalcError> compute_lifted_index(std::size_t nx, std::size_t ny, const VolumeInputs& volume,
                                                           const SurfaceInputs& surface);
// Lapse rate (K/km) from the 2 m temperature to 3 km above ground.
[[nodiscard]] Result<Grid, CalcError> compute_lapse_rate_0_3km(std::size_t nx, std::size_t ny,
                                                               const VolumeInputs& volume,
                                                               const SurfaceInputs& surface);
// Virtual-temperature lapse rate (K/km) between 700 and 500 hPa; NaN where
// 700 hPa lies below the ground (a surface pressure under 700 hPa).
[[nodiscard]] Result<Grid, CalcError> compute_lapse_rate_700_500(std::size_t nx, std::size_t ny,
                                                                 const VolumeInputs& volume,
                                                                 const SurfaceInputs& surface);

// Bulk shear (m/s) over 0-1 km and 0-6 km, from the 10 m wind up.
[[nodiscard]] Result<Grid, CalcError> compute_shear_01km(const WindVolumeInputs& wind);
[[nodiscard]] Result<Grid, CalcError> compute_shear_06km(const WindVolumeInputs& wind);
// Storm-relative helicity (m²/s²) over 0-1 km and 0-3 km, its sign flipped
// south of the equator (lat_deg: the latitude of every point).
[[nodiscard]] Result<Grid, CalcError> compute_srh_01km_hemispheric(const WindVolumeInputs& wind, Values lat_deg);
[[nodiscard]] Result<Grid, CalcError> compute_srh_03km_hemispheric(const WindVolumeInputs& wind, Values lat_deg);

// Energy-helicity index cape*srh/160000; one computation under two names.
[[nodiscard]] Result<Grid, CalcError> compute_ehi_01km(std::size_t nx, std::size_t ny, Values cape_jkg, Values srh);
[[nodiscard]] Result<Grid, CalcError> compute_ehi_03km(std::size_t nx, std::size_t ny, Values cape_jkg, Values srh);

// Horizontal advection of temperature_2d per second; one computation under
// two names, the caller chooses the level.
[[nodiscard]] Result<Grid, CalcError> compute_temperature_advection_700mb(const AdvectionInputs& in);
[[nodiscard]] Result<Grid, CalcError> compute_temperature_advection_850mb(const AdvectionInputs& in);

[[nodiscard]] Result<SurfaceThermoState, CalcError> compute_surface_thermo_state(std::size_t nx, std::size_t ny,
                                                                               const SurfaceInputs& surface);
[[nodiscard]] Result<SurfaceThermoOutputs, CalcError> compute_surface_thermo(std::size_t nx, std::size_t ny,
                                                                           const SurfaceInputs& surface);
[[nodiscard]] Result<Grid, CalcError> compute_2m_apparent_temperature(std::size_t nx, std::size_t ny,
                                                                      const SurfaceInputs& surface);

// The nz values field[index + k*stride] of one point.
[[nodiscard]] std::vector<double> column(Values field, std::size_t stride, std::size_t nz, std::size_t index);
// nz + 1 pressures in hPa: the point's surface pressure, then its levels.
[[nodiscard]] std::vector<double> column_with_surface_hpa(Values pressure_pa, Values psfc_pa, std::size_t stride,
                                                          std::size_t nz, std::size_t index);

}  // namespace vorlant_calc::derived
