// Building the sounding profile: the missing-value rule, the stable sort by
// pressure, the checks, the wind components and the derived thermodynamic
// arrays; and the interpolations every sounding operation calls.

#include "pellorin/profile.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include <fmt/format.h>

#include "kelvane_math/thermo.hpp"
#include "levels.hpp"
#include "thermo_terms.hpp"
#include "vorlant_base/overload.hpp"

namespace pellorin::profile {

using vorlant_base::fail;
using vorlant_base::Result;

// The visitor needs a handler for each alternative of the variant; adding an error kind without
// one does not compile.
std::string ProfileError::message() const {
    return std::visit(vorlant_base::Overload{
                          [](const InvalidLength& e) { return fmt::format("invalid array length: {}", e.text); },
                          [](const PressureTooLow&) { return std::string("all pressure values are below 100 hPa"); },
                          [](const NoValidTemperature&) { return std::string("no valid temperature data found"); },
                      },
                      value);
}

namespace {

using detail::kNaN;

// An input value is used when it is finite and not the marker -9999.
double clean(double x) { return detail::present(x) ? x : kNaN; }

// The result has n entries whatever the input length, so an optional array left empty becomes a
// column of missing values.
std::vector<double> cleaned(std::span<const double> x, std::size_t n) {
    std::vector<double> out(n, kNaN);
    for (std::size_t i = 0; i < x.size() && i < n; ++i) out[i] = clean(x[i]);
    return out;
}

// order[k] is the old index of the level that moves to place k. Applying one order to all arrays
// keeps each level's values together.
void reorder(std::vector<double>& x, const std::vector<std::size_t>& order) {
    std::vector<double> out(x.size());
    for (std::size_t k = 0; k < order.size(); ++k) out[k] = x[order[k]];
    x = std::move(out);
}

constexpr double kDegToRad = 0.017453292519943295;
constexpr double kRadToDeg = 57.29577951308232;

}  // namespace

// Checks lengths, cleans the inputs, sorts, finds the surface and top, then derives the rest. The
// order matters: sfc, top and the derived arrays are indexed by the sorted levels.
Result<Profile, ProfileError> Profile::make(std::span<const double> pres, std::span<const double> hght,
                                            std::span<const double> tmpc, std::span<const double> dwpc,
                                            std::span<const double> wdir, std::span<const double> wspd,
                                            std::span<const double> omeg, StationInfo station) {
    const std::size_t n = pres.size();
    if (n < 2) return fail(ProfileError::InvalidLength{"pressure array must have at least 2 levels"});
    if (hght.size() != n || tmpc.size() != n || dwpc.size() != n) {
        return fail(ProfileError::InvalidLength{"pres, hght, tmpc, and dwpc arrays must all have the same length"});
    }
    // Wind is optional and switched by wdir alone: with wdir empty, a wspd of any length is
    // accepted.
    if (!wdir.empty() && (wdir.size() != n || wspd.size() != n)) {
        return fail(ProfileError::InvalidLength{"wdir and wspd arrays must match pres length"});
    }
    if (!omeg.empty() && omeg.size() != n) {
        return fail(ProfileError::InvalidLength{"omeg array must match pres length"});
    }

    Profile pr;
    pr.pres = cleaned(pres, n);
    pr.hght = cleaned(hght, n);
    pr.tmpc = cleaned(tmpc, n);
    pr.dwpc = cleaned(dwpc, n);
    // Without a direction array the speeds are not looked at.
    pr.wdir = cleaned(wdir, n);
    pr.wspd = cleaned(wdir.empty() ? std::span<const double>{} : wspd, n);
    pr.omeg = cleaned(omeg, n);
    for (std::size_t i = 0; i < n; ++i) {
        // Wind is kept only as a pair, which lets the component loop below test the direction
        // alone.
        if (std::isnan(pr.wdir[i]) || std::isnan(pr.wspd[i])) pr.wdir[i] = pr.wspd[i] = kNaN;
    }

    // Bottom up: pressure descending, a NaN pressure counting as minus
    // infinity, equal pressures in input order.
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    // The NaN cases come first because a plain pa > pb with NaN breaks the strict ordering
    // std::stable_sort requires. Two NaN pressures compare as equal.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const double pa = pr.pres[a], pb = pr.pres[b];
        if (std::isnan(pb)) return !std::isnan(pa);
        if (std::isnan(pa)) return false;
        return pa > pb;
    });
    // The order must be complete before this runs, since the comparison reads pr.pres, which is
    // itself moved here.
    for (auto* x : {&pr.pres, &pr.hght, &pr.tmpc, &pr.dwpc, &pr.wdir, &pr.wspd, &pr.omeg}) reorder(*x, order);

    // The sort put the largest finite pressure first.
    if (std::isnan(pr.pres[0]) || pr.pres[0] <= 100.0) return fail(ProfileError::PressureTooLow{});

    const auto first_t = std::find_if(pr.tmpc.begin(), pr.tmpc.end(), [](double t) { return !std::isnan(t); });
    if (first_t == pr.tmpc.end()) return fail(ProfileError::NoValidTemperature{});
    const auto last_t = std::find_if(pr.tmpc.rbegin(), pr.tmpc.rend(), [](double t) { return !std::isnan(t); });
    // The surface is the lowest level with a temperature, not simply level 0. For temperatures
    // NaN, 15, 10, NaN, sfc is 1 and top is 4 - 1 - 1 = 2.
    pr.sfc = static_cast<std::size_t>(first_t - pr.tmpc.begin());
    pr.top = n - 1 - static_cast<std::size_t>(last_t - pr.tmpc.rbegin());

    pr.u.assign(n, kNaN);
    pr.v.assign(n, kNaN);
    for (std::size_t i = 0; i < n; ++i) {
        if (std::isnan(pr.wdir[i])) continue;
        // The direction is where the wind comes from, hence the minus signs: 10 from 270 degrees
        // gives u = 10 and v = 0, apart from rounding.
        pr.u[i] = -pr.wspd[i] * std::sin(pr.wdir[i] * kDegToRad);
        pr.v[i] = -pr.wspd[i] * std::cos(pr.wdir[i] * kDegToRad);
    }

    pr.logp.assign(n, kNaN);
    pr.vtmp.assign(n, kNaN);
    pr.theta.assign(n, kNaN);
    pr.thetae.assign(n, kNaN);
    pr.wvmr.assign(n, kNaN);
    pr.relh.assign(n, kNaN);
    pr.wetbulb.assign(n, kNaN);
    for (std::size_t i = 0; i < n; ++i) {
        const double p = pr.pres[i], t = pr.tmpc[i], td = pr.dwpc[i];
        const bool p_ok = !std::isnan(p) && p > 0.0;
        if (p_ok) pr.logp[i] = std::log10(p);
        if (!std::isnan(t)) {
            if (std::isnan(p)) {
                // Without a pressure there is no mixing ratio, so the air is taken as dry.
                pr.vtmp[i] = t;
            } else {
                // Divided by 1000 because the formula needs kg/kg. If the result is NaN, the plain
                // temperature stands in for it.
                const double w = detail::bolton_mixing_ratio(p, td) / 1000.0;
                const double tv = (t + detail::kC2K) * (1.0 + w / detail::kEps) / (1.0 + w) - detail::kC2K;
                pr.vtmp[i] = std::isnan(tv) ? t : tv;
            }
        }
        if (p_ok && !std::isnan(t)) {
            // In kelvin, unlike the temperature arrays. The subtraction and addition of kC2K
            // cancel except for rounding, so dropping them can change the last digits.
            pr.theta[i] = (std::pow(1000.0 / p, detail::kKappa) * (t + detail::kC2K) - detail::kC2K) + detail::kC2K;
        }
        pr.thetae[i] = detail::bolton_thetae_k(p, t, td);
        if (p_ok && !std::isnan(td)) pr.wvmr[i] = detail::bolton_mixing_ratio(p, td);
        if (!std::isnan(p) && !std::isnan(t) && !std::isnan(td)) {
            const double es_t = kelvane_math::thermo::bolton_vapor_pressure_hpa(t);
            const double es_td = kelvane_math::thermo::bolton_vapor_pressure_hpa(td);
            // The bound keeps the division away from a vanishing saturation pressure; such a level
            // stays missing.
            if (std::fabs(es_t) >= 1e-10) pr.relh[i] = std::min(100.0, 100.0 * es_td / es_t);
        }
        // The namespace is needed: inside this member function a bare wetbulb would find the
        // member array, not the function.
        pr.wetbulb[i] = profile::wetbulb(p, t, td);
    }
    pr.station = std::move(station);
    return pr;
}

