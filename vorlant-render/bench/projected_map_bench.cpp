// Builds the CONUS projected map of a latitude/longitude file (float32
// latitudes, then float32 longitudes, as written by
// bench/projected_map_vs_pyproj.py): the HRRR Lambert projection, the white
// CONUS basemap (1:10m lines, states, counties, fills), on one thread and on
// the shared pool. The basemap caches are filled before timing, as they are
// after a process's first map.
//
//   projected_map_bench [--dump-densified OUT.f64] [benchmark flags]
//
// --dump-densified writes every densified basemap point the build projects
// (lines at 0.65°, fills at 1°) as float64 longitude/latitude pairs and exits:
// the peer projects the same points.

#include <benchmark/benchmark.h>
#include <tbb/global_control.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "vorlant_render/projected_map.hpp"
#include "bench_latlon.hpp"

namespace pm = vorlant_render::projected_map;

namespace {

using Points = vorlant_render::bench::LatLonPoints;

const Points& points() { return vorlant_render::bench::bench_latlon_points(); }

pm::ProjectedMapOptions conus_options() {
    pm::ProjectedMapOptions o;
    o.projection = pm::ProjectionSpec(pm::ProjectionSpec::LambertConformal{38.5, 38.5, -97.5});
    o.detail = pm::BasemapDetail::Conus;
    o.style = pm::BasemapStyle::White;
    o.target_aspect = 1100.0 / 850.0;
    o.pad_fraction = 0.02;
    return o;
}

void BM_ConusProjectedMap(benchmark::State& state) {
    const Points& p = points();
    if (p.lats.empty()) {
        state.SkipWithError("set VORLANT_BENCH_LATLON to a file written by projected_map_vs_pyproj.py");
        return;
    }
    const int threads = static_cast<int>(state.range(0));
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism,
                              threads > 0 ? threads : std::thread::hardware_concurrency());
    const auto options = conus_options();
    (void)pm::build_projected_map_with_options(p.lats, p.lons, options);  // fills the basemap caches
    std::size_t lines = 0;
    for (auto _ : state) {
        auto map = pm::build_projected_map_with_options(p.lats, p.lons, options);
        lines = map->lines.size();
        benchmark::DoNotOptimize(map->x.data());
    }
    state.counters["lines"] = static_cast<double>(lines);
}
BENCHMARK(BM_ConusProjectedMap)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

int dump_densified(const char* path) {
    std::vector<double> out;
    const auto& basemap = vorlant_render::features::process_basemap();
    for (const auto& layer : basemap.conus_features(true)) {
        for (const auto& line : layer.lines) {
            for (const auto& [lon, lat] : pm::densified(line, 0.65)) {
                out.push_back(lon);
                out.push_back(lat);
            }
        }
    }
    for (const auto& layer : basemap.conus_polygons(true)) {
        for (const auto& polygon : layer.polygons) {
            for (const auto& ring : polygon) {
                for (const auto& [lon, lat] : pm::densified(ring, 1.0)) {
                    out.push_back(lon);
                    out.push_back(lat);
                }
            }
        }
    }
    std::FILE* f = std::fopen(path, "wb");
    if (f == nullptr) return 1;
    const bool ok = std::fwrite(out.data(), sizeof(double), out.size(), f) == out.size();
    return std::fclose(f) == 0 && ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--dump-densified") == 0) return dump_densified(argv[2]);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
