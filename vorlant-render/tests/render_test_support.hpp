#pragma once
// Small map requests for the image pass and renderer tests: a regular
// latitude/longitude field with its projected coordinates equal to its
// longitudes and latitudes (a geographic map), and a basemap polygon.

#include <cmath>
#include <vector>

#include "vorlant_render/request.hpp"

namespace vorlant_render::test_support {

// nx × ny points from lon −100, lat 30, in 0.5° steps; values a smooth bump
// scaled by `amplitude`.
inline request::MapRenderRequest projected_request(std::size_t nx, std::size_t ny, float amplitude = 3000.0f) {
    std::vector<float> lat, lon, values;
    request::ProjectedDomain domain;
    for (std::size_t j = 0; j < ny; ++j) {
        for (std::size_t i = 0; i < nx; ++i) {
            const float la = 30.0f + 0.5f * static_cast<float>(j);
            const float lo = -100.0f + 0.5f * static_cast<float>(i);
            lat.push_back(la);
            lon.push_back(lo);
            domain.x.push_back(lo);
            domain.y.push_back(la);
            const double dx = (double(i) - nx / 2.0) / nx;
            const double dy = (double(j) - ny / 2.0) / ny;
            values.push_back(amplitude * static_cast<float>(std::exp(-8.0 * (dx * dx + dy * dy))));
        }
    }
    domain.extent = {-100.0, -100.0 + 0.5 * double(nx - 1), 30.0, 30.0 + 0.5 * double(ny - 1)};
    auto grid = request::LatLonGrid::make(nx, ny, lat, lon).value();
    auto field = request::Field2D::make("Surface CAPE", "J/kg", std::move(grid), std::move(values)).value();
    auto r = request::MapRenderRequest::for_palette_fill(std::move(field), weather::WeatherPalette::Cape,
                                                         {0, 250, 500, 1000, 1500, 2000, 2500, 3000, 4000},
                                                         request::ExtendMode::Max);
    r.projected_domain = std::move(domain);
    // A "lake" in the middle of the map, drawn with the static base layer.
    const double cx = -100.0 + 0.25 * double(nx - 1);
    const double cy = 30.0 + 0.25 * double(ny - 1);
    r.projected_polygons.push_back(
        {{{{cx - 2, cy - 1}, {cx + 2, cy - 1}, {cx + 2, cy + 1}, {cx - 2, cy + 1}}}, {90, 140, 200, 255}, 2});
    r.width = 300;
    r.height = 220;
    r.tick_step = 500;
    return r;
}

}  // namespace vorlant_render::test_support
