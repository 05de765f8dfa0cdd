#pragma once
// One model hour over one or many domains: the domain list checked, the
// hour prepared once, then every domain run (its three lanes, its run
// manifest) in turn or on the domain worker pool, whose domains draw their
// direct, derived and windowed maps on one set of map workers, and the
// reports collected in request order with the preparation and fan-out
// timings.
//
// A failure stays where it happened: a map that cannot be drawn is blocked
// by its lane, a lane that cannot run blocks its own products ("{lane} lane
// failed: {}", "{lane} lane panicked: {}"), and a domain that cannot finish
// (its directory or manifest cannot be written, its run threw) is reported
// with its `failure` text while every other domain still runs; the call
// fails only when the hour cannot be prepared at all.
//
// The lane services come in through NonEcapeServices, beside the
// preparation's services, with three more record types in `Types`:
//   Types::DirectReport, Types::DerivedReport (with `blockers`, a list of
//   derived::DerivedRecipeBlocker, and `shared_timing.compute_ms`),
//   Types::WindowedReport
// and one adapter per lane that reads a report into the manifest's
// LaneOutcome (artifact updates, output paths, input fetches).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "vorlant_base/env.hpp"
#include "vorlant_base/processors.hpp"
#include "vorlant_products/orchestration/domain_pool.hpp"
#include "vorlant_products/orchestration/domain_run.hpp"
#include "vorlant_products/orchestration/fanout.hpp"
#include "vorlant_products/orchestration/hour_preparation.hpp"
#include "vorlant_products/orchestration/map_workers.hpp"

namespace vorlant_products::orchestration {

template <class Types>
struct NonEcapeServices : HourServices<Types> {
    using Clock = std::chrono::steady_clock;
    using LoadedHandle = typename HourServices<Types>::LoadedHandle;

    // Renders a prepared direct batch for the target's domain; the report's
    // total counts from the given instant.
    std::function<Result<typename Types::DirectReport, ProductsError>(
        const BatchTarget<Types>&, const std::shared_ptr<const typename Types::PreparedDirectBatch>&, Clock::time_point)>
        run_direct_from_prepared;
    std::function<Result<typename Types::DerivedReport, ProductsError>(
        const derived::DerivedBatchRequest&, std::span<const derived::DerivedRecipe>, const LoadedHandle&,
        const std::shared_ptr<const typename Types::SharedDerivedFields>&)>
        run_derived_from_loaded;
    // The route plan's blockers only, nothing rendered.
    std::function<Result<typename Types::DerivedReport, ProductsError>(
        const derived::DerivedBatchRequest&, std::span<const derived::DerivedRecipe>, const LatestAvailableRun&)>
        run_derived_without_loaded;
    std::function<Result<typename Types::WindowedReport, ProductsError>(
        const BatchTarget<Types>&, const std::shared_ptr<const typename Types::PreparedWindowedBatch>&,
        Clock::time_point)>
        run_windowed_from_prepared;

    // The report of a lane that could not draw at all: every product the
    // target asks of the lane blocked with `reason`.
    std::function<typename Types::DirectReport(const BatchTarget<Types>&, const std::string& reason)>
        direct_failure_report;
    std::function<typename Types::WindowedReport(const BatchTarget<Types>&, const std::string& reason)>
        windowed_failure_report;

    std::function<LaneOutcome(const typename Types::DirectReport&)> direct_outcome;
    std::function<LaneOutcome(const typename Types::DerivedReport&)> derived_outcome;
    std::function<LaneOutcome(const typename Types::WindowedReport&)> windowed_outcome;

    ProvenanceCapture provenance;  // empty: the real capture
    const vorlant_base::Environment* env = nullptr;  // null: the process environment
    vorlant_base::ThreadLauncher launch_worker;  // empty: std::jthread
    vorlant_base::ThreadLauncher launch_map_worker;  // likewise, for the hour's map workers
    // The processors the pools are sized to; absent: those this process may
    // run on (vorlant_base::usable_processor_count).
    std::optional<std::size_t> processors;
    // Run after each domain when the domains are drawn side by side, on the
    // thread that ran it: where the process owner's allocator policy hands
    // back what the domain's maps freed (vorlant_base/allocator.hpp). Empty:
    // nothing.
    std::function<void()> after_side_by_side_domain;

