// The significant hail parameter and the modified violent-tornado parameter.

#include "pellorin/params/composites.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>

namespace pellorin::params::composites {

namespace {

// A composite input is missing when not finite or within 1 of -9999.
bool usable(std::initializer_list<double> xs) {
    for (const double x : xs)
        if (!std::isfinite(x) || std::fabs(x + 9999.0) <= 1.0) return false;
    return true;
}

}  // namespace

// The significant hail parameter of the Storm Prediction Center: CAPE,
// mixing ratio, lapse rate, -T500 and shear over 42 000 000, with the
// mixing ratio held to 11-13.6 g/kg, the shear to 7-27 m/s and T500 to at
// most -5.5 °C, and reduced for CAPE under 1300 J/kg, lapse rates under
// 5.8 °C/km and freezing levels under 2400 m.
std::optional<double> ship(double c, double r, double l, double t, double s, double z) {
    if (!usable({c, r, l, t, s, z})) return std::nullopt;
    r = std::clamp(r, 11.0, 13.6);
    s = std::clamp(s, 7.0, 27.0);
    t = std::min(t, -5.5);
    double v = c * r * l * t * s / -42000000.0;
    if (c < 1300.0) v = v * c / 1300.0;
    if (l < 5.8) v = v * l / 5.8;
    if (z < 2400.0) v = v * z / 2400.0;
    return v;
}

// A modified violent-tornado parameter (after Hampshire et al. 2018) with the
// effective-layer terms of the STP (Thompson et al. 2012): CAPE/1700 and
// helicity/250, times terms of shear, LCL height, CIN, 0-3 km CAPE and lapse
// rate. Negative helicity gives a negative value; nothing is clamped at 0.
std::optional<double> vtp_mod(double c, double h, double s, double z, double n, double c3, double l) {
    if (!usable({c, h, s, z, n, c3, l})) return std::nullopt;
    const double shear = s <= 20.0 ? 0.0 : s >= 45.0 ? 1.5 : s / 30.0;
    const double lcl = z >= 1750.0 ? 0.0 : z <= 750.0 ? 1.0 : (1750.0 - z) / 750.0;
    const double cin = n <= -200.0 ? 0.0 : n >= -50.0 ? 1.0 : (n + 200.0) / 150.0;
    const double cape3 = c3 >= 100.0 ? 2.0 : c3 / 50.0;
    const double lapse = l <= 4.5 ? 0.0 : l >= 8.5 ? 2.0 : (l - 4.5) * 0.5;
    return (c / 1700.0) * (h / 250.0) * shear * lcl * (cape3 * cin * lapse);
}

}  // namespace pellorin::params::composites
