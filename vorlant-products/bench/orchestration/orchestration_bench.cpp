// The orchestration's own cost and the domain pool's efficiency, with the
// recording fake services of the tests in place of fetching, decoding and
// rendering (each rendering lane keeps one core busy for a fixed time):
//
//   the fixed cost of one domain with empty lanes (directory, manifest
//   opened and published twice, provenance);
//   one hour over 1, 4 and 16 domains with VORLANT_DOMAIN_JOBS 1, 2, 4, 8,
//   lanes side by side and in turn, beside as many single-domain calls:
//   preparations per call and efficiency = domain_render_sum_ms /
//   (domain_fanout_wall_ms x jobs);
//   10 domains on 8 jobs.
//
// With the argument "real", the same figures on the library's own services:
// the GFS hour of the point-series fixture (VORLANT_POINT_FIXTURES) served
// by a loopback archive, three direct maps and qpf_total per domain, every
// call fetching and decoding from the server (no cache), beside as many
// single-domain calls; "prep/call" counts loads of the hour's shared plan
// and "GETs" the server's requests per call.
//
// scripts/bench-orchestration builds and runs both; not a test.

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "../../tests/orchestration/fakes.hpp"
#include "series_test_support.hpp"
#include "vorlant_io/cached_fetch.hpp"
#include "vorlant_products/orchestration/real_services.hpp"

using namespace orchestration_test;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<std::string> domain_names(std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(i == 0 ? "conus" : "city" + std::to_string(i));
    return out;
}

struct Run {
    double wall_ms = 0;
    NonEcapeFanoutTiming fanout;
    std::size_t loads = 0;
    std::size_t jobs = 1;
};

Run hour(std::size_t domains, std::size_t jobs, bool lanes_on, std::chrono::microseconds busy) {
    kelvane_test::TempDir tmp;
    Record rec;
    Knobs knobs;
    knobs.lane_busy = busy;
    vorlant_base::MapEnvironment env{{"VORLANT_DOMAIN_JOBS", std::to_string(jobs)},
                                     {"VORLANT_PREPARED_LANE_CONCURRENCY", lanes_on ? "on" : "off"}};
    auto services = fakes(rec, knobs);
    services.env = &env;
    auto req = request(tmp, ModelId::Hrrr, {"2m_temperature"}, {"sbcape"}, {W::Qpf1h}, domain_names(domains));
    const auto t0 = Clock::now();
    auto report = run_model_non_ecape_hour_multi_domain(req, services);
    Run r;
    r.wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!report) {
        std::fprintf(stderr, "hour failed: %s\n", report.error().message().c_str());
        std::exit(1);
    }
    r.fanout = report->fanout_timing;
    r.loads = static_cast<std::size_t>(std::count(rec.calls.begin(), rec.calls.end(), "load"));
    r.jobs = domain_job_count(domains, std::nullopt, env);
    return r;
}

// One GFS hour on the real services over `domains` domains.
struct RealRun {
    double wall_ms = 0;
    NonEcapeFanoutTiming fanout;
    NonEcapeSharedTiming shared;
    std::size_t loads = 0;
    std::size_t requests = 0;
    std::size_t jobs = 1;
};

std::vector<DomainSpec> world_domains(std::size_t n) {
    std::vector<DomainSpec> out;
    for (std::size_t i = 0; i < n; ++i) {
        const double west = -180.0 + static_cast<double>((i * 47) % 320);
        const double south = -60.0 + static_cast<double>((i * 29) % 90);
        out.push_back(DomainSpec{i == 0 ? std::string("conus") : "region" + std::to_string(i),
                                 i == 0 ? std::array<double, 4>{-127, -66, 23, 51.5}
                                        : std::array<double, 4>{west, west + 40.0, south, south + 30.0}});
    }
    return out;
}

