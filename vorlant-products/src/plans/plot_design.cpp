/*
 * Chooses how a weather field is drawn: a discrete colour scale for filled maps, or a contour
 * layer with levels, style and converted values for line maps. A fill request is matched first by
 * recipe slug, then by smoke field, then by recipe style, with the vertical level refining
 * temperature, dewpoint and wind. A contour request converts the values first and then fits the
 * levels to their range, or builds levels from the data alone for ensemble spread. The functions
 * keep no state between calls; levels, masks and units of one scale must agree with each other.
 */
#include "vorlant_products/plans/plot_design.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>

#include "finite_extent.hpp"
#include "vorlant_base/memory.hpp"
#include "vorlant_render/weather.hpp"

namespace vorlant_products::plot_design {

namespace {

using vorlant_core::CanonicalField;
using vorlant_core::VerticalSelector;
using vorlant_models::RecipeStyle;
using vorlant_render::request::ExtendMode;
using vorlant_render::weather::WeatherPalette;
using V = VerticalSelector;

constexpr Rgba rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return {r, g, b, 255}; }

// The operational colour lists of the products that do not draw from a
// named palette.
constexpr Rgba kReflectivity[] = {rgb(242, 246, 252), rgb(150, 183, 232), rgb(55, 105, 195), rgb(20, 94, 133),
                                  rgb(45, 126, 76),   rgb(132, 169, 80),  rgb(246, 226, 82), rgb(237, 143, 42),
                                  rgb(211, 32, 28),   rgb(147, 5, 21),    rgb(132, 34, 157), rgb(178, 178, 178)};
// Ten colours for the ten levels of either smoke scale, one more than the nine bins between them.
// The other four lists here hold exactly one colour per bin, so changing a list or its levels
// means changing both.
constexpr Rgba kSmoke[] = {rgb(230, 243, 255), rgb(135, 206, 235), rgb(144, 238, 144), rgb(255, 255, 0),
                           rgb(255, 165, 0),   rgb(255, 69, 0),    rgb(255, 0, 0),     rgb(128, 0, 128),
                           rgb(92, 0, 168),    rgb(64, 0, 128)};
constexpr Rgba kCloudCover[] = {rgb(255, 255, 255), rgb(222, 222, 222), rgb(178, 178, 178),
                                rgb(128, 128, 128), rgb(70, 80, 100),   rgb(35, 68, 122),
                                rgb(38, 111, 166),  rgb(103, 177, 209), rgb(189, 232, 241)};
constexpr Rgba kPrecipitableWater[] = {rgb(70, 55, 44),   rgb(118, 108, 94), rgb(213, 211, 189), rgb(183, 224, 175),
                                       rgb(105, 191, 105), rgb(32, 137, 67), rgb(16, 111, 101),  rgb(39, 124, 158),
                                       rgb(63, 95, 168),   rgb(116, 74, 165), rgb(191, 127, 177)};
constexpr Rgba kPrecipitationType[] = {rgb(242, 242, 242), rgb(216, 34, 34)};

template <std::size_t N>
std::vector<Rgba> list(const Rgba (&colors)[N]) {
    return {std::begin(colors), std::end(colors)};
}

// Each scale names the units of its levels: the units the direct maps
// convert their fields to (direct/display_units.cpp), which the renderer
// checks the field against.
DiscreteColorScale scale(std::vector<double> levels, std::vector<Rgba> colors, std::optional<double> mask,
                         ExtendMode extend, std::string units) {
    // The struct takes extend before mask, the reverse of this function's parameters.
    return DiscreteColorScale{std::move(levels), std::move(colors), extend, mask, std::move(units)};
}

DiscreteColorScale palette(WeatherPalette kind, std::vector<double> levels, std::optional<double> mask,
                           ExtendMode extend, std::string units) {
    // The palette is used at its own length; nothing here fits the number of colours to the number
    // of levels.
    return scale(std::move(levels), vorlant_render::weather::weather_palette(kind), mask, extend, std::move(units));
}

// Matches the kind and the exact pressure, so 925 does not count as 850 and a height of 500 m does
// not count as 500 hPa.
bool is_isobaric(const V& v, std::initializer_list<std::uint16_t> hpa) {
    if (v.kind != V::IsobaricHpa) return false;
    for (std::uint16_t h : hpa) {
        if (v.value == h) return true;
    }
    return false;
}

bool is_height_above_ground(const V& v, std::uint16_t metres) {
    return v.kind == V::HeightAboveGroundMeters && v.value == metres;
}

// Temperature: in °F at 2 m, else in °C; the levels and the part of the
// temperature palette (°F) the level's range calls for, one colour per bin
// (at least 2).
DiscreteColorScale temperature_scale(const V& v) {
    // start, stop and step are in the units of the levels, but from_f and to_f are in °F even
    // where the levels are in °C.
    struct Row {
        double start, stop, step, from_f, to_f;
    };
    Row r{-50, 50.5, 0.5, -40, 120};  // any other level
    if (is_height_above_ground(v, 2)) {
        r = {-60, 120, 1, -60, 120};
    } else if (v.kind == V::HeightAboveGroundMeters) {
        r = {-50, 50.5, 0.5, -40, 120};
    } else if (is_isobaric(v, {200, 250, 300})) {
        r = {-70, -29, 1, -40, 70};
    } else if (is_isobaric(v, {500})) {
        r = {-50, 6, 1, -40, 70};
    } else if (is_isobaric(v, {700})) {
        r = {-40, 26, 1, -40, 90};
    } else if (is_isobaric(v, {850})) {
        r = {-40, 40, 5, -40, 110};
    }
    // At 2 m this gives (120 + 60) / 1 = 180 bins for 181 levels; at 850 hPa, (40 + 40) / 5 = 16
    // bins for 17 levels. Rounding keeps a quotient that lands just under a whole number from
    // losing a colour.
    const double bins = std::round((r.stop - r.start) / r.step);
    const std::size_t n = bins < 3 ? 2 : static_cast<std::size_t>(bins);
    return scale(range_step(r.start, r.stop, r.step),
                 vorlant_render::weather::temperature_palette_cropped_f(std::pair{r.from_f, r.to_f}, n), std::nullopt,
                 ExtendMode::Both, is_height_above_ground(v, 2) ? "degF" : "degC");
}

// Wind speed and gusts (knots), masked below the first level.
DiscreteColorScale wind_speed_scale(const V& v) {
    std::vector<double> levels;
    if (is_height_above_ground(v, 10)) {
        levels = range_step(10, 60, 5);
    } else if (is_isobaric(v, {200, 250})) {
        levels = range_step(50, 170, 5);
    } else if (is_isobaric(v, {500})) {
        levels = range_step(20, 140, 5);
    } else if (is_isobaric(v, {700, 850, 925})) {
        levels = range_step(20, 80, 5);
    } else {
        // Serves the remaining levels, 300 hPa among them.
        levels = range_step(10, 80, 5);
    }
    // Read before the levels are moved into the scale on the next line.
    const double mask = levels.front();
    return scale(std::move(levels), vorlant_render::weather::winds_palette_segments(90), mask, ExtendMode::Max, "kt");
}

// Isotachs of the height and wind maps.
DiscreteColorScale isotach_scale(const V& v) {
    // colors is the number of palette segments asked for and is set apart from the bins: at 200
    // hPa there are 24 bins and 120 segments. In each row the mask equals the first level, so
    // speeds under the lowest isotach are not filled.
    struct Row {
        double start, stop, step;
        std::size_t colors;
        double mask;
    };
    Row r{10, 71, 1, 60, 10};
    if (is_isobaric(v, {200, 250})) {
        r = {50, 170, 5, 120, 50};
    } else if (is_isobaric(v, {300})) {
        r = {20, 160, 5, 100, 20};
    } else if (is_isobaric(v, {500})) {
        r = {20, 140, 5, 100, 20};
    } else if (is_isobaric(v, {700, 850, 925})) {
        r = {20, 80, 5, 70, 20};
    }
    return scale(range_step(r.start, r.stop, r.step), vorlant_render::weather::winds_palette_segments(r.colors), r.mask,
                 ExtendMode::Both, "kt");
}

DiscreteColorScale by_style(RecipeStyle style, const V& v) {
    switch (style) {
        case RecipeStyle::Reflectivity:
        case RecipeStyle::RadarReflectivity:
            return scale(range_step(10, 70, 5), list(kReflectivity), 10.0, ExtendMode::Max, "dBZ");
        case RecipeStyle::UpdraftHelicity: {
            // Steps of 5 up to 200, then steps of 10 up to 400. The second part starts at 210 so
            // that 200 does not appear twice, giving 41 + 20 = 61 levels.
            std::vector<double> levels = range_step(0, 200, 5);
            for (double l : range_step(210, 400, 10)) levels.push_back(l);
            return palette(WeatherPalette::Uh, std::move(levels), 0.0, ExtendMode::Both, "m^2/s^2");
        }
        case RecipeStyle::Temperature: return temperature_scale(v);
        case RecipeStyle::Dewpoint: return dewpoint_scale_for_selector(v);
        case RecipeStyle::RelativeHumidity:
        case RecipeStyle::Probability:
            // The extra level at 101 gives a value of exactly 100 a bin that begins there.
            return palette(WeatherPalette::Rh, range_step(0, 101, 1), std::nullopt, ExtendMode::Both, "%");
        case RecipeStyle::Winds:
        case RecipeStyle::WindGust: return wind_speed_scale(v);
        case RecipeStyle::Height: return isotach_scale(v);
        case RecipeStyle::Pressure:
            // The last level is 1044, since the next step, 1046, is past the stop.
            return palette(WeatherPalette::Winds, range_step(960, 1045, 2), std::nullopt, ExtendMode::Both, "hPa");
        case RecipeStyle::CloudCover: return cloud_cover_scale();
        case RecipeStyle::PrecipitableWater: return precipitable_water_inches_scale();
        case RecipeStyle::Qpf: return qpf::qpf_inches_scale();
        case RecipeStyle::Categorical:
            // Two bins for a 0/1 flag: 0 lies below the mask of 0.5 and stays undrawn, while 1
            // takes the second colour.
            return scale({0, 0.5, 1}, list(kPrecipitationType), 0.5, ExtendMode::Neither, "0/1");
        case RecipeStyle::Visibility:
            return palette(WeatherPalette::MlMetric, range_step(0, 10.5, 0.5), std::nullopt, ExtendMode::Both, "mi");
        case RecipeStyle::Satellite:
            return palette(WeatherPalette::SimIr, range_step(170, 321, 2), std::nullopt, ExtendMode::Both, "K");
        case RecipeStyle::Lightning:
            return palette(WeatherPalette::Uh, range_step(0, 20.5, 0.5), 0.5, ExtendMode::Max,
                           std::string(CanonicalField(CanonicalField::LightningFlashDensity).unit()));
        case RecipeStyle::Vorticity:
            return palette(WeatherPalette::RelVort, range_step(-40, 60.1, 1), std::nullopt, ExtendMode::Both,
                           "10^-5 s^-1");
        // No plot recipe carries the two severe-weather kinds; their own
        // presets stand in.
        case RecipeStyle::Cape: return vorlant_render::weather::WeatherPreset(vorlant_render::weather::WeatherPreset::Cape).scale();
        case RecipeStyle::Cin: return vorlant_render::weather::WeatherPreset(vorlant_render::weather::WeatherPreset::Cin).scale();
    }
    // Reached only by a style value that has no case above.
    return temperature_scale(v);
}

}  // namespace

