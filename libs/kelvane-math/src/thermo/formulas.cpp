// The shared formulas of parcel thermodynamics, the saturated adiabat of the
// Wobus function and the wet-bulb temperature.

#include <algorithm>
#include <cmath>
#include <limits>

#include "kelvane_math/thermo.hpp"
#include "kernels.hpp"

namespace kelvane_math::thermo {

double potential_temperature_k(double p_hpa, double t_c) {
    return (t_c + kCelsiusOffset) * std::pow(1000.0 / p_hpa, kKappa);
}

double lcl_temperature_c(double t_c, double td_c) {
    const double d = t_c - td_c;
    return t_c - d * (1.2185 + 0.001278 * t_c + d * (-0.00219 + 1.173e-5 * d - 5.2e-6 * t_c));
}

Lcl lifting_condensation_level(double p_hpa, double t_c, double td_c) {
    const double t_lcl = lcl_temperature_c(t_c, td_c);
    const double theta = potential_temperature_k(p_hpa, t_c);
    // The LCL lies on the parcel's dry adiabat: p = 1000 (T / θ)^(1/κ), 1/κ = 3.5.
    const double ratio = (t_lcl + kCelsiusOffset) / theta;
    return {t_lcl, 1000.0 * ratio * ratio * ratio * std::sqrt(ratio)};
}

double vapor_pressure_hpa(double t) { return detail::vapor_pressure_of(t); }

double enhanced_vapor_pressure_hpa(double p_hpa, double t_c) { return detail::enhanced_vapor_pressure_of(p_hpa, t_c); }

double mixing_ratio_gkg(double p_hpa, double t_c) { return detail::mixing_ratio_of(p_hpa, t_c); }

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

double wet_bulb_temperature(double p_hpa, double t_c, double td_c) {
    // Normand's construction: the air is lifted dry, keeping its mixing
    // ratio, to where it saturates (its LCL), and brought back to p along
    // the saturated adiabat through that point. Saturation there, the
    // mixing ratio of the dewpoint and the adiabat (moist_lapse's equation)
    // all take one vapour pressure, formula 10, so that the three meet: the
    // wet bulb lies between the dewpoint and the temperature whatever the
    // pressure. The closed LCL fit and the Wobus adiabat of the parcel lifts
    // stray from that adiabat by up to 0.7 K; here the LCL is solved and the
    // adiabat integrated to within 0.001 K.
    td_c = std::min(td_c, t_c);
    if (!(std::isfinite(p_hpa) && p_hpa > 0.0 && std::isfinite(t_c) && std::isfinite(td_c))) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    const double t_k = t_c + kCelsiusOffset;
    const double e = detail::saturation_vapor_pressure_hpa(td_c + kCelsiusOffset);
    if (!(e < p_hpa)) return t_c;  // the vapour would hold the whole pressure: nothing evaporates
    // Saturation at (p', T') on the dry adiabat T' = T (p'/p)^κ: the
    // vapour pressure of the mixing ratio at p', e p'/p, equals es(T'). In
    // logarithms, with es = 6.112 exp(A - B/T - a ln T) and
    // ln p' = ln p + (ln T' - ln T)/κ: f(T') = ln es(T') - ln e - (ln T' - ln T)/κ,
    // f'(T') = B/T'² - (a + 1/κ)/T'. Newton from the LCL fit (within a few
    // tenths of a kelvin of the root) converges in two or three steps.
    const double log_e = std::log(e), log_t = std::log(t_k);
    const double log_es0 = std::log(kVaporPressureAtTriplePointPa / 100.0) + detail::kEsA;
    double t_lcl = std::min(lcl_temperature_c(t_c, td_c), td_c) + kCelsiusOffset;
    for (int pass = 0; pass < 30; ++pass) {
        const double log_t_lcl = std::log(t_lcl);
        const double f = log_es0 - detail::kEsB / t_lcl - kHeatCapacityExponent * log_t_lcl - log_e -
                         (log_t_lcl - log_t) * kInverseKappa;
        const double slope = detail::kEsB / (t_lcl * t_lcl) - (kHeatCapacityExponent + kInverseKappa) / t_lcl;
        const double step = f / slope;
        t_lcl -= step;
        if (std::fabs(step) < 1e-7) break;
    }
    const double p_lcl = p_hpa * std::exp((std::log(t_lcl) - log_t) * kInverseKappa);
    // Down the saturated adiabat: classical Runge-Kutta in steps of at most
    // 50 hPa (its error stays under 0.001 K against an adaptive
    // eighth-order integration).
    const double dp = p_hpa - p_lcl;
    const double steps = std::max(std::ceil(std::fabs(dp) / 50.0), 2.0);
    if (!(steps <= 1e4)) return std::numeric_limits<double>::quiet_NaN();
    const double h = dp / steps;
    double t = t_lcl, p = p_lcl;
    for (int i = 0; i < static_cast<int>(steps); ++i) {
        const double k1 = detail::moist_rate(p, t);
        const double k2 = detail::moist_rate(p + 0.5 * h, t + 0.5 * h * k1);
        const double k3 = detail::moist_rate(p + 0.5 * h, t + 0.5 * h * k2);
        const double k4 = detail::moist_rate(p + h, t + h * k3);
        t += h / 6.0 * (k1 + 2.0 * k2 + 2.0 * k3 + k4);
        p += h;
    }
    // Between the two by construction; the last rounding kept inside.
    return std::clamp(t - kCelsiusOffset, td_c, t_c);
}

}  // namespace kelvane_math::thermo
