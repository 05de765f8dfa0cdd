// Bulk shear, mean winds, storm-relative helicity, the critical angle and
// the Corfidi and Bunkers storm motions of a sounding profile.

#include "pellorin/winds.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "levels.hpp"
#include "thermo_terms.hpp"
#include "vorlant_base/overload.hpp"

namespace pellorin::winds {

using profile::Profile;
using vorlant_base::fail;

// Derives wind vectors, helicity and angles from a profile's pressure, height and wind columns,
// each returned as a value or a WindError that this method puts into words. The public functions
// first require some wind, then check their arguments, and VORLANT_TRY hands the first failure to
// the caller. Layer averages and helicity walk the layer through layer_samples, while shear and
// the critical angle read single levels through wind_at. The storm motions are combined from those
// results. Winds are in knots, and helicity alone converts them to m/s.
std::string WindError::message() const {
    return std::visit(vorlant_base::Overload{
                          [](const MissingData& e) { return fmt::format("missing data: {}", e.what); },
                          [](const InsufficientData& e) {
                              return fmt::format("insufficient data: needed {}, got {}", e.needed, e.actual);
                          },
                          [](const InvalidInput& e) { return e.text; },
                      },
                      value);
}

namespace {

constexpr double kKnotToMs = 0.514444;
constexpr double kRadToDeg = 57.29577951308232;
// The Bunkers deviation: 7.5 m/s in knots.
constexpr double kBunkersDeviationKt = 14.578833675;

WindError missing(std::string_view what) { return WindError::MissingData{what}; }
WindError invalid(std::string_view name) {
    return WindError::InvalidInput{fmt::format("{} is missing or invalid", name)};
}

// Fails with the first invalid argument, in the order given.
WindResult<void> validate(std::initializer_list<std::pair<std::string_view, double>> args) {
    for (const auto& [name, x] : args)
        if (!detail::present(x)) return fail(invalid(name));
    return {};
}

// The step of the layer sampling. A step under 0.01 hPa (or none) would
// take without end to cross any layer.
WindResult<double> sampling_step(double dp) {
    // Written as a negated >= so that NaN is refused too. Either sign is accepted: 1 and -1 both
    // give a step of -1, as sampling runs towards lower pressure.
    if (!(std::fabs(dp) >= 0.01)) return fail(invalid("dp"));
    return dp > 0.0 ? -dp : dp;
}

// One level with both components is enough, so this does not promise a wind inside the layer asked
// for; callers still check their own samples.
WindResult<void> have_wind(const Profile& pr) {
    for (std::size_t i = 0; i < pr.size(); ++i)
        if (std::isfinite(pr.u[i]) && std::isfinite(pr.v[i])) return {};
    return fail(missing("wind"));
}

// The winds at pbot, pbot + dp, pbot + 2 dp, ... (dp < 0) while p >= ptop +
// dp - 0.0001, skipping samples without a finite wind.
struct Sample {
    double p, u, v;
};
std::vector<Sample> layer_samples(const Profile& pr, const detail::SoundingLevels& levels, double pbot,
                                  double ptop, double dp) {
    std::vector<Sample> out;
    // The walk goes one step past ptop. From 502 to 500 with a step of -1 the end is 498.9999 and
    // the samples are 502, 501, 500 and 499. The 0.0001 absorbs rounding from the repeated
    // addition.
    const double end = ptop + dp - 0.0001;
    for (double p = pbot; p >= end; p += dp) {
        // One bracket serves both components, since they are interpolated at the same pressure.
        const std::size_t i = levels.bracket(p);
        const double u = levels.value(i, pr.u, p), v = levels.value(i, pr.v, p);
        if (std::isfinite(u) && std::isfinite(v)) out.push_back({p, u, v});
        if (p + dp == p) break;  // a pressure too large to step from
    }
    return out;
}

// May return non-finite components, so callers test the result with finite().
Wind wind_at(const Profile& pr, const detail::SoundingLevels& levels, double p) {
    const std::size_t i = levels.bracket(p);
    return {levels.value(i, pr.u, p), levels.value(i, pr.v, p)};
}

bool finite(const Wind& w) { return std::isfinite(w.first) && std::isfinite(w.second); }

}  // namespace

// Top wind minus bottom wind, in knots. Just the two end levels count; a gap or a jet between them
// has no effect.
WindResult<Wind> wind_shear(const Profile& pr, double pbot, double ptop) {
    VORLANT_TRY(have_wind(pr));
    VORLANT_TRY(validate({{"pbot", pbot}, {"ptop", ptop}}));
    const detail::SoundingLevels levels(pr.pres);
    const Wind lo = wind_at(pr, levels, pbot), hi = wind_at(pr, levels, ptop);
    if (!finite(lo) || !finite(hi)) return fail(missing("wind"));
    return Wind{hi.first - lo.first, hi.second - lo.second};
}

// Weights each sample by its pressure, so the lower levels count more: u of 10 at 1000 hPa and 40
// at 500 hPa average to 30000 / 1500 = 20, not 25. The storm motion is subtracted after averaging;
// 0, 0 gives the ground-relative wind.
WindResult<Wind> mean_wind(const Profile& pr, double pbot, double ptop, double dp, double stu, double stv) {
    VORLANT_TRY(have_wind(pr));
    VORLANT_TRY(validate({{"pbot", pbot}, {"ptop", ptop}}));
    const double step = VORLANT_TRY(sampling_step(dp));
    double w = 0.0, su = 0.0, sv = 0.0;
    for (const Sample& s : layer_samples(pr, detail::SoundingLevels(pr.pres), pbot, ptop, step)) {
        w += s.p;
        su += s.p * s.u;
        sv += s.p * s.v;
    }
    // With no samples the weight is 0, and this test stops the division below.
    if (!(w >= 1e-10)) return fail(missing("wind"));
    return Wind{su / w - stu, sv / w - stv};
}

// The unweighted counterpart of mean_wind: each sample counts the same, so the two winds in the
// example there would average to 25.
WindResult<Wind> mean_wind_npw(const Profile& pr, double pbot, double ptop, double dp, double stu, double stv) {
    VORLANT_TRY(have_wind(pr));
    VORLANT_TRY(validate({{"pbot", pbot}, {"ptop", ptop}}));
    const double step = VORLANT_TRY(sampling_step(dp));
    const auto samples = layer_samples(pr, detail::SoundingLevels(pr.pres), pbot, ptop, step);
    if (samples.empty()) return fail(missing("wind"));
    double su = 0.0, sv = 0.0;
    for (const Sample& s : samples) {
        su += s.u;
        sv += s.v;
    }
    const auto count = static_cast<double>(samples.size());
    return Wind{su / count - stu, sv / count - stv};
}

// The bounds are heights above ground, turned into pressures for the sampling. The storm motion is
// validated here because it enters every term of the sum.
WindResult<Helicity> helicity(const Profile& pr, double lower, double upper, double stu, double stv, double dp) {
    VORLANT_TRY(have_wind(pr));
    VORLANT_TRY(validate({{"lower", lower}, {"upper", upper}, {"stu", stu}, {"stv", stv}}));
    const double step = VORLANT_TRY(sampling_step(dp));
    // Equal bounds are a valid layer with zero helicity; without this return they would go on to
    // the sampling.
    if (std::fabs(lower - upper) < 1e-10) return Helicity{0.0, 0.0, 0.0};
    const double hs = pr.hght[pr.sfc];
    const double plow = pr.pres_at_height(hs + lower), pup = pr.pres_at_height(hs + upper);
    if (!std::isfinite(plow) || !std::isfinite(pup)) return fail(missing("pressure"));
    const auto samples = layer_samples(pr, detail::SoundingLevels(pr.pres), plow, pup, step);
    if (samples.size() < 2) return fail(WindError::InsufficientData{2, samples.size()});
    // Twice the area the storm-relative hodograph sweeps (Davies-Jones et
    // al. 1990), in m/s.
    double positive = 0.0, negative = 0.0;
    // Each pair of neighbouring samples adds a cross product that is positive when the
    // storm-relative wind turns clockwise with height: from (0, 10) to (10, 0) m/s it is 10 * 10 -
    // 0 * 0 = 100. The two signs are summed apart so that the caller gets both parts as well as
    // the total.
    for (std::size_t k = 1; k < samples.size(); ++k) {
        const double u0 = (samples[k - 1].u - stu) * kKnotToMs, v0 = (samples[k - 1].v - stv) * kKnotToMs;
        const double u1 = (samples[k].u - stu) * kKnotToMs, v1 = (samples[k].v - stv) * kKnotToMs;
        const double h = u1 * v0 - u0 * v1;
        if (h > 0.0) {
            positive += h;
        } else {
            negative += h;
        }
    }
    return Helicity{positive + negative, positive, negative};
}

// The angle, in degrees from 0 to 180, between the surface-to-500 m shear and the vector from the
// surface wind to the storm motion.
WindResult<double> critical_angle(const Profile& pr, double stu, double stv) {
    VORLANT_TRY(have_wind(pr));
    VORLANT_TRY(validate({{"stu", stu}, {"stv", stv}}));
    const double hs = pr.hght[pr.sfc], ps = pr.pres[pr.sfc];
    const double p500 = pr.pres_at_height(hs + 500.0);
    if (!std::isfinite(p500)) return fail(missing("pressure at 500 m"));
    const detail::SoundingLevels levels(pr.pres);
    const Wind a = wind_at(pr, levels, p500), b = wind_at(pr, levels, ps);
    if (!finite(a) || !finite(b)) return fail(missing("wind"));
    const double sx = a.first - b.first, sy = a.second - b.second;
    const double ix = stu - b.first, iy = stv - b.second;
    const double s = std::sqrt(sx * sx + sy * sy), in = std::sqrt(ix * ix + iy * iy);
    // Either vector with no length has no direction and would make the division below 0 / 0.
    if (s < 1e-10 || in < 1e-10) {
        return fail(WindError::InvalidInput{"zero-length vector in critical angle calculation"});
    }
    // Rounding can push the cosine of parallel vectors just past 1, where acos gives NaN. Shear
    // (10, 0) and inflow (0, 10) give 0, hence 90 degrees.
    const double c = std::clamp((sx * ix + sy * iy) / (s * in), -1.0, 1.0);
    return std::acos(c) * kRadToDeg;
}

// Returns the upwind vector first and the downwind one second. A cloud-layer wind of (30, 0) and a
// low-level wind of (10, 10) give (20, -10) and then (50, -10).
WindResult<std::pair<Wind, Wind>> corfidi_mcs_motion(const Profile& pr) {
    VORLANT_TRY(have_wind(pr));
    const double hs = pr.hght[pr.sfc], ps = pr.pres[pr.sfc];
    // The cloud layer from 850 hPa (or the surface, when higher) to 300 hPa.
    const Wind wc = VORLANT_TRY(mean_wind_npw(pr, std::min(ps, 850.0), 300.0, -1.0, 0.0, 0.0));
    const double p15 = pr.pres_at_height(hs + 1500.0);
    if (!std::isfinite(p15)) return fail(missing("pressure at 1.5 km"));
    const Wind wl = VORLANT_TRY(mean_wind_npw(pr, ps, p15, -1.0, 0.0, 0.0));
    const Wind up{wc.first - wl.first, wc.second - wl.second};
    return std::pair{up, Wind{wc.first + up.first, wc.second + up.second}};
}

// Returns the right mover first, then the left. Both start from the 0-6 km mean wind and move off
// at right angles to the shear.
WindResult<std::pair<Wind, Wind>> non_parcel_bunkers_motion(const Profile& pr) {
    VORLANT_TRY(have_wind(pr));
    const double hs = pr.hght[pr.sfc], ps = pr.pres[pr.sfc];
    const double p6 = pr.pres_at_height(hs + 6000.0);
    if (!std::isfinite(p6)) return fail(missing("pressure at 6 km"));
    const Wind m = VORLANT_TRY(mean_wind_npw(pr, ps, p6, -1.0, 0.0, 0.0));
    const Wind s = VORLANT_TRY(wind_shear(pr, ps, p6));
    const double mag = std::sqrt(s.first * s.first + s.second * s.second);
    if (mag < 1e-10) return fail(WindError::InvalidInput{"near-zero 0-6 km shear; Bunkers motion undefined"});
    // Dividing by the shear's length keeps the deviation at about 14.58 kt however strong the
    // shear is. A mean wind of (10, 5) with shear (20, 0) gives (10, -9.58) and (10, 19.58).
    const double k = kBunkersDeviationKt / mag;
    return std::pair{Wind{m.first + s.second * k, m.second - s.first * k},
                     Wind{m.first - s.second * k, m.second + s.first * k}};
}

}  // namespace pellorin::winds
