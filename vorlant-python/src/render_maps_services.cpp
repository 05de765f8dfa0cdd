// The render-maps runners on the library's own services.

#include "vorlant_products/derived/batch_report.hpp"
#include "vorlant_products/derived/standalone_batch.hpp"
#include "vorlant_products/direct/batch.hpp"
#include "vorlant_products/orchestration/real_services.hpp"
#include "vorlant_products/windowed/batch_json.hpp"
#include "vorlant_python/render_maps_report.hpp"
#include "vorlant_python/render_maps_run.hpp"

namespace vorlant_python {

namespace {

namespace json = vorlant_base::json;
using vorlant_products::derived::DerivedBatchRequest;
using vorlant_products::derived::HrrrDerivedBatchReport;
using vorlant_products::non_ecape::RealTypes;

// The lane's report as the derived batch writes it (without `model`).
Result<json::Value, std::string> derived_lane_value(const RealTypes::DerivedReport& report) {
    json::Writer w(json::Style::Compact);
    vorlant_products::derived::write_derived_batch_report(w, report, false);
    auto value = json::parse(w.text());
    if (!value) return std::unexpected(value.error().to_string());
    return std::move(*value);
}

}  // namespace

HeavyBatchOutcome heavy_batch_outcome(const HrrrDerivedBatchReport& report, const DerivedBatchRequest& request) {
    HeavyBatchOutcome out;
    out.date_yyyymmdd = report.date_yyyymmdd;
    out.cycle_utc = report.cycle_utc;
    // A batch whose recipes were all blocked fetched nothing and names no
    // source; the run it was held to still has the one it was asked for.
    if (report.source) {
        out.source = *report.source;
    } else if (request.source) {
        out.source = *request.source;
    }
    out.source_mode = report.source_mode;
    out.domain_slug = report.domain.slug;
    out.recipe_count = report.recipes.size();
    out.blocker_count = report.blockers.size();
    out.total_ms = report.total_ms;
    // The heavy route's report keeps `model` (the lane's leaves it out).
    out.report = codec_value(report);
    return out;
}

RenderMapsRunServices default_render_maps_services() {
    RenderMapsRunServices s;
    s.run_multi_domain = [](const RenderMapsHourRequest& h) -> Result<MultiDomainOutcome, std::string> {
        auto report = vorlant_products::non_ecape::run_model_non_ecape_hour_multi_domain(h);
        if (!report) return std::unexpected(report.error().message());
        const LaneReportWriters<RealTypes> writers{codec_value<vorlant_products::direct::DirectBatchReport>,
                                                   derived_lane_value,
                                                   codec_value<vorlant_products::windowed::HrrrWindowedBatchReport>};
        return multi_domain_outcome(*report, h.source, writers);
    };
    s.run_heavy_batch = [](const DerivedBatchRequest& r) -> Result<HeavyBatchOutcome, std::string> {
        auto report = vorlant_products::derived::run_derived_batch(r);
        if (!report) return std::unexpected(report.error().message());
        return heavy_batch_outcome(*report, r);
    };
    return s;
}

}  // namespace vorlant_python
