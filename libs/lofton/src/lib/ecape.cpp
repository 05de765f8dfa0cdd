// Checks, parcel starts, storm motion, NCAPE and the closed form of ECAPE,
// and the two passes of an entraining parcel.

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "lift.hpp"
#include "physics.hpp"

namespace lofton {

namespace {

using namespace physics;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Motion {
    double u, v;
};

// The storm motion of the options, or the one computed from the
// pressure-weighted winds of the sounding (heights above the first level).
Motion storm_motion(Values p, Values h_rel, Values u, Values v, const EcapeParcelOptions& o) {
    if (o.storm_u_ms && o.storm_v_ms) return {*o.storm_u_ms, *o.storm_v_ms};
    const Motion mean{pressure_weighted_layer_mean(p, h_rel, u, 0.0, 6000.0),
                      pressure_weighted_layer_mean(p, h_rel, v, 0.0, 6000.0)};
    const double su = pressure_weighted_layer_mean(p, h_rel, u, 5500.0, 500.0) -
                      pressure_weighted_layer_mean(p, h_rel, u, 0.0, 500.0);
    const double sv = pressure_weighted_layer_mean(p, h_rel, v, 5500.0, 500.0) -
                      pressure_weighted_layer_mean(p, h_rel, v, 0.0, 500.0);
    const double s = std::sqrt(su * su + sv * sv);
    Motion right = mean, left = mean;
    if (!(s < 1e-12)) {
        // 7.5 m/s off the mean wind, across the shear.
        right = {mean.u + 7.5 * sv / s, mean.v - 7.5 * su / s};
        left = {mean.u - 7.5 * sv / s, mean.v + 7.5 * su / s};
    }
    switch (o.storm_motion_type) {
        case StormMotionType::LeftMoving:
            return left;
        case StormMotionType::MeanWind:
            return mean;
        default:
            return right;
    }
}

// Mean storm-relative wind speed over the inflow layer.
double inflow_speed(Values h_rel, Values u, Values v, Motion motion, const EcapeParcelOptions& o) {
    const double bottom = o.inflow_bottom_m.value_or(0.0);
    const double top = o.inflow_top_m.value_or(1000.0);
    double sum = 0.0;
    std::size_t count = 0;
    for (std::size_t k = 0; k < h_rel.size(); ++k) {
        if (bottom <= h_rel[k] && h_rel[k] <= top) {
            const double du = u[k] - motion.u, dv = v[k] - motion.v;
            sum += std::sqrt(du * du + dv * dv);
            ++count;
        }
    }
    return count == 0 ? 0.0 : sum / static_cast<double>(count);
}

// The NCAPE integrand at each sounding level: minus the buoyancy that a
// saturated parcel would have there with the mean moist static energy of
// the environment from the first level up (g/(cp T) times its excess over
// the level's saturation moist static energy).
std::vector<double> ncape_integrand(Values h, Values p, Values t, Values q) {
    const std::size_t n = h.size();
    std::vector<double> out(n);
    if (n == 0) return out;
    double integral = 0.0;
    double previous = moist_static_energy(h[0], t[0], q[0]);
    for (std::size_t k = 0; k < n; ++k) {
        const double mse = moist_static_energy(h[k], t[k], q[k]);
        double mean = mse;
        if (k > 0) {
            integral += 0.5 * (previous + mse) * (h[k] - h[k - 1]);
            mean = integral / (h[k] - h[0]);
        }
        previous = mse;
        const double r = detail::mixing_ratio_of(saturation_liquid(t[k]), p[k]);
        const double mse_sat = moist_static_energy(h[k], t[k], r / (1.0 + r));
        out[k] = -kG / (kCpd * t[k]) * (mean - mse_sat);
    }
    return out;
}

// The integrand from the LFC to the EL themselves, linear in height between
// the levels (the ends interpolated): a level inserted where the profile
// already was moves nothing, and no layer near either end is dropped or
// kept by where the levels fall.
double ncape_between(Values h, Values integrand, std::optional<double> lfc, std::optional<double> el) {
    if (!lfc || !el || !(*el > *lfc) || h.size() < 2) return 0.0;
    const double bottom = std::max(*lfc, h.front()), top = std::min(*el, h.back());
    if (!(top > bottom)) return 0.0;
    double z0 = bottom, f0 = interp_profile_at_height(h, integrand, bottom);
    double sum = 0.0;
    for (std::size_t k = 0; k < h.size(); ++k) {
        if (!(h[k] > bottom)) continue;
        if (!(h[k] < top)) break;
        sum += 0.5 * (f0 + integrand[k]) * (h[k] - z0);
        z0 = h[k];
        f0 = integrand[k];
    }
    sum += 0.5 * (f0 + interp_profile_at_height(h, integrand, top)) * (top - z0);
    return positive_part(sum);
}

// ECAPE of a parcel of this CAPE, NCAPE and EL (ground at height `ground`)
// in an inflow of speed V: the analytic form of Peters et al. (2023), the
// buoyant energy an entraining updraft keeps, whose width (hence dilution)
// grows with V and with the depth of the layer it fills, the EL's height
// above the ground, not above sea level. The inflow's own kinetic energy
// V²/2 is no buoyancy and is not added (it once was: a fast inflow then
// raised ECAPE above the CAPE it is diluted from; the rate derived below
// already took it off). Without it ECAPE <= (CAPE - psi NCAPE)/(1 + psi),
// since sqrt(A² + D) - A <= D/(2A) for A = 1 + psi + b >= 1.
EcapeNcapeTerms closed_form(double cape, std::optional<double> lfc, std::optional<double> el, double ncape,
                            Motion motion, double inflow, double ground) {
    const double psi = el ? 136.43741124065926 / (1.6133333333333335 * std::max(*el - ground, 1.0)) : 0.0;
    double ecape = 0.0;
    if (el && psi > 0.0 && inflow > 0.0) {
        const double v2 = std::max(inflow * inflow, 1e-9);
        const double a = 4.0 * psi / v2;
        const double b = 2.0 * psi * ncape / v2;
        const double e = (-1.0 - psi - b) / a +
                         std::sqrt((1.0 + psi + b) * (1.0 + psi + b) + 8.0 * psi / v2 * (cape - psi * ncape)) / a;
        ecape = positive_part(e);
    }
    return {lfc, el, ecape, ncape, cape, motion.u, motion.v, inflow, psi};
}

// Specific humidity of each level, pressure and dewpoint paired over the
// shorter of the two lists (the length of q).
void fill_humidity(Values p, Values td, std::span<double> q) {
    for (std::size_t k = 0; k < q.size(); ++k) q[k] = specific_humidity(p[k] / 100.0, td[k]);
}

std::optional<EcapeError> check_sounding(Values h, Values p, Values t, Values q, Values u, Values v) {
    const std::size_t n = h.size();
    if (n == 0) return EcapeError::EmptyInput;
    if (p.size() != n || t.size() != n || q.size() != n || u.size() != n || v.size() != n) {
        return EcapeError::LengthMismatch;
    }
    for (std::size_t k = 0; k < n; ++k) {
        for (const double x : {h[k], p[k], t[k], q[k], u[k], v[k]}) {
            if (!std::isfinite(x)) return EcapeError::NonFiniteValue;
        }
        if (k == 0) continue;
        if (h[k] <= h[k - 1]) return EcapeError::HeightNotIncreasing;
        if (p[k] >= p[k - 1]) return EcapeError::PressureNotDecreasing;
    }
    return std::nullopt;
}

// The level just below a start pressure or height: the last level before
// the first one that reaches it, else the one below the top.
std::size_t level_below(Values x, double start, bool reached_at_first, bool (*reached)(double, double)) {
    if (reached_at_first) return 0;
    for (std::size_t k = 1; k < x.size(); ++k) {
        if (reached(x[k], start)) return k - 1;
    }
    return std::max<std::size_t>(x.size(), 2) - 2;
}

// x at a pressure, linear in ln p between the levels that bracket it and
// clamped to the end levels (p falls from the first level up).
double at_pressure(Values p, Values x, double pressure) {
    const std::size_t n = p.size();
    if (pressure >= p[0]) return x[0];
    if (pressure <= p[n - 1]) return x[n - 1];
    std::size_t k = 0;
    while (k + 2 < n && !(p[k + 1] <= pressure)) ++k;
    const double f = (std::log(pressure) - std::log(p[k])) / (std::log(p[k + 1]) - std::log(p[k]));
    return x[k] + f * (x[k + 1] - x[k]);
}

}  // namespace

// ---- Public steps ----

double pressure_weighted_layer_mean(Values p, Values h, Values x, double bottom, double depth) {
    const std::size_t n = p.size();
    if (n == 0) return kNaN;
    const double top = bottom + depth;
    auto end_pressure = [&](double z) {
        if (z <= h[0]) return p[0];
        if (z >= h[n - 1]) return p[n - 1];
        return interp_pressure_to_height(h, p, z);
    };
    const double p_bot = end_pressure(bottom), p_top = end_pressure(top);
    const double t_bot = std::fabs(p_bot) * 1e-5 + 1e-8, t_top = std::fabs(p_top) * 1e-5 + 1e-8;
    std::vector<double> ps;
    for (const double pk : p) {
        if ((pk < p_bot || std::fabs(pk - p_bot) <= t_bot) && (pk > p_top || std::fabs(pk - p_top) <= t_top)) {
            ps.push_back(pk);
        }
    }
    auto near = [&](double target, double tolerance) {
        return std::any_of(ps.begin(), ps.end(), [&](double pk) { return std::fabs(pk - target) <= tolerance; });
    };
    if (!near(p_bot, t_bot)) ps.push_back(p_bot);
    if (!near(p_top, t_top)) ps.push_back(p_top);
    if (ps.size() < 2) return x[0];
    std::stable_sort(ps.begin(), ps.end(), [](double a, double b) { return a > b; });
    auto x_at = [&](double pressure) { return at_pressure(p, x, pressure); };
    double weighted = 0.0, total = 0.0;
    double x_prev = x_at(ps[0]);
    for (std::size_t i = 1; i < ps.size(); ++i) {
        const double xi = x_at(ps[i]);
        const double d = ps[i] - ps[i - 1];
        weighted += d * (xi + x_prev) / 2.0;
        total += d;
        x_prev = xi;
    }
    return std::fabs(total) > 1e-12 ? weighted / total : x_at(ps[0]);
}

ReferenceParcelStart reference_parcel_start(Values p_pa, Values t_k, Values td_k, const EcapeParcelOptions& o) {
    const std::size_t n = std::min({p_pa.size(), t_k.size(), td_k.size()});
    if (n == 0) return {0, kNaN, kNaN, kNaN};
    // The searches work in hPa and °C.
    std::vector<double> p(n), t(n), td(n);
    for (std::size_t k = 0; k < n; ++k) {
        p[k] = p_pa[k] / 100.0;
        t[k] = t_k[k] - kT0;
        td[k] = td_k[k] - kT0;
    }
    if (o.parcel_type == 1) {
        // The most unstable parcel of every lane (the light grids'): the
        // level of highest equivalent potential temperature within the lowest
        // 300 hPa, a level beyond it none however moist. The lift starts at
        // the level the search names, whatever other level shares its
        // pressure.
        const std::size_t at = kelvane_math::thermo::most_unstable_level(p, t, td, 300.0);
        return {at, p[at], t[at], td[at]};
    }
    if (o.parcel_type == 2) {
        // The mixed-layer parcel of every lane (the light grids' and the
        // page's), at the first level.
        const double depth = o.mixed_layer_depth_pa ? *o.mixed_layer_depth_pa / 100.0 : 100.0;
        const kelvane_math::thermo::Parcel ml = kelvane_math::thermo::get_mixed_layer_parcel(p, t, td, depth);
        return {0, ml.pressure_hpa, ml.temperature_c, ml.dewpoint_c};
    }
    return {0, p[0], t[0], td[0]};
}

EcapeNcapeTerms calc_ecape_ncape_from_reference(Values h, Values p, Values t, Values q, double cape,
                                                std::optional<double> lfc, std::optional<double> el, Values u, Values v,
                                                const EcapeParcelOptions& o) {
    std::vector<double> h_rel(h.size());
    for (std::size_t k = 0; k < h.size(); ++k) h_rel[k] = h[k] - h[0];
    const Motion motion = storm_motion(p, h_rel, u, v, o);
    const double ncape = ncape_between(h, ncape_integrand(h, p, t, q), lfc, el);
    return closed_form(cape, lfc, el, ncape, motion, inflow_speed(h_rel, u, v, motion, o), h[0]);
}

// ---- The parcels of a sounding ----

struct EcapeSounding::State {
    bool loaded = false;
    Values h, p, t, td, u, v;
    std::vector<double> q, h_rel;
    std::vector<double> integrand;  // filled when first needed
    // The environment above each start height met so far (the surface-based
    // and mixed-layer parcels share one); tracks beyond `tracks_used` are
    // kept for their memory.
    std::vector<std::unique_ptr<detail::Track>> tracks;
    std::size_t tracks_used = 0;
    std::vector<detail::Lifted> lifted;  // one per parcel of a run
    std::size_t jobs = 0;                // parcels of this sounding in the current run