    [[nodiscard]] const vorlant_base::Environment& environment() const {
        return env != nullptr ? *env : vorlant_base::Environment::process();
    }
};

template <class Types>
struct BasicNonEcapeDomainReport {
    shared_context::DomainSpec domain;
    std::filesystem::path publication_manifest_path;
    std::optional<std::filesystem::path> attempt_manifest_path;
    HrrrNonEcapeHourSummary summary;
    std::optional<typename Types::DirectReport> direct;
    std::optional<typename Types::DerivedReport> derived;
    std::optional<typename Types::WindowedReport> windowed;
    std::uint64_t total_ms = 0;
    // Why the domain could not finish (its directory or manifest could not
    // be written, its run threw); absent for a domain that ran to its end,
    // however many of its products were blocked.
    std::optional<std::string> failure;
    // The run manifest as the domain run left it (absent when it could not
    // be opened), for the caller that draws the deferred recipes.
    std::optional<DomainManifest> manifest;
};

struct NonEcapeFanoutTiming {
    std::uint64_t domain_context_build_ms = 0;
    std::uint64_t domain_fanout_wall_ms = 0;
    std::uint64_t domain_render_sum_ms = 0;
    std::uint64_t domain_render_max_ms = 0;
    std::uint64_t conus_wall_ms = 0;
    std::uint64_t city_domains_sum_ms = 0;
    std::uint64_t city_domains_max_ms = 0;
    friend bool operator==(const NonEcapeFanoutTiming&, const NonEcapeFanoutTiming&) = default;
};

// The timings of the domain reports, given as (slug, total_ms) in request
// order; "conus" is matched byte for byte.
[[nodiscard]] NonEcapeFanoutTiming fanout_timing(std::uint64_t wall_ms,
                                                 std::span<const std::pair<std::string_view, std::uint64_t>> domains);

template <class Types>
struct BasicNonEcapeMultiDomainReport {
    vorlant_core::ModelId model;
    std::string date_yyyymmdd;  // the resolved run's
    std::uint8_t cycle_utc = 0;
    std::uint16_t forecast_hour = 0;
    std::optional<vorlant_core::SourceId> source;
    std::filesystem::path out_dir;
    std::filesystem::path cache_root;
    bool use_cache = true;
    derived::DerivedSourceMode source_mode = derived::DerivedSourceMode::Canonical;
    BasicHrrrNonEcapeHourRequestedProducts<Types> requested;
    NonEcapeSharedTiming shared_timing;
    NonEcapeFanoutTiming fanout_timing;
    std::vector<BasicNonEcapeDomainReport<Types>> domains;
    std::uint64_t total_ms = 0;
};

// The derived report that stands in for a failed derived lane: the route
// plan's report with every requested recipe not yet blocked blocked with
// `message` (route blocked_no_fast_route in fastest mode, canonical_derived
// in canonical mode).
template <class Types>
Result<typename Types::DerivedReport, ProductsError> derived_lane_failure_report(
    const NonEcapeServices<Types>& services, const derived::DerivedBatchRequest& request,
    std::span<const derived::DerivedRecipe> recipes, const LatestAvailableRun& run, const std::string& message) {
    auto report = VORLANT_TRY(services.run_derived_without_loaded(request, recipes, run));
    std::unordered_set<std::string> blocked;
    for (const auto& b : report.blockers) blocked.insert(b.recipe_slug);
    const auto route = request.source_mode == derived::DerivedSourceMode::Fastest
                           ? derived::DerivedSourceRoute::BlockedNoFastRoute
                           : derived::DerivedSourceRoute::CanonicalDerived;
    for (const auto& slug : request.recipe_slugs) {
        if (blocked.contains(slug)) continue;
        report.blockers.push_back(derived::DerivedRecipeBlocker{slug, route, message});
    }
    return report;
}

template <class Types>
RequestedSlugs requested_slugs(const BasicHrrrNonEcapeHourRequestedProducts<Types>& requested) {
    RequestedSlugs out{requested.direct_recipe_slugs, requested.derived_recipe_slugs, {}, {}};
    for (const auto& p : requested.windowed_products) out.windowed.emplace_back(Types::windowed_slug(p));
    return out;
}

namespace detail {

// The lane's report, or the text of why there is none: the hour's failure
// of the lane when it has one (the lane does not run), else its error
// ("{lane} lane failed: {}") or what it threw ("{lane} lane panicked: {}").
template <class Report, class Body>
Result<Report, std::string> lane_report_caught(std::string_view lane, const std::optional<std::string>& hour_failure,
                                               Body&& body) {
    if (hour_failure) return vorlant_base::fail(*hour_failure);
    try {
        auto report = body();
        if (!report) return vorlant_base::fail(fmt::format("{} lane failed: {}", lane, report.error().message()));
        return std::move(*report);
    } catch (...) {
        return vorlant_base::fail(lane_panic(lane, std::current_exception()).message());
    }
}

}  // namespace detail

// With `maps` set, the lanes hand their maps to the hour's map workers (see
// run_prepared_model_non_ecape_hour_multi_domain). A lane that cannot draw
// at all stands in a report whose products are all blocked, naming why; the
// call fails only when the domain's directory or first manifest cannot be
// written, and a manifest that cannot be published at the end is the
// report's `failure`.
template <class Types>
Result<BasicNonEcapeDomainReport<Types>, ProductsError> run_prepared_non_ecape_domain(
    const BasicNonEcapeMultiDomainRequest<Types>& request, const BasicPreparedNonEcapeHour<Types>& prepared,
    const shared_context::DomainSpec& domain, const NonEcapeServices<Types>& services,
    common::MapJobs* maps = nullptr) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto& requested = prepared.requested;
    const DomainRunIdentity identity{request.model, prepared.run.cycle.date_yyyymmdd, prepared.run.cycle.hour_utc,
                                     request.forecast_hour, prepared.run.source, domain, request.out_dir};
    const auto domain_dir = request.out_dir / domain.slug;
    const BatchTarget<Types> target{request, prepared.run, requested, domain, domain_dir, maps};

