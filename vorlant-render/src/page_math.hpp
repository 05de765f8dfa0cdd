#pragma once
// Saturating u32 arithmetic and clock readings shared by the page layout,
// the chrome and the image pass.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>

namespace vorlant_render::render::page {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

constexpr std::uint32_t sat_add(std::uint32_t a, std::uint32_t b) { return a > kU32Max - b ? kU32Max : a + b; }
constexpr std::uint32_t sat_sub(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : 0; }
constexpr std::uint32_t sat_mul(std::uint32_t a, std::uint32_t b) {
    const std::uint64_t p = std::uint64_t{a} * b;
    return p > kU32Max ? kU32Max : static_cast<std::uint32_t>(p);
}
constexpr std::int32_t sat_mul(std::int32_t a, std::uint32_t b) {
    const std::int64_t p = std::int64_t{a} * std::int64_t{b};
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(p, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

// A float to u32, rounded half away from zero; NaN and negatives give 0, and
// values past the range the largest u32.
inline std::uint32_t round_u32(double v) {
    if (!(v > 0)) return 0;
    const double r = std::round(v);
    return r >= 4294967295.0 ? kU32Max : static_cast<std::uint32_t>(r);
}

// The same toward zero.
inline std::uint32_t trunc_u32(double v) {
    if (!(v > 0)) return 0;
    return v >= 4294967295.0 ? kU32Max : static_cast<std::uint32_t>(v);
}

// A 64-bit signed value clamped into i32.
constexpr std::int32_t clamp_i32(std::int64_t v) {
    return static_cast<std::int32_t>(
        std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// Whole milliseconds between two readings; 0 when the clock went backwards.
inline std::uint64_t elapsed_ms(Clock::time_point start, Clock::time_point end = Clock::now()) {
    if (end < start) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count());
}

}  // namespace vorlant_render::render::page
