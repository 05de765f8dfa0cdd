#pragma once
// Horizontal derivatives of 2-D fields and the advection of a scalar by the
// wind. Fields are nx*ny values in row-major order (index j*nx + i); their
// lengths are the caller's to check.

#include <cstddef>
#include <span>
#include <vector>

namespace kelvane_math::dynamics {

// ∂f/∂x along i: centred inside, second-order one-sided at the two edges, the
// plain difference on a row of two points and 0 on a row of one. Rows that go
// round the globe every `period` columns (period == nx: column 0 follows
// column nx - 1; period == nx - 1: the last column repeats the first; at
// least three) have no edge: every column is centred, across the seam too.
[[nodiscard]] std::vector<double> gradient_x(std::span<const double> field, std::size_t nx, std::size_t ny, double dx,
                                             std::size_t period = 0);
// ∂f/∂y along j, by the same rules.
[[nodiscard]] std::vector<double> gradient_y(std::span<const double> field, std::size_t nx, std::size_t ny, double dy);
// -(u ∂s/∂x + v ∂s/∂y), in scalar units per second with dx, dy in metres;
// ∂s/∂x across the seam of rows round the globe (gradient_x's `period_x`).
[[nodiscard]] std::vector<double> advection(std::span<const double> scalar, std::span<const double> u,
                                            std::span<const double> v, std::size_t nx, std::size_t ny, double dx,
                                            double dy, std::size_t period_x = 0);

}  // namespace kelvane_math::dynamics
