// Review images of the presentation pieces of the map products, written to
// the gallery folder given (docs/gallery/ in the repository):
//
//   plans_gallery scales DIR   operational_scales.png: one strip per
//                              render-style kind and per temperature and
//                              dewpoint variant, values left to right from
//                              the first to the last level, with the under
//                              and over colours at the ends and masked values
//                              hatched
//   plans_gallery maps DIR     product_map_gfs_conus.png and
//                              product_map_gfs_global.png: the GFS grid of
//                              python-grib-doc framed for CONUS (regional
//                              Lambert) and for the globe (Robinson) by the
//                              product map builder, the field drawn by inverse
//                              raster, with the place labels of the domain

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <fstream>
#include <iterator>

#include "vorlant_io/field_loader.hpp"
#include "vorlant_products/places/place_labels.hpp"
#include "vorlant_products/plans/plot_design.hpp"
#include "vorlant_products/plans/presentation.hpp"
#include "vorlant_products/plans/shared_context.hpp"
#include "vorlant_render/colormap.hpp"
#include "vorlant_render/image.hpp"
#include "vorlant_render/renderer.hpp"
#include "vorlant_render/text.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorlant_products;
using vorlant_core::CanonicalField;
using vorlant_core::FieldSelector;
using vorlant_core::VerticalSelector;
using vorlant_models::RecipeStyle;
using vorlant_render::RgbaImage;
using vorlant_render::color::Rgba;
using V = VerticalSelector;

// Renders PNG images for people to look at; the pixels are not compared with anything. main picks
// one of two modes. For scales, strips() collects labelled colour scales and scales() paints them
// as rows of a single image. For maps, product_map runs once per domain: it loads one GRIB field,
// builds the projected map, fills in a render request and saves it. Both modes return 0 on success
// and 1 after printing an error, and main hands that on as the exit code.
struct Strip {
    std::string label;
    vorlant_render::request::DiscreteColorScale scale;
};

// Takes the first match in the order of the recipe table, so a strip shows one recipe even if
// several share the style. Returns nullptr when none has it, and the loop in strips() then skips
// that kind.
const vorlant_models::PlotRecipe* first_recipe_of(RecipeStyle style) {
    for (const auto& r : vorlant_models::plot_recipes()) {
        if (r.style == style) return &r;
    }
    return nullptr;
}

std::vector<Strip> strips() {
    std::vector<Strip> out;
    for (int kind = 2; kind <= 20; ++kind) {
        const auto style = static_cast<RecipeStyle>(kind);
        const auto* recipe = first_recipe_of(style);
        if (!recipe) continue;
        const FieldSelector sel =
            recipe->filled && recipe->filled->selector ? *recipe->filled->selector : FieldSelector{};
        // The number is the value of the style, right-aligned to two places; the labels for 4 and
        // 5 typed by hand below start with a space to line up with it.
        out.push_back({fmt::format("{:>2} {} ({})", kind, vorlant_models::style_name(style), recipe->slug),
                       plot_design::operational_fill_scale_for_recipe(*recipe, sel)});
    }
    const auto* temperature = first_recipe_of(RecipeStyle::Temperature);
    const std::pair<const char*, V> temperatures[] = {
        {"2 m", V::height_above_ground(2)},    {"80 m", V::height_above_ground(80)},
        {"250 hPa", V::isobaric_hpa(250)},     {"500 hPa", V::isobaric_hpa(500)},
        {"700 hPa", V::isobaric_hpa(700)},     {"850 hPa", V::isobaric_hpa(850)},
        {"925 hPa", V::isobaric_hpa(925)},
    };
    for (const auto& [name, v] : temperatures) {
        out.push_back({fmt::format(" 4 temperature, {}", name),
                       plot_design::operational_fill_scale_for_recipe(
                           *temperature, FieldSelector{CanonicalField::Temperature, v, {}})});
    }
    out.push_back({" 5 dewpoint, 2 m (F)", plot_design::dewpoint_scale_for_selector(V::height_above_ground(2))});
    out.push_back({" 5 dewpoint, 850 hPa (C)", plot_design::dewpoint_scale_for_selector(V::isobaric_hpa(850))});
    out.push_back({"mslp_10m_winds (slug rule)",
                   plot_design::operational_fill_scale_for_recipe(
                       *vorlant_models::plot_recipe("mslp_10m_winds"),
                       FieldSelector{CanonicalField::PressureReducedToMeanSeaLevel, V::mean_sea_level(), {}})});
    // The recipe is a temperature one while the field is smoke, so this strip shows which of the
    // two decides the scale.
    out.push_back({"smoke mass density (field rule)",
                   plot_design::operational_fill_scale_for_recipe(
                       *temperature, FieldSelector{CanonicalField::SmokeMassDensity, V::height_above_ground(8), {}})});
    return out;
}

