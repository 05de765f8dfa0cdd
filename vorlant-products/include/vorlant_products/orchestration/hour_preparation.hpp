#pragma once
// Preparing one model hour once for all its domains: the requested products
// adjusted and checked, the run resolved, every model file the hour needs
// planned into one plan and loaded once, and, with two or more domains, the
// direct, derived and windowed batches prepared once on a fixed source
// domain so that each domain only crops and renders.
//
// A load or a shared batch that fails keeps only the lanes it fed from
// drawing: the hour records the lane's failure text and is prepared
// further; the call fails only for what no lane can get past (the request,
// its directories, the run, the plans).
//
// The services the preparation calls (run probing, planning, loading, batch
// preparation) come in through one struct of callables, HourServices, so
// that tests can put recording fakes, failures and throws in their place.
// The record types of those services come in as one `Types` parameter:
//   Types::WindowedProduct                  a windowed product, with
//     static std::string_view Types::windowed_slug(WindowedProduct)
//     static WindowedProduct Types::qpf_1h(), Types::qpf_total()
//   Types::FetchGroup, Types::Plan, Types::LoadedSet, Types::PreparedDirectBatch,
//   Types::PreparedWindowedBatch, Types::SharedDerivedFields
// A loaded set is read for its totals through HourServices::load_totals.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "vorlant_core/ids.hpp"
#include "vorlant_io/earth2_archive/ensemble.hpp"
#include "vorlant_models/catalog.hpp"
#include "vorlant_models/latest_run.hpp"
#include "vorlant_models/recipes.hpp"
#include "vorlant_products/common/error.hpp"
#include "vorlant_products/common/map_jobs.hpp"
#include "vorlant_products/derived/batch_request.hpp"
#include "vorlant_products/derived/recipes.hpp"
#include "vorlant_products/derived/source_routes.hpp"
#include "vorlant_products/places/custom_poi.hpp"
#include "vorlant_products/places/domain_spec.hpp"
#include "vorlant_products/places/place_tables.hpp"
#include "vorlant_render/png.hpp"