// Turns the components into direction and speed and hands them to make, which does the remaining
// checks and the sort and derives u and v again.
Result<Profile, ProfileError> Profile::from_uv(std::span<const double> pres, std::span<const double> hght,
                                               std::span<const double> tmpc, std::span<const double> dwpc,
                                               std::span<const double> u, std::span<const double> v,
                                               std::span<const double> omeg, StationInfo station) {
    if (u.size() != pres.size() || v.size() != pres.size()) {
        return fail(ProfileError::InvalidLength{"u and v arrays must match pres length"});
    }
    std::vector<double> wdir(u.size()), wspd(u.size());
    for (std::size_t i = 0; i < u.size(); ++i) {
        const double uu = clean(u[i]), vv = clean(v[i]);
        if (std::isnan(uu) || std::isnan(vv)) {
            wdir[i] = wspd[i] = kNaN;
            continue;
        }
        const double s = std::sqrt(uu * uu + vv * vv);
        // Calm air has no direction, and the formula below would give it 180 degrees, so both
        // values are set to 0.
        if (s < 1e-10) {
            wdir[i] = wspd[i] = 0.0;
            continue;
        }
        // atan2(u, v) is the bearing the wind blows towards, and 180 turns it to where it comes
        // from: u = 10, v = 0 gives 90 + 180 = 270. A result of 360 is folded to 0.
        double d = std::atan2(uu, vv) * kRadToDeg + 180.0;
        if (d >= 360.0) d -= 360.0;
        if (d < 0.0) d += 360.0;
        wdir[i] = d;
        wspd[i] = s;
    }
    return make(pres, hght, tmpc, dwpc, wdir, wspd, omeg, std::move(station));
}

