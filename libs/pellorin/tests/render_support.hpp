#pragma once
// Soundings of the page tests: the Weisman-Klemp thermodynamics with a
// clockwise quarter-circle hodograph of radius r m/s over 0-3 km and
// `top` m/s more westerly wind from 3 to 12 km.

#include <cmath>
#include <numbers>

#include "support.hpp"

namespace pellorin_test {

inline constexpr double kKt = 1.9438444924406046;  // knots per m/s

inline Levels supercell(double r = 15.0, double top = 20.0) {
    return weisman_klemp([=](double z) {
        if (z <= 3000.0) {
            const double a = (1.0 - z / 3000.0) * std::numbers::pi / 2.0;
            return std::pair{kKt * (r * std::cos(a) - 5.0), kKt * r * std::sin(a)};
        }
        return std::pair{kKt * (r - 5.0 + top * std::min(z - 3000.0, 9000.0) / 9000.0), 0.0};
    });
}

// The levels of l up to (and including) height top_m.
inline Levels below(const Levels& l, double top_m) {
    Levels out;
    for (std::size_t i = 0; i < l.p.size(); ++i) {
        if (l.h[i] <= top_m) out.add(l.p[i], l.h[i], l.t[i], l.td[i], l.u[i], l.v[i]);
    }
    return out;
}

}  // namespace pellorin_test
