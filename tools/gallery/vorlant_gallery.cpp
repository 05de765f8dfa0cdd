// The review gallery: maps a reviewer opens to judge the renderer, drawn from
// real fields where there are some (Debian's python-grib-doc GFS example)
// and from made-up fields where a feature needs one (a vortex).
//
//   vorlant-gallery [OUT_DIR]     (default: docs/gallery of the source tree)
//
// Every map goes through the renderer's own entry points.

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "map_kit.hpp"
#include "vorlant_render/contour_fill.hpp"
#include "vorlant_render/panel.hpp"
#include "vorlant_render/pipeline.hpp"
#include "vorlant_render/renderer.hpp"
#include "vorlant_render/rasterize.hpp"
#include "vorlant_render/text.hpp"

namespace fs = std::filesystem;
namespace vr = vorlant_render;
using namespace vorlant_gallery;
using vr::color::Rgba;
using vr::presentation::ProductVisualMode;
using vr::presentation::StaticPlotStyle;
using vr::request::MapRenderRequest;

namespace {

// Renders a set of review maps as PNG files into one directory. The GFS fields are loaded once and
// handed to builders that crop, rescale and project them into render requests. A request is then
// either saved directly, or drawn to an image or panel and composed with others into a titled
// sheet. The output directory and the failure count are shared by the whole file: main sets the
// directory before the first save, and the count decides the exit status at the end.
fs::path g_out;
// Failures are counted instead of ending the run, so one bad map doesn't stop the later ones.
int g_failures = 0;

// Renders and encodes one request into g_out under the given name. An error is printed and
// counted, and the caller carries on without being told.
void save(const MapRenderRequest& r, const std::string& name, StaticPlotStyle style = StaticPlotStyle::CleanAtlas) {
    const auto t = vr::OrdaneRenderer().save_png_profile_with_options_and_style(r, g_out / name,
                                                                                 vr::PngEncodeOptions::Default, style);
    if (!t) {
        fmt::print(stderr, "{}: {}\n", name, t.error().message());
        ++g_failures;
        return;
    }
    fmt::print("  {:<34} {:>4} ms (draw {} ms, encode {} ms)\n", name, t->total_ms, t->render_to_image_ms,
               t->png_encode_ms);
}

// The canvas as the image pass draws it in a given style (the renderer's
// image entry point reads the style from the environment).
vr::RgbaImage draw(const MapRenderRequest& r, StaticPlotStyle style) {
    // The renderer prepares the plan for the explicit style and calls the lambda with it. The
    // lambda passes the row count before the column count and keeps only the image of the returned
    // pair.
    auto canvas = vr::with_render_state_with_style(
        r, style, [](std::span<const double> v, std::size_t ny, std::size_t nx, const vr::render::RenderOpts& plan) {
            return vr::render::render_to_image_profile(v, ny, nx, plan).first;
        });
    if (!canvas) {
        fmt::print(stderr, "{}\n", canvas.error().message());
        ++g_failures;
        // A canvas of the requested size takes the failed panel's place, so the number and size of
        // the panels still match the sheet's layout.
        return vr::RgbaImage(r.width, r.height);
    }
    return std::move(*canvas);
}

// Composes already drawn panels into one sheet and saves it. The layout's rows, columns and panel
// size are set by hand in each caller and have to agree with the number and size of the images
// passed.
void save_sheet(const vr::panel::PanelGridLayout& layout, const std::vector<vr::RgbaImage>& panels,
                const std::string& title, const std::string& name) {
    auto sheet = vr::panel::compose_panel_images(layout, panels);
    if (!sheet) {
        fmt::print(stderr, "{}: {}\n", name, sheet.error().message());
        ++g_failures;
        return;
    }
    // The title is drawn on the composed sheet, which is why the callers reserve a top margin of
    // 40.
    vr::draw_centered_text_line(*sheet, title, 8, Rgba{20, 24, 30, 255}.to_u32(), 4);
    const auto t = vr::save_rgba_png_profile_with_options(*sheet, g_out / name, vr::PngEncodeOptions::Default);
    if (!t) {
        fmt::print(stderr, "{}: {}\n", name, t.error().message());
        ++g_failures;
        return;
    }
    fmt::print("  {:<34} {}x{}\n", name, sheet->width(), sheet->height());
}

// --- Real fields ----------------------------------------------------------------------

struct Fields {
    // Values are kept in the units they were loaded in. Each map converts its own copy, so one set
    // serves every map.
    vorlant_core::SelectedField2D cape, mslp, t2m, u10, v10, z500;
};

// Loads all six fields or none. Each helper call reads the GRIB file again from disk.
std::optional<Fields> load() {
    // This selector is only a label on the result. gfs_surface_cape picks its field with
    // Read::SurfaceBasedCape, so naming pressure here doesn't load pressure.
    auto cape = gfs_surface_cape({CanonicalField::Pressure, VerticalSelector::surface(), {}});
    auto mslp = gfs_field({CanonicalField::PressureReducedToMeanSeaLevel, VerticalSelector::mean_sea_level(), {}});
    auto t2m = gfs_field({CanonicalField::Temperature, VerticalSelector::height_above_ground(2), {}});
    auto u10 = gfs_field({CanonicalField::UWind, VerticalSelector::height_above_ground(10), {}});
    auto v10 = gfs_field({CanonicalField::VWind, VerticalSelector::height_above_ground(10), {}});
    auto z500 = gfs_field({CanonicalField::GeopotentialHeight, VerticalSelector::isobaric_hpa(500), {}});
    if (!cape || !mslp || !t2m || !u10 || !v10 || !z500) return std::nullopt;
    return Fields{*cape, *mslp, *t2m, *u10, *v10, *z500};
}

// The two escapes are the UTF-8 bytes of the degree sign. The space after them also ends the
// second escape, which would otherwise take in a following hex digit.
const char* kModel = "GFS 2.5\xC2\xB0 12Z run";
const char* kValid = "F120";

// `frame` is applied before the projection, which sizes the extent to the
// frame's map area.
MapRenderRequest cape_map(const Fields& f, const MapView& v, std::uint32_t w, std::uint32_t h,
                          std::optional<vr::request::DomainFrame> frame = std::nullopt) {
    // The default padding of 40 degrees keeps data well beyond the map's edge: a view from 38 S to
    // 2 N keeps rows from 78 S to 42 N.
    const auto c = crop(f.cape, v);
    auto r = MapRenderRequest::for_weather_product(render_field(c, "Surface-based CAPE", "J/kg"),
                                                   vr::request::WeatherProduct::Sbcape);
    // project_request computes the target aspect from width and height, so setting them after it
    // would leave the extent fitted to another shape.
    r.width = w;
    r.height = h;
    r.title = "Surface-based CAPE";
    r.subtitle_left = kModel;
    r.subtitle_right = kValid;
    r.domain_frame = frame;
    project_request(r, v);
    return r;
}

MapRenderRequest mslp_map(const Fields& f, const MapView& v, std::uint32_t w, std::uint32_t h) {
    // Cropping comes first so that only the needed box is refined. A factor of 4 turns 2.5 degree
    // spacing into 0.625, and a row of 21 points into 81. The finer grid serves the high and low
    // markers switched on below.
    const auto c = refine(crop(f.mslp, v, 20), 4);
    // The factor turns pascals into hectopascals, so 101325 becomes 1013.25 and matches the
    // contour levels.
    auto r = MapRenderRequest::contour_only(render_field(c, "Mean sea-level pressure", "hPa", 0.01));
    r.width = w;
    r.height = h;
    r.title = "Mean sea-level pressure, highs and lows";
    r.subtitle_left = kModel;
    r.subtitle_right = kValid;
    std::vector<double> levels;
    // Steps of 4 from 940 to 1060 give 31 levels, both ends included.
    for (double p = 940; p <= 1060; p += 4) levels.push_back(p);
    vr::request::ContourStyle style;
    style.color = {20, 40, 90, 255};
    style.width = 1;
    style.labels = true;
    style.show_extrema = true;
    style.major_every = 1;
    (void)r.add_contour_field(r.field, levels, style);
    project_request(r, v);
    return r;
}

MapRenderRequest barbs_map(const Fields& f, const MapView& v, std::uint32_t w, std::uint32_t h) {
    const auto t = crop(f.t2m, v);
    std::vector<double> levels;
    // Gives 18 levels. The steps are whole numbers, exact in a double, so the last level, 45, is
    // reached.
    for (double c = -40; c <= 45; c += 5) levels.push_back(c);
    // The scale is applied before the offset: 300 K becomes 300 * 1 - 273.15 = 26.85 degC.
    auto r = MapRenderRequest::for_palette_fill(render_field(t, "2 m temperature", "degC", 1.0, -273.15),
                                                vr::weather::WeatherPalette::Temperature, levels,
                                                vr::request::ExtendMode::Both);
    r.width = w;
    r.height = h;
    r.title = "10 m wind barbs (kt) over 2 m temperature";
    r.subtitle_left = kModel;
    r.subtitle_right = kValid;
    r.tick_step = 10;
    // Both components are cropped with the same view and padding as the temperature, so the barbs
    // cover the shaded box. The factor turns m/s into knots: 10 m/s becomes about 19.4 kt.
    const auto u = render_field(crop(f.u10, v), "u", "kt", 1.943844);
    const auto vv = render_field(crop(f.v10, v), "v", "kt", 1.943844);
    (void)r.add_wind_barbs(u, vv, vr::request::WindBarbStyle{1, 1, 24, {20, 20, 28, 255}, 1});
    project_request(r, v);
    return r;
}

// --- Made-up fields -----------------------------------------------------------------

MapRenderRequest vortex_map() {
    // At 0.4 degrees a step, the grid runs from 25 to 52.6 N and from 110 to 74.4 W. Rows go from
    // south to north, so a growing j means north in the wind formulas.
    const std::size_t nx = 90, ny = 70;
    std::vector<float> lat, lon, speed, u, v;
    for (std::size_t j = 0; j < ny; ++j) {
        for (std::size_t i = 0; i < nx; ++i) {
            lat.push_back(25.0f + 0.4f * static_cast<float>(j));
            lon.push_back(-110.0f + 0.4f * static_cast<float>(i));
            // A cyclonic vortex with inflow, strongest on a ring.
            const double dx = (double(i) - 0.55 * nx) / 12.0, dy = (double(j) - 0.45 * ny) / 12.0;
            // Distances are in units of 12 grid steps from the centre at i = 49.5, j = 31.5.
            const double r2 = dx * dx + dy * dy;
            // r * exp(-r * r / 2) peaks at r = 1, so the strongest swirl, about 24.3 kt, lies on a
            // ring 12 grid steps from the centre.
            const double swirl = 40.0 * std::sqrt(r2) * std::exp(-0.5 * r2);
            // The floor keeps the divisions below defined if a grid point falls on the centre.
            // With the present sizes the centre lies between points.
            const double r = std::max(std::sqrt(r2), 1e-6);
            // Adds three parts: the anticlockwise swirl, a constant 6 kt towards the centre and a
            // uniform 8 kt eastward flow. Due east of the centre at r = 1, u is 0 - 6 + 8 = 2 and
            // v is about 24.3.
            const double uu = swirl * (-dy / r) - 6.0 * dx / r + 8.0;
            const double vv = swirl * (dx / r) - 6.0 * dy / r;
            u.push_back(static_cast<float>(uu));
            v.push_back(static_cast<float>(vv));
            speed.push_back(static_cast<float>(std::hypot(uu, vv)));
        }
    }
    auto grid = vr::request::LatLonGrid::make(nx, ny, lat, lon).value();
    auto field = vr::request::Field2D::make("Wind speed", "kt", grid, speed).value();
    std::vector<double> levels;
    for (double s = 0; s <= 60; s += 5) levels.push_back(s);
    // Only the top end is extended, as a speed can't fall below the first level, 0.
    auto r = MapRenderRequest::for_palette_fill(std::move(field), vr::weather::WeatherPalette::Winds, levels,
                                                vr::request::ExtendMode::Max);
    r.width = 760;
    r.height = 580;
    r.title = "Streamlines through a vortex (made-up wind), speed shaded";
    r.tick_step = 10;
    // The streamlines take the raw component arrays, which share the row order and size of the
    // shaded field's grid.
    r.wind_streamlines.push_back({u, v, 9, 9, 160, 0.35, 1.0, {24, 28, 36, 255}, 1});
    return r;
}

// --- The gallery ------------------------------------------------------------------------

// The example run is of January: its convection (CAPE) is in southern Africa.
MapView africa() {
    MapView v;
    // The projection's central meridian, 35, is the middle of 8 and 62, and the reference
    // latitude, -18, the middle of -38 and 2. Move them together with the box.
    v.west = 8, v.east = 62, v.south = -38, v.north = 2;
    v.projection = vr::projection::ProjectionSpec::LambertConformal{-10, -30, 35};
    v.reference_latitude = -18;
    return v;
}

void contact_sheet(const Fields& f) {
    const MapView v = africa();
    const std::pair<StaticPlotStyle, const char*> styles[] = {
        {StaticPlotStyle::Default, "default"}, {StaticPlotStyle::CleanAtlas, "clean atlas"},
        {StaticPlotStyle::Operational, "operational"}};
    const ProductVisualMode modes[] = {ProductVisualMode::FilledMeteorology, ProductVisualMode::UpperAirAnalysis,
                                       ProductVisualMode::SevereDiagnostic, ProductVisualMode::PanelMember};
    std::vector<vr::RgbaImage> panels;
    // Styles run in the outer loop and modes in the inner one, so the 12 panels are listed row by
    // row for the 3 by 4 layout and its title.
    for (const auto& [style, style_name] : styles) {
        for (const auto mode : modes) {
            auto r = cape_map(f, v, 380, 290);
            r.visual_mode = mode;
            r.title = fmt::format("{} / {}", style_name, vr::presentation::mode_name(mode));
            r.subtitle_left.reset();
            r.subtitle_right.reset();
            // Adds contour lines of the shaded field itself at 500, 1000 and 2000 J/kg, so each
            // panel shows lines as well as fill.
            vr::request::ContourStyle cs;
            cs.color = {0, 0, 0, 255};
            cs.width = 1;
            (void)r.add_contour_field(r.field, {500, 1000, 2000}, cs);
            panels.push_back(draw(r, style));
        }
    }
    vr::panel::PanelGridLayout layout;
    layout.margin_top = 40;
    layout.rows = 3;
    layout.columns = 4;
    layout.panel_width = 380;
    layout.panel_height = 290;
    layout.gap_x = 6;
    layout.gap_y = 6;
    layout.background = {255, 255, 255, 255};
    save_sheet(layout, panels, "Styles (rows: default, clean atlas, operational) by visual modes (columns)",
               "map_styles_by_modes.png");
}

void supersampling(const Fields& f) {
    MapView v;
    v.west = -104, v.east = -86, v.south = 30, v.north = 42;  // a close-up: edges show the difference
    std::vector<vr::RgbaImage> panels;
    // The three requests differ only in factor, sharpening and title, so differences between the
    // panels come from the supersampling settings.
    for (const auto& [factor, sharpen] : {std::pair{1u, false}, std::pair{2u, false}, std::pair{2u, true}}) {
        auto r = mslp_map(f, v, 440, 340);
        r.title = factor == 1 ? "supersample 1" : sharpen ? "supersample 2, sharpened" : "supersample 2";
        r.supersample = factor;
        r.supersample_sharpen = sharpen;
        panels.push_back(draw(r, StaticPlotStyle::CleanAtlas));
    }
    vr::panel::PanelGridLayout layout;
    layout.margin_top = 40;
    layout.rows = 1;
    layout.columns = 3;
    layout.panel_width = 440;
    layout.panel_height = 340;
    layout.gap_x = 6;
    layout.background = {255, 255, 255, 255};
    save_sheet(layout, panels, "Supersampling: 1, 2, and 2 with sharpening", "map_supersample_2.png");
}

void domain_frame(const Fields& f) {
    // The frame is passed into cape_map instead of being set on the result, because the projection
    // made in there already takes account of it.
    auto r = cape_map(f, africa(), 900, 700,
                      vr::request::DomainFrame{.inset_px = 60, .color = {0, 0, 0, 255}, .width = 2, .clip = true,
                                               .colorbar_follows = true, .chrome_follows = true});
    r.title = "Domain frame: clipped, centred, bar and titles following it";
    // One request serves both files; save takes it by const reference, so the second style starts
    // from the same state.
    save(r, "map_domain_frame_clean_atlas.png", StaticPlotStyle::CleanAtlas);
    save(r, "map_domain_frame_operational.png", StaticPlotStyle::Operational);
}

void polygons_beside_raster(const Fields& f) {
    const MapView v = africa();
    auto raster = cape_map(f, v, 560, 440);
    raster.title = "Raster fill (inverse raster)";
    raster.subtitle_left.reset();
    raster.subtitle_right.reset();
    // The copy is taken after projection, so both panels share extent, basemap and scale, and
    // later changes to poly leave the raster panel alone.
    auto poly = raster;
    poly.title = "Filled-contour polygons";
    const auto scale = poly.scale;
    // The bands are computed from poly.field, so this has to come before its values are
    // overwritten with NaN below.
    auto geometry = vr::contour_fill::build_projected_contour_geometry_profile(poly.field, *poly.projected_domain, scale,
                                                                             {}, {0, 0, 0, 255}, 1);
    if (!geometry) {
        fmt::print(stderr, "contour polygons: {}\n", geometry.error().message());
        ++g_failures;
        return;
    }
    // All rings of one band go into a single fill with that band's colour and kind, rather than
    // one fill per ring.
    for (const auto& p : geometry->first.fills) {
        vr::request::ProjectedPolygonFill fill;
        fill.color = Rgba::from_u32(p.color);
        fill.kind = p.kind;
        for (const auto& ring : p.rings) fill.rings.push_back(ring);
        poly.projected_polygons.push_back(std::move(fill));
    }
    // The polygons carry the field; the raster fill is left empty and the
    // bar shows the bands' colours.
    for (float& value : poly.field.values) value = NAN;
    poly.fill_colormap = geometry->first.colormap;
    vr::panel::PanelGridLayout layout;
    layout.margin_top = 40;
    layout.rows = 1;
    layout.columns = 2;
    layout.panel_width = 560;
    layout.panel_height = 440;
    layout.gap_x = 6;
    layout.background = {255, 255, 255, 255};
    save_sheet(layout, {draw(raster, StaticPlotStyle::CleanAtlas), draw(poly, StaticPlotStyle::CleanAtlas)},
               fmt::format("GFS CAPE: raster fill beside {} contour-band polygons", geometry->first.fills.size()),
               "map_contour_polygons_vs_raster.png");
}

void panel_grid(const Fields& f) {
    const MapView v;
    // The order of this list is the order of the panels. CAPE uses the African view and the others
    // the default one; the height map is added as the fourth.
    std::vector<MapRenderRequest> maps = {cape_map(f, africa(), 480, 370), mslp_map(f, v, 480, 370),
                                          barbs_map(f, v, 480, 370)};
    {
        const auto z = crop(f.z500, v);
        std::vector<double> levels;
        // Steps of 6 from 500 don't land on 600: the 17 levels end at 596.
        for (double d = 500; d <= 600; d += 6) levels.push_back(d);
        // A tenth of the height in metres gives decametres, so 5520 m becomes 552 and falls within
        // the levels.
        auto r = MapRenderRequest::for_palette_fill(render_field(z, "500 hPa height", "dam", 0.1),
                                                    vr::weather::WeatherPalette::GeopotAnomaly, levels,
                                                    vr::request::ExtendMode::Both);
        r.width = 480;
        r.height = 370;
        r.title = "500 hPa height";
        r.tick_step = 12;
        project_request(r, v);
        maps.push_back(std::move(r));
    }
    for (auto& m : maps) m.visual_mode = ProductVisualMode::PanelMember;
    vr::panel::PanelGridLayout layout;
    layout.margin_top = 40;
    layout.rows = 2;
    layout.columns = 2;
    layout.panel_width = 480;
    layout.panel_height = 370;
    layout.gap_x = 4;
    layout.gap_y = 4;
    layout.background = {255, 255, 255, 255};
    // This takes the requests themselves and renders them, unlike save_sheet, which composes
    // images that are already drawn.
    auto grid = vr::panel::render_panel_grid(layout, maps);
    if (!grid) {
        fmt::print(stderr, "panel grid: {}\n", grid.error().message());
        ++g_failures;
        return;
    }
    vr::draw_centered_text_line(*grid, "A panel grid of four GFS maps", 8, Rgba{20, 24, 30, 255}.to_u32(), 4);
    (void)vr::save_rgba_png_profile_with_options(*grid, g_out / "map_panel_grid.png", vr::PngEncodeOptions::Default);
    fmt::print("  {:<34} {}x{}\n", "map_panel_grid.png", grid->width(), grid->height());
}

// The value of a global latitude/longitude field (rows north to south, columns
// west to east from its first longitude) at a point, bilinearly.
double sample_global(const vorlant_core::SelectedField2D& f, double lat, double lon) {
    const auto& g = f.grid;
    // The spacing is taken from the first two rows and columns, so the grid has to be regular. For
    // rows from north to south dlat is negative: with a first row at 90 and steps of -2.5,
    // latitude 40 gives row 20.
    const double lat0 = g.lat[0], dlat = g.lat[g.nx] - g.lat[0];
    const double lon0 = g.lon[0], dlon = g.lon[1] - g.lon[0];
    // Latitudes beyond the first or last row take that row's values.
    const double fy = std::clamp((lat - lat0) / dlat, 0.0, double(g.ny - 1));
    // Longitudes wrap by whole turns, so -97.5 and 262.5 find the same column. With 144 columns
    // from 0 in steps of 2.5, -97.5 gives -39, and adding 144 gives 105.
    double fx = std::fmod((lon - lon0) / dlon, double(g.nx));
    if (fx < 0) fx += double(g.nx);
    // The row is capped at the last but one so that j0 + 1 exists. On the last row ty is then 1
    // and the lower row gets the full weight.
    const auto i0 = static_cast<std::size_t>(fx), j0 = std::min(static_cast<std::size_t>(fy), g.ny - 2);
    // Past the last column the neighbour is column 0, which closes the gap across the seam of a
    // global grid.
    const std::size_t i1 = (i0 + 1) % g.nx;
    const double tx = fx - double(i0), ty = fy - double(j0);
    const auto v = [&](std::size_t i, std::size_t j) { return double(f.values[j * g.nx + i]); };
    return (1 - ty) * ((1 - tx) * v(i0, j0) + tx * v(i1, j0)) + ty * ((1 - tx) * v(i0, j0 + 1) + tx * v(i1, j0 + 1));
}

// The HRRR grid (1799 x 1059 points, 3 km, Lambert conformal 38.5/38.5, LoV
// 262.5, first point 21.138 N 237.28 E) with the GFS fields interpolated onto
// it: the size of map the products draw most, by projected triangles.
void hrrr_size_map(const Fields& f) {
    constexpr std::size_t nx = 1799, ny = 1059;
    const auto lcc = vr::projection::ProjectionProjector(vr::projection::LambertConformal::make(38.5, 38.5, -97.5, 38.5));
    // The longitude is given in the -180 to 180 form, -122.72, like the projector's central
    // meridian of -97.5. The projected point is the origin of the whole grid.
    const auto [x0, y0] = lcc.project(21.138, 237.28 - 360.0);
    std::vector<float> lat(nx * ny), lon(nx * ny), t2m(nx * ny), mslp(nx * ny);
    vr::request::ProjectedDomain d;
    d.x.resize(nx * ny);
    d.y.resize(nx * ny);
    for (std::size_t j = 0; j < ny; ++j) {
        for (std::size_t i = 0; i < nx; ++i) {
            const std::size_t k = j * nx + i;
            // Points are spaced evenly in projected metres, and latitude and longitude are then
            // found by the inverse projection. Spacing them evenly in degrees would not give this
            // grid.
            d.x[k] = x0 + 3000.0 * double(i);
            d.y[k] = y0 + 3000.0 * double(j);
            const auto ll = vr::rasterize::inverse_project(lcc, d.x[k], d.y[k]);
            const double la = ll ? ll->first : NAN, lo = ll ? ll->second : NAN;
            lat[k] = static_cast<float>(la);
            lon[k] = static_cast<float>(lo);
            // Kelvin and pascals are converted here, since these fields are built directly and
            // don't pass through render_field.
            t2m[k] = static_cast<float>(sample_global(f.t2m, la, lo) - 273.15);
            mslp[k] = static_cast<float>(sample_global(f.mslp, la, lo) / 100.0);
        }
    }
    // The extent runs from first to last point, so it spans one step fewer than the point count:
    // 1798 * 3000 m = 5394 km across and 3174 km up.
    d.extent = {x0, x0 + 3000.0 * (nx - 1), y0, y0 + 3000.0 * (ny - 1)};
    auto grid = vr::request::LatLonGrid::make(nx, ny, lat, lon).value();
    auto field = vr::request::Field2D::make("2 m temperature", "C", grid, t2m).value();
    const auto pressure = vr::request::Field2D::make("MSLP", "hPa", grid, mslp).value();
    std::vector<double> levels;
    // Counting with an integer gives exactly 41 levels from -40 to 40. The subtitle states this
    // number and the 11 isobars as fixed text, so change them together.
    for (int k = 0; k <= 40; ++k) levels.push_back(-40.0 + 2.0 * k);
    auto r = MapRenderRequest::for_palette_fill(std::move(field), vr::weather::WeatherPalette::Temperature, levels,
                                                vr::request::ExtendMode::Both);
    std::vector<double> isobars;
    for (int k = 0; k <= 10; ++k) isobars.push_back(980.0 + 6.0 * k);
    vr::request::ContourStyle style;
    style.color = {0, 0, 0, 255};
    style.labels = true;
    (void)r.add_contour_field(pressure, isobars, style);
    // The domain is set directly, without project_request, because the projected coordinates are
    // already known. They have to keep the field's row order. d is moved from here and must not be
    // used afterwards.
    r.projected_domain = std::move(d);
    r.title = "HRRR-size grid (1799 x 1059, 3 km): 2 m temperature, sea-level pressure";
    r.subtitle_left = "GFS fields interpolated onto the HRRR grid; 41 fill levels, 11 isobars";
    r.tick_step = 10;
    save(r, "map_hrrr_size_grid.png", StaticPlotStyle::Default);
}

}  // namespace

