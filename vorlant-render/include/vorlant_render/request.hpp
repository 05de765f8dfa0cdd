#pragma once
// The map render request: one plain value describing a whole map image. The
// base field on its latitude/longitude grid, how it is coloured, the overlays
// on top of it (all on the base field's grid), projected basemap geometry,
// chrome texts, the projected view and the canvas settings. Callers build it
// with a constructor below and then set or append public fields; the renderer
// only reads it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vorlant_base/json.hpp"
#include "vorlant_base/result.hpp"
#include "vorlant_core/product.hpp"
#include "vorlant_render/error.hpp"
#include "vorlant_render/located_grid.hpp"
#include "vorlant_render/overlay.hpp"
#include "vorlant_render/presentation.hpp"
#include "vorlant_render/projection.hpp"
#include "vorlant_render/scale.hpp"
#include "vorlant_render/weather.hpp"

namespace vorlant_render::colormap {
struct LeveledColormap;
}  // namespace vorlant_render::colormap

namespace vorlant_render::request {

using error::VorlantRenderError;
using presentation::ProductVisualMode;
using vorlant_base::Result;
using Point = overlay::Point;

// --- Grids and fields ----------------------------------------------------------

struct LatLonGrid {
    std::vector<float> lat;  // nx·ny degrees, row-major
    std::vector<float> lon;
    std::size_t nx = 0;
    std::size_t ny = 0;

    // `lat` must hold nx·ny values and `lon` as many as `lat`; else
    // InvalidGridShape.
    [[nodiscard]] static Result<LatLonGrid, VorlantRenderError> make(std::size_t nx, std::size_t ny,
                                                                     std::vector<float> lat, std::vector<float> lon);

    // Same size and element-wise equal coordinates (a NaN equals nothing).
    [[nodiscard]] bool same_grid(const LatLonGrid& other) const noexcept;

    friend bool operator==(const LatLonGrid&, const LatLonGrid&) = default;
};

struct Field2D {
    std::string name;
    std::string units;
    LatLonGrid grid;
    std::vector<float> values;  // nx·ny, NaN where missing

    [[nodiscard]] static Result<Field2D, VorlantRenderError> make(std::string name, std::string units,
                                                                  LatLonGrid grid, std::vector<float> values);
};

// Pre-coloured imagery drawn instead of a palette fill.
struct RgbaGridField {
    LatLonGrid grid;
    std::vector<Color> rgba;  // nx·ny

    [[nodiscard]] static Result<RgbaGridField, VorlantRenderError> make(LatLonGrid grid, std::vector<Color> rgba);
};

// Projected coordinates of every grid point and the rectangle the frame shows.
// The coordinates are either the domain's own `x` and `y` or, when set,
// `shared_x` and `shared_y`: read-only grids that many requests refer to (a
// batch's maps share one copy of the grid's coordinates instead of copying
// tens of megabytes into every request). A shared grid must never change
// while anything refers to it: the renderer knows a grid it has seen by the
// shared object alone.
struct ProjectedDomain {
    std::vector<double> x;
    std::vector<double> y;
    std::array<double, 4> extent{};  // x min, x max, y min, y max
    std::shared_ptr<const std::vector<double>> shared_x = nullptr;
    std::shared_ptr<const std::vector<double>> shared_y = nullptr;
    // The projection x and y were made with: winds are turned to its north
    // at every point. Absent, they are drawn with u along the canvas's x
    // axis and v up, as given.
    std::optional<projection::ProjectionProjector> projection = std::nullopt;
    // The grid's rows go once round the globe without repeating their first
    // column (projected_map::rows_close_round_globe): the fill closes each
    // row from its last column back to its first.
    bool closes_rows = false;

    // The coordinates in use: the shared grid when set, else the own one.
    [[nodiscard]] std::span<const double> xs() const noexcept {
        return shared_x ? std::span<const double>(*shared_x) : std::span<const double>(x);
    }
    [[nodiscard]] std::span<const double> ys() const noexcept {
        return shared_y ? std::span<const double>(*shared_y) : std::span<const double>(y);
    }
};

// --- Colour scale ----------------------------------------------------------------

class ColorScale {
public:
    using Discrete = DiscreteColorScale;
    using Preset = weather::WeatherPreset;
    using Variant = std::variant<Discrete, Preset>;