RealRun real_hour(series_test::LoopbackArchive& archive, std::vector<DomainSpec> domains, std::size_t jobs,
                  bool lanes_on) {
    namespace ne = vorlant_products::orchestration;
    kelvane_test::TempDir tmp;
    const auto context = archive.context();
    auto services = ne::default_non_ecape_services(
        [context](const vorlant_io::FetchRequest& request, const std::filesystem::path& root, bool use_cache) {
            return vorlant_io::fetch_bytes_with_cache(request, root, use_cache, context);
        });
    auto loads = std::make_shared<std::size_t>(0);
    services.load_execution_plan = [loads, load = services.load_execution_plan](const auto& plan, const auto& options) {
        ++*loads;
        return load(plan, options);
    };
    vorlant_base::MapEnvironment env{{"VORLANT_DOMAIN_JOBS", std::to_string(jobs)},
                                     {"VORLANT_PREPARED_LANE_CONCURRENCY", lanes_on ? "on" : "off"}};
    services.env = &env;
    ne::NonEcapeMultiDomainRequest req;
    req.model = ModelId::Gfs;
    req.source = SourceId::Aws;
    req.date_yyyymmdd = "20110110";
    req.cycle_utc = 12;
    req.forecast_hour = 120;
    req.out_dir = tmp / "out";
    req.cache_root = tmp / "cache";
    req.use_cache = false;
    req.output_width = 1100;
    req.output_height = 850;
    req.products.direct_recipe_slugs = {"2m_temperature", "500mb_height_winds", "mslp_10m_winds"};
    req.products.derived_recipe_slugs = {"vpd_2m", "sbcape", "srh_0_3km"};
    req.products.windowed_products = {vorlant_products::windowed::HrrrWindowedProduct::QpfTotal};
    req.domains = std::move(domains);
    const std::size_t n = req.domains.size();
    archive.server().script("{}");
    const auto t0 = Clock::now();
    auto report = ne::run_model_non_ecape_hour_multi_domain(req, services);
    RealRun r;
    r.wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!report) {
        std::fprintf(stderr, "hour failed: %s\n", report.error().message().c_str());
        std::exit(1);
    }
    r.fanout = report->fanout_timing;
    r.shared = report->shared_timing;
    r.loads = *loads;
    r.requests = archive.server().requests().size();
    r.jobs = domain_job_count(n, std::nullopt, env);
    return r;
}

double efficiency(const NonEcapeFanoutTiming& f, std::size_t jobs) {
    return f.domain_fanout_wall_ms == 0 ? 0.0
                                        : static_cast<double>(f.domain_render_sum_ms) /
                                              (static_cast<double>(f.domain_fanout_wall_ms) * static_cast<double>(jobs));
}

