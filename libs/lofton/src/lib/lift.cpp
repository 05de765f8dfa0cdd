// Interpolation in the sounding, the saturated lapse rate, the lift of a
// parcel and its summary.

#include "lift.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "physics.hpp"

namespace lofton {

namespace {

using namespace physics;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The layer (k - 1, k) of the first level k at or above z, for z strictly
// between the first and the last height; n when there is none (z NaN).
std::size_t layer_above(Values h, double z) {
    std::size_t k = 1;
    while (k < h.size() && !(h[k] >= z)) ++k;
    return k;
}

double along_layer(Values h, Values v, std::size_t k, double z) {
    if (std::fabs(h[k] - h[k - 1]) < 1e-12) return v[k - 1];
    return v[k - 1] + (z - h[k - 1]) / (h[k] - h[k - 1]) * (v[k] - v[k - 1]);
}

bool strictly_increasing(Values h) {
    for (std::size_t k = 1; k < h.size(); ++k) {
        if (!(h[k] > h[k - 1])) return false;
    }
    return true;
}

}  // namespace

double interp_profile_at_height(Values h, Values v, double z) {
    const std::size_t n = h.size();
    if (n == 0) return kNaN;
    if (z <= h[0]) return v[0];
    if (z >= h[n - 1]) return v[n - 1];
    const std::size_t k = layer_above(h, z);
    return k < n ? along_layer(h, v, k, z) : kNaN;
}

double interp_pressure_to_height(Values h, Values v, double z) {
    const std::size_t n = h.size();
    if (n == 0) return kNaN;
    if (n == 1) return v[0];
    // Below the first level the first layer, above the last the last one.
    std::size_t k = 0;
    while (k < n && !(h[k] >= z)) ++k;
    k = k == 0 ? 1 : (k == n ? n - 1 : k);
    return along_layer(h, v, k, z);
}

double saturated_adiabatic_lapse_rate(bool use_given, double t, double qt, double p, double te, double qe,
                                      double entrainment, double precipitation, double given) {
    const Saturation s = saturation_pressures(t);
    return detail::saturated_lapse(detail::mixing_ratio_of(s.liquid, p), detail::mixing_ratio_of(s.ice, p), use_given,
                                   t, qt, detail::environment_of(te, qe), entrainment, precipitation, given);
}

namespace detail {

Environment environment_of(double te, double qe) {
    const double tve = virtual_temperature(te, qe);
    return {te, qe, tve, 1.0 / tve, 1.0 / ((kRd * (1.0 - qe) + kRv * qe) * te)};
}

void Track::build(Values h, Values pressure, Values temperature, Values qv, double z0) {
    z.clear();
    p.clear();
    env.clear();
    start_height = z0;
    const std::size_t n = h.size();
    if (n == 0) return;
    const double p_top = pressure[n - 1];
    // The heights only grow, so the environment is read with a position
    // that moves up with them instead of a search from the ground at every
    // step (the same layer a search finds when the levels rise strictly).
    const bool cursor = strictly_increasing(h);
    std::size_t k = 1;
    auto push = [&](double zk, double pk) {
        double t_env, q_env;
        if (zk <= h[0]) {
            t_env = temperature[0];
            q_env = qv[0];
        } else if (zk >= h[n - 1]) {
            t_env = temperature[n - 1];
            q_env = qv[n - 1];
        } else if (cursor) {
            while (h[k] < zk) ++k;
            t_env = along_layer(h, temperature, k, zk);
            q_env = along_layer(h, qv, k, zk);
        } else {
            t_env = interp_profile_at_height(h, temperature, zk);
            q_env = interp_profile_at_height(h, qv, zk);
        }
        z.push_back(zk);
        p.push_back(pk);
        env.push_back(environment_of(t_env, q_env));
    };
    double zk = z0;
    double pk = interp_pressure_to_height(h, pressure, z0);
    push(zk, pk);
    while (pk >= p_top && z.size() < kMaxLevels) {
        pk = pk * std::exp(-kDz / (env.back().te * 8.314 / 0.28449));
        zk = zk + kDz;
        push(zk, pk);
    }
}

bool saturated(double t, double qv, double qt, double p) {
    const Saturation s = saturation_pressures(t);
    const double omega = ice_fraction(t);
    const double q_sat = (1.0 - qt) * (omega * mixing_ratio_of(s.ice, p) + (1.0 - omega) * mixing_ratio_of(s.liquid, p));
    return q_sat <= qv;
}

std::size_t first_saturated(Values t, Values qv, Values qt, Values p) {
    const std::size_t n = std::min({t.size(), qv.size(), qt.size(), p.size()});
    for (std::size_t k = 0; k < n; ++k) {
        if (saturated(t[k], qv[k], qt[k], p[k])) return k;
    }
    return n;
}

CapeCinLfcEl summarize(Values z, Values b, double first_height, std::size_t lcl) {
    CapeCinLfcEl out{first_height, std::nullopt, 0.0, 0.0};
    const std::size_t n = z.size();
    if (n < 2) return out;
    // Each layer (k - 1, k) by the trapezoid of its two buoyancies, split
    // where the buoyancy crosses zero: the LFC and the EL lie at the
    // crossing, not on the 20 m step past it.
    kelvane_math::thermo::FreeConvection rule;
    for (std::size_t k = 1; k < n; ++k) {
        const double dz = z[k] - z[k - 1], b0 = b[k - 1], b1 = b[k];
        double positive = 0.0, negative = 0.0;
        if (b0 >= 0.0 && b1 >= 0.0) {
            positive = 0.5 * dz * (b0 + b1);
        } else if (b0 <= 0.0 && b1 <= 0.0) {
            negative = 0.5 * dz * (b0 + b1);
        } else if (b0 * b1 < 0.0) {
            const double share = std::fabs(b0) / (std::fabs(b0) + std::fabs(b1));  // of dz below the crossing
            const double below = 0.5 * dz * share * b0, above = 0.5 * dz * (1.0 - share) * b1;
            positive = b0 > 0.0 ? below : above;
            negative = b0 > 0.0 ? above : below;
        } else {
            negative = 0.5 * dz * (b0 + b1);  // a NaN: unknown
        }
        if (k <= lcl) {
            rule.below_lcl(negative);
            continue;
        }
        rule.layer(z[k - 1], z[k], b0, b1, positive, negative);
        out.cape_jkg += positive;
    }
    if (!rule.found()) return {first_height, std::nullopt, 0.0, 0.0};
    out.lfc_m = rule.lfc();
    out.el_m = rule.el();
    out.cin_jkg = rule.cin();
    return out;
}

}  // namespace detail

ParcelProfile parcel_profile_from(Values h, Values p, Values t, Values q, double entrainment, double start_theta,
                                  double start_q, double start_height, std::size_t start_index, bool pseudoadiabatic,
                                  bool use_start_theta, bool use_start_q, bool use_start_height) {
    detail::Track track;
    track.build(h, p, t, q, use_start_height ? start_height : h[start_index]);
    const double t0 = use_start_theta ? start_theta * std::pow(track.p[0] / 100000.0, kKappaLift) : t[start_index];
    detail::Lifted lifted;
    const detail::Ascent ascent{&track,      &lifted,        t0, use_start_q ? start_q : q[start_index],
                                entrainment, pseudoadiabatic};
    detail::lift({&ascent, 1});
    return {std::move(track.p),   std::move(track.z),   std::move(lifted.t),
            std::move(lifted.qv), std::move(lifted.qt), std::move(lifted.buoyancy)};
}

CapeCinLfcEl summarize_parcel_profile(Values parcel_z, Values parcel_p, Values parcel_t, Values parcel_qv,
                                      Values parcel_qt, Values h, Values t, Values q) {
    if (h.empty()) return {kNaN, std::nullopt, 0.0, 0.0};
    std::vector<double> b(parcel_z.size());
    for (std::size_t k = 0; k < b.size(); ++k) {
        const double z = parcel_z[k];
        const detail::Environment env =
            detail::environment_of(interp_profile_at_height(h, t, z), interp_profile_at_height(h, q, z));
        b[k] = detail::buoyancy(parcel_t[k], parcel_qv[k], parcel_qt[k], env);
    }
    return detail::summarize(parcel_z, b, h[0], detail::first_saturated(parcel_t, parcel_qv, parcel_qt, parcel_p));
}

}  // namespace lofton
