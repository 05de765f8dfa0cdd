// The render-maps plan run over recording runners: which runner runs when,
// the run every heavy batch is held to, what each heavy batch asks for, the
// three document shapes, and failures (a heavy runner left out among them);
// the multi-domain report's JSON form over small lane records; and the real
// heavy runner's reading of a derived batch report.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vorlant_base/json.hpp"
#include "vorlant_products/common/map_jobs.hpp"
#include "vorlant_products/derived/batch_report.hpp"
#include "vorlant_python/render_maps.hpp"
#include "vorlant_python/render_maps_report.hpp"
#include "vorlant_python/render_maps_run.hpp"

namespace {

namespace json = vorlant_base::json;
using vorlant_core::ModelId;
using vorlant_core::SourceId;
using vorlant_products::derived::DerivedBatchRequest;
using vorlant_products::derived::DerivedSourceMode;
using vorlant_python::HeavyBatchOutcome;
using vorlant_python::MultiDomainOutcome;
using vorlant_python::RenderMapsPlan;
using vorlant_python::RenderMapsRunServices;

// Documents are compared as pretty-printed text, which covers nested values and the spelling of
// numbers in one comparison and gives a readable difference when a test fails.
std::string printed(const json::Value& v) {
    json::Writer w;
    w.value(v, true);
    return std::move(w).take();
}

// Sorted, so that a test states which keys an object has without depending on the order they were
// added in.
std::vector<std::string> keys(const json::Value& v) {
    std::vector<std::string> out;
    for (const auto& m : v.members()) out.push_back(m.key);
    std::sort(out.begin(), out.end());
    return out;
}

// The tests over these reports look only at the slug, so the bounds stay an empty array.
json::Value domain_object(const std::string& slug) {
    json::Value d = json::Value::object();
    d.add("slug", json::Value::string(slug));
    d.add("bounds", json::Value::array());
    return d;
}

// The multi-domain report as the runner would write it: one element per
// domain with its `domain` object, its one map and its manifest; a slug in
// `failed` did not finish.
json::Value multi_report(const std::vector<std::string>& slugs, const std::vector<std::string>& failed = {}) {
    json::Value doc = json::Value::object();
    json::Value domains = json::Value::array();
    for (const auto& s : slugs) {
        json::Value e = json::Value::object();
        e.add("domain", domain_object(s));
        json::Value summary = json::Value::object();
        json::Value paths = json::Value::array();
        paths.push(json::Value::string(s + "/direct.png"));
        summary.add("output_paths", std::move(paths));
        summary.add("output_count", json::Value::number_u64(1));
        e.add("summary", std::move(summary));
        e.add("publication_manifest_path", json::Value::string(s + "/m.json"));
        // The failure key is present either way, null for a domain that finished, so the code
        // under test has to look at the value and not at the presence of the key.
        const bool fails = std::find(failed.begin(), failed.end(), s) != failed.end();
        e.add("failure", fails ? json::Value::string("run manifest not published: disk full") : json::Value::null());
        e.add("total_ms", json::Value::number_u64(1));
        domains.push(std::move(e));
    }
    doc.add("domains", std::move(domains));
    // Differs from the 1 ms of each domain and from any measured time a test relies on, so a test
    // can see that this total was carried over.
    doc.add("total_ms", json::Value::number_u64(7));
    doc.add("cycle_utc", json::Value::number_u64(6));
    return doc;
}

// Builds runners that record how they are called and return made-up results. The lambdas capture
// this object by pointer, so it must outlive the services made from it. Tests set the switches
// first, run a plan and then read the recorded vectors.
struct Recorder {
    // Holds the multi-domain, heavy and blocked calls in the order they came; publications are
    // kept apart in `published`.
    std::vector<std::string> calls;
    // The size before a push is the number of the batch, counted from 0, which the two heavy
    // failure switches below refer to.
    std::vector<DerivedBatchRequest> heavy_requests;
    std::vector<std::string> deferred;  // what the multi-domain run was told to plan
    // (domain slug, recipes, date, cycle) of each heavy outcome recorded in a manifest.
    std::vector<std::string> published;
    // Slugs whose element in the multi-domain report carries a failure text; the run as a whole
    // still succeeds.
    std::vector<std::string> failed_domains;
    // When not empty, the multi-domain run fails with this text.
    std::string fail_multi;
    // A batch number, where 99 lies beyond the few batches a test runs and so means no failure.
    std::size_t fail_heavy_at = 99;
    // Unlike the switch above, the batch itself succeeds here and only its report is an error,
    // which the plan meets later, when it puts the document together.
    std::size_t unwritable_heavy_at = 99;
    bool unwritable_multi = false;
    // Read when services() is called, while the other switches are read when a runner is called,
    // so this one has to be set before the services are made.
    bool no_heavy_runner = false;
    // What the heavy runner resolves when it is asked for the latest run.
    std::string latest_date = "20240102";
    std::uint8_t latest_cycle = 18;

