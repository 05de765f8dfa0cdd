// TEMPORARY until the renderer's layout lands: the ratio of the reported plot
// rectangle.
#include "vorlant_python/wrf_render/geometry.hpp"

namespace vorlant_python::wrf_render::projection {

double frame_aspect_for(const spec::ProjectedSurfaceSpec& spec) {
    const PlotRect r = plot_rect_for(spec);
    return static_cast<double>(r.width) / static_cast<double>(r.height);
}

PyResult<Geometry> prepare_projected_surface(const spec::ProjectedSurfaceSpec& spec, const Array2Data& lat,
                                             std::span<const double> lon) {
    return prepare_projected_surface_with_aspect(spec, lat, lon, frame_aspect_for(spec));
}

}  // namespace vorlant_python::wrf_render::projection
