#pragma once
// Two composite severe-weather parameters of already computed sounding
// values. Each is absent when an argument is not finite or lies within 1 of
// the missing marker -9999.

#include <optional>

namespace pellorin::params::composites {

// Significant hail parameter from the most-unstable CAPE (J/kg), the
// most-unstable parcel's mixing ratio (g/kg), the 700-500 hPa lapse rate
// (°C/km), the 500 hPa temperature (°C), the surface-6 km bulk shear (m/s)
// and the freezing-level height (m above ground).
[[nodiscard]] std::optional<double> ship(double mu_cape, double mu_mixing_ratio, double lapse_rate_700_500,
                                         double t500, double shear_0_6km, double freezing_level);

// Modified violent-tornado parameter from the mixed-layer CAPE (J/kg), the
// effective helicity (m²/s²), the effective bulk shear (m/s), the
// mixed-layer LCL height (m), CIN (J/kg) and 0-3 km CAPE (J/kg), and a lapse
// rate (°C/km).
[[nodiscard]] std::optional<double> vtp_mod(double ml_cape, double eff_srh, double eff_shear, double ml_lcl_hght,
                                            double ml_cin, double ml_cape_3km, double lapse_rate);

}  // namespace pellorin::params::composites
