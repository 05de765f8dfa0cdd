#pragma once
// Custom points of interest drawn as line work on a map: a small cross at
// each point inside the map with an arrow along its heading, and for the
// precomputed clusters of one domain an outline box and a star at the
// centre. Everything becomes projected line overlays of the render request
// (kind 5); the marks' labels are carried in their records but not drawn.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vorlant_core/grid.hpp"
#include "vorlant_products/places/map_point_projection.hpp"
#include "vorlant_render/projected_map.hpp"
#include "vorlant_render/request.hpp"

namespace vorlant_products::custom_poi {

using vorlant_render::projected_map::ProjectedMapError;

// One point of interest (typically a camera). The fields marked as carried
// travel with the point unchanged; the overlay reads none of them.
struct CustomPoi {
    std::optional<double> heading_deg;  // viewing direction, clockwise from north
    std::array<std::optional<double>, 2> carried_numbers;
    std::string id;  // the catalogue's sort key
    std::string name;
    std::string carried_text;
    std::optional<std::string> carried_option;
    std::optional<std::string> short_name;  // preferred source of the short label
    std::array<std::optional<std::string>, 5> carried_options;
    double lat = 0;
    double lon = 0;
    std::uint8_t kind = 0;  // 0 neutral grey, 1 and 2 highlighted

    // `short_name` when present and not empty, else `name`; underscores
    // become spaces; at most 18 bytes, cut before a character that would
    // not fit whole.
    [[nodiscard]] std::string short_label() const;
};

struct CustomPoiCatalog {
    std::string name;
    std::vector<CustomPoi> pois;
    std::array<std::optional<std::string>, 2> descriptions;  // carried

    // The points with finite coordinates inside the closed bounds (no
    // longitude wrap), sorted stably by `id` in byte order.
    [[nodiscard]] CustomPoiCatalog filtered_to_bounds(double west, double east, double south, double north) const;
};

// A precomputed group of points; the overlay reads the name, count, centre
// and bounds.
struct PoiCluster {
    std::optional<double> carried_number;
    std::string key;
    std::string name;
    std::vector<std::string> member_ids;
    std::array<std::string, 2> carried_texts;
    std::vector<double> carried_numbers;
    double center_lat = 0;
    double center_lon = 0;
    double west = 0;
    double east = 0;
    double south = 0;
    double north = 0;
    std::uint64_t count = 0;
};

struct CustomPoiOverlay {
    // The domain (west, east, south, north) the clusters were made for.
    std::optional<std::array<double, 4>> cluster_bounds;
    CustomPoiCatalog catalog;
    std::vector<PoiCluster> clusters;
};

// One mark to draw, at a projected position.
struct ProjectedPointAnnotation {
    std::optional<double> heading_deg;
    std::string label;
    double x = 0;
    double y = 0;
    double marker_radius_px = 0;
    double heading_length_px = 0;
    vorlant_render::color::Rgba fill;
    vorlant_render::color::Rgba outline;
    std::uint32_t outline_width = 0;
    vorlant_render::color::Rgba heading_color;
    std::uint32_t heading_width = 0;
    vorlant_render::color::Rgba text_color;
    vorlant_render::color::Rgba halo_color;
    // Label placement carried for a later label drawer: offset right and up
    // in pixels, size step.
    std::uint32_t label_offset_x_px = 0;
    std::int32_t label_offset_y_px = 0;
    std::uint32_t label_size_step = 1;
    bool diagonal_cross = false;
    bool highlight = false;
};

using vorlant_render::request::ProjectedLineOverlay;

// The camera mark of every point, as far as the projection gives positions.
[[nodiscard]] vorlant_base::Result<std::vector<ProjectedPointAnnotation>, ProjectedMapError>
build_projected_camera_annotations(std::span<const CustomPoi> pois, std::span<const float> grid_lats,
                                   std::span<const float> grid_lons,
                                   const MapPointProjection& projection);

// Each cluster's outline (orange, width 3) and its centre mark.
struct ClusterOverviewGeometry {
    std::vector<ProjectedLineOverlay> outlines;
    std::vector<ProjectedPointAnnotation> centres;
};
[[nodiscard]] vorlant_base::Result<ClusterOverviewGeometry, ProjectedMapError> build_projected_cluster_overview_geometry(
    std::span<const PoiCluster> clusters, std::span<const float> grid_lats, std::span<const float> grid_lons,
    const MapPointProjection& projection);

// The lines of a mark with `units_per_pixel` projected units to the pixel: a
// cross (a star with the diagonal flag), then an arrow along the heading.
[[nodiscard]] std::vector<ProjectedLineOverlay> annotation_line_overlays(const ProjectedPointAnnotation& annotation,
                                                                         double units_per_pixel);

// Appends the marks of the points inside `bounds` (west, east, south, north)
// and, when the overlay's clusters were made for these very bounds, the
// clusters that meet them. Only the projection fails; lines of the points
// stay when the cluster step fails. No projected domain: nothing to do.
[[nodiscard]] vorlant_base::Result<void, ProjectedMapError> apply_custom_poi_overlay(
    vorlant_render::request::MapRenderRequest& request, const CustomPoiOverlay& overlay,
    const std::array<double, 4>& bounds, std::span<const float> grid_lats, std::span<const float> grid_lons,
    const MapPointProjection& projection);

}  // namespace vorlant_products::custom_poi
