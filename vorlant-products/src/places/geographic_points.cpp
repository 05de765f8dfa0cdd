#include <algorithm>
#include <cmath>

#include "vorlant_base/overload.hpp"
#include "vorlant_products/places/place_labels.hpp"

namespace vorlant_products::custom_poi {

namespace {

using vorlant_core::NativeGridProjection;
using vorlant_render::projection::ProjectionSpec;

ProjectionSpec spec_of(const NativeGridProjection& native) {
    return std::visit(
        vorlant_base::Overload{
            [](const NativeGridProjection::Geographic&) { return ProjectionSpec(ProjectionSpec::Geographic{}); },
            [](const NativeGridProjection::LambertConformal& p) {
                return ProjectionSpec(ProjectionSpec::LambertConformal{
                    p.standard_parallel_1_deg, p.standard_parallel_2_deg, p.central_meridian_deg});
            },
            [](const NativeGridProjection::PolarStereographic& p) {
                return ProjectionSpec(
                    ProjectionSpec::PolarStereographic{p.south_pole, p.true_latitude_deg, p.central_meridian_deg});
            },
            [](const NativeGridProjection::Mercator& p) {
                return ProjectionSpec(ProjectionSpec::Mercator{p.true_latitude_deg, p.central_meridian_deg});
            },
            // Refused by the projector: the renderer cannot draw such a grid.
            [](const NativeGridProjection::Other& p) {
                return ProjectionSpec(ProjectionSpec::UnsupportedTemplate{p.grid_template});
            },
        },
        native.value);
}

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
                          std::span<const float> grid_lons,
                          const std::optional<vorlant_core::NativeGridProjection>& native_projection) {
    if (points.empty()) return std::vector<std::pair<double, double>>{};
    std::vector<float> lats;
    std::vector<float> lons;
    lats.reserve(points.size());
    lons.reserve(points.size());
    for (const auto& [lat, lon] : points) {
        lats.push_back(static_cast<float>(lat));
        lons.push_back(static_cast<float>(lon));
    }
    vorlant_render::projected_map::ProjectedMapOptions options;
    options.reference_latitude = latitude_midpoint(grid_lats);
    options.target_aspect = 1.0;
    options.pad_fraction = 0.0;
    options.projection = native_projection ? std::optional<ProjectionSpec>(spec_of(*native_projection))
                                           : ProjectionSpec::infer_from_latlon_grid(grid_lats, grid_lons);
    const auto domain = VORLANT_TRY(vorlant_render::projected_map::build_projected_domain(lats, lons, options));
    const std::size_t n = std::min(domain.x.size(), domain.y.size());
    std::vector<std::pair<double, double>> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.emplace_back(domain.x[i], domain.y[i]);
    return out;
}

}  // namespace vorlant_products::custom_poi
