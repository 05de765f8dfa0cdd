// The light lift of CAPE and CIN. A parcel's lift has three parts. Its start
// (the layer, the LCL, the bottom of the saturated ascent) and its end (the
// partial layer up to the layer top, the CIN) are done parcel by parcel. The
// saturated ascent, level by level, is where the time goes; the parcels of
// many levels make it in lanes, each step lifting every lane's parcel through
// its next layer (each lane at a level of its own), with the levels'
// dry-adiabat factors computed once. A lane does a parcel's arithmetic in the
// order one parcel alone does (this file is built without fused
// multiply-adds), so that a parcel gets the same numbers bit for bit in a
// lane as alone.
//
// The negative energy below the LCL counts only in the CIN, which is 0 where
// the CAPE is; it is summed after the ascent, for the parcels with CAPE, and
// the free-convection rule then goes over the layer energies the ascent
// recorded, in their order.
//
// In lanes, a parcel that stays colder than the air at every level still
// above it is settled: no further layer adds to its CAPE, nor to its CIN
// (the negative energy below the LFC, which only a buoyant layer moves), so
// its lift stops there, or is never made. Whether it stays colder is read
// from the saturated adiabat's parameter θm: at a level, the parcel is
// colder than the air while its θm lies below that of the adiabat through
// the temperature at which a saturated parcel's virtual temperature is the
// air's. The lift's own search (to 0.1 K) moves θm a little at every level,
// either way (at most 0.035 K per level over the range of soundings, 0.023 K
// on GFS columns, 2.3 K over the 3000 levels of a dense sounding): a parcel
// settles only with kSettleMargin to spare plus kSettleDrift for each level
// still to cross, never across a layer deeper than kSettleGap (where larger
// moves were seen) or one whose top is not above its base.

#include "light_lift.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "kelvane_math/simd.hpp"
#include "kelvane_math/thermo.hpp"
#include "kernels.hpp"
#include "lift_steps.hpp"

#pragma GCC diagnostic ignored "-Wpsabi"