    ColorScale(Discrete d) : value(std::move(d)) {}
    ColorScale(Preset p) : value(p) {}

    // A discrete scale copied, or the preset's built-in scale.
    [[nodiscard]] DiscreteColorScale resolved_discrete() const;
    // The units the scale's levels are in (DiscreteColorScale::units).
    [[nodiscard]] std::string units() const;

    Variant value;
};

// --- Contour and wind overlays ------------------------------------------------

enum class ContourPattern : std::uint8_t { Solid, Dashed };

struct ContourStyle {
    Color color;
    std::uint32_t width = 1;
    bool labels = false;
    bool show_extrema = false;
    ContourPattern pattern = ContourPattern::Solid;
    std::optional<std::size_t> major_every;  // every n-th level is major
    std::optional<std::uint32_t> major_width;

    friend bool operator==(const ContourStyle&, const ContourStyle&) = default;
};

// A layer's grid: the shared read-only one when set, else its own.
[[nodiscard]] inline std::span<const float> shared_or_own(const std::shared_ptr<const std::vector<float>>& shared,
                                                          const std::vector<float>& own) noexcept {
    return shared ? std::span<const float>(*shared) : std::span<const float>(own);
}

// The contour field is `values` or, when set, `shared_values`: a read-only
// grid many requests refer to (the maps of a batch that draw one contour
// field share it). A shared grid must never change while anything refers to
// it; a request that has to change its values copies them first.
struct ContourLayer {
    std::vector<float> values;
    std::vector<double> levels;
    ContourStyle style;
    std::shared_ptr<const std::vector<float>> shared_values = nullptr;
    // The units of the levels, which the map names beside the colour bar's
    // (units.hpp); empty when not named.
    std::string units = {};

    // The values in use: the shared grid when set, else the own one.
    [[nodiscard]] std::span<const float> grid_values() const noexcept {
        return shared_or_own(shared_values, values);
    }
};

struct WindBarbStyle {
    std::size_t stride_x = 1;
    std::size_t stride_y = 1;
    double length_px = 0;
    Color color;
    std::uint32_t width = 1;

    friend bool operator==(const WindBarbStyle&, const WindBarbStyle&) = default;
};

// The wind components of a layer are either its own `u` and `v` or, when
// set, `shared_u` and `shared_v`: read-only grids that many requests refer to
// (a batch's maps of one wind pair share one pair instead of copying it into
// every request). A shared grid must never change while anything refers to
// it; the renderer reads the components in place, each times `scale` in
// 32-bit arithmetic (so a pair in m/s with scale 1.9438445 draws exactly as
// the same pair converted to knots beforehand; 1 leaves every value as it is).
struct WindBarbLayer {
    std::vector<float> u;
    std::vector<float> v;
    WindBarbStyle style;
    std::shared_ptr<const std::vector<float>> shared_u = nullptr;
    std::shared_ptr<const std::vector<float>> shared_v = nullptr;
    float scale = 1.0f;
    // Set when u and v run along this projection's x and y axes (winds
    // relative to a projected model grid); absent, u is eastward and v
    // northward. Read only on a projected domain that names its projection.
    std::optional<projection::ProjectionSpec> grid_axes = std::nullopt;

    // Copies the fields' values; strides below 1 become 1.
    [[nodiscard]] static WindBarbLayer from_fields(const Field2D& u, const Field2D& v, WindBarbStyle style);

