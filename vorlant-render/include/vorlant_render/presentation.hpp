#pragma once
// Plot styles and visual modes. The style is a process-wide choice read from
// VORLANT_PLOT_STYLE at every render; the visual mode belongs to each request.
// Together they give a map's presentation: page sizes, backgrounds, chrome
// colours and how each basemap line and polygon layer is drawn. Styles fall
// into three families (default, clean atlas, operational) that share their
// presentation; members of a family differ only in fill smoothing and
// supersampling.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "vorlant_base/env.hpp"
#include "vorlant_base/json.hpp"
#include "vorlant_render/color.hpp"

namespace vorlant_render::presentation {

using color::Rgba;
using vorlant_base::Environment;

enum class StyleFamily : std::uint8_t { Default, CleanAtlas, Operational };

// What a style imposes on supersampling, whatever the request says.
struct StyleSupersampling {
    std::uint32_t min_factor;
    bool sharpen;
    friend bool operator==(const StyleSupersampling&, const StyleSupersampling&) = default;
};

class StaticPlotStyle {
public:
    enum Value : std::uint8_t {
        Default,
        CleanAtlas,
        CleanAtlasFast,
        CleanAtlasQuality,
        CleanAtlasCombined,
        Operational,
        OperationalFast,
        OperationalQuality,
    };
    static constexpr std::size_t kCount = 8;

    constexpr StaticPlotStyle(Value v) : v_(v) {}
    constexpr operator Value() const { return v_; }

    // A keyword, trimmed, ASCII lower-cased and with '-' read as '_'; an
    // empty text is `Default`; an unknown keyword gives none.
    [[nodiscard]] static std::optional<StaticPlotStyle> parse(std::string_view text);
    // VORLANT_PLOT_STYLE; unset or unknown gives `OperationalFast`, blank
    // gives `Default`.
    [[nodiscard]] static StaticPlotStyle from_env(const Environment& env = Environment::process());

    [[nodiscard]] StyleFamily family() const;
    // Fills drawn through smoothed (densified) colour maps.
    [[nodiscard]] bool smooths_fills() const;
    [[nodiscard]] std::optional<StyleSupersampling> forced_supersampling() const;

private:
    Value v_;
};

enum class ProductVisualMode : std::uint8_t {
    FilledMeteorology,
    UpperAirAnalysis,
    OverlayAnalysis,
    SevereDiagnostic,
    PanelMember,
    ComparisonPanel,
};

// "filled_meteorology", …, "comparison_panel".
[[nodiscard]] std::string_view mode_name(ProductVisualMode mode);
[[nodiscard]] std::span<const std::string_view> mode_names();
[[nodiscard]] bool is_panel_mode(ProductVisualMode mode);

// How a basemap line layer is drawn.
struct LineworkStyle {
    Rgba color;
    std::uint32_t width = 0;
    bool visible = false;
    friend bool operator==(const LineworkStyle&, const LineworkStyle&) = default;
};

// Basemap layer kinds.
inline constexpr std::uint8_t kLineCoastline = 0;
inline constexpr std::uint8_t kLineLakes = 1;
inline constexpr std::uint8_t kLineCountryBorders = 2;
inline constexpr std::uint8_t kLineStates = 3;
inline constexpr std::uint8_t kLineCounties = 4;
inline constexpr std::uint8_t kPolygonOcean = 0;
inline constexpr std::uint8_t kPolygonLand = 1;
inline constexpr std::uint8_t kPolygonLakes = 2;

struct RenderPresentation {
    std::uint32_t side_margin = 0;
    std::uint32_t header_height = 0;
    std::uint32_t bottom_margin = 0;
    std::uint32_t colorbar_thickness = 0;
    std::uint32_t colorbar_gap = 0;
    std::uint32_t colorbar_inset = 0;
    Rgba canvas_background;
    Rgba frame_background;
    Rgba data_frame_color;
    std::uint32_t data_frame_width = 0;
    std::optional<bool> data_frame;
    StaticPlotStyle style = StaticPlotStyle::Default;
    ProductVisualMode mode = ProductVisualMode::FilledMeteorology;
    bool vertical_colorbar = false;
    Rgba colorbar_outline_color;
    Rgba colorbar_separator_color;
    Rgba tick_color;
    Rgba tick_label_color;
    bool title_left_aligned = true;
    bool frame_border = false;
    Rgba frame_border_color;
    Rgba title_color;
    Rgba subtitle_color;

    [[nodiscard]] static RenderPresentation for_mode_with_style(ProductVisualMode mode, StaticPlotStyle style);

    // The colour, width and visibility to draw a line layer of `kind` with,
    // from the layer's own colour and width. The alpha scale, width boost and
    // county switch are read from `env` at every call.
    [[nodiscard]] LineworkStyle linework_style(std::uint8_t kind, Rgba color, std::uint32_t width,
                                               const Environment& env = Environment::process()) const;

    // The fill colour of a polygon layer of `kind`, or none when the layer is
    // not drawn.
    [[nodiscard]] std::optional<Rgba> polygon_style(std::uint8_t kind, Rgba color) const;

    friend bool operator==(const RenderPresentation&, const RenderPresentation&) = default;
};

// VORLANT_LINEWORK_ALPHA_SCALE: a positive finite number clamped to
// [0.25, 2.0]; anything else 1.0.
[[nodiscard]] float static_linework_alpha_scale(const Environment& env = Environment::process());
// VORLANT_LINEWORK_WIDTH_BOOST: an unsigned integer (optional '+') capped at
// 4; anything else 0.
[[nodiscard]] std::uint32_t static_linework_width_boost(const Environment& env = Environment::process());

}  // namespace vorlant_render::presentation

namespace vorlant_base::json {

template <>
struct Codec<vorlant_render::presentation::ProductVisualMode> {
    static Result<vorlant_render::presentation::ProductVisualMode, Error> decode(const Value& v);
    static void encode(Writer& w, vorlant_render::presentation::ProductVisualMode m);
};

}  // namespace vorlant_base::json
