// Throughput of the sounding analysis on one thread.
//
// page/N: every number of a sounding page from a built profile, as the page
// parameters compute them: the parcel profile, the surface, mixed-layer and
// most-unstable lifts, downdraft CAPE, the effective inflow layer, the
// storm motions, helicities, shears, mean wind and critical angle, the
// indices, the two composites and the watch type; on the Weisman-Klemp
// sounding (1000 hPa to 16 km) with a veering hodograph, on 50, 161 and
// 3000 levels. Target: 100 pages per second at 161 levels.
//
// cape_every_level: CAPE and CIN of the parcel of every level of the
// 161-level sounding (cape_of_levels), the work NCL's wrf_cape_3d does for
// one column; cape_every_level_one_by_one: the same by one cape() call per
// level; cape_every_level_grid: cape_of_levels column by column over the
// columns of the file PELLORIN_BENCH_GRID (lines "p_pa t_k q_kgkg z_m",
// PELLORIN_BENCH_GRID_LEVELS lines per column, lowest first), skipped
// without it; it times the conversion of the columns from the peer's input
// units and their parcel profiles too. scripts/bench-pellorin times NCL
// beside them in the same run.
//
//   build/libs/pellorin/pellorin_bench [--benchmark_repetitions=5]

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <utility>
#include <vector>

#include "pellorin/params/cape.hpp"
#include "pellorin/params/composites.hpp"
#include "pellorin/params/indices.hpp"
#include "pellorin/profile.hpp"
#include "pellorin/watch_type.hpp"
#include "pellorin/winds.hpp"
#include "support/soundings.hpp"