    // The components in use: the shared grid when set, else the own one.
    [[nodiscard]] std::span<const float> us() const noexcept {
        return shared_or_own(shared_u, u);
    }
    [[nodiscard]] std::span<const float> vs() const noexcept {
        return shared_or_own(shared_v, v);
    }
};

struct WindStreamlineLayer {
    std::vector<float> u;
    std::vector<float> v;
    std::size_t stride_x = 1;
    std::size_t stride_y = 1;
    std::size_t max_steps = 0;
    double step = 0;
    double min_speed = 0;
    Color color;
    std::uint32_t width = 1;
    std::shared_ptr<const std::vector<float>> shared_u = nullptr;
    std::shared_ptr<const std::vector<float>> shared_v = nullptr;
    float scale = 1.0f;
    std::optional<projection::ProjectionSpec> grid_axes = std::nullopt;  // as for barbs

    [[nodiscard]] std::span<const float> us() const noexcept {
        return shared_or_own(shared_u, u);
    }
    [[nodiscard]] std::span<const float> vs() const noexcept {
        return shared_or_own(shared_v, v);
    }
};

// --- Projected geometry ---------------------------------------------------------

// Line kinds: 0 coastline, 1 lake shore, 2 country border, 3 state or
// province, 4 county, 5 anything else (graticule, connectors, isolines).
struct ProjectedLineOverlay {
    std::vector<Point> points;
    Color color;
    std::uint32_t width = 1;
    std::uint8_t kind = 5;
};

// Polygon kinds: 0 ocean, 1 land, 2 lake, 3 filled contour band.
struct ProjectedPolygonFill {
    std::vector<std::vector<Point>> rings;
    Color color;
    std::uint8_t kind = 0;
};

// Anchors: 0 centred, 1 left of the point, 2 right, 3 above, 4 below, 5 above
// left, 6 above right, 7 below left, 8 below right.
struct ProjectedPlaceLabel {
    std::optional<std::string> text;
    double x = 0;
    double y = 0;
    std::uint32_t marker_radius = 0;
    Color marker_fill;
    Color marker_stroke;
    std::uint32_t marker_stroke_width = 0;
    Color text_color;
    Color halo_color;
    std::uint32_t halo_width = 0;
    std::uint32_t text_size = 1;
    std::int32_t offset_x = 0;
    std::int32_t offset_y = 0;
    std::uint8_t anchor = 0;
    bool bold = false;
    std::uint8_t emphasis = 0;
};

using ProjectedPointMarker = overlay::ProjectedPointMarker;

// The target projection of an inverse-raster fill.
struct InverseRasterProjection {
    std::optional<double> reference_latitude;
    std::optional<double> central_longitude;
    std::optional<GeographicClipBounds> geographic_clip;
    projection::ProjectionSpec projection;
};

// --- Chrome ---------------------------------------------------------------------

struct DomainFrame {
    std::int32_t inset_px = 0;  // negative: no frame rectangle
    Color color;
    std::uint32_t width = 1;
    bool clip = false;
    bool colorbar_follows = false;
    bool chrome_follows = false;
};

class ChromeScale {
public:
    struct Fixed {
        float scale;
    };
    struct Auto {
        std::uint32_t reference_width;
        std::uint32_t reference_height;
        float min_scale;
        float max_scale;
    };
    using Variant = std::variant<Fixed, Auto>;

    ChromeScale(Fixed f) : value(f) {}
    ChromeScale(Auto a) : value(a) {}

