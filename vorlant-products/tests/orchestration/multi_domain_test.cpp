// The multi-domain hour with fake services: refusals before any preparation,
// one preparation for every domain, each domain's manifest when lanes fail
// or throw on the pool, the run reported as resolved, the fan-out timings,
// and the derived lane's stand-in report.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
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

// A lane that fails or throws blocks its own products in its own domain;
// every domain runs and the hour is reported, in turn as on the pool, the
// lanes side by side or in turn. Before, the first failed domain failed the
// whole call with no report (in turn, the later domains never ran).
TEST(MultiDomain, ALaneThatFailsBlocksItsOwnProductsAlone) {
    struct Case {
        const char* name;
        std::size_t jobs;
        const char* lanes;  // VORLANT_PREPARED_LANE_CONCURRENCY
    };
    for (const Case c : {Case{"pool, side by side", 3, "on"}, Case{"in turn, one after another", 1, "off"}}) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        Record rec;
        Knobs knobs;
        knobs.lane_behaviour = {{"alpha/direct", "fail"}, {"bravo/windowed", "throw"}};
        vorlant_base::MapEnvironment env{{"VORLANT_PREPARED_LANE_CONCURRENCY", c.lanes}};
        auto services = fakes(rec, knobs);
        services.env = &env;
        auto req = request(tmp, ModelId::Hrrr, {"2m_temperature"}, {"sbcape"}, {W::Qpf1h}, {"alpha", "bravo", "charlie"});
        req.domain_jobs = c.jobs;
        auto r = run_model_non_ecape_hour_multi_domain(req, services);
        ASSERT_TRUE(r.has_value()) << r.error().message();
        ASSERT_EQ(r->domains.size(), 3u);
        const std::string state_of = "m['state'], m['detail'], [a['artifact_key']+'='+a['state']+':'+str(a['detail']) "
                                     "for a in m['artifacts'] if a['state'] != 'complete']";
        EXPECT_EQ(python_reads(manifest_of(req, "alpha"), state_of),
                  "partial 1 artifact(s) blocked ['direct:2m_temperature=blocked:direct lane failed: direct of alpha broke']");
        EXPECT_EQ(python_reads(manifest_of(req, "bravo"), state_of),
                  "partial 1 artifact(s) blocked ['windowed:qpf_1h=blocked:windowed lane panicked: windowed of bravo threw']");
        EXPECT_EQ(python_reads(manifest_of(req, "charlie")),
                  "complete direct:2m_temperature=complete derived:sbcape=complete windowed:qpf_1h=complete");
        for (const auto& d : r->domains) {
            SCOPED_TRACE(d.domain.slug);
            EXPECT_FALSE(d.failure);
            ASSERT_TRUE(d.direct && d.derived && d.windowed);
            EXPECT_EQ(d.summary.output_count, d.domain.slug == "charlie" ? 3u : 2u);
        }
        EXPECT_EQ(r->domains[0].direct->blocked, std::vector<std::string>{"2m_temperature"});
        EXPECT_EQ(r->domains[1].windowed->blocked.size(), 1u);
        // One preparation: one load, the shared batches on the source domain.
        EXPECT_EQ(std::count(rec.calls.begin(), rec.calls.end(), "load"), 1);
        EXPECT_TRUE(rec.saw("run_direct:charlie:conus_source"));
        EXPECT_TRUE(rec.saw("run_derived:charlie:shared:shared"));
    }
}

// A shared batch that cannot be prepared blocks its lane's products in
// every domain with the preparation's text, once; the other lanes draw.
// Before, it failed the whole call (a wrong answer from the archive for the
// windowed hours ended the request with exit 2).
TEST(MultiDomain, ASharedPreparationThatFailsBlocksItsLaneInEveryDomain) {
    TempDir tmp;
    Record rec;
    Knobs knobs;
    knobs.failing_prepares = {"windowed"};
    auto req = request(tmp, ModelId::Hrrr, {"2m_temperature"}, {}, {W::Qpf1h}, {"alpha", "bravo"});
    auto r = run_model_non_ecape_hour_multi_domain(req, fakes(rec, knobs));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    for (const auto& d : r->domains) {
        SCOPED_TRACE(d.domain.slug);
        EXPECT_FALSE(d.failure);
        ASSERT_TRUE(d.windowed);
        EXPECT_EQ(d.windowed->blocked, (std::vector<std::pair<std::string, std::string>>{
                                           {"qpf_1h", "windowed lane failed: windowed prepare broke"}}));
        EXPECT_EQ(python_reads(manifest_of(req, d.domain.slug)),
                  "partial direct:2m_temperature=complete windowed:qpf_1h=blocked");
    }
    EXPECT_FALSE(rec.saw("run_windowed:alpha:conus_source"));
}