// Includes stop itself: the 1e-9 of slack absorbs the rounding error that repeated addition builds
// up. For example, 0.25 to 3.0 by 0.25 gives 12 levels. A stop off the grid is not added, and a
// start past the stop gives an empty list.
std::vector<double> range_step(double start, double stop, double step) {
    std::vector<double> out;
    const double limit = stop + 1e-9;
    // Written as a negated test so that NaN is caught with zero and negative steps, which would
    // never reach the stop. What remains is start alone, if it lies within the range.
    if (!(step > 0.0) || !std::isfinite(step)) {
        if (start <= limit) out.push_back(start);
        return out;
    }
    for (double v = start; v <= limit; v += step) out.push_back(v);
    return out;
}

DiscreteColorScale operational_fill_scale_for_recipe(const vorlant_models::PlotRecipe& recipe,
                                                     const vorlant_core::FieldSelector& selector) {
    // These recipes are matched by slug before the style is looked at, so their 10 m winds get
    // this scale whatever style the recipe carries.
    if (recipe.slug == "mslp_10m_winds" || recipe.slug == "gefs_avg_mslp_10m_winds") {
        return scale(range_step(10, 60, 5), vorlant_render::weather::winds_palette_segments(60), 10.0,
                     ExtendMode::Max, "kt");
    }
    if (selector.field == CanonicalField::ColumnIntegratedSmoke) {
        // The mask of 0.5 lies inside the first bin, 0 to 1, so the lower half of that bin is left
        // undrawn; in the next scale the mask of 1 does the same within 0 to 5.
        return scale({0, 1, 2, 5, 10, 20, 40, 80, 160, 320}, smoke_scale_colors(), 0.5, ExtendMode::Max, "mg/m^2");
    }
    if (selector.field == CanonicalField::SmokeMassDensity) {
        return scale({0, 5, 10, 20, 35, 55, 100, 150, 250, 500}, smoke_scale_colors(), 1.0, ExtendMode::Max, "ug/m^3");
    }
    return by_style(recipe.style, selector.vertical);
}