    // Each call returns a new set of runners that all write to this same recorder, so calls from
    // several plans add up in one list.
    RenderMapsRunServices services() {
        RenderMapsRunServices s;
        s.run_multi_domain = [this](const vorlant_python::RenderMapsHourRequest& h)
            -> vorlant_base::Result<MultiDomainOutcome, std::string> {
            // Recorded before the failure check, so a run that fails still appears in the list.
            calls.push_back("multi");
            if (!fail_multi.empty()) return std::unexpected(fail_multi);
            std::vector<std::string> slugs;
            for (const auto& d : h.domains) slugs.push_back(d.slug);
            deferred = h.deferred_derived_recipe_slugs;
            // The run is fixed at 20240101, cycle 6, from Aws whatever was requested, so a test
            // can tell a batch held to this run from one that merely repeats the request.
            MultiDomainOutcome out{"20240101", 6, SourceId::Aws, multi_report(slugs, failed_domains)};
            // The outcome still carries its date, cycle and source, so heavy batches can go on
            // after it; only the report is unusable.
            if (unwritable_multi) out.report = std::unexpected(std::string("path contains invalid UTF-8 characters"));
            return out;
        };
        s.run_heavy_batch = [this](const DerivedBatchRequest& r) -> vorlant_base::Result<HeavyBatchOutcome, std::string> {
            // Taken before the push below, so the first batch is number 0.
            const std::size_t i = heavy_requests.size();
            calls.push_back("heavy " + r.domain.slug);
            heavy_requests.push_back(r);
            if (i == fail_heavy_at) return std::unexpected(std::string("heavy batch failed: no pressure levels"));
            HeavyBatchOutcome out;
            // No cycle means the latest run was asked for, so the date gives way as well: a
            // request for 20240105 without a cycle comes back as 20240102, cycle 18.
            out.date_yyyymmdd = r.cycle_utc ? r.date_yyyymmdd : latest_date;
            out.cycle_utc = r.cycle_utc.value_or(latest_cycle);
            out.source = r.source.value_or(SourceId::Nomads);
            out.source_mode = r.source_mode;
            out.domain_slug = r.domain.slug;
            out.recipe_count = r.recipe_slugs.size();
            // One blocker per batch makes the summed count equal to the number of batches,
            // whatever the number of recipes.
            out.blocker_count = 1;
            out.total_ms = 5;
            json::Value report = json::Value::object();
            report.add("model", json::Value::string("Hrrr"));
            report.add("domain", domain_object(r.domain.slug));
            // Marks the report with its batch number, so a test can see which batch ended up under
            // which domain.
            report.add("n", json::Value::number_u64(i));
            out.report = std::move(report);
            // One path per recipe, for example "conus/sbecape.png", from which the output counts
            // of the summaries follow.
            for (const auto& recipe : r.recipe_slugs) out.lane.output_paths.push_back(r.domain.slug + "/" + recipe + ".png");
            // Done last, so the counts and paths above stay filled in while the report alone is
            // replaced by an error.
            if (i == unwritable_heavy_at) out.report = std::unexpected(std::string("path contains invalid UTF-8 characters"));
            return out;
        };
        // Every recipe counts as a blocker and no output path is added, and the reason goes into
        // the report, where the stop test reads it back.
        s.blocked_heavy_batch = [this](const DerivedBatchRequest& r, const std::string& reason) {
            calls.push_back("blocked " + r.domain.slug);
            HeavyBatchOutcome out;
            out.date_yyyymmdd = r.date_yyyymmdd;
            out.cycle_utc = r.cycle_utc.value_or(0);
            out.source = r.source.value_or(SourceId::Nomads);
            out.domain_slug = r.domain.slug;
            out.blocker_count = r.recipe_slugs.size();
            json::Value report = json::Value::object();
            report.add("domain", domain_object(r.domain.slug));
            report.add("blocked", json::Value::string(reason));
            out.report = std::move(report);
            return out;
        };
        // Notes the run identity and recipes it is handed, which shows what run a manifest is
        // recorded under. The returned paths are derived from the slug, so each domain entry can
        // be checked for its own manifests.
        s.publish_heavy_batch = [this](const vorlant_products::orchestration::DomainRunIdentity& run,
                                       std::span<const std::string> recipes, const HeavyBatchOutcome&) {
            published.push_back(fmt::format("{} {} {} {}", run.domain.slug, fmt::join(recipes, ","), run.date_yyyymmdd,
                                            run.cycle_utc));
            return vorlant_python::HeavyPublication{run.domain.slug + "/m.json", run.domain.slug + "/m.attempt.json",
                                                    std::nullopt};
        };
        // Assigning nullptr empties the function object, which is how the plan sees that no heavy
        // runner is there.
        if (no_heavy_runner) s.run_heavy_batch = nullptr;
        return s;
    }
};

// Goes through the real reader and resolver, so the tests run on plans as a caller would get them.
// It returns a value, so the checks are EXPECT and not ASSERT, which needs a void function; the
// request therefore has to be a valid one.
RenderMapsPlan plan_for(const std::string& request_json) {
    auto record = vorlant_python::read_render_maps_request(request_json);
    EXPECT_TRUE(record.has_value());
    auto plan = vorlant_python::resolve_render_maps_request(std::move(*record));
    EXPECT_TRUE(plan.has_value()) << plan.error().text;
    return std::move(*plan);
}

// No recipe here is a heavy one, so nothing may be added to the report: no agent keys, no timing
// and no changed domain entry. Comparing the whole text catches any of these.
TEST(RenderMapsRun, PlainCallIsTheMultiDomainReportUnchanged) {
    Recorder rec;
    auto doc = vorlant_python::run_render_maps_plan(plan_for(R"({"date":"20240101","domains":["conus","california"]})"),
                                                    rec.services());
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(printed(*doc), printed(multi_report({"conus", "california"})));
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"multi"}));
}

