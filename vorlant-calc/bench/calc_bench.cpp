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
#include <memory>
#include <vector>

#include "bench_support.hpp"
#include "kelvane_math/composite.hpp"
#include "support/soundings.hpp"
#include "vorlant_calc/severe.hpp"

namespace {

using namespace bench;

constexpr std::size_t kNx = 1799, kNy = 1059, kNz = 50, kPlane = kNx * kNy;

std::vector<double> level_pressures() { return bench::level_pressures(kNz); }
double wave(std::size_t n) { return bench::wave(n, kNx); }

struct Volume {
    std::vector<double> levels_pa = level_pressures();
    std::vector<double> pressure_pa;  // per point, only for the native-level run
    std::vector<double> a, b, c;      // temperature, mixing ratio, height; or u, v, height
    Surface surface;
    bool winds = false;

    Volume() {
        const Variants variants(levels_pa, 1.0);
        const auto &vt = variants.t_c, &vq = variants.q, &vz = variants.z;
        a.resize(kPlane * kNz);
        b.resize(kPlane * kNz);
        c.resize(kPlane * kNz);
        for (std::size_t n = 0; n < kPlane; ++n) {
            const std::size_t m = Variants::of(n, kNx);
            const double w = wave(n);
            surface.add(variants, m, w);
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

    // The ground columns of the winds (use_winds first): one pressure per
    // level, the surface below the lowest.
    kelvane_math::composite::GridColumns wind_columns() const {
        return {{levels_pa, false, true}, c, {}, {}, a, b, surface.psfc, {}, {}, surface.u10, surface.v10, kPlane, kNz};
    }
};

Volume& volume() {
    static std::unique_ptr<Volume> v;
    if (!v) v = std::make_unique<Volume>();
    return *v;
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
    const Surface& s = v.surface;
    const vorlant_calc::SurfaceInputs sfc{s.psfc, s.t2, s.q2, s.u10, s.v10};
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
        auto srh = kelvane_math::composite::compute_srh_hemispheric(v.wind_columns(), lat, 3000.0);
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
        auto shear = kelvane_math::composite::compute_shear(v.wind_columns(), 0.0, 6000.0);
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