// A domain that cannot finish is reported with its failure while the other
// domains run and publish; the call still returns the hour's report.
// Before, the first such domain failed the whole call with no report.
TEST(MultiDomain, ADomainThatCannotRunIsReportedBesideTheOthers) {
    struct Case {
        const char* name;
        std::size_t jobs;
        bool file_in_the_way;  // bravo's directory cannot be made
        bool outcome_throws;  // reading bravo's direct report throws
        std::string failure;
    };
    const Case cases[] = {
        {"pool, no directory", 3, true, false, "failed to create directory "},
        {"in turn, no directory", 1, true, false, "failed to create directory "},
        {"pool, the run throws", 3, false, true, "direct lane panicked: outcome exploded"},
        {"in turn, the run throws", 1, false, true, "direct lane panicked: outcome exploded"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        Record rec;
        auto services = fakes(rec);
        auto req = request(tmp, ModelId::Hrrr, {"2m_temperature"}, {}, {W::Qpf1h}, {"alpha", "bravo", "charlie"});
        req.domain_jobs = c.jobs;
        if (c.file_in_the_way) {
            std::filesystem::create_directories(req.out_dir);
            std::ofstream(req.out_dir / "bravo") << "a file";
        }
        if (c.outcome_throws) {
            // What no lane catches: the manifest's reading of bravo's report.
            const auto fine = services.direct_outcome;
            services.direct_outcome = [fine](const FakeTypes::DirectReport& report) {
                if (report.domain == "bravo") throw std::runtime_error("outcome exploded");
                return fine(report);
            };
        }
        auto r = run_model_non_ecape_hour_multi_domain(req, services);
        ASSERT_TRUE(r.has_value()) << r.error().message();
        ASSERT_EQ(r->domains.size(), 3u);
        const auto& bravo = r->domains[1];
        EXPECT_EQ(bravo.domain.slug, "bravo");
        ASSERT_TRUE(bravo.failure);
        EXPECT_TRUE(bravo.failure->starts_with(c.failure)) << *bravo.failure;
        EXPECT_EQ(bravo.publication_manifest_path, manifest_of(req, "bravo"));
        if (c.outcome_throws) {
            // Its manifest says so, and that no image of bravo's was made.
            EXPECT_EQ(python_reads(manifest_of(req, "bravo"), "m['state'], m['detail'], m['artifacts'][0]['state']"),
                      "failed direct lane panicked: outcome exploded failed");
        } else {
            EXPECT_FALSE(bravo.direct || bravo.derived || bravo.windowed);
        }
        for (const std::size_t i : {0, 2}) {
            const auto& d = r->domains[i];
            EXPECT_FALSE(d.failure) << d.domain.slug;
            EXPECT_EQ(python_reads(manifest_of(req, d.domain.slug)),
                      "complete direct:2m_temperature=complete windowed:qpf_1h=complete");
        }
    }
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
        EXPECT_TRUE(pooled_rec.saw(fmt::format("direct_maps:{}", domains[i])));
        EXPECT_TRUE(pooled_rec.saw(fmt::format("derived_maps:{}", domains[i])));
        EXPECT_FALSE(in_turn_rec.saw(fmt::format("derived_maps:{}", domains[i])));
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

// With nothing asked (no domain_jobs, VORLANT_DOMAIN_JOBS unset) the domains
// run side by side, as many as the processors, their maps on the hour's
// workers; on one processor they run in turn. Before, one at a time
// whatever the processors, each lane drawing on its own.
TEST(MultiDomain, NothingAskedRunsTheDomainsSideBySideOnTheProcessors) {
    const vorlant_base::MapEnvironment unset{};
    for (const std::size_t processors : {1u, 3u}) {
        SCOPED_TRACE(processors);
        TempDir tmp;
        Record rec;
        auto req = request(tmp, ModelId::Hrrr, {"2m_temperature", "2m_dewpoint"}, {"sbcape"}, {},
                           {"alpha", "bravo", "charlie", "delta"});
        auto services = fakes(rec);
        services.env = &unset;
        services.processors = processors;
        const auto hour = run_model_non_ecape_hour_multi_domain(req, services);
        ASSERT_TRUE(hour.has_value()) << hour.error().message();
        for (const auto& d : hour->domains) EXPECT_EQ(d.summary.output_count, 3u) << d.domain.slug;
        if (processors == 1) {
            EXPECT_TRUE(rec.map_threads.empty());
        } else {
            EXPECT_GE(rec.map_threads.size(), 1u);
            EXPECT_LE(rec.map_threads.size(), processors);
            for (const char* domain : {"alpha", "bravo", "charlie", "delta"}) {
                EXPECT_TRUE(rec.saw(fmt::format("direct_maps:{}", domain))) << domain;
            }
        }
    }
}

// The loops inside the maps on the hour's workers share all the processors
// the hour has: a slot for each of its two workers and five for oneTBB's
// helpers. Before, each worker's loops had its share (here 6 / 2), so the
// last maps of an hour were drawn on a share while the other CPUs idled.
TEST(MultiDomain, TheMapsOnTheHoursWorkersShareItsProcessors) {
    TempDir tmp;
    Record rec;
    auto req = request(tmp, ModelId::Hrrr, {"2m_temperature", "2m_dewpoint"}, {}, {}, {"alpha", "bravo", "charlie"});
    req.domain_jobs = 2;
    auto services = fakes(rec);
    services.processors = 6;
    const auto hour = run_model_non_ecape_hour_multi_domain(req, services);
    ASSERT_TRUE(hour.has_value()) << hour.error().message();
    EXPECT_EQ(rec.map_concurrency, std::set<int>{7});
}

// A map that fails (or throws, on its map worker) in one domain is blocked
// alone: the other maps of that domain and every other domain are drawn and
// published. Before, it failed its domain's lane and then the whole call.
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
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(python_reads(manifest_of(req, "bravo")),
                  "partial direct:2m_temperature=complete direct:2m_dewpoint=blocked "
                  "direct:mslp_10m_winds=complete derived:sbcape=complete");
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

// Map workers the system refuses leave the maps to those that started, or,
// when none did, to each lane's own workers: the hour is drawn whole either
// way. Before, one refused map worker failed the call before any domain ran.
TEST(MultiDomain, MapWorkersThatCannotStartLeaveTheMapsToOthers) {
    struct Case {
        const char* name;
        int refuse_from;
        std::size_t map_threads;  // the hour's map workers that drew
    };
    for (const Case c : {Case{"the second refused", 1, 1}, Case{"none starts", 0, 0}}) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        Record rec;
        auto services = fakes(rec);
        std::atomic<int> launched{0};
        services.launch_map_worker = [&](std::function<void()> body) {
            if (launched++ >= c.refuse_from) {
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            }
            return std::jthread(std::move(body));
        };
        auto req = request(tmp, ModelId::Hrrr, {"2m_temperature"}, {}, {}, {"alpha", "bravo", "charlie"});
        req.domain_jobs = 3;
        auto r = run_model_non_ecape_hour_multi_domain(req, services);
        ASSERT_TRUE(r.has_value()) << r.error().message();
        for (const char* domain : {"alpha", "bravo", "charlie"}) {
            EXPECT_EQ(python_reads(manifest_of(req, domain)), "complete direct:2m_temperature=complete") << domain;
        }
        EXPECT_EQ(rec.map_threads.size(), c.map_threads);
    }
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
        // The lane then fails its domain, which is reported beside the
        // others: its manifest says no image was made.
        {"only a failure of the route plan fails the lane", routes_fail, "routes unplannable",
         "failed derived:sbcape=failed derived:dcape=failed | routes unplannable"},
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
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(r->domains[0].failure, c.error);
        EXPECT_EQ(python_reads(manifest_of(req, "conus"),
                               "m['state'], ' '.join(a['artifact_key']+'='+a['state'] for a in m['artifacts']), '|', "
                               "m['artifacts'][0]['detail']"),
                  c.python);
    }
}

}  // namespace
