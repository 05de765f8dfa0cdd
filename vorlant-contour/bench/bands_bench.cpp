// Filled bands of one field at many levels, one thread. The field is a grid
// file written by vorlant_render_real_data_tool (nx, ny, then x, y, z as f64
// arrays), named by VORLANT_BENCH_GRID; the levels are VORLANT_BENCH_LEVELS
// (whitespace-separated). bands_vs_contourpy.py sets both and times
// contourpy on the same grid and levels in the same run.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "vorlant_contour/engine.hpp"

namespace {

namespace vc = vorlant_contour;

// The parsed grid and levels, held together so that both benchmarks measure the same input.
struct Input {
    vc::field::ScalarField2D field;
    std::vector<double> levels;
};

// The function-local static runs its loader on the first call and keeps the result until exit.
// Google Benchmark may call a benchmark function several times while it settles on an iteration
// count, so the file is not read again, and both callers fetch the input before their timed loop.
const Input& input() {
    static const std::optional<Input> in = []() -> std::optional<Input> {
        const char* path = std::getenv("VORLANT_BENCH_GRID");
        const char* levels = std::getenv("VORLANT_BENCH_LEVELS");
        if (!path || !levels) return std::nullopt;
        std::ifstream f(path, std::ios::binary);
        std::uint64_t dims[2];
        f.read(reinterpret_cast<char*>(dims), sizeof dims);
        const std::size_t n = dims[0] * dims[1];
        std::vector<double> x(n), y(n), z(n);
        // The file holds all x, then all y, then all z. A short read sets the stream's fail state,
        // which makes later reads do nothing, so the one check after the loop covers the three
        // arrays.
        for (auto* v : {&x, &y, &z}) f.read(reinterpret_cast<char*>(v->data()), std::streamsize(n * sizeof(double)));
        if (!f) return std::nullopt;
        std::vector<vc::geometry::Point2> pts(n);
        for (std::size_t k = 0; k < n; ++k) pts[k] = {x[k], y[k]};
        auto g = vc::grid::ProjectedGrid::make(dims[0], dims[1], std::move(pts));
        if (!g) return std::nullopt;
        auto field = vc::field::ScalarField2D::make(std::move(*g), std::move(z));
        if (!field) return std::nullopt;
        std::vector<double> lv;
        std::istringstream s(levels);
        // Parsing stops at the first token that is not a number: "1 2 x 3" gives the levels 1 and
        // 2.
        for (double v; s >> v;) lv.push_back(v);
        return Input{std::move(*field), std::move(lv)};
    }();
    if (!in) {
        std::fprintf(stderr, "set VORLANT_BENCH_GRID and VORLANT_BENCH_LEVELS (see bands_vs_contourpy.py)\n");
        std::exit(2);
    }
    return *in;
}

void BM_FilledBands(benchmark::State& state) {
    const Input& in = input();
    auto bins = vc::levels::LevelBins::with_extend(in.levels, vc::levels::ExtendMode::Neither);
    if (!bins) {
        // Reached with fewer than two levels or with levels that do not rise. BM_Isolines has no
        // such check, since isolines accept levels in whatever order they come.
        state.SkipWithError(bins.error().message().c_str());
        return;
    }
    std::size_t polygons = 0;
    for (auto _ : state) {
        // The timed work includes copying each ring out of the flat lists into its own polygon,
        // and freeing the result at the end of the pass.
        auto topo = vc::engine::ContourEngine{}.extract_filled_bands(in.field, *bins);
        polygons = topo.polygons.size();
        benchmark::DoNotOptimize(topo);
    }
    state.counters["polygons"] = double(polygons);
    state.counters["points"] = double(in.field.values().size());
}
BENCHMARK(BM_FilledBands)->Unit(benchmark::kMillisecond);

void BM_Isolines(benchmark::State& state) {
    const Input& in = input();
    std::size_t segments = 0;
    for (auto _ : state) {
        auto layers = vc::engine::ContourEngine{}.extract_isolines(in.field, in.levels);
        // Reset on each pass, so the counter reports the segments of one extraction and not a sum
        // over iterations.
        segments = 0;
        for (const auto& l : layers) segments += l.segments.size();
        benchmark::DoNotOptimize(layers);
    }
    state.counters["segments"] = double(segments);
}
BENCHMARK(BM_Isolines)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
