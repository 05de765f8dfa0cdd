// The column fields: downdraft CAPE, lifted index and lapse rates. Each
// column starts with the surface, then the levels in their stored order.

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "../length_rule.hpp"
#include "kelvane_math/composite.hpp"
#include "kelvane_math/parallel.hpp"
#include "kelvane_math/thermo.hpp"
#include "vorlant_calc/derived.hpp"

namespace vorlant_calc::derived {

namespace {

namespace thermo = kelvane_math::thermo;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Dewpoint from a mixing ratio floored at 0 in these fields.
double dewpoint(double p_hpa, double q) { return kelvane_math::composite::dewpoint_from_mixing_ratio(p_hpa, q, 0.0); }

// The surface-first column of one point: pressure hPa, temperature °C,
// dewpoint °C.
struct SurfaceColumn {
    std::vector<double> p, t, td;

    // Without dewpoints_aloft only the surface dewpoint is computed (a
    // logarithm per level saved) and the others are NaN.
    void load(const VolumeInputs& v, const SurfaceInputs& s, std::size_t plane, std::size_t n,
              bool dewpoints_aloft = true) {
        const std::size_t size = v.nz + 1;
        p.resize(size);
        t.resize(size);
        td.resize(size);
        p[0] = s.psfc_pa[n] / 100.0;
        t[0] = s.t2_k[n] - thermo::kCelsiusOffset;
        td[0] = dewpoint(p[0], s.q2_kgkg[n]);
        for (std::size_t k = 0; k < v.nz; ++k) {
            const std::size_t at = n + k * plane;
            p[k + 1] = v.pressure_pa[at] / 100.0;
            t[k + 1] = v.temperature_c[at];
            td[k + 1] = dewpoints_aloft ? dewpoint(p[k + 1], v.qvapor_kgkg[at]) : kNaN;
        }
    }
};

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
    Grid out(n);
    // The usable columns of a task descend a batch at a time, side by side in
    // the moist lanes; the columns and the descents' memory serve the whole
    // task.
    constexpr std::size_t kBatch = thermo::kCapeCinBatch;
    kelvane_math::parallel::for_each_range(n, [&](std::size_t begin, std::size_t end) {
        std::vector<SurfaceColumn> columns(std::min(kBatch, end - begin));
        std::array<thermo::DowndraftColumn, kBatch> descents;
        std::array<thermo::DowndraftScratch, kBatch> scratch;
        std::array<double, kBatch> results;
        std::array<std::size_t, kBatch> slots;
        for (std::size_t first = begin; first < end; first += kBatch) {
            const std::size_t count = std::min(kBatch, end - first);
            std::size_t usable = 0;
            for (std::size_t l = 0; l < count; ++l) {
                SurfaceColumn& c = columns[l];
                c.load(v, s, n, first + l);
                if (c.p.size() > 2 && all_finite(c.p) && all_finite(c.t) && all_finite(c.td)) {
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
    Grid out(n);
    kelvane_math::parallel::for_each_range(n, [&](std::size_t begin, std::size_t end) {
        SurfaceColumn c;
        for (std::size_t i = begin; i < end; ++i) {
            // The lifted index reads the dewpoint of the surface alone (the
            // environment at 500 hPa gives it its temperature).
            c.load(v, s, n, i, false);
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
    Grid out(n, kNaN);
    kelvane_math::parallel::for_each_range(n, [&](std::size_t begin, std::size_t end) {
        std::vector<double> h(v.nz + 1), t(v.nz + 1);
        for (std::size_t i = begin; i < end; ++i) {
            h[0] = 0.0;
            t[0] = s.t2_k[i] - thermo::kCelsiusOffset;
            for (std::size_t k = 0; k < v.nz; ++k) {
                h[k + 1] = v.height_agl_m[i + k * n];
                t[k + 1] = v.temperature_c[i + k * n];
            }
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
    Grid out(n);
    kelvane_math::parallel::for_each_range(n, [&](std::size_t begin, std::size_t end) {
        // Only the levels around 700 and 500 hPa are read: their virtual
        // temperatures are computed there alone.
        std::vector<double> p(v.nz);
        for (std::size_t i = begin; i < end; ++i) {
            // Over high terrain the 700 hPa level lies below the ground, where
            // a model's levels hold extrapolated values and heights above
            // ground clamped together: such a layer has no lapse rate.
            if (!(s.psfc_pa[i] >= 70000.0)) {
                out[i] = kNaN;
                continue;
            }
            for (std::size_t k = 0; k < v.nz; ++k) p[k] = v.pressure_pa[i + k * n] / 100.0;
            const auto tv = [&](std::size_t k) {
                const std::size_t at = i + k * n;
                const double t = v.temperature_c[at];
                const double w = thermo::mixing_ratio_gkg(p[k], dewpoint(p[k], v.qvapor_kgkg[at])) / 1000.0;
                return (t + thermo::kCelsiusOffset) * (1.0 + thermo::kVirtualFactor * w) - thermo::kCelsiusOffset;
            };
            const auto h = [&](std::size_t k) { return v.height_agl_m[i + k * n]; };
            const AtPressure at700 = interpolate_in_pressure(p, tv, h, 700.0);
            const AtPressure at500 = interpolate_in_pressure(p, tv, h, 500.0);
            const double dz_km = (at500.b - at700.b) / 1000.0;
            out[i] = dz_km > 0.0 ? (at700.a - at500.a) / dz_km : kNaN;
        }
        return end - begin;
    });
    return out;
}

}  // namespace vorlant_calc::derived
