#pragma once
// floor and round (halves away from zero) with the results of std::floor and
// std::round, computed by plain conversions. The baseline x86-64 target has
// no rounding instruction, so the library calls cost a function call each in
// loops that run for every pixel of a map.

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace vorlant_render::exact {

// Values of this size and larger are whole numbers already.
inline constexpr double kWhole = 4503599627370496.0;  // 2^52

// floor() of a value first held to ±2^40, far beyond any raster.
inline std::int64_t floor_i64(double v) {
    v = std::clamp(v, -1099511627776.0, 1099511627776.0);
    const auto t = static_cast<std::int64_t>(v);
    return t - (static_cast<double>(t) > v);
}

// std::round(v), bit for bit: below 2^52 the fraction v − trunc(v) is exact,
// and the sign is copied so that −0.3 gives −0.0 as the library does.
inline double round_half_away(double v) {
    if (!(std::abs(v) < kWhole)) return v;  // NaN, infinities and whole values
    const double t = static_cast<double>(static_cast<std::int64_t>(v));
    const double f = v - t;
    const double r = f >= 0.5 ? t + 1.0 : f <= -0.5 ? t - 1.0 : t;
    return std::copysign(r, v);
}

// std::floor(v), bit for bit.
inline double floor_exact(double v) {
    if (!(std::abs(v) < kWhole)) return v;
    const double t = static_cast<double>(static_cast<std::int64_t>(v));
    return std::copysign(t > v ? t - 1.0 : t, v);
}

// std::ceil(v), bit for bit.
inline double ceil_exact(double v) {
    if (!(std::abs(v) < kWhole)) return v;
    const double t = static_cast<double>(static_cast<std::int64_t>(v));
    return std::copysign(t < v ? t + 1.0 : t, v);
}

// round(t · src + (1 − t) · under) with t = a / 255, as the double
// expression rounds it, for a, src, under in [0, 255]. The exact value is
// N / 255 with N = a · src + (255 − a) · under; 255 is odd, so it lies at
// least 1/510 from any half, far beyond the double's error of a few units in
// the last place: rounding it in integers gives the same whole number.
inline std::uint8_t mix_channel(std::uint32_t a, std::uint32_t src, std::uint32_t under) {
    const std::uint32_t n = a * src + (255 - a) * under;
    return static_cast<std::uint8_t>((2 * n + 255) / 510);
}

}  // namespace vorlant_render::exact
