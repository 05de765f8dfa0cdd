#pragma once
// Longitudes taken to within a turn, for every component that does it: per
// grid point, per scan pixel, per flash or once per map. Inline, as the
// per-point callers run them millions of times an hour.
//
// Two ways of reaching (-180, 180] live here and are not interchangeable:
// normalize_longitude takes the remainder of the longitude itself and is
// exact; half_turn_longitude adds half a turn first, so the sum rounds and a
// value already inside the range may come back changed in its last bits. The
// maps and tables drawn through each are kept as they are by keeping both.

#include <cmath>

namespace vorlant_base {

// std::fmod(x, 360.0), exactly, spared the call for the values a grid or a
// navigation gives: within one turn fmod returns x itself (the sign of a
// zero kept), and within two it subtracts one turn, which is exact there
// (Sterbenz).
inline double turn_remainder(double x) noexcept {
    if (x > -360.0 && x < 360.0) return x;
    if (x >= 360.0 && x < 720.0) return x - 360.0;
    return std::fmod(x, 360.0);
}

// (-180, 180], exactly: the remainder, then one turn off where it lies
// outside, which is exact for a remainder (Sterbenz). NaN for a non-finite
// longitude.
inline double normalize_longitude(double lon) noexcept {
    if (lon > -180.0 && lon <= 180.0) return lon;
    double r = turn_remainder(lon);
    if (r > 180.0) r -= 360.0;
    else if (r <= -180.0) r += 360.0;
    return r;
}

// (-180, 180] through the remainder of lon + 180 (see above), -180 itself
// taken to 180.
inline double half_turn_longitude(double lon) noexcept {
    double m = turn_remainder(lon + 180.0);
    if (m < 0.0) m += 360.0;
    const double out = m - 180.0;
    return out == -180.0 ? 180.0 : out;
}

// [0, 360): a negative remainder a turn up, and 360 itself, which a tiny
// negative one reaches by rounding, taken to 0.
inline double longitude_0_360(double lon) noexcept {
    double m = turn_remainder(lon);
    if (m < 0.0) m += 360.0;
    return m >= 360.0 ? 0.0 : m;
}

// [-180, 180), through the remainder of lon + 180 where lon lies outside;
// NaN and infinities are returned as they are. A longitude less than one
// rounding below -180 (-180.00000000000003) comes back as 180: its sum with
// half a turn is a tiny negative number, and that plus a turn rounds to 360.
inline double longitude_from_west(double lon) noexcept {
    if (!std::isfinite(lon) || (lon >= -180.0 && lon < 180.0)) return lon;
    const double m = turn_remainder(lon + 180.0);
    return (m < 0.0 ? m + 360.0 : m) - 180.0;
}

}  // namespace vorlant_base
