/*
 * Turns a style name and a product mode into the colours, sizes and line widths a map is drawn
 * with. Text becomes a StaticPlotStyle, whose family, together with the mode, selects fixed values
 * from tables and switches. for_mode_with_style fills a RenderPresentation once; linework_style
 * and polygon_style then answer per layer from the style and mode stored in it. Outside the
 * default family, line styles also consult the Environment passed with each call. Settings that do
 * not parse fall back to fixed values instead of reporting an error.
 */
#include "vorlant_render/presentation.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

#include "vorlant_base/text.hpp"

namespace vorlant_render::presentation {

namespace {

using Mode = ProductVisualMode;

// One accepted spelling of a style. The text has to be lower case with underscores, because parse
// folds its input to that form before comparing.
struct Keyword {
    std::string_view text;
    StaticPlotStyle::Value style;
};

// Scanned from the top and compared as whole words, so "clean" does not catch "clean_fast". A new
// spelling needs only a row here.
constexpr Keyword kKeywords[] = {
    {"default", StaticPlotStyle::Default},
    {"classic", StaticPlotStyle::Default},
    {"baseline", StaticPlotStyle::Default},
    {"standard", StaticPlotStyle::Default},
    {"clean", StaticPlotStyle::CleanAtlas},
    {"atlas", StaticPlotStyle::CleanAtlas},
    {"clean_atlas", StaticPlotStyle::CleanAtlas},
    {"fast", StaticPlotStyle::CleanAtlasFast},
    {"clean_fast", StaticPlotStyle::CleanAtlasFast},
    {"atlas_fast", StaticPlotStyle::CleanAtlasFast},
    {"production", StaticPlotStyle::CleanAtlasFast},
    {"clean_atlas_fast", StaticPlotStyle::CleanAtlasFast},
    {"quality", StaticPlotStyle::CleanAtlasQuality},
    {"beauty", StaticPlotStyle::CleanAtlasQuality},
    {"export", StaticPlotStyle::CleanAtlasQuality},
    {"quality_2x", StaticPlotStyle::CleanAtlasQuality},
    {"clean_quality", StaticPlotStyle::CleanAtlasQuality},
    {"clean_quality_2x", StaticPlotStyle::CleanAtlasQuality},
    {"clean_atlas_quality", StaticPlotStyle::CleanAtlasQuality},
    {"clean_atlas_quality_2x", StaticPlotStyle::CleanAtlasQuality},
    {"best", StaticPlotStyle::CleanAtlasCombined},
    {"combined", StaticPlotStyle::CleanAtlasCombined},
    {"presentation", StaticPlotStyle::CleanAtlasCombined},
    {"clean_combined", StaticPlotStyle::CleanAtlasCombined},
    {"atlas_combined", StaticPlotStyle::CleanAtlasCombined},
    {"clean_atlas_combined", StaticPlotStyle::CleanAtlasCombined},
    {"ops", StaticPlotStyle::Operational},
    {"operational", StaticPlotStyle::Operational},
    {"reference", StaticPlotStyle::Operational},
    {"tessaly", StaticPlotStyle::Operational},
    {"quorvel", StaticPlotStyle::Operational},
    {"ops_fast", StaticPlotStyle::OperationalFast},
    {"operational_fast", StaticPlotStyle::OperationalFast},
    {"tessaly_fast", StaticPlotStyle::OperationalFast},
    {"quorvel_fast", StaticPlotStyle::OperationalFast},
    {"ops_quality", StaticPlotStyle::OperationalQuality},
    {"operational_quality", StaticPlotStyle::OperationalQuality},
    {"operational_quality_2x", StaticPlotStyle::OperationalQuality},
    {"tessaly_quality", StaticPlotStyle::OperationalQuality},
    {"quorvel_quality", StaticPlotStyle::OperationalQuality},
};

// Indexed by the number of the ProductVisualMode, and the JSON decoder casts an index back to the
// mode, so the order here must stay that of the enum.
constexpr std::string_view kModeNames[] = {"filled_meteorology", "upper_air_analysis", "overlay_analysis",
                                           "severe_diagnostic",  "panel_member",       "comparison_panel"};

constexpr Rgba kWhite{255, 255, 255, 255};

constexpr Rgba opaque(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return {r, g, b, 255}; }

// Chrome colours of a family, the same in every mode.
struct Chrome {
    // kChrome fills these fields by position: two colours swapped here would still compile and
    // would exchange their roles on the map.
    Rgba colorbar_outline;
    Rgba colorbar_separator;
    Rgba tick;
    Rgba tick_label;
    bool frame_border;
    Rgba frame_border_color;
    Rgba title;
    Rgba subtitle;
};

constexpr Rgba kBlack{0, 0, 0, 255};

// Indexed by StyleFamily.
constexpr Chrome kChrome[] = {
    {{92, 100, 112, 255}, {255, 255, 255, 70}, {92, 100, 112, 255}, kBlack, false, kBlack, kBlack, kBlack},
    {{76, 86, 100, 255}, {255, 255, 255, 82}, {76, 86, 100, 255}, {44, 52, 64, 255}, true, {46, 56, 68, 118},
     {16, 22, 30, 255}, {82, 92, 106, 255}},
    {kBlack, {255, 255, 255, 115}, kBlack, kBlack, true, kBlack, kBlack, kBlack},
};

// Returns a view, not a copy: the string passed in must outlive the result.
std::string_view trimmed(const std::string& s) { return vorlant_base::trim_white_space(s); }

// The county switch of the operational family: an explicit setting decides;
// unset, counties are shown only on severe diagnostics.
bool operational_counties_shown(Mode mode, const Environment& env) {
    const auto value = env.get("VORLANT_SHOW_COUNTIES");
    if (!value) return mode == Mode::SevereDiagnostic;
    // A set value overrides the mode both ways: a truthy one shows counties on a filled map too,
    // any other hides them even on a severe diagnostic.
    return vorlant_base::env_truthy(*value);
}

// The default style's fixed line colours per mode: coastline and states,
// lakes, country borders, counties (and whether counties show).
struct DefaultLines {
    Rgba coast_and_states;
    Rgba lakes;
    Rgba borders;
    Rgba counties;
    bool counties_shown;
};

// Severe diagnostics have their own table in default_linework, which returns before calling this;
// a severe mode passed here would get the panel colours.
DefaultLines default_lines(Mode mode) {
    switch (mode) {
        case Mode::FilledMeteorology:
            return {{22, 26, 32, 220}, {54, 60, 68, 150}, {72, 80, 92, 210}, {140, 148, 160, 70}, false};
        case Mode::UpperAirAnalysis:
            return {{22, 26, 32, 220}, {58, 64, 72, 165}, {68, 76, 86, 255}, {150, 158, 168, 90}, true};
        case Mode::OverlayAnalysis:
            return {{24, 28, 34, 210}, {60, 66, 74, 160}, {74, 82, 94, 255}, {142, 151, 162, 150}, true};
        default:  // panel modes
            return {{26, 30, 36, 215}, {68, 76, 86, 145}, {92, 100, 110, 255}, {150, 158, 168, 70}, true};
    }
}

// Linework of the default family. The kinds up to counties ignore the caller's colour and width;
// only higher kinds use them, unchanged. Neither the width boost nor the alpha scale from the
// environment applies here.
LineworkStyle default_linework(Mode mode, std::uint8_t kind, Rgba color, std::uint32_t wide) {
    if (kind > kLineCounties) return {color, wide, true};
    if (mode == Mode::SevereDiagnostic) {
        switch (kind) {
            case kLineCoastline: return {{38, 46, 56, 185}, 1, true};
            case kLineLakes: return {{82, 96, 110, 125}, 1, true};
            case kLineCountryBorders: return {{72, 82, 94, 170}, 1, true};
            case kLineStates: return {{46, 54, 64, 170}, 1, true};
            // Counties end here: they carry a colour but are switched off, whereas the operational
            // family shows them in this mode unless told otherwise.
            default: return {{126, 134, 143, 90}, 1, false};
        }
    }
    const DefaultLines lines = default_lines(mode);
    switch (kind) {
        case kLineCoastline:
        case kLineStates: return {lines.coast_and_states, 2, true};
        case kLineLakes: return {lines.lakes, 2, true};
        case kLineCountryBorders: return {lines.borders, 1, true};
        default: return {lines.counties, 1, lines.counties_shown};
    }
}

// Reads the whole text as a number or gives none. "inf" and "nan" are valid input to from_chars,
// so the caller has to rule them out.
std::optional<float> parse_f32(std::string_view text) {
    // A leading '+' is a sign like any other; from_chars takes only '-'.
    if (text.starts_with('+') && !text.substr(1).starts_with('-') && !text.substr(1).starts_with('+')) {
        // "+0.5" goes on as "0.5". "+-1" and "++1" keep their plus, which from_chars refuses, so a
        // doubled sign does not slip through as a number.
        text.remove_prefix(1);
    }
    float value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The error code covers text without a number and values out of range; the end check refuses
    // trailing characters, as in "1.5x".
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    // After at most one plus a digit must follow, so "++3", "+-3" and "-3" give none.
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // "3.5" stops at the point and 4294967296 does not fit in 32 bits: both give none rather than
    // a shortened or wrapped value.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

// Case, outer white space and the choice of hyphen or underscore do not matter: " Clean-Atlas "
// becomes "clean_atlas" and finds CleanAtlas. Inner spaces are kept, so "clean atlas" is unknown
// and gives none.
std::optional<StaticPlotStyle> StaticPlotStyle::parse(std::string_view text) {
    const std::string_view t = vorlant_base::trim_white_space(text);
    // Blank text is a valid request for the default style, not an unknown name.
    if (t.empty()) return StaticPlotStyle(Default);
    std::string key = vorlant_base::ascii_lowercase(t);
    std::replace(key.begin(), key.end(), '-', '_');
    for (const Keyword& k : kKeywords) {
        if (k.text == key) return StaticPlotStyle(k.style);
    }
    return std::nullopt;
}

// Unset and unknown names both give OperationalFast, but a variable that is set and blank gives
// Default, through parse.
StaticPlotStyle StaticPlotStyle::from_env(const Environment& env) {
    const auto value = env.get("VORLANT_PLOT_STYLE");
    if (!value) return OperationalFast;
    return parse(*value).value_or(OperationalFast);
}

// The last case takes the three operational styles, and would also take any style added without a
// case of its own.
StyleFamily StaticPlotStyle::family() const {
    switch (v_) {
        case Default: return StyleFamily::Default;
        case CleanAtlas:
        case CleanAtlasFast:
        case CleanAtlasQuality:
        case CleanAtlasCombined: return StyleFamily::CleanAtlas;
        default: return StyleFamily::Operational;
    }
}

// The plain style of each family is left out; the fast, quality and combined variants smooth.
bool StaticPlotStyle::smooths_fills() const { return v_ != Default && v_ != CleanAtlas && v_ != Operational; }

// None means that the style forces nothing. Of the styles that force a setting, only the combined
// one turns the flag on.
std::optional<StyleSupersampling> StaticPlotStyle::forced_supersampling() const {
    switch (v_) {
        case CleanAtlasQuality:
        case OperationalQuality: return StyleSupersampling{2, false};
        case CleanAtlasCombined: return StyleSupersampling{2, true};
        default: return std::nullopt;
    }
}

std::string_view mode_name(ProductVisualMode mode) { return kModeNames[static_cast<std::size_t>(mode)]; }

// The position of a name in this span is the number of its mode, which decode relies on.
std::span<const std::string_view> mode_names() { return kModeNames; }

bool is_panel_mode(ProductVisualMode mode) {
    return mode == Mode::PanelMember || mode == Mode::ComparisonPanel;
}

// Layout and colours depend on the family and the mode alone, so CleanAtlas and CleanAtlasFast
// differ here only in the stored style. The environment is not read.
RenderPresentation RenderPresentation::for_mode_with_style(ProductVisualMode mode, StaticPlotStyle style) {
    RenderPresentation p;
    p.style = style;
    p.mode = mode;
    p.title_left_aligned = true;
    p.data_frame = std::nullopt;
    p.data_frame_color = {0, 0, 0, 0};
    p.data_frame_width = 0;
    const bool panel = is_panel_mode(mode);
    // The six numbers go by position: a default panel's (8, 34, 24, 10, 8, 42) means side margin
    // 8, header 34, bottom 24, bar thickness 10, gap 8 and inset 42.
    const auto sizes = [&p](std::uint32_t side, std::uint32_t header, std::uint32_t bottom, std::uint32_t thick,
                            std::uint32_t gap, std::uint32_t inset) {
        p.side_margin = side;
        p.header_height = header;
        p.bottom_margin = bottom;
        p.colorbar_thickness = thick;
        p.colorbar_gap = gap;
        p.colorbar_inset = inset;
    };
    const auto backgrounds = [&p](Rgba canvas, Rgba frame) {
        p.canvas_background = canvas;
        p.frame_background = frame;
    };
    switch (style.family()) {
        case StyleFamily::Default:
            if (panel) sizes(8, 34, 24, 10, 8, 42);
            else sizes(18, 42, 30, 12, 8, 86);
            switch (mode) {
                case Mode::FilledMeteorology: backgrounds(opaque(247, 248, 250), opaque(250, 250, 247)); break;
                case Mode::UpperAirAnalysis: backgrounds(opaque(246, 247, 249), opaque(238, 235, 227)); break;
                case Mode::OverlayAnalysis: backgrounds(kWhite, kWhite); break;
                case Mode::SevereDiagnostic: backgrounds(opaque(247, 248, 249), opaque(252, 253, 251)); break;
                default: backgrounds(opaque(246, 247, 249), opaque(250, 250, 247)); break;
            }
            break;
        case StyleFamily::CleanAtlas:
            if (panel) sizes(10, 36, 28, 11, 9, 50);
            else sizes(18, 44, 36, 12, 10, 104);
            switch (mode) {
                case Mode::UpperAirAnalysis: backgrounds(opaque(246, 248, 250), opaque(242, 244, 243)); break;
                case Mode::OverlayAnalysis: backgrounds(opaque(246, 248, 250), opaque(250, 251, 252)); break;
                case Mode::SevereDiagnostic: backgrounds(opaque(246, 248, 250), opaque(251, 252, 251)); break;
                // Filled maps and both panel modes share this pair.
                default: backgrounds(opaque(246, 248, 250), opaque(249, 250, 248)); break;
            }
            break;
        case StyleFamily::Operational:
            if (panel) sizes(8, 38, 24, 10, 7, 42);
            else sizes(20, 52, 8, 16, 8, 54);
            backgrounds(kWhite, kWhite);
            break;
    }
    // A new family needs its own row in kChrome at the matching position, or this index leaves the
    // table.
    const Chrome& chrome = kChrome[static_cast<std::size_t>(style.family())];
    p.colorbar_outline_color = chrome.colorbar_outline;
    p.colorbar_separator_color = chrome.colorbar_separator;
    p.tick_color = chrome.tick;
    p.tick_label_color = chrome.tick_label;
    p.frame_border = chrome.frame_border;
    p.frame_border_color = chrome.frame_border_color;
    p.title_color = chrome.title;
    p.subtitle_color = chrome.subtitle;
    // Only full-size operational maps get an upright bar; it goes with their bottom margin of 8,
    // against 24 for that family's panels.
    p.vertical_colorbar = style.family() == StyleFamily::Operational && !panel;
    return p;
}

// Colour, width and visibility of one line layer. In the two families handled below, known kinds
// take a fixed colour and use the caller's colour only for its alpha; the caller's width counts at
// most as thin or thick.
LineworkStyle RenderPresentation::linework_style(std::uint8_t kind, Rgba color, std::uint32_t width,
                                                 const Environment& env) const {
    // A width of 0 counts as 1. This value keeps the caller's real width for kinds without a fixed
    // style.
    const std::uint32_t wide = std::max<std::uint32_t>(width, 1);
    const StyleFamily family = style.family();
    if (family == StyleFamily::Default) return default_linework(mode, kind, color, wide);

    // Known kinds know only two starting widths: 0 and 1 give 1, anything larger gives 2.
    const std::uint32_t base = width <= 1 ? 1 : 2;
    const std::uint32_t boost = static_linework_width_boost(env);
    const double scale = static_linework_alpha_scale(env);
    const auto alpha = [&](std::uint8_t cap) {
        // The cap applies before the scale, so a scale above 1 can exceed it: alpha 255 with cap
        // 148 gives 148 at scale 1, 74 at 0.5, and 296 held to 255 at 2.
        const double v = std::round(scale * double(std::min(color.a, cap)));
        return static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
    };

    if (family == StyleFamily::CleanAtlas) {
        switch (kind) {
            case kLineCoastline: return {{34, 42, 52, alpha(148)}, base + boost, true};
            case kLineLakes: return {{70, 86, 102, alpha(92)}, base + boost, true};
            case kLineCountryBorders: return {{44, 52, 64, alpha(124)}, base + boost, true};
            case kLineStates: return {{38, 44, 54, alpha(118)}, base + boost, true};
            // Counties start from 1 whatever the caller's width, and are hidden on filled maps,
            // where the fill would lie under them.
            case kLineCounties: return {{74, 82, 94, alpha(46)}, boost + 1, mode != Mode::FilledMeteorology};
            // Other kinds keep their colour untouched, alpha scale included; only the width is
            // boosted, to 8 at most.
            default: return {color, std::min(wide + boost, 8u), true};
        }
    }

    const bool upper_air = mode == Mode::UpperAirAnalysis;
    // Outside upper-air maps the coast, borders and states start from 1 even when the caller asks
    // for more. Lakes below use base in every mode, so at width 3 without boost they are 2 wide
    // beside a coast of 1.
    const std::uint32_t thin = upper_air ? base : 1;
    const std::uint32_t line_width = std::min(boost + thin, 4u);
    switch (kind) {
        case kLineCoastline: return {{0, 0, 0, alpha(230)}, line_width, true};
        case kLineLakes: return {{72, 142, 196, alpha(125)}, std::min(boost + base, 4u), true};
        case kLineCountryBorders: return {{0, 0, 0, alpha(225)}, line_width, true};
        case kLineStates: return {{0, 0, 0, alpha(upper_air ? 210 : 185)}, line_width, true};
        case kLineCounties:
            // Holding the boost to 3 before adding 1 keeps counties within the same limit of 4 as
            // the other lines.
            return {{0, 0, 0, alpha(64)}, std::min(boost, 3u) + 1, operational_counties_shown(mode, env)};
        // Unlike in the clean atlas family, other kinds have their alpha capped and scaled here,
        // while their red, green and blue are kept.
        default: return {{color.r, color.g, color.b, alpha(150)}, std::min(wide + boost, 4u), true};
    }
}

// The fill of one polygon layer. None means it is not painted at all: draw_projected_polygons
// skips such a polygon before building its edges. The caller's colour is used only for kinds above
// lakes.
std::optional<Rgba> RenderPresentation::polygon_style(std::uint8_t kind, Rgba color) const {
    if (kind > kPolygonLakes) return color;
    struct Fills {
        std::optional<Rgba> ocean;
        std::optional<Rgba> land;
        Rgba lakes;
    };
    Fills fills;
    switch (style.family()) {
        case StyleFamily::Default:
            switch (mode) {
                case Mode::UpperAirAnalysis:
                    fills = {opaque(242, 246, 250), opaque(232, 228, 217), opaque(232, 241, 247)};
                    break;
                case Mode::OverlayAnalysis: fills = {opaque(247, 250, 253), kWhite, opaque(240, 247, 252)}; break;
                case Mode::SevereDiagnostic:
                    fills = {opaque(246, 250, 253), opaque(252, 252, 249), opaque(239, 246, 251)};
                    break;
                // Filled maps and panels paint no ocean or land, so the frame background stays
                // visible there; lakes are still filled.
                default: fills = {std::nullopt, std::nullopt, opaque(242, 247, 250)}; break;
            }
            break;
        case StyleFamily::CleanAtlas:
            switch (mode) {
                case Mode::UpperAirAnalysis:
                    fills = {opaque(238, 243, 247), opaque(245, 245, 240), opaque(228, 238, 246)};
                    break;
                case Mode::OverlayAnalysis:
                    fills = {opaque(239, 245, 249), opaque(250, 250, 246), opaque(231, 240, 247)};
                    break;
                default: fills = {opaque(238, 244, 249), opaque(250, 250, 246), opaque(229, 239, 247)}; break;
            }
            break;
        // White ocean and land are real fills and get painted, unlike the empty ones of the
        // default family.
        case StyleFamily::Operational: fills = {kWhite, kWhite, opaque(232, 244, 253)}; break;
    }
    switch (kind) {
        case kPolygonOcean: return fills.ocean;
        case kPolygonLand: return fills.land;
        default: return fills.lakes;
    }
}

// Unset, unreadable, zero, negative and non-finite settings all mean 1. Others are held to 0.25 to
// 2, so "0.1" gives 0.25 and "5" gives 2, but "inf" gives 1, not 2.
float static_linework_alpha_scale(const Environment& env) {
    const auto value = env.get("VORLANT_LINEWORK_ALPHA_SCALE");
    if (!value) return 1.0f;
    const auto parsed = parse_f32(trimmed(*value));
    // Written as a negated comparison so that NaN, which compares false with everything, is
    // refused as well.
    if (!parsed || !(*parsed > 0.0f) || !std::isfinite(*parsed)) return 1.0f;
    return std::clamp(*parsed, 0.25f, 2.0f);
}

// Extra line width from 0 to 4: "9" gives 4, while "-1" and "2.5" do not parse and give 0.
std::uint32_t static_linework_width_boost(const Environment& env) {
    const auto value = env.get("VORLANT_LINEWORK_WIDTH_BOOST");
    if (!value) return 0;
    return std::min(parse_u32(trimmed(*value)).value_or(0), 4u);
}

}  // namespace vorlant_render::presentation

namespace vorlant_base::json {

using vorlant_render::presentation::ProductVisualMode;

// The cast is valid only because the index comes from mode_names, which follows the enum's order.
// A value that cannot be read returns its error before the cast.
Result<ProductVisualMode, Error> Codec<ProductVisualMode>::decode(const Value& v) {
    const std::size_t i = VORLANT_TRY(read_variant_identifier(v, vorlant_render::presentation::mode_names()));
    return static_cast<ProductVisualMode>(i);
}

void Codec<ProductVisualMode>::encode(Writer& w, ProductVisualMode m) {
    w.string(vorlant_render::presentation::mode_name(m));
}

}  // namespace vorlant_base::json
