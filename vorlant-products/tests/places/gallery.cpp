// Review images of projected maps with basemap, place labels and points of
// interest, drawn by the renderer's entry points (tests/places/make_gallery.py
// writes the inputs and runs it):
//
//   places_gallery conus GRIB2 OUT.png      HRRR-size Lambert field: Major beside Dense labels
//   places_gallery metro GRIB2 OUT.png      the same field cropped to the Chicago metro, with POIs
//   places_gallery alaska GRIB2 OUT.png     an HRRR-Alaska-like polar-stereographic field
//   places_gallery robinson GRIB2 OUT.png   a GFS field on a Robinson world map with graticule
//   places_gallery great_lakes GRIB2 OUT.png  the great_lakes domain: lakes filled and outlined
//   places_gallery il_chicago GRIB2 OUT.png   the il_chicago domain: Lake Michigan filled and outlined
//
// The fields are extracted by the field extraction and put on projected maps
// with basemap by the projected-map builder; place labels and points of
// interest are added to the request by the places code, and the renderer
// draws the whole map (fill, basemap, isobars, labels, colour bar, titles).
// The style, counties and graticule follow the environment
// (VORLANT_PLOT_STYLE, VORLANT_SHOW_COUNTIES, VORLANT_BASEMAP_GRATICULE).

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "vorlant_io/field_loader.hpp"
#include "vorlant_products/places/custom_poi.hpp"
#include "vorlant_products/places/named_geometry.hpp"
#include "vorlant_products/places/place_labels.hpp"
#include "vorlant_render/layout.hpp"
#include "vorlant_render/panel.hpp"
#include "vorlant_render/renderer.hpp"
#include "vorlant_render/text.hpp"

namespace pm = vorlant_render::projected_map;
namespace places = vorlant_products::places;
namespace vr = vorlant_render;
using vorlant_core::NativeGridProjection;
using vr::request::MapRenderRequest;

namespace {

// Prints to stderr and gives back 1, so a caller can write `return fail(...)` and have that value
// become the exit status of main.
int fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    return 1;
}

// The first field of a GRIB2 file that the selector finds, extracted by the
// landed field extraction, with its grid and native projection.
std::optional<vorlant_core::SelectedField2D> extract(const char* path, vorlant_core::ModelId model,
                                                     const vorlant_core::FieldSelector& selector) {
    // A file that cannot be opened is not reported here: the stream iterators then give an empty
    // vector, which goes to the loader like any other bytes.
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const vorlant_io::FieldWant want = vorlant_io::FieldWant::of(selector);
    // The span points at the local `want`, so `want` has to stay a named variable that outlives
    // the call. One wanted field is passed, which is why the first entry of the result is the one
    // taken below.
    auto loaded = vorlant_io::load_fields_from_bytes<float>(model, bytes, std::nullopt, std::span(&want, 1),
                                                            vorlant_io::ReadAt{});
    // A loader error and a result without fields both become nullopt. The loader's own message is
    // dropped here, and the caller prints one that names the field it needed.
    if (!loaded || loaded->fields.empty()) return std::nullopt;
    return vorlant_io::selected_field(std::move(loaded->fields[0]));
}

// Values come in kelvin; temperature_map subtracts 273.15 before its Celsius levels are applied.
const vorlant_core::FieldSelector kT2m{vorlant_core::CanonicalField::Temperature,
                                       vorlant_core::VerticalSelector::height_above_ground(2), {}};
// Values come in pascals; the pressure maps multiply them by 0.01 to get hPa, so 101325 becomes
// 1013.25.
const vorlant_core::FieldSelector kMslp{vorlant_core::CanonicalField::PressureReducedToMeanSeaLevel,
                                        vorlant_core::VerticalSelector::mean_sea_level(), {}};

// Turns the projection the grid was defined in into the one the map is drawn in, so that the map
// lies square with the grid's own rows and columns. Any kind other than Lambert conformal and
// polar stereographic falls through to Geographic without a message, so a caller that needs a
// certain projection has to check for it first, as alaska does.
pm::ProjectionSpec spec_of(const NativeGridProjection& native) {
    if (const auto* l = std::get_if<NativeGridProjection::LambertConformal>(&native.value)) {
        return pm::ProjectionSpec(pm::ProjectionSpec::LambertConformal{
            l->standard_parallel_1_deg, l->standard_parallel_2_deg, l->central_meridian_deg});
    }
    if (const auto* p = std::get_if<NativeGridProjection::PolarStereographic>(&native.value)) {
        return pm::ProjectionSpec(
            pm::ProjectionSpec::PolarStereographic{p->south_pole, p->true_latitude_deg, p->central_meridian_deg});
    }
    return pm::ProjectionSpec(pm::ProjectionSpec::Geographic{});
}

