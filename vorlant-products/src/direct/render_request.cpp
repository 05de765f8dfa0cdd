// The render request of one direct map.

#include "vorlant_products/direct/render_request.hpp"

#include "buffer_pool.hpp"

#include <chrono>
#include <cmath>
#include <limits>

#include "vorlant_products/direct/display_units.hpp"
#include "vorlant_products/direct/settings.hpp"
#include "vorlant_products/direct/spec.hpp"
#include "vorlant_products/plans/presentation.hpp"
#include "vorlant_render/colormap.hpp"
#include "vorlant_render/contour_fill.hpp"

namespace vorlant_products::direct {

namespace {

using Clock = std::chrono::steady_clock;
using vorlant_core::FieldProduct;
using vorlant_render::request::ColorScale;
using vorlant_render::request::MapRenderRequest;
using Stat = vorlant_io::earth2_archive::Earth2EnsembleStat;
using Selector = vorlant_io::earth2_archive::Earth2EnsembleSelector;

// Takes the field by value and moves its strings, coordinates and values out, so no grid array is
// copied. A caller that moves its field in must read whatever it still needs from it first, as
// build_request does for the spread scale.
vorlant_render::request::Field2D render_field(vorlant_core::Field2D f) {
    return {std::move(f.name), std::move(f.units), {std::move(f.grid.lat), std::move(f.grid.lon), f.grid.nx, f.grid.ny},
            std::move(f.values)};
}

// True when the ensemble selector asks for the standard deviation or when the field's own product
// is already a deviation or spread. Either case makes build_request derive the colours from the
// field's values instead of the recipe's fill scale.
bool spread_map(const vorlant_core::FieldSelector& s, const EnsembleSelector& e) {
    return (e && e->kind == Selector::Statistic && e->statistic == Stat::Std) ||
           s.product.kind == FieldProduct::EnsembleStandardDeviation || s.product.kind == FieldProduct::EnsembleSpread;
}

// The filled bands as polygons and their edges as lines, the raster fill
// left empty.
Result<void, ProductsError> fill_with_contour_polygons(MapRenderRequest& r, std::uint64_t density) {
    // Works on a copy, so the request stays unchanged if building the geometry fails. A density of
    // 0 or 1 keeps the levels as they are; 2 and above splits them further.
    ColorScale scale = r.scale;
    if (density >= 2) scale = vorlant_render::colormap::densify_discrete_scale(r.scale.resolved_discrete(), density, 2);
    // Reads the field's values and dereferences projected_domain, so the caller must have checked
    // the domain, and this must run before the values are blanked below.
    auto geometry = vorlant_render::contour_fill::build_projected_contour_geometry_profile(
        r.field, *r.projected_domain, scale, {}, {0, 0, 0, 255}, 1);
    if (!geometry) return vorlant_base::fail(ProductsError(std::move(geometry.error())));
    // The bar shows the bands' colours, not those a raster fill of the
    // scale would take.
    r.fill_colormap = geometry->first.colormap;
    // The fills are appended behind any polygons the request already holds, so the reservation
    // counts both: 10 present and 40 new reserve 60 - 10 = 50 places.
    r.projected_polygons.reserve(r.projected_polygons.size() + geometry->first.fills.size());
    for (auto& p : geometry->first.fills) {
        r.projected_polygons.push_back({std::move(p.rings), vorlant_render::color::Rgba::from_u32(p.color), p.kind});
    }
    for (auto& l : geometry->first.isolines) {
        r.projected_lines.push_back({std::move(l.points), vorlant_render::color::Rgba::from_u32(l.color), l.width, l.kind});
    }
    // The request takes over the scale the polygons were cut with, so that its levels agree with
    // the drawn bands.
    r.scale = std::move(scale);
    // NaN leaves a raster fill no value to colour, while the vector keeps its length and still
    // matches nx and ny.
    std::fill(r.field.values.begin(), r.field.values.end(), std::numeric_limits<float>::quiet_NaN());
    return {};
}

}  // namespace

// Gives at most one layer. The result is empty, not an error, when the recipe has no contour, the
// contour has no selector, the field was not loaded, or cached_contour_layer returns nothing.
std::vector<vorlant_render::request::ContourLayer> build_contour_layers(const vorlant_models::PlotRecipe& recipe,
                                                                        const DirectFieldSet& fields,
                                                                        ContourLayerCache& cache,
                                                                        const ContourLayerMaker& make) {
    std::vector<vorlant_render::request::ContourLayer> out;
    if (recipe.contour == nullptr || !recipe.contour->selector) return out;
    const auto* field = fields.find(*recipe.contour->selector);
    if (field == nullptr) return out;
    if (auto layer = cached_contour_layer(*recipe.contour->selector, field->values, cache, make)) {
        out.push_back(std::move(*layer));
    }
    return out;
}

namespace {

// `shared` is the map itself when the request refers to its coordinates,
// null when it copies them.
Result<DirectRenderRequest, ProductsError> build_request(
    const vorlant_models::PlotRecipe& recipe, const vorlant_core::SelectedField2D& filled, const DirectFieldSet& fields,
    const vorlant_render::projected_map::ProjectedMap& projected,
    const std::shared_ptr<const vorlant_render::projected_map::ProjectedMap>& shared, const MapBounds& bounds,
    std::uint32_t width, std::uint32_t height, const DirectRenderCaches& caches, std::uint8_t fill_geometry_mode,
    std::uint64_t fill_level_density, const EnsembleSelector& ensemble, const DirectMapStyle& style,
    const vorlant_base::Environment& env) {
    // The request starts as an empty placeholder. Both branches below assign it whole, so anything
    // set on it before them would be lost.
    DirectRenderRequest out{MapRenderRequest::contour_only({})};
    const vorlant_core::FieldSelector& selector = filled.selector;
    const auto field_start = Clock::now();
    const bool statistic_only = is_statistic_only(ensemble);
    // A request referring to the shared map is drawn from the map's projected
    // coordinates; only an inverse raster reads the field's own.
    const bool with_coordinates = !shared || projected.inverse_raster.has_value();
    // Wind speed is tried first. An empty optional means that this recipe is not filled that way
    // and the filled field is converted instead, while an error from either call ends the build.
    std::optional<vorlant_core::Field2D> speed =
        VORLANT_TRY(wind_speed_fill(recipe, selector, fields, statistic_only, with_coordinates));
    vorlant_core::Field2D field = speed ? std::move(*speed)
                                        : VORLANT_TRY(convert_filled_field_with_ensemble(
                                              filled, static_cast<std::uint8_t>(recipe.style), ensemble,
                                              with_coordinates));
    out.field_prepare_ms = elapsed_ms(field_start, Clock::now());

    const bool contour_only = is_contour_only(recipe, selector, statistic_only);
    const auto mode = visual_mode_for_direct_recipe(recipe, selector.vertical.kind, contour_only);
    MapRenderRequest& r = out.request;
    // In a contour-only map the filled field's own layer is built before the contour clock starts,
    // so its time is kept here and added to contour_prepare_ms later.
    std::uint64_t own_layer_ms = 0;
    if (contour_only) {
        // The field has been moved into the request by the time the layer is made, which is why
        // the values are read from r.field and no longer from field.
        r = MapRenderRequest::contour_only(render_field(std::move(field)));
        const auto start = Clock::now();
        if (auto layer = cached_contour_layer(selector, r.field.values, *caches.contour_layers, style.contour_layer)) {
            r.contours.push_back(std::move(*layer));
        }
        own_layer_ms = elapsed_ms(start, Clock::now());
    } else {
        // The scale must be settled before render_field moves the values away; a spread scale
        // computed afterwards would see an emptied vector.
        ColorScale scale = spread_map(selector, ensemble) ? ColorScale(spread_color_scale(field.values))
                                                          : style.fill_scale(recipe, selector);
        // The contour_only constructor function serves here too: giving its result a scale and a
        // colour bar turns it into a filled map.
        r = MapRenderRequest::contour_only(render_field(std::move(field)));
        r.scale = std::move(scale);
        r.colorbar = true;
    }
    // Runs after the branches because their whole-object assignment would otherwise wipe these
    // settings out.
    apply_map_request_settings(r, MapRequestSettings{projected.near_global_frame, contour_only,
                                                     recipe.style == vorlant_models::RecipeStyle::Dewpoint});
    r.visual_mode = mode;
    r.title = style.title_with_suffix(std::string(recipe.title));
    r.width = width;
    r.height = height;
    r.chrome_scale = style.chrome_scale;
    r.supersample = style.supersample;
    r.supersample_sharpen = style.supersample_sharpen;
    if (shared) {
        // The map's lines and polygons too are read where they are.
        vorlant_render::request::refer_projected_map(r, shared);
    } else {
        // The coordinates go into kept buffers (the map copies into the
        // capacity of the domain it finds).
        r.projected_domain = vorlant_render::request::ProjectedDomain{pool::take_f64(), pool::take_f64(), {}};
        vorlant_render::request::apply_projected_map(r, projected);
    }

    const auto contour_start = Clock::now();
    // A statistic-only map shows just the filled field, so the recipe's contours here, and the
    // winds and ground mask further down, are left out.
    if (!statistic_only) {
        auto layers = build_contour_layers(recipe, fields, *caches.contour_layers, style.contour_layer);
        // A contour-only request may already hold the filled field's own layer, so the recipe's
        // layer is appended behind it: one of each gives two, the own layer first. A filled map
        // has none yet and simply takes the vector.
        if (contour_only) {
            for (auto& l : layers) r.contours.push_back(std::move(l));
        } else {
            r.contours = std::move(layers);
        }
    }
    // Own layer and recipe layers are reported as one time: 5 ms for the first and 12 ms for the
    // second give 17.
    out.contour_prepare_ms = elapsed_ms(contour_start, Clock::now()) + own_layer_ms;

    const auto barb_start = Clock::now();
    if (!statistic_only) {
        // The u component is looked up only for its grid. With no wind, no selector or no loaded
        // field it stays null, and rectilinear is then false without the mesh being examined.
        const auto* u = recipe.wind_u != nullptr && recipe.wind_u->selector ? fields.find(*recipe.wind_u->selector)
                                                                            : nullptr;
        const bool rectilinear = u != nullptr && style.rectilinear_mesh(u->grid.lat, u->grid.lon);
        WindLayers wind = build_wind_layers(recipe, fields, bounds, caches, style.conus_lambert_candidate(bounds),
                                            rectilinear, env);
        r.wind_streamlines = std::move(wind.streamlines);
        r.wind_barbs = std::move(wind.barbs);
    }
    out.barb_prepare_ms = elapsed_ms(barb_start, Clock::now());

    // The mask comes before the polygons because they are cut from the field's values, which are
    // NaN afterwards. Masking later would leave the polygons covering the ground below the
    // surface.
    if (!statistic_only && !contour_only) {
        const auto finish_start = Clock::now();
        apply_below_ground_mask(r, selector, fields);
        // Only mode 3 swaps the raster fill for polygons. A request without a projected domain
        // keeps its values, as the polygon builder could not work without one.
        if (fill_geometry_mode == 3 && r.projected_domain) VORLANT_TRY(fill_with_contour_polygons(r, fill_level_density));
        // Added to the time stored above, not assigned: 17 ms of contours and 8 ms of finishing
        // give 25.
        out.contour_prepare_ms += elapsed_ms(finish_start, Clock::now());
    }
    return out;
}

}  // namespace

// Passes no shared map, so build_request copies the projected coordinates into the request and
// also keeps the field's own latitudes and longitudes.
Result<DirectRenderRequest, ProductsError> build_render_request(
    const vorlant_models::PlotRecipe& recipe, const vorlant_core::SelectedField2D& filled, const DirectFieldSet& fields,
    const vorlant_render::projected_map::ProjectedMap& projected, const MapBounds& bounds, std::uint32_t width,
    std::uint32_t height, const DirectRenderCaches& caches, std::uint8_t fill_geometry_mode,
    std::uint64_t fill_level_density, const EnsembleSelector& ensemble, const DirectMapStyle& style,
    const vorlant_base::Environment& env) {
    return build_request(recipe, filled, fields, projected, nullptr, bounds, width, height, caches, fill_geometry_mode,
                         fill_level_density, ensemble, style, env);
}

// The pointer is dereferenced at once and must not be null. The request then refers to the shared
// map, and the field's own coordinates are left out unless the map has an inverse raster.
Result<DirectRenderRequest, ProductsError> build_render_request(
    const vorlant_models::PlotRecipe& recipe, const vorlant_core::SelectedField2D& filled, const DirectFieldSet& fields,
    const std::shared_ptr<const vorlant_render::projected_map::ProjectedMap>& projected, const MapBounds& bounds,
    std::uint32_t width, std::uint32_t height, const DirectRenderCaches& caches, std::uint8_t fill_geometry_mode,
    std::uint64_t fill_level_density, const EnsembleSelector& ensemble, const DirectMapStyle& style,
    const vorlant_base::Environment& env) {
    return build_request(recipe, filled, fields, *projected, projected, bounds, width, height, caches,
                         fill_geometry_mode, fill_level_density, ensemble, style, env);
}

}  // namespace vorlant_products::direct
