// One map of an HRRR-size Lambert field to PNG, timed phase by phase, for
// bench/map_vs_matplotlib.py, which writes the field and runs matplotlib on
// the same projected coordinates.
//
//   vorlant_render_map_bench DATA_DIR OUT_DIR MAPS [SUPERSAMPLED_MAPS]
//
// DATA_DIR holds meta.txt ("nx ny xmin xmax ymin ymax"), lat.f32, lon.f32,
// x.f64, y.f64 (projected metres), fill.f32 (2 m temperature, °C) and
// contour.f32 (sea-level pressure, hPa), all row-major. Prints one JSON line
// per render: the first map of the thread (cold caches), then MAPS maps of
// the same domain, then the first and SUPERSAMPLED_MAPS (default MAPS) further
// maps at supersample 2; with SUPERSAMPLED_MAPS 0 no supersampled map is
// drawn (for profiling the first map of a thread alone).

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vorlant_render/renderer.hpp"

namespace vr = vorlant_render;

namespace {

template <class T>
std::vector<T> read_array(const std::string& path, std::size_t n) {
    std::ifstream in(path, std::ios::binary);
    std::vector<T> v(n);
    in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(n * sizeof(T)));
    if (!in) {
        std::fprintf(stderr, "cannot read %zu values from %s\n", n, path.c_str());
        std::exit(1);
    }
    return v;
}

std::string timing_json(const char* label, const vr::render::RenderPngTiming& t) {
    const auto& s = t.state_timing;
    const auto& i = t.image_timing;
    return fmt::format(
        R"({{"label": "{}", "total_ms": {}, "state_prep_ms": {}, "data_buffer_ms": {}, "projected_grid_ms": {}, )"
        R"("contour_prep_ms": {}, "render_to_image_ms": {}, "layout_ms": {}, "background_ms": {}, )"
        R"("polygon_fill_ms": {}, "projected_pixel_ms": {}, "rasterize_ms": {}, "raster_blit_ms": {}, )"
        R"("linework_ms": {}, "contour_ms": {}, "barb_ms": {}, "outside_frame_clear_ms": {}, "chrome_ms": {}, )"
        R"("colorbar_ms": {}, "downsample_ms": {}, "postprocess_ms": {}, "png_encode_ms": {}, "file_write_ms": {}}})",
        label, t.total_ms, s.state_prep_ms, s.data_buffer_ms, s.projected_grid_ms, s.contour_prep_ms,
        t.render_to_image_ms, i.layout_ms, i.background_ms, i.polygon_fill_ms, i.projected_pixel_ms, i.rasterize_ms,
        i.raster_blit_ms, i.linework_ms, i.contour_ms, i.barb_ms, i.outside_frame_clear_ms, i.chrome_ms, i.colorbar_ms,
        i.downsample_ms, i.postprocess_ms, t.png_encode_ms, t.file_write_ms);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: %s DATA_DIR OUT_DIR MAPS [SUPERSAMPLED_MAPS]\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const std::string out = argv[2];
    const int maps = std::atoi(argv[3]);
    const int supersampled_maps = argc == 5 ? std::atoi(argv[4]) : maps;
    std::size_t nx = 0, ny = 0;
    std::array<double, 4> extent{};
    {
        std::ifstream meta(dir + "/meta.txt");
        meta >> nx >> ny >> extent[0] >> extent[1] >> extent[2] >> extent[3];
        if (!meta) {
            std::fprintf(stderr, "cannot read %s/meta.txt\n", dir.c_str());
            return 1;
        }
    }
    const std::size_t n = nx * ny;
    auto grid = vr::request::LatLonGrid::make(nx, ny, read_array<float>(dir + "/lat.f32", n),
                                              read_array<float>(dir + "/lon.f32", n))
                    .value();
    auto field = vr::request::Field2D::make("2 m temperature", "C", grid, read_array<float>(dir + "/fill.f32", n)).value();
    const auto pressure = vr::request::Field2D::make("MSLP", "hPa", grid, read_array<float>(dir + "/contour.f32", n)).value();

    // 41 fill levels, 11 labelled contour levels, colour bar and title.
    std::vector<double> fill_levels;
    for (int k = 0; k <= 40; ++k) fill_levels.push_back(-40.0 + 2.0 * k);
    auto request = vr::request::MapRenderRequest::for_palette_fill(std::move(field), vr::weather::WeatherPalette::Temperature,
                                                                   fill_levels, vr::request::ExtendMode::Both);
    std::vector<double> contour_levels;
    for (int k = 0; k <= 10; ++k) contour_levels.push_back(980.0 + 6.0 * k);
    vr::request::ContourStyle style;
    style.color = {0, 0, 0, 255};
    style.width = 1;
    style.labels = true;
    (void)request.add_contour_field(pressure, contour_levels, style);
    request.projected_domain = vr::request::ProjectedDomain{read_array<double>(dir + "/x.f64", n),
                                                            read_array<double>(dir + "/y.f64", n), extent};
    request.title = "2 m temperature and sea-level pressure";
    request.tick_step = 10;
    request.width = 1100;
    request.height = 850;

    const vr::OrdaneRenderer renderer;
    const auto render = [&](const char* label, const std::string& name) {
        const auto t = renderer.save_png_profile_with_options_and_style(
            request, out + "/" + name, vr::PngEncodeOptions::Default, vr::presentation::StaticPlotStyle::Default);
        if (!t) {
            std::fprintf(stderr, "%s\n", t.error().message().c_str());
            std::exit(1);
        }
        std::printf("%s\n", timing_json(label, *t).c_str());
    };
    render("first", "vorlant_map.png");
    for (int k = 0; k < maps; ++k) render("steady", "vorlant_map.png");
    if (supersampled_maps == 0) return 0;
    request.supersample = 2;
    request.supersample_sharpen = true;
    render("supersample2_first", "vorlant_map_ss2.png");
    for (int k = 0; k < supersampled_maps; ++k) render("supersample2", "vorlant_map_ss2.png");
    return 0;
}
