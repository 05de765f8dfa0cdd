/*
 * Returns the first length error found, in the wind volume and then in the per-point latitudes,
 * before the grid kernel runs on any data; the kernel's three result grids are moved into the
 * bundle, not copied.
 */
#include "../grid_columns.hpp"
#include "../length_rule.hpp"
#include "corvane/calc/severe/grid.hpp"
#include "vorlant_calc/severe.hpp"

namespace vorlant_calc::severe {

Result<WindDiagnosticsBundle, CalcError> compute_wind_diagnostics_bundle(const WindVolumeInputs& w, Values lat_deg) {
    VORLANT_TRY(detail::check_wind_volume(w));
    VORLANT_TRY(detail::check_lengths({{"lat_deg", lat_deg}}, detail::element_count(w.nx, w.ny)));
    auto grids = corvane::calc::severe::grid::compute_wind_diagnostics_bundle(detail::grid_columns(w), lat_deg);
    return WindDiagnosticsBundle{std::move(grids.srh_0_1km_m2s2), std::move(grids.srh_0_3km_m2s2),
                                 std::move(grids.shear_0_6km_ms)};
}

}  // namespace vorlant_calc::severe
