#pragma once
// A scalar field on a grid: one value per node, in node order. Values may be
// non-finite (missing data); cells with such a corner are not contoured.

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include "vorlant_contour/grid.hpp"

namespace vorlant_contour::field {

using error::ContourError;
using vorlant_base::Result;

class ScalarField2D {
public:
    // FieldValueCountMismatch unless the grid's nx·ny values are given.
    [[nodiscard]] static Result<ScalarField2D, ContourError> make(grid::ProjectedGrid grid, std::vector<double> values);

    [[nodiscard]] const grid::ProjectedGrid& grid() const noexcept { return grid_; }
    [[nodiscard]] const std::vector<double>& values() const noexcept { return values_; }

    // The four corner values in corner order; none outside the cells.
    [[nodiscard]] std::optional<std::array<double, 4>> cell_values(std::size_t i, std::size_t j) const noexcept;

private:
    ScalarField2D(grid::ProjectedGrid grid, std::vector<double> values)
        : grid_(std::move(grid)), values_(std::move(values)) {}
    grid::ProjectedGrid grid_;
    std::vector<double> values_;
};

}  // namespace vorlant_contour::field
