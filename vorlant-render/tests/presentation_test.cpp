/*
 * Table-driven tests that pin down how a plot style and a visual mode together decide margins,
 * colours, linework and polygon fills. Style names are parsed from text or from an environment
 * variable, a style and a mode build a RenderPresentation, and that object is then asked about
 * single line and polygon kinds. Settings are passed in through MapEnvironment objects, so these
 * cases do not depend on variables set in the real process. The expected numbers are written out
 * as literals, so a deliberate change to a style has to be made here as well.
 */
#include <gtest/gtest.h>

#include <array>

#include <fmt/format.h>

#include "vorlant_render/presentation.hpp"

using namespace vorlant_render::presentation;
using vorlant_base::MapEnvironment;
namespace json = vorlant_base::json;
using Mode = ProductVisualMode;
using S = StaticPlotStyle;

namespace {

// The order matters: the every-style test uses the position in this array to pick a background
// pair, and treats positions 4 and 5 as the panel modes. A new mode has to keep the panel modes
// last, or that test needs changing too.
constexpr Mode kModes[] = {Mode::FilledMeteorology, Mode::UpperAirAnalysis, Mode::OverlayAnalysis,
                           Mode::SevereDiagnostic,  Mode::PanelMember,      Mode::ComparisonPanel};
constexpr S::Value kStyles[] = {S::Default,    S::CleanAtlas,  S::CleanAtlasFast,  S::CleanAtlasQuality,
                                S::CleanAtlasCombined, S::Operational, S::OperationalFast, S::OperationalQuality};

// Alpha is fixed at 255, so translucent colours in the tables below are spelled out with four
// values.
constexpr Rgba rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return {r, g, b, 255}; }
constexpr Rgba kWhite = rgb(255, 255, 255);

// An environment with nothing set, for cases that expect the built-in behaviour.
const MapEnvironment kNoEnv;

}  // namespace

