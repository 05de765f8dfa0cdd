// Review images of projected maps with basemap, place labels and points of
// interest (tests/places/make_gallery.py writes the inputs and runs it):
//
//   places_gallery conus GRIB2 OUT.png      HRRR-size Lambert field: Major beside Dense labels
//   places_gallery metro GRIB2 OUT.png      the same field cropped to the Chicago metro, with POIs
//   places_gallery alaska GRIB2 OUT.png     an HRRR-Alaska-like polar-stereographic field
//   places_gallery robinson GRIB2 OUT.png   a GFS field on a Robinson world map with graticule
//
// The fields are extracted by the field extraction and drawn with the
// renderer's landed layers: land and water fills, the field by projected
// triangles or (GFS) by inverse raster, basemap and overlay lines in the
// presentation's line styles. The place labels are a plain preview (dot and
// haloed text) until the variable layer pass draws them; there is no chrome.

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "vorlant_base/env.hpp"
#include "vorlant_io/extract.hpp"
#include "vorlant_products/places/custom_poi.hpp"
#include "vorlant_products/places/named_geometry.hpp"
#include "vorlant_products/places/place_labels.hpp"
#include "vorlant_render/colormap.hpp"
#include "vorlant_render/draw.hpp"
#include "vorlant_render/fill.hpp"
#include "vorlant_render/png.hpp"
#include "vorlant_render/presentation.hpp"
#include "vorlant_render/text.hpp"

namespace pm = vorlant_render::projected_map;
namespace places = vorlant_products::places;
using vorlant_core::NativeGridProjection;
using vorlant_render::RgbaImage;
using vorlant_render::color::Rgba;
using vorlant_render::request::MapRenderRequest;

namespace {

struct Grid {
    std::vector<float> lat;
    std::vector<float> lon;
    std::size_t nx = 0;
    std::size_t ny = 0;
};

// The first field of a GRIB2 file that the selector finds, extracted by the
// landed field extraction, with its grid and native projection.
std::optional<vorlant_core::SelectedField2D> extract(const char* path, vorlant_core::ModelId model,
                                                     const vorlant_core::FieldSelector& selector) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto extracted = vorlant_io::extract_fields_partial_from_model_bytes_with_earth2_selector_at_forecast_hour(
        model, bytes, std::nullopt, {selector}, std::nullopt, std::nullopt);
    if (!extracted || extracted->fields.empty()) return std::nullopt;
    return std::move(extracted->fields[0]);
}

const vorlant_core::FieldSelector kT2m{vorlant_core::CanonicalField::Temperature,
                                       vorlant_core::VerticalSelector::height_above_ground(2), {}};
const vorlant_core::FieldSelector kMslp{vorlant_core::CanonicalField::PressureReducedToMeanSeaLevel,
                                        vorlant_core::VerticalSelector::mean_sea_level(), {}};

Grid grid_of(const vorlant_core::SelectedField2D& f) { return {f.grid.lat, f.grid.lon, f.grid.nx, f.grid.ny}; }

pm::ProjectionSpec spec_of(const NativeGridProjection& native) {
    if (const auto* l = std::get_if<NativeGridProjection::LambertConformal>(&native.value)) {
        return pm::ProjectionSpec(pm::ProjectionSpec::LambertConformal{l->standard_parallel_1_deg, l->standard_parallel_2_deg,
                                                                       l->central_meridian_deg});
    }
    if (const auto* p = std::get_if<NativeGridProjection::PolarStereographic>(&native.value)) {
        return pm::ProjectionSpec(
            pm::ProjectionSpec::PolarStereographic{p->south_pole, p->true_latitude_deg, p->central_meridian_deg});
    }
    return pm::ProjectionSpec(pm::ProjectionSpec::Geographic{});
}

