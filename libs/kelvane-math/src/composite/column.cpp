// Columns of level-major volumes, interpolation in height, and bulk shear.

#include <algorithm>
#include <cmath>
#include <limits>

#include "column_wind.hpp"
#include "kelvane_math/composite.hpp"

namespace kelvane_math::composite {

std::vector<double> extract_column(std::span<const double> field, std::size_t nz, std::size_t ny, std::size_t nx,
                                   std::size_t j, std::size_t i) {
    std::vector<double> column(nz);
    const std::size_t plane = nx * ny;
    for (std::size_t k = 0; k < nz; ++k) column[k] = field[k * plane + j * nx + i];
    return column;
}

double interp_at_height(std::span<const double> h, std::span<const double> values, double target) {
    const std::size_t n = h.size();
    if (n == 0) return std::numeric_limits<double>::quiet_NaN();
    if (target <= h[0]) return values[0];
    if (target >= h[n - 1]) return values[n - 1];
    for (std::size_t i = 1; i < n; ++i) {
        if (h[i - 1] <= target && target <= h[i]) {
            const double span = h[i] - h[i - 1];
            if (span == 0.0) return values[i - 1];
            return values[i - 1] + (target - h[i - 1]) / span * (values[i] - values[i - 1]);
        }
    }
    return values[n - 1];
}

double dewpoint_from_mixing_ratio(double p_hpa, double q_kgkg, double q_floor) {
    const double q = std::max(q_kgkg, q_floor);
    const double e = std::max(q * p_hpa / (q + 0.622), 1e-10);
    const double l = std::log(e / 6.112);
    return 243.5 * l / (17.67 - l);
}

void WindColumn::load(std::span<const double> u3, std::span<const double> v3, std::span<const double> h3,
                      std::size_t point, std::size_t plane, std::size_t nz) {
    u.resize(nz);
    v.resize(nz);
    h.resize(nz);
    for (std::size_t k = 0; k < nz; ++k) {
        u[k] = u3[k * plane + point];
        v[k] = v3[k * plane + point];
        h[k] = h3[k * plane + point];
    }
    if (nz > 1 && h[0] > h[nz - 1]) {
        std::reverse(u.begin(), u.end());
        std::reverse(v.begin(), v.end());
        std::reverse(h.begin(), h.end());
    }
}

std::vector<double> compute_shear(std::span<const double> u, std::span<const double> v,
                                  std::span<const double> heights, std::size_t nx, std::size_t ny, double bottom_m,
                                  double top_m, std::size_t nz) {
    return per_wind_column(u, v, heights, nx * ny, nz, [&](const WindColumn& c, std::size_t) {
        const double du = interp_at_height(c.h, c.u, top_m) - interp_at_height(c.h, c.u, bottom_m);
        const double dv = interp_at_height(c.h, c.v, top_m) - interp_at_height(c.h, c.v, bottom_m);
        return std::sqrt(du * du + dv * dv);
    });
}

}  // namespace kelvane_math::composite
