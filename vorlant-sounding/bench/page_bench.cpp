// One sounding page on one thread, phase by phase: analysis (profile and
// page parameters), ECAPE (six parcels of one loaded sounding), first pass
// (the page's pixels), overlay, encode, write; the whole page; and
// from_column alone. The supercell column of the review images.

#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "pellorin/render/compositor.hpp"
#include "vorlant_io/cache/fetch_cache.hpp"
#include "vorlant_sounding/bridge.hpp"
#include "vorlant_sounding/bridge_json.hpp"
#include "vorlant_sounding/native_table.hpp"

namespace {

namespace bridge = vorlant_sounding::bridge;
namespace comp = pellorin::render::compositor;

// Times the making of a sounding page as a whole and in its separate phases, all from one shared
// column. This function reads and parses that column on its first call, keeps it in a
// function-local static and hands out a reference, so later calls pay only for the lookup. Phase
// benchmarks build their inputs before the timed loop, so that only their own step is measured,
// while Analysis, FromColumn and WholePage start from the raw column in each iteration. A throw
// while loading leaves the static unset, and the next call would load again.
const bridge::SoundingColumn& column() {
    static const bridge::SoundingColumn c = [] {
        const char* path = std::getenv("SOUNDING_BENCH_COLUMN");
        std::ifstream in(path ? path : "supercell_column.json");
        std::stringstream text;
        // A file that did not open adds nothing here, so the failure shows up as a parse error of
        // empty text below.
        text << in.rdbuf();
        auto col = bridge::read_sounding_column(text.str());
        if (!col) throw std::runtime_error("cannot read the column: " + col.error().to_string());
        // One page first: the basemap layers and the fonts are loaded once per process.
        (void)bridge::NativeSounding::from_column(*col).value().render_full_png();
        return *col;
    }();
    return c;
}

void Analysis(benchmark::State& state) {
    for (auto _ : state) {
        auto p = column().to_pellorin_profile().value();
        benchmark::DoNotOptimize(comp::compute_all_params(p));
    }
}
void Ecape(benchmark::State& state) {
    const auto p = column().to_pellorin_profile().value();
    const auto in = bridge::ecape_inputs(p);
    const auto params = comp::compute_all_params(p);
    for (auto _ : state) benchmark::DoNotOptimize(bridge::ecape_summaries(in, params));
}
void FirstPass(benchmark::State& state) {
    const auto s = bridge::NativeSounding::from_column(column()).value();
    for (auto _ : state) benchmark::DoNotOptimize(comp::render_full_sounding_rgba(s.profile, s.params));
}
void Overlay(benchmark::State& state) {
    const auto s = bridge::NativeSounding::from_column(column()).value();
    vorlant_render::RgbaImage page(2400, 1800);
    // The 2400 × 1800 RGBA page takes 2400 · 1800 · 4 = 17,280,000 bytes; draw_overlay leaves a
    // smaller page untouched, which would time nothing.
    page.bytes() = comp::render_full_sounding_rgba(s.profile, s.params);
    for (auto _ : state) {
        // Each iteration draws over the page the previous one left, so no first pass or pixel copy
        // enters the time.
        vorlant_sounding::native_table::draw_overlay(page, s.profile, s.params, s.sb_ecape, s.ml_ecape, s.mu_ecape,
                                                     s.metadata);
        // draw_overlay returns nothing to hold on to, so this makes the compiler treat its pixel
        // writes as observed.
        benchmark::ClobberMemory();
    }
}
void Encode(benchmark::State& state) {
    const auto s = bridge::NativeSounding::from_column(column()).value();
    vorlant_render::RgbaImage page(2400, 1800);
    page.bytes() = comp::render_full_sounding_rgba(s.profile, s.params);
    // These pixels are the first pass without the overlay, so the input differs from the finished
    // page.
    for (auto _ : state) benchmark::DoNotOptimize(vorlant_sounding::native_table::encode_png(page));
}
void Write(benchmark::State& state) {
    const auto png = bridge::NativeSounding::from_column(column()).value().render_full_png();
    const auto path = std::filesystem::temp_directory_path() / "vorlant_sounding_bench.png";
    for (auto _ : state) benchmark::DoNotOptimize(vorlant_io::cache::atomic_write_bytes(path, png));
    std::filesystem::remove(path);
}
void WholePage(benchmark::State& state) {
    const auto path = std::filesystem::temp_directory_path() / "vorlant_sounding_bench_page.png";
    for (auto _ : state) {
        const auto s = bridge::NativeSounding::from_column(column()).value();
        const auto png = s.render_full_png();
        benchmark::DoNotOptimize(vorlant_io::cache::atomic_write_bytes(path, png));
    }
    // kIsRate divides the count by the elapsed time: 50 iterations in 10 s give 5 pages per
    // second.
    state.counters["pages_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    std::filesystem::remove(path);
}
void FromColumn(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(bridge::NativeSounding::from_column(column()));
    state.counters["columns_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// The whole page first: after thousands of 17 MB pages and file writes of the
// phases, the same page measured several times slower in one run.
BENCHMARK(WholePage)->Unit(benchmark::kMillisecond)->UseRealTime();
// Wall time also counts waiting, and the rate counter is divided by it too.
BENCHMARK(FromColumn)->Unit(benchmark::kMillisecond)->UseRealTime();
// From here on the default CPU time decides how many iterations run.
BENCHMARK(Analysis)->Unit(benchmark::kMillisecond);
BENCHMARK(Ecape)->Unit(benchmark::kMillisecond);
BENCHMARK(FirstPass)->Unit(benchmark::kMillisecond);
BENCHMARK(Overlay)->Unit(benchmark::kMillisecond);
BENCHMARK(Encode)->Unit(benchmark::kMillisecond);
BENCHMARK(Write)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
