#pragma once
// One direct recipe, its fields already cut to a domain, turned into one
// complete map render request: the filled field in its display units and its
// colour scale, contours, streamlines and barbs, the below-ground mask of
// isobaric maps, the optional filled-contour polygons, the title and the
// canvas settings. Called once per map and per composite panel, on whatever
// worker renders the recipe; writes nothing.

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "vorlant_products/direct/map_request.hpp"
#include "vorlant_products/direct/wind_layers.hpp"
#include "vorlant_render/projected_map.hpp"

namespace vorlant_products::direct {

// What the map products' presentation layer decides for a direct map: the
// operational fill scale of a recipe, its contour layers, the title suffix,
// the chrome and supersample settings, whether bounds are a CONUS Lambert
// box and whether a grid is a rectilinear latitude/longitude mesh.
struct DirectMapStyle {
    std::function<vorlant_render::request::ColorScale(const vorlant_models::PlotRecipe&,
                                                      const vorlant_core::FieldSelector&)>
        fill_scale;
    ContourLayerMaker contour_layer;
    std::function<std::string(std::string)> title_with_suffix = [](std::string t) { return t; };
    vorlant_render::request::ChromeScale chrome_scale = vorlant_render::request::ChromeScale::Fixed{0.9f};
    std::uint32_t supersample = 1;
    bool supersample_sharpen = false;
    std::function<bool(const MapBounds&)> conus_lambert_candidate = [](const MapBounds&) { return false; };
    std::function<bool(std::span<const float>, std::span<const float>)> rectilinear_mesh =
        [](std::span<const float>, std::span<const float>) { return false; };
};

struct DirectRenderRequest {
    vorlant_render::request::MapRenderRequest request;
    std::uint64_t field_prepare_ms = 0;
    std::uint64_t contour_prepare_ms = 0;
    std::uint64_t barb_prepare_ms = 0;
};

// The contour layer of the recipe's contour slot when its field is prepared
// (zero or one layer).
[[nodiscard]] std::vector<vorlant_render::request::ContourLayer> build_contour_layers(
    const vorlant_models::PlotRecipe& recipe, const DirectFieldSet& fields, ContourLayerCache& cache,
    const ContourLayerMaker& make);

// Errors: those of the field conversion, of the wind-speed field and of the
// filled-contour geometry, unchanged.
[[nodiscard]] Result<DirectRenderRequest, ProductsError> build_render_request(
    const vorlant_models::PlotRecipe& recipe, const vorlant_core::SelectedField2D& filled, const DirectFieldSet& fields,
    const vorlant_render::projected_map::ProjectedMap& projected, const MapBounds& bounds, std::uint32_t width,
    std::uint32_t height, const DirectRenderCaches& caches, std::uint8_t fill_geometry_mode,
    std::uint64_t fill_level_density, const EnsembleSelector& ensemble, const DirectMapStyle& style,
    const vorlant_base::Environment& env = vorlant_base::Environment::process());
// The same with the request referring to the map's coordinates instead of a
// copy of them (the map must not change while the request lives).
[[nodiscard]] Result<DirectRenderRequest, ProductsError> build_render_request(
    const vorlant_models::PlotRecipe& recipe, const vorlant_core::SelectedField2D& filled, const DirectFieldSet& fields,
    const std::shared_ptr<const vorlant_render::projected_map::ProjectedMap>& projected, const MapBounds& bounds,
    std::uint32_t width, std::uint32_t height, const DirectRenderCaches& caches, std::uint8_t fill_geometry_mode,
    std::uint64_t fill_level_density, const EnsembleSelector& ensemble, const DirectMapStyle& style,
    const vorlant_base::Environment& env = vorlant_base::Environment::process());

}  // namespace vorlant_products::direct
