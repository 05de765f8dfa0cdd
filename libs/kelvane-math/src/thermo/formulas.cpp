// The shared formulas of parcel thermodynamics, the saturated adiabat (by the
// Wobus function and by integration) and the wet-bulb temperature.

#include <algorithm>
#include <cmath>

#include "kelvane_math/thermo.hpp"
#include "kernels.hpp"

namespace kelvane_math::thermo {

double potential_temperature_k(double p_hpa, double t_c) {
    return (t_c + kCelsiusOffset) * std::pow(1000.0 / p_hpa, kKappa);
}

Lcl lifting_condensation_level(double p_hpa, double t_c, double td_c) {
    const double d = t_c - td_c;
    const double t_lcl = t_c - d * (1.2185 + 0.001278 * t_c + d * (-0.00219 + 1.173e-5 * d - 5.2e-6 * t_c));
    const double theta = potential_temperature_k(p_hpa, t_c);
    // The LCL lies on the parcel's dry adiabat: p = 1000 (T / θ)^(1/κ), 1/κ = 3.5.
    const double ratio = (t_lcl + kCelsiusOffset) / theta;
    return {t_lcl, 1000.0 * ratio * ratio * ratio * std::sqrt(ratio)};
}

double vapor_pressure_hpa(double t) {
    const double pol =
        0.99999683 +
        t * (-0.009082695 +
             t * (7.8736169e-5 +
                  t * (-6.111796e-7 +
                       t * (4.388418e-9 +
                            t * (-2.988388e-11 +
                                 t * (2.1874425e-13 + t * (-1.789232e-15 + t * (1.1112018e-17 - 3.0994571e-20 * t))))))));
    const double p2 = pol * pol;
    const double p4 = p2 * p2;
    return 6.1078 / (p4 * p4);
}

double enhanced_vapor_pressure_hpa(double p_hpa, double t_c) {
    const double x = 0.02 * (t_c - 12.5 + 7500.0 / p_hpa);
    return (1.0 + 4.5e-6 * p_hpa + 0.0014 * x * x) * vapor_pressure_hpa(t_c);
}

double mixing_ratio_gkg(double p_hpa, double t_c) {
    const double e = enhanced_vapor_pressure_hpa(p_hpa, t_c);
    return kMixingRatioFactor * e / (p_hpa - e);
}

double virtual_temperature_k(double t_c, double w_kgkg) {
    return (t_c + kCelsiusOffset) * (1.0 + kVirtualFactor * w_kgkg);
}

double theta_e_c(double p_hpa, double t_c, double td_c) {
    const Lcl lcl = lifting_condensation_level(p_hpa, t_c, td_c);
    const double theta_lcl = (lcl.temperature_c + kCelsiusOffset) * std::pow(1000.0 / lcl.pressure_hpa, kKappa);
    const double w = mixing_ratio_gkg(p_hpa, td_c) / 1000.0;
    return theta_lcl * std::exp((2500.0 - 2.37 * lcl.temperature_c) * 1000.0 * w /
                                ((lcl.temperature_c + kCelsiusOffset) * kCp)) -
           kCelsiusOffset;
}

double wobus(double t) { return detail::wobus(t); }

double saturated_adiabat_parameter(double t_lcl_c, double p_lcl_hpa) {
    const double theta_c = (t_lcl_c + kCelsiusOffset) * std::pow(1000.0 / p_lcl_hpa, kKappa) - kCelsiusOffset;
    return theta_c - detail::wobus(theta_c) + detail::wobus(t_lcl_c);
}

double saturation_vapor_pressure_hpa(double t_k) { return detail::saturation_vapor_pressure_hpa(t_k); }

double satlift(double p_hpa, double theta_m_c) { return detail::satlift(p_hpa, theta_m_c); }

namespace detail {

namespace {

// The schedule of one path: step i from pressures[i-1] to pressures[i] in n
// substeps of h, the current substep s and the temperature t in K.
struct Lane {
    const MoistPath* path;
    std::size_t i;
    long s, n;
    double h, t;

