#pragma once
// The skew-T log-p panel of the sounding page with its side strip (a small
// hodograph and a table of the panel's own values). The panel lifts its own
// parcels and does not read the page parameters.
//
// Pressures hPa, temperatures °C, heights m AGL, winds kt. Values the panel
// cannot compute are 0.

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "pellorin/params/cape.hpp"
#include "pellorin/profile.hpp"
#include "pellorin/render/canvas.hpp"

namespace pellorin::render::skewt {

struct SkewTParams {
    params::cape::ParcelResult sb_parcel, ml_parcel, mu_parcel;
    params::cape::DcapeResult dcape;
    double sb_cape = 0, sb_cin = 0, ml_cape = 0, ml_cin = 0, mu_cape = 0, mu_cin = 0;  // J/kg
    double lcl_hght = 0, lfc_hght = 0, el_hght = 0;                                   // m AGL
    double lr_0_3km = 0, lr_3_6km = 0, lr_700_500 = 0;                                // °C/km
    double shear_0_1km = 0, shear_0_3km = 0, shear_0_6km = 0;                         // kt
    double precip_water = 0;                                                          // mm
    double k_index = 0, total_totals = 0;
    double dcape_value = 0;
    std::pair<double, double> bunkers_right{0, 0}, bunkers_left{0, 0};  // (u, v) kt
    bool left_mover = false;  // the storm marked on the hodograph: the left mover south of the equator
    std::pair<double, double> mean_wind_0_6km{0, 0};
    double eff_inflow_pbot = 0, eff_inflow_ptop = 0;  // hPa
};

// The panel's own analysis. Its 0-6 km mean wind averages the valid samples
// only (none valid: 0).
[[nodiscard]] SkewTParams skewt_params(const profile::Profile& profile);

// The panel as width × height RGBA bytes.
[[nodiscard]] std::vector<std::uint8_t> render_skewt(const profile::Profile& profile, std::uint32_t width,
                                                     std::uint32_t height);

// The diagram's coordinates for a canvas whose diagram strip is plot_w × plot_h.
[[nodiscard]] double skew_y(double p, double plot_h);
[[nodiscard]] double skew_x(double t, double p, double plot_w);

void draw_profile_trace(canvas::Canvas& canvas, const profile::Profile& profile, bool dewpoint, canvas::Color color,
                        double plot_w, double plot_h);
void draw_parcel_trace(canvas::Canvas& canvas, const params::cape::ParcelResult& parcel, canvas::Color color,
                       double plot_w, double plot_h);
// Scale-2 text at x = 84 on a darkened box.
void draw_text_with_bg_2x(canvas::Canvas& canvas, std::string_view text, std::int32_t y, canvas::Color color);

// The storm motion of the side table: (direction toward which it moves, speed).
[[nodiscard]] std::pair<double, double> motion_toward(double u, double v);

}  // namespace pellorin::render::skewt