// Evenly spaced levels from `lo` to `hi` coloured from blue through pale
// yellow to red, translucent so that the land and water show through a little.
vorlant_render::colormap::LeveledColormap field_colormap(double lo, double hi, double step) {
    std::vector<double> levels;
    for (double v = lo; v <= hi + step / 2; v += step) levels.push_back(v);
    const Rgba stops[] = {{40, 60, 170, 200}, {90, 180, 220, 200}, {240, 240, 200, 200}, {230, 120, 50, 200},
                          {150, 20, 30, 200}};
    auto colors = vorlant_render::color::lerp_rgba(stops, levels.size() - 1);
    for (auto& c : colors) c.a = 150;
    return vorlant_render::colormap::LeveledColormap::from_palette_with_options(
        colors, levels, vorlant_render::request::ExtendMode::Both, std::nullopt, {});
}

// Projected coordinates to the pixels of a frame at (left, top).
struct Frame {
    double x_min, x_max, y_min, y_max;
    double left, top, width, height;

    [[nodiscard]] std::pair<double, double> pixel(double x, double y) const {
        return {left + (x - x_min) / (x_max - x_min) * (width - 1), top + (y_max - y) / (y_max - y_min) * (height - 1)};
    }
    [[nodiscard]] vorlant_render::render::MapFrame map_frame() const {
        return {static_cast<std::uint32_t>(left), static_cast<std::uint32_t>(top), static_cast<std::uint32_t>(width),
                static_cast<std::uint32_t>(height)};
    }
    [[nodiscard]] std::array<double, 4> extent() const { return {x_min, x_max, y_min, y_max}; }
};

const vorlant_render::presentation::RenderPresentation& presentation() {
    static const auto p = vorlant_render::presentation::RenderPresentation::for_mode_with_style(
        vorlant_render::presentation::ProductVisualMode::FilledMeteorology,
        vorlant_render::presentation::StaticPlotStyle::OperationalFast);
    return p;
}

// Land, water and lake fills under everything, clipped to the frame.
void draw_fills(RgbaImage& canvas, const Frame& f, const pm::ProjectedMap& map) {
    const auto mf = f.map_frame();
    vorlant_render::render::draw_projected_polygons(
        canvas, mf, f.extent(), map.polygons, presentation(),
        vorlant_render::render::ClipRect{std::int32_t(mf.x), std::int32_t(mf.y), std::int32_t(mf.x + mf.w - 1),
                                         std::int32_t(mf.y + mf.h - 1)});
}

// The field by projected triangles of the map's grid positions.
void draw_field(RgbaImage& canvas, const Frame& f, const pm::ProjectedMap& map, const std::vector<float>& values,
                std::size_t nx, std::size_t ny, const vorlant_render::colormap::LeveledColormap& colormap) {
    vorlant_render::render::PixelPositions positions(map.x.size());
    for (std::size_t k = 0; k < map.x.size(); ++k) {
        if (!std::isfinite(map.x[k]) || !std::isfinite(map.y[k])) continue;
        const auto [px, py] = f.pixel(map.x[k], map.y[k]);
        positions[k] = vorlant_render::overlay::Point{px - f.left, py - f.top};
    }
    const std::vector<double> z(values.begin(), values.end());
    const auto mf = f.map_frame();
    RgbaImage raster(mf.w, mf.h);
    vorlant_render::render::fill_projected_triangles(raster, z, ny, nx, colormap, positions);
    vorlant_render::render::composite_field_raster(canvas, mf, raster, nullptr);
}

void draw_line(RgbaImage& canvas, const Frame& f, const std::vector<std::pair<double, double>>& points, Rgba color,
               std::uint32_t width) {
    std::vector<std::pair<double, double>> px;
    px.reserve(points.size());
    for (const auto& [x, y] : points) px.push_back(f.pixel(x, y));
    vorlant_render::draw::draw_polyline_aa(canvas, px, color.to_u32(), width);
}

// Lines in the presentation's styles, counties shown.
void draw_request_lines(RgbaImage& canvas, const Frame& f, const MapRenderRequest& r) {
    static const vorlant_base::MapEnvironment counties{{"VORLANT_SHOW_COUNTIES", "1"}};
    for (const auto& l : r.projected_lines) {
        const auto style = presentation().linework_style(l.kind, l.color, l.width, counties);
        if (style.visible) draw_line(canvas, f, l.points, style.color, style.width);
    }
}

