// The watch-type rules and the heat index of code 7.

#include "pellorin/watch_type.hpp"

#include <algorithm>
#include <cmath>

#include "kelvane_math/thermo.hpp"

namespace pellorin::watch_type {

// Maps sounding parameters to a list of watch codes and computes the heat index in °F that decides
// code 7. possible_watch runs two if-else chains, adding at most one of codes 0 to 2 and at most
// one of 3 and 4, then tests 5, 6 and 7 separately. The heat index takes °C, caps the humidity at
// 100 and returns the plain temperature below 40 °F.
double heat_index_f(double tmpc, double dwpc) {
    // Bolton (1980) eq. 10 for the vapour pressures of the humidity.
    const auto es = [](double x) { return kelvane_math::thermo::bolton_vapor_pressure_hpa(x); };
    const double rh = std::min(100.0, 100.0 * es(dwpc) / es(tmpc));
    const double tf = tmpc * 9.0 / 5.0 + 32.0;
    if (tf < 40.0) return tf;
    // The simple estimate of the NWS algorithm, kept where it and the
    // temperature average below 80 °F.
    const double simple = 0.5 * (tf + 61.0 + (tf - 68.0) * 1.2 + rh * 0.094);
    // At 77 °F and 50 % the simple estimate is 76.75, so the average is below 80 and it is
    // returned.
    if ((tf + simple) / 2.0 < 80.0) return simple;
    // Rothfusz (1990), NWS Technical Attachment SR 90-23.
    double hi = -42.379 + 2.04901523 * tf + 10.14333127 * rh - 0.22475541 * tf * rh - 0.00683783 * tf * tf -
                0.05481717 * rh * rh + 0.00122874 * tf * tf * rh + 0.00085282 * tf * rh * rh -
                0.00000199 * tf * tf * rh * rh;
    // Within these limits tf is less than 17 from 95, which keeps the square root real. At 95 °F
    // and 3 % the cut is 2.5.
    if (tf > 80.0 && tf < 112.0 && rh < 13.0) {
        hi -= 0.25 * (13.0 - rh) * std::sqrt((17.0 - std::fabs(tf - 95.0)) / 17.0);
    } else if (tf > 80.0 && tf < 87.0 && rh > 85.0) {
        // At 82 °F and 95 % this adds 1 * 1 = 1.
        hi += ((rh - 85.0) / 10.0) * ((87.0 - tf) / 5.0);
    }
    return hi;
}

// Codes come out in ascending order. Within a chain the first match wins, so moving a branch can
// change the code.
std::vector<std::uint8_t> possible_watch(const WatchTypeInputs& in) {
    const double A = in.stp_cin, B = in.stp_fixed, D = in.srh_for_stp_cin, E = in.srh_for_stp_fixed;
    const double F = in.shear_0_8km_mag, G = in.lr_0_3km, J = in.ml_cin, K = in.mu_cin, L = in.eff_inflow_pbot;
    std::vector<std::uint8_t> codes;

    // Every comparison with NaN is false.
    if (A >= 3 && B >= 3 && in.aux1 >= 15 && D >= 200 && E >= 200 && G >= 5 && F > 45 && J > -50 &&
        in.sb_lcl_hght < 1000 && in.ml_lcl_hght < 1200 && L == 0) {
        codes.push_back(0);
    } else if ((A >= 3 || B >= 4) && J > -125 && L == 0) {
        codes.push_back(1);
    } else if ((A >= 1 || B >= 1) && (F >= 40 || in.aux1 >= 15) && J > -50 && L == 0) {
        codes.push_back(1);
    } else if ((A >= 1 || B >= 1) && (in.aux5 + in.aux6) / 2 >= 60 && G >= 5 && J > -50 && L == 0) {
        codes.push_back(1);
    } else if ((A >= 1 || B >= 1) && J > -150 && L == 0) {
        codes.push_back(2);
    } else if (((A >= 0.5 && D >= 150) || (B >= 0.5 && E >= 150)) && J > -50 && L == 0) {
        codes.push_back(2);
    }

    // Separate from the chain above, so a code from each can appear together.
    if ((in.scp >= 4 || B >= 1 || A >= 1) && K >= -50) {
        codes.push_back(3);
    } else if (in.scp >= 2 && (in.dcape >= 750 || in.ship >= 1) && K >= -50) {
        codes.push_back(3);
    } else if (in.aux2 >= 30000 && in.aux3 >= 0.6 && K >= -50) {
        codes.push_back(3);
    } else if (K >= -75 && (in.scp >= 0.5 || in.aux4 >= 0.5 || in.ship >= 0.5)) {
        codes.push_back(4);
    }

    if (in.aux_level >= 2 && in.aux7 < 25) codes.push_back(5);
    // The factor turns knots into mph: 31 kt passes as 35.7, 30 kt does not. The precipitation
    // search is case-sensitive.
    if (in.sfc_wspd * 1.15078 > 35 && in.sfc_tmpc <= 0 && in.precip_type.find("Snow") != std::string::npos) {
        codes.push_back(6);
    }
    if (heat_index_f(in.sfc_tmpc, in.sfc_dwpc) > 105) codes.push_back(7);
    // Added unconditionally, so the list is never empty.
    codes.push_back(8);
    return codes;
}

}  // namespace pellorin::watch_type
