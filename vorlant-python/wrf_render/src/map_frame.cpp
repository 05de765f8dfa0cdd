// Where the renderer draws a projected map: the frame's ratio, which the
// surface's extent is padded to, and the frame's pixels, which the geometry
// and the render report.

#include <algorithm>

#include "vorlant_python/wrf_render/geometry.hpp"
#include "vorlant_render/layout.hpp"

namespace vorlant_python::wrf_render::projection {

namespace {

spec::ProductVisualMode mode_of(const spec::SurfaceSettings& s) {
    return s.visual_mode.value_or(spec::ProductVisualMode::FilledMeteorology);
}

}  // namespace

double frame_aspect_for(const spec::ProjectedSurfaceSpec& spec) {
    const spec::SurfaceSettings& s = spec.surface;
    // The renderer titles every map (by its product when the surface has no
    // title), and a domain frame shortens the map above a colour bar: the
    // extent is padded to the frame the map is really drawn in.
    return vorlant_render::render::map_frame_aspect_ratio_for_mode_with_domain_frame_and_chrome_scale(
        mode_of(s), s.width.value_or(kDefaultWidth), s.height.value_or(kDefaultHeight), s.colorbar.value_or(true),
        /*has_title=*/true, s.domain_frame.value_or(true), kChromeScale);
}

PlotRect drawn_map_frame(spec::ProductVisualMode mode, std::uint32_t width, std::uint32_t height, bool colorbar,
                         bool domain_frame, std::uint32_t supersample,
                         const vorlant_render::request::ChromeScale& chrome_scale) {
    namespace rr = vorlant_render::render;
    namespace rp = vorlant_render::presentation;
    const auto style = rp::StaticPlotStyle::from_env();
    const auto p = rp::RenderPresentation::for_mode_with_style(mode, style);
    std::uint32_t v = std::max<std::uint32_t>(supersample, 1);
    if (const auto forced = style.forced_supersampling()) v = std::max(v, forced->min_factor);
    const float s = rr::resolve_chrome_scale(chrome_scale, width, height);
    const auto chrome = v < 2 ? chrome_scale : vorlant_render::request::ChromeScale::Fixed{s * static_cast<float>(v)};
    rr::RenderLayout layout = rr::compute_layout(width * v, height * v, colorbar, true, p, chrome);
    if (domain_frame && colorbar && !p.vertical_colorbar) rr::shorten_map_for_domain_frame(layout);
    const auto ceil_div = [v](std::uint64_t a) { return static_cast<std::uint32_t>((a + v - 1) / v); };
    const std::uint32_t x0 = layout.map_x / v;
    const std::uint32_t y0 = layout.map_y / v;
    return {x0, y0, ceil_div(std::uint64_t{layout.map_x} + layout.map_width) - x0,
            ceil_div(std::uint64_t{layout.map_y} + layout.map_height) - y0};
}

PlotRect drawn_map_frame(const spec::ProjectedSurfaceSpec& spec) {
    const spec::SurfaceSettings& s = spec.surface;
    return drawn_map_frame(mode_of(s), s.width.value_or(kDefaultWidth), s.height.value_or(kDefaultHeight),
                           s.colorbar.value_or(true), s.domain_frame.value_or(true), 1, kChromeScale);
}

PyResult<Geometry> prepare_projected_surface(const spec::ProjectedSurfaceSpec& spec, const Array2Data& lat,
                                             std::span<const double> lon) {
    return prepare_projected_surface_with_aspect(spec, lat, lon, frame_aspect_for(spec));
}

}  // namespace vorlant_python::wrf_render::projection
