#include <algorithm>
#include <cmath>

#include "vorlant_products/places/place_labels.hpp"
#include "vorlant_products/plans/presentation.hpp"

namespace vorlant_products::custom_poi {

namespace {

using vorlant_render::projection::ProjectionSpec;

std::optional<double> latitude_midpoint(std::span<const float> lats) {
    std::optional<double> lo;
    std::optional<double> hi;
    for (float f : lats) {
        const double v = f;
        if (!std::isfinite(v)) continue;
        lo = lo ? std::min(*lo, v) : v;
        hi = hi ? std::max(*hi, v) : v;
    }
    if (!lo) return std::nullopt;
    return (*lo + *hi) / 2.0;
}

}  // namespace

vorlant_base::Result<std::vector<std::pair<double, double>>, vorlant_render::projected_map::ProjectedMapError>
project_geographic_points(std::span<const std::pair<double, double>> points, std::span<const float> grid_lats,
                          std::span<const float> grid_lons, const MapPointProjection& projection) {
    if (points.empty()) return std::vector<std::pair<double, double>>{};
    std::vector<float> point_lats;
    std::vector<float> point_lons;
    point_lats.reserve(points.size());
    point_lons.reserve(points.size());
    for (const auto& [lat, lon] : points) {
        point_lats.push_back(static_cast<float>(lat));
        point_lons.push_back(static_cast<float>(lon));
    }
    // The projector is set up from the grid's coordinates, as the map's own
    // is (a plate carrée map is centred on the grid, not on its labels); a
    // caller without a grid gets one set up from the points.
    const bool has_grid = !grid_lats.empty() && !grid_lons.empty();
    const std::span<const float> lats = has_grid ? grid_lats : std::span<const float>(point_lats);
    const std::span<const float> lons = has_grid ? grid_lons : std::span<const float>(point_lons);
    vorlant_render::projected_map::ProjectedMapOptions options;
    if (projection.map_options) {
        options = *projection.map_options;
    } else {
        options.reference_latitude = latitude_midpoint(lats);
        options.projection = projection.native_projection
                                 ? std::optional<ProjectionSpec>(direct::projection_spec_of_native(*projection.native_projection))
                                 : ProjectionSpec::infer_from_latlon_grid(lats, lons);
    }
    const auto projector = VORLANT_TRY(vorlant_render::projected_map::resolved_projector(lats, lons, options));
    std::vector<std::pair<double, double>> out;
    out.reserve(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        // Projected as the map projects its grid points: in 32-bit degrees.
        out.push_back(projector.project(point_lats[i], point_lons[i]));
    }
    return out;
}

}  // namespace vorlant_products::custom_poi
