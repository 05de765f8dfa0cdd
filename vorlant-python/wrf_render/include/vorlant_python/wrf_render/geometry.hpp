#pragma once
// The projected surface of a grid: the caller's arrays copied row-major, every
// grid point projected, the extent of the finite points and that extent
// widened to the shape of the map frame, the four grid corners, and the pixel
// rectangle the frame occupies; and the geometry description written from it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorlant_base/json.hpp"
#include "vorlant_python/py_error.hpp"
#include "vorlant_python/wrf_render/projection.hpp"
#include "vorlant_python/wrf_render/spec.hpp"

namespace vorlant_python::wrf_render::projection {

// One array, row-major: element (r, c) at r · cols + c. Both dimensions are
// at least 1.
struct Array2Data {
    std::vector<double> values;
    std::size_t rows = 0;
    std::size_t cols = 0;

    // Each value rounded to the nearest float (NaN stays NaN, values out of
    // range become infinities).
    [[nodiscard]] std::vector<float> to_f32() const;
};

struct ProjectedRenderArrays {
    Array2Data lat;
    Array2Data lon;
    Array2Data field;
    std::optional<Array2Data> contour_field;
    std::optional<Array2Data> overlay_field;
    std::optional<Array2Data> wind_u;
    std::optional<Array2Data> wind_v;
};

// "{name} shape mismatch: expected (rows, cols), got (rows, cols)" unless the
// shapes agree; `expected` is the reference (latitude, or the field).
[[nodiscard]] PyResult<void> ensure_same_shape(const Array2Data& expected, const Array2Data& actual,
                                               std::string_view name);

struct ProjectedExtent {
    double x_min = 0;
    double x_max = 0;
    double y_min = 0;
    double y_max = 0;
};

struct ProjectedCorner {
    std::string_view grid_corner;
    std::size_t index = 0;
    double lat = 0;
    double lon = 0;
    double x = 0;
    double y = 0;
};

struct PlotRect {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const PlotRect&, const PlotRect&) = default;
};

// The projected points of a grid, read-only and shared (never null once made).
struct ProjectedPoints {
    std::shared_ptr<const std::vector<double>> x;
    std::shared_ptr<const std::vector<double>> y;
};

struct Geometry {
    std::shared_ptr<const std::vector<double>> x;  // the grid's projected points (project_grid)
    std::shared_ptr<const std::vector<double>> y;
    std::array<ProjectedCorner, 4> corners;
    ProjectedExtent valid_extent;
    ProjectedExtent padded_extent;
    Projector projector;
    PlotRect plot_rect;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    spec::ProductVisualMode visual_mode = spec::ProductVisualMode::FilledMeteorology;
    bool colorbar = true;
    bool has_title = false;
};

// `Projector::project_many` of the first min(lat, lon) points; the result
// of the last grid is kept and handed out again (the same arrays) while the
// projector and both coordinate arrays are equal bit for bit.
[[nodiscard]] ProjectedPoints project_grid(const Projector& projector, std::span<const double> lat,
                                           std::span<const double> lon);

// Lookups of that cache so far, for tests.
struct GridProjectionCacheCounters {
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;
};
[[nodiscard]] GridProjectionCacheCounters grid_projection_cache_counters();

// The canvas size of a spec: 1100 × 850 unless given (a given 0 stays 0).
inline constexpr std::uint32_t kDefaultWidth = 1100;
inline constexpr std::uint32_t kDefaultHeight = 850;

// The chrome scale of every projected map: automatic, relative to a
// 1200 × 900 canvas, from 1 to 3.
inline const vorlant_render::request::ChromeScale kChromeScale{
    vorlant_render::request::ChromeScale::Auto{1200, 900, 1.0f, 3.0f}};

// The map frame the renderer draws a projected map's request in, on the
// final canvas: its layout under the plot style of VORLANT_PLOT_STYLE (at
// the style's supersampling, brought back to the canvas), with the title
// band always reserved (both requests of a projected map have title texts,
// the main one at least its product's name) and, with a domain frame above
// a colour bar, the map shortened for it.
[[nodiscard]] PlotRect drawn_map_frame(spec::ProductVisualMode mode, std::uint32_t width, std::uint32_t height,
                                       bool colorbar, bool domain_frame, std::uint32_t supersample,
                                       const vorlant_render::request::ChromeScale& chrome_scale);
// The frame a surface's map is drawn in: so the geometry described before a
// render is the one the render reports, and the PNG can be georeferenced by
// either.
[[nodiscard]] PlotRect drawn_map_frame(const spec::ProjectedSurfaceSpec& spec);

// The surface of a spec, with the frame's width-to-height ratio given.
[[nodiscard]] PyResult<Geometry> prepare_projected_surface_with_aspect(const spec::ProjectedSurfaceSpec& spec,
                                                                       const Array2Data& lat,
                                                                       std::span<const double> lon,
                                                                       double frame_aspect);

// The frame ratio the renderer's layout gives a projected surface's map
// under the plot style of VORLANT_PLOT_STYLE: every map has a title band (the
// renderer titles a map without a title by its product), and a domain frame,
// unless the surface turns it off, shortens the map above a colour bar.
[[nodiscard]] double frame_aspect_for(const spec::ProjectedSurfaceSpec& spec);

[[nodiscard]] PyResult<Geometry> prepare_projected_surface(const spec::ProjectedSurfaceSpec& spec,
                                                           const Array2Data& lat, std::span<const double> lon);

// Writes the members shared by the geometry description, the overlay
// description and the render result, from "grid_shape" to
// "projected_corners", into an object the caller has opened.
void write_geometry_members(vorlant_base::json::Writer& w, const spec::ProjectedSurfaceSpec& spec,
                            const Geometry& geometry, std::size_t ny, std::size_t nx);

// `describe_projected_geometry`'s document, pretty-printed.
[[nodiscard]] PyResult<std::string> geometry_description_text(const spec::ProjectedSurfaceSpec& spec,
                                                              const Array2Data& lat, std::span<const double> lon,
                                                              bool include_projected_domain);

}  // namespace vorlant_python::wrf_render::projection