// A plain preview of a place label: its dot and its text with a halo, placed
// by the anchor towards the map's centre.
void draw_label_preview(RgbaImage& canvas, const Frame& f, const vorlant_render::request::ProjectedPlaceLabel& l) {
    const auto [px, py] = f.pixel(l.x, l.y);
    if (l.marker_radius > 0) {
        vorlant_render::draw::draw_circle_fill_aa(canvas, l.marker_fill.to_u32(), px, py, l.marker_radius);
        if (l.marker_stroke_width > 0) {
            vorlant_render::draw::draw_circle_stroke_aa(canvas, l.marker_stroke.to_u32(), l.marker_stroke_width, px, py,
                                                        l.marker_radius);
        }
    }
    if (!l.text) return;
    // Emphasis is the render pipeline's to interpret; the preview ignores it.
    const std::uint32_t step = l.text_size;
    const float scale = 1.0f;
    const auto w = static_cast<double>(vorlant_render::text::measure_text(*l.text, step, l.bold, scale));
    const auto h = static_cast<double>(vorlant_render::text::line_height(step, l.bold, scale));
    const bool left = l.anchor == 5 || l.anchor == 7;
    const bool above = l.anchor == 5 || l.anchor == 6;
    const double x0 = left ? px - l.offset_x - w : px + l.offset_x;
    const double y0 = above ? py + l.offset_y - h : py - l.offset_y;
    const auto ix = static_cast<std::int32_t>(std::lround(x0));
    const auto iy = static_cast<std::int32_t>(std::lround(y0));
    const auto hw = static_cast<std::int32_t>(l.halo_width);
    for (std::int32_t dy = -hw; dy <= hw; ++dy) {
        for (std::int32_t dx = -hw; dx <= hw; ++dx) {
            if (dx != 0 || dy != 0) {
                vorlant_render::text::draw_text_inner(canvas, *l.text, ix + dx, iy + dy, l.halo_color.to_u32(), step,
                                                      l.bold, scale);
            }
        }
    }
    vorlant_render::text::draw_text_inner(canvas, *l.text, ix, iy, l.text_color.to_u32(), step, l.bold, scale);
}

void caption(RgbaImage& canvas, std::int32_t x, std::int32_t y, std::string_view text) {
    vorlant_render::text::draw_text_inner(canvas, text, x, y, Rgba{20, 24, 30, 255}.to_u32(), 2, true, 1.0f);
}

void frame_border(RgbaImage& canvas, const Frame& f) {
    const std::vector<std::pair<double, double>> box{{f.left, f.top},
                                                     {f.left + f.width - 1, f.top},
                                                     {f.left + f.width - 1, f.top + f.height - 1},
                                                     {f.left, f.top + f.height - 1},
                                                     {f.left, f.top}};
    vorlant_render::draw::draw_polyline_aa(canvas, box, Rgba{20, 24, 30, 255}.to_u32(), 1);
}

bool write_png(const RgbaImage& canvas, const char* path) {
    const auto png = vorlant_render::render::encode_rgba_png_profile_with_options(canvas, vorlant_render::PngEncodeOptions::Default);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(png.bytes.data()), static_cast<std::streamsize>(png.bytes.size()));
    return static_cast<bool>(out);
}

MapRenderRequest request_on(const Grid& g, std::uint32_t width, std::uint32_t height) {
    auto grid = vorlant_render::request::LatLonGrid::make(g.nx, g.ny, g.lat, g.lon).value();
    std::vector<float> values(g.lat.size(), 0.0f);
    auto field = vorlant_render::request::Field2D::make("preview", "", std::move(grid), std::move(values)).value();
    MapRenderRequest r = MapRenderRequest::contour_only(std::move(field));
    r.width = width;
    r.height = height;
    return r;
}

int fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    return 1;
}

