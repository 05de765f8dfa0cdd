// The derived field computation of one model hour, timed: every light
// recipe's fields of an HRRR-size surface and isobaric pair (1799 x 1059, 40
// levels, made here with a plausible warm-season atmosphere), with the time
// of each kernel taken through the kernel seam, so that the wiring (volumes,
// slices, copies, units) is the wall time less the kernels; the peak
// resident memory beside what the payloads, the two volumes and the outputs
// take. And the height above ground and the log-pressure slice alone, for
// the numpy peer of bench/derived/numpy_peer.py (the slice at 712.5 hPa,
// between two stored levels, so that every column is interpolated).
//
//   vorlant_products_derived_bench fields THREADS [NX NY NZ]
//   vorlant_products_derived_bench volumes THREADS REPETITIONS [NX NY NZ]
//   vorlant_products_derived_bench kernels THREADS NX NY NZ [CALCULATION...]
//
// fields and volumes print one JSON object; scripts/bench-derived runs both
// beside numpy. kernels runs each calculation of the hour alone (sb, ml, mu,
// dcape, surface, lifted_index, lapse_700_500, lapse_0_3km, shear_01km,
// shear_06km, srh_01km, srh_03km, advection; none named: all of them) and
// then, when "hour" is named, the whole hour's computation: one JSON line
// each, with every kernel's wall and processor time and a hash of every
// output bit, so that two builds' results can be compared for identity.
// With VORLANT_BENCH_LOCK set to a file, kernels takes that file's lock
// (flock) once its inputs are built, so that only the timed part waits for
// and holds it.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <tbb/global_control.h>

#include "vorlant_products/derived/computed_fields.hpp"
#include "vorlant_products/derived/level_slice.hpp"
#include "vorlant_products/plans/height_agl.hpp"

namespace {

using namespace vorlant_products;
using namespace vorlant_products::derived;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Processor time of the whole process, all threads.
double cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return 1e3 * static_cast<double>(ts.tv_sec) + 1e-6 * static_cast<double>(ts.tv_nsec);
}

std::size_t peak_rss_bytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::size_t>(usage.ru_maxrss) * 1024;
}

struct Pair {
    gridded::SurfaceFields surface;
    gridded::PressureFields pressure;
};

// The same atmosphere as bench/derived/numpy_peer.py builds: HRRR's levels, a surface pressure falling over high ground in the east,
// a moist, conditionally unstable boundary layer, a veering and
// strengthening wind.
Pair make_pair(std::size_t nx, std::size_t ny, std::size_t nz, bool with_pressure_3d) {
    const std::size_t n = nx * ny;
    Pair pair;
    auto& s = pair.surface;
    auto& p = pair.pressure;
    s.nx = nx;
    s.ny = ny;
    s.native_projection = vorlant_core::NativeGridProjection{
        vorlant_core::NativeGridProjection::LambertConformal{38.5, 38.5, -97.5}};
    for (auto* v : {&s.lat, &s.lon, &s.psfc_pa, &s.orography_m, &s.t2_k, &s.q2_kgkg, &s.u10_ms, &s.v10_ms}) {
        v->resize(n);
    }
    for (std::size_t y = 0; y < ny; ++y) {
        for (std::size_t x = 0; x < nx; ++x) {
            const std::size_t j = y * nx + x;
            const double fx = double(x) / double(nx), fy = double(y) / double(ny);
            s.lat[j] = 50.0 - 27.0 * fy;  // roughly 3 km apart
            s.lon[j] = -122.0 + 50.0 * fx;
            s.psfc_pa[j] = 101300.0 - 15000.0 * std::max(0.0, 0.5 - fx) - 400.0 * std::sin(7.0 * fy);
            s.orography_m[j] = (101325.0 - s.psfc_pa[j]) / 11.5;
            s.t2_k[j] = 303.0 - 0.0065 * s.orography_m[j] - 10.0 * fy;
            s.q2_kgkg[j] = 0.017 - 0.008 * fy - 0.004 * (1.0 - fx);
            s.u10_ms[j] = 3.0 + 2.0 * std::sin(5.0 * fx);
            s.v10_ms[j] = 7.0 - 5.0 * fy;
        }
    }
    // HRRR's: 1013.2, then 1000 down to 50 by 25 hPa (40 levels).
    p.levels_hpa.push_back(1013.2);
    for (std::size_t k = 1; k < nz; ++k) p.levels_hpa.push_back(1000.0 - 25.0 * double(k - 1));
    for (auto* v : {&p.temperature_c_3d, &p.qvapor_kgkg_3d, &p.u_ms_3d, &p.v_ms_3d, &p.gh_m_3d}) v->resize(nz * n);
    constexpr double Rd = 287.04, g = 9.80665;
    for (std::size_t j = 0; j < n; ++j) {
        const double t_low = s.t2_k[j] + 1.0;
        double z = s.orography_m[j] + Rd * t_low / g * std::log(s.psfc_pa[j] / 100000.0);
        double t_prev = 0, p_prev = 0;
        for (std::size_t k = 0; k < nz; ++k) {
            const double pk = p.levels_hpa[k];
            const double t = t_low * std::pow(std::max(pk, 200.0) / 1000.0, 0.19);
            if (k > 0) z += Rd * (t + t_prev) / 2.0 / g * std::log(p_prev / pk);
            const std::size_t i = k * n + j;
            p.temperature_c_3d[i] = t - 273.15;
            p.gh_m_3d[i] = z;
            p.qvapor_kgkg_3d[i] = std::max(1e-6, s.q2_kgkg[j] * std::pow(pk / 1000.0, 3.2));
            p.u_ms_3d[i] = 4.0 + 30.0 * (1000.0 - pk) / 800.0;
            p.v_ms_3d[i] = 8.0 * std::cos((1000.0 - pk) / 300.0);
            t_prev = t;
            p_prev = pk;
        }
    }
    if (with_pressure_3d) {
        p.pressure_3d_pa.emplace(nz * n);
        for (std::size_t k = 0; k < nz; ++k) {
            for (std::size_t j = 0; j < n; ++j) {
                (*p.pressure_3d_pa)[k * n + j] = p.levels_hpa[k] * 100.0 * (1.0 + 0.002 * std::sin(double(j) / 977.0));
            }
        }
    }
    return pair;
}

