// CAPE and CIN of one parcel lifted through one column.

#include <algorithm>
#include <cmath>
#include <limits>

#include "kelvane_math/composite.hpp"
#include "kelvane_math/thermo.hpp"
#include "kernels_simd.hpp"

namespace kelvane_math::thermo {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Virtual temperature (K) of saturated air at p.
double saturated_virtual_temperature_k(double p_hpa, double t_c) {
    return virtual_temperature_k(t_c, mixing_ratio_gkg(p_hpa, t_c) / 1000.0);
}

// Pressure at a height, linear in height, searching the layers from the top
// down; heights beyond the profile take the pressure of its nearer end.
double pressure_at_height(std::span<const double> p, std::span<const double> h, double z) {
    const std::size_t n = p.size();
    if (z >= h[n - 1]) return p[n - 1];
    if (z <= h[0]) return p[0];
    for (std::size_t i = n - 1; i >= 1; --i) {
        const double lo = h[i - 1];
        const double hi = h[i];
        if ((lo <= z && z <= hi) || (hi <= z && z <= lo)) {
            if (hi == lo) return p[i];
            return p[i - 1] + (z - lo) / (hi - lo) * (p[i] - p[i - 1]);
        }
    }
    return kNaN;
}

// A pack of values from x (count of them; the other lanes get pad).
template <class V>
KELVANE_INLINE simd::Pack<V> gather(const double* x, std::size_t count, double pad) {
    simd::Pack<V> r = simd::Pack<V>::splat(pad);
    for (std::size_t l = 0; l < count; ++l) r[static_cast<int>(l)] = x[l];
    return r;
}
template <class V>
KELVANE_INLINE void scatter(const simd::Pack<V>& v, double* out, std::size_t count) {
    for (std::size_t l = 0; l < count; ++l) out[l] = v[static_cast<int>(l)];
}

// The environment's virtual temperatures (K) of levels [0, n), a pack of
// levels at a time.
template <class V>
KELVANE_INLINE void environment_with(const double* p, const double* t, const double* td, std::size_t n,
                                     double* tv_env) {
    for (std::size_t i = 0; i < n; i += simd::kWidth) {
        const std::size_t c = std::min<std::size_t>(simd::kWidth, n - i);
        scatter(detail::virtual_temperature_pack(gather<V>(p + i, c, 500.0), gather<V>(t + i, c, 0.0),
                                                 gather<V>(td + i, c, 0.0)),
                tv_env + i, c);
    }
}

#ifdef KELVANE_AVX2
KELVANE_AVX2 void environment_avx2(const double* p, const double* t, const double* td, std::size_t n,
                                   double* tv_env) {
    environment_with<simd::v4d>(p, t, td, n, tv_env);
}
#endif

void environment(const double* p, const double* t, const double* td, std::size_t n, double* tv_env) {
#ifdef KELVANE_AVX2
    if (simd::use_avx2()) return environment_avx2(p, t, td, n, tv_env);
#endif
    environment_with<simd::v2d>(p, t, td, n, tv_env);
}

// A level above the LCL, where the parcel follows the moist adiabat.
bool in_moist_branch(double p, double p_lcl) { return p > 0.0 && p < p_lcl; }

// The buoyant and the negative area (J/kg) of one layer whose relative
// buoyancy (Tv_parcel - Tv_env) / Tv_env goes linearly from x0 to x1 over
// dz: a layer that changes sign is split where it crosses zero.
struct LayerAreas {
    double positive = 0.0, negative = 0.0;
};
LayerAreas layer_areas(double dz, double x0, double x1) {
    const double whole = kGravity * 0.5 * dz * (x0 + x1);
    if (x0 >= 0.0 && x1 >= 0.0) return {whole, 0.0};
    if (x0 <= 0.0 && x1 <= 0.0) return {0.0, whole};
    // Each part is a triangle over its share of the layer.
    const double up = x0 > 0.0 ? x0 : x1, down = x0 > 0.0 ? x1 : x0;
    const double share = up / (up - down);
    return {kGravity * 0.5 * dz * share * up, kGravity * 0.5 * dz * (1.0 - share) * down};
}

// Whether the parcel's own values are missing: the surface, or a level of
// the mixed layer or of the most-unstable search layer (the levels from the
// ground up to the first one beyond the layer's top). A parcel made without
// them would be some other parcel, and its "no CAPE" would read as stable air
// where the data are missing.
bool parcel_missing(const CapeCinScratch& s, std::string_view parcel_kind, double ml_depth_hpa,
                    double mu_depth_hpa) {
    const double depth = parcel_kind == "ml" ? ml_depth_hpa : parcel_kind == "mu" ? mu_depth_hpa : 0.0;
    const double top = s.p[0] - depth;
    for (std::size_t i = 0; i < s.p.size() && !(s.p[i] < top); ++i) {
        if (std::isnan(s.p[i]) || std::isnan(s.t[i]) || std::isnan(s.td[i])) return true;
    }
    const Parcel& x = s.parcel;
    return !(std::isfinite(x.pressure_hpa) && std::isfinite(x.temperature_c) && std::isfinite(x.dewpoint_c));
}

// Steps 1 to 3 and the pressures of the moist branch.
void begin_lift(const CapeCinColumn& c, double ml_depth_hpa, double mu_depth_hpa, std::string_view parcel_kind,
                CapeCinScratch& s) {
    // 1-2. Units are recognised from the surface values; the surface becomes
    // level 0 and every dewpoint is capped at its temperature. The levels
    // follow by the ground column's rule (composite::walk_ground_column):
    // a level below the ground (a model's isobaric levels are extrapolated
    // there) or behind the column is left out. A column whose heights are
    // not given (none above 0: they are worked out from the pressures below)
    // is placed by its pressures alone.
    const bool in_pa = c.psfc > 2000.0;
    const double t_offset = c.tsfc > 150.0 ? kCelsiusOffset : 0.0;
    const double psfc = in_pa ? c.psfc / 100.0 : c.psfc;
    std::size_t n = 1;
    s.p.resize(c.p.size() + 1);
    s.t.resize(c.p.size() + 1);
    s.td.resize(c.p.size() + 1);
    s.h.resize(c.p.size() + 1);
    s.p[0] = psfc;
    s.t[0] = c.tsfc - t_offset;
    s.td[0] = std::min(c.tdsfc - t_offset, s.t[0]);
    s.h[0] = 0.0;
    const std::span<const double> heights = c.h.first(c.p.size());
    const bool heights_given = std::any_of(heights.begin(), heights.end(), [](double x) { return x > 0.0; });
    composite::walk_ground_column(
        psfc, c.p.size(),
        [&](std::size_t i) {
            return composite::LevelPlace{in_pa ? c.p[i] / 100.0 : c.p[i],
                                         heights_given ? c.h[i] : static_cast<double>(i + 1)};
        },
        [&](std::size_t i, double p, double) {
            s.p[n] = p;
            s.t[n] = c.t[i] - t_offset;
            s.td[n] = std::min(c.td[i] - t_offset, s.t[n]);
            s.h[n] = c.h[i];
            ++n;
        });
    for (auto* x : {&s.p, &s.t, &s.td, &s.h}) x->resize(n);
    s.tv_env.resize(n);
    s.tv_parcel.resize(n);
    const std::span<const double> P(s.p), T(s.t), TD(s.td), H(s.h);

    // 3. The parcel and its LCL.
    s.parcel = Parcel{P[0], T[0], TD[0]};
    if (parcel_kind == "ml") {
        s.parcel = get_mixed_layer_parcel(P, T, TD, ml_depth_hpa);
    } else if (parcel_kind == "mu") {
        s.parcel = get_most_unstable_parcel(P, T, TD, mu_depth_hpa);
    }
    s.missing = parcel_missing(s, parcel_kind, ml_depth_hpa, mu_depth_hpa);
    if (s.missing) return;
    s.theta_k = potential_temperature_k(s.parcel.pressure_hpa, s.parcel.temperature_c);
    s.lcl = lifting_condensation_level(s.parcel.pressure_hpa, s.parcel.temperature_c, s.parcel.dewpoint_c);
    const double p_lcl = s.lcl.pressure_hpa;
    s.lcl_height_m = get_height_at_pres(P, H, p_lcl);
    environment(s.p.data(), s.t.data(), s.td.data(), n, s.tv_env.data());

    // The moist branch runs from the LCL through every level above it.
    s.branch_p.clear();
    s.branch_p.push_back(p_lcl);
    for (std::size_t i = 0; i < n; ++i) {
        if (in_moist_branch(P[i], p_lcl)) s.branch_p.push_back(P[i]);
    }
    s.branch_t.resize(s.branch_p.size());
}

// Steps 4 to 9, once the moist branch is integrated.
CapeCinResult finish_lift(CapeCinScratch& s, std::optional<double> cap_height_m) {
    const std::span<const double> P(s.p), H(s.h), tv_env(s.tv_env);
    const std::size_t n = P.size();
    const double p_lcl = s.lcl.pressure_hpa;

    // 4. Parcel virtual temperature: dry adiabat with the parcel's mixing
    // ratio up to the LCL, the integrated moist adiabat above. The branch
    // holds exactly the levels above the LCL in level order, so a level's
    // moist temperature is the next branch value.
    const double w0 = mixing_ratio_gkg(s.parcel.pressure_hpa, s.parcel.dewpoint_c) / 1000.0;
    const double dry_factor = (1.0 + w0 / kEpsilon) / (1.0 + w0);
    std::size_t next_branch = 1;
    for (std::size_t i = 0; i < n; ++i) {
        double tv = kNaN;
        if (P[i] > 0.0) {
            if (P[i] >= p_lcl) {
                tv = s.theta_k * std::pow(P[i] / 1000.0, kKappa) * dry_factor;
            } else if (in_moist_branch(P[i], p_lcl)) {
                tv = saturated_virtual_temperature_k(P[i], s.branch_t[next_branch++]);
            }
        }
        s.tv_parcel[i] = tv;
    }
    const std::span<const double> tv_parcel(s.tv_parcel);
    const auto buoyancy = [&](std::size_t i) { return tv_parcel[i] - tv_env[i]; };

    // 5. The buoyant levels at or above the LCL: CAPE runs from the lowest
    // (the base of its layer is the lowest LFC) to the highest (its layer
    // holds the EL), both found on the profile that is integrated below. The
    // search starts at the first level at or above the LCL (level 0 when the
    // LCL lies above the column).
    std::size_t start = 0;
    while (start < n && !(P[start] <= p_lcl)) ++start;
    if (start == n) start = 0;
    std::size_t lowest = n, highest = n;
    for (std::size_t i = start; i < n; ++i) {
        if (buoyancy(i) > 0.0) {
            if (lowest == n) lowest = i;
            highest = i;
        }
    }
    if (lowest == n) return {0.0, 0.0, s.lcl_height_m, kNaN};

    // 6. Heights: the given ones, or a hypsometric column when none is above
    // ground. The layer-mean virtual temperature is already in K.
    std::span<const double> z = H;
    if (std::none_of(H.begin(), H.end(), [](double x) { return x > 0.0; })) {
        s.z.assign(n, 0.0);
        for (std::size_t i = 1; i < n; ++i) {
            s.z[i] = s.z[i - 1];
            if (P[i - 1] > 0.0 && P[i] > 0.0) {
                s.z[i] += hypsometric_thickness_m(P[i - 1], P[i], tv_env[i - 1], tv_env[i]);
            }
        }
        z = s.z;
    }

    // 7. A cap height ends the integration there when the EL lies above it.
    double p_cap = 0.0;
    if (cap_height_m) {
        double el = P[n - 1];
        if (highest + 1 < n) {
            const double above = buoyancy(highest + 1);
            el = std::isnan(above) ? P[highest]
                                    : buoyancy_zero_crossing(P[highest], P[highest + 1], buoyancy(highest), above);
        }
        const double at_cap = pressure_at_height(P, H, *cap_height_m);
        if (el <= at_cap) p_cap = std::max(at_cap, P[n - 1]);
    }

    // 8. Buoyancy integrated layer by layer (the layer i lies between levels
    // i - 1 and i). CAPE is the buoyant area of every layer from the one that
    // reaches the lowest LFC to the one that leaves the EL level, however
    // many stable layers lie between. The layers also go, ground up, to the
    // free-convection rule, which places the LFC reported and counts the CIN
    // beneath it: buoyancy counts there from the LCL up (the dry ascent's
    // below it does not), the layer that holds the LCL split there, its
    // buoyancy taken as linear in pressure between its levels.
    const std::size_t first_buoyant = std::max<std::size_t>(lowest, 1), last_buoyant = std::min(highest + 1, n - 1);
    double cape = 0.0;
    FreeConvection rule;
    // One piece of a layer from pressure pa (buoyancy ba K, relative xa) up
    // dz metres to pb (bb, xb).
    const auto feed = [&](double dz, double pa, double pb, double ba, double bb, double xa, double xb, bool free_air) {
        const LayerAreas a = layer_areas(dz, xa, xb);
        if (!free_air) {
            rule.below_lcl(a.negative);
            return;
        }
        rule.layer(pa, pb, ba, bb, a.positive, a.negative);
    };
    for (std::size_t i = 1; i < n; ++i) {
        if (!(P[i] > 0.0) || std::isnan(tv_parcel[i - 1]) || std::isnan(tv_parcel[i]) || P[i] < p_cap ||
            std::fabs(z[i] - z[i - 1]) < 1e-6 || tv_env[i - 1] <= 0.0 || tv_env[i] <= 0.0) {
            continue;
        }
        const double b0 = buoyancy(i - 1), b1 = buoyancy(i);
        const double x0 = b0 / tv_env[i - 1], x1 = b1 / tv_env[i], dz = z[i] - z[i - 1];
        if (i >= first_buoyant && i <= last_buoyant) cape += layer_areas(dz, x0, x1).positive;
        if (!(i == start && P[i - 1] > p_lcl)) {
            feed(dz, P[i - 1], P[i], b0, b1, x0, x1, i > start);
            continue;
        }
        const double f = (P[i - 1] - p_lcl) / (P[i - 1] - P[i]);
        const double b_lcl = b0 + f * (b1 - b0), x_lcl = x0 + f * (x1 - x0);
        feed(f * dz, P[i - 1], p_lcl, b0, b_lcl, x0, x_lcl, false);
        feed((1.0 - f) * dz, p_lcl, P[i], b_lcl, b1, x_lcl, x1, true);
    }
    const double cin = rule.cin();
    const double lfc = rule.lfc();
    const double lfc_height_m = get_height_at_pres(P, H, std::isnan(lfc) || lfc > p_lcl ? p_lcl : lfc);
    return {cape, cin, s.lcl_height_m, lfc_height_m};
}

}  // namespace

