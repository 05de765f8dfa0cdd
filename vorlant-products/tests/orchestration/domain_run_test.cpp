// One domain run with fake lanes: names, the lane switch, expected images
// keyed by canonical slug, the manifest read by Python's json while a lane
// is still working, its final states with their details, the per-attempt
// copy, the merged input fetches, and the detail texts.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>

#include <fmt/format.h>

#include "support/loopback.hpp"
#include "vorlant_products/orchestration/domain_run.hpp"

namespace {

using namespace vorlant_products::orchestration;
using namespace vorlant_products::publication;
using vorlant_core::ModelId;
using vorlant_core::SourceId;
using vorlant_products::common::ProductsError;
using vorlant_products::orchestration::FanoutLane;
using kelvane_test::ScopedEnv;
using kelvane_test::TempDir;
using Lane = std::optional<FanoutLane<LaneOutcome>>;

// The label, the manifest kind and the image name are fixed here as literal text because other
// tests in this file spell the same paths by hand. The cycle is written without padding and the
// forecast hour with at least three digits: cycle 6 and hour 6 give "6z_f006", cycle 0 and hour
// 120 give "0z_f120". A model id of several words keeps its underscores, as in "hrrr_ak".
TEST(DomainRun, Names) {
    struct Case {
        ModelId model;
        std::uint8_t cycle;
        std::uint16_t fh;
        const char* domain;
        const char* label;
        const char* kind;
        const char* image;
    };
    const Case cases[] = {
        {ModelId::HrrrAk, 6, 6, "conus", "vorlant_hrrr_ak_20260102_6z_f006_conus_non_ecape_hour",
         "hrrr_ak_non_ecape_hour", "vorlant_hrrr_ak_20260102_6z_f006_conus_sbcape.png"},
        {ModelId::Hrrr, 0, 120, "chicago", "vorlant_hrrr_20260102_0z_f120_chicago_non_ecape_hour", "hrrr_non_ecape_hour",
         "vorlant_hrrr_20260102_0z_f120_chicago_sbcape.png"},
        {ModelId::EcmwfOpenData, 18, 0, "europe", "vorlant_ecmwf_open_data_20260102_18z_f000_europe_non_ecape_hour",
         "ecmwf_open_data_non_ecape_hour", "vorlant_ecmwf_open_data_20260102_18z_f000_europe_sbcape.png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(non_ecape_run_label(c.model, "20260102", c.cycle, c.fh, c.domain), c.label);
        EXPECT_EQ(non_ecape_run_kind(c.model), c.kind);
        // The image shares the label's stem up to the domain, then ends in the recipe slug and
        // ".png" instead of "_non_ecape_hour". No directory is part of it.
        EXPECT_EQ(expected_output_relative_path(c.model, "20260102", c.cycle, c.fh, c.domain, "sbcape"), c.image);
    }
}

// A recognised value of the variable wins over everything else, once spaces are trimmed and case
// is ignored. Without one, two domains sharing batches run their lanes side by side whatever the
// model, and a single domain goes by model and source: hrrr on aws and wrf do, hrrr on nomads and
// gfs do not.
TEST(DomainRun, LaneConcurrency) {
    struct Case {
        const char* name;
        std::optional<std::string> env;
        std::size_t domains;
        // Tried as true only with two or more domains; the last two cases differ in this flag
        // alone, so it is what decides between them.
        bool shared;
        std::optional<SourceId> source;
        ModelId model;
        bool concurrent;
    };
    const Case cases[] = {
        {"' On ' forces side by side", " On ", 1, false, SourceId::Nomads, ModelId::Gfs, true},
        {"TRUE", "TRUE", 1, false, SourceId::Nomads, ModelId::Gfs, true},
        {"'off' forces in turn", "off", 3, true, SourceId::Aws, ModelId::Hrrr, false},
        {"' 0 '", " 0 ", 1, false, SourceId::Aws, ModelId::Hrrr, false},
        {"'2' leaves the default (hrrr on aws)", "2", 1, false, SourceId::Aws, ModelId::Hrrr, true},
        {"empty leaves the default (gfs)", "", 1, false, SourceId::Aws, ModelId::Gfs, false},
        {"unset, gfs alone", std::nullopt, 1, false, SourceId::Aws, ModelId::Gfs, false},
        {"unset, hrrr on aws", std::nullopt, 1, false, SourceId::Aws, ModelId::Hrrr, true},
        {"unset, hrrr on nomads", std::nullopt, 1, false, SourceId::Nomads, ModelId::Hrrr, false},
        {"unset, wrf", std::nullopt, 1, false, SourceId::Gdex, ModelId::WrfGdex, true},
        {"unset, two domains sharing batches, any model", std::nullopt, 2, true, SourceId::Nomads, ModelId::Gfs, true},
        {"unset, two domains without shared batches", std::nullopt, 2, false, SourceId::Nomads, ModelId::Gfs, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vorlant_base::MapEnvironment env;
        // An unset variable is left out of the map rather than stored as "", so the unset cases
        // and the empty case take different ways in and must both reach the default.
        if (c.env) env.set(std::string(kLaneConcurrencyVariable), *c.env);
        EXPECT_EQ(prepared_lane_concurrency(env, c.domains, c.shared, c.source, c.model), c.concurrent);
    }
}

// The fixed run behind most tests here: hrrr, cycle 6, hour 6, on aws. Its files therefore start
// with "vorlant_hrrr_20260102_6z_f006_conus", in a "conus" directory under the given output root;
// changing a value here breaks the paths written out in the tests.
DomainRunIdentity identity(const std::filesystem::path& out, std::string domain = "conus") {
    return DomainRunIdentity{ModelId::Hrrr, "20260102", 6, 6, SourceId::Aws, {std::move(domain), {-127, -66, 23, 51.5}},
                             out};
}

// Keeps order and repeats, so comparing its result also proves the order of the artifacts and that
// none appears twice.
std::vector<std::string> keys_of(const std::vector<PublishedArtifactRecord>& artifacts) {
    std::vector<std::string> out;
    for (const auto& a : artifacts) out.push_back(a.artifact_key);
    return out;
}

TEST(DomainRun, ExpectedOutputsByCanonicalSlug) {
    // Before, keys were the names as written: "500MB_Height_Winds" never met
    // the report's "500mb_height_winds" and an alias beside its slug gave two
    // artifacts for one image.
    const RequestedSlugs requested{{"500mb_height_winds", "500MB_Height_Winds", "500mb-height-winds", "not_a_recipe"},
                                   {"dcape", "downdraft_cape", "SBCAPE", "sbcape"},
                                   {"qpf_1h", "qpf_1h", "uh_2to5km_run_max"},
                                   {"SBECAPE", "sbecape", "mlecape"}};
    // Fourteen names come down to eight artifacts. The three spellings of the 500mb recipe give
    // one key, "downdraft_cape" folds into "dcape", and a name no recipe matches is kept as it is.
    // Each group keeps the order of first appearance, and the fourth list also gets the "derived:"
    // prefix.
    const auto outputs = expected_domain_outputs(identity("/out"), requested);
    EXPECT_EQ(keys_of(outputs),
              (std::vector<std::string>{"direct:500mb_height_winds", "direct:not_a_recipe", "derived:dcape",
                                        "derived:sbcape", "windowed:qpf_1h", "windowed:uh_2to5km_run_max",
                                        "derived:sbecape", "derived:mlecape"}));
    EXPECT_EQ(outputs[0].relative_path, "vorlant_hrrr_20260102_6z_f006_conus_500mb_height_winds.png");
    for (const auto& a : outputs) {
        // Before any lane has run there is nothing to report, so a planned artifact must carry no
        // detail, no content identity and no fetch keys.
        EXPECT_EQ(a.state, PublishedArtifactState::Planned);
        EXPECT_FALSE(a.detail || a.content_identity);
        EXPECT_TRUE(a.input_fetch_keys.empty());
    }
}

// Two results of this helper differ only in their key, so merging them by key loses nothing. The
// URL is only recorded: the fake lanes return ready outcomes and fetch nothing.
PublishedFetchIdentity fetch(std::string key) {
    PublishedFetchIdentity f;
    f.fetch_key = std::move(key);
    f.planned_family = "sfc";
    f.request = vorlant_core::ModelRunRequest{ModelId::Hrrr, vorlant_core::CycleSpec{"20260102", 6}, 6, "sfc"};
    f.resolved_source = SourceId::Aws;
    f.resolved_url = "http://127.0.0.1/x";
    f.resolved_family = "sfc";
    return f;
}

// A file that cannot be opened gives an empty string and no error.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Python's json reading the manifest: "{state} {artifact states...}".
std::string python_reads(const std::filesystem::path& manifest) {
    // The script stands in double quotes for the shell, so it may use only single quotes itself.
    // The path is wrapped in single quotes and must not contain one.
    const std::string cmd =
        "/usr/bin/python3 -c \"import json,sys; m=json.load(open(sys.argv[1])); "
        "print(m['state'], ' '.join(a['artifact_key']+'='+a['state'] for a in m['artifacts']))\" '" +
        manifest.string() + "'";
    std::FILE* pipe = popen(cmd.c_str(), "r");
    if (pipe == nullptr) return "popen failed";
    std::string out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
    // The exit status is not looked at. If Python cannot open or parse the manifest, its traceback
    // goes to stderr and the returned text is empty, which then fails the caller's comparison.
    pclose(pipe);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Handed to the run in place of its own capture, so the manifests in these tests do not depend on
// the machine or the build. The test with an empty PATH leaves it out on purpose.
vorlant_products::publication_provenance::BuildProvenance fixed_provenance() {
    vorlant_products::publication_provenance::BuildProvenance p;
    p.vorlant.name = "vorlant";
    p.toolchain.profile = "test";
    return p;
}

// The outcome of a lane that drew exactly one image. The key must match one of the run's planned
// artifacts for the update to take effect; the last final-state case passes a key that does not.
LaneOutcome rendered(std::string key, std::vector<std::string> fetch_keys, std::vector<PublishedFetchIdentity> fetches) {
    LaneOutcome o;
    // A made-up path: no file is written, so these outcomes say "complete" without an image on
    // disk.
    o.output_paths.push_back("/img/" + key);
    o.rendered_count = 1;
    // The fetch keys are always set here, even when the list is empty, whereas the blocked updates
    // further down pass std::nullopt. An empty list still reads as None from Python's get on the
    // manifest.
    o.updates.push_back(ArtifactUpdate{key, PublishedArtifactState::Complete, "detail of " + key, true,
                                       ContentIdentity{3, std::string(64, 'a')}, std::move(fetch_keys)});
    o.input_fetches = std::move(fetches);
    return o;
}

// The outcome is captured by value and copied out on each call, so the lane does not depend on the
// caller's object. The name is only a view and has to outlive the lane; the callers pass literals.
Lane lane_returning(std::string_view name, LaneOutcome outcome) {
    return FanoutLane<LaneOutcome>{name, [outcome]() -> vorlant_base::Result<LaneOutcome, ProductsError> {
                                       return outcome;
                                   }};
}

// Two promises pin down the moment of the first read: the direct lane signals that it has started
// and then waits until the test has read the manifest. This proves that the planned artifacts are
// on disk before the lanes do their work, without relying on sleeps.
TEST(DomainRun, ManifestRunningWhileALaneWorksThenComplete) {
    TempDir out;
    const RequestedSlugs requested{{"500MB_Height_Winds"}, {"sbcape"}, {"qpf_1h"}, {}};
    std::promise<void> manifest_read;
    std::promise<void> lane_started;
    auto started = lane_started.get_future();
    // Shared so that the lane can hold its own copy; a plain future can only be moved, which would
    // make the lambda move-only.
    auto release = manifest_read.get_future().share();
    Lane direct = FanoutLane<LaneOutcome>{
        "direct", [&, release]() -> vorlant_base::Result<LaneOutcome, ProductsError> {
            // A promise can be fulfilled only once, so this lane must run exactly once; a second
            // call would throw.
            lane_started.set_value();
            release.wait();
            // The recipe table's slug, as a rendering report names it.
            return rendered("direct:500mb_height_winds", {"k2", "k1"}, {fetch("k2"), fetch("k1")});
        }};
    // The call returns only when its lanes are done, and the direct lane waits for this test, so
    // it has to run on another thread.
    auto run = std::async(std::launch::async, [&] {
        return run_domain_lanes(identity(out.path()), requested, true, std::move(direct),
                                lane_returning("derived", rendered("derived:sbcape", {"k1"}, {fetch("k1")})),
                                lane_returning("windowed", rendered("windowed:qpf_1h", {}, {fetch("k0")})),
                                fixed_provenance);
    });
    started.wait();
    const auto manifest_path = out / "conus" / "vorlant_hrrr_20260102_6z_f006_conus_non_ecape_hour_run_manifest.json";
    // An EXPECT and not an ASSERT: leaving the test here would destroy the async future, whose
    // destructor waits for the run, while the lane still waits for the promise set below, and the
    // test would hang. The derived and windowed lanes may already be finished by now, yet their
    // artifacts still read as planned.
    EXPECT_EQ(python_reads(manifest_path),
              "running direct:500mb_height_winds=planned derived:sbcape=planned windowed:qpf_1h=planned");
    manifest_read.set_value();
    auto result = run.get();
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->publication_manifest_path, manifest_path);
    EXPECT_EQ(python_reads(manifest_path),
              "complete direct:500mb_height_winds=complete derived:sbcape=complete windowed:qpf_1h=complete");
    ASSERT_TRUE(result->attempt_manifest_path.has_value());
    // The attempt copy must match the main manifest byte for byte, also after the final rewrite.
    EXPECT_EQ(slurp(*result->attempt_manifest_path), slurp(manifest_path));
    EXPECT_EQ(result->summary.runner_count, 3u);
    EXPECT_EQ(result->summary.output_count, 3u);
    // Paths come in the order direct, derived, windowed, although the direct lane was held back
    // and most likely finished last.
    EXPECT_EQ(result->summary.output_paths,
              (std::vector<std::string>{"/img/direct:500mb_height_winds", "/img/derived:sbcape", "/img/windowed:qpf_1h"}));

    // Python's view of the fetches: once per key, sorted; the windowed lane
    // gave no keys, so its artifact keeps none.
    const std::string cmd = "/usr/bin/python3 -c \"import json,sys; m=json.load(open(sys.argv[1])); "
                            "print([f['fetch_key'] for f in m['input_fetches']], "
                            "[a.get('input_fetch_keys') for a in m['artifacts']], m['model'], m['source'], "
                            "m['run_kind'], m['detail'], m['finished_unix_ms'] >= m['started_unix_ms'])\" '" +
                            manifest_path.string() + "'";
    std::FILE* pipe = popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buf[1024] = {};
    ASSERT_NE(std::fgets(buf, sizeof buf, pipe), nullptr);
    pclose(pipe);
    // "k1" came from two lanes and is listed once. The run's fetch list is sorted, but an artifact
    // keeps its keys in the order its lane gave them, so the direct one still reads k2, k1.
    EXPECT_EQ(std::string(buf),
              "['k0', 'k1', 'k2'] [['k2', 'k1'], ['k1'], None] hrrr aws hrrr_non_ecape_hour None True\n");
}

// Recipes in the fourth list are planned in the manifest but drawn by no lane. The run hands back
// its manifest object so that the caller can record them later, and until then the state must stay
// "running".
TEST(DomainRun, DeferredRecipesKeepTheManifestRunningUntilRecorded) {
    // The heavy maps a caller drew after the lanes were in no manifest: the
    // domain's manifest said complete with one map of two written.
    TempDir out;
    const RequestedSlugs requested{{}, {"sbcape"}, {}, {"sbecape"}};
    auto run = run_domain_lanes(identity(out.path()), requested, false, std::nullopt,
                                lane_returning("derived", rendered("derived:sbcape", {"k1"}, {fetch("k1")})),
                                std::nullopt, fixed_provenance);
    ASSERT_TRUE(run.has_value()) << run.error().message();
    ASSERT_TRUE(run->manifest.has_value());
    const auto manifest_path = out / "conus" / "vorlant_hrrr_20260102_6z_f006_conus_non_ecape_hour_run_manifest.json";
    EXPECT_EQ(python_reads(manifest_path), "running derived:sbcape=complete derived:sbecape=planned");
    // Only what the lanes drew is counted: one image, although two artifacts are planned.
    EXPECT_EQ(run->summary.output_count, 1u);

    // Recorded later in the same attempt, with the fetches of both.
    const LaneOutcome heavy = rendered("derived:sbecape", {"k0", "k1"}, {fetch("k1"), fetch("k0")});
    const LaneOutcome* lanes[] = {&heavy};
    // Takes pointers to the outcomes to add, and keeps what the lanes recorded before: sbcape
    // stays complete without being passed again.
    auto paths = run->manifest->complete(lanes);
    ASSERT_TRUE(paths.has_value()) << paths.error().message();
    // The same two files are rewritten; no second attempt copy appears under a new name.
    EXPECT_EQ(paths->first, manifest_path);
    EXPECT_EQ(paths->second, *run->attempt_manifest_path);
    EXPECT_EQ(python_reads(manifest_path), "complete derived:sbcape=complete derived:sbecape=complete");
    EXPECT_EQ(slurp(paths->second), slurp(manifest_path));
    std::vector<std::string> fetch_keys;
    for (const auto& f : run->manifest->manifest().input_fetches) fetch_keys.push_back(f.fetch_key);
    // The derived lane had already recorded "k1" and the heavy outcome brings it again with "k0".
    // The merge gives each key once, in sorted order, across both recordings.
    EXPECT_EQ(fetch_keys, (std::vector<std::string>{"k0", "k1"}));

    // A deferred recipe blocked leaves the run partial.
    LaneOutcome blocked;
    blocked.updates.push_back(ArtifactUpdate{"derived:sbecape", PublishedArtifactState::Blocked, "no data", false,
                                             std::nullopt, std::nullopt});
    const LaneOutcome* again[] = {&blocked};
    // Completing again replaces the artifact's earlier state: sbecape goes from complete to
    // blocked, and the run's state is worked out anew, from complete to partial.
    ASSERT_TRUE(run->manifest->complete(again).has_value());
    EXPECT_EQ(python_reads(manifest_path), "partial derived:sbcape=complete derived:sbecape=blocked");
}

// Each case runs one domain in a fresh directory and checks the result's failure, the states
// Python reads, the single attempt copy and the run's detail. One blocked artifact makes the run
// partial, a failed lane makes it failed, and an artifact still planned leaves it running.
TEST(DomainRun, FinalStatesAndDetails) {
    LaneOutcome blocked;
    blocked.blocker_count = 1;
    blocked.updates.push_back(ArtifactUpdate{"derived:dcape", PublishedArtifactState::Blocked,
                                             "source_mode=canonical source_route=canonical_derived no data", false,
                                             std::nullopt, std::nullopt});
    struct Case {
        const char* name;
        bool concurrent;
        RequestedSlugs requested;
        // Factories rather than lanes, so each lane is built inside the loop when its case runs.
        // An empty function stands for a lane the run does not have.
        std::function<Lane()> direct, derived, windowed;
        std::optional<std::string> failure;  // the result's
        std::string python;  // what Python reads afterwards
        std::optional<std::string> detail;
    };
    // The image a lane writes before it fails, and one an earlier attempt
    // left: the manifest of the failed run says the first is there (whole:
    // images are replaced in one rename) and the second is not this run's.
    const auto image = [](const std::filesystem::path& out, std::string_view slug) {
        return out / "conus" / fmt::format("vorlant_hrrr_20260102_6z_f006_conus_{}.png", slug);
    };
    // Set by the loop before each run. The writing lane holds it by reference and reads it only
    // when it runs, so it has to be declared outside the loop.
    std::filesystem::path run_dir;
    const auto writes_then_fails = [&]() -> Lane {
        return FanoutLane<LaneOutcome>{"direct", [&]() -> vorlant_base::Result<LaneOutcome, ProductsError> {
                                           // The stream is a temporary, closed at the end of this
                                           // statement, so the image is complete on disk before
                                           // the lane reports its failure.
                                           std::ofstream(image(run_dir, "500mb_height_winds")) << "png";
                                           return vorlant_base::fail(ProductsError::message("out of memory"));
                                       }};
    };
    const auto failing = [](std::string_view name) {
        // Every level copies the name. The outer parameter is gone by the time the lane is built
        // and run, so capturing it by reference would dangle.
        return [name]() -> Lane {
            return FanoutLane<LaneOutcome>{name, [name]() -> vorlant_base::Result<LaneOutcome, ProductsError> {
                                               return vorlant_base::fail(
                                                   ProductsError::message(std::string(name) + " could not render"));
                                           }};
        };
    };
    // Records through the pointer whether the lane was ever called. The flags belong to the test
    // and are checked after the loop.
    const auto unrun = [](std::string_view name, bool* ran) {
        return [name, ran]() -> Lane {
            return FanoutLane<LaneOutcome>{name, [ran]() -> vorlant_base::Result<LaneOutcome, ProductsError> {
                                               *ran = true;
                                               return LaneOutcome{};
                                           }};
        };
    };
    bool derived_ran = false, windowed_ran = false;
    const std::vector<Case> cases = {
        {"blocked derived recipe: partial", false, {{}, {"downdraft_cape", "sbcape"}, {}, {}}, {},
         [&] { return lane_returning("derived", [&] {
                   // One lane reports both recipes: a copy of the blocked outcome with the
                   // finished sbcape update added, so the manifest gets a mixed result. The
                   // request says "downdraft_cape" and the update "derived:dcape"; they meet
                   // through the canonical slug.
                   LaneOutcome o = blocked;
                   o.updates.push_back(rendered("derived:sbcape", {}, {}).updates[0]);
                   return o;
               }()); },
         {}, std::nullopt, "partial derived:dcape=blocked derived:sbcape=complete", "1 artifact(s) blocked"},
        // A fan-out that fails marks what no lane reported: before, every
        // artifact stayed planned whatever was on disk.
        {"in turn, direct fails: the others never run", false, {{"500mb_height_winds"}, {"sbcape"}, {"qpf_1h"}, {}},
         failing("direct"), unrun("derived", &derived_ran), unrun("windowed", &windowed_ran),
         "direct could not render",
         "failed direct:500mb_height_winds=failed derived:sbcape=failed windowed:qpf_1h=failed",
         "direct could not render"},
        {"side by side, windowed fails", true, {{}, {"sbcape"}, {"qpf_1h"}, {}}, {},
         [] { return lane_returning("derived", rendered("derived:sbcape", {}, {})); }, failing("windowed"),
         "windowed lane failed: windowed could not render",
         "failed derived:sbcape=failed windowed:qpf_1h=failed", "windowed lane failed: windowed could not render"},
        {"an image written before the failure is there, an older one is not this run's", false,
         {{"500mb_height_winds"}, {"sbcape"}, {}, {}}, writes_then_fails, {}, {}, "out of memory",
         "failed direct:500mb_height_winds=complete derived:sbcape=failed", "out of memory"},
        {"a deferred recipe of a failed fan-out fails with it", false, {{}, {}, {"qpf_1h"}, {"sbecape"}}, {}, {},
         failing("windowed"), "windowed could not render",
         "failed windowed:qpf_1h=failed derived:sbecape=failed", "windowed could not render"},
        {"a report naming an unknown key leaves its image planned: running", false, {{}, {}, {"qpf_1h"}, {}}, {}, {},
         [] { return lane_returning("windowed", rendered("windowed:qpf_6h", {}, {})); }, std::nullopt,
         "running windowed:qpf_1h=planned", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir out;
        run_dir = out.path();
        std::filesystem::create_directories(out / "conus");
        // Every case starts with this old sbcape image. In the case where windowed fails side by
        // side, the derived lane returns sbcape as complete, yet it is expected as failed, because
        // the only image on disk is this old one.
        std::ofstream(image(out.path(), "sbcape")) << "old png";
        // Dated two hours back so that it is clearly older than the start of the run. With its
        // real time, just before the run, it could pass for an image of this attempt.
        std::filesystem::last_write_time(image(out.path(), "sbcape"),
                                         std::filesystem::file_time_type::clock::now() - std::chrono::hours(2));
        // Each factory is tested first, because calling an empty std::function throws
        // std::bad_function_call.
        auto result = run_domain_lanes(identity(out.path()), c.requested, c.concurrent,
                                       c.direct ? c.direct() : Lane{}, c.derived ? c.derived() : Lane{},
                                       c.windowed ? c.windowed() : Lane{}, fixed_provenance);
        const auto dir = out / "conus";
        const auto main_path = dir / "vorlant_hrrr_20260102_6z_f006_conus_non_ecape_hour_run_manifest.json";
        EXPECT_EQ(python_reads(main_path), c.python);
        // A failing lane is not an error of the call: the result still has a value, with the text
        // in its failure field and the manifest paths filled in.
        ASSERT_TRUE(result.has_value()) << result.error().message();
        EXPECT_EQ(result->failure, c.failure);
        EXPECT_EQ(result->publication_manifest_path, main_path);
        // Exactly one attempt copy beside the main manifest, equal to it.
        int copies = 0;
        for (const auto& e : std::filesystem::directory_iterator(dir)) {
            const auto name = e.path().filename().string();
            // The attempt copy has "_run_manifest." in its name as well, with something more
            // before the extension. The main manifest is left out by its exact name, and images
            // never contain that text.
            if (name != main_path.filename().string() && name.find("_run_manifest.") != std::string::npos) {
                ++copies;
                EXPECT_EQ(slurp(e.path()), slurp(main_path));
            }
        }
        EXPECT_EQ(copies, 1);
        const std::string detail_cmd = "/usr/bin/python3 -c \"import json,sys; print(json.load(open(sys.argv[1]))['detail'])\" '" +
                                       main_path.string() + "'";
        std::FILE* pipe = popen(detail_cmd.c_str(), "r");
        char buf[512] = {};
        ASSERT_NE(std::fgets(buf, sizeof buf, pipe), nullptr);
        pclose(pipe);
        // A missing detail is null in the JSON, which Python prints as None; print adds the
        // newline.
        EXPECT_EQ(std::string(buf), c.detail.value_or("None") + "\n");
    }
    // Run in turn, the first failing lane ends the fan-out, so neither later lane may have been
    // called.
    EXPECT_FALSE(derived_ran);
    EXPECT_FALSE(windowed_ran);
}

TEST(DomainRun, ProvenanceCapturedWithAnEmptyPath) {
    // Capturing the build provenance starts no process: a run whose PATH
    // names an empty directory still completes with provenance recorded.
    TempDir out;
    TempDir empty_bin;
    ScopedEnv path("PATH", empty_bin.path().string());
    // No provenance function is passed, so this run uses the default capture, the part under test.
    auto result = run_domain_lanes(identity(out.path()), {{}, {}, {"qpf_1h"}, {}}, false, Lane{}, Lane{},
                                   lane_returning("windowed", rendered("windowed:qpf_1h", {}, {})));
    ASSERT_TRUE(result.has_value()) << result.error().message();
    const std::string text = slurp(result->publication_manifest_path);
    // Searched as plain text, so it depends on the writer putting one space after the colon.
    EXPECT_NE(text.find("\"state\": \"complete\""), std::string::npos);
    EXPECT_NE(text.find("\"build_provenance\""), std::string::npos);
}

// The output root is a regular file, so no directory can be made beneath it, whatever rights the
// test runs with. Unlike a failing lane, this makes the call itself return an error, as there is
// no place for a manifest.
TEST(DomainRun, TheDomainDirectoryCannotBeMade) {
    TempDir out;
    std::ofstream(out / "file") << "x";
    auto result = run_domain_lanes(identity(out / "file"), {{}, {}, {"qpf_1h"}, {}}, false, Lane{}, Lane{},
                                   lane_returning("windowed", rendered("windowed:qpf_1h", {}, {})), fixed_provenance);
    ASSERT_FALSE(result.has_value());
    EXPECT_FALSE(std::filesystem::exists(out / "file" / "conus"));
}

// The texts are compared in full, since the order of the fields and the separators are part of
// what readers of the manifest see.
TEST(DomainRun, DetailTexts) {
    EXPECT_EQ(direct_artifact_detail("indexed_subset", "sfc", "sfc", "aws", "https://h/x.grib2"),
              "source_route=indexed_subset planned_family=sfc fetched_family=sfc resolved_source=aws "
              "resolved_url=https://h/x.grib2");
    // With a pair, the surface side comes first and the pressure side follows after "; ". The two
    // zero timings do not appear.
    EXPECT_EQ(derived_artifact_detail("canonical", "canonical_derived",
                                      std::pair{DerivedFetchSide{"sfc", "sfc", "aws"}, DerivedFetchSide{"prs", "prs", "google"}},
                                      0, 0),
              "source_mode=canonical source_route=canonical_derived shared_surface planned_family=sfc "
              "fetched_family=sfc resolved_source=aws; shared_pressure planned_family=prs fetched_family=prs "
              "resolved_source=google");
    // Without a pair the text says native_thermo_only and gives the two timings instead, here 12
    // and 3.
    EXPECT_EQ(derived_artifact_detail("fastest", "native_exact", std::nullopt, 12, 3),
              "source_mode=fastest source_route=native_exact native_thermo_only native_extract_ms=12 "
              "native_compare_ms=3");
    EXPECT_EQ(derived_blocker_detail("fastest", "blocked_no_fast_route", "derived lane failed: x"),
              "source_mode=fastest source_route=blocked_no_fast_route derived lane failed: x");

    // Each record holds an hour, the planned family, the fetched family and the source. Hour 7 is
    // asked for by none of the checks below and must not show up in their texts.
    const WindowedHourRecord records[] = {
        {4, "sfc", "sfc", "aws"}, {5, "sfc", "subh", "aws"}, {6, "sfc", "sfc", "google"}, {7, "sfc", "sfc", "aws"}};
    // Asked out of order on purpose. The hours come out as 4,5,6 and each family and source once:
    // hour 4 gives sfc and aws, hour 5 adds subh, hour 6 adds google. Following the asked order
    // would have put subh first.
    const std::uint16_t hours[] = {5, 6, 4};
    EXPECT_EQ(windowed_product_detail("qpf_total", hours, records),
              "planned_family=sfc fetched_families=sfc,subh resolved_sources=aws,google contributing_fetch_hours=[4,5,6]");
    // No record has hour 9, so the three lists are empty. The planned family is still filled in,
    // because it follows from the product slug: sfc for qpf and nat for uh.
    const std::uint16_t none[] = {9};
    EXPECT_EQ(windowed_product_detail("qpf_1h", none, records),
              "planned_family=sfc fetched_families= resolved_sources= contributing_fetch_hours=[]");
    EXPECT_EQ(windowed_product_detail("uh_2to5km_1h_max", none, records),
              "planned_family=nat fetched_families= resolved_sources= contributing_fetch_hours=[]");
    // The family depends on the quantity the slug names, not on the length of its window or on
    // whether it is a maximum or a range.
    EXPECT_EQ(windowed_family_of("10m_wind_0_24h_max"), WindowedFamily::Wind);
    EXPECT_EQ(windowed_family_of("2m_vpd_0_48h_range"), WindowedFamily::Temperature);
    EXPECT_EQ(windowed_family_of("uh_2to5km_3h_max"), WindowedFamily::UpdraftHelicity);
    EXPECT_EQ(windowed_family_of("qpf_24h"), WindowedFamily::Surface);
}

}  // namespace
