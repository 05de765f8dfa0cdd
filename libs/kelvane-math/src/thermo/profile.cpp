// Reading a profile at a pressure, the parcel choices, the lifted index and
// the downdraft CAPE.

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
    const double p0 = p[0];
    const double top = p0 - depth;
    const EnvAtPressure at_top = get_env_at_pres(p, t, td, top);
    // Trapezoid weights over the layer: the two ends count once, the levels
    // inside twice.
    double sum_theta = potential_temperature_k(p0, t[0]) + potential_temperature_k(top, at_top.temperature_c);
    double sum_td = td[0] + at_top.dewpoint_c;
    double sum_p = p0 + top;
    double weight = 2.0;
    for (std::size_t i = 1; i < p.size() && p[i] > top; ++i) {
        sum_theta += 2.0 * potential_temperature_k(p[i], t[i]);
        sum_td += 2.0 * td[i];
        sum_p += 2.0 * p[i];
        weight += 2.0;
    }
    const double theta = sum_theta / weight;
    const double w = mixing_ratio_gkg(sum_p / weight, sum_td / weight);
    // The dewpoint at which that mixing ratio is reached at p0.
    const double x = std::log10(w * p0 / (622.0 + w));
    const double b = std::pow(10.0, 0.0915 * x) - 1.2035;
    const double td0 = std::pow(10.0, 0.0498646455 * x + 2.4082965) - 7.07475 + 38.9114 * b * b - kCelsiusOffset;
    return {p0, theta * std::pow(p0 / 1000.0, kKappa) - kCelsiusOffset, td0};
}

Parcel get_most_unstable_parcel(std::span<const double> p, std::span<const double> t, std::span<const double> td,
                                double depth) {
    const double bound = p[0] - depth;
    double best = -999.0;
    std::size_t at = 0;
    for (std::size_t i = 0; i < p.size() && p[i] >= bound; ++i) {
        const double te = theta_e_c(p[i], t[i], td[i]);
        if (te > best) {
            best = te;
            at = i;
        }
    }
    return {p[at], t[at], td[at]};
}

namespace {

// The level of the θe minimum of the lowest 400 hPa, where the downdraft
// parcel starts; 0 when that is the ground (no descent).
std::size_t downdraft_source(std::span<const double> p, std::span<const double> t, std::span<const double> td) {
    const std::size_t n = p.size();
    const double bound = p[0] - 400.0;
    double lowest = std::numeric_limits<double>::infinity();
    std::size_t k = 0;
    for (std::size_t i = 0; i < n && p[i] >= bound; ++i) {
        const double te = theta_e_c(p[i], t[i], td[i]);
        if (te < lowest) {
            lowest = te;
            k = i;
        }
    }
    return k;
}

// The pressures of the descent from level k to the ground.
void downdraft_path(std::span<const double> p, std::size_t k, std::vector<double>& path_p) {
    path_p.resize(k + 1);
    for (std::size_t m = 0; m <= k; ++m) path_p[m] = p[k - m];
}

// The negative area between the descending parcel (path_t, from level k
// down) and the environment.
double downdraft_area(std::span<const double> p, std::span<const double> t, std::span<const double> td,
                      std::size_t k, std::span<const double> path_t) {
    double dcape = 0.0;
    for (std::size_t j = k; j-- > 0;) {
        const double tp = path_t[k - j];
        const double tv_parcel = virtual_temperature_k(tp, mixing_ratio_gkg(p[j], tp) / 1000.0);
        const double tv_env = virtual_temperature_k(t[j], mixing_ratio_gkg(p[j], td[j]) / 1000.0);
        if (tv_parcel < tv_env) {
            dcape += kRd * std::fabs(tv_parcel - tv_env) * std::fabs(std::log(p[j]) - std::log(p[j + 1]));
        }
    }
    return dcape;
}

}  // namespace

double downdraft_cape(std::span<const double> p, std::span<const double> t, std::span<const double> td) {
    if (p.size() < 3) return 0.0;
    const std::size_t k = downdraft_source(p, t, td);
    if (k == 0) return 0.0;

    // The parcel descends saturated from level k to the ground.
    std::vector<double> path_p;
    downdraft_path(p, k, path_p);
    const std::vector<double> path_t = moist_lapse(path_p, t[k]);
    return downdraft_area(p, t, td, k, path_t);
}

void downdraft_cape_lanes(std::span<const DowndraftColumn> columns, std::span<DowndraftScratch> scratch,
                          std::span<double> results) {
    // As cape_cin_core_lanes: descents enter the moist lanes as lanes free
    // up, and each column is finished once its descent is integrated.
    detail::MoistLanes lanes;
    const auto finish = [&](std::size_t c) {
        const DowndraftColumn& x = columns[c];
        results[c] = downdraft_area(x.p, x.t, x.td, scratch[c].source, scratch[c].path_t);
    };
    std::size_t next = 0;
    const auto feed = [&] {
        while (next < columns.size() && lanes.has_free_lane()) {
            const std::size_t c = next++;
            const DowndraftColumn& x = columns[c];
            DowndraftScratch& s = scratch[c];
            s.source = x.p.size() < 3 ? 0 : downdraft_source(x.p, x.t, x.td);
            if (s.source == 0) {
                results[c] = 0.0;
                continue;
            }
            downdraft_path(x.p, s.source, s.path_p);
            s.path_t.resize(s.path_p.size());
            if (!lanes.start({s.path_p, x.t[s.source], s.path_t}, c)) finish(c);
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
