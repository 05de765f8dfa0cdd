// Parcels lifted side by side, one lane of a pack each: every step of a
// lift is a long chain of divisions, logarithms and exponentials, and the
// parcels of a grid are independent, so a pack of them costs little more
// than one. A lane's arithmetic never depends on the others.

#include <algorithm>

#include "lift.hpp"

#pragma GCC diagnostic ignored "-Wpsabi"

namespace lofton::detail {

namespace {

using simd::MaskPack;
using simd::Pack;
constexpr int kLanes = simd::kWidth;  // the most parcels of one pack

template <class V, int W>
struct SaturationPack {
    Pack<V, W> liquid, ice;
};

// Both saturation vapour pressures of each lane; lanes outside the ranges
// of the vector log and exp (NaN, absurd temperatures) take the library's.
template <class V, int W>
KELVANE_INLINE SaturationPack<V, W> saturation_pack(const Pack<V, W>& t) {
    using P = Pack<V, W>;
    using namespace physics;
    const P ratio = t * (1.0 / 273.15);
    const MaskPack<V, W> ratio_ok = simd::log_safe(ratio);
    const P log_ratio = simd::log_pack(simd::select(ratio_ok, ratio, P::splat(1.0)));
    const P x = (1.0 / 273.15) - 1.0 / t;
    const P liquid = kExponentLiquid * log_ratio + kScaleLiquid * x;
    const P ice = kExponentIce * log_ratio + kScaleIce * x;
    const MaskPack<V, W> ok = ratio_ok & simd::exp_safe(liquid) & simd::exp_safe(ice);
    SaturationPack<V, W> s{611.2 * simd::exp_pack(simd::select(ok, liquid, P::splat(0.0))),
                           611.2 * simd::exp_pack(simd::select(ok, ice, P::splat(0.0)))};
    if (!simd::all(ok)) {
        for (int l = 0; l < W; ++l) {
            if (simd::lane(ok, l)) continue;
            const Saturation one = saturation_pressures(t[l]);
            s.liquid[l] = one.liquid;
            s.ice[l] = one.ice;
        }
    }
    return s;
}

// How far the parcel of temperature t and vapour qv is from saturation at
// p (kg/kg; negative when saturated), as the lift decides it.
double saturation_deficit(double t, double qv, double p) {
    const physics::Saturation s = physics::saturation_pressures(t);
    const double omega = ice_fraction(t);
    return (1.0 - qv) * (omega * mixing_ratio_of(s.ice, p) + (1.0 - omega) * mixing_ratio_of(s.liquid, p)) - qv;
}

// One 20 m step of a parcel unsaturated at its start (t0, qv0 at p0) whose
// dry ascent (t, qv at p1, on entry) ends saturated: dry to the point where
// the deficit, linear over the step, reaches zero, then saturated for the
// rest of the step as a saturated step of the lift is taken.
void saturate_within_step(double t0, double qv0, double p0, double p1, const Environment& env, double eps,
                          bool pseudo, double& t, double& qv, double& qt, double& tendency) {
    const double d0 = saturation_deficit(t0, qv0, p0), d1 = saturation_deficit(t, qv, p1);
    if (!(d0 > 0.0) || !(d1 <= 0.0)) return;
    const double f = d0 / (d0 - d1);
    const double t_mid = t0 + f * (t - t0), q_mid = qv0 + f * (qv - qv0);
    const double rest = (1.0 - f) * physics::kDz;
    const physics::Saturation s = physics::saturation_pressures(t_mid);
    const double rl = mixing_ratio_of(s.liquid, p1), ri = mixing_ratio_of(s.ice, p1);
    const double omega = ice_fraction(t_mid);
    const double qv_sat = (1.0 - q_mid) * (omega * ri + (1.0 - omega) * rl);
    t = t_mid + rest * saturated_lapse(rl, ri, pseudo, t_mid, q_mid, env, eps, 0.0, tendency);
    if (pseudo) {
        tendency = (qv_sat - q_mid) * (1.0 / physics::kDz);
        qt = qv = qv_sat;
    } else {
        tendency = eps * (env.qe - q_mid);
        qt = q_mid + rest * tendency;
        qv = std::min(qt, qv_sat);
    }
}

// Up to W parcels, each up its own track.
template <class V, int W>
KELVANE_INLINE void lift_pack(std::span<const Ascent> ascents) {
    using P = Pack<V, W>;
    using namespace physics;
    const int count = static_cast<int>(ascents.size());
    // Idle lanes, and lanes whose track has ended, climb a harmless
    // stand-in and are not read.
    constexpr double kIdleT = 250.0, kIdleQ = 1e-3, kIdleP = 50000.0;
    const Environment idle = environment_of(kIdleT, kIdleQ);

    std::size_t levels[W] = {};
    P t = P::splat(kIdleT), qv = P::splat(kIdleQ), qt = P::splat(kIdleQ), eps = P::splat(0.0);
    P pseudo_flag = P::splat(1.0);
    // The total-water tendency of each lane's last saturated step.
    P tendency = P::splat(0.0);
    std::size_t longest = 0;
    for (int l = 0; l < count; ++l) {
        const Ascent& a = ascents[static_cast<std::size_t>(l)];
        levels[l] = a.track->size();
        longest = std::max(longest, levels[l]);
        for (auto* x : {&a.out->t, &a.out->qv, &a.out->qt, &a.out->buoyancy}) x->resize(levels[l]);
        if (levels[l] == 0) continue;
        t[l] = a.t0;
        qv[l] = qt[l] = a.q0;
        eps[l] = a.entrainment;
        pseudo_flag[l] = a.pseudoadiabatic ? 1.0 : 0.0;
        a.out->t[0] = a.t0;
        a.out->qv[0] = a.q0;
        a.out->qt[0] = a.q0;
    }
    const MaskPack<V, W> pseudo = simd::greater(pseudo_flag, 0.5);

    for (std::size_t k = 0; k + 1 < longest; ++k) {
        P p, p_next;
        EnvironmentOf<P> env;
        for (int l = 0; l < count; ++l) {
            if (k + 1 < levels[l]) {
                const Track& track = *ascents[static_cast<std::size_t>(l)].track;
                const Environment& e = track.env[k + 1];
                p[l] = track.p[k];
                p_next[l] = track.p[k + 1];
                env.te[l] = e.te;
                env.qe[l] = e.qe;
                env.tve[l] = e.tve;
                env.inv_tve[l] = e.inv_tve;
                env.inv_rme_te[l] = e.inv_rme_te;
            } else {
                p[l] = kIdleP;
                p_next[l] = kIdleP;
                env.te[l] = env.tve[l] = kIdleT;
                env.qe[l] = kIdleQ;
                env.inv_tve[l] = idle.inv_tve;
                env.inv_rme_te[l] = idle.inv_rme_te;
                t[l] = kIdleT;
                qv[l] = qt[l] = kIdleQ;
            }
        }
        for (int l = count; l < W; ++l) {
            p[l] = p_next[l] = kIdleP;
            env.te[l] = env.tve[l] = kIdleT;
            env.qe[l] = kIdleQ;
            env.inv_tve[l] = idle.inv_tve;
            env.inv_rme_te[l] = idle.inv_rme_te;
        }

        const P omega = ice_fraction(t);
        const SaturationPack<V, W> s = saturation_pack(t);
        const P dry = 1.0 - qt;
        const P q_sat = dry * (omega * mixing_ratio_of(s.ice, p) + (1.0 - omega) * mixing_ratio_of(s.liquid, p));
        // Saturated lanes (a NaN takes the unsaturated branch): the lapse
        // rate at the new pressure, with the saturation pressures of the
        // temperature at the start of the step.
        const MaskPack<V, W> saturated = simd::less_equal(q_sat, qv);
        const P rl = mixing_ratio_of(s.liquid, p_next), ri = mixing_ratio_of(s.ice, p_next);
        const P dt_saturated = saturated_lapse(rl, ri, pseudo, t, qt, env, eps, 0.0, tendency);
        const P qv_sat = dry * (omega * ri + (1.0 - omega) * rl);
        // Pseudoadiabatic: the condensate falls out. Reversible: it stays,
        // diluted by entrainment (no precipitation).
        const P tendency_pseudo = (qv_sat - qv) * (1.0 / kDz);
        const P tendency_reversible = eps * (env.qe - qt);
        const P qt_reversible = qt + kDz * tendency_reversible;
        const P qv_reversible = simd::select(simd::less(qt_reversible, qv_sat), qt_reversible, qv_sat);
        // Unsaturated lanes: dry ascent with the mixing of environmental air.
        const P dt_unsaturated = unsaturated_lapse(t, qv, env, eps);
        const P qv_unsaturated = qv - kDz * eps * (qv - env.qe);

        const P t_start = t, qv_start = qv;
        tendency = simd::select(saturated, simd::select(pseudo, tendency_pseudo, tendency_reversible), tendency);
        qt = simd::select(saturated, simd::select(pseudo, qv_sat, qt_reversible), qv_unsaturated);
        qv = simd::select(saturated, simd::select(pseudo, qv_sat, qv_reversible), qv_unsaturated);
        t = t + kDz * simd::select(saturated, dt_saturated, dt_unsaturated);

        // A lane that saturates inside this step rises dry only to its
        // saturation point and along the saturated lapse rate for the rest
        // of the step: its CAPE then follows the parcel smoothly instead of
        // jumping with the step the LCL falls in (a dry ascent past the LCL
        // loses the latent heat of what it held beyond saturation).
        for (int l = 0; l < count; ++l) {
            if (k + 1 >= levels[l] || simd::lane(saturated, l)) continue;
            if (!detail::saturated(t[l], qv[l], qt[l], p_next[l])) continue;
            saturate_within_step(t_start[l], qv_start[l], p[l], p_next[l],
                                 {env.te[l], env.qe[l], env.tve[l], env.inv_tve[l], env.inv_rme_te[l]}, eps[l],
                                 pseudo_flag[l] > 0.5, t[l], qv[l], qt[l], tendency[l]);
        }

        for (int l = 0; l < count; ++l) {
            if (k + 1 >= levels[l]) continue;
            Lifted& out = *ascents[static_cast<std::size_t>(l)].out;
            out.t[k + 1] = t[l];
            out.qv[k + 1] = qv[l];
            out.qt[k + 1] = qt[l];
        }
    }
}

// A pack no wider than the parcels need: a column on its own (a sounding
// page) lifts one to three.
template <class V>
KELVANE_INLINE void lift_packs(std::span<const Ascent> ascents) {
    for (std::size_t first = 0; first < ascents.size(); first += kLanes) {
        const auto pack = ascents.subspan(first, std::min<std::size_t>(kLanes, ascents.size() - first));
        if (pack.size() <= 4) {
            lift_pack<V, 4>(pack);
        } else if (pack.size() <= 8) {
            lift_pack<V, 8>(pack);
        } else {
            lift_pack<V, kLanes>(pack);
        }
    }
}

#ifdef KELVANE_AVX2
KELVANE_AVX2 void lift_avx2(std::span<const Ascent> ascents) { lift_packs<simd::v4d>(ascents); }
#endif

}  // namespace

void lift(std::span<const Ascent> ascents) {
#ifdef KELVANE_AVX2
    if (simd::use_avx2()) {
        lift_avx2(ascents);
    } else {
        lift_packs<simd::v2d>(ascents);
    }
#else
    lift_packs<simd::v2d>(ascents);
#endif
    // Outside the vector code, so that the buoyancy and the saturation are
    // rounded as the summary of a given profile rounds them.
    for (const Ascent& a : ascents) {
        Lifted& out = *a.out;
        for (std::size_t k = 0; k < out.t.size(); ++k) {
            out.buoyancy[k] = buoyancy(out.t[k], out.qv[k], out.qt[k], a.track->env[k]);
        }
        out.lcl = first_saturated(out.t, out.qv, out.qt, a.track->p);
    }
}

}  // namespace lofton::detail
