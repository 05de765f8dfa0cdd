// Rendering one light derived recipe, and the render worker pool.

#include "vorlant_products/derived/recipe_render.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "vorlant_products/common/map_jobs.hpp"
#include "vorlant_products/derived/heavy_ecape.hpp"
#include "vorlant_products/derived/render_style.hpp"
#include "vorlant_products/derived/render_workers.hpp"
#include "vorlant_products/direct/render_request.hpp"
#include "vorlant_products/direct/settings.hpp"
#include "vorlant_products/plans/presentation.hpp"
#include "vorlant_render/presentation.hpp"

namespace vorlant_products::derived {

namespace {

using Clock = std::chrono::steady_clock;

// The sign check comes before the cast to unsigned, where a negative span would wrap to a huge
// count. The cast to milliseconds drops the fraction, so 1.9 ms is reported as 1.
std::uint64_t elapsed_ms(Clock::time_point start) {
    const auto d = Clock::now() - start;
    return d.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The build, PNG and identity failures of render_derived_output_recipe all pass through here, so a
// change to this conversion reaches all three at once.
ProductsError as_message(const ProductsError& e) { return thread_render_error(e); }

}  // namespace

// The services object is a function-local static: it is built once, on the first call, even when
// several threads arrive together, and the returned reference stays valid for later renders.
// Callers that want another way of saving pass their own DerivedRenderServices instead.
const DerivedRenderServices& default_derived_render_services() {
    static const DerivedRenderServices services{
        [](const vorlant_render::request::MapRenderRequest& r, const std::filesystem::path& path,
           vorlant_render::PngEncodeOptions options) -> Result<vorlant_render::render::RenderPngTiming, ProductsError> {
            // A fresh renderer is made for each call, so concurrent workers share no renderer
            // object through this service.
            auto done = vorlant_render::OrdaneRenderer{}.save_png_profile_with_options_and_style(
                r, path, options, vorlant_render::presentation::StaticPlotStyle::from_env());
            if (!done) return vorlant_base::fail(ProductsError(std::move(done.error())));
            return *done;
        }};
    return services;
}

// Regroups the renderer's fine-grained timings into the coarser stages of a recipe. With 4 ms of
// polygon fill, 10 of projected pixels, 0 of rasterizing and 2 of blitting, the data layer gets 16
// ms. The full state and image timings are kept beside the sums, so no detail is lost.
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
    // Both fields take the caller's wall-clock figure, not the sum of the stages above, so the
    // stages need not add up to it.
    t.total_ms = render_ms;
    t.state_timing = png.state_timing;
    t.image_timing = png.image_timing;
    return t;
}

// Only the model slug has its hyphens replaced; the domain and recipe slugs go in as given. The
// cycle hour is not padded, while the forecast hour has at least three digits: model a-b, cycle 6,
// hour 3, domain d and recipe sbcape give vorlant_a_b_, the date, then _6z_f003_d_sbcape.png. The
// suffix is appended with no separator, so it has to bring its own.
std::string derived_output_file_name(vorlant_core::ModelId model, std::string_view date_yyyymmdd,
                                     std::uint8_t cycle_hour, std::uint16_t forecast_hour, std::string_view domain_slug,
                                     std::string_view recipe_slug, std::string_view suffix) {
    std::string word(model.slug());
    std::replace(word.begin(), word.end(), '-', '_');
    return fmt::format("vorlant_{}_{}_{}z_f{:03}_{}_{}{}.png", word, date_yyyymmdd, cycle_hour, forecast_hour,
                       domain_slug, recipe_slug, suffix);
}

void apply_derived_frame_settings(vorlant_render::request::MapRenderRequest& request,
                                  const vorlant_render::projected_map::ProjectedMap& map) {
    request.domain_frame = direct::product_domain_frame(map.near_global_frame);
}

// Builds the artifact, adjusts its request in place, saves it and then describes the saved file.
// Each step returns early on failure, so an error in the build or the overlays means that save_png
// is never called.
Result<DerivedRenderedRecipe, ProductsError> render_derived_output_recipe(
    const DerivedBatchRequest& request, DerivedRecipe recipe, const vorlant_core::LatLonGrid& grid,
    const std::optional<vorlant_core::NativeGridProjection>& projection,
    const vorlant_render::projected_map::ProjectedMap& map, std::string_view date_yyyymmdd, std::uint8_t cycle_hour,
    std::uint16_t forecast_hour, vorlant_core::SourceId source, vorlant_core::ModelId model,
    const DerivedComputedFields& fields, std::vector<std::string> input_fetch_keys,
    const DerivedRenderOverrides& overrides, const DerivedRenderServices& services) {
    // The suffix is part of the file name: two renders of the same recipe, run and domain share
    // one path unless their suffixes differ.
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
    apply_derived_frame_settings(r, map);
    // The barbs' grid axes depend on the projection of the source grid, not on the map, so they
    // are set here for each barb layer; a recipe without barbs skips the loop.
    for (auto& barbs : r.wind_barbs) barbs.grid_axes = direct::wind_grid_axes(projection);
    const std::string title = derived_title_for_request(request, recipe.title(), fields.identity);
    r.title = title;
    // An override that is present replaces the built subtitle even when its text is empty; an
    // absent one leaves the subtitle alone.
    if (overrides.subtitle_left) r.subtitle_left = *overrides.subtitle_left;
    if (overrides.subtitle_right) r.subtitle_right = *overrides.subtitle_right;
    VORLANT_TRY(apply_derived_overlays(r, request, grid, derived_point_projection(request, grid, projection)));
    auto png = services.save_png(r, path, request.png_encoding);
    if (!png) return vorlant_base::fail(as_message(png.error()));
    // Read before the identity is worked out, so the figure covers the build, the overlays and the
    // save, but not the identity step.
    const std::uint64_t render_ms = elapsed_ms(start);
    // The identity is taken from the path, so this has to follow a successful save.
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

// Puts the contoured recipes first and keeps the given order within both groups. For A, B, C where
// only B has contour settings, mode 1 gives B, A, C; modes 2 and 3 put all recipes in one group
// and so leave the order as it was. Duplicates are kept.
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

// Renders the recipes as jobs and then collects the outcomes on the calling thread in input order,
// whichever job finished first. A recipe that fails becomes a blocker with its reason, and the
// others are still rendered.
DerivedRenderOutcome render_derived_recipes_on_workers(
    const DerivedBatchRequest& request, std::span<const DerivedRecipe> recipes, std::size_t workers,
    const vorlant_core::LatLonGrid& grid, const std::optional<vorlant_core::NativeGridProjection>& projection,
    const vorlant_render::projected_map::ProjectedMap& map, std::string_view date_yyyymmdd, std::uint8_t cycle_hour,
    std::uint16_t forecast_hour, vorlant_core::SourceId source, vorlant_core::ModelId model,
    const DerivedComputedFields& fields, const std::vector<std::string>& input_fetch_keys,
    const DerivedRenderServices& services) {
    // Sized before the jobs start, so each job fills just its own slot and the vector never
    // reallocates under them. The optional marks a slot whose job gave no result.
    std::vector<std::optional<Result<DerivedRenderedRecipe, ProductsError>>> results(recipes.size());
    const auto thrown = common::run_map_jobs(request.map_jobs, recipes.size(), workers, [&](std::size_t i) {
        results[i].emplace(render_derived_output_recipe(request, recipes[i], grid, projection, map, date_yyyymmdd,
                                                        cycle_hour, forecast_hour, source, model, fields,
                                                        input_fetch_keys, DerivedRenderOverrides{}, services));
    });
    DerivedRenderOutcome out;
    out.rendered.reserve(recipes.size());
    for (std::size_t i = 0; i < recipes.size(); ++i) {
        const auto blocked = [&](std::string reason) {
            out.blockers.push_back(
                DerivedRecipeBlocker{std::string(recipes[i].slug()), DerivedSourceRoute::CanonicalDerived, std::move(reason)});
        };
        // Tested first because the branches below dereference the slot: a job that threw leaves it
        // empty, and has to be answered for here.
        if (auto panic = common::render_job_panic(thrown[i], results[i].has_value())) {
            blocked(std::move(*panic));
        } else if (!*results[i]) {
            blocked(results[i]->error().message());
        } else {
            // The first star opens the optional, the second the Result; the recipe is moved out,
            // as the slot is not read again.
            out.rendered.push_back(std::move(**results[i]));
        }
    }
    return out;
}

}  // namespace vorlant_products::derived
