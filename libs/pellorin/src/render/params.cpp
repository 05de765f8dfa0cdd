// The page parameters: parcels, kinematics, indices, composites and the
// watch type of one sounding, computed once per page.

#include <cmath>

#include "kelvane_math/composite.hpp"
#include "pellorin/params/composites.hpp"
#include "pellorin/params/indices.hpp"
#include "pellorin/render/compositor.hpp"
#include "pellorin/winds.hpp"
#include "../thermo_terms.hpp"

namespace pellorin::render::compositor {

namespace {

namespace cape = params::cape;
namespace indices = params::indices;
namespace composites = params::composites;

constexpr double kKnotsToMs = 0.514444;

// Not finite, or the missing marker.
bool missing(double x) { return !std::isfinite(x) || std::fabs(x + 9999.0) <= 1.0; }
bool available(const std::optional<double>& x) { return x && !missing(*x); }

double interp(const profile::Profile& p, const std::vector<double>& values, double pres) {
    return profile::Profile::interp_by_pressure(p.pres, values, pres);
}

// Shear term of the STP family (m/s).
double stp_shear_term(double x) {
    if (x < 12.5) return 0.0;
    if (x <= 30.0) return x / 20.0;
    return 1.5;
}

// LCL term of the STP family (m).
double lcl_term(double l) {
    if (l < 1000.0) return 1.0;
    if (l <= 2000.0) return (2000.0 - l) / 1000.0;
    return 0.0;
}

}  // namespace

Pair direction_speed(double u, double v) {
    if (!std::isfinite(u) || !std::isfinite(v)) return {kNaN, kNaN};
    const double speed = std::hypot(u, v);
    if (speed < 1e-10) return {0.0, 0.0};
    double dir = std::atan2(u, v) * 57.29577951308232 + 180.0;
    if (dir >= 360.0) dir -= 360.0;
    if (dir < 0.0) dir += 360.0;
    return {dir, speed};
}

ComputedParams compute_all_params(const profile::Profile& prof) {
    ComputedParams out;
    const std::size_t s = prof.sfc;
    const double psfc = prof.pres[s], hsfc = prof.hght[s];
    const auto p_at = [&](double h) { return prof.pres_at_height(hsfc + h); };

    // 1-2. Parcels, downdraft, effective inflow layer.
    const cape::Profile cp = cape::Profile::make(prof.pres, prof.hght, prof.tmpc, prof.dwpc, s);
    out.sb_parcel = cape::parcelx(cp, cape::define_parcel(cp, cape::ParcelKind::Surface{}));
    out.ml_parcel = cape::parcelx(cp, cape::define_parcel(cp, cape::ParcelKind::MixedLayer{100.0}));
    out.mu_parcel = cape::parcelx(cp, cape::define_parcel(cp, cape::ParcelKind::MostUnstable{300.0}));
    out.dcape = cape::dcape(cp);
    std::tie(out.eff_inflow_pbot, out.eff_inflow_ptop) = cape::effective_inflow_layer(cp, &out.mu_parcel, 100.0, -250.0);

    // 3. Storm motions, and the storm of the hemisphere.
    if (auto b = winds::non_parcel_bunkers_motion(prof)) std::tie(out.bunkers_right, out.bunkers_left) = *b;
    if (auto c = winds::corfidi_mcs_motion(prof)) std::tie(out.corfidi_up, out.corfidi_down) = *c;
    const kelvane_math::composite::SupercellStorm storm = kelvane_math::composite::supercell_storm(prof.station.lat);
    out.left_mover = storm.left_mover;
    out.helicity_sign = storm.helicity_sign;
    out.storm_motion = storm.left_mover ? out.bunkers_left : out.bunkers_right;
    // Without deep shear no supercell motion is defined, and none is needed
    // for helicity: a hodograph without shear sweeps no area, whatever the
    // storm's motion. The mean wind then stands in, as on the grids, and a
    // calm or uniform wind has helicity 0, not a missing one.
    if (!std::isfinite(out.storm_motion.first) || !std::isfinite(out.storm_motion.second)) {
        const double p6 = p_at(6000.0);
        if (auto m = winds::mean_wind(prof, psfc, p6, -1.0, 0.0, 0.0)) {
            const auto s6 = winds::wind_shear(prof, psfc, p6);
            if (s6 && std::hypot(s6->first, s6->second) < 1e-6) out.storm_motion = *m;
        }
    }
    const auto [rmu, rmv] = out.storm_motion;

    // 4. Helicity for that storm, with the hemisphere's sign (a southern
    // storm's negative and positive parts trade places).
    const double sign = storm.helicity_sign;
    const auto srh = [&](double lower, double upper) {
        Helicity3 h;
        if (auto r = winds::helicity(prof, lower, upper, rmu, rmv, -1.0)) {
            h = sign > 0.0 ? Helicity3{r->total, r->positive, r->negative}
                           : Helicity3{-r->total, -r->negative, -r->positive};
        }
        return h;
    };
    out.srh_0_1km = srh(0.0, 1000.0);
    out.srh_0_3km = srh(0.0, 3000.0);

    // 5-6. Bulk shears.
    const double p1 = p_at(1000.0), p3 = p_at(3000.0), p6 = p_at(6000.0), p8 = p_at(8000.0);
    const auto shear = [&](double pbot, double ptop) {
        auto r = winds::wind_shear(prof, pbot, ptop);
        return r ? *r : Pair{kNaN, kNaN};
    };
    out.shear_0_1km = shear(psfc, p1);
    out.shear_0_3km = shear(psfc, p3);
    out.shear_0_6km = shear(psfc, p6);
    out.shear_0_8km = shear(psfc, p8);

    // 7. Effective-layer kinematics. A layer that starts at the ground
    // starts at 0 m: its base is not taken back through the pressure, which
    // can round it below the ground, where no pressure is found.
    const auto agl = [&](double p) {
        if (!std::isfinite(p)) return kNaN;
        if (p >= psfc) return 0.0;
        return std::max(interp(prof, prof.hght, p) - hsfc, 0.0);
    };
    const double hbot = agl(out.eff_inflow_pbot), htop = agl(out.eff_inflow_ptop);
    if (std::isfinite(hbot) && std::isfinite(htop) && htop >= hbot) {
        if (htop == hbot) {
            out.eff_srh = 0.0;
        } else if (auto r = winds::helicity(prof, hbot, htop, rmu, rmv, -1.0)) {
            out.eff_srh = sign * r->total;
        }
    }
    // The effective bulk wind difference (Thompson et al. 2007): the wind
    // difference from the inflow base up to half the most-unstable parcel's
    // EL height above it, the depth a supercell's updraft spans. A parcel
    // with CAPE still rising at the top of the profile has its EL there, as
    // its NCAPE takes it (the shear was missing, and STP and SCP with it).
    const double mu_el = std::isfinite(out.mu_parcel.el_hght) || !(out.mu_parcel.cape > 0.0)
                             ? out.mu_parcel.el_hght
                             : prof.hght[prof.top] - hsfc;
    if (std::isfinite(hbot) && std::isfinite(mu_el) && mu_el > hbot) {
        const double p_half = p_at(hbot + 0.5 * (mu_el - hbot));
        const double p_base = hbot == 0.0 ? psfc : out.eff_inflow_pbot;
        if (auto r = winds::wind_shear(prof, p_base, p_half)) {
            out.eff_shear = std::hypot(r->first, r->second) * kKnotsToMs;
        }
    }

    // 8. Mean wind 0-6 km.
    if (auto r = winds::mean_wind(prof, psfc, p6, -1.0, 0.0, 0.0)) out.mean_wind_0_6km = *r;

    // 9-11. Indices and lapse rates.
    out.k_index = indices::k_index(prof);
    out.total_totals = indices::t_totals(prof);
    const double t850 = interp(prof, prof.tmpc, 850.0), t500 = interp(prof, prof.tmpc, 500.0);
    const double td850 = interp(prof, prof.dwpc, 850.0);
    if (std::isfinite(t850) && std::isfinite(t500)) out.vertical_totals = t850 - t500;
    if (std::isfinite(td850) && std::isfinite(t500)) out.cross_totals = td850 - t500;
    out.precip_water = indices::precip_water(prof);
    out.conv_temp = indices::conv_t(prof);
    {
        const double p = psfc - 100.0;
        const double t = interp(prof, prof.tmpc, p);
        if (std::isfinite(t)) out.max_temp = (t + 273.15 + 2.0) * std::pow(psfc / p, 0.28571426) - 273.15;
    }
    out.lr_0_3km = indices::lapse_rate(prof, false, 0.0, 3000.0);
    out.lr_3_6km = indices::lapse_rate(prof, false, 3000.0, 6000.0);
    out.lr_700_500 = indices::lapse_rate(prof, true, 700.0, 500.0);
    out.lr_850_500 = indices::lapse_rate(prof, true, 850.0, 500.0);

    // 12. Freezing and wet-bulb zero levels.
    if (auto p = indices::temp_lvl(prof, false, 0.0)) out.frz_level_agl = interp(prof, prof.hght, *p) - hsfc;
    if (auto p = indices::temp_lvl(prof, true, 0.0)) {
        const double z = interp(prof, prof.hght, *p) - hsfc;
        if (std::isfinite(z)) out.wbz_agl = z;
    }

    // 13-14. Composites.
    const double s6 = std::hypot(out.shear_0_6km.first, out.shear_0_6km.second) * kKnotsToMs;
    const bool s6_ok = !missing(out.shear_0_6km.first) && !missing(out.shear_0_6km.second);
    const double srh1 = out.srh_0_1km.total, srh3 = out.srh_0_3km.total;
    const cape::ParcelResult &sb = out.sb_parcel, &ml = out.ml_parcel, &mu = out.mu_parcel;
    const auto ok = [](std::initializer_list<double> xs) {
        for (double x : xs) {
            if (missing(x)) return false;
        }
        return true;
    };
    if (s6_ok && ok({srh1, sb.cape, sb.lcl_hght})) {
        out.stp_fixed = (srh1 / 150.0) * (sb.cape / 1500.0 * lcl_term(sb.lcl_hght)) * stp_shear_term(s6);
    }
    if (available(out.eff_srh) && available(out.eff_shear) && ok({ml.cape, ml.lcl_hght, ml.cin})) {
        const double cin_term = ml.cin > -50.0 ? 1.0 : ml.cin >= -200.0 ? (ml.cin + 200.0) / 150.0 : 0.0;
        out.stp_cin = std::max(0.0, (*out.eff_srh / 150.0) * (ml.cape / 1500.0) * stp_shear_term(*out.eff_shear) *
                                        lcl_term(ml.lcl_hght) * cin_term);
    }
    if (available(out.eff_shear) && available(out.eff_srh) && ok({mu.cape})) {
        const double es = *out.eff_shear;
        const double term = es < 10.0 ? 0.0 : es <= 20.0 ? es / 20.0 : 1.0;
        out.scp = (*out.eff_srh / 50.0) * (mu.cape / 1000.0) * term;
    }
    if (s6_ok && out.lr_700_500) {
        double w = kNaN;
        const double p = mu.start_pres, td = mu.start_dwpc;
        if (std::isfinite(p) && p > 0.0 && std::isfinite(td)) {
            w = pellorin::detail::bolton_mixing_ratio(p, td);
        }
        out.ship = composites::ship(mu.cape, w, *out.lr_700_500, t500, s6,
                                    out.frz_level_agl ? *out.frz_level_agl : kNaN);
    }
    if (s6_ok && ok({srh1, ml.cape, ml.cape_3km, ml.lcl_hght, ml.cin, sb.cin})) {
        const bool gated = ml.lcl_hght > 1700.0 || sb.cin < -200.0 || ml.cin < -100.0;
        double c3 = ml.cape_3km > 300.0 ? 1.5 : ml.cape_3km / 200.0;
        if (ml.cape > 1500.0) c3 = std::max(c3, 1.0);
        const double tehi = (srh1 * ml.cape / 160000.0) * c3 * stp_shear_term(s6);
        out.tehi = (tehi < 0.0 || gated) ? 0.0 : tehi;
        const double cape_term = ml.cape < 2000.0 ? 1.0 : ml.cape <= 3000.0 ? ml.cape / 2000.0 : 1.5;
        const double tts = (srh1 * std::min(ml.cape_3km, 150.0) / 6500.0) * cape_term * stp_shear_term(s6);
        out.tts = (tts < 0.0 || gated) ? 0.0 : tts;
    }
    if (out.eff_srh && out.eff_shear && out.lr_700_500) {
        out.vtp_mod = composites::vtp_mod(ml.cape, *out.eff_srh, *out.eff_shear, ml.lcl_hght, ml.cin, ml.cape_3km,
                                          *out.lr_700_500);
    }
    if (ok({sb.cape, srh1})) out.ehi_0_1km = sb.cape * srh1 / 160000.0;
    if (ok({sb.cape, srh3})) out.ehi_0_3km = sb.cape * srh3 / 160000.0;

    // 15. Theta-e index.
    out.thetae_diff = indices::thetae_diff(prof);

    // 17-19. Critical angle, mean moisture, winds at 1 and 6 km.
    if (auto r = winds::critical_angle(prof, rmu, rmv)) out.critical_angle = *r;
    out.mean_mixratio = indices::mean_mixratio(prof);
    out.mean_relh_low = indices::mean_relh(prof);
    out.mean_relh_mid = indices::mean_relh(prof, 700.0, 500.0);
    const auto wind_at = [&](double p) {
        if (!std::isfinite(p)) return Pair{kNaN, kNaN};
        return direction_speed(interp(prof, prof.u, p), interp(prof, prof.v, p));
    };
    std::tie(out.wind_1km_dir, out.wind_1km_spd) = wind_at(p1);
    std::tie(out.wind_6km_dir, out.wind_6km_spd) = wind_at(p6);

    // 16. Watch type (20: the ECAPE slots stay NaN).
    out.watch_type = watch_type::possible_watch(watch_inputs(prof, out)).front();
    return out;
}

watch_type::WatchTypeInputs watch_inputs(const profile::Profile& prof, const ComputedParams& p) {
    const std::size_t s = prof.sfc;
    // The effective layer's base above ground: exactly 0 when it is the surface level.
    double eff_base = kNaN;
    if (std::isfinite(p.eff_inflow_pbot)) {
        eff_base = p.eff_inflow_pbot == prof.pres[s]
                       ? 0.0
                       : profile::Profile::interp_by_pressure(prof.pres, prof.hght, p.eff_inflow_pbot) - prof.hght[s];
    }
    watch_type::WatchTypeInputs in{};
    in.precip_type = "";
    in.stp_cin = p.stp_cin.value_or(0.0);
    in.stp_fixed = p.stp_fixed.value_or(0.0);
    in.aux1 = kNaN;
    in.srh_for_stp_cin = p.srh_0_1km.total;
    in.srh_for_stp_fixed = p.srh_0_1km.total;
    in.shear_0_8km_mag = std::hypot(p.shear_0_8km.first, p.shear_0_8km.second);
    in.lr_0_3km = p.lr_0_3km.value_or(0.0);
    in.sb_lcl_hght = p.sb_parcel.lcl_hght;
    in.ml_lcl_hght = p.ml_parcel.lcl_hght;
    in.ml_cin = p.ml_parcel.cin;
    in.mu_cin = p.mu_parcel.cin;
    in.eff_inflow_pbot = eff_base;
    in.scp = p.scp.value_or(0.0);
    in.ship = p.ship.value_or(0.0);
    in.aux2 = in.aux3 = in.aux4 = 0.0;
    in.dcape = p.dcape.dcape;
    in.aux5 = in.aux6 = in.aux7 = 0.0;
    in.sfc_tmpc = prof.tmpc[s];
    in.sfc_dwpc = prof.dwpc[s];
    in.sfc_wspd = prof.wspd[s];
    in.aux_level = 0;
    return in;
}

}  // namespace pellorin::render::compositor
