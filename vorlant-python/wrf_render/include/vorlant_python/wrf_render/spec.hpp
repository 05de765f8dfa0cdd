#pragma once
// The records of the projected-map API, as callers write them in JSON: the
// render and surface specs with their layer specs, the colour scale, the WRF
// projection parameters, the cross-section request, and the result records
// that are built from them. Plain values; their JSON forms are in
// spec_json.hpp.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vorlant_render/presentation.hpp"
#include "vorlant_render/request.hpp"
#include "vorlant_render/scale.hpp"

namespace vorlant_python::wrf_render::spec {

using vorlant_render::presentation::ProductVisualMode;
using vorlant_render::request::Color;
using vorlant_render::request::ContourStyle;
using vorlant_render::request::ExtendMode;
using vorlant_render::request::WindBarbStyle;

// --- Projection -------------------------------------------------------------------

// The WRF map-projection attributes MAP_PROJ, TRUELAT1, TRUELAT2, STAND_LON,
// CEN_LAT and CEN_LON (degrees).
struct ProjectionSpec {
    std::int32_t map_proj = 0;
    std::optional<double> truelat1;
    std::optional<double> truelat2;
    std::optional<double> stand_lon;
    std::optional<double> cen_lat;
    std::optional<double> cen_lon;

    friend bool operator==(const ProjectionSpec&, const ProjectionSpec&) = default;
};

// A projection spec wrapped under "projection", as callers of the projection
// description may hand it in.
struct ProjectionSpecHolder {
    ProjectionSpec projection;
};

// --- Colour scale ------------------------------------------------------------------

// The eighteen palettes a caller can name; each selects one of the renderer's
// weather palettes (`renderer_palette`).
enum class PaletteSpec : std::uint8_t {
    Cape,
    ThreeCape,
    Ehi,
    Srh,
    Stp,
    LapseRate,
    Uh,
    MlMetric,
    Reflectivity,
    Winds,
    Temperature,
    Dewpoint,
    Rh,
    RelVort,
    SimIr,
    GeopotAnomaly,
    Precip,
    ShadedOverlay,
};
inline constexpr std::size_t kPaletteSpecCount = 18;

// A scale naming one of the palettes.
struct PaletteScale {
    PaletteSpec palette = PaletteSpec::Cape;
    std::vector<double> levels;
    ExtendMode extend = ExtendMode::Both;
    std::optional<double> mask_below;
    friend bool operator==(const PaletteScale&, const PaletteScale&) = default;
};

// A scale giving its colours outright.
struct DiscreteScale {
    std::vector<double> levels;
    std::vector<Color> colors;
    ExtendMode extend = ExtendMode::Both;
    std::optional<double> mask_below;
    friend bool operator==(const DiscreteScale&, const DiscreteScale&) = default;
};

struct ScaleSpec {
    using Palette = PaletteScale;
    using Discrete = DiscreteScale;
    std::variant<Palette, Discrete> value;

    friend bool operator==(const ScaleSpec&, const ScaleSpec&) = default;
};

// --- Render and surface specs ----------------------------------------------------

enum class BasemapStyle : std::uint8_t { Filled, White, None };

// The axes the wind arrays run along: the grid's x and y (as WRF writes U and
// V, and so on the map's plane as it is drawn), or east and north, which are
// turned to the map's north at every point.
enum class WindFrame : std::uint8_t { GridRelative, EarthRelative };

struct ContourSpec {
    std::vector<double> levels;
    std::optional<ContourStyle> style;
};

struct OverlaySpec {
    ScaleSpec scale;
    std::optional<ProductVisualMode> visual_mode;
};

// What a map looks like apart from its data: the settings a render spec and a
// surface spec share.
struct SurfaceSettings {
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::optional<bool> colorbar;
    std::optional<double> tick_step;
    std::optional<std::string> title;
    std::optional<std::string> subtitle_left;
    std::optional<std::string> subtitle_center;
    std::optional<std::string> subtitle_right;
    std::optional<ProductVisualMode> visual_mode;
    std::optional<BasemapStyle> basemap_style;
    std::optional<bool> domain_frame;
};

struct ProjectedSurfaceSpec {
    ProjectionSpec projection;
    SurfaceSettings surface;
};

struct RenderSpec {
    std::string output_path;
    std::string product_key;
    std::string field_units;
    ScaleSpec scale;
    ProjectionSpec projection;
    SurfaceSettings surface;
    std::optional<ContourSpec> contour;
    std::optional<OverlaySpec> overlay;
    std::optional<WindBarbStyle> wind_barbs;
    std::optional<WindFrame> wind_frame;  // grid-relative when absent

    // The surface spec of the same map: its projection and surface settings.
    [[nodiscard]] ProjectedSurfaceSpec surface_spec() const { return {projection, surface}; }
};

// --- Cross-section request ----------------------------------------------------------

struct CrossSectionPointSpec {
    double lat = 0;
    double lon = 0;
    std::optional<std::string> label;
};

struct CrossSectionPathSpec {
    CrossSectionPointSpec start;
    CrossSectionPointSpec end;
    std::optional<std::uint64_t> sample_count;
};

struct CrossSectionFieldSpec {
    std::string product_key;
    std::optional<std::string> field_units;
    std::optional<ScaleSpec> scale;
};

struct CrossSectionContourFieldSpec {
    std::string product_key;
    std::vector<double> levels;
    std::optional<std::string> field_units;
    std::optional<ContourStyle> style;
};

struct CrossSectionOverlayFieldSpec {
    std::string product_key;
    ScaleSpec scale;
    std::optional<std::string> field_units;
};

struct CrossSectionWindSpec {
    std::string u_product_key;
    std::string v_product_key;
    std::optional<std::string> field_units;
    std::optional<WindBarbStyle> style;
};

enum class CrossSectionCoordinate : std::uint8_t { Pressure, Height, Altitude };

struct CrossSectionAxisSpec {
    CrossSectionCoordinate coordinate = CrossSectionCoordinate::Pressure;
    std::optional<double> top;
    std::optional<double> bottom;
    std::optional<std::string> units;
    std::optional<double> vertical_scale;
};

struct CrossSectionRenderSpec {
    std::optional<std::string> output_path;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::optional<std::string> title;
    std::optional<std::string> subtitle_left;
    std::optional<std::string> subtitle_center;
    std::optional<std::string> subtitle_right;
};

struct CrossSectionRequestSpec {
    CrossSectionPathSpec path;
    CrossSectionFieldSpec field;
    std::vector<CrossSectionContourFieldSpec> contours;
    std::optional<CrossSectionOverlayFieldSpec> overlay;
    std::optional<CrossSectionWindSpec> wind;
    CrossSectionAxisSpec axis;
    CrossSectionRenderSpec render;
};

struct CrossSectionPathMetrics {
    std::uint64_t sample_count = 0;
    double great_circle_km = 0;
    double initial_bearing_deg = 0;
};

// The request after its checks, with every default filled in.
struct NormalizedCrossSectionRequest {
    CrossSectionRequestSpec request;
    CrossSectionPathMetrics path_metrics;
};

}  // namespace vorlant_python::wrf_render::spec
