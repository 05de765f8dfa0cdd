#pragma once
// The sounding page's bottom parameter table: its content (parcels, layer
// kinematics, lapse rates, storm motions, indices, composites) and its image,
// six blocks of 2× bitmap text with colour ramps on chosen values. Missing
// values are NaN and show as "M".

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellorin::render::param_table {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct ParcelRow {
    std::string label;
    double ecape = kNaN, ncape = kNaN, cape = kNaN, cape_3km = kNaN, cape_6km = kNaN, cin = kNaN;  // J/kg
    double lcl_hght = kNaN, lfc_hght = kNaN, el_hght = kNaN;                                      // m AGL
};

struct ShearRow {
    std::string label;
    double ehi = kNaN;
    double srh = kNaN;        // m²/s²
    double shear = kNaN;      // kt
    double mean_wind = kNaN;  // kt
    double srw_dir = kNaN;    // degrees
    double srw_spd = kNaN;    // kt
};

struct LapseRateRow {
    std::string label;
    double value = kNaN;  // °C/km
};

using DirSpd = std::pair<double, double>;  // degrees, kt

struct ParamTableData {
    std::vector<ParcelRow> parcels;
    std::vector<ShearRow> shear_rows;
    std::vector<LapseRateRow> lapse_rates;
    DirSpd bunkers_right{kNaN, kNaN}, bunkers_left{kNaN, kNaN}, corfidi_down{kNaN, kNaN}, corfidi_up{kNaN, kNaN};
    bool left_mover = false;  // the helicities are the left mover's (south of the equator), else the right mover's
    double pw = kNaN, mean_mixratio = kNaN;
    double sfc_rh = kNaN, low_rh = kNaN, mid_rh = kNaN, dgz_rh = kNaN;
    double frz_level = kNaN, wbz = kNaN, mu_mpl = kNaN;
    double theta_3km = kNaN, lcl_temp = kNaN, dcape = kNaN, dwnt = kNaN;
    double k_index = kNaN, total_totals = kNaN, tei = kNaN, tehi = kNaN, tts = kNaN, vtp_mod = kNaN;
    double conv_temp = kNaN, max_temp = kNaN;
    double mmp = kNaN, sig_svr = kNaN, esp = kNaN, wndg = kNaN, dcp = kNaN, lhp = kNaN;
    double cape_0_3km = kNaN;
    double stp_cin = kNaN, stp_fixed = kNaN, ship = kNaN, scp = kNaN, brn_shear = kNaN;
    double wind_1km_dir = kNaN, wind_1km_spd = kNaN, wind_6km_dir = kNaN, wind_6km_spd = kNaN;
};

using Color = std::uint32_t;  // red in the lowest byte

struct PixelBuf {
    std::vector<std::uint8_t> pixels;  // width × height × 4, R G B A
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    // Each byte's 6 × 10 glyph at twice its size, 12 pixels a character;
    // returns the x after the text.
    std::int32_t draw_str(std::string_view text, std::int32_t x, std::int32_t y, Color color);
    // Rows y and y + 1 from min(x0, x1) to max(x0, x1).
    void hline_thick(std::int32_t x0, std::int32_t x1, std::int32_t y, Color color);
};

// The ten rows of a byte's glyph (bit 7 the leftmost column; bits 7-2 drawn).
[[nodiscard]] const std::uint8_t* table_glyph(unsigned char byte);

// The whole table as a width × height image.
[[nodiscard]] PixelBuf render_sized(const ParamTableData& data, std::uint32_t width, std::uint32_t height);

// A value cell's text: the number with `decimals` decimals, or "M" when it is
// not finite or lies within 1 of -9999, cut to or right-aligned in `width`.
[[nodiscard]] std::string value_cell(double value, int decimals, std::size_t width);

}  // namespace pellorin::render::param_table
