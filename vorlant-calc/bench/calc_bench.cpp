// Grid throughput of parcel CAPE/CIN, the wind kernels and the composite
// indices on an HRRR-size grid (1799 x 1059 points, 50 levels), at 1, 2 and
// all threads of the shared pool. There is no packaged peer library to run
// beside it; the figures are columns (or points) per second and the peak
// resident memory of the process.
//
// The inputs are one family of soundings varied point by point: 16 variants
// of the Weisman-Klemp sounding (surface θ 296..303.5 K, moisture scaled
// 0.86..1) with a smooth perturbation over the grid, on 50 levels from 1000
// to about 60 hPa. Each 3-D field is 762 MB; at most four are held at a time
// (the unused wind arrays of the volume record borrow the others, since
// CAPE/CIN only checks their lengths), and the CAPE runs with one pressure
// per level hold three.
//
//   build/vorlant-calc/vorlant_calc_bench [--benchmark_repetitions=3]

#include <benchmark/benchmark.h>
#include <tbb/global_control.h>
#include <tbb/info.h>

#include <cmath>
#include <ctime>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kelvane_math/composite.hpp"
#include "support/soundings.hpp"
#include "vorlant_calc/severe.hpp"

namespace {

constexpr std::size_t kNx = 1799, kNy = 1059, kNz = 50, kPlane = kNx * kNy;

// CPU seconds of the whole process, all threads.
double process_cpu_s() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

double peak_rss_mb() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmHWM:") {
            double kb;
            status >> kb;
            return kb / 1024.0;
        }
        status.ignore(1 << 16, '\n');
    }
    return 0.0;
}

// Level pressures (Pa), from 1000 hPa up, spaced like a model's levels:
// close together near the ground.
std::vector<double> level_pressures() {
    std::vector<double> p;
    for (std::size_t k = 0; k < kNz; ++k) {
        const double s = static_cast<double>(k) / (kNz - 1);
        p.push_back(100000.0 * std::exp(-2.8 * std::pow(s, 1.25)));
    }
    return p;
}

// A smooth perturbation over the grid in -1..1.
double wave(std::size_t n) {
    const double i = static_cast<double>(n % kNx), j = static_cast<double>(n / kNx);
    return std::sin(0.013 * i + 0.4) * std::cos(0.021 * j);
}

struct Volume {
    std::vector<double> levels_pa = level_pressures();
    std::vector<double> pressure_pa;  // per point, only for the native-level run
    std::vector<double> a, b, c;      // temperature, mixing ratio, height; or u, v, height
    std::vector<double> psfc, t2, q2, u10, v10;
    bool winds = false;

    Volume() {
        // The 16 variants on the level pressures.
        std::vector<std::vector<double>> vt(16), vq(16), vz(16);
        for (std::size_t m = 0; m < 16; ++m) {
            const auto s = test_soundings::weisman_klemp(21000.0, 50.0, 296.0 + 0.5 * static_cast<double>(m));
            for (double p : levels_pa) {
                std::size_t i = 1;
                while (i + 1 < s.size() && s.p_pa[i] > p) ++i;
                const double f = std::log(p / s.p_pa[i - 1]) / std::log(s.p_pa[i] / s.p_pa[i - 1]);
                auto at = [&](const std::vector<double>& x) { return x[i - 1] + f * (x[i] - x[i - 1]); };
                vt[m].push_back(at(s.t_k) - 273.15);
                vq[m].push_back(at(s.q_kgkg) * (0.86 + 0.01 * static_cast<double>(15 - m)));
                vz[m].push_back(at(s.z_m));
            }
        }
        a.resize(kPlane * kNz);
        b.resize(kPlane * kNz);
        c.resize(kPlane * kNz);
        for (std::size_t n = 0; n < kPlane; ++n) {
            const std::size_t m = (n * 7 + n / kNx * 3) % 16;
            const double w = wave(n);
            psfc.push_back(100500.0);
            t2.push_back(vt[m][0] + 273.15 + 0.3 + w);
            q2.push_back(vq[m][0]);
            u10.push_back(2.0);
            v10.push_back(1.0);
            for (std::size_t k = 0; k < kNz; ++k) {
                const std::size_t at = k * kPlane + n;
                a[at] = vt[m][k] + w * std::exp(-vz[m][k] / 1500.0);
                b[at] = vq[m][k];
                c[at] = vz[m][k];
            }
        }
    }

    void use_winds() {
        if (winds) return;
        for (std::size_t k = 0; k < kNz; ++k)
            for (std::size_t n = 0; n < kPlane; ++n) {
                const std::size_t at = k * kPlane + n;
                const double z = c[at], turn = (1.0 + 0.3 * wave(n)) * z / 4000.0;
                a[at] = 5.0 + 2e-3 * z * std::cos(turn);
                b[at] = 2e-3 * z * std::sin(turn);
            }
        winds = true;
    }
};

Volume& volume() {
    static std::unique_ptr<Volume> v;
    if (!v) v = std::make_unique<Volume>();
    return *v;
}

std::size_t threads_of(const benchmark::State& state) {
    return state.range(0) == 0 ? static_cast<std::size_t>(tbb::info::default_concurrency())
                               : static_cast<std::size_t>(state.range(0));
}