// Covers x0 to x0 + w - 1 and draws nothing if w or h is zero or less. Coordinates are not clipped
// here, and a negative one would turn into a huge unsigned value, so the caller must keep the
// rectangle inside the image.
void fill_rect(RgbaImage& img, int x0, int y0, int w, int h, Rgba c) {
    for (int y = y0; y < y0 + h; ++y) {
        for (int x = x0; x < x0 + w; ++x) img.set_pixel(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), c);
    }
}

int scales(const fs::path& dir) {
    const auto list = strips();
    constexpr int kLabel = 430, kBar = 900, kEnd = 24, kRow = 30, kBarHeight = 20, kTop = 46;
    // From left to right: label, under box, bar, over box and range text, in all 430 + 24 + 900 +
    // 24 + 140 = 1518 pixels. The height grows with the list: ten strips need 46 + 300 + 10 = 356.
    const int width = kLabel + kEnd + kBar + kEnd + 140;
    const int height = kTop + kRow * static_cast<int>(list.size()) + 10;
    RgbaImage img(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), Rgba{255, 255, 255, 255});
    const Rgba ink{20, 24, 30, 255};
    vorlant_render::text::draw_text_inner(img, "Operational fill scales: first level to last, under/over at the ends, "
                                          "masked values hatched",
                                          10, 12, ink.to_u32(), 2, true, 1.0f);
    int y = kTop;
    for (const Strip& s : list) {
        const auto& sc = s.scale;
        const auto map = vorlant_render::colormap::LeveledColormap::from_palette_with_options(
            sc.colors, sc.levels, sc.extend, sc.mask_below, {});
        vorlant_render::text::draw_text_inner(img, s.label, 10, y + 3, ink.to_u32(), 1, false, 1.0f);
        const int x0 = kLabel + kEnd;
        // The levels must not be empty, since front() and back() read the ends of the bar from
        // them. Values run linearly in between, so unevenly spaced levels give bands of uneven
        // width.
        const double lo = sc.levels.front(), hi = sc.levels.back();
        for (int i = 0; i < kBar; ++i) {
            // The value at the pixel's centre, just below the last level at the end.
            const double v = lo + (hi - lo) * (i + 0.5) / kBar;
            // With levels from 0 to 90, the first pixel stands for 0.05 and the last for 89.95.
            // The bar thus stays out of the under and over ranges, which get the boxes at its
            // ends.
            const auto c = map.color_for_value(v);
            for (int j = 0; j < kBarHeight; ++j) {
                // Light and darker diagonal stripes, four pixels wide: i + j from 0 to 3 is light,
                // 4 to 7 darker. They show where the colour map has no colour for the value.
                const Rgba hatch = ((i + j) / 4) % 2 ? Rgba{200, 200, 200, 255} : Rgba{245, 245, 245, 255};
                img.set_pixel(static_cast<std::uint32_t>(x0 + i), static_cast<std::uint32_t>(y + j), c ? *c : hatch);
            }
        }
        // A scale without an under or over colour leaves its box white. Each box is 22 pixels
        // wide, which leaves a gap of two pixels to the bar.
        if (map.under_color) fill_rect(img, kLabel, y, kEnd - 2, kBarHeight, *map.under_color);
        if (map.over_color) fill_rect(img, x0 + kBar + 2, y, kEnd - 2, kBarHeight, *map.over_color);
        const std::string range =
            fmt::format("{}..{}  n={}{}", vorlant_render::text::format_tick(lo), vorlant_render::text::format_tick(hi),
                        sc.levels.size(), sc.mask_below ? fmt::format("  <{} off", *sc.mask_below) : "");
        vorlant_render::text::draw_text_inner(img, range, x0 + kBar + kEnd + 6, y + 3, ink.to_u32(), 1, false, 1.0f);
        y += kRow;
    }
    const fs::path out = dir / "operational_scales.png";
    const auto saved = vorlant_render::save_rgba_png_profile_with_options(img, out, vorlant_render::PngEncodeOptions::Default);
    if (!saved) {
        std::fprintf(stderr, "%s\n", saved.error().message().c_str());
        return 1;
    }
    std::printf("%s (%zu strips)\n", out.c_str(), list.size());
    return 0;
}