constexpr double kHeaderPx = 34;

// The HRRR-size sea-level pressure field and its CONUS map at one panel size.
struct HrrrMap {
    vorlant_core::SelectedField2D field;
    Grid grid;
    std::optional<NativeGridProjection> native;
    pm::ProjectedMap map;
};

std::optional<HrrrMap> hrrr_map(const char* grib, double aspect, const std::optional<pm::GeographicBounds>& crop) {
    auto field = extract(grib, vorlant_core::ModelId::Hrrr, kMslp);
    if (!field || !field->native_projection) return std::nullopt;
    pm::ProjectedMapOptions o;
    o.projection = spec_of(*field->native_projection);
    o.crop_bounds = crop;
    o.detail = pm::BasemapDetail::Conus;
    o.style = pm::BasemapStyle::Filled;
    o.target_aspect = aspect;
    o.pad_fraction = crop ? 0.0 : 0.01;
    o.line_margin = crop ? 0.02 : 0.0;
    Grid g = grid_of(*field);
    auto map = pm::build_projected_map_with_options(g.lat, g.lon, o);
    if (!map) {
        std::fprintf(stderr, "%s\n", map.error().message().c_str());
        return std::nullopt;
    }
    const auto native = field->native_projection;
    return HrrrMap{std::move(*field), std::move(g), native, std::move(*map)};
}

int conus(const char* grib, const char* out) {
    constexpr std::uint32_t kPanelW = 820;
    constexpr std::uint32_t kPanelH = 540;
    const auto m = hrrr_map(grib, double(kPanelW) / kPanelH, std::nullopt);
    if (!m) return fail("no HRRR-size sea-level pressure field");
    const auto colormap = field_colormap(100000, 103200, 200);

    RgbaImage canvas(2 * kPanelW + 30, kPanelH + kHeaderPx + 10, Rgba{255, 255, 255, 255});
    const vorlant_products::shared_context::DomainSpec domain{"conus", {-127.0, -66.0, 23.0, 51.5}};
    const std::pair<places::PlaceLabelDensity, const char*> panels[] = {
        {places::PlaceLabelDensity::Major, "CONUS, HRRR-size Lambert grid (sea-level pressure): major places"},
        {places::PlaceLabelDensity::Dense, "the same map: dense places"}};
    for (int k = 0; k < 2; ++k) {
        MapRenderRequest r = request_on(m->grid, kPanelW, kPanelH);
        vorlant_render::request::apply_projected_map(r, m->map);
        const auto labelled = vorlant_products::apply_place_label_overlay_with_density_styling(
            r, {{}, panels[k].first}, domain, m->grid.lat, m->grid.lon, m->native);
        if (!labelled) return fail(labelled.error().message());
        const Frame f{m->map.x_min, m->map.x_max, m->map.y_min, m->map.y_max, 10.0 + k * (kPanelW + 10.0), kHeaderPx,
                      kPanelW, kPanelH};
        draw_fills(canvas, f, m->map);
        draw_field(canvas, f, m->map, m->field.values, m->grid.nx, m->grid.ny, colormap);
        draw_request_lines(canvas, f, r);
        for (const auto& l : r.place_labels) draw_label_preview(canvas, f, l);
        frame_border(canvas, f);
        caption(canvas, static_cast<std::int32_t>(f.left), 8, panels[k].second);
        std::printf("%s: %zu lines, %zu fills, %zu labels\n", panels[k].second, r.projected_lines.size(),
                    r.projected_polygons.size(), r.place_labels.size());
    }
    return write_png(canvas, out) ? 0 : 1;
}

