#pragma once
// Pixel colouring of ABI products: the RGB recipes, the Sandwich blend, the
// single-band colouring of the native fixed-grid frames.

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorlant_products/satellite/netcdf.hpp"

#include "vorlant_products/satellite/product.hpp"

namespace vorlant_products::satellite::rgb {

using Rgba = std::array<std::uint8_t, 4>;

// The recipe value of a product for the per-pixel colouring: its RGB
// recipe, or 8 for a band product.
inline constexpr std::uint8_t kNoRecipe = 8;
[[nodiscard]] std::uint8_t recipe_value(const batch::GoesSatelliteProduct& product);

// x * 255 rounded half away from zero, at most 255 (x already >= 0).
[[nodiscard]] std::uint8_t unit_byte(double x);

// Transparent unless both are present; else the grey base blended with a
// cold-cloud ramp in proportion to the cold fraction.
[[nodiscard]] Rgba sandwich_color(std::optional<std::uint8_t> base, std::optional<double> cold);

// Slug, title, channels (in order) and the reference channel whose grid,
// navigation and time the composite takes.
[[nodiscard]] std::string_view product_slug(GoesAbiRgbCompositeStyle style);
[[nodiscard]] std::string_view title(GoesAbiRgbCompositeStyle style);
[[nodiscard]] std::span<const std::uint8_t> channels(GoesAbiRgbCompositeStyle style);
[[nodiscard]] std::uint8_t reference_channel(GoesAbiRgbCompositeStyle style);

// Central longitude of a west..east box (0 for spans of 359 degrees or
// more, and for a box whose two sides name the same meridian).
[[nodiscard]] double bounds_center_lon(double west, double east);

// Where one target coordinate falls on a source axis (ascending or
// descending): between lo and hi at frac.
struct AxisSample {
    bool valid = false;
    std::size_t lo = 0;
    std::size_t hi = 0;
    float frac = 0.0f;
    friend bool operator==(const AxisSample&, const AxisSample&) = default;
};
[[nodiscard]] std::vector<AxisSample> build_axis_resample(std::span<const double> axis,
                                                          std::span<const double> targets);

// A channel's values on the reference grid: unchanged when its axes match
// the reference's within 1e-12, else bilinear (first finite corner when a
// corner is missing), NaN outside its axes.
[[nodiscard]] std::vector<float> align_to_reference(std::span<const double> ref_x, std::span<const double> ref_y,
                                                    std::span<const double> x, std::span<const double> y,
                                                    std::span<const float> values);

// The same, one reference grid point at a time: a channel read on the
// reference grid where it is asked, without a reference-sized copy.
class ChannelOnReference {
public:
    ChannelOnReference(std::span<const double> ref_x, std::span<const double> ref_y, std::span<const double> x,
                       std::span<const double> y, std::vector<float> values);
    // align_to_reference's value at reference (row, column).
    [[nodiscard]] float at(std::size_t row, std::size_t column) const noexcept;
    // Whether the channel's axes are the reference's (its values are read
    // as they are).
    [[nodiscard]] bool on_reference_grid() const noexcept { return same_; }

private:
    std::vector<float> values_;
    bool same_ = false;
    std::size_t nx_ = 0;      // columns of the channel's own grid
    std::size_t ref_nx_ = 0;  // columns of the reference grid
    std::vector<AxisSample> xs_, ys_;
};

// Every pixel of the reference grid coloured by the style from the channel
// arrays; "missing C{:02} value at index {}" when a needed channel lacks it.
[[nodiscard]] netcdf::SatResult<std::vector<Rgba>> compose_rgb_pixels(
    GoesAbiRgbCompositeStyle style, const std::map<std::uint8_t, std::vector<float>>& channels, std::size_t pixels);

// One pixel of compose_rgb_pixels from its channels' values (by channel
// number; only the style's channels are read).
[[nodiscard]] Rgba compose_rgb_pixel(GoesAbiRgbCompositeStyle style, const std::array<float, 17>& c);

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
