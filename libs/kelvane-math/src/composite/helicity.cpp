// Storm-relative helicity with the Bunkers storm motion.

#include <algorithm>
#include <cmath>

#include "column_wind.hpp"
#include "kelvane_math/composite.hpp"

namespace kelvane_math::composite {

// Expects ascending heights with the ground first. Sums the helicity up to depth relative to a
// storm motion derived from the same column; fewer than two levels give 0.
double compute_srh_column_for_motion(std::span<const double> h, std::span<const double> u, std::span<const double> v,
                                     bool left_mover, double depth) {
    const std::size_t n = h.size();
    if (n < 2) return 0.0;

    // Height-weighted mean wind of the 0-6000 m layer.
    double sum_dz = 0.0;
    double sum_u = 0.0;
    double sum_v = 0.0;
    for (std::size_t i = 0; i + 1 < n && h[i] < 6000.0; ++i) {
        // The layer that crosses 6000 m weighs only by its part below: 5000 to 7000 m counts as
        // 1000 m.
        const double dz = std::min(h[i + 1], 6000.0) - h[i];
        if (dz > 0.0) {
            sum_dz += dz;
            sum_u += dz * (u[i] + u[i + 1]) / 2.0;
            sum_v += dz * (v[i] + v[i + 1]) / 2.0;
        }
    }
    if (sum_dz <= 0.0) return 0.0;
    const double mean_u = sum_u / sum_dz;
    const double mean_v = sum_v / sum_dz;

    // The storm moves 7.5 m/s off the mean wind, across the 0-6 km shear.
    const double du = interp_at_height(h, u, 6000.0) - u[0];
    const double dv = interp_at_height(h, v, 6000.0) - v[0];
    const double s = std::sqrt(du * du + dv * dv);
    double cu = mean_u;
    double cv = mean_v;
    // A weaker shear has no reliable direction, and dividing by s could fail at zero, so the storm
    // then keeps the mean wind.
    if (s > 0.1) {
        const double sign = left_mover ? -1.0 : 1.0;
        // (dv, -du) / s is the unit shear turned to its right. For a shear of (20, 0) the right
        // mover gets mean_v - 7.5 and the left mover mean_v + 7.5.
        cu = mean_u + sign * 7.5 * dv / s;
        cv = mean_v - sign * 7.5 * du / s;
    }

    double srh = 0.0;
    for (std::size_t j = 0; j + 1 < n && h[j] < depth; ++j) {
        const double top = std::min(h[j + 1], depth);
        // Skips layers without thickness, and those whose upper height is NaN.
        if (!(h[j] < top)) continue;
        double u_top = u[j + 1];
        double v_top = v[j + 1];
        if (h[j + 1] > depth) {
            // The wind is cut at depth: for 1000 m between levels at 800 and 1200 m, f is 0.5.
            const double f = (depth - h[j]) / (h[j + 1] - h[j]);
            u_top = u[j] + f * (u[j + 1] - u[j]);
            v_top = v[j] + f * (v[j + 1] - v[j]);
        }
        // Cross product of the storm-relative winds at both ends, so no layer thickness is needed.
        // Turning clockwise from (0, 1) to (1, 0) adds +1.
        srh += (u_top - cu) * (v[j] - cv) - (u[j] - cu) * (v_top - cv);
    }
    return srh;
}

std::vector<double> compute_srh_hemispheric(const GridColumns& in, std::span<const double> latitude_deg,
                                            double depth_m) {
    return per_ground_column(in, [&](const GroundColumn& c, std::size_t n) {
        // The mover and the sign come from one call at the column's own latitude, so they match at
        // each point.
        const SupercellStorm storm = supercell_storm(latitude_deg[n]);
        return storm.helicity_sign * compute_srh_column_for_motion(c.h, c.u, c.v, storm.left_mover, depth_m);
    });
}

}  // namespace kelvane_math::composite
