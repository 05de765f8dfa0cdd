#pragma once
// Unit conversions shared by the map product families, so that every map
// converts the same way.

namespace vorlant_products::common {

// Knots per metre per second, as every wind, shear and barb on the maps of
// the direct, derived and windowed families is converted (1 kt = 1852 m per
// 3600 s gives 1.94384449...; the maps use this rounding).
inline constexpr double kKnotsPerMs = 1.9438445;

// Millimetres of water (kg m-2) per inch.
inline constexpr double kMillimetresPerInch = 25.4;

// Inches of water from millimetres held as a map's field holds them (float),
// as every map of an amount of water (precipitation, precipitable water)
// converts them: divided in double precision, rounded once to float. One
// conversion of one float, so that two lanes drawing the same message draw
// the same values: the direct maps divided the float in float and the
// windowed ones the double they decoded in double, and an amount on a level
// of the scale fell on either side of it.
[[nodiscard]] inline float inches_from_millimetres(float mm) noexcept {
    return static_cast<float>(static_cast<double>(mm) / kMillimetresPerInch);
}

}  // namespace vorlant_products::common
