#include "vorlant_python/wrf_render/geometry.hpp"
#include "vorlant_render/layout.hpp"

namespace vorlant_python::wrf_render::projection {

double frame_aspect_for(const spec::ProjectedSurfaceSpec& spec) {
    const spec::SurfaceSettings& s = spec.surface;
    // The renderer titles every map (by its product when the surface has no
    // title), and a domain frame shortens the map above a colour bar: the
    // extent is padded to the frame the map is really drawn in.
    return vorlant_render::render::map_frame_aspect_ratio_for_mode_with_domain_frame_and_chrome_scale(
        s.visual_mode.value_or(spec::ProductVisualMode::FilledMeteorology), s.width.value_or(kDefaultWidth),
        s.height.value_or(kDefaultHeight), s.colorbar.value_or(true), /*has_title=*/true, s.domain_frame.value_or(true),
        vorlant_render::request::ChromeScale::Auto{1200, 900, 1.0f, 3.0f});
}

PyResult<Geometry> prepare_projected_surface(const spec::ProjectedSurfaceSpec& spec, const Array2Data& lat,
                                             std::span<const double> lon) {
    return prepare_projected_surface_with_aspect(spec, lat, lon, frame_aspect_for(spec));
}

}  // namespace vorlant_python::wrf_render::projection
