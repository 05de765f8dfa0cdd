// The windowed reductions over 48 hours of an HRRR-sized grid (1799 x 1059
// points, 1 % NaN), one thread: the sum (vorlant-calc), the NaN-ignoring
// maximum (vorlant-calc) and minimum (this component). scripts/bench-windowed
// runs numpy's np.sum(a, axis=0), np.fmax.reduce and np.fmin.reduce over the
// same stacked shape in the same run.
//
//   windowed_bench [benchmark flags]        the reductions
//   windowed_bench products WORKERS         all 49 products at F048 on
//       HRRR-sized hours (every kind), with WORKERS compute workers; prints
//       the wall time and the peak resident memory

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include <sys/resource.h>

#include "vorlant_calc/windowed.hpp"
#include "vorlant_products/windowed/computation.hpp"

namespace {

using namespace vorlant_products::windowed;
using namespace vorlant_products::windowed_decoder;

// One field is 1799 x 1059 = 1,905,141 doubles, about 15 MB, so the 48 hours of one kind take
// about 730 MB.
constexpr std::size_t kNx = 1799, kNy = 1059, kHours = 48;

// The generator is seeded from the hour alone, so a given hour and range yield the same field on
// each call and the reductions can be compared between runs of one build.
std::vector<double> hour_field(std::size_t hour, double low, double high) {
    std::mt19937_64 rng(hour * 7919 + 1);
    std::uniform_real_distribution<double> value(low, high);
    std::uniform_real_distribution<double> unit(0, 1);
    std::vector<double> v(kNx * kNy);
    // The NaN test draws first and a value is drawn only when it fails, so about 19,000 points of
    // each field are NaN.
    for (double& x : v) x = unit(rng) < 0.01 ? std::nan("") : value(rng);
    return v;
}

const std::vector<std::vector<double>>& hours() {
    // Built on the first call and kept until the program ends, which lets the three reductions
    // read the same input and keeps the views from spans() valid.
    static const auto fields = [] {
        std::vector<std::vector<double>> out;
        for (std::size_t h = 0; h < kHours; ++h) out.push_back(hour_field(h, 0, 50));
        return out;
    }();
    return fields;
}

std::vector<std::span<const double>> spans() {
    std::vector<std::span<const double>> out;
    for (const auto& f : hours()) out.emplace_back(f);
    return out;
}

void reduction_sum(benchmark::State& state) {
    // Taken before the timing loop, so that generating the 48 fields on first use is not counted.
    const auto fields = spans();
    for (auto _ : state) benchmark::DoNotOptimize(vorlant_calc::windowed::sum_window_fields(kNx, kNy, fields));
}
void reduction_max(benchmark::State& state) {
    const auto fields = spans();
    for (auto _ : state) benchmark::DoNotOptimize(vorlant_calc::windowed::max_window_fields(kNx, kNy, fields));
}
void reduction_min(benchmark::State& state) {
    const auto fields = spans();
    for (auto _ : state) benchmark::DoNotOptimize(min_window_fields(kNx, kNy, fields));
}
BENCHMARK(reduction_sum)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(reduction_max)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(reduction_min)->Unit(benchmark::kMillisecond)->UseRealTime();

int all_products(std::size_t workers) {
    DecodedHours<HrrrApcpDecode> apcp;
    DecodedHours<HrrrUhDecode> uh;
    DecodedHours<HrrrWind10mMaxDecode> wind;
    DecodedHours<HrrrSurfaceSnapshotDecode> snapshot;
    // Keys are forecast hours from 1 to 48, not indexes from 0. The offsets 100 to 500 keep the
    // seeds apart (hour 1 uses 1, 101, 201, 301, 401 and 501), so no two fields share a random
    // stream.
    for (std::uint16_t h = 1; h <= kHours; ++h) {
        apcp.emplace(h, HrrrApcpDecode{{{1, hour_field(h, 0, 5)}}});
        uh.emplace(h, HrrrUhDecode{{{1, hour_field(h + 100, 0, 200)}}});
        wind.emplace(h, HrrrWind10mMaxDecode{{{1, hour_field(h + 200, 0, 30)}}});
        snapshot.emplace(h, HrrrSurfaceSnapshotDecode{hour_field(h + 300, 260, 310), hour_field(h + 400, 5, 100),
                                                      hour_field(h + 500, 250, 290)});
    }
    vorlant_core::LatLonGrid grid;
    grid.nx = kNx;
    grid.ny = kNy;
    grid.lat.assign(kNx * kNy, 40.0f);
    grid.lon.assign(kNx * kNy, -100.0f);
    // Read once the inputs exist: ru_maxrss is a high-water mark that never falls, so this is the
    // peak of building them and the later reading includes it.
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    vorlant_base::MapEnvironment env{{"VORLANT_RENDER_THREADS", std::to_string(workers)}};
    std::vector<HrrrWindowedProduct> products(all_windowed_products().begin(), all_windowed_products().end());
    // The clock starts after the inputs, grid and product list are ready, leaving only the
    // computation in the wall time.
    const auto start = std::chrono::steady_clock::now();
    const auto out = compute_prepared_windowed_products(products, 48, grid, {apcp, uh, wind, snapshot}, env, 64);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    // Only a failure of the whole call ends here; products that were blocked are counted in the
    // line printed below.
    if (!out) {
        std::fprintf(stderr, "%s\n", out.error().message().c_str());
        return 1;
    }
    // Linux gives ru_maxrss in KiB, so dividing by 1048576 yields GiB: 2097152 prints as 2.00.
    std::printf("49 products at F048, %zu worker(s): %.2f s wall, %zu computed, %zu blocked, peak RSS %.2f GB "
                "(inputs alone %.2f GB)\n",
                workers, seconds, out->products.size(), out->blockers.size(), after.ru_maxrss / 1048576.0,
                before.ru_maxrss / 1048576.0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Checked before the benchmark library sees the arguments; with any other argument count or
    // first word, the reductions run instead.
    if (argc == 3 && std::strcmp(argv[1], "products") == 0) return all_products(std::stoul(argv[2]));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
