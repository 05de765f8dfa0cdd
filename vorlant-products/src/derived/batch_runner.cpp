// The derived batch runner of one domain, with its native-route stage.

#include "vorlant_products/derived/batch_runner.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "vorlant_base/processors.hpp"
#include "vorlant_io/cache/atomic_file.hpp"
#include "vorlant_products/common/field_title.hpp"
#include "vorlant_products/common/map_jobs.hpp"
#include "vorlant_products/common/settings.hpp"
#include "vorlant_products/derived/heavy_ecape.hpp"
#include "vorlant_products/derived/recipe_render.hpp"
#include "vorlant_products/derived/render_style.hpp"
#include "vorlant_products/derived/render_workers.hpp"
#include "vorlant_products/derived/thermo_native.hpp"
#include "vorlant_products/direct/request.hpp"
#include "vorlant_products/plans/presentation.hpp"

namespace vorlant_products::derived {

namespace {

using Clock = std::chrono::steady_clock;
using vorlant_core::CanonicalBundleDescriptor;
using vorlant_core::LatLonGrid;
using vorlant_core::NativeGridProjection;
using vorlant_render::projected_map::ProjectedMap;

// Whole milliseconds, cut and not rounded: 1.9 ms counts as 1. Sums of several calls can therefore
// fall a little short of the time spent.
std::uint64_t elapsed_ms(Clock::time_point start) {
    const auto d = Clock::now() - start;
    return d.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

ProductsError msg(std::string text) { return ProductsError::message(std::move(text)); }

// The working state of one run.
struct RunState {
    // Maps drawn, keyed by the recipe's index. By the end of a run each planned recipe must be
    // here or in failed, or the batch returns an error.
    std::unordered_map<std::uint8_t, DerivedRenderedRecipe> rendered;
    // Maps not drawn: their render failed, or their field covers almost none
    // of the frame.
    std::unordered_map<std::uint8_t, DerivedRecipeBlocker> failed;
    // The grid the fields below are cut to, with its projection and map. They are set together
    // from one cut; a map drawn with the grid of one cut and the fields of another would be
    // misplaced.
    std::optional<LatLonGrid> grid;
    std::optional<NativeGridProjection> projection;
    std::optional<ProjectedMap> map;
    DerivedComputedFields fields;
    std::vector<NativeThermoArtifactReport> natives;
    std::optional<gridded::SharedTiming> fetch_decode;
    // Set for one model only, when its load carried crop metadata and there is something to
    // compute.
    std::optional<DerivedMemoryProfile> memory;
    std::optional<DerivedHeavyTiming> heavy;
    std::uint64_t compute_ms = 0;
    std::uint64_t project_ms = 0;
    std::uint64_t native_extract_ms = 0;
    // The wants of the hour's records whose element the file lists twice.
    std::vector<vorlant_io::RefusedWant> duplicates;
};

// The window of the hour's shared fields for this domain.
Result<void, ProductsError> shared_crop(const DerivedBatchRequest& request, const PreparedSharedDerivedFields& pre,
                                        const ProjectedMap& full_map, RunState& st) {
    // The classification works on the projected positions of the hour's whole grid, so full_map
    // must come from the same grid as pre.grid, with matching sides.
    const auto hit = VORLANT_TRY(gridded::classify_projected_grid_intersection(
        pre.grid.nx, pre.grid.ny, full_map.x, full_map.y,
        gridded::ProjectedExtent{full_map.x_min, full_map.x_max, full_map.y_min, full_map.y_max}, 2,
        full_map.closes_rows || direct::has_periodic_geographic_axis(pre.grid, pre.native_projection)));
    // The frame's one cut: a rectangle, or a run round the end of rows that
    // go round the globe (its longitudes run on across the seam).
    std::optional<gridded::CropWindow> window;
    if (const auto* w = std::get_if<gridded::GridWindow>(&hit.value)) window = *w;
    if (const auto* w = std::get_if<gridded::WrappingWindow>(&hit.value)) window = *w;
    if (window) {
        LatLonGrid grid = VORLANT_TRY(gridded::crop_latlon_grid(pre.grid, *window));
        // The map is projected again from the cut grid, so that it matches the cut fields point
        // for point. It is built before the grid is moved into the state.
        st.map = VORLANT_TRY(derived_projected_map(request, grid, pre.native_projection));
        st.fields = crop_computed_fields(pre.fields, pre.grid.nx, *window);
        st.grid = std::move(grid);
        st.projection = pre.native_projection;
        return {};
    }
    // The frame takes in the whole grid. The hour's fields are shared between domains and const
    // here, so they are copied, not moved.
    if (std::holds_alternative<gridded::ProjectedGridIntersection::Full>(hit.value)) {
        st.grid = pre.grid;
        st.projection = pre.native_projection;
        st.map = full_map;
        st.fields = pre.fields;
        return {};
    }
    // Neither a window nor the full grid means that the frame and the data do not meet. This fails
    // the batch and is not recorded as a blocker.
    return vorlant_base::fail(
        msg(fmt::format("derived projected crop for domain '{}' produced an empty domain", request.domain.slug)));
}

// Matches on both the descriptor and the hour, since a plan can hold bundles of several hours. The
// pointer leads into loaded.plan and is valid as long as that is; null means that no such bundle
// was planned.
const runtime::PlannedBundle* first_bundle(const runtime::LoadedBundleSet& loaded, CanonicalBundleDescriptor d,
                                           std::uint16_t hour) {
    for (const auto& b : loaded.plan.bundles) {
        if (b.id.descriptor == d && b.id.forecast_hour == hour) return &b;
    }
    return nullptr;
}

// Case A: the surface bundle alone.
Result<void, ProductsError> prepare_surface_only(const DerivedBatchRequest& request,
                                                 const PlannedDerivedSourceRoutes& plan,
                                                 const runtime::LoadedBundleSet& loaded,
                                                 const PreparedSharedDerivedFields* pre, const DerivedKernels& kernels,
                                                 RunState& st) {
    const auto* bundle = first_bundle(loaded, CanonicalBundleDescriptor::SurfaceAnalysis, request.forecast_hour);
    if (bundle == nullptr) return vorlant_base::fail(msg("derived surface-only compute missing planned surface bundle"));
    // A planned bundle can still lack decoded fields; the error then carries the load's own reason
    // for the bundle.
    const auto it = loaded.surface.find(bundle->id);
    if (it == loaded.surface.end()) {
        return vorlant_base::fail(msg(decode_failure_text("derived surface-only compute missing decoded surface bundle", loaded.bundle_failure(*bundle))));
    }
    const gridded::SurfaceFields& s = it->second.value;
    st.duplicates = s.duplicates;
    LatLonGrid grid = VORLANT_TRY(s.core_grid());
    const auto project_start = Clock::now();
    // Built from the whole grid before that grid is moved into the local fields further down.
    ProjectedMap full_map = VORLANT_TRY(derived_projected_map(request, grid, s.native_projection));
    st.project_ms = elapsed_ms(project_start);
    // With fields computed for the hour there is nothing to compute here: compute_ms stays 0 and
    // the timing is the hour's shared one.
    if (pre != nullptr) {
        VORLANT_TRY(shared_crop(request, *pre, full_map, st));
        st.fetch_decode = pre->shared_timing;
        return {};
    }
    // Cut to the domain's window as the hour's shared fields are, so that a
    // domain's maps are the same whether it was asked alone or beside others
    // (the barbs count their stride from the window's corner).
    const auto compute_start = Clock::now();
    // Wrapped in the shared form without a timing, so both ways go through shared_crop. Fields are
    // computed on the whole grid and cut afterwards.
    PreparedSharedDerivedFields own{std::move(grid), std::nullopt, s.native_projection,
                                    VORLANT_TRY(compute_surface_only_derived_fields(s, plan.compute_recipes, kernels))};
    st.compute_ms = elapsed_ms(compute_start);
    return shared_crop(request, own, full_map, st);
}

// Case C: the surface and pressure pair (and the heavy renders).
Result<void, ProductsError> prepare_pair(const DerivedBatchRequest& request, const PlannedDerivedSourceRoutes& plan,
                                         const runtime::LoadedBundleSet& loaded,
                                         const PreparedSharedDerivedFields* pre, const DerivedBatchServices& services,
                                         vorlant_core::SourceId source, const std::vector<std::string>& keys,
                                         RunState& st) {
    auto pair = loaded.require_surface_pressure_pair();
    if (!pair) return vorlant_base::fail(msg(fmt::format("derived surface/pressure pair unavailable: {}", pair.error())));
    const gridded::SurfaceFields& s = pair->surface->value;
    const gridded::PressureFields& p = pair->pressure->value;
    // Kept for the notes added at the end of the run: the surface file's repeated elements first,
    // then the pressure file's.
    st.duplicates = s.duplicates;
    st.duplicates.insert(st.duplicates.end(), p.duplicates.begin(), p.duplicates.end());
    // The estimate is made before any computing, from the fields as loaded.
    if (!plan.compute_recipes.empty() && request.model == vorlant_core::ModelId::RrfsA && loaded.rrfs_crop) {
        st.memory = derived_memory_profile(*loaded.rrfs_crop, s, p, plan.compute_recipes);
    }
    LatLonGrid grid = VORLANT_TRY(s.core_grid());
    const auto pair_start = Clock::now();
    ProjectedMap full_map = VORLANT_TRY(derived_projected_map(request, grid, s.native_projection));
    if (pre != nullptr) {
        VORLANT_TRY(shared_crop(request, *pre, full_map, st));
        st.fetch_decode = pre->shared_timing;
    } else if (!plan.compute_recipes.empty()) {
        // Here the surface and pressure inputs are cut first and the recipes computed on the cut,
        // so the work follows the size of the domain. No domain in the result means that the whole
        // grid is used.
        auto domain = VORLANT_TRY(gridded::crop_heavy_domain_for_projected_extent(
            s, p, full_map.x, full_map.y,
            gridded::ProjectedExtent{full_map.x_min, full_map.x_max, full_map.y_min, full_map.y_max}, 2,
            full_map.closes_rows));
        // These refer into domain when there is one, so it has to stay whole until the fields are
        // computed.
        const gridded::SurfaceFields& cs = domain ? domain->surface : s;
        const gridded::PressureFields& cp = domain ? domain->pressure : p;
        std::optional<ProjectedMap> cropped_map;
        if (domain) cropped_map = VORLANT_TRY(derived_projected_map(request, domain->grid, domain->surface.native_projection));
        const auto compute_start = Clock::now();
        st.fields = VORLANT_TRY(compute_derived_fields_generic(cs, cp, plan.compute_recipes, services.kernels));
        st.compute_ms = elapsed_ms(compute_start);
        // Copied and not moved, because the heavy renders below still need the whole grid, and
        // full_map with it.
        st.grid = domain ? domain->grid : grid;
        st.projection = s.native_projection;
        st.map = cropped_map ? std::move(*cropped_map) : full_map;
        st.fetch_decode = VORLANT_TRY(
            severe::build_shared_timing_for_pair(loaded, pair->surface_bundle->id, pair->pressure_bundle->id));
    } else {
        // Heavy recipes alone: the grid, map and fields of the state stay unset, and the timing is
        // all that is recorded here.
        st.fetch_decode = VORLANT_TRY(
            severe::build_shared_timing_for_pair(loaded, pair->surface_bundle->id, pair->pressure_bundle->id));
    }
    if (!plan.heavy_recipes.empty()) {
        // The heavy renders get the uncut surface, pressure, grid and map, not the cut made above
        // for the other recipes.
        DerivedHeavyRun heavy = VORLANT_TRY(render_derived_heavy_recipes(
            request, plan.heavy_recipes, s, p, grid, full_map, request.date_yyyymmdd, loaded.cycle.hour_utc,
            request.forecast_hour, source, request.model, DerivedRenderOverrides{}, keys, services.render));
        for (auto& r : heavy.rendered) {
            auto recipe = DerivedRecipe::parse(r.recipe_slug);
            if (recipe) st.rendered.insert_or_assign(recipe->index(), std::move(r));
        }
        for (auto& b : heavy.blocked) {
            auto recipe = DerivedRecipe::parse(b.recipe_slug);
            if (recipe) st.failed.insert_or_assign(recipe->index(), std::move(b));
        }
        // The heavy maps left undrawn because a stop was asked are blocked.
        for (const DerivedRecipe recipe : plan.heavy_recipes) {
            // Without an entry here, a heavy recipe that was not reached would later be taken for
            // a light one and drawn from fields that were not prepared for it.
            if (st.rendered.contains(recipe.index()) || st.failed.contains(recipe.index())) continue;
            st.failed.insert_or_assign(recipe.index(),
                                       DerivedRecipeBlocker{std::string(recipe.slug()), DerivedSourceRoute::CanonicalDerived,
                                                            std::string(common::kStoppedText)});
        }
        st.heavy = heavy.timing;
    }
    st.project_ms = elapsed_ms(pair_start);
    return {};
}

// The member a native field stands in for.
DerivedComputedFields::Member* native_member(DerivedRecipe recipe, DerivedComputedFields& f) {
    using R = DerivedRecipe;
    // Recipes absent from this list cannot be drawn from a native field, and the caller turns the
    // null into an error. The pointer leads into f, so f must outlive its use.
    switch (recipe) {
        case R::Sbcape: return &f.sbcape_jkg;
        case R::Sbcin: return &f.sbcin_jkg;
        case R::Sblcl: return &f.sblcl_m;
        case R::Mlcape: return &f.mlcape_jkg;
        case R::Mlcin: return &f.mlcin_jkg;
        case R::Mucape: return &f.mucape_jkg;
        case R::Mucin: return &f.mucin_jkg;
        case R::LiftedIndex: return &f.lifted_index_c;
        case R::BulkShear01km: return &f.shear_01km_kt;
        case R::BulkShear06km: return &f.shear_06km_kt;
        case R::Srh01km: return &f.srh_01km_m2s2;
        case R::Srh03km: return &f.srh_03km_m2s2;
        default: return nullptr;
    }
}

bool same_grid_f32(const LatLonGrid& a, const LatLonGrid& b) {
    // An exact comparison, with the sides first as they are cheap to compare. Grids that differ in
    // the last bit count as different and cost one more projection, while a loose match could
    // place values wrongly.
    return a.nx == b.nx && a.ny == b.ny && a.lat == b.lat && a.lon == b.lon;
}

// The native routes: each field read, cut and made ready in plan order on
// the calling thread, then the maps drawn.
Result<void, ProductsError> render_native_routes(const DerivedBatchRequest& request,
                                                 const PlannedDerivedSourceRoutes& plan,
                                                 const runtime::LoadedBundleSet& loaded, vorlant_core::SourceId source,
                                                 const std::vector<std::string>& keys,
                                                 const DerivedRenderServices& services, RunState& st) {
    // A native map ready to draw: its render request and where it goes.
    struct NativeDraw {
        // Points into the plan's route list, which must neither change nor go away until the
        // results are gathered.
        const PlannedNativeThermoRoute* route;
        vorlant_render::request::MapRenderRequest request;
        std::string title;
        std::filesystem::path path;
        // Time spent building the request on the calling thread; the time to save is added to it
        // for the recipe's render_ms.
        std::uint64_t build_ms;
        std::vector<std::string> notes;  // the field read when its file lists it twice
    };
    std::vector<NativeDraw> draws;
    draws.reserve(plan.native_routes.size());
    for (const PlannedNativeThermoRoute& route : plan.native_routes) {
        const runtime::PlannedBundle* bundle = nullptr;
        for (const auto& b : loaded.plan.bundles) {
            // The product must match as well as the descriptor, since different routes may read
            // different native files.
            if (b.id.descriptor == CanonicalBundleDescriptor::NativeAnalysis && b.id.product == route.fetch_product) {
                bundle = &b;
                break;
            }
        }
        if (bundle == nullptr) {
            return vorlant_base::fail(msg(fmt::format("native thermo planner missed fetch for '{}' ({})",
                                                      route.recipe.slug(), route.fetch_product)));
        }
        const runtime::FetchedBundleBytes* file = loaded.fetched_for(*bundle);
        if (file == nullptr) {
            // With why the fetch failed, when the load knows it.
            const std::string* why = loaded.bundle_failure(*bundle);
            return vorlant_base::fail(msg(why ? fmt::format("native thermo fetch missing for {}: {}", route.recipe.slug(), *why)
                                              : fmt::format("native thermo fetch missing for {}", route.recipe.slug())));
        }
        const auto extract_start = Clock::now();
        const auto not_found = [&] {
            return msg(fmt::format("native derived field '{}' not found in {}", route.recipe.slug(), route.fetch_product));
        };
        // Routes of another kind are refused before the load. One model has its own message for
        // this; the others get the usual "not found" text.
        if (route.source_kind != NativeSourceKind::Grib2Candidate) {
            if (request.model == vorlant_core::ModelId::WrfGdex) {
                return vorlant_base::fail(msg(std::string(vorlant_io::IoError::kWrfNetcdfUnsupported)));
            }
            return vorlant_base::fail(not_found());
        }
        vorlant_io::LoadOptions options;
        // Without the cache the root stays unset in the options, so the loader is given no
        // directory to use.
        if (request.use_cache) options.cache_root = request.cache_root;
        auto found = VORLANT_TRY(thermo_native::load_native_thermo_field(
            request.model, route.field_kind, vorlant_io::ModelFile{&file->file.request, &file->file.fetched}, options));
        if (!found.field) {
            // A field that was present but set aside is told apart from one that is missing, so
            // the message can carry the reason.
            if (found.set_aside) {
                return vorlant_base::fail(msg(fmt::format("native derived field '{}' not found in {}; one was set aside: {}",
                                                          route.recipe.slug(), route.fetch_product, *found.set_aside)));
            }
            return vorlant_base::fail(not_found());
        }
        thermo_native::NativeThermoField& field = *found.field;
        std::vector<std::string> notes;
        for (const vorlant_io::RefusedWant& d : found.duplicates) {
            notes.push_back(common::duplicate_note(d, request.forecast_hour));
        }
        // The part of the grid the map's frame shows, which reaches beyond the
        // domain at the frame's corners and sides.
        const vorlant_render::projected_map::GeographicBounds cover = direct::frame_geographic_bounds(
            field.grid.lat, field.grid.lon, std::nullopt,
            {request.domain.west(), request.domain.east(), request.domain.south(), request.domain.north()},
            derived_map_aspect(request.output_width, request.output_height));
        const std::array<double, 4> cover_bounds{cover.west, cover.east, cover.south, cover.north};
        // Tried without padding first: no window means that the frame misses the data, and a
        // window equal to the whole grid lets the grid and values be moved without a cut.
        const auto whole = native_domain_window(field.grid, cover_bounds, 0);
        if (!whole) return vorlant_base::fail(msg("requested native derived crop produced an empty domain"));
        LatLonGrid grid;
        std::vector<double> values;
        if (*whole == direct::DirectCropWindow{gridded::GridWindow{0, field.grid.nx, 0, field.grid.ny}}) {
            grid = std::move(field.grid);
            values = std::move(field.values);
        } else {
            const vorlant_render::projected_map::GeographicBounds b{request.domain.west(), request.domain.east(),
                                                                    request.domain.south(), request.domain.north()};
            // Decides the padding alone: native_crop_pad adds none unless this mesh can be drawn
            // by an inverse projection.
            const bool inverse = direct::inverse_raster_projection_for_latlon_mesh(std::nullopt, b, field.grid.lat,
                                                                                   field.grid.lon)
                                     .has_value();
            // Dereferenced without a check of its own; it relies on the unpadded call above having
            // found a window for the same box.
            const auto window = *native_domain_window(field.grid, cover_bounds, native_crop_pad(inverse));
            // A cut round the end of the rows runs its longitudes on round the
            // frame's centre, as the direct lane's does.
            const bool periodic = direct::has_periodic_geographic_axis(field.grid, std::nullopt);
            grid = VORLANT_TRY(direct::cut_grid_to(
                field.grid, direct::crop_frame(cover.west, cover.east, cover.south, cover.north), window, periodic));
            // Cut with the same window as the grid, or the values would no longer line up with
            // their points. The row length passed is that of the uncut field.
            auto cut = direct::crop_values_for_direct(field.values, field.grid.nx, window);
            if (!cut) return vorlant_base::fail(ProductsError(std::move(cut.error())));
            values = std::move(*cut);
        }
        // Added up over the routes; it covers loading and cutting a field but not its projection.
        st.native_extract_ms += elapsed_ms(extract_start);

        ProjectedMap map;
        // When the cut equals the grid already prepared, its map is reused and the projection is
        // not done again.
        if (st.grid && same_grid_f32(*st.grid, grid)) {
            if (!st.map) return vorlant_base::fail(msg("native thermo projection missing during main render"));
            map = *st.map;
        } else {
            const auto project_start = Clock::now();
            map = VORLANT_TRY(derived_projected_map(request, grid, std::nullopt));
            st.project_ms += elapsed_ms(project_start);
            // With no grid from the earlier stage, the first native grid is kept, so later routes
            // on the same cut can reuse its map.
            if (!st.grid) {
                st.grid = grid;
                st.map = map;
            }
        }
        // A poorly covered frame blocks this recipe and the loop goes on, unlike the errors above,
        // which end the whole batch.
        if (auto reason = direct::frame_coverage_blocker(map, grid, std::nullopt)) {
            st.failed.insert_or_assign(route.recipe.index(),
                                       DerivedRecipeBlocker{std::string(route.recipe.slug()), route.route, std::move(*reason)});
            continue;
        }
        DerivedComputedFields fields;
        // One member is filled in an otherwise empty set of fields, so that the native values go
        // through the same artifact builder as computed ones.
        DerivedComputedFields::Member* member = native_member(route.recipe, fields);
        if (member == nullptr) {
            return vorlant_base::fail(
                msg(fmt::format("recipe '{}' does not support native derived rendering", route.recipe.slug())));
        }
        *member = std::move(values);
        const std::optional<vorlant_core::FieldIdentity> identity = field.identity;
        // Ensemble requests add their own slug to the file name, which keeps the file apart from
        // that of the same map without an ensemble.
        const std::string suffix = request.ensemble ? fmt::format("_{}", request.ensemble->filename_slug()) : std::string();
        const std::filesystem::path path =
            request.out_dir / derived_output_file_name(request.model, request.date_yyyymmdd, loaded.cycle.hour_utc,
                                                       request.forecast_hour, request.domain.slug,
                                                       route.recipe.slug(), suffix);
        const auto build_start = Clock::now();
        DerivedRenderArtifact artifact = VORLANT_TRY(build_render_artifact_with_contour_mode(
            route.recipe, grid, map, request.date_yyyymmdd, loaded.cycle.hour_utc, request.forecast_hour, source,
            request.model, request.output_width, request.output_height, fields, request.render_mode,
            request.discrete_scale_density));
        auto& r = artifact.request;
        apply_derived_frame_settings(r, map);
        std::string title = derived_title_for_request(request, route.recipe.title(), identity);
        // Copied here, because the title itself is moved into the draw below and ends up in the
        // recipe's report.
        r.title = title;
        VORLANT_TRY(apply_derived_overlays(r, request, grid, derived_point_projection(request, grid, std::nullopt)));
        draws.push_back(NativeDraw{&route, std::move(r), std::move(title), path, elapsed_ms(build_start),
                                   std::move(notes)});
    }

    // The maps are drawn as the other derived maps are: on the workers handed
    // in with the request (an hour's map workers), else in turn here. A map
    // whose save fails is blocked alone.
    std::vector<std::optional<Result<DerivedRenderedRecipe, ProductsError>>> results(draws.size());
    // Each job touches its own draw and result slot, so nothing is locked. With no map jobs handed
    // in, the count of 1 asks for no extra workers.
    const auto thrown = common::run_map_jobs(request.map_jobs, draws.size(), 1, [&](std::size_t i) {
        NativeDraw& d = draws[i];
        // VORLANT_TRY returns from this inner lambda, so a failed save lands in the slot as an
        // error. A slot still empty afterwards means that the job threw or was stopped before it
        // began.
        results[i].emplace([&]() -> Result<DerivedRenderedRecipe, ProductsError> {
            const auto save_start = Clock::now();
            const auto png = VORLANT_TRY(services.save_png(d.request, d.path, request.png_encoding));
            const std::uint64_t render_ms = d.build_ms + elapsed_ms(save_start);
            DerivedRenderedRecipe rec;
            rec.recipe_slug = std::string(d.route->recipe.slug());
            rec.title = std::move(d.title);
            rec.source_route = d.route->route;
            rec.output_path = d.path;
            // Has to follow the save, since the identity is taken from the file at that path.
            rec.content_identity = VORLANT_TRY(publication::artifact_identity_from_path(d.path));
            rec.input_fetch_keys = keys;
            rec.notes = std::move(d.notes);
            rec.timing = derived_recipe_timing(png, render_ms);
            return rec;
        }());
    });
    // The results are gathered on the calling thread and in plan order, so the state needs no lock
    // and the native reports keep a steady order however the jobs ended.
    for (std::size_t i = 0; i < draws.size(); ++i) {
        const PlannedNativeThermoRoute& route = *draws[i].route;
        const auto blocked = [&](std::string reason) {
            st.failed.insert_or_assign(route.recipe.index(),
                                       DerivedRecipeBlocker{std::string(route.recipe.slug()), route.route, std::move(reason)});
        };
        // Tested before the slot is opened: a stopped or thrown job leaves it empty, and reading
        // it then would be undefined.
        if (auto panic = common::render_job_panic(thrown[i], results[i].has_value())) {
            blocked(std::move(*panic));
        } else if (!*results[i]) {
            blocked(results[i]->error().message());
        } else {
            st.rendered.insert_or_assign(route.recipe.index(), std::move(**results[i]));
            // Added for drawn maps alone; a blocked native recipe appears among the blockers and
            // has no entry here.
            st.natives.push_back(NativeThermoArtifactReport{
                std::string(route.recipe.slug()), route.route,
                route.semantics == thermo_native::NativeThermoSemantics::ExactEquivalent ? "exact_equivalent"
                                                                                         : "proxy_equivalent",
                route.auto_eligible, route.label, route.detail, route.fetch_product});
        }
    }
    return {};
}

}  // namespace

// Lists each fetched file once, though several planned bundles may share it. Bundles are grouped
// by fetch key, and those without a fetched file are skipped. The map and the alias set are
// ordered, so the output does not depend on the order of the plan.
std::vector<publication::PublishedFetchIdentity> derived_input_fetches(const runtime::LoadedBundleSet& loaded) {
    struct Group {
        const runtime::PlannedBundle* first;
        const runtime::FetchedBundleBytes* file;
        std::set<std::string> aliases;
    };
    std::map<planner::BundleFetchKey, Group> groups;
    for (const auto& b : loaded.plan.bundles) {
        const runtime::FetchedBundleBytes* file = loaded.fetched_for(b);
        if (file == nullptr) continue;
        // try_emplace keeps the first bundle of a key; later ones only add aliases. Two bundles on
        // one file with the product "sfc" and the families "sfc" and "nat" give one entry with the
        // alias "nat".
        auto [it, fresh] = groups.try_emplace(b.fetch_key(), Group{&b, file, {}});
        for (std::string& family : b.planned_family_slugs()) {
            if (family != b.fetch_product) it->second.aliases.insert(std::move(family));
        }
    }
    std::vector<publication::PublishedFetchIdentity> out;
    out.reserve(groups.size());
    for (auto& [key, g] : groups) {
        out.push_back(publication::fetch_identity_from_cached_result_with_aliases(
            g.first->fetch_product, std::vector<std::string>(g.aliases.begin(), g.aliases.end()), g.file->file.request,
            g.file->file.fetched));
    }
    return out;
}

std::optional<vorlant_core::SourceId> derived_report_source(const runtime::LoadedBundleSet& loaded) {
    // The load's own source comes first. Otherwise the first fetched entry stands for all of them,
    // and with nothing fetched there is no source to report.
    if (loaded.source) return loaded.source;
    // An explicit cycle without a source: the source that served the files.
    for (const auto& [key, file] : loaded.fetched) return file.file.fetched.result.source;
    return std::nullopt;
}

// The bounds are west, east, south, north, in degrees. Nothing is returned when the box and the
// grid have no cut in common; a cut that yields no window stands for the whole grid.
std::optional<direct::DirectCropWindow> native_domain_window(const LatLonGrid& grid,
                                                             const std::array<double, 4>& bounds, std::size_t pad) {
    const auto cut = gridded::frame_cut_in_box(grid, gridded::geographic_crop_box(bounds[0], bounds[1], bounds[2], bounds[3]),
                                               pad, direct::has_periodic_geographic_axis(grid, std::nullopt));
    if (!cut) return std::nullopt;
    if (const auto window = direct::crop_window_of(*cut, grid.nx, grid.ny)) return window;
    return direct::DirectCropWindow{gridded::GridWindow{0, grid.nx, 0, grid.ny}};
}

// Zero without an inverse projection. Otherwise the environment may set a positive count: "50" or
// "+50" gives 50, while "0", "abc" or an unset variable leaves the 1000 below.
std::size_t native_crop_pad(bool inverse_raster, const vorlant_base::Environment& env) {
    if (!inverse_raster) return 0;
    if (const auto text = env.get("VORLANT_INVERSE_RASTER_CROP_PAD_CELLS")) {
        if (const auto v = common::parse_unsigned_setting(*text); v && *v > 0) return static_cast<std::size_t>(*v);
    }
    return 1000;
}

Result<HrrrDerivedBatchReport, ProductsError> run_derived_batch_from_loaded_bundles_with_precomputed(
    const DerivedBatchRequest& request, std::span<const DerivedRecipe> recipes, const runtime::LoadedBundleSet& loaded,
    const PreparedSharedDerivedFields* precomputed, const DerivedBatchServices& services) {
    // The slug and date become parts of every file name: checked before any
    // directory exists.
    VORLANT_TRY(direct::check_output_names(request.domain.slug, request.date_yyyymmdd));
    if (auto made = vorlant_io::cache::create_directories_private(request.out_dir); !made) {
        return vorlant_base::fail(ProductsError(made.error()));
    }
    if (request.use_cache) {
        if (auto made = vorlant_io::cache::create_directories_private(request.cache_root); !made) {
            return vorlant_base::fail(ProductsError(made.error()));
        }
    }
    const auto total_start = Clock::now();
    PlannedDerivedSourceRoutes plan = VORLANT_TRY(plan_native_thermo_routes_with_surface_product(
        request.model, recipes, request.source_mode, request.surface_product_override));

    HrrrDerivedBatchReport report;
    report.model = request.model;
    report.forecast_hour = request.forecast_hour;
    report.source_mode = request.source_mode;
    report.domain = request.domain;
    report.cycle_utc = loaded.cycle.hour_utc;
    report.source = derived_report_source(loaded);
    // Nothing is left to draw, so the planner's blockers are the answer, and the report returns
    // before fetches, grids or renders are looked at.
    if (plan.recipes.empty()) {
        report.date_yyyymmdd = loaded.plan.cycle.date_yyyymmdd;
        report.blockers = std::move(plan.blockers);
        return report;
    }
    report.date_yyyymmdd = request.date_yyyymmdd;
    report.input_fetches = derived_input_fetches(loaded);
    std::vector<std::string> keys;
    for (const auto& f : report.input_fetches) {
        // Each key is kept once, in the order of the fetches; the list is then attached to each
        // drawn recipe.
        if (std::find(keys.begin(), keys.end(), f.fetch_key) == keys.end()) keys.push_back(f.fetch_key);
    }
    // The report may leave the source unknown, but the renders need one, so the planner's choice
    // for the model stands in for them.
    const vorlant_core::SourceId source = report.source.value_or(planner::bundle_id_source(request.model, std::nullopt));

    RunState st;
    const bool need = derived_compute_recipes_need_pressure(plan.compute_recipes);
    // Surface fields suffice when nothing needs pressure levels and there are no heavy recipes;
    // one heavy recipe moves all the computed ones to the pair. With native routes alone neither
    // stage runs.
    if (!need && !plan.compute_recipes.empty() && plan.heavy_recipes.empty()) {
        VORLANT_TRY(prepare_surface_only(request, plan, loaded, precomputed, services.kernels, st));
    } else if (need || !plan.heavy_recipes.empty()) {
        VORLANT_TRY(prepare_pair(request, plan, loaded, precomputed, services, source, keys, st));
    }
    // Runs after the stages above so that it can reuse their grid and map, and before the light
    // list, which leaves out what was drawn or blocked here.
    VORLANT_TRY(render_native_routes(request, plan, loaded, source, keys, services.render, st));

    std::vector<DerivedRecipe> light;
    for (DerivedRecipe r : plan.recipes) {
        // What remains are the recipes drawn from the computed fields; heavy and native ones
        // already have an entry in one of the two maps.
        if (!st.rendered.contains(r.index()) && !st.failed.contains(r.index())) light.push_back(r);
    }
    if (!light.empty() && st.grid && st.map) {
        // A map whose field covers almost none of its frame is blocked.
        if (auto reason = direct::frame_coverage_blocker(*st.map, *st.grid, st.projection)) {
            // The light maps share one grid and frame, so a frame with too little data blocks them
            // all for the same reason.
            for (DerivedRecipe r : light) {
                st.failed.insert_or_assign(
                    r.index(), DerivedRecipeBlocker{std::string(r.slug()), DerivedSourceRoute::CanonicalDerived, *reason});
            }
            light.clear();
        }
    }
    if (!light.empty()) {
        const std::size_t workers =
            png_render_parallelism(light.size(), request.environment(), vorlant_base::usable_processor_count());
        if (!st.grid) return vorlant_base::fail(msg("derived render requested but no grid was prepared"));
        if (!st.map) return vorlant_base::fail(msg("derived render requested but no projection was prepared"));
        // With several workers the long maps start first, so that the pool
        // does not end on one.
        const bool pooled = workers >= 2 || request.map_jobs != nullptr;
        // Changes the order of drawing but not of the report, which is put together in plan order
        // below.
        const std::vector<DerivedRecipe> queue = pooled ? derived_render_queue(light, request.render_mode) : light;
        DerivedRenderOutcome done = render_derived_recipes_on_workers(
            request, queue, workers, *st.grid, st.projection, *st.map, request.date_yyyymmdd, loaded.cycle.hour_utc,
            request.forecast_hour, source, request.model, st.fields, keys, services.render);
        for (auto& d : done.rendered) {
            // Filed by recipe index, as the renders may finish in another order than they were
            // asked for.
            if (auto r = DerivedRecipe::parse(d.recipe_slug)) st.rendered.insert_or_assign(r->index(), std::move(d));
        }
        // A map whose render failed is blocked alone; the others are drawn.
        for (auto& b : done.blockers) {
            if (auto r = DerivedRecipe::parse(b.recipe_slug)) st.failed.insert_or_assign(r->index(), std::move(b));
        }
    }
    // The planner's blockers come first, then those met during the run, in plan order.
    report.blockers = std::move(plan.blockers);
    // The maps made of the hour's records say which of their fields the
    // file lists twice (a native route's map notes its own field's read).
    std::vector<std::string> notes;
    for (const vorlant_io::RefusedWant& d : st.duplicates) {
        std::string note = common::duplicate_note(d, request.forecast_hour);
        // The same element can be refused in both the surface and the pressure fields, so equal
        // notes are kept once.
        if (std::find(notes.begin(), notes.end(), note) == notes.end()) notes.push_back(std::move(note));
    }
    for (DerivedRecipe r : plan.recipes) {
        // Looked up before the drawn maps, so a recipe present in both is reported as blocked.
        if (auto failed = st.failed.find(r.index()); failed != st.failed.end()) {
            report.blockers.push_back(std::move(failed->second));
            continue;
        }
        auto it = st.rendered.find(r.index());
        if (it == st.rendered.end()) {
            // Each planned recipe must have been drawn or blocked by now. A gap fails the batch,
            // so that no map goes missing from the report without a reason.
            return vorlant_base::fail(msg(fmt::format("derived renderer missed recipe '{}'", r.slug())));
        }
        const bool native = std::any_of(plan.native_routes.begin(), plan.native_routes.end(),
                                        [&](const PlannedNativeThermoRoute& route) { return route.recipe == r; });
        // Added after the notes a recipe already carries. Heavy maps get them too, being drawn
        // from the same surface and pressure records.
        if (!native) it->second.notes.insert(it->second.notes.end(), notes.begin(), notes.end());
        report.recipes.push_back(std::move(it->second));
    }
    report.native_thermo_artifacts = std::move(st.natives);
    report.shared_timing.fetch_decode = std::move(st.fetch_decode);
    report.shared_timing.compute_ms = st.compute_ms;
    report.shared_timing.project_ms = st.project_ms;
    report.shared_timing.native_extract_ms = st.native_extract_ms;
    report.shared_timing.memory_profile = std::move(st.memory);
    report.shared_timing.heavy_timing = st.heavy;
    report.total_ms = elapsed_ms(total_start);
    return report;
}

}  // namespace vorlant_products::derived
