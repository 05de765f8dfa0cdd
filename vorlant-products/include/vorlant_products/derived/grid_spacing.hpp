#pragma once
// The mean spacing of a model grid along its rows (dx) and its columns (dy),
// in metres, from the coordinates of its points: great-circle distances on a
// sphere of radius 6371000 m between neighbouring points.

#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vorlant_base/result.hpp"
#include "vorlant_calc/error.hpp"
#include "vorlant_products/plans/records.hpp"

namespace vorlant_products::derived {

inline constexpr double kEarthRadiusM = 6371000.0;

// Haversine distance (m) between two points given in degrees.
[[nodiscard]] double haversine_distance_m(double lat1_deg, double lon1_deg, double lat2_deg, double lon2_deg);

// (dx, dy): the means of every distance between row neighbours and between
// column neighbours that is finite and at least 1 mm (closer points, such as
// those of a pole row, coincide). LengthMismatch "grid_spacing"
// (expected 4, actual nx * ny) for fewer than two rows or columns, (expected
// 2, actual 0) when a direction has no distance to count.
[[nodiscard]] vorlant_base::Result<std::pair<double, double>, vorlant_calc::error::CalcError> estimate_grid_spacing_m(
    const gridded::SurfaceFields& surface);

// The mean distance between row neighbours of every row (the dx of each row
// alone), absent for a row without a distance to count (a pole row).
[[nodiscard]] std::vector<std::optional<double>> row_spacings_m(std::span<const double> lat_deg,
                                                                std::span<const double> lon_deg, std::size_t nx,
                                                                std::size_t ny);

}  // namespace vorlant_products::derived
