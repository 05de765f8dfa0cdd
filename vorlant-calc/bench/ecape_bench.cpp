// The ECAPE triplet (surface-based, mixed-layer and most-unstable entraining
// parcels of every column) on a 200 x 200 grid of 50 levels, at 1 thread and
// at every thread of the shared pool, and one column on its own. There is no
// packaged peer library to run beside it; the figures are milliseconds per
// column, columns per second (per thread, and per CPU-second, which holds
// whatever else runs on the machine) and the peak resident memory.
//
// The columns are 16 variants of the Weisman-Klemp sounding (surface θ
// 296..303.5 K, moisture scaled 0.86..1 and halved above 3 km) with a smooth
// perturbation over the grid, on 50 levels from 1000 to about 60 hPa (about
// 20 km, so that each of the six lifts of a column climbs some 1000 steps of
// 20 m), in a wind veering and strengthening with height. The storm motion
// is the right mover of each column, the entrainment rate derived per parcel:
// what the ECAPE map products ask for.
//
//   build/vorlant-calc/vorlant_ecape_bench [--benchmark_repetitions=3]

#include <benchmark/benchmark.h>
#include <tbb/global_control.h>

#include <cmath>
#include <vector>

#include "bench_support.hpp"
#include "lofton/ecape.hpp"
#include "vorlant_calc/ecape.hpp"

namespace {

using namespace bench;

constexpr std::size_t kNx = 200, kNy = 200, kNz = 50, kPlane = kNx * kNy;

struct Volume {
    std::vector<double> levels_pa = level_pressures(kNz);
    std::vector<double> pressure_pa, t, q, h, u, v;  // pressure per point and level
    Surface surface;

    Volume() {
        const Variants variants(levels_pa, 0.5);
        const auto &vt = variants.t_c, &vq = variants.q, &vz = variants.z;
        for (auto* x : {&pressure_pa, &t, &q, &h, &u, &v}) x->resize(kPlane * kNz);
        for (std::size_t n = 0; n < kPlane; ++n) {
            const std::size_t m = Variants::of(n, kNx);
            const double w = wave(n, kNx);
            surface.add(variants, m, w);
            for (std::size_t k = 0; k < kNz; ++k) {
                const std::size_t at = k * kPlane + n;
                const double z = vz[m][k], turn = (1.0 + 0.3 * w) * z / 4000.0;
                pressure_pa[at] = levels_pa[k];
                t[at] = vt[m][k] + w * std::exp(-z / 1500.0);
                q[at] = vq[m][k];
                h[at] = z;
                u[at] = 5.0 + 2e-3 * z * std::cos(turn);
                v[at] = 2e-3 * z * std::sin(turn);
            }
        }
    }
};

const Volume& volume() {
    static const Volume v;
    return v;
}

void BM_EcapeTriplet(benchmark::State& state, bool per_point_pressure) {
    const Volume& v = volume();
    const std::size_t threads = threads_of(state);
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    const vorlant_calc::VolumeInputs in{
        per_point_pressure ? vorlant_calc::Values(v.pressure_pa) : v.levels_pa, v.t, v.q, v.h, v.u, v.v, kNz};
    const Surface& s = v.surface;
    const vorlant_calc::SurfaceInputs sfc{s.psfc, s.t2, s.q2, s.u10, s.v10};
    double ecape = 0, cape = 0, failures = 0;
    const double cpu0 = process_cpu_s();
    for (auto _ : state) {
        auto out =
            vorlant_calc::ecape::compute_ecape_triplet_with_failure_mask_from_parts(kNx, kNy, in, sfc, {}).value();
        failures = static_cast<double>(out.total_failure_count());
        ecape = cape = 0;
        for (std::size_t n = 0; n < kPlane; ++n) {
            ecape += out.mixed_layer.ecape_jkg[n];
            cape += out.mixed_layer.cape_jkg[n];
        }
        benchmark::DoNotOptimize(out);
    }
    const double cpu = process_cpu_s() - cpu0;
    report(state, state.iterations() * kPlane, threads, cpu);
    state.counters["ms_per_column_cpu"] = 1e3 * cpu / static_cast<double>(state.iterations() * kPlane);
    state.counters["failures"] = failures;
    state.counters["ml_ecape_mean"] = ecape / kPlane;
    state.counters["ml_cape_mean"] = cape / kPlane;
}

// One column's three parcels through the parcel calculation itself, as the
// sounding pages run it: a single column cannot fill the vector lanes.
void BM_OneColumn(benchmark::State& state) {
    namespace grid = corvane::calc::severe::grid;
    const Volume& v = volume();
    const Surface& s = v.surface;
    const grid::EcapeGridInputs in{v.levels_pa, v.t,  v.q,   v.h,   v.u, v.v, s.psfc,
                                   s.t2,        s.q2, s.u10, s.v10, kNx, kNy, kNz};
    grid::EcapeColumn c;
    grid::build_surface_augmented_ecape_column_levels(in, 0, true, c);
    lofton::EcapeParcelOptions options[3];
    for (int i = 0; i < 3; ++i) options[i].parcel_type = static_cast<std::uint8_t>(i);
    double ecape = 0;
    for (auto _ : state) {
        for (const auto& o : options) {
            ecape +=
                lofton::calc_ecape_parcel(c.height_m, c.pressure_pa, c.temperature_k, c.dewpoint_k, c.u_ms, c.v_ms, o)
                    .value()
                    .ecape_jkg;
        }
    }
    benchmark::DoNotOptimize(ecape);
    state.counters["columns_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void thread_args(benchmark::internal::Benchmark* b) {
    b->Arg(1)->Arg(0)->ArgName("threads(0=all)")->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
}

}  // namespace

BENCHMARK_CAPTURE(BM_EcapeTriplet, level_pressures, false)->Apply(thread_args);
BENCHMARK_CAPTURE(BM_EcapeTriplet, pressure_per_point, true)->Apply(thread_args);
BENCHMARK(BM_OneColumn)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