    // Moves to the next step that needs integrating, writing the outputs of
    // the steps that do not; false when the path is complete.
    bool advance() {
        const auto p = path->pressures_hpa;
        while (++i < p.size()) {
            const double dp = p[i] - p[i - 1];
            if (std::fabs(dp) < 1e-10) {
                path->out[i] = path->out[i - 1];
                continue;
            }
            const double steps = std::max(std::floor(std::fabs(dp) / 5.0), 4.0);
            // A non-finite pressure (or one so far off that the substeps could
            // not be counted) leaves nothing to integrate along.
            if (!(steps <= 1e7)) {
                t = std::nan("");
                path->out[i] = t;
                continue;
            }
            n = static_cast<long>(steps);
            h = dp / steps;
            s = 0;
            return true;
        }
        return false;
    }
};

}  // namespace

void moist_lapse_lanes(std::span<const MoistPath> paths) {
    Lane lanes[kMaxMoistLanes];
    std::size_t active = 0;
    for (const MoistPath& path : paths) {
        if (path.pressures_hpa.empty()) continue;
        path.out[0] = path.t0_c;
        Lane lane{&path, 0, 0, 0, 0.0, path.t0_c + kCelsiusOffset};
        if (lane.advance()) lanes[active++] = lane;
    }
    // Classical fourth-order Runge-Kutta, one substep of every active lane per
    // round; each stage is evaluated for all lanes before the next, so that
    // their independent chains overlap.
    double ps[kMaxMoistLanes], hh[kMaxMoistLanes], t[kMaxMoistLanes];
    double k1[kMaxMoistLanes], k2[kMaxMoistLanes], k3[kMaxMoistLanes], k4[kMaxMoistLanes];
    while (active > 0) {
        for (std::size_t l = 0; l < active; ++l) {
            const Lane& lane = lanes[l];
            ps[l] = lane.path->pressures_hpa[lane.i - 1] + static_cast<double>(lane.s) * lane.h;
            hh[l] = lane.h;
            t[l] = lane.t;
        }
        for (std::size_t l = 0; l < active; ++l) k1[l] = moist_rate(ps[l], t[l]);
        for (std::size_t l = 0; l < active; ++l) k2[l] = moist_rate(ps[l] + 0.5 * hh[l], t[l] + 0.5 * hh[l] * k1[l]);
        for (std::size_t l = 0; l < active; ++l) k3[l] = moist_rate(ps[l] + 0.5 * hh[l], t[l] + 0.5 * hh[l] * k2[l]);
        for (std::size_t l = 0; l < active; ++l) k4[l] = moist_rate(ps[l] + hh[l], t[l] + hh[l] * k3[l]);
        std::size_t kept = 0;
        for (std::size_t l = 0; l < active; ++l) {
            Lane lane = lanes[l];
            lane.t = t[l] + hh[l] / 6.0 * (k1[l] + 2.0 * k2[l] + 2.0 * k3[l] + k4[l]);
            if (++lane.s == lane.n) {
                lane.path->out[lane.i] = lane.t - kCelsiusOffset;
                if (!lane.advance()) continue;
            }
            lanes[kept++] = lane;
        }
        active = kept;
    }
}

}  // namespace detail

void moist_lapse_into(std::span<const double> p, double t0_c, std::span<double> out) {
    const detail::MoistPath path{p, t0_c, out};
    detail::moist_lapse_lanes({&path, 1});
}

std::vector<double> moist_lapse(std::span<const double> p, double t0_c) {
    std::vector<double> out(p.size());
    moist_lapse_into(p, t0_c, out);
    return out;
}

double wet_bulb_temperature(double p_hpa, double t_c, double td_c) {
    const Lcl lcl = lifting_condensation_level(p_hpa, t_c, td_c);
    return satlift(p_hpa, saturated_adiabat_parameter(lcl.temperature_c, lcl.pressure_hpa));
}

}  // namespace kelvane_math::thermo