namespace vorlant_products::orchestration {

using common::ProductsError;
using vorlant_base::Result;
using vorlant_models::LatestAvailableRun;

template <class Types>
struct BasicHrrrNonEcapeHourRequestedProducts {
    std::vector<std::string> direct_recipe_slugs;
    std::vector<std::string> derived_recipe_slugs;  // as given
    std::vector<typename Types::WindowedProduct> windowed_products;
    friend bool operator==(const BasicHrrrNonEcapeHourRequestedProducts&,
                           const BasicHrrrNonEcapeHourRequestedProducts&) = default;
};

// The multi-domain hour request; owned by the caller, read by the
// preparation, the domain pool and every domain run.
template <class Types>
struct BasicNonEcapeMultiDomainRequest {
    std::optional<std::size_t> domain_jobs;
    std::optional<custom_poi::CustomPoiOverlay> custom_poi;
    std::string date_yyyymmdd;
    std::vector<shared_context::DomainSpec> domains;  // request order
    std::filesystem::path out_dir;
    std::filesystem::path cache_root;
    BasicHrrrNonEcapeHourRequestedProducts<Types> products;
    std::optional<std::string> surface_product_override;
    std::optional<std::string> pressure_product_override;
    std::optional<places::PlaceLabelOverlay> place_labels;
    std::map<std::string, std::string> direct_product_overrides;
    std::optional<vorlant_io::earth2_archive::Earth2EnsembleSelector> ensemble;
    std::uint32_t output_width = 0;
    std::uint32_t output_height = 0;
    std::optional<std::uint8_t> cycle_utc;  // absent: the latest available run
    std::uint16_t forecast_hour = 0;
    bool use_cache = true;
    derived::DerivedSourceMode source_mode = derived::DerivedSourceMode::Canonical;
    bool allow_large_heavy_domain = false;
    vorlant_render::PngEncodeOptions png_encoding = vorlant_render::PngEncodeOptions::Fast;
    vorlant_core::SourceId source;
    vorlant_core::ModelId model;
    // Derived recipes the caller draws after the hour (the heavy family):
    // planned in every domain's manifest, which then stays "running" until
    // the caller records them in it (the domain report keeps the manifest).
    std::vector<std::string> deferred_derived_recipe_slugs;
};

// Whole milliseconds on the monotonic clock; counts of bundles.
struct NonEcapeSharedTiming {
    std::uint64_t resolve_run_ms = 0;
    std::uint64_t shared_load_decode_ms = 0;
    std::uint64_t shared_fetch_ms_total = 0;
    std::uint64_t shared_decode_surface_ms_total = 0;
    std::uint64_t shared_decode_pressure_ms_total = 0;
    std::uint64_t shared_fetched_bundle_count = 0;
    std::uint64_t shared_surface_decode_count = 0;
    std::uint64_t shared_pressure_decode_count = 0;
    std::uint64_t shared_direct_prepare_ms = 0;
    std::uint64_t shared_derived_prepare_ms = 0;
    std::uint64_t shared_windowed_prepare_ms = 0;
    std::uint64_t total_prepare_ms = 0;
};

// The fetch and decode totals of one loaded set.
struct LoadTotals {
    std::uint64_t fetch_ms = 0;
    std::uint64_t decode_surface_ms = 0;
    std::uint64_t decode_pressure_ms = 0;
    std::uint64_t fetched_bundles = 0;
    std::uint64_t surface_decodes = 0;
    std::uint64_t pressure_decodes = 0;
};

// The hour prepared once; never changed afterwards. Batches and loaded sets
// sit behind shared handles that workers and lanes copy.
template <class Types>
struct BasicPreparedNonEcapeHour {
    NonEcapeSharedTiming shared_timing;
    std::shared_ptr<const typename Types::SharedDerivedFields> shared_derived;
    std::shared_ptr<const typename Types::PreparedDirectBatch> direct_batch;
    std::shared_ptr<const typename Types::PreparedWindowedBatch> windowed_batch;
    std::shared_ptr<const typename Types::LoadedSet> loaded;
    std::shared_ptr<const typename Types::LoadedSet> derived_loaded;
    // Why a lane cannot draw this hour at all ("{lane} lane failed: {}"):
    // every domain blocks that lane's products with the text, and the other
    // lanes go on.
    std::optional<std::string> direct_failure;
    std::optional<std::string> derived_failure;
    std::optional<std::string> windowed_failure;
    BasicHrrrNonEcapeHourRequestedProducts<Types> requested;
    LatestAvailableRun run;
    std::vector<derived::DerivedRecipe> derived_recipes;
};

// What a batch of the hour is prepared for: a domain and its output
// directory, with the request and the resolved run. The direct and windowed
// services build their own batch requests from it.
template <class Types>
struct BatchTarget {
    const BasicNonEcapeMultiDomainRequest<Types>& request;
    const LatestAvailableRun& run;
    const BasicHrrrNonEcapeHourRequestedProducts<Types>& requested;
    shared_context::DomainSpec domain;
    std::filesystem::path out_dir;
    // The hour's map workers as this domain's lanes hand them maps; null: the
    // lanes draw on workers of their own.
    common::MapJobs* map_jobs = nullptr;
};

// The inputs of the one shared plan.
template <class Types>
struct SharedPlanInputs {
    const LatestAvailableRun& run;
    std::uint16_t forecast_hour = 0;
    const std::vector<typename Types::FetchGroup>& groups;
    const derived::PlannedDerivedSourceRoutes* routes = nullptr;  // absent: no derived inputs at all
    bool include_derived_inputs = false;
    const std::optional<std::string>& surface_product_override;
    const std::optional<std::string>& pressure_product_override;
};

struct LoadOptions {
    std::filesystem::path cache_root;
    std::optional<vorlant_io::earth2_archive::Earth2EnsembleSelector> ensemble;
    bool use_cache = true;
};

template <class Types>
struct HourServices {
    using LoadedHandle = std::shared_ptr<const typename Types::LoadedSet>;
    std::function<Result<LatestAvailableRun, ProductsError>(vorlant_core::ModelId, std::optional<vorlant_core::SourceId>,
                                                            const std::string&, std::uint16_t)>
        latest_available_run_at_forecast_hour;
    std::function<Result<std::vector<typename Types::FetchGroup>, ProductsError>(const BatchTarget<Types>&)>
        plan_direct_fetch_groups;
    std::function<Result<derived::PlannedDerivedSourceRoutes, ProductsError>(
        vorlant_core::ModelId, std::span<const derived::DerivedRecipe>, derived::DerivedSourceMode,
        const std::optional<std::string>&)>
        plan_derived_routes;
    // Nothing, a cropped surface/pressure pair, or its load error.
    std::function<Result<LoadedHandle, ProductsError>(const derived::DerivedBatchRequest&, const LatestAvailableRun&,
                                                      const derived::PlannedDerivedSourceRoutes&)>
        maybe_load_rrfs_cropped_pair;
    std::function<typename Types::Plan(const SharedPlanInputs<Types>&)> build_shared_plan;
    // The direct groups alone, for the models whose derived inputs came from
    // the cropped pair.
    std::function<typename Types::Plan(const LatestAvailableRun&, std::uint16_t,
                                       const std::vector<typename Types::FetchGroup>&)>
        build_direct_only_plan;
    std::function<std::size_t(const typename Types::Plan&)> plan_bundle_count;
    std::function<Result<LoadedHandle, ProductsError>(const typename Types::Plan&, const LoadOptions&)>
        load_execution_plan;
    std::function<LoadTotals(const typename Types::LoadedSet&)> load_totals;
    std::function<Result<std::shared_ptr<const typename Types::PreparedDirectBatch>, ProductsError>(
        const BatchTarget<Types>&, const LoadedHandle&)>
        prepare_direct_batch;
    std::function<Result<std::shared_ptr<const typename Types::SharedDerivedFields>, ProductsError>(
        const derived::DerivedBatchRequest&, std::span<const derived::DerivedRecipe>, const LoadedHandle&)>
        prepare_shared_derived_fields;
    std::function<Result<std::shared_ptr<const typename Types::PreparedWindowedBatch>, ProductsError>(
        const BatchTarget<Types>&)>
        prepare_windowed_batch;
};

// The domain on which an hour's shared batches are prepared: "conus_source",
// "global_source" or "alaska_source" by model, else the first requested
// domain as given.
[[nodiscard]] shared_context::DomainSpec source_domain_for(vorlant_core::ModelId model,
                                                          const shared_context::DomainSpec& first_requested);

// The derived batch request of the hour for one domain and output directory.
template <class Types>
derived::DerivedBatchRequest derived_batch_request(const BasicNonEcapeMultiDomainRequest<Types>& request,
                                                   const LatestAvailableRun& run,
                                                   const std::vector<std::string>& derived_recipe_slugs,
                                                   const shared_context::DomainSpec& domain,
                                                   const std::filesystem::path& out_dir) {
    derived::DerivedBatchRequest r;
    r.custom_poi = request.custom_poi;
    r.date_yyyymmdd = run.cycle.date_yyyymmdd;
    r.domain = domain;
    r.out_dir = out_dir;
    r.cache_root = request.cache_root;
    r.recipe_slugs = derived_recipe_slugs;
    r.surface_product_override = request.surface_product_override;
    r.pressure_product_override = request.pressure_product_override;
    r.place_labels = request.place_labels;
    r.discrete_scale_density = 1;
    r.ensemble = request.ensemble;
    r.output_width = request.output_width;
    r.output_height = request.output_height;
    r.cycle_utc = run.cycle.hour_utc;
    r.forecast_hour = request.forecast_hour;
    r.use_cache = request.use_cache;
    r.source_mode = request.source_mode;
    r.allow_large_heavy_domain = request.allow_large_heavy_domain;
    r.png_encoding = request.png_encoding;
    r.render_mode = 0;
    r.source = run.source;
    r.model = request.model;
    return r;
}

// Steps before any service: the "1h_qpf" direct recipe of a model that makes
// every windowed product (hrrr) moves to the windowed qpf_1h; nothing
// requested, windowed products the model's catalogue row does not make and
// heavy derived recipes are refused.
template <class Types>
Result<BasicHrrrNonEcapeHourRequestedProducts<Types>, ProductsError> adjust_requested_products(
    vorlant_core::ModelId model, const BasicHrrrNonEcapeHourRequestedProducts<Types>& asked) {
    BasicHrrrNonEcapeHourRequestedProducts<Types> out;
    out.derived_recipe_slugs = asked.derived_recipe_slugs;
    out.windowed_products = asked.windowed_products;
    using Windowed = vorlant_models::WindowedProducts;
    const Windowed windowed = vorlant_models::catalog_entry(model).windowed;
    for (const std::string& slug : asked.direct_recipe_slugs) {
        if (windowed == Windowed::All) {
            const auto* recipe = vorlant_models::plot_recipe(slug);
            const std::string_view tested = recipe != nullptr ? recipe->slug : std::string_view(slug);
            if (tested == "1h_qpf") {
                const auto qpf_1h = Types::qpf_1h();
                if (std::find(out.windowed_products.begin(), out.windowed_products.end(), qpf_1h) ==
                    out.windowed_products.end()) {
                    out.windowed_products.push_back(qpf_1h);
                }
                continue;
            }
        }
        out.direct_recipe_slugs.push_back(slug);
    }
    if (out.direct_recipe_slugs.empty() && out.derived_recipe_slugs.empty() && out.windowed_products.empty()) {
        return vorlant_base::fail(ProductsError::message(
            "unified non-ECAPE hour runner needs at least one direct recipe, derived recipe, or windowed product"));
    }
    if (windowed != Windowed::All && !out.windowed_products.empty()) {
        const bool all_qpf_total = std::all_of(out.windowed_products.begin(), out.windowed_products.end(),
                                               [](const auto& p) { return p == Types::qpf_total(); });
        if (!all_qpf_total || windowed != Windowed::RunTotalPrecipitation) {
            return vorlant_base::fail(ProductsError::message(fmt::format(
                "requested windowed products are not supported by model {}; HRRR supports the full windowed "
                "family, while the v0.5 cross-model GRIB path supports qpf_total only",
                model.slug())));
        }
    }
    for (const std::string& entry : out.derived_recipe_slugs) {
        auto recipe = derived::DerivedRecipe::parse(entry);
        if (recipe && recipe->is_heavy()) {
            return vorlant_base::fail(ProductsError::message(fmt::format(
                "derived recipe '{}' is a heavy ECAPE product; use derived_batch or a heavy runner instead of "
                "non_ecape_hour",
                entry)));
        }
    }
    return out;
}

namespace detail {

inline std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

inline void add_totals(NonEcapeSharedTiming& t, const LoadTotals& l) {
    t.shared_fetch_ms_total += l.fetch_ms;
    t.shared_decode_surface_ms_total += l.decode_surface_ms;
    t.shared_decode_pressure_ms_total += l.decode_pressure_ms;
    t.shared_fetched_bundle_count += l.fetched_bundles;
    t.shared_surface_decode_count += l.surface_decodes;
    t.shared_pressure_decode_count += l.pressure_decodes;
}

// Directories created with their parents (0777 before the umask).
inline Result<void, ProductsError> create_tree(const std::filesystem::path& dir) {
    VORLANT_TRY(vorlant_base::files::create_directories(dir));
    return {};
}

// The outcome of one shared preparation, or nothing with `failure` set to
// "{lane} lane failed: {}" (its error) or "{lane} lane panicked: {}" (what
// it threw).
template <class Prepare>
auto prepared_or_failure(std::string_view lane, Prepare&& prepare, std::optional<std::string>& failure)
    -> std::optional<typename decltype(prepare())::value_type> {
    try {
        auto prepared = prepare();
        if (prepared) return std::move(*prepared);
        failure = fmt::format("{} lane failed: {}", lane, prepared.error().message());
    } catch (const std::exception& e) {
        failure = fmt::format("{} lane panicked: {}", lane, e.what());
    } catch (...) {
        failure = fmt::format("{} lane panicked: unknown panic", lane);
    }
    return std::nullopt;
}

}  // namespace detail

inline std::uint64_t whole_ms_since(std::chrono::steady_clock::time_point since) {
    return detail::elapsed_ms(since);
}

// Resolves the hour's run: a given cycle is taken as it is (no probe); else
// the newest run that offers the forecast hour.
template <class Types>
Result<LatestAvailableRun, ProductsError> resolve_hour_run(const BasicNonEcapeMultiDomainRequest<Types>& request,
                                                           const HourServices<Types>& services) {
    if (request.cycle_utc) {
        auto cycle = vorlant_core::CycleSpec::make(request.date_yyyymmdd, *request.cycle_utc);
        if (!cycle) return vorlant_base::fail(ProductsError(std::move(cycle.error())));
        return LatestAvailableRun{request.model, std::move(*cycle), request.source};
    }
    return services.latest_available_run_at_forecast_hour(request.model, request.source, request.date_yyyymmdd,
                                                           request.forecast_hour);
}

template <class Types>
Result<BasicPreparedNonEcapeHour<Types>, ProductsError> prepare_non_ecape_hour(
    const BasicNonEcapeMultiDomainRequest<Types>& request, const HourServices<Types>& services) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    BasicPreparedNonEcapeHour<Types> hour;
    auto& timing = hour.shared_timing;
    const auto model = request.model;
    const bool many_domains = request.domains.size() > 1;

