#pragma once
// Longitudes taken to within a turn, shared by the lanes that do it per grid
// point or per scan pixel.

#include <cmath>

namespace vorlant_products::common {

// std::fmod(x, 360.0), exactly, spared the call for the values a grid or a
// navigation gives: within one turn fmod returns x itself (the sign of a
// zero kept), and within two it subtracts one turn, which is exact there
// (Sterbenz).
inline double turn_remainder(double x) noexcept {
    if (x > -360.0 && x < 360.0) return x;
    if (x >= 360.0 && x < 720.0) return x - 360.0;
    return std::fmod(x, 360.0);
}

}  // namespace vorlant_products::common
