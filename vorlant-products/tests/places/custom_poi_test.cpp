#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "vorlant_base/text.hpp"
#include "vorlant_products/places/custom_poi.hpp"

using namespace vorlant_products::custom_poi;
using vorlant_core::NativeGridProjection;
using vorlant_render::color::Rgba;
using vorlant_render::request::MapRenderRequest;

namespace {

using Point = std::pair<double, double>;

// A plate carrée grid over 30..40 N, 100..90 W.
struct Grid {
    std::vector<float> lat{30, 30, 40, 40};
    std::vector<float> lon{-100, -90, -100, -90};
};
const Grid kGrid;
const std::optional<NativeGridProjection> kGeographic = NativeGridProjection{NativeGridProjection::Geographic{}};
const std::array<double, 4> kBounds{-100, -90, 30, 40};

// A map 1000 projected units across 1000 pixels: one unit per pixel.
MapRenderRequest unit_request() {
    auto grid = vorlant_render::request::LatLonGrid::make(2, 2, kGrid.lat, kGrid.lon).value();
    auto field = vorlant_render::request::Field2D::make("t", "K", std::move(grid), {1, 2, 3, 4}).value();
    MapRenderRequest r = MapRenderRequest::contour_only(std::move(field));
    r.width = 1000;
    r.height = 800;
    r.projected_domain = vorlant_render::request::ProjectedDomain{{}, {}, {0, 1000, 0, 400}};
    return r;
}

CustomPoi poi(std::string id, double lat, double lon, std::optional<double> heading = std::nullopt, std::uint8_t kind = 0) {
    CustomPoi p;
    p.id = std::move(id);
    p.name = p.id;
    p.lat = lat;
    p.lon = lon;
    p.heading_deg = heading;
    p.kind = kind;
    return p;
}

double length(const ProjectedLineOverlay& l) {
    const auto [a, b] = std::pair{l.points.at(0), l.points.at(1)};
    return std::hypot(b.first - a.first, b.second - a.second);
}

ProjectedPointAnnotation mark_at(double x, double y, std::optional<double> heading, bool cluster) {
    ProjectedPointAnnotation a;
    a.x = x;
    a.y = y;
    a.heading_deg = heading;
    a.marker_radius_px = cluster ? 4.0 : 5.0;
    a.heading_length_px = cluster ? 0.0 : 26.0;
    a.fill = {255, 111, 0, 235};
    a.outline = {0, 0, 0, 255};
    a.outline_width = 2;
    a.heading_color = {90, 90, 90, 255};
    a.heading_width = 2;
    a.diagonal_cross = cluster;
    return a;
}

}  // namespace

TEST(CustomPoi, MarkGeometryAtOneUnitPerPixel) {
    // A camera without heading: a cross of half length 5, two lines.
    const auto plain = annotation_line_overlays(mark_at(100, 200, std::nullopt, false), 1.0);
    ASSERT_EQ(plain.size(), 2u);
    EXPECT_EQ(plain[0].points, (std::vector<Point>{{95, 200}, {105, 200}}));
    EXPECT_EQ(plain[1].points, (std::vector<Point>{{100, 195}, {100, 205}}));
    EXPECT_EQ(plain[0].color, (Rgba{0, 0, 0, 255}));  // the outline colour without the diagonal flag
    EXPECT_EQ(plain[0].width, 2u);
    EXPECT_EQ(plain[0].kind, 5);

    // Heading 90: the arrow points along +x, 26 long; arrowhead strokes of
    // 0.28 × 26 = 7.28 at 26 degrees off the shaft, back towards the mark.
    const auto arrow = annotation_line_overlays(mark_at(100, 200, 90.0, false), 1.0);
    ASSERT_EQ(arrow.size(), 5u);
    EXPECT_EQ(arrow[2].points[0], (Point{100, 200}));
    EXPECT_NEAR(arrow[2].points[1].first, 126, 1e-12);
    EXPECT_NEAR(arrow[2].points[1].second, 200, 1e-12);
    EXPECT_EQ(arrow[2].color, (Rgba{90, 90, 90, 255}));
    for (int k : {3, 4}) {
        EXPECT_NEAR(length(arrow[k]), 7.28, 1e-12);
        EXPECT_EQ(arrow[k].points[0], arrow[2].points[1]);
        const double dx = arrow[k].points[1].first - arrow[k].points[0].first;
        const double dy = arrow[k].points[1].second - arrow[k].points[0].second;
        EXPECT_NEAR(std::atan2(std::abs(dy), -dx) * 180 / std::numbers::pi, 26.0, 1e-9);
    }
    EXPECT_GT(arrow[3].points[1].second * arrow[4].points[1].second - 200 * 200, -1e9);  // one above, one below
    EXPECT_NEAR(arrow[3].points[1].second + arrow[4].points[1].second, 400, 1e-9);

    // Heading 0 points north (+y); a non-finite heading draws no arrow.
    const auto north = annotation_line_overlays(mark_at(0, 0, 0.0, false), 1.0);
    EXPECT_NEAR(north[2].points[1].second, 26, 1e-12);
    EXPECT_EQ(annotation_line_overlays(mark_at(0, 0, std::nan(""), false), 1.0).size(), 2u);

    // A cluster centre: a star of four lines of half length 4, in its fill.
    const auto star = annotation_line_overlays(mark_at(10, 10, std::nullopt, true), 1.0);
    ASSERT_EQ(star.size(), 4u);
    EXPECT_EQ(star[0].points, (std::vector<Point>{{6, 10}, {14, 10}}));
    EXPECT_EQ(star[2].points, (std::vector<Point>{{6, 6}, {14, 14}}));
    EXPECT_EQ(star[3].points, (std::vector<Point>{{6, 14}, {14, 6}}));
    EXPECT_EQ(star[0].color, (Rgba{255, 111, 0, 235}));

    // Scale: 3 units per pixel triples everything; the cross never shrinks
    // below two pixels, the arrow never below 1.8 crosses.
    const auto scaled = annotation_line_overlays(mark_at(0, 0, 90.0, false), 3.0);
    EXPECT_NEAR(length(scaled[0]), 30, 1e-12);
    EXPECT_NEAR(length(scaled[2]), 78, 1e-12);
    auto tiny = mark_at(0, 0, 90.0, false);
    tiny.marker_radius_px = 0.5;
    tiny.heading_length_px = 1;
    const auto small = annotation_line_overlays(tiny, 1.0);
    EXPECT_NEAR(length(small[0]), 4, 1e-12);   // r = 2
    EXPECT_NEAR(length(small[2]), 3.6, 1e-12);  // 1.8 r
    EXPECT_NEAR(length(small[3]), 1.9, 1e-12);  // 0.95 r
}