// Parsing ignores case and surrounding whitespace and treats a hyphen like an underscore, so "
// Clean-Atlas_FAST \t" is CleanAtlasFast. A space inside the name is not a separator, and leaving
// the separator out fails as well. Blank text counts as Default, while an unknown name gives no
// value.
TEST(PlotStyle, Parse) {
    struct Case {
        std::string_view text;
        std::optional<S::Value> style;
    };
    const Case cases[] = {
        {" Clean-Atlas_FAST \t", S::CleanAtlasFast},
        {"", S::Default},
        {"   ", S::Default},
        {"clean-atlas-quality-2x", S::CleanAtlasQuality},
        {"ops-quality-2x", std::nullopt},  // only operational_quality_2x exists in that group
        {"operational_quality_2x", S::OperationalQuality},
        {"Tessaly", S::Operational},
        {"quorvel-fast", S::OperationalFast},
        {"presentation", S::CleanAtlasCombined},
        {"baseline", S::Default},
        {"export", S::CleanAtlasQuality},
        {"production", S::CleanAtlasFast},
        {"clean atlas", std::nullopt},
        {"opsfast", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto got = S::parse(c.text);
        // ASSERT rather than EXPECT, because the comparison below dereferences the expected style.
        // Once both sides agree on having a value, a parsed result guarantees that there is one to
        // read.
        ASSERT_EQ(got.has_value(), c.style.has_value()) << c.text;
        if (got) {
            EXPECT_EQ(S::Value(*got), *c.style) << c.text;
        }
    }
}

// Two different fallbacks meet here: an unset or unrecognised value gives OperationalFast, but a
// blank one parses successfully and so gives Default.
TEST(PlotStyle, FromEnvironmentWithFallbacks) {
    struct Case {
        std::optional<std::string> value;
        S::Value style;
    };
    const Case cases[] = {
        {std::nullopt, S::OperationalFast},
        {"  ", S::Default},
        {"nonsense", S::OperationalFast},
        {"atlas", S::CleanAtlas},
        {"ops\xff", S::OperationalFast},  // not valid UTF-8: as unset
    };
    for (const Case& c : cases) {
        MapEnvironment env;
        // An empty optional leaves the variable absent, which is a different case from setting it
        // to an empty or blank string. The later environment tests use the same pattern.
        if (c.value) env.set("VORLANT_PLOT_STYLE", *c.value);
        EXPECT_EQ(S::Value(S::from_env(env)), c.style) << c.value.value_or("<unset>");
    }
}

// Variants of one family differ in smoothing and supersampling: the plain ones have neither, the
// Fast ones only smooth, and the Quality and Combined ones also force a factor of 2. Only Combined
// sets the second supersampling field.
TEST(PlotStyle, FamiliesSmoothingAndSupersampling) {
    struct Case {
        S::Value style;
        StyleFamily family;
        bool smooth;
        std::optional<StyleSupersampling> supersampling;
    };
    const Case cases[] = {
        {S::Default, StyleFamily::Default, false, std::nullopt},
        {S::CleanAtlas, StyleFamily::CleanAtlas, false, std::nullopt},
        {S::CleanAtlasFast, StyleFamily::CleanAtlas, true, std::nullopt},
        {S::CleanAtlasQuality, StyleFamily::CleanAtlas, true, StyleSupersampling{2, false}},
        {S::CleanAtlasCombined, StyleFamily::CleanAtlas, true, StyleSupersampling{2, true}},
        {S::Operational, StyleFamily::Operational, false, std::nullopt},
        {S::OperationalFast, StyleFamily::Operational, true, std::nullopt},
        {S::OperationalQuality, StyleFamily::Operational, true, StyleSupersampling{2, false}},
    };
    for (const Case& c : cases) {
        const S style(c.style);
        EXPECT_EQ(style.family(), c.family) << int(c.style);
        EXPECT_EQ(style.smooths_fills(), c.smooth) << int(c.style);
        EXPECT_EQ(style.forced_supersampling(), c.supersampling) << int(c.style);
    }
}

// Runs all 48 pairs of eight styles and six modes. Expectations are stored per family, so the test
// also proves that the Fast, Quality and Combined variants share the layout and colours of their
// plain style.
TEST(Presentation, EveryStyleByEveryMode) {
    // Sizes (side, header, bottom, bar thickness, bar gap, bar inset) and the
    // two backgrounds by family, from the style tables.
    using Sizes = std::array<std::uint32_t, 6>;
    struct FamilyTable {
        Sizes page;
        Sizes panel;
        std::array<std::pair<Rgba, Rgba>, 6> backgrounds;  // by mode
        Rgba outline, separator, tick, tick_label;
        bool frame_border;
        Rgba frame_border_color, title, subtitle;
    };
    const Rgba black = rgb(0, 0, 0);
    // Rows are picked by the numeric value of StyleFamily, so their order has to match that enum.
    // Within a row, the background pairs follow kModes, canvas colour first and frame colour
    // second.
    const FamilyTable tables[] = {
        {{18, 42, 30, 12, 8, 86},
         {8, 34, 24, 10, 8, 42},
         {{{rgb(247, 248, 250), rgb(250, 250, 247)},
           {rgb(246, 247, 249), rgb(238, 235, 227)},
           {kWhite, kWhite},
           {rgb(247, 248, 249), rgb(252, 253, 251)},
           {rgb(246, 247, 249), rgb(250, 250, 247)},
           {rgb(246, 247, 249), rgb(250, 250, 247)}}},
         rgb(92, 100, 112), {255, 255, 255, 70}, rgb(92, 100, 112), black, false, black, black, black},
        {{18, 44, 36, 12, 10, 104},
         {10, 36, 28, 11, 9, 50},
         {{{rgb(246, 248, 250), rgb(249, 250, 248)},
           {rgb(246, 248, 250), rgb(242, 244, 243)},
           {rgb(246, 248, 250), rgb(250, 251, 252)},
           {rgb(246, 248, 250), rgb(251, 252, 251)},
           {rgb(246, 248, 250), rgb(249, 250, 248)},
           {rgb(246, 248, 250), rgb(249, 250, 248)}}},
         rgb(76, 86, 100), {255, 255, 255, 82}, rgb(76, 86, 100), rgb(44, 52, 64), true, {46, 56, 68, 118},
         rgb(16, 22, 30), rgb(82, 92, 106)},
        {{20, 52, 8, 16, 8, 54},
         {8, 38, 24, 10, 7, 42},
         {{{kWhite, kWhite}, {kWhite, kWhite}, {kWhite, kWhite}, {kWhite, kWhite}, {kWhite, kWhite}, {kWhite, kWhite}}},
         black, {255, 255, 255, 115}, black, black, true, black, black, black},
    };
    for (S::Value style : kStyles) {
        for (std::size_t m = 0; m < std::size(kModes); ++m) {
            const Mode mode = kModes[m];
            const FamilyTable& t = tables[static_cast<std::size_t>(S(style).family())];
            // Holds for PanelMember and ComparisonPanel, which sit at positions 4 and 5 of kModes
            // and use the smaller panel sizes.
            const bool panel = m >= 4;
            const RenderPresentation p = RenderPresentation::for_mode_with_style(mode, style);
            // Gathered in the same order as the table's size arrays, so one comparison covers all
            // six values.
            const Sizes sizes{p.side_margin,        p.header_height, p.bottom_margin,
                              p.colorbar_thickness, p.colorbar_gap,  p.colorbar_inset};
            SCOPED_TRACE(testing::Message() << "style " << int(style) << " mode " << mode_name(mode));
            EXPECT_EQ(sizes, panel ? t.panel : t.page);
            EXPECT_EQ(p.canvas_background, t.backgrounds[m].first);
            EXPECT_EQ(p.frame_background, t.backgrounds[m].second);
            EXPECT_EQ(p.colorbar_outline_color, t.outline);
            EXPECT_EQ(p.colorbar_separator_color, t.separator);
            EXPECT_EQ(p.tick_color, t.tick);
            EXPECT_EQ(p.tick_label_color, t.tick_label);
            EXPECT_EQ(p.frame_border, t.frame_border);
            EXPECT_EQ(p.frame_border_color, t.frame_border_color);
            EXPECT_EQ(p.title_color, t.title);
            EXPECT_EQ(p.subtitle_color, t.subtitle);
            // Only full-page Operational plots have a vertical colour bar; the same family goes
            // back to a horizontal one in panels.
            EXPECT_EQ(p.vertical_colorbar, S(style).family() == StyleFamily::Operational && !panel);
            EXPECT_TRUE(p.title_left_aligned);
            // No style or mode turns on a data frame by itself: the frame is absent, its colour
            // fully transparent and its width zero.
            EXPECT_EQ(p.data_frame, std::nullopt);
            EXPECT_EQ(p.data_frame_color, (Rgba{0, 0, 0, 0}));
            EXPECT_EQ(p.data_frame_width, 0u);
            EXPECT_EQ(S::Value(p.style), style);
            EXPECT_EQ(p.mode, mode);
        }
    }
}

// Both settings fall back to a neutral value, scale 1 or boost 0, when the text is missing or
// unusable, and clamp usable numbers that are too large or too small.
TEST(Presentation, LineworkSettingsFromEnvironment) {
    struct AlphaCase {
        std::optional<std::string> value;
        float scale;
    };
    // Usable scales are clamped to 0.25 to 2, so "0.1" gives 0.25 and "3" gives 2. Zero, negative
    // and non-finite values are rejected, not clamped. "1e40" is too large for a float and
    // therefore gives 1, not the upper limit of 2, and hexadecimal notation is refused.
    const AlphaCase alpha_cases[] = {
        {std::nullopt, 1.0f}, {"0", 1.0f},   {"-1", 1.0f},  {"inf", 1.0f}, {"NaN", 1.0f}, {"thick", 1.0f},
        {"0.1", 0.25f},       {"3", 2.0f},   {" 1.5\t", 1.5f}, {"+0.5", 0.5f}, {"1e40", 1.0f}, {"", 1.0f},
        {"0x1p0", 1.0f},
    };
    for (const AlphaCase& c : alpha_cases) {
        MapEnvironment env;
        if (c.value) env.set("VORLANT_LINEWORK_ALPHA_SCALE", *c.value);
        EXPECT_EQ(static_linework_alpha_scale(env), c.scale) << c.value.value_or("<unset>");
    }
    struct BoostCase {
        std::optional<std::string> value;
        std::uint32_t boost;
    };
    // The boost is a whole number capped at 4, so "9" gives 4. "4294967296" is one more than 32
    // unsigned bits can hold, so it fails to parse and gives 0 instead of the cap. One leading
    // plus sign is accepted, two are not.
    const BoostCase boost_cases[] = {
        {std::nullopt, 0}, {"+2", 2}, {"9", 4}, {"-1", 0}, {"", 0}, {"+", 0}, {" 3 ", 3},
        {"4294967296", 0}, {"1.5", 0}, {"-0", 0}, {"++1", 0},
    };
    for (const BoostCase& c : boost_cases) {
        MapEnvironment env;
        if (c.value) env.set("VORLANT_LINEWORK_WIDTH_BOOST", *c.value);
        EXPECT_EQ(static_linework_width_boost(env), c.boost) << c.value.value_or("<unset>");
    }
}

// Checks colour, width and visibility together for a line kind, given the layer's own colour and
// width and the environment. The families differ in which of these inputs they respect.
TEST(Presentation, LineworkByFamily) {
    // Opaque, so that it does not limit the scaled alpha in the table, and unlike the fixed line
    // colours, so that rows where the layer's colour passes through are easy to recognise.
    const Rgba layer{10, 20, 30, 255};
    const auto style = [&](S::Value s, Mode m, std::uint8_t kind, std::uint32_t width, const MapEnvironment& env) {
        return RenderPresentation::for_mode_with_style(m, s).linework_style(kind, layer, width, env);
    };
    const MapEnvironment half_alpha{{"VORLANT_LINEWORK_ALPHA_SCALE", "0.5"}};
    const MapEnvironment boosted{{"VORLANT_LINEWORK_WIDTH_BOOST", "3"}, {"VORLANT_LINEWORK_ALPHA_SCALE", "2"}};
    struct Case {
        S::Value style;
        Mode mode;
        std::uint8_t kind;
        std::uint32_t width;
        // Held by reference, so the environments must outlive the table; they are declared before
        // it or at namespace scope.
        const MapEnvironment& env;
        LineworkStyle expected;
    };
    // Worked examples: a clean atlas coastline has alpha 148, and a scale of 0.5 gives 74. Its
    // lakes go from width 2 to 2 + 3 = 5 under the boost, while kind 7 reaches 6 + 3 = 9 and is
    // cut to 8. An operational state line has alpha 210, which doubles to 420 and stops at 255.
    // For operational kind 5 the limit of 150 comes before the scale: 150 * 0.5 = 75, but 150 * 2
    // = 300 ends at 255. Default rows also replace the given width, turning 3 into 1.
    const Case cases[] = {
        // The default style ignores boost and scale.
        {S::Default, Mode::FilledMeteorology, kLineCoastline, 1, boosted, {{22, 26, 32, 220}, 2, true}},
        {S::Default, Mode::FilledMeteorology, kLineCounties, 1, kNoEnv, {{140, 148, 160, 70}, 1, false}},
        {S::Default, Mode::UpperAirAnalysis, kLineCountryBorders, 3, kNoEnv, {{68, 76, 86, 255}, 1, true}},
        {S::Default, Mode::OverlayAnalysis, kLineStates, 1, kNoEnv, {{24, 28, 34, 210}, 2, true}},
        {S::Default, Mode::ComparisonPanel, kLineLakes, 1, kNoEnv, {{68, 76, 86, 145}, 2, true}},
        {S::Default, Mode::SevereDiagnostic, kLineStates, 3, kNoEnv, {{46, 54, 64, 170}, 1, true}},
        {S::Default, Mode::SevereDiagnostic, kLineCounties, 1, kNoEnv, {{126, 134, 143, 90}, 1, false}},
        {S::Default, Mode::SevereDiagnostic, 5, 0, boosted, {layer, 1, true}},
        // Clean atlas: fixed colours with scaled alpha, base + boost widths.
        {S::CleanAtlasFast, Mode::OverlayAnalysis, kLineCoastline, 1, kNoEnv, {{34, 42, 52, 148}, 1, true}},
        {S::CleanAtlas, Mode::OverlayAnalysis, kLineCoastline, 2, half_alpha, {{34, 42, 52, 74}, 2, true}},
        {S::CleanAtlas, Mode::OverlayAnalysis, kLineLakes, 2, boosted, {{70, 86, 102, 184}, 5, true}},
        {S::CleanAtlas, Mode::FilledMeteorology, kLineCounties, 1, boosted, {{74, 82, 94, 92}, 4, false}},
        {S::CleanAtlas, Mode::SevereDiagnostic, kLineCounties, 1, kNoEnv, {{74, 82, 94, 46}, 1, true}},
        {S::CleanAtlasQuality, Mode::PanelMember, 7, 6, boosted, {layer, 8, true}},  // alpha unscaled, width ≤ 8
        // Operational: black lines, widths capped at 4, graticule alpha ≤ 150 scaled.
        {S::OperationalFast, Mode::FilledMeteorology, kLineCoastline, 2, half_alpha, {{0, 0, 0, 115}, 1, true}},
        {S::Operational, Mode::UpperAirAnalysis, kLineCoastline, 2, kNoEnv, {{0, 0, 0, 230}, 2, true}},
        {S::Operational, Mode::UpperAirAnalysis, kLineStates, 1, kNoEnv, {{0, 0, 0, 210}, 1, true}},
        {S::Operational, Mode::OverlayAnalysis, kLineStates, 2, boosted, {{0, 0, 0, 255}, 4, true}},
        {S::Operational, Mode::OverlayAnalysis, kLineLakes, 2, kNoEnv, {{72, 142, 196, 125}, 2, true}},
        {S::OperationalQuality, Mode::PanelMember, kLineCountryBorders, 1, boosted, {{0, 0, 0, 255}, 4, true}},
        {S::Operational, Mode::SevereDiagnostic, kLineCounties, 1, boosted, {{0, 0, 0, 128}, 4, true}},
        {S::Operational, Mode::OverlayAnalysis, 5, 2, half_alpha, {{10, 20, 30, 75}, 2, true}},
        {S::Operational, Mode::OverlayAnalysis, 5, 2, boosted, {{10, 20, 30, 255}, 4, true}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(style(c.style, c.mode, c.kind, c.width, c.env), c.expected)
            << "style " << int(c.style) << " mode " << mode_name(c.mode) << " kind " << int(c.kind);
    }
    // A translucent layer colour caps the scaled alpha.
    const RenderPresentation ops = RenderPresentation::for_mode_with_style(Mode::OverlayAnalysis, S::Operational);
    // With no scale set, the coastline alpha would be 230 as in the rows above, but the layer's
    // own alpha of 100 is lower and wins.
    EXPECT_EQ(ops.linework_style(kLineCoastline, {0, 0, 0, 100}, 1, kNoEnv).color.a, 100);
}

// With the variable unset the mode decides, and of the modes tried here only SevereDiagnostic
// shows counties. Once it is set, the text decides for every mode: "yes", "on" and "1" in any case
// show them, and other text hides them, even an empty string in SevereDiagnostic.
TEST(Presentation, OperationalCountySwitch) {
    struct Case {
        std::optional<std::string> value;
        Mode mode;
        bool shown;
    };
    const Case cases[] = {
        {std::nullopt, Mode::SevereDiagnostic, true},   {std::nullopt, Mode::FilledMeteorology, false},
        {std::nullopt, Mode::PanelMember, false},       {"Yes", Mode::FilledMeteorology, true},
        {" ON ", Mode::UpperAirAnalysis, true},         {"1", Mode::ComparisonPanel, true},
        {"", Mode::SevereDiagnostic, false},            {"no", Mode::SevereDiagnostic, false},
        {"maybe", Mode::SevereDiagnostic, false},       {"yes\xff", Mode::SevereDiagnostic, true},  // invalid: as unset
    };
    for (const Case& c : cases) {
        MapEnvironment env;
        if (c.value) env.set("VORLANT_SHOW_COUNTIES", *c.value);
        const auto p = RenderPresentation::for_mode_with_style(c.mode, S::OperationalFast);
        EXPECT_EQ(p.linework_style(kLineCounties, {0, 0, 0, 255}, 1, env).visible, c.shown)
            << c.value.value_or("<unset>") << " " << mode_name(c.mode);
    }
    // The other families ignore the switch.
    const MapEnvironment on{{"VORLANT_SHOW_COUNTIES", "yes"}};
    // FilledMeteorology is chosen because clean atlas hides counties there by default; in
    // SevereDiagnostic they are visible anyway, so the check would prove nothing.
    EXPECT_FALSE(RenderPresentation::for_mode_with_style(Mode::FilledMeteorology, S::CleanAtlas)
                     .linework_style(kLineCounties, {0, 0, 0, 255}, 1, on)
                     .visible);
}

// A fill is optional: no value means that the style gives no colour for that polygon kind, which
// is not the same as white. The default style does this for ocean and land in filled and panel
// maps, yet still colours the lakes.
TEST(Presentation, PolygonFills) {
    // Matches none of the fills in the table, so getting it back shows that the caller's colour
    // was passed through.
    const Rgba own{1, 2, 3, 255};
    struct Case {
        S::Value style;
        Mode mode;
        std::optional<Rgba> ocean, land, lakes;
    };
    const Case cases[] = {
        {S::Default, Mode::FilledMeteorology, std::nullopt, std::nullopt, rgb(242, 247, 250)},
        {S::Default, Mode::PanelMember, std::nullopt, std::nullopt, rgb(242, 247, 250)},
        {S::Default, Mode::UpperAirAnalysis, rgb(242, 246, 250), rgb(232, 228, 217), rgb(232, 241, 247)},
        {S::Default, Mode::OverlayAnalysis, rgb(247, 250, 253), kWhite, rgb(240, 247, 252)},
        {S::Default, Mode::SevereDiagnostic, rgb(246, 250, 253), rgb(252, 252, 249), rgb(239, 246, 251)},
        {S::CleanAtlasFast, Mode::UpperAirAnalysis, rgb(238, 243, 247), rgb(245, 245, 240), rgb(228, 238, 246)},
        {S::CleanAtlas, Mode::OverlayAnalysis, rgb(239, 245, 249), rgb(250, 250, 246), rgb(231, 240, 247)},
        {S::CleanAtlasCombined, Mode::FilledMeteorology, rgb(238, 244, 249), rgb(250, 250, 246),
         rgb(229, 239, 247)},
        {S::CleanAtlas, Mode::ComparisonPanel, rgb(238, 244, 249), rgb(250, 250, 246), rgb(229, 239, 247)},
        {S::OperationalQuality, Mode::SevereDiagnostic, kWhite, kWhite, rgb(232, 244, 253)},
    };
    for (const Case& c : cases) {
        const auto p = RenderPresentation::for_mode_with_style(c.mode, c.style);
        SCOPED_TRACE(testing::Message() << "style " << int(c.style) << " mode " << mode_name(c.mode));
        EXPECT_EQ(p.polygon_style(kPolygonOcean, own), c.ocean);
        EXPECT_EQ(p.polygon_style(kPolygonLand, own), c.land);
        EXPECT_EQ(p.polygon_style(kPolygonLakes, own), c.lakes);
        // A kind outside ocean, land and lakes keeps the caller's colour in every row, including
        // those where ocean and land have no fill.
        EXPECT_EQ(p.polygon_style(3, own), own);
    }
}

// Each mode must survive a round trip through JSON, where it is a bare quoted string spelled
// exactly as mode_name gives it.
TEST(Presentation, VisualModeJson) {
    for (Mode m : kModes) {
        const std::string text = json::to_pretty_text(m);
        EXPECT_EQ(text, fmt::format("\"{}\"", mode_name(m)));
        EXPECT_EQ(json::from_text<Mode>(text).value(), m);
    }
    // The C++ enumerator spelling is not accepted. The whole message is compared, so adding,
    // renaming or reordering a mode changes the expected text.
    EXPECT_EQ(json::from_text<Mode>("\"FilledMeteorology\"").error().message,
              "unknown variant `FilledMeteorology`, expected one of `filled_meteorology`, `upper_air_analysis`, "
              "`overlay_analysis`, `severe_diagnostic`, `panel_member`, `comparison_panel`");
}
