/*
 * Turns a typed name into a GOES satellite product and answers what that product is called and
 * needs: its slug, title, channels and composite style. The composites are described by one static
 * table, while a single ABI band carries its own number and has no row there. Parsing tries the
 * table's aliases first and the band spellings after them. The accessors answer for a single band
 * before they look a row up.
 */
#include "vorlant_products/satellite/product.hpp"

#include <fmt/format.h>

#include "vorlant_base/text.hpp"

namespace vorlant_products::satellite::batch {

namespace {

using Kind = GoesSatelliteProduct::Kind;
using rgb::GoesAbiRgbCompositeStyle;

// Aliases are compared with normalized text, so one holding a capital, a space or a hyphen could
// not match.
struct Row {
    Kind kind;
    std::string_view slug;
    std::string_view title;
    std::vector<std::uint8_t> channels;
    GoesAbiRgbCompositeStyle style;
    std::vector<std::string_view> aliases;
};

const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        {Kind::GeoColor, "goes_geocolor", "GeoColor", {1, 2, 3}, GoesAbiRgbCompositeStyle::GeoColor,
         {"geocolor", "geo_color", "goes_geocolor", "natural_color", "goes_natural_color_rgb"}},
        {Kind::GlmFedGeoColor, "goes_glm_fed_geocolor", "GLM FED3+GeoColor", {1, 2, 3},
         GoesAbiRgbCompositeStyle::GeoColor, {"glm_geocolor", "glm_fed_geocolor", "goes_glm_fed_geocolor"}},
        {Kind::AirMass, "goes_airmass_rgb", "AirMass RGB", {8, 10, 12, 13}, GoesAbiRgbCompositeStyle::AirMass,
         {"airmass", "air_mass", "airmass_rgb", "goes_airmass_rgb"}},
        {Kind::Sandwich, "goes_sandwich_rgb", "Sandwich RGB", {3, 13}, GoesAbiRgbCompositeStyle::Sandwich,
         {"sandwich", "sandwich_rgb", "goes_sandwich_rgb"}},
        {Kind::DayNightCloudMicroCombo, "goes_day_night_cloud_micro_combo_rgb", "Day Night Cloud Micro Combo RGB",
         {2, 5, 7, 13, 15}, GoesAbiRgbCompositeStyle::DayNightCloudMicroCombo,
         {"day_cloud_phase", "goes_day_cloud_phase_rgb", "day_night_cloud_micro_combo",
          "day_night_cloud_micro_combo_rgb", "goes_day_night_cloud_micro_combo_rgb"}},
        {Kind::FireTemperature, "goes_fire_temperature_rgb", "Fire Temperature", {5, 6, 7},
         GoesAbiRgbCompositeStyle::FireTemperature,
         {"fire_temp", "fire_temperature", "fire_temperature_rgb", "goes_fire_temperature_rgb"}},
        {Kind::Dust, "goes_dust_rgb", "Dust RGB", {11, 13, 14, 15}, GoesAbiRgbCompositeStyle::Dust,
         {"dust", "dust_rgb", "goes_dust_rgb"}},
    };
    return table;
}

// The kind's numeric value is the index, so the rows must stand in the order of the enumerators.
// Nothing checks the range: callers deal with Band first.
const Row& row(Kind kind) { return rows()[static_cast<std::size_t>(kind)]; }

// One optional "+", then digits only; at most 255.
std::optional<unsigned> band_number(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    unsigned v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
        // Checked after each digit, so v stays at or below 2559 and a long run of digits cannot
        // overflow it.
        if (v > 255) return std::nullopt;
    }
    return v;
}

}  // namespace

vorlant_base::Result<GoesSatelliteProduct, common::ProductsError> GoesSatelliteProduct::parse(std::string_view text) {
    // "Air-Mass" and " air mass " both become "air_mass" before the lookup.
    std::string t = vorlant_base::ascii_lowercase(vorlant_base::trim_white_space(text));
    for (char& c : t)
        if (c == '-' || c == ' ') c = '_';
    for (const Row& r : rows())
        for (auto alias : r.aliases)
            if (t == alias) return of(r.kind);
    // Longer spellings come before their own beginnings: with "band" tried first, "band_7" would
    // leave "_7", which is no number. "C07" matches "c" and gives band 7.
    for (std::string_view prefix : {"goes_abi_band_", "abi_band_", "band_", "band", "c"}) {
        if (!t.starts_with(prefix)) continue;
        const auto n = band_number(std::string_view(t).substr(prefix.size()));
        if (n && *n >= 1 && *n <= 16) return band(static_cast<std::uint8_t>(*n));
        break;
    }
    return vorlant_base::fail(common::ProductsError::message(fmt::format("unknown GOES satellite product: {}", text)));
}

std::string GoesSatelliteProduct::slug() const {
    // Two digits, as in goes_abi_band_07, which parse reads back as band 7.
    if (kind_ == Kind::Band) return fmt::format("goes_abi_band_{:02}", band_);
    return std::string(row(kind_).slug);
}

std::string GoesSatelliteProduct::title() const {
    if (kind_ == Kind::Band) return fmt::format("Band {}", band_);
    return std::string(row(kind_).title);
}

std::vector<std::uint8_t> GoesSatelliteProduct::required_channels() const {
    if (kind_ == Kind::Band) return {band_};
    return row(kind_).channels;
}

std::optional<rgb::GoesAbiRgbCompositeStyle> GoesSatelliteProduct::rgb_style() const {
    if (kind_ == Kind::Band) return std::nullopt;
    return row(kind_).style;
}

}  // namespace vorlant_products::satellite::batch
