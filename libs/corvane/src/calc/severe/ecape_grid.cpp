// The ECAPE triplet of every column of a grid.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include "corvane/calc/severe/grid.hpp"
#include "kelvane_math/composite.hpp"
#include "kelvane_math/parallel.hpp"

namespace corvane::calc::severe::grid {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// a*b, saturating: a shape whose size does not fit matches no list.
std::size_t product(std::size_t a, std::size_t b) {
    std::size_t r;
    return __builtin_mul_overflow(a, b, &r) ? SIZE_MAX : r;
}

bool all_of_length(std::initializer_list<Values> lists, std::size_t n) {
    return std::all_of(lists.begin(), lists.end(), [n](Values v) { return v.size() == n; });
}

// The request checks, in order; the parsed storm-motion word.
Result<lofton::StormMotionType, std::string> check(const EcapeGridInputs& in, const EcapeGridOptions& o, bool levels) {
    if (levels && in.pressure_pa.size() != in.nz) {
        return vorlant_base::fail(std::string("ECAPE pressure levels input must have length nz"));
    }
    const std::size_t points = product(in.nx, in.ny);
    const std::size_t volume = product(points, in.nz);
    const bool pressure_ok = levels || in.pressure_pa.size() == volume;
    if (!pressure_ok || !all_of_length({in.temperature_c, in.qvapor_kgkg, in.height_agl_m, in.u_ms, in.v_ms}, volume)) {
        return vorlant_base::fail(std::string("ECAPE 3-D inputs must all have length nx*ny*nz"));
    }
    if (!all_of_length({in.psfc_pa, in.t2_k, in.q2_kgkg, in.u10_ms, in.v10_ms}, points)) {
        return vorlant_base::fail(std::string("ECAPE surface inputs must all have length nx*ny"));
    }
    if (!o.latitude_deg.empty() && o.latitude_deg.size() != points) {
        return vorlant_base::fail(std::string("ECAPE latitude input must have length nx*ny"));
    }
    if (o.storm_u_ms.has_value() != o.storm_v_ms.has_value()) {
        return vorlant_base::fail(std::string("storm_u and storm_v must either both be provided or both be omitted"));
    }
    auto word = lofton::StormMotionType::parse_normalized(o.storm_motion_type);
    if (!word) {
        return vorlant_base::fail(fmt::format(
            "unsupported ECAPE storm_motion_type '{}'; expected 'right_moving', 'bunkers_rm', 'left_moving', "
            "'bunkers_lm', or 'mean_wind'",
            word.error().value));
    }
    return *word;
}

// The columns of a task are lifted a few at a time: five columns make fifteen
// parcels, one pack of lanes.
constexpr std::size_t kBatchColumns = 5;
constexpr std::uint8_t kParcelTypes[3] = {0, 2, 1};  // surface-based, mixed-layer, most-unstable

// Which parcels of a column lack their own values: surface-based,
// mixed-layer, most-unstable.
using MissingParcels = std::array<bool, 3>;

// The column of point n: the surface, then the levels of its ground column
// (kelvane_math::composite::walk_ground_column), level k's pressure (Pa)
// from pressure_of(k, index of level k at point n). Returns the parcels that
// lack their own values: all three where a surface value is missing; the
// most-unstable parcel (it searches the lowest 300 hPa) and the mixed-layer
// one (it mixes the lowest 100 hPa) where a level of their layer cannot be
// placed because its height (or pressure) is missing. A level the column
// takes keeps its missing values (EcapeColumn::missing).
template <class Pressure>
MissingParcels build_column(const EcapeGridInputs& in, std::size_t n, EcapeColumn& c, Pressure pressure_of) {
    c.clear();
    c.reserve(in.nz + 1);
    const double psfc = in.psfc_pa[n], t2 = in.t2_k[n];
    push_ecape_level(c, psfc, 0.0, t2, dewpoint_from_mixing_ratio_k(psfc, in.q2_kgkg[n], t2), in.u10_ms[n],
                     in.v10_ms[n]);
    bool surface_missing = false;
    for (const double x : {psfc, t2, in.q2_kgkg[n], in.u10_ms[n], in.v10_ms[n]}) surface_missing |= !std::isfinite(x);
    MissingParcels missing{surface_missing, surface_missing, surface_missing};
    const std::size_t points = in.nx * in.ny;
    kelvane_math::composite::walk_ground_column(
        psfc, in.nz,
        [&](std::size_t k) {
            const std::size_t at = k * points + n;
            return kelvane_math::composite::LevelPlace{pressure_of(k, at), in.height_agl_m[at]};
        },
        [&](std::size_t k, double p, double h) {
            const std::size_t at = k * points + n;
            const double t = in.temperature_c[at] + 273.15;
            push_ecape_level(c, p, h, t, dewpoint_from_mixing_ratio_k(p, in.qvapor_kgkg[at], t), in.u_ms[at],
                             in.v_ms[at]);
        },
        [&](std::size_t, double p, double h) {
            if ((std::isfinite(p) && std::isfinite(h)) || !(p < psfc && p >= psfc - 30000.0)) return;
            missing[2] = true;
            if (p >= psfc - 10000.0) missing[1] = true;
        });
    return missing;
}

struct Workspace {
    std::array<EcapeColumn, kBatchColumns> columns;
    std::array<lofton::EcapeSounding, kBatchColumns> soundings;
    std::array<std::array<lofton::EcapeParcelOptions, 3>, kBatchColumns> options;
    std::array<std::size_t, kBatchColumns> points{};
    std::array<MissingParcels, kBatchColumns> missing{};
    std::vector<lofton::EcapeJob> jobs;
    std::vector<Result<lofton::EcapeParcelResult, lofton::EcapeError>> results;
};

Result<EcapeGridTriplet, std::string> triplet(const EcapeGridInputs& in, const EcapeGridOptions& o, bool levels) {
    const lofton::StormMotionType word = VORLANT_TRY(check(in, o, levels));
    const std::size_t points = in.nx * in.ny;
    std::array<std::vector<EcapeParcelSummary>, 3> summaries;
    for (auto& s : summaries) s.assign(points, EcapeParcelSummary{});

    kelvane_math::parallel::for_each_range(points, [&](std::size_t begin, std::size_t end) {
        // Each pool thread keeps its columns and parcel memory from task to task.
        thread_local Workspace ws;
        for (std::size_t n = begin; n < end;) {
            std::size_t used = 0;
            ws.jobs.clear();
            while (used < kBatchColumns && n < end) {
                const std::size_t point = n++;
                EcapeColumn& c = ws.columns[used];
                const MissingParcels missing = levels
                                                   ? build_column(in, point, c, [&](std::size_t k, std::size_t) {
                                                         return in.pressure_pa[k];
                                                     })
                                                   : build_column(in, point, c, [&](std::size_t, std::size_t at) {
                                                         return in.pressure_pa[at];
                                                     });
                // A parcel without its own values has none (NaN, and its
                // failure marked): made without them it would be some other
                // parcel with plausible numbers. A missing value at a level
                // of the column leaves every parcel missing: left out, the
                // lift would read across it from the levels beside it (the
                // light CAPE maps leave NaN the energy of the layers around
                // it).
                for (std::size_t p = 0; p < 3; ++p) {
                    if (missing[p] || c.missing) summaries[p][point] = {kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, true};
                }
                if (c.missing || (missing[0] && missing[1] && missing[2])) continue;
                // A column of one level cannot be lifted: all three parcels
                // fail, and so they do when the sounding is refused.
                if (c.size() <= 1) continue;
                lofton::EcapeSounding& sounding = ws.soundings[used];
                if (!sounding.load(c.height_m, c.pressure_pa, c.temperature_k, c.dewpoint_k, c.u_ms, c.v_ms)) continue;
                const bool mirrored = !o.latitude_deg.empty() &&
                                      kelvane_math::composite::supercell_storm(o.latitude_deg[point]).left_mover;
                const wind::WindVector motion = resolve_grid_storm_motion(c, o, word, mirrored);
                for (std::size_t p = 0; p < 3; ++p) {
                    lofton::EcapeParcelOptions& po = ws.options[used][p];
                    po = {};
                    po.mixed_layer_depth_pa = 10000.0;
                    po.inflow_bottom_m = 0.0;
                    po.inflow_top_m = 1000.0;
                    po.storm_u_ms = motion.u_ms;
                    po.storm_v_ms = motion.v_ms;
                    po.entrainment_rate = o.entrainment_rate;
                    po.pseudoadiabatic = o.pseudoadiabatic;
                    po.parcel_type = kParcelTypes[p];
                    po.storm_motion_type = lofton::StormMotionType::UserDefined;
                    ws.jobs.push_back({&sounding, &po});
                }
                ws.missing[used] = missing;
                ws.points[used++] = point;
            }
            if (ws.jobs.empty()) continue;
            ws.results.resize(ws.jobs.size());
            lofton::EcapeSounding::run(ws.jobs, ws.results, false);
            for (std::size_t u = 0; u < used; ++u) {
                for (std::size_t p = 0; p < 3; ++p) {
                    const auto& r = ws.results[3 * u + p];
                    if (!r || ws.missing[u][p]) continue;
                    // The CAPE beside the ECAPE is the undiluted parcel's, the
                    // energy its ECAPE is diluted from.
                    summaries[p][ws.points[u]] = {r->ecape_jkg,          r->ncape_jkg,        r->undiluted_cape_jkg,
                                                  r->cin_jkg,            r->lfc_m.value_or(0), r->el_m.value_or(0),
                                                  false};
                }
            }
        }
        return end - begin;
    });
    return EcapeGridTriplet{pack_ecape_results(summaries[0]), pack_ecape_results(summaries[1]),
                            pack_ecape_results(summaries[2])};
}

}  // namespace

