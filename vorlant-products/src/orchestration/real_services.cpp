/*
 * Connects the orchestration templates to the real planner, loaders and renderers.
 * default_non_ecape_services fills a table of callables, and the entry points at the end hand such
 * a table to the templates. The direct and windowed entries turn a BatchTarget into their lane's
 * own request, and the outcome functions turn a lane's report into artifact updates.
 * planned_hour_fetches and planned_hour_fallback_fetches go through the planning alone, to list an
 * hour's files without rendering.
 */
#include "vorlant_products/orchestration/real_services.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "vorlant_base/allocator.hpp"
#include "vorlant_io/fetch.hpp"
#include "vorlant_products/derived/batch_runner.hpp"
#include "vorlant_products/derived/recipes.hpp"
#include "vorlant_products/derived/severe_pair.hpp"
#include "vorlant_products/derived/standalone_batch.hpp"
#include "vorlant_products/derived/thermo_native.hpp"
#include "vorlant_products/direct/default_services.hpp"
#include "vorlant_products/windowed/hourly_decode.hpp"
#include "vorlant_products/windowed/hourly_load.hpp"

namespace vorlant_products::orchestration {

using vorlant_core::CanonicalBundleDescriptor;

// Joins the inputs of the derived and direct lanes in one plan, so that one load can serve both.
// Three parts are added in turn: the analysis files for computed recipes, the files of the native
// routes, and the direct fetch groups. Null routes leave out the first two parts;
// include_derived_inputs set to false leaves out only the first.
planner::ExecutionPlan build_shared_non_ecape_execution_plan(
    const vorlant_models::LatestAvailableRun& run, std::uint16_t forecast_hour,
    const std::vector<direct::FetchGroup>& groups, const derived::PlannedDerivedSourceRoutes* routes,
    bool include_derived_inputs, const std::optional<std::string>& surface_product_override,
    const std::optional<std::string>& pressure_product_override) {
    planner::ExecutionPlanBuilder builder(run.model, run.cycle, forecast_hour, run.source);

    if (include_derived_inputs && routes != nullptr) {
        // Recipes that need pressure levels take the surface and pressure pair of the severe plan;
        // other computed recipes take the surface analysis alone. With no computed recipes the
        // surface branch is passed over too.
        if (derived::derived_compute_recipes_need_pressure(routes->compute_recipes)) {
            const auto pair = severe::build_severe_execution_plan(run, forecast_hour, surface_product_override,
                                                                  pressure_product_override);
            // The pair comes as a finished plan, so its aliases are required again one by one in
            // this builder. Each keeps its own product, descriptor and logical family, while the
            // hour comes from the bundle that holds it.
            for (const auto& bundle : pair.bundles) {
                for (const auto& alias : bundle.aliases) {
                    builder.require_with_logical_family(
                        planner::BundleRequirement{alias.requested_product, bundle.id.forecast_hour, alias.descriptor},
                        alias.logical_family);
                }
            }
        } else if (!routes->compute_recipes.empty()) {
            const std::string product =
                surface_product_override.value_or(std::string(vorlant_models::default_canonical_bundle_product(
                    run.model, CanonicalBundleDescriptor::SurfaceAnalysis)));
            builder.require_with_logical_family(
                planner::BundleRequirement{product, forecast_hour, CanonicalBundleDescriptor::SurfaceAnalysis},
                std::string("sfc"));
        }
    }

    if (routes != nullptr) {
        std::set<std::string> seen;
        for (const auto& candidate : routes->native_routes) {
            // One requirement per file is enough, as the patterns are looked up by model and
            // product, not by recipe. Routes with products a, b, a give two requirements.
            if (!seen.insert(candidate.fetch_product).second) continue;
            // The model's own diagnostics by their inventory names, or the
            // whole file when one of them has none.
            builder.require_with_logical_family_and_patterns(
                planner::BundleRequirement{candidate.fetch_product, forecast_hour,
                                           CanonicalBundleDescriptor::NativeAnalysis},
                "thermo-native:" + candidate.fetch_product,
                thermo_native::candidate_idx_patterns(run.model, candidate.fetch_product));
        }
    }

    // A source that serves whole files only takes no patterns; without a
    // source, the one that answers takes them as it can (a whole file where
    // it serves no ranges).
    const bool with_patterns = !run.source || vorlant_io::fetched_by_ranges(*run.source);
    for (const auto& group : groups) {
        // One requirement serves all families of the group, and each family is given the group's
        // whole pattern list, not a share of it.
        const planner::BundleRequirement requirement{group.product, forecast_hour,
                                                     CanonicalBundleDescriptor::NativeAnalysis};
        for (const std::string& family : group.planned_products) {  // ascending
            if (with_patterns) {
                builder.require_with_logical_family_and_patterns(requirement, family, group.idx_patterns);
            } else {
                builder.require_with_logical_family(requirement, family);
            }
        }
    }
    return std::move(builder).build();
}

// The one place where a target becomes a direct request. Planning, preparing and rendering each
// call it anew, so a field set here reaches all three alike. The recipe list is the target's and
// not that of request.products, since the two can differ once the products have been adjusted.
direct::DirectBatchRequest direct_batch_request(const BatchTarget<RealTypes>& target) {
    const auto& request = target.request;
    direct::DirectBatchRequest r;
    r.custom_poi = request.custom_poi;
    r.date_yyyymmdd = target.run.cycle.date_yyyymmdd;
    r.domain = target.domain;
    r.output_dir = target.out_dir;
    r.cache_root = request.cache_root;
    r.recipe_slugs = target.requested.direct_recipe_slugs;
    r.place_labels = request.place_labels;
    r.direct_product_overrides = request.direct_product_overrides;
    r.fill_level_density = 1;
    r.width = request.output_width;
    r.height = request.output_height;
    r.forecast_hour = request.forecast_hour;
    r.use_cache = request.use_cache;
    r.fill_geometry_mode = 0;
    r.png_encoding = request.png_encoding;
    r.model = request.model;
    r.ensemble = request.ensemble;
    r.map_jobs = target.map_jobs;
    return r;
}

// Counterpart of direct_batch_request for the windowed lane. It takes over no ensemble selector,
// which agrees with the std::nullopt that the fetch listings pass for the hourly plan.
windowed::HrrrWindowedBatchRequest windowed_batch_request(const BatchTarget<RealTypes>& target) {
    const auto& request = target.request;
    windowed::HrrrWindowedBatchRequest r;
    r.date_yyyymmdd = target.run.cycle.date_yyyymmdd;
    r.domain = target.domain;
    r.output_dir = target.out_dir;
    r.cache_root = request.cache_root;
    r.products = target.requested.windowed_products;
    r.place_label_overlay = request.place_labels;
    r.width = request.output_width;
    r.height = request.output_height;
    r.forecast_hour = request.forecast_hour;
    r.use_cache = request.use_cache;
    r.png_options = request.png_encoding;
    r.model = request.model;
    r.map_jobs = target.map_jobs;
    return r;
}

namespace {

// A lane report of the target's run and domain, with nothing in it yet.
template <class Report>
Report empty_lane_report(const BatchTarget<RealTypes>& target) {
    Report r;
    r.model = target.request.model;
    r.date_yyyymmdd = target.run.cycle.date_yyyymmdd;
    r.cycle_utc = target.run.cycle.hour_utc;
    r.forecast_hour = target.request.forecast_hour;
    // The run's own source wins; the requested one is used only when the run names none.
    r.source = target.run.source.value_or(target.request.source);
    r.domain = target.domain;
    return r;
}

}  // namespace

// Stands in for the report of a direct lane that failed as a whole. Every requested recipe becomes
// a blocker with the same reason, so direct_lane_outcome can handle it like the report of a lane
// that ran.
direct::DirectBatchReport direct_failure_report(const BatchTarget<RealTypes>& target, const std::string& reason) {
    auto r = empty_lane_report<direct::DirectBatchReport>(target);
    std::set<std::string> seen;
    for (const std::string& slug : target.requested.direct_recipe_slugs) {
        std::string canonical = canonical_direct_slug(slug);
        // Two spellings of one canonical slug give a single blocker, at the place of the first.
        // The set holds its own copy, so the string can be moved into the blocker afterwards.
        if (seen.insert(canonical).second) r.blockers.push_back({std::move(canonical), reason});
    }
    return r;
}

// Does for the windowed lane what direct_failure_report does for the direct one. Products are
// compared as they are, with no canonical form to work out first.
windowed::HrrrWindowedBatchReport windowed_failure_report(const BatchTarget<RealTypes>& target,
                                                          const std::string& reason) {
    auto r = empty_lane_report<windowed::HrrrWindowedBatchReport>(target);
    for (const windowed::HrrrWindowedProduct product : target.requested.windowed_products) {
        const bool seen = std::any_of(r.blockers.begin(), r.blockers.end(),
                                      [&](const windowed::HrrrWindowedBlocker& b) { return b.product == product; });
        // The fields of this blocker run reason first, then product, the reverse of the direct
        // blocker above.
        if (!seen) r.blockers.push_back({reason, product});
    }
    return r;
}

// Lists the completed recipes first, in the same order in output_paths and updates, and the
// blockers after them in updates alone. Two recipes and one blocker give two paths, three updates,
// a rendered_count of 2 and a blocker_count of 1. A blocked update carries no content identity and
// no input keys.
LaneOutcome direct_lane_outcome(const direct::DirectBatchReport& report) {
    LaneOutcome o;
    for (const auto& recipe : report.recipes) {
        o.output_paths.push_back(recipe.output_path.string());
        o.updates.push_back(ArtifactUpdate{
            direct_artifact_key(recipe.recipe_slug), publication::PublishedArtifactState::Complete,
            direct_artifact_detail(recipe.source_route, recipe.grib_product, recipe.fetched_grib_product,
                                   recipe.resolved_source.slug(), recipe.resolved_url),
            true, recipe.content_identity, recipe.input_fetch_keys});
    }
    for (const auto& blocker : report.blockers) {
        o.updates.push_back(ArtifactUpdate{direct_artifact_key(blocker.recipe_slug),
                                           publication::PublishedArtifactState::Blocked, blocker.reason, false,
                                           std::nullopt, std::nullopt});
    }
    o.rendered_count = report.recipes.size();
    o.blocker_count = report.blockers.size();
    for (const auto& fetch : report.fetches) o.input_fetches.push_back(fetch.input_fetch);
    return o;
}

// Keeps the order of direct_lane_outcome and adds route details to the texts. The source mode and
// shared timings belong to the batch and repeat in each completed update, while the source route
// belongs to the single recipe.
LaneOutcome derived_lane_outcome(const derived::HrrrDerivedBatchReport& report) {
    LaneOutcome o;
    const std::string_view mode = derived::slug(report.source_mode);
    // Stays empty when the batch recorded no shared fetch and decode. When set, the surface side
    // comes first and the pressure side second.
    std::optional<std::pair<DerivedFetchSide, DerivedFetchSide>> shared;
    if (const auto& fd = report.shared_timing.fetch_decode) {
        shared.emplace(DerivedFetchSide{fd->surface_fetch.planned_product, fd->surface_fetch.fetched_product,
                                        std::string(fd->surface_fetch.resolved_source.slug())},
                       DerivedFetchSide{fd->pressure_fetch.planned_product, fd->pressure_fetch.fetched_product,
                                        std::string(fd->pressure_fetch.resolved_source.slug())});
    }
    for (const auto& recipe : report.recipes) {
        o.output_paths.push_back(recipe.output_path.string());
        o.updates.push_back(ArtifactUpdate{
            derived_artifact_key(recipe.recipe_slug), publication::PublishedArtifactState::Complete,
            derived_artifact_detail(mode, derived::slug(recipe.source_route), shared,
                                    report.shared_timing.native_extract_ms, report.shared_timing.native_compare_ms),
            true, recipe.content_identity, recipe.input_fetch_keys});
    }
    for (const auto& blocker : report.blockers) {
        o.updates.push_back(ArtifactUpdate{derived_artifact_key(blocker.recipe_slug),
                                           publication::PublishedArtifactState::Blocked,
                                           derived_blocker_detail(mode, derived::slug(blocker.source_route),
                                                                  blocker.reason),
                                           false, std::nullopt, std::nullopt});
    }
    o.rendered_count = report.recipes.size();
    o.blocker_count = report.blockers.size();
    o.input_fetches = report.input_fetches;
    return o;
}

namespace {

// Picks the fetch list of the family a product belongs to. The result is a reference into the
// timing passed in, so it must not be used after that report is gone. Temperature leaves the
// switch and takes the last return.
const std::vector<windowed::HrrrWindowedHourFetchInfo>& family_fetches(const windowed::HrrrWindowedSharedTiming& t,
                                                                        std::string_view product_slug) {
    switch (windowed_family_of(product_slug)) {
    case WindowedFamily::Surface: return t.surface_hour_fetches;
    case WindowedFamily::UpdraftHelicity: return t.uh_hour_fetches;
    case WindowedFamily::Wind: return t.wind_hour_fetches;
    case WindowedFamily::Temperature: break;
    }
    return t.temp_hour_fetches;
}

}  // namespace

// Orders paths and updates as the direct outcome does, but reads each content identity back from
// the output file. The rendered files must therefore be in place under their output paths when
// this runs.
LaneOutcome windowed_lane_outcome(const windowed::HrrrWindowedBatchReport& report) {
    LaneOutcome o;
    for (const auto& product : report.products) {
        const std::string_view slug = windowed::slug(product.product);
        std::vector<WindowedHourRecord> records;
        for (const auto& f : family_fetches(report.shared_timing, slug)) {
            records.push_back(WindowedHourRecord{f.hour, f.planned_product, f.fetched_product,
                                                 std::string(f.resolved_source.slug())});
        }
        std::optional<publication::ContentIdentity> identity;
        // A file whose identity cannot be read is still reported as Complete, with the identity
        // left empty.
        if (auto read = publication::artifact_identity_from_path(product.output_path)) identity = std::move(*read);
        // An empty list becomes std::nullopt below, so a list that is present holds at least one
        // key.
        auto keys = windowed::windowed_product_input_fetch_keys(product, report.shared_timing);
        o.output_paths.push_back(product.output_path.string());
        o.updates.push_back(ArtifactUpdate{
            windowed_artifact_key(slug), publication::PublishedArtifactState::Complete,
            windowed_product_detail(slug, product.metadata.contributing_forecast_hours, records), true,
            std::move(identity), keys.empty() ? std::nullopt : std::optional(std::move(keys))});
    }
    for (const auto& blocker : report.blockers) {
        o.updates.push_back(ArtifactUpdate{windowed_artifact_key(windowed::slug(blocker.product)),
                                           publication::PublishedArtifactState::Blocked, blocker.reason, false,
                                           std::nullopt, std::nullopt});
    }
    o.rendered_count = report.products.size();
    o.blocker_count = report.blockers.size();
    o.input_fetches = windowed::collect_windowed_input_fetches(report);
    return o;
}

// Fills the table with the real implementations. The entries are thin: they build the lane's
// request, forward the call, and move a loaded or prepared result into a shared pointer to const,
// so that later steps can share it without copying the data.
RealNonEcapeServices default_non_ecape_services(gridded::ModelFileFetcher fetcher) {
    RealNonEcapeServices s;
    // Three entries capture this pointer, so copies of the table share one fetcher, which lives as
    // long as the last of them.
    auto shared_fetcher = std::make_shared<const gridded::ModelFileFetcher>(std::move(fetcher));
    using LoadedHandle = RealNonEcapeServices::LoadedHandle;

    s.latest_available_run_at_forecast_hour =
        [](vorlant_core::ModelId model, std::optional<vorlant_core::SourceId> source, const std::string& date,
           std::uint16_t forecast_hour) -> Result<LatestAvailableRun, ProductsError> {
        auto run = vorlant_models::latest_available_run_at_forecast_hour(model, source, date, forecast_hour);
        if (!run) return vorlant_base::fail(ProductsError(std::move(run.error())));
        return std::move(*run);
    };
    s.plan_direct_fetch_groups = [](const BatchTarget<RealTypes>& target) {
        return direct::plan_direct_fetch_groups(direct_batch_request(target));
    };
    s.plan_derived_routes = [](vorlant_core::ModelId model, std::span<const derived::DerivedRecipe> recipes,
                               derived::DerivedSourceMode mode, const std::optional<std::string>& surface_product) {
        return derived::plan_native_thermo_routes_with_surface_product(model, recipes, mode, surface_product);
    };
    s.build_shared_plan = [](const SharedPlanInputs<RealTypes>& in) {
        return build_shared_non_ecape_execution_plan(in.run, in.forecast_hour, in.groups, in.routes,
                                                     in.include_derived_inputs, in.surface_product_override,
                                                     in.pressure_product_override);
    };
    // Null routes and false leave both derived parts out, so the plan holds the direct groups
    // alone. The overrides are read only for derived inputs, so they can stay empty.
    s.build_direct_only_plan = [](const LatestAvailableRun& run, std::uint16_t forecast_hour,
                                  const std::vector<direct::FetchGroup>& groups) {
        return build_shared_non_ecape_execution_plan(run, forecast_hour, groups, nullptr, false, std::nullopt,
                                                     std::nullopt);
    };
    s.plan_bundle_count = [](const planner::ExecutionPlan& plan) { return plan.bundles.size(); };
    s.load_execution_plan = [shared_fetcher](const planner::ExecutionPlan& plan,
                                             const LoadOptions& options) -> Result<LoadedHandle, ProductsError> {
        auto loaded = runtime::load_execution_plan(
            plan, runtime::PlanLoadOptions{options.cache_root, options.ensemble, options.use_cache}, *shared_fetcher);
        if (!loaded) return vorlant_base::fail(std::move(loaded.error()));
        return std::make_shared<const runtime::LoadedBundleSet>(std::move(*loaded));
    };
    s.load_totals = [](const runtime::LoadedBundleSet& set) {
        // Bundles, not files: two bundles of one file count twice.
        std::uint64_t fetched_bundles = 0;
        for (const auto& bundle : set.plan.bundles) fetched_bundles += set.fetched.contains(bundle.fetch_key()) ? 1 : 0;
        return LoadTotals{set.fetch_total_ms, set.surface_decode_ms, set.pressure_decode_ms, fetched_bundles,
                          set.surface.size(), set.pressure.size()};
    };
    s.prepare_direct_batch = [](const BatchTarget<RealTypes>& target, const LoadedHandle& loaded)
        -> Result<std::shared_ptr<const direct::PreparedDirectBatch>, ProductsError> {
        const auto request = direct_batch_request(target);
        auto batch = direct::prepare_direct_batch_from_loaded(request, *loaded, request.cache_root, request.use_cache);
        if (!batch) return vorlant_base::fail(std::move(batch.error()));
        return std::make_shared<const direct::PreparedDirectBatch>(std::move(*batch));
    };
    s.prepare_shared_derived_fields = [](const derived::DerivedBatchRequest& request,
                                         std::span<const derived::DerivedRecipe> recipes, const LoadedHandle& loaded)
        -> Result<std::shared_ptr<const derived::PreparedSharedDerivedFields>, ProductsError> {
        auto fields = derived::prepare_shared_derived_fields(request, recipes, *loaded);
        if (!fields) return vorlant_base::fail(std::move(fields.error()));
        // Null is a success here: there are no shared fields, and run_derived_from_loaded passes
        // the null pointer on. An error is returned only when the preparation itself failed.
        if (!*fields) return std::shared_ptr<const derived::PreparedSharedDerivedFields>{};
        return std::make_shared<const derived::PreparedSharedDerivedFields>(std::move(**fields));
    };
    s.maybe_load_rrfs_cropped_pair = [shared_fetcher](const derived::DerivedBatchRequest& request,
                                                      const LatestAvailableRun& run,
                                                      const derived::PlannedDerivedSourceRoutes& routes)
        -> Result<LoadedHandle, ProductsError> {
        auto pair = derived::maybe_load_rrfs_cropped_pair_for_derived(request, run, routes, *shared_fetcher);
        if (!pair) return vorlant_base::fail(std::move(pair.error()));
        // A null handle means that no cropped pair was loaded and is not a failure. The caller has
        // to test it before use, since the entries that take a handle dereference it without a
        // check.
        if (!*pair) return LoadedHandle{};
        return std::make_shared<const runtime::LoadedBundleSet>(std::move(**pair));
    };
    s.prepare_windowed_batch = [shared_fetcher](const BatchTarget<RealTypes>& target)
        -> Result<std::shared_ptr<const windowed::PreparedWindowedBatch>, ProductsError> {
        auto batch =
            windowed::prepare_hrrr_windowed_batch_with_context(windowed_batch_request(target), target.run, *shared_fetcher);
        if (!batch) return vorlant_base::fail(std::move(batch.error()));
        return std::make_shared<const windowed::PreparedWindowedBatch>(std::move(*batch));
    };
    // The request is built again from the target given here, so the domain and output directory
    // are this target's, whichever target the batch was prepared with. The start time comes from
    // the caller, so the total can cover work done before this call.
    s.run_direct_from_prepared = [](const BatchTarget<RealTypes>& target,
                                    const std::shared_ptr<const direct::PreparedDirectBatch>& batch,
                                    std::chrono::steady_clock::time_point start) {
        return direct::run_direct_batch_from_prepared_with_total_start(direct_batch_request(target), *batch, start);
    };
    s.run_derived_from_loaded = [](const derived::DerivedBatchRequest& request,
                                   std::span<const derived::DerivedRecipe> recipes, const LoadedHandle& loaded,
                                   const std::shared_ptr<const derived::PreparedSharedDerivedFields>& shared) {
        return derived::run_derived_batch_from_loaded_bundles_with_precomputed(request, recipes, *loaded,
                                                                                shared.get());
    };
    s.run_derived_without_loaded = [](const derived::DerivedBatchRequest& request,
                                      std::span<const derived::DerivedRecipe> recipes, const LatestAvailableRun& run) {
        return derived::run_model_derived_batch_without_loaded(request, recipes, run);
    };
    s.run_windowed_from_prepared = [](const BatchTarget<RealTypes>& target,
                                      const std::shared_ptr<const windowed::PreparedWindowedBatch>& batch,
                                      std::chrono::steady_clock::time_point start) {
        return windowed::run_hrrr_windowed_batch_from_prepared_with_total_start(windowed_batch_request(target), *batch,
                                                                               start);
    };
    s.direct_failure_report = direct_failure_report;
    s.windowed_failure_report = windowed_failure_report;
    s.direct_outcome = direct_lane_outcome;
    s.derived_outcome = derived_lane_outcome;
    s.windowed_outcome = windowed_lane_outcome;
    // What one domain's maps freed goes back to the system when it ends,
    // rather than staying with the allocator's arenas (one per worker's
    // thread) until the hour ends, when the process's owner asked for it.
    s.after_side_by_side_domain = [] {
        if (vorlant_base::trims_between_domains()) vorlant_base::return_free_memory();
    };
    return s;
}

namespace {

// Builds the default table on the first call and returns the same one from then on. The language
// makes the initialisation of a local static thread-safe, so several threads may ask for it at
// once.
const RealNonEcapeServices& process_services() {
    static const RealNonEcapeServices services = default_non_ecape_services();
    return services;
}

// Refuses derived recipes at the outset when the table lacks one of these callables, which would
// otherwise show only when the lane came to call it. Without derived recipes the gaps are
// accepted, so a table without that lane can still serve the others.
Result<void, ProductsError> refuse_missing_derived_lane(const NonEcapeMultiDomainRequest& request,
                                                        const RealNonEcapeServices& services) {
    if (!request.products.derived_recipe_slugs.empty() &&
        (!services.run_derived_from_loaded || !services.run_derived_without_loaded ||
         !services.maybe_load_rrfs_cropped_pair || !services.derived_outcome)) {
        return vorlant_base::fail(ProductsError::message(std::string(kDerivedRendererMissing)));
    }
    return {};
}

}  // namespace

namespace {

// Requests are equal only when file, patterns, ensemble and source override all agree. One file
// asked for with patterns {A} and again with {A, B} counts as two fetches.
bool same_fetch(const vorlant_io::FetchRequest& a, const vorlant_io::FetchRequest& b) {
    return a.request == b.request && a.variable_patterns == b.variable_patterns &&
           a.earth2_ensemble == b.earth2_ensemble && a.source_override == b.source_override;
}

// The fetch requests of a plan's keys, each once in `out`.
Result<void, ProductsError> add_plan_fetches(const planner::ExecutionPlan& plan,
                                             const std::optional<vorlant_io::earth2_archive::Earth2EnsembleSelector>& e,
                                             std::vector<vorlant_io::FetchRequest>& out) {
    // New requests are also checked against those already in `out`, so several plans can be added
    // in turn, and the order of first appearance is kept. On an error the requests added before it
    // stay in `out`.
    for (const planner::BundleFetchKey& key : plan.fetch_keys()) {
        auto request = runtime::planned_fetch_request(plan.bundles, key, e);
        if (!request) return vorlant_base::fail(ProductsError::message(std::move(request).error()));
        if (std::none_of(out.begin(), out.end(), [&](const auto& r) { return same_fetch(r, *request); })) {
            out.push_back(*std::move(request));
        }
    }
    return {};
}

}  // namespace

namespace {

// What planning the hour's fetches takes: the adjusted products and the
// batch target of the hour's source domain.
struct HourPlanning {
    HrrrNonEcapeHourRequestedProducts requested;
    shared_context::DomainSpec domain;
};

Result<HourPlanning, ProductsError> hour_planning(const NonEcapeMultiDomainRequest& request) {
    HourPlanning out;
    out.requested = VORLANT_TRY(adjust_requested_products<RealTypes>(request.model, request.products));
    // With no domains in the request the whole globe stands in as the first one. This matters only
    // for models whose region is FirstRequested: a Conus model gets conus_source whatever is
    // passed.
    const shared_context::DomainSpec first =
        request.domains.empty() ? shared_context::DomainSpec{"global", {-180.0, 179.999, -90.0, 90.0}}
                                : request.domains.front();
    out.domain = source_domain_for(request.model, first);
    return out;
}

// The planned hours of the windowed lane: admission and every hour its
// hourly plan holds.
struct WindowedPlanning {
    windowed::HrrrWindowedBatchRequest request;
    windowed::WindowedAdmission admitted;
    windowed::HourSet planned;
};

WindowedPlanning windowed_planning(const BatchTarget<RealTypes>& target) {
    WindowedPlanning out{windowed_batch_request(target), {}, {}};
    out.admitted = windowed::admit_windowed_products(out.request.products, out.request.forecast_hour);
    // The union of the four sets, each hour once: apcp {1, 2, 3} and uh {3} give {1, 2, 3}. It
    // tells that an hour is planned but not for which input, so the fallback has to look at the
    // request as well.
    for (const auto* set : {&out.admitted.hours.apcp, &out.admitted.hours.uh, &out.admitted.hours.wind,
                            &out.admitted.hours.snapshot}) {
        out.planned.insert(set->begin(), set->end());
    }
    return out;
}

void add_fetch(vorlant_io::FetchRequest fetch, std::vector<vorlant_io::FetchRequest>& out) {
    if (std::none_of(out.begin(), out.end(), [&](const auto& r) { return same_fetch(r, fetch); })) {
        out.push_back(std::move(fetch));
    }
}

}  // namespace

// Lists the files the hour's lanes will ask for, without loading them. It goes through the
// planning with the process-wide services: first the shared plan of the direct and derived lanes,
// then the files of the windowed lane, with equal requests listed once. A change in what a lane
// fetches has to be matched here, or the list no longer agrees with the run.
Result<std::vector<vorlant_io::FetchRequest>, ProductsError> planned_hour_fetches(
    const NonEcapeMultiDomainRequest& request, const LatestAvailableRun& run) {
    const RealNonEcapeServices& services = process_services();
    const HourPlanning planning = VORLANT_TRY(hour_planning(request));
    const HrrrNonEcapeHourRequestedProducts& requested = planning.requested;
    const BatchTarget<RealTypes> target{request, run, requested, planning.domain, request.out_dir};
    std::vector<direct::FetchGroup> groups;
    if (!requested.direct_recipe_slugs.empty()) groups = VORLANT_TRY(services.plan_direct_fetch_groups(target));
    // Stays empty without derived recipes, and the plan then gets a null pointer. Passing true for
    // the derived inputs is harmless in that case, as the flag counts only together with routes.
    std::optional<derived::PlannedDerivedSourceRoutes> routes;
    if (!requested.derived_recipe_slugs.empty()) {
        const auto recipes = VORLANT_TRY(derived::plan_derived_recipes(requested.derived_recipe_slugs));
        routes = VORLANT_TRY(
            services.plan_derived_routes(request.model, recipes, request.source_mode, request.surface_product_override));
    }
    std::vector<vorlant_io::FetchRequest> out;
    const planner::ExecutionPlan plan = services.build_shared_plan(SharedPlanInputs<RealTypes>{
        run, request.forecast_hour, groups, routes ? &*routes : nullptr, true, request.surface_product_override,
        request.pressure_product_override});
    VORLANT_TRY(add_plan_fetches(plan, request.ensemble, out));
    if (!requested.windowed_products.empty()) {
        const WindowedPlanning w = windowed_planning(target);
        VORLANT_TRY(gridded::check_fetch_forecast_hour(run.model, w.request.forecast_hour));
        // This request and the grid request do not come from an execution plan, so they are added
        // singly; add_fetch drops one that is already listed.
        add_fetch(gridded::family_fetch_request(run.model, run.cycle, w.request.forecast_hour, run.source,
                                                windowed::windowed_product_file(run.model),
                                                vorlant_core::CanonicalBundleDescriptor::SurfaceAnalysis),
                  out);
        add_fetch(windowed::windowed_grid_fetch_request(w.request, run), out);
        if (auto hourly = windowed::windowed_execution_plan(w.request, run, w.admitted.hours)) {
            VORLANT_TRY(add_plan_fetches(*hourly, std::nullopt, out));
        }
    }
    return out;
}

// Finds the further files that precipitation needs once the planned ones are at hand. It decodes
// the hour's own file, lets close_windowed_apcp_gaps ask for more hours, and collects the requests
// the hourly plan lacks, with `fetched` supplying the bytes. An empty result means either that
// nothing more is needed or that there was no decode of the hour to start from.
Result<HourFallbackPlan, ProductsError> planned_hour_fallback_fetches(
    const NonEcapeMultiDomainRequest& request, const LatestAvailableRun& run, const FetchedHourFiles& fetched) {
    HourFallbackPlan out;
    const HourPlanning planning = VORLANT_TRY(hour_planning(request));
    if (planning.requested.windowed_products.empty()) return out;
    const BatchTarget<RealTypes> target{request, run, planning.requested, planning.domain, request.out_dir};
    const WindowedPlanning w = windowed_planning(target);
    const std::uint16_t hour = w.request.forecast_hour;
    if (!w.admitted.hours.apcp.contains(hour)) return out;
    // The hourly plan's files, hour H's among them.
    const auto hourly = windowed::windowed_execution_plan(w.request, run, w.admitted.hours);
    if (!hourly) return out;
    std::vector<vorlant_io::FetchRequest> planned;
    VORLANT_TRY(add_plan_fetches(*hourly, std::nullopt, planned));
    // Gives the first planned request of an hour, or the end iterator. The iterators stay valid
    // because `planned` is not changed after this point.
    const auto planned_at = [&](std::uint16_t h) {
        return std::find_if(planned.begin(), planned.end(), [&](const auto& f) { return f.request.forecast_hour == h; });
    };
    // Reads the files of the hours into their APCP decodes (a failure as
    // the entry of its hour), listing those the hourly plan does not hold.
    const auto read = [&](const std::vector<vorlant_io::FetchRequest>& files,
                          windowed::DecodedHours<windowed::HrrrApcpDecode>& decodes) {
        // Results are matched to files by index, and a short answer counts as not fetched: with
        // three files and two results, the third hour is recorded as a failure.
        const auto bytes = fetched(files);
        for (std::size_t i = 0; i < files.size(); ++i) {
            const std::uint16_t h = files[i].request.forecast_hour;
            if (i >= bytes.size() || !bytes[i]) {
                decodes.emplace(h, vorlant_base::fail(i < bytes.size() ? bytes[i].error() : std::string("not fetched")));
                continue;
            }
            auto decoded = windowed_decoder::decode_apcp_hour(run.model, *bytes[i],
                                                                   vorlant_io::ReadAt::of(files[i].request));
            if (decoded) decodes.emplace(h, *std::move(decoded));
            else decodes.emplace(h, vorlant_base::fail(decoded.error().message()));
        }
    };
    windowed::DecodedHours<windowed::HrrrApcpDecode> decodes;
    const auto at_hour = planned_at(hour);
    if (at_hour == planned.end()) return out;
    read({*at_hour}, decodes);
    // The lookup cannot miss, because `read` makes an entry for every file it is given. A failed
    // entry ends the search with an empty plan.
    if (!decodes.at(hour)) return out;
    // The callback receives the further hours wanted and leaves a decode or a failure for those it
    // reads. Say it is asked for 4 and 5, where 4 is planned with precipitation and 5 is not
    // planned: the request for 4 is reused, 5 gets a new request that is also listed in
    // out.fetches, and both are read.
    VORLANT_TRY(windowed::close_windowed_apcp_gaps(
        run.model, run.cycle.hour_utc, hour, w.admitted.accepted, decodes, w.admitted.hours.apcp,
        [&](const windowed::HourSet& more,
            windowed::DecodedHours<windowed::HrrrApcpDecode>& into) -> Result<void, ProductsError> {
            std::vector<vorlant_io::FetchRequest> files;
            windowed::WindowedPlanHours fallback;
            for (const std::uint16_t h : more) {
                // As the batch reads them: a planned file fetched for the
                // hour's other inputs alone holds no precipitation, and the
                // hour is fetched for it.
                const auto in_plan = w.planned.contains(h) ? planned_at(h) : planned.end();
                // A reused request goes only to `files`, not to out.fetches, because it is already
                // part of the hourly plan.
                if (in_plan != planned.end() && windowed::fetched_with_precipitation(*in_plan)) {
                    files.push_back(*in_plan);
                } else if (!w.planned.contains(h) || in_plan != planned.end()) {
                    // Taken by an unplanned hour, or by one whose planned request brings no
                    // precipitation. A planned hour without a request goes into neither list.
                    fallback.apcp.insert(h);
                }
            }
            if (auto extra = windowed::windowed_execution_plan(w.request, run, fallback)) {
                std::vector<vorlant_io::FetchRequest> own;
                VORLANT_TRY(add_plan_fetches(*extra, std::nullopt, own));
                // Added through add_fetch so that a request found in an earlier round of the
                // callback is not listed twice.
                for (const auto& f : own) add_fetch(f, out.fetches);
                files.insert(files.end(), own.begin(), own.end());
            }
            // An extra file that `fetched` cannot supply yet is recorded as a failed hour, while
            // its request stays in out.fetches.
            read(files, into);
            return {};
        }));
    // Worked out last, after the gap closing has had its chance to read more hours. The early
    // returns above leave this field at its default, so an empty value does not prove that no
    // window is missing.
    out.missing_windows = windowed::windowed_missing_windows(hour, w.admitted.accepted, decodes);
    return out;
}

// Makes the same lane check as the multi-domain entry before the template starts its work.
Result<PreparedNonEcapeHour, ProductsError> prepare_non_ecape_hour(const NonEcapeMultiDomainRequest& request) {
    VORLANT_TRY(refuse_missing_derived_lane(request, process_services()));
    return prepare_non_ecape_hour<RealTypes>(request, process_services());
}

// Renders one domain from an hour prepared earlier. The prepared hour is taken as const, so one
// can serve a call for each domain. The lane check is not repeated, as prepare_non_ecape_hour
// makes it.
Result<NonEcapeDomainReport, ProductsError> run_prepared_non_ecape_domain(const NonEcapeMultiDomainRequest& request,
                                                                          const PreparedNonEcapeHour& prepared,
                                                                          const shared_context::DomainSpec& domain) {
    return run_prepared_non_ecape_domain<RealTypes>(request, prepared, domain, process_services());
}

Result<NonEcapeMultiDomainReport, ProductsError> run_model_non_ecape_hour_multi_domain(
    const NonEcapeMultiDomainRequest& request, const RealNonEcapeServices& services) {
    // Both checks come before the template runs, so a refused domain list or a missing lane costs
    // no fetch.
    VORLANT_TRY(validate_requested_domains(request.domains));
    VORLANT_TRY(refuse_missing_derived_lane(request, services));
    // The template argument has to stay: without it the call would pick the non-template overload,
    // which is this very function, and recurse without end.
    return run_model_non_ecape_hour_multi_domain<RealTypes>(request, services);
}

Result<NonEcapeMultiDomainReport, ProductsError> run_model_non_ecape_hour_multi_domain(
    const NonEcapeMultiDomainRequest& request) {
    return run_model_non_ecape_hour_multi_domain(request, process_services());
}

}  // namespace vorlant_products::orchestration
