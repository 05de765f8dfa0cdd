#pragma once
// The multi-domain hour on the library's own services: the record types of
// execution plans, loading, the direct and the windowed products, the one
// shared execution plan of an hour, the adapters that read the direct and
// windowed reports into the run manifest's lane outcomes, and the entry
// points under their plain names.
//
// Derived recipes are rendered by the derived batch runner from the hour's
// shared load (or the RRFS cropped pair) and its shared derived fields.
// Services whose derived lane is left empty refuse derived recipes before
// anything is prepared (see kDerivedRendererMissing).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorlant_models/latest_run.hpp"
#include "vorlant_products/derived/batch_report.hpp"
#include "vorlant_products/derived/shared_fields.hpp"
#include "vorlant_products/derived/source_routes.hpp"
#include "vorlant_products/direct/batch.hpp"
#include "vorlant_products/direct/planning.hpp"
#include "vorlant_products/orchestration/multi_domain.hpp"
#include "vorlant_products/plans/model_fetch.hpp"
#include "vorlant_products/plans/planner.hpp"
#include "vorlant_products/plans/runtime.hpp"
#include "vorlant_products/windowed/batch.hpp"
#include "vorlant_products/windowed/catalogue.hpp"

namespace vorlant_products::orchestration {

struct RealTypes {
    using WindowedProduct = windowed::HrrrWindowedProduct;
    static std::string_view windowed_slug(WindowedProduct p) { return windowed::slug(p); }
    static WindowedProduct qpf_1h() { return WindowedProduct::Qpf1h; }
    static WindowedProduct qpf_total() { return WindowedProduct::QpfTotal; }
    using FetchGroup = direct::FetchGroup;
    using Plan = planner::ExecutionPlan;
    using LoadedSet = runtime::LoadedBundleSet;
    using PreparedDirectBatch = direct::PreparedDirectBatch;
    using PreparedWindowedBatch = windowed::PreparedWindowedBatch;
    using SharedDerivedFields = derived::PreparedSharedDerivedFields;
    using DirectReport = direct::DirectBatchReport;
    using DerivedReport = derived::HrrrDerivedBatchReport;
    using WindowedReport = windowed::HrrrWindowedBatchReport;
};

using HrrrNonEcapeHourRequestedProducts = BasicHrrrNonEcapeHourRequestedProducts<RealTypes>;
using NonEcapeMultiDomainRequest = BasicNonEcapeMultiDomainRequest<RealTypes>;
using PreparedNonEcapeHour = BasicPreparedNonEcapeHour<RealTypes>;
using NonEcapeDomainReport = BasicNonEcapeDomainReport<RealTypes>;
using NonEcapeMultiDomainReport = BasicNonEcapeMultiDomainReport<RealTypes>;
using RealNonEcapeServices = NonEcapeServices<RealTypes>;

// The one execution plan of an hour: the derived inputs (the severe pair's
// bundles when a recipe left to computation needs isobaric data, else one
// surface bundle, only with `include_derived_inputs` and routes), one
// native bundle per distinct thermo-native fetch product, then the direct
// groups, each under every one of its planned products, with the groups'
// .idx patterns only when the run's source is aws or google. Bundles named
// twice are merged by the builder.
[[nodiscard]] planner::ExecutionPlan build_shared_non_ecape_execution_plan(
    const vorlant_models::LatestAvailableRun& run, std::uint16_t forecast_hour,
    const std::vector<direct::FetchGroup>& groups, const derived::PlannedDerivedSourceRoutes* routes,
    bool include_derived_inputs, const std::optional<std::string>& surface_product_override,
    const std::optional<std::string>& pressure_product_override);

// The batch requests of one target (a domain and its output directory).
[[nodiscard]] direct::DirectBatchRequest direct_batch_request(const BatchTarget<RealTypes>& target);
[[nodiscard]] windowed::HrrrWindowedBatchRequest windowed_batch_request(const BatchTarget<RealTypes>& target);

// The report of a lane that cannot draw: every product the target asks of
// it blocked with `reason`, nothing rendered.
[[nodiscard]] direct::DirectBatchReport direct_failure_report(const BatchTarget<RealTypes>& target,
                                                              const std::string& reason);
[[nodiscard]] windowed::HrrrWindowedBatchReport windowed_failure_report(const BatchTarget<RealTypes>& target,
                                                                        const std::string& reason);

// A report read as the run manifest's lane outcome: rendered images
// complete with their detail, content identity and input files, blockers
// blocked with their reason, every input fetch of the report.
[[nodiscard]] LaneOutcome direct_lane_outcome(const direct::DirectBatchReport& report);
[[nodiscard]] LaneOutcome derived_lane_outcome(const derived::HrrrDerivedBatchReport& report);
[[nodiscard]] LaneOutcome windowed_lane_outcome(const windowed::HrrrWindowedBatchReport& report);

// The library's services; model files are fetched with `fetcher` (a test
// or a mirror hands in its own), the RRFS cropped pair included.
[[nodiscard]] RealNonEcapeServices default_non_ecape_services(
    gridded::ModelFileFetcher fetcher = gridded::default_model_file_fetcher());

// The fetches a render of the request's hour makes through the default
// services' planning, as its loads make them: the keys of the hour's shared
// plan (the direct groups, the derived inputs and native routes), then the
// windowed lane's surface geometry, the grid's own fetch (made when the
// surface record cannot be), and the keys of its hourly plan; each once, in
// that order. The cropped RRFS pair's files from an object store are the
// shared plan's. Fails as the planning does (an unknown recipe, a forecast
// hour no fetch may name).
[[nodiscard]] Result<std::vector<vorlant_io::FetchRequest>, ProductsError> planned_hour_fetches(
    const NonEcapeMultiDomainRequest& request, const LatestAvailableRun& run);

// The bytes of fetches of the hour (through the fetch cache), each or why
// not, in the order asked; a caller may fetch them side by side.
using FetchedHourFiles = std::function<std::vector<Result<vorlant_io::FetchedBytes, std::string>>(
    std::span<const vorlant_io::FetchRequest>)>;

// The files the render fetches once those have answered, and why a
// windowed product still cannot be made from every file read.
struct HourFallbackPlan {
    std::vector<vorlant_io::FetchRequest> fetches;
    std::vector<std::string> missing_windows;  // windowed::windowed_missing_windows
};

// What the render fetches once those have answered: the APCP hours the
// windowed products' windows read beyond hour H's own file, found as the
// windowed batch finds them (windowed::close_windowed_apcp_gaps over the
// files read through `fetched`, their APCP decoded as the windowed lane
// decodes it), under the keys of the fallback's plan; an hour the hourly
// plan holds is read from that plan's file and not listed again. Nothing
// when H's file cannot be had or read: the render asks for nothing more
// then either.
[[nodiscard]] Result<HourFallbackPlan, ProductsError> planned_hour_fallback_fetches(
    const NonEcapeMultiDomainRequest& request, const LatestAvailableRun& run, const FetchedHourFiles& fetched);

inline constexpr std::string_view kDerivedRendererMissing =
    "derived recipes cannot be rendered: the services have no derived map renderer";

// The hour and its domains on the default services (or the given ones).
// With services whose derived lane is not filled, derived recipes are
// refused with kDerivedRendererMissing before the hour is prepared.
[[nodiscard]] Result<PreparedNonEcapeHour, ProductsError> prepare_non_ecape_hour(
    const NonEcapeMultiDomainRequest& request);
[[nodiscard]] Result<NonEcapeDomainReport, ProductsError> run_prepared_non_ecape_domain(
    const NonEcapeMultiDomainRequest& request, const PreparedNonEcapeHour& prepared,
    const shared_context::DomainSpec& domain);
[[nodiscard]] Result<NonEcapeMultiDomainReport, ProductsError> run_model_non_ecape_hour_multi_domain(
    const NonEcapeMultiDomainRequest& request);
[[nodiscard]] Result<NonEcapeMultiDomainReport, ProductsError> run_model_non_ecape_hour_multi_domain(
    const NonEcapeMultiDomainRequest& request, const RealNonEcapeServices& services);

}  // namespace vorlant_products::orchestration
