// Rendering one light derived recipe, and the render worker pool.

#include "vorlant_products/derived/recipe_render.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "vorlant_products/derived/heavy_ecape.hpp"
#include "vorlant_products/derived/render_style.hpp"
#include "vorlant_products/derived/render_workers.hpp"
#include "vorlant_products/direct/render_request.hpp"
#include "vorlant_products/plans/presentation.hpp"
#include "vorlant_render/presentation.hpp"

namespace vorlant_products::derived {

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t elapsed_ms(Clock::time_point start) {
    const auto d = Clock::now() - start;
    return d.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

ProductsError as_message(const ProductsError& e) { return thread_render_error(e); }

}  // namespace

const DerivedRenderServices& default_derived_render_services() {
    static const DerivedRenderServices services{
        [](const vorlant_render::request::MapRenderRequest& r, const std::filesystem::path& path,
           vorlant_render::PngEncodeOptions options) -> Result<vorlant_render::render::RenderPngTiming, ProductsError> {
            auto done = vorlant_render::OrdaneRenderer{}.save_png_profile_with_options_and_style(
                r, path, options, vorlant_render::presentation::StaticPlotStyle::from_env());
            if (!done) return vorlant_base::fail(ProductsError(std::move(done.error())));
            return *done;
        }};
    return services;
}

DerivedRecipeTiming derived_recipe_timing(const vorlant_render::render::RenderPngTiming& png, std::uint64_t render_ms) {
    DerivedRecipeTiming t;
    const auto& i = png.image_timing;
    t.render_to_image_ms = png.render_to_image_ms;
    t.data_layer_draw_ms = i.polygon_fill_ms + i.projected_pixel_ms + i.rasterize_ms + i.raster_blit_ms;
    t.overlay_draw_ms = i.linework_ms + i.contour_ms + i.barb_ms;
    t.render_state_prep_ms = png.state_timing.state_prep_ms;
    t.png_encode_ms = png.png_encode_ms;
    t.file_write_ms = png.file_write_ms;
    t.render_ms = render_ms;
    t.total_ms = render_ms;
    t.state_timing = png.state_timing;
    t.image_timing = png.image_timing;
    return t;
}

std::string derived_output_file_name(vorlant_core::ModelId model, std::string_view date_yyyymmdd,
                                     std::uint8_t cycle_hour, std::uint16_t forecast_hour, std::string_view domain_slug,
                                     std::string_view recipe_slug, std::string_view suffix) {
    std::string word(model.slug());
    std::replace(word.begin(), word.end(), '-', '_');
    return fmt::format("vorlant_{}_{}_{}z_f{:03}_{}_{}{}.png", word, date_yyyymmdd, cycle_hour, forecast_hour,
                       domain_slug, recipe_slug, suffix);
}

void apply_derived_frame_settings(vorlant_render::request::MapRenderRequest& request,
                                  const std::array<double, 4>& bounds) {
    // The direct maps' rule; a negative inset is the global frame.
    const bool global = direct::is_near_global(bounds);
    request.domain_frame = vorlant_render::request::DomainFrame{global ? -1 : 5, {0, 0, 0, 255}, 3, true, true, true};
}

Result<DerivedRenderedRecipe, ProductsError> render_derived_output_recipe(
    const DerivedBatchRequest& request, DerivedRecipe recipe, const vorlant_core::LatLonGrid& grid,
    const std::optional<vorlant_core::NativeGridProjection>& projection,
    const vorlant_render::projected_map::ProjectedMap& map, std::string_view date_yyyymmdd, std::uint8_t cycle_hour,
    std::uint16_t forecast_hour, vorlant_core::SourceId source, vorlant_core::ModelId model,
    const DerivedComputedFields& fields, std::vector<std::string> input_fetch_keys,
    const DerivedRenderOverrides& overrides, const DerivedRenderServices& services) {
    const std::string suffix = derived_output_suffix(request.ensemble, overrides.label);
    const std::filesystem::path path =
        request.out_dir / derived_output_file_name(model, date_yyyymmdd, cycle_hour, forecast_hour,
                                                   request.domain.slug, recipe.slug(), suffix);
    const auto start = Clock::now();
    auto built = build_render_artifact_with_contour_mode(recipe, grid, map, date_yyyymmdd, cycle_hour, forecast_hour,
                                                         source, model, request.output_width, request.output_height,
                                                         fields, request.render_mode, request.discrete_scale_density);
    if (!built) return vorlant_base::fail(as_message(built.error()));
    DerivedRenderArtifact artifact = std::move(*built);
    auto& r = artifact.request;
    apply_derived_frame_settings(r, request.domain.bounds);
    const vorlant_render::projected_map::GeographicBounds bounds{request.domain.west(), request.domain.east(),
                                                                 request.domain.south(), request.domain.north()};
    r.inverse_raster = direct::inverse_raster_projection_for_latlon_mesh(projection, bounds, grid.lat, grid.lon);
    for (auto& barbs : r.wind_barbs) barbs.grid_axes = direct::wind_grid_axes(projection);
    const std::string title = derived_title_for_request(request, recipe.title());
    r.title = title;
    if (overrides.subtitle_left) r.subtitle_left = *overrides.subtitle_left;
    if (overrides.subtitle_right) r.subtitle_right = *overrides.subtitle_right;
    VORLANT_TRY(apply_derived_overlays(r, request, grid, derived_point_projection(request, grid, projection)));
    auto png = services.save_png(r, path, request.png_encoding);
    if (!png) return vorlant_base::fail(as_message(png.error()));
    const std::uint64_t render_ms = elapsed_ms(start);
    auto identity = publication::artifact_identity_from_path(path);
    if (!identity) return vorlant_base::fail(as_message(identity.error()));
    DerivedRenderedRecipe out;
    out.recipe_slug = std::move(artifact.recipe_slug);
    out.title = title;
    out.source_route = DerivedSourceRoute::CanonicalDerived;
    out.output_path = path;
    out.content_identity = std::move(*identity);
    out.input_fetch_keys = std::move(input_fetch_keys);
    out.timing = derived_recipe_timing(*png, render_ms);
    return out;
}

std::vector<DerivedRecipe> derived_render_queue(std::span<const DerivedRecipe> recipes, std::uint8_t contour_mode) {
    std::vector<DerivedRecipe> queue(recipes.begin(), recipes.end());
    // The rule of the contour pass: mode 2 never contours, mode 3 contours
    // every map, the others the recipes with contour settings.
    const auto contoured = [contour_mode](DerivedRecipe r) {
        return contour_mode != 2 && (contour_mode == 3 || native_contour_product_config(r).has_value());
    };
    std::stable_partition(queue.begin(), queue.end(), contoured);
    return queue;
}

Result<std::vector<DerivedRenderedRecipe>, ProductsError> render_derived_recipes_on_workers(
    const DerivedBatchRequest& request, std::span<const DerivedRecipe> recipes, std::size_t workers,
    const vorlant_core::LatLonGrid& grid, const std::optional<vorlant_core::NativeGridProjection>& projection,
    const vorlant_render::projected_map::ProjectedMap& map, std::string_view date_yyyymmdd, std::uint8_t cycle_hour,
    std::uint16_t forecast_hour, vorlant_core::SourceId source, vorlant_core::ModelId model,
    const DerivedComputedFields& fields, const std::vector<std::string>& input_fetch_keys,
    const DerivedRenderServices& services) {
    if (const auto pool = current_map_workers()) {
        // The hour's map workers: every map is rendered, and the first in
        // queue order that failed or threw decides the outcome.
        std::vector<std::optional<Result<DerivedRenderedRecipe, ProductsError>>> results(recipes.size());
        const auto panics = pool->workers->run(pool->rank, recipes.size(), [&](std::size_t i) {
            results[i].emplace(render_derived_output_recipe(request, recipes[i], grid, projection, map, date_yyyymmdd,
                                                            cycle_hour, forecast_hour, source, model, fields,
                                                            input_fetch_keys, DerivedRenderOverrides{}, services));
        });
        std::vector<DerivedRenderedRecipe> all;
        all.reserve(recipes.size());
        for (std::size_t i = 0; i < recipes.size(); ++i) {
            if (panics[i]) {
                return vorlant_base::fail(ProductsError::message(fmt::format("render worker panicked: {}", *panics[i])));
            }
            if (!results[i]) return vorlant_base::fail(ProductsError::message("render worker panicked: unknown panic"));
            if (!*results[i]) return vorlant_base::fail(std::move(results[i]->error()));
            all.push_back(std::move(**results[i]));
        }
        return all;
    }
    std::atomic<std::size_t> next{0};
    struct Outcome {
        std::vector<DerivedRenderedRecipe> done;
        std::optional<ProductsError> error;
    };
    std::vector<Outcome> outcomes(workers);
    {
        std::vector<std::jthread> threads;
        threads.reserve(workers);
        for (std::size_t w = 0; w < workers; ++w) {
            threads.emplace_back([&, w]() noexcept {
                Outcome& o = outcomes[w];
                // Nothing may leave the thread: a throwing render becomes the
                // worker's error.
                try {
                    const std::vector<std::string> keys = input_fetch_keys;
                    for (;;) {
                        const std::size_t i = next.fetch_add(1, std::memory_order_seq_cst);
                        if (i >= recipes.size()) break;
                        auto r = render_derived_output_recipe(request, recipes[i], grid, projection, map,
                                                              date_yyyymmdd, cycle_hour, forecast_hour, source, model,
                                                              fields, keys, DerivedRenderOverrides{}, services);
                        if (!r) {
                            o.done.clear();
                            o.error = std::move(r.error());
                            return;
                        }
                        o.done.push_back(std::move(*r));
                    }
                } catch (const std::exception& e) {
                    o.done.clear();
                    o.error = ProductsError::message(fmt::format("render worker panicked: {}", e.what()));
                } catch (...) {
                    o.done.clear();
                    o.error = ProductsError::message("render worker panicked: unknown panic");
                }
            });
        }
    }  // joined in start order
    std::vector<DerivedRenderedRecipe> all;
    all.reserve(recipes.size());
    for (Outcome& o : outcomes) {
        if (o.error) return vorlant_base::fail(std::move(*o.error));
        for (auto& r : o.done) all.push_back(std::move(r));
    }
    return all;
}

}  // namespace vorlant_products::derived
