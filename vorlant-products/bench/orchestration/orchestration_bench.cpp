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
// scripts/bench-orchestration builds and runs it; not a test.

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "../../tests/orchestration/fakes.hpp"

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

}  // namespace

int main() {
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
