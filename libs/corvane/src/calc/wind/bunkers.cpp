/*
 * Derives the storm motions from layer means of one wind component at a time. The 0-6 km means
 * give the base motion, and the difference of two 500 m means gives the shear that sets the
 * direction of the offset.
 */
#include <cmath>
#include <limits>
#include <vector>

#include "corvane/calc/wind.hpp"
#include "kelvane_math/composite.hpp"

namespace corvane::calc::wind {

namespace {

using kelvane_math::composite::interp_at_height;

// Mean of x between heights z1 and z2 weighted by pressure: the layer's ends
// interpolated in height, the levels strictly inside it, trapezoids in
// pressure.
double layer_mean(std::span<const double> p, std::span<const double> x, std::span<const double> h, double z1,
                  double z2) {
    double p_prev = interp_at_height(h, p, z1);
    double x_prev = interp_at_height(h, x, z1);
    const double x_bottom = x_prev;
    double weighted = 0.0, total = 0.0;
    auto add = [&](double pk, double xk) {
        // Negative where pressure falls with height; the sign cancels in weighted / total.
        const double d = pk - p_prev;
        weighted += d * (xk + x_prev) / 2.0;
        total += d;
        p_prev = pk;
        x_prev = xk;
    };
    for (std::size_t k = 0; k < h.size(); ++k) {
        if (h[k] > z1 && h[k] < z2) add(p[k], x[k]);
    }
    add(interp_at_height(h, p, z2), interp_at_height(h, x, z2));
    // A layer wholly above the column has both ends clamped to the top level, so total is 0 and
    // the top value is returned instead of 0/0.
    return std::fabs(total) > 1e-10 ? weighted / total : x_bottom;
}

}  // namespace

BunkersStormMotion bunkers_storm_motion(std::span<const double> p, std::span<const double> u, std::span<const double> v,
                                        std::span<const double> h) {
    if (h.empty()) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        return {{nan, nan}, {nan, nan}, {nan, nan}};
    }
    const double zb = h[0];
    const WindVector mean{layer_mean(p, u, h, zb, zb + 6000.0), layer_mean(p, v, h, zb, zb + 6000.0)};
    const double su = layer_mean(p, u, h, zb + 5500.0, zb + 6000.0) - layer_mean(p, u, h, zb, zb + 500.0);
    const double sv = layer_mean(p, v, h, zb + 5500.0, zb + 6000.0) - layer_mean(p, v, h, zb, zb + 500.0);
    const double s = std::sqrt(su * su + sv * sv);
    // Without shear there is no direction to step off in, and the division by s below would fail.
    if (s < 1e-10) return {mean, mean, mean};
    // 7.5 m/s off the mean wind, across the shear.
    const double du = 7.5 * sv / s, dv = -7.5 * su / s;
    // Shear (3, 4) has s = 5 and gives the offset (6, -4.5): 7.5 long, perpendicular to the shear
    // and to its right.
    return {{mean.u_ms + du, mean.v_ms + dv}, {mean.u_ms - du, mean.v_ms - dv}, mean};
}

}  // namespace corvane::calc::wind
