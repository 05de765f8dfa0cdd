/*
 * Builds a table of service callbacks that need no network and no model data. fakes() fills each
 * slot with a lambda; those that record write a text line into the caller's Record, and faults
 * come from a private copy of Knobs. Control runs from probing and planning through loading and
 * batch preparation to the three lanes, whose reports the outcome callbacks turn into artifact
 * updates. Small tagged structs travel along that path, so a recorded line shows which loaded set
 * or prepared batch reached a lane. request() supplies matching input, and python_reads() checks a
 * written manifest through a real JSON parser.
 */
#pragma once
// Recording fake services of the orchestration: record types that stand in
// for the services' own, run probing, planning and loading that record what
// they were asked, and lanes that render, block, fail or throw per domain.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <tbb/task_arena.h>

#include "support/loopback.hpp"
#include "vorlant_products/orchestration/multi_domain.hpp"

namespace orchestration_test {

using namespace vorlant_products::orchestration;
using namespace vorlant_products::publication;
using vorlant_core::ModelId;
using vorlant_core::SourceId;
using vorlant_products::common::ProductsError;
using vorlant_products::shared_context::DomainSpec;

// Only the key varies, so two calls with the same key give identical records. The run, 20260102
// with 6 and 6, and the Aws source match what request() sets.
inline PublishedFetchIdentity fetch_identity(std::string key) {
    PublishedFetchIdentity f;
    f.fetch_key = std::move(key);
    f.planned_family = "sfc";
    f.request = vorlant_core::ModelRunRequest{ModelId::Hrrr, vorlant_core::CycleSpec{"20260102", 6}, 6, "sfc"};
    f.resolved_source = SourceId::Aws;
    f.resolved_url = "http://127.0.0.1/x";
    f.resolved_family = "sfc";
    return f;
}

// What Python's json reads from a manifest: "{state} {key=state ...}", or
// with `expression`, that expression of the document `m` printed.
inline std::string python_reads(const std::filesystem::path& manifest, const std::string& expression = "") {
    // The default prints the state alone when there are no artifacts, with no trailing space. With
    // artifacts a and b it prints, for instance, "complete a=complete b=blocked", in manifest
    // order.
    const std::string expr = expression.empty()
                                 ? "m['state'] + (' ' if m['artifacts'] else '') + ' '.join(a['artifact_key']+'='+a['state'] for a in m['artifacts'])"
                                 : expression;
    // The script sits inside double quotes and the path inside single quotes, so an expression
    // must avoid double quotes and shell expansions, and the path must hold no single quote.
    // Because stderr joins stdout, a Python traceback comes back as the returned text and shows up
    // in a failed comparison.
    const std::string cmd = "/usr/bin/python3 -c \"import json,sys; m=json.load(open(sys.argv[1])); print(" + expr +
                            ")\" '" + manifest.string() + "' 2>&1";
    std::FILE* pipe = popen(cmd.c_str(), "r");
    if (pipe == nullptr) return "popen failed";
    std::string out;
    char buf[1024];
    while (std::fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
    pclose(pipe);
    // Strips the one newline that print adds; newlines inside the output stay.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// The type bundle that the request and services templates are instantiated with. Its members carry
// just enough to identify where a value came from, such as a domain slug or a set name.
struct FakeTypes {
    enum class WindowedProduct { Qpf1h, Qpf6h, QpfTotal, UhRunMax };
    static std::string_view windowed_slug(WindowedProduct p) {
        switch (p) {
        case WindowedProduct::Qpf1h: return "qpf_1h";
        case WindowedProduct::Qpf6h: return "qpf_6h";
        case WindowedProduct::QpfTotal: return "qpf_total";
        case WindowedProduct::UhRunMax: return "uh_2to5km_run_max";
        }
        // Reached only for a value outside the enumerators, since each of them returns above.
        return "";
    }
    static WindowedProduct qpf_1h() { return WindowedProduct::Qpf1h; }
    static WindowedProduct qpf_total() { return WindowedProduct::QpfTotal; }
    struct FetchGroup {
        std::string product;
    };
    // Keeps the inputs the plan was built from, so a test can inspect them later in
    // Record::loaded_plans. The bundles count is worked out by the plan builders in fakes().
    struct Plan {
        std::size_t groups = 0;
        bool with_routes = false;
        bool include_derived = false;
        std::size_t bundles = 0;
    };
    // The name is "shared" for a set from load_execution_plan and "pair" for one from the cropped
    // pair loader; the derived lane's recorded lines include it.
    struct LoadedSet {
        std::string name;
    };
    struct PreparedDirectBatch {
        std::string domain;
    };
    struct PreparedWindowedBatch {
        std::string domain;
    };
    struct SharedDerivedFields {
        std::string domain;
    };
    // Lane reports: what each lane rendered and blocked.
    struct DirectReport {
        std::string domain;
        std::vector<std::string> rendered;
        std::vector<std::string> blocked;
        // One text serves all blocked maps of the report, so a report cannot give two maps
        // different reasons. The windowed report pairs a reason with each slug instead.
        std::string reason = "no field";  // of every blocked map
    };
    struct DerivedReport {
        std::string domain;
        std::vector<std::string> rendered;
        std::vector<vorlant_products::derived::DerivedRecipeBlocker> blockers;
        struct {
            std::uint64_t compute_ms = 7;
        } shared_timing;
    };
    struct WindowedReport {
        std::string domain;
        std::vector<std::string> rendered;
        std::vector<std::pair<std::string, std::string>> blocked;  // (slug, reason)
    };
};
using W = FakeTypes::WindowedProduct;
using Request = BasicNonEcapeMultiDomainRequest<FakeTypes>;

// The calls the services saw, in order, and what they saw.
struct Record {
    // Guards calls and the two map sets, which lanes and map workers can write at the same time.
    // The fields loaded_plans, load_options and derived_request_slugs are written without it, so
    // they rely on loading not overlapping with other access to them.
    std::mutex mutex;
    void push(std::string call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }
    // Matches a whole entry, not a prefix: "run_direct:conus" does not find
    // "run_direct:conus:conus".
    [[nodiscard]] bool saw(std::string_view call) {
        std::lock_guard lock(mutex);
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    }
    std::vector<std::string> calls;
    // Gets one entry per load attempt, failed attempts included, whereas load_options keeps only
    // the latest attempt's value.
    std::vector<FakeTypes::Plan> loaded_plans;
    std::optional<LoadOptions> load_options;
    std::vector<std::string> derived_request_slugs;
    std::string direct_domain;
    // The threads the direct maps were drawn on, when a lane handed them to
    // the hour's map workers.
    std::set<std::thread::id> map_threads;
    // What the parallel loops inside those maps may use.
    std::set<int> map_concurrency;
};

struct Knobs {
    // None makes the pair loader succeed with a null pointer, Set makes it return a set named
    // "pair", and Fail makes it return an error. Absence and failure are thus separate cases for
    // the caller.
    enum class Pair { None, Set, Fail } pair = Pair::None;
    int failing_loads = 0;  // the first n loads fail
    // Per domain slug and lane ("direct", "derived", "windowed"): "fail",
    // "throw" or "block"; anything else renders.
    std::map<std::string, std::string> lane_behaviour;
    bool derived_routes_fail = false;
    // "domain/slug" of direct maps that fail (or throw) on the hour's map
    // workers.
    std::set<std::string> failing_maps;
    std::set<std::string> throwing_maps;
    // Lanes ("direct", "derived", "windowed") whose shared batch preparation
    // fails or throws.
    std::set<std::string> failing_prepares;
    std::set<std::string> throwing_prepares;
    // CPU time each rendering lane spends (for the benchmark).
    std::chrono::microseconds lane_busy{0};
};

inline Knobs knobs_with(Knobs::Pair pair, int failing_loads) {
    Knobs k;
    k.pair = pair;
    k.failing_loads = failing_loads;
    return k;
}

// Keeps one core busy for `d` on the monotonic clock.
inline void spin_for(std::chrono::microseconds d) {
    // The default lane_busy of zero leaves here, so ordinary tests spend no time spinning.
    if (d.count() <= 0) return;
    const auto until = std::chrono::steady_clock::now() + d;
    // Volatile keeps the compiler from removing the additions as unused work. The clock is read
    // once per 1000 additions, so the spin can overrun the deadline by about one such batch.
    volatile std::uint64_t x = 0;
    while (std::chrono::steady_clock::now() < until) {
        for (int i = 0; i < 1000; ++i) x = x + static_cast<std::uint64_t>(i);
    }
}

// The lambdas hold rec by reference, so the Record must outlive the returned services and all
// copies of them. Knobs are copied into the lambdas; changing the caller's object afterwards has
// no effect.
inline NonEcapeServices<FakeTypes> fakes(Record& rec, Knobs knobs = {}) {
    NonEcapeServices<FakeTypes> s;
    // Held through a shared pointer so that copies of the services count loads together; a counter
    // captured by value would start again in each copy.
    auto loads = std::make_shared<int>(0);
    s.latest_available_run_at_forecast_hour = [&rec](ModelId m, std::optional<SourceId>, const std::string& date,
                                                      std::uint16_t) -> vorlant_base::Result<LatestAvailableRun, ProductsError> {
        rec.push("probe");
        // Cycle 12 and Google differ from the cycle 6 and Aws that request() sets, so a probed run
        // can be told apart from a requested one.
        return LatestAvailableRun{m, vorlant_core::CycleSpec{date, 12}, SourceId::Google};
    };
    s.plan_direct_fetch_groups = [&rec](const BatchTarget<FakeTypes>& t)
        -> vorlant_base::Result<std::vector<FakeTypes::FetchGroup>, ProductsError> {
        rec.push("plan_direct:" + t.domain.slug);
        std::vector<FakeTypes::FetchGroup> g;
        // One group per requested slug, without merging duplicates, so the group count equals the
        // number of direct slugs.
        for (const auto& s : t.requested.direct_recipe_slugs) g.push_back({s});
        return g;
    };
    s.plan_derived_routes = [&rec](ModelId m, std::span<const vorlant_products::derived::DerivedRecipe> recipes,
                                   vorlant_products::derived::DerivedSourceMode mode, const std::optional<std::string>& sfc) {
        rec.push("plan_routes");
        // Calls the library's real route planner, so route decisions and planning errors here are
        // genuine; only the call itself is recorded.
        return vorlant_products::derived::plan_native_thermo_routes_with_surface_product(m, recipes, mode, sfc);
    };
    s.maybe_load_rrfs_cropped_pair = [&rec, knobs](const vorlant_products::derived::DerivedBatchRequest& r,
                                                   const LatestAvailableRun&,
                                                   const vorlant_products::derived::PlannedDerivedSourceRoutes&)
        -> vorlant_base::Result<std::shared_ptr<const FakeTypes::LoadedSet>, ProductsError> {
        rec.push("cropped_pair:" + r.domain.slug);
        // Overwritten on each call, so it holds the slugs of the last pair request.
        rec.derived_request_slugs = r.recipe_slugs;
        if (knobs.pair == Knobs::Pair::Fail) return vorlant_base::fail(ProductsError::message("pair unreachable"));
        if (knobs.pair == Knobs::Pair::Set) return std::make_shared<const FakeTypes::LoadedSet>(FakeTypes::LoadedSet{"pair"});
        return nullptr;
    };
    s.build_shared_plan = [&rec](const SharedPlanInputs<FakeTypes>& in) {
        rec.push(fmt::format("plan:groups={},routes={},derived_inputs={}", in.groups.size(),
                                        in.routes != nullptr, in.include_derived_inputs));
        // Derived inputs add one bundle, and only when routes exist and the inputs are asked for.
        // Two groups with both give 3 bundles; with either one missing the count stays 2.
        const std::size_t derived = in.routes != nullptr && in.include_derived_inputs ? 1 : 0;
        return FakeTypes::Plan{in.groups.size(), in.routes != nullptr, in.include_derived_inputs, in.groups.size() + derived};
    };
    s.build_direct_only_plan = [&rec](const LatestAvailableRun&, std::uint16_t, const std::vector<FakeTypes::FetchGroup>& g) {
        rec.push(fmt::format("direct_only_plan:groups={}", g.size()));
        return FakeTypes::Plan{g.size(), false, false, g.size()};
    };
    s.plan_bundle_count = [](const FakeTypes::Plan& p) { return p.bundles; };
    s.load_execution_plan = [&rec, knobs, loads](const FakeTypes::Plan& p, const LoadOptions& o)
        -> vorlant_base::Result<std::shared_ptr<const FakeTypes::LoadedSet>, ProductsError> {
        rec.push("load");
        rec.loaded_plans.push_back(p);
        rec.load_options = o;
        // The counter moves on before the message is formatted, so numbering starts at 1. With
        // failing_loads = 1 the first call tests 0 < 1 and reports "load 1 failed"; the second
        // tests 1 < 1 and succeeds.
        if ((*loads)++ < knobs.failing_loads) {
            return vorlant_base::fail(ProductsError::message(fmt::format("load {} failed", *loads)));
        }
        return std::make_shared<const FakeTypes::LoadedSet>(FakeTypes::LoadedSet{"shared"});
    };
    s.load_totals = [](const FakeTypes::LoadedSet&) { return LoadTotals{5, 2, 3, 2, 1, 1}; };
    // Faults are keyed by lane alone, so they hit that lane's preparation for every domain. A lane
    // listed in both sets throws, because that check comes first. Callers record their line before
    // asking, so a failed preparation still leaves an entry.
    const auto prepare_fault = [knobs](const std::string& lane) -> std::optional<ProductsError> {
        if (knobs.throwing_prepares.contains(lane)) throw std::runtime_error(lane + " prepare threw");
        if (knobs.failing_prepares.contains(lane)) return ProductsError::message(lane + " prepare broke");
        return std::nullopt;
    };
    s.prepare_direct_batch = [&rec, prepare_fault](const BatchTarget<FakeTypes>& t, const std::shared_ptr<const FakeTypes::LoadedSet>&)
        -> vorlant_base::Result<std::shared_ptr<const FakeTypes::PreparedDirectBatch>, ProductsError> {
        rec.push("direct_batch:" + t.domain.slug);
        if (auto e = prepare_fault("direct")) return vorlant_base::fail(*e);
        // The batch remembers the domain it was prepared for. The lane later records both that
        // domain and its own, so reuse across domains becomes visible.
        return std::make_shared<const FakeTypes::PreparedDirectBatch>(FakeTypes::PreparedDirectBatch{t.domain.slug});
    };
    s.prepare_shared_derived_fields = [&rec, prepare_fault](const vorlant_products::derived::DerivedBatchRequest& r,
                                             std::span<const vorlant_products::derived::DerivedRecipe>,
                                             const std::shared_ptr<const FakeTypes::LoadedSet>& set)
        -> vorlant_base::Result<std::shared_ptr<const FakeTypes::SharedDerivedFields>, ProductsError> {
        // Reads the set's name without a null check, so the caller must pass a loaded set.
        rec.push("derived_fields:" + r.domain.slug + ":" + set->name);
        if (auto e = prepare_fault("derived")) return vorlant_base::fail(*e);
        return std::make_shared<const FakeTypes::SharedDerivedFields>(FakeTypes::SharedDerivedFields{r.domain.slug});
    };
    s.prepare_windowed_batch = [&rec, prepare_fault](const BatchTarget<FakeTypes>& t)
        -> vorlant_base::Result<std::shared_ptr<const FakeTypes::PreparedWindowedBatch>, ProductsError> {
        rec.push("windowed_batch:" + t.domain.slug);
        if (auto e = prepare_fault("windowed")) return vorlant_base::fail(*e);
        return std::make_shared<const FakeTypes::PreparedWindowedBatch>(FakeTypes::PreparedWindowedBatch{t.domain.slug});
    };
    // The lanes: each renders every requested product of its family unless
    // the knobs say otherwise for this domain.
    const auto behaviour = [knobs](const std::string& domain, std::string_view lane) {
        // Keys have the form "conus/direct". A missing key gives an empty string, which means
        // render.
        auto it = knobs.lane_behaviour.find(domain + "/" + std::string(lane));
        return it == knobs.lane_behaviour.end() ? std::string() : it->second;
    };
    // Turns "fail" into a returned error and "throw" into an exception. All other values, "block"
    // included, yield no error here, so blocking is left to the lane itself.
    const auto act = [behaviour](const std::string& domain, std::string_view lane) -> std::optional<ProductsError> {
        const std::string b = behaviour(domain, lane);
        if (b == "fail") return ProductsError::message(fmt::format("{} of {} broke", lane, domain));
        if (b == "throw") throw std::runtime_error(fmt::format("{} of {} threw", lane, domain));
        return std::nullopt;
    };
    s.run_direct_from_prepared = [&rec, act, behaviour, knobs](const BatchTarget<FakeTypes>& t,
                                                        const std::shared_ptr<const FakeTypes::PreparedDirectBatch>& b,
                                                        std::chrono::steady_clock::time_point)
        -> vorlant_base::Result<FakeTypes::DirectReport, ProductsError> {
        // Target domain first, then the batch's own: a batch prepared for conus and used for
        // chicago records "run_direct:chicago:conus".
        rec.push("run_direct:" + t.domain.slug + ":" + b->domain);
        spin_for(knobs.lane_busy);
        if (auto e = act(t.domain.slug, "direct")) return vorlant_base::fail(*e);
        // Inside a pooled hour each map is a job of the hour's map workers,
        // as the library's lanes hand theirs in.
        const auto& slugs = t.requested.direct_recipe_slugs;
        std::set<std::string> broke;  // maps that failed or threw: blocked alone, as the library's lane does
        // Without map_jobs no map entries are recorded, and failing_maps and throwing_maps have no
        // effect.
        if (t.map_jobs != nullptr) {
            rec.push(fmt::format("direct_maps:{}", t.domain.slug));
            // Uses char because each job writes its own element concurrently. A vector of bool
            // packs several flags into one byte, and neighbouring writes would race.
            std::vector<char> failed(slugs.size(), 0);
            const auto panics = t.map_jobs->run(slugs.size(), [&](std::size_t i) {
                {
                    // The inner scope releases the lock before rec.push takes the same mutex;
                    // holding it across that call would deadlock, as std::mutex is not recursive.
                    std::lock_guard lock(rec.mutex);
                    rec.map_threads.insert(std::this_thread::get_id());
                    rec.map_concurrency.insert(tbb::this_task_arena::max_concurrency());
                }
                rec.push("map:" + t.domain.slug + "/" + slugs[i]);
                failed[i] = knobs.failing_maps.contains(t.domain.slug + "/" + slugs[i]) ? 1 : 0;
                if (knobs.throwing_maps.contains(t.domain.slug + "/" + slugs[i])) throw std::runtime_error("map exploded");
            });
            for (std::size_t i = 0; i < slugs.size(); ++i) {
                // A thrown map shows up in panics[i] and a plainly failed one in failed[i].
                // Merging them after run() returns leaves broke with a single writer, so it needs
                // no lock.
                if (panics[i].failed || failed[i] != 0) broke.insert(slugs[i]);
            }
        }
        FakeTypes::DirectReport r{t.domain.slug, {}, {}};
        if (!broke.empty()) r.reason = "map broke";
        for (const auto& s : t.requested.direct_recipe_slugs) {
            // "block" takes every map of the domain, while broke takes single ones. The lookup
            // uses the slug as requested, because broke was filled with that form; the canonical
            // form is applied only when storing.
            const bool blocked = behaviour(t.domain.slug, "direct") == "block" || broke.contains(s);
            (blocked ? r.blocked : r.rendered).push_back(canonical_direct_slug(s));
        }
        return r;
    };
    s.run_derived_from_loaded = [&rec, act, knobs](const vorlant_products::derived::DerivedBatchRequest& r,
                                            std::span<const vorlant_products::derived::DerivedRecipe> recipes,
                                            const std::shared_ptr<const FakeTypes::LoadedSet>& set,
                                            const std::shared_ptr<const FakeTypes::SharedDerivedFields>& shared)
        -> vorlant_base::Result<FakeTypes::DerivedReport, ProductsError> {
        // The set name comes first and ":shared" is added only when shared fields were passed.
        // "run_derived:conus:shared" therefore means the shared set without shared fields, and
        // "run_derived:conus:pair:shared" the pair with them.
        rec.push("run_derived:" + r.domain.slug + ":" + set->name + (shared ? ":shared" : ""));
        if (r.map_jobs != nullptr) rec.push(fmt::format("derived_maps:{}", r.domain.slug));
        spin_for(knobs.lane_busy);
        if (auto e = act(r.domain.slug, "derived")) return vorlant_base::fail(*e);
        // The last empty braces initialise shared_timing, which keeps its default compute_ms of 7.
        FakeTypes::DerivedReport out{r.domain.slug, {}, {}, {}};
        for (const auto& recipe : recipes) out.rendered.emplace_back(recipe.slug());
        return out;
    };
    s.run_derived_without_loaded = [&rec, knobs](const vorlant_products::derived::DerivedBatchRequest& r,
                                                 std::span<const vorlant_products::derived::DerivedRecipe>,
                                                 const LatestAvailableRun&)
        -> vorlant_base::Result<FakeTypes::DerivedReport, ProductsError> {
        // This path ignores lane_behaviour and lane_busy; derived_routes_fail alone decides
        // whether it fails. On success the report names the domain and lists no rendered recipes.
        rec.push("derived_routes_only:" + r.domain.slug);
        if (knobs.derived_routes_fail) return vorlant_base::fail(ProductsError::message("routes unplannable"));
        return FakeTypes::DerivedReport{r.domain.slug, {}, {}, {}};
    };
    s.run_windowed_from_prepared = [&rec, act, knobs](const BatchTarget<FakeTypes>& t,
                                               const std::shared_ptr<const FakeTypes::PreparedWindowedBatch>& b,
                                               std::chrono::steady_clock::time_point)
        -> vorlant_base::Result<FakeTypes::WindowedReport, ProductsError> {
        rec.push("run_windowed:" + t.domain.slug + ":" + b->domain);
        spin_for(knobs.lane_busy);
        if (auto e = act(t.domain.slug, "windowed")) return vorlant_base::fail(*e);
        FakeTypes::WindowedReport r{t.domain.slug, {}, {}};
        for (const auto p : t.requested.windowed_products) r.rendered.emplace_back(FakeTypes::windowed_slug(p));
        return r;
    };
    s.direct_failure_report = [&rec](const BatchTarget<FakeTypes>& t, const std::string& reason) {
        rec.push("direct_failure:" + t.domain.slug + ":" + reason);
        FakeTypes::DirectReport r{t.domain.slug, {}, {}};
        // Blocks every requested map under the canonical slug, as the lane does, so the artifact
        // keys agree whichever path made the report.
        for (const auto& slug : t.requested.direct_recipe_slugs) r.blocked.push_back(canonical_direct_slug(slug));
        r.reason = reason;
        return r;
    };
    s.windowed_failure_report = [&rec](const BatchTarget<FakeTypes>& t, const std::string& reason) {
        rec.push("windowed_failure:" + t.domain.slug + ":" + reason);
        FakeTypes::WindowedReport r{t.domain.slug, {}, {}};
        for (const auto p : t.requested.windowed_products) r.blocked.emplace_back(FakeTypes::windowed_slug(p), reason);
        return r;
    };
    s.direct_outcome = [](const FakeTypes::DirectReport& r) {
        LaneOutcome o;
        for (const auto& slug : r.rendered) {
            o.output_paths.push_back(r.domain + "/" + slug + ".png");
            // The trailing "k:sfc" names the fetch listed in input_fetches below, which ties the
            // artifact to its input. Blocked artifacts carry neither a content identity nor input
            // keys.
            o.updates.push_back({direct_artifact_key(slug), PublishedArtifactState::Complete,
                                 direct_artifact_detail("indexed_subset", "sfc", "sfc", "aws", "http://x"), true,
                                 ContentIdentity{1, std::string(64, '0')}, std::vector<std::string>{"k:sfc"}});
        }
        for (const auto& slug : r.blocked) {
            o.updates.push_back({direct_artifact_key(slug), PublishedArtifactState::Blocked, r.reason, false,
                                 std::nullopt, std::nullopt});
        }
        o.rendered_count = r.rendered.size();
        o.blocker_count = r.blocked.size();
        o.input_fetches = {fetch_identity("k:sfc")};
        return o;
    };
    s.derived_outcome = [](const FakeTypes::DerivedReport& r) {
        LaneOutcome o;
        for (const auto& slug : r.rendered) {
            o.output_paths.push_back(r.domain + "/" + slug + ".png");
            o.updates.push_back({derived_artifact_key(slug), PublishedArtifactState::Complete, "computed", true,
                                 std::nullopt, std::vector<std::string>{"k:sfc", "k:prs"}});
        }
        for (const auto& b : r.blockers) {
            o.updates.push_back({derived_artifact_key(b.recipe_slug), PublishedArtifactState::Blocked,
                                 derived_blocker_detail("canonical", vorlant_products::derived::slug(b.source_route),
                                                        b.reason),
                                 false, std::nullopt, std::nullopt});
        }
        o.rendered_count = r.rendered.size();
        // "k:sfc" also appears in the direct outcome, so combining the two lanes meets a duplicate
        // key. The order here is the reverse of the keys listed on each artifact.
        o.input_fetches = {fetch_identity("k:prs"), fetch_identity("k:sfc")};
        return o;
    };
    s.windowed_outcome = [](const FakeTypes::WindowedReport& r) {
        LaneOutcome o;
        for (const auto& slug : r.rendered) {
            o.output_paths.push_back(r.domain + "/" + slug + ".png");
            o.updates.push_back({windowed_artifact_key(slug), PublishedArtifactState::Complete, "windowed", true,
                                 std::nullopt, std::nullopt});
        }
        for (const auto& [slug, reason] : r.blocked) {
            o.updates.push_back({windowed_artifact_key(slug), PublishedArtifactState::Blocked, reason, false,
                                 std::nullopt, std::nullopt});
        }
        o.rendered_count = r.rendered.size();
        o.blocker_count = r.blocked.size();
        // This key sorts before "k:prs" and "k:sfc" although the windowed lane comes last, so
        // sorted order and lane order give different lists.
        o.input_fetches = {fetch_identity("k:a-hour")};
        return o;
    };
    s.provenance = [] {
        vorlant_products::publication_provenance::BuildProvenance p;
        p.vorlant.name = "vorlant";
        return p;
    };
    return s;
}


inline Request request(const kelvane_test::TempDir& tmp, ModelId model, std::vector<std::string> direct, std::vector<std::string> derived,
                std::vector<W> windowed, std::vector<std::string> domains = {"conus", "chicago"}) {
    Request r;
    r.model = model;
    r.source = SourceId::Aws;
    r.date_yyyymmdd = "20260102";
    r.cycle_utc = 6;
    r.forecast_hour = 6;
    r.out_dir = tmp / "out";
    r.cache_root = tmp / "cache";
    r.products = {std::move(direct), std::move(derived), std::move(windowed)};
    // All domains share one box, so they differ only by slug. With the default list, work meant to
    // be shared across domains has two of them to serve.
    for (auto& d : domains) r.domains.push_back(DomainSpec{d, {-10, 10, -10, 10}});
    return r;
}

}  // namespace orchestration_test
