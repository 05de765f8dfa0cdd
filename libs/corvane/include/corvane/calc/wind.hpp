#pragma once
// Storm motion of a single column.

#include <span>

namespace corvane::calc::wind {

struct WindVector {
    double u_ms, v_ms;
};

struct BunkersStormMotion {
    WindVector right_mover;
    WindVector left_mover;
    WindVector mean_wind;
};

// The Bunkers motions of a column from the ground up (pressure hPa, wind
// m/s, height m): the pressure-weighted mean wind of the lowest 6 km, and the
// right and left movers 7.5 m/s to either side of it across the shear
// between the 0-500 m and 5.5-6 km mean winds. Heights count from the
// column's first level; a column without levels gives NaN.
[[nodiscard]] BunkersStormMotion bunkers_storm_motion(std::span<const double> pressure_hpa,
                                                      std::span<const double> u_ms, std::span<const double> v_ms,
                                                      std::span<const double> height_m);

}  // namespace corvane::calc::wind