// Rounds up to the nearest of 1, 2, 2.5, 5 or 10 times a power of ten: 30 has e = 10 and gives 50,
// 0.3 has e = 0.1 and gives 0.5, and 7 gives 10. x must be positive for the logarithm; the callers
// here see to that.
double nice_number(double x) {
    const double e = std::pow(10.0, std::floor(std::log10(x)));
    for (double m : {1.0, 2.0, 2.5, 5.0}) {
        if (m * e >= x) return m * e;
    }
    return 10.0 * e;
}

// Uses the 99th percentile and not the maximum, so a few extreme grid points do not stretch the
// scale. Non-finite values are skipped and negative ones count as 0. With no finite value the top
// is 1, and it is not allowed under 0.1.
double spread_scale_top(std::span<const float> values) {
    std::vector<double> finite;
    finite.reserve(values.size());
    for (float v : values) {
        if (std::isfinite(v)) finite.push_back(std::max(static_cast<double>(v), 0.0));
    }
    double p99 = 1.0;
    if (!finite.empty()) {
        // With 201 finite values the index is round(200 × 0.99) = 198. It cannot exceed the last
        // position, and one value gives index 0.
        const auto index = static_cast<std::size_t>(std::round(static_cast<double>(finite.size() - 1) * 0.99));
        // Puts the value of that rank in its place without a full sort; the reordering touches
        // only the local copy.
        std::nth_element(finite.begin(), finite.begin() + static_cast<std::ptrdiff_t>(index), finite.end());
        p99 = finite[index];
    }
    // A field that is zero nearly everywhere has a percentile of 0, which nice_number cannot take.
    if (!std::isfinite(p99) || p99 <= 0.0) p99 = 1.0;
    return std::max(nice_number(p99), 0.1);
}

