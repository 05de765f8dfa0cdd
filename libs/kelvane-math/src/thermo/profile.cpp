// Reading a profile at a pressure, the parcel choices, the lifted index and
// the downdraft CAPE.

#include <algorithm>
#include <cmath>
#include <limits>

#include "kelvane_math/thermo.hpp"
#include "kernels.hpp"

namespace kelvane_math::thermo {

EnvAtPressure get_env_at_pres(std::span<const double> p, std::span<const double> t, std::span<const double> td,
                              double x) {
    for (std::size_t a = 1; a < p.size(); ++a) {
        if (!(p[a - 1] >= x && x >= p[a])) continue;
        if (p[a] == p[a - 1]) return {t[a - 1], td[a - 1]};
        const double f = (std::log(x) - std::log(p[a - 1])) / (std::log(p[a]) - std::log(p[a - 1]));
        return {t[a - 1] + f * (t[a] - t[a - 1]), td[a - 1] + f * (td[a] - td[a - 1])};
    }
    return {t[p.size() - 1], td[p.size() - 1]};
}

double get_height_at_pres(std::span<const double> p, std::span<const double> h, double x) {
    for (std::size_t i = 0; i + 1 < p.size(); ++i) {
        if (!(p[i] >= x && x >= p[i + 1])) continue;
        if (p[i] == p[i + 1]) return h[i];
        return h[i] + (x - p[i]) / (p[i + 1] - p[i]) * (h[i + 1] - h[i]);
    }
    const std::size_t last = p.size() - 1;
    if (x > p[0]) return h[0];
    if (x < p[last]) return h[last];
    return std::numeric_limits<double>::quiet_NaN();
}

double lifted_index(std::span<const double> p, std::span<const double> t, std::span<const double> td) {
    const double theta = potential_temperature_k(p[0], t[0]);
    const Lcl lcl = lifting_condensation_level(p[0], t[0], td[0]);
    // A parcel that is still unsaturated at 500 hPa rises on its dry adiabat.
    const double parcel = lcl.pressure_hpa <= 500.0
                              ? theta * kHalfToKappa - kCelsiusOffset
                              : satlift(500.0, saturated_adiabat_parameter(lcl.temperature_c, lcl.pressure_hpa));
    return get_env_at_pres(p, t, td, 500.0).temperature_c - parcel;
}

Parcel get_mixed_layer_parcel(std::span<const double> p, std::span<const double> t, std::span<const double> td,
                              double depth) {
    // The pressure-weighted means of potential temperature and mixing ratio
    // over the layer from the first level up `depth` hPa: each quantity at
    // the levels inside the layer (at its own pressure), interpolated in
    // ln p to the layer's top, integrated by trapezoids in pressure. A level
    // counts by the pressure it spans, not by its place in the list: a
    // surface 3 hPa under the first isobaric level weighs 3 hPa.
    const double p0 = p[0];
    const double top = p0 - depth;
    const auto theta_of = [&](std::size_t i) { return potential_temperature_k(p[i], t[i]); };
    const auto w_of = [&](std::size_t i) { return mixing_ratio_gkg(p[i], td[i]); };
    double sum_theta = 0.0, sum_w = 0.0, span = 0.0;
    double p_prev = p0, theta_prev = theta_of(0), w_prev = w_of(0);
    for (std::size_t i = 1; i < p.size() && p_prev > top; ++i) {
        double p_i = p[i], theta_i = theta_of(i), w_i = w_of(i);
        if (p_i < top) {  // the layer's top lies between this level and the last
            const double f = (std::log(top) - std::log(p_prev)) / (std::log(p_i) - std::log(p_prev));
            theta_i = theta_prev + f * (theta_i - theta_prev);
            w_i = w_prev + f * (w_i - w_prev);
            p_i = top;
        }
        const double dp = p_prev - p_i;
        sum_theta += dp * (theta_prev + theta_i) / 2.0;
        sum_w += dp * (w_prev + w_i) / 2.0;
        span += dp;
        p_prev = p_i;
        theta_prev = theta_i;
        w_prev = w_i;
    }
    // A column of one level, or one whose top lies inside the layer: the
    // levels it has.
    const double theta = span > 0.0 ? sum_theta / span : theta_prev;
    const double w = span > 0.0 ? sum_w / span : w_prev;
    // The dewpoint at which that mixing ratio is reached at p0.
    const double x = std::log10(w * p0 / (622.0 + w));
    const double b = std::pow(10.0, 0.0915 * x) - 1.2035;
    const double td0 = std::pow(10.0, 0.0498646455 * x + 2.4082965) - 7.07475 + 38.9114 * b * b - kCelsiusOffset;
    return {p0, theta * std::pow(p0 / 1000.0, kKappa) - kCelsiusOffset, td0};
}

double lapse_rate_virtual_temperature_c(double p_hpa, double t_c, double td_c) {
    return virtual_temperature_k(t_c, mixing_ratio_gkg(p_hpa, td_c) / 1000.0) - kCelsiusOffset;
}

std::size_t most_unstable_level(std::span<const double> p, std::span<const double> t, std::span<const double> td,
                                double depth) {
    const std::size_t n = std::min({p.size(), t.size(), td.size()});
    if (n == 0) return 0;
    const double bound = p[0] - depth;
    double best = -999.0;
    std::size_t at = 0;
    for (std::size_t i = 0; i < n && p[i] >= bound; ++i) {
        const double te = theta_e_c(p[i], t[i], td[i]);
        if (te > best) {
            best = te;
            at = i;
        }
    }
    return at;
}

Parcel get_most_unstable_parcel(std::span<const double> p, std::span<const double> t, std::span<const double> td,
                                double depth) {
    if (p.empty() || t.empty() || td.empty()) {
        constexpr double nan = std::numeric_limits<double>::quiet_NaN();
        return {nan, nan, nan};
    }
    const std::size_t at = most_unstable_level(p, t, td, depth);
    return {p[at], t[at], td[at]};
}

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kTenToKappa = 1.9306977288832496;  // (1000/100)^κ

// Equivalent potential temperature (°C) by lifting: the air lifted dry to
// its LCL, along its saturated adiabat to 100 hPa, where its vapour is
// spent, and brought dry to 1000 hPa (as the sounding page takes it; the
// closed formula of theta_e_c runs up to 3 K lower in warm moist air and
// would choose other downdraft sources).
double theta_e_by_lift_c(double p, double t, double td) {
    const Lcl lcl = lifting_condensation_level(p, t, td);
    const double top = satlift(100.0, saturated_adiabat_parameter(lcl.temperature_c, lcl.pressure_hpa));
    return (top + kCelsiusOffset) * kTenToKappa - kCelsiusOffset;
}

// The downdraft parcel's start (Gilmore and Wicker 1998): the middle of the
// 100 hPa layer of lowest mean θe among the layers whose base is a level
// within 400 hPa of the ground, saturated at the wet-bulb temperature of
// the air there, to which evaporating precipitation cools it. (Starting at
// the air's own temperature leaves the parcel warmer by the whole
// evaporative cooling, and the downdraft energy a half to a fifth of its
// value.) The sounding page starts its downdraft by the same rule.
//
// A layer's mean is that of θe taken linear in pressure between the levels
// inside it, its top interpolated in ln p and cut at the top of the column.
// Writes the start's pressure, temperature and dewpoint (°C) to s and the
// highest level below the start to s.below; false when no layer has a mean
// (missing values) or the column does not reach up to the start.
bool downdraft_start(std::span<const double> p, std::span<const double> t, std::span<const double> td,
                     DowndraftScratch& s) {
    const std::size_t n = p.size();
    const double bound = p[0] - 400.0, reach = bound - 100.0;
    s.theta_e.clear();
    for (std::size_t i = 0; i < n && (i == 0 || p[i - 1] > reach); ++i) {
        s.theta_e.push_back(theta_e_by_lift_c(p[i], t[i], td[i]));
    }
    const std::span<const double> te(s.theta_e);
    // θe at pressure x inside the levels [0, te.size()), linear in ln p.
    const auto at = [&](std::size_t i, double x) {
        const double f = (std::log(x) - std::log(p[i])) / (std::log(p[i + 1]) - std::log(p[i]));
        return te[i] + f * (te[i + 1] - te[i]);
    };
    double lowest = std::numeric_limits<double>::infinity(), start = kNaN;
    for (std::size_t c = 0; c < n && p[c] >= bound; ++c) {
        const double top = std::max(p[c] - 100.0, p[n - 1]);
        if (!(top < p[c])) continue;  // the column's top level: no layer above it
        double sum = 0.0;
        std::size_t i = c;
        for (; i + 1 < te.size() && p[i + 1] >= top; ++i) sum += (te[i] + te[i + 1]) / 2.0 * (p[i] - p[i + 1]);
        if (p[i] > top && i + 1 < te.size()) sum += (te[i] + at(i, top)) / 2.0 * (p[i] - top);
        const double mean = sum / (p[c] - top);
        if (mean < lowest) {  // the first of equal means stays
            lowest = mean;
            start = p[c] - 50.0;
        }
    }
    if (!(start < p[0]) || start < p[n - 1]) return false;
    const EnvAtPressure env = get_env_at_pres(p, t, td, start);
    s.start_p = start;
    s.start_t = env.temperature_c;
    s.start_td = env.dewpoint_c;
    s.below = 0;
    while (s.below + 1 < n && p[s.below + 1] > start) ++s.below;
    return true;
}

// Whether every value the descent reads is there: the levels of its start's
// search (those within 500 hPa of the ground, and the first beyond), which
// hold every level it descends through. A value missing above them (a
// dewpoint at 300 hPa) takes nothing from the downdraft.
bool downdraft_reads_finite(std::span<const double> p, std::span<const double> t, std::span<const double> td) {
    const double reach = p[0] - 500.0;
    for (std::size_t i = 0; i < p.size() && (i == 0 || p[i - 1] > reach); ++i) {
        if (!std::isfinite(p[i]) || !std::isfinite(t[i]) || !std::isfinite(td[i])) return false;
    }
    return true;
}

// The pressures of the descent: the start, then every level below it down to
// the ground.
void downdraft_path(std::span<const double> p, DowndraftScratch& s) {
    s.path_p.resize(s.below + 2);
    s.path_p[0] = s.start_p;
    for (std::size_t m = 0; m <= s.below; ++m) s.path_p[m + 1] = p[s.below - m];
    s.path_t.resize(s.path_p.size());
}

// Rd times the area, in ln p, where the descending parcel (path_t) is colder
// in virtual temperature than the air around it; the layers where it is
// warmer add nothing (a layer that changes sign is split where it crosses).
double downdraft_area(std::span<const double> t, std::span<const double> td,
                      const DowndraftScratch& s) {
    const auto deficit = [&](std::size_t m) {
        const double pm = s.path_p[m], tp = s.path_t[m];
        const double tv_parcel = virtual_temperature_k(tp, mixing_ratio_gkg(pm, tp) / 1000.0);
        const std::size_t level = s.below + 1 - m;  // path point m >= 1
        const double te = m == 0 ? s.start_t : t[level], tde = m == 0 ? s.start_td : td[level];
        return virtual_temperature_k(te, mixing_ratio_gkg(pm, tde) / 1000.0) - tv_parcel;
    };
    double dcape = 0.0, upper = deficit(0);
    for (std::size_t m = 1; m < s.path_p.size(); ++m) {
        const double lower = deficit(m), dlnp = std::log(s.path_p[m]) - std::log(s.path_p[m - 1]);
        if (upper >= 0.0 && lower >= 0.0) {
            dcape += (upper + lower) / 2.0 * dlnp;
        } else if (upper > 0.0 || lower > 0.0) {
            const double up = std::max(upper, lower), down = std::min(upper, lower);
            dcape += up / 2.0 * up / (up - down) * dlnp;
        }
        upper = lower;
    }
    return kRd * dcape;
}

}  // namespace

