#pragma once
// Unit conversions shared by the map product families, so that every map
// converts the same way.

namespace vorlant_products::common {

// Knots per metre per second, as every wind, shear and barb on the maps of
// the direct, derived and windowed families is converted (1 kt = 1852 m per
// 3600 s gives 1.94384449...; the maps use this rounding).
inline constexpr double kKnotsPerMs = 1.9438445;

}  // namespace vorlant_products::common