int real_main() {
    if (series_test::fixtures().empty()) {
        std::fprintf(stderr, "VORLANT_POINT_FIXTURES is not set\n");
        return 1;
    }
    series_test::LoopbackArchive archive;
    archive.serve_gfs(120);
    (void)real_hour(archive, world_domains(1), 1, true);  // warm the process (catalogues, fonts)
    std::printf("GFS 2011-01-10 12z f120 from a loopback archive: 3 direct maps, 3 derived maps (vpd_2m, sbcape, srh_0_3km) and qpf_total per domain, 1100x850\n");
    std::printf("%8s %5s %6s %10s %10s %10s %8s %12s %10s %14s %10s\n", "domains", "jobs", "lanes", "wall_ms",
                "fanout_ms", "render_sum", "eff", "prep/call", "prep_ms", "peer_wall_ms", "GETs/peer");
    for (std::size_t n : {1u, 4u, 16u}) {
        for (bool lanes : {true, false}) {
            // The peer: as many single-domain calls, each preparing the hour.
            double peer_ms = 0;
            std::size_t peer_loads = 0, peer_requests = 0;
            const auto domains = world_domains(n);
            for (std::size_t i = 0; i < n; ++i) {
                const RealRun one = real_hour(archive, {domains[i]}, 1, lanes);
                peer_ms += one.wall_ms;
                peer_loads += one.loads;
                peer_requests += one.requests;
            }
            for (std::size_t jobs : {1u, 2u, 4u, 8u}) {
                if (jobs > n && jobs != 1) continue;
                const RealRun r = real_hour(archive, domains, jobs, lanes);
                std::printf("%8zu %5zu %6s %10.1f %10llu %10llu %8.2f %5zu vs %-4zu %10llu %14.1f %4zu/%-5zu\n", n,
                            r.jobs, lanes ? "on" : "off", r.wall_ms,
                            (unsigned long long)r.fanout.domain_fanout_wall_ms,
                            (unsigned long long)r.fanout.domain_render_sum_ms, efficiency(r.fanout, r.jobs), r.loads,
                            peer_loads, (unsigned long long)r.shared.total_prepare_ms, peer_ms, r.requests,
                            peer_requests);
            }
        }
    }
    for (bool lanes : {false, true}) {
        const RealRun r = real_hour(archive, world_domains(10), 8, lanes);
        std::printf("\n10 domains on %zu jobs, lanes %s: wall %.1f ms, preparation %llu ms, fan-out %llu ms, render sum "
                    "%llu ms, efficiency %.2f",
                    r.jobs, lanes ? "on" : "off", r.wall_ms, (unsigned long long)r.shared.total_prepare_ms,
                    (unsigned long long)r.fanout.domain_fanout_wall_ms,
                    (unsigned long long)r.fanout.domain_render_sum_ms, efficiency(r.fanout, r.jobs));
    }
    std::printf("\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "real") return real_main();
    {
        // Fixed cost: 32 domains in turn with lanes that do nothing.
        constexpr std::size_t n = 32;
        const Run r = hour(n, 1, false, std::chrono::microseconds(0));
        std::printf("domain fixed cost with empty lanes: %.2f ms per domain (%zu domains in %.1f ms)\n",
                    r.wall_ms / n, n, r.wall_ms);
    }
    const auto busy = std::chrono::milliseconds(20);
    std::printf("\nlane work 20 ms of CPU per lane, 3 lanes per domain\n");
    std::printf("%8s %5s %6s %10s %10s %10s %8s %12s %12s\n", "domains", "jobs", "lanes", "wall_ms", "fanout_ms",
                "render_sum", "eff", "prep/call", "peer_wall_ms");
    for (std::size_t n : {1u, 4u, 16u}) {
        for (std::size_t jobs : {1u, 2u, 4u, 8u}) {
            if (jobs > n) continue;  // never more workers than domains: the same run again
            for (bool lanes : {true, false}) {
                const Run r = hour(n, jobs, lanes, busy);
                // The peer: as many single-domain calls, each preparing the hour.
                double peer_ms = 0;
                std::size_t peer_loads = 0;
                for (std::size_t i = 0; i < n; ++i) {
                    const Run one = hour(1, 1, lanes, busy);
                    peer_ms += one.wall_ms;
                    peer_loads += one.loads;
                }
                const double eff = r.fanout.domain_fanout_wall_ms == 0
                                       ? 0.0
                                       : static_cast<double>(r.fanout.domain_render_sum_ms) /
                                             (static_cast<double>(r.fanout.domain_fanout_wall_ms) * r.jobs);
                std::printf("%8zu %5zu %6s %10.1f %10llu %10llu %8.2f %5zu vs %-4zu %12.1f\n", n, r.jobs,
                            lanes ? "on" : "off", r.wall_ms, (unsigned long long)r.fanout.domain_fanout_wall_ms,
                            (unsigned long long)r.fanout.domain_render_sum_ms, eff, r.loads, peer_loads, peer_ms);
            }
        }
    }
    for (bool lanes : {false, true}) {
        const Run r = hour(10, 8, lanes, busy);
        const double eff = static_cast<double>(r.fanout.domain_render_sum_ms) /
                           (static_cast<double>(r.fanout.domain_fanout_wall_ms) * r.jobs);
        std::printf("\n10 domains on %zu jobs, lanes %s: fan-out %llu ms, render sum %llu ms, efficiency %.2f\n", r.jobs,
                    lanes ? "on" : "off", (unsigned long long)r.fanout.domain_fanout_wall_ms,
                    (unsigned long long)r.fanout.domain_render_sum_ms, eff);
    }
    return 0;
}