// Request and fake run disagree on purpose: 20240105 from nomads is asked for, and the
// multi-domain run reports 20240101, cycle 6, from Aws. Heavy maps of another run would not belong
// beside the plain ones.
TEST(RenderMapsRun, MixedCallPinsTheHeavyBatchesToTheMultiDomainRun) {
    Recorder rec;
    auto doc = vorlant_python::run_render_maps_plan(
        plan_for(R"({"date":"20240105","source":"nomads","domains":["conus","afg"],
                     "products":["sbcape","sbecape","ecape_stp"],"out_dir":"out","place_label_density":"dense"})"),
        rec.services());
    ASSERT_TRUE(doc.has_value()) << doc.error().text;
    // The plain run must come first because it settles the run for the batches; these follow one
    // per domain, in the order of the request.
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"multi", "heavy conus", "heavy afg"}));
    for (const auto& r : rec.heavy_requests) {
        // The multi-domain run's date, cycle and source, not the request's.
        EXPECT_EQ(r.date_yyyymmdd, "20240101");
        EXPECT_EQ(r.cycle_utc, std::optional<std::uint8_t>(6));
        EXPECT_EQ(r.source, std::optional<SourceId>(SourceId::Aws));
        // "sbcape" is drawn by the multi-domain run, so only the two ECAPE recipes are handed on,
        // in their requested order.
        EXPECT_EQ(r.recipe_slugs, (std::vector<std::string>{"sbecape", "ecape_stp"}));
        // Each domain has a directory of its own under the requested one, here out/conus and
        // out/afg.
        EXPECT_EQ(r.out_dir, std::filesystem::path("out") / r.domain.slug);
        // The request names none of these settings, so the defaults have to reach the batch.
        EXPECT_EQ((std::pair{r.discrete_scale_density, r.render_mode}), (std::pair<std::size_t, std::uint8_t>{1, 0}));
        EXPECT_EQ(r.png_encoding, vorlant_render::PngEncodeOptions::Fast);
        EXPECT_FALSE(r.custom_poi.has_value());
    }
    // Place labels by each domain's own plan: conus has one, a country none.
    ASSERT_TRUE(rec.heavy_requests[0].place_labels.has_value());
    EXPECT_EQ(rec.heavy_requests[0].place_labels->density, vorlant_products::places::PlaceLabelDensity::Dense);
    EXPECT_TRUE(rec.heavy_requests[0].place_labels->place_slugs.empty());
    EXPECT_FALSE(rec.heavy_requests[1].place_labels.has_value());

    // The multi-domain report brings cycle_utc, domains and total_ms; the other four keys are
    // added for a mixed call.
    EXPECT_EQ(keys(*doc), (std::vector<std::string>{"agent_api", "agent_total_ms", "cycle_utc", "domains",
                                                    "heavy_derived", "run_kind", "total_ms"}));
    EXPECT_EQ(doc->find("run_kind")->text(), "render_maps_mixed");
    EXPECT_EQ(doc->find("agent_api")->text(), "vorlant-agent-v1");
    EXPECT_EQ(doc->find("total_ms")->text(), "7");  // the multi-domain run's own
    const json::Value& summary = *doc->find("heavy_derived");
    // The measured time changes from one test run to the next, so the two places are compared with
    // each other and not with a number.
    EXPECT_EQ(summary.find("total_ms")->text(), doc->find("agent_total_ms")->text());
    EXPECT_EQ(keys(summary), (std::vector<std::string>{"blocker_count", "domain_count", "domains", "output_count",
                                                       "requested_recipe_slugs", "route", "runner", "source_mode",
                                                       "total_ms"}));
    EXPECT_EQ(summary.find("domain_count")->text(), "2");
    // Two domains with two heavy recipes each make four outputs; the plain maps are not counted in
    // this summary.
    EXPECT_EQ(summary.find("output_count")->text(), "4");
    EXPECT_EQ(summary.find("blocker_count")->text(), "2");
    EXPECT_EQ(summary.find("route")->text(), "heavy_ecape");
    EXPECT_EQ(summary.find("runner")->text(), "derived_batch");
    EXPECT_EQ(summary.find("source_mode")->text(), "canonical");
    const auto& domains = doc->find("domains")->items();
    ASSERT_EQ(domains.size(), 2u);
    // The numbers 0 and 1 show that each report was placed under the domain it was drawn for.
    EXPECT_EQ(domains[0].find("heavy_derived")->find("n")->text(), "0");
    EXPECT_EQ(domains[1].find("heavy_derived")->find("n")->text(), "1");
    // The same report appears twice, in the domain's entry and in the summary's list, and the two
    // copies must agree.
    EXPECT_EQ(printed(*domains[1].find("heavy_derived")), printed(summary.find("domains")->items()[1]));

    // The heavy maps were in no domain's outputs or manifest: now they are
    // planned in each manifest by the multi-domain run and recorded there
    // after their batch, and listed beside the domain's own maps.
    EXPECT_EQ(rec.deferred, (std::vector<std::string>{"sbecape", "ecape_stp"}));
    // The publication names the run that was drawn, cycle 6 of 20240101, and not the requested
    // date.
    EXPECT_EQ(rec.published, (std::vector<std::string>{"conus sbecape,ecape_stp 20240101 6",
                                                       "afg sbecape,ecape_stp 20240101 6"}));
    // One direct map and two heavy ones make three; the heavy paths are appended after the
    // existing one, and the count is brought up to match.
    EXPECT_EQ(printed(*domains[1].find("summary")),
              printed(*json::parse(R"({"output_count":3,"output_paths":["afg/direct.png","afg/sbecape.png",
                                                                         "afg/ecape_stp.png"]})")));
    EXPECT_EQ(domains[1].find("publication_manifest_path")->text(), "afg/m.json");
    // The multi-domain report in this test has no attempt manifest, so this path can only come
    // from the publication of the heavy batch.
    EXPECT_EQ(domains[1].find("attempt_manifest_path")->text(), "afg/m.attempt.json");
    EXPECT_TRUE(domains[1].find("failure")->is_null());
}

// One failed domain must not hold back the others: afg still gets its batch, while conus keeps its
// entry as the multi-domain run wrote it.
TEST(RenderMapsRun, ADomainThatDidNotFinishDrawsNoHeavyMaps) {
    Recorder rec;
    rec.failed_domains = {"conus"};
    auto doc = vorlant_python::run_render_maps_plan(
        plan_for(R"({"date":"20240105","domains":["conus","afg"],"products":["mslp_10m_winds","sbecape"]})"),
        rec.services());
    ASSERT_TRUE(doc.has_value()) << doc.error().text;
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"multi", "heavy afg"}));
    const auto& domains = doc->find("domains")->items();
    // The key is left out altogether here, since find gives a null pointer only when there is no
    // such member.
    EXPECT_EQ(domains[0].find("heavy_derived"), nullptr);
    EXPECT_EQ(domains[0].find("failure")->text(), "run manifest not published: disk full");
    // Still the single direct map, so no heavy output was added to the failed domain.
    EXPECT_EQ(domains[0].find("summary")->find("output_count")->text(), "1");
}

