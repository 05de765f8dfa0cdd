#pragma once
// Rendering one planned direct recipe of one domain to one PNG file: a
// single map, or the panel grid of the two composite recipes, with its
// title, subtitles, places and points of interest, its content identity and
// its timings; and the renderer of a domain's lane built on it.

#include <functional>
#include <optional>
#include <string>

#include "vorlant_products/places/map_point_projection.hpp"
#include "vorlant_products/direct/recipe_names.hpp"
#include "vorlant_products/direct/render_request.hpp"

namespace vorlant_products::direct {

// The presentation services a direct map needs besides its request style:
// the frame bounds of a field's map, the projected map of a field for the
// domain bounds and a frame aspect, whether a field is drawn by inverse
// raster and goes round the globe, the model-time subtitle, and an optional
// provider of ready projected maps by canvas size.
struct DirectMapServices {
    DirectMapStyle style;
    std::function<MapBounds(const MapBounds& domain, const vorlant_core::SelectedField2D&,
                            vorlant_render::presentation::ProductVisualMode, std::uint32_t width, std::uint32_t height)>
        render_bounds;
    std::function<Result<vorlant_render::projected_map::ProjectedMap, ProductsError>(
        const vorlant_core::SelectedField2D&, const MapBounds& domain, double aspect)>
        build_projected_map;
    // How labels and marks are placed on the map `build_projected_map` makes
    // for the same field, bounds and aspect; by default in the field's native
    // projection.
    std::function<custom_poi::MapPointProjection(const vorlant_core::SelectedField2D&, const MapBounds& domain,
                                                 double aspect)>
        point_projection = [](const vorlant_core::SelectedField2D& field, const MapBounds&, double) {
            return custom_poi::MapPointProjection(field.native_projection);
        };
    // The latitudes and longitudes the frame of the map `build_projected_map`
    // makes for the same field, bounds and aspect shows; by default the
    // bounds.
    std::function<MapBounds(const vorlant_core::SelectedField2D&, const MapBounds& domain, double aspect)> frame_cover =
        [](const vorlant_core::SelectedField2D&, const MapBounds& domain, double) { return domain; };
    // Why a map of the field on the map is blocked (its field covers almost
    // none of the frame); by default never.
    std::function<std::optional<std::string>(const vorlant_render::projected_map::ProjectedMap&,
                                             const vorlant_core::SelectedField2D&)>
        frame_coverage_blocker = [](const vorlant_render::projected_map::ProjectedMap&,
                                    const vorlant_core::SelectedField2D&) { return std::optional<std::string>(); };
    std::function<bool(const vorlant_core::SelectedField2D&, const CropFrame&)> inverse_raster =
        [](const vorlant_core::SelectedField2D&, const CropFrame&) { return false; };
    std::function<bool(const vorlant_core::SelectedField2D&)> periodic = [](const vorlant_core::SelectedField2D&) {
        return false;
    };
    bool lambert_variant = false;
    std::function<std::string(vorlant_core::ModelId, std::string_view date, std::uint8_t cycle, std::uint16_t hour)>
        model_time_subtitle;
    std::function<std::optional<vorlant_render::projected_map::ProjectedMap>(std::uint32_t, std::uint32_t)> provider;
};

// The recipe title naming the product of the field drawn, as its message
// states it (common::field_title; as given without a field), with the
// ensemble member or statistic of an AIFS request, and for WRF the dataset
// token a product text names (the override target first; d612005 when
// nothing names one) unless the source is a local WRF NetCDF file; then the
// title suffix of the style.
[[nodiscard]] std::string direct_title_for_request(const DirectBatchRequest& request,
                                                   std::optional<std::string_view> fetch_product,
                                                   std::string_view recipe_title,
                                                   const vorlant_core::SelectedField2D* drawn,
                                                   const DirectMapStyle& style);

// Errors: "missing direct fetch runtime truth for canonical family '{}'",
// "recipe filled field missing selector binding", "missing filled selector
// {}", "missing component recipe '{}'", "component recipe filled field
// missing selector binding", "missing component selector {}", and those of
// the projected map, the request, the overlays, the renderer and the file.
// A poisoned projected-map cache throws ProjectedMapCachePoisoned.
[[nodiscard]] Result<DirectRenderedRecipe, ProductsError> render_direct_recipe(const DirectDomainRender& domain,
                                                                               const PlannedDirectRecipe& recipe,
                                                                               const DirectMapServices& services);

// A domain lane's renderer on these services.
class DirectMapRenderer final : public DirectRecipeRenderer {
public:
    explicit DirectMapRenderer(DirectMapServices services) : services_(std::move(services)) {}
    [[nodiscard]] std::array<double, 4> render_bounds(const DirectBatchRequest& request,
                                                      const vorlant_core::SelectedField2D& field,
                                                      vorlant_render::presentation::ProductVisualMode mode) const override;
    [[nodiscard]] bool drawn_by_inverse_raster(const vorlant_core::SelectedField2D& field,
                                               const CropFrame& frame) const override;
    [[nodiscard]] bool periodic(const vorlant_core::SelectedField2D& field) const override;
    [[nodiscard]] bool lambert_variant() const override;
    [[nodiscard]] std::optional<double> frame_aspect(const DirectBatchRequest& request,
                                                     vorlant_render::presentation::ProductVisualMode mode) const override;
    [[nodiscard]] std::optional<std::array<double, 4>> frame_cover(
        const DirectBatchRequest& request, const vorlant_core::SelectedField2D& field,
        vorlant_render::presentation::ProductVisualMode mode) const override;
    [[nodiscard]] std::optional<std::string> frame_coverage_blocker(
        const vorlant_render::projected_map::ProjectedMap& map,
        const vorlant_core::SelectedField2D& field) const override;
    [[nodiscard]] Result<ReadyProjectedMaps, ProductsError> ready_maps(
        const DirectBatchRequest& request, const vorlant_core::SelectedField2D& reference,
        const std::vector<ProjectedMapKey>& keys) const override;
    [[nodiscard]] Result<DirectRenderedRecipe, ProductsError> render_recipe(const DirectDomainRender& domain,
                                                                            const PlannedDirectRecipe& recipe) const override;
    // The contour layers with highs and lows (pressure), each searched once
    // into the renderer's kept searches: the longest single step of the
    // first maps that draw them.
    void prepare_shared(const DirectDomainRender& domain, const std::vector<PlannedDirectRecipe>& recipes) const override;

private:
    DirectMapServices services_;
};

}  // namespace vorlant_products::direct