TEST(CustomPoi, CatalogueFilterAndOrder) {
    CustomPoiCatalog catalog;
    catalog.name = "cams";
    catalog.descriptions = {"first", std::nullopt};
    catalog.pois = {poi("cam-b", 35, -95), poi("cam-a", 35, -96), poi("cam", 36, -97),
                    poi("west-edge", 35, -100), poi("beyond", 35, -100 - 1e-9), poi("nan", std::nan(""), -95),
                    poi("inf", 35, INFINITY), poi("north-edge", 40, -95), poi("north-out", 40.0000001, -95)};
    const CustomPoiCatalog kept = catalog.filtered_to_bounds(-100, -90, 30, 40);
    std::vector<std::string> ids;
    for (const auto& p : kept.pois) ids.push_back(p.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"cam", "cam-a", "cam-b", "north-edge", "west-edge"}));
    EXPECT_EQ(kept.name, "cams");
    EXPECT_EQ(kept.descriptions, catalog.descriptions);
}

TEST(CustomPoi, ShortLabel) {
    CustomPoi p;
    p.name = "Mount_Wilson_North_Camera";  // 25 bytes
    p.short_name = "";
    EXPECT_EQ(p.short_label(), "Mount Wilson North");
    p.short_name = "MW_N";
    EXPECT_EQ(p.short_label(), "MW N");
    p.short_name.reset();
    p.name = "short";
    EXPECT_EQ(p.short_label(), "short");
    // A cut inside a two-byte character backs off to its start.
    p.name = "a";
    for (int i = 0; i < 9; ++i) p.name += "\xc3\x85";  // Å, 19 bytes in all
    const std::string cut = p.short_label();
    EXPECT_EQ(cut.size(), 17u);
    EXPECT_EQ(vorlant_base::trim_white_space(cut), cut);
    for (std::size_t i = 0; i < cut.size();) {
        char32_t c;
        const std::size_t n = vorlant_base::decode_utf8(cut, i, c);
        ASSERT_GT(n, 0u) << "valid UTF-8";
        i += n;
    }
    p.name.erase(0, 1);  // 18 bytes of Å: kept whole
    EXPECT_EQ(p.short_label().size(), 18u);
}

