#pragma once
// The basemap in the projection of a grid: the renderer's basemap lines and
// fills (longitude/latitude) projected with the grid's projector and cut to
// the neighbourhood of the map frame, ready to go into a map request or to be
// handed to the caller.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorlant_python/py_error.hpp"
#include "vorlant_python/wrf_render/geometry.hpp"
#include "vorlant_python/wrf_render/projection.hpp"
#include "vorlant_render/features.hpp"
#include "vorlant_render/request.hpp"

namespace vorlant_python::wrf_render::projection {

using vorlant_render::request::ProjectedLineOverlay;
using vorlant_render::request::ProjectedPolygonFill;

// "coast", "lake", "international", "state", "county", "generic".
[[nodiscard]] std::string_view line_role_name(std::uint8_t kind);
// "ocean", "land", "lake", "generic".
[[nodiscard]] std::string_view fill_role_name(std::uint8_t kind);

// Lines cut to the frame extent widened by a tenth of its width and height on
// every side: a point outside ends a piece, and pieces of fewer than two
// points are dropped. A point with a coordinate that is not a number counts
// as inside.
[[nodiscard]] std::vector<ProjectedLineOverlay> project_line_layers(
    const Projector& projector, const ProjectedExtent& frame,
    std::span<const vorlant_render::features::StyledLonLatLayer> layers);

// Rings kept whole when their bounding box (of the points that are numbers)
// meets the frame extent widened by half its width and height on every side;
// a polygon without a kept ring is dropped.
[[nodiscard]] std::vector<ProjectedPolygonFill> project_polygon_layers(
    const Projector& projector, const ProjectedExtent& frame,
    std::span<const vorlant_render::features::StyledLonLatPolygonLayer> layers);

// The same on the process's CONUS basemap in the white or the filled style.
// The cuts are kept for the last few projector, frame and style triples
// (equal bit for bit): every map of one domain reuses its first cut.
[[nodiscard]] std::vector<ProjectedLineOverlay> project_lines(const Projector& projector, const ProjectedExtent& frame,
                                                              bool white);
[[nodiscard]] std::vector<ProjectedPolygonFill> project_polygons(const Projector& projector,
                                                                 const ProjectedExtent& frame, bool white);
[[nodiscard]] std::shared_ptr<const std::vector<ProjectedLineOverlay>> cached_project_lines(
    const Projector& projector, const ProjectedExtent& frame, bool white);
[[nodiscard]] std::shared_ptr<const std::vector<ProjectedPolygonFill>> cached_project_polygons(
    const Projector& projector, const ProjectedExtent& frame, bool white);

// Lookups of the two cut caches so far, for tests.
struct BasemapCutCacheCounters {
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;
};
[[nodiscard]] BasemapCutCacheCounters basemap_cut_cache_counters();

// `build_projected_basemap_overlays`'s document, pretty-printed.
[[nodiscard]] PyResult<std::string> projected_overlay_description_text(const spec::ProjectedSurfaceSpec& spec,
                                                                       const Array2Data& lat,
                                                                       std::span<const double> lon,
                                                                       bool include_geometry);

}  // namespace vorlant_python::wrf_render::projection
