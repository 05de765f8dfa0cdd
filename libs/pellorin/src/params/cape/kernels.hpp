#pragma once
// The parcel kernels, inlined where the lifts run them thousands of times per
// sounding; the public functions of the parcel module call these. °C, hPa
// and g/kg throughout.
//
// The vapour pressure, the enhanced mixing ratio, the Wobus function and the
// LCL-temperature fit are kelvane-math's, to the letter (the polynomials
// inlined from its header, so that the lifts' loops run them in place), and
// so is the wet bulb. The saturated adiabat of the lifts is iterated here:
// unlike kelvane-math's search, which stops after 7 passes, it iterates to
// 0.1 °C.

#include <cmath>
#include <utility>

#include "../../thermo_terms.hpp"
#include "kelvane_math/thermo.hpp"
#include "kelvane_math/thermo_polynomials.hpp"

namespace pellorin::params::cape::detail {

using pellorin::detail::kC2K;
using pellorin::detail::kEps;
using pellorin::detail::kKappa;
// 1 / kKappa, the exponent that takes a potential temperature back to the
// LCL pressure.
inline constexpr double kInvKappa = 3.5000003150000283;
// 10^kKappa: a temperature at 100 hPa brought dry-adiabatically to 1000 hPa.
inline constexpr double kTenToKappa = 1.9306976145679327;
using kelvane_math::thermo::kGravity;

inline double sat_vapor_pres(double t) { return kelvane_math::thermo::detail::vapor_pressure_of(t); }

inline double mixing_ratio(double p, double t) { return kelvane_math::thermo::detail::mixing_ratio_of(p, t); }

// Tv = T (1 + w/ε)/(1 + w), w in kg/kg; T itself where the mixing ratio is
// not a finite non-negative number (e >= p high up, or no dewpoint).
inline double virtual_temp(double p, double t, double td) {
    const double w = mixing_ratio(p, td) * 0.001;
    if (std::isfinite(w) && w >= 0.0) return (t + kC2K) * (1.0 + w / kEps) / (1.0 + w) - kC2K;
    return t;
}

inline double lcl_temp(double t, double td) { return kelvane_math::thermo::lcl_temperature_c(t, td); }

inline double potential_temp(double p, double t) { return (t + kC2K) * std::pow(1000.0 / p, kKappa) - kC2K; }

// The LCL lies on the parcel's dry adiabat: p = 1000 (T_lcl / θ)^(1/κ).
inline std::pair<double, double> dry_lift(double p, double t, double td) {
    const double t_lcl = lcl_temp(t, td);
    const double p_lcl = 1000.0 / std::pow((potential_temp(p, t) + kC2K) / (t_lcl + kC2K), kInvKappa);
    return {p_lcl, t_lcl};
}

// Dewpoint of a mixing ratio: the fit to the saturation mixing-ratio lines
// of Stipanuk (1973, Algorithms for generating a skew-T, log p diagram,
// function TMR), x = log10(w p / (622 + w)).
inline double temp_at_mixing_ratio(double w, double p) {
    const double x = std::log10(w * p / (622.0 + w));
    const double b = std::pow(10.0, 0.0915 * x) - 1.2035;
    return std::pow(10.0, 0.0498646455 * x + 2.4082965) - 7.07475 + 38.9114 * (b * b) - kC2K;
}

inline double wobus(double t) { return kelvane_math::thermo::detail::wobus(t); }

// The temperature on the saturated adiabat of wet-bulb potential
// temperature thetam at p: the secant search for the temperature whose
// adiabat parameter θ - W(θ) + W(T) is thetam, W the Wobus function
// (Stipanuk 1973, functions SATLFT and WOBF).
//
// sat_lift_at searches at the pressure p whose factor pw = (p/1000)^κ is
// given (the lifts that cross the same levels many times keep the factors).
inline double sat_lift_at(double pw, double thetam) {
    double t1 = (thetam + kC2K) * pw - kC2K;
    double e1 = wobus(t1) - wobus(thetam);
    double rate = 1.0;
    double eor = 0.0;
    for (int pass = 0; pass < 100; ++pass) {
        const double t2 = t1 - e1 * rate;
        double e2 = (t2 + kC2K) / pw - kC2K;
        e2 = e2 + wobus(t2) - wobus(e2) - thetam;
        eor = e2 * rate;
        const double next_rate = (t2 - t1) / (e2 - e1);
        if (!std::isfinite(next_rate)) return t1 - eor;
        t1 = t2;
        if (std::fabs(eor) <= 0.1) return t1 - eor;
        e1 = e2;
        rate = next_rate;
    }
    return t1 - eor;
}

// True where the saturated adiabat's parameter is the temperature itself.
inline bool at_1000_hpa(double p) { return std::fabs(p - 1000.0) <= 0.001; }

inline double sat_lift(double p, double thetam) {
    if (at_1000_hpa(p)) return thetam;
    return sat_lift_at(std::pow(p / 1000.0, kKappa), thetam);
}

inline double wetlift(double p, double t, double p2) {
    const double theta = potential_temp(p, t);
    const double thetam = theta - wobus(theta) + wobus(t);
    return sat_lift(p2, thetam);
}

inline double equiv_potential_temp(double p, double t, double td) {
    const auto [p_lcl, t_lcl] = dry_lift(p, t, td);
    return (wetlift(p_lcl, t_lcl, 100.0) + kC2K) * kTenToKappa - kC2K;
}

// The wet bulb of the grids (kelvane_math::thermo::wet_bulb_temperature):
// the downdraft starts at the same temperature on the page as on the maps.
inline double wetbulb_by_lift(double p, double t, double td) {
    return kelvane_math::thermo::wet_bulb_temperature(p, t, td);
}

inline double theta_w(double p, double t, double td) {
    const auto [p_lcl, t_lcl] = dry_lift(p, t, td);
    return wetlift(p_lcl, t_lcl, 1000.0);
}

// The buoyancy term of a parcel of temperature tp (saturated) against an
// environmental virtual temperature te at p: (Tv - te)/(te + 273.15).
inline double buoyancy(double p, double tp, double te) { return (virtual_temp(p, tp, tp) - te) / (te + kC2K); }

// The energy (J/kg) of a layer from (z1, b1) up to (z2, b2).
inline double layer_energy(double z1, double b1, double z2, double b2) {
    return kGravity * (z2 - z1) * (b1 + b2) / 2.0;
}

// The buoyant and the negative energy of that layer, split where its
// buoyancy term crosses zero (a missing value: all of it negative, NaN).
struct LayerParts {
    double positive = 0.0, negative = 0.0;
};
inline LayerParts layer_parts(double z1, double b1, double z2, double b2) {
    const double whole = layer_energy(z1, b1, z2, b2);
    if (b1 >= 0.0 && b2 >= 0.0) return {whole, 0.0};
    if (!(b1 * b2 < 0.0)) return {0.0, whole};
    const double zc = z1 + (z2 - z1) * b1 / (b1 - b2);
    const double below = layer_energy(z1, b1, zc, 0.0), above = layer_energy(zc, 0.0, z2, b2);
    return b1 > 0.0 ? LayerParts{below, above} : LayerParts{above, below};
}

}  // namespace pellorin::params::cape::detail

namespace pellorin::params::cape {
struct Profile;
namespace detail {
// All seven arrays of one length, with sfc and top inside them: what the
// lifts read without further checks. Only a profile put together by hand
// (or changed after it was built) fails it.
bool well_formed(const Profile& profile);
}  // namespace detail
}  // namespace pellorin::params::cape
