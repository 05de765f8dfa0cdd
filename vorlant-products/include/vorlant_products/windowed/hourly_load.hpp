#pragma once
// Loading the hourly inputs of the windowed products: one execution plan for
// every hour and kind (each hour's file fetched once, with the union of the
// .idx patterns of the kinds that need it), then one loader per kind that
// picks the hour's file out of the loaded set and decodes it through its
// decode cache. A failed hour is a text in its entry; the other hours go on.
// Only planning and loading the plan as a whole can fail.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vorlant_models/latest_run.hpp"
#include "vorlant_products/plans/model_fetch.hpp"
#include "vorlant_products/plans/runtime.hpp"
#include "vorlant_products/windowed/batch.hpp"
#include "vorlant_products/windowed/hourly_decode.hpp"

namespace vorlant_products::windowed {

using HourSet = std::set<std::uint16_t>;
using runtime::FetchedBundleBytes;
using runtime::LoadedBundleSet;
using vorlant_models::LatestAvailableRun;

// What one hourly loader did.
template <class T>
struct WindowedHourLoad {
    std::uint64_t fetch_ms = 0;  // the plan's fetch times of the hours found in it
    std::vector<HrrrWindowedHourFetchInfo> hour_fetches;  // one per hour found in the plan, ascending
    DecodedHours<T> decodes;  // one entry per requested hour
    std::uint64_t decode_ms = 0;  // cache reads, GRIB2 decodes and cache writes
    // By hour, the fields its file lists twice (HourDecode::notes).
    std::map<std::uint16_t, std::vector<std::string>> notes;
};

// The model's default product (`sfc` for HRRR): the file every windowed
// input is read from.
[[nodiscard]] std::string windowed_product_file(vorlant_core::ModelId model);

// The hours a windowed batch reads of each input kind from its hourly plan.
struct WindowedPlanHours {
    HourSet apcp;
    HourSet uh;
    HourSet wind;
    HourSet snapshot;
};

// The request's products admitted at hour H (the first mention of each
// counts; one too early for its window is a blocker), and the hours their
// plan reads: each product's window hours of its kind, and for the QPF
// windows hour H's own accumulations alone (a window's other hours are
// fetched only when H's file lacks the window).
struct WindowedAdmission {
    std::vector<HrrrWindowedProduct> accepted;
    std::vector<HrrrWindowedBlocker> blockers;
    WindowedPlanHours hours;
};
[[nodiscard]] WindowedAdmission admit_windowed_products(std::span<const HrrrWindowedProduct> products,
                                                        std::uint16_t forecast_hour);

// The hourly plan of the hours: each hour's file of the model's default
// product once, with the .idx patterns of the kinds that read it; absent
// when no hour is needed.
[[nodiscard]] std::optional<planner::ExecutionPlan> windowed_execution_plan(const HrrrWindowedBatchRequest& request,
                                                                            const LatestAvailableRun& run,
                                                                            const WindowedPlanHours& hours);

// Plans and loads the files of the hours; absent when no hour is needed.
[[nodiscard]] Result<std::optional<LoadedBundleSet>, ProductsError> load_windowed_plan_for_hours(
    const HrrrWindowedBatchRequest& request, const LatestAvailableRun& run, const HourSet& apcp_hours,
    const HourSet& uh_hours, const HourSet& wind_hours, const HourSet& snapshot_hours,
    const gridded::ModelFileFetcher& fetcher = gridded::default_model_file_fetcher());

// The hours of one kind out of a loaded set (none: every hour fails with
// "planner produced no bundles for hour {}"). Never fails as a whole.
template <class T>
[[nodiscard]] WindowedHourLoad<T> load_hours_from_plan(const std::optional<LoadedBundleSet>& loaded,
                                                       const HrrrWindowedBatchRequest& request,
                                                       const HourSet& hours);
[[nodiscard]] WindowedHourLoad<HrrrApcpDecode> load_apcp_hours_from_plan(const std::optional<LoadedBundleSet>& loaded,
                                                                         const HrrrWindowedBatchRequest& request,
                                                                         const HourSet& hours);
[[nodiscard]] WindowedHourLoad<HrrrWind10mMaxDecode> load_wind10m_hours_from_plan(
    const std::optional<LoadedBundleSet>& loaded, const HrrrWindowedBatchRequest& request, const HourSet& hours);
[[nodiscard]] WindowedHourLoad<HrrrSurfaceSnapshotDecode> load_surface_snapshot_hours_from_plan(
    const std::optional<LoadedBundleSet>& loaded, const HrrrWindowedBatchRequest& request, const HourSet& hours);

// Whether a file fetched for the hourly plan holds the hour's precipitation
// windows: fetched whole, or with their inventory patterns.
[[nodiscard]] bool fetched_with_precipitation(const vorlant_io::FetchRequest& fetch);

// The APCP hours a trailing window needs beyond the planned ones: those the
// given set holds, fetched with their precipitation, are loaded from it, the
// others through a plan of their own.
[[nodiscard]] Result<WindowedHourLoad<HrrrApcpDecode>, ProductsError> load_apcp_fallback_hours(
    const std::optional<LoadedBundleSet>& loaded, const HrrrWindowedBatchRequest& request,
    const LatestAvailableRun& run, const HourSet& hours,
    const gridded::ModelFileFetcher& fetcher = gridded::default_model_file_fetcher());

// The request of the hour's surface file that gives the windowed maps their
// grid when its surface record cannot be made: its surface pressure and 2 m
// fields.
[[nodiscard]] vorlant_io::FetchRequest windowed_grid_fetch_request(const HrrrWindowedBatchRequest& request,
                                                                   const LatestAvailableRun& run);

// The APCP hours worth fetching for the accepted products whose window the
// decoded hours cannot make (common/accumulation.hpp's algebra): the hours
// at the two ends of the window missing, or with `widen` every hour within
// it; only hours of the model's run before H, neither decoded nor `tried`.
// Nothing when hour H itself failed or is not decoded.
[[nodiscard]] HourSet windowed_apcp_fallback_hours(vorlant_core::ModelId model, std::uint8_t cycle_hour,
                                                   std::uint16_t forecast_hour,
                                                   std::span<const HrrrWindowedProduct> accepted,
                                                   const DecodedHours<HrrrApcpDecode>& decodes, const HourSet& tried,
                                                   bool widen = false);

// Why each accepted precipitation product cannot be made from the decoded
// hours ("precipitation over F000-F012: window F000-F009 is missing"), in
// product order; nothing when every window is made or hour H itself failed
// (its products then report that).
[[nodiscard]] std::vector<std::string> windowed_missing_windows(std::uint16_t forecast_hour,
                                                                std::span<const HrrrWindowedProduct> accepted,
                                                                const DecodedHours<HrrrApcpDecode>& decodes);

// Reads the APCP hours asked into the decodes (an hour that cannot be had
// as the failure that ended it).
using ApcpHoursLoader =
    std::function<Result<void, ProductsError>(const HourSet& hours, DecodedHours<HrrrApcpDecode>& decodes)>;

// Loads the APCP hours the accepted products' windows read beyond the
// decoded ones (hour H's own file), as the windowed lane finds them: first
// the files at the ends of each window missing (one file closes most gaps:
// the total at a bucket's start), after that every hour within it, in at
// most three rounds; each hour once, none of `tried`. The batch and
// prepare-data both plan by it, so that prepare-data fetches the files a
// render then reads. Fails only as `load` does; gives every hour asked.
[[nodiscard]] Result<HourSet, ProductsError> close_windowed_apcp_gaps(
    vorlant_core::ModelId model, std::uint8_t cycle_hour, std::uint16_t forecast_hour,
    std::span<const HrrrWindowedProduct> accepted, DecodedHours<HrrrApcpDecode>& decodes, const HourSet& tried,
    const ApcpHoursLoader& load);

// The first fetched file of the set, in key order, of this hour and product.
[[nodiscard]] const FetchedBundleBytes* lookup_planner_bundle_for_hour(const LoadedBundleSet& loaded,
                                                                       std::uint16_t hour, std::string_view product);
// "planner produced no bundles for hour {}", "hour {} fetch failed: {}" (the
// first fetch error of the hour and product in key order), else "planner
// missed windowed hour {}".
[[nodiscard]] std::string planner_hour_failure_reason(const std::optional<LoadedBundleSet>& loaded,
                                                      std::uint16_t hour, std::string_view product);

[[nodiscard]] hrrr::HrrrFetchRuntimeInfo hrrr_fetch_runtime_info_from_bundle(const gridded::FetchRuntimeInfo& info);

// Appends the text unless an equal one is there.
void push_unique(std::vector<std::string>& list, std::string_view text);

}  // namespace vorlant_products::windowed
