// The column fields: downdraft CAPE, lifted index and lapse rates. Each
// reads the ground column of its point: the surface, then the levels above
// it (kelvane_math::composite::GroundColumn).

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "../grid_columns.hpp"
#include "../length_rule.hpp"
#include "kelvane_math/composite.hpp"
#include "kelvane_math/parallel.hpp"
#include "kelvane_math/thermo.hpp"
#include "vorlant_calc/derived.hpp"

namespace vorlant_calc::derived {

namespace {

namespace thermo = kelvane_math::thermo;
using kelvane_math::composite::GroundColumn;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The mixing ratio is floored at 0 in these fields.
constexpr double kQFloor = 0.0;

// Dewpoint from a mixing ratio floored at 0.
double dewpoint(double p_hpa, double q) { return kelvane_math::composite::dewpoint_from_mixing_ratio(p_hpa, q, kQFloor); }

Result<std::size_t, CalcError> check_column_inputs(std::size_t nx, std::size_t ny, const VolumeInputs& v,
                                                   const SurfaceInputs& s) {
    VORLANT_TRY(detail::check_volume(v, nx, ny, detail::Pressure::PerPoint));
    VORLANT_TRY(detail::check_surface(s, nx, ny));
    return nx * ny;
}

// value(column) of the ground column of every point (read: pressures,
// heights and `reads`, the mixing ratio floored at 0), one column at a time
// on the pool.
template <class F>
Result<Grid, CalcError> per_ground_column(std::size_t nx, std::size_t ny, const VolumeInputs& v,
                                          const SurfaceInputs& s, unsigned reads, F&& value) {
    const std::size_t n = VORLANT_TRY(check_column_inputs(nx, ny, v, s));
    const auto source = detail::grid_columns(v, s, nx, ny);
    Grid out(n);
    kelvane_math::parallel::for_each_range(n, [&](std::size_t begin, std::size_t end) {
        GroundColumn c;
        for (std::size_t i = begin; i < end; ++i) {
            c.load(source, i, reads, kQFloor);
            out[i] = value(c);
        }
        return end - begin;
    });
    return out;
}

// The lapse rate of a layer of every ground column, by the one rule of
// every lane (kelvane_math::thermo::lapse_rate_k_per_km).
Result<Grid, CalcError> lapse_rate(std::size_t nx, std::size_t ny, const VolumeInputs& v, const SurfaceInputs& s,
                                   thermo::LapseLayer layer) {
    return per_ground_column(nx, ny, v, s, GroundColumn::kTemperature | GroundColumn::kDewpoint,
                             [&](const GroundColumn& c) {
                                 return thermo::lapse_rate_k_per_km(
                                     c.p, c.h,
                                     [&](std::size_t k) {
                                         return thermo::lapse_rate_virtual_temperature_c(c.p[k], c.t[k], c.td[k]);
                                     },
                                     layer);
                             });
}

}  // namespace

std::vector<double> column(Values field, std::size_t stride, std::size_t nz, std::size_t index) {
    std::vector<double> out(nz);
    for (std::size_t k = 0; k < nz; ++k) out[k] = field[index + k * stride];
    return out;
}

std::vector<double> column_with_surface_hpa(Values pressure_pa, Values psfc_pa, std::size_t stride, std::size_t nz,
                                            std::size_t index) {
    std::vector<double> out(nz + 1);
    out[0] = psfc_pa[index] / 100.0;
    for (std::size_t k = 0; k < nz; ++k) out[k + 1] = pressure_pa[index + k * stride] / 100.0;
    return out;
}

Result<Grid, CalcError> compute_dcape(std::size_t nx, std::size_t ny, const VolumeInputs& v, const SurfaceInputs& s) {
    const std::size_t n = VORLANT_TRY(check_column_inputs(nx, ny, v, s));
    const auto source = detail::grid_columns(v, s, nx, ny);
    Grid out(n);
    // The usable columns of a task descend a batch at a time, side by side in
    // the moist lanes; the columns and the descents' memory serve the whole
    // task.
    constexpr std::size_t kBatch = thermo::kCapeCinBatch;
    kelvane_math::parallel::for_each_range(n, [&](std::size_t begin, std::size_t end) {
        std::vector<GroundColumn> columns(std::min(kBatch, end - begin));
        std::array<thermo::DowndraftColumn, kBatch> descents;
        std::array<thermo::DowndraftScratch, kBatch> scratch;
        std::array<double, kBatch> results;
        std::array<std::size_t, kBatch> slots;
        for (std::size_t first = begin; first < end; first += kBatch) {
            const std::size_t count = std::min(kBatch, end - first);
            std::size_t usable = 0;
            for (std::size_t l = 0; l < count; ++l) {
                GroundColumn& c = columns[l];
                c.load(source, first + l, GroundColumn::kTemperature | GroundColumn::kDewpoint, kQFloor);
                if (c.size() > 2) {
                    descents[usable] = {c.p, c.t, c.td};
                    slots[usable++] = first + l;
                } else {
                    out[first + l] = kNaN;
                }
            }
            thermo::downdraft_cape_lanes({descents.data(), usable}, {scratch.data(), usable},
                                         {results.data(), usable});
            for (std::size_t u = 0; u < usable; ++u) out[slots[u]] = results[u];
        }
        return end - begin;
    });
    return out;
}

Result<Grid, CalcError> compute_lifted_index(std::size_t nx, std::size_t ny, const VolumeInputs& v,
                                             const SurfaceInputs& s) {
    return per_ground_column(nx, ny, v, s, GroundColumn::kTemperature | GroundColumn::kMixingRatio,
                             [](GroundColumn& c) {
                                 // The lifted index reads the dewpoint of the surface alone (the
                                 // environment at 500 hPa gives it its temperature).
                                 c.td.assign(c.size(), kNaN);
                                 c.td[0] = dewpoint(c.p[0], c.q[0]);
                                 // The column must reach from at or below 500 hPa to at or above it.
                                 const bool spans_500 = c.p.front() >= 500.0 && c.p.back() <= 500.0;
                                 return spans_500 ? thermo::lifted_index(c.p, c.t, c.td) : kNaN;
                             });
}

Result<Grid, CalcError> compute_lapse_rate_0_3km(std::size_t nx, std::size_t ny, const VolumeInputs& v,
                                                 const SurfaceInputs& s) {
    return lapse_rate(nx, ny, v, s, {false, 0.0, 3000.0});
}

Result<Grid, CalcError> compute_lapse_rate_700_500(std::size_t nx, std::size_t ny, const VolumeInputs& v,
                                                   const SurfaceInputs& s) {
    // Over high terrain 700 hPa lies below the ground: the ground column
    // then has no level at or above that pressure and the layer no lapse
    // rate.
    return lapse_rate(nx, ny, v, s, {true, 700.0, 500.0});
}

}  // namespace vorlant_calc::derived
