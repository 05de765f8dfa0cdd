// Per-pixel recipes. Reflectances arrive as factors (about 0..1) and
// brightness temperatures in kelvin.

#include <algorithm>
#include <cmath>
#include <string>

#include "vorlant_base/longitude.hpp"
#include "vorlant_products/satellite/rgb.hpp"

namespace vorlant_products::satellite::rgb {
namespace {

// The result for a pixel whose required inputs are not usable, so whatever lies beneath the image
// shows through.
constexpr Rgba kTransparent{0, 0, 0, 0};
// An exponent below 1 lifts dark tones: a reflectance of 0.18 becomes about 0.46, or byte 117.
constexpr double kGamma = 1.0 / 2.2;

double clamp01(double x) { return std::clamp(x, 0.0, 1.0); }
double pct(float c) { return static_cast<double>(c) * 100.0; }
double celsius(float c) { return static_cast<double>(c) - 273.15; }
bool ok(float c) { return std::isfinite(c); }
// A component whose inputs are not finite counts as 0.
double part(double x) { return std::isfinite(x) ? clamp01(x) : 0.0; }

// Clamping comes before the cast because converting an out-of-range double to a byte is undefined.
std::uint8_t round_channel(double x) {
    return static_cast<std::uint8_t>(std::clamp(std::round(x), 0.0, 255.0));
}

// Components must already lie in 0..1, since unit_byte limits only the upper end.
Rgba opaque(double r, double g, double b) { return {unit_byte(r), unit_byte(g), unit_byte(b), 255}; }

// One point of a colour ramp: a temperature in kelvin and the colour reached exactly there.
struct Stop {
    float value;
    std::array<std::uint8_t, 3> rgb;
};
// Temperatures must rise strictly: native_infrared_color takes the first stop at or above its
// input and divides by the gap to the stop before. Cold ends white and warm ends almost black.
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

// Flattens the optional style into one byte for native_color, whose case labels are these
// enumerator values. Renumbering the styles would silently select other recipes there.
std::uint8_t recipe_value(const batch::GoesSatelliteProduct& product) {
    const auto style = product.rgb_style();
    return style ? static_cast<std::uint8_t>(*style) : kNoRecipe;
}

// Only the top is capped, so the caller must pass a finite value that is not negative. 0.5 gives
// 127.5, which rounds up to 128.
std::uint8_t unit_byte(double x) { return static_cast<std::uint8_t>(std::min(std::round(x * 255.0), 255.0)); }

// Tints a grey base with a three-part colour ramp driven by cold, and the tint grows stronger as
// cold rises. With base 200 and cold 0.5 the ramp gives (179, 162, 133) at weight 0.325, so the
// pixel is (193, 188, 178). If either input is absent the pixel is transparent.
Rgba sandwich_color(std::optional<std::uint8_t> base, std::optional<double> cold) {
    if (!base || !cold) return kTransparent;
    using C = std::array<double, 3>;
    const double q = std::clamp(*cold, 0.0, 1.0);
    C from, to;
    double t;
    // Neighbouring segments share their end colours, so there is no jump at 0.33 or 0.66. The last
    // one is 0.34 wide so that t reaches exactly 1 at q = 1.
    if (q < 0.33) {
        t = q / 0.33, from = {70, 78, 92}, to = {135, 105, 78};
    } else if (q < 0.66) {
        t = (q - 0.33) / 0.33, from = {135, 105, 78}, to = {220, 215, 184};
    } else {
        t = (q - 0.66) / 0.34, from = {220, 215, 184}, to = {235, 250, 255};
    }
    // The weight stops at 0.65, so at least 35% of the base brightness remains and cloud texture
    // stays visible under the coldest colours.
    const double wt = std::clamp(0.65 * *cold, 0.0, 0.65);
    Rgba out{0, 0, 0, 255};
    for (int i = 0; i < 3; ++i) {
        // The ramp is rounded to a whole byte before blending; skipping this would shift some
        // results by one step.
        const double ramp = round_channel(from[i] * (1.0 - t) + to[i] * t);
        out[i] = round_channel((1.0 - wt) * *base + wt * ramp);
    }
    return out;
}

namespace {
using Style = GoesAbiRgbCompositeStyle;
// The channel array has a fixed size, and n tells how many leading entries count; the rest are
// zero filler.
struct StyleRow {
    std::string_view slug;
    std::string_view title;
    std::array<std::uint8_t, 5> channels;
    std::size_t n;
    std::uint8_t reference;
};
// Rows are indexed by the style's numeric value, so their order must follow the enumerators. The
// last number in a row is the reference channel and has to appear in that row's list, because
// render_product looks it up among the channel paths.
constexpr std::array<StyleRow, 8> kStyles{{
    {"goes_geocolor", "GeoColor", {1, 2, 3}, 3, 2},
    {"goes_fire_temperature_rgb", "Fire Temperature", {5, 6, 7}, 3, 7},
    {"goes_airmass_rgb", "AirMass RGB", {8, 10, 12, 13}, 4, 8},
    {"goes_dust_rgb", "Dust RGB", {11, 13, 14, 15}, 4, 13},
    {"goes_sandwich_rgb", "Sandwich RGB", {3, 13}, 2, 13},
    {"goes_day_cloud_phase_rgb", "GOES Day Cloud Phase RGB", {2, 5, 13}, 3, 13},
    {"goes_day_night_cloud_micro_combo_rgb", "Day Night Cloud Micro Combo RGB", {2, 5, 7, 13, 15}, 5, 13},
    {"goes_natural_color_rgb", "GeoColor", {1, 2, 3}, 3, 2},
}};
// The index is not range checked, so a style cast from an arbitrary number would read past the
// table.
const StyleRow& row(Style s) { return kStyles[static_cast<std::size_t>(s)]; }

// s(v, lo, hi): the stretch of v from lo..hi onto 0..1 (inverted for lo > hi).
double stretch(double v, double lo, double hi) { return clamp01((v - lo) / (hi - lo)); }
}  // namespace

std::string_view product_slug(Style style) { return row(style).slug; }
std::string_view title(Style style) { return row(style).title; }
// Cut to n entries so the zero filler is never taken for a channel. The span points into the
// constant table and stays valid for the life of the program.
std::span<const std::uint8_t> channels(Style style) { return {row(style).channels.data(), row(style).n}; }
std::uint8_t reference_channel(Style style) { return row(style).reference; }

// Measures eastward from west to east, so boxes across the date line work: 170 to -160 becomes 170
// to 200, a span of 30, with its centre at 185, which is returned as -175. Equal edges return that
// meridian.
double bounds_center_lon(double west, double east) {
    const double a = vorlant_base::longitude_0_360(west), b = vorlant_base::longitude_0_360(east);
    const double span = (b >= a ? b : b + 360.0) - a;
    // -180 and 180 (or 0 and 360) name one meridian from both sides: the
    // whole circle, as the flash filter reads it.
    if (span >= 359.0 || (west != east && span == 0.0)) return 0.0;
    return vorlant_base::half_turn_longitude(a + span / 2.0);
}

// For each target, finds the two source cells around it and how far it lies between them. The axis
// must be sorted but may run either way, as north-to-south rows do. With axis 0, 10, 20 and target
// 13 the result is lo 1, hi 2 and frac 0.3.
std::vector<AxisSample> build_axis_resample(std::span<const double> a, std::span<const double> targets) {
    std::vector<AxisSample> out;
    out.reserve(targets.size());
    const std::size_t n = a.size();
    for (const double t : targets) {
        AxisSample s;
        if (n == 1) {
            // With a single cell there is nothing to interpolate, so only a target that
            // practically equals it is valid.
            s.valid = std::isfinite(t) && std::fabs(t - a[0]) <= 1e-10;
        } else if (n >= 2 && std::isfinite(t)) {
            const bool ascending = a[n - 1] >= a[0];
            // Targets beyond either end stay invalid; nothing is extrapolated.
            if (ascending ? !(t < a[0] || t > a[n - 1]) : !(t > a[0] || t < a[n - 1])) {
                std::size_t lo = 0, hi = n - 1;
                // The target stays between a[lo] and a[hi] throughout, and the search stops when
                // the two are neighbours.
                while (hi - lo > 1) {
                    const std::size_t mid = (lo + hi) / 2;
                    if (ascending ? t >= a[mid] : t <= a[mid]) {
                        lo = mid;
                    } else {
                        hi = mid;
                    }
                }
                s.valid = true;
                s.lo = lo;
                s.hi = hi;
                const double span = a[hi] - a[lo];
                // Two neighbours with the same coordinate would divide by zero, so the lower one
                // is taken whole.
                s.frac = std::fabs(span) <= 1e-15 ? 0.0f : static_cast<float>(clamp01((t - a[lo]) / span));
            }
        }
        // Invalid samples are pushed too, which keeps the output index equal to the target index.
        out.push_back(s);
    }
    return out;
}

// Takes over the channel's values, stored row by row with x.size() columns, and decides once
// whether the grids coincide. The resampling tables are built only when they do not, and at()
// chooses its path by the same flag.
ChannelOnReference::ChannelOnReference(std::span<const double> ref_x, std::span<const double> ref_y,
                                       std::span<const double> x, std::span<const double> y, std::vector<float> values)
    : values_(std::move(values)), nx_(x.size()), ref_nx_(ref_x.size()) {
    auto same = [](std::span<const double> p, std::span<const double> q) {
        if (p.size() != q.size()) return false;
        for (std::size_t i = 0; i < p.size(); ++i) {
            // Written as a negated comparison so that a NaN coordinate counts as a difference.
            if (!(std::fabs(p[i] - q[i]) <= 1e-12)) return false;
        }
        return true;
    };
    // Both axes have to match. If only one differs, both get tables, because at() needs a row and
    // a column sample together.
    same_ = same(x, ref_x) && same(y, ref_y);
    if (!same_) {
        xs_ = build_axis_resample(x, ref_x);
        ys_ = build_axis_resample(y, ref_y);
    }
}

// Row r and column c refer to the reference grid. On a shared grid this is a direct read,
// otherwise a bilinear blend: corners 0.2, 0.4, 0.6, 0.8 with fx 0.25 and fy 0.5 give 0.25 above,
// 0.65 below and 0.45 in all. Positions outside the channel give NaN.
float ChannelOnReference::at(std::size_t r, std::size_t c) const noexcept {
    constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
    if (same_) {
        const std::size_t i = r * ref_nx_ + c;
        return i < values_.size() ? values_[i] : kNan;
    }
    if (r >= ys_.size() || c >= xs_.size() || !ys_[r].valid || !xs_[c].valid) return kNan;
    auto value = [&](std::size_t row, std::size_t column) {
        const std::size_t i = row * nx_ + column;
        // A value list shorter than the grid yields NaN here and not a read past its end.
        return i < values_.size() ? values_[i] : kNan;
    };
    const float z00 = value(ys_[r].lo, xs_[c].lo), z01 = value(ys_[r].lo, xs_[c].hi);
    const float z10 = value(ys_[r].hi, xs_[c].lo), z11 = value(ys_[r].hi, xs_[c].hi);
    if (std::isfinite(z00) && std::isfinite(z01) && std::isfinite(z10) && std::isfinite(z11)) {
        const float fx = xs_[c].frac, fy = ys_[r].frac;
        return (1.0f - fy) * ((1.0f - fx) * z00 + fx * z01) + fy * ((1.0f - fx) * z10 + fx * z11);
    }
    // With a gap among the corners the first finite one is used unblended, which keeps data along
    // the edges of gaps. If none is finite, z11 passes the missing value on.
    return std::isfinite(z00)   ? z00
           : std::isfinite(z01) ? z01
           : std::isfinite(z10) ? z10
                                : z11;
}

// Whole-grid form of ChannelOnReference. On a shared grid the values are copied unchanged, at
// whatever length they came; otherwise the output has one value per reference cell, row by row.
std::vector<float> align_to_reference(std::span<const double> ref_x, std::span<const double> ref_y,
                                      std::span<const double> x, std::span<const double> y,
                                      std::span<const float> values) {
    const ChannelOnReference channel(ref_x, ref_y, x, y, std::vector<float>(values.begin(), values.end()));
    if (channel.on_reference_grid()) return {values.begin(), values.end()};
    std::vector<float> out(ref_x.size() * ref_y.size());
    for (std::size_t r = 0; r < ref_y.size(); ++r) {
        for (std::size_t c = 0; c < ref_x.size(); ++c) out[r * ref_x.size() + c] = channel.at(r, c);
    }
    return out;
}

// The array is indexed by channel number, which is why it has 17 slots with slot 0 unused. P gives
// percent and T gives Celsius. Most recipes leave the pixel transparent unless all their inputs
// are finite; the day and night mix is more lenient.
Rgba compose_rgb_pixel(Style style, const std::array<float, 17>& c) {
    auto P = [&](int n) { return static_cast<double>(c[n]) * 100.0; };
    auto T = [&](int n) { return static_cast<double>(c[n]) - 273.15; };
    auto fin = [](double v) { return std::isfinite(v); };
    Rgba px = kTransparent;
    switch (style) {
        case Style::GeoColor:
        case Style::NaturalColor: {
            // ABI has no green band, so green is mixed from channels 2, 3 and 1. With 30%, 50% and
            // 20% this gives 13.5 + 5 + 9 = 27.5%.
            const double g = 0.45 * P(2) + 0.1 * P(3) + 0.45 * P(1);
            if (fin(P(1)) && fin(P(2)) && fin(P(3)) && fin(g)) {
                px = opaque(std::pow(clamp01(P(2) / 100.0), kGamma), std::pow(clamp01(g / 100.0), kGamma),
                            std::pow(clamp01(P(1) / 100.0), kGamma));
            }
            break;
        }
        case Style::FireTemperature:
            if (fin(T(7)) && fin(P(6)) && fin(P(5))) {
                // The power of 2.5 holds back moderate warmth: 30 C stretches to 0.5 but gives red
                // 0.18, byte 45, so only hot pixels turn strongly red.
                px = opaque(std::pow(stretch(T(7), 0, 60), 2.5), stretch(P(6), 0, 100), stretch(P(5), 0, 75));
            }
            break;
        case Style::AirMass: {
            // Both values of a difference are in kelvin, so no Celsius offset is needed. A finite
            // difference also proves that both inputs were finite.
            const double d1 = c[8] - c[10], d2 = c[12] - c[13];
            if (fin(d1) && fin(d2) && fin(T(8))) {
                // The last stretch is inverted: -29.25 C gives 0 and -64.65 C gives 1, so colder
                // means more blue.
                px = opaque(stretch(d1, -26.2, 0.6), stretch(d2, -43.2, 6.7), stretch(T(8), -29.25, -64.65));
            }
            break;
        }
        case Style::Dust: {
            const double d1 = c[15] - c[13], d2 = c[14] - c[11];
            if (fin(d1) && fin(d2) && fin(T(13))) {
                // The exponent 0.4 raises small differences: a stretched 0.25 becomes about 0.57.
                px = opaque(stretch(d1, -6.7, 2.6), std::pow(stretch(d2, -0.5, 20), 0.4),
                            stretch(T(13), -11.95, 15.55));
            }
            break;
        }
        case Style::Sandwich: {
            std::optional<std::uint8_t> base;
            std::optional<double> cold;
            if (fin(P(3))) base = unit_byte(stretch(P(3), 0, 95));
            // Inverted again: 30 C is 0, -20 C is 0.5 and -70 C is 1.
            if (fin(T(13))) cold = stretch(T(13), 30, -70);
            px = sandwich_color(base, cold);
            break;
        }
        case Style::DayCloudPhase:
            if (fin(T(13)) && fin(P(2)) && fin(P(5))) {
                px = opaque(stretch(T(13), 7.5, -53.5), stretch(P(2), 0, 78), stretch(P(5), 1, 59));
            }
            break;
        case Style::DayNightCloudMicroCombo: {
            // Channel 13 is the one required input, since it alone drives red.
            if (!fin(T(13))) break;
            // The daylight weight: visible reflectance of 9% gives an even mix and 18% or more is
            // full day. Missing visible data counts as night.
            const double w = fin(P(2)) ? stretch(P(2), 0, 18) : 0.0;
            auto term = [&](bool ok_in, double v) { return ok_in ? v : 0.0; };
            const double d = c[15] - c[13];
            // A missing term counts as 0 but keeps its weight, so the component gets darker and
            // the pixel is not dropped.
            const double g = (1 - w) * term(fin(d), fin(d) ? stretch(d, -5, 12) : 0.0) +
                             w * term(fin(P(2)), fin(P(2)) ? stretch(P(2), 0, 80) : 0.0);
            const double b = (1 - w) * term(fin(T(7)), fin(T(7)) ? stretch(T(7), 30, -45) : 0.0) +
                             w * term(fin(P(5)), fin(P(5)) ? stretch(P(5), 0, 65) : 0.0);
            px = opaque(stretch(T(13), 12, -60), g, b);
            break;
        }
    }
    return px;
}

// Stops with an error at the first channel that is absent or too short for the pixel count. NaN
// values are not missing in this sense; they reach compose_rgb_pixel. Extra values are ignored,
// and zero pixels give an empty result without checking the table.
netcdf::SatResult<std::vector<Rgba>> compose_rgb_pixels(Style style,
                                                        const std::map<std::uint8_t, std::vector<float>>& table,
                                                        std::size_t pixels) {
    std::vector<Rgba> out(pixels);
    const auto needed = channels(style);
    // Pointers are gathered once by channel number, which avoids a map search for each pixel.
    std::array<const std::vector<float>*, 17> by{};
    for (const auto ch : needed) {
        const auto it = table.find(ch);
        by[ch] = it == table.end() ? nullptr : &it->second;
    }
    for (std::size_t k = 0; k < pixels; ++k) {
        std::array<float, 17> c{};
        for (const auto ch : needed) {
            if (by[ch] == nullptr || k >= by[ch]->size()) {
                return vorlant_base::fail(netcdf::SatelliteError{
                    netcdf::SatelliteError::Kind::InvalidData,
                    "missing C" + std::string(ch < 10 ? "0" : "") + std::to_string(ch) + " value at index " +
                        std::to_string(k)});
            }
            c[ch] = (*by[ch])[k];
        }
        out[k] = compose_rgb_pixel(style, c);
    }
    return out;
}

// Interpolates linearly between the stops. 237 K lies halfway between 230 and 244, giving (75,
// 119, 178). Temperatures beyond the table take the end colours. Callers test for finite input
// first, because NaN fails each comparison and would end up with the warmest colour.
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

// Colours one pixel from samples indexed by channel number, with recipe as returned by
// recipe_value. The ranges are written out here separately from compose_rgb_pixel, so changing one
// does not change the other.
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
            // The divisors are the widths of the ranges: -26.2 to 0.6 is 26.8 wide, and 243.9 -
            // 208.5 is the 35.4 between -29.25 C and -64.65 C.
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
            // The flattened call: each input present only when finite.
            return sandwich_color(ok(s[3]) ? std::optional<std::uint8_t>(unit_byte(clamp01(pct(s[3]) / 95.0)))
                                           : std::nullopt,
                                  ok(s[13]) ? std::optional<double>(clamp01((30.0 - celsius(s[13])) / 100.0))
                                            : std::nullopt);
        case 6: {  // DayNightCloudMicroCombo: day and night blended by the visible
            if (!ok(s[13])) return kTransparent;
            const double d = ok(s[2]) ? clamp01(pct(s[2]) / 18.0) : 0.0;
            const double r = clamp01((12.0 - celsius(s[13])) / 72.0);
            // Day and night parts go through part(), so an input that is not finite adds 0 and
            // cannot spread NaN through the blend.
            const double gd = part(pct(s[2]) / 80.0);
            const double gn = part((static_cast<double>(s[15] - s[13]) + 5.0) / 17.0);
            const double bd = part(pct(s[5]) / 65.0);
            const double bn = part((30.0 - celsius(s[7])) / 75.0);
            return opaque(r, d * gd + (1.0 - d) * gn, d * bd + (1.0 - d) * bn);
        }
        case kNoRecipe: {
            const std::uint8_t band = product.band_channel();
            // Checked before the samples are indexed, because the band number is used directly as
            // the slot.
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
