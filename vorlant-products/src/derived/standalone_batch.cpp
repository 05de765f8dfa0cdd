// The stand-alone derived batch of one domain.

#include "vorlant_products/derived/standalone_batch.hpp"

#include <chrono>
#include <set>

#include <fmt/format.h>

#include "vorlant_models/catalog.hpp"
#include "vorlant_products/derived/heavy_ecape.hpp"
#include "vorlant_products/derived/severe_pair.hpp"
#include "vorlant_products/derived/thermo_native.hpp"
#include "vorlant_products/direct/request.hpp"
#include "vorlant_products/plans/presentation.hpp"
#include "vorlant_products/plans/pressure_decode.hpp"
#include "vorlant_products/plans/surface_decode.hpp"
#include "vorlant_render/features.hpp"

namespace vorlant_products::derived {

namespace {

using Clock = std::chrono::steady_clock;
using vorlant_core::CanonicalBundleDescriptor;
using D = vorlant_core::CanonicalBundleDescriptor;

// Whole milliseconds, rounded down: 1999 microseconds give 1. The sign is tested first because a
// negative count cast to unsigned would become a huge number.
std::uint64_t elapsed_ms(Clock::time_point start) {
    const auto d = Clock::now() - start;
    return d.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

ProductsError msg(std::string text) { return ProductsError::message(std::move(text)); }

bool is_rrfs(vorlant_core::ModelId m) {
    using M = vorlant_core::ModelId;
    return m == M::RrfsA || m == M::RrfsPublic || m == M::RrfsFireWx;
}

// An override that is set wins exactly as given; the model's default is looked up only when none
// is set.
std::string product_or_default(const std::optional<std::string>& override, vorlant_core::ModelId model, D d) {
    return override ? *override : std::string(vorlant_models::default_canonical_bundle_product(model, d));
}

// The pointer refers into plan.bundles, so the plan must outlive it.
const planner::PlannedBundle* first_of(const planner::ExecutionPlan& plan, D d, std::uint16_t hour) {
    for (const auto& b : plan.bundles) {
        if (b.id.descriptor == d && b.id.forecast_hour == hour) return &b;
    }
    return nullptr;
}

}  // namespace

// Collects everything one load must bring: the surface and pressure pair or the surface alone,
// then one native bundle per distinct product. needs_surface matters only when needs_pair is
// false, since the pair already holds the surface.
planner::ExecutionPlan build_derived_execution_plan(const vorlant_models::LatestAvailableRun& run,
                                                    std::uint16_t forecast_hour,
                                                    const std::optional<std::string>& surface_product_override,
                                                    const std::optional<std::string>& pressure_product_override,
                                                    bool needs_pair, bool needs_surface,
                                                    std::span<const PlannedNativeThermoRoute> native_routes) {
    planner::ExecutionPlanBuilder builder(run.model, run.cycle, forecast_hour, run.source);
    if (needs_pair) {
        // The pair is planned by the severe builder and its bundles are then required again here,
        // once per alias. That carries over each logical family name, and a bundle without aliases
        // would add nothing.
        const planner::ExecutionPlan pair = severe::build_severe_execution_plan(
            run, forecast_hour, surface_product_override, pressure_product_override);
        for (const auto& b : pair.bundles) {
            for (const auto& alias : b.aliases) {
                builder.require_with_logical_family({b.fetch_product, b.id.forecast_hour, b.id.descriptor},
                                                    alias.logical_family);
            }
        }
    } else if (needs_surface) {
        builder.require_with_logical_family(
            {product_or_default(surface_product_override, run.model, D::SurfaceAnalysis), forecast_hour,
             D::SurfaceAnalysis},
            std::string("sfc"));
    }
    std::set<std::string> seen;
    for (const auto& route : native_routes) {
        // Several recipes often read the same file. Routes with products A, B, A give two
        // requirements; the second A is skipped because its patterns depend on the model and
        // product, not on the recipe.
        if (!seen.insert(route.fetch_product).second) continue;
        // The model's own diagnostics by their inventory names, or the whole
        // file when one of them has none.
        builder.require_with_logical_family_and_patterns(
            {route.fetch_product, forecast_hour, D::NativeAnalysis}, fmt::format("thermo-native:{}", route.fetch_product),
            thermo_native::candidate_idx_patterns(run.model, route.fetch_product));
    }
    return std::move(builder).build();
}

// Loads just the part of the RRFS grid that the domain's map covers. It plans the pair, fetches
// both files, finds the window on the surface grid, decodes both records through it and fills a
// LoadedBundleSet by hand. An empty optional tells the caller to use the ordinary load; an error
// ends the batch.
Result<std::optional<runtime::LoadedBundleSet>, ProductsError> maybe_load_rrfs_cropped_pair_for_derived(
    const DerivedBatchRequest& request, const vorlant_models::LatestAvailableRun& run,
    const PlannedDerivedSourceRoutes& routes, const gridded::ModelFileFetcher& fetcher) {
    using Absent = std::optional<runtime::LoadedBundleSet>;
    // Each of the three conditions is needed: an RRFS model, a computed recipe that uses pressure,
    // and no native routes. The set built below holds a surface and a pressure bundle and nothing
    // else, so a native route would find no data in it.
    if (!is_rrfs(request.model) || !derived_compute_recipes_need_pressure(routes.compute_recipes) ||
        !routes.native_routes.empty()) {
        return Absent{};
    }
    // The plan must contain the same pair the ordinary load would use, so it comes from the same
    // builder with the same overrides, with needs_pair on and no native routes.
    planner::ExecutionPlan plan = build_derived_execution_plan(run, request.forecast_hour,
                                                               request.surface_product_override,
                                                               request.pressure_product_override, true, false, {});
    const planner::PlannedBundle* sb = first_of(plan, D::SurfaceAnalysis, request.forecast_hour);
    if (sb == nullptr) return vorlant_base::fail(msg("rrfs derived crop path missing surface bundle"));
    const planner::PlannedBundle* pb = first_of(plan, D::PressureAnalysis, request.forecast_hour);
    if (pb == nullptr) return vorlant_base::fail(msg("rrfs derived crop path missing pressure bundle"));

    const auto surface_start = Clock::now();
    // The surface fetch is narrowed by the variable patterns of its bundle; the pressure fetch
    // below passes no patterns.
    gridded::FetchedModelFile sfile = VORLANT_TRY(gridded::fetch_family_file_with_patterns(
        run.model, run.cycle, request.forecast_hour, run.source, sb->fetch_product,
        gridded::bundle_fetch_variable_patterns(run.model, sb->id.descriptor, sb->fetch_product), request.cache_root,
        request.use_cache, fetcher));
    const std::uint64_t surface_fetch_ms = elapsed_ms(surface_start);
    const auto pressure_start = Clock::now();
    gridded::FetchedModelFile pfile = VORLANT_TRY(gridded::fetch_family_file(
        run.model, run.cycle, request.forecast_hour, run.source, pb->fetch_product, D::PressureAnalysis,
        request.cache_root, request.use_cache, fetcher));
    const std::uint64_t pressure_fetch_ms = elapsed_ms(pressure_start);

    // The window is found on the grid the surface record lies on, which the
    // loader chooses over the record's fields: a message on another grid
    // (listed first, say) is no part of it. A file whose record has no
    // surface pressure is refused by the ordinary load, saying why.
    const std::optional<gridded::SurfaceGrid> record_grid =
        VORLANT_TRY(gridded::surface_record_grid(vorlant_io::ModelFile{&sfile.request, &sfile.fetched}));
    // The files fetched above are local, so this return drops them and the ordinary load asks for
    // its own.
    if (!record_grid) return Absent{};
    const gridded::SurfaceGrid& sgrid = *record_grid;
    // The map builder gets its own float copies of the coordinates; sgrid itself is needed again
    // for the window test and the crop metadata.
    std::vector<float> lat(sgrid.lat.begin(), sgrid.lat.end()), lon(sgrid.lon.begin(), sgrid.lon.end());
    const vorlant_render::projected_map::GeographicBounds bounds{request.domain.west(), request.domain.east(),
                                                                 request.domain.south(), request.domain.north()};
    // The window is cut to the extent of the projected map, which depends on the output width and
    // height as well as on the domain's bounds. Cutting to the bare bounds could leave parts of
    // the picture without data.
    auto map = direct::build_projected_map_with_projection(lat, lon, sgrid.native_projection, bounds,
                                                           derived_map_aspect(request.output_width, request.output_height),
                                                           vorlant_render::features::process_basemap(),
                                                           request.environment());
    if (!map) return vorlant_base::fail(msg(map.error().message()));
    const auto hit = VORLANT_TRY(gridded::classify_projected_grid_intersection(
        sgrid.nx, sgrid.ny, map->x, map->y, gridded::ProjectedExtent{map->x_min, map->x_max, map->y_min, map->y_max},
        2, map->closes_rows));
    // No overlap is an error and not a reason for the ordinary load: a larger read would not put
    // the domain on the grid.
    if (std::holds_alternative<gridded::ProjectedGridIntersection::Outside>(hit.value)) {
        return vorlant_base::fail(
            msg(fmt::format("rrfs derived projected crop for domain '{}' produced an empty domain", request.domain.slug)));
    }
    // The whole grid, or a run round the end of the rows (which the cropped
    // decodes do not cut): the ordinary load, which the derived lane cuts.
    const auto* window = std::get_if<gridded::GridWindow>(&hit.value);
    if (window == nullptr) return Absent{};

    const auto sdecode_start = Clock::now();
    // This one RecordLoad serves both decodes. Using the same window for both keeps the surface
    // and pressure arrays aligned cell by cell.
    const gridded::RecordLoad surface_load{request.cache_root, *window, request.use_cache};
    auto surface = VORLANT_TRY(
        gridded::load_surface_record(vorlant_io::ModelFile{&sfile.request, &sfile.fetched}, surface_load));
    const std::uint64_t surface_decode_ms = elapsed_ms(sdecode_start);
    const auto pdecode_start = Clock::now();
    // The winds aloft in the frame of the 10 m winds, which the derived
    // fields combine them with.
    auto [pressure, shape] = VORLANT_TRY(
        gridded::load_pressure_record(vorlant_io::ModelFile{&pfile.request, &pfile.fetched}, surface_load,
                                      gridded::pressure_wind_frame_of(surface.value)));
    const std::uint64_t pressure_decode_ms = elapsed_ms(pdecode_start);
    // Compares the pressure shape with the cropped surface size, not with the full grid, and runs
    // before anything is stored, so mismatched records do not reach the set.
    VORLANT_TRY(gridded::validate_pressure_decode_against_surface(pressure.value, shape, surface.value.nx,
                                                                  surface.value.ny));

    runtime::LoadedBundleSet set;
    // The full grid size, the window and the byte sizes of both files. It has to be filled before
    // the fetched bytes are cleared below, or both sizes would be reported as 0.
    set.rrfs_crop = runtime::RrfsCropMetadata{sgrid.nx,       sgrid.ny,       window->x0, window->x1,
                                              window->y0,     window->y1,     window->width(), window->height(),
                                              sfile.bytes().size(), pfile.bytes().size()};
    set.cycle = run.cycle;
    set.source = run.source;
    set.model = run.model;
    set.forecast_hour = request.forecast_hour;
    // The two fetches ran one after the other, so their times add up: 120 ms and 340 ms give 460.
    set.fetch_total_ms = surface_fetch_ms + pressure_fetch_ms;
    set.surface_decode_ms = surface_decode_ms;
    set.pressure_decode_ms = pressure_decode_ms;
    // Keyed by the planned bundle ids, because later lookups go from a plan entry to its decode by
    // id. Both values are moved from here on.
    set.surface.emplace(sb->id, std::move(surface));
    set.pressure.emplace(pb->id, std::move(pressure));
    // The decoded windows are all that is kept: the fetched bytes go.
    sfile.fetched.result.bytes = {};
    pfile.fetched.result.bytes = {};
    // The fetch records stay without their bytes because the timing code still reads the fetch
    // time, the cache flag and the request details from them.
    set.fetched.insert_or_assign(sb->fetch_key(), runtime::FetchedBundleBytes{sb->fetch_key(), std::move(sfile),
                                                                              surface_fetch_ms});
    set.fetched.insert_or_assign(pb->fetch_key(), runtime::FetchedBundleBytes{pb->fetch_key(), std::move(pfile),
                                                                              pressure_fetch_ms});
    // Moved last: sb and pb point into this plan's bundles, and their ids and fetch keys are read
    // just above.
    set.plan = std::move(plan);
    return std::optional<runtime::LoadedBundleSet>(std::move(set));
}

// Builds a report without loading any data, for a batch whose recipes are all blocked or whose
// list is empty. It plans the routes again to obtain the blockers, which are the useful result
// here; the members not set below keep their defaults.
Result<HrrrDerivedBatchReport, ProductsError> run_model_derived_batch_without_loaded(
    const DerivedBatchRequest& request, std::span<const DerivedRecipe> recipes,
    const vorlant_models::LatestAvailableRun& run) {
    PlannedDerivedSourceRoutes plan = VORLANT_TRY(plan_native_thermo_routes_with_surface_product(
        request.model, recipes, request.source_mode, request.surface_product_override));
    HrrrDerivedBatchReport report;
    report.model = request.model;
    report.date_yyyymmdd = run.cycle.date_yyyymmdd;
    report.cycle_utc = run.cycle.hour_utc;
    report.forecast_hour = request.forecast_hour;
    report.source = run.source;
    report.domain = request.domain;
    report.source_mode = request.source_mode;
    report.blockers = std::move(plan.blockers);
    return report;
}

// Runs one domain from start to finish: check names, resolve recipes, plan routes, choose a model
// run, load the bundles, then hand the set to the shared batch code. Routes come before the run
// because they decide which products the run must already have.
Result<HrrrDerivedBatchReport, ProductsError> run_derived_batch(const DerivedBatchRequest& request,
                                                                const DerivedStandaloneServices& services) {
    // Done first, so that a domain slug or date unfit for output names fails before any run is
    // looked up or file fetched.
    VORLANT_TRY(direct::check_output_names(request.domain.slug, request.date_yyyymmdd));
    const std::vector<DerivedRecipe> recipes = VORLANT_TRY(plan_derived_recipes(request.recipe_slugs));
    const PlannedDerivedSourceRoutes routes = VORLANT_TRY(plan_native_thermo_routes_with_surface_product(
        request.model, recipes, request.source_mode, request.surface_product_override));
    // Heavy recipes sit outside compute_recipes, so they are tested separately; either kind can
    // call for the pair.
    const bool needs_pair = !routes.heavy_recipes.empty() || derived_compute_recipes_need_pressure(routes.compute_recipes);

    vorlant_models::LatestAvailableRun run;
    // A given cycle is taken as asked, with no search for availability. If its files are missing,
    // that shows up at the load.
    if (request.cycle_utc) {
        run.model = request.model;
        run.cycle = VORLANT_TRY(vorlant_core::CycleSpec::make(request.date_yyyymmdd, *request.cycle_utc));
        run.source = request.source;
    } else if (routes.native_routes.empty() && !needs_pair) {
        run = VORLANT_TRY(services.latest_at_hour(request.model, request.source, request.date_yyyymmdd,
                                                  request.forecast_hour));
    } else {
        // The run must offer every product the load will ask for. A recent run may have published
        // its surface file and not yet its pressure file, and choosing it would make the load
        // fail.
        std::vector<std::string> products;
        const auto add = [&](std::string p) {
            // Keeps the first appearance of each name, in order. A native route that reads the
            // same product as the surface bundle adds nothing.
            if (std::find(products.begin(), products.end(), p) == products.end()) products.push_back(std::move(p));
        };
        if (needs_pair) {
            // The same overrides and defaults go into the plan below, so the products checked here
            // match those fetched later.
            add(product_or_default(request.surface_product_override, request.model, D::SurfaceAnalysis));
            add(product_or_default(request.pressure_product_override, request.model, D::PressureAnalysis));
        }
        for (const auto& route : routes.native_routes) add(route.fetch_product);
        run = VORLANT_TRY(services.latest_for_products(request.model, request.source, request.date_yyyymmdd, products,
                                                       request.forecast_hour));
    }
    // This test comes after the run is chosen because the report names the run's cycle and source.
    if (routes.recipes.empty()) return run_model_derived_batch_without_loaded(request, recipes, run);

    // The cropped attempt comes first. An error from it ends the batch; only an empty result leads
    // to the ordinary load below.
    std::optional<runtime::LoadedBundleSet> loaded =
        VORLANT_TRY(maybe_load_rrfs_cropped_pair_for_derived(request, run, routes, services.fetcher));
    if (!loaded) {
        // Heavy recipes need no mention in the surface flag: they have already set needs_pair,
        // which brings the surface with it.
        planner::ExecutionPlan plan = build_derived_execution_plan(
            run, request.forecast_hour, request.surface_product_override, request.pressure_product_override,
            needs_pair, !routes.compute_recipes.empty(), routes.native_routes);
        loaded = VORLANT_TRY(runtime::load_execution_plan(
            std::move(plan), runtime::PlanLoadOptions{request.cache_root, request.ensemble, request.use_cache},
            services.fetcher));
    }
    // loaded holds a value on both paths, as the ordinary load either filled it or returned its
    // error. The original recipe list is passed on, blocked recipes included, not the planned
    // routes.
    return run_derived_batch_from_loaded_bundles_with_precomputed(request, recipes, *loaded, nullptr, services.batch);
}

}  // namespace vorlant_products::derived
