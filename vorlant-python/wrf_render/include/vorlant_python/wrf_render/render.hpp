#pragma once
// Drawing a projected map: the main map request (filled field, basemap, title
// band, colour bar, domain frame, barbs, contours when there is no overlay),
// an optional overlay request composited over it, the PNG written atomically
// and the render metadata.

#include <filesystem>
#include <string>

#include "vorlant_python/py_error.hpp"
#include "vorlant_python/wrf_render/geometry.hpp"
#include "vorlant_python/wrf_render/spec.hpp"
#include "vorlant_render/error.hpp"
#include "vorlant_render/image.hpp"

namespace vorlant_python::wrf_render::render {

// Near-white pixels (the three colour channels together at most 6 away from
// white, whatever the alpha) become transparent black, in place.
void strip_overlay_background(vorlant_render::RgbaImage& image);

// `source` over `destination` (straight alpha, single-precision arithmetic,
// rounded half away from zero), over the rows and columns both images have.
void alpha_composite(vorlant_render::RgbaImage& destination, const vorlant_render::RgbaImage& source);

// The image as an 8-bit RGBA PNG (zlib level 6), written through a hidden
// sibling that is renamed over `path`, so that a failure never leaves a
// damaged file; missing parent directories are created. A failure is a
// RuntimeError with the operating system's text.
[[nodiscard]] PyResult<void> write_png(const std::filesystem::path& path, const vorlant_render::RgbaImage& image);

// The renderer's error as a RuntimeError with its own text.
[[nodiscard]] PyErrorValue to_runtime_error(const vorlant_render::error::VorlantRenderError& error);

// Draws the map, writes its PNG and returns the render metadata document.
[[nodiscard]] PyResult<std::string> render_projected_map_text(const spec::RenderSpec& spec,
                                                              const projection::ProjectedRenderArrays& arrays);

}  // namespace vorlant_python::wrf_render::render
