#pragma once
// Every number of one sounding page, computed once from the profile, and the
// page itself: the skew-T panel, the hodograph, the storm-motion trace and
// the parameter table composed into one 2400 × 1800 RGBA picture.
//
// Units: heights m above the profile's surface level (AGL) unless a field
// says otherwise, pressures hPa, temperatures °C, winds knots, the effective
// bulk wind difference m/s. Nothing here fails: a quantity that cannot be
// computed is absent (optional fields) or NaN.

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pellorin/params/cape.hpp"
#include "pellorin/profile.hpp"
#include "pellorin/render/param_table.hpp"
#include "pellorin/watch_type.hpp"

namespace pellorin::render::compositor {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using Pair = std::pair<double, double>;

// One parcel's entraining-CAPE summary, J/kg and m AGL; NaN when not given.
// ecape and ncape belong to the lift whose CAPE the page shows beside them
// (the page's own, or where that has no CAPE the undiluted run below).
struct EcapeParcelSummary {
    double ecape = kNaN;
    double ncape = kNaN;
    double cape = kNaN;      // undiluted run
    double cin = kNaN;
    double cape_3km = kNaN;  // positive buoyancy of the undiluted trace, first 3000 m
    double cape_6km = kNaN;
    double lfc_agl = kNaN;
    double el_agl = kNaN;
};

struct Helicity3 {
    double total = kNaN, positive = kNaN, negative = kNaN;
};

struct ComputedParams {
    std::optional<double> eff_srh;       // m²/s²
    std::optional<double> eff_shear;     // m/s
    std::optional<double> k_index;
    std::optional<double> total_totals;
    std::optional<double> vertical_totals;
    std::optional<double> cross_totals;
    std::optional<double> precip_water;  // in
    std::optional<double> conv_temp;
    std::optional<double> max_temp;
    std::optional<double> lr_0_3km;      // °C/km
    std::optional<double> lr_3_6km;
    std::optional<double> lr_700_500;
    std::optional<double> lr_850_500;
    std::optional<double> stp_fixed;
    std::optional<double> stp_cin;
    std::optional<double> scp;
    std::optional<double> ship;
    std::optional<double> tehi;
    std::optional<double> tts;
    std::optional<double> vtp_mod;
    std::optional<double> ehi_0_1km;
    std::optional<double> ehi_0_3km;
    std::optional<double> frz_level_agl;  // m
    std::optional<double> wbz_agl;        // m
    std::optional<double> thetae_diff;    // K
    std::optional<double> mean_mixratio;  // g/kg
    std::optional<double> mean_relh_low;  // %
    std::optional<double> mean_relh_mid;  // %
    params::cape::ParcelResult sb_parcel;
    params::cape::ParcelResult ml_parcel;
    params::cape::ParcelResult mu_parcel;
    params::cape::DcapeResult dcape;
    // Always NaN here: the column bridge keeps its own summaries beside the page parameters.
    EcapeParcelSummary sb_ecape, ml_ecape, mu_ecape;
    Pair bunkers_right{kNaN, kNaN}, bunkers_left{kNaN, kNaN};  // kt
    // The storm of the helicities, the storm-relative winds and the storm
    // slinky: the supercell mover of the station's latitude, as on the maps
    // (kelvane_math::composite::supercell_storm): the right mover, the left
    // one south of the equator, whose helicities are then negated.
    Pair storm_motion{kNaN, kNaN};  // kt
    bool left_mover = false;
    double helicity_sign = 1.0;
    Pair corfidi_up{kNaN, kNaN}, corfidi_down{kNaN, kNaN};
    Helicity3 srh_0_1km, srh_0_3km;
    Pair shear_0_1km{kNaN, kNaN}, shear_0_3km{kNaN, kNaN}, shear_0_6km{kNaN, kNaN}, shear_0_8km{kNaN, kNaN};
    Pair mean_wind_0_6km{kNaN, kNaN};
    double eff_inflow_pbot = kNaN, eff_inflow_ptop = kNaN;  // hPa
    double critical_angle = kNaN;
    double wind_1km_dir = kNaN, wind_1km_spd = kNaN;
    double wind_6km_dir = kNaN, wind_6km_spd = kNaN;
    std::uint8_t watch_type = 8;
};

[[nodiscard]] ComputedParams compute_all_params(const profile::Profile& profile);

// The watch-type record of a page: what compute_all_params hands to
// possible_watch. Its effective inflow bottom is the layer's base height
// above ground (0 when the layer starts at the surface level, NaN without a
// layer), so that the surface-based rules can apply.
[[nodiscard]] watch_type::WatchTypeInputs watch_inputs(const profile::Profile& profile, const ComputedParams& params);

// ---- Values both parameter tables show -------------------------------------

// (direction the wind comes from in degrees, speed kt); (0, 0) below 1e-10,
// NaN unless both components are finite.
[[nodiscard]] Pair direction_speed(double u, double v);

// Lapse rate (°C/km, positive when cooling with height) between two heights
// above ground, by the maps' rule (params::indices::lapse_rate); NaN for a
// layer 1 m thin or less or outside the profile.
[[nodiscard]] double lapse_rate_agl(const profile::Profile& profile, double bottom_m, double top_m);

// The levels, ascending, between two heights above ground whose wind is finite.
[[nodiscard]] std::vector<std::size_t> wind_indices_in_layer(const profile::Profile& profile, double bottom_m,
                                                             double top_m);

// The kinematics of one layer: helicity (with the hemisphere's sign) and the
// storm-relative mean wind for the page's storm (ComputedParams::storm_motion),
// bulk shear and the mean wind.
struct LayerKinematics {
    double ehi = kNaN;
    double srh = kNaN;        // m²/s²
    double shear = kNaN;      // kt
    double mean_wind = kNaN;  // kt
    double srw_dir = kNaN;    // degrees
    double srw_spd = kNaN;    // kt
};

// All NaN when a bound is not finite.
[[nodiscard]] LayerKinematics layer_kinematics(const profile::Profile& profile, const ComputedParams& params,
                                               double pbot, double ptop, double hbot_m, double htop_m);

// What the two tables compute beyond ComputedParams, shared by both.
struct TableValues {
    // The eight layers in the order sfc-500 m, sfc-1 km, effective inflow,
    // sfc-3 km, 1-3 km, 3-6 km, sfc-6 km, sfc-2 km.
    std::vector<LayerKinematics> layers;
    double lr_0_3km = kNaN, lr_3_6km = kNaN;  // ComputedParams' when present, else by height
    double lr_sfc_lcl = kNaN;
    double lr_950_850 = kNaN;
    Pair bunkers_right{kNaN, kNaN}, bunkers_left{kNaN, kNaN};  // (direction, speed)
    Pair corfidi_down{kNaN, kNaN}, corfidi_up{kNaN, kNaN};
    double dgz_relh = kNaN;
    double sfc_relh = kNaN;
    double lcl_temp = kNaN;
    double theta_3km = kNaN;  // K: the potential temperature 3 km above the ground
    double down_temp = kNaN;  // °C: the downdraft parcel's temperature at the ground
    double wndg = kNaN, dcp = kNaN, esp = kNaN, mmp = kNaN;
};

[[nodiscard]] TableValues table_values(const profile::Profile& profile, const ComputedParams& params);

// The rows and values of the page's parameter table.
[[nodiscard]] param_table::ParamTableData build_param_table(const profile::Profile& profile,
                                                            const ComputedParams& params);

// ---- The page --------------------------------------------------------------

inline constexpr std::uint32_t kPageWidth = 2400;
inline constexpr std::uint32_t kPageHeight = 1800;

// The page's RGBA bytes (2400 × 1800 × 4, rows top to bottom).
[[nodiscard]] std::vector<std::uint8_t> render_full_sounding_rgba(const profile::Profile& profile,
                                                                  const ComputedParams& params);

// The page as an 8-bit RGBA PNG.
[[nodiscard]] std::vector<std::uint8_t> render_full_sounding(const profile::Profile& profile,
                                                             const ComputedParams& params);

// The points of the storm-motion trace: (m AGL, u, v relative to the page's
// storm, kt) along the surface parcel's pressure trace.
[[nodiscard]] std::vector<std::array<double, 3>> storm_slinky_points(const profile::Profile& profile,
                                                                     const ComputedParams& params);

// The page title.
[[nodiscard]] std::string page_title(const profile::Profile& profile);

}  // namespace pellorin::render::compositor
