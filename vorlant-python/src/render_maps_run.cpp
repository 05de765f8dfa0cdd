/*
 * Runs a resolved map plan and builds the JSON document that reports on it. A plan without heavy
 * recipes goes to the multi-domain service and its report is returned unchanged. Otherwise the
 * ordinary maps, if there are some, are drawn first, and the run they settled on (date, cycle,
 * source) is used for a heavy batch per domain. Each batch is published to its manifest, and the
 * results are merged into the multi-domain report or, with heavy recipes alone, into a document of
 * the same kind built here. The services do the drawing and publishing; this code decides their
 * order and joins their results.
 */
#include "vorlant_python/render_maps_run.hpp"

#include <chrono>
#include <map>
#include <utility>

#include "vorlant_products/common/map_jobs.hpp"
#include "vorlant_products/derived/source_routes.hpp"
#include "vorlant_python/defaults.hpp"
#include "vorlant_python/render_maps_report.hpp"

namespace vorlant_python {

namespace {

namespace json = vorlant_base::json;
using vorlant_base::fail;
using vorlant_products::derived::DerivedSourceMode;

// Put at the top of both documents that contain heavy maps, the mixed and the heavy-only one.
constexpr std::string_view kAgentApi = "vorlant-agent-v1";

PyErrorValue runtime(std::string text) { return PyErrorValue::runtime_error(std::move(text)); }

json::Value text_value(std::string_view s) { return json::Value::string(std::string(s)); }

json::Value text_list(std::span<const std::string> items) {
    json::Value out = json::Value::array();
    for (const std::string& s : items) out.push(json::Value::string(s));
    return out;
}

// The object with `key` set to `value`: an existing member replaced, else
// the member appended (the printed order is by key anyway).
json::Value with_member(const json::Value& object, std::string_view key, json::Value value) {
    // Builds a new object and leaves the input as it was. If the key occurs twice, the first place
    // gets the new value and later ones are dropped, which also keeps the value from being moved
    // from twice.
    json::Value out = json::Value::object();
    bool replaced = false;
    for (const json::Member& m : object.members()) {
        if (m.key == key) {
            if (!replaced) out.add(m.key, std::move(value));
            replaced = true;
        } else {
            out.add(m.key, m.value);
        }
    }
    if (!replaced) out.add(std::string(key), std::move(value));
    return out;
}

json::Value path_value(const std::filesystem::path& p) { return json::Value::string(lossy_utf8(p.native())); }

json::Value source_value(vorlant_core::SourceId s) { return text_value(s.type_name()); }

// A heavy outcome of a domain and where its manifest recorded it.
struct HeavyDomainRecord {
    // Neither pointer owns anything. They point into the two vectors of run_render_maps_plan,
    // which must not grow or go away while a record is in use.
    const HeavyBatchOutcome* outcome;
    const HeavyPublication* publication;
};

// Whether the multi-domain report says its i-th domain did not finish.
bool domain_failed(const MultiDomainOutcome& multi, std::size_t i) {
    // Without a report no domain counts as failed, so the heavy batches still run;
    // run_render_maps_plan returns the report's error after them.
    if (!multi.report) return false;
    const json::Value* domains = multi.report->find("domains");
    if (domains == nullptr || domains->kind() != json::Kind::Array || i >= domains->items().size()) return false;
    // Relies on the report listing its domains in the order of the request, since the match is by
    // position and not by slug.
    const json::Value& entry = domains->items()[i];
    const json::Value* failure = entry.kind() == json::Kind::Object ? entry.find("failure") : nullptr;
    // A null failure means that the domain finished; only a text counts.
    return failure != nullptr && failure->kind() == json::Kind::String;
}

// The domain entry with the heavy batch's maps among its outputs and its
// manifest's paths as the heavy record left them (a failure to write the
// manifest becomes the entry's `failure` when it has none).
json::Value with_heavy_maps(const json::Value& entry, const HeavyBatchOutcome& heavy,
                            const HeavyPublication& publication) {
    json::Value out = entry;
    // The summary is read from entry and not from out, because out is reassigned below and a
    // pointer into it would not survive that. An entry without a summary object skips this step
    // but still gets the manifest paths.
    if (const json::Value* summary = entry.find("summary"); summary != nullptr && summary->kind() == json::Kind::Object) {
        json::Value paths = json::Value::array();
        if (const json::Value* old = summary->find("output_paths"); old && old->kind() == json::Kind::Array) {
            for (const json::Value& p : old->items()) paths.push(p);
        }
        for (const std::string& p : heavy.lane.output_paths) paths.push(json::Value::string(p));
        // Counted before the list is moved away, and taken from the merged list instead of added
        // to the old count: three earlier paths and two heavy ones give an output_count of 5.
        const std::uint64_t count = paths.items().size();
        json::Value merged = with_member(*summary, "output_paths", std::move(paths));
        out = with_member(out, "summary", with_member(merged, "output_count", json::Value::number_u64(count)));
    }
    out = with_member(out, "publication_manifest_path", path_value(publication.publication_manifest_path));
    if (publication.attempt_manifest_path) {
        out = with_member(out, "attempt_manifest_path", path_value(*publication.attempt_manifest_path));
    }
    const json::Value* failure = out.find("failure");
    // A failure text already in the entry is kept, so the publication's failure is added only
    // where it would hide nothing.
    if (publication.failure && (failure == nullptr || failure->kind() != json::Kind::String)) {
        out = with_member(out, "failure", json::Value::string(*publication.failure));
    }
    return out;
}

// The mixed shape: the heavy reports matched to the domain reports by slug
// (their maps among the domain's outputs), the four agent keys at the top.
json::Value mixed_document(const json::Value& multi, const std::map<std::string, HeavyDomainRecord>& heavy_by_slug,
                           json::Value summary, std::uint64_t elapsed_ms) {
    json::Value doc = multi;
    doc = with_member(doc, "agent_api", text_value(kAgentApi));
    doc = with_member(doc, "run_kind", text_value("render_maps_mixed"));
    doc = with_member(doc, "agent_total_ms", json::Value::number_u64(elapsed_ms));
    doc = with_member(doc, "heavy_derived", std::move(summary));
    const json::Value* domains = doc.find("domains");
    // Without a domains array there is nothing to match, and the report is returned with just the
    // four top-level keys set.
    if (domains == nullptr || domains->kind() != json::Kind::Array) return doc;
    json::Value merged = json::Value::array();
    for (const json::Value& element : domains->items()) {
        const json::Value* domain = element.kind() == json::Kind::Object ? element.find("domain") : nullptr;
        const json::Value* slug = domain != nullptr && domain->kind() == json::Kind::Object ? domain->find("slug")
                                                                                           : nullptr;
        // An entry without a readable slug, or whose domain got no heavy batch because it had
        // failed, is passed on unchanged and so gets no heavy_derived key here.
        if (slug != nullptr && slug->kind() == json::Kind::String) {
            if (auto hit = heavy_by_slug.find(slug->text()); hit != heavy_by_slug.end()) {
                const HeavyDomainRecord& heavy = hit->second;
                // The report can be dereferenced because heavy_derived_summary_value runs earlier
                // and returns an error if one of the batches has none.
                merged.push(with_heavy_maps(with_member(element, "heavy_derived", *heavy.outcome->report),
                                            *heavy.outcome, *heavy.publication));
                continue;
            }
        }
        merged.push(element);
    }
    return with_member(doc, "domains", std::move(merged));
}

}  // namespace

// Builds the request for one domain's heavy batch from the settings shared by the whole plan.
// Date, cycle and source come in as arguments because the run may have been resolved since the
// plan was made; the values in the hour request can be out of date, and its cycle can be absent.
// Files go to a directory named after the domain's slug below the common output directory.
vorlant_products::derived::DerivedBatchRequest heavy_batch_request(const RenderMapsPlan& plan,
                                                                   const vorlant_products::shared_context::DomainSpec& domain,
                                                                   const std::string& date,
                                                                   std::optional<std::uint8_t> cycle_utc,
                                                                   vorlant_core::SourceId source) {
    const RenderMapsHourRequest& h = plan.hour_request;
    vorlant_products::derived::DerivedBatchRequest r;
    r.custom_poi = h.custom_poi;
    r.date_yyyymmdd = date;
    r.cycle_utc = cycle_utc;
    r.source = source;
    r.domain = domain;
    r.out_dir = h.out_dir / domain.slug;
    r.cache_root = h.cache_root;
    // The heavy list of the plan, not the recipes in the hour request, which belong to the
    // multi-domain run.
    r.recipe_slugs = plan.heavy_derived_recipes;
    r.surface_product_override = h.surface_product_override;
    r.pressure_product_override = h.pressure_product_override;
    // Each domain's own place-label plan decides, unlike the multi-domain
    // run whose one overlay follows the first domain.
    if (vorlant_products::places::place_label_plan_for_domain(domain.slug)) {
        r.place_labels = vorlant_products::places::PlaceLabelOverlay{{}, plan.place_label_density};
    }
    r.ensemble = h.ensemble;
    r.output_width = h.output_width;
    r.output_height = h.output_height;
    r.forecast_hour = h.forecast_hour;
    r.use_cache = h.use_cache;
    r.source_mode = h.source_mode;
    r.allow_large_heavy_domain = h.allow_large_heavy_domain;
    r.png_encoding = h.png_encoding;
    r.model = h.model;
    r.discrete_scale_density = 1;
    r.render_mode = 0;
    return r;
}

// Adds up the batches into one summary and puts each full report under domains. Two batches with
// recipe counts of 4 and 3 give an output_count of 7. One batch without a report makes the whole
// summary fail, and callers rely on that check. Domains that were skipped are not in the span, so
// domain_count can be lower than the number requested.
Result<json::Value, PyErrorValue> heavy_derived_summary_value(std::span<const std::string> recipes,
                                                              std::span<const HeavyBatchOutcome> reports,
                                                              std::uint64_t elapsed_ms) {
    std::uint64_t outputs = 0;
    std::uint64_t blockers = 0;
    json::Value domains = json::Value::array();
    for (const HeavyBatchOutcome& r : reports) {
        if (!r.report) return fail(runtime(r.report.error()));
        outputs += r.recipe_count;
        blockers += r.blocker_count;
        domains.push(*r.report);
    }
    // The first batch speaks for all, as they share one plan. With no batches the mode reads
    // canonical.
    const bool fastest = !reports.empty() && reports.front().source_mode == DerivedSourceMode::Fastest;
    json::Value s = json::Value::object();
    s.add("runner", text_value("derived_batch"));
    s.add("route", text_value("heavy_ecape"));
    s.add("source_mode", text_value(fastest ? "fastest" : "canonical"));
    s.add("requested_recipe_slugs", text_list(recipes));
    s.add("domain_count", json::Value::number_u64(reports.size()));
    s.add("output_count", json::Value::number_u64(outputs));
    s.add("blocker_count", json::Value::number_u64(blockers));
    s.add("domains", std::move(domains));
    s.add("total_ms", json::Value::number_u64(elapsed_ms));
    return s;
}

// Takes the plan by value because it changes the hour request before the multi-domain run. The
// steps depend on each other: ordinary maps, then heavy batches on the same run, then the summary,
// then the document.
Result<json::Value, PyErrorValue> run_render_maps_plan(RenderMapsPlan plan, const RenderMapsRunServices& services) {
    RenderMapsHourRequest& h = plan.hour_request;
    // Checked before any drawing, so a missing heavy service cannot leave a call half done. Plans
    // without heavy recipes do not need these three.
    if (!plan.heavy_derived_recipes.empty() &&
        (!services.run_heavy_batch || !services.blocked_heavy_batch || !services.publish_heavy_batch)) {
        return fail(runtime(std::string(kHeavyDerivedRunnerMissing)));
    }
    if (plan.heavy_derived_recipes.empty()) {
        auto multi = services.run_multi_domain(h);
        if (!multi) return fail(runtime(std::move(multi).error()));
        if (!multi->report) return fail(runtime(std::move(multi->report).error()));
        return std::move(*multi->report);
    }

    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    // True when all three ordinary product lists are empty, in which case the multi-domain service
    // is not called.
    const bool heavy_only = h.products.direct_recipe_slugs.empty() && h.products.derived_recipe_slugs.empty() &&
                            h.products.windowed_products.empty();
    std::optional<MultiDomainOutcome> multi;
    // The run every heavy batch is held to; in a heavy-only call the first
    // batch resolves it (the cycle may be absent: the latest run).
    std::string pin_date = h.date_yyyymmdd;
    std::optional<std::uint8_t> pin_cycle = h.cycle_utc;
    vorlant_core::SourceId pin_source = h.source;
    if (!heavy_only) {
        // The heavy maps are planned in each domain's manifest, which stays
        // running until they are recorded below.
        h.deferred_derived_recipe_slugs = plan.heavy_derived_recipes;
        auto outcome = services.run_multi_domain(h);
        if (!outcome) return fail(runtime(std::move(outcome).error()));
        multi = std::move(*outcome);
        // From here on the run that was really drawn replaces the requested one. If the request
        // named no cycle and the service settled on 12, each heavy batch is asked for 12 and
        // cannot drift to a newer run.
        pin_date = multi->date_yyyymmdd;
        pin_cycle = multi->cycle_utc;
        pin_source = multi->source;
    }

    // The two vectors grow together, so heavy[k] and published[k] belong to the same domain. That
    // index is not the one in h.domains: if the second of three domains failed, index 1 here is
    // the third domain.
    std::vector<HeavyBatchOutcome> heavy;
    std::vector<HeavyPublication> published;
    heavy.reserve(h.domains.size());
    for (std::size_t i = 0; i < h.domains.size(); ++i) {
        const auto& domain = h.domains[i];
        // A domain that could not finish (its directory or manifest could
        // not be written) draws no more maps.
        if (multi && domain_failed(*multi, i)) continue;
        const auto request = heavy_batch_request(plan, domain, pin_date, pin_cycle, pin_source);
        // Without a run known yet there is no run to block the recipes of.
        const bool run_known = !heavy_only || !heavy.empty() || pin_cycle.has_value();
        std::optional<HeavyBatchOutcome> outcome;
        // Asked again for each domain. After a stop the remaining domains are not drawn but still
        // get a blocked outcome, which is published like a drawn one. That needs a run to name, so
        // a heavy-only call with no cycle and no finished batch ends in an error instead.
        if (vorlant_products::common::stop_requested()) {
            if (!run_known) return fail(runtime("interrupted before any map was drawn"));
            outcome = services.blocked_heavy_batch(request, std::string(vorlant_products::common::kStoppedText));
        } else {
            auto report = services.run_heavy_batch(request);
            if (!report) return fail(runtime(std::move(report).error()));
            outcome = std::move(*report);
        }
        // Only the first batch of a heavy-only call may choose the run; the later domains are then
        // held to it.
        if (heavy_only && heavy.empty()) {
            pin_date = outcome->date_yyyymmdd;
            pin_cycle = outcome->cycle_utc;
            pin_source = outcome->source;
        }
        const vorlant_products::orchestration::DomainRunIdentity identity{
            h.model, outcome->date_yyyymmdd, outcome->cycle_utc, h.forecast_hour, outcome->source, domain, h.out_dir};
        // Publishing has to come before the next line, which moves the outcome away.
        published.push_back(services.publish_heavy_batch(identity, plan.heavy_derived_recipes, *outcome));
        heavy.push_back(std::move(*outcome));
    }
    const auto now = Clock::now();
    // The comparison keeps a negative span from turning into a huge unsigned number. Fractions are
    // cut off: 2345.9 ms becomes 2345.
    const std::uint64_t elapsed_ms =
        now < start ? 0
                    : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
    // Made before either document, since this is also where a batch without a report ends the
    // call. The code below dereferences the reports without asking again.
    json::Value summary = VORLANT_TRY(heavy_derived_summary_value(plan.heavy_derived_recipes, heavy, elapsed_ms));

    if (!heavy_only) {
        if (!multi->report) return fail(runtime(std::move(multi->report).error()));
        std::map<std::string, HeavyDomainRecord> by_slug;
        // Both vectors are complete by now, so the addresses stay valid. If two batches carry the
        // same slug, the later one is kept.
        for (std::size_t k = 0; k < heavy.size(); ++k) {
            by_slug.insert_or_assign(heavy[k].domain_slug, HeavyDomainRecord{&heavy[k], &published[k]});
        }
        return mixed_document(*multi->report, by_slug, std::move(summary), elapsed_ms);
    }

    // Heavy only: the document made from the request and the heavy reports,
    // each domain entry of the one shape with the heavy report as its
    // derived lane.
    json::Value domains = json::Value::array();
    for (std::size_t k = 0; k < heavy.size(); ++k) {
        const HeavyBatchOutcome& r = heavy[k];
        const json::Value* domain = r.report->find("domain");
        // Only the two counts that apply are set. The paths and output_count are filled in by
        // with_heavy_maps at the end of the loop, which needs the summary object to be there.
        vorlant_products::orchestration::HrrrNonEcapeHourSummary lanes;
        lanes.runner_count = 1;
        lanes.derived_rendered_count = r.recipe_count;
        json::Value entry_summary = report_detail::summary_value(lanes);
        entry_summary.add("png_count", json::Value::number_u64(r.recipe_count));
        entry_summary.add("blocker_count", json::Value::number_u64(r.blocker_count));
        json::Value entry = json::Value::object();
        entry.add("domain", domain != nullptr ? *domain : json::Value::null());
        // A placeholder: with_heavy_maps puts the real path here, and likewise replaces the null
        // failure below if publishing failed.
        entry.add("publication_manifest_path", json::Value::null());
        entry.add("summary", std::move(entry_summary));
        entry.add("direct", json::Value::null());
        entry.add("derived", *r.report);
        entry.add("windowed", json::Value::null());
        entry.add("heavy_derived", *r.report);
        entry.add("failure", json::Value::null());
        entry.add("total_ms", json::Value::number_u64(r.total_ms));
        domains.push(with_heavy_maps(entry, r, published[k]));
    }
    json::Value requested = json::Value::object();
    requested.add("direct_recipe_slugs", json::Value::array());
    requested.add("derived_recipe_slugs", text_list(plan.heavy_derived_recipes));
    requested.add("windowed_products", json::Value::array());
    // Null only when the request had no domains, as a heavy-only call skips none. The run fields
    // then fall back to the requested values, and the cycle is null if none was asked for.
    // Otherwise they name the run that the first batch used.
    const HeavyBatchOutcome* first = heavy.empty() ? nullptr : &heavy.front();
    json::Value doc = json::Value::object();
    doc.add("agent_api", text_value(kAgentApi));
    doc.add("run_kind", text_value("render_maps_heavy_derived"));
    doc.add("model", text_value(h.model.type_name()));
    doc.add("date_yyyymmdd", json::Value::string(first ? first->date_yyyymmdd : h.date_yyyymmdd));
    doc.add("cycle_utc", first      ? json::Value::number_u64(first->cycle_utc)
                         : h.cycle_utc ? json::Value::number_u64(*h.cycle_utc)
                                       : json::Value::null());
    doc.add("forecast_hour", json::Value::number_u64(h.forecast_hour));
    doc.add("source", source_value(first ? first->source : h.source));
    doc.add("out_dir", path_value(h.out_dir));
    doc.add("cache_root", path_value(h.cache_root));
    doc.add("use_cache", json::Value::boolean(h.use_cache));
    doc.add("source_mode", text_value(vorlant_products::derived::slug(h.source_mode)));
    doc.add("requested", std::move(requested));
    doc.add("domains", std::move(domains));
    doc.add("heavy_derived", std::move(summary));
    doc.add("agent_total_ms", json::Value::number_u64(elapsed_ms));
    doc.add("total_ms", json::Value::number_u64(elapsed_ms));
    return doc;
}

// Resolves the request, runs the plan and prints the document. An error from the first two steps
// is returned as it is, and no partial JSON is produced.
Result<std::string, PyErrorValue> render_maps_json_impl(RenderMapsRequestJson request,
                                                        const RenderMapsRunServices& services) {
    RenderMapsPlan plan = VORLANT_TRY(resolve_render_maps_request(std::move(request)));
    const json::Value doc = VORLANT_TRY(run_render_maps_plan(std::move(plan), services));
    json::Writer w;
    w.value(doc, true);
    return std::move(w).take();
}

}  // namespace vorlant_python