std::size_t bytes_of(const std::vector<double>& v) { return v.size() * sizeof(double); }

// Every kernel of the seam timed, then handed on to the real one.
// (Kernels run side by side: the sums are kept under a lock. The processor
// time of a kernel is that of the process while it ran, so it is the
// kernel's own only when it runs alone.)
struct TimedKernels {
    std::mutex lock;
    std::map<std::string, double> ms, cpu;
    DerivedKernels kernels;

    template <class F>
    auto timed(const char* name, F real) {
        return [this, name, real](auto&&... args) {
            const auto start = Clock::now();
            const double cpu0 = cpu_ms();
            auto result = real(std::forward<decltype(args)>(args)...);
            const double used = cpu_ms() - cpu0;
            const std::lock_guard hold(lock);
            ms[name] += ms_since(start);
            cpu[name] += used;
            return result;
        };
    }

    TimedKernels() {
        const DerivedKernels real;
        kernels.compute_cape_cin = timed("cape_cin", real.compute_cape_cin);
        kernels.compute_dcape = timed("dcape", real.compute_dcape);
        kernels.compute_surface_thermo_state = timed("surface_thermo_state", real.compute_surface_thermo_state);
        kernels.compute_2m_apparent_temperature =
            timed("apparent_temperature_2m", real.compute_2m_apparent_temperature);
        kernels.compute_lifted_index = timed("lifted_index", real.compute_lifted_index);
        kernels.compute_lapse_rate_700_500 = timed("lapse_rate_700_500", real.compute_lapse_rate_700_500);
        kernels.compute_lapse_rate_0_3km = timed("lapse_rate_0_3km", real.compute_lapse_rate_0_3km);
        kernels.compute_shear_01km = timed("shear_01km", real.compute_shear_01km);
        kernels.compute_shear_06km = timed("shear_06km", real.compute_shear_06km);
        kernels.compute_srh_01km_hemispheric = timed("srh_01km", real.compute_srh_01km_hemispheric);
        kernels.compute_srh_03km_hemispheric = timed("srh_03km", real.compute_srh_03km_hemispheric);
        kernels.compute_ehi_01km = timed("ehi_01km", real.compute_ehi_01km);
        kernels.compute_ehi_03km = timed("ehi_03km", real.compute_ehi_03km);
        kernels.compute_stp_fixed = timed("stp_fixed", real.compute_stp_fixed);
        kernels.compute_scp_effective = timed("scp_effective", real.compute_scp_effective);
        kernels.compute_temperature_advection_700mb = timed("advection_700mb", real.compute_temperature_advection_700mb);
        kernels.compute_temperature_advection_850mb = timed("advection_850mb", real.compute_temperature_advection_850mb);
    }
};

