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

bool all_finite(const std::vector<double>& x) {
    for (double v : x) {
        if (!std::isfinite(v)) return false;
    }
    return true;
}

// Value of ya(k) and yb(k) at pressure x, linear in pressure, in the first
// pair of levels whose pressures enclose x (either order); NaN when none
// does. The quantities are asked for only at the levels of that pair.
struct AtPressure {
    double a, b;  // the two interpolated quantities
};
template <class A, class B>
AtPressure interpolate_in_pressure(const std::vector<double>& p, const A& ya, const B& yb, double x) {
    for (std::size_t k = 0; k + 1 < p.size(); ++k) {
        if (!((p[k] >= x && x >= p[k + 1]) || (p[k] <= x && x <= p[k + 1]))) continue;
        if (p[k + 1] == p[k]) return {ya(k), yb(k)};
        const double f = (x - p[k]) / (p[k + 1] - p[k]);
        const double a0 = ya(k), b0 = yb(k);
        return {a0 + f * (ya(k + 1) - a0), b0 + f * (yb(k + 1) - b0)};
    }
    return {kNaN, kNaN};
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
                if (c.size() > 2 && all_finite(c.p) && all_finite(c.t) && all_finite(c.td)) {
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
    const std::size_t n = VORLANT_TRY(check_column_inputs(nx, ny, v, s));
    const auto source = detail::grid_columns(v, s, nx, ny);
    Grid out(n);
    kelvane_math::parallel::for_each_range(n, [&](std::size_t begin, std::size_t end) {
        GroundColumn c;
        for (std::size_t i = begin; i < end; ++i) {
            // The lifted index reads the dewpoint of the surface alone (the
            // environment at 500 hPa gives it its temperature).
            c.load(source, i, GroundColumn::kTemperature | GroundColumn::kMixingRatio, kQFloor);
            c.td.assign(c.size(), kNaN);
            c.td[0] = dewpoint(c.p[0], c.q[0]);
            // The column must reach from at or below 500 hPa to at or above it.
            const bool spans_500 = c.p.front() >= 500.0 && c.p.back() <= 500.0;
            out[i] = spans_500 ? thermo::lifted_index(c.p, c.t, c.td) : kNaN;
        }
        return end - begin;
    });
    return out;
}

Result<Grid, CalcError> compute_lapse_rate_0_3km(std::size_t nx, std::size_t ny, const VolumeInputs& v,
                                                 const SurfaceInputs& s) {
    const std::size_t n = VORLANT_TRY(check_column_inputs(nx, ny, v, s));
    const auto source = detail::grid_columns(v, s, nx, ny);
    Grid out(n, kNaN);
    kelvane_math::parallel::for_each_range(n, [&](std::size_t begin, std::size_t end) {
        GroundColumn c;
        for (std::size_t i = begin; i < end; ++i) {
            c.load(source, i, GroundColumn::kTemperature);
            const std::vector<double>&h = c.h, &t = c.t;
            if (h.back() < 3000.0) continue;
            for (std::size_t j = 0; j + 1 < h.size(); ++j) {
                if (!(h[j] <= 3000.0 && 3000.0 <= h[j + 1])) continue;
                const double dh = h[j + 1] - h[j];
                const double f = std::fabs(dh) < 2.220446049250313e-16 ? 0.0 : (3000.0 - h[j]) / dh;
                out[i] = (t[0] - (t[j] + f * (t[j + 1] - t[j]))) / 3.0;
                break;
            }
        }
        return end - begin;
    });
    return out;
}

Result<Grid, CalcError> compute_lapse_rate_700_500(std::size_t nx, std::size_t ny, const VolumeInputs& v,
                                                   const SurfaceInputs& s) {
    const std::size_t n = VORLANT_TRY(check_column_inputs(nx, ny, v, s));
    const auto source = detail::grid_columns(v, s, nx, ny);
    Grid out(n);
    kelvane_math::parallel::for_each_range(n, [&](std::size_t begin, std::size_t end) {
        GroundColumn c;
        for (std::size_t i = begin; i < end; ++i) {
            // Over high terrain 700 hPa lies below the ground: the ground
            // column then has no level at or above that pressure and the
            // layer no lapse rate. Only the levels around 700 and 500 hPa are
            // read: their virtual temperatures are computed there alone.
            c.load(source, i, GroundColumn::kTemperature | GroundColumn::kMixingRatio, kQFloor);
            const auto tv = [&](std::size_t k) {
                const double w = thermo::mixing_ratio_gkg(c.p[k], dewpoint(c.p[k], c.q[k])) / 1000.0;
                return (c.t[k] + thermo::kCelsiusOffset) * (1.0 + thermo::kVirtualFactor * w) - thermo::kCelsiusOffset;
            };
            const auto h = [&](std::size_t k) { return c.h[k]; };
            const AtPressure at700 = interpolate_in_pressure(c.p, tv, h, 700.0);
            const AtPressure at500 = interpolate_in_pressure(c.p, tv, h, 500.0);
            const double dz_km = (at500.b - at700.b) / 1000.0;
            out[i] = dz_km > 0.0 ? (at700.a - at500.a) / dz_km : kNaN;
        }
        return end - begin;
    });
    return out;
}

}  // namespace vorlant_calc::derived
