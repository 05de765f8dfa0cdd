// Lapse rates, theta-e difference, precipitable water, layer-mean moisture,
// convective temperature, K index, total totals and level searches.

#include "pellorin/params/indices.hpp"

#include <algorithm>
#include <cmath>

#include "../levels.hpp"
#include "kelvane_math/thermo.hpp"
#include "../thermo_terms.hpp"

namespace pellorin::params::indices {

using profile::Profile;

namespace {

using kelvane_math::thermo::bolton_vapor_pressure_hpa;
using pellorin::detail::bolton_mixing_ratio;

// T(p), Td(p), Tv(p), z(p) of the profile, linear in ln p.
class At {
public:
    // An At keeps a reference to the profile, so it must not outlive it; the functions below each
    // make their own on the stack.
    explicit At(const Profile& pr) : pr_(pr), levels_(pr.pres) {}
    double operator()(const std::vector<double>& values, double p) const { return levels_(values, p); }
    double t(double p) const { return levels_(pr_.tmpc, p); }
    double td(double p) const { return levels_(pr_.dwpc, p); }
    double tv(double p) const { return levels_(pr_.vtmp, p); }
    double z(double p) const { return levels_(pr_.hght, p); }

private:
    const Profile& pr_;
    pellorin::detail::SoundingLevels levels_;
};

// Inches of liquid water per hPa of a layer holding 1 g/kg:
// 100 Pa 1e-3 / (9.8 m/s² 1000 kg/m³) / 0.0254 m/in = 0.000401736, with the
// round 9.8 of the sounding programs (standard gravity would give 0.00040146).
constexpr double kPwInchesPerGkgHpa = 0.00040173;

// Turns NaN and infinity into an empty result, so callers have one kind of missing to test for.
std::optional<double> finite_or_none(double x) {
    if (std::isfinite(x)) return x;
    return std::nullopt;
}

}  // namespace

std::optional<double> lapse_rate(const Profile& pr, bool pressure_layer, double lower, double upper) {
    // The maps' rule (kelvane_math::thermo::lapse_rate_k_per_km) on the
    // levels from the surface up with a pressure, a height and a
    // temperature; a level without a dewpoint counts as dry air (its virtual
    // temperature its temperature), as the profile's own does.
    std::vector<double> p, z;
    // The profile index of each kept level. The lists p and z are compacted, so the k handed to tv
    // must be mapped back through it to find temperature and dewpoint.
    std::vector<std::size_t> at;
    for (std::size_t i = pr.sfc; i < pr.size(); ++i) {
        const double pi = pr.pres[i], zi = pr.hght[i];
        if (!std::isfinite(pi) || !std::isfinite(zi) || !std::isfinite(pr.tmpc[i])) continue;
        // Keeps pressure strictly falling and height strictly rising against the last level kept:
        // of 1000, 1000 and 925 hPa the second is dropped.
        if (!p.empty() && !(pi < p.back() && zi > z.back())) continue;
        p.push_back(pi);
        z.push_back(zi);
        at.push_back(i);
    }
    // The surface itself must have been kept. Without its height or pressure the layer would start
    // from some higher level, so no value is given.
    if (p.empty() || at.front() != pr.sfc) return std::nullopt;
    // The layer top above the highest level with a temperature.
    if (pressure_layer && p.back() > upper) return std::nullopt;
    const auto tv = [&](std::size_t k) {
        const std::size_t i = at[k];
        const double td = pr.dwpc[i];
        return std::isfinite(td) ? kelvane_math::thermo::lapse_rate_virtual_temperature_c(p[k], pr.tmpc[i], td)
                                 : pr.tmpc[i];
    };
    return finite_or_none(kelvane_math::thermo::lapse_rate_k_per_km(p, z, tv, {pressure_layer, lower, upper}));
}

// Highest minus lowest theta-e within 3000 m of the surface, counted only when the highest lies
// below the lowest. With 340 K at 950 hPa and 320 K at 700 hPa it gives 20; with the two swapped
// it gives 0.
std::optional<double> thetae_diff(const Profile& pr) {
    const double limit = pr.hght[pr.sfc] + 3000.0;
    double hi = -std::numeric_limits<double>::infinity(), lo = std::numeric_limits<double>::infinity();
    double hi_p = 0.0, lo_p = 0.0;
    bool any = false;
    for (std::size_t i = 0; i < pr.size(); ++i) {
        // A missing height ends the scan just as passing the limit does, while a level lacking
        // only temperature or dewpoint is skipped.
        if (!std::isfinite(pr.hght[i]) || pr.hght[i] > limit) break;
        const double p = pr.pres[i], t = pr.tmpc[i], td = pr.dwpc[i];
        if (!std::isfinite(p) || !std::isfinite(t) || !std::isfinite(td) || !(p > 0.0)) continue;
        const double te = pellorin::detail::bolton_thetae_k(p, t, td);
        if (!std::isfinite(te)) continue;
        any = true;
        // Strict comparisons keep the first, lower level on a tie. A single usable level is both
        // extremes, so the pressures are equal and the result is 0.
        if (te > hi) {
            hi = te;
            hi_p = p;
        }
        if (te < lo) {
            lo = te;
            lo_p = p;
        }
    }
    if (!any) return std::nullopt;
    return hi_p > lo_p ? hi - lo : 0.0;
}

std::optional<double> precip_water(const Profile& pr, std::optional<double> bottom_hpa,
                                   std::optional<double> top_hpa) {
    const At at(pr);
    const double bottom = bottom_hpa.value_or(pr.pres[pr.sfc]);
    double top = top_hpa.value_or(400.0);
    // A sounding that ends early raises the layer top to its last level with a temperature: one
    // ending at 500 hPa is summed to 500, not 400.
    if (std::isfinite(pr.pres[pr.top]) && pr.pres[pr.top] > top) top = pr.pres[pr.top];
    // Written as a negation so that a NaN bound is refused too.
    if (!(bottom > top)) return std::nullopt;
    double w_prev = bolton_mixing_ratio(bottom, at.td(bottom));
    if (!std::isfinite(w_prev)) return std::nullopt;
    // Trapezoids of 1 hPa from the bottom; the last one ends at the top.
    double sum = 0.0, p_prev = bottom;
    for (double i = 1.0;; i += 1.0) {
        // From 1000.5 to 400 hPa the steps run to 400.5, and the last trapezoid is only 0.5 hPa
        // thick.
        const double p = std::max(bottom - i, top);
        const double w = bolton_mixing_ratio(p, at.td(p));
        // One missing sample voids the whole sum, since a gap would pass for dry air; the layer
        // means below skip such samples instead.
        if (!std::isfinite(w)) return std::nullopt;
        sum += (p_prev - p) * (w_prev + w) / 2.0;
        // The second test stops the loop when the bottom is so large that subtracting 1 is lost in
        // rounding.
        if (p == top || p == p_prev) break;
        p_prev = p;
        w_prev = w;
    }
    // The sum is in g/kg times hPa: 10 g/kg through 100 hPa is 1000, or about 0.40 inch.
    return sum * kPwInchesPerGkgHpa;
}

namespace {

// The 1 hPa samples of the layer mean values: p_i = max(bottom - i, top),
// i = 0 ... ceil(bottom - top).
template <class F>
bool for_layer_samples(const Profile& pr, std::optional<double> bottom_hpa, std::optional<double> top_hpa, F&& f) {
    const double ps = pr.pres[pr.sfc];
    const double bottom = bottom_hpa.value_or(ps), top = top_hpa.value_or(ps - 100.0);
    if (!(bottom > top)) return false;
    // Rounding up makes the last sample land on the top: 1000 to 899.5 hPa gives n = 101, and
    // sample 101 is held at 899.5.
    const double n = std::ceil(bottom - top);
    for (double i = 0.0; i <= n; i += 1.0) {
        const double p = std::max(bottom - i, top);
        f(p);
        // Past the range where doubles hold every integer, adding 1 changes nothing and the loop
        // would not end.
        if (i + 1.0 == i) break;
    }
    return true;
}

}  // namespace

std::optional<double> mean_mixratio(const Profile& pr, std::optional<double> bottom, std::optional<double> top) {
    const At at(pr);
    double sum = 0.0;
    std::size_t count = 0;
    const bool layer = for_layer_samples(pr, bottom, top, [&](double p) {
        const double w = bolton_mixing_ratio(p, at.td(p));
        if (std::isfinite(w)) {
            sum += w;
            ++count;
        }
    });
    if (!layer || count == 0) return std::nullopt;
    return sum / static_cast<double>(count);
}

// The mean is weighted by pressure, so lower samples count more, unlike the plain mean in
// mean_mixratio.
std::optional<double> mean_relh(const Profile& pr, std::optional<double> bottom, std::optional<double> top) {
    const At at(pr);
    double sum = 0.0, weight = 0.0;
    const bool layer = for_layer_samples(pr, bottom, top, [&](double p) {
        const double t = at.t(p), td = at.td(p);
        if (!std::isfinite(p) || !std::isfinite(t) || !std::isfinite(td)) return;
        const double es_t = bolton_vapor_pressure_hpa(t);
        if (std::fabs(es_t) < 1e-10) return;
        // The cap holds a dewpoint above the temperature to 100 %.
        const double rh = std::min(100.0, 100.0 * bolton_vapor_pressure_hpa(td) / es_t);
        if (!std::isfinite(rh)) return;
        sum += p * rh;
        weight += p;
    });
    if (!layer || weight == 0.0) return std::nullopt;
    return sum / weight;
}

// Climbs from the surface in 1 hPa steps until the saturation mixing ratio of the air falls to the
// mean of the lowest 100 hPa, then brings that level's temperature down a dry adiabat to the
// surface pressure.
std::optional<double> conv_t(const Profile& pr) {
    const auto wbar = mean_mixratio(pr);
    if (!wbar) return std::nullopt;
    const double ps = pr.pres[pr.sfc];
    if (!std::isfinite(ps)) return std::nullopt;
    // Ends the search above 100 hPa: from 1000 hPa, n is 900 and the last level tried is 101.
    const double n = std::ceil(std::max(ps - 100.0, 0.0));
    const At at(pr);
    for (double i = 0.0; i < n; i += 1.0) {
        const double p = ps - i;
        if (!std::isfinite(p) || !(p > 0.0)) continue;
        const double t = at.t(p);
        if (!std::isfinite(t)) continue;
        const double ws = bolton_mixing_ratio(p, t);
        if (std::isfinite(ws) && ws <= *wbar) {
            // The first power gives the potential temperature and the second takes it to the
            // surface pressure; at the surface level itself they cancel.
            return (t + pellorin::detail::kC2K) * std::pow(1000.0 / p, pellorin::detail::kKappa) *
                       std::pow(ps / 1000.0, pellorin::detail::kKappa) -
                   pellorin::detail::kC2K;
        }
    }
    return std::nullopt;
}

// With 20 and 15 °C at 850 hPa, 8 and 4 at 700 and -10 at 500, the index is 30 + 15 - 4 = 41.
std::optional<double> k_index(const Profile& pr) {
    const At at(pr);
    const double t850 = at.t(850.0), t700 = at.t(700.0), t500 = at.t(500.0);
    const double td700 = at.td(700.0), td850 = at.td(850.0);
    if (!std::isfinite(t850) || !std::isfinite(t700) || !std::isfinite(t500) || !std::isfinite(td700) ||
        !std::isfinite(td850)) {
        return std::nullopt;
    }
    return finite_or_none((t850 - t500) + td850 - (t700 - td700));
}

std::optional<double> t_totals(const Profile& pr) {
    const At at(pr);
    const double td850 = at.td(850.0), t500 = at.t(500.0), t850 = at.t(850.0);
    if (!std::isfinite(td850) || !std::isfinite(t500) || !std::isfinite(t850)) return std::nullopt;
    return finite_or_none((td850 - t500) + (t850 - t500));
}

std::optional<double> temp_lvl(const Profile& pr, bool wetbulb, double target) {
    const std::vector<double>& x = wetbulb ? pr.wetbulb : pr.tmpc;
    const std::size_t n = x.size();
    if (n < 2) return std::nullopt;
    std::vector<double> d(n);
    bool above = false, below = false;
    for (std::size_t i = 0; i < n; ++i) {
        d[i] = std::isfinite(x[i]) ? x[i] - target : std::numeric_limits<double>::quiet_NaN();
        if (std::isfinite(d[i])) {
            // A difference of exactly 0 sets both flags, so a profile that only touches the target
            // still passes the test below.
            above = above || d[i] >= 0.0;
            below = below || d[i] <= 0.0;
        }
    }
    if (!above || !below) return std::nullopt;
    // A level at the target wins over any interpolated crossing, even one lower in the profile.
    for (std::size_t i = 0; i < n; ++i)
        if (std::isfinite(d[i]) && std::fabs(d[i]) < 1e-10) return pr.pres[i];
    for (std::size_t i = 0; i + 1 < n; ++i) {
        // Only neighbouring levels are compared, so a crossing is not bridged over a missing
        // value.
        if (!std::isfinite(d[i]) || !std::isfinite(d[i + 1]) || !(d[i] * d[i + 1] < 0.0)) continue;
        if (std::fabs(x[i + 1] - x[i]) < 1e-12) return pr.pres[i];
        // Linear in ln p: 2 °C at 850 hPa and -2 °C at 750 hPa put 0 °C at about 798.4 hPa, not
        // 800.
        return std::exp(std::log(pr.pres[i]) +
                        (target - x[i]) / (x[i + 1] - x[i]) * (std::log(pr.pres[i + 1]) - std::log(pr.pres[i])));
    }
    return std::nullopt;
}

}  // namespace pellorin::params::indices
