#pragma once
// Running a render-maps plan: the direct, light derived and windowed
// products as one multi-domain hour, the heavy derived recipes as one
// derived batch per domain after it, all held to one model run, and the
// reports merged into the document whose shape says which families ran
// (plain, "render_maps_mixed" or "render_maps_heavy_derived").
//
// The two runners come in as services that hand back what the run reads of
// their reports (the run identity, counts) beside the report already written
// as a JSON value (or the writer's error, raised only where the document
// needs the report).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorlant_base/json.hpp"
#include "vorlant_base/result.hpp"
#include "vorlant_core/ids.hpp"
#include "vorlant_products/derived/batch_request.hpp"
#include "vorlant_products/orchestration/domain_run.hpp"
#include "vorlant_python/errors.hpp"
#include "vorlant_python/render_maps.hpp"

namespace vorlant_products::derived {
struct HrrrDerivedBatchReport;
}

namespace vorlant_python {

// A multi-domain run that succeeded: its resolved run and its report.
struct MultiDomainOutcome {
    std::string date_yyyymmdd;
    std::uint8_t cycle_utc = 0;
    vorlant_core::SourceId source;
    Result<vorlant_base::json::Value, std::string> report = vorlant_base::json::Value::object();
};

// A heavy derived batch that ran, or stands in for one that did not (every
// recipe blocked): what the summary reads of it, the report as a derived
// batch report of the heavy route (with `model`), and what the domain's run
// manifest records of it (its maps and blockers, its input fetches).
struct HeavyBatchOutcome {
    std::string date_yyyymmdd;
    std::uint8_t cycle_utc = 0;
    vorlant_core::SourceId source;
    vorlant_products::derived::DerivedSourceMode source_mode = vorlant_products::derived::DerivedSourceMode::Canonical;
    std::string domain_slug;
    std::size_t recipe_count = 0;
    std::size_t blocker_count = 0;
    std::uint64_t total_ms = 0;
    Result<vorlant_base::json::Value, std::string> report = vorlant_base::json::Value::object();
    vorlant_products::orchestration::LaneOutcome lane;
};

// Where a domain's heavy maps were recorded: its run manifest (the stable
// and the attempt path), or why that could not be written.
struct HeavyPublication {
    std::filesystem::path publication_manifest_path;
    std::optional<std::filesystem::path> attempt_manifest_path;
    std::optional<std::string> failure;
};

// A plan with heavy derived recipes and no heavy runner is refused before
// anything runs (a services object may leave the heavy runner out).
inline constexpr std::string_view kHeavyDerivedRunnerMissing =
    "heavy derived recipes cannot be rendered in this build: the derived batch renderer is not available";

struct RenderMapsRunServices {
    std::function<Result<MultiDomainOutcome, std::string>(const RenderMapsHourRequest&)> run_multi_domain;
    // May be empty: heavy recipes are then refused up front. The library's
    // runner fails only without a cycle (no run known to report against); a
    // batch that fails with one is its recipes blocked ("heavy derived batch
    // failed: {}"), those it drew before failing drawn.
    std::function<Result<HeavyBatchOutcome, std::string>(const vorlant_products::derived::DerivedBatchRequest&)>
        run_heavy_batch;
    // The outcome of a batch that was not run: every recipe of the request
    // blocked with `reason`. Needed with run_heavy_batch.
    std::function<HeavyBatchOutcome(const vorlant_products::derived::DerivedBatchRequest&, const std::string& reason)>
        blocked_heavy_batch;
    // Records a domain's heavy outcome in its run manifest: the one the
    // multi-domain run left for the domain (the heavy recipes planned in
    // it), else a new one for the run identified. Needed with run_heavy_batch.
    std::function<HeavyPublication(const vorlant_products::orchestration::DomainRunIdentity&,
                                   std::span<const std::string> recipes, const HeavyBatchOutcome&)>
        publish_heavy_batch;
};

// The library's runners: the multi-domain hour on the orchestration's real
// services, the heavy recipes of a domain through the stand-alone derived
// batch.
[[nodiscard]] RenderMapsRunServices default_render_maps_services();

// What the plan run reads of a finished derived batch, with its report
// written as the heavy route writes it (with `model`). A batch that fetched
// nothing names no source: the request's stands in.
[[nodiscard]] HeavyBatchOutcome heavy_batch_outcome(const vorlant_products::derived::HrrrDerivedBatchReport& report,
                                                    const vorlant_products::derived::DerivedBatchRequest& request);

// The outcome of a heavy batch that was not run: the report of the
// request's domain and run with every recipe blocked with `reason`.
[[nodiscard]] HeavyBatchOutcome blocked_heavy_batch_outcome(const vorlant_products::derived::DerivedBatchRequest& request,
                                                            const std::string& reason);

// The heavy batch of one domain, pinned to (date, optional cycle, source).
[[nodiscard]] vorlant_products::derived::DerivedBatchRequest heavy_batch_request(
    const RenderMapsPlan& plan, const vorlant_products::shared_context::DomainSpec& domain, const std::string& date,
    std::optional<std::uint8_t> cycle_utc, vorlant_core::SourceId source);

// The `heavy_derived` summary of the heavy reports (run order).
[[nodiscard]] Result<vorlant_base::json::Value, PyErrorValue> heavy_derived_summary_value(
    std::span<const std::string> recipes, std::span<const HeavyBatchOutcome> reports, std::uint64_t elapsed_ms);

// Runs the plan and returns the render-maps document. Every map the call
// writes is in the document (each domain's `summary.output_paths`) and in
// the domain's run manifest, in one shape of domain entry whatever the
// families: the heavy batches' maps join the domains' entries and manifests.
// A heavy batch not begun because a stop was asked blocks its domain's heavy
// recipes; a domain whose multi-domain run did not finish runs no heavy
// batch. A failure of the multi-domain run, of a heavy batch (the library's
// runner fails only before any run is known, and blocks the recipes of a
// batch that fails after) or of a report writer is a RuntimeError with its
// text.
[[nodiscard]] Result<vorlant_base::json::Value, PyErrorValue> run_render_maps_plan(
    RenderMapsPlan plan, const RenderMapsRunServices& services);

// The whole request: resolution, plan run, and the document printed pretty
// with the keys of every object in byte order.
[[nodiscard]] Result<std::string, PyErrorValue> render_maps_json_impl(RenderMapsRequestJson request,
                                                                      const RenderMapsRunServices& services);

}  // namespace vorlant_python
