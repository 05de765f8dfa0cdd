#pragma once
// Place labels of a map: which built-in places a domain's map names (spread
// out, favouring the middle without shunning the edges, never crowded and
// never overlapping beyond a set fraction), projected into the map's
// coordinates and appended to the render request, styled by the domain's
// plan and each place's tier.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vorlant_core/grid.hpp"
#include "vorlant_products/places/map_point_projection.hpp"
#include "vorlant_products/plans/domain_spec.hpp"
#include "vorlant_products/places/place_tables.hpp"
#include "vorlant_render/projected_map.hpp"

namespace vorlant_products::places {

using vorlant_render::projected_map::ProjectedMapError;

// Great-circle distance by the haversine formula on a sphere of 6371 km.
[[nodiscard]] double great_circle_km(double lat1, double lon1, double lat2, double lon2) noexcept;

enum class PlaceContainment : std::uint8_t {
    CentreInside,         // the place itself lies in the bounds
    FootprintIntersects,  // its footprint touches the bounds
};

struct PlaceSelectionOptions {
    std::optional<std::size_t> max_places;  // none: no limit
    double min_spacing_km = 0;
    double max_overlap = 1;  // in [0, 1]
    PlaceContainment containment = PlaceContainment::CentreInside;
};

// A box in degrees: west, east, south, north.
using DegreeBox = vorlant_render::projected_map::GeographicBounds;

// A candidate that passed containment, with its ranking.
struct RankedPlaceCandidate {
    std::string slug;
    std::string label;
    double lon = 0;
    double lat = 0;
    DegreeBox label_box;
    std::size_t index = 0;  // position in the candidate list, every candidate counted
    double centre_distance_km = 0;
    double edge_distance_km = 0;
    double score = 0;
    DegreeBox footprint;
};

struct SelectedPlace {
    std::string slug;
    std::string label;
    double lon = 0;
    double lat = 0;
    DegreeBox label_box;
    std::size_t index = 0;
    double centre_distance_km = 0;
    double edge_distance_km = 0;
    double score = 0;
};

// The label box of a place (±half_span × 4/3 / Q in longitude, ±half_span in
// latitude, Q = max(|cos lat|, 0.25)) and its footprint, the same box with
// the half span of its tier (1.9 for tier 0, at most 1.05 for tier 1 and
// 0.58 for tier 2).
[[nodiscard]] DegreeBox place_label_box(const BuiltInPlace& place) noexcept;
[[nodiscard]] DegreeBox place_footprint(const BuiltInPlace& place) noexcept;

// The overlap of two footprints as a fraction of the smaller one's area.
[[nodiscard]] double footprint_overlap_fraction(const DegreeBox& a, const DegreeBox& b) noexcept;

// Ranks the candidates (priority order) inside the bounds and accepts them
// greedily, best first, against spacing and overlap. In acceptance order.
[[nodiscard]] std::vector<SelectedPlace> select_places_for_bounds(std::span<const BuiltInPlace> candidates,
                                                                  double west, double east, double south,
                                                                  double north, const PlaceSelectionOptions& options);

// The plan scaled by the overlay's density, the candidates of its tiers
// (narrowed to the allow-list), the selection in the domain's bounds and, for
// a metro plan, its focus place first.
[[nodiscard]] std::vector<SelectedPlace> select_places_for_label_plan(const shared_context::DomainSpec& domain,
                                                                      const PlaceLabelPlan& plan,
                                                                      const PlaceLabelOverlay& overlay);

// Appends the labels of the domain's plan to a request that carries a
// projected domain. Only the projection can fail; the request then gets no
// label. No projected domain, no plan or no place adds nothing.
[[nodiscard]] vorlant_base::Result<void, ProjectedMapError> apply_place_label_overlay(
    vorlant_render::request::MapRenderRequest& request, const PlaceLabelOverlay& overlay,
    const shared_context::DomainSpec& domain, std::span<const float> grid_lats, std::span<const float> grid_lons,
    const custom_poi::MapPointProjection& projection);

}  // namespace vorlant_products::places

namespace vorlant_products {

// What the map renders call: the labels of `apply_place_label_overlay`, then
// the emphasis of the ones added by density (auxiliary places 1 under
// major-and-aux; under dense the first non-primary places 1, the later 2).
[[nodiscard]] vorlant_base::Result<void, places::ProjectedMapError> apply_place_label_overlay_with_density_styling(
    vorlant_render::request::MapRenderRequest& request, const places::PlaceLabelOverlay& overlay,
    const shared_context::DomainSpec& domain, std::span<const float> grid_lats, std::span<const float> grid_lons,
    const custom_poi::MapPointProjection& projection);

}  // namespace vorlant_products

namespace vorlant_products::custom_poi {

// Projects (latitude, longitude) points onto a map of the grid: with the
// product map's options when given, else as the map of the grid in its
// native projection (or one inferred from the grid) with the Lambert
// reference latitude in the middle of the grid's latitudes. One (x, y) per
// point. A grid of a projection the renderer cannot draw is refused
// ("projection template is not supported by vorlant-render").
[[nodiscard]] vorlant_base::Result<std::vector<std::pair<double, double>>, vorlant_render::projected_map::ProjectedMapError>
project_geographic_points(std::span<const std::pair<double, double>> points, std::span<const float> grid_lats,
                          std::span<const float> grid_lons,
                          const custom_poi::MapPointProjection& projection);

}  // namespace vorlant_products::custom_poi
