// TEMPORARY until the map pipeline lands.
#include "vorlant_python/wrf_render/render.hpp"

namespace vorlant_python::wrf_render::render {

PyResult<std::string> render_projected_map_text(const spec::RenderSpec&, const projection::ProjectedRenderArrays&) {
    return std::unexpected(PyErrorValue::runtime_error("map pipeline not merged yet"));
}

}  // namespace vorlant_python::wrf_render::render
