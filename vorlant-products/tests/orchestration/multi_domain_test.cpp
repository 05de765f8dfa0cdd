// The multi-domain hour with fake services: refusals before any preparation,
// one preparation for every domain, each domain's manifest when lanes fail
// or throw on the pool, the run reported as resolved, the fan-out timings,
// and the derived lane's stand-in report.

#include <gtest/gtest.h>

#include <atomic>
#include <system_error>

#include "fakes.hpp"

namespace {

using namespace orchestration_test;
using kelvane_test::TempDir;

std::string manifest_of(const Request& req, const std::string& domain, std::string_view date = "20260102",
                        int cycle = 6) {
    return (req.out_dir / domain /
            fmt::format("vorlant_hrrr_{}_{}z_f006_{}_non_ecape_hour_run_manifest.json", date, cycle, domain))
        .string();
}

TEST(MultiDomain, RefusalsComeBeforeAnyPreparation) {
    TempDir tmp;
    for (const auto& domains : std::vector<std::vector<std::string>>{{"conus", "conus"}, {"conus", "../up"}, {}}) {
        Record rec;
        auto req = request(tmp, ModelId::Hrrr, {"2m_temperature"}, {}, {}, domains);
        auto r = run_model_non_ecape_hour_multi_domain(req, fakes(rec));
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(rec.calls.empty());
        EXPECT_FALSE(std::filesystem::exists(tmp / "out"));
    }
}

TEST(MultiDomain, OneLaneFailsOneThrowsOnThePool) {
    TempDir tmp;
    Record rec;
    Knobs knobs;
    knobs.lane_behaviour = {{"alpha/direct", "fail"}, {"bravo/windowed", "throw"}};
    vorlant_base::MapEnvironment env{{"VORLANT_PREPARED_LANE_CONCURRENCY", "on"}};
    auto services = fakes(rec, knobs);
    services.env = &env;
    auto req = request(tmp, ModelId::Hrrr, {"2m_temperature"}, {"sbcape"}, {W::Qpf1h}, {"alpha", "bravo", "charlie"});
    req.domain_jobs = 3;
    auto r = run_model_non_ecape_hour_multi_domain(req, services);
    ASSERT_FALSE(r.has_value());
    // The first failure in request order; every domain ran to its end.
    EXPECT_EQ(r.error().message(), "direct lane failed: direct of alpha broke");
    EXPECT_EQ(python_reads(manifest_of(req, "alpha"), "m['state'], m['detail']"),
              "failed direct lane failed: direct of alpha broke");
    EXPECT_EQ(python_reads(manifest_of(req, "bravo"), "m['state'], m['detail']"),
              "failed windowed lane panicked: windowed of bravo threw");
    EXPECT_EQ(python_reads(manifest_of(req, "charlie")),
              "complete direct:2m_temperature=complete derived:sbcape=complete windowed:qpf_1h=complete");
    // One preparation: one load, the shared batches on the source domain.
    EXPECT_EQ(std::count(rec.calls.begin(), rec.calls.end(), "load"), 1);
    EXPECT_TRUE(rec.saw("run_direct:charlie:conus_source"));
    EXPECT_TRUE(rec.saw("run_derived:charlie:shared:shared"));
}

TEST(MultiDomain, InTurnTheFirstFailureStopsTheCall) {
    TempDir tmp;
    Record rec;
    Knobs knobs;
    knobs.lane_behaviour = {{"bravo/direct", "fail"}};
    auto req = request(tmp, ModelId::Hrrr, {"2m_temperature"}, {}, {}, {"alpha", "bravo", "charlie"});
    req.domain_jobs = 1;
    auto r = run_model_non_ecape_hour_multi_domain(req, fakes(rec, knobs));
    ASSERT_FALSE(r.has_value());
    // In turn the lane's own text comes back (the lanes of hrrr on aws still
    // run side by side here, so the lane is named).
    EXPECT_EQ(r.error().message(), "direct lane failed: direct of bravo broke");
    EXPECT_FALSE(std::filesystem::exists(tmp / "out" / "charlie"));
}

// On the pool the maps of every domain are drawn by one set of map workers,
// as many as domain jobs; the domains' reports and manifests are those of
// the same hour run in turn, where the lanes draw on workers of their own.
TEST(MultiDomain, MapsOfEveryDomainShareTheHoursWorkers) {
    const std::vector<std::string> domains = {"alpha", "bravo", "charlie", "delta", "echo"};
    const auto run = [&](const TempDir& tmp, Record& rec, std::size_t jobs) {
        auto req = request(tmp, ModelId::Hrrr, {"2m_temperature", "2m_dewpoint", "mslp_10m_winds"}, {"sbcape"},
                           {W::Qpf1h}, domains);
        req.domain_jobs = jobs;
        return std::pair(req, run_model_non_ecape_hour_multi_domain(req, fakes(rec)));
    };
    TempDir pooled_tmp, in_turn_tmp;
    Record pooled_rec, in_turn_rec;
    const auto [pooled_req, pooled] = run(pooled_tmp, pooled_rec, 2);
    const auto [in_turn_req, in_turn] = run(in_turn_tmp, in_turn_rec, 1);
    ASSERT_TRUE(pooled.has_value()) << pooled.error().message();
    ASSERT_TRUE(in_turn.has_value()) << in_turn.error().message();

    for (std::size_t i = 0; i < domains.size(); ++i) {
        SCOPED_TRACE(domains[i]);
        // Each domain's lane handed its maps in under its place in the request.
        EXPECT_TRUE(pooled_rec.saw(fmt::format("direct_maps:{}:rank {}", domains[i], i)));
        EXPECT_TRUE(pooled_rec.saw(fmt::format("derived_maps:{}:rank {}", domains[i], i)));
        EXPECT_FALSE(in_turn_rec.saw(fmt::format("derived_maps:{}:rank {}", domains[i], i)));
        for (const char* slug : {"2m_temperature", "2m_dewpoint", "mslp_10m_winds"}) {
            EXPECT_TRUE(pooled_rec.saw(fmt::format("map:{}/{}", domains[i], slug))) << slug;
        }
        const auto& a = pooled->domains[i];
        const auto& b = in_turn->domains[i];
        EXPECT_EQ(a.domain.slug, domains[i]);
        EXPECT_EQ(a.summary.output_paths, b.summary.output_paths);
        EXPECT_EQ(a.summary.runner_count, b.summary.runner_count);
        EXPECT_EQ(python_reads(manifest_of(pooled_req, domains[i])), python_reads(manifest_of(in_turn_req, domains[i])));
        EXPECT_EQ(python_reads(manifest_of(pooled_req, domains[i])),
                  "complete direct:2m_temperature=complete direct:2m_dewpoint=complete direct:mslp_10m_winds=complete "
                  "derived:sbcape=complete windowed:qpf_1h=complete");
    }
    EXPECT_GE(pooled_rec.map_threads.size(), 1u);
    EXPECT_LE(pooled_rec.map_threads.size(), 2u);  // the hour's two workers, nobody else
    // In turn no lane is handed map workers.
    EXPECT_TRUE(in_turn_rec.map_threads.empty());
}

// A map that fails (or throws, on its map worker) in one domain fails that
// domain's lane only: the other maps of that domain and every other domain
// are drawn and published, and the call then fails with that domain's text,
// as any failed domain fails the pool.
TEST(MultiDomain, AFailingMapInOneDomainLeavesTheOthersWhole) {
    for (const bool throws : {false, true}) {
        SCOPED_TRACE(throws ? "throwing map" : "failing map");
        TempDir tmp;
        Record rec;
        Knobs knobs;
        (throws ? knobs.throwing_maps : knobs.failing_maps) = {"bravo/2m_dewpoint"};
        vorlant_base::MapEnvironment env{{"VORLANT_PREPARED_LANE_CONCURRENCY", "on"}};
        auto services = fakes(rec, knobs);
        services.env = &env;
        auto req = request(tmp, ModelId::Hrrr, {"2m_temperature", "2m_dewpoint", "mslp_10m_winds"}, {"sbcape"}, {},
                           {"alpha", "bravo", "charlie"});
        req.domain_jobs = 3;
        auto r = run_model_non_ecape_hour_multi_domain(req, services);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), "direct lane failed: map 2m_dewpoint of bravo broke");
        EXPECT_EQ(python_reads(manifest_of(req, "bravo"), "m['state'], m['detail']"),
                  "failed direct lane failed: map 2m_dewpoint of bravo broke");
        for (const char* slug : {"2m_temperature", "2m_dewpoint", "mslp_10m_winds"}) {
            for (const char* domain : {"alpha", "bravo", "charlie"}) {
                EXPECT_TRUE(rec.saw(fmt::format("map:{}/{}", domain, slug))) << domain << " " << slug;
            }
        }
        for (const char* domain : {"alpha", "charlie"}) {
            EXPECT_EQ(python_reads(manifest_of(req, domain)),
                      "complete direct:2m_temperature=complete direct:2m_dewpoint=complete "
                      "direct:mslp_10m_winds=complete derived:sbcape=complete")
                << domain;
        }
    }
}