// Evenly spaced levels from `from` to `to`. The half step added to the limit keeps the last level
// when repeated addition has rounded slightly above it. It also means that a range that is not a
// whole number of steps can end past `to`: steps(0, 10, 4) has the limit 12 and gives 0, 4, 8, 12,
// while steps(0, 9, 4) stops at 8. The step must be positive, or the loop does not reach its
// limit.
std::vector<double> steps(double from, double to, double step) {
    std::vector<double> out;
    for (double v = from; v <= to + step / 2; v += step) out.push_back(v);
    return out;
}

// A filled map of `field` (values scaled and offset into display units) on a
// canvas of w × h, with a colour bar and titles.
MapRenderRequest filled_map(const vorlant_core::SelectedField2D& field, std::string name, std::string units,
                            double scale, double offset, vr::weather::WeatherPalette palette,
                            std::vector<double> levels, std::uint32_t w, std::uint32_t h) {
    // The field is const and the conus panels use the same one twice, so the conversion works on a
    // copy.
    std::vector<float> values = field.values;
    // The sum is done in double and narrowed once at the end. With scale 1 and offset -273.15,
    // 300.15 K becomes 27 C. The levels passed in must be in these converted units.
    for (float& v : values) v = static_cast<float>(v * scale + offset);
    auto grid = vr::request::LatLonGrid::make(field.grid.nx, field.grid.ny, field.grid.lat, field.grid.lon).value();
    auto f = vr::request::Field2D::make(std::move(name), std::move(units), std::move(grid), std::move(values)).value();
    auto r = MapRenderRequest::for_palette_fill(std::move(f), palette, std::move(levels), vr::request::ExtendMode::Both);
    r.width = w;
    r.height = h;
    return r;
}

// Labelled isobars of the request's own field (hPa).
void add_isobars(MapRenderRequest& r, double step) {
    // The contours are made from r.field, the same values the map is built on, so these must
    // already be in hPa; raw pascals would lie far above the 960 to 1060 range. A step of 4 gives
    // 26 levels and a step of 1 gives 101.
    vr::request::ContourStyle style;
    style.color = {20, 28, 40, 255};
    style.width = 1;
    style.labels = true;
    (void)r.add_contour_field(r.field, steps(960, 1060, step), style);
}

// The options of a map that fills the request's map frame (the frame's
// aspect from the layout of the request's canvas, style and chrome).
pm::ProjectedMapOptions frame_options(const MapRenderRequest& r) {
    // The aspect is worked out from the request's present size, visual mode, colour bar and chrome
    // scale. Set those before calling this; a later change would leave the map shaped for another
    // frame.
    pm::ProjectedMapOptions o;
    o.target_aspect = vr::render::map_frame_aspect_ratio_for_mode_with_chrome_scale(r.visual_mode, r.width, r.height,
                                                                                    r.colorbar, true, r.chrome_scale);
    return o;
}

// Builds the basemap over the request's own grid points and puts it into the request. On failure
// the message is already printed and the request is left as it was, so callers just return 1.
// Callers run this before they add labels or points of interest.
bool project(MapRenderRequest& r, const pm::ProjectedMapOptions& o) {
    auto map = pm::build_projected_map_with_options(r.field.grid.lat, r.field.grid.lon, o);
    if (!map) {
        std::fprintf(stderr, "projected map: %s\n", map.error().message().c_str());
        return false;
    }
    std::printf("  map of %zu x %zu points: %zu basemap and graticule lines, %zu fills\n", r.field.grid.nx,
                r.field.grid.ny, map->lines.size(), map->polygons.size());
    vr::request::apply_projected_map(r, *map);
    return true;
}

bool label(MapRenderRequest& r, places::PlaceLabelDensity density, const vorlant_products::shared_context::DomainSpec& d,
           const std::optional<NativeGridProjection>& native) {
    // The overlay adds to the labels already in the request, so the count from before is
    // subtracted to report the new ones.
    const std::size_t before = r.place_labels.size();
    const auto labelled = vorlant_products::apply_place_label_overlay_with_density_styling(
        r, {{}, density}, d, r.field.grid.lat, r.field.grid.lon, native);
    if (!labelled) {
        std::fprintf(stderr, "place labels: %s\n", labelled.error().message().c_str());
        return false;
    }
    std::printf("  %zu place labels\n", r.place_labels.size() - before);
    return true;
}