namespace {

namespace cape = pellorin::params::cape;
namespace indices = pellorin::params::indices;
namespace winds = pellorin::winds;
using pellorin::profile::Profile;

double dewpoint_of(double p_hpa, double q) {
    const double e = q * p_hpa / (q + 0.622);
    const double l = std::log(e / 6.112);
    return 243.5 * l / (17.67 - l);
}

// The Weisman-Klemp sounding on `levels` levels from the ground to 16 km,
// with a hodograph turning through 90° in the lowest 3 km (kt).
Profile sounding(std::size_t levels) {
    const auto s = test_soundings::weisman_klemp(16000.0, 16000.0 / static_cast<double>(levels - 1));
    std::vector<double> p, h, t, td, u, v;
    for (std::size_t k = 0; k < s.size(); ++k) {
        const double z = s.z_m[k];
        const double a = std::min(z, 3000.0) / 3000.0 * std::numbers::pi / 2;
        p.push_back(s.p_pa[k] / 100.0);
        h.push_back(z);
        t.push_back(s.t_k[k] - 273.15);
        td.push_back(dewpoint_of(p.back(), s.q_kgkg[k]));
        u.push_back(30.0 - 30.0 * std::cos(a) + std::max(z - 3000.0, 0.0) / 200.0);
        v.push_back(30.0 * std::sin(a));
    }
    return Profile::from_uv(p, h, t, td, u, v, {}, {}).value();
}

template <class T>
double or_nan(const T& r) {
    return r ? static_cast<double>(*r) : std::nan("");
}

// The page's numbers; the sum keeps the work from being optimised away.
double analyse(const Profile& pr) {
    const double psfc = pr.pres[pr.sfc], hsfc = pr.hght[pr.sfc];
    const cape::Profile cp = cape::Profile::make(pr.pres, pr.hght, pr.tmpc, pr.dwpc, pr.sfc);
    const auto sb = cape::parcelx(cp, cape::define_parcel(cp, cape::ParcelKind::Surface{}));
    const auto ml = cape::parcelx(cp, cape::define_parcel(cp, cape::ParcelKind::MixedLayer{100.0}));
    const auto mu = cape::parcelx(cp, cape::define_parcel(cp, cape::ParcelKind::MostUnstable{300.0}));
    const auto dc = cape::dcape(cp);
    const auto [eff_bot, eff_top] = cape::effective_inflow_layer(cp, &mu, 100.0, -250.0);

    double sum = sb.cape + ml.cape + mu.cape + dc.dcape;
    const auto bunkers = winds::non_parcel_bunkers_motion(pr);
    const double stu = bunkers ? bunkers->first.first : std::nan(""), stv = bunkers ? bunkers->first.second : 0.0;
    const auto corfidi = winds::corfidi_mcs_motion(pr);
    sum += corfidi ? corfidi->first.first : 0.0;
    for (const double top : {1000.0, 3000.0}) {
        const auto h = winds::helicity(pr, 0.0, top, stu, stv, -1.0);
        sum += h ? h->total : 0.0;
    }
    const double p1 = pr.pres_at_height(hsfc + 1000.0), p3 = pr.pres_at_height(hsfc + 3000.0);
    const double p6 = pr.pres_at_height(hsfc + 6000.0), p8 = pr.pres_at_height(hsfc + 8000.0);
    double s6 = std::nan("");
    for (const double p : {p1, p3, p6, p8}) {
        const auto s = winds::wind_shear(pr, psfc, p);
        if (s && p == p6) s6 = std::hypot(s->first, s->second) * 0.514444;
        sum += s ? s->first : 0.0;
    }
    const double zbot = Profile::interp_by_pressure(pr.pres, pr.hght, eff_bot) - hsfc;
    const double ztop = Profile::interp_by_pressure(pr.pres, pr.hght, eff_top) - hsfc;
    const auto eff_srh = winds::helicity(pr, zbot, ztop, stu, stv, -1.0);
    const auto eff_shear = winds::wind_shear(pr, eff_bot, eff_top);
    const auto mean = winds::mean_wind(pr, psfc, p6, -1.0, 0.0, 0.0);
    const auto crit = winds::critical_angle(pr, stu, stv);
    sum += or_nan(crit) + (mean ? mean->first : 0.0) + (eff_srh ? eff_srh->total : 0.0);
    sum += pr.interp_wind(p1).first + pr.interp_wind(p6).second;

    sum += or_nan(indices::k_index(pr)) + or_nan(indices::t_totals(pr)) + or_nan(indices::precip_water(pr));
    sum += or_nan(indices::conv_t(pr)) + or_nan(indices::thetae_diff(pr)) + or_nan(indices::mean_mixratio(pr));
    sum += or_nan(indices::mean_relh(pr)) + or_nan(indices::mean_relh(pr, 700.0, 500.0));
    const auto lr03 = indices::lapse_rate(pr, false, 0.0, 3000.0);
    const auto lr75 = indices::lapse_rate(pr, true, 700.0, 500.0);
    sum += or_nan(lr03) + or_nan(indices::lapse_rate(pr, false, 3000.0, 6000.0)) + or_nan(lr75) +
           or_nan(indices::lapse_rate(pr, true, 850.0, 500.0));
    const auto frz = indices::temp_lvl(pr, false, 0.0);
    sum += or_nan(frz) + or_nan(indices::temp_lvl(pr, true, 0.0));

    const double t500 = Profile::interp_by_pressure(pr.pres, pr.tmpc, 500.0);
    const double frz_agl = frz ? Profile::interp_by_pressure(pr.pres, pr.hght, *frz) - hsfc : std::nan("");
    const auto ship = pellorin::params::composites::ship(mu.cape, 12.0, or_nan(lr75), t500, s6, frz_agl);
    const auto vtp = pellorin::params::composites::vtp_mod(
        ml.cape, or_nan(eff_srh ? std::optional<double>(eff_srh->total) : std::nullopt),
        eff_shear ? std::hypot(eff_shear->first, eff_shear->second) * 0.514444 : std::nan(""), ml.lcl_hght, ml.cin,
        ml.cape_3km, or_nan(lr75));
    const pellorin::watch_type::WatchTypeInputs in{
        "",   0.0,    0.0,    std::nan(""), 0.0,          0.0,    0.0,  or_nan(lr03), sb.lcl_hght,
        ml.lcl_hght, ml.cin, mu.cin, eff_bot,  0.0,          ship.value_or(0.0), 0.0, 0.0, 0.0,
        dc.dcape, 0.0,  0.0,    0.0,          pr.tmpc[pr.sfc], pr.dwpc[pr.sfc], pr.wspd[pr.sfc], 0};
    sum += or_nan(vtp) + pellorin::watch_type::possible_watch(in).front();
    return sum;
}

void page(benchmark::State& state) {
    const Profile pr = sounding(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(analyse(pr));
    state.counters["pages/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(page)->Arg(50)->Arg(161)->Arg(3000)->Unit(benchmark::kMillisecond);

void cape_every_level(benchmark::State& state) {
    const Profile pr = sounding(161);
    const cape::Profile cp = cape::Profile::make(pr.pres, pr.hght, pr.tmpc, pr.dwpc, pr.sfc);
    for (auto _ : state) {
        double sum = 0.0;
        for (const auto& r : cape::cape_of_levels(cp, 0, cp.size())) sum += r.cape + r.cin;
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(cape_every_level)->Unit(benchmark::kMillisecond);

// The same parcels by one cape() call each.
void cape_every_level_one_by_one(benchmark::State& state) {
    const Profile pr = sounding(161);
    const cape::Profile cp = cape::Profile::make(pr.pres, pr.hght, pr.tmpc, pr.dwpc, pr.sfc);
    for (auto _ : state) {
        double sum = 0.0;
        for (std::size_t i = 0; i < cp.size(); ++i) {
            const double p = cp.pres[i], t = cp.tmpc[i], td = cp.dwpc[i];
            const auto r = cape::cape(cp, {cape::ParcelKind::User{p, t, td}, p, t, td});
            sum += r.cape + r.cin;
        }
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(cape_every_level_one_by_one)->Unit(benchmark::kMillisecond);

void cape_every_level_grid(benchmark::State& state) {
    const char* path = std::getenv("PELLORIN_BENCH_GRID");
    const char* levels = std::getenv("PELLORIN_BENCH_GRID_LEVELS");
    if (path == nullptr || levels == nullptr) {
        state.SkipWithError("PELLORIN_BENCH_GRID and PELLORIN_BENCH_GRID_LEVELS not set");
        return;
    }
    const auto nz = static_cast<std::size_t>(std::atol(levels));
    // The columns as the peer gets them: pressure (Pa), temperature (K),
    // mixing ratio (kg/kg) and height, one array of each per column.
    struct Column {
        std::vector<double> p_pa, t_k, q, z;
    };
    std::vector<Column> columns;
    std::ifstream in(path);
    Column c;
    double p_pa, t_k, q, z;
    while (nz > 0 && in >> p_pa >> t_k >> q >> z) {
        c.p_pa.push_back(p_pa);
        c.t_k.push_back(t_k);
        c.q.push_back(q);
        c.z.push_back(z);
        if (c.p_pa.size() == nz) columns.push_back(std::exchange(c, {}));
    }
    if (columns.empty()) {
        state.SkipWithError("no columns in PELLORIN_BENCH_GRID");
        return;
    }
    // Timed: the units and dewpoints, the parcel profile and every level's lift.
    std::vector<double> p(nz), t(nz), td(nz);
    for (auto _ : state) {
        double sum = 0.0;
        for (const Column& col : columns) {
            for (std::size_t k = 0; k < nz; ++k) {
                p[k] = col.p_pa[k] / 100.0;
                t[k] = col.t_k[k] - 273.15;
                td[k] = dewpoint_of(p[k], col.q[k]);
            }
            const cape::Profile cp = cape::Profile::make(p, col.z, t, td, 0);
            for (const auto& r : cape::cape_of_levels(cp, 0, cp.size())) sum += r.cape + r.cin;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.counters["columns"] = static_cast<double>(columns.size());
}
BENCHMARK(cape_every_level_grid)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