    hour.requested = VORLANT_TRY(adjust_requested_products<Types>(model, request.products));
    const auto& requested = hour.requested;

    VORLANT_TRY(detail::create_tree(request.out_dir));
    if (request.use_cache) VORLANT_TRY(detail::create_tree(request.cache_root));

    const auto resolve_start = Clock::now();
    hour.run = VORLANT_TRY(resolve_hour_run(request, services));
    timing.resolve_run_ms = detail::elapsed_ms(resolve_start);

    if (request.domains.empty()) {
        return vorlant_base::fail(ProductsError::message("multi-domain HRRR hour runner needs at least one domain"));
    }
    const auto source_domain = source_domain_for(model, request.domains.front());
    const BatchTarget<Types> source_target{request, hour.run, requested, source_domain, request.out_dir};

    std::vector<typename Types::FetchGroup> groups;
    if (!requested.direct_recipe_slugs.empty()) groups = VORLANT_TRY(services.plan_direct_fetch_groups(source_target));

    std::optional<derived::PlannedDerivedSourceRoutes> routes;
    std::optional<derived::DerivedBatchRequest> derived_request;
    typename HourServices<Types>::LoadedHandle cropped_pair;
    bool cropped_pair_failed = false;
    if (!requested.derived_recipe_slugs.empty()) {
        hour.derived_recipes = VORLANT_TRY(derived::plan_derived_recipes(requested.derived_recipe_slugs));
        routes = VORLANT_TRY(services.plan_derived_routes(model, hour.derived_recipes, request.source_mode,
                                                          request.surface_product_override));
        derived_request =
            derived_batch_request(request, hour.run, requested.derived_recipe_slugs, source_domain, request.out_dir);
        const auto pair_start = Clock::now();
        auto pair = services.maybe_load_rrfs_cropped_pair(*derived_request, hour.run, *routes);
        if (!pair) {
            hour.derived_failure = fmt::format("derived shared load failed: {}", pair.error().message());
            cropped_pair_failed = true;
            timing.shared_load_decode_ms += detail::elapsed_ms(pair_start);
        } else if (*pair) {
            cropped_pair = std::move(*pair);
            timing.shared_load_decode_ms += detail::elapsed_ms(pair_start);
            detail::add_totals(timing, services.load_totals(*cropped_pair));
        }
    }