// Aims at about eight steps up to the scale top. If the 99th percentile is 3.2, the top is 5, and
// 5 / 8 = 0.625 rounds up to a step of 1; a highest value of 4.5 then gives levels 1, 2, 3 and 4.
// Zero is not a level, and data with nothing above zero gives none.
std::vector<double> spread_levels(std::span<const float> values) {
    double highest = 0.0;
    for (float v : values) {
        if (std::isfinite(v)) highest = std::max(highest, static_cast<double>(v));
    }
    if (!(highest > 0.0)) return {};
    const double step = nice_number(spread_scale_top(values) / 8.0);
    std::vector<double> levels;
    // The step follows the percentile but the loop runs to the true maximum, so one huge outlier
    // could ask for a great many levels; 64 is the limit. Multiplying by k avoids the drift of
    // repeated addition.
    for (int k = 1; k <= 64 && double(k) * step <= highest; ++k) levels.push_back(double(k) * step);
    return levels;
}

namespace {

// Fixed-interval levels reaching on over [lo, hi] at their interval: above
// the last while the next is at most hi; below the first every level down to
// lo, rounded up to whole groups of `group` (so that every group-th level
// stays major; the group's first may lie below lo and draw nothing).
// Unchanged when that would make more than 512 levels, or for fewer than two
// levels or a step that is not positive.
std::vector<double> covering(std::vector<double> levels, double lo, double hi, std::size_t group) {
    constexpr double kMostLevels = 512;
    // The negated comparison also turns away a NaN bound and a reversed range.
    if (levels.size() < 2 || !(lo <= hi)) return levels;
    // The first gap stands for all of them, so the input has to be evenly spaced.
    const double step = levels[1] - levels[0];
    if (!(step > 0.0)) return levels;
    const double g = double(std::max<std::size_t>(group, 1));
    const double needed = std::max(0.0, std::floor((levels.front() - lo) / step));
    // Levels from 960 by 2 in groups of 2 with lo = 953 need floor(7 / 2) = 3 more below, rounded
    // up to 4, so the first is 952. Adding 3 would shift the major lines onto the levels between
    // them.
    const double below = std::ceil(needed / g) * g;
    const double above = std::max(0.0, std::floor((hi - levels.back()) / step));
    // The counts are still doubles here, so a vast range is refused before any conversion to an
    // integer size or any allocation.
    if (double(levels.size()) + below + above > kMostLevels) return levels;
    const double first = levels.front() - below * step;
    std::vector<double> out;
    out.reserve(levels.size() + static_cast<std::size_t>(below + above));
    for (std::size_t k = 0; k < static_cast<std::size_t>(below); ++k) out.push_back(first + double(k) * step);
    out.insert(out.end(), levels.begin(), levels.end());
    const double last = levels.back();
    for (std::size_t k = 1; k <= static_cast<std::size_t>(above); ++k) out.push_back(last + double(k) * step);
    return out;
}

bool is_spread(const vorlant_core::FieldSelector& selector) {
    using P = vorlant_core::FieldProduct;
    return selector.product.kind == P::EnsembleStandardDeviation || selector.product.kind == P::EnsembleSpread;
}

}  // namespace

