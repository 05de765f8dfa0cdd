/*
 * Picks the regime in °F and works the heat index there, converting back to °C on return, while
 * the wind chill is computed directly in °C and km/h.
 */
#include <cmath>

#include "corvane/calc/atmo.hpp"

namespace corvane::calc::atmo {

double apparent_temperature(double t, double r, double w) {
    const double f = t * 9.0 / 5.0 + 32.0;
    if (f >= 80.0) {
        // The simple estimate averaged with the temperature decides whether
        // the full regression applies.
        const double simple = 0.5 * (f + 61.0 + 1.2 * (f - 68.0) + 0.094 * r);
        double h = (f + simple) / 2.0;
        if (h < 80.0) return (h - 32.0) * 5.0 / 9.0;
        h = -42.379 + 2.04901523 * f + 10.14333127 * r - 0.22475541 * f * r - 0.00683783 * f * f -
            0.05481717 * r * r + 0.00122874 * f * f * r + 0.00085282 * f * r * r - 0.00000199 * f * f * r * r;
        // The 112 °F limit keeps the root real: there 17 - |112 - 95| is 0. At 95 °F and 0 % the
        // cut is 13/4 = 3.25 °F.
        if (r < 13.0 && f <= 112.0) h -= (13.0 - r) / 4.0 * std::sqrt((17.0 - std::fabs(f - 95.0)) / 17.0);
        if (r > 85.0 && f <= 87.0) h += (r - 85.0) / 10.0 * (87.0 - f) / 5.0;
        return (h - 32.0) * 5.0 / 9.0;
    }
    if (f <= 50.0 && w * 2.23694 > 3.0) {
        const double v16 = std::pow(3.6 * w, 0.16);
        return 13.12 + 0.6215 * t - 11.37 * v16 + 0.3965 * t * v16;
    }
    // A NaN temperature fails both range tests and comes back from here as NaN.
    return t;
}

}  // namespace corvane::calc::atmo
