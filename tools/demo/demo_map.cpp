// The map step of `make demo`: a real GFS field drawn to a PNG with basemap
// and place labels.

#include <filesystem>

#include <fmt/format.h>

#include "../gallery/map_kit.hpp"
#include "vorlant_products/places/place_labels.hpp"
#include "vorlant_render/renderer.hpp"

namespace vr = vorlant_render;

// Draws the 2 m temperature and sea-level pressure of the python-grib-doc GFS
// example over North America into `dir`, on a Lambert map with the CONUS
// basemap (1:10m coastlines, borders, states) and the major places of a
// CONUS map; returns the file, or none.
std::optional<std::filesystem::path> demo_map(const std::filesystem::path& dir) {
    using namespace vorlant_gallery;
    const auto t2m = gfs_field({CanonicalField::Temperature, VerticalSelector::height_above_ground(2), {}});
    const auto mslp = gfs_field({CanonicalField::PressureReducedToMeanSeaLevel, VerticalSelector::mean_sea_level(), {}});
    if (!t2m || !mslp) {
        fmt::print("   {} is not installed; skipped.\n", kGfsPath);
        return std::nullopt;
    }
    // The labels are projected with the map's projection about the middle
    // of the field's latitudes: the map takes the same reference latitude.
    MapView view;
    view.reference_latitude = std::nullopt;
    std::vector<double> levels;
    for (double c = -40; c <= 40; c += 4) levels.push_back(c);
    auto r = vr::request::MapRenderRequest::for_palette_fill(render_field(crop(*t2m, view), "2 m temperature", "degC", 1.0, -273.15),
                                                             vr::weather::WeatherPalette::Temperature, levels,
                                                             vr::request::ExtendMode::Both);
    r.title = "GFS 2 m temperature and sea-level pressure";
    r.subtitle_left = "run 2011-01-10 12Z";
    r.subtitle_right = "forecast hour 120";
    r.tick_step = 8;
    vr::request::ContourStyle style;
    style.color = {10, 10, 10, 255};
    style.labels = true;
    std::vector<double> isobars;
    for (double p = 960; p <= 1052; p += 4) isobars.push_back(p);
    (void)r.add_contour_field(render_field(crop(*mslp, view), "pressure", "hPa", 0.01), isobars, style);
    project_request(r, view, vr::projected_map::BasemapStyle::Filled, vr::projected_map::BasemapDetail::Conus);

    const auto& lambert = std::get<vr::projection::ProjectionSpec::LambertConformal>(view.projection.value);
    const vorlant_core::NativeGridProjection map_projection{vorlant_core::NativeGridProjection::LambertConformal{
        lambert.true_latitude_1, lambert.true_latitude_2, lambert.central_longitude}};
    const vorlant_products::shared_context::DomainSpec conus{"conus", {-127.0, -66.0, 23.0, 51.5}};
    const auto labelled = vorlant_products::apply_place_label_overlay_with_density_styling(
        r, {{}, vorlant_products::places::PlaceLabelDensity::Major}, conus, r.field.grid.lat, r.field.grid.lon,
        map_projection);
    if (!labelled) fmt::print("   place labels: {}\n", labelled.error().message());

    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const auto path = dir / "gfs_t2m_mslp.png";
    const auto t = vr::OrdaneRenderer().save_png_profile_with_options_and_style(
        r, path, vr::PngEncodeOptions::Default, vr::presentation::StaticPlotStyle::from_env());
    if (!t) {
        fmt::print("   error: {}\n", t.error().message());
        return std::nullopt;
    }
    fmt::print("   {}x{} grid over North America, {} basemap lines, {} place labels; drawn in {} ms (image {} ms, "
               "PNG {} ms)\n",
               r.field.grid.nx, r.field.grid.ny, r.projected_lines.size(), r.place_labels.size(), t->total_ms,
               t->render_to_image_ms, t->png_encode_ms);
    return path;
}
