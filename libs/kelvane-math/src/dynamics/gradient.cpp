/*
 * Computes horizontal derivatives of row-major planes by finite differences and combines them into
 * the advection of a scalar. Both gradients share one stencil that takes a stride, 1 along a row
 * and nx along a column. It is centred inside the grid and one-sided at the edges, except that x
 * can wrap around a periodic grid. Rows are computed in parallel, and each writes only its own
 * part of the output. Advection first builds both gradient planes, then joins them with the wind
 * point by point.
 */
#include "kelvane_math/dynamics.hpp"
#include "kelvane_math/parallel.hpp"

namespace kelvane_math::dynamics {

namespace {

// Derivative at index k of the n values f[0], f[s], f[2s]...; inv_d = 1/d and
// inv_2d = 1/(2d) are computed once per call.
double derivative_at(const double* f, std::size_t n, std::size_t k, std::size_t s, double inv_d, double inv_2d) {
    // The short cases come first because the edge formulas below read three values. A single point
    // has no neighbour and gets 0.
    if (n == 1) return 0.0;
    if (n == 2) return (f[s] - f[0]) * inv_d;
    // Second-order one-sided difference, exact for a parabola: 0, 1, 4 at spacing 1 gives (0 + 4 -
    // 4) / 2 = 0 here and (12 - 4 + 0) / 2 = 4 at the far end.
    if (k == 0) return (-3.0 * f[0] + 4.0 * f[s] - f[2 * s]) * inv_2d;
    if (k == n - 1) return (3.0 * f[k * s] - 4.0 * f[(k - 1) * s] + f[(k - 2) * s]) * inv_2d;
    return (f[(k + 1) * s] - f[(k - 1) * s]) * inv_2d;
}

}  // namespace

std::vector<double> gradient_x(std::span<const double> field, std::size_t nx, std::size_t ny, double dx,
                               std::size_t period) {
    std::vector<double> out(nx * ny);
    const double inv_d = 1.0 / dx;
    const double inv_2d = 1.0 / (2.0 * dx);
    // A period of 360 wraps a grid of 360 columns, or of 361 with the seam repeated; any other
    // period, 0 included, leaves the edges one-sided.
    const bool round = period >= 3 && (period == nx || period + 1 == nx);
    parallel::for_each_index(ny, [&](std::size_t j) {
        const double* row = field.data() + j * nx;
        for (std::size_t i = 0; i < nx; ++i) {
            if (round) {
                // Column `period` (the seam stored twice) is column 0.
                const std::size_t k = i % period;
                // Adding period before subtracting 1 keeps the unsigned index from wrapping below
                // zero: column 0 of 360 reads 359.
                out[j * nx + i] = (row[(k + 1) % period] - row[(k + period - 1) % period]) * inv_2d;
            } else {
                out[j * nx + i] = derivative_at(row, nx, i, 1, inv_d, inv_2d);
            }
        }
    });
    return out;
}

std::vector<double> gradient_y(std::span<const double> field, std::size_t nx, std::size_t ny, double dy) {
    std::vector<double> out(nx * ny);
    const double inv_d = 1.0 / dy;
    const double inv_2d = 1.0 / (2.0 * dy);
    parallel::for_each_index(ny, [&](std::size_t j) {
        for (std::size_t i = 0; i < nx; ++i) {
            out[j * nx + i] = derivative_at(field.data() + i, ny, j, nx, inv_d, inv_2d);
        }
    });
    return out;
}

std::vector<double> advection(std::span<const double> scalar, std::span<const double> u, std::span<const double> v,
                              std::size_t nx, std::size_t ny, double dx, double dy, std::size_t period_x) {
    const std::vector<double> ds_dx = gradient_x(scalar, nx, ny, dx, period_x);
    const std::vector<double> ds_dy = gradient_y(scalar, nx, ny, dy);
    std::vector<double> out(nx * ny);
    // Positive where the wind blows from higher values: u = 10 with a slope of -0.00002 and v = 0
    // gives +0.0002 per second.
    parallel::for_each_index(out.size(), [&](std::size_t k) { out[k] = -(u[k] * ds_dx[k]) - (v[k] * ds_dy[k]); });
    return out;
}

}  // namespace kelvane_math::dynamics
