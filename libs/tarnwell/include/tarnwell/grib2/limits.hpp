#pragma once
// Bounds that every count read from a message is checked against before it
// sizes an allocation or a loop.

#include <cstdint>

namespace tarnwell::grib2 {

// The most grid points the format's own counts are taken at their word for
// (the largest global grids in use have a few tens of millions).
inline constexpr std::uint64_t kMaxGridPoints = 100'000'000;

// The most grid points a message is decoded for. The largest grid a model of
// the catalogue has is RRFS's 3 km North America grid, 4881 x 2961 = 14.5
// million points (the others are far smaller: NBM and RTMA/URMA 2345 x 1597
// = 3.7 million, HIRESW 2145 x 1377, HRRR 1799 x 1059, the global 0.25 degree
// grids 1440 x 721; a global 0.1 degree grid, 3600 x 1801 = 6.5 million, and
// a 0.05 degree one, 7200 x 3601 = 25.9 million, would fit too). Twice the
// largest, rounded up, leaves room for a finer model while a message of a
// few hundred bytes can no longer claim gigabytes: 30 million points are
// 240 MB of values.
inline constexpr std::uint64_t kMaxDecodedGridPoints = 30'000'000;

}  // namespace tarnwell::grib2
