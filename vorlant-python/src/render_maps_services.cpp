// The render-maps runners on the library's own services.

#include "vorlant_products/direct/batch.hpp"
#include "vorlant_products/orchestration/real_services.hpp"
#include "vorlant_products/windowed/batch_json.hpp"
#include "vorlant_python/render_maps_report.hpp"
#include "vorlant_python/render_maps_run.hpp"

namespace vorlant_python {

namespace {

namespace json = vorlant_base::json;
using vorlant_products::non_ecape::RealTypes;

// The real services refuse derived recipes before the hour is prepared, so
// no domain ever carries a derived report; should one appear, the document
// cannot hold it and says so rather than writing an empty object.
Result<json::Value, std::string> derived_lane_value(const RealTypes::DerivedReport&) {
    return std::unexpected(std::string(vorlant_products::non_ecape::kDerivedRendererMissing));
}

}  // namespace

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
    // No heavy runner: run_render_maps_plan refuses heavy recipes up front.
    return s;
}

}  // namespace vorlant_python
