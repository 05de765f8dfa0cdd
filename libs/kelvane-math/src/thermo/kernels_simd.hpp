#pragma once
// The formulas of a parcel lift on a pack of lanes at once: several columns in
// the moist adiabat, several levels in the LFC scan. A lane's result never
// depends on its neighbours: lanes outside the ranges of the vector exp and
// log take the scalar formulas.

#include "kernels.hpp"
#include "kelvane_math/simd.hpp"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

namespace kelvane_math::thermo::detail {

using simd::MaskPack;
using simd::Pack;

// Saturation vapour pressure (hPa) for the moist lapse rate, T in K.
template <class V>
KELVANE_INLINE Pack<V> saturation_vapor_pressure_pack(const Pack<V>& t) {
    using P = Pack<V>;
    const MaskPack<V> t_ok = simd::log_safe(t);
    const P ts = simd::select(t_ok, t, P::splat(280.0));
    const P arg = kEsA - kEsB / ts - kHeatCapacityExponent * simd::log_pack(ts);
    const MaskPack<V> ok = t_ok & simd::exp_safe(arg);
    P es = kVaporPressureAtTriplePointPa / 100.0 * simd::exp_pack(simd::select(ok, arg, P::splat(0.0)));
    if (!simd::all(ok)) {
        for (int l = 0; l < simd::kWidth; ++l) {
            if (!simd::lane(ok, l)) es[l] = saturation_vapor_pressure_hpa(t[l]);
        }
    }
    return es;
}

template <class V>
KELVANE_INLINE Pack<V> moist_rate_pack(const Pack<V>& p, const Pack<V>& t) {
    const Pack<V> es = saturation_vapor_pressure_pack(t);
    const Pack<V> d = p - es;
    const Pack<V> rt2 = kRd * t * t;
    return (kRd * t * d + kLv0 * kEpsilon * es) * rt2 /
           (p * (kCp * d * rt2 + kLv0Squared * kEpsilon * kEpsilon * es));
}

// Virtual temperature (K) of air at p whose vapour is that of saturation at
// td (°C): the dewpoint for the environment, the temperature itself for a
// saturated parcel. As virtual_temperature_k(t, mixing_ratio_gkg(p, td)/1000).
template <class V>
KELVANE_INLINE Pack<V> virtual_temperature_pack(const Pack<V>& p, const Pack<V>& t, const Pack<V>& td) {
    const Pack<V> x = 0.02 * (td - 12.5 + 7500.0 / p);
    const Pack<V> e = (1.0 + 4.5e-6 * p + 0.0014 * x * x) * vapor_pressure_of(td);
    const Pack<V> w = kMixingRatioFactor * e / (p - e);
    return (t + kCelsiusOffset) * (1.0 + kVirtualFactor * (w / 1000.0));
}

template <class V>
KELVANE_INLINE Pack<V> wobus_pack(const Pack<V>& t) {
    const Pack<V> x = t - 20.0;
    return simd::select(simd::less_equal(x, 0.0), wobus_cold(x), wobus_warm(x));
}

// satlift of a pack of pressures on one saturated adiabat, lane by lane the
// secant search of satlift with its own stopping pass. (p/1000)^κ comes from
// the vector exp and log; lanes whose pressure they do not cover take the
// scalar satlift.
template <class V>
KELVANE_INLINE Pack<V> satlift_pack(const Pack<V>& p, double theta_m) {
    using P = Pack<V>;
    using M = MaskPack<V>;
    const M p_ok = simd::log_safe(p);
    const P f = simd::exp_pack(kKappa * simd::log_pack(simd::select(p_ok, p, P::splat(500.0)) / 1000.0));
    P t1 = (theta_m + kCelsiusOffset) * f - kCelsiusOffset;
    P e1 = wobus_pack(t1) - wobus(theta_m);
    // At or below 1000 hPa the parameter itself; a first guess within 0.001
    // is corrected once.
    M done = simd::greater_equal(p, 1000.0);
    P result = simd::select(done, P::splat(theta_m), t1 - e1);
    done = done | simd::less(simd::abs(e1), 0.001);
    P rate = P::splat(1.0);
    P t2 = t1, e2 = e1;
    for (int pass = 0; pass < 7 && !simd::all(done); ++pass) {
        t2 = t1 - e1 * rate;
        e2 = (t2 + kCelsiusOffset) / f - kCelsiusOffset;
        e2 = e2 + wobus_pack(t2) - wobus_pack(e2) - theta_m;
        rate = (t2 - t1) / (e2 - e1);
        // Lanes that converge now take this pass's answer; the others go on.
        const M now = ~done & simd::less(simd::abs(e2), 0.001);
        result = simd::select(now, t2 - e2 * rate, result);
        done = done | now;
        t1 = simd::select(done, t1, t2);
        e1 = simd::select(done, e1, e2);
    }
    // Lanes still searching after seven passes take the last answer.
    result = simd::select(done, result, t2 - e2 * rate);
    if (!simd::all(p_ok)) {
        for (int l = 0; l < simd::kWidth; ++l) {
            if (!simd::lane(p_ok, l)) result[l] = satlift(p[l], theta_m);
        }
    }
    return result;
}

}  // namespace kelvane_math::thermo::detail

#pragma GCC diagnostic pop
