// A review map drawn from a local AIFS archive lead file: 2 m temperature
// and 10 m wind over CONUS, the fields read by the data-acquisition layer's
// extraction for model aifs (which hands NetCDF files to the archive
// reader) from the archive file that the earth2-archive source names.
//
//   archive-review-map ARCHIVE_ROOT OUTPUT.png
// (the root holds aifs/20240301T00Z/lead006.nc, as the archive fixtures
// write it under tree/nc4 or tree/classic).

#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "map_kit.hpp"
#include "vorlant_io/earth2_archive/archive.hpp"
#include "vorlant_render/renderer.hpp"

namespace vr = vorlant_render;
using namespace vorlant_gallery;

// Draws one lead file of a local archive as a PNG map of temperature shading under wind barbs. The
// root from the command line is wrapped in an environment map, so the archive's own lookup turns
// the request into a file path. The selectors become wants, one load call fetches them for hour 6,
// and the fields are then cropped, rescaled and projected before the renderer saves the picture.
// Wrong usage exits with 2, and a failed lookup, load or save with 1.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: archive-review-map ARCHIVE_ROOT OUTPUT.png\n");
        return 2;
    }
    vorlant_base::MapEnvironment env{{"VORLANT_EARTH2_ARCHIVE", argv[1]}};
    vorlant_io::FetchRequest request{{vorlant_core::ModelId::Aifs, {"20240301", 0}, 6, "sfc"}, {}, std::nullopt,
                                     vorlant_core::SourceId::Earth2Archive};
    auto path = vorlant_io::earth2_archive::archive_path_for_fetch(request, env);
    if (!path) {
        std::fprintf(stderr, "%s\n", path.error().message().c_str());
        return 1;
    }
    const std::string file = path->string();
    // The order is relied on below: f[0] is shaded as temperature, and f[1] and f[2] become the u
    // and v of the barbs.
    const std::vector<FieldSelector> selectors = {
        {CanonicalField::Temperature, VerticalSelector::height_above_ground(2), {}},
        {CanonicalField::UWind, VerticalSelector::height_above_ground(10), {}},
        {CanonicalField::VWind, VerticalSelector::height_above_ground(10), {}},
    };
    std::vector<vorlant_io::FieldWant> wants;
    for (const FieldSelector& s : selectors) wants.push_back(vorlant_io::FieldWant::of(s));
    // The byte argument stays empty and the path is passed instead, the reverse of gfs_field,
    // which passes bytes and no path.
    auto loaded = vorlant_io::load_fields_from_bytes<float>(vorlant_core::ModelId::Aifs, {}, file, wants,
                                                            vorlant_io::ReadAt::hour(6));
    // The count check protects the fixed indices 0 to 2 used below. An error has its own message,
    // so "fields missing" means that the load succeeded with another count.
    if (!loaded || loaded->fields.size() != 3) {
        std::fprintf(stderr, "%s\n", loaded ? "fields missing" : loaded.error().message().c_str());
        return 1;
    }
    std::vector<vorlant_core::SelectedField2D> f;
    for (vorlant_io::LoadedField& field : loaded->fields) f.push_back(*vorlant_io::selected_field(std::move(field)));
    const MapView v;
    std::vector<double> levels;
    for (double c = -40; c <= 45; c += 5) levels.push_back(c);
    auto r = vr::request::MapRenderRequest::for_palette_fill(render_field(crop(f[0], v), "2 m temperature", "degC", 1.0, -273.15),
                                                             vr::weather::WeatherPalette::Temperature, levels,
                                                             vr::request::ExtendMode::Both);
    // The size has to be set before project_request, which derives the map's aspect from it.
    r.width = 1100;
    r.height = 850;
    r.title = "10 m wind barbs (kt) over 2 m temperature";
    r.subtitle_left = "AIFS local archive (synthetic 1\xC2\xB0 lead file) 00Z 2024-03-01";
    r.subtitle_right = "F006";
    r.tick_step = 10;
    (void)r.add_wind_barbs(render_field(crop(f[1], v), "u", "kt", 1.943844), render_field(crop(f[2], v), "v", "kt", 1.943844),
                           vr::request::WindBarbStyle{1, 1, 24, {20, 20, 28, 255}, 1});
    project_request(r, v);
    const auto t = vr::OrdaneRenderer().save_png_profile_with_options_and_style(
        r, argv[2], vr::PngEncodeOptions::Default, vr::presentation::StaticPlotStyle::Default);
    if (!t) {
        std::fprintf(stderr, "%s\n", t.error().message().c_str());
        return 1;
    }
    fmt::print("{} from {}\n", argv[2], file);
    return 0;
}
