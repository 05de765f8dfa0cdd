#pragma once
// The summary overlay of the sounding page: the title band, the locator map,
// the "SOUNDING SUMMARY" panel and the bottom table, redrawn with the map
// renderer's text engine, and the values they show.
//
// Colours are 32-bit words with red in the lowest byte. Text is the map
// renderer's at scale 1.42 (size class 2: 22.72 px, 3: 28.4 px, 4: 34.08 px).

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pellorin/profile.hpp"
#include "pellorin/render/compositor.hpp"
#include "vorlant_base/result.hpp"
#include "vorlant_render/image.hpp"
#include "vorlant_sounding/bridge.hpp"
#include "vorlant_sounding/error.hpp"

namespace vorlant_sounding::native_table {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
using Color = std::uint32_t;
using pellorin::render::compositor::ComputedParams;
using pellorin::render::compositor::EcapeParcelSummary;

[[nodiscard]] constexpr Color rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return Color{r} | (Color{g} << 8) | (Color{b} << 16) | 0xFF000000u;
}

// The palette of the overlay and its table.
namespace palette {
inline constexpr Color kTitleBand = rgb(18, 22, 31);
inline constexpr Color kRule = rgb(58, 66, 82);
inline constexpr Color kPanel = rgb(10, 14, 22);
inline constexpr Color kMap = rgb(7, 10, 16);
inline constexpr Color kSeparator = rgb(34, 41, 54);
inline constexpr Color kHeading = rgb(141, 214, 232);
inline constexpr Color kValue = rgb(231, 235, 241);
inline constexpr Color kDim = rgb(145, 154, 168);
inline constexpr Color kRed = rgb(255, 86, 95);
inline constexpr Color kOrange = rgb(255, 151, 79);
inline constexpr Color kYellow = rgb(255, 210, 88);
inline constexpr Color kGreen = rgb(96, 220, 132);
inline constexpr Color kBasemapThin = rgb(72, 82, 100);
inline constexpr Color kBasemapThick = rgb(128, 143, 164);
}  // namespace palette

struct ParcelRow {
    std::string name;
    double ecape = kNaN, ncape = kNaN, cape = kNaN, cape_3km = kNaN, cape_6km = kNaN, cin = kNaN;
    double lcl_hght = kNaN, lfc_hght = kNaN, el_hght = kNaN;
};

struct ShearRow {
    std::string name;
    double ehi = kNaN, srh = kNaN, shear = kNaN, mean_spd = kNaN, sr_wind_dir = kNaN, sr_wind_spd = kNaN;
};

struct LapseRateRow {
    std::string name;
    double value = kNaN;
};

struct StormMotionRow {
    std::string name;
    double dir = kNaN, spd = kNaN;
};

struct TableData {
    std::vector<ParcelRow> parcels;
    std::vector<ShearRow> shears;
    std::vector<LapseRateRow> lapse_rates;
    std::vector<StormMotionRow> storm_motions;
    bool left_mover = false;  // the helicities are the left mover's (south of the equator)
    double precip_water = kNaN, mean_mixratio = kNaN, sfc_relh = kNaN, mean_relh_low = kNaN, mean_relh_mid = kNaN;
    double dgz_relh = kNaN, frz_level_agl = kNaN, wbz_agl = kNaN, mu_mpl_hght = kNaN, thetae_diff = kNaN;
    double theta_3km = kNaN;  // K, 3 km above the ground
    double lcl_temp = kNaN, conv_temp = kNaN, max_temp = kNaN, k_index = kNaN, total_totals = kNaN, tei = kNaN;
    double tehi = kNaN, tts = kNaN, vtp_mod = kNaN, stp_cin = kNaN, stp_fixed = kNaN, scp = kNaN, ship = kNaN;
    double dcp = kNaN, wndg = kNaN, dcape_value = kNaN, down_temp = kNaN, mmp = kNaN, esp = kNaN;
    double sig_svr = kNaN, lhp = kNaN;
    double wind_1km_dir = kNaN, wind_1km_spd = kNaN, wind_6km_dir = kNaN, wind_6km_spd = kNaN;
};

struct KeyColumnRow {
    std::string value;
    std::string label;
    Color colour;
};

struct LocatorExtent {
    double lon_min, lon_max, lat_min, lat_max;
};

struct SummaryRow {
    std::string label;
    std::string value;
    Color colour;
};