// The hour's map workers are started before any domain runs: one that
// cannot start fails the call, and no domain runs.
TEST(MultiDomain, AMapWorkerThatCannotStartFailsTheCall) {
    TempDir tmp;
    Record rec;
    auto services = fakes(rec);
    std::atomic<int> launched{0};
    services.launch_map_worker = [&](std::function<void()> body) {
        if (launched++ == 1) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        return std::jthread(std::move(body));
    };
    auto req = request(tmp, ModelId::Hrrr, {"2m_temperature"}, {}, {}, {"alpha", "bravo", "charlie"});
    req.domain_jobs = 3;
    auto r = run_model_non_ecape_hour_multi_domain(req, services);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with("could not start map worker 1: ")) << r.error().message();
    EXPECT_FALSE(std::filesystem::exists(tmp / "out" / "alpha"));
}

TEST(MultiDomain, ReportOfTheResolvedRunAndTimings) {
    TempDir tmp;
    Record rec;
    vorlant_base::MapEnvironment env{{"VORLANT_DOMAIN_JOBS", "+2"}};
    auto services = fakes(rec);
    services.env = &env;
    auto req = request(tmp, ModelId::Hrrr, {"2m_temperature", "1h_qpf"}, {"sbcape"}, {}, {"chicago", "conus", "denver"});
    req.cycle_utc.reset();  // the probe finds the 12z run on google
    auto r = run_model_non_ecape_hour_multi_domain(req, services);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->cycle_utc, 12);
    EXPECT_EQ(r->source, SourceId::Google);
    EXPECT_EQ(r->requested.windowed_products, (std::vector<W>{W::Qpf1h}));
    ASSERT_EQ(r->domains.size(), 3u);
    EXPECT_EQ(r->domains[0].domain.slug, "chicago");
    EXPECT_EQ(r->domains[1].domain.slug, "conus");
    EXPECT_EQ(r->domains[2].domain.slug, "denver");
    const auto& t = r->fanout_timing;
    EXPECT_EQ(t.domain_context_build_ms, 0u);
    EXPECT_EQ(t.conus_wall_ms, r->domains[1].total_ms);
    EXPECT_EQ(t.city_domains_sum_ms, r->domains[0].total_ms + r->domains[2].total_ms);
    EXPECT_EQ(t.domain_render_sum_ms, t.city_domains_sum_ms + t.conus_wall_ms);
    EXPECT_GE(r->total_ms, t.domain_fanout_wall_ms);
    for (const auto& d : r->domains) {
        SCOPED_TRACE(d.domain.slug);
        EXPECT_EQ(d.summary.runner_count, 3u);
        EXPECT_EQ(d.summary.output_count, 3u);
        EXPECT_TRUE(d.direct && d.derived && d.windowed);
        EXPECT_EQ(d.derived->shared_timing.compute_ms, 0u);  // computed once, in the preparation
        EXPECT_EQ(python_reads(d.publication_manifest_path, "m['state'], [f['fetch_key'] for f in m['input_fetches']]"),
                  "complete ['k:a-hour', 'k:prs', 'k:sfc']");
    }
    EXPECT_EQ(python_reads(manifest_of(req, "conus", "20260102", 12), "m['cycle_utc'], m['source']"), "12 google");
}