    const bool concurrent = prepared_lane_concurrency(
        services.environment(), request.domains.size(),
        prepared.shared_derived || prepared.direct_batch || prepared.windowed_batch, prepared.run.source, request.model);

    // Each lane writes its typed report into its own slot; the slots are read
    // after the fan-out has joined every lane.
    std::optional<typename Types::DirectReport> direct_report;
    std::optional<typename Types::DerivedReport> derived_report;
    std::optional<typename Types::WindowedReport> windowed_report;
    using Lane = std::optional<FanoutLane<LaneOutcome>>;
    using LaneResult = Result<LaneOutcome, ProductsError>;

    Lane direct_lane;
    if (!requested.direct_recipe_slugs.empty()) {
        direct_lane = FanoutLane<LaneOutcome>{"direct", [&]() -> LaneResult {
            auto report = detail::lane_report_caught<typename Types::DirectReport>(
                "direct", prepared.direct_failure, [&]() -> Result<typename Types::DirectReport, ProductsError> {
                const auto t0 = Clock::now();
                std::shared_ptr<const typename Types::PreparedDirectBatch> batch = prepared.direct_batch;
                if (!batch) {
                    if (!prepared.loaded) {
                        return vorlant_base::fail(
                            ProductsError::message("planner must load bundles when direct is requested"));
                    }
                    batch = VORLANT_TRY(services.prepare_direct_batch(target, prepared.loaded));
                }
                return services.run_direct_from_prepared(target, batch, t0);
            });
            if (report) {
                direct_report.emplace(std::move(*report));
            } else {
                direct_report.emplace(services.direct_failure_report(target, report.error()));
            }
            return services.direct_outcome(*direct_report);
        }};
    }

