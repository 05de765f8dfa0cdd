// The map step of `make demo`: a real GFS field drawn to a PNG.

#include <filesystem>

#include <fmt/format.h>

#include "../gallery/map_kit.hpp"
#include "vorlant_render/renderer.hpp"

namespace vr = vorlant_render;

// Draws the 2 m temperature and sea-level pressure of the python-grib-doc GFS
// example over North America into `dir`; returns the file, or none.
std::optional<std::filesystem::path> demo_map(const std::filesystem::path& dir) {
    using namespace vorlant_gallery;
    const auto t2m = gfs_field({CanonicalField::Temperature, VerticalSelector::height_above_ground(2), {}});
    const auto mslp = gfs_field({CanonicalField::PressureReducedToMeanSeaLevel, VerticalSelector::mean_sea_level(), {}});
    if (!t2m || !mslp) {
        fmt::print("   {} is not installed; skipped.\n", kGfsPath);
        return std::nullopt;
    }
    const MapView view;
    std::vector<double> levels;
    for (double c = -40; c <= 40; c += 4) levels.push_back(c);
    auto r = vr::request::MapRenderRequest::for_palette_fill(render_field(crop(*t2m, view), "2 m temperature", 1.0, -273.15),
                                                             vr::weather::WeatherPalette::Temperature, levels,
                                                             vr::request::ExtendMode::Both);
    r.title = "GFS 2 m temperature (\xC2\xB0" "C) and sea-level pressure (hPa)";
    r.subtitle_left = "run 2011-01-10 12Z";
    r.subtitle_right = "forecast hour 120";
    r.tick_step = 8;
    vr::request::ContourStyle style;
    style.color = {10, 10, 10, 255};
    style.labels = true;
    std::vector<double> isobars;
    for (double p = 960; p <= 1052; p += 4) isobars.push_back(p);
    (void)r.add_contour_field(render_field(crop(*mslp, view), "pressure", 0.01), isobars, style);
    project_request(r, view);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const auto path = dir / "gfs_t2m_mslp.png";
    const auto t = vr::OrdaneRenderer().save_png_profile_with_options_and_style(
        r, path, vr::PngEncodeOptions::Default, vr::presentation::StaticPlotStyle::from_env());
    if (!t) {
        fmt::print("   error: {}\n", t.error().message());
        return std::nullopt;
    }
    fmt::print("   {}x{} grid over North America, drawn in {} ms (image {} ms, PNG {} ms)\n", r.field.grid.nx,
               r.field.grid.ny, t->total_ms, t->render_to_image_ms, t->png_encode_ms);
    return path;
}
