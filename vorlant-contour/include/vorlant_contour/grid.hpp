#pragma once
// The grids the engine contours: nodes anywhere in the plane, so every cell is
// an arbitrary quadrilateral. The system only builds projected grids (a list
// of node positions); the engine therefore knows no other grid kind.
//
// Cell (i, j), 0 ≤ i < nx − 1, 0 ≤ j < ny − 1, has corner 0 = node (i, j),
// corner 1 = (i + 1, j), corner 2 = (i + 1, j + 1), corner 3 = (i, j + 1);
// node (i, j) is stored at index i + j·nx.

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include "vorlant_base/result.hpp"
#include "vorlant_contour/error.hpp"
#include "vorlant_contour/geometry.hpp"

namespace vorlant_contour::grid {

using error::ContourError;
using geometry::Point2;
using vorlant_base::Result;

class ProjectedGrid {
public:
    // GridTooSmall below 2 × 2, ProjectedPointCountMismatch unless nx·ny
    // points are given, then NonFiniteProjectedPoint for the first point with
    // a non-finite coordinate.
    [[nodiscard]] static Result<ProjectedGrid, ContourError> make(std::size_t nx, std::size_t ny,
                                                                  std::vector<Point2> points);

    [[nodiscard]] std::size_t nx() const noexcept { return nx_; }
    [[nodiscard]] std::size_t ny() const noexcept { return ny_; }
    [[nodiscard]] const std::vector<Point2>& points() const noexcept { return points_; }

    // The four corners in corner order; none when i + 1 ≥ nx or j + 1 ≥ ny.
    [[nodiscard]] std::optional<std::array<Point2, 4>> cell_corners(std::size_t i, std::size_t j) const noexcept;

private:
    ProjectedGrid(std::size_t nx, std::size_t ny, std::vector<Point2> points)
        : points_(std::move(points)), nx_(nx), ny_(ny) {}
    std::vector<Point2> points_;
    std::size_t nx_ = 0;
    std::size_t ny_ = 0;
};

// The grid abstraction of the engine is realised by the projected grid.
using Grid2D = ProjectedGrid;

}  // namespace vorlant_contour::grid