int main(int argc, char** argv) {
    g_out = argc > 1 ? fs::path(argv[1]) : vr::features::build_source_root() / "docs" / "gallery";
    std::error_code ec;
    fs::create_directories(g_out, ec);
    fmt::print("vorlant gallery into {}\n", g_out.string());

    // The vortex needs no input file, so it is drawn before the load and is attempted even when
    // the GFS example is missing.
    save(vortex_map(), "map_streamline_vortex.png");
    const auto fields = load();
    if (!fields) {
        fmt::print(stderr, "{} could not be read: install python-grib-doc for the maps of real fields\n", kGfsPath);
        return 1;
    }
    const MapView north_america;
    // A wider view for the pressure map, with its own parallels; the central meridian, -110, is
    // the middle of -170 and -50.
    MapView pacific;
    pacific.west = -170, pacific.east = -50, pacific.south = 15, pacific.north = 65;
    pacific.projection = vr::projection::ProjectionSpec::LambertConformal{30, 60, -110};
    pacific.reference_latitude = 45;
    save(cape_map(*fields, africa(), 1100, 850), "map_cape_preset.png");
    save(mslp_map(*fields, pacific, 1100, 850), "map_mslp_contours_highs_lows.png");
    save(barbs_map(*fields, north_america, 1100, 850), "map_barbs_over_temperature.png", StaticPlotStyle::Default);
    contact_sheet(*fields);
    supersampling(*fields);
    domain_frame(*fields);
    polygons_beside_raster(*fields);
    panel_grid(*fields);
    hrrr_size_map(*fields);
    // Any counted failure makes the status 1, even though the other maps may have been written.
    return g_failures == 0 ? 0 : 1;
}