TEST(CustomPoi, OverlayOnARequest) {
    CustomPoiOverlay overlay;
    overlay.catalog.pois = {poi("b", 35, -95, 90.0, 1), poi("a", 36, -96), poi("out", 50, -95)};
    PoiCluster inside;
    inside.name = "Ridge";
    inside.count = 7;
    inside.center_lat = 35;
    inside.center_lon = -95;
    inside.west = -96;
    inside.east = -94;
    inside.south = 34;
    inside.north = 36;
    PoiCluster edge = inside;  // overlaps the map's east edge
    edge.name = "Edge";
    edge.west = -91;
    edge.east = -89;
    PoiCluster away = inside;  // entirely outside
    away.west = -80;
    away.east = -79;
    overlay.clusters = {inside, edge, away};

    // Clusters made for other bounds (more than 1e-6 off): only the cameras.
    overlay.cluster_bounds = std::array<double, 4>{-100, -90, 30, 40 + 2e-6};
    MapRenderRequest r = unit_request();
    ASSERT_TRUE(apply_custom_poi_overlay(r, overlay, kBounds, kGrid.lat, kGrid.lon, kGeographic).has_value());
    // "a" (cross: 2 lines) before "b" (cross and arrow: 5 lines), by id.
    ASSERT_EQ(r.projected_lines.size(), 7u);
    // Plate carrée centred as the grid's map is, on the grid's mean longitude
    // (-95), not on the points' (-95.5) where the marks would miss the map by
    // half a degree: "a" at x = -1.
    EXPECT_NEAR(r.projected_lines[0].points[0].first, -1.0 - 5, 1e-6);
    EXPECT_NEAR(r.projected_lines[0].points[0].second, 36, 1e-6);
    EXPECT_EQ(r.projected_lines[2].color, (Rgba{0, 0, 0, 255}));

    // Within 1e-6: the cluster outlines (whole, five corners) and stars follow.
    overlay.cluster_bounds = std::array<double, 4>{-100 + 5e-7, -90, 30, 40};
    MapRenderRequest with_clusters = unit_request();
    ASSERT_TRUE(apply_custom_poi_overlay(with_clusters, overlay, kBounds, kGrid.lat, kGrid.lon, kGeographic).has_value());
    ASSERT_EQ(with_clusters.projected_lines.size(), 7u + 2u + 8u);
    const auto& outline = with_clusters.projected_lines[7];
    EXPECT_EQ(outline.points.size(), 5u);
    EXPECT_EQ(outline.color, (Rgba{255, 111, 0, 255}));
    EXPECT_EQ(outline.width, 3u);
    EXPECT_EQ(outline.points.front(), outline.points.back());
    const auto& edge_outline = with_clusters.projected_lines[8];
    EXPECT_NEAR(edge_outline.points[1].first - edge_outline.points[0].first, 2.0, 1e-5);  // not cut at the frame
    EXPECT_EQ(with_clusters.projected_lines[9].color, (Rgba{255, 111, 0, 235}));

    // Without a projected domain nothing happens.
    MapRenderRequest bare = unit_request();
    bare.projected_domain.reset();
    ASSERT_TRUE(apply_custom_poi_overlay(bare, overlay, kBounds, kGrid.lat, kGrid.lon, kGeographic).has_value());
    EXPECT_TRUE(bare.projected_lines.empty());

    // A projection the renderer refuses is returned.
    MapRenderRequest refused = unit_request();
    const auto err = apply_custom_poi_overlay(refused, overlay, kBounds, kGrid.lat, kGrid.lon,
                                              NativeGridProjection{NativeGridProjection::Other{1}});
    ASSERT_FALSE(err.has_value());
    EXPECT_EQ(err.error().message(), "projection template is not supported by vorlant-render");
}

TEST(CustomPoi, MarksAndCentres) {
    const std::vector<CustomPoi> pois{poi("grey", 35, -95, 45.0, 0), poi("amber", 36, -96, std::nullopt, 2)};
    const auto marks = build_projected_camera_annotations(pois, kGrid.lat, kGrid.lon, kGeographic);
    ASSERT_TRUE(marks.has_value());
    ASSERT_EQ(marks->size(), 2u);
    EXPECT_EQ((*marks)[0].fill, (Rgba{166, 166, 166, 255}));
    EXPECT_EQ((*marks)[0].heading_color, (Rgba{90, 90, 90, 255}));
    EXPECT_FALSE((*marks)[0].highlight);
    EXPECT_EQ((*marks)[1].fill, (Rgba{255, 196, 61, 255}));
    EXPECT_EQ((*marks)[1].heading_color, (Rgba{102, 17, 0, 255}));
    EXPECT_TRUE((*marks)[1].highlight);
    EXPECT_EQ((*marks)[0].heading_deg, 45.0);
    EXPECT_EQ((*marks)[0].marker_radius_px, 5.0);
    EXPECT_EQ((*marks)[0].heading_length_px, 26.0);

    PoiCluster c;
    c.name = "Ridge";
    c.count = 12;
    c.center_lat = 35;
    c.center_lon = -95;
    c.west = -96;
    c.east = -94;
    c.south = 34;
    c.north = 36;
    const auto geometry = build_projected_cluster_overview_geometry(std::vector<PoiCluster>{c}, kGrid.lat, kGrid.lon, kGeographic);
    ASSERT_TRUE(geometry.has_value());
    ASSERT_EQ(geometry->centres.size(), 1u);
    EXPECT_EQ(geometry->centres[0].label, "Ridge (12)");
    EXPECT_TRUE(geometry->centres[0].diagonal_cross);
    EXPECT_EQ(geometry->centres[0].marker_radius_px, 4.0);
    ASSERT_EQ(geometry->outlines.size(), 1u);
    // Corners (north, west), (north, east), (south, east), (south, west), back.
    const auto& o = geometry->outlines[0].points;
    EXPECT_NEAR(o[1].first - o[0].first, 2, 1e-5);
    EXPECT_NEAR(o[0].second, 36, 1e-5);
    EXPECT_NEAR(o[2].second, 34, 1e-5);
}
