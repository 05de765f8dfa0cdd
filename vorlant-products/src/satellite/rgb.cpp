// Per-pixel recipes. Reflectances arrive as factors (about 0..1) and
// brightness temperatures in kelvin.

#include <algorithm>
#include <cmath>

#include "vorlant_products/satellite/rgb.hpp"

namespace vorlant_products::satellite::rgb {
namespace {

constexpr Rgba kTransparent{0, 0, 0, 0};
constexpr double kGamma = 1.0 / 2.2;

double clamp01(double x) { return std::clamp(x, 0.0, 1.0); }
double pct(float c) { return static_cast<double>(c) * 100.0; }
double celsius(float c) { return static_cast<double>(c) - 273.15; }
bool ok(float c) { return std::isfinite(c); }
// A component whose inputs are not finite counts as 0.
double part(double x) { return std::isfinite(x) ? clamp01(x) : 0.0; }

std::uint8_t round_channel(double x) {
    return static_cast<std::uint8_t>(std::clamp(std::round(x), 0.0, 255.0));
}

Rgba opaque(double r, double g, double b) { return {unit_byte(r), unit_byte(g), unit_byte(b), 255}; }

struct Stop {
    float value;
    std::array<std::uint8_t, 3> rgb;
};
constexpr std::array<Stop, 10> kInfraredStops{{{188, {255, 255, 255}},
                                               {202, {218, 239, 254}},
                                               {216, {143, 204, 235}},
                                               {230, {83, 146, 202}},
                                               {244, {67, 91, 154}},
                                               {258, {87, 76, 122}},
                                               {272, {99, 95, 102}},
                                               {288, {72, 72, 72}},
                                               {306, {36, 36, 36}},
                                               {328, {4, 4, 4}}}};

}  // namespace

std::uint8_t recipe_value(const batch::GoesSatelliteProduct& product) {
    const auto style = product.rgb_style();
    return style ? static_cast<std::uint8_t>(*style) : kNoRecipe;
}

std::uint8_t unit_byte(double x) { return static_cast<std::uint8_t>(std::min(std::round(x * 255.0), 255.0)); }

Rgba sandwich_color(bool visible_valid, std::uint8_t grey, bool infrared_valid, double f) {
    if (!visible_valid || !infrared_valid) return kTransparent;
    using C = std::array<double, 3>;
    const double k = std::clamp(f, 0.0, 1.0);
    C from, to;
    double u;
    if (k < 0.33) {
        u = k / 0.33, from = {70, 78, 92}, to = {135, 105, 78};
    } else if (k < 0.66) {
        u = (k - 0.33) / 0.33, from = {135, 105, 78}, to = {220, 215, 184};
    } else {
        u = (k - 0.66) / 0.34, from = {220, 215, 184}, to = {235, 250, 255};
    }
    const double w = std::clamp(f * 0.65, 0.0, 0.65);
    Rgba out{0, 0, 0, 255};
    for (int i = 0; i < 3; ++i) {
        const double ramp = round_channel(from[i] + (to[i] - from[i]) * u);
        out[i] = round_channel(grey * (1.0 - w) + ramp * w);
    }
    return out;
}

Rgba native_infrared_color(float kelvin) {
    if (kelvin <= kInfraredStops.front().value) {
        const auto& c = kInfraredStops.front().rgb;
        return {c[0], c[1], c[2], 255};
    }
    for (std::size_t i = 1; i < kInfraredStops.size(); ++i) {
        const Stop& hi = kInfraredStops[i];
        if (!(kelvin <= hi.value)) continue;
        const Stop& lo = kInfraredStops[i - 1];
        const double t = clamp01((static_cast<double>(kelvin) - lo.value) / (static_cast<double>(hi.value) - lo.value));
        Rgba out{0, 0, 0, 255};
        for (int c = 0; c < 3; ++c) out[c] = round_channel(lo.rgb[c] + (static_cast<double>(hi.rgb[c]) - lo.rgb[c]) * t);
        return out;
    }
    const auto& c = kInfraredStops.back().rgb;
    return {c[0], c[1], c[2], 255};
}

Rgba native_color(const batch::GoesSatelliteProduct& product, std::uint8_t recipe, const ChannelSamples& s) {
    switch (recipe) {
        case 0: {  // GeoColor
            if (!ok(s[1]) || !ok(s[2]) || !ok(s[3])) return kTransparent;
            const double g = 0.45 * pct(s[1]) + 0.45 * pct(s[2]) + 0.1 * pct(s[3]);
            return opaque(std::pow(clamp01(pct(s[2]) / 100.0), kGamma), std::pow(clamp01(g / 100.0), kGamma),
                          std::pow(clamp01(pct(s[1]) / 100.0), kGamma));
        }
        case 1:  // FireTemperature
            if (!ok(s[7]) || !ok(s[6]) || !ok(s[5])) return kTransparent;
            return opaque(std::pow(clamp01(celsius(s[7]) / 60.0), 2.5), clamp01(pct(s[6]) / 100.0),
                          clamp01(pct(s[5]) / 75.0));
        case 2: {  // AirMass
            const float d8_10 = s[8] - s[10];
            const float d12_13 = s[12] - s[13];
            if (!ok(d8_10) || !ok(s[8]) || !ok(d12_13)) return kTransparent;
            return opaque(clamp01((d8_10 + 26.2) / 26.8), clamp01((d12_13 + 43.2) / (6.7 + 43.2)),
                          clamp01((-29.25 - celsius(s[8])) / (243.9 - 208.5)));
        }
        case 3: {  // Dust
            const float d14_11 = s[14] - s[11];
            const float d15_13 = s[15] - s[13];
            if (!ok(d14_11) || !ok(s[13]) || !ok(d15_13)) return kTransparent;
            return opaque(clamp01((d15_13 + 6.7) / 9.3), std::pow(clamp01((d14_11 + 0.5) / 20.5), 0.4),
                          clamp01((celsius(s[13]) + 11.95) / 27.5));
        }
        case 4:  // Sandwich
            return sandwich_color(ok(s[3]), unit_byte(clamp01(pct(s[3]) / 95.0)), ok(s[13]),
                                  clamp01((30.0 - celsius(s[13])) / 100.0));
        case 6: {  // DayNightCloudMicroCombo: day and night blended by the visible
            if (!ok(s[13])) return kTransparent;
            const double d = ok(s[2]) ? clamp01(pct(s[2]) / 18.0) : 0.0;
            const double r = clamp01((12.0 - celsius(s[13])) / 72.0);
            const double gd = part(pct(s[2]) / 80.0);
            const double gn = part((static_cast<double>(s[15] - s[13]) + 5.0) / 17.0);
            const double bd = part(pct(s[5]) / 65.0);
            const double bn = part((30.0 - celsius(s[7])) / 75.0);
            return opaque(r, d * gd + (1.0 - d) * gn, d * bd + (1.0 - d) * bn);
        }
        case kNoRecipe: {
            const std::uint8_t band = product.band_channel();
            if (band < 1 || band > 16) return kTransparent;
            const float v = s[band];
            if (!ok(v)) return kTransparent;
            if (band <= 6) {
                const std::uint8_t g = unit_byte(clamp01(v));
                return {g, g, g, 255};
            }
            return native_infrared_color(v);
        }
        default: return kTransparent;
    }
}

}  // namespace vorlant_products::satellite::rgb