int fields(std::size_t threads, std::size_t nx, std::size_t ny, std::size_t nz) {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    const Pair pair = make_pair(nx, ny, nz, false);
    std::size_t payload = 0;
    for (const auto* v : {&pair.surface.lat, &pair.surface.lon, &pair.surface.psfc_pa, &pair.surface.orography_m,
                          &pair.surface.t2_k, &pair.surface.q2_kgkg, &pair.surface.u10_ms, &pair.surface.v10_ms,
                          &pair.pressure.temperature_c_3d, &pair.pressure.qvapor_kgkg_3d, &pair.pressure.u_ms_3d,
                          &pair.pressure.v_ms_3d, &pair.pressure.gh_m_3d}) {
        payload += bytes_of(*v);
    }
    const std::size_t rss_payload = peak_rss_bytes();
    std::vector<DerivedRecipe> light;
    for (DerivedRecipe r : DerivedRecipe::all()) {
        if (!r.is_heavy()) light.push_back(r);
    }
    TimedKernels timed;
    const auto start = Clock::now();
    auto result = compute_derived_fields_generic(pair.surface, pair.pressure, light, timed.kernels);
    const double wall = ms_since(start);
    if (!result) {
        std::fprintf(stderr, "%s\n", result.error().message().c_str());
        return 1;
    }
    std::size_t outputs = 0;
    for (std::size_t i = 0; i < DerivedComputedFields::kMemberCount; ++i) {
        if (result->member(i)) outputs += bytes_of(*result->member(i));
    }
    const std::size_t volumes = 2 * nz * nx * ny * sizeof(double);
    double kernels = 0;
    std::string per_kernel;
    for (const auto& [name, ms] : timed.ms) {
        kernels += ms;
        per_kernel += fmt::format("{}\"{}\": {:.1f}", per_kernel.empty() ? "" : ", ", name, ms);
    }
    std::printf("%s\n", fmt::format("{{\"threads\": {}, \"nx\": {}, \"ny\": {}, \"nz\": {}, \"wall_ms\": {:.1f}, "
                                    "\"kernel_ms\": {:.1f}, \"wiring_ms\": {:.1f}, \"kernels\": {{{}}}, "
                                    "\"payload_bytes\": {}, \"volume_bytes\": {}, \"output_bytes\": {}, "
                                    "\"rss_after_payload_bytes\": {}, \"peak_rss_bytes\": {}}}",
                                    threads, nx, ny, nz, wall, kernels, wall - kernels, per_kernel, payload, volumes,
                                    outputs, rss_payload, peak_rss_bytes())
                            .c_str());
    return 0;
}

// FNV-1a over the bytes of a field: equal hashes, equal bits.
std::uint64_t bits_hash(const std::vector<double>& v) {
    std::uint64_t h = 1469598103934665603ull;
    for (double x : v) {
        std::uint64_t b;
        std::memcpy(&b, &x, sizeof b);
        for (int i = 0; i < 8; ++i) {
            h ^= (b >> (8 * i)) & 0xff;
            h *= 1099511628211ull;
        }
    }
    return h;
}

std::string kernel_times(const TimedKernels& timed) {
    std::string out;
    for (const auto& [name, ms] : timed.ms) {
        out += fmt::format("{}\"{}\": {{\"wall_ms\": {:.1f}, \"cpu_ms\": {:.1f}}}", out.empty() ? "" : ", ", name, ms,
                           timed.cpu.at(name));
    }
    return out;
}

std::string member_hashes(const DerivedComputedFields& fields) {
    std::string out;
    for (std::size_t i = 0; i < DerivedComputedFields::kMemberCount; ++i) {
        if (const auto& m = fields.member(i)) {
            out += fmt::format("{}\"{}\": \"{:016x}\"", out.empty() ? "" : ", ", DerivedComputedFields::member_name(i),
                               bits_hash(*m));
        }
    }
    return out;
}

