/*
 * Draws points of interest and their clusters onto a projected map as plain line segments.
 * Geographic positions are projected in batches and turned into annotations that hold sizes in
 * pixels; annotation_line_overlays then converts those sizes to projected units and emits the
 * strokes. apply_custom_poi_overlay runs the whole path and appends the strokes to the request,
 * cameras first, then cluster outlines and centre marks. Projection errors pass straight up to the
 * caller. Results are matched to their inputs by index, so the order of points must survive from
 * one step to the next.
 */
#include "vorlant_products/places/custom_poi.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "vorlant_products/places/place_labels.hpp"

namespace vorlant_products::custom_poi {

namespace {

using vorlant_render::color::Rgba;
using Color = Rgba;
using Point = std::pair<double, double>;

// Counts bytes of UTF-8, not characters, so a label with accented letters holds fewer than 18 of
// them.
constexpr std::size_t kShortLabelBytes = 18;
constexpr std::uint8_t kLineKind = 5;

// Camera marks: grey for kind 0, amber for the highlighted kinds.
constexpr Color kCameraFillNeutral{166, 166, 166, 255};
constexpr Color kCameraFillHighlight{255, 196, 61, 255};
constexpr Color kCameraHeadingNeutral{90, 90, 90, 255};
constexpr Color kCameraHeadingHighlight{102, 17, 0, 255};
// Cluster outlines and centre stars: orange.
constexpr Color kClusterOutline{255, 111, 0, 255};
constexpr Color kClusterCentreFill{255, 111, 0, 235};
constexpr std::uint32_t kClusterOutlineWidth = 3;

// Arrowhead strokes 26° off the shaft, 28 % of its length (at least 0.95 of
// the cross's half length).
constexpr double kArrowheadAngleRad = 0.4537856055185257;

// Takes x and y already projected, while radius and heading length stay in pixels until
// annotation_line_overlays scales them. With diagonal_cross false the cross is stroked in the
// outline colour, so in those strokes the kind shows through the heading colour.
ProjectedPointAnnotation camera_mark(const CustomPoi& poi, double x, double y) {
    ProjectedPointAnnotation a;
    a.heading_deg = poi.heading_deg;
    a.label = poi.short_label();
    a.x = x;
    a.y = y;
    a.marker_radius_px = 5.0;
    a.heading_length_px = 26.0;
    a.fill = poi.kind == 0 ? kCameraFillNeutral : kCameraFillHighlight;
    a.outline = {0, 0, 0, 255};
    a.outline_width = 2;
    a.heading_color = poi.kind == 0 ? kCameraHeadingNeutral : kCameraHeadingHighlight;
    a.heading_width = 2;
    a.text_color = {0, 0, 0, 255};
    a.halo_color = {255, 255, 255, 255};
    a.label_offset_x_px = 10;
    a.label_offset_y_px = -14;
    a.label_size_step = 1;
    a.diagonal_cross = false;
    a.highlight = poi.kind != 0;
    return a;
}

// Setting diagonal_cross adds two diagonal strokes to the upright cross and makes
// annotation_line_overlays use the fill colour, which gives an orange star. The label joins name
// and count, as in "North (12)".
ProjectedPointAnnotation cluster_centre_mark(const PoiCluster& cluster, double x, double y) {
    ProjectedPointAnnotation a;
    a.label = fmt::format("{} ({})", cluster.name, cluster.count);
    a.x = x;
    a.y = y;
    a.marker_radius_px = 4.0;
    a.heading_length_px = 0.0;
    a.fill = kClusterCentreFill;
    a.outline = {255, 255, 255, 255};
    a.outline_width = 2;
    a.heading_color = {0, 0, 0, 0};
    a.heading_width = 0;
    a.text_color = {121, 32, 0, 255};
    a.halo_color = {255, 255, 255, 255};
    a.label_offset_x_px = 10;
    a.label_offset_y_px = -18;
    a.label_size_step = 2;
    a.diagonal_cross = true;
    a.highlight = true;
    return a;
}

ProjectedLineOverlay segment(Point a, Point b, Color color, std::uint32_t width) {
    return ProjectedLineOverlay{{a, b}, color, width, kLineKind};
}

// Within 1e-6 of a degree: the clusters were made for this very domain.
bool same_bounds(const std::array<double, 4>& a, const std::array<double, 4>& b) {
    for (int k = 0; k < 4; ++k) {
        // Written as a negated <= so that a NaN bound counts as different; a plain > test would
        // let it through as equal.
        if (!(std::abs(a[k] - b[k]) <= 1e-6)) return false;
    }
    return true;
}

}  // namespace

// Falls back to the full name when the short one is absent or empty. Underscores are replaced
// before the length check, which changes no byte count.
std::string CustomPoi::short_label() const {
    std::string text = short_name && !short_name->empty() ? *short_name : name;
    std::replace(text.begin(), text.end(), '_', ' ');
    if (text.size() > kShortLabelBytes) {
        // Back off to the start of the character the cut would split.
        std::size_t cut = kShortLabelBytes;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        // If a two-byte character fills bytes 17 and 18, byte 18 is a continuation byte, so the
        // cut moves back to 17 and the whole character is dropped.
        text.resize(cut);
    }
    return text;
}

// Edges are inclusive and the comparison is plain, so west must not exceed east: a range across
// the antimeridian matches nothing. Points with a non-finite position are dropped, while the
// descriptions are carried over whole. Sorting by id makes the drawing order independent of the
// catalog's order, except among equal ids.
CustomPoiCatalog CustomPoiCatalog::filtered_to_bounds(double west, double east, double south, double north) const {
    CustomPoiCatalog out{name, {}, descriptions};
    for (const CustomPoi& p : pois) {
        if (std::isfinite(p.lat) && std::isfinite(p.lon) && west <= p.lon && p.lon <= east && south <= p.lat &&
            p.lat <= north) {
            out.pois.push_back(p);
        }
    }
    std::stable_sort(out.pois.begin(), out.pois.end(), [](const CustomPoi& a, const CustomPoi& b) { return a.id < b.id; });
    return out;
}

vorlant_base::Result<std::vector<ProjectedPointAnnotation>, ProjectedMapError> build_projected_camera_annotations(
    std::span<const CustomPoi> pois, std::span<const float> grid_lats, std::span<const float> grid_lons,
    const custom_poi::MapPointProjection& projection) {
    std::vector<Point> points;
    points.reserve(pois.size());
    // Pairs are (latitude, longitude) here, the reverse of the lonlat pairs taken by country_box;
    // the projected result is (x, y).
    for (const CustomPoi& p : pois) points.emplace_back(p.lat, p.lon);
    const auto xy = VORLANT_TRY(project_geographic_points(points, grid_lats, grid_lons, projection));
    std::vector<ProjectedPointAnnotation> out;
    const std::size_t n = std::min(pois.size(), xy.size());
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(camera_mark(pois[i], xy[i].first, xy[i].second));
    return out;
}

vorlant_base::Result<ClusterOverviewGeometry, ProjectedMapError> build_projected_cluster_overview_geometry(
    std::span<const PoiCluster> clusters, std::span<const float> grid_lats, std::span<const float> grid_lons,
    const custom_poi::MapPointProjection& projection) {
    // All clusters share one flat list with five corners apiece, so a single projection call
    // serves them and cluster i owns entries 5i to 5i+4.
    std::vector<Point> corners;
    std::vector<Point> centres;
    corners.reserve(clusters.size() * 5);
    for (const PoiCluster& c : clusters) {
        // The north-west corner is repeated at the end to close the ring, since the outline is
        // drawn as an open polyline.
        for (const Point& p : {Point{c.north, c.west}, Point{c.north, c.east}, Point{c.south, c.east},
                               Point{c.south, c.west}, Point{c.north, c.west}}) {
            corners.push_back(p);
        }
        centres.emplace_back(c.center_lat, c.center_lon);
    }
    const auto ring_xy = VORLANT_TRY(project_geographic_points(corners, grid_lats, grid_lons, projection));
    const auto centre_xy = VORLANT_TRY(project_geographic_points(centres, grid_lats, grid_lons, projection));

    ClusterOverviewGeometry out;
    // The second condition stops before an incomplete ring if fewer points come back than were
    // sent. Cluster 2, for example, needs entries 10 to 14 and so at least 15 points.
    for (std::size_t i = 0; i < clusters.size() && 5 * i + 5 <= ring_xy.size(); ++i) {
        out.outlines.push_back(ProjectedLineOverlay{{ring_xy.begin() + static_cast<std::ptrdiff_t>(5 * i),
                                                     ring_xy.begin() + static_cast<std::ptrdiff_t>(5 * i + 5)},
                                                    kClusterOutline, kClusterOutlineWidth, kLineKind});
    }
    const std::size_t n = std::min(centre_xy.size(), clusters.size());
    for (std::size_t i = 0; i < n; ++i) {
        out.centres.push_back(cluster_centre_mark(clusters[i], centre_xy[i].first, centre_xy[i].second));
    }
    return out;
}

// Here u is the length of one pixel in projected units. The strokes carry no text, so the
// annotation's label is not used.
std::vector<ProjectedLineOverlay> annotation_line_overlays(const ProjectedPointAnnotation& a, double u) {
    std::vector<ProjectedLineOverlay> lines;
    // The arm is never shorter than two pixels, so a tiny or zero radius still leaves a visible
    // cross.
    const double r = std::max(u * a.marker_radius_px, 2.0 * u);
    const Color mark = a.diagonal_cross ? a.fill : a.outline;
    const std::uint32_t width = std::max<std::uint32_t>(a.outline_width, 1);
    const double x = a.x;
    const double y = a.y;
    lines.push_back(segment({x - r, y}, {x + r, y}, mark, width));
    lines.push_back(segment({x, y - r}, {x, y + r}, mark, width));
    if (a.diagonal_cross) {
        lines.push_back(segment({x - r, y - r}, {x + r, y + r}, mark, width));
        lines.push_back(segment({x - r, y + r}, {x + r, y - r}, mark, width));
    }
    if (a.heading_deg && std::isfinite(*a.heading_deg)) {
        // Heading runs clockwise from the projected y axis, hence sine for x and cosine for y: 90
        // degrees puts the tip straight to the right.
        const double h = *a.heading_deg * std::numbers::pi / 180.0;
        // A camera mark has r = 5u, so its shaft is max(26u, 9u) = 26u and its arrowhead strokes
        // are max(7.28u, 4.75u) = 7.28u long.
        const double length = std::max(u * a.heading_length_px, 1.8 * r);
        const Point tip{x + std::sin(h) * length, y + std::cos(h) * length};  // projected y grows northwards
        const double head = std::max(length * 0.28, r * 0.95);
        const std::uint32_t heading_width = std::max<std::uint32_t>(a.heading_width, 1);
        lines.push_back(segment({x, y}, tip, a.heading_color, heading_width));
        for (double side : {-kArrowheadAngleRad, kArrowheadAngleRad}) {
            // Adding pi turns the direction back along the shaft, so both strokes start at the tip
            // and trail behind it.
            const double angle = h + std::numbers::pi + side;
            lines.push_back(segment(tip, {tip.first + std::sin(angle) * head, tip.second + std::cos(angle) * head},
                                    a.heading_color, heading_width));
        }
    }
    return lines;
}

vorlant_base::Result<void, ProjectedMapError> apply_custom_poi_overlay(
    vorlant_render::request::MapRenderRequest& request, const CustomPoiOverlay& overlay,
    const std::array<double, 4>& bounds, std::span<const float> grid_lats, std::span<const float> grid_lons,
    const custom_poi::MapPointProjection& projection) {
    // A request without a projected domain is left unchanged and counts as success.
    if (!request.projected_domain) return {};
    const auto& extent = request.projected_domain->extent;
    // Takes the coarser axis: 3,000,000 units over 1000 pixels against 2,000,000 over 800 gives
    // max(3000, 2500) = 3000. A width or height of 0 is treated as 1, and the floor keeps u
    // positive for an empty extent.
    const double u = std::max(std::max(std::abs(extent[1] - extent[0]) / std::max<double>(request.width, 1),
                                       std::abs(extent[3] - extent[2]) / std::max<double>(request.height, 1)),
                              1e-9);
    const auto [west, east, south, north] = bounds;

    const CustomPoiCatalog inside = overlay.catalog.filtered_to_bounds(west, east, south, north);
    if (!inside.pois.empty()) {
        const auto marks = VORLANT_TRY(build_projected_camera_annotations(inside.pois, grid_lats, grid_lons, projection));
        for (const ProjectedPointAnnotation& m : marks) {
            for (ProjectedLineOverlay& line : annotation_line_overlays(m, u)) request.projected_lines.push_back(std::move(line));
        }
    }

    // Clusters are optional: when they are absent or belong to other bounds, the call still
    // succeeds with just the camera strokes.
    if (!overlay.cluster_bounds || !same_bounds(*overlay.cluster_bounds, bounds) || overlay.clusters.empty()) return {};
    std::vector<PoiCluster> meeting;
    for (const PoiCluster& c : overlay.clusters) {
        // Keeps a cluster whose box overlaps or merely touches the map bounds; its outline is not
        // clipped to them.
        if (c.west <= east && c.east >= west && c.south <= north && c.north >= south) meeting.push_back(c);
    }
    if (meeting.empty()) return {};
    // An error here returns after the camera strokes have been appended, so a caller that goes on
    // with the request will still have them.
    ClusterOverviewGeometry geometry =
        VORLANT_TRY(build_projected_cluster_overview_geometry(meeting, grid_lats, grid_lons, projection));
    for (ProjectedLineOverlay& line : geometry.outlines) request.projected_lines.push_back(std::move(line));
    for (const ProjectedPointAnnotation& m : geometry.centres) {
        for (ProjectedLineOverlay& line : annotation_line_overlays(m, u)) request.projected_lines.push_back(std::move(line));
    }
    return {};
}

}  // namespace vorlant_products::custom_poi