// Expects pressure falling with the index and uses the first pair around p. Outside the levels the
// result is NaN; nothing is extrapolated.
double Profile::interp_by_pressure(std::span<const double> pres, std::span<const double> values, double p) {
    if (!(std::isfinite(p) && p > 0.0)) return kNaN;
    for (std::size_t i = 0; i + 1 < pres.size() && i + 1 < values.size(); ++i) {
        const double p0 = pres[i], p1 = pres[i + 1];
        if (!std::isfinite(p0) || !std::isfinite(p1) || !(p0 >= p && p >= p1)) continue;
        const double v0 = values[i], v1 = values[i + 1];
        // A missing value at either end gives NaN at once; no wider pair is tried.
        if (!std::isfinite(v0) || !std::isfinite(v1)) return kNaN;
        const double l0 = std::log(p0), l1 = std::log(p1);
        // Two levels at the same pressure would divide by zero, so the first one's value is taken.
        if (std::fabs(l0 - l1) < 1e-10) return v0;
        // With 20 at 1000 hPa and -10 at 500 hPa, p = 707.1 lies halfway in ln p and gives 5.
        return v1 + (std::log(p) - l1) / (l0 - l1) * (v0 - v1);
    }
    return kNaN;
}

// Both components use one bracket, so they come from the same pair of levels. Interpolating u and
// v also avoids the jump in direction from 360 to 0.
std::pair<double, double> Profile::interp_wind(double p) const {
    const detail::SoundingLevels levels(pres);
    const std::size_t i = levels.bracket(p);
    return {levels.value(i, u, p), levels.value(i, v, p)};
}

double Profile::pres_at_height(double h) const {
    if (!std::isfinite(h)) return kNaN;
    for (std::size_t i = 0; i + 1 < pres.size(); ++i) {
        const double h0 = hght[i], h1 = hght[i + 1], p0 = pres[i], p1 = pres[i + 1];
        if (!std::isfinite(h0) || !std::isfinite(h1) || !std::isfinite(p0) || !std::isfinite(p1)) continue;
        // Heights may rise or fall within a pair, and the first pair holding h wins.
        if (!((h0 <= h && h <= h1) || (h1 <= h && h <= h0))) continue;
        // Levels at nearly equal heights would divide by almost zero; the first one's pressure is
        // used.
        if (std::fabs(h1 - h0) < 1e-10) return p0;
        // At a level's own height its pressure, exactly: exp(ln p) can land
        // an ulp outside the profile (exp(ln 1013.25) > 1013.25), where
        // nothing interpolates.
        if (h == h0) return p0;
        if (h == h1) return p1;
        return std::exp(std::log(p0) + (h - h0) / (h1 - h0) * (std::log(p1) - std::log(p0)));
    }
    return kNaN;
}

double wetbulb(double p, double t, double td) {
    // The negated test refuses a NaN pressure as well as zero and below.
    if (!(p > 0.0)) return kNaN;
    // The one wet bulb of the system, the grids' and the point series'.
    return kelvane_math::thermo::wet_bulb_temperature(p, t, td);
}

}  // namespace pellorin::profile