// The colour scales of the summary panel and the table (dim text for a
// value that is not finite).
namespace scales {
[[nodiscard]] Color cape(double v);       // 4000 red, 2500 orange, 1000 yellow
[[nodiscard]] Color cin(double v);        // <= -100 red, > -50 green, else orange
[[nodiscard]] Color srh(double v);        // 300, 150, 75
[[nodiscard]] Color shear(double v);      // 60 red, 40 yellow
[[nodiscard]] Color lapse(double v);      // 8.5, 7.5, 6.5
[[nodiscard]] Color composite(double v);  // 4, 2, 1
[[nodiscard]] Color scp(double v);        // 8, 4, 1
[[nodiscard]] Color ship(double v);       // 2 red, 1 yellow
}  // namespace scales

// ---- Values ------------------------------------------------------------------

[[nodiscard]] double lapse_rate_agl(const pellorin::profile::Profile& profile, double lower_m, double upper_m);
[[nodiscard]] std::vector<std::size_t> wind_indices_in_layer(const pellorin::profile::Profile& profile,
                                                             double bottom_m, double top_m);
[[nodiscard]] ShearRow shear_row(const pellorin::profile::Profile& profile, const ComputedParams& params,
                                 std::string name, double pbot, double ptop, double hbot_m, double htop_m);
[[nodiscard]] TableData table_data(const pellorin::profile::Profile& profile, const ComputedParams& params,
                                   const EcapeParcelSummary& sb, const EcapeParcelSummary& ml,
                                   const EcapeParcelSummary& mu);

// "--" when not finite, else the number with 0, 1 or (any other count) 2
// decimals, a space and the unit.
[[nodiscard]] std::string fmt_unit(double value, std::string_view unit, std::uint32_t decimals);

// ---- Drawing -------------------------------------------------------------------

void draw_table(vorlant_render::RgbaImage& image, const TableData& data);
// Two columns of label and value rows from row y0, `row_step` pixels apart.
void draw_key_columns(vorlant_render::RgbaImage& image, std::int32_t y0, std::span<const KeyColumnRow> left,
                      std::span<const KeyColumnRow> right, std::int32_t row_step);
void hline(vorlant_render::RgbaImage& image, std::int32_t x0, std::int32_t x1, std::int32_t y);
void vline(vorlant_render::RgbaImage& image, std::int32_t x, std::int32_t y0, std::int32_t y1);
void draw_locator_marker(vorlant_render::RgbaImage& image, const LocatorExtent& extent, double lat, double lon);

// The locator window around a position (half-spans from the sampling box,
// shaped like the 480 × 466 map box in cosine-corrected degrees).
[[nodiscard]] LocatorExtent locator_extent(double lat, double lon, double rlat, double rlon);
// The pixel of a position on the locator map.
[[nodiscard]] std::pair<std::int32_t, std::int32_t> project(const LocatorExtent& extent, double lon, double lat);
// The overlay's title of a station id and time.
[[nodiscard]] std::string overlay_title(std::string_view station_id, std::string_view valid_time);

// Draws the overlay onto a decoded page of at least 2400 × 1800 (smaller
// pages are left as they are).
void draw_overlay(vorlant_render::RgbaImage& image, const pellorin::profile::Profile& profile,
                  const ComputedParams& params, const EcapeParcelSummary& sb, const EcapeParcelSummary& ml,
                  const EcapeParcelSummary& mu, const bridge::SoundingMetadata& metadata);

// ---- Codec -----------------------------------------------------------------------

// A PNG (only) as 8-bit RGBA; an image whose decoded buffer would exceed
// 512 MiB is refused from its header, before anything is allocated.
[[nodiscard]] vorlant_base::Result<vorlant_render::RgbaImage, error::SoundingBridgeError> decode_png(
    std::span<const std::uint8_t> bytes);
[[nodiscard]] vorlant_base::Result<std::vector<std::uint8_t>, error::SoundingBridgeError> encode_png(
    const vorlant_render::RgbaImage& image);

// Decode, overlay, encode.
[[nodiscard]] vorlant_base::Result<std::vector<std::uint8_t>, error::SoundingBridgeError> replace_title_and_table(
    std::span<const std::uint8_t> png, const pellorin::profile::Profile& profile, const ComputedParams& params,
    const EcapeParcelSummary& sb, const EcapeParcelSummary& ml, const EcapeParcelSummary& mu,
    const bridge::SoundingMetadata& metadata);

}  // namespace vorlant_sounding::native_table
