// CAPE and CIN of one parcel lifted through one column.

#include <algorithm>
#include <cmath>
#include <limits>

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

// Pressure where the buoyancy crosses zero between level a (b_a) and level b (b_b).
double zero_crossing(double p_a, double p_b, double b_a, double b_b) {
    return p_a + (p_b - p_a) * (0.0 - b_a) / (b_b - b_a);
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

// The per-level vector work of a lift: environment virtual temperatures (K)
// of levels [0, n), and the buoyancy (K of virtual temperature) of the
// saturated parcel of adiabat θm at levels [from, n), a pack of levels at a time.
template <class V>
KELVANE_INLINE void level_work_with(const double* p, const double* t, const double* td, double theta_m,
                                    std::size_t from, std::size_t n, double* tv_env, double* buoyancy) {
    for (std::size_t i = 0; i < n; i += simd::kWidth) {
        const std::size_t c = std::min<std::size_t>(simd::kWidth, n - i);
        scatter(detail::virtual_temperature_pack(gather<V>(p + i, c, 500.0), gather<V>(t + i, c, 0.0),
                                                 gather<V>(td + i, c, 0.0)),
                tv_env + i, c);
    }
    for (std::size_t i = from; i < n; i += simd::kWidth) {
        const std::size_t c = std::min<std::size_t>(simd::kWidth, n - i);
        const simd::Pack<V> pp = gather<V>(p + i, c, 500.0);
        const simd::Pack<V> tp = detail::satlift_pack(pp, theta_m);
        scatter(detail::virtual_temperature_pack(pp, tp, tp) - gather<V>(tv_env + i, c, 0.0), buoyancy + i, c);
    }
}

#ifdef KELVANE_AVX2
KELVANE_AVX2 void level_work_avx2(const double* p, const double* t, const double* td, double theta_m,
                                  std::size_t from, std::size_t n, double* tv_env, double* buoyancy) {
    level_work_with<simd::v4d>(p, t, td, theta_m, from, n, tv_env, buoyancy);
}
#endif

void level_work(const double* p, const double* t, const double* td, double theta_m, std::size_t from,
                std::size_t n, double* tv_env, double* buoyancy) {
#ifdef KELVANE_AVX2
    if (simd::use_avx2()) return level_work_avx2(p, t, td, theta_m, from, n, tv_env, buoyancy);
#endif
    level_work_with<simd::v2d>(p, t, td, theta_m, from, n, tv_env, buoyancy);
}

// A level above the LCL, where the parcel follows the moist adiabat.
bool in_moist_branch(double p, double p_lcl) { return p > 0.0 && p < p_lcl; }


// Steps 1 to 5 and the pressures of the moist branch. Sets s.done (with
// s.result) when the column has no LFC and nothing else is to be computed.
void begin_lift(const CapeCinColumn& c, double ml_depth_hpa, double mu_depth_hpa, std::optional<double> cap_height_m,
                std::string_view parcel_kind, CapeCinScratch& s) {
    // 1-2. Units are recognised from the surface values; the surface becomes
    // level 0 and every dewpoint is capped at its temperature.
    const bool in_pa = c.psfc > 2000.0;
    const double t_offset = c.tsfc > 150.0 ? kCelsiusOffset : 0.0;
    const std::size_t n = c.p.size() + 1;
    s.p.resize(n);
    s.t.resize(n);
    s.td.resize(n);
    s.h.resize(n);
    s.tv_env.resize(n);
    s.p[0] = in_pa ? c.psfc / 100.0 : c.psfc;
    s.t[0] = c.tsfc - t_offset;
    s.td[0] = std::min(c.tdsfc - t_offset, s.t[0]);
    s.h[0] = 0.0;
    for (std::size_t i = 1; i < n; ++i) {
        s.p[i] = in_pa ? c.p[i - 1] / 100.0 : c.p[i - 1];
        s.t[i] = c.t[i - 1] - t_offset;
        s.td[i] = std::min(c.td[i - 1] - t_offset, s.t[i]);
        s.h[i] = c.h[i - 1];
    }
    const std::span<const double> P(s.p), T(s.t), TD(s.td), H(s.h);
    const double p_top = P[n - 1];

    // 3. The parcel and its LCL.
    s.parcel = Parcel{P[0], T[0], TD[0]};
    if (parcel_kind == "ml") {
        s.parcel = get_mixed_layer_parcel(P, T, TD, ml_depth_hpa);
    } else if (parcel_kind == "mu") {
        s.parcel = get_most_unstable_parcel(P, T, TD, mu_depth_hpa);
    }
    s.theta_k = potential_temperature_k(s.parcel.pressure_hpa, s.parcel.temperature_c);
    s.lcl = lifting_condensation_level(s.parcel.pressure_hpa, s.parcel.temperature_c, s.parcel.dewpoint_c);
    const double p_lcl = s.lcl.pressure_hpa;
    s.lcl_height_m = get_height_at_pres(P, H, p_lcl);
    const double theta_m = saturated_adiabat_parameter(s.lcl.temperature_c, p_lcl);

    // 4. LFC and EL from the saturated parcel of the Wobus adiabat. The
    // buoyancies (with the environment's virtual temperatures) come first,
    // a pack of levels at a time.
    std::size_t start = 0;
    while (start < n && !(P[start] <= p_lcl)) ++start;
    if (start == n) start = 0;
    const std::size_t first = start > 0 ? start - 1 : 0;
    s.tv_parcel.resize(n);  // holds the buoyancies until step 6
    level_work(s.p.data(), s.t.data(), s.td.data(), theta_m, first, n, s.tv_env.data(), s.tv_parcel.data());
    const std::span<const double> b(s.tv_parcel);
    double lfc = p_lcl;
    double el = p_lcl;
    bool lfc_found = false;
    for (std::size_t i = start; i < n; ++i) {
        // The level below counts as not positive when it was not scanned.
        const bool previous_positive = i > start && b[i - 1] > 0.0;
        if (b[i] > 0.0 && !previous_positive) {
            if (i == 0) {
                lfc = P[0];
            } else {
                // Below the LCL the buoyancy is still that of the saturated parcel.
                lfc = b[i - 1] >= 0.0 ? p_lcl : zero_crossing(P[i - 1], P[i], b[i - 1], b[i]);
            }
            // Each new positive layer moves the LFC up to its base.
            el = p_top;
            lfc_found = true;
        } else if (b[i] <= 0.0 && previous_positive) {
            el = b[i] == b[i - 1] ? P[i] : zero_crossing(P[i - 1], P[i], b[i - 1], b[i]);
        }
    }
    if (!lfc_found) {
        s.done = true;
        s.result = {0.0, 0.0, s.lcl_height_m, kNaN};
        return;
    }
    if (b[n - 1] > 0.0) el = p_top;
    s.lfc_height_m = get_height_at_pres(P, H, std::isnan(lfc) || lfc > p_lcl ? p_lcl : lfc);

    // 5. A cap height lowers the top of the integration.
    if (cap_height_m) {
        const double p_cap = pressure_at_height(P, H, *cap_height_m);
        if (el <= p_cap) el = std::max(p_cap, p_top);
    }
    s.el_hpa = el;

    // The moist branch runs from the LCL through every level above it.
    s.branch_p.clear();
    s.branch_p.push_back(p_lcl);
    for (std::size_t i = 0; i < n; ++i) {
        if (in_moist_branch(P[i], p_lcl)) s.branch_p.push_back(P[i]);
    }
    s.branch_t.resize(s.branch_p.size());
    s.done = false;
}

// Steps 6 to 10, once the moist branch is integrated.
CapeCinResult finish_lift(CapeCinScratch& s) {
    const std::span<const double> P(s.p), H(s.h), tv_env(s.tv_env);
    const std::size_t n = P.size();
    const double p_lcl = s.lcl.pressure_hpa;

    // 6. Parcel virtual temperature: dry adiabat with the parcel's mixing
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

    // 7. Heights: the given ones, or a hypsometric column when none is above
    // ground. The layer-mean virtual temperature is already in K.
    std::span<const double> z = H;
    if (std::none_of(H.begin(), H.end(), [](double x) { return x > 0.0; })) {
        s.z.assign(n, 0.0);
        for (std::size_t i = 1; i < n; ++i) {
            s.z[i] = s.z[i - 1];
            if (P[i - 1] > 0.0 && P[i] > 0.0) {
                s.z[i] += (tv_env[i - 1] + tv_env[i]) / 2.0 * kRd / kGravity * std::log(P[i - 1] / P[i]);
            }
        }
        z = s.z;
    }
    double el = s.el_hpa;
    if (std::isnan(el) || el <= 0.0) el = P[n - 1];

    // 8. The last level where the parcel becomes warmer than its environment.
    std::size_t crossing = 0;
    for (std::size_t i = 1; i < n; ++i) {
        if (std::isnan(tv_parcel[i - 1]) || std::isnan(tv_parcel[i])) continue;
        if (tv_parcel[i - 1] <= tv_env[i - 1] && tv_parcel[i] > tv_env[i]) crossing = i;
    }

    // 9. Buoyancy integrated layer by layer up to the EL. With a crossing,
    // positive area counts above it and negative area below it.
    double cape = 0.0;
    double cin = 0.0;
    for (std::size_t i = 1; i < n; ++i) {
        if (!(P[i] > 0.0) || std::isnan(tv_parcel[i - 1]) || std::isnan(tv_parcel[i]) || P[i] < el ||
            std::fabs(z[i] - z[i - 1]) < 1e-6 || tv_env[i - 1] <= 0.0 || tv_env[i] <= 0.0) {
            continue;
        }
        const double b = kGravity * 0.5 * (z[i] - z[i - 1]) *
                         ((tv_parcel[i - 1] - tv_env[i - 1]) / tv_env[i - 1] + (tv_parcel[i] - tv_env[i]) / tv_env[i]);
        if (crossing == 0) {
            if (b > 0.0) cape += b;
            else cin += b;
        } else if (b > 0.0 && i >= crossing) {
            cape += b;
        } else if (b < 0.0 && i <= crossing) {
            cin += b;
        }
    }
    return {cape, cin, s.lcl_height_m, s.lfc_height_m};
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
            begin_lift(columns[c], ml_depth_hpa, mu_depth_hpa, cap_height_m, parcel_kind, s);
            if (s.done) {
                results[c] = s.result;
            } else if (!lanes.start({s.branch_p, s.lcl.temperature_c, s.branch_t}, c)) {
                results[c] = finish_lift(s);
            }
        }
    };
    feed();
    std::size_t done[detail::MoistLanes::kLanes];
    while (lanes.active() > 0) {
        const std::size_t completed = lanes.step(done);
        for (std::size_t k = 0; k < completed; ++k) results[done[k]] = finish_lift(scratch[done[k]]);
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