    std::optional<derived::DerivedBatchRequest> derived_request;
    Lane derived_lane;
    if (!requested.derived_recipe_slugs.empty()) {
        derived_request = derived_batch_request(request, prepared.run, requested.derived_recipe_slugs, domain, domain_dir);
        derived_request->map_jobs = maps;
        derived_lane = FanoutLane<LaneOutcome>{
            "derived", [&, run = prepared.run, recipes = prepared.derived_recipes]() -> LaneResult {
                Result<typename Types::DerivedReport, ProductsError> outcome =
                    vorlant_base::fail(ProductsError::message("derived lane did not run"));
                std::optional<std::string> failure;
                if (prepared.derived_failure) {
                    failure = *prepared.derived_failure;
                } else {
                    auto report = detail::lane_report_caught<typename Types::DerivedReport>(
                        "derived", std::nullopt, [&]() -> Result<typename Types::DerivedReport, ProductsError> {
                        if (prepared.derived_loaded) {
                            auto r = services.run_derived_from_loaded(*derived_request, recipes,
                                                                      prepared.derived_loaded, prepared.shared_derived);
                            if (r && prepared.shared_derived) r->shared_timing.compute_ms = 0;
                            return r;
                        }
                        return services.run_derived_without_loaded(*derived_request, recipes, run);
                    });
                    if (report) {
                        outcome = std::move(*report);
                    } else {
                        failure = std::move(report.error());
                    }
                }
                if (failure) outcome = derived_lane_failure_report(services, *derived_request, recipes, run, *failure);
                if (!outcome) return vorlant_base::fail(std::move(outcome.error()));
                derived_report.emplace(std::move(*outcome));
                return services.derived_outcome(*derived_report);
            }};
    }

    Lane windowed_lane;
    if (!requested.windowed_products.empty()) {
        windowed_lane = FanoutLane<LaneOutcome>{"windowed", [&]() -> LaneResult {
            auto report = detail::lane_report_caught<typename Types::WindowedReport>(
                "windowed", prepared.windowed_failure, [&]() -> Result<typename Types::WindowedReport, ProductsError> {
                std::shared_ptr<const typename Types::PreparedWindowedBatch> batch = prepared.windowed_batch;
                auto t0 = Clock::now();
                if (!batch) {
                    VORLANT_TRY(detail::create_tree(domain_dir));
                    if (request.use_cache) VORLANT_TRY(detail::create_tree(request.cache_root));
                    t0 = Clock::now();
                    batch = VORLANT_TRY(services.prepare_windowed_batch(target));
                }
                return services.run_windowed_from_prepared(target, batch, t0);
            });
            if (report) {
                windowed_report.emplace(std::move(*report));
            } else {
                windowed_report.emplace(services.windowed_failure_report(target, report.error()));
            }
            return services.windowed_outcome(*windowed_report);
        }};
    }

    RequestedSlugs slugs = requested_slugs(requested);
    slugs.deferred_derived = request.deferred_derived_recipe_slugs;
    auto lanes = VORLANT_TRY(run_domain_lanes(identity, slugs, concurrent, std::move(direct_lane),
                                              std::move(derived_lane), std::move(windowed_lane), services.provenance));
    BasicNonEcapeDomainReport<Types> report;
    report.domain = domain;
    report.publication_manifest_path = std::move(lanes.publication_manifest_path);
    report.attempt_manifest_path = std::move(lanes.attempt_manifest_path);
    report.summary = std::move(lanes.summary);
    report.direct = std::move(direct_report);
    report.derived = std::move(derived_report);
    report.windowed = std::move(windowed_report);
    report.failure = std::move(lanes.failure);
    report.manifest = std::move(lanes.manifest);
    report.total_ms = whole_ms_since(start);
    return report;
}

// The report entry of a domain that could not run: its manifest path (which
// may not have been written) and the failure text, no lane.
template <class Types>
BasicNonEcapeDomainReport<Types> failed_domain_report(const BasicNonEcapeMultiDomainRequest<Types>& request,
                                                      const BasicPreparedNonEcapeHour<Types>& prepared,
                                                      const shared_context::DomainSpec& domain, std::string failure) {
    BasicNonEcapeDomainReport<Types> report;
    report.domain = domain;
    report.publication_manifest_path = domain_manifest_path(DomainRunIdentity{
        request.model, prepared.run.cycle.date_yyyymmdd, prepared.run.cycle.hour_utc, request.forecast_hour,
        prepared.run.source, domain, request.out_dir});
    report.failure = std::move(failure);
    return report;
}

