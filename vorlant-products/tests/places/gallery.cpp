// Review images of projected maps with basemap, place labels and points of
// interest (tests/places/make_gallery.py writes the inputs and runs it):
//
//   places_gallery conus LATLON.f32 OUT.png      HRRR-size Lambert grid: Major beside Dense labels
//   places_gallery metro LATLON.f32 OUT.png      the same grid cropped to the Chicago metro, with POIs
//   places_gallery alaska GRIB2 OUT.png          an HRRR-Alaska-like polar-stereographic grid
//   places_gallery robinson GRIB2 OUT.png        a GFS grid on a Robinson world map with graticule
//
// Only the renderer's landed primitives draw here: the basemap and overlay
// lines (antialiased polylines), the grid's outline and lattice, and a plain
// preview of the place labels (dot, haloed text). Fills, the field itself
// and the chrome come with the map render pipeline.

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
#include "vorlant_render/draw.hpp"
#include "vorlant_render/png.hpp"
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

Grid read_latlon(const char* path, std::size_t nx) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    Grid g;
    const std::size_t n = bytes.size() / 8;
    g.lat.resize(n);
    g.lon.resize(n);
    std::memcpy(g.lat.data(), bytes.data(), n * 4);
    std::memcpy(g.lon.data(), bytes.data() + n * 4, n * 4);
    g.nx = nx;
    g.ny = n / nx;
    return g;
}

// The first 2 m temperature field of a GRIB2 file, extracted by the landed
// field extraction, with its grid and native projection.
std::optional<vorlant_core::SelectedField2D> extract_t2m(const char* path, vorlant_core::ModelId model) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::vector<vorlant_core::FieldSelector> wanted{
        {vorlant_core::CanonicalField::Temperature, vorlant_core::VerticalSelector::height_above_ground(2), {}}};
    auto extracted = vorlant_io::extract_fields_partial_from_model_bytes_with_earth2_selector_at_forecast_hour(
        model, bytes, std::nullopt, wanted, std::nullopt, std::nullopt);
    if (!extracted || extracted->fields.empty()) return std::nullopt;
    return std::move(extracted->fields[0]);
}

// Projected coordinates to the pixels of a frame at (left, top).
struct Frame {
    double x_min, x_max, y_min, y_max;
    double left, top, width, height;

    [[nodiscard]] std::pair<double, double> pixel(double x, double y) const {
        return {left + (x - x_min) / (x_max - x_min) * (width - 1), top + (y_max - y) / (y_max - y_min) * (height - 1)};
    }
};

void draw_line(RgbaImage& canvas, const Frame& f, const std::vector<std::pair<double, double>>& points, Rgba color,
               std::uint32_t width) {
    std::vector<std::pair<double, double>> px;
    px.reserve(points.size());
    for (const auto& [x, y] : points) px.push_back(f.pixel(x, y));
    vorlant_render::draw::draw_polyline_aa(canvas, px, color.to_u32(), width);
}

void draw_request_lines(RgbaImage& canvas, const Frame& f, const MapRenderRequest& r) {
    for (const auto& l : r.projected_lines) draw_line(canvas, f, l.points, l.color, l.width);
}