void EcapeColumn::clear() {
    for (auto* x : {&pressure_pa, &height_m, &temperature_k, &dewpoint_k, &u_ms, &v_ms}) x->clear();
    missing = false;
}

void EcapeColumn::reserve(std::size_t levels) {
    for (auto* x : {&pressure_pa, &height_m, &temperature_k, &dewpoint_k, &u_ms, &v_ms}) x->reserve(levels);
}

std::vector<double> extract_column(Values field, std::size_t nx, std::size_t ny, std::size_t nz, std::size_t i,
                                   std::size_t j) {
    return kelvane_math::composite::extract_column(field, nz, ny, nx, j, i);
}

double dewpoint_from_mixing_ratio_k(double p_pa, double q_kgkg, double t_k) {
    return std::min(kelvane_math::composite::dewpoint_from_mixing_ratio(p_pa / 100.0, q_kgkg) + 273.15, t_k);
}

bool push_ecape_level(EcapeColumn& c, double p, double z, double t, double td, double u, double v) {
    if (c.size() > 0 && !kelvane_math::composite::level_above(c.pressure_pa.back(), c.height_m.back(), p, z)) {
        return false;
    }
    for (const double x : {p, z, t, td, u, v}) {
        if (!std::isfinite(x)) c.missing = true;
    }
    c.pressure_pa.push_back(p);
    c.height_m.push_back(z);
    c.temperature_k.push_back(t);
    c.dewpoint_k.push_back(std::min(td, t));
    c.u_ms.push_back(u);
    c.v_ms.push_back(v);
    return true;
}