// Produces one line layer: the field picks a unit factor, levels and style, the values are copied
// with the factor applied, and the levels are then fitted to those converted values. Levels, units
// and scaled values must all be in the same unit, which is why nothing after the copy looks at the
// raw input.
ContourLayer operational_contour_layer_for_values(const vorlant_core::FieldSelector& selector,
                                                  std::span<const float> values) {
    using vorlant_render::request::ContourPattern;
    using vorlant_render::request::ContourStyle;
    double factor = 1.0;
    std::string units;  // of the levels, after `factor`
    std::vector<double> levels;
    Rgba color = rgb(0, 0, 0);
    bool labels = true;
    bool extrema = false;
    // Every second level is a major one unless a branch below resets this.
    std::optional<std::size_t> major_every = 2;
    const V& v = selector.vertical;
    if (selector.field == CanonicalField::GeopotentialHeight) {
        // Heights in decametres; on the standard levels the usual ranges in
        // steps of 6 dam, drawn slightly translucent.
        factor = 0.1;
        units = "dam";
        struct Row {
            std::uint16_t hpa;
            double first, last;
        };
        constexpr Row kRows[] = {{200, 1020, 1320}, {250, 900, 1200}, {300, 700, 1096},
                                 {500, 450, 648},   {700, 100, 400},  {850, 0, 198}};
        // Stays in force for pressure levels without a row in the table and for heights that are
        // not isobaric.
        levels = range_step(0, 200, 10);
        for (const Row& r : kRows) {
            if (is_isobaric(v, {r.hpa})) {
                // At 500 hPa a height of 5640 m becomes 564 dam, which is the level 450 + 19 × 6.
                // Each row's span is a whole number of 6 dam steps, so the last value is itself a
                // level.
                levels = range_step(r.first, r.last, 6);
                color = Rgba{0, 0, 0, 220};
            }
        }
    } else if (selector.field == CanonicalField::PressureReducedToMeanSeaLevel) {
        factor = 0.01;  // Pa to hPa
        units = "hPa";
        levels = range_step(960, 1044, 2);
        extrema = true;
    } else if (selector.field == CanonicalField::UpdraftHelicity && v.kind == V::HeightAboveGroundLayerMeters &&
               v.value == 2000 && v.value2 == 5000) {
        // A single threshold line for the 2 to 5 km layer. With one level there is no interval to
        // extend, so covering is not called, and labels and major lines are switched off.
        levels = {75};
        units = std::string(selector.field.unit());
        labels = false;
        major_every.reset();
    } else {
        levels = range_step(0, 200, 10);
        // Probabilities are in percent whatever the unit of the field they refer to.
        units = selector.product.kind == vorlant_core::FieldProduct::Probability ? "%"
                                                                               : std::string(selector.field.unit());
    }
    // A grid-size layer made once per field and batch, often by several
    // workers at once: huge pages, where the system has them, make its first
    // touch cheaper; the values are scaled as they are written.
    std::vector<float> scaled;
    vorlant_base::reserve_large(scaled, values.size());
    if (factor != 1.0) {
        std::transform(values.begin(), values.end(), std::back_inserter(scaled),
                       [factor](float x) { return static_cast<float>(static_cast<double>(x) * factor); });
    } else {
        scaled.assign(values.begin(), values.end());
    }
    if (is_spread(selector)) {
        // A spread is small next to the field itself, so the levels chosen above would mostly miss
        // it. They are replaced by levels from the scaled data, which keeps them in the layer's
        // unit, and marking of extrema is turned off.
        levels = spread_levels(scaled);
        extrema = false;
    } else if (levels.size() >= 2) {
        // Measures the converted values, since the levels they are compared with are in converted
        // units too.
        const auto range =
            vorlant_products::detail::finite_extent(std::array<const float*, 1>{scaled.data()}, 0, scaled.size());
        // Passing the major interval as the group keeps the same levels major after levels are
        // added below; without major lines a group of 1 adds just what is needed.
        levels = covering(std::move(levels), range.low[0], range.high[0], major_every.value_or(1));
    }
    // The last member is given only together with major_every, so a style without major lines
    // carries no setting for them.
    ContourStyle style{color, 1, labels, extrema, ContourPattern::Solid, major_every,
                       major_every ? std::optional<std::uint32_t>(2) : std::nullopt};
    return ContourLayer{std::move(scaled), std::move(levels), style, nullptr, std::move(units)};
}

