/*
 * Pins down the colours and level lists of the weather scales, so that a changed ramp, bin edge or
 * extension fails a test. The checks climb from parts to whole: range joining and palette tables
 * first, then the presets that pair levels with a palette, then a colormap built from such a pair.
 * Expected values are either literal numbers and hex colours or a second call to the library along
 * another path. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "vorlant_render/colormap.hpp"
#include "vorlant_render/colormaps.hpp"
#include "vorlant_render/weather.hpp"

using namespace vorlant_render::weather;
using vorlant_render::colormaps::build_composite;
using vorlant_render::colormap::LeveledColormap;

namespace {

// Compares equal to palette entries whose alpha is 255, so a six-digit string stands for a fully
// opaque colour.
Rgba hex(std::string_view s) { return Rgba::from_hex(s); }

}  // namespace

TEST(ConcatRanges, RepeatedAdditionAndJoin) {
    // Each range is start, end, step with the end left out, hence 501 to let 500 in. The first
    // gives 60 values (0 to 295), the second 11 (300 to 500), 71 together.
    const auto three_cape = concat_ranges({{{0, 300, 5}, {300, 501, 20}}});
    ASSERT_EQ(three_cape.size(), 71u);
    EXPECT_EQ(three_cape[59], 295);
    EXPECT_EQ(three_cape[60], 300);  // once
    EXPECT_EQ(three_cape.back(), 500);

    // The value accumulated near 10 lies above 10 − 1e-10 and is left out;
    // the second range starts at 10 and is used whole.
    const auto stp = concat_ranges({{{0, 10, 0.1}, {10, 20.1, 0.5}}});
    // 100 values from 0 to about 9.9, then 21 from 10 to 20. Were the accumulated value near 10
    // kept, there would be 122 levels, two of them almost equal.
    ASSERT_EQ(stp.size(), 121u);
    EXPECT_NEAR(stp[99], 9.9, 1e-12);
    EXPECT_EQ(stp[100], 10);
    EXPECT_EQ(stp.back(), 20);

    // 20 values below 2 and 91 from 2 to about 20. The end of 20.2 leaves room for the last value,
    // whichever way its rounding falls.
    const auto ehi = concat_ranges({{{0, 2, 0.1}, {2, 20.2, 0.2}}});
    ASSERT_EQ(ehi.size(), 111u);
    EXPECT_LT(ehi.back(), 20);  // the sum of repeated additions
    EXPECT_NEAR(ehi.back(), 20, 1e-9);

    // 40 values up to 195 and 21 from 200 to 400.
    EXPECT_EQ(concat_ranges({{{0, 200, 5}, {200, 401, 10}}}).size(), 61u);
    // Joined only when the ends meet; a step that cannot advance yields nothing.
    EXPECT_EQ(concat_ranges({{{0, 2, 1}, {5, 7, 1}}}), (std::vector<double>{0, 1, 5, 6}));
    EXPECT_EQ(concat_ranges({{{0, 2, 0}, {5, 7, -1}}}), std::vector<double>{});
}

TEST(WeatherPalettes, SizesAndEnds) {
    struct Case {
        WeatherPalette kind;
        std::size_t size;
        std::string_view first;
        std::string_view last;
    };
    const Case cases[] = {
        {WeatherPalette::Cape, 80, "#ffffff", "#bc9195"},
        {WeatherPalette::ThreeCape, 100, "#ffffff", "#bc9195"},
        {WeatherPalette::Ehi, 160, "#ffffff", "#bc9195"},
        {WeatherPalette::Srh, 100, "#ffffff", "#bc9195"},
        {WeatherPalette::Stp, 100, "#ffffff", "#bc9195"},
        {WeatherPalette::LapseRate, 80, "#ffffff", "#da99e7"},
        {WeatherPalette::Uh, 80, "#ffffff", "#b2445a"},
        {WeatherPalette::CapeRatio, 11, "#7f1d1d", "#15803d"},
        {WeatherPalette::MlMetric, 70, "#ffffff", "#bc9195"},
        {WeatherPalette::Reflectivity, 27, "#ffffff", "#e8e8e8"},
        {WeatherPalette::Winds, 60, "#ffffff", "#a05a0a"},
        {WeatherPalette::Temperature, 180, "#2b5d7e", "#454844"},
        {WeatherPalette::Dewpoint, 130, "", ""},
        {WeatherPalette::Rh, 100, "#a5734d", "#28588c"},
        {WeatherPalette::RelVort, 100, "#323232", "#91fffd"},
        {WeatherPalette::Diverging, 9, "#0b3c5d", "#8f2d1f"},
        {WeatherPalette::SimIr, 130, "#7f017f", "#000000"},
        {WeatherPalette::GeopotAnomaly, 100, "#c9f2fc", "#ddd5cf"},
        {WeatherPalette::Precip, 1500, "#ffffff", "#542f17"},
    };
    for (const Case& c : cases) {
        const auto p = weather_palette(c.kind);
        // Must be an ASSERT: an empty palette would make front() and back() below undefined. The
        // streamed number tells which row failed.
        ASSERT_EQ(p.size(), c.size) << int(c.kind);
        for (const Rgba& color : p) ASSERT_EQ(color.a, 255) << int(c.kind);
        // A row without a first colour has only its size and opacity checked.
        if (c.first.empty()) continue;
        EXPECT_EQ(p.front(), hex(c.first)) << int(c.kind);
        EXPECT_EQ(p.back(), hex(c.last)) << int(c.kind);
    }
    // Kept out of the table because its alphas, 0 and 96, would fail the opacity check in the
    // loop.
    EXPECT_EQ(weather_palette(WeatherPalette::ShadedOverlay), (std::vector<Rgba>{{0, 0, 0, 0}, {0, 0, 0, 96}}));
    // A kind number beyond the table gets the helicity composite.
    EXPECT_EQ(weather_palette(static_cast<WeatherPalette>(40)), weather_palette(WeatherPalette::Srh));
}

TEST(WeatherPalettes, SegmentJoins) {
    // Composite ramps follow each other: the cape composite's 11th colour is
    // the second ramp's start, its 61st the seventh ramp's.
    const auto cape = build_composite(vorlant_render::colormaps::CapeComposite);
    // Indexes 9 and 10 straddle the first join, so a ramp one colour too long or too short shows
    // up here even when the total size is right.
    EXPECT_EQ(cape[9], hex("#696969"));
    EXPECT_EQ(cape[10], hex("#37536a"));
    EXPECT_EQ(cape[60], hex("#893d48"));
    // Seven counts of zero, one per ramp, must give an empty list.
    EXPECT_TRUE(build_composite({0, 0, 0, 0, 0, 0, 0}).empty());
    // Precipitation: one white, greys from index 1, green from 10, red from
    // 200, the heavy amounts from 400.
    const auto precip = weather_palette(WeatherPalette::Precip);
    EXPECT_EQ(precip[1], hex("#dcdcdc"));
    EXPECT_EQ(precip[9], hex("#818181"));
    EXPECT_EQ(precip[10], hex("#b8f0c1"));
    EXPECT_EQ(precip[200], hex("#a43c32"));
    EXPECT_EQ(precip[400], hex("#f6f0a3"));
    // Simulated infrared: the enhanced section starts with upper-case "#FFFFFF".
    const auto ir = weather_palette(WeatherPalette::SimIr);
    EXPECT_EQ(ir[9], hex("#e36fbe"));
    EXPECT_EQ(ir[10], hex("#ffffff"));
    EXPECT_EQ(ir[69], hex("#0ff6ef"));
    const auto rh = weather_palette(WeatherPalette::Rh);
    // Indexes 39 and 40 lie on either side of a join.
    EXPECT_EQ(rh[39], hex("#ddd1c3"));
    EXPECT_EQ(rh[40], hex("#c8d7c0"));
    EXPECT_EQ(rh[90], hex("#004123"));
}

TEST(WeatherPresets, LevelsColoursAndExtension) {
    struct Case {
        WeatherPreset preset;
        std::size_t levels;
        double first;
        double last;
        // The length of the whole palette, which need not match the number of bins: Cape has 81
        // levels and 80 colours, one per bin, but Cin has 12 bins and still carries 80. Picking
        // one colour per bin is left to the colormap.
        std::size_t colors;
        ExtendMode extend;
    };
    const Case cases[] = {
        {WeatherPreset::Cape, 81, 0, 8000, 80, ExtendMode::Max},
        {WeatherPreset::ThreeCape, 71, 0, 500, 100, ExtendMode::Max},
        {WeatherPreset::Cin, 13, -300, 0, 80, ExtendMode::Min},
        {WeatherPreset::Lcl, 21, 0, 4000, 80, ExtendMode::Max},
        {WeatherPreset::Lfc, 11, 0, 5000, 80, ExtendMode::Max},
        {WeatherPreset::El, 16, 0, 15000, 80, ExtendMode::Max},
        {WeatherPreset::Srh, 101, 0, 1000, 100, ExtendMode::Max},
        {WeatherPreset::Stp, 121, 0, 20, 100, ExtendMode::Max},
        {WeatherPreset::Scp, 60, 0, 29.5, 80, ExtendMode::Max},
        {WeatherPreset::Ehi, 111, 0, 20, 160, ExtendMode::Max},
        {WeatherPreset::CapeRatio, 23, 0, 1.1, 11, ExtendMode::Max},
        {WeatherPreset::Uh, 61, 0, 400, 80, ExtendMode::Max},
        {WeatherPreset::LapseRate, 71, 3, 10, 80, ExtendMode::Both},
    };
    // Ties the table to the enum: a preset added without a row here fails at once.
    ASSERT_EQ(std::size(cases), WeatherPreset::kCount);
    for (const Case& c : cases) {
        const DiscreteColorScale s = WeatherPreset(c.preset).scale();
        EXPECT_EQ(s.levels.size(), c.levels) << int(c.preset);
        // The tolerance absorbs the rounding of repeated addition; the CapeRatio check after the
        // loop is exact instead.
        EXPECT_NEAR(s.levels.front(), c.first, 1e-9) << int(c.preset);
        EXPECT_NEAR(s.levels.back(), c.last, 1e-9) << int(c.preset);
        EXPECT_TRUE(std::is_sorted(s.levels.begin(), s.levels.end())) << int(c.preset);
        EXPECT_EQ(s.colors.size(), c.colors) << int(c.preset);
        EXPECT_EQ(s.extend, c.extend) << int(c.preset);
        EXPECT_EQ(s.mask_below, std::nullopt) << int(c.preset);
    }
    // Repeated addition keeps its rounding: 22 × 0.05 summed is not 1.1.
    double sum = 0;
    // 22 additions starting from 0 lead to the last of the 23 levels. The comparison is exact, so
    // levels computed as index times step would not pass.
    for (int i = 0; i < 22; ++i) sum += 0.05;
    EXPECT_EQ(WeatherPreset(WeatherPreset::CapeRatio).scale().levels.back(), sum);
}

TEST(WeatherPresets, CinExtendsOnlyDownwards) {
    const DiscreteColorScale cin = WeatherPreset(WeatherPreset::Cin).scale();
    const LeveledColormap map = LeveledColormap::from_palette_with_options(cin.colors, cin.levels, cin.extend,
                                                                           cin.mask_below, {});
    const auto palette = weather_palette(WeatherPalette::Cape);
    // −500 lies below the first level, −300, and takes the palette's first colour through the Min
    // extension.
    EXPECT_EQ(map.color_for_value(-500), palette.front());
    // A value equal to the last level still belongs to the last bin. With no over colour set, 40
    // gets that bin's colour too.
    EXPECT_EQ(map.color_for_value(0), map.colors.back());
    EXPECT_EQ(map.color_for_value(40), map.colors.back());
    EXPECT_EQ(map.over_color, std::nullopt);
    // Twelve bins over 80 colours: bin i takes colour floor(i / 12 × 80).
    EXPECT_EQ(map.colors[6], palette[40]);
}

TEST(DerivedPresets, LevelsColoursAndExtension) {
    const DiscreteColorScale li = DerivedScalePreset(DerivedScalePreset::LiftedIndex).scale();
    // The Diverging palette's ends swapped: its last colour comes first here, while the advection
    // scale below keeps the palette's own order.
    EXPECT_EQ(li.colors.front(), hex("#8f2d1f"));
    EXPECT_EQ(li.colors.back(), hex("#0b3c5d"));
    EXPECT_EQ(li.levels.size(), 13u);
    EXPECT_EQ(li.extend, ExtendMode::Both);
    const DiscreteColorScale adv = DerivedScalePreset(DerivedScalePreset::TemperatureAdvection).scale();
    EXPECT_EQ(adv.colors.front(), hex("#0b3c5d"));
    EXPECT_EQ(adv.levels.front(), -12);
    EXPECT_EQ(adv.levels.back(), 12);
    const DiscreteColorScale shear = DerivedScalePreset(DerivedScalePreset::BulkShear).scale();
    EXPECT_EQ(shear.levels.back(), 60);
    EXPECT_EQ(shear.colors, winds_palette_segments(60));
    EXPECT_EQ(shear.extend, ExtendMode::Max);
    const DiscreteColorScale apparent = DerivedScalePreset(DerivedScalePreset::ApparentTemperature).scale();
    // 16 levels from −30 to 45 fit a step of 5: 75 / 5 = 15 bins.
    EXPECT_EQ(apparent.levels.size(), 16u);
    EXPECT_EQ(apparent.levels.front(), -30);
    EXPECT_EQ(apparent.levels.back(), 45);
    EXPECT_EQ(apparent.colors, weather_palette(WeatherPalette::Temperature));
    EXPECT_EQ(apparent.mask_below, std::nullopt);
}

TEST(PaletteScale, CopiesLevelsExtensionAndMask) {
    const double levels[] = {0, 25, 50};
    // Three levels against 27 colours: the palette is passed on whole, not cut to the two bins.
    const DiscreteColorScale s = palette_scale(WeatherPalette::Reflectivity, levels, ExtendMode::Min, 5.0);
    EXPECT_EQ(s.levels, (std::vector<double>{0, 25, 50}));
    EXPECT_EQ(s.colors, weather_palette(WeatherPalette::Reflectivity));
    EXPECT_EQ(s.extend, ExtendMode::Min);
    EXPECT_EQ(s.mask_below, 5.0);
}

TEST(TemperaturePalette, CroppedStopSelection) {
    const std::string_view stops[] = {"#2b5d7e", "#75a8b0", "#aee3dc", "#a0b8d6", "#968bc5", "#8243b2", "#a343b3",
                                      "#f7f7ff", "#a0b8d6", "#0f5575", "#6d8c77", "#f8eea2", "#aa714d", "#5f0000",
                                      "#852c40", "#b28f85", "#e7e0da", "#959391", "#454844"};
    const std::span<const std::string_view> all(stops);
    // The stops expected to survive the crop, from first up to but not including end.
    struct Case {
        std::pair<double, double> range;
        std::size_t first;
        std::size_t end;
    };
    // The expected indexes fit stops 10 °F apart from −60 to 120. For {20, 100}, (20 + 60) / 10 =
    // 8 is the first and (100 + 60) / 10 = 16 the last, so end is 17. For {25, 26} both limits
    // round down to 8.
    const Case cases[] = {
        {{-40, 120}, 2, 19},   // 17 stops
        {{20, 100}, 8, 17},    // stops 8 to 16
        {{-100, 200}, 0, 19},  // beyond the table: clamped to its ends
        {{25, 26}, 8, 9},      // one stop: n copies of it
    };
    for (const Case& c : cases) {
        // Interpolating the selected stops must give the same 24 colours, so the crop keeps whole
        // stops and does not start partway between two.
        EXPECT_EQ(temperature_palette_cropped_f(c.range, 24),
                  vorlant_render::color::lerp_hex(all.subspan(c.first, c.end - c.first), 24))
            << c.range.first << ".." << c.range.second;
    }
    EXPECT_EQ(temperature_palette_cropped_f(std::nullopt, 19), vorlant_render::color::lerp_hex(all, 19));
}

TEST(DewpointPalette, BandsAndCelsiusLevels) {
    EXPECT_EQ(dewpoint_threshold_color_f(-100), hex("#6d6758"));
    EXPECT_EQ(dewpoint_threshold_color_f(130), hex("#b88f9a"));
    EXPECT_EQ(dewpoint_threshold_color_f(120), hex("#b88f9a"));
    // NaN is below no threshold, so it ends up with the same colour as 120 and above.
    EXPECT_EQ(dewpoint_threshold_color_f(NAN), hex("#b88f9a"));
    EXPECT_EQ(dewpoint_threshold_color_f(60), hex("#008f1e"));  // a band's lower end starts it
    // 55 °F: halfway between "#8bd38a" and "#15951d", halves rounded up.
    EXPECT_EQ(dewpoint_threshold_color_f(55), (Rgba{80, 180, 84, 255}));
    // The Fahrenheit palette is built from the pair midpoints −39.5 … 89.5.
    const auto dew = weather_palette(WeatherPalette::Dewpoint);
    // Midpoints one degree apart from −39.5 to 89.5 make the 130 colours that the size table
    // expects.
    EXPECT_EQ(dew.front(), dewpoint_threshold_color_f(-39.5));
    EXPECT_EQ(dew.back(), dewpoint_threshold_color_f(89.5));

    const double levels_c[] = {10, 20, 30};  // midpoints 15 °C = 59 °F and 25 °C = 77 °F
    EXPECT_EQ(dewpoint_palette_celsius_for_levels(levels_c),
              (std::vector<Rgba>{dewpoint_threshold_color_f(59), dewpoint_threshold_color_f(77)}));
    // A single level forms no pair, so there is no midpoint and no colour.
    EXPECT_TRUE(dewpoint_palette_celsius_for_levels(std::span(levels_c, 1)).empty());
}
