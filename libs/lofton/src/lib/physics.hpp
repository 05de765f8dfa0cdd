#pragma once
// Constants and point formulas of the entraining lift.

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "kelvane_math/thermo.hpp"

namespace lofton::physics {

inline constexpr double kRd = 287.04;  // J/(kg K)
inline constexpr double kRv = 461.5;
inline constexpr double kEpsD = 0.6219718309859156;  // Rd / Rv
inline constexpr double kCpd = 1005.0;
inline constexpr double kCpv = 1870.0;
inline constexpr double kCl = 4190.0;
inline constexpr double kCi = 2106.0;
inline constexpr double kLv0 = 2501000.0;
inline constexpr double kLf0 = 333000.0;
inline constexpr double kG = 9.81;
inline constexpr double kT0 = 273.15;    // start of the ice ramp
inline constexpr double kTice = 253.15;  // end of the ice ramp
inline constexpr double kDz = 20.0;      // lift step, m
inline constexpr std::size_t kMaxLevels = 20001;

// Poisson exponents: 2/7 in the start-level searches, Rd/cpd for the
// mixed-layer start state.
inline constexpr double kKappa = 0.2857142857142857;
inline constexpr double kKappaLift = 0.2856119402985075;
// Rd/Rv of the dewpoint-to-humidity conversion.
inline constexpr double kEpsA = 0.6219569100577033;

// Saturation vapour pressures (Pa) over liquid and over ice at one
// temperature: 611.2 (T/273.15)^a exp(b (T - 273.15)/(273.15 T)), with
// a = -(cl - cpv)/Rv, b = (Lv0 + (cl - cpv) 273.15)/Rv over liquid and
// a = -(ci - cpv)/Rv, b = (Lv0 + (ci - cpv) 273.15)/Rv over ice (built on
// the vaporisation enthalpy). Both share the logarithm of T/273.15.
struct Saturation {
    double liquid, ice;
};
inline constexpr double kExponentLiquid = -5.027085590465872, kScaleLiquid = 6792.4333694474535;
inline constexpr double kExponentIce = -0.5113759479956663, kScaleIce = 5558.967280606717;

inline Saturation saturation_pressures(double t) {
    const double log_ratio = std::log(t * (1.0 / 273.15));
    const double x = (1.0 / 273.15) - 1.0 / t;
    return {611.2 * std::exp(kExponentLiquid * log_ratio + kScaleLiquid * x),
            611.2 * std::exp(kExponentIce * log_ratio + kScaleIce * x)};
}
inline double saturation_liquid(double t) {
    return 611.2 * std::exp(kExponentLiquid * std::log(t * (1.0 / 273.15)) + kScaleLiquid * ((1.0 / 273.15) - 1.0 / t));
}
inline double saturation_ice(double t) {
    return 611.2 * std::exp(kExponentIce * std::log(t * (1.0 / 273.15)) + kScaleIce * ((1.0 / 273.15) - 1.0 / t));
}

// Specific humidity of a dewpoint (K) at a pressure in hPa.
inline double specific_humidity(double p_hpa, double td_k) {
    const double e = kelvane_math::thermo::saturation_vapor_pressure_hpa(td_k);
    const double r = kEpsA * e / (p_hpa - e);
    return r / (1.0 + r);
}

// Virtual temperature of an environment level.
inline double virtual_temperature(double t, double q) { return t * (1.0 - q + q / kEpsD); }

// Moist static energy per unit mass.
inline double moist_static_energy(double z, double t, double q) { return 9.81 * z + 1005.0 * t + 2501000.0 * q; }

// max(x, 0) where NaN counts as 0.
inline double positive_part(double x) { return x > 0.0 ? x : 0.0; }

}  // namespace lofton::physics