DiscreteColorScale cloud_cover_scale() {
    // Ten levels from 10 to 100 leave nine bins, one for each of the nine colours.
    return scale(range_step(10, 100, 10), list(kCloudCover), std::nullopt, ExtendMode::Both, "%");
}

DiscreteColorScale precipitable_water_inches_scale() {
    return scale(range_step(0.25, 3.0, 0.25), list(kPrecipitableWater), std::nullopt, ExtendMode::Both, "in");
}

// Pressure levels get a scale in °C, everything else one in °F, so the converted field must follow
// the same split.
DiscreteColorScale dewpoint_scale_for_selector(const vorlant_core::VerticalSelector& vertical) {
    if (vertical.kind == V::IsobaricHpa) {
        // °C levels, coloured by the °F bands at each bin's middle.
        std::vector<double> levels = range_step(-40, 31, 1);
        // Reads the levels, so it must come before they are moved into the scale.
        std::vector<Rgba> colors = vorlant_render::weather::dewpoint_palette_celsius_for_levels(levels);
        return scale(std::move(levels), std::move(colors), std::nullopt, ExtendMode::Both, "degC");
    }
    std::vector<double> levels = range_step(-40, 91, 1);
    std::vector<Rgba> colors;
    // The range above is fixed and gives 132 levels, so the subtraction cannot wrap; there are 131
    // bins.
    colors.reserve(levels.size() - 1);
    for (std::size_t i = 1; i < levels.size(); ++i) {
        // Colours each bin by its midpoint, such as -39.5 for the bin from -40 to -39, so that no
        // lookup falls on a bin edge.
        colors.push_back(vorlant_render::weather::dewpoint_threshold_color_f((levels[i - 1] + levels[i]) / 2.0));
    }
    return scale(std::move(levels), std::move(colors), std::nullopt, ExtendMode::Both, "degF");
}

std::vector<Rgba> smoke_scale_colors() { return list(kSmoke); }

}  // namespace vorlant_products::plot_design

namespace vorlant_products::qpf {

vorlant_render::request::DiscreteColorScale qpf_inches_scale() {
    // The spacing widens with the amount, from tenths of an inch to several inches, so light and
    // heavy totals both stay readable on one scale.
    std::vector<double> levels{0.01, 0.05, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0, 1.2,
                               1.4,  1.6,  1.8, 2.0, 2.5, 3.0, 3.5, 4.0, 5.0, 6.0, 8.0, 10.0, 15.0};
    // The mask equals the first level, so amounts under 0.01 inch are left undrawn.
    return {std::move(levels), vorlant_render::weather::weather_palette(vorlant_render::weather::WeatherPalette::Precip),
            vorlant_render::request::ExtendMode::Max, 0.01, "in"};
}

}  // namespace vorlant_products::qpf
