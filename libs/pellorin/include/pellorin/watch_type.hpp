#pragma once
// The watch-type classification: a record of already computed sounding
// parameters turned into an ordered list of small codes (0-8), one from the
// codes 0-2, one from 3-4, then 5, 6, 7 as they apply, always ending with 8.
// The codes carry no names here; a sounding page keeps the first one.

#include <cstdint>
#include <string>
#include <vector>

namespace pellorin::watch_type {

struct WatchTypeInputs {
    std::string precip_type;   // precipitation-type text
    double stp_cin;            // effective-layer STP (0 when not available)
    double stp_fixed;          // fixed-layer STP (0 when not available)
    double aux1;
    double srh_for_stp_cin;    // m²/s²
    double srh_for_stp_fixed;  // m²/s²
    double shear_0_8km_mag;    // kt
    double lr_0_3km;           // °C/km (0 when not available)
    double sb_lcl_hght;        // m AGL
    double ml_lcl_hght;        // m AGL
    double ml_cin;             // J/kg
    double mu_cin;             // J/kg
    double eff_inflow_pbot;    // codes 0-2 need it to equal 0
    double scp;                // (0 when not available)
    double ship;               // (0 when not available)
    double aux2;
    double aux3;
    double aux4;
    double dcape;              // J/kg
    double aux5;
    double aux6;
    double aux7;
    double sfc_tmpc;           // °C
    double sfc_dwpc;           // °C
    double sfc_wspd;           // kt
    std::uint8_t aux_level;
};

[[nodiscard]] std::vector<std::uint8_t> possible_watch(const WatchTypeInputs& in);

// The heat index (°F) of a temperature and dewpoint (°C) that code 7
// compares with 105 °F: the NWS algorithm with the Rothfusz (1990)
// regression and its two adjustments.
[[nodiscard]] double heat_index_f(double tmpc, double dwpc);

}  // namespace pellorin::watch_type