int metro(const char* grib, const char* out) {
    const auto asset = vorlant_products::named_geometry::find_built_in_named_geometry("il_chicago");
    if (!asset) return fail("no il_chicago domain");
    const auto b = *asset->geometry.bounds();
    constexpr std::uint32_t kW = 820;
    constexpr std::uint32_t kH = 620;
    const auto m = hrrr_map(grib, double(kW) / kH, pm::GeographicBounds{b[0], b[1], b[2], b[3]});
    if (!m) return fail("no HRRR-size sea-level pressure field");

    MapRenderRequest r = request_on(m->grid, kW, kH);
    vorlant_render::request::apply_projected_map(r, m->map);
    const vorlant_products::shared_context::DomainSpec domain{"il_chicago", b};
    const auto labelled = vorlant_products::apply_place_label_overlay_with_density_styling(
        r, {{}, places::PlaceLabelDensity::Dense}, domain, m->grid.lat, m->grid.lon, m->native);
    if (!labelled) return fail(labelled.error().message());

    namespace poi = vorlant_products::custom_poi;
    poi::CustomPoiOverlay overlay;
    overlay.catalog.name = "lakefront cameras";
    const struct {
        const char* id;
        double lat, lon;
        std::optional<double> heading;
        std::uint8_t kind;
    } cameras[] = {{"cam-03", 41.88, -87.62, 90.0, 1},  {"cam-01", 42.05, -87.67, 45.0, 0},
                   {"cam-02", 41.74, -87.55, 135.0, 2}, {"cam-04", 41.98, -87.9, std::nullopt, 0},
                   {"cam-05", 42.6, -88.3, 270.0, 1},   {"cam-06", 40.2, -86.0, 0.0, 0}};
    for (const auto& c : cameras) {
        poi::CustomPoi p;
        p.id = c.id;
        p.name = std::string("Camera_") + c.id;
        p.lat = c.lat;
        p.lon = c.lon;
        p.heading_deg = c.heading;
        p.kind = c.kind;
        overlay.catalog.pois.push_back(p);
    }
    poi::PoiCluster cluster;
    cluster.name = "Lakefront";
    cluster.count = 3;
    cluster.center_lat = 41.89;
    cluster.center_lon = -87.61;
    cluster.west = -87.8;
    cluster.east = -87.45;
    cluster.south = 41.7;
    cluster.north = 42.1;
    overlay.clusters.push_back(cluster);
    overlay.cluster_bounds = b;
    const auto marked = poi::apply_custom_poi_overlay(r, overlay, b, m->grid.lat, m->grid.lon, m->native);
    if (!marked) return fail(marked.error().message());

    RgbaImage canvas(kW + 20, kH + kHeaderPx + 10, Rgba{255, 255, 255, 255});
    const Frame f{m->map.x_min, m->map.x_max, m->map.y_min, m->map.y_max, 10, kHeaderPx, kW, kH};
    draw_fills(canvas, f, m->map);
    draw_field(canvas, f, m->map, m->field.values, m->grid.nx, m->grid.ny, field_colormap(100000, 103000, 200));
    draw_request_lines(canvas, f, r);
    for (const auto& l : r.place_labels) draw_label_preview(canvas, f, l);
    frame_border(canvas, f);
    caption(canvas, 10, 8, "Chicago metro (il_chicago): dense places, the focus first; cameras and a cluster");
    std::printf("metro: %zu lines, %zu labels\n", r.projected_lines.size(), r.place_labels.size());
    return write_png(canvas, out) ? 0 : 1;
}