    const LoadOptions load_options{request.cache_root, request.ensemble, request.use_cache};
    const bool derived_planned = routes.has_value();
    if (model == vorlant_core::ModelId::Hrrr || (!cropped_pair && !cropped_pair_failed)) {
        const bool with_routes = derived_planned && !hour.derived_failure;
        auto plan = services.build_shared_plan(SharedPlanInputs<Types>{
            hour.run, request.forecast_hour, groups, with_routes ? &*routes : nullptr, !cropped_pair,
            request.surface_product_override, request.pressure_product_override});
        if (services.plan_bundle_count(plan) > 0) {
            const auto load_start = Clock::now();
            auto loaded = services.load_execution_plan(plan, load_options);
            if (!loaded && with_routes) {
                // The derived inputs may be what failed: the direct groups are
                // loaded again without them and the derived lane reports why.
                hour.derived_failure = fmt::format("derived/shared execution plan failed: {}", loaded.error().message());
                auto direct_plan = services.build_shared_plan(SharedPlanInputs<Types>{
                    hour.run, request.forecast_hour, groups, nullptr, false, request.surface_product_override,
                    request.pressure_product_override});
                if (services.plan_bundle_count(direct_plan) > 0) {
                    loaded = services.load_execution_plan(direct_plan, load_options);
                } else {
                    loaded = typename HourServices<Types>::LoadedHandle{};
                }
            }
            timing.shared_load_decode_ms += detail::elapsed_ms(load_start);
            if (!loaded) {
                // Nothing of the direct lane's could be had; the windowed lane
                // loads its own hours.
                hour.direct_failure = fmt::format("direct lane failed: {}", loaded.error().message());
                if (derived_planned && !hour.derived_failure) {
                    hour.derived_failure = fmt::format("derived lane failed: {}", loaded.error().message());
                }
            } else {
                hour.loaded = std::move(*loaded);
                if (hour.loaded) detail::add_totals(timing, services.load_totals(*hour.loaded));
            }
        }
    } else {
        auto plan = services.build_direct_only_plan(hour.run, request.forecast_hour, groups);
        if (services.plan_bundle_count(plan) > 0) {
            const auto load_start = Clock::now();
            auto loaded = services.load_execution_plan(plan, load_options);
            if (!loaded) {
                hour.direct_failure = fmt::format("direct lane failed: {}", loaded.error().message());
                loaded = typename HourServices<Types>::LoadedHandle{};
            }
            timing.shared_load_decode_ms += detail::elapsed_ms(load_start);
            hour.loaded = std::move(*loaded);
            if (hour.loaded) detail::add_totals(timing, services.load_totals(*hour.loaded));
        }
    }