// Columns per second of wall time (at this many threads), per thread, and
// per second of CPU time summed over the threads: the last is what a thread
// achieves when it has a core to itself, whatever else runs on the machine.
void report(benchmark::State& state, std::size_t items, std::size_t threads, double cpu_s) {
    state.counters["threads"] = static_cast<double>(threads);
    state.counters["per_cpu_s"] = static_cast<double>(items) / cpu_s;
    state.counters["columns_per_s"] = benchmark::Counter(static_cast<double>(items), benchmark::Counter::kIsRate);
    state.counters["per_thread_per_s"] =
        benchmark::Counter(static_cast<double>(items) / static_cast<double>(threads), benchmark::Counter::kIsRate);
    state.counters["peak_rss_MB"] = peak_rss_mb();
}

void BM_CapeCin(benchmark::State& state, const char* kind, bool per_point_pressure) {
    Volume& v = volume();
    if (v.winds) {
        state.SkipWithError("volume holds winds");
        return;
    }
    if (per_point_pressure && v.pressure_pa.empty()) {
        v.pressure_pa.resize(kPlane * kNz);
        for (std::size_t k = 0; k < kNz; ++k)
            for (std::size_t n = 0; n < kPlane; ++n) v.pressure_pa[k * kPlane + n] = v.levels_pa[k];
    }
    const std::size_t threads = threads_of(state);
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    const vorlant_calc::Values pressure = per_point_pressure ? vorlant_calc::Values(v.pressure_pa) : v.levels_pa;
    // u and v are only length-checked by CAPE/CIN: they borrow other arrays.
    const vorlant_calc::VolumeInputs in{pressure, v.a, v.b, v.c, v.c, v.c, kNz};
    const vorlant_calc::SurfaceInputs sfc{v.psfc, v.t2, v.q2, v.u10, v.v10};
    double positive = 0;
    const double cpu0 = process_cpu_s();
    for (auto _ : state) {
        auto out = vorlant_calc::severe::compute_cape_cin(kNx, kNy, in, sfc, kind).value();
        positive = 0;
        for (double x : out.cape_jkg) positive += x > 0.0;
        benchmark::DoNotOptimize(out);
    }
    report(state, state.iterations() * kPlane, threads, process_cpu_s() - cpu0);
    state.counters["cape_positive_fraction"] = positive / kPlane;
}

void BM_Helicity(benchmark::State& state) {
    Volume& v = volume();
    v.use_winds();
    const std::size_t threads = threads_of(state);
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    std::vector<double> lat(kPlane, 38.0);
    const double cpu0 = process_cpu_s();
    for (auto _ : state) {
        auto srh = kelvane_math::composite::compute_srh_hemispheric(v.a, v.b, v.c, lat, 3000.0, kNx, kNy, kNz);
        benchmark::DoNotOptimize(srh);
    }
    report(state, state.iterations() * kPlane, threads, process_cpu_s() - cpu0);
}

void BM_Shear(benchmark::State& state) {
    Volume& v = volume();
    v.use_winds();
    const std::size_t threads = threads_of(state);
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    const double cpu0 = process_cpu_s();
    for (auto _ : state) {
        auto shear = kelvane_math::composite::compute_shear(v.a, v.b, v.c, kNx, kNy, 0.0, 6000.0, kNz);
        benchmark::DoNotOptimize(shear);
    }
    report(state, state.iterations() * kPlane, threads, process_cpu_s() - cpu0);
}

// The composite indices run on the calling thread: points per second.
void BM_Composites(benchmark::State& state) {
    std::vector<double> cape(kPlane), cin(kPlane), lcl(kPlane), srh(kPlane), shear(kPlane);
    for (std::size_t n = 0; n < kPlane; ++n) {
        const double w = wave(n);
        cape[n] = 1500 + 1000 * w;
        cin[n] = -60 + 50 * w;
        lcl[n] = 1200 + 500 * w;
        srh[n] = 150 + 100 * w;
        shear[n] = 20 + 10 * w;
    }
    for (auto _ : state) {
        auto stp = vorlant_calc::severe::compute_stp_fixed({cape, lcl, srh, shear, kNx, kNy}).value();
        auto stpe = vorlant_calc::severe::compute_stp_effective({cape, cin, lcl, srh, shear, kNx, kNy}).value();
        auto scp = vorlant_calc::severe::compute_scp_effective({cape, srh, shear, kNx, kNy}).value();
        auto both = vorlant_calc::severe::compute_scp_ehi({cape, srh, shear, cape, srh, kNx, kNy}).value();
        benchmark::DoNotOptimize(stp);
        benchmark::DoNotOptimize(stpe);
        benchmark::DoNotOptimize(scp);
        benchmark::DoNotOptimize(both);
    }
    state.counters["grids_of_4_indices_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                                    benchmark::Counter::kIsRate);
    state.counters["points_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * kPlane), benchmark::Counter::kIsRate);
    state.counters["peak_rss_MB"] = peak_rss_mb();
}

void thread_args(benchmark::internal::Benchmark* b) {
    b->Arg(1)->Arg(2)->Arg(0)->ArgName("threads(0=all)")->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
}

}  // namespace

// Registration order is run order: the thermodynamic runs first, then the
// same buffers turn into winds.
BENCHMARK_CAPTURE(BM_CapeCin, surface_based, "sb", false)->Apply(thread_args);
BENCHMARK_CAPTURE(BM_CapeCin, mixed_layer, "ml", false)->Apply(thread_args);
BENCHMARK_CAPTURE(BM_CapeCin, most_unstable, "mu", false)->Apply(thread_args);
BENCHMARK_CAPTURE(BM_CapeCin, surface_based_pressure_per_point, "sb", true)
    ->Arg(0)
    ->ArgName("threads(0=all)")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_Helicity)->Apply(thread_args);
BENCHMARK(BM_Shear)->Apply(thread_args);
BENCHMARK(BM_Composites)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
