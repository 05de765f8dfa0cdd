// The parcel module's profile, its kernels as public functions, and the
// choice of a parcel's starting point.

#include <cmath>
#include <limits>
#include <vector>

#include "../../levels.hpp"
#include "kelvane_math/thermo.hpp"
#include "kernels.hpp"
#include "pellorin/params/cape.hpp"

namespace pellorin::params::cape {

using pellorin::detail::ParcelLevels;

// The detail:: qualifier matters in this and the following forwarders: an unqualified call here
// would find the function itself and recurse without end.
double sat_vapor_pres(double t) { return detail::sat_vapor_pres(t); }
double mixing_ratio(double p, double t) { return detail::mixing_ratio(p, t); }
double virtual_temp(double p, double t, double td) { return detail::virtual_temp(p, t, td); }
double lcl_temp(double t, double td) { return detail::lcl_temp(t, td); }
double potential_temp(double p, double t) { return detail::potential_temp(p, t); }
std::pair<double, double> dry_lift(double p, double t, double td) { return detail::dry_lift(p, t, td); }
double temp_at_mixing_ratio(double w, double p) { return detail::temp_at_mixing_ratio(w, p); }
double wobus(double t) { return detail::wobus(t); }
double sat_lift(double p, double thetam) { return detail::sat_lift(p, thetam); }
double wetlift(double p, double t, double p2) { return detail::wetlift(p, t, p2); }
double equiv_potential_temp(double p, double t, double td) { return detail::equiv_potential_temp(p, t, td); }
double wetbulb_by_lift(double p, double t, double td) { return detail::wetbulb_by_lift(p, t, td); }
double theta_w(double p, double t, double td) { return detail::theta_w(p, t, td); }

// Compares column lengths against the pressures and bounds-checks sfc and top; the order of the
// pressures and NaN values are not examined. An empty profile passes whatever its indices, so
// callers that read pres[sfc] or pres[0] test the size as well.
bool detail::well_formed(const Profile& pr) {
    const std::size_t n = pr.pres.size();
    for (const auto* x : {&pr.hght, &pr.tmpc, &pr.dwpc, &pr.vtmp, &pr.thetae, &pr.wetbulb})
        if (x->size() != n) return false;
    return n == 0 || (pr.sfc < n && pr.top < n);
}

double interp_log_p(const Profile& profile, std::span<const double> values, double p) {
    // The values are matched to the pressures by index, so a column of another length gives NaN
    // instead of an interpolation.
    if (values.size() != profile.pres.size()) return kNaN;
    return ParcelLevels(profile.pres)(values, p);
}

// Takes the first pair of adjacent levels, from index 0 up, whose heights rise through z. A pair
// with a missing height is skipped, not bridged, and a z outside the column or NaN ends in NaN.
double pres_at_hght(const Profile& profile, double z) {
    const auto& h = profile.hght;
    const auto& p = profile.pres;
    if (h.size() != p.size()) return kNaN;
    for (std::size_t j = 0; j + 1 < h.size(); ++j) {
        if (std::isnan(h[j]) || std::isnan(h[j + 1]) || !(h[j] <= z && z <= h[j + 1])) continue;
        // Two levels at one height (columns may repeat one) give the lower
        // level's pressure instead of 0/0.
        if (std::fabs(h[j + 1] - h[j]) < 1e-10) return p[j];
        // Linear in height for the logarithm of pressure: halfway between 1000 and 900 hPa this
        // gives the geometric mean, about 948.7 hPa, not 950.
        return std::exp(std::log(p[j]) + (z - h[j]) / (h[j + 1] - h[j]) * (std::log(p[j + 1]) - std::log(p[j])));
    }
    return kNaN;
}

Profile Profile::make(std::vector<double> pres, std::vector<double> hght, std::vector<double> tmpc,
                      std::vector<double> dwpc, std::size_t sfc) {
    Profile pr;
    const std::size_t n = pres.size();
    // Mismatched columns or a surface index past the end yield a default-constructed profile, with
    // no error raised.
    if (hght.size() != n || tmpc.size() != n || dwpc.size() != n || (n > 0 && sfc >= n)) return pr;
    pr.vtmp.assign(n, kNaN);
    pr.thetae.assign(n, kNaN);
    pr.wetbulb.assign(n, kNaN);
    for (std::size_t i = 0; i < n; ++i) {
        const double p = pres[i], t = tmpc[i], td = dwpc[i];
        // A level lacking temperature or dewpoint stays in the profile, but its three derived
        // values keep the NaN assigned above.
        if (std::isnan(t) || std::isnan(td)) continue;
        pr.vtmp[i] = detail::virtual_temp(p, t, td);
        pr.thetae[i] = detail::equiv_potential_temp(p, t, td);
        pr.wetbulb[i] = detail::wetbulb_by_lift(p, t, td);
    }
    // The inputs are moved only now because the loop above still reads them.
    pr.pres = std::move(pres);
    pr.hght = std::move(hght);
    pr.tmpc = std::move(tmpc);
    pr.dwpc = std::move(dwpc);
    pr.sfc = sfc;
    pr.top = n == 0 ? 0 : n - 1;
    return pr;
}

// Samples the column every 1 hPa from pbot upward and returns the pressure with the highest
// theta_w. When no sample is usable, or the bounds are reversed, the answer is pbot itself.
double most_unstable_level(const Profile& profile, double pbot, double ptop) {
    if (pbot < ptop) return pbot;
    const std::size_t n = profile.size();
    if (n < 2 || !detail::well_formed(profile)) return pbot;
    const ParcelLevels levels(profile.pres);
    const double lowest = profile.pres[n - 1], highest = profile.pres[0];
    // A later sample wins only with a strictly larger value: on a tie the
    // lowest sample stays.
    double best = -std::numeric_limits<double>::infinity(), best_p = pbot;
    // Both ends count when they lie a whole number of hPa apart: 1000 to 700 makes 301 samples,
    // while 1000.5 to 700 stops at 700.5.
    for (double q = pbot; q >= ptop; q -= 1.0) {
        if (!std::isnan(q) && q >= lowest && q <= highest) {
            const auto at = levels.at(q);
            const double t = ParcelLevels::value(at, profile.tmpc), td = ParcelLevels::value(at, profile.dwpc);
            if (!std::isnan(t) && !std::isnan(td)) {
                const double tw = detail::theta_w(q, t, td);
                // Starting from minus infinity lets the first real value win, and a NaN fails the
                // comparison, so it can't become the best.
                if (tw > best) {
                    best = tw;
                    best_p = q;
                }
            }
        }
        if (q - 1.0 == q) break;  // a pressure too large to step from
    }
    return best_p;
}

// Returns the first crossing from index 0 up, whether temperature falls or rises through the
// layer, so with an inversion the crossing at the lowest index is the one reported. NaN when no
// layer brackets the value.
double temp_lvl(const Profile& profile, double temperature) {
    const auto& t = profile.tmpc;
    const auto& p = profile.pres;
    if (t.size() != p.size()) return kNaN;
    for (std::size_t i = 0; i + 1 < t.size(); ++i) {
        if (std::isnan(t[i]) || std::isnan(t[i + 1])) continue;
        const bool between = (t[i] <= temperature && temperature <= t[i + 1]) ||
                             (t[i + 1] <= temperature && temperature <= t[i]);
        if (!between) continue;
        // A layer with equal temperatures at both ends would divide by zero below; its first
        // level's pressure is used.
        if (std::fabs(t[i + 1] - t[i]) < 1e-12) return p[i];
        return std::exp(std::log(p[i]) + (temperature - t[i]) / (t[i + 1] - t[i]) * (std::log(p[i + 1]) - std::log(p[i])));
    }
    return kNaN;
}

namespace {

DefinedParcel at_level(const Profile& profile, const ParcelKind& kind, std::size_t i) {
    return {kind, profile.pres[i], profile.tmpc[i], profile.dwpc[i]};
}

// Averages the mixing ratio, not the dewpoint, over 1 hPa samples of equal weight, then turns the
// mean back into a dewpoint at the surface pressure. The temperature remains that of the surface
// level.
DefinedParcel surface_mean_moisture(const Profile& profile, const ParcelKind& kind, double depth) {
    const double psfc = profile.pres[profile.sfc];
    const std::size_t n = profile.size();
    const ParcelLevels levels(profile.pres);
    double sum = 0.0;
    std::size_t count = 0;
    if (n >= 1) {
        const double lowest = profile.pres[n - 1], highest = profile.pres[0];
        for (double q = psfc; q >= psfc - depth; q -= 1.0) {
            if (!std::isnan(q) && q >= lowest && q <= highest) {
                const double td = levels(profile.dwpc, q);
                // Samples without a dewpoint are left out of both the sum and the count, so gaps
                // don't pull the mean toward zero.
                if (!std::isnan(td)) {
                    sum += detail::mixing_ratio(q, td);
                    ++count;
                }
            }
            // Near 1e16 subtracting 1 is lost to rounding, and the loop would never end.
            if (q - 1.0 == q) break;
        }
    }
    const double mean = count == 0 ? kNaN : sum / static_cast<double>(count);
    return {kind, psfc, profile.tmpc[profile.sfc], detail::temp_at_mixing_ratio(mean, psfc)};
}

// The grids' mixed-layer parcel (kelvane_math::thermo::get_mixed_layer_parcel)
// of the levels from the surface up that have a pressure, a temperature and
// a dewpoint.
DefinedParcel mixed_layer(const Profile& profile, const ParcelKind& kind, double depth) {
    const double pbot = profile.pres[profile.sfc];
    std::vector<double> p, t, td;
    for (std::size_t i = profile.sfc; i < profile.size(); ++i) {
        const double pi = profile.pres[i], ti = profile.tmpc[i], tdi = profile.dwpc[i];
        if (!std::isfinite(pi) || !std::isfinite(ti) || !std::isfinite(tdi) || pi > pbot) continue;
        // Keeps the pressures strictly falling: of 1000, 990, 990, 985 the second 990 is dropped.
        if (!p.empty() && !(pi < p.back())) continue;
        p.push_back(pi);
        t.push_back(ti);
        td.push_back(tdi);
        // The test follows the push, so the first level beyond the layer is kept. With a surface
        // of 1000 and a depth of 100, levels 950, 900 and 880 are all taken, since 900 is not
        // below 900.
        if (pi < pbot - depth) break;  // the level above the layer's top closes it
    }
    // The layer must start at the surface level itself. If that level was skipped for a missing
    // value, the parcel gets NaN temperature and dewpoint rather than starting higher up.
    if (p.empty() || p.front() != pbot) return {kind, pbot, kNaN, kNaN};
    const kelvane_math::thermo::Parcel x = kelvane_math::thermo::get_mixed_layer_parcel(p, t, td, depth);
    return {kind, x.pressure_hpa, x.temperature_c, x.dewpoint_c};
}

DefinedParcel most_unstable(const Profile& profile, const ParcelKind& kind, double depth) {
    const double psfc = profile.pres[profile.sfc];
    const double p = most_unstable_level(profile, psfc, psfc - depth);
    const ParcelLevels levels(profile.pres);
    // The chosen pressure usually falls between levels, so temperature and dewpoint are
    // interpolated there from one shared lookup.
    const auto at = levels.at(p);
    return {kind, p, ParcelLevels::value(at, profile.tmpc), ParcelLevels::value(at, profile.dwpc)};
}

}  // namespace

DefinedParcel define_parcel(const Profile& profile, const ParcelKind& kind) {
    using K = ParcelKind;
    // Handled before the profile checks because a user parcel carries its own values and needs no
    // profile, not even a non-empty one.
    if (const auto* user = kind.get_if<K::User>()) return {kind, user->pres, user->tmpc, user->dwpc};
    if (profile.size() == 0 || !detail::well_formed(profile)) return {kind, kNaN, kNaN, kNaN};
    if (kind.get_if<K::Surface>()) return at_level(profile, kind, profile.sfc);
    if (const auto* k = kind.get_if<K::SurfaceMeanMoisture>()) return surface_mean_moisture(profile, kind, k->depth_hpa);
    if (const auto* k = kind.get_if<K::MostUnstable>()) return most_unstable(profile, kind, k->depth_hpa);
    // Reached when no test above matched, and the pointer is dereferenced unchecked, so a newly
    // added kind must be matched before this line.
    return mixed_layer(profile, kind, kind.get_if<K::MixedLayer>()->depth_hpa);
}

}  // namespace pellorin::params::cape