TEST(MultiDomain, FanoutTimingTable) {
    const std::pair<std::string_view, std::uint64_t> with_conus[] = {{"a", 5}, {"conus", 9}, {"b", 7}, {"conus", 2}};
    EXPECT_EQ(fanout_timing(11, with_conus), (NonEcapeFanoutTiming{0, 11, 23, 9, 9, 12, 7}));
    const std::pair<std::string_view, std::uint64_t> without[] = {{"CONUS", 4}, {"b", 6}};
    EXPECT_EQ(fanout_timing(6, without), (NonEcapeFanoutTiming{0, 6, 10, 6, 0, 10, 6}));
}

TEST(MultiDomain, OneDomainLanesPrepareForThemselves) {
    TempDir tmp;
    Record rec;
    auto req = request(tmp, ModelId::Hrrr, {"2m_temperature"}, {"sbcape"}, {W::Qpf6h}, {"conus"});
    auto r = run_model_non_ecape_hour_multi_domain(req, fakes(rec));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_TRUE(rec.saw("direct_batch:conus"));
    EXPECT_TRUE(rec.saw("run_direct:conus:conus"));
    EXPECT_TRUE(rec.saw("windowed_batch:conus"));
    EXPECT_TRUE(rec.saw("run_derived:conus:shared"));  // from the loaded set, nothing precomputed
    EXPECT_EQ(r->domains[0].derived->shared_timing.compute_ms, 7u);
    EXPECT_TRUE(std::filesystem::is_directory(tmp / "cache"));
}

