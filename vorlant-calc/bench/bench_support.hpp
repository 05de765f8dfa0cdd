#pragma once
// What the grid benchmarks share: level pressures, a smooth perturbation
// over the grid, CPU time and memory of the process, and the counters every
// run reports.

#include <benchmark/benchmark.h>
#include <tbb/info.h>

#include "support/soundings.hpp"

#include <cmath>
#include <cstddef>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

namespace bench {

// CPU seconds of the whole process, all threads.
inline double process_cpu_s() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

inline double peak_rss_mb() {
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

// nz level pressures (Pa) from 1000 hPa up to about 60 hPa, spaced like a
// model's levels: close together near the ground.
inline std::vector<double> level_pressures(std::size_t nz) {
    std::vector<double> p;
    for (std::size_t k = 0; k < nz; ++k) {
        const double s = static_cast<double>(k) / static_cast<double>(nz - 1);
        p.push_back(100000.0 * std::exp(-2.8 * std::pow(s, 1.25)));
    }
    return p;
}

// A smooth perturbation in -1..1 over a grid nx points wide.
inline double wave(std::size_t n, std::size_t nx) {
    const double i = static_cast<double>(n % nx), j = static_cast<double>(n / nx);
    return std::sin(0.013 * i + 0.4) * std::cos(0.021 * j);
}

// 16 variants of the Weisman-Klemp sounding on the level pressures (surface
// θ 296..303.5 K, moisture scaled 0.86..1, and by dry_aloft above 3 km):
// temperature °C, mixing ratio, height of each level, per variant.
struct Variants {
    std::vector<std::vector<double>> t_c, q, z;

    Variants(const std::vector<double>& levels_pa, double dry_aloft) : t_c(16), q(16), z(16) {
        for (std::size_t m = 0; m < 16; ++m) {
            const auto s = test_soundings::weisman_klemp(21000.0, 50.0, 296.0 + 0.5 * static_cast<double>(m));
            for (double p : levels_pa) {
                const test_soundings::AtPressure at = test_soundings::at_pressure(s, p);
                t_c[m].push_back(at.t_k - 273.15);
                q[m].push_back(at.q_kgkg * (0.86 + 0.01 * static_cast<double>(15 - m)) *
                               (at.z_m > 3000.0 ? dry_aloft : 1.0));
                z[m].push_back(at.z_m);
            }
        }
    }

    // The variant of point n of a grid nx points wide.
    static std::size_t of(std::size_t n, std::size_t nx) { return (n * 7 + n / nx * 3) % 16; }
};

// The surface arrays of a grid.
struct Surface {
    std::vector<double> psfc, t2, q2, u10, v10;

    // A point of variant m, its 2 m temperature moved by w (K).
    void add(const Variants& variants, std::size_t m, double w) {
        psfc.push_back(100500.0);
        t2.push_back(variants.t_c[m][0] + 273.15 + 0.3 + w);
        q2.push_back(variants.q[m][0]);
        u10.push_back(2.0);
        v10.push_back(1.0);
    }
};

// The thread count of a run: its argument, 0 meaning every thread.
inline std::size_t threads_of(const benchmark::State& state) {
    return state.range(0) == 0 ? static_cast<std::size_t>(tbb::info::default_concurrency())
                               : static_cast<std::size_t>(state.range(0));
}

// Columns per second of wall time (at this many threads), per thread, and
// per second of CPU time summed over the threads: the last is what a thread
// achieves when it has a core to itself, whatever else runs on the machine.
inline void report(benchmark::State& state, std::size_t items, std::size_t threads, double cpu_s) {
    state.counters["threads"] = static_cast<double>(threads);
    state.counters["per_cpu_s"] = static_cast<double>(items) / cpu_s;
    state.counters["columns_per_s"] = benchmark::Counter(static_cast<double>(items), benchmark::Counter::kIsRate);
    state.counters["per_thread_per_s"] =
        benchmark::Counter(static_cast<double>(items) / static_cast<double>(threads), benchmark::Counter::kIsRate);
    state.counters["peak_rss_MB"] = peak_rss_mb();
}

}  // namespace bench
