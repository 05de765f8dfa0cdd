// The values of the overlay's table and summary panel.

#include <cmath>

#include "vorlant_sounding/native_table.hpp"

namespace vorlant_sounding::native_table {

namespace compositor = pellorin::render::compositor;

// Turns a profile and its computed parameters into the rows and single values of the table,
// leaving the meteorology to the compositor. table_data joins three sources: the parameters, the
// values the compositor derives from them, and one ECAPE summary per parcel. An empty optional
// becomes NaN on the way, so a missing value stays distinct from a real 0. The layer functions
// pass their bounds on unchanged.
double lapse_rate_agl(const pellorin::profile::Profile& profile, double lower_m, double upper_m) {
    return compositor::lapse_rate_agl(profile, lower_m, upper_m);
}

std::vector<std::size_t> wind_indices_in_layer(const pellorin::profile::Profile& profile, double bottom_m,
                                               double top_m) {
    return compositor::wind_indices_in_layer(profile, bottom_m, top_m);
}

namespace {

// The values are matched to ShearRow by position; as they are all numbers, a swapped pair could
// compile and show up under the wrong heading.
ShearRow row_of(std::string name, const compositor::LayerKinematics& k) {
    return {std::move(name), k.ehi, k.srh, k.shear, k.mean_wind, k.srw_dir, k.srw_spd};
}

// Infinities become NaN too, leaving one mark for a value that cannot be shown.
double finite_or_nan(double v) { return std::isfinite(v) ? v : kNaN; }
double opt(const std::optional<double>& v) { return v ? *v : kNaN; }

}  // namespace

// Shares row_of with table_data, so a layer of the caller's choice fills its columns just as the
// fixed layers do.
ShearRow shear_row(const pellorin::profile::Profile& profile, const ComputedParams& params, std::string name,
                   double pbot, double ptop, double hbot_m, double htop_m) {
    return row_of(std::move(name), compositor::layer_kinematics(profile, params, pbot, ptop, hbot_m, htop_m));
}

TableData table_data(const pellorin::profile::Profile& profile, const ComputedParams& p, const EcapeParcelSummary& sb,
                     const EcapeParcelSummary& ml, const EcapeParcelSummary& mu) {
    const compositor::TableValues t = compositor::table_values(profile, p);
    TableData d;
    const auto parcel = [](std::string name, const pellorin::params::cape::ParcelResult& P, const EcapeParcelSummary& E) {
        // The page's own lift wins whenever it is finite, and 0 counts: own 0 with other 35 gives
        // 0, own NaN with other 35 gives 35. This keeps CAPE from the same lift as the ECAPE
        // beside it.
        const auto pick = [](double own, double other) { return std::isfinite(own) ? own : other; };
        return ParcelRow{std::move(name),          finite_or_nan(E.ecape),      finite_or_nan(E.ncape),
                         pick(P.cape, E.cape),     pick(P.cape_3km, E.cape_3km), pick(P.cape_6km, E.cape_6km),
                         pick(P.cin, E.cin),       P.lcl_hght,                  P.lfc_hght,
                         P.el_hght};
    };
    d.parcels = {parcel("Surface", p.sb_parcel, sb), parcel("Mixed-Layer", p.ml_parcel, ml),
                 parcel("Most-Unstable", p.mu_parcel, mu)};
    // Paired by index with t.layers, which must keep this order and hold no more than eight
    // entries; Sfc-2km comes last, out of depth order.
    static constexpr const char* kNames[] = {"Sfc-500m", "Sfc-1km",  "Eff Inflow", "Sfc-3km",
                                             "1km-3km",  "3km-6km", "Sfc-6km",    "Sfc-2km"};
    for (std::size_t i = 0; i < t.layers.size(); ++i) d.shears.push_back(row_of(kNames[i], t.layers[i]));
    d.lapse_rates = {{"Sfc-LCL", t.lr_sfc_lcl},       {"950-850 mb", t.lr_950_850},        {"Sfc-3km", t.lr_0_3km},
                     {"3km-6km", t.lr_3_6km},         {"850-500 mb", opt(p.lr_850_500)},   {"700-500 mb", opt(p.lr_700_500)}};
    d.storm_motions = {{"Bunkers RM", t.bunkers_right.first, t.bunkers_right.second},
                       {"Bunkers LM", t.bunkers_left.first, t.bunkers_left.second},
                       {"Corfidi Down", t.corfidi_down.first, t.corfidi_down.second},
                       {"Corfidi Up", t.corfidi_up.first, t.corfidi_up.second}};
    d.left_mover = p.left_mover;
    d.precip_water = opt(p.precip_water);
    d.mean_mixratio = opt(p.mean_mixratio);
    d.sfc_relh = t.sfc_relh;
    d.mean_relh_low = opt(p.mean_relh_low);
    d.mean_relh_mid = opt(p.mean_relh_mid);
    d.dgz_relh = t.dgz_relh;
    d.frz_level_agl = opt(p.frz_level_agl);
    d.wbz_agl = opt(p.wbz_agl);
    // Copied as it is: NaN when the parcel is still rising at the top of the profile.
    d.mu_mpl_hght = p.mu_parcel.mpl_hght;
    // One value fills both fields, so they are missing together.
    d.thetae_diff = d.tei = opt(p.thetae_diff);
    d.theta_3km = t.theta_3km;
    d.lcl_temp = t.lcl_temp;
    d.conv_temp = opt(p.conv_temp);
    d.max_temp = opt(p.max_temp);
    d.k_index = opt(p.k_index);
    d.total_totals = opt(p.total_totals);
    d.tehi = opt(p.tehi);
    d.tts = opt(p.tts);
    d.vtp_mod = opt(p.vtp_mod);
    d.stp_cin = opt(p.stp_cin);
    d.stp_fixed = opt(p.stp_fixed);
    d.scp = opt(p.scp);
    d.ship = opt(p.ship);
    d.dcp = t.dcp;
    d.wndg = t.wndg;
    d.mmp = t.mmp;
    d.esp = t.esp;
    d.dcape_value = p.dcape.dcape;
    d.down_temp = t.down_temp;
    d.wind_1km_dir = p.wind_1km_dir;
    d.wind_1km_spd = p.wind_1km_spd;
    d.wind_6km_dir = p.wind_6km_dir;
    d.wind_6km_spd = p.wind_6km_spd;
    return d;
}

}  // namespace vorlant_sounding::native_table
