// Projects the points of a latitude/longitude file (float32 latitudes, then
// float32 longitudes, as written by bench/projection_vs_pyproj.py) with the
// HRRR Lambert conformal projection, one point after the other on one thread,
// as the peer does.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "vorlant_render/projection.hpp"

using vorlant_render::projection::ProjectionSpec;

namespace {

struct Points {
    std::vector<float> lats;
    std::vector<float> lons;
};

const Points& points() {
    static const Points p = [] {
        Points out;
        const char* path = std::getenv("VORLANT_BENCH_LATLON");
        if (path == nullptr) return out;
        std::FILE* f = std::fopen(path, "rb");
        if (f == nullptr) return out;
        std::fseek(f, 0, SEEK_END);
        const long bytes = std::ftell(f);
        std::fseek(f, 0, SEEK_SET);
        const std::size_t n = static_cast<std::size_t>(bytes) / 8;
        out.lats.resize(n);
        out.lons.resize(n);
        const bool ok = std::fread(out.lats.data(), 4, n, f) == n && std::fread(out.lons.data(), 4, n, f) == n;
        std::fclose(f);
        if (!ok) out = {};
        return out;
    }();
    return p;
}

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