double downdraft_cape(std::span<const double> p, std::span<const double> t, std::span<const double> td) {
    const DowndraftColumn column{p, t, td};
    DowndraftScratch scratch;
    double result;
    downdraft_cape_lanes({&column, 1}, {&scratch, 1}, {&result, 1});
    return result;
}

void downdraft_cape_lanes(std::span<const DowndraftColumn> columns, std::span<DowndraftScratch> scratch,
                          std::span<double> results) {
    // As cape_cin_core_lanes: descents enter the moist lanes as lanes free
    // up, and each column is finished once its descent is integrated.
    detail::MoistLanes lanes;
    const auto finish = [&](std::size_t c) {
        const DowndraftColumn& x = columns[c];
        results[c] = downdraft_area(x.t, x.td, scratch[c]);
    };
    std::size_t next = 0;
    const auto feed = [&] {
        while (next < columns.size() && lanes.has_free_lane()) {
            const std::size_t c = next++;
            const DowndraftColumn& x = columns[c];
            DowndraftScratch& s = scratch[c];
            if (x.p.size() < 3) {
                results[c] = 0.0;
                continue;
            }
            if (!downdraft_reads_finite(x.p, x.t, x.td)) {
                results[c] = kNaN;
                continue;
            }
            if (!downdraft_start(x.p, x.t, x.td, s)) {
                results[c] = 0.0;
                continue;
            }
            downdraft_path(x.p, s);
            const double t0 = wet_bulb_temperature(s.start_p, s.start_t, s.start_td);
            if (!lanes.start({s.path_p, t0, s.path_t}, c)) finish(c);
        }
    };
    feed();
    std::size_t done[detail::MoistLanes::kLanes];
    while (lanes.active() > 0) {
        const std::size_t completed = lanes.step(done);
        for (std::size_t i = 0; i < completed; ++i) finish(done[i]);
        feed();
    }
}

}  // namespace kelvane_math::thermo
