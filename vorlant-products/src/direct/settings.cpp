// Settings of the direct and windowed products.

#include "vorlant_products/direct/settings.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "vorlant_base/text.hpp"
#include "vorlant_products/common/settings.hpp"

namespace vorlant_products::direct {

namespace {

using common::parse_float_setting;
using common::parse_unsigned_setting;

// Gives nothing for an unset, unreadable, infinite, NaN, zero or negative setting, so callers
// handle them all with one value_or. The finite test is needed for NaN, which would pass the
// comparison with zero.
std::optional<double> positive_finite(const Environment& env, std::string_view name, bool trim) {
    const std::optional<std::string> text = env.get(name);
    if (!text) return std::nullopt;
    const auto value = parse_float_setting(trim ? vorlant_base::trim_white_space(*text) : std::string_view(*text));
    if (!value || !std::isfinite(*value) || *value <= 0) return std::nullopt;
    return value;
}

// Zero is returned as a value, leaving each caller to decide whether it is allowed. The limit test
// guards the cast where size_t is narrower than the parsed number.
std::optional<std::size_t> unsigned_cells(const Environment& env, std::string_view name) {
    const std::optional<std::string> text = env.get(name);
    if (!text) return std::nullopt;
    const auto value = parse_unsigned_setting(*text);
    if (!value || *value > std::numeric_limits<std::size_t>::max()) return std::nullopt;
    return static_cast<std::size_t>(*value);
}

}  // namespace

// A setting of "0" is honoured and gives no padding; only an unset or unusable one gives 6.
std::size_t domain_crop_pad_cells(const Environment& env) {
    return unsigned_cells(env, "VORLANT_DOMAIN_CROP_PAD_CELLS").value_or(6);
}

double geographic_domain_crop_pad_deg(bool lambert_variant, const Environment& env) {
    return positive_finite(env, "VORLANT_GEOGRAPHIC_DOMAIN_CROP_PAD_DEG", false).value_or(lambert_variant ? 18.0 : 12.0);
}

// Unlike the domain crop, zero counts as unusable here and gives 1000.
std::size_t inverse_raster_crop_pad_cells(const Environment& env) {
    const auto cells = unsigned_cells(env, "VORLANT_INVERSE_RASTER_CROP_PAD_CELLS");
    return cells && *cells > 0 ? *cells : 1000;
}

// The default is chosen before the clamp, so out-of-range and unusable values part ways: "10"
// gives 4.0 and "0.1" gives 0.25, but "-1" gives 1.0.
double barb_density(const Environment& env) {
    return std::clamp(positive_finite(env, "VORLANT_BARB_DENSITY", true).value_or(1.0), 0.25, 4.0);
}

double streamline_density(const Environment& env) {
    return std::clamp(positive_finite(env, "VORLANT_STREAMLINE_DENSITY", true).value_or(1.0), 0.25, 4.0);
}

// Zero, unreadable text and numbers beyond 32 bits give 1, while a merely large one is capped:
// "20" gives 8.
std::uint32_t barb_width(const Environment& env) {
    const std::optional<std::string> text = env.get("VORLANT_BARB_WIDTH");
    if (!text) return 1;
    const auto value = parse_unsigned_setting(vorlant_base::trim_white_space(*text));
    if (!value || *value == 0 || *value > std::numeric_limits<std::uint32_t>::max()) return 1;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(*value, 8));
}

double barb_length_px(const Environment& env) {
    return std::clamp(positive_finite(env, "VORLANT_BARB_LENGTH_PX", true).value_or(17.0), 6.0, 48.0);
}

// Three outcomes: on, off, and no decision, which an unknown word such as "maybe" shares with an
// unset variable. Case and outer blanks do not matter, so " ON " is true.
std::optional<bool> wind_streamlines_switch(const Environment& env) {
    const std::optional<std::string> text = env.get("VORLANT_WIND_STREAMLINES");
    if (!text) return std::nullopt;
    const std::string word = vorlant_base::ascii_lowercase(vorlant_base::trim_white_space(*text));
    if (word == "1" || word == "on" || word == "yes" || word == "true" || word == "force") return true;
    if (word == "0" || word == "no" || word == "off" || word == "false") return false;
    return std::nullopt;
}

vorlant_render::request::DomainFrame product_domain_frame(bool near_global) {
    return vorlant_render::request::DomainFrame{near_global ? -1 : 5, {0, 0, 0, 255}, 3, true, true, true};
}

// Near-global filled maps get the finer densities, 8 with a minimum of 5 levels; a near-global
// contour-only map keeps 4 and 2. The frame follows near_global alone, so both kinds share it.
void apply_map_request_settings(vorlant_render::request::MapRenderRequest& request, const MapRequestSettings& s) {
    using vorlant_render::request::MapRenderRequest;
    const bool fine = s.near_global && !s.contour_only;
    request.fill_density = fine ? 8 : 4;
    request.fill_density_min_levels = fine ? 5 : 2;
    request.palette_density = fine ? 8 : 4;
    request.bar_density = 1;
    request.bar_density_min_levels = MapRenderRequest::kNoLevelLimit;
    request.continuous_colorbar = !s.dewpoint_style;
    request.domain_frame = product_domain_frame(s.near_global);
}

}  // namespace vorlant_products::direct
