#pragma once
// The multi-domain report as a JSON value: the run, the requested products,
// the shared preparation and fan-out timings and one object per domain with
// its lane reports (null for a lane that did not run) and its `failure`
// (null, or why the domain could not finish). The lane reports are
// written by writers handed in (their records belong to the product
// families); every object prints with its keys in byte order.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>

#include "vorlant_base/json.hpp"
#include "vorlant_base/result.hpp"
#include "vorlant_products/orchestration/multi_domain.hpp"
#include "vorlant_products/windowed/catalogue.hpp"
#include "vorlant_python/defaults.hpp"
#include "vorlant_python/render_maps_run.hpp"

namespace vorlant_python {

// A record written by its JSON codec, read back as a value tree.
template <class T>
vorlant_base::Result<vorlant_base::json::Value, std::string> codec_value(const T& record) {
    vorlant_base::json::Writer w(vorlant_base::json::Style::Compact);
    vorlant_base::json::Codec<T>::encode(w, record);
    auto value = vorlant_base::json::parse(w.text());
    if (!value) return std::unexpected(value.error().to_string());
    return std::move(*value);
}

template <class Types>
struct LaneReportWriters {
    template <class R>
    using Writer = std::function<vorlant_base::Result<vorlant_base::json::Value, std::string>(const R&)>;
    Writer<typename Types::DirectReport> direct;
    Writer<typename Types::DerivedReport> derived;  // without `model`
    Writer<typename Types::WindowedReport> windowed;
};

namespace report_detail {

namespace json = vorlant_base::json;

inline json::Value u64(std::uint64_t n) { return json::Value::number_u64(n); }
inline json::Value path_text(const std::filesystem::path& p) { return json::Value::string(lossy_utf8(p.native())); }

json::Value shared_timing_value(const vorlant_products::orchestration::NonEcapeSharedTiming& t);
json::Value fanout_timing_value(const vorlant_products::orchestration::NonEcapeFanoutTiming& t);
json::Value summary_value(const vorlant_products::orchestration::HrrrNonEcapeHourSummary& s);

template <class Report>
vorlant_base::Result<json::Value, std::string> lane_value(
    const std::optional<Report>& report,
    const std::function<vorlant_base::Result<json::Value, std::string>(const Report&)>& writer) {
    if (!report) return json::Value::null();
    return writer(*report);
}

}  // namespace report_detail

template <class Types>
vorlant_base::Result<vorlant_base::json::Value, std::string> multi_domain_report_value(
    const vorlant_products::orchestration::BasicNonEcapeMultiDomainReport<Types>& r, const LaneReportWriters<Types>& writers) {
    static_assert(std::is_same_v<typename Types::WindowedProduct, vorlant_products::windowed::HrrrWindowedProduct>);
    namespace json = vorlant_base::json;
    using namespace report_detail;
    json::Value domains = json::Value::array();
    for (const auto& d : r.domains) {
        json::Value e = json::Value::object();
        e.add("domain", VORLANT_TRY(codec_value(d.domain)));
        e.add("publication_manifest_path", path_text(d.publication_manifest_path));
        if (d.attempt_manifest_path) e.add("attempt_manifest_path", path_text(*d.attempt_manifest_path));
        e.add("summary", summary_value(d.summary));
        e.add("direct", VORLANT_TRY(lane_value(d.direct, writers.direct)));
        e.add("derived", VORLANT_TRY(lane_value(d.derived, writers.derived)));
        e.add("windowed", VORLANT_TRY(lane_value(d.windowed, writers.windowed)));
        e.add("failure", d.failure ? json::Value::string(*d.failure) : json::Value::null());
        e.add("total_ms", u64(d.total_ms));
        domains.push(std::move(e));
    }
    json::Value requested = json::Value::object();
    json::Value direct = json::Value::array();
    for (const auto& s : r.requested.direct_recipe_slugs) direct.push(json::Value::string(s));
    json::Value derived = json::Value::array();
    for (const auto& s : r.requested.derived_recipe_slugs) derived.push(json::Value::string(s));
    json::Value windowed = json::Value::array();
    for (const auto p : r.requested.windowed_products) {
        windowed.push(json::Value::string(std::string(vorlant_products::windowed::json_name(p))));
    }
    requested.add("direct_recipe_slugs", std::move(direct));
    requested.add("derived_recipe_slugs", std::move(derived));
    requested.add("windowed_products", std::move(windowed));

    json::Value doc = json::Value::object();
    doc.add("model", json::Value::string(std::string(r.model.type_name())));
    doc.add("date_yyyymmdd", json::Value::string(r.date_yyyymmdd));
    doc.add("cycle_utc", u64(r.cycle_utc));
    doc.add("forecast_hour", u64(r.forecast_hour));
    doc.add("source", r.source ? json::Value::string(std::string(r.source->type_name())) : json::Value::null());
    doc.add("out_dir", path_text(r.out_dir));
    doc.add("cache_root", path_text(r.cache_root));
    doc.add("use_cache", json::Value::boolean(r.use_cache));
    doc.add("source_mode", json::Value::string(std::string(vorlant_products::derived::slug(r.source_mode))));
    doc.add("requested", std::move(requested));
    doc.add("shared_timing", shared_timing_value(r.shared_timing));
    doc.add("fanout_timing", fanout_timing_value(r.fanout_timing));
    doc.add("domains", std::move(domains));
    doc.add("total_ms", u64(r.total_ms));
    return doc;
}

// What the plan run reads of a multi-domain report: the run it resolved (the
// request's source when the report names none) and the report written.
template <class Types>
MultiDomainOutcome multi_domain_outcome(const vorlant_products::orchestration::BasicNonEcapeMultiDomainReport<Types>& r,
                                        vorlant_core::SourceId requested_source, const LaneReportWriters<Types>& writers) {
    return MultiDomainOutcome{r.date_yyyymmdd, r.cycle_utc, r.source.value_or(requested_source),
                              multi_domain_report_value(r, writers)};
}

}  // namespace vorlant_python
