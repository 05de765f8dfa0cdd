// Projects the points of a latitude/longitude file (float32 latitudes, then
// float32 longitudes, as written by bench/projection_vs_pyproj.py) with the
// HRRR Lambert conformal projection, one point after the other on one thread,
// as the peer does.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "vorlant_render/projection.hpp"
#include "bench_latlon.hpp"

using vorlant_render::projection::ProjectionSpec;

namespace {

using Points = vorlant_render::bench::LatLonPoints;

const Points& points() { return vorlant_render::bench::bench_latlon_points(); }

void BM_ProjectHrrrLambert(benchmark::State& state) {
    const Points& p = points();
    if (p.lats.empty()) {
        state.SkipWithError("set VORLANT_BENCH_LATLON to a file written by projection_vs_pyproj.py");
        return;
    }
    const auto projector =
        ProjectionSpec(ProjectionSpec::LambertConformal{38.5, 38.5, -97.5}).build_projector(38.5, {}, {}, {});
    std::vector<double> x(p.lats.size());
    std::vector<double> y(p.lats.size());
    for (auto _ : state) {
        for (std::size_t i = 0; i < p.lats.size(); ++i) {
            const auto xy = projector->project(p.lats[i], p.lons[i]);
            x[i] = xy.first;
            y[i] = xy.second;
        }
        benchmark::DoNotOptimize(x.data());
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * p.lats.size()));
}
BENCHMARK(BM_ProjectHrrrLambert)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