TEST(RenderMapsRun, AStopBlocksTheHeavyBatchesNotBegun) {
    // Ctrl-C during the heavy batches was seen only after the last of them.
    namespace common = vorlant_products::common;
    {
        // The watch has to exist before the stop is requested, and the inner scope ends it before
        // the last part of the test begins a new one.
        const common::StopWatch watch;
        common::request_stop();
        Recorder rec;
        auto doc = vorlant_python::run_render_maps_plan(
            plan_for(R"({"date":"20240105","domains":["conus","afg"],"products":["mslp_10m_winds","sbecape"]})"),
            rec.services());
        ASSERT_TRUE(doc.has_value()) << doc.error().text;
        // The recording multi-domain runner does not look at the stop, so it completes and
        // provides a run; both batches then go to the blocked path and the heavy runner is not
        // called.
        EXPECT_EQ(rec.calls, (std::vector<std::string>{"multi", "blocked conus", "blocked afg"}));
        // Blocked batches are published as well, so the manifests that planned these maps also
        // record why they are absent.
        EXPECT_EQ(rec.published.size(), 2u);
        const auto& domains = doc->find("domains")->items();
        EXPECT_EQ(domains[1].find("heavy_derived")->find("blocked")->text(),
                  "interrupted (Ctrl-C) before this map was drawn");
        // A heavy-only call without a cycle has no run to block the maps of.
        Recorder alone;
        // With no cycle, the run would be known only after a first batch, and the stop prevents
        // that batch. The whole call therefore fails instead of returning blocked maps.
        auto heavy = vorlant_python::run_render_maps_plan(
            plan_for(R"({"date":"20240105","derived_recipes":["sbecape"]})"), alone.services());
        ASSERT_FALSE(heavy.has_value());
        EXPECT_EQ(heavy.error().text, "interrupted before any map was drawn");
        EXPECT_TRUE(alone.calls.empty());
    }
    // The next call is not stopped.
    const common::StopWatch next;
    // A fresh recorder, so the calls checked at the end belong to this last plan alone.
    Recorder rec;
    ASSERT_TRUE(vorlant_python::run_render_maps_plan(
                    plan_for(R"({"date":"20240105","cycle":6,"derived_recipes":["sbecape"]})"), rec.services())
                    .has_value());
    // The request gives no domains, and conus is what it resolves to.
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"heavy conus"}));
}

// Heavy reports are matched to domain entries by slug and not by position. An entry without a
// match stays as it was, and the call still succeeds.
TEST(RenderMapsRun, MixedDomainWithoutAHeavyReportIsLeftAlone) {
    Recorder rec;
    RenderMapsRunServices s = rec.services();
    // A copy of the recording runner has to be kept, because the next statement replaces the
    // member the new lambda would otherwise call.
    const auto heavy = s.run_heavy_batch;
    s.run_heavy_batch = [heavy](const DerivedBatchRequest& r) {
        auto out = heavy(r);
        // Only the slug of the outcome changes; the JSON report inside still names afg. The
        // missing key below shows that the outcome's slug is the one that decides.
        if (out && r.domain.slug == "afg") out->domain_slug = "elsewhere";
        return out;
    };
    auto doc = vorlant_python::run_render_maps_plan(
        plan_for(R"({"date":"20240105","domains":["conus","afg"],"products":["mslp_10m_winds","sbecape"]})"), s);
    ASSERT_TRUE(doc.has_value());
    const auto& domains = doc->find("domains")->items();
    EXPECT_NE(domains[0].find("heavy_derived"), nullptr);
    EXPECT_EQ(domains[1].find("heavy_derived"), nullptr);
}

