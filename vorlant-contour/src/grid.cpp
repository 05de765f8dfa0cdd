/*
 * Checks and stores the points and values of a row-major grid, where node (i, j) sits at j * nx +
 * i. A ProjectedGrid is made first and then moved into a ScalarField2D with one value per point.
 * cell_corners and cell_values walk a cell in the same order, so their entries pair up by
 * position.
 */
#include <cmath>
#include <cstdint>

#include "vorlant_contour/field.hpp"
#include "vorlant_contour/grid.hpp"

namespace vorlant_contour {

// Shoelace formula: the unit square sums to 2 and gives 1. Taking the absolute value makes the
// winding direction irrelevant.
double geometry::ring_area(std::span<const Point2> ring) noexcept {
    const std::size_t n = ring.size();
    if (n < 3) return 0.0;
    double sum = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        const Point2& a = ring[k];
        const Point2& b = ring[k + 1 == n ? 0 : k + 1];
        sum += a.x * b.y - b.x * a.y;
    }
    return 0.5 * std::abs(sum);
}

namespace grid {

Result<ProjectedGrid, ContourError> ProjectedGrid::make(std::size_t nx, std::size_t ny, std::vector<Point2> points) {
    using vorlant_base::fail;
    // Must run before the size check, which divides by nx.
    if (nx < 2 || ny < 2) return fail(ContourError::GridTooSmall{nx, ny});
    // nx·ny cannot wrap for a list that exists: compare by division.
    if (points.size() / nx != ny || points.size() % nx != 0) {
        // Seven points on a 3x2 grid end here: 7 / 3 is 2, but the remainder is 1. The product is
        // needed just for the message and saturates at SIZE_MAX.
        const std::size_t expected = nx <= SIZE_MAX / ny ? nx * ny : SIZE_MAX;
        return fail(ContourError::ProjectedPointCountMismatch{expected, points.size()});
    }
    for (std::size_t k = 0; k < points.size(); ++k) {
        if (!std::isfinite(points[k].x) || !std::isfinite(points[k].y)) {
            return fail(ContourError::NonFiniteProjectedPoint{k, points[k].x, points[k].y});
        }
    }
    return ProjectedGrid(nx, ny, std::move(points));
}

std::optional<std::array<Point2, 4>> ProjectedGrid::cell_corners(std::size_t i, std::size_t j) const noexcept {
    if (i + 1 >= nx_ || j + 1 >= ny_) return std::nullopt;
    const std::size_t k = j * nx_ + i;
    // Goes round the cell rather than row by row: with nx = 3, cell (1, 0) takes points 1, 2, 5,
    // 4.
    return std::array<Point2, 4>{points_[k], points_[k + 1], points_[k + 1 + nx_], points_[k + nx_]};
}

}  // namespace grid

namespace field {

Result<ScalarField2D, ContourError> ScalarField2D::make(grid::ProjectedGrid grid, std::vector<double> values) {
    const std::size_t expected = grid.nx() * grid.ny();
    // Only the count is checked, so NaN values pass and can mark missing nodes.
    if (values.size() != expected) {
        return vorlant_base::fail(ContourError::FieldValueCountMismatch{expected, values.size()});
    }
    return ScalarField2D(std::move(grid), std::move(values));
}

std::optional<std::array<double, 4>> ScalarField2D::cell_values(std::size_t i, std::size_t j) const noexcept {
    const std::size_t nx = grid_.nx();
    if (i + 1 >= nx || j + 1 >= grid_.ny()) return std::nullopt;
    const std::size_t k = j * nx + i;
    return std::array<double, 4>{values_[k], values_[k + 1], values_[k + 1 + nx], values_[k + nx]};
}

}  // namespace field

}  // namespace vorlant_contour