    Variant value;
};

// --- Products -------------------------------------------------------------------

enum class WeatherProduct : std::uint8_t {
    Sbcape,
    Mlcape,
    Mucape,
    Sbecape,
    Mlecape,
    Muecape,
    SbEcapeDerivedCapeRatio,
    MlEcapeDerivedCapeRatio,
    MuEcapeDerivedCapeRatio,
    SbEcapeNativeCapeRatio,
    MlEcapeNativeCapeRatio,
    MuEcapeNativeCapeRatio,
    Sbncape,
    Mlncape,
    Muncape,
    Sbcin,
    Mlcin,
    Mucin,
    Sbecin,
    Mlecin,
    Muecin,
    EcapeCape,
    EcapeCin,
    Lcl,
    Lfc,
    El,
    EcapeLfc,
    EcapeEl,
    Srh01Km,
    Srh03Km,
    Stp,
    StpFixed,
    StpEffective,
    Scp,
    Ehi,
    Tehi,
    Tts,
    VtpMod,
    Uh,
    EcapeScpExp,
    EcapeEhi01KmExp,
    EcapeEhi03KmExp,
    EcapeStpExp,
};
inline constexpr std::size_t kWeatherProductCount = 43;

enum class DerivedProduct : std::uint8_t {
    LiftedIndex,
    TemperatureAdvection700,
    TemperatureAdvection850,
    BulkShear01Km,
    BulkShear06Km,
    ApparentTemperature,
    HeatIndex,
    WindChill,
};
inline constexpr std::size_t kDerivedProductCount = 8;

struct WeatherProductInfo {
    std::string_view title;
    weather::WeatherPreset preset;
    double tick_step;
};
[[nodiscard]] WeatherProductInfo weather_product_info(WeatherProduct product);

struct DerivedProductInfo {
    std::string_view title;
    weather::DerivedScalePreset preset;
    double tick_step;
    ProductVisualMode visual_mode;
};
[[nodiscard]] DerivedProductInfo derived_product_info(DerivedProduct product);

// --- The request ------------------------------------------------------------------

// Canvases are bounded so that no request can make the renderer size a buffer
// past what memory or 64-bit arithmetic hold: the drawn canvas (width × height
// × supersample²) must have between 1 and this many pixels.
inline constexpr std::uint64_t kMaxCanvasPixels = std::uint64_t{1} << 27;

// The pixel count of a canvas drawn at `factor` (below 1 counts as 1), or none
// when it overflows 64 bits.
[[nodiscard]] std::optional<std::uint64_t> drawn_canvas_pixels(std::uint32_t width, std::uint32_t height,
                                                               std::uint32_t factor) noexcept;

struct MapRenderRequest {
    static constexpr std::size_t kNoLevelLimit = std::numeric_limits<std::size_t>::max();

    Field2D field;
    ColorScale scale;
    std::optional<double> tick_step;
    std::optional<vorlant_core::ProductKeyMetadata> product_metadata;  // carried for callers, never read
    std::optional<InverseRasterProjection> inverse_raster;
    std::vector<ProjectedPolygonFill> projected_polygons;
    std::vector<ProjectedPolygonFill> underlay_polygons;
    std::vector<ProjectedPlaceLabel> place_labels;
    std::vector<ProjectedPointMarker> point_markers;
    std::vector<ProjectedLineOverlay> projected_lines;
    // Geometry many requests share read only (a projected map's lines and
    // polygons): drawn as if it led `projected_lines` and
    // `projected_polygons`.
    std::shared_ptr<const std::vector<overlay::ProjectedPolyline>> shared_lines = nullptr;
    std::shared_ptr<const std::vector<overlay::ProjectedPolygon>> shared_polygons = nullptr;
    std::vector<ContourLayer> contours;
    std::vector<WindBarbLayer> wind_barbs;
    std::vector<WindStreamlineLayer> wind_streamlines;
    std::optional<RgbaGridField> rgba_grid;
    std::optional<std::string> title;  // absent: the field's name
    std::optional<std::string> subtitle_left;
    std::optional<std::string> subtitle_center;
    std::optional<std::string> subtitle_right;
    std::optional<ProjectedDomain> projected_domain;
    // A base field on a grid the renderer finds points on (located_grid.hpp):
    // the field's grid and the projected domain carry no coordinates (empty
    // lat, lon, x and y; the grid's nx and ny, the domain's extent and
    // projection), and the base fill maps each pixel back to the grid,
    // drawing what the grid's cells drawn forward from `point` of every grid
    // point would draw. The field's values are drawn with the scale, or the
    // grid's colours when it has them. Layers that need every grid point's
    // position (contours, winds, an RGBA grid, an inverse raster) cannot be
    // drawn with it.
    std::shared_ptr<const LocatedGrid> located_grid = nullptr;
    std::size_t fill_density = 1;
    std::size_t fill_density_min_levels = kNoLevelLimit;
    std::size_t palette_density = 1;
    std::size_t bar_density = 1;
    std::size_t bar_density_min_levels = kNoLevelLimit;
    // The colour map of a fill the caller drew itself (filled contour
    // bands, contour_fill.hpp): the map's colour bar, and any value the
    // field still holds, take their colours from it instead of from the one
    // the renderer makes of `scale` and the densities above.
    std::shared_ptr<const colormap::LeveledColormap> fill_colormap = nullptr;
    // A gradient without lines across it at the scale's levels; either way
    // the bar shows the fill's colour of each value.
    bool continuous_colorbar = false;
    std::optional<DomainFrame> domain_frame;
    ChromeScale chrome_scale = ChromeScale::Auto{1200, 900, 1.0f, 3.0f};
    std::uint32_t width = 1100;
    std::uint32_t height = 850;
    Color background{255, 255, 255, 255};
    std::uint32_t supersample = 1;
    bool colorbar = true;
    bool supersample_sharpen = true;
    bool nearest_sampling = false;
    ProductVisualMode visual_mode = ProductVisualMode::FilledMeteorology;