// Without a multi-domain run, nothing has settled date, cycle and source before the first batch.
// That batch goes out as requested, and what it resolves is then used for the rest, so that a
// newer run appearing meanwhile cannot split the domains over two runs.
TEST(RenderMapsRun, HeavyOnlyCallTakesItsRunFromTheFirstBatch) {
    Recorder rec;
    auto doc = vorlant_python::run_render_maps_plan(
        plan_for(R"({"date":"20240105","domains":["conus","california","conus"],"derived_recipes":["sbecape"],
                     "forecast_hour":3,"source_mode":"fastest","out":"o","cache_dir":"c"})"),
        rec.services());
    ASSERT_TRUE(doc.has_value()) << doc.error().text;
    // No multi-domain run; a repeated domain runs twice (only the
    // multi-domain entry refuses it).
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"heavy conus", "heavy california", "heavy conus"}));
    // The first request is open: no cycle, and the date just as the caller gave it.
    EXPECT_EQ(rec.heavy_requests[0].cycle_utc, std::nullopt);
    EXPECT_EQ(rec.heavy_requests[0].date_yyyymmdd, "20240105");
    // The later batches carry 20240102, cycle 18 and Nomads, exactly what the recorder returned
    // for the first.
    for (std::size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(rec.heavy_requests[i].date_yyyymmdd, "20240102");
        EXPECT_EQ(rec.heavy_requests[i].cycle_utc, std::optional<std::uint8_t>(18));
        EXPECT_EQ(rec.heavy_requests[i].source, std::optional<SourceId>(SourceId::Nomads));
    }
    // There is no multi-domain report to extend in this case, so the keys that describe the run
    // have to be built from the plan and the first outcome.
    EXPECT_EQ(keys(*doc), (std::vector<std::string>{"agent_api", "agent_total_ms", "cache_root", "cycle_utc",
                                                    "date_yyyymmdd", "domains", "forecast_hour", "heavy_derived",
                                                    "model", "out_dir", "requested", "run_kind", "source",
                                                    "source_mode", "total_ms", "use_cache"}));
    EXPECT_EQ(doc->find("run_kind")->text(), "render_maps_heavy_derived");
    // The resolved date, although the request said 20240105; a reader of the document needs the
    // run the maps really show.
    EXPECT_EQ(doc->find("date_yyyymmdd")->text(), "20240102");
    EXPECT_EQ(doc->find("cycle_utc")->text(), "18");
    EXPECT_EQ(doc->find("source")->text(), "Nomads");
    EXPECT_EQ(doc->find("model")->text(), "Hrrr");
    EXPECT_EQ(doc->find("forecast_hour")->text(), "3");
    EXPECT_EQ(doc->find("out_dir")->text(), "o");
    EXPECT_EQ(doc->find("source_mode")->text(), "fastest");
    // Both totals are the same time here, unlike in a mixed call, where total_ms stays that of the
    // multi-domain run.
    EXPECT_EQ(doc->find("total_ms")->text(), doc->find("agent_total_ms")->text());
    EXPECT_EQ(doc->find("heavy_derived")->find("source_mode")->text(), "fastest");
    // The two lists of the lanes that did not run are written as empty arrays and not left out.
    EXPECT_EQ(printed(*doc->find("requested")),
              printed(*json::parse(R"({"derived_recipe_slugs":["sbecape"],"direct_recipe_slugs":[],"windowed_products":[]})")));
    const auto& entries = doc->find("domains")->items();
    ASSERT_EQ(entries.size(), 3u);
    // The one shape of domain entry (a heavy-only entry had no manifest, no
    // outputs and no lanes), with the heavy report as its derived lane.
    EXPECT_EQ(keys(entries[0]), (std::vector<std::string>{"attempt_manifest_path", "derived", "direct", "domain",
                                                          "failure", "heavy_derived", "publication_manifest_path",
                                                          "summary", "total_ms", "windowed"}));
    // One report serves under both keys, so code that reads only the usual lanes finds the heavy
    // maps too.
    EXPECT_EQ(printed(*entries[0].find("derived")), printed(*entries[0].find("heavy_derived")));
    EXPECT_TRUE(entries[0].find("direct")->is_null() && entries[0].find("windowed")->is_null());
    // One recipe gives one path, hence one output, one PNG and one rendered derived map; the
    // blocker is the one the recorder reports for each batch.
    EXPECT_EQ(printed(*entries[0].find("summary")),
              printed(*json::parse(R"({"blocker_count":1,"derived_rendered_count":1,"direct_rendered_count":0,
                                       "output_count":1,"output_paths":["conus/sbecape.png"],"png_count":1,
                                       "runner_count":1,"windowed_blocker_count":0,"windowed_rendered_count":0})")));
    EXPECT_EQ(entries[0].find("publication_manifest_path")->text(), "conus/m.json");
    // The repeated domain keeps its own entry at its own place, so entries follow the request and
    // are not merged by slug.
    EXPECT_EQ(entries[2].find("domain")->find("slug")->text(), "conus");
    // Each manifest is of the run the first batch resolved.
    EXPECT_EQ(rec.published, (std::vector<std::string>{"conus sbecape 20240102 18", "california sbecape 20240102 18",
                                                       "conus sbecape 20240102 18"}));
}

// Nothing resolves a run when there is no batch, so the requested date and source stand and the
// cycle stays null.
TEST(RenderMapsRun, HeavyOnlyWithoutAnyBatchKeepsTheRequestsRun) {
    // No domain ever reaches the heavy runner when the list is empty; the
    // resolution refuses an empty list, so the plan is edited here.
    RenderMapsPlan plan = plan_for(R"({"date":"20240105","derived_recipes":["sbecape"],"source":"aws"})");
    // Done after resolving, and the recipes are left in place, so the plan still takes the
    // heavy-only path.
    plan.hour_request.domains.clear();
    Recorder rec;
    auto doc = vorlant_python::run_render_maps_plan(std::move(plan), rec.services());
    ASSERT_TRUE(doc.has_value());
    EXPECT_TRUE(rec.calls.empty());
    EXPECT_EQ(doc->find("date_yyyymmdd")->text(), "20240105");
    EXPECT_TRUE(doc->find("cycle_utc")->is_null());
    EXPECT_EQ(doc->find("source")->text(), "Aws");
    const json::Value& s = *doc->find("heavy_derived");
    // The doubled braces are literal ones for fmt. The single placeholder takes the measured time
    // from the document itself, as that is the one value the test cannot know beforehand.
    EXPECT_EQ(printed(s), printed(*json::parse(fmt::format(
                              R"({{"blocker_count":0,"domain_count":0,"domains":[],"output_count":0,
                                   "requested_recipe_slugs":["sbecape"],"route":"heavy_ecape","runner":"derived_batch",
                                   "source_mode":"canonical","total_ms":{}}})",
                              s.find("total_ms")->text()))));
}

