// Run manifests: state rules, fetch and artifact identities, the JSON
// document (against a golden file that Python's json also reads, see
// test_plans_tools.py), publishing, labels and attempt ids.

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "plans_test_support.hpp"
#include "support/loopback.hpp"
#include "vorlant_io/cache/fetch_cache.hpp"
#include "vorlant_products/plans/manifest.hpp"

namespace {

using namespace plans_test;
using namespace vorlant_products::publication;
using kelvane_test::TempDir;
using vorlant_core::ModelId;
using vorlant_core::SourceId;
using State = PublishedArtifactState;

// Builds a record in which only the key and state vary. The two empty optionals are the detail and
// the content identity, and the last braces are the input fetch keys, so a test that needs any of
// these sets them itself.
PublishedArtifactRecord artifact(std::string key, State state) {
    return PublishedArtifactRecord{std::move(key), "a.png", state, std::nullopt, std::nullopt, {}};
}

TEST(Manifest, FinalStateFromTheArtifacts) {
    struct Case {
        const char* name;
        std::vector<PublishedArtifactRecord> artifacts;
        RunPublicationState state;
        std::optional<std::string> detail;
        bool finished;
    };
    // The rows fix the order of precedence: a failure wins over a block, and a block wins over
    // completion. A cache hit counts as complete. The details differ in kind: blocked artifacts
    // are counted, while failed ones are listed by key in the order they stand, so k1 and k3
    // appear and the blocked k2 does not.
    const Case cases[] = {
        {"no artifacts", {}, RunPublicationState::Complete, std::nullopt, true},
        {"complete, cache hit and blocked",
         {artifact("a", State::Complete), artifact("b", State::CacheHit), artifact("c", State::Blocked)},
         RunPublicationState::Partial, "1 artifact(s) blocked", true},
        {"failure outranks blocking",
         {artifact("k1", State::Failed), artifact("k2", State::Blocked), artifact("k3", State::Failed)},
         RunPublicationState::Failed, "failed artifact(s): k1, k3", true},
        {"complete and running: unchanged",
         {artifact("a", State::Complete), artifact("b", State::Running)}, RunPublicationState::Running, "working", false},
        {"all complete", {artifact("a", State::Complete), artifact("b", State::CacheHit)}, RunPublicationState::Complete,
         std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunPublicationManifest m;
        m.state = RunPublicationState::Running;
        // A detail is set beforehand so that both outcomes show. Completion has to clear it to
        // nullopt, while a run with an artifact still running has to keep it, along with its state
        // and its unset finish time.
        m.detail = "working";
        m.artifacts = c.artifacts;
        // Read before the call, this gives a lower bound for the finish time. The comparison below
        // allows equality because both readings can fall in the same millisecond.
        const std::uint64_t before = unix_time_ms();
        m.finalize_from_artifact_states();
        EXPECT_EQ(m.state, c.state);
        EXPECT_EQ(m.detail, c.detail);
        EXPECT_EQ(m.finished_unix_ms.has_value(), c.finished);
        if (c.finished) {
            EXPECT_GE(*m.finished_unix_ms, before);
        }
    }
}

TEST(Manifest, UpdatingAnArtifactsFetchKeys) {
    RunPublicationManifest m;
    m.artifacts = {artifact("a", State::Planned)};
    EXPECT_TRUE(m.update_artifact_input_fetch_keys("a", {"k1", "k2"}));
    EXPECT_EQ(m.artifacts[0].input_fetch_keys, (std::vector<std::string>{"k1", "k2"}));
    // An unknown key returns false and adds no record. The record of "a" keeps its two keys, which
    // the size check after this confirms.
    EXPECT_FALSE(m.update_artifact_input_fetch_keys("b", {"k3"}));
    EXPECT_EQ(m.artifacts[0].input_fetch_keys.size(), 2u);
}

// The requested product is "prs" whichever family a test plans. That is why the fetch keys
// expected below end in "->prs" even where the planned family is "sfc".
vorlant_io::FetchRequest hrrr_request(std::uint16_t hour, std::optional<SourceId> source = std::nullopt) {
    return vorlant_io::FetchRequest{{ModelId::Hrrr, {"20240610", 12}, hour, "prs"}, {}, std::nullopt, source};
}

TEST(Manifest, FetchIdentities) {
    TempDir dir;
    vorlant_io::cache::CachedFetchResult in_memory{{"https://x/y.grib2", {'a', 'b', 'c'}, SourceId::Aws}, {}, {}, false};
    const auto a = fetch_identity_from_cached_result_with_aliases("sfc", {"prs", "sfc", "prs", "nat"}, hrrr_request(6),
                                                                  in_memory);
    // The key is made of the model slug, date, cycle hour, forecast hour padded to three digits,
    // and then the planned family and the product fetched. Hour 6 gives f006, and hour 120 further
    // down gives f120.
    EXPECT_EQ(a.fetch_key, "hrrr:20240610:12z:f006:sfc->prs");
    // Aliases come out sorted, without repeats and without the planned family itself: {prs, sfc,
    // prs, nat} planned as sfc becomes {nat, prs}.
    EXPECT_EQ(a.planned_family_aliases, (std::vector<std::string>{"nat", "prs"}));
    EXPECT_EQ(a.resolved_family, "prs");
    EXPECT_EQ(a.bytes_len, 3u);
    // This is the well-known SHA-256 test value for the three bytes "abc". The same digest is
    // expected wherever this file uses that content.
    EXPECT_EQ(a.bytes_sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    // Bytes left on disk: their size, and no digest claimed for them.
    kelvane_test::write_file(dir / "fetch.grib2", std::string(1234, 'x'));
    vorlant_io::cache::CachedFetchResult on_disk{{"file:///a", {}, SourceId::Earth2Archive}, dir / "fetch.grib2", {}, true};
    const auto b = fetch_identity_from_cached_result_with_aliases("sfc", {"sfc"}, hrrr_request(120), on_disk);
    EXPECT_EQ(b.fetch_key, "hrrr:20240610:12z:f120:sfc->prs");
    // The single alias equals the planned family, so nothing is left of the list.
    EXPECT_TRUE(b.planned_family_aliases.empty());
    EXPECT_EQ(b.bytes_len, 1234u);
    EXPECT_FALSE(b.bytes_sha256);

    // Neither bytes nor a file: length 0 and no digest (not the digest of
    // empty input, which would claim the file was empty).
    vorlant_io::cache::CachedFetchResult nothing{{"file:///b", {}, SourceId::Aws}, dir / "absent", {}, false};
    const auto c = fetch_identity_from_cached_result_with_aliases("sfc", {}, hrrr_request(6), nothing);
    EXPECT_EQ(c.bytes_len, 0u);
    EXPECT_FALSE(c.bytes_sha256);
}

// A fetch-cache hit has checked its file's digest as it loaded it: the
// identity takes that digest (the file is not hashed a second time), and it
// is the digest of the bytes.
TEST(Manifest, FetchIdentityTakesTheDigestTheCacheChecked) {
    TempDir dir;
    const auto request = hrrr_request(6, SourceId::Aws);
    const vorlant_io::FetchResult downloaded{"https://x/y.grib2", {'a', 'b', 'c'}, SourceId::Aws};
    ASSERT_TRUE(vorlant_io::cache::store_cached_fetch(dir.path(), request, downloaded));
    const auto hit = vorlant_io::cache::load_cached_fetch(dir.path(), request).value();
    // Asserted rather than expected, because the lines below dereference the hit. It also makes
    // sure that the result came from the cache and not from the download stored just above.
    ASSERT_TRUE(hit && hit->cache_hit);
    const auto from_cache = fetch_identity_from_cached_result_with_aliases("prs", {}, request, *hit);
    EXPECT_EQ(from_cache.bytes_sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    vorlant_io::cache::CachedFetchResult known = *hit;
    // The remembered text is deliberately not a digest. If the identity hashed the bytes again it
    // would give the value for "abc", so getting this text back shows that the remembered digest
    // is the one used.
    known.result.bytes.remember_sha256("digest taken before");
    EXPECT_EQ(fetch_identity_from_cached_result_with_aliases("prs", {}, request, known).bytes_sha256,
              "digest taken before");
}

TEST(Manifest, ArtifactIdentity) {
    TempDir dir;
    kelvane_test::write_file(dir / "f", "abc");
    const auto id = artifact_identity_from_path(dir / "f");
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, (ContentIdentity{3, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}));
    // The error carries the full path followed by the system's own text for a missing file, so the
    // expected string depends on the platform's wording.
    EXPECT_EQ(artifact_identity_from_path(dir / "missing").error().message(),
              "failed to read " + (dir / "missing").string() + ": No such file or directory");
}

// Times, attempt id and provenance are fixed values, so the document comes out the same byte for
// byte on each run and machine. A change to any value here needs the same change in the golden
// file.
RunPublicationManifest golden_manifest() {
    RunPublicationManifest m;
    m.run_kind = "domain_run";
    m.run_label = "conus";
    m.output_root = "/out/hrrr";
    m.attempt_id = "00000000deadbeef";
    m.attempt_started_unix_ms = 1718020800000;
    vorlant_products::publication_provenance::BuildProvenance p;
    p.vorlant = {"vorlant", "/src/vorlant", "4b825dc642cb6eb9a060e54bf8d69288fbee4904", "refs/heads/main", false};
    p.toolchain = {"release", "x86_64-linux", "c++ (Debian 12.2.0-14) 12.2.0"};
    m.build_provenance = p;
    m.model = "hrrr";
    m.date_yyyymmdd = "20240610";
    m.cycle_utc = 12;
    m.source = "aws";
    m.domain_slug = "conus";
    // State and detail are written by hand to agree with the two artifacts below, one complete and
    // one blocked. The golden test passes a const manifest, so publishing cannot derive them
    // there.
    m.state = RunPublicationState::Partial;
    m.started_unix_ms = 1718020800001;
    m.detail = "1 artifact(s) blocked";
    PublishedFetchIdentity sfc;
    sfc.fetch_key = "hrrr:20240610:12z:f006:sfc->sfc";
    sfc.planned_family = "sfc";
    sfc.planned_family_aliases = {"nat"};
    sfc.request.model = ModelId::Hrrr;
    sfc.request.cycle.date_yyyymmdd = "20240610";
    sfc.request.cycle.hour_utc = 12;
    sfc.request.forecast_hour = 6;
    sfc.request.product = "sfc";
    sfc.resolved_source = SourceId::Aws;
    sfc.resolved_url = "https://a/sfc.grib2";
    sfc.resolved_family = "sfc";
    sfc.bytes_len = 4096;  // held as a file: not hashed
    m.input_fetches.push_back(sfc);
    // Starts as a copy of the surface fetch, so the model, cycle and forecast hour carry over.
    // Whatever should differ has to be overwritten, including the aliases, which are emptied.
    // Together the two fetches cover a source override and a digest both present and absent.
    PublishedFetchIdentity prs = sfc;
    prs.fetch_key = "hrrr:20240610:12z:f006:prs->prs";
    prs.planned_family = "prs";
    prs.planned_family_aliases = {};
    prs.request.product = "prs";
    prs.source_override = SourceId::Nomads;
    prs.resolved_source = SourceId::Nomads;
    prs.resolved_url = "https://n/prs.grib2";
    prs.resolved_family = "prs";
    prs.bytes_len = 3;
    prs.bytes_sha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    m.input_fetches.push_back(prs);
    // The input key repeats the fetch_key of the surface fetch above. That text is the only link
    // between an artifact and its input, so the two have to be changed together.
    m.artifacts.push_back(PublishedArtifactRecord{"cape", "conus/cape.png", State::Complete, std::nullopt,
                                                  ContentIdentity{3, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
                                                  {"hrrr:20240610:12z:f006:sfc->sfc"}});
    m.artifacts.push_back(PublishedArtifactRecord{"srh", "conus/srh.png", State::Blocked, "missing pressure", std::nullopt, {}});
    return m;
}

TEST(Manifest, PublishedDocumentsEqualTheGoldenFile) {
    TempDir dir;
    const RunPublicationManifest m = golden_manifest();
    // The result is a pair of paths: first the run manifest as named by the caller, then a copy
    // with the attempt id put before the extension. Both are compared with the same golden text.
    const auto paths = publish_run_manifest_with_attempt(dir / "conus_run_manifest.json", dir.path(), "conus", m);
    ASSERT_TRUE(paths) << paths.error().message();
    EXPECT_EQ(paths->second, dir / "conus_run_manifest.00000000deadbeef.json");
    const std::string golden = kelvane_test::read_file("tests/plans/fixtures/run_manifest_golden.json");
    EXPECT_EQ(kelvane_test::read_file(paths->first), golden);
    EXPECT_EQ(kelvane_test::read_file(paths->second), golden);

    // An empty manifest writes its artifacts as [] and leaves out what it lacks.
    RunPublicationManifest empty;
    vorlant_base::json::Writer w;
    w.write(empty);
    // Absent values are treated in two ways. The finish time and the detail are written as null,
    // while provenance, model, date, cycle, source, domain and input fetches get no key at all.
    // Readers of the document have to accept both.
    EXPECT_EQ(w.text(),
              "{\n  \"schema_version\": 4,\n  \"run_kind\": \"\",\n  \"run_label\": \"\",\n  \"output_root\": \"\",\n"
              "  \"attempt_id\": \"\",\n  \"attempt_started_unix_ms\": 0,\n  \"state\": \"planned\",\n"
              "  \"started_unix_ms\": 0,\n  \"finished_unix_ms\": null,\n  \"detail\": null,\n  \"artifacts\": []\n}");
}

TEST(Manifest, LabelsThatAreNotOnePlainFileNameAreRefusedBeforeAnythingIsWritten) {
    TempDir dir;
    const fs::path out = dir / "out";
    // The string with a NUL is built with its length, since the constructor without one would stop
    // after "x". The last label holds the byte 0xff, which cannot occur in valid UTF-8.
    for (const std::string& label : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                                    std::string("../up"), std::string("x\0y", 3), std::string("bad\xff")}) {
        SCOPED_TRACE(label);
        RunPublicationManifest m = golden_manifest();
        const auto published = finalize_and_publish_run_manifest(m, out, label);
        ASSERT_FALSE(published);
        EXPECT_TRUE(published.error().message().starts_with("invalid run manifest label ")) << published.error().message();
        EXPECT_FALSE(publish_run_manifest_with_attempt(out / "m.json", out, label, m));
        // The output directory does not exist when the loop starts, so its absence after both
        // calls shows that the label is checked before even a directory is created.
        EXPECT_FALSE(fs::exists(out));
    }
}

TEST(Manifest, FinalizingCapturesTheBuildProvenanceOnce) {
    TempDir dir;
    RunPublicationManifest m;
    m.attempt_id = vorlant_products::publication_provenance::new_attempt_id();
    m.artifacts = {artifact("a", State::Complete)};
    const auto paths = finalize_and_publish_run_manifest(m, dir.path(), "run");
    ASSERT_TRUE(paths) << paths.error().message();
    // The file name is the label followed by "_run_manifest.json", so the label "run" gives the
    // doubled "run_run".
    EXPECT_EQ(paths->first, dir / "run_run_manifest.json");
    ASSERT_TRUE(m.build_provenance);
    const auto& record = vorlant_products::publication_provenance::build_record();
    EXPECT_EQ(m.build_provenance->vorlant.name, "vorlant");
    EXPECT_EQ(m.build_provenance->toolchain.profile, record.profile);
    EXPECT_EQ(m.build_provenance->toolchain.tolvic_version, record.compiler_version);
    EXPECT_EQ(m.state, RunPublicationState::Complete);
    // A manifest that has its provenance keeps it.
    m.build_provenance->toolchain.profile = "kept";
    // Publishing a second time under the same label has to succeed although the files are already
    // there. The changed profile shows whether provenance was captured again.
    ASSERT_TRUE(finalize_and_publish_run_manifest(m, dir.path(), "run"));
    EXPECT_EQ(m.build_provenance->toolchain.profile, "kept");
}

TEST(Manifest, AMillionAttemptIdsFromEightThreadsAllDiffer) {
    constexpr int kThreads = 8, kEach = 125'000;
    // The outer vector gets its full size before a thread starts, and each thread appends to its
    // own entry alone, so no lock is needed. The count of malformed ids is shared and therefore
    // atomic.
    std::vector<std::vector<std::uint64_t>> ids(kThreads);
    std::vector<std::thread> threads;
    std::atomic<int> malformed{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ids[t].reserve(kEach);
            for (int i = 0; i < kEach; ++i) {
                const std::string id = vorlant_products::publication_provenance::new_attempt_id();
                // The comparison adds 0 or 1. Sixteen hexadecimal digits are exactly 64 bits, so a
                // well-formed id fits the integer parsed on the next line.
                malformed += id.size() != 16 || id.find_first_not_of("0123456789abcdef") != std::string::npos;
                ids[t].push_back(std::stoull(id, nullptr, 16));
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(malformed, 0);
    std::vector<std::uint64_t> all;
    for (const auto& v : ids) all.insert(all.end(), v.begin(), v.end());
    // Sorting puts equal ids side by side, where adjacent_find can see them. The size check then
    // rules out a pass on too few ids: 8 threads of 125,000 make 1,000,000.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    EXPECT_EQ(all.size(), 1'000'000u);
}

}  // namespace
