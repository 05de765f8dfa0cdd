// The windowed hourly plan and the loaders of the four input kinds.

#include "vorlant_products/windowed/hourly_load.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "vorlant_io/field_loader.hpp"
#include "vorlant_models/catalog.hpp"
#include "vorlant_products/plans/manifest.hpp"
#include "vorlant_products/plans/surface_decode.hpp"

namespace vorlant_products::windowed {

// The catalog's default product is the one file name the windowed code works with.
// windowed_execution_plan passes run.model and stores the name in each hour's requirement;
// load_hours_from_plan passes request.model and looks the bundle up by that name. An hour is found
// only when both lead to the same text.
std::string windowed_product_file(vorlant_core::ModelId model) {
    return std::string(vorlant_models::catalog_entry(model).default_product);
}

// Keeps the order of first appearance. The comparison is on the exact text, so two spellings of
// one thing both stay. The text is copied into the list, and the view need only live for the call.
void push_unique(std::vector<std::string>& list, std::string_view text) {
    if (std::find(list.begin(), list.end(), text) == list.end()) list.emplace_back(text);
}

// Judges a file by what was asked for when it was fetched, not by its contents.
// load_apcp_fallback_hours uses the answer to choose between reusing the plan's file and fetching
// the hour again.
bool fetched_with_precipitation(const vorlant_io::FetchRequest& fetch) {
    const std::vector<std::string>& asked = fetch.variable_patterns;
    if (asked.empty()) return true;  // the whole file
    // The loader's patterns of the hour's precipitation windows.
    const vorlant_io::FieldWant want =
        vorlant_io::FieldWant::of(vorlant_io::Read::PrecipitationWindows, vorlant_io::FieldWant::Each::Window);
    // These patterns come from the same fetch_patterns that windowed_execution_plan uses, which is
    // what lets the search below compare plain strings. An equivalent pattern in another spelling
    // would count as not asked for and cost a second fetch.
    const std::vector<std::string> patterns = vorlant_io::fetch_patterns(std::span(&want, 1), fetch.request.model);
    // Every pattern has to be present; one missing window pattern makes the file unfit. An empty
    // pattern list gives true, as all_of does on an empty range.
    return std::all_of(patterns.begin(), patterns.end(), [&](const std::string& p) {
        return std::find(asked.begin(), asked.end(), p) != asked.end();
    });
}

// The values are matched by position, so their order has to follow HrrrFetchRuntimeInfo: planned
// before fetched product, requested before resolved source.
hrrr::HrrrFetchRuntimeInfo hrrr_fetch_runtime_info_from_bundle(const gridded::FetchRuntimeInfo& info) {
    return {info.planned_product, info.fetched_product, info.resolved_url, info.requested_source,
            info.resolved_source};
}

// Sorts the products into accepted and blocked and collects the forecast hours the accepted ones
// need. Each distinct product lands in exactly one of the two lists, in request order: for A, B, A
// with B blocked, accepted is A and blockers holds B once.
WindowedAdmission admit_windowed_products(std::span<const HrrrWindowedProduct> products, std::uint16_t forecast_hour) {
    WindowedAdmission out;
    // Indexed by the input kind, so the kinds' values must stay below 4. The Apcp slot stays null
    // and must not be dereferenced; that kind takes its own branch below.
    std::array<HourSet*, 4> of_kind{};
    of_kind[static_cast<std::size_t>(WindowedInputKind::Uh)] = &out.hours.uh;
    of_kind[static_cast<std::size_t>(WindowedInputKind::Wind)] = &out.hours.wind;
    of_kind[static_cast<std::size_t>(WindowedInputKind::Snapshot)] = &out.hours.snapshot;
    for (const HrrrWindowedProduct p : products) {
        if (std::find(out.accepted.begin(), out.accepted.end(), p) != out.accepted.end()) continue;
        if (std::any_of(out.blockers.begin(), out.blockers.end(), [&](const auto& b) { return b.product == p; })) continue;
        // A blocked product leaves before its hours are collected, so nothing is fetched on its
        // behalf.
        if (auto reason = blocker_reason(p, forecast_hour)) {
            out.blockers.push_back({*std::move(reason), p});
            continue;
        }
        // Precipitation asks for the forecast hour alone. Which earlier hours are needed depends
        // on the windows that hour's file turns out to hold, and close_windowed_apcp_gaps settles
        // that after decoding.
        if (input_kind(p) == WindowedInputKind::Apcp) {
            out.hours.apcp.insert(forecast_hour);
        } else {
            const auto window = window_hours(p, forecast_hour);
            of_kind[static_cast<std::size_t>(input_kind(p))]->insert(window.begin(), window.end());
        }
        out.accepted.push_back(p);
    }
    return out;
}

// Builds one plan over the union of the four hour sets, with one requirement per hour, so that
// kinds sharing an hour share its file. With UH hours 1, 2, 3 and wind hour 3 there are three
// requirements, and hour 3 carries the patterns of both kinds. No hours at all gives nullopt.
std::optional<planner::ExecutionPlan> windowed_execution_plan(const HrrrWindowedBatchRequest& request,
                                                              const LatestAvailableRun& run,
                                                              const WindowedPlanHours& hours) {
    HourSet all;
    for (const HourSet* set : {&hours.apcp, &hours.uh, &hours.wind, &hours.snapshot}) {
        all.insert(set->begin(), set->end());
    }
    if (all.empty()) return std::nullopt;
    const std::string product = windowed_product_file(run.model);
    planner::ExecutionPlanBuilder builder(run.model, run.cycle, request.forecast_hour, run.source);
    for (const std::uint16_t h : all) {
        // What the hour's decoders will ask the loader for, as the loader
        // fetches it.
        std::vector<vorlant_io::FieldWant> wants;
        // Adds a kind's fields only when that kind needs hour h; the parameter hides the outer
        // hours. A planned file may therefore lack precipitation, the case
        // fetched_with_precipitation detects.
        const auto want = [&](const HourSet& hours, WindowedInputKind kind) {
            if (!hours.contains(h)) return;
            for (const vorlant_io::FieldWant& w : windowed_decoder::hourly_wants(kind)) wants.push_back(w);
        };
        want(hours.apcp, WindowedInputKind::Apcp);
        want(hours.uh, WindowedInputKind::Uh);
        want(hours.wind, WindowedInputKind::Wind);
        want(hours.snapshot, WindowedInputKind::Snapshot);
        std::vector<std::string> patterns = vorlant_io::fetch_patterns(wants, run.model);
        builder.require_with_logical_family_and_patterns(
            planner::BundleRequirement{product, h, vorlant_core::CanonicalBundleDescriptor::NativeAnalysis}, product,
            std::move(patterns));
    }
    planner::ExecutionPlan plan = std::move(builder).build();
    // A plan without bundles is reported like an empty request, so callers have a single "nothing
    // to load" case to handle.
    if (plan.bundles.empty()) return std::nullopt;
    return plan;
}

// Distinguishes three outcomes: an error when fetching or decoding the plan fails as a whole, an
// empty optional when no hour was asked for, and otherwise the loaded set. Failures of single
// hours stay inside the set as fetch_errors, where planner_hour_failure_reason finds them.
Result<std::optional<LoadedBundleSet>, ProductsError> load_windowed_plan_for_hours(
    const HrrrWindowedBatchRequest& request, const LatestAvailableRun& run, const HourSet& apcp_hours,
    const HourSet& uh_hours, const HourSet& wind_hours, const HourSet& snapshot_hours,
    const gridded::ModelFileFetcher& fetcher) {
    auto plan = windowed_execution_plan(request, run, {apcp_hours, uh_hours, wind_hours, snapshot_hours});
    if (!plan) return std::optional<LoadedBundleSet>();
    const runtime::PlanLoadOptions options{request.cache_root, std::nullopt, request.use_cache};
    // The plan moves into the fetch and the fetched set into the decode, so neither can be used
    // afterwards. Both steps get the same options and with them the same cache settings.
    auto fetched = VORLANT_TRY(runtime::fetch_execution_plan(*std::move(plan), options, fetcher));
    auto decoded = VORLANT_TRY(runtime::decode_loaded_execution_plan(std::move(fetched), options));
    return std::optional<LoadedBundleSet>(std::move(decoded));
}

// Matches on hour and product alone and returns the first hit. The pointer leads into the loaded
// set, which must outlive it; null means the hour has no fetched file.
const FetchedBundleBytes* lookup_planner_bundle_for_hour(const LoadedBundleSet& loaded, std::uint16_t hour,
                                                         std::string_view product) {
    for (const auto& [key, file] : loaded.fetched) {
        if (key.forecast_hour == hour && key.product == product) return &file;
    }
    return nullptr;
}

// Explains a failed lookup, from the broadest cause to the narrowest: no plan was loaded, the
// hour's fetch failed with a recorded error, or the set holds neither a file nor an error for it.
std::string planner_hour_failure_reason(const std::optional<LoadedBundleSet>& loaded, std::uint16_t hour,
                                        std::string_view product) {
    if (!loaded) return fmt::format("planner produced no bundles for hour {}", hour);
    for (const auto& [key, error] : loaded->fetch_errors) {
        if (key.forecast_hour == hour && key.product == product) return fmt::format("hour {} fetch failed: {}", hour, error);
    }
    return fmt::format("planner missed windowed hour {}", hour);
}

// Gives each requested hour one entry in decodes, either the decoded record or a failure text. A
// failed hour does not stop the others, so the products that do not need it can still be computed.
template <class T>
WindowedHourLoad<T> load_hours_from_plan(const std::optional<LoadedBundleSet>& loaded,
                                         const HrrrWindowedBatchRequest& request, const HourSet& hours) {
    const std::string product = windowed_product_file(request.model);
    WindowedHourLoad<T> out;
    for (const std::uint16_t h : hours) {
        const FetchedBundleBytes* file = loaded ? lookup_planner_bundle_for_hour(*loaded, h, product) : nullptr;
        if (!file) {
            out.decodes.emplace(h, vorlant_base::fail(planner_hour_failure_reason(loaded, h, product)));
            continue;
        }
        // The file's fetch time is added for each kind that reads it. A file for hour 3 that took
        // 40 ms and serves both UH and wind adds 40 to both totals, so the totals of the kinds
        // must not be summed as elapsed time.
        out.fetch_ms += file->fetch_ms;
        auto decode = windowed_decoder::load_hour<T>(vorlant_io::ModelFile{&file->file.request, &file->file.fetched},
                                                     request.use_cache ? std::optional(request.cache_root) : std::nullopt);
        out.decode_ms += decode.decode_ms;
        // Only hours with something to note get a key; a reader must not expect one for each hour.
        if (!decode.notes.empty()) out.notes.insert_or_assign(h, std::move(decode.notes));
        const auto& fetched = file->file.fetched;
        // Recorded before the decode's entry is looked at, so an hour that fetched but failed to
        // decode is still listed. Without an override the result's own source stands in both
        // source places.
        out.hour_fetches.push_back(HrrrWindowedHourFetchInfo{
            h, product, file->file.request.request.product,
            file->file.request.source_override.value_or(fetched.result.source), fetched.result.source,
            fetched.result.url, fetched.cache_hit,
            publication::fetch_identity_from_cached_result_with_aliases(product, {}, file->file.request, fetched)});
        out.decodes.emplace(h, std::move(decode.entry));
    }
    return out;
}

// The template's body lives in this source file, so other files can only link to the types
// instantiated here. A new record type needs its own line.
template WindowedHourLoad<HrrrApcpDecode> load_hours_from_plan<HrrrApcpDecode>(const std::optional<LoadedBundleSet>&,
                                                                             const HrrrWindowedBatchRequest&,
                                                                             const HourSet&);
template WindowedHourLoad<HrrrUhDecode> load_hours_from_plan<HrrrUhDecode>(const std::optional<LoadedBundleSet>&,
                                                                         const HrrrWindowedBatchRequest&,
                                                                         const HourSet&);
template WindowedHourLoad<HrrrWind10mMaxDecode> load_hours_from_plan<HrrrWind10mMaxDecode>(
    const std::optional<LoadedBundleSet>&, const HrrrWindowedBatchRequest&, const HourSet&);
template WindowedHourLoad<HrrrSurfaceSnapshotDecode> load_hours_from_plan<HrrrSurfaceSnapshotDecode>(
    const std::optional<LoadedBundleSet>&, const HrrrWindowedBatchRequest&, const HourSet&);

WindowedHourLoad<HrrrApcpDecode> load_apcp_hours_from_plan(const std::optional<LoadedBundleSet>& loaded,
                                                           const HrrrWindowedBatchRequest& request,
                                                           const HourSet& hours) {
    return load_hours_from_plan<HrrrApcpDecode>(loaded, request, hours);
}
WindowedHourLoad<HrrrWind10mMaxDecode> load_wind10m_hours_from_plan(const std::optional<LoadedBundleSet>& loaded,
                                                                    const HrrrWindowedBatchRequest& request,
                                                                    const HourSet& hours) {
    return load_hours_from_plan<HrrrWind10mMaxDecode>(loaded, request, hours);
}
WindowedHourLoad<HrrrSurfaceSnapshotDecode> load_surface_snapshot_hours_from_plan(
    const std::optional<LoadedBundleSet>& loaded, const HrrrWindowedBatchRequest& request, const HourSet& hours) {
    return load_hours_from_plan<HrrrSurfaceSnapshotDecode>(loaded, request, hours);
}

// Splits the hours by whether the plan's file can serve precipitation. If hour 3 was fetched whole
// and hour 4 for wind alone, 3 is read from the loaded set and 4 is fetched anew. An hour whose
// planned fetch failed has no file and so is tried again.
Result<WindowedHourLoad<HrrrApcpDecode>, ProductsError> load_apcp_fallback_hours(
    const std::optional<LoadedBundleSet>& loaded, const HrrrWindowedBatchRequest& request,
    const LatestAvailableRun& run, const HourSet& hours, const gridded::ModelFileFetcher& fetcher) {
    const std::string product = windowed_product_file(run.model);
    HourSet in_plan;
    HourSet extra;
    for (const std::uint16_t h : hours) {
        // A file the plan fetched for the hour's other inputs alone holds no
        // precipitation: the hour is fetched for it.
        const FetchedBundleBytes* file = loaded ? lookup_planner_bundle_for_hour(*loaded, h, product) : nullptr;
        (file != nullptr && fetched_with_precipitation(file->file.request) ? in_plan : extra).insert(h);
    }
    WindowedHourLoad<HrrrApcpDecode> out;
    // The two parts cover disjoint hours, so merge moves all entries over without a clash. Fetch
    // records are appended part by part and are not in hour order overall.
    const auto join = [&](WindowedHourLoad<HrrrApcpDecode> part) {
        out.fetch_ms += part.fetch_ms;
        out.decode_ms += part.decode_ms;
        for (auto& fetch : part.hour_fetches) out.hour_fetches.push_back(std::move(fetch));
        out.decodes.merge(part.decodes);
        out.notes.merge(part.notes);
    };
    if (!in_plan.empty()) join(load_apcp_hours_from_plan(loaded, request, in_plan));
    if (!extra.empty()) {
        // Only the precipitation set is filled, which limits the patterns to those windows. An
        // error here returns at once and drops the part already joined.
        const auto extra_set = VORLANT_TRY(load_windowed_plan_for_hours(request, run, extra, {}, {}, {}, fetcher));
        join(load_apcp_hours_from_plan(extra_set, request, extra));
    }
    return out;
}

}  // namespace vorlant_products::windowed
