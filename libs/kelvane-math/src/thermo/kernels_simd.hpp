#pragma once
// The formulas of a parcel lift on a pack of lanes at once: several columns in
// the moist adiabat, several levels of the environment. A lane's result never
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
    const Pack<V> w = mixing_ratio_of(p, td);
    return (t + kCelsiusOffset) * (1.0 + kVirtualFactor * (w / 1000.0));
}

}  // namespace kelvane_math::thermo::detail

#pragma GCC diagnostic pop