// Last step for the single maps: draws the finished request, writes the PNG and gives the exit
// status. The plot style is read from the environment at this point, not when the request was
// built.
int save(const MapRenderRequest& r, const char* out) {
    const auto t = vr::OrdaneRenderer().save_png_profile_with_options_and_style(
        r, out, vr::PngEncodeOptions::Default, vr::presentation::StaticPlotStyle::from_env());
    if (!t) return fail(t.error().message());
    std::printf("  %s: drawn in %llu ms\n", out, static_cast<unsigned long long>(t->total_ms));
    return 0;
}

// The HRRR-size sea-level pressure map: filled, with labelled isobars, and
// the options of a map in the grid's own projection with the CONUS basemap.
MapRenderRequest pressure_map(const vorlant_core::SelectedField2D& field, std::string title, double fill_from,
                              double fill_step, double isobar_step, double tick, std::uint32_t w, std::uint32_t h) {
    // The factor 0.01 turns pascals into hPa. The fill ends at 1040 whatever the start: from 984
    // by 2 there are 29 levels, from 1000 by 1 there are 41.
    auto r = filled_map(field, "Sea-level pressure", "hPa", 0.01, 0.0, vr::weather::WeatherPalette::Diverging,
                        steps(fill_from, 1040, fill_step), w, h);
    r.title = std::move(title);
    r.subtitle_left = "HRRR-size grid, GFS pressure";
    r.tick_step = tick;
    // This has to follow filled_map, which leaves the converted hPa values in the request.
    add_isobars(r, isobar_step);
    return r;
}

// Common start for maps in the grid's own projection. It goes through frame_options, so the
// request's canvas and visual mode must be final by now. Callers then add either a padding
// fraction or crop bounds.
pm::ProjectedMapOptions native_options(const MapRenderRequest& r, const NativeGridProjection& native) {
    auto o = frame_options(r);
    o.projection = spec_of(native);
    o.detail = pm::BasemapDetail::Conus;
    o.style = pm::BasemapStyle::Filled;
    return o;
}

int conus(const char* grib, const char* out) {
    const auto field = extract(grib, vorlant_core::ModelId::Hrrr, kMslp);
    // The native projection is needed as well as the field: it sets the map's projection and is
    // handed to the label placement.
    if (!field || !field->native_projection) return fail("no HRRR-size sea-level pressure field");
    constexpr std::uint32_t kW = 900;
    constexpr std::uint32_t kH = 640;
    // The bounds run west, east, south, north, in degrees.
    const vorlant_products::shared_context::DomainSpec domain{"conus", {-127.0, -66.0, 23.0, 51.5}};
    const std::pair<places::PlaceLabelDensity, const char*> panels[] = {
        {places::PlaceLabelDensity::Major, "CONUS: major places"},
        {places::PlaceLabelDensity::Dense, "CONUS: dense places"}};
    std::vector<vr::RgbaImage> images;
    for (const auto& [density, title] : panels) {
        // A new request for each panel, because project and label add to the one they are given.
        // Reusing it would carry the Major labels over into the Dense panel.
        auto r = pressure_map(*field, title, 984, 2, 4, 8, kW, kH);
        auto o = native_options(r, *field->native_projection);
        o.pad_fraction = 0.01;
        // The order matters: labels are tried only once the map is in the request. Both functions
        // print their own error, hence the plain 1 instead of fail.
        if (!project(r, o) || !label(r, density, domain, field->native_projection)) return 1;
        auto image = vr::OrdaneRenderer().render_image(r);
        if (!image) return fail(image.error().message());
        images.push_back(std::move(*image));
    }
    vr::panel::PanelGridLayout layout;
    // Leaves a strip above the panels for the heading, which is drawn on the sheet after the
    // panels are composed.
    layout.margin_top = 36;
    layout.rows = 1;
    layout.columns = 2;
    // The cells have the size the panels were rendered at. Two panels of 900 and the gap of 8 take
    // 1808 pixels across.
    layout.panel_width = kW;
    layout.panel_height = kH;
    layout.gap_x = 8;
    layout.background = {255, 255, 255, 255};
    auto sheet = vr::panel::compose_panel_images(layout, images);
    if (!sheet) return fail(sheet.error().message());
    vr::draw_centered_text_line(*sheet,
                                "Place labels of a CONUS map, Major beside Dense: 1:10m basemap, states and counties",
                                8, vr::color::Rgba{20, 24, 30, 255}.to_u32(), 4);
    const auto t = vr::save_rgba_png_profile_with_options(*sheet, out, vr::PngEncodeOptions::Default);
    if (!t) return fail(t.error().message());
    std::printf("  %s: %u x %u\n", out, sheet->width(), sheet->height());
    return 0;
}