int alaska(const char* grib, const char* out) {
    const auto field = extract(grib, vorlant_core::ModelId::HrrrAk, kT2m);
    if (!field || !field->native_projection) return fail("no 2 m temperature with its projection in the file");
    if (!std::holds_alternative<NativeGridProjection::PolarStereographic>(field->native_projection->value)) {
        return fail("not polar stereographic");
    }
    const Grid g = grid_of(*field);
    constexpr std::uint32_t kW = 820;
    constexpr std::uint32_t kH = 620;
    pm::ProjectedMapOptions o;
    o.projection = spec_of(*field->native_projection);
    o.detail = pm::BasemapDetail::Conus;
    o.style = pm::BasemapStyle::Filled;
    o.target_aspect = double(kW) / kH;
    o.pad_fraction = 0.02;
    const auto map = pm::build_projected_map_with_options(g.lat, g.lon, o);
    if (!map) return fail(map.error().message());
    MapRenderRequest r = request_on(g, kW, kH);
    vorlant_render::request::apply_projected_map(r, *map);

    RgbaImage canvas(kW + 20, kH + kHeaderPx + 10, Rgba{255, 255, 255, 255});
    const Frame f{map->x_min, map->x_max, map->y_min, map->y_max, 10, kHeaderPx, kW, kH};
    draw_fills(canvas, f, *map);
    draw_field(canvas, f, *map, field->values, g.nx, g.ny, field_colormap(250, 270, 2));
    draw_request_lines(canvas, f, r);
    frame_border(canvas, f);
    caption(canvas, 10, 8, "HRRR-Alaska-like polar stereographic grid (1299 x 919, LoV 225, LaD 60) across 180");
    std::printf("alaska: %zux%zu grid, %zu lines, %zu fills\n", g.nx, g.ny, r.projected_lines.size(),
                r.projected_polygons.size());
    return write_png(canvas, out) ? 0 : 1;
}

int robinson(const char* grib, const char* out) {
    const auto field = extract(grib, vorlant_core::ModelId::Gfs, kT2m);
    if (!field) return fail("no 2 m temperature in the file");
    const Grid g = grid_of(*field);
    constexpr std::uint32_t kW = 900;
    constexpr std::uint32_t kH = 460;
    pm::ProjectedMapOptions o;
    o.projection = pm::ProjectionSpec(pm::ProjectionSpec::Robinson{0.0});
    o.detail = pm::BasemapDetail::World;
    o.style = pm::BasemapStyle::Filled;
    o.target_aspect = double(kW) / kH;
    o.pad_fraction = 0.01;
    const vorlant_base::MapEnvironment env{{"VORLANT_BASEMAP_GRATICULE", "1"}};
    const auto map = pm::build_projected_map_with_options(g.lat, g.lon, o, vorlant_render::features::process_basemap(), env);
    if (!map) return fail(map.error().message());
    MapRenderRequest r = request_on(g, kW, kH);
    vorlant_render::request::apply_projected_map(r, *map);

    RgbaImage canvas(kW + 20, kH + kHeaderPx + 10, Rgba{255, 255, 255, 255});
    const Frame f{map->x_min, map->x_max, map->y_min, map->y_max, 10, kHeaderPx, kW, kH};
    draw_fills(canvas, f, *map);
    // Every frame pixel taken back through the Robinson projection to the
    // GFS latitude/longitude lattice.
    const auto projector = pm::resolved_projector(g.lat, g.lon, o).value();
    const vorlant_render::overlay::InverseProjectedGrid inverse{
        std::nullopt, projector, std::vector<double>(g.lat.begin(), g.lat.end()),
        std::vector<double>(g.lon.begin(), g.lon.end())};
    const auto mf = f.map_frame();
    RgbaImage raster(mf.w, mf.h);
    const std::vector<double> z(field->values.begin(), field->values.end());
    vorlant_render::render::fill_inverse_raster(raster, z, g.ny, g.nx, inverse, f.extent(), field_colormap(230, 310, 5),
                                                false);
    vorlant_render::render::composite_field_raster(canvas, mf, raster, nullptr);
    draw_request_lines(canvas, f, r);
    frame_border(canvas, f);
    caption(canvas, 10, 8, "GFS 2 m temperature (python-grib-doc) by inverse raster on a Robinson map with graticule");
    std::printf("robinson: %zux%zu grid, %zu lines\n", g.nx, g.ny, r.projected_lines.size());
    return write_png(canvas, out) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return fail("usage: places_gallery conus|metro|alaska|robinson GRIB2 OUT.png");
    const std::string_view what = argv[1];
    if (what == "conus") return conus(argv[2], argv[3]);
    if (what == "metro") return metro(argv[2], argv[3]);
    if (what == "alaska") return alaska(argv[2], argv[3]);
    if (what == "robinson") return robinson(argv[2], argv[3]);
    return fail("unknown image");
}