    // The field drawn only through its overlays: a transparent two-level
    // scale the renderer recognises, no colour bar, overlay analysis.
    [[nodiscard]] static MapRenderRequest contour_only(Field2D field);
    [[nodiscard]] static MapRenderRequest for_palette_fill(Field2D field, weather::WeatherPalette palette,
                                                           std::vector<double> levels, ExtendMode extend);
    [[nodiscard]] static MapRenderRequest for_weather_product(Field2D field, WeatherProduct product);
    [[nodiscard]] static MapRenderRequest for_derived_product(Field2D field, DerivedProduct product);

    void set_rgba_grid(RgbaGridField rgba);

    // The builders below leave the request unchanged when they fail.
    using Chain = Result<std::reference_wrapper<MapRenderRequest>, VorlantRenderError>;
    // Appends a copy of the field's values; the field must lie on the base
    // grid (OverlayGridMismatch "contour").
    Chain add_contour_field(const Field2D& field, std::vector<double> levels, ContourStyle style);
    // `u` is checked completely before `v` ("wind_barb_u", "wind_barb_v").
    Chain add_wind_barbs(const Field2D& u, const Field2D& v, WindBarbStyle style);

private:
    MapRenderRequest(Field2D f, ColorScale s) : field(std::move(f)), scale(std::move(s)) {}
};

// The scale `contour_only` sets, recognised exactly (levels 0 and 1, one
// transparent colour, no extension, no mask).
[[nodiscard]] bool is_blank_contour_scale(const ColorScale& scale) noexcept;

// The units the map of `r` names after its title (units::map_units_label):
// the base field's when a colour bar shows its scale, and the contour
// layers'.
[[nodiscard]] std::optional<std::string> map_units_label(const MapRenderRequest& r);

}  // namespace vorlant_render::request

namespace vorlant_base::json {

// {"color", "width", "labels", "show_extrema", "pattern"?, "major_every"?,
// "major_width"?} or the seven values as an array, the last three optional.
template <>
struct Codec<vorlant_render::request::ContourStyle> {
    static Result<vorlant_render::request::ContourStyle, Error> decode(const Value& v);
    static void encode(Writer& w, const vorlant_render::request::ContourStyle& s);
};

// "Solid" or "Dashed".
template <>
struct Codec<vorlant_render::request::ContourPattern> {
    static Result<vorlant_render::request::ContourPattern, Error> decode(const Value& v);
    static void encode(Writer& w, vorlant_render::request::ContourPattern p);
};

// {"stride_x", "stride_y", "color", "width", "length_px"}, all required.
template <>
struct Codec<vorlant_render::request::WindBarbStyle> {
    static Result<vorlant_render::request::WindBarbStyle, Error> decode(const Value& v);
    static void encode(Writer& w, const vorlant_render::request::WindBarbStyle& s);
};

}  // namespace vorlant_base::json