TEST(MultiDomain, DerivedLaneStandInReports) {
    struct Case {
        const char* name;
        Knobs knobs;
        std::optional<std::string> error;
        std::string python;
    };
    Knobs load_fails;
    load_fails.failing_loads = 1;
    Knobs lane_fails;
    lane_fails.lane_behaviour = {{"conus/derived", "fail"}};
    Knobs routes_fail = lane_fails;
    routes_fail.derived_routes_fail = true;
    const Case cases[] = {
        {"the hour's derived failure blocks every recipe", load_fails, std::nullopt,
         "partial derived:sbcape=blocked derived:dcape=blocked | source_mode=canonical source_route=canonical_derived "
         "derived/shared execution plan failed: load 1 failed"},
        {"a failing derived lane blocks with its text", lane_fails, std::nullopt,
         "partial derived:sbcape=blocked derived:dcape=blocked | source_mode=canonical source_route=canonical_derived "
         "derived lane failed: derived of conus broke"},
        {"only a failure of the route plan fails the lane", routes_fail, "routes unplannable",
         "failed derived:sbcape=planned derived:dcape=planned | None"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        Record rec;
        vorlant_base::MapEnvironment env{{"VORLANT_PREPARED_LANE_CONCURRENCY", "off"}};
        auto services = fakes(rec, c.knobs);
        services.env = &env;
        auto req = request(tmp, ModelId::Hrrr, {}, {"sbcape", "downdraft_cape"}, {}, {"conus"});
        auto r = run_model_non_ecape_hour_multi_domain(req, services);
        EXPECT_EQ(r.has_value(), !c.error);
        if (c.error && !r) {
            EXPECT_EQ(r.error().message(), *c.error);
        }
        EXPECT_EQ(python_reads(manifest_of(req, "conus"),
                               "m['state'], ' '.join(a['artifact_key']+'='+a['state'] for a in m['artifacts']), '|', "
                               "m['artifacts'][0]['detail']"),
                  c.python);
    }
}

}  // namespace