int metro(const char* grib, const char* out) {
    const auto asset = vorlant_products::named_geometry::find_built_in_named_geometry("il_chicago");
    if (!asset) return fail("no il_chicago domain");
    // West, east, south, north. The same four values crop the map, place the labels, filter the
    // cameras and stand as the cluster's bounds, so these uses cannot drift apart.
    const auto b = *asset->geometry.bounds();
    const auto field = extract(grib, vorlant_core::ModelId::Hrrr, kMslp);
    if (!field || !field->native_projection) return fail("no HRRR-size sea-level pressure field");
    // Finer than the CONUS panels, since a metro area spans little pressure: fill every 1 hPa,
    // isobars every 2.
    auto r = pressure_map(*field, "Chicago metro (il_chicago): dense places, the focus first; cameras and a cluster",
                          1000, 1, 2, 4, 900, 720);
    auto o = native_options(r, *field->native_projection);
    o.crop_bounds = pm::GeographicBounds{b[0], b[1], b[2], b[3]};
    o.line_margin = 0.02;
    if (!project(r, o)) return 1;
    const vorlant_products::shared_context::DomainSpec domain{"il_chicago", b};
    if (!label(r, places::PlaceLabelDensity::Dense, domain, field->native_projection)) return 1;

    namespace poi = vorlant_products::custom_poi;
    // The overlay is applied after project because it does nothing on a request without a
    // projected domain.
    poi::CustomPoiOverlay overlay;
    overlay.catalog.name = "lakefront cameras";
    // The list order does not matter: the overlay drops cameras outside the map bounds and draws
    // the rest by id. A camera with a heading gives five lines, two for the cross and three for
    // the arrow; cam-04 has none and would give the cross alone.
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
    // The numbers agree with the cameras above: cam-01, cam-02 and cam-03 lie inside the box,
    // while cam-04 at -87.9 is west of it. Their mean latitude is (42.05 + 41.74 + 41.88) / 3 =
    // 41.89 and their mean longitude rounds to -87.61. Change these when the cameras change.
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
    // Clusters are drawn only if these bounds match the map's to within 1e-6; otherwise the
    // cameras appear alone. Using `b` for both keeps them equal.
    overlay.cluster_bounds = b;
    // Basemap lines may already be in this list, so the count is taken first. The cluster adds
    // five: its outline and a star of four.
    const std::size_t lines = r.projected_lines.size();
    const auto marked = poi::apply_custom_poi_overlay(r, overlay, b, r.field.grid.lat, r.field.grid.lon,
                                                      field->native_projection);
    if (!marked) return fail(marked.error().message());
    std::printf("  %zu point-of-interest lines\n", r.projected_lines.size() - lines);
    return save(r, out);
}

// A 2 m temperature map in degrees Celsius.
MapRenderRequest temperature_map(const vorlant_core::SelectedField2D& field, std::string title, std::string subtitle,
                                 std::vector<double> levels, double tick, std::uint32_t w, std::uint32_t h) {
    auto r = filled_map(field, "2 m temperature", "C", 1.0, -273.15, vr::weather::WeatherPalette::Temperature,
                        std::move(levels), w, h);
    r.title = std::move(title);
    r.subtitle_left = std::move(subtitle);
    r.tick_step = tick;
    return r;
}

int alaska(const char* grib, const char* out) {
    const auto field = extract(grib, vorlant_core::ModelId::HrrrAk, kT2m);
    if (!field || !field->native_projection) return fail("no 2 m temperature with its projection in the file");
    // Without this check spec_of would accept another projection, and the map would be drawn under
    // a title that calls it polar stereographic.
    if (!std::holds_alternative<NativeGridProjection::PolarStereographic>(field->native_projection->value)) {
        return fail("not polar stereographic");
    }
    auto r = temperature_map(*field,
                             "HRRR-Alaska-like polar stereographic grid across 180\xC2\xB0 (made-up 2 m temperature)",
                             "1299 x 919, 3 km, LoV 225, LaD 60", steps(-26, 4, 1), 4, 900, 720);
    auto o = native_options(r, *field->native_projection);
    o.pad_fraction = 0.02;
    if (!project(r, o)) return 1;
    return save(r, out);
}

