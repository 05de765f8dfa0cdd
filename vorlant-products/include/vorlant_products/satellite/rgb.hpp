#pragma once
// Pixel colouring of ABI products: the RGB recipes, the Sandwich blend, the
// single-band colouring of the native fixed-grid frames.

#include <array>
#include <cstdint>
#include <limits>

#include "vorlant_products/satellite/product.hpp"

namespace vorlant_products::satellite::rgb {

using Rgba = std::array<std::uint8_t, 4>;

// The recipe value of a product for the per-pixel colouring: its RGB
// recipe, or 8 for a band product.
inline constexpr std::uint8_t kNoRecipe = 8;
[[nodiscard]] std::uint8_t recipe_value(const batch::GoesSatelliteProduct& product);

// x * 255 rounded half away from zero, at most 255 (x already >= 0).
[[nodiscard]] std::uint8_t unit_byte(double x);

// Transparent unless both inputs are valid; else the grey blended with a
// cold-cloud ramp in proportion to the infrared fraction f.
[[nodiscard]] Rgba sandwich_color(bool visible_valid, std::uint8_t grey, bool infrared_valid, double f);

// The continuous infrared ramp of the native frames (brightness temperature
// in kelvin; the caller has checked it is finite).
[[nodiscard]] Rgba native_infrared_color(float kelvin);

// The samples of one pixel by channel number (index 0 unused); NaN where a
// channel has no value.
struct ChannelSamples {
    std::array<float, 17> c{};
    ChannelSamples() { c.fill(std::numeric_limits<float>::quiet_NaN()); }
    [[nodiscard]] float operator[](std::size_t channel) const { return c[channel]; }
};

// The colour of one pixel of a product from its channel samples.
[[nodiscard]] Rgba native_color(const batch::GoesSatelliteProduct& product, std::uint8_t recipe,
                                const ChannelSamples& samples);

}  // namespace vorlant_products::satellite::rgb