// The GFS 2 m temperature of python-grib-doc (2.5 degrees, 144 x 73) as a
// product map for a domain: the operational temperature scale in °F, the
// product map of the grid for the domain and frame aspect, the place labels
// projected as that map is, titles from the shared context.
int product_map(const fs::path& out, const vorlant_products::shared_context::DomainSpec& domain, std::uint32_t width,
                std::uint32_t height) {
    const char* grib = "/usr/share/doc/python-grib-doc/examples/gfs.t12z.pgrbf120.2p5deg.grib2";
    std::ifstream in(grib, std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const FieldSelector t2m{CanonicalField::Temperature, V::height_above_ground(2), {}};
    const std::vector<vorlant_io::FieldWant> wants{vorlant_io::FieldWant::of(t2m)};
    auto loaded = vorlant_io::load_fields_from_bytes<float>(vorlant_core::ModelId::Gfs, bytes, std::nullopt, wants,
                                                            vorlant_io::ReadAt{});
    // A load can succeed and still find no matching field, so both cases are checked before
    // fields[0] is used.
    if (!loaded || loaded->fields.empty()) {
        std::fprintf(stderr, "no 2 m temperature in %s\n", grib);
        return 1;
    }
    const vorlant_core::SelectedField2D f = *vorlant_io::selected_field(std::move(loaded->fields[0]));
    namespace vr = vorlant_render;
    const vr::projected_map::GeographicBounds bounds{domain.west(), domain.east(), domain.south(), domain.north()};
    const double aspect = vr::render::map_frame_aspect_ratio_for_mode_with_domain_frame_and_chrome_scale(
        vr::presentation::ProductVisualMode::FilledMeteorology, width, height, true, true, false,
        vr::request::ChromeScale::Auto{1200, 900, 1.0f, 3.0f});
    // Both calls get the same grid, projection, bounds and aspect. The plan supplies the options
    // used to place the labels and the map supplies the projection that is drawn, so different
    // arguments could move the labels off the field.
    const auto plan = direct::product_map_plan(f.grid.lat, f.grid.lon, f.native_projection, bounds, aspect);
    auto map = direct::build_projected_map_with_projection(f.grid.lat, f.grid.lon, f.native_projection, bounds, aspect);
    if (!map) {
        std::fprintf(stderr, "%s\n", map.error().message().c_str());
        return 1;
    }
    std::vector<float> fahrenheit(f.values.size());
    // Converts kelvin to degrees Fahrenheit, the unit given to the field below: 300 K becomes
    // 26.85 * 1.8 + 32 = 80.33. A NaN stays NaN.
    for (std::size_t i = 0; i < f.values.size(); ++i) fahrenheit[i] = (f.values[i] - 273.15f) * 9.0f / 5.0f + 32.0f;
    auto grid = vr::request::LatLonGrid::make(f.grid.nx, f.grid.ny, f.grid.lat, f.grid.lon).value();
    auto field = vr::request::Field2D::make("temperature_2m", "F", std::move(grid), std::move(fahrenheit)).value();
    const auto scale =
        plot_design::operational_fill_scale_for_recipe(*vorlant_models::plot_recipe("2m_temperature"), t2m);
    auto request = vr::request::MapRenderRequest::for_palette_fill(std::move(field), vr::weather::WeatherPalette::Temperature,
                                                                   scale.levels, scale.extend);
    // The palette constructor gets only the levels and the extend setting; assigning the whole
    // scale afterwards brings in its own colours and mask as well.
    request.scale = scale;
    request.width = width;
    request.height = height;
    request.tick_step = 10;
    request.title = shared_context::static_title_with_suffix("GFS 2 M TEMPERATURE");
    // Date, cycle hour and lead time are typed in here, not read from the GRIB file, so they have
    // to be changed together with the path above.
    request.subtitle_left = shared_context::model_time_subtitle_with_lead_label(vorlant_core::ModelId::Gfs, "20110110",
                                                                                12, 120, "F120");
    request.subtitle_right = fmt::format("{} | inverse raster {}", domain.slug, map->inverse_raster ? "on" : "off");
    vr::request::apply_projected_map(request, *map);
    places::PlaceLabelOverlay overlay;
    overlay.density = places::PlaceLabelDensity::Major;
    const auto labelled = apply_place_label_overlay_with_density_styling(request, overlay, domain, f.grid.lat,
                                                                         f.grid.lon, plan.options);
    // A label failure is only reported: the map is still saved and the function can still return
    // 0.
    if (!labelled) std::fprintf(stderr, "labels: %s\n", labelled.error().message().c_str());
    const auto saved = vr::OrdaneRenderer{}.save_png_profile_with_options_and_style(
        request, out, vr::PngEncodeOptions::Default, vr::presentation::StaticPlotStyle::from_env());
    if (!saved) {
        std::fprintf(stderr, "%s\n", saved.error().message().c_str());
        return 1;
    }
    std::printf("%s (%zu labels)\n", out.c_str(), request.place_labels.size());
    return 0;
}

int maps(const fs::path& dir) {
    int failed = product_map(dir / "product_map_gfs_conus.png", {"conus", {-127.0, -66.0, 23.0, 51.5}}, 800, 620);
    // Uses |= rather than ||, so the global map is drawn even if the first one failed; the result
    // is 1 if either failed.
    failed |= product_map(dir / "product_map_gfs_global.png", {"global", {-180.0, 180.0, -90.0, 90.0}}, 800, 470);
    return failed;
}

}  // namespace

// The program name counts as the first argument, hence 3. Exit code 2 means wrong usage, either a
// wrong number of arguments or an unknown command.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: plans_gallery scales|maps DIR\n");
        return 2;
    }
    const std::string command = argv[1];
    if (command == "scales") return scales(argv[2]);
    if (command == "maps") return maps(argv[2]);
    std::fprintf(stderr, "unknown command %s\n", command.c_str());
    return 2;
}