// Each case names a request, a switch to set, the calls expected up to the failure and the error
// text, which must come through unchanged.
TEST(RenderMapsRun, Failures) {
    // The setup is a plain function pointer, so its lambdas cannot capture anything; they work
    // only on the recorder they are given.
    struct Case {
        const char* name;
        const char* request;
        void (*setup)(Recorder&);
        std::vector<std::string> calls;
        std::string message;
    };
    // Two kinds of failure behave differently. A runner that fails ends the plan at once, so of
    // three batches with the second failing, the third is not called. A report that cannot be
    // written is met only when the document is assembled, so the remaining batches have run by
    // then and appear in the expected calls.
    const Case cases[] = {
        {"plain run fails", R"({"date":"20240101"})", [](Recorder& r) { r.fail_multi = "no working source"; },
         {"multi"}, "no working source"},
        {"mixed: no heavy batch after a failed multi-domain run",
         R"({"date":"20240101","products":["sbcape","sbecape"],"domains":["conus","california"]})",
         [](Recorder& r) { r.fail_multi = "domain 'conus' given twice"; }, {"multi"}, "domain 'conus' given twice"},
        {"second of three heavy batches fails",
         R"({"date":"20240101","derived_recipes":["sbecape"],"domains":["conus","california","afg"]})",
         [](Recorder& r) { r.fail_heavy_at = 1; }, {"heavy conus", "heavy california"},
         "heavy batch failed: no pressure levels"},
        {"a heavy report that cannot be written, after every batch",
         R"({"date":"20240101","derived_recipes":["sbecape"],"domains":["conus","california"]})",
         [](Recorder& r) { r.unwritable_heavy_at = 0; }, {"heavy conus", "heavy california"},
         "path contains invalid UTF-8 characters"},
        {"mixed: the multi-domain report cannot be written",
         R"({"date":"20240101","products":["sbcape","sbecape"]})", [](Recorder& r) { r.unwritable_multi = true; },
         {"multi", "heavy conus"}, "path contains invalid UTF-8 characters"},
        {"plain: the multi-domain report cannot be written", R"({"date":"20240101"})",
         [](Recorder& r) { r.unwritable_multi = true; }, {"multi"}, "path contains invalid UTF-8 characters"},
        // Without a heavy runner nothing runs, not even the plain maps of a
        // mixed call.
        {"mixed without a heavy runner", R"({"date":"20240101","products":["2m_temperature","mlecape"]})",
         [](Recorder& r) { r.no_heavy_runner = true; }, {}, std::string(vorlant_python::kHeavyDerivedRunnerMissing)},
        {"heavy only without a heavy runner", R"({"date":"20240101","derived_recipes":["sbecape"]})",
         [](Recorder& r) { r.no_heavy_runner = true; }, {}, std::string(vorlant_python::kHeavyDerivedRunnerMissing)},
    };
    for (const Case& c : cases) {
        Recorder rec;
        // Must come before services(), because a missing heavy runner is decided when the services
        // are made.
        c.setup(rec);
        auto doc = vorlant_python::run_render_maps_plan(plan_for(c.request), rec.services());
        ASSERT_FALSE(doc.has_value()) << c.name;
        // Failures while running are runtime errors, in contrast to a refused request, which is a
        // value error.
        EXPECT_EQ(doc.error().type, vorlant_python::PyErrorValue::Type::Runtime) << c.name;
        EXPECT_EQ(doc.error().text, c.message) << c.name;
        EXPECT_EQ(rec.calls, c.calls) << c.name;
    }
}

// Runs the whole way from request text to document text, where the other tests stop at the JSON
// value.
TEST(RenderMapsRun, WholeRequestToText) {
    Recorder rec;
    auto record = vorlant_python::read_render_maps_request(R"({"date":"20240101","derived_recipes":["sbecape"]})");
    ASSERT_TRUE(record.has_value());
    auto text = vorlant_python::render_maps_json_impl(std::move(*record), rec.services());
    ASSERT_TRUE(text.has_value());
    // Pretty, two-space indentation, keys in byte order at every level.
    EXPECT_TRUE(text->starts_with("{\n  \"agent_api\": \"vorlant-agent-v1\",\n  \"agent_total_ms\": ")) << *text;
    // Parsing the text and writing it again must give the same bytes, which shows that it is valid
    // JSON and already in the writer's own form.
    json::Writer again;
    again.value(*json::parse(*text), true);
    EXPECT_EQ(again.text(), *text);
    // A refused request runs nothing and keeps its exception type.
    auto refused = vorlant_python::render_maps_json_impl(*vorlant_python::read_render_maps_request(R"({"model":"x"})"),
                                                         rec.services());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().type, vorlant_python::PyErrorValue::Type::Value);
    // Only the first 40 characters are compared, so the list of models in the message can grow
    // without touching this test.
    EXPECT_EQ(refused.error().text.substr(0, 40), "unknown model 'x'; the models are hrrr, ");
    // The recorder is shared by both requests, so a single call in the list means the refused one
    // reached no runner.
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"heavy conus"}));
}

// --- The multi-domain report's JSON form ----------------------------------------

struct LaneRecord {
    // A different number per lane lets a test see that a record went to the right writer.
    int n = 0;
};

// The report templates take their lane types from here, so small records can take the place of
// full lane reports. The windowed product stays the real type, because its names are written into
// the document.
struct ReportTypes {
    using WindowedProduct = vorlant_products::windowed::HrrrWindowedProduct;
    using DirectReport = LaneRecord;
    using DerivedReport = LaneRecord;
    using WindowedReport = LaneRecord;
};

// Gives one writer per lane, and on request a windowed writer that fails, to show how an error
// inside a single lane travels outwards.
vorlant_python::LaneReportWriters<ReportTypes> lane_writers(bool fail_windowed = false) {
    // Builds a writer that tags its output with the lane name. The inner lambda keeps only the
    // pointer, which is fine for the string literals passed below.
    const auto writer = [](const char* lane) {
        return [lane](const LaneRecord& r) -> vorlant_base::Result<json::Value, std::string> {
            json::Value v = json::Value::object();
            v.add("lane", json::Value::string(lane));
            v.add("n", json::Value::number_u64(static_cast<std::uint64_t>(r.n)));
            return v;
        };
    };
    // The members are filled by position, so the order direct, derived, windowed has to follow the
    // struct.
    vorlant_python::LaneReportWriters<ReportTypes> w{writer("direct"), writer("derived"), writer("windowed")};
    if (fail_windowed) {
        w.windowed = [](const LaneRecord&) -> vorlant_base::Result<json::Value, std::string> {
            return std::unexpected(std::string("path contains invalid UTF-8 characters"));
        };
    }
    return w;
}

