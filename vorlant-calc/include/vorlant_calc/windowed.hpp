#pragma once
// Reductions over the hourly grids of a forecast window, point by point.

#include <span>
#include <vector>

#include "vorlant_base/result.hpp"
#include "vorlant_calc/error.hpp"
#include "vorlant_calc/inputs.hpp"

namespace vorlant_calc::windowed {

using error::CalcError;
using vorlant_base::Result;

// The largest value of each point over the grids (in any order), NaN values
// ignored; a point that is NaN in every grid stays NaN. At least one grid,
// each of nx*ny values ("window_field").
[[nodiscard]] Result<std::vector<double>, CalcError> max_window_fields(std::size_t nx, std::size_t ny,
                                                                       std::span<const Values> fields);

// The smallest value of each point over the grids, as the largest.
[[nodiscard]] Result<std::vector<double>, CalcError> min_window_fields(std::size_t nx, std::size_t ny,
                                                                       std::span<const Values> fields);

// The sum of each point over the grids; a NaN anywhere makes the point NaN.
[[nodiscard]] Result<std::vector<double>, CalcError> sum_window_fields(std::size_t nx, std::size_t ny,
                                                                       std::span<const Values> fields);

}  // namespace vorlant_calc::windowed
