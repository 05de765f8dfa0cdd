// The shared formulas of parcel thermodynamics, the saturated adiabat of the
// Wobus function and the wet-bulb temperature.

#include <cmath>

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
    const Lcl lcl = lifting_condensation_level(p_hpa, t_c, td_c);
    return satlift(p_hpa, saturated_adiabat_parameter(lcl.temperature_c, lcl.pressure_hpa));
}

}  // namespace kelvane_math::thermo