    if (cropped_pair) {
        hour.derived_loaded = cropped_pair;
    } else if (derived_planned && !hour.derived_failure) {
        hour.derived_loaded = hour.loaded;
    }

    // A shared batch that cannot be prepared keeps its lane from drawing
    // this hour; the other lanes go on.
    auto step = Clock::now();
    if (!requested.direct_recipe_slugs.empty() && many_domains && hour.loaded && !hour.direct_failure) {
        auto batch = detail::prepared_or_failure(
            "direct", [&] { return services.prepare_direct_batch(source_target, hour.loaded); }, hour.direct_failure);
        if (batch) hour.direct_batch = std::move(*batch);
    }
    timing.shared_direct_prepare_ms = detail::elapsed_ms(step);

    step = Clock::now();
    if (derived_planned && many_domains && hour.derived_loaded && !hour.derived_failure) {
        auto fields = detail::prepared_or_failure(
            "derived",
            [&] { return services.prepare_shared_derived_fields(*derived_request, hour.derived_recipes, hour.derived_loaded); },
            hour.derived_failure);
        if (fields) hour.shared_derived = std::move(*fields);
    }
    timing.shared_derived_prepare_ms = detail::elapsed_ms(step);

    step = Clock::now();
    if (!requested.windowed_products.empty() && many_domains) {
        auto batch = detail::prepared_or_failure(
            "windowed", [&] { return services.prepare_windowed_batch(source_target); }, hour.windowed_failure);
        if (batch) hour.windowed_batch = std::move(*batch);
    }
    timing.shared_windowed_prepare_ms = detail::elapsed_ms(step);

    timing.total_prepare_ms = detail::elapsed_ms(start);
    return hour;
}

}  // namespace vorlant_products::orchestration
