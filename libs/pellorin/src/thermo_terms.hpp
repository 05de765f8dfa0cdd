#pragma once
// The thermodynamic terms the sounding profile and the indices share (the
// parcel module has kernels of its own): Bolton's saturation vapour pressure,
// the mixing ratio of a dewpoint and Bolton's equivalent potential
// temperature. p in hPa, T and Td in °C.

#include <cmath>
#include <limits>

#include "kelvane_math/thermo.hpp"

namespace pellorin::detail {

inline constexpr double kC2K = 273.15;
// Rd/Rv, the ratio of the gas constants of dry air and water vapour.
inline constexpr double kEps = 0.62197;
// Rd/cp = 2/7 to eight digits, the dry-adiabat exponent of these soundings.
inline constexpr double kKappa = 0.28571426;

// A sounding value is present when finite and not the missing marker -9999.
inline bool present(double x) { return std::isfinite(x) && std::fabs(x + 9999.0) > 1e-10; }

// Saturation vapour pressure over water, hPa: Bolton (1980) eq. 10.
using kelvane_math::thermo::bolton_vapor_pressure_hpa;

// Mixing ratio (g/kg) of a dewpoint (a temperature gives the saturation
// mixing ratio) at p; NaN unless p is finite and positive.
inline double bolton_mixing_ratio(double p, double td) {
    if (!(std::isfinite(p) && p > 0.0)) return std::numeric_limits<double>::quiet_NaN();
    const double e = bolton_vapor_pressure_hpa(td);
    return 1000.0 * kEps * e / (p - e);
}

// Equivalent potential temperature (K), Bolton (1980) eqs. 15 (condensation
// temperature) and 43; NaN unless p, T, Td are finite, p > 0 and es(Td) > 0.
inline double bolton_thetae_k(double p, double t, double td) {
    if (!std::isfinite(p) || !std::isfinite(t) || !std::isfinite(td) || !(p > 0.0) ||
        !(bolton_vapor_pressure_hpa(td) > 0.0)) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    const double tk = t + kC2K, tdk = td + kC2K;
    const double r = bolton_mixing_ratio(p, td);
    const double tl = 1.0 / (1.0 / (tdk - 56.0) + std::log(tk / tdk) / 800.0) + 56.0;
    return tk * std::pow(1000.0 / p, 0.2854 * (1.0 - 0.00028 * r)) *
           std::exp((3.376 / tl - 0.00254) * r * (1.0 + 0.00081 * r));
}

}  // namespace pellorin::detail
