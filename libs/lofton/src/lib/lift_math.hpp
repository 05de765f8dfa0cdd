#pragma once
// The arithmetic of one lift step, written once for a single parcel (double)
// and for a pack of parcels side by side (simd::Pack): comparisons give a
// bool or a lane mask, and pick(mask, a, b) chooses lane by lane.

#include <type_traits>

#include "kelvane_math/simd.hpp"
#include "physics.hpp"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

namespace lofton::detail {

namespace simd = kelvane_math::thermo::simd;

[[gnu::always_inline]] inline bool less(double a, double b) { return a < b; }
[[gnu::always_inline]] inline bool less_equal(double a, double b) { return a <= b; }
[[gnu::always_inline]] inline bool greater(double a, double b) { return a > b; }
[[gnu::always_inline]] inline bool greater_equal(double a, double b) { return a >= b; }
[[gnu::always_inline]] inline double pick(bool m, double a, double b) { return m ? a : b; }
using simd::greater;
using simd::greater_equal;
using simd::less;
using simd::less_equal;
template <class V, int W>
[[gnu::always_inline]] inline simd::Pack<V, W> pick(const simd::MaskPack<V, W>& m, const simd::Pack<V, W>& a,
                                                    const simd::Pack<V, W>& b) {
    return simd::select(m, a, b);
}

// A constant as a number or a pack.
template <class N>
[[gnu::always_inline]] inline N constant(double x) {
    if constexpr (std::is_same_v<N, double>) {
        return x;
    } else {
        return N::splat(x);
    }
}

// Ice fraction: 0 from 273.15 K up, 1 at 253.15 K and below, linear between
// (NaN stays NaN); and its slope, nonzero only strictly inside the ramp.
template <class N>
[[gnu::always_inline]] inline N ice_fraction(const N& t) {
    using namespace physics;
    return pick(greater_equal(t, kT0), constant<N>(0.0),
                pick(less_equal(t, kTice), constant<N>(1.0), N((t - kT0) / (kTice - kT0))));
}
template <class N>
[[gnu::always_inline]] inline N ice_fraction_slope(const N& t) {
    return pick(greater(t, physics::kTice) & less(t, physics::kT0), constant<N>(-0.05000000000000007),
                constant<N>(0.0));
}

// Saturation mixing ratio of vapour pressure e at p (Pa); the difference is
// kept from falling below 1e-9 Pa, and NaN stays NaN.
template <class N>
[[gnu::always_inline]] inline N mixing_ratio_of(const N& e, const N& p) {
    const N d = p - e;
    return physics::kEpsD * e / pick(less(d, 1e-9), constant<N>(1e-9), d);
}

// The environment of a lift level as the step reads it.
template <class N>
struct EnvironmentOf {
    N te, qe, tve, inv_tve, inv_rme_te;
};

// dT/dz of a saturated parcel of temperature t and total water qt, whose
// saturation mixing ratios at its pressure are rl and ri, entraining at
// rate eps. The total-water tendency is `given` where use_given holds, else
// -eps (qt - qe) - precipitation (qt - qv).
template <class N, class M>
[[gnu::always_inline]] inline N saturated_lapse(const N& rl, const N& ri, const M& use_given, const N& t, const N& qt,
                                                const EnvironmentOf<N>& env, const N& eps, double precipitation,
                                                const N& given) {
    using namespace physics;
    const N omega = ice_fraction(t);
    const N domega = ice_fraction_slope(t);
    const N dry = 1.0 - qt;
    const N ql = dry * rl;
    const N qi = dry * ri;
    const N qv = omega * qi + (1.0 - omega) * ql;
    const N condensate = qt - qv;
    const N cpm = kCpd * dry + kCpv * qv + kCl * (1.0 - omega) * condensate + kCi * omega * condensate;
    const N lv = 2501000.0 - 2320.0 * (t - 273.15);
    const N lf = 333000.0 + 2084.0 * (t - 273.15);
    const N l = lv + omega * lf;
    const N t_rho = t * (dry + qv * (1.0 / kEpsD));
    const N b = kG * (t_rho - env.tve) * env.inv_tve;
    // q / (1 - q/D) = q D / (D - q) for each phase.
    const N d = kEpsD * dry + qv;
    const N fl = ql * d / (d - ql);
    const N fi = qi * d / (d - qi);
    const N qm = (1.0 - omega) * fl + omega * fi;
    const N lm = (1.0 - omega) * lv * fl + omega * (lv + lf) * fi;
    const N q = pick(use_given, given, N(-eps * (qt - env.qe) - precipitation * (qt - qv)));
    const N numerator = b + kG + kG * l * qm * env.inv_rme_te + eps * (t - env.te) * (cpm - domega * lf * condensate) -
                        l * (qv / dry * q - eps * (qv - env.qe));
    const N denominator = cpm - domega * (lf * condensate - (qi - ql) * l) + l * lm / (kRv * t * t);
    return -numerator / denominator;
}

// dT/dz of an unsaturated parcel of vapour qv.
template <class N>
[[gnu::always_inline]] inline N unsaturated_lapse(const N& t, const N& qv, const EnvironmentOf<N>& env, const N& eps) {
    using namespace physics;
    const N tvp = t * (1.0 - qv + qv * (1.0 / kEpsD));
    const N b_over_g = (tvp - env.tve) * env.inv_tve;
    return -0.009761194029850746 * (1.0 + b_over_g) * kCpd / (kCpv * qv + kCpd * (1.0 - qv)) - eps * (t - env.te);
}

}  // namespace lofton::detail

#pragma GCC diagnostic pop