namespace vorlant_python::report_detail {

// The keys are spelled out by hand here and in the two functions below, so renaming a struct field
// does not change the report.
json::Value shared_timing_value(const vorlant_products::orchestration::NonEcapeSharedTiming& t) {
    json::Value v = json::Value::object();
    v.add("resolve_run_ms", u64(t.resolve_run_ms));
    v.add("shared_load_decode_ms", u64(t.shared_load_decode_ms));
    v.add("shared_fetch_ms_total", u64(t.shared_fetch_ms_total));
    v.add("shared_decode_surface_ms_total", u64(t.shared_decode_surface_ms_total));
    v.add("shared_decode_pressure_ms_total", u64(t.shared_decode_pressure_ms_total));
    v.add("shared_fetched_bundle_count", u64(t.shared_fetched_bundle_count));
    v.add("shared_surface_decode_count", u64(t.shared_surface_decode_count));
    v.add("shared_pressure_decode_count", u64(t.shared_pressure_decode_count));
    v.add("shared_direct_prepare_ms", u64(t.shared_direct_prepare_ms));
    v.add("shared_derived_prepare_ms", u64(t.shared_derived_prepare_ms));
    v.add("shared_windowed_prepare_ms", u64(t.shared_windowed_prepare_ms));
    v.add("total_prepare_ms", u64(t.total_prepare_ms));
    return v;
}

json::Value fanout_timing_value(const vorlant_products::orchestration::NonEcapeFanoutTiming& t) {
    json::Value v = json::Value::object();
    v.add("domain_context_build_ms", u64(t.domain_context_build_ms));
    v.add("domain_fanout_wall_ms", u64(t.domain_fanout_wall_ms));
    v.add("domain_render_sum_ms", u64(t.domain_render_sum_ms));
    v.add("domain_render_max_ms", u64(t.domain_render_max_ms));
    v.add("conus_wall_ms", u64(t.conus_wall_ms));
    v.add("city_domains_sum_ms", u64(t.city_domains_sum_ms));
    v.add("city_domains_max_ms", u64(t.city_domains_max_ms));
    return v;
}

// with_heavy_maps looks for output_paths and output_count under exactly these names. If a key were
// spelled differently there, the merged list would stand beside the old one instead of replacing
// it.
json::Value summary_value(const vorlant_products::orchestration::HrrrNonEcapeHourSummary& s) {
    json::Value v = json::Value::object();
    v.add("runner_count", u64(s.runner_count));
    v.add("direct_rendered_count", u64(s.direct_rendered_count));
    v.add("derived_rendered_count", u64(s.derived_rendered_count));
    v.add("windowed_rendered_count", u64(s.windowed_rendered_count));
    v.add("windowed_blocker_count", u64(s.windowed_blocker_count));
    v.add("output_count", u64(s.output_count));
    json::Value paths = json::Value::array();
    for (const std::string& p : s.output_paths) paths.push(json::Value::string(p));
    v.add("output_paths", std::move(paths));
    return v;
}

}  // namespace vorlant_python::report_detail