// Unlike the regional maps this one does not ask for a native projection, since the Robinson
// projection is set by hand.
int robinson(const char* grib, const char* out) {
    const auto field = extract(grib, vorlant_core::ModelId::Gfs, kT2m);
    if (!field) return fail("no 2 m temperature in the file");
    auto r = temperature_map(*field, "GFS 2 m temperature (python-grib-doc) on a Robinson world map, by inverse raster",
                             "2.5\xC2\xB0 grid, run 2011-01-10 12Z, forecast hour 120", steps(-48, 40, 4), 8, 1100,
                             660);
    // Used both for the basemap and for the inverse raster below. The two must be the same, or the
    // field would be drawn out of place against the coastlines.
    const pm::ProjectionSpec projection(pm::ProjectionSpec::Robinson{0.0});
    auto o = frame_options(r);
    o.projection = projection;
    o.detail = pm::BasemapDetail::World;
    o.style = pm::BasemapStyle::Filled;
    o.pad_fraction = 0.01;
    // Does the work of project() step by step, because the inverse raster has to be set on the map
    // before it is applied to the request.
    auto map = pm::build_projected_map_with_options(r.field.grid.lat, r.field.grid.lon, o);
    if (!map) return fail(map.error().message());
    std::printf("  map of %zu x %zu points: %zu basemap and graticule lines, %zu fills\n", r.field.grid.nx,
                r.field.grid.ny, map->lines.size(), map->polygons.size());
    // Every frame pixel is taken back through the Robinson projection to the
    // GFS latitude/longitude lattice.
    map->inverse_raster = vr::request::InverseRasterProjection{std::nullopt, std::nullopt, std::nullopt, projection};
    vr::request::apply_projected_map(r, *map);
    return save(r, out);
}

// A named domain's basemap as the HRRR-size field's maps frame it, with the
// field drawn only as isobars so that the land and lake fills show (the
// upper-air look, whose land is tinted).
int lakes(const char* grib, const char* out, const std::string& slug) {
    const auto asset = vorlant_products::named_geometry::find_built_in_named_geometry(slug);
    if (!asset) return fail("no " + slug + " domain");
    const auto b = *asset->geometry.bounds();
    const auto field = extract(grib, vorlant_core::ModelId::Hrrr, kMslp);
    if (!field || !field->native_projection) return fail("no HRRR-size sea-level pressure field");
    std::vector<float> hpa = field->values;
    // Converted in place before the field is made, as this map does not pass through filled_map.
    for (float& v : hpa) v *= 0.01f;
    auto grid = vr::request::LatLonGrid::make(field->grid.nx, field->grid.ny, field->grid.lat, field->grid.lon).value();
    auto f = vr::request::Field2D::make("Sea-level pressure", "hPa", std::move(grid), std::move(hpa)).value();
    auto r = MapRenderRequest::contour_only(std::move(f));
    // Set before native_options below, which derives the frame's aspect from the visual mode.
    r.visual_mode = vr::presentation::ProductVisualMode::UpperAirAnalysis;
    r.width = 900;
    r.height = 700;
    r.title = fmt::format("{} ({}): lakes filled and outlined, state and province lines", asset->label, slug);
    r.subtitle_left = "1:10m basemap: GSHHG lakes; isobars of the HRRR-size grid";
    // The smaller il_chicago domain gets an isobar every 1 hPa, 101 levels in all; great_lakes
    // gets one every 2, which makes 51.
    add_isobars(r, slug == "il_chicago" ? 1 : 2);
    auto o = native_options(r, *field->native_projection);
    o.crop_bounds = pm::GeographicBounds{b[0], b[1], b[2], b[3]};
    o.line_margin = 0.02;
    if (!project(r, o)) return 1;
    const vorlant_products::shared_context::DomainSpec domain{slug, b};
    if (!label(r, places::PlaceLabelDensity::MajorAndAux, domain, field->native_projection)) return 1;
    return save(r, out);
}

}  // namespace

int main(int argc, char** argv) {
    // The program name and three arguments, all required.
    if (argc != 4) {
        return fail("usage: places_gallery conus|metro|alaska|robinson|great_lakes|il_chicago GRIB2 OUT.png");
    }
    const std::string_view what = argv[1];
    std::printf("%s\n", argv[1]);
    if (what == "conus") return conus(argv[2], argv[3]);
    if (what == "metro") return metro(argv[2], argv[3]);
    if (what == "alaska") return alaska(argv[2], argv[3]);
    if (what == "robinson") return robinson(argv[2], argv[3]);
    // Both images come from the same function; the image name doubles as the slug of the domain to
    // look up.
    if (what == "great_lakes" || what == "il_chicago") return lakes(argv[2], argv[3], std::string(what));
    return fail("unknown image");
}
