#pragma once
// Bounds that every count read from a message is checked against before it
// sizes an allocation.

#include <cstdint>

namespace tarnwell::grib2 {

// The most grid points a field may have (the largest global grids in use
// have a few tens of millions).
inline constexpr std::uint64_t kMaxGridPoints = 100'000'000;

}  // namespace tarnwell::grib2
