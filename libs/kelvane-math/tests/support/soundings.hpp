#pragma once
// Analytic soundings for the tests of the column and grid kernels.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "kelvane_math/composite.hpp"

namespace test_soundings {

// Levels from the ground up.
struct Sounding {
    std::vector<double> z_m, p_pa, t_k, q_kgkg;

    std::size_t size() const { return z_m.size(); }
};

// The sounding of Weisman and Klemp (1982): θ rising as z^1.25 from 300 K to
// 343 K at the 12 km tropopause and isothermal at 213 K above, relative
// humidity falling from 100 % to 25 %, mixing ratio capped at 14 g/kg,
// hydrostatic pressure from 1000 hPa. The same construction as the Python
// generator of the reference comparisons.
inline Sounding weisman_klemp(double top_m = 16000.0, double dz = 100.0, double theta0 = 300.0) {
    constexpr double g = 9.80665, rd = 287.04749097718457, cp = 1004.6662184201462, eps = 0.6219569100577033;
    const double kappa = rd / cp;
    auto theta_rh = [&](double z, double& theta, double& rh) {
        if (z <= 12000.0) {
            const double f = std::pow(z / 12000.0, 1.25);
            theta = theta0 + (343.0 - theta0) * f;
            rh = 1.0 - 0.75 * f;
        } else {
            theta = 343.0 * std::exp(g * (z - 12000.0) / (cp * 213.0));
            rh = 0.25;
        }
    };
    auto state = [&](double z, double p, double& t, double& q) {
        double theta, rh;
        theta_rh(z, theta, rh);
        t = theta * std::pow(p / 100000.0, kappa);
        const double es = 6.112 * std::exp(17.67 * (t - 273.15) / (t - 273.15 + 243.5));
        q = std::min(rh * eps * es / (p / 100.0 - es), 0.014);
    };
    Sounding s;
    double z = 0.0, p = 100000.0;
    const auto n = static_cast<std::size_t>(std::lround(top_m / dz));
    for (std::size_t k = 0; k <= n; ++k) {
        double t, q;
        state(z, p, t, q);
        s.z_m.push_back(z);
        s.p_pa.push_back(p);
        s.t_k.push_back(t);
        s.q_kgkg.push_back(q);
        if (k == n) break;
        const double tv0 = t * (1 + 0.61 * q);
        double t1, q1;
        state(z + dz, p * std::exp(-g * dz / (rd * tv0)), t1, q1);
        p *= std::exp(-g * dz / (rd * 0.5 * (tv0 + t1 * (1 + 0.61 * q1))));
        z += dz;
    }
    return s;
}

// The sounding at a pressure within its range, linear in ln p.
struct AtPressure {
    double t_k, q_kgkg, z_m;
};
inline AtPressure at_pressure(const Sounding& s, double p_pa) {
    std::size_t i = 1;
    while (i + 1 < s.size() && s.p_pa[i] > p_pa) ++i;
    const double f = std::log(p_pa / s.p_pa[i - 1]) / std::log(s.p_pa[i] / s.p_pa[i - 1]);
    auto at = [&](const std::vector<double>& x) { return x[i - 1] + f * (x[i] - x[i - 1]); };
    return {at(s.t_k), at(s.q_kgkg), at(s.z_m)};
}

// The column of the levels above the ground (level 0 is the surface), as the
// column kernels take it: hPa, °C, dewpoint °C from the mixing ratio, m.
struct Column {
    std::vector<double> p, t, td, h;
    double psfc, tsfc, tdsfc;
};

inline Column column_of(const Sounding& s) {
    Column c;
    for (std::size_t k = 1; k < s.size(); ++k) {
        c.p.push_back(s.p_pa[k] / 100.0);
        c.t.push_back(s.t_k[k] - 273.15);
        c.td.push_back(kelvane_math::composite::dewpoint_from_mixing_ratio(c.p.back(), s.q_kgkg[k]));
        c.h.push_back(s.z_m[k]);
    }
    c.psfc = s.p_pa[0] / 100.0;
    c.tsfc = s.t_k[0] - 273.15;
    c.tdsfc = kelvane_math::composite::dewpoint_from_mixing_ratio(c.psfc, s.q_kgkg[0]);
    return c;
}

}  // namespace test_soundings