// Builds a report with two domains that differ in the lanes they ran and checks how each kind of
// absence is written: null for a lane, null for no failure, and no key at all for the attempt
// manifest.
TEST(MultiDomainReport, KeysValuesAndLanes) {
    using vorlant_products::windowed::HrrrWindowedProduct;
    vorlant_products::orchestration::BasicNonEcapeMultiDomainReport<ReportTypes> r;
    r.model = ModelId::HrrrAk;
    r.date_yyyymmdd = "20240101";
    r.cycle_utc = 12;
    r.forecast_hour = 6;
    r.source = SourceId::Nomads;
    r.out_dir = "out";
    r.cache_root = "cache";
    r.source_mode = DerivedSourceMode::Fastest;
    r.requested.direct_recipe_slugs = {"mslp_10m_winds"};
    r.requested.windowed_products = {HrrrWindowedProduct::QpfTotal, HrrrWindowedProduct::Uh25km1h};
    // Only one field of each timing block gets a value; the others keep their defaults and must
    // still be written.
    r.shared_timing.resolve_run_ms = 3;
    r.fanout_timing.conus_wall_ms = 4;
    r.total_ms = 9;
    vorlant_products::orchestration::BasicNonEcapeDomainReport<ReportTypes> conus;
    conus.domain = {"conus", {-125.0, -66.0, 24.0, 50.0}};
    conus.publication_manifest_path = "out/conus/run.json";
    conus.attempt_manifest_path = "out/conus/attempt.json";
    conus.summary.output_paths = {"out/conus/a.png"};
    conus.summary.output_count = 1;
    // Direct gets 1 and windowed 2, while derived stays empty, so this domain covers both a lane
    // that ran and one that did not.
    conus.direct = LaneRecord{1};
    conus.windowed = LaneRecord{2};
    conus.total_ms = 8;
    // A copy that is then changed, so whatever is not touched here, such as the windowed record,
    // is the same in both domains.
    auto only_windowed = conus;
    only_windowed.domain.slug = "california";
    only_windowed.attempt_manifest_path.reset();
    only_windowed.direct.reset();
    only_windowed.failure = "run manifest not published: disk full";
    r.domains = {conus, only_windowed};

    auto doc = vorlant_python::multi_domain_report_value(r, lane_writers());
    ASSERT_TRUE(doc.has_value()) << doc.error();
    EXPECT_EQ(keys(*doc), (std::vector<std::string>{"cache_root", "cycle_utc", "date_yyyymmdd", "domains",
                                                    "fanout_timing", "forecast_hour", "model", "out_dir", "requested",
                                                    "shared_timing", "source", "source_mode", "total_ms", "use_cache"}));
    EXPECT_EQ(doc->find("model")->text(), "HrrrAk");
    EXPECT_EQ(doc->find("source")->text(), "Nomads");
    EXPECT_EQ(doc->find("source_mode")->text(), "fastest");
    EXPECT_EQ(printed(*doc->find("requested")),
              printed(*json::parse(R"({"derived_recipe_slugs":[],"direct_recipe_slugs":["mslp_10m_winds"],
                                       "windowed_products":["QpfTotal","Uh25km1h"]})")));
    // The number of members is checked because a field dropped by the writer would otherwise pass
    // unnoticed; only resolve_run_ms is compared by value.
    EXPECT_EQ(doc->find("shared_timing")->members().size(), 12u);
    EXPECT_EQ(doc->find("shared_timing")->find("resolve_run_ms")->text(), "3");
    EXPECT_EQ(doc->find("fanout_timing")->members().size(), 7u);
    EXPECT_EQ(doc->find("fanout_timing")->find("conus_wall_ms")->text(), "4");
    const auto& domains = doc->find("domains")->items();
    ASSERT_EQ(domains.size(), 2u);
    EXPECT_EQ(keys(domains[0]), (std::vector<std::string>{"attempt_manifest_path", "derived", "direct", "domain",
                                                          "failure", "publication_manifest_path", "summary",
                                                          "total_ms", "windowed"}));
    EXPECT_TRUE(domains[0].find("failure")->is_null());  // a domain that ran to its end
    EXPECT_EQ(keys(*domains[0].find("domain")), (std::vector<std::string>{"bounds", "slug"}));
    EXPECT_EQ(domains[0].find("domain")->find("slug")->text(), "conus");
    // Compared as a number, so it does not matter whether the writer spells it with or without a
    // decimal part.
    EXPECT_EQ(std::stod(domains[0].find("domain")->find("bounds")->items()[0].text()), -125.0);
    EXPECT_TRUE(domains[0].find("derived")->is_null());
    EXPECT_EQ(domains[0].find("direct")->find("lane")->text(), "direct");
    EXPECT_EQ(domains[0].find("summary")->members().size(), 7u);
    // Absent attempt manifest: the key is left out; lanes that did not run: null.
    EXPECT_EQ(domains[1].find("attempt_manifest_path"), nullptr);
    EXPECT_TRUE(domains[1].find("direct")->is_null());
    // The 2 belongs to the windowed record; a mix-up with the direct lane would show a 1.
    EXPECT_EQ(domains[1].find("windowed")->find("n")->text(), "2");
    EXPECT_EQ(domains[1].find("failure")->text(), "run manifest not published: disk full");

    // The source argument is only a fallback: the report names Nomads, so Aws must not appear in
    // the outcome.
    const auto outcome = vorlant_python::multi_domain_outcome(r, SourceId::Aws, lane_writers());
    EXPECT_EQ((std::tuple{outcome.date_yyyymmdd, outcome.cycle_utc, outcome.source}),
              (std::tuple{std::string("20240101"), std::uint8_t{12}, SourceId(SourceId::Nomads)}));
    EXPECT_EQ(printed(*outcome.report), printed(*doc));
    // Once the report has no source of its own, the fallback is what the outcome takes.
    r.source.reset();
    EXPECT_EQ(vorlant_python::multi_domain_outcome(r, SourceId::Aws, lane_writers()).source, SourceId::Aws);

    // An error in one lane fails the whole report instead of leaving that lane out, and the lane's
    // text is passed on as it is.
    auto failed = vorlant_python::multi_domain_report_value(r, lane_writers(true));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "path contains invalid UTF-8 characters");
}

}  // namespace