template <class Types>
Result<BasicNonEcapeMultiDomainReport<Types>, ProductsError> run_prepared_model_non_ecape_hour_multi_domain(
    const BasicNonEcapeMultiDomainRequest<Types>& request, const BasicPreparedNonEcapeHour<Types>& prepared,
    std::chrono::steady_clock::time_point start, const NonEcapeServices<Types>& services) {
    const std::size_t n = request.domains.size();
    const std::optional<std::size_t> processors =
        services.processors ? services.processors : vorlant_base::usable_processor_count();
    const std::size_t jobs = domain_job_count(n, request.domain_jobs, services.environment(), processors);
    const auto fanout_start = std::chrono::steady_clock::now();
    // On the pool, the maps of every domain are drawn by one set of map
    // workers, as many as domain jobs, the maps of the domains earlier in the
    // request first: no domain waits on workers of its own while the others'
    // idle, and the hour ends with its last map rather than its largest
    // domain. The domain workers prepare, hand their maps in and publish.
    // Without them (none could be started) each lane draws on its own.
    std::unique_ptr<MapWorkers> map_workers;
    std::vector<std::unique_ptr<common::MapJobs>> ranked(n);
    if (n >= 2 && jobs >= 2) {
        // The workers' parallel loops share the processors.
        if (auto started = MapWorkers::start(jobs, services.launch_map_worker, processors.value_or(jobs))) {
            map_workers = std::move(*started);
            for (std::size_t i = 0; i < n; ++i) ranked[i] = map_workers->ranked(i);
        }
    }
    auto runs = run_domains<BasicNonEcapeDomainReport<Types>>(
        n, jobs,
        [&](std::size_t i) {
            auto run = run_prepared_non_ecape_domain(request, prepared, request.domains[i], services, ranked[i].get());
            if (jobs >= 2 && services.after_side_by_side_domain) services.after_side_by_side_domain();
            return run;
        },
        services.launch_worker);
    std::vector<BasicNonEcapeDomainReport<Types>> reports;
    reports.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (runs[i]) {
            reports.push_back(std::move(*runs[i]));
        } else {
            reports.push_back(failed_domain_report(request, prepared, request.domains[i], std::move(runs[i].error())));
        }
    }
    const std::uint64_t wall_ms = whole_ms_since(fanout_start);

    std::vector<std::pair<std::string_view, std::uint64_t>> totals;
    totals.reserve(reports.size());
    for (const auto& r : reports) totals.emplace_back(r.domain.slug, r.total_ms);

    BasicNonEcapeMultiDomainReport<Types> out;
    out.model = request.model;
    out.date_yyyymmdd = prepared.run.cycle.date_yyyymmdd;
    out.cycle_utc = prepared.run.cycle.hour_utc;
    out.forecast_hour = request.forecast_hour;
    out.source = prepared.run.source;
    out.out_dir = request.out_dir;
    out.cache_root = request.cache_root;
    out.use_cache = request.use_cache;
    out.source_mode = request.source_mode;
    out.requested = prepared.requested;
    out.shared_timing = prepared.shared_timing;
    out.fanout_timing = fanout_timing(wall_ms, totals);
    out.domains = std::move(reports);
    out.total_ms = whole_ms_since(start);
    return out;
}

template <class Types>
Result<BasicNonEcapeMultiDomainReport<Types>, ProductsError> run_model_non_ecape_hour_multi_domain(
    const BasicNonEcapeMultiDomainRequest<Types>& request, const NonEcapeServices<Types>& services) {
    VORLANT_TRY(validate_requested_domains(request.domains));
    const auto start = std::chrono::steady_clock::now();
    auto prepared = VORLANT_TRY(prepare_non_ecape_hour(request, static_cast<const HourServices<Types>&>(services)));
    return run_prepared_model_non_ecape_hour_multi_domain(request, prepared, start, services);
}

}  // namespace vorlant_products::orchestration