// The grid's outline and every `step`-th row and column, as a stand-in for the
// field until fills can be drawn.
void draw_grid_lattice(RgbaImage& canvas, const Frame& f, const pm::ProjectedMap& map, std::size_t nx, std::size_t ny,
                       std::size_t step) {
    const Rgba lattice{70, 120, 200, 90};
    const Rgba outline{40, 90, 190, 255};
    auto at = [&](std::size_t i, std::size_t j) { return std::pair{map.x[j * nx + i], map.y[j * nx + i]}; };
    for (std::size_t j = 0; j < ny; j += step) {
        std::vector<std::pair<double, double>> row;
        for (std::size_t i = 0; i < nx; ++i) row.push_back(at(i, j));
        draw_line(canvas, f, row, lattice, 1);
    }
    for (std::size_t i = 0; i < nx; i += step) {
        std::vector<std::pair<double, double>> col;
        for (std::size_t j = 0; j < ny; ++j) col.push_back(at(i, j));
        draw_line(canvas, f, col, lattice, 1);
    }
    std::vector<std::pair<double, double>> ring;
    for (std::size_t i = 0; i < nx; ++i) ring.push_back(at(i, 0));
    for (std::size_t j = 0; j < ny; ++j) ring.push_back(at(nx - 1, j));
    for (std::size_t i = nx; i-- > 0;) ring.push_back(at(i, ny - 1));
    for (std::size_t j = ny; j-- > 0;) ring.push_back(at(0, j));
    draw_line(canvas, f, ring, outline, 2);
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

int conus(const char* latlon, const char* out) {
    const Grid g = read_latlon(latlon, 1799);
    const std::optional<NativeGridProjection> native = NativeGridProjection{NativeGridProjection::LambertConformal{38.5, 38.5, -97.5}};
    constexpr std::uint32_t kPanelW = 820;
    constexpr std::uint32_t kPanelH = 540;
    pm::ProjectedMapOptions o;
    o.projection = pm::ProjectionSpec(pm::ProjectionSpec::LambertConformal{38.5, 38.5, -97.5});
    o.detail = pm::BasemapDetail::Conus;
    o.style = pm::BasemapStyle::White;
    o.target_aspect = double(kPanelW) / kPanelH;
    o.pad_fraction = 0.01;
    const auto map = pm::build_projected_map_with_options(g.lat, g.lon, o);
    if (!map) return fail(map.error().message());

    RgbaImage canvas(2 * kPanelW + 30, kPanelH + kHeaderPx + 10, Rgba{255, 255, 255, 255});
    const vorlant_products::shared_context::DomainSpec domain{"conus", {-127.0, -66.0, 23.0, 51.5}};
    const std::pair<places::PlaceLabelDensity, const char*> panels[] = {
        {places::PlaceLabelDensity::Major, "CONUS, HRRR Lambert grid: major places"},
        {places::PlaceLabelDensity::Dense, "CONUS, HRRR Lambert grid: dense places"}};
    for (int k = 0; k < 2; ++k) {
        MapRenderRequest r = request_on(g, kPanelW, kPanelH);
        vorlant_render::request::apply_projected_map(r, *map);
        const auto labelled = vorlant_products::apply_place_label_overlay_with_density_styling(
            r, {{}, panels[k].first}, domain, g.lat, g.lon, native);
        if (!labelled) return fail(labelled.error().message());
        const Frame f{map->x_min, map->x_max, map->y_min, map->y_max, 10.0 + k * (kPanelW + 10.0), kHeaderPx, kPanelW, kPanelH};
        draw_grid_lattice(canvas, f, *map, g.nx, g.ny, 150);
        draw_request_lines(canvas, f, r);
        for (const auto& l : r.place_labels) draw_label_preview(canvas, f, l);
        frame_border(canvas, f);
        caption(canvas, static_cast<std::int32_t>(f.left), 8, panels[k].second);
        std::printf("%s: %zu lines, %zu labels\n", panels[k].second, r.projected_lines.size(), r.place_labels.size());
    }
    return write_png(canvas, out) ? 0 : 1;
}

int metro(const char* latlon, const char* out) {
    const Grid g = read_latlon(latlon, 1799);
    const std::optional<NativeGridProjection> native = NativeGridProjection{NativeGridProjection::LambertConformal{38.5, 38.5, -97.5}};
    const auto asset = vorlant_products::named_geometry::find_built_in_named_geometry("il_chicago");
    if (!asset) return fail("no il_chicago domain");
    const auto b = *asset->geometry.bounds();
    constexpr std::uint32_t kW = 820;
    constexpr std::uint32_t kH = 620;
    pm::ProjectedMapOptions o;
    o.projection = pm::ProjectionSpec(pm::ProjectionSpec::LambertConformal{38.5, 38.5, -97.5});
    o.crop_bounds = pm::GeographicBounds{b[0], b[1], b[2], b[3]};
    o.detail = pm::BasemapDetail::Conus;
    o.style = pm::BasemapStyle::White;
    o.target_aspect = double(kW) / kH;
    o.line_margin = 0.02;
    const auto map = pm::build_projected_map_with_options(g.lat, g.lon, o);
    if (!map) return fail(map.error().message());

    MapRenderRequest r = request_on(g, kW, kH);
    vorlant_render::request::apply_projected_map(r, *map);
    const vorlant_products::shared_context::DomainSpec domain{"il_chicago", b};
    const auto labelled = vorlant_products::apply_place_label_overlay_with_density_styling(
        r, {{}, places::PlaceLabelDensity::Dense}, domain, g.lat, g.lon, native);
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
    const auto marked = poi::apply_custom_poi_overlay(r, overlay, b, g.lat, g.lon, native);
    if (!marked) return fail(marked.error().message());

    RgbaImage canvas(kW + 20, kH + kHeaderPx + 10, Rgba{255, 255, 255, 255});
    const Frame f{map->x_min, map->x_max, map->y_min, map->y_max, 10, kHeaderPx, kW, kH};
    draw_request_lines(canvas, f, r);
    for (const auto& l : r.place_labels) draw_label_preview(canvas, f, l);
    frame_border(canvas, f);
    caption(canvas, 10, 8, "Chicago metro (il_chicago): dense places, focus first; cameras and a cluster");
    std::printf("metro: %zu lines, %zu labels\n", r.projected_lines.size(), r.place_labels.size());
    return write_png(canvas, out) ? 0 : 1;
}

int alaska(const char* grib, const char* out) {
    const auto field = extract_t2m(grib, vorlant_core::ModelId::HrrrAk);
    if (!field) return fail("no 2 m temperature in the file");
    if (!field->native_projection) return fail("no native projection");
    const auto* ps = std::get_if<NativeGridProjection::PolarStereographic>(&field->native_projection->value);
    if (ps == nullptr) return fail("not polar stereographic");
    const Grid g{field->grid.lat, field->grid.lon, field->grid.nx, field->grid.ny};
    constexpr std::uint32_t kW = 820;
    constexpr std::uint32_t kH = 620;
    pm::ProjectedMapOptions o;
    o.projection = pm::ProjectionSpec(pm::ProjectionSpec::PolarStereographic{ps->south_pole, ps->true_latitude_deg, ps->central_meridian_deg});
    o.detail = pm::BasemapDetail::Conus;
    o.style = pm::BasemapStyle::White;
    o.target_aspect = double(kW) / kH;
    o.pad_fraction = 0.02;
    const auto map = pm::build_projected_map_with_options(g.lat, g.lon, o);
    if (!map) return fail(map.error().message());
    MapRenderRequest r = request_on(g, kW, kH);
    vorlant_render::request::apply_projected_map(r, *map);

    RgbaImage canvas(kW + 20, kH + kHeaderPx + 10, Rgba{255, 255, 255, 255});
    const Frame f{map->x_min, map->x_max, map->y_min, map->y_max, 10, kHeaderPx, kW, kH};
    draw_grid_lattice(canvas, f, *map, g.nx, g.ny, 100);
    draw_request_lines(canvas, f, r);
    frame_border(canvas, f);
    caption(canvas, 10, 8, "HRRR-Alaska-like polar stereographic grid (1299 x 919, LoV 225, LaD 60) across 180");
    std::printf("alaska: %zux%zu grid, %zu lines\n", g.nx, g.ny, r.projected_lines.size());
    return write_png(canvas, out) ? 0 : 1;
}

int robinson(const char* grib, const char* out) {
    const auto field = extract_t2m(grib, vorlant_core::ModelId::Gfs);
    if (!field) return fail("no 2 m temperature in the file");
    const Grid g{field->grid.lat, field->grid.lon, field->grid.nx, field->grid.ny};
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
    // The graticule and world lines are faint by design; draw them twice as
    // strong for the preview.
    for (auto& l : r.projected_lines) l.color.a = static_cast<std::uint8_t>(std::min(255, 2 * l.color.a + 40));
    draw_grid_lattice(canvas, f, *map, g.nx, g.ny, 12);
    draw_request_lines(canvas, f, r);
    frame_border(canvas, f);
    caption(canvas, 10, 8, "GFS 2.5 degree grid (python-grib-doc) on a Robinson world map with graticule");
    std::printf("robinson: %zux%zu grid, %zu lines\n", g.nx, g.ny, r.projected_lines.size());
    return write_png(canvas, out) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return fail("usage: places_gallery conus|metro|alaska|robinson INPUT OUT.png");
    const std::string_view what = argv[1];
    if (what == "conus") return conus(argv[2], argv[3]);
    if (what == "metro") return metro(argv[2], argv[3]);
    if (what == "alaska") return alaska(argv[2], argv[3]);
    if (what == "robinson") return robinson(argv[2], argv[3]);
    return fail("unknown image");
}