// The real heavy runner's reading of a finished derived batch: counts and
// run from the report, the report written with `model`, and a batch that
// fetched nothing (every recipe blocked) held to the source it was asked for.
TEST(HeavyBatchOutcome, ReadFromTheDerivedBatchReport) {
    vorlant_products::derived::HrrrDerivedBatchReport report;
    report.model = ModelId::Gfs;
    report.date_yyyymmdd = "20110110";
    report.cycle_utc = 12;
    report.forecast_hour = 120;
    report.domain = {"conus", {-125.0, -66.0, 24.0, 50.0}};
    report.source_mode = DerivedSourceMode::Fastest;
    // Two blockers and no rendered recipe describe a batch in which nothing was drawn, so the
    // counts below must be 2 and 0.
    report.blockers.resize(2);
    report.blockers[0].recipe_slug = "sbecape";
    report.blockers[1].recipe_slug = "mlecape";
    report.total_ms = 17;
    DerivedBatchRequest request;
    // The report has no source yet, so the outcome can take Google only from the request.
    request.source = SourceId::Google;

    auto blocked = vorlant_python::heavy_batch_outcome(report, request);
    EXPECT_EQ(blocked.source, SourceId::Google);
    EXPECT_EQ(blocked.date_yyyymmdd, "20110110");
    EXPECT_EQ(blocked.cycle_utc, 12);
    EXPECT_EQ(blocked.domain_slug, "conus");
    EXPECT_EQ(blocked.source_mode, DerivedSourceMode::Fastest);
    // Counts what the batch drew, and blocked recipes do not add to it.
    EXPECT_EQ(blocked.recipe_count, 0u);
    EXPECT_EQ(blocked.blocker_count, 2u);
    EXPECT_EQ(blocked.total_ms, 17u);
    ASSERT_TRUE(blocked.report.has_value()) << blocked.report.error();
    ASSERT_NE(blocked.report->find("model"), nullptr);
    EXPECT_EQ(blocked.report->find("model")->text(), "Gfs");
    // The fallback goes into the outcome alone; the written report keeps null and does not claim
    // that anything was fetched from Google.
    EXPECT_EQ(blocked.report->find("source")->kind(), json::Kind::Null);

    // With a source in the report, that one wins over the request's Google, both in the outcome
    // and in the written report.
    report.source = SourceId::Aws;
    auto fetched = vorlant_python::heavy_batch_outcome(report, request);
    EXPECT_EQ(fetched.source, SourceId::Aws);
    EXPECT_EQ(fetched.report->find("source")->text(), "Aws");
}

// The stand-in of a heavy batch that was not run: every recipe blocked with
// the reason, in the report and in what the manifest records (the artifacts
// the multi-domain run planned under the derived keys).
TEST(HeavyBatchOutcome, ABatchNotRunBlocksEveryRecipe) {
    DerivedBatchRequest request;
    request.model = ModelId::Gfs;
    request.date_yyyymmdd = "20110110";
    request.cycle_utc = 12;
    request.forecast_hour = 120;
    request.source = SourceId::Aws;
    request.domain = {"deu", {5.0, 15.0, 47.0, 55.0}};
    request.recipe_slugs = {"sbecape", "ecape_stp"};
    // Both modes are tried because the route written for a blocked recipe depends on the mode.
    for (const auto mode : {DerivedSourceMode::Canonical, DerivedSourceMode::Fastest}) {
        request.source_mode = mode;
        const auto out = vorlant_python::blocked_heavy_batch_outcome(request, "why not");
        // There is no batch report to read the run from, so date, cycle, source and domain are all
        // taken from the request.
        EXPECT_EQ((std::tuple{out.date_yyyymmdd, out.cycle_utc, out.source, out.domain_slug}),
                  (std::tuple{std::string("20110110"), std::uint8_t{12}, SourceId::Aws, std::string("deu")}));
        // Nothing was drawn and both recipes are blocked, hence 0 and 2.
        EXPECT_EQ((std::pair{out.recipe_count, out.blocker_count}), (std::pair<std::size_t, std::size_t>{0, 2}));
        ASSERT_TRUE(out.report.has_value());
        const auto& blockers = out.report->find("blockers")->items();
        ASSERT_EQ(blockers.size(), 2u);
        // The second blocker is examined to show that every recipe gets an entry of its own, in
        // the order of the request.
        EXPECT_EQ(blockers[1].find("recipe_slug")->text(), "ecape_stp");
        EXPECT_EQ(blockers[1].find("reason")->text(), "why not");
        const std::string route = mode == DerivedSourceMode::Fastest ? "blocked_no_fast_route" : "canonical_derived";
        EXPECT_EQ(blockers[1].find("source_route")->text(), route);
        EXPECT_TRUE(out.lane.output_paths.empty());
        // One update per recipe, so no artifact that was planned for this batch is left without a
        // final state.
        ASSERT_EQ(out.lane.updates.size(), 2u);
        // The prefix has to match the key under which the map was planned; with another key the
        // update would not meet its artifact.
        EXPECT_EQ(out.lane.updates[0].artifact_key, "derived:sbecape");
        EXPECT_EQ(out.lane.updates[0].state, vorlant_products::publication::PublishedArtifactState::Blocked);
        // The reason follows the mode and the route, as in "source_mode=fastest
        // source_route=blocked_no_fast_route why not".
        EXPECT_EQ(out.lane.updates[0].detail,
                  fmt::format("source_mode={} source_route={} why not",
                              mode == DerivedSourceMode::Fastest ? "fastest" : "canonical", route));
    }
}
