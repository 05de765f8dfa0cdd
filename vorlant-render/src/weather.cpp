/*
 * Builds the colour palettes and level scales for weather fields from constant hex colour tables.
 * Tables become colour lists in three ways: stops interpolated to a requested count, literals
 * parsed one for one, or several runs joined end to end. weather_palette picks a list by kind, and
 * the two preset classes pair such lists with contour levels and then attach units in scale().
 * Dewpoint has its own path, which colours each interval by the temperature at its middle. There
 * is no mutable shared state, so each call returns freshly built values.
 */
#include "vorlant_render/weather.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

#include "vorlant_render/colormaps.hpp"

namespace vorlant_render::colormaps {

namespace {
struct Ramp {
    std::string_view from;
    std::string_view to;
};
// A ramp's position is its identity: entry i of a CompositeCounts says how many colours ramp i
// contributes, so reordering this table recolours the composites built from it.
constexpr Ramp kRamps[7] = {
    {"#ffffff", "#696969"}, {"#37536a", "#a7c8ce"}, {"#e9dd96", "#e16f02"}, {"#dc4110", "#8b0950"},
    {"#73088a", "#da99e7"}, {"#e9bec3", "#b2445a"}, {"#893d48", "#bc9195"},
};
}  // namespace

// Walks the ramps in table order and appends counts[i] colours interpolated between the two ends
// of ramp i. Each ramp is interpolated alone, so no colour is blended across the seam between two
// ramps. The counts must not outnumber the entries of kRamps, which is indexed without a check.
std::vector<color::Rgba> build_composite(const CompositeCounts& counts) {
    std::vector<color::Rgba> out;
    for (std::size_t i = 0; i < counts.size(); ++i) {
        // A zero count leaves the ramp out altogether, and its neighbours then meet directly.
        if (counts[i] == 0) continue;
        const std::string_view stops[] = {kRamps[i].from, kRamps[i].to};
        const auto part = color::lerp_hex(stops, counts[i]);
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

}  // namespace vorlant_render::colormaps

namespace vorlant_render::weather {

namespace {

using color::lerp_hex;
using sv = std::string_view;

constexpr sv kWindStops[] = {"#ffffff", "#87cefa", "#6a5acd", "#e696dc", "#c85abe", "#a01496", "#c80028",
                             "#dc283c", "#f05050", "#faf064", "#dcbe46", "#be8c28", "#a05a0a"};

// −60 °F to 120 °F every 10 °F.
constexpr sv kTemperatureStops[] = {"#2b5d7e", "#75a8b0", "#aee3dc", "#a0b8d6", "#968bc5", "#8243b2", "#a343b3",
                                    "#f7f7ff", "#a0b8d6", "#0f5575", "#6d8c77", "#f8eea2", "#aa714d", "#5f0000",
                                    "#852c40", "#b28f85", "#e7e0da", "#959391", "#454844"};

// One span of dewpoints in °F with the colours at its two ends. The upper colour need not equal
// the next band's lower one, so the palette can jump at a threshold.
struct DewpointBand {
    double lower_f;
    double upper_f;
    sv lower_color;
    sv upper_color;
};
// The bands must stay in ascending order without gaps. The first and last entries also serve
// values outside the table, and a value falling in a gap would get the top band.
constexpr DewpointBand kDewpointBands[] = {
    {-80, 0, "#6d6758", "#8a846f"}, {0, 20, "#8f8976", "#aaa58f"},  {20, 30, "#a9a38e", "#bfb89e"},
    {30, 40, "#c8c0a6", "#e2dcc0"}, {40, 50, "#e6e7d0", "#b8e0b6"}, {50, 60, "#8bd38a", "#15951d"},
    {60, 70, "#008f1e", "#005625"}, {70, 80, "#2a6e69", "#17284d"}, {80, 90, "#35256f", "#76547c"},
    {90, 120, "#8f6586", "#b88f9a"},
};

constexpr sv kCapeRatio[] = {"#7f1d1d", "#b91c1c", "#dc2626", "#f97316", "#f59e0b", "#facc15",
                             "#fde047", "#bef264", "#84cc16", "#22c55e", "#15803d"};
constexpr sv kReflectivity[] = {"#ffffff", "#f2f6fc", "#d9e3f4", "#b0c6e6", "#8aa7da", "#648bcb", "#396dc1",
                                "#1350b4", "#0d4f5d", "#43736f", "#77987b", "#a8bf8b", "#fdf273", "#f2d45a",
                                "#eeb247", "#e1932d", "#d97517", "#cd5403", "#cd0002", "#a10206", "#75030b",
                                "#9e37ab", "#83259d", "#601490", "#818181", "#b3b3b3", "#e8e8e8"};
// Runs from blue through a near-white middle entry to red, so with levels symmetric about zero the
// pale colour sits around zero.
constexpr sv kDiverging[] = {"#0b3c5d", "#328cc1", "#74b3ce", "#d9ecf2", "#f7f7f7",
                             "#f3d9ca", "#e39b7b", "#c75d43", "#8f2d1f"};
// White is the ninth of 21 stops, so the neutral colour lies below the middle of the interpolated
// palette.
constexpr sv kRelVort[] = {"#323232", "#4d4d4d", "#707070", "#8A8A8A", "#a1a1a1", "#c0c0c0", "#d6d6d6",
                           "#e5e5e5", "#ffffff", "#fdd244", "#fea000", "#f16702", "#da2422", "#ab029b",
                           "#78008f", "#44008b", "#000160", "#244488", "#4f85b2", "#73cadb", "#91fffd"};
constexpr sv kGeopotAnomaly[] = {"#c9f2fc", "#e684f4", "#732164", "#7b2b8d", "#8a41d6", "#253fba",
                                 "#7089cb", "#c0d5e8", "#ffffff", "#fbcfa1", "#fc984b", "#b83800",
                                 "#a3241a", "#5e1425", "#42293e", "#557b75", "#ddd5cf"};

// A run of stops interpolated to a count; palettes are joined from these.
struct Segment {
    // A view only: the array of stops must outlive the join_segments call. The palette functions
    // below meet this with local arrays that live until their return statement is done.
    std::span<const sv> stops;
    std::size_t count;
};

std::vector<Rgba> join_segments(std::initializer_list<Segment> segments) {
    std::vector<Rgba> out;
    for (const Segment& s : segments) {
        const auto part = lerp_hex(s.stops, s.count);
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

std::vector<Rgba> listed(std::span<const sv> literals) {
    std::vector<Rgba> out;
    out.reserve(literals.size());
    for (sv s : literals) out.push_back(Rgba::from_hex(s));
    return out;
}

// The counts act as weights: 40 + 50 + 10 gives 100 entries, with the dry run taking the first 40.
// Changing one count shifts every later colour along the scale.
std::vector<Rgba> rh_palette() {
    constexpr sv dry[] = {"#a5734d", "#382f28", "#6e6559", "#a59b8e", "#ddd1c3"};
    constexpr sv moist[] = {"#c8d7c0", "#004a2f"};
    constexpr sv saturated[] = {"#004123", "#28588c"};
    return join_segments({{dry, 40}, {moist, 50}, {saturated, 10}});
}

std::vector<Rgba> sim_ir_palette() {
    constexpr sv cold_tops[] = {"#7f017f", "#e36fbe"};
    constexpr sv enhanced[] = {"#FFFFFF", "#000000", "#fd0100", "#fcff05", "#03fd03", "#010077", "#0ff6ef"};
    constexpr sv warm[] = {"#ffffff", "#000000"};
    return join_segments({{cold_tops, 10}, {enhanced, 60}, {warm, 60}});
}

// The runs add up to 1 + 9 + 40 + 50 + 100 + 200 + 1100 = 1500 entries, so the low end gets many
// distinct hues in few entries while the last run changes slowly.
std::vector<Rgba> precip_palette() {
    constexpr sv trace[] = {"#ffffff", "#ffffff"};
    constexpr sv light[] = {"#dcdcdc", "#bebebe", "#9e9e9e", "#818181"};
    constexpr sv green[] = {"#b8f0c1", "#156471"};
    constexpr sv blue[] = {"#164fba", "#d8edf5"};
    constexpr sv purple[] = {"#cfbddd", "#a134b1"};
    constexpr sv red[] = {"#a43c32", "#dd9c98"};
    constexpr sv heavy[] = {"#f6f0a3", "#7e4b26", "#542f17"};
    return join_segments(
        {{trace, 1}, {light, 9}, {green, 40}, {blue, 50}, {purple, 100}, {red, 200}, {heavy, 1100}});
}

// Samples the band table at the middle of each whole-degree interval. The 131 levels from −40 to
// 90 °F give 130 colours, the first taken at −39.5 and the last at 89.5, so no sample lands on a
// band edge.
std::vector<Rgba> dewpoint_palette() {
    std::vector<double> levels;
    // The limit just under 91 admits 90 as the last level and stops before 91.
    for (double v = -40.0; v < 90.999999999; v += 1.0) levels.push_back(v);
    std::vector<Rgba> out;
    out.reserve(levels.size() - 1);
    for (std::size_t i = 1; i < levels.size(); ++i) {
        out.push_back(dewpoint_threshold_color_f((levels[i - 1] + levels[i]) / 2.0));
    }
    return out;
}

// `count` levels start, start + step, … computed by multiplication (exact for
// the whole and half steps they are used with).
std::vector<double> evenly(double start, double step, std::size_t count) {
    std::vector<double> out(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = start + double(i) * step;
    return out;
}

// start followed by `additions` successive additions of step, keeping the
// rounding of repeated addition.
std::vector<double> accumulated(double start, double step, std::size_t additions) {
    // The result holds additions + 1 values because start itself is a level: 22 additions of 0.05
    // from 0 give 23 levels, ending near 1.1.
    std::vector<double> out{start};
    double v = start;
    for (std::size_t i = 0; i < additions; ++i) out.push_back(v += step);
    return out;
}

// Leaves masking off and does not set units; the presets' scale() methods fill those in
// afterwards.
DiscreteColorScale make_scale(std::vector<double> levels, std::vector<Rgba> colors, ExtendMode extend) {
    return {std::move(levels), std::move(colors), extend, std::nullopt};
}

}  // namespace

std::vector<Rgba> weather_palette(WeatherPalette kind) {
    using colormaps::build_composite;
    switch (kind) {
        case WeatherPalette::Cape: return build_composite(colormaps::CapeComposite);
        case WeatherPalette::ThreeCape:
        case WeatherPalette::Srh:
        case WeatherPalette::Stp: return build_composite(colormaps::SrhComposite);
        case WeatherPalette::Ehi: return build_composite(colormaps::EhiComposite);
        case WeatherPalette::LapseRate: return build_composite(colormaps::LapseRateComposite);
        case WeatherPalette::Uh: return build_composite(colormaps::UhComposite);
        case WeatherPalette::CapeRatio: return listed(kCapeRatio);
        case WeatherPalette::MlMetric: return build_composite(colormaps::MlMetricComposite);
        case WeatherPalette::Reflectivity: return listed(kReflectivity);
        case WeatherPalette::Winds: return winds_palette_segments(60);
        case WeatherPalette::Temperature: return temperature_palette_cropped_f(std::nullopt, 180);
        case WeatherPalette::Dewpoint: return dewpoint_palette();
        case WeatherPalette::Rh: return rh_palette();
        case WeatherPalette::RelVort: return lerp_hex(kRelVort, 100);
        case WeatherPalette::Diverging: return listed(kDiverging);
        case WeatherPalette::SimIr: return sim_ir_palette();
        case WeatherPalette::GeopotAnomaly: return lerp_hex(kGeopotAnomaly, 100);
        case WeatherPalette::Precip: return precip_palette();
        // Two black entries that differ only in opacity: fully transparent, then alpha 96 of 255,
        // about 38 percent.
        case WeatherPalette::ShadedOverlay: return {Rgba{0, 0, 0, 0}, Rgba{0, 0, 0, 96}};
    }
    // Reached only when kind holds a value that matches no enumerator above.
    return build_composite(colormaps::SrhComposite);
}

// Pairs the caller's levels with a stock palette as they are: neither the order of the levels nor
// their number relative to the colours is checked here. Units are not set.
DiscreteColorScale palette_scale(WeatherPalette kind, std::span<const double> levels, ExtendMode extend,
                                 std::optional<double> mask_below) {
    return {{levels.begin(), levels.end()}, weather_palette(kind), extend, mask_below};
}

std::string_view WeatherPreset::units() const {
    switch (v_) {
        case Cape:
        case ThreeCape:
        case Cin: return "J/kg";
        case Lcl:
        case Lfc:
        case El: return "m";
        case Srh:
        case Uh: return "m^2/s^2";
        case LapseRate: return "degC/km";
        // Takes in the ratio and index presets such as Stp, Scp, Ehi and CapeRatio, and would also
        // hide a newly added preset that has a real unit.
        default: return "dimensionless";
    }
}

DiscreteColorScale WeatherPreset::scale() const {
    DiscreteColorScale out = levels_and_colours();
    out.units = units();
    return out;
}

DiscreteColorScale WeatherPreset::levels_and_colours() const {
    using colormaps::build_composite;
    const auto cape = [] { return build_composite(colormaps::CapeComposite); };
    const auto srh = [] { return build_composite(colormaps::SrhComposite); };
    switch (v_) {
        case Cape: return make_scale(evenly(0, 100, 81), cape(), ExtendMode::Max);
        case ThreeCape:
            // Fine steps of 5 up to 295, then steps of 20 from 300 to 500. The stop of 501 lies
            // just past the last wanted level because a range excludes its stop.
            return make_scale(concat_ranges({{{0, 300, 5}, {300, 501, 20}}}), srh(), ExtendMode::Max);
        // The levels rise from −300 to 0, so the open end is at the bottom, for values below −300.
        case Cin: return make_scale(evenly(-300, 25, 13), cape(), ExtendMode::Min);
        case Lcl: return make_scale(evenly(0, 200, 21), cape(), ExtendMode::Max);
        case Lfc: return make_scale(evenly(0, 500, 11), cape(), ExtendMode::Max);
        case El: return make_scale(evenly(0, 1000, 16), cape(), ExtendMode::Max);
        case Srh: return make_scale(evenly(0, 10, 101), srh(), ExtendMode::Max);
        case Stp: return make_scale(concat_ranges({{{0, 10, 0.1}, {10, 20.1, 0.5}}}), srh(), ExtendMode::Max);
        // Sixty levels starting at 0 end at 29.5, not 30.
        case Scp: return make_scale(evenly(0, 0.5, 60), cape(), ExtendMode::Max);
        case Ehi:
            return make_scale(concat_ranges({{{0, 2, 0.1}, {2, 20.2, 0.2}}}),
                              build_composite(colormaps::EhiComposite), ExtendMode::Max);
        case CapeRatio:
            return make_scale(accumulated(0.0, 0.05, 22), weather_palette(WeatherPalette::CapeRatio),
                              ExtendMode::Max);
        case Uh:
            return make_scale(concat_ranges({{{0, 200, 5}, {200, 401, 10}}}),
                              build_composite(colormaps::UhComposite), ExtendMode::Max);
        case LapseRate:
            return make_scale(accumulated(3.0, 0.1, 70), build_composite(colormaps::LapseRateComposite),
                              ExtendMode::Both);
    }
    return make_scale({}, {}, ExtendMode::Neither);
}

std::string_view DerivedScalePreset::units() const {
    switch (v_) {
        case LiftedIndex:
        case ApparentTemperature: return "degC";
        case TemperatureAdvection: return "degC/hr";
        case BulkShear: return "kt";
    }
    // A value outside the enumerators gets an empty unit string, and levels_and_colours likewise
    // gives it an empty scale.
    return "";
}

DiscreteColorScale DerivedScalePreset::scale() const {
    DiscreteColorScale out = levels_and_colours();
    out.units = units();
    return out;
}

DiscreteColorScale DerivedScalePreset::levels_and_colours() const {
    switch (v_) {
        case LiftedIndex: {
            auto colors = weather_palette(WeatherPalette::Diverging);
            std::reverse(colors.begin(), colors.end());  // unstable (negative) values in red
            return make_scale(evenly(-12, 2, 13), std::move(colors), ExtendMode::Both);
        }
        case TemperatureAdvection:
            return make_scale(evenly(-12, 2, 13), weather_palette(WeatherPalette::Diverging), ExtendMode::Both);
        case BulkShear: return make_scale(evenly(0, 5, 13), winds_palette_segments(60), ExtendMode::Max);
        case ApparentTemperature:
            return make_scale(evenly(-30, 5, 16), temperature_palette_cropped_f(std::nullopt, 180), ExtendMode::Both);
    }
    return make_scale({}, {}, ExtendMode::Neither);
}

// Expands two half-open ranges by repeated addition and joins them into one level list. A level
// that ends the first range and also starts the second is kept once: {0, 11, 5} and {10, 31, 10}
// give 0, 5, 10, 20, 30. The ranges are not sorted, so the caller must pass the lower one first.
std::vector<double> concat_ranges(const std::array<LevelRange, 2>& ranges) {
    std::vector<double> parts[2];
    for (std::size_t r = 0; r < 2; ++r) {
        const LevelRange& range = ranges[r];
        // The small slack absorbs rounding in the running sum. A hundred additions of 0.1 reach
        // 9.99999999999998, which is below 10 and would otherwise slip in as an extra level beside
        // the next range's 10.
        const double limit = range.stop - 1e-9 * range.step;
        // A step that does not advance would never reach the limit.
        if (!(range.step > 0.0)) continue;
        for (double v = range.start; v < limit; v += range.step) parts[r].push_back(v);
    }
    std::vector<double> out = std::move(parts[0]);
    std::size_t skip = 0;
    if (!out.empty() && !parts[1].empty() && std::abs(out.back() - parts[1].front()) < 1e-9) skip = 1;
    out.insert(out.end(), parts[1].begin() + static_cast<std::ptrdiff_t>(skip), parts[1].end());
    return out;
}

std::vector<Rgba> winds_palette_segments(std::size_t n) { return lerp_hex(kWindStops, n); }

// Without a range the whole table is interpolated to n colours. With one, only the stops from the
// one at or below the lower bound to the one at or below the upper bound are used. For 5 to 47 °F
// the positions 6.5 and 10.7 floor to 6 and 10, selecting the stops for 0 to 40 °F.
std::vector<Rgba> temperature_palette_cropped_f(std::optional<std::pair<double, double>> range, std::size_t n) {
    const std::span<const sv> stops(kTemperatureStops);
    if (!range) return lerp_hex(stops, n);
    constexpr std::size_t kLast = std::size(kTemperatureStops) - 1;
    // The stop at or below a temperature; below −60 °F (or NaN) the first.
    const auto stop_index = [](double value_f) -> std::size_t {
        // The 180 °F span holds 18 intervals of 10 °F, so this must change together with the stop
        // table.
        const double position = std::floor((value_f + 60.0) / 180.0 * 18.0);
        if (!(position > 0.0)) return 0;
        // The cap comes before the conversion because casting a double too large for the integer
        // type is undefined; it also keeps the slice inside the table.
        return position >= double(kLast) ? kLast : static_cast<std::size_t>(position);
    };
    const std::size_t first = stop_index(range->first);
    // The end is exclusive. Taking at least first + 1 leaves one stop even when the range is
    // reversed.
    const std::size_t end = std::max(stop_index(range->second) + 1, first + 1);
    return lerp_hex(stops.subspan(first, end - first), n);
}

// Finds the band holding the value and blends its end colours channel by channel. At 55 °F the
// band is 50 to 60, so t is 0.5 and #8bd38a with #15951d gives (80, 180, 84). Values below the
// table take its first colour, values above it the last.
Rgba dewpoint_threshold_color_f(double dewpoint_f) {
    // Starting from the top band covers 120 °F and above, and NaN too, since NaN fails every
    // comparison below.
    const DewpointBand* band = &kDewpointBands[std::size(kDewpointBands) - 1];
    if (dewpoint_f < kDewpointBands[0].lower_f) band = &kDewpointBands[0];
    for (const DewpointBand& b : kDewpointBands) {
        // The lower edge is included and the upper is not, so a threshold such as 50 belongs to
        // the warmer band.
        if (b.lower_f <= dewpoint_f && dewpoint_f < b.upper_f) band = &b;
    }
    const double width = std::max(band->upper_f - band->lower_f, std::numeric_limits<double>::epsilon());
    // NaN has no place in the table; it takes the top colour like the values
    // above the table.
    const double t = std::isnan(dewpoint_f) ? 1.0 : std::clamp((dewpoint_f - band->lower_f) / width, 0.0, 1.0);
    const Rgba lo = Rgba::from_hex(band->lower_color);
    const Rgba hi = Rgba::from_hex(band->upper_color);
    // Since t lies in 0 to 1, the result stays between the two channel values and fits a byte.
    // Halves round away from zero: 83.5 becomes 84.
    const auto mix = [t](std::uint8_t a, std::uint8_t b) {
        return static_cast<std::uint8_t>(std::min(std::round(double(a) + t * (double(b) - double(a))), 255.0));
    };
    return {mix(lo.r, hi.r), mix(lo.g, hi.g), mix(lo.b, hi.b), 255};
}

// Gives one colour per interval, so N levels yield N − 1 colours, and an empty or single-level
// list yields none.
std::vector<Rgba> dewpoint_palette_celsius_for_levels(std::span<const double> levels_c) {
    std::vector<Rgba> out;
    for (std::size_t i = 1; i < levels_c.size(); ++i) {
        const double mid_c = (levels_c[i - 1] + levels_c[i]) / 2.0;
        // The band table is in Fahrenheit. Levels 10 and 12 °C have the midpoint 11 °C, which is
        // 51.8 °F and falls in the 50 to 60 band.
        out.push_back(dewpoint_threshold_color_f(mid_c * 9.0 / 5.0 + 32.0));
    }
    return out;
}

}  // namespace vorlant_render::weather
