// Lifting a parcel: dry-adiabatically to its LCL, then along the saturated
// adiabat level by level, with the buoyancy of virtual temperatures
// integrated layer by layer over the profile's levels. parcelx reports
// everything a sounding page shows of the lift (the light lift of CAPE and
// CIN only is light_lift.cpp).

#include <cmath>

#include "../../levels.hpp"
#include "kernels.hpp"
#include "lift_steps.hpp"
#include "pellorin/params/cape.hpp"

namespace pellorin::params::cape {

using detail::buoyancy;
using detail::first_below;
using detail::last_above;
using detail::layer_energy;
using detail::negative_below_lcl;
using detail::start_lift;
using pellorin::detail::ParcelLevels;

namespace {

// Energy from the layer bottom pe1 up to a level of height z_level (a
// temperature level, or a height AGL at pressure pe4): the lower end at pe1
// on the adiabat through (pe2, tp2), the upper end at pe4.
double partial_to(const ParcelLevels& levels, const Profile& pr, double pe1, double pe2, double tp2, double pe4,
                  double z_level) {
    const auto at1 = levels.at(pe1);
    const double z3 = ParcelLevels::value(at1, pr.hght);
    const double te3 = ParcelLevels::value(at1, pr.vtmp);
    const double tp3 = detail::wetlift(pe2, tp2, pe1);
    const double te4 = levels(pr.vtmp, pe4);
    const double tp4 = detail::wetlift(pe1, tp3, pe4);
    return layer_energy(z3, buoyancy(pe1, tp3, te3), z_level, buoyancy(pe4, tp4, te4));
}

}  // namespace

ParcelResult parcelx(const Profile& pr, const DefinedParcel& parcel, std::optional<double> lower,
                     std::optional<double> upper) {
    ParcelResult r;
    const std::size_t n = pr.size();
    if (n < 2 || !detail::well_formed(pr)) return r;
    const ParcelLevels levels(pr.pres);
    const double psfc = pr.pres[pr.sfc], zsfc = pr.hght[pr.sfc];
    const double P = parcel.pres, T = parcel.tmpc, Td = parcel.dwpc;

    // 1. Start.
    auto [pbot, ptop] = start_lift(r, pr, parcel, lower, upper);
    r.pres_trace.push_back(pbot);
    r.vtmp_trace.push_back(detail::virtual_temp(P, T, Td));

    // 2. LCL.
    const auto [p_lcl, t_lcl] = detail::dry_lift(P, T, Td);
    if (!std::isfinite(p_lcl)) return r;
    r.lcl_pres = std::isnan(psfc) ? p_lcl : std::min(p_lcl, psfc);
    // A saturated surface parcel's LCL lies at the surface: the fit's
    // rounding puts it a hair under the ground, where the profile has no
    // height (the LCL was missing there, 0 m on the maps).
    r.lcl_hght = levels(pr.hght, r.lcl_pres) - zsfc;
    r.pres_trace.push_back(p_lcl);
    r.vtmp_trace.push_back(detail::virtual_temp(p_lcl, t_lcl, t_lcl));
    const double theta_p = detail::potential_temp(p_lcl, t_lcl);
    const double w0 = detail::mixing_ratio(P, Td);

    // 3. Negative energy below the LCL: inhibition of a parcel that is not
    // yet free. The free-convection rule places the LFC and counts the CIN
    // beneath it, as every parcel lift of the system does.
    kelvane_math::thermo::FreeConvection rule;
    rule.below_lcl(negative_below_lcl(pr, levels, pbot, p_lcl, theta_p, w0));

    // A parcel still unsaturated at 500 hPa (its LCL at or above it) is on
    // its dry adiabat there, as the maps' lifted index takes it
    // (kelvane_math::thermo::lifted_index): the moist ascent below would
    // bring it down to 500 hPa along the saturated adiabat instead, up to
    // 3 K too cold (30N 90E of the GFS example).
    if (p_lcl <= 500.0 && P >= 500.0) {
        const double t5 = (T + detail::kC2K) * std::pow(500.0 / P, detail::kKappa);  // K
        const double w = w0 * 0.001;  // its own mixing ratio, kg/kg
        r.li_500 = levels(pr.vtmp, 500.0) - (t5 * (1.0 + w / detail::kEps) / (1.0 + w) - detail::kC2K);
    }

    // 4. Bottom of the moist ascent and the temperature levels.
    if (pbot > p_lcl) pbot = p_lcl;
    r.pres_0c = temp_lvl(pr, 0.0);
    r.pres_m10c = temp_lvl(pr, -10.0);
    r.pres_m20c = temp_lvl(pr, -20.0);
    r.pres_m30c = temp_lvl(pr, -30.0);
    r.hght_0c = levels(pr.hght, r.pres_0c);
    r.hght_m10c = levels(pr.hght, r.pres_m10c);
    r.hght_m20c = levels(pr.hght, r.pres_m20c);
    r.hght_m30c = levels(pr.hght, r.pres_m30c);
    if (pbot < pr.pres[pr.top]) return r;
    const std::size_t lptr = first_below(pr, pbot);
    if (lptr == n) return r;
    const std::size_t uptr = last_above(pr, ptop);

    double pe1 = pbot;
    double h1 = levels(pr.hght, pbot);
    double te1 = levels(pr.vtmp, pbot);
    double tp1 = detail::wetlift(p_lcl, t_lcl, pbot);
    double tv1 = detail::virtual_temp(pe1, tp1, tp1);  // carried over from each level to the next
    double totp = 0.0, tote = 0.0, lyrlast = 0.0;
    bool buoyant = false;       // some layer of positive energy
    bool last_buoyant = false;  // the parcel buoyant at the last level lifted through
    // The maximum parcel level, reset: its height goes with its pressure.
    const auto clear_mpl = [&r] { r.mpl_pres = r.mpl_hght = kNaN; };
    double li_max = -9999.0, li_max_pres = -9999.0, cap_run = -9999.0, cap_run_pres = -9999.0;

    // The energy up to a level found inside the current layer: that of the
    // layers below it, then the partial layer up to the level.
    struct LevelEnergy {
        double ParcelResult::*field;
        double ParcelResult::*pres;
        double ParcelResult::*hght;
        double below;  // te2 below this (°C) starts the layer holding the level
        bool against_lcl;
    };
    static constexpr LevelEnergy kLevels[] = {
        {&ParcelResult::cape_0c, &ParcelResult::pres_0c, &ParcelResult::hght_0c, 0.0, false},
        {&ParcelResult::cape_m10c, &ParcelResult::pres_m10c, &ParcelResult::hght_m10c, -10.0, true},
        {&ParcelResult::cape_m20c, &ParcelResult::pres_m20c, &ParcelResult::hght_m20c, -20.0, true},
        {&ParcelResult::cape_m30c, &ParcelResult::pres_m30c, &ParcelResult::hght_m30c, -30.0, true},
    };

    // 5. The level loop.
    for (std::size_t i = lptr; i < n; ++i) {
        if (std::isnan(pr.tmpc[i])) continue;
        const double pe2 = pr.pres[i], h2 = pr.hght[i], te2 = pr.vtmp[i];
        const double tp2 = detail::wetlift(pe1, tp1, pe2);
        const double tv2 = detail::virtual_temp(pe2, tp2, tp2);

        // 5.1 Trace.
        r.pres_trace.push_back(pe2);
        r.vtmp_trace.push_back(tv2);

        // 5.2 Layer energy, and its buoyant and negative parts: a layer
        // whose buoyancy changes sign is split where it crosses zero, so
        // that the buoyant area of a layer of net negative energy still
        // counts (and the negative area of a net positive one).
        const double x1 = (tv1 - te1) / (te1 + detail::kC2K), x2 = (tv2 - te2) / (te2 + detail::kC2K);
        const double lyre = layer_energy(h1, x1, h2, x2);
        const auto [pos, neg] = detail::layer_parts(h1, x1, h2, x2);
        if (pos > 0.0) {
            totp += pos;
            buoyant = true;
        }
        // A buoyant part met when the parcel is not rising freely (below
        // the first one, or above a cap that stopped it) starts it anew; the
        // rule places the LFC and the EL where the buoyancy crosses zero.
        const bool free_anew = rule.layer(pe1, pe2, tv1 - te1, tv2 - te2, pos, neg);

        // 5.3 Running extremes.
        const double mli = tv2 - te2;
        if (mli > li_max) {
            li_max = mli;
            li_max_pres = pe2;
        }
        const double mcap = te2 - mli;
        if (mcap > cap_run) {
            cap_run = mcap;
            cap_run_pres = pe2;
        }

        // 5.4 Top of the lift layer (the CIN is the rule's, at the end).
        if (i >= uptr && std::isnan(r.cape)) {
            // The energy up to this level, all of it: the layer ending here
            // lies below the partial layer added next (leaving it out lost
            // the buoyant layer under an EL close to the top, 8 % of the
            // CAPE of a deep tropical column on 18 levels).
            r.cape = totp;
            const auto at_t = levels.at(ptop);
            const double z_t = ParcelLevels::value(at_t, pr.hght), te_t = ParcelLevels::value(at_t, pr.vtmp);
            const double tp_t = detail::wetlift(pe2, tp2, ptop);
            const double tv_t = detail::virtual_temp(ptop, tp_t, tp_t);
            const double e = layer_energy(h2, (tv2 - te2) / (te2 + detail::kC2K), z_t,
                                          (tv_t - te_t) / (te_t + detail::kC2K));
            if (e > 0.0) r.cape += e;
        }

        // 5.5, 5.6 Energies to the 0, -10, -20 and -30 °C levels.
        const double base = totp - pos;
        for (const LevelEnergy& l : kLevels) {
            if (!(te2 < l.below) || !std::isnan(r.*l.field)) continue;
            const double p_level = r.*l.pres;
            const double limit = l.against_lcl ? r.lcl_pres : pe1;
            if (std::isnan(p_level) || p_level > limit) {
                r.*l.field = 0.0;
                continue;
            }
            r.*l.field = base;
            if (!std::isnan(pe2)) {
                const double e = partial_to(levels, pr, pe1, pe2, tp2, pe2, r.*l.hght);
                if (e > 0.0) r.*l.field += e;
            }
        }

        // 5.7, 5.8 Energies to 3 and 6 km above the surface.
        for (const auto& [depth, field] : {std::pair{3000.0, &ParcelResult::cape_3km},
                                           std::pair{6000.0, &ParcelResult::cape_6km}}) {
            if (!(r.lcl_hght < depth)) {
                if (std::isnan(r.*field)) r.*field = 0.0;
                continue;
            }
            if (!(h1 - zsfc <= depth && h2 - zsfc >= depth && std::isnan(r.*field))) continue;
            r.*field = base;
            const double z = zsfc + depth;
            const double pe4 = pres_at_hght(pr, z);
            if (pr.hght.size() < 2 || std::isnan(z) || std::isnan(pe4)) continue;
            const double e = partial_to(levels, pr, pe1, pe2, tp2, pe4, z);
            if (e > 0.0) r.*field += e;
        }

        // 5.9
        tote += lyre;

        // 5.10 LFC, where the parcel starts rising freely; a buoyant layer
        // above a stable dip it crosses only moves the EL up.
        if (lyrlast <= 0.0 && lyre >= 0.0 && !free_anew) {
            r.el_pres = r.el_hght = kNaN;
            clear_mpl();
        }
        if (free_anew) {
            // The LFC where the buoyancy crosses zero (the layer's bottom
            // when the parcel is buoyant there already).
            r.lfc_pres = rule.lfc();
            r.lfc_hght = levels(pr.hght, r.lfc_pres) - zsfc;
            r.el_pres = r.el_hght = kNaN;
            clear_mpl();
            if (!(tv1 > te1)) {
                tote = 0.0;
                if (cap_run < 0.0) cap_run = 0.0;
                r.cap_strength = cap_run;
                r.cap_pres = cap_run_pres;
                li_max = -9999.0;
            }
            if (!std::isnan(r.lfc_pres) && r.lfc_pres >= r.lcl_pres) {
                r.lfc_pres = r.lcl_pres;
                r.lfc_hght = r.lcl_hght;
            }
        }

        // 5.11 The buoyant layer ends: the EL so far, where the rule placed
        // it (the crossing may lie in the layer below when that one's
        // energy was still positive).
        if (lyrlast >= 0.0 && lyre <= 0.0) {
            r.el_pres = rule.el();
            r.el_hght = levels(pr.hght, r.el_pres) - zsfc;
            clear_mpl();
            r.li_min = -li_max;
            r.li_min_pres = li_max_pres;
        }

        // 5.12 MPL: up from the layer bottom in 1 hPa steps while the
        // energy gathered since the LFC stays positive.
        if (tote < 0.0 && std::isnan(r.mpl_pres) && !std::isnan(r.el_pres)) {
            const auto at3 = levels.at(pe1);
            double z3 = ParcelLevels::value(at3, pr.hght), te3 = ParcelLevels::value(at3, pr.vtmp);
            double tp3 = detail::wetlift(pe2, tp2, pe1);
            double totx = tote - lyre;
            double mpl = pe1;
            if (totx > 0.0 && pe1 > 0.0) {
                double pe = pe1;
                for (;;) {
                    const double pn = pe - 1.0;
                    mpl = pn;
                    if (pn <= 0.0 || pn == pe) break;
                    const double tpn = detail::wetlift(pe, tp3, pn);
                    const auto atn = levels.at(pn);
                    const double zn = ParcelLevels::value(atn, pr.hght), ten = ParcelLevels::value(atn, pr.vtmp);
                    totx += layer_energy(z3, buoyancy(pe, tp3, te3), zn, buoyancy(pn, tpn, ten));
                    pe = pn;
                    tp3 = tpn;
                    z3 = zn;
                    te3 = ten;
                    if (!(totx > 0.0)) break;
                }
            }
            r.mpl_pres = mpl;
            r.mpl_hght = levels(pr.hght, mpl) - zsfc;
            // Still rising past the top: the profile holds no maximum level.
            if (std::isnan(r.mpl_hght)) clear_mpl();
        }

        // 5.13 Lifted index at 500 hPa.
        if (pe2 <= 500.0 && std::isnan(r.li_500)) {
            const double t5 = detail::wetlift(pe2, tp2, 500.0);
            r.li_500 = levels(pr.vtmp, 500.0) - detail::virtual_temp(500.0, t5, t5);
        }

        // 5.14 Carry over.
        last_buoyant = tv2 > te2;
        pe1 = pe2;
        h1 = h2;
        te1 = te2;
        tp1 = tp2;
        tv1 = tv2;
        lyrlast = lyre;

        // 5.15 Lifted index at 300 hPa.
        if (pe2 <= 300.0 && std::isnan(r.li_300)) {
            const double t3 = detail::wetlift(pe2, tp2, 300.0);
            r.li_300 = levels(pr.vtmp, 300.0) - detail::virtual_temp(300.0, t3, t3);
        }
    }

    // 6. Finish. The EL search also runs where the first layer is negative
    // (the last layer counts as 0 there); a parcel never buoyant has no
    // equilibrium or maximum parcel level.
    if (!buoyant) r.el_pres = r.el_hght = r.mpl_pres = r.mpl_hght = kNaN;
    // The EL is the top of the highest buoyant part, wherever the last
    // stable layer began, also where that part ends inside the top layer
    // with its energy still positive (no layer of negative energy followed
    // to end it: the EL was missing); a parcel still buoyant at the top has
    // none inside the profile.
    if (last_buoyant) r.el_pres = r.el_hght = kNaN;
    if (buoyant && !last_buoyant) {
        if (std::isnan(r.el_pres)) {
            r.li_min = -li_max;
            r.li_min_pres = li_max_pres;
        }
        r.el_pres = rule.el();
        r.el_hght = levels(pr.hght, r.el_pres) - zsfc;
    }
    if (std::isnan(r.cape)) r.cape = totp;
    r.cin = rule.cin();
    if (std::floor(r.cape) == 0.0) r.cin = 0.0;

    const double lowest = pr.pres[n - 1], highest = pr.pres[0];
    for (std::size_t k = 0; k < r.pres_trace.size(); ++k) {
        const double p = r.pres_trace[k];
        if (!(p >= 500.0 && p >= lowest && p <= highest)) continue;
        const double te = levels(pr.vtmp, p);
        if (std::isnan(te)) continue;
        const double b = r.vtmp_trace[k] - te;
        if (std::isnan(r.min_buoyancy) || b < r.min_buoyancy) {
            r.min_buoyancy = b;
            r.min_buoyancy_pres = p;
        }
    }
    return r;
}

}  // namespace pellorin::params::cape