void cape_cin_core_lanes(std::span<const CapeCinColumn> columns, double ml_depth_hpa, double mu_depth_hpa,
                         std::optional<double> cap_height_m, std::string_view parcel_kind,
                         std::span<CapeCinScratch> scratch, std::span<CapeCinResult> results) {
    // Columns enter the moist lanes as lanes free up; each is finished as
    // soon as its moist branch is integrated.
    detail::MoistLanes lanes;
    std::size_t next = 0;
    auto feed = [&] {
        while (next < columns.size() && lanes.has_free_lane()) {
            const std::size_t c = next++;
            CapeCinScratch& s = scratch[c];
            begin_lift(columns[c], ml_depth_hpa, mu_depth_hpa, parcel_kind, s);
            if (s.missing) {
                results[c] = {kNaN, kNaN, kNaN, kNaN};
            } else if (!lanes.start({s.branch_p, s.lcl.temperature_c, s.branch_t}, c)) {
                results[c] = finish_lift(s, cap_height_m);
            }
        }
    };
    feed();
    std::size_t done[detail::MoistLanes::kLanes];
    while (lanes.active() > 0) {
        const std::size_t completed = lanes.step(done);
        for (std::size_t k = 0; k < completed; ++k) results[done[k]] = finish_lift(scratch[done[k]], cap_height_m);
        feed();
    }
}

CapeCinResult cape_cin_core(std::span<const double> p, std::span<const double> t, std::span<const double> td,
                            std::span<const double> h, double psfc, double tsfc, double tdsfc, double ml_depth_hpa,
                            double mu_depth_hpa, std::optional<double> cap_height_m, std::string_view parcel_kind) {
    const CapeCinColumn column{p, t, td, h, psfc, tsfc, tdsfc};
    CapeCinScratch scratch;
    CapeCinResult result;
    cape_cin_core_lanes({&column, 1}, ml_depth_hpa, mu_depth_hpa, cap_height_m, parcel_kind, {&scratch, 1},
                        {&result, 1});
    return result;
}

}  // namespace kelvane_math::thermo
