// The values both parameter tables show beyond the page parameters, and the
// content of the page's own table.

#include <algorithm>
#include <cmath>

#include "kelvane_math/thermo.hpp"
#include "pellorin/params/indices.hpp"
#include "pellorin/render/compositor.hpp"
#include "pellorin/winds.hpp"

namespace pellorin::render::compositor {

namespace {

namespace indices = params::indices;

// Turns a profile and its already computed parameters into the numbers a parameter table shows.
// table_values derives the layer winds, lapse rates and composite indices; build_param_table calls
// it first, then adds the parcel rows and copies the remaining parameters into the page's table. A
// value that cannot be had travels as NaN instead of an error, so each formula tests its inputs
// before using them. Winds stay in knots, and this factor is applied just where a formula wants
// m/s.
constexpr double kKnotsToMs = 0.514444;

// The marker is matched within 1 of -9999, so -9998.5 counts as missing, as do NaN and both
// infinities.
bool missing(double x) { return !std::isfinite(x) || std::fabs(x + 9999.0) <= 1.0; }

// Infinities become NaN, so later code has a single form of absence to test; a finite -9999 passes
// through unchanged.
double finite_or_nan(double x) { return std::isfinite(x) ? x : kNaN; }
double opt_or_nan(const std::optional<double>& x) { return x && std::isfinite(*x) ? *x : kNaN; }

double interp(const profile::Profile& p, const std::vector<double>& values, double pres) {
    return profile::Profile::interp_by_pressure(p.pres, values, pres);
}

// A failed wind result becomes NaN here, which ends the error path: the reason for the failure is
// dropped and the cell is simply empty.
double wind_speed_of(const winds::WindResult<winds::Wind>& r) {
    return r ? std::hypot(r->first, r->second) : kNaN;
}

}  // namespace

// The false argument makes the bounds heights in metres above ground; the 950-850 rate in
// table_values passes true and gives pressures instead.
double lapse_rate_agl(const profile::Profile& p, double bottom_m, double top_m) {
    return opt_or_nan(indices::lapse_rate(p, false, bottom_m, top_m));
}

// Picks reported levels without interpolating, in profile order and with both bounds included. A
// level with a NaN height fails the range test and is skipped, so a thin profile can give an empty
// list, which callers must accept.
std::vector<std::size_t> wind_indices_in_layer(const profile::Profile& p, double bottom_m, double top_m) {
    std::vector<std::size_t> out;
    if (p.size() == 0) return out;
    const double hs = p.hght[p.sfc];
    for (std::size_t i = 0; i < p.size(); ++i) {
        const double agl = p.hght[i] - hs;
        if (bottom_m <= agl && agl <= top_m && std::isfinite(p.u[i]) && std::isfinite(p.v[i])) out.push_back(i);
    }
    return out;
}

// The layer is given twice because helicity takes heights above ground while the mean wind and
// shear take pressures; the caller must pass bounds that describe the same layer. One non-finite
// bound returns the row with its initial values.
LayerKinematics layer_kinematics(const profile::Profile& p, const ComputedParams& params, double pbot, double ptop,
                                 double hbot_m, double htop_m) {
    LayerKinematics k;
    if (!std::isfinite(pbot) || !std::isfinite(ptop) || !std::isfinite(hbot_m) || !std::isfinite(htop_m)) return k;
    const auto [stu, stv] = params.storm_motion;
    if (auto h = winds::helicity(p, hbot_m, htop_m, stu, stv, -1.0); h && std::isfinite(h->total)) {
        // The sign is applied before the EHI below is formed, so the EHI carries it too.
        k.srh = params.helicity_sign * h->total;
    }
    const double sb_cape = params.sb_parcel.cape;
    // A CAPE of 2000 with a helicity of 160 gives 2000 * 160 / 160000 = 2.
    if (!missing(k.srh) && !missing(sb_cape)) k.ehi = sb_cape * k.srh / 160000.0;
    // Subtracting the storm motion makes this mean wind storm-relative; the later call with 0, 0
    // over the same layer gives the ground-relative one.
    if (auto r = winds::mean_wind(p, pbot, ptop, -1.0, stu, stv)) {
        std::tie(k.srw_dir, k.srw_spd) = direction_speed(r->first, r->second);
    }
    k.shear = wind_speed_of(winds::wind_shear(p, pbot, ptop));
    k.mean_wind = wind_speed_of(winds::mean_wind(p, pbot, ptop, -1.0, 0.0, 0.0));
    return k;
}

// The profile must have a valid surface index, since pressure and height are read at it before any
// check. The lapse rates have to be filled before the composites, which reuse the 0-3 km rate.
TableValues table_values(const profile::Profile& p, const ComputedParams& params) {
    TableValues t;
    const std::size_t s = p.sfc;
    const double psfc = p.pres[s], hsfc = p.hght[s];
    const auto p_at = [&](double h) { return p.pres_at_height(hsfc + h); };
    const double p500 = p_at(500.0), p1000 = p_at(1000.0), p2000 = p_at(2000.0), p3000 = p_at(3000.0),
                 p3500 = p_at(3500.0), p6000 = p_at(6000.0), p12000 = p_at(12000.0);
    // A layer that starts at the ground starts at 0 m (see compute_all_params).
    const auto height_agl = [&](double pres) {
        if (std::isfinite(pres) && pres >= psfc) return 0.0;
        const double z = std::isfinite(pres) ? interp(p, p.hght, pres) : kNaN;
        // The clamp keeps a level interpolated slightly below the surface height from giving a
        // negative height.
        return std::isfinite(z) ? std::max(z - hsfc, 0.0) : kNaN;
    };
    const double hbot = height_agl(params.eff_inflow_pbot), htop = height_agl(params.eff_inflow_ptop);

    const auto layer = [&](double pb, double pt, double hb, double ht) {
        return layer_kinematics(p, params, pb, pt, hb, ht);
    };
    // build_param_table pairs these entries with its labels by position, so both lists must change
    // together. The effective inflow entry, third here, keeps its initial values when either of
    // its pressures is not finite.
    t.layers = {layer(psfc, p500, 0, 500),        layer(psfc, p1000, 0, 1000),
                layer(params.eff_inflow_pbot, params.eff_inflow_ptop, hbot, htop),
                layer(psfc, p3000, 0, 3000),      layer(p1000, p3000, 1000, 3000),
                layer(p3000, p6000, 3000, 6000), layer(psfc, p6000, 0, 6000),
                layer(psfc, p2000, 0, 2000)};

    // The precomputed rate wins, and the fallback runs only when the optional is empty. One that
    // is present but not finite is not recomputed; it becomes NaN below.
    t.lr_0_3km = params.lr_0_3km ? *params.lr_0_3km : lapse_rate_agl(p, 0.0, 3000.0);
    t.lr_3_6km = params.lr_3_6km ? *params.lr_3_6km : lapse_rate_agl(p, 3000.0, 6000.0);
    t.lr_0_3km = finite_or_nan(t.lr_0_3km);
    t.lr_3_6km = finite_or_nan(t.lr_3_6km);
    const double lcl = params.sb_parcel.lcl_hght;
    // With an LCL within 1 m of the ground the layer has almost no depth to divide by, so no rate
    // is taken.
    if (std::isfinite(lcl) && lcl > 1.0) {
        t.lr_sfc_lcl = lapse_rate_agl(p, 0.0, lcl);
    }
    t.lr_950_850 = opt_or_nan(indices::lapse_rate(p, true, 950.0, 850.0));

    t.bunkers_right = direction_speed(params.bunkers_right.first, params.bunkers_right.second);
    t.bunkers_left = direction_speed(params.bunkers_left.first, params.bunkers_left.second);
    t.corfidi_down = direction_speed(params.corfidi_down.first, params.corfidi_down.second);
    t.corfidi_up = direction_speed(params.corfidi_up.first, params.corfidi_up.second);

    // Dendritic growth zone: -12 to -17 °C, the surface standing in for a level not found.
    const double pa = indices::temp_lvl(p, false, -12.0).value_or(psfc);
    // Each bound falls back on its own; when neither level is found, both are the surface pressure
    // and the layer has no depth.
    const double pb = indices::temp_lvl(p, false, -17.0).value_or(psfc);
    t.dgz_relh = opt_or_nan(indices::mean_relh(p, pa, pb));
    // The humidity column may be shorter than the pressure column, so the index is checked before
    // it is read.
    t.sfc_relh = s < p.relh.size() ? finite_or_nan(p.relh[s]) : kNaN;
    t.lcl_temp = finite_or_nan(kelvane_math::thermo::lcl_temperature_c(p.tmpc[s], p.dwpc[s]));
    // "3km Theta" is what it says: the potential temperature at 3 km above
    // the ground (the row repeated the theta-e index).
    if (std::isfinite(p3000)) {
        t.theta_3km = finite_or_nan(kelvane_math::thermo::potential_temperature_k(p3000, interp(p, p.tmpc, p3000)));
    }
    // The temperature the downdraft reaches the ground with: the trace's
    // surface end (its first point; the last is where the descent starts).
    t.down_temp = params.dcape.tmpc_trace.empty() ? kNaN : params.dcape.tmpc_trace.front();

    const auto& ml = params.ml_parcel;
    const auto& mu = params.mu_parcel;
    const double lr03 = t.lr_0_3km;
    // Wind damage parameter.
    const double u13 = wind_speed_of(winds::mean_wind(p, p1000, p3500, -1.0, 0.0, 0.0)) * kKnotsToMs;
    if (!missing(ml.cape) && !missing(lr03) && !missing(u13) && !missing(ml.cin)) {
        // Each factor is 1 at its reference value: CAPE 2000, lapse rate 9, wind 15 m/s and CIN
        // -10 give 1. CIN of -50 or lower makes the last factor 0, and a lapse rate under 7 zeroes
        // the whole product.
        t.wndg = (ml.cape / 2000.0) * (lr03 < 7.0 ? 0.0 : lr03 / 9.0) * (u13 / 15.0) *
                 ((std::max(ml.cin, -50.0) + 50.0) / 40.0);
    }
    // Derecho composite parameter.
    const double dcape = params.dcape.dcape;
    // Shear and mean wind enter the composite without the knots conversion used for the
    // neighbouring indices, so the divisors 20 and 16 apply to them as stored.
    const double s6 = std::hypot(params.shear_0_6km.first, params.shear_0_6km.second);
    const double m6 = std::hypot(params.mean_wind_0_6km.first, params.mean_wind_0_6km.second);
    if (!missing(dcape) && !missing(mu.cape) && !missing(s6) && !missing(m6)) {
        t.dcp = (dcape / 980.0) * (mu.cape / 2000.0) * (s6 / 20.0) * (m6 / 16.0);
    }
    // Enhanced stretching potential.
    if (!missing(ml.cape_3km) && !missing(lr03) && !missing(ml.cape)) {
        // With 100 of CAPE in the lowest 3 km and a lapse rate of 8, the result is 100 / 50 * (8 -
        // 7) = 2. The cut at 7 also keeps the last factor from going negative.
        t.esp = (lr03 < 7.0 || ml.cape < 250.0) ? 0.0 : ml.cape_3km / 50.0 * (lr03 - 7.0);
    }
    // MCS maintenance probability.
    const double lr38 = opt_or_nan(indices::lapse_rate(p, false, 3000.0, 8000.0));
    const double u312 = wind_speed_of(winds::mean_wind(p, p3000, p12000, -1.0, 0.0, 0.0)) * kKnotsToMs;
    // S is the largest wind difference between a level in the lowest kilometre and one at 6 to 10
    // km. It stays NaN when either list is empty, which leaves the probability unset.
    double S = kNaN;
    const auto low = wind_indices_in_layer(p, 0.0, 1000.0);
    const auto high = wind_indices_in_layer(p, 6000.0, 10000.0);
    for (std::size_t i : low) {
        for (std::size_t j : high) {
            const double du = p.u[j] - p.u[i], dv = p.v[j] - p.v[i];
            if (!std::isfinite(du) || !std::isfinite(dv)) continue;
            const double m = std::hypot(du, dv) * kKnotsToMs;
            // The finite test lets the first pair in, because comparing with the initial NaN is
            // false.
            if (!std::isfinite(S) || m > S) S = m;
        }
    }
    if (std::isfinite(S) && std::isfinite(lr38) && std::isfinite(u312)) {
        // A logistic curve between 0 and 1: S 30, lapse rate 7, CAPE 2000 and wind 20 make the
        // exponent about -1.13 and the result about 0.76. The CAPE is not tested above; a NaN
        // fails the < 100 test and carries through to a NaN result.
        t.mmp = mu.cape < 100.0
                    ? 0.0
                    : 1.0 / (1.0 + std::exp(13.0 - 0.0459 * S - 1.16 * lr38 - 0.000617 * mu.cape - 0.17 * u312));
    }
    return t;
}

// Assembles labels and raw numbers only. Optional parameters pass through opt_or_nan, so an empty
// one reaches the table as NaN.
param_table::ParamTableData build_param_table(const profile::Profile& p, const ComputedParams& params) {
    using param_table::LapseRateRow;
    using param_table::ParcelRow;
    using param_table::ShearRow;
    const TableValues t = table_values(p, params);
    param_table::ParamTableData d;

    const auto parcel_row = [](std::string label, const params::cape::ParcelResult& pr, const EcapeParcelSummary& e) {
        // The parcel's own value comes first and the ECAPE summary's copy fills in when it is not
        // finite.
        const auto pick = [](double own, double slot) {
            return std::isfinite(own) ? own : std::isfinite(slot) ? slot : kNaN;
        };
        // The fields are filled by position, so this order must follow the declaration of
        // ParcelRow.
        return ParcelRow{std::move(label),         finite_or_nan(e.ecape),        finite_or_nan(e.ncape),
                         pick(pr.cape, e.cape),    pick(pr.cape_3km, e.cape_3km), pick(pr.cape_6km, e.cape_6km),
                         pick(pr.cin, e.cin),      finite_or_nan(pr.lcl_hght),    finite_or_nan(pr.lfc_hght),
                         finite_or_nan(pr.el_hght)};
    };
    d.parcels = {parcel_row("SFC", params.sb_parcel, params.sb_ecape), parcel_row("ML", params.ml_parcel, params.ml_ecape),
                 parcel_row("MU", params.mu_parcel, params.mu_ecape)};

    // Same order as t.layers in table_values; the loop runs over the layers, so there must be a
    // label for each one.
    static constexpr const char* kLayerLabels[] = {"SFC-500m", "SFC-1km",  "Eff Inflow", "SFC-3km",
                                                   "1km-3km",  "3km-6km", "SFC-6km",    "SFC-2km"};
    for (std::size_t i = 0; i < t.layers.size(); ++i) {
        const LayerKinematics& k = t.layers[i];
        d.shear_rows.push_back(ShearRow{kLayerLabels[i], k.ehi, k.srh, k.shear, k.mean_wind, k.srw_dir, k.srw_spd});
    }
    d.lapse_rates = {LapseRateRow{"SFC-LCL", t.lr_sfc_lcl},
                     LapseRateRow{"950-850", t.lr_950_850},
                     LapseRateRow{"SFC-3km", t.lr_0_3km},
                     LapseRateRow{"3-6km", t.lr_3_6km},
                     LapseRateRow{"700-500", opt_or_nan(params.lr_700_500)},
                     LapseRateRow{"850-500", opt_or_nan(params.lr_850_500)}};
    d.bunkers_right = t.bunkers_right;
    d.bunkers_left = t.bunkers_left;
    d.left_mover = params.left_mover;
    d.corfidi_down = t.corfidi_down;
    d.corfidi_up = t.corfidi_up;
    d.pw = opt_or_nan(params.precip_water);
    d.mean_mixratio = opt_or_nan(params.mean_mixratio);
    d.sfc_rh = t.sfc_relh;
    d.low_rh = opt_or_nan(params.mean_relh_low);
    d.mid_rh = opt_or_nan(params.mean_relh_mid);
    d.dgz_rh = t.dgz_relh;
    d.frz_level = opt_or_nan(params.frz_level_agl);
    d.wbz = opt_or_nan(params.wbz_agl);
    d.mu_mpl = finite_or_nan(params.mu_parcel.mpl_hght);
    d.theta_3km = t.theta_3km;
    d.tei = opt_or_nan(params.thetae_diff);
    d.lcl_temp = t.lcl_temp;
    d.dcape = finite_or_nan(params.dcape.dcape);
    d.dwnt = t.down_temp;
    d.k_index = opt_or_nan(params.k_index);
    d.total_totals = opt_or_nan(params.total_totals);
    d.tehi = opt_or_nan(params.tehi);
    d.tts = opt_or_nan(params.tts);
    d.vtp_mod = opt_or_nan(params.vtp_mod);
    d.conv_temp = opt_or_nan(params.conv_temp);
    d.max_temp = opt_or_nan(params.max_temp);
    d.mmp = t.mmp;
    d.esp = t.esp;
    d.wndg = t.wndg;
    d.dcp = t.dcp;
    // Read straight from the surface parcel, without the ECAPE summary fallback that the SFC row
    // uses, so the two can differ.
    d.cape_0_3km = finite_or_nan(params.sb_parcel.cape_3km);
    d.stp_cin = opt_or_nan(params.stp_cin);
    d.stp_fixed = opt_or_nan(params.stp_fixed);
    d.ship = opt_or_nan(params.ship);
    d.scp = opt_or_nan(params.scp);
    // These four winds are copied as they are, with no finite filter.
    d.wind_1km_dir = params.wind_1km_dir;
    d.wind_1km_spd = params.wind_1km_spd;
    d.wind_6km_dir = params.wind_6km_dir;
    d.wind_6km_spd = params.wind_6km_spd;
    return d;
}

}  // namespace pellorin::render::compositor
