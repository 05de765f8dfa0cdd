#pragma once
// The polynomial formulas of parcel thermodynamics, written once for doubles
// and for vector packs (kelvane_math/simd.hpp), and inlined where a lift
// evaluates them level after level: the vapour pressure over water, the
// enhanced mixing ratio and the Wobus function. A pack does each lane's
// arithmetic in the order a double does, so its lanes give the double's
// results bit for bit wherever the compiler fuses no multiply-add
// (-ffp-contract=off, or a processor without FMA). T in °C, p in hPa.

#include "kelvane_math/thermo.hpp"

namespace kelvane_math::thermo::detail {

// Vapour pressure over water (hPa): 6.1078 / P(t)^8.
template <class T>
[[gnu::always_inline]] inline T vapor_pressure_of(const T& t) {
    const T pol =
        0.99999683 +
        t * (-0.009082695 +
             t * (7.8736169e-5 +
                  t * (-6.111796e-7 +
                       t * (4.388418e-9 +
                            t * (-2.988388e-11 +
                                 t * (2.1874425e-13 + t * (-1.789232e-15 + t * (1.1112018e-17 - 3.0994571e-20 * t))))))));
    const T p2 = pol * pol;
    const T p4 = p2 * p2;
    return 6.1078 / (p4 * p4);
}

// The vapour pressure enhanced for the non-ideal behaviour of moist air at
// p (hPa), and the mixing ratio (g/kg) it gives: of a dewpoint the actual
// one, of a temperature the saturation one.
template <class T, class P>
[[gnu::always_inline]] inline T enhanced_vapor_pressure_of(const P& p, const T& t) {
    const T x = 0.02 * (t - 12.5 + 7500.0 / p);
    return (1.0 + 4.5e-6 * p + 0.0014 * x * x) * vapor_pressure_of(t);
}
template <class T, class P>
[[gnu::always_inline]] inline T mixing_ratio_of(const P& p, const T& t) {
    const T e = enhanced_vapor_pressure_of(p, t);
    return kMixingRatioFactor * e / (p - e);
}

// The two branches of the Wobus function of x = t - 20: x <= 0 and x > 0.
template <class T>
[[gnu::always_inline]] inline T wobus_cold(const T& x) {
    const T q =
        1.0 + x * (-0.0088416605 + x * (0.00014714143 + x * (-9.671989e-7 + x * (-3.2607217e-8 - 3.8598073e-10 * x))));
    const T q2 = q * q;
    return 15.13 / (q2 * q2);
}
template <class T>
[[gnu::always_inline]] inline T wobus_warm(const T& x) {
    const T r = 1.0 + x * (0.0036182989 +
                           x * (-1.3603273e-5 +
                                x * (4.9618922e-7 +
                                     x * (-6.1059365e-9 + x * (3.9401551e-11 + x * (-1.2588129e-13 + 1.668828e-16 * x))))));
    const T r2 = r * r;
    return 29.93 / (r2 * r2) + 0.96 * x - 14.8;
}

inline double wobus(double t) {
    const double x = t - 20.0;
    return x <= 0.0 ? wobus_cold(x) : wobus_warm(x);
}

}  // namespace kelvane_math::thermo::detail
