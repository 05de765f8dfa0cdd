// The default presentation of direct maps, wired to the shared plans code.

#include "vorlant_products/direct/default_services.hpp"

#include "vorlant_products/plans/plot_design.hpp"
#include "vorlant_products/plans/presentation.hpp"
#include "vorlant_products/plans/shared_context.hpp"

namespace vorlant_products::direct {

namespace {

// MapBounds is ordered west, east, south, north; the lambdas below that return MapBounds write the
// same order back.
GeographicBounds geographic(const MapBounds& b) { return GeographicBounds{b[0], b[1], b[2], b[3]}; }

}  // namespace

// Fills the table of callbacks a DirectMapRenderer is built with. The lambdas capture nothing and
// take all they need as arguments, so the table can outlive this call. The plain values, such as
// the chrome scale and the Lambert flag, are read once here and stay fixed for whoever holds the
// table.
DirectMapServices default_direct_map_services() {
    DirectMapServices s;
    s.style.fill_scale = [](const vorlant_models::PlotRecipe& recipe, const vorlant_core::FieldSelector& selector) {
        return vorlant_render::request::ColorScale(plot_design::operational_fill_scale_for_recipe(recipe, selector));
    };
    s.style.contour_layer = [](const vorlant_core::FieldSelector& selector, std::span<const float> values) {
        return std::optional<vorlant_render::request::ContourLayer>(
            plot_design::operational_contour_layer_for_values(selector, values));
    };
    s.style.title_with_suffix = [](std::string title) { return shared_context::static_title_with_suffix(std::move(title)); };
    s.style.chrome_scale = shared_context::static_chrome_scale();
    // Evaluated now, not per map: a later change to the setting shows only in a table built after
    // it.
    s.style.supersample = shared_context::static_supersample_factor();
    s.style.supersample_sharpen = shared_context::static_supersample_sharpen();
    s.style.conus_lambert_candidate = [](const MapBounds& b) { return is_conus_lambert_candidate(geographic(b)); };
    s.style.rectilinear_mesh = [](std::span<const float> lats, std::span<const float> lons) {
        return rectilinear_latlon_mesh_for_inverse(lats, lons);
    };
    s.render_bounds = [](const MapBounds& domain, const vorlant_core::SelectedField2D& field,
                         vorlant_render::presentation::ProductVisualMode mode, std::uint32_t width,
                         std::uint32_t height) {
        // The bounds depend on the visual mode and the pixel size as well as the domain, so they
        // cannot be reused for the same domain at another size.
        const GeographicBounds b = render_bounds_for_direct_field(field, geographic(domain), mode, width, height);
        return MapBounds{b.west, b.east, b.south, b.north};
    };
    s.build_projected_map = [](const vorlant_core::SelectedField2D& field, const MapBounds& domain,
                               double aspect) -> Result<ProjectedMap, ProductsError> {
        auto map = build_projected_map_with_projection(field.grid.lat, field.grid.lon, field.native_projection,
                                                       geographic(domain), aspect);
        // Only the message text crosses into ProductsError; the original error's type is dropped
        // here.
        if (!map) return vorlant_base::fail(ProductsError::message(map.error().message()));
        // Moves the map out of the local result, so its contents are not copied on the way to the
        // caller.
        return std::move(*map);
    };
    // Labels land where the map draws: projected with the options the map
    // is built with, also for a geographic grid shown in Lambert.
    s.point_projection = [](const vorlant_core::SelectedField2D& field, const MapBounds& domain, double aspect) {
        // Builds the whole plan but keeps only its projection options. The process environment is
        // consulted on each call, unlike the values stored once in the table.
        return custom_poi::MapPointProjection(product_map_plan(field.grid.lat, field.grid.lon, field.native_projection,
                                                               geographic(domain), aspect, vorlant_base::Environment::process())
                                                  .options);
    };
    s.frame_cover = [](const vorlant_core::SelectedField2D& field, const MapBounds& domain, double aspect) {
        // Takes the same grid, native projection, domain and aspect as build_projected_map above.
        // Callers should pass the same aspect to both, or the cover describes another frame than
        // the one drawn.
        const GeographicBounds b =
            frame_geographic_bounds(field.grid.lat, field.grid.lon, field.native_projection, geographic(domain), aspect);
        return MapBounds{b.west, b.east, b.south, b.north};
    };
    s.frame_coverage_blocker = [](const ProjectedMap& map, const vorlant_core::SelectedField2D& field) {
        return direct::frame_coverage_blocker(map, field.grid, field.native_projection);
    };
    s.inverse_raster = [](const vorlant_core::SelectedField2D& field, const CropFrame& frame) {
        // Only asks whether an inverse projection exists for this mesh and frame; the projection
        // itself is thrown away.
        return inverse_raster_projection_for_latlon_mesh(field.native_projection,
                                                         GeographicBounds{frame.west, frame.east, frame.south,
                                                                          frame.north},
                                                         field.grid.lat, field.grid.lon)
            .has_value();
    };
    s.periodic = [](const vorlant_core::SelectedField2D& field) {
        return direct_field_has_periodic_geographic_axis(field);
    };
    // Decided once for the table, so every map drawn with it agrees on the variant.
    s.lambert_variant = projection_presentation_variant() == PresentationProjectionVariant::TessalyLambert;
    // The lead label pads the hour to at least three digits: hour 6 gives F006 and hour 120 gives
    // F120.
    s.model_time_subtitle = [](vorlant_core::ModelId model, std::string_view date, std::uint8_t cycle,
                               std::uint16_t hour) {
        return shared_context::model_time_subtitle_with_lead_label(model, date, cycle, hour,
                                                                   fmt::format("F{:03}", hour));
    };
    return s;
}

// Runs the batch with the default services. The renderer is local to the call, so its settings are
// read afresh for each batch; total_start is passed on unchanged.
Result<DirectBatchReport, ProductsError> run_direct_batch_from_prepared_with_total_start(
    const DirectBatchRequest& request, const PreparedDirectBatch& prepared,
    std::chrono::steady_clock::time_point total_start) {
    const DirectMapRenderer renderer(default_direct_map_services());
    return run_direct_batch_from_prepared_with_total_start(request, prepared, total_start, renderer);
}

// Flattens a loaded bundle set into the inputs the direct code reads. The fetched entries point
// into `loaded` instead of copying it, so it must outlive the result and stay unmodified.
DirectLoadedInputs direct_inputs_from_loaded(const runtime::LoadedBundleSet& loaded) {
    DirectLoadedInputs in;
    in.cycle = loaded.cycle;
    in.model = loaded.model;
    // An explicit source wins; otherwise the first fetched file's source stands for the set. With
    // neither, the field keeps its initial value.
    if (loaded.source) {
        in.source = *loaded.source;
    } else if (!loaded.fetched.empty()) {
        in.source = loaded.fetched.begin()->second.file.fetched.result.source;
    }
    for (const auto& [key, bytes] : loaded.fetched) {
        // The addresses are taken from the map's own entries, which is why the loop binds by
        // reference: pointers to a loop copy would dangle.
        in.fetched.push_back(
            DirectFetchedFile{key.product, &bytes.file.request, &bytes.file.fetched, bytes.fetch_ms});
    }
    for (const auto& [key, error] : loaded.fetch_errors) {
        // A failure whose key names no source is reported under the set's source, so in.source has
        // to be settled before this loop.
        in.fetch_errors.push_back(DirectFetchFailure{key.product, key.source.value_or(in.source), error});
    }
    return in;
}

Result<PreparedDirectBatch, ProductsError> prepare_direct_batch_from_loaded(const DirectBatchRequest& request,
                                                                            const runtime::LoadedBundleSet& loaded,
                                                                            const std::filesystem::path& cache_root,
                                                                            bool use_cache,
                                                                            const DirectFieldLoader& load) {
    // The temporary inputs live until the call returns, and their pointers lead into `loaded`,
    // which the caller holds.
    return prepare_direct_batch_from_inputs(request, direct_inputs_from_loaded(loaded), cache_root, use_cache, load);
}

}  // namespace vorlant_products::direct