int kernels(std::size_t threads, std::size_t nx, std::size_t ny, std::size_t nz, std::vector<std::string> names) {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    const Pair pair = make_pair(nx, ny, nz, false);
    if (const char* lock = std::getenv("VORLANT_BENCH_LOCK")) {
        const int fd = open(lock, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0 || flock(fd, LOCK_EX) != 0) {
            std::fprintf(stderr, "cannot lock %s\n", lock);
            return 1;
        }
        // Held until the process ends.
    }
    std::vector<DerivedRecipe> light;
    for (DerivedRecipe r : DerivedRecipe::all()) {
        if (!r.is_heavy()) light.push_back(r);
    }
    using C = DerivedCalculations;
    const std::vector<std::pair<std::string, bool C::*>> calculations = {
        {"sb", &C::surface_based_parcel},
        {"ml", &C::mixed_layer_parcel},
        {"mu", &C::most_unstable_parcel},
        {"dcape", &C::dcape},
        {"surface", &C::surface_state},
        {"lifted_index", &C::lifted_index},
        {"lapse_700_500", &C::lapse_rate_700_500},
        {"lapse_0_3km", &C::lapse_rate_0_3km},
        {"shear_01km", &C::shear_0_1km},
        {"shear_06km", &C::shear_0_6km},
        {"srh_01km", &C::srh_0_1km},
        {"srh_03km", &C::srh_0_3km},
        {"advection", &C::advection_700mb},
    };
    const auto named = [&](const std::string& name) {
        return names.empty() || std::find(names.begin(), names.end(), name) != names.end();
    };
    // One timed run of the computation; false when it failed.
    const auto run = [&](const std::string& name, const std::optional<C>& c) {
        TimedKernels timed;
        const auto start = Clock::now();
        const double cpu0 = cpu_ms();
        auto result = c ? compute_derived_fields_with_calculations(pair.surface, pair.pressure, light, *c, timed.kernels)
                        : compute_derived_fields_generic(pair.surface, pair.pressure, light, timed.kernels);
        const double cpu = cpu_ms() - cpu0, wall = ms_since(start);
        if (!result) {
            std::fprintf(stderr, "%s: %s\n", name.c_str(), result.error().message().c_str());
            return false;
        }
        std::printf("%s\n", fmt::format("{{\"calculation\": \"{}\", \"threads\": {}, \"wall_ms\": {:.1f}, "
                                        "\"cpu_ms\": {:.1f}, \"kernels\": {{{}}}, \"hashes\": {{{}}}}}",
                                        name, threads, wall, cpu, kernel_times(timed), member_hashes(*result))
                                .c_str());
        std::fflush(stdout);
        return true;
    };
    for (const auto& [name, flag] : calculations) {
        if (!named(name)) continue;
        C c;
        c.*flag = true;
        if (flag == &C::advection_700mb) c.advection_850mb = true;
        if (!run(name, c)) return 1;
    }
    // The whole hour, with every light recipe's calculations.
    if (std::find(names.begin(), names.end(), "hour") != names.end() && !run("hour", std::nullopt)) return 1;
    std::printf("{\"peak_rss_bytes\": %zu}\n", peak_rss_bytes());
    return 0;
}

int volumes(std::size_t threads, int repetitions, std::size_t nx, std::size_t ny, std::size_t nz) {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    const Pair pair = make_pair(nx, ny, nz, true);
    const std::size_t n = nx * ny;
    double height = 1e300, slice = 1e300;
    double checksum = 0;
    for (int r = 0; r < repetitions; ++r) {
        auto start = Clock::now();
        const auto h = gridded::height_agl_over_terrain(pair.pressure.gh_m_3d, pair.surface.orography_m, n, nz);
        height = std::min(height, ms_since(start));
        checksum += (*h)[n * nz / 2];
        start = Clock::now();
        const auto s = pressure_level_slice_or_interp(pair.pressure, pair.pressure.temperature_c_3d, n, 712.5);
        slice = std::min(slice, ms_since(start));
        checksum += (*s)[n / 2];
    }
    std::printf("{\"threads\": %zu, \"height_agl_ms\": %.1f, \"logp_slice_ms\": %.1f, \"checksum\": %.6f}\n", threads,
                height, slice, checksum);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    const auto arg = [&](int i, std::size_t fallback) {
        return argc > i ? static_cast<std::size_t>(std::strtoul(argv[i], nullptr, 10)) : fallback;
    };
    if (mode == "fields") return fields(arg(2, 1), arg(3, 1799), arg(4, 1059), arg(5, 40));
    if (mode == "volumes") {
        return volumes(arg(2, 1), static_cast<int>(arg(3, 3)), arg(4, 1799), arg(5, 1059), arg(6, 40));
    }
    if (mode == "kernels" && argc >= 6) {
        return kernels(arg(2, 1), arg(3, 1799), arg(4, 1059), arg(5, 40), std::vector<std::string>(argv + 6, argv + argc));
    }
    std::fprintf(stderr,
                 "usage: %s fields THREADS [NX NY NZ] | volumes THREADS REPETITIONS [NX NY NZ] | kernels THREADS NX NY "
                 "NZ [CALCULATION...]\n",
                 argv[0]);
    return 2;
}