    const detail::Track* track_from(double z0) {
        for (std::size_t i = 0; i < tracks_used; ++i) {
            if (tracks[i]->start_height == z0) return tracks[i].get();
        }
        if (tracks_used == tracks.size()) tracks.push_back(std::make_unique<detail::Track>());
        detail::Track& track = *tracks[tracks_used++];
        track.build(h, p, t, q, z0);
        return &track;
    }

    double ncape(std::optional<double> lfc, std::optional<double> el) {
        if (!lfc || !el || !(*el > *lfc)) return 0.0;
        if (integrand.empty()) integrand = ncape_integrand(h, p, t, q);
        return ncape_between(h, integrand, lfc, el);
    }
};

EcapeSounding::EcapeSounding() : state_(std::make_unique<State>()) {}
EcapeSounding::EcapeSounding(EcapeSounding&&) noexcept = default;
EcapeSounding& EcapeSounding::operator=(EcapeSounding&&) noexcept = default;
EcapeSounding::~EcapeSounding() = default;

Result<EcapeSounding, EcapeError> EcapeSounding::make(Values h, Values p, Values t, Values td, Values u, Values v) {
    EcapeSounding sounding;
    VORLANT_TRY(sounding.load(h, p, t, td, u, v));
    return sounding;
}

Result<void, EcapeError> EcapeSounding::load(Values h, Values p, Values t, Values td, Values u, Values v) {
    State& s = *state_;
    s.loaded = false;
    s.tracks_used = 0;
    s.integrand.clear();
    s.q.resize(std::min(p.size(), td.size()));
    fill_humidity(p, td, s.q);
    if (const auto e = check_sounding(h, p, t, s.q, u, v)) return vorlant_base::fail(*e);
    s.h = h;
    s.p = p;
    s.t = t;
    s.td = td.first(h.size());
    s.u = u;
    s.v = v;
    s.h_rel.resize(h.size());
    for (std::size_t k = 0; k < h.size(); ++k) s.h_rel[k] = h[k] - h[0];
    s.loaded = true;
    return {};
}

namespace {

// At most the rate that replaces the parcel by environmental air within one
// 20 m step. A faster one would carry each step's mixing past the
// environment's values, and the lift would swing ever wider (to infinite
// temperatures); the derived rate grows without bound as the inflow
// relative to the storm dies away.
double within_one_step(double rate) { return std::min(rate, 1.0 / kDz); }

// One parcel of a sounding between its two passes.
struct Pending {
    EcapeSounding::State* sounding = nullptr;
    detail::Lifted* lifted = nullptr;
    std::optional<EcapeError> error;
    const detail::Track* track = nullptr;
    double z0 = 0.0, t0 = 0.0, q0 = 0.0;
    bool pseudoadiabatic = true;
    Motion motion{};
    double inflow = 0.0;
    CapeCinLfcEl summary{};  // of the last pass
    EcapeNcapeTerms terms{};  // the analytic ECAPE of the undiluted pass
    double undiluted_cape = 0.0;
    std::optional<double> entrainment;  // absent: the zero result
};

// Where a parcel starts and what it carries; the error of an unknown parcel
// type.
void start(EcapeSounding::State& s, const EcapeParcelOptions& o, Pending& c) {
    const Values h = s.h;
    std::size_t index = 0;
    std::optional<double> start_theta, start_q;
    std::optional<double> start_height;
    if (o.start_state) {
        const ParcelStartState& at = *o.start_state;
        const double p_hpa = at.pressure_pa / 100.0;
        start_theta = at.temperature_k * std::pow(100000.0 / at.pressure_pa, kKappaLift);
        start_q = specific_humidity(p_hpa, at.dewpoint_k);
        start_height = at_pressure(s.p, h, at.pressure_pa);
    } else if (o.start_pressure_pa) {
        const double at = *o.start_pressure_pa;
        index = level_below(s.p, at, at >= s.p[0], [](double x, double y) { return x <= y; });
    } else if (o.start_height_m) {
        const double at = *o.start_height_m;
        index = level_below(h, at, at <= h[0], [](double x, double y) { return x >= y; });
    } else if (o.parcel_type == 1) {
        index = reference_parcel_start(s.p, s.t, s.td, o).level_index;
    } else if (o.parcel_type == 2) {
        // The mixed layer's mean state, as a parcel at the first level.
        const ReferenceParcelStart mixed = reference_parcel_start(s.p, s.t, s.td, o);
        start_theta = (mixed.temperature_c + 273.15) * std::pow(100000.0 / (mixed.pressure_hpa * 100.0), kKappaLift);
        start_q = specific_humidity(mixed.pressure_hpa, mixed.dewpoint_c + 273.15);
    } else if (o.parcel_type != 0) {
        c.error = EcapeError::InvalidParcelType;
        return;
    }
    c.z0 = start_height.value_or(h[index]);
    c.track = s.track_from(c.z0);
    c.t0 = start_theta ? *start_theta * std::pow(c.track->p[0] / 100000.0, kKappaLift) : s.t[index];
    c.q0 = start_q.value_or(s.q[index]);
    c.pseudoadiabatic = o.pseudoadiabatic.value_or(true);
    c.motion = storm_motion(s.p, s.h_rel, s.u, s.v, o);
    c.inflow = inflow_speed(s.h_rel, s.u, s.v, c.motion, o);
}

// The rate of the entraining pass from the undiluted one; absent when the
// parcel gets the zero result.
std::optional<double> entrainment_of(const Pending& c, const EcapeParcelOptions& o) {
    const double cape = c.summary.cape_jkg;
    if (o.entrainment_rate) {
        const double rate = *o.entrainment_rate;
        if (cape > 0.0 || std::isnan(cape)) return within_one_step(positive_part(rate));
        if (rate == 0.0) return 0.0;
        return std::nullopt;
    }
    if (cape <= 0.0) return std::nullopt;
    const std::optional<double> el = c.summary.el_m;
    if (std::isnan(cape) || !el || !(*el > c.z0)) return 0.0;
    // The rate at which the parcel's CAPE would shrink to the ECAPE of the
    // undiluted pass.
    const double cc = std::max(cape, 1e-9);
    const double e = c.terms.ecape_jkg / cc;
    const double n = c.terms.ncape_jkg / cc;
    return within_one_step(positive_part(2.0 * (1.0 - e) / ((e + n) * std::max(*el - c.z0, 1e-9))));
}

}  // namespace

EcapeNcapeTerms EcapeSounding::terms(double cape, std::optional<double> lfc, std::optional<double> el,
                                     const EcapeParcelOptions& o) {
    State& s = *state_;
    if (!s.loaded) throw std::logic_error("EcapeSounding: no sounding loaded");
    const Motion motion = storm_motion(s.p, s.h_rel, s.u, s.v, o);
    return closed_form(cape, lfc, el, s.ncape(lfc, el), motion, inflow_speed(s.h_rel, s.u, s.v, motion, o), s.h[0]);
}

Result<EcapeParcelResult, EcapeError> EcapeSounding::parcel(const EcapeParcelOptions& options, bool with_profile) {
    Result<EcapeParcelResult, EcapeError> out;
    parcels({&options, 1}, {&out, 1}, with_profile);
    return out;
}

void EcapeSounding::parcels(std::span<const EcapeParcelOptions> options,
                            std::span<Result<EcapeParcelResult, EcapeError>> results, bool with_profile) {
    std::vector<EcapeJob> jobs(options.size());
    for (std::size_t i = 0; i < jobs.size(); ++i) jobs[i] = {this, &options[i]};
    run(jobs, results, with_profile);
}

void EcapeSounding::run(std::span<const EcapeJob> jobs, std::span<Result<EcapeParcelResult, EcapeError>> results,
                        bool with_profile) {
    const std::size_t count = jobs.size();
    std::vector<Pending> parcels(count);
    // Each parcel lifts into a buffer of its sounding; they are sized
    // before any is handed out.
    for (const EcapeJob& job : jobs) {
        State& s = *job.sounding->state_;
        if (!s.loaded) throw std::logic_error("EcapeSounding: no sounding loaded");
        s.jobs = 0;
    }
    for (const EcapeJob& job : jobs) {
        State& s = *job.sounding->state_;
        if (s.lifted.size() <= s.jobs) s.lifted.resize(s.jobs + 1);
        ++s.jobs;
    }
    for (const EcapeJob& job : jobs) job.sounding->state_->jobs = 0;
    for (std::size_t i = 0; i < count; ++i) {
        State& s = *jobs[i].sounding->state_;
        Pending& c = parcels[i];
        c.sounding = &s;
        c.lifted = &s.lifted[s.jobs++];
        start(s, *jobs[i].options, c);
    }

    // Lifts the parcels that have a rate, side by side, and summarises them;
    // the undiluted pass also takes the analytic ECAPE of its CAPE, LFC and
    // EL.
    std::vector<detail::Ascent> ascents;
    std::vector<Pending*> lifted;
    auto pass = [&](auto rate_of, bool undiluted) {
        ascents.clear();
        lifted.clear();
        for (Pending& c : parcels) {
            if (c.error) continue;
            const std::optional<double> rate = rate_of(c);
            if (!rate) continue;
            ascents.push_back({c.track, c.lifted, c.t0, c.q0, *rate, c.pseudoadiabatic});
            lifted.push_back(&c);
        }
        detail::lift(ascents);
        for (Pending* c : lifted) {
            State& s = *c->sounding;
            c->summary = detail::summarize(c->track->z, c->lifted->buoyancy, s.h[0], c->lifted->lcl);
            if (!undiluted) continue;
            c->terms = closed_form(c->summary.cape_jkg, c->summary.lfc_m, c->summary.el_m,
                                   s.ncape(c->summary.lfc_m, c->summary.el_m), c->motion, c->inflow, s.h[0]);
        }
    };

    pass([](const Pending&) { return std::optional<double>(0.0); }, true);
    for (std::size_t i = 0; i < count; ++i) {
        if (parcels[i].error) continue;
        parcels[i].undiluted_cape = parcels[i].summary.cape_jkg;
        parcels[i].entrainment = entrainment_of(parcels[i], *jobs[i].options);
    }
    // A rate of zero would lift the undiluted parcel again: its first pass is
    // the answer.
    pass([](const Pending& c) { return c.entrainment && *c.entrainment != 0.0 ? c.entrainment : std::nullopt; },
         false);

    for (std::size_t i = 0; i < count; ++i) {
        const Pending& c = parcels[i];
        if (c.error) {
            results[i] = vorlant_base::fail(*c.error);
        } else if (!c.entrainment) {
            // No CAPE: no LFC or EL, hence no ECAPE and no NCAPE between
            // them; the CIN is the undiluted pass's.
            results[i] = EcapeParcelResult{std::nullopt,      std::nullopt, {},         0.0,        0.0, 0.0,
                                           c.summary.cin_jkg, c.motion.u,   c.motion.v, c.undiluted_cape};
        } else {
            // ECAPE is the analytic ECAPE of the undiluted pass, with the
            // NCAPE that form took: the dilution counted once. The entraining
            // pass, at the rate derived from that ECAPE, ends with a CAPE
            // close to it (that is what the rate is for), so the closed form
            // taken again on that CAPE would dilute the parcel a second time
            // (on the GFS example the ECAPE/CAPE ratio came out near the
            // square of the analytic one, 0.43 against 0.64). That pass gives
            // the parcel's profile, LFC, EL, CAPE and CIN. A rate the caller
            // fixes picks that parcel and nothing else: ECAPE does not depend
            // on it (the closed form of the caller's diluted CAPE would
            // dilute twice as well), so a rate of 0 and the derived rate
            // report one ECAPE. The closed form already stays below the CAPE
            // it dilutes (see closed_form); the bound keeps that true however
            // the arithmetic rounds.
            const double ecape = std::min(c.terms.ecape_jkg, c.undiluted_cape);
            EcapeParcelResult out{c.summary.lfc_m,   c.summary.el_m,    {},
                                  ecape,             c.terms.ncape_jkg, c.summary.cape_jkg,
                                  c.summary.cin_jkg, c.motion.u,        c.motion.v,
                                  c.undiluted_cape};
            if (with_profile) {
                const detail::Lifted& l = *c.lifted;
                out.parcel_profile = {c.track->p, c.track->z, l.t, l.qv, l.qt, l.buoyancy};
            }
            results[i] = std::move(out);
        }
    }
}

Result<EcapeParcelResult, EcapeError> calc_ecape_parcel(Values h, Values p, Values t, Values td, Values u, Values v,
                                                        const EcapeParcelOptions& o) {
    auto sounding = VORLANT_TRY(EcapeSounding::make(h, p, t, td, u, v));
    return sounding.parcel(o, true);
}

}  // namespace lofton
