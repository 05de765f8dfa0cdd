// Shear, helicity, energy-helicity index and advection.

#include "../grid_columns.hpp"
#include "../length_rule.hpp"
#include "kelvane_math/composite.hpp"
#include "kelvane_math/dynamics.hpp"
#include "vorlant_calc/derived.hpp"

namespace vorlant_calc::derived {

namespace {

namespace composite = kelvane_math::composite;

// Shear between the ground and top_m metres above it. The length check comes first because
// grid_columns builds its record without checking the arrays.
Result<Grid, CalcError> shear(const WindVolumeInputs& w, double top_m) {
    VORLANT_TRY(detail::check_wind_volume(w));
    return composite::compute_shear(detail::grid_columns(w), 0.0, top_m);
}

// Helicity of the layer from the ground to depth_m metres. Latitude is a 2-D grid with one value
// per point, checked after the wind arrays, so a wrong wind array is reported first.
Result<Grid, CalcError> helicity(const WindVolumeInputs& w, Values lat_deg, double depth_m) {
    VORLANT_TRY(detail::check_wind_volume(w));
    VORLANT_TRY(detail::check_lengths({{"lat_deg", lat_deg}}, detail::element_count(w.nx, w.ny)));
    return composite::compute_srh_hemispheric(detail::grid_columns(w), lat_deg, depth_m);
}

// CAPE times helicity over 160000: 2000 J/kg and 160 m²/s² give 2. Nothing is floored, so negative
// helicity gives a negative index, and NaN carries through.
Result<Grid, CalcError> ehi(std::size_t nx, std::size_t ny, Values cape_jkg, Values srh) {
    const std::size_t n = detail::element_count(nx, ny);
    VORLANT_TRY(detail::check_lengths({{"cape_jkg", cape_jkg}, {"srh", srh}}, n));
    Grid out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = cape_jkg[i] * srh[i] / 160000.0;
    return out;
}

// Only the three grids are checked; the spacings and period_x go on as given.
Result<Grid, CalcError> advection(const AdvectionInputs& in) {
    VORLANT_TRY(detail::check_lengths(
        {{"temperature_2d", in.temperature_2d}, {"u_2d_ms", in.u_2d_ms}, {"v_2d_ms", in.v_2d_ms}},
        detail::element_count(in.nx, in.ny)));
    return kelvane_math::dynamics::advection(in.temperature_2d, in.u_2d_ms, in.v_2d_ms, in.nx, in.ny, in.dx, in.dy,
                                             in.period_x);
}

}  // namespace

Result<Grid, CalcError> compute_shear_01km(const WindVolumeInputs& w) { return shear(w, 1000.0); }
Result<Grid, CalcError> compute_shear_06km(const WindVolumeInputs& w) { return shear(w, 6000.0); }

Result<Grid, CalcError> compute_srh_01km_hemispheric(const WindVolumeInputs& w, Values lat_deg) {
    return helicity(w, lat_deg, 1000.0);
}
Result<Grid, CalcError> compute_srh_03km_hemispheric(const WindVolumeInputs& w, Values lat_deg) {
    return helicity(w, lat_deg, 3000.0);
}

// The 0-1 km and 0-3 km forms share one formula; the layer is set by the helicity grid the caller
// passes.
Result<Grid, CalcError> compute_ehi_01km(std::size_t nx, std::size_t ny, Values cape_jkg, Values srh) {
    return ehi(nx, ny, cape_jkg, srh);
}
Result<Grid, CalcError> compute_ehi_03km(std::size_t nx, std::size_t ny, Values cape_jkg, Values srh) {
    return ehi(nx, ny, cape_jkg, srh);
}

// Neither form selects a level: the caller must pass temperature and wind already taken at 700 or
// 850 hPa.
Result<Grid, CalcError> compute_temperature_advection_700mb(const AdvectionInputs& in) { return advection(in); }
Result<Grid, CalcError> compute_temperature_advection_850mb(const AdvectionInputs& in) { return advection(in); }

}  // namespace vorlant_calc::derived