namespace pellorin::params::cape {

namespace detail {

namespace {

namespace simd = kelvane_math::thermo::simd;
using pellorin::detail::ParcelLevels;

constexpr double kSettleMargin = 1.0;  // K of θm
constexpr double kSettleDrift = 0.1;   // K of θm per level
constexpr double kSettleGap = 200.0;   // hPa

// A layer across which no parcel settles: deeper than kSettleGap, or its top
// not above its base.
bool deep_or_folded(double p_below, double z_below, double p_above, double z_above) {
    return p_below - p_above > kSettleGap || z_above <= z_below;
}

template <class V>
using Lanes = simd::Pack<V, LightLift::kLanes>;
template <class V>
using LaneMask = simd::MaskPack<V, LightLift::kLanes>;

template <class V>
[[gnu::always_inline]] inline bool any(const LaneMask<V>& m) {
    return !simd::all(~m);
}

// wobus() lane by lane; a pack whose lanes all lie on one side of the
// function's two branches evaluates that branch alone.
template <class V>
[[gnu::always_inline]] inline Lanes<V> wobus_lanes(const Lanes<V>& t) {
    using kelvane_math::thermo::detail::wobus_cold;
    using kelvane_math::thermo::detail::wobus_warm;
    const Lanes<V> x = t - 20.0;
    const LaneMask<V> cold = simd::less_equal(x, 0.0);
    if (simd::all(cold)) return wobus_cold(x);
    if (!any<V>(cold)) return wobus_warm(x);
    return simd::select(cold, wobus_cold(x), wobus_warm(x));
}

// sat_lift_at() lane by lane; lanes in `done` keep thetam (a level at
// 1000 hPa, or an idle lane). Each lane stops where it would stop alone.
template <class V>
[[gnu::always_inline]] inline Lanes<V> sat_lift_lanes(const Lanes<V>& pw, const Lanes<V>& thetam,
                                                      LaneMask<V> done) {
    Lanes<V> t1 = (thetam + kC2K) * pw - kC2K;
    Lanes<V> e1 = wobus_lanes<V>(t1) - wobus_lanes<V>(thetam);
    Lanes<V> rate = Lanes<V>::splat(1.0), eor = Lanes<V>::splat(0.0);
    Lanes<V> result = thetam;
    LaneMask<V> open = ~done;
    for (int pass = 0; pass < 100 && any<V>(open); ++pass) {
        const Lanes<V> t2 = t1 - e1 * rate;
        Lanes<V> e2 = (t2 + kC2K) / pw - kC2K;
        e2 = e2 + wobus_lanes<V>(t2) - wobus_lanes<V>(e2) - thetam;
        const Lanes<V> eor2 = e2 * rate;
        const Lanes<V> next_rate = (t2 - t1) / (e2 - e1);
        const LaneMask<V> finite = simd::less_equal(simd::abs(next_rate), DBL_MAX);
        result = simd::select(open & ~finite, t1 - eor2, result);
        open = open & finite;
        t1 = simd::select(open, t2, t1);
        eor = simd::select(open, eor2, eor);
        const LaneMask<V> close = open & simd::less_equal(simd::abs(eor2), 0.1);
        result = simd::select(close, t1 - eor2, result);
        open = open & ~close;
        e1 = simd::select(open, e2, e1);
        rate = simd::select(open, next_rate, rate);
    }
    return simd::select(open, t1 - eor, result);
}

// virtual_temp() lane by lane.
template <class V, int W>
[[gnu::always_inline]] inline simd::Pack<V, W> virtual_temp_lanes(const simd::Pack<V, W>& p, const simd::Pack<V, W>& t,
                                                                  const simd::Pack<V, W>& td) {
    const simd::Pack<V, W> w = kelvane_math::thermo::detail::mixing_ratio_of(p, td) * 0.001;
    const simd::MaskPack<V, W> ok = simd::less_equal(simd::abs(w), DBL_MAX) & simd::greater_equal(w, 0.0);
    return simd::select(ok, (t + kC2K) * (1.0 + w / kEps) / (1.0 + w) - kC2K, t);
}

// buoyancy() lane by lane: the parcel's virtual temperature at saturation
// against the environment's te.
template <class V>
[[gnu::always_inline]] inline Lanes<V> buoyancy_lanes(const Lanes<V>& p, const Lanes<V>& tp, const Lanes<V>& te) {
    return (virtual_temp_lanes(p, tp, tp) - te) / (te + kC2K);
}

}  // namespace

// The samples a block at a time: each sample's interpolations, logarithms
// and powers one by one, then the rest of its arithmetic in lanes, then the
// energies in their order.
double negative_below_lcl(const Profile& pr, const ParcelLevels& levels, double pbot, double p_lcl, double theta_p,
                          double w0) {
    constexpr int kBlock = 8;
    using L = simd::Pack<simd::v2d, kBlock>;
    double totn = 0.0;
    double q = pbot;
    bool more = p_lcl - 1.0 <= pbot;
    bool first = true;
    double b_prev = kNaN, z_prev = kNaN;
    std::size_t from = 1;
    while (more) {
        L qs = L::splat(500.0), z = L::splat(0.0), te = L::splat(0.0), tde = L::splat(0.0), dry = L::splat(1.0),
          p1 = L::splat(1.0), p2 = L::splat(1.0);
        int count = 0;
        for (; count < kBlock && more; ++count) {
            const auto at = levels.at_rising(q, from);
            qs[count] = q;
            z[count] = ParcelLevels::value(at, pr.hght);
            te[count] = ParcelLevels::value(at, pr.tmpc);
            tde[count] = ParcelLevels::value(at, pr.dwpc);
            dry[count] = std::pow(1000.0 / q, kKappa);
            // temp_at_mixing_ratio(w0, q), its powers
            const double x = std::log10(w0 * q / (622.0 + w0));
            p1[count] = std::pow(10.0, 0.0915 * x);
            p2[count] = std::pow(10.0, 0.0498646455 * x + 2.4082965);
            more = q - 1.0 != q;  // a pressure too large to step from ends the samples
            if (more) {
                q -= 1.0;
                more = q >= p_lcl - 1.0;
            }
        }
        // The environment's potential temperature, made virtual with its own
        // dewpoint where it has one; the parcel's with the dewpoint of w0.
        const L theta_e = (te + kC2K) * dry - kC2K;
        const L env = simd::select(~simd::greater_equal(tde, tde), theta_e, virtual_temp_lanes(qs, theta_e, tde));
        const L bp = p1 - 1.2035;
        const L td_parcel = p2 - 7.07475 + 38.9114 * (bp * bp) - kC2K;
        const L parcel = virtual_temp_lanes(qs, L::splat(theta_p), td_parcel);
        const L b = (parcel - env) / (env + kC2K);
        for (int k = 0; k < count; ++k) {
            if (!first && !std::isnan(b_prev) && !std::isnan(z_prev) && !std::isnan(z[k])) {
                const double e = layer_energy(z_prev, b_prev, z[k], b[k]);
                if (e < 0.0) totn += e;
            }
            first = false;
            b_prev = b[k];
            z_prev = z[k];
        }
    }
    return totn;
}

LightLift::LightLift(const Profile& pr, std::optional<double> lower, std::optional<double> upper)
    : pr_(pr),
      levels_(pr.pres),
      n_(pr.size()),
      lower_(lower),
      ptop_(upper.value_or(pr.pres[pr.top])),
      ptop_inside_(false),
      uptr_(last_above(pr, ptop_)),
      z_top_(kNaN),
      te_top_(kNaN),
      factors_lo_(n_) {
    const auto at = levels_.at(ptop_);
    z_top_ = ParcelLevels::value(at, pr.hght);
    te_top_ = ParcelLevels::value(at, pr.vtmp);
    ptop_inside_ = ptop_ >= pr.pres[n_ - 1] && ptop_ <= pr.pres[0] && !std::isnan(te_top_);
}

std::size_t LightLift::next_level(std::size_t i) const {
    while (i < n_ && std::isnan(pr_.tmpc[i])) ++i;
    return i;
}

// The start: the layer (both ends inside the profile with a virtual
// temperature there), the LCL, and the bottom of the saturated ascent.
// False when the result is complete without an ascent.
bool LightLift::begin(const DefinedParcel& parcel, ParcelResult& r, Ascent& a) {
    const double P = parcel.pres, T = parcel.tmpc, Td = parcel.dwpc;
    double pbot = start_lift(r, pr_, parcel, lower_, ptop_).first;
    const bool bottom_inside =
        pbot >= pr_.pres[n_ - 1] && pbot <= pr_.pres[0] && !std::isnan(levels_(pr_.vtmp, pbot));
    if (!bottom_inside || !ptop_inside_) return false;

    const auto [p_lcl, t_lcl] = dry_lift(P, T, Td);
    if (!std::isfinite(p_lcl)) return false;
    a.pbot = pbot;
    a.p_lcl = p_lcl;
    a.t_lcl = t_lcl;
    a.pres = P;
    a.dwpc = Td;

    if (pbot > p_lcl) pbot = p_lcl;
    if (pbot < pr_.pres[pr_.top]) return false;
    const std::size_t lptr = first_below(pr_, pbot);
    if (lptr == n_) return false;
    a.pe1 = pbot;
    const auto at1 = levels_.at(pbot);
    a.h1 = ParcelLevels::value(at1, pr_.hght);
    a.te1 = ParcelLevels::value(at1, pr_.vtmp);
    a.tp1 = std::fabs(pbot - p_lcl) > 0.01 ? wetlift(p_lcl, t_lcl, pbot) : t_lcl;
    a.b1 = buoyancy(a.pe1, a.tp1, a.te1);
    a.down1 = std::pow(1000.0 / a.pe1, kKappa);
    a.totp = 0.0;
    a.layers = 0;
    a.i = next_level(lptr);
    if (a.i == n_) {
        r.cape = 0.0;  // no level to rise to
        r.cin = 0.0;
        return false;
    }
    return true;
}

// The layer up to level a.i, where the parcel's temperature is tp2 and its
// buoyancy term b2: its energy, then the end of the lift (true; r complete)
// or the next layer.
bool LightLift::end_layer(Ascent& a, double tp2, double b2, double* energies, ParcelResult& r) {
    const std::size_t i = a.i;
    const double pe2 = pr_.pres[i], h2 = pr_.hght[i];
    // The layer's buoyant and negative parts in the order the parcel meets
    // them, as parcelx hands them to the free-convection rule.
    const auto [pos, neg] = detail::layer_parts(a.h1, a.b1, h2, b2);
    if (pos > 0.0) a.totp += pos;
    energies[a.layers++] = b2 > 0.0 ? neg : pos;
    energies[a.layers++] = b2 > 0.0 ? pos : neg;
    if (i >= uptr_) {
        double cape = a.totp;
        // The partial layer from level i to the layer top.
        const double tp_t = wetlift(pe2, tp2, ptop_);
        const double e = layer_energy(h2, b2, z_top_, buoyancy(ptop_, tp_t, te_top_));
        if (e > 0.0) cape += e;
        energies[a.layers++] = e;
        if (std::isnan(cape)) cape = a.totp;
        finish(a, cape, energies, r);
        return true;
    }
    a.pe1 = pe2;
    a.h1 = h2;
    a.te1 = pr_.vtmp[i];
    a.tp1 = tp2;
    a.b1 = b2;
    a.i = next_level(i + 1);
    if (a.i == n_) {
        finish(a, a.totp, energies, r);
        return true;
    }
    return false;
}

// CAPE, and the CIN: the negative energy below the LFC of the
// free-convection rule, as every parcel lift of the system counts it.
void LightLift::finish(const Ascent& a, double cape, const double* energies, ParcelResult& r) {
    r.cape = cape;
    if (cape == 0.0) {
        r.cin = 0.0;
        return;
    }
    kelvane_math::thermo::FreeConvection rule;
    rule.below_lcl(negative_below_lcl(pr_, levels_, a.pbot, a.p_lcl, potential_temp(a.p_lcl, a.t_lcl),
                                      mixing_ratio(a.pres, a.dwpc)));
    for (std::size_t k = 0; k < a.layers; ++k) rule.part(energies[k]);
    r.cin = rule.cin();
}

ParcelResult LightLift::lift(const DefinedParcel& parcel) {
    ParcelResult r;
    Ascent a;
    if (!begin(parcel, r, a)) return r;
    std::vector<double> energies(2 * n_ + 2);
    for (;;) {
        const double pe2 = pr_.pres[a.i];
        const double tp2 = wetlift(a.pe1, a.tp1, pe2);
        if (end_layer(a, tp2, buoyancy(pe2, tp2, pr_.vtmp[a.i]), energies.data(), r)) return r;
    }
}

// For each level j a lift visits, up to the one where it ends: the largest
// θm a parcel whose next level is j may have and settle (-inf where none
// may). With M_k the θm of the air's limit at level k and r_k the visited
// levels' ranks, min over k >= j of M_k - kSettleDrift (r_k - r_j + 1),
// the partial layer to the top included as a level.
void LightLift::settle_bounds() {
    settle_bound_.assign(n_, -INFINITY);
    // The θm below which a saturated parcel at p is colder, in virtual
    // temperature, than air of te (+inf where the air has no virtual
    // temperature: no layer there counts).
    const auto limit = [](double p, double te) {
        if (std::isnan(te)) return static_cast<double>(INFINITY);
        // The secant search for virtual_temp(p, t, t) = te from t = te.
        double t0 = te, f0 = virtual_temp(p, t0, t0) - te;
        double t = te - f0;
        for (int k = 0; k < 8; ++k) {
            const double f = virtual_temp(p, t, t) - te;
            if (std::fabs(f) < 0.001 || f == f0) break;
            const double next = t - f * (t - t0) / (f - f0);
            t0 = t;
            f0 = f;
            t = next;
        }
        if (!(std::fabs(virtual_temp(p, t, t) - te) < 0.01)) return -static_cast<double>(INFINITY);
        const double theta = potential_temp(p, t);
        const double m = theta - wobus(theta) + wobus(t);
        return std::isnan(m) ? -static_cast<double>(INFINITY) : m;
    };
    const std::size_t end = next_level(uptr_);  // n_ when the lift runs out of levels
    std::vector<std::size_t> visited;
    for (std::size_t i = next_level(0); i < n_ && i <= end; i = next_level(i + 1)) visited.push_back(i);
    if (visited.empty()) return;
    double least = INFINITY;  // of M_k - kSettleDrift r_k over the levels above
    if (end < n_) {
        double m = limit(ptop_, te_top_);
        if (deep_or_folded(pr_.pres[end], pr_.hght[end], ptop_, z_top_)) m = -INFINITY;
        least = m - kSettleDrift * static_cast<double>(visited.size());
    }
    for (std::size_t r = visited.size(); r-- > 0;) {
        const std::size_t j = visited[r];
        double m = limit(pr_.pres[j], pr_.vtmp[j]);
        if (r > 0) {
            const std::size_t below = visited[r - 1];
            if (deep_or_folded(pr_.pres[below], pr_.hght[below], pr_.pres[j], pr_.hght[j])) m = -INFINITY;
        }
        least = std::min(least, m - kSettleDrift * static_cast<double>(r));
        settle_bound_[j] = least + kSettleDrift * (static_cast<double>(r) - 1.0);
    }
}

// True when the parcel, colder than the air at the bottom of its layer,
// stays colder up to the top: thetam is the θm of its last step
// (steps_before 1) or that of its next one (0).
bool LightLift::settled(const Ascent& a, double thetam, int steps_before) const {
    return a.b1 < 0.0 && thetam + kSettleMargin + kSettleDrift * steps_before < settle_bound_[a.i];
}

void LightLift::factors_from(std::size_t lo) {
    if (up_.empty()) {
        up_.assign(n_, kNaN);
        down_.assign(n_, kNaN);
        at_1000_.assign(n_, 0);
    }
    for (std::size_t i = lo; i < factors_lo_; ++i) {
        const double p = pr_.pres[i];
        up_[i] = std::pow(p / 1000.0, kKappa);
        down_[i] = std::pow(1000.0 / p, kKappa);
        at_1000_[i] = at_1000_hpa(p);
    }
    factors_lo_ = std::min(factors_lo_, lo);
}

template <class V>
[[gnu::always_inline]] inline void LightLift::run_lanes(std::span<Ascent> ascents, std::span<ParcelResult> out) {
    using L = Lanes<V>;
    const std::size_t stride = 2 * n_ + 2;
    Ascent* lane[kLanes] = {};
    std::size_t next = 0, busy = 0;
    const auto take = [&](int l) {
        if (next == ascents.size()) return;
        lane[l] = &ascents[next++];
        ++busy;
    };
    for (int l = 0; l < kLanes; ++l) take(l);
    while (busy > 0) {
        // Idle lanes keep harmless values, and make no search.
        L tp1 = L::splat(0.0), down1 = L::splat(1.0), up2 = L::splat(1.0), pe2 = L::splat(500.0),
          te2 = L::splat(0.0), flat = L::splat(1.0);
        for (int l = 0; l < kLanes; ++l) {
            const Ascent* a = lane[l];
            if (a == nullptr) continue;
            const std::size_t i = a->i;
            tp1[l] = a->tp1;
            down1[l] = a->down1;
            up2[l] = up_[i];
            pe2[l] = pr_.pres[i];
            te2[l] = pr_.vtmp[i];
            flat[l] = at_1000_[i];
        }
        // wetlift(pe1, tp1, pe2): the adiabat's parameter from the layer's
        // bottom, then its temperature at the level.
        const L theta = (tp1 + kC2K) * down1 - kC2K;
        const L thetam = theta - wobus_lanes<V>(theta) + wobus_lanes<V>(tp1);
        const L tp2 = sat_lift_lanes<V>(up2, thetam, simd::greater(flat, 0.5));
        const L b2 = buoyancy_lanes<V>(pe2, tp2, te2);
        for (int l = 0; l < kLanes; ++l) {
            Ascent* a = lane[l];
            if (a == nullptr) continue;
            const std::size_t i = a->i;
            double* energies = energies_.data() + static_cast<std::size_t>(l) * stride;
            bool ended = end_layer(*a, tp2[l], b2[l], energies, out[a->out]);
            if (!ended && settled(*a, thetam[l], 1)) {
                finish(*a, a->totp, energies, out[a->out]);
                ended = true;
            }
            if (ended) {
                lane[l] = nullptr;
                --busy;
                take(l);
            } else {
                a->down1 = down_[i];
            }
        }
    }
}

#ifdef KELVANE_AVX2
KELVANE_AVX2 void LightLift::run_lanes_avx2(std::span<Ascent> ascents, std::span<ParcelResult> out) {
    run_lanes<simd::v4d>(ascents, out);
}
#else
void LightLift::run_lanes_avx2(std::span<Ascent> ascents, std::span<ParcelResult> out) {
    run_lanes<simd::v2d>(ascents, out);
}
#endif

void LightLift::lift_levels(std::size_t first, std::size_t last, std::span<ParcelResult> out) {
    ascents_.clear();
    std::size_t lo = n_;
    for (std::size_t i = first; i < last; ++i) {
        const double p = pr_.pres[i], t = pr_.tmpc[i], td = pr_.dwpc[i];
        ParcelResult& r = out[i - first];
        r = ParcelResult{};
        Ascent a;
        if (!begin(DefinedParcel{ParcelKind::User{p, t, td}, p, t, td}, r, a)) continue;
        if (settle_bound_.empty()) settle_bounds();
        // Settled from the start: its first layer, from a bottom colder than
        // the air, is not deep or folded either.
        const double theta = (a.tp1 + kC2K) * a.down1 - kC2K;
        if (!deep_or_folded(a.pe1, a.h1, pr_.pres[a.i], pr_.hght[a.i]) && settled(a, theta - wobus(theta) + wobus(a.tp1), 0)) {
            r.cape = 0.0;
            r.cin = 0.0;
            continue;
        }
        a.out = i - first;
        lo = std::min(lo, a.i);
        ascents_.push_back(a);
    }
    if (ascents_.empty()) return;
    factors_from(lo);
    energies_.resize(static_cast<std::size_t>(kLanes) * (2 * n_ + 2));
    if (simd::use_avx2()) {
        run_lanes_avx2(ascents_, out);
    } else {
        run_lanes<simd::v2d>(ascents_, out);
    }
}

}  // namespace detail

ParcelResult cape(const Profile& pr, const DefinedParcel& parcel, std::optional<double> lower,
                  std::optional<double> upper) {
    if (pr.size() < 2 || !detail::well_formed(pr)) return {};
    return detail::LightLift(pr, lower, upper).lift(parcel);
}

std::vector<ParcelResult> cape_of_levels(const Profile& pr, std::size_t first, std::size_t last) {
    last = std::min(last, pr.size());
    if (first >= last) return {};
    std::vector<ParcelResult> out(last - first);
    if (pr.size() < 2 || !detail::well_formed(pr)) return out;
    detail::LightLift(pr, std::nullopt, std::nullopt).lift_levels(first, last, out);
    return out;
}

}  // namespace pellorin::params::cape