void build_surface_augmented_ecape_column(const EcapeGridInputs& in, std::size_t n, EcapeColumn& c) {
    (void)build_column(in, n, c, [&](std::size_t, std::size_t at) { return in.pressure_pa[at]; });
}

void build_surface_augmented_ecape_column_levels(const EcapeGridInputs& in, std::size_t n, bool, EcapeColumn& c) {
    (void)build_column(in, n, c, [&](std::size_t k, std::size_t) { return in.pressure_pa[k]; });
}

bool level_pressures_bottom_first(Values p) { return !p.empty() && p.front() >= p.back(); }

wind::WindVector resolve_grid_storm_motion(const EcapeColumn& c, const EcapeGridOptions& o,
                                           lofton::StormMotionType type, bool mirrored) {
    if (o.storm_u_ms && o.storm_v_ms) return {*o.storm_u_ms, *o.storm_v_ms};
    std::vector<double> p_hpa(c.pressure_pa.size());
    std::transform(c.pressure_pa.begin(), c.pressure_pa.end(), p_hpa.begin(), [](double p) { return p / 100.0; });
    const wind::BunkersStormMotion b = wind::bunkers_storm_motion(p_hpa, c.u_ms, c.v_ms, c.height_m);
    switch (type) {
        case lofton::StormMotionType::LeftMoving:
            return mirrored ? b.right_mover : b.left_mover;
        case lofton::StormMotionType::MeanWind:
            return b.mean_wind;
        default:
            return mirrored ? b.left_mover : b.right_mover;
    }
}

EcapeGridFieldsWithFailureMask pack_ecape_results(std::span<const EcapeParcelSummary> s) {
    EcapeGridFieldsWithFailureMask out;
    const std::size_t n = s.size();
    for (auto* x : {&out.ecape_jkg, &out.ncape_jkg, &out.cape_jkg, &out.cin_jkg, &out.lfc_m, &out.el_m}) x->resize(n);
    out.failure_mask.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        out.ecape_jkg[i] = s[i].ecape_jkg;
        out.ncape_jkg[i] = s[i].ncape_jkg;
        out.cape_jkg[i] = s[i].cape_jkg;
        out.cin_jkg[i] = s[i].cin_jkg;
        out.lfc_m[i] = s[i].lfc_m;
        out.el_m[i] = s[i].el_m;
        out.failure_mask[i] = s[i].failed ? 1 : 0;
    }
    return out;
}

Result<EcapeGridTriplet, std::string> compute_ecape_triplet_with_failure_mask(const EcapeGridInputs& inputs,
                                                                              const EcapeGridOptions& options) {
    return triplet(inputs, options, false);
}

Result<EcapeGridTriplet, std::string> compute_ecape_triplet_with_failure_mask_levels(const EcapeGridInputs& inputs,
                                                                                     const EcapeGridOptions& options) {
    return triplet(inputs, options, true);
}

}  // namespace corvane::calc::severe::grid
