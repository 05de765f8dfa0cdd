// Rendering one direct recipe.

#include "vorlant_products/direct/recipe_render.hpp"

#include "vorlant_products/common/field_title.hpp"

#include "buffer_pool.hpp"

#include <chrono>

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include "vorlant_base/text.hpp"
#include "vorlant_io/cache/atomic_file.hpp"
#include "vorlant_products/direct/spec.hpp"
#include "vorlant_products/places/custom_poi.hpp"
#include "vorlant_products/places/place_labels.hpp"
#include "vorlant_products/plans/presentation.hpp"
#include "vorlant_render/layout.hpp"
#include "vorlant_render/panel.hpp"
#include "vorlant_render/projected_map.hpp"
#include "vorlant_render/renderer.hpp"
#include "vorlant_render/text.hpp"
#include "vorlant_render/wind.hpp"

namespace vorlant_products::direct {

namespace {

using Clock = std::chrono::steady_clock;
using vorlant_core::SelectedField2D;
using vorlant_render::presentation::ProductVisualMode;
using vorlant_render::projected_map::ProjectedMap;

// The one place an aspect is worked out, with the style's chrome scale. Rendering and
// DirectMapRenderer::ready_maps both go through it, so a map projected ahead has the aspect of the
// frame it is later drawn in.
double frame_aspect(ProductVisualMode mode, std::uint32_t w, std::uint32_t h, const DirectMapStyle& style) {
    return product_frame_aspect(mode, w, h, style.chrome_scale);
}

// The provider's map, a ready one, the cache's, or one built now and put
// into the cache (replacing what another worker put there meanwhile). No map
// is copied: a map of an HRRR-size grid is tens of megabytes, and the
// requests refer to its coordinates, which lets the renderer know the grid
// again without comparing it.
Result<std::shared_ptr<const ProjectedMap>, ProductsError> projected_map_for(const DirectDomainRender& d,
                                                                             const ProjectedMapKey& key,
                                                                             const SelectedField2D& field,
                                                                             double aspect,
                                                                             const DirectMapServices& s) {
    // The provider is asked by size alone and goes before the ready maps and the cache. Its map is
    // moved into a shared pointer and not put into the cache; an empty answer falls through to the
    // next source.
    if (s.provider) {
        if (auto provided = s.provider(key.width, key.height)) {
            return std::make_shared<const ProjectedMap>(std::move(*provided));
        }
    }
    if (d.ready_maps) {
        // A key that is present but holds a null pointer counts as absent, so the search goes on
        // to the cache.
        if (const auto it = d.ready_maps->find(key); it != d.ready_maps->end()) {
            if (it->second) return it->second;
        }
    }
    if (auto cached = d.caches.projected_maps->find(key)) return cached;
    // Nothing keeps two workers that both miss from building the same map. The one whose map is
    // replaced in the cache still holds it through the pointer returned here, so its drawing is
    // not disturbed.
    auto built = vorlant_render::projected_map::shared_projected_map(
        VORLANT_TRY(s.build_projected_map(field, d.request.domain.bounds, aspect)));
    d.caches.projected_maps->insert(key, built);
    return built;
}

// Adds the points of interest, then the place labels, to a request that is already built; the
// first failure ends the work and becomes the map's error. The projection takes the same domain
// bounds and aspect as the projected map, so that a point lands where the map puts its
// coordinates. The render bounds are a separate argument, used for the points of interest only.
Result<void, ProductsError> apply_overlays(vorlant_render::request::MapRenderRequest& r, const DirectBatchRequest& q,
                                           const MapBounds& bounds, const SelectedField2D& field, double aspect,
                                           const DirectMapServices& s) {
    // Without either overlay no point projection is made at all.
    if (!q.custom_poi && !q.place_labels) return {};
    const custom_poi::MapPointProjection projection = s.point_projection(field, q.domain.bounds, aspect);
    if (q.custom_poi) {
        auto done = custom_poi::apply_custom_poi_overlay(r, *q.custom_poi, bounds, field.grid.lat, field.grid.lon,
                                                         projection);
        if (!done) return vorlant_base::fail(ProductsError::message(done.error().message()));
    }
    if (q.place_labels) {
        auto done = apply_place_label_overlay_with_density_styling(r, *q.place_labels, q.domain, field.grid.lat,
                                                                   field.grid.lon, projection);
        if (!done) return vorlant_base::fail(ProductsError::message(done.error().message()));
    }
    return {};
}

// A subtitle given in the request is used as it stands, even an empty one. Otherwise the cycle
// hour comes from the run and the date and forecast hour from the request.
std::string left_subtitle(const DirectDomainRender& d, const DirectMapServices& s) {
    const DirectBatchRequest& q = d.request;
    if (q.subtitle_left) return *q.subtitle_left;
    return s.model_time_subtitle(q.model, q.date_yyyymmdd, d.run.cycle_hour, q.forecast_hour);
}

// The request's text replaces the whole line, "source: " included. For the WrfGdex model the same
// text also decides whether the title carries a dataset token, see direct_title_for_request.
std::string right_subtitle(const DirectDomainRender& d) {
    if (d.request.source_text) return *d.request.source_text;
    return fmt::format("source: {}", d.run.source.slug());
}

// Folds the renderer's detailed times into the coarser ones of a direct map: fill 5, projected
// pixels 0, rasterizing 12 and blitting 3 make a data layer time of 20. The detailed structures
// are kept beside the sums. Only single maps come through here; render_composite sets its times
// itself.
void copy_png_timing(DirectRenderTiming& t, const vorlant_render::render::RenderPngTiming& png) {
    t.render_to_image_ms = png.render_to_image_ms;
    const auto& i = png.image_timing;
    t.data_layer_draw_ms = i.polygon_fill_ms + i.projected_pixel_ms + i.rasterize_ms + i.raster_blit_ms;
    t.overlay_draw_ms = i.linework_ms + i.contour_ms + i.barb_ms;
    t.render_state_prep_ms = png.state_timing.state_prep_ms;
    t.png_encode_ms = png.png_encode_ms;
    t.file_write_ms = png.file_write_ms;
    t.state_timing = png.state_timing;
    t.image_timing = png.image_timing;
}

// Null both when the recipe has no fill and when its fill is bound to no selector. The pointer
// leads into the recipe itself, so it is good only as long as the recipe lives.
const vorlant_core::FieldSelector* filled_selector(const vorlant_models::PlotRecipe& r) {
    return r.filled != nullptr && r.filled->selector ? &*r.filled->selector : nullptr;
}

// The recipe's title naming the window its filled field accumulates over.
std::string windowed_title(const DirectDomainRender& d, const vorlant_models::PlotRecipe& recipe) {
    // Stays empty when the recipe has no filled selector or the run recorded no window for it;
    // accumulation_title is then called without a window.
    std::optional<AccumulationWindow> window;
    if (const auto* selector = filled_selector(recipe)) {
        if (const auto it = d.run.accumulations.find(*selector); it != d.run.accumulations.end()) window = it->second;
    }
    return accumulation_title(recipe.title, window);
}

// Draws a map that fills the whole canvas. The steps build on each other: the field and recipe
// give the visual mode, the mode gives the aspect, the bounds and the map's key, and only then can
// the request be built, titled, overlaid and saved. The caller's start time is passed in so that
// project_ms also covers the lookups made before this call.
Result<void, ProductsError> render_single(const DirectDomainRender& d, const PlannedDirectRecipe& p,
                                          const DirectMapServices& s, const std::filesystem::path& path,
                                          DirectRenderTiming& t, const Clock::time_point start) {
    const DirectBatchRequest& q = d.request;
    const vorlant_models::PlotRecipe& recipe = *p.recipe;
    const auto* selector = filled_selector(recipe);
    if (selector == nullptr) return vorlant_base::fail(ProductsError::message("recipe filled field missing selector binding"));
    const SelectedField2D* found = d.fields.find(*selector);
    // The fill is checked here because everything below, from the mode to the title, is worked out
    // from its field.
    if (found == nullptr) {
        return vorlant_base::fail(ProductsError::message(fmt::format("missing filled selector {}", selector->display())));
    }
    const SelectedField2D& field = *found;
    // The ensemble choice enters the contour-only test and through it the visual mode, so it can
    // change the frame's aspect and which projected map is used, not just the colours.
    const bool statistic_only = is_statistic_only(q.ensemble);
    const auto mode = visual_mode_for_direct_recipe(recipe, selector->vertical.kind,
                                                    is_contour_only(recipe, *selector, statistic_only));
    const double aspect = frame_aspect(mode, q.width, q.height, s.style);
    const MapBounds bounds = s.render_bounds(q.domain.bounds, field, mode, q.width, q.height);
    const auto map = VORLANT_TRY(projected_map_for(d, {q.width, q.height, mode}, field, aspect, s));
    t.project_ms = elapsed_ms(start, Clock::now());

    const auto build_start = Clock::now();
    DirectRenderRequest built = VORLANT_TRY(build_render_request(recipe, field, d.fields, map, bounds,
                                                                 q.width, q.height, d.caches, q.fill_geometry_mode,
                                                                 q.fill_level_density, q.ensemble, s.style));
    t.request_build_ms = elapsed_ms(build_start, Clock::now());
    t.field_prepare_ms = built.field_prepare_ms;
    t.contour_prepare_ms = built.contour_prepare_ms;
    t.barb_prepare_ms = built.barb_prepare_ms;
    auto& r = built.request;
    // Takes the plan's fetch product, from which a dataset token may be read, and the recipe title
    // with its accumulation window already named.
    r.title = direct_title_for_request(q, p.fetch_plan.fetch_product, windowed_title(d, recipe), &field, s.style);
    r.subtitle_left = left_subtitle(d, s);
    r.subtitle_right = right_subtitle(d);
    VORLANT_TRY(apply_overlays(r, q, bounds, field, aspect, s));
    auto png = vorlant_render::OrdaneRenderer{}.save_png_profile_with_options_and_style(
        r, path, q.png_encoding, vorlant_render::presentation::StaticPlotStyle::from_env());
    // Given back only once the PNG call is over, as the renderer reads the request until then, and
    // before the result is tested, so that a failed save returns the buffers too. The request must
    // not be drawn from after this line.
    pool::give_back(r);
    if (!png) return vorlant_base::fail(ProductsError(std::move(png.error())));
    copy_png_timing(t, *png);
    return {};
}

// The field a map's title names: its fill, or a composite's first panel
// (the panels come from one plan's files, read as one product).
const SelectedField2D* titled_field(const DirectDomainRender& d, const vorlant_models::PlotRecipe& recipe) {
    // A composite is looked up by its first panel's recipe, and by its own when that component is
    // unknown. The canvas size has no bearing on the answer, since the layout lists the same
    // panels at every size.
    const vorlant_models::PlotRecipe* named = &recipe;
    if (const auto layout = composite_layout(recipe.slug, d.request.width, d.request.height)) {
        if (const auto* first = vorlant_models::plot_recipe(layout->panels.front())) named = first;
    }
    const auto* selector = filled_selector(*named);
    // Null when there is no selector or the field was not loaded; direct_title_for_request accepts
    // that and titles the map without an identity.
    return selector == nullptr ? nullptr : d.fields.find(*selector);
}

// Draws several component recipes as panels of one image under a common header. All panels share
// one projected map, made from the first panel's field, which holds only if their fields lie on
// the same grid: grid_blocker in prepare.cpp turns away composites whose components do not. A
// panel that fails at any step fails the whole image.
Result<void, ProductsError> render_composite(const DirectDomainRender& d, const PlannedDirectRecipe& p,
                                             const CompositeLayout& layout, const DirectMapServices& s,
                                             const std::filesystem::path& path, DirectRenderTiming& t,
                                             const Clock::time_point start) {
    const DirectBatchRequest& q = d.request;
    std::vector<std::pair<const vorlant_models::PlotRecipe*, const SelectedField2D*>> panels;
    // Every panel's recipe and field is found before anything is projected, so a missing component
    // costs no drawing. The panel lists of composite_layout are never empty, which the use of
    // panels.front() below relies on.
    for (std::string_view slug : layout.panels) {
        const vorlant_models::PlotRecipe* component = vorlant_models::plot_recipe(slug);
        if (component == nullptr) {
            return vorlant_base::fail(ProductsError::message(fmt::format("missing component recipe '{}'", slug)));
        }
        const auto* selector = filled_selector(*component);
        if (selector == nullptr) {
            return vorlant_base::fail(ProductsError::message("component recipe filled field missing selector binding"));
        }
        const SelectedField2D* found = d.fields.find(*selector);
        if (found == nullptr) {
            return vorlant_base::fail(
                ProductsError::message(fmt::format("missing component selector {}", selector->display())));
        }
        panels.emplace_back(component, found);
    }
    const auto mode = ProductVisualMode::PanelMember;
    // From here on the panel's size stands in for the canvas size in the aspect, the map key and
    // the bounds. A cloud composite of 1600 by 900 projects a map of 420 by 320.
    const std::uint32_t pw = layout.panel_width, ph = layout.panel_height;
    const double aspect = frame_aspect(mode, pw, ph, s.style);
    const auto map = VORLANT_TRY(projected_map_for(d, {pw, ph, mode}, *panels.front().second, aspect, s));
    t.project_ms = elapsed_ms(start, Clock::now());

    const auto build_start = Clock::now();
    std::vector<vorlant_render::request::MapRenderRequest> requests;
    for (const auto& [component, field] : panels) {
        // The bounds are asked for each field separately, although the projected map is common to
        // all panels.
        const MapBounds bounds = s.render_bounds(q.domain.bounds, *field, mode, pw, ph);
        DirectRenderRequest built =
            VORLANT_TRY(build_render_request(*component, *field, d.fields, map, bounds, pw, ph, d.caches,
                                             q.fill_geometry_mode, q.fill_level_density, q.ensemble, s.style));
        // Summed over the panels, where a single map assigns the value; the caller's timing must
        // therefore arrive with these at zero.
        t.field_prepare_ms += built.field_prepare_ms;
        t.contour_prepare_ms += built.contour_prepare_ms;
        t.barb_prepare_ms += built.barb_prepare_ms;
        // build_render_request is not told the mode, so the panel mode used for the aspect and the
        // map key is set on its result.
        built.request.visual_mode = mode;
        // The subtitles stand once in the common header, so each panel's own are cleared.
        built.request.subtitle_left.reset();
        built.request.subtitle_right.reset();
        VORLANT_TRY(apply_overlays(built.request, q, bounds, *field, aspect, s));
        requests.push_back(std::move(built.request));
    }
    t.request_build_ms = elapsed_ms(build_start, Clock::now());

    const auto compose_start = Clock::now();
    vorlant_render::panel::PanelGridLayout grid;
    // Keeps a strip free above the panels, into which the header lines are drawn once the grid is
    // composed.
    grid.margin_top = layout.header_height;
    grid.rows = layout.rows;
    grid.columns = layout.columns;
    grid.panel_width = pw;
    grid.panel_height = ph;
    grid.background = vorlant_render::color::Rgba::from_u32(0xFFFFFFFFu);
    auto image = vorlant_render::panel::render_panel_grid(grid, requests);
    // Every request goes back to the pool after composing and before the error test, so a failed
    // composition returns them as well.
    for (auto& r : requests) pool::give_back(r);
    if (!image) return vorlant_base::fail(ProductsError(std::move(image.error())));
    t.panel_compose_ms = elapsed_ms(compose_start, Clock::now());
    const std::uint32_t black = vorlant_render::color::Rgba{0, 0, 0, 255}.to_u32();
    // The header names what the panels were read as (a mean, the control),
    // as a single map does.
    vorlant_render::draw_centered_text_line(
        *image, direct_title_for_request(q, std::nullopt, p.recipe->title, titled_field(d, *p.recipe), s.style), 10,
        black, 2);
    // Both subtitles share one centered line here, where a single map keeps them as separate left
    // and right texts.
    vorlant_render::draw_centered_text_line(*image, fmt::format("{} | {}", left_subtitle(d, s), right_subtitle(d)), 35,
                                            black, 1);
    // The directory has to exist before the PNG is written below; a failure to make it ends the
    // work before any encoding.
    if (auto made = vorlant_io::cache::create_directories_private(path.parent_path()); !made) {
        return vorlant_base::fail(ProductsError(std::move(made.error())));
    }
    auto png = vorlant_render::save_rgba_png_profile_with_options(*image, path, q.png_encoding);
    if (!png) return vorlant_base::fail(ProductsError(std::move(png.error())));
    t.png_encode_ms = png->png_encode_ms;
    t.file_write_ms = png->file_write_ms;
    // The composed grid comes back without times of its own, so the whole composing time stands
    // for the image's drawing time and the finer layer times are left as they were.
    t.render_to_image_ms = t.panel_compose_ms;
    t.image_timing.total_ms = t.panel_compose_ms;
    return {};
}

}  // namespace

// Builds the title in three steps: the model's wording from the recipe title and the field's
// identity, a dataset token for WrfGdex, then the style's suffix. The drawn field may be null,
// which leaves out identity and unit. An absent fetch product only narrows the search for the
// token.
std::string direct_title_for_request(const DirectBatchRequest& q, std::optional<std::string_view> fetch_product,
                                     std::string_view recipe_title, const SelectedField2D* drawn,
                                     const DirectMapStyle& style) {
    // Gives the reference below something to bind to when no field is drawn, so no identity is
    // copied; it has to live as long as that reference.
    const std::optional<vorlant_core::FieldIdentity> none;
    const std::optional<vorlant_core::FieldIdentity>& identity = drawn == nullptr ? none : drawn->identity;
    std::string title;
    // This model's title is worded from the requested ensemble view and the identity; the others
    // go by the model, the identity and the field's unit.
    if (q.model == vorlant_core::ModelId::Aifs) {
        const std::optional<std::string> view = q.ensemble ? std::optional(q.ensemble->label()) : std::nullopt;
        title = common::archive_view_title(recipe_title, view, identity);
    } else {
        title = common::field_title(q.model, recipe_title, identity, drawn == nullptr ? "" : drawn->selector.field.unit());
    }
    // The token is left out when the source text names a local WRF netCDF file, in upper or lower
    // case. With no source text at all it is added.
    if (q.model == vorlant_core::ModelId::WrfGdex &&
        (!q.source_text || vorlant_base::ascii_lowercase(*q.source_text).find("local wrf netcdf") == std::string::npos)) {
        std::optional<std::string_view> token;
        if (fetch_product) {
            // The override set for this product goes first, as it replaces what is fetched; the
            // product's own name is read only if the override gives no token.
            const auto it = q.direct_product_overrides.find(std::string(*fetch_product));
            if (it != q.direct_product_overrides.end()) token = dataset_token_from_product(it->second);
            if (!token) token = dataset_token_from_product(*fetch_product);
        }
        // The last search takes the first override, in the container's order, that yields a token,
        // and does not run if one is already known. A composite's header starts here, since it
        // passes no fetch product. If this finds none either, the title ends in "(d612005)".
        for (auto it = q.direct_product_overrides.begin(); !token && it != q.direct_product_overrides.end(); ++it) {
            token = dataset_token_from_product(it->second);
        }
        title = fmt::format("{} ({})", title, token.value_or("d612005"));
    }
    return style.title_with_suffix(std::move(title));
}

// Renders one recipe to its PNG and gathers the record of it. The output path and the fetch record
// are settled first, then the recipe is drawn as a composite or a single map, and the identity is
// taken from the finished file. An error at any step returns no record, even if the PNG has
// already been written.
Result<DirectRenderedRecipe, ProductsError> render_direct_recipe(const DirectDomainRender& d,
                                                                 const PlannedDirectRecipe& p,
                                                                 const DirectMapServices& s) {
    const auto start = Clock::now();
    const DirectBatchRequest& q = d.request;
    const std::filesystem::path path = direct_output_path(q, d.run.cycle_hour, p.recipe->slug);
    // prepare_direct_batch_from_inputs files its fetch records under the group's product, so the
    // plan's product must be mapped to that canonical name before the lookup; its own name could
    // miss the record.
    const std::string canonical = canonical_fetch_product_for_selectors(q, p.fetch_plan.fetch_product,
                                                                        plan_selectors(p.fetch_plan));
    const auto runtime = d.fetch_runtime.find(canonical);
    // Checked before drawing, because the record's source, URL and fetch key are needed below and
    // a map without them could not be described.
    if (runtime == d.fetch_runtime.end()) {
        return vorlant_base::fail(ProductsError::message(
            fmt::format("missing direct fetch runtime truth for canonical family '{}'", canonical)));
    }
    DirectRenderedRecipe out;
    if (const auto layout = composite_layout(p.recipe->slug, q.width, q.height)) {
        VORLANT_TRY(render_composite(d, p, *layout, s, path, out.timing, start));
    } else {
        VORLANT_TRY(render_single(d, p, s, path, out.timing, start));
    }
    // Read back from the path, so it must follow the save. The time it takes counts into total_ms
    // and, through it, into render_ms.
    out.content_identity = VORLANT_TRY(publication::artifact_identity_from_path(path));
    out.timing.total_ms = elapsed_ms(start, Clock::now());
    // Everything that is not projecting: a total of 900 with 250 for the map leaves 650. The test
    // keeps the difference from falling below zero.
    out.timing.render_ms = out.timing.total_ms > out.timing.project_ms ? out.timing.total_ms - out.timing.project_ms : 0;
    out.recipe_slug = std::string(p.recipe->slug);
    out.title = direct_title_for_request(q, p.fetch_plan.fetch_product, windowed_title(d, *p.recipe),
                                         titled_field(d, *p.recipe), s.style);
    out.source_route = std::string(direct_source_route(p.recipe->slug));
    // The product the plan asked for; the next field holds the one really fetched, which an
    // override can make different.
    out.grib_product = std::string(p.fetch_plan.fetch_product);
    out.fetched_grib_product = runtime->second.fetched_product;
    out.resolved_source = runtime->second.resolved_source;
    out.resolved_url = runtime->second.resolved_url;
    out.output_path = path;
    out.input_fetch_keys = {runtime->second.fetch_key};
    // An overlay the plan left out does not fail the map; it is told to the reader as a note.
    for (const vorlant_models::LeftOutOverlay& o : p.fetch_plan.left_out) {
        out.notes.push_back(vorlant_models::left_out_note(o));
    }
    return out;
}

// The same call render_single makes, so a caller learns the bounds a single map will be drawn
// with. Composite panels differ, as they ask with their own panel size.
std::array<double, 4> DirectMapRenderer::render_bounds(const DirectBatchRequest& request, const SelectedField2D& field,
                                                       ProductVisualMode mode) const {
    return services_.render_bounds(request.domain.bounds, field, mode, request.width, request.height);
}

bool DirectMapRenderer::drawn_by_inverse_raster(const SelectedField2D& field, const CropFrame& frame) const {
    return services_.inverse_raster(field, frame);
}

bool DirectMapRenderer::periodic(const SelectedField2D& field) const { return services_.periodic(field); }

bool DirectMapRenderer::lambert_variant() const { return services_.lambert_variant; }

// The namespace is spelled out because this method's name hides the free function of the same
// name. The answer always holds a value here.
std::optional<double> DirectMapRenderer::frame_aspect(const DirectBatchRequest& request, ProductVisualMode mode) const {
    return direct::frame_aspect(mode, request.width, request.height, services_.style);
}

// Uses the aspect the drawing will use, so the cover is that of the real frame.
std::optional<std::array<double, 4>> DirectMapRenderer::frame_cover(const DirectBatchRequest& request,
                                                                    const SelectedField2D& field,
                                                                    ProductVisualMode mode) const {
    return services_.frame_cover(field, request.domain.bounds,
                                 direct::frame_aspect(mode, request.width, request.height, services_.style));
}

std::optional<std::string> DirectMapRenderer::frame_coverage_blocker(const ProjectedMap& map,
                                                                     const SelectedField2D& field) const {
    return services_.frame_coverage_blocker(map, field);
}

// Builds, from one reference field, the maps a batch will need, for projected_map_for to find by
// key. It works in three passes: reduce the keys to distinct maps, build those in parallel, then
// hand each key its shared pointer. A key's mode matters only through the aspect it gives.
Result<ReadyProjectedMaps, ProductsError> DirectMapRenderer::ready_maps(const DirectBatchRequest& request,
                                                                        const SelectedField2D& reference,
                                                                        const std::vector<ProjectedMapKey>& keys) const {
    ReadyProjectedMaps maps;
    // Keys of one size and aspect share one map. The distinct maps are built
    // side by side: this runs before any worker starts. The first failure in
    // key order is the one reported, as when they were built one by one.
    std::vector<std::tuple<std::uint32_t, std::uint32_t, double, ProjectedMapKey>> built;
    std::vector<std::size_t> source(keys.size());
    for (std::size_t k = 0; k < keys.size(); ++k) {
        const ProjectedMapKey& key = keys[k];
        const double aspect = direct::frame_aspect(key.mode, key.width, key.height, services_.style);
        // Aspects are compared exactly, so two that differ in the last digit get a map each.
        const auto same = std::find_if(built.begin(), built.end(), [&](const auto& b) {
            return std::get<0>(b) == key.width && std::get<1>(b) == key.height && std::get<2>(b) == aspect;
        });
        // The index of this key's map in built. For a new map it equals the current size, which is
        // just where the next line appends it. Two keys of equal size and aspect followed by one
        // of another size give 0, 0, 1 and two maps to build.
        source[k] = std::size_t(same - built.begin());
        if (same == built.end()) built.emplace_back(key.width, key.height, aspect, key);
    }
    // One slot for each distinct map, empty until its task fills it. Each task writes its own slot
    // only, so no lock is needed.
    std::vector<std::optional<Result<ProjectedMap, ProductsError>>> made(built.size());
    tbb::parallel_for(std::size_t{0}, built.size(), [&](std::size_t b) {
        made[b].emplace(services_.build_projected_map(reference, request.domain.bounds, std::get<2>(built[b])));
    });
    // Every key of one map holds the same object, never a copy. Its
    // coordinate arrays serve the next batch's map once the last request
    // drawn from it lets go.
    std::vector<std::shared_ptr<const ProjectedMap>> shared(built.size());
    for (std::size_t k = 0; k < keys.size(); ++k) {
        const std::size_t b = source[k];
        // Only the first key of a map takes it out of its slot. Later keys must reuse the pointer,
        // because the slot's map has been moved from.
        if (!shared[b]) {
            auto& map = *made[b];
            if (!map) return vorlant_base::fail(map.error());
            shared[b] = vorlant_render::projected_map::shared_projected_map(std::move(*map));
        }
        // A key listed twice keeps its first entry, which points to the same map anyway.
        maps.emplace(keys[k], shared[b]);
    }
    return maps;
}

// Runs the search for extrema ahead of the maps, once for each contour selector however many
// recipes draw it. It returns nothing and reports no error: recipes without a bound contour,
// missing fields and layers that show no extrema are passed over.
void DirectMapRenderer::prepare_shared(const DirectDomainRender& domain,
                                       const std::vector<PlannedDirectRecipe>& recipes) const {
    std::vector<vorlant_core::FieldSelector> done;
    for (const PlannedDirectRecipe& p : recipes) {
        const vorlant_models::PlotRecipe* recipe = p.recipe;
        if (recipe == nullptr || recipe->contour == nullptr || !recipe->contour->selector) continue;
        const vorlant_core::FieldSelector& selector = *recipe->contour->selector;
        if (std::find(done.begin(), done.end(), selector) != done.end()) continue;
        // Noted before the field is looked up, so a selector whose field is missing is not tried
        // again for the next recipe.
        done.push_back(selector);
        const vorlant_core::SelectedField2D* field = domain.fields.find(selector);
        if (field == nullptr) continue;
        // The layer the maps take from the same cache, so the search runs
        // over the very values they draw.
        const auto layer = cached_contour_layer(selector, field->values, *domain.caches.contour_layers,
                                                services_.style.contour_layer);
        // A layer that could not be made, or whose style marks no extrema, needs no search.
        if (!layer || !layer->style.show_extrema) continue;
        // Searched as the maps' overlays search it: round the globe where
        // their grid's rows close.
        vorlant_render::render::prepare_extrema(
            layer->shared_values ? std::span<const float>(*layer->shared_values) : std::span<const float>(layer->values),
            field->grid.nx, field->grid.ny,
            vorlant_render::projected_map::rows_close_round_globe(field->grid.lat, field->grid.lon));
    }
}

Result<DirectRenderedRecipe, ProductsError> DirectMapRenderer::render_recipe(const DirectDomainRender& domain,
                                                                             const PlannedDirectRecipe& recipe) const {
    return render_direct_recipe(domain, recipe, services_);
}

}  // namespace vorlant_products::direct
