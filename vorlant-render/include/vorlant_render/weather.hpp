#pragma once
// The built-in colour vocabulary of weather maps: named palettes, the scale
// presets of the severe-weather and derived products, and the wind,
// temperature and dewpoint palettes. Every call builds fresh lists.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "vorlant_render/color.hpp"
#include "vorlant_render/scale.hpp"

namespace vorlant_render::weather {

using color::Rgba;
using request::DiscreteColorScale;
using request::ExtendMode;

// The palette kinds; the index is the kind's number in requests.
enum class WeatherPalette : std::uint8_t {
    Cape,
    ThreeCape,
    Ehi,
    Srh,
    Stp,
    LapseRate,
    Uh,
    CapeRatio,
    MlMetric,
    Reflectivity,
    Winds,
    Temperature,
    Dewpoint,
    Rh,
    RelVort,
    Diverging,
    SimIr,
    GeopotAnomaly,
    Precip,
    ShadedOverlay,
};

// The colours of a palette kind; a number beyond the last kind gets the
// helicity composite.
[[nodiscard]] std::vector<Rgba> weather_palette(WeatherPalette kind);

// The levels, extension and mask as given, with the palette's colours.
[[nodiscard]] DiscreteColorScale palette_scale(WeatherPalette kind, std::span<const double> levels,
                                               ExtendMode extend, std::optional<double> mask_below);

// Scales of the weather and severe-weather products.
class WeatherPreset {
public:
    enum Value : std::uint8_t { Cape, ThreeCape, Cin, Lcl, Lfc, El, Srh, Stp, Scp, Ehi, CapeRatio, Uh, LapseRate };
    static constexpr std::size_t kCount = 13;

    constexpr WeatherPreset(Value v) : v_(v) {}
    constexpr operator Value() const { return v_; }

    // Never masked; in units().
    [[nodiscard]] DiscreteColorScale scale() const;
    // "J/kg" (Cape, ThreeCape, Cin), "m" (Lcl, Lfc, El), "m^2/s^2" (Srh,
    // Uh), "degC/km" (LapseRate), else "dimensionless".
    [[nodiscard]] std::string_view units() const;

private:
    [[nodiscard]] DiscreteColorScale levels_and_colours() const;

    Value v_;
};

// Scales of derived products.
class DerivedScalePreset {
public:
    enum Value : std::uint8_t { LiftedIndex, TemperatureAdvection, BulkShear, ApparentTemperature };
    static constexpr std::size_t kCount = 4;

    constexpr DerivedScalePreset(Value v) : v_(v) {}
    constexpr operator Value() const { return v_; }

    // Never masked; in units().
    [[nodiscard]] DiscreteColorScale scale() const;
    // "degC" (LiftedIndex, ApparentTemperature), "degC/hr"
    // (TemperatureAdvection), "kt" (BulkShear).
    [[nodiscard]] std::string_view units() const;

private:
    [[nodiscard]] DiscreteColorScale levels_and_colours() const;

    Value v_;
};

// One arithmetic sequence: start, start + step, … by repeated addition while
// below stop − 1e-9 × step.
struct LevelRange {
    double start;
    double stop;
    double step;
};

// Two sequences joined; the second's first value is left out when it repeats
// the first's last (within 1e-9).
[[nodiscard]] std::vector<double> concat_ranges(const std::array<LevelRange, 2>& ranges);

// The 13 wind-speed stops interpolated to n colours.
[[nodiscard]] std::vector<Rgba> winds_palette_segments(std::size_t n);

// The 19 temperature stops (−60 °F to 120 °F every 10 °F) interpolated to n
// colours; with a range (lower, upper) in °F only the stops from the one at or
// below `lower` to the one at or below `upper`.
[[nodiscard]] std::vector<Rgba> temperature_palette_cropped_f(std::optional<std::pair<double, double>> range,
                                                              std::size_t n);

// The colour of a dewpoint in °F: linear within its band of the dewpoint
// table; below −80 the first band's lower colour, from 120 on (and for NaN)
// the last band's upper colour.
[[nodiscard]] Rgba dewpoint_threshold_color_f(double dewpoint_f);

// One dewpoint colour per neighbouring pair of °C levels, at the pair's
// midpoint.
[[nodiscard]] std::vector<Rgba> dewpoint_palette_celsius_for_levels(std::span<const double> levels_c);

}  // namespace vorlant_render::weather
