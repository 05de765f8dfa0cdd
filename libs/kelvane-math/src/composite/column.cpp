// Columns of level-major volumes, interpolation in height, and bulk shear.

#include <algorithm>
#include <cmath>
#include <limits>

#include "column_wind.hpp"
#include "kelvane_math/composite.hpp"
#include "kelvane_math/thermo.hpp"

namespace kelvane_math::composite {

std::vector<double> extract_column(std::span<const double> field, std::size_t nz, std::size_t ny, std::size_t nx,
                                   std::size_t j, std::size_t i) {
    std::vector<double> column(nz);
    const std::size_t plane = nx * ny;
    // With nx 4 and ny 3, level 2 of the point j = 1, i = 2 is field[2 * 12 + 1 * 4 + 2] =
    // field[30].
    for (std::size_t k = 0; k < nz; ++k) column[k] = field[k * plane + j * nx + i];
    return column;
}

// Linear interpolation for heights that ascend; a target outside them takes the value of the
// nearer end instead of extrapolating. Heights 0, 100, 300 with values 2, 4, 10 give 4 + 100 / 200
// * 6 = 7 at 200.
double interp_at_height(std::span<const double> h, std::span<const double> values, double target) {
    const std::size_t n = h.size();
    if (n == 0) return std::numeric_limits<double>::quiet_NaN();
    if (target <= h[0]) return values[0];
    if (target >= h[n - 1]) return values[n - 1];
    for (std::size_t i = 1; i < n; ++i) {
        if (h[i - 1] <= target && target <= h[i]) {
            const double span = h[i] - h[i - 1];
            // Two levels at one height would otherwise give 0 / 0.
            if (span == 0.0) return values[i - 1];
            return values[i - 1] + (target - h[i - 1]) / span * (values[i] - values[i - 1]);
        }
    }
    // Reached only when a comparison with NaN failed, since a target strictly between the end
    // heights has a layer around it.
    return values[n - 1];
}

double dewpoint_from_mixing_ratio(double p_hpa, double q_kgkg, double q_floor) {
    // The floor replaces zero or negative mixing ratios, while a NaN passes through both std::max
    // calls because it is their first argument.
    const double q = std::max(q_kgkg, q_floor);
    // Vapour pressure in hPa: q = 0.01 at 1000 hPa gives 10 / 0.632, about 15.8. The lower bound
    // keeps the logarithm of the dewpoint formula defined.
    const double e = std::max(q * p_hpa / (q + 0.622), 1e-10);
    return thermo::bolton_dewpoint_c(e);
}

void GroundColumn::load(const GridColumns& in, std::size_t n, unsigned reads, double q_floor) {
    // A dewpoint is worked out from the mixing ratio, so either flag makes it read, but q is
    // stored only when asked for itself.
    const bool temperature = reads & kTemperature, mixing = reads & (kMixingRatio | kDewpoint),
               keep_q = reads & kMixingRatio, dewpoint = reads & kDewpoint, wind = reads & kWind;
    // Clears the unrequested arrays too, so that a reused column keeps nothing of the previous
    // point.
    for (auto* x : {&p, &h, &t, &q, &td, &u, &v}) x->clear();
    const std::size_t nz = in.nz, plane = in.plane;
    const PressureSource& ps = in.pressure;
    const auto pressure_hpa = [&](std::size_t k, std::size_t at) {
        const double x = ps.values[ps.per_point ? at : k];
        return ps.in_pa ? x / 100.0 : x;
    };
    const auto push = [&](double pk, double hk, double tk, double qk, double uk, double vk) {
        p.push_back(pk);
        h.push_back(hk);
        if (temperature) t.push_back(tk);
        if (keep_q) q.push_back(qk);
        if (dewpoint) td.push_back(dewpoint_from_mixing_ratio(pk, qk, q_floor));
        if (wind) {
            u.push_back(uk);
            v.push_back(vk);
        }
    };
    // The surface, whatever its values: a missing one is the caller's to see.
    const double psfc = in.psfc_pa[n] / 100.0;
    // The surface is index 0 of every requested array. The 0.0 stand for values not requested:
    // push drops them, and their input spans are never indexed.
    push(psfc, 0.0, temperature ? in.t2_k[n] - thermo::kCelsiusOffset : 0.0, mixing ? in.q2_kgkg[n] : 0.0,
         wind ? in.u10_ms[n] : 0.0, wind ? in.v10_ms[n] : 0.0);
    walk_ground_column(
        psfc, nz,
        [&](std::size_t k) {
            const std::size_t at = k * plane + n;
            return LevelPlace{pressure_hpa(k, at), in.height_agl_m[at]};
        },
        [&](std::size_t k, double pk, double hk) {
            const std::size_t at = k * plane + n;
            push(pk, hk, temperature ? in.temperature_c[at] : 0.0, mixing ? in.qvapor_kgkg[at] : 0.0,
                 wind ? in.u_ms[at] : 0.0, wind ? in.v_ms[at] : 0.0);
        });
}

// Expects a column loaded with kWind, or u and v are empty. The surface is always pushed, so a
// size of 1 means that no level was kept above it.
bool has_wind_profile(const GroundColumn& c) {
    return c.size() > 1 && std::isfinite(c.p[0]) && std::isfinite(c.u[0]) && std::isfinite(c.v[0]);
}

// Length of the wind difference between the two heights: a change of 15 in u and 8 in v gives 17.
std::vector<double> compute_shear(const GridColumns& in, double bottom_m, double top_m) {
    return per_ground_column(in, [&](const GroundColumn& c, std::size_t) {
        const double du = interp_at_height(c.h, c.u, top_m) - interp_at_height(c.h, c.u, bottom_m);
        const double dv = interp_at_height(c.h, c.v, top_m) - interp_at_height(c.h, c.v, bottom_m);
        return std::sqrt(du * du + dv * dv);
    });
}

}  // namespace kelvane_math::composite
