// Names and layout of one direct map.

#include "vorlant_products/direct/recipe_names.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "vorlant_base/text.hpp"

namespace vorlant_products::direct {

namespace {

// The characters of Unicode's White_Space property, tested on a decoded code point because many of
// them lie beyond ASCII.
bool unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The length in proportion to the canvas, rounded to a whole pixel and never below 1: scaled(420,
// 800, 1600) is 210, while scaled(64, 5, 900) rounds to 0 and becomes 1.
std::uint32_t scaled(double base, double canvas, double reference) {
    const double r = std::round(base * canvas / reference);
    return r < 1.0 ? 1u : static_cast<std::uint32_t>(r);
}

// The panels' drawing order. prepare.cpp blocks composites by the same lists, so a slug changed
// here alone would be drawn without that check.
constexpr std::string_view kCloudPanels[] = {"low_cloud_cover", "middle_cloud_cover", "high_cloud_cover"};
constexpr std::string_view kPrecipitationPanels[] = {"categorical_rain", "categorical_freezing_rain",
                                                     "categorical_ice_pellets", "categorical_snow"};

}  // namespace

// The cleaned tag comes first, then the ensemble's slug: the tag " Run A/B " maps to "_run_ab_"
// and, trimmed at both ends, adds "_run_ab".
std::string direct_output_name_suffix(const DirectBatchRequest& request) {
    std::string out;
    if (request.output_name_tag) {
        const std::string_view tag = *request.output_name_tag;
        std::string mapped;
        for (std::size_t i = 0; i < tag.size();) {
            char32_t c = 0;
            std::size_t n = vorlant_base::decode_utf8(tag, i, c);
            if (n == 0) {  // a byte that starts no character is dropped
                ++i;
                continue;
            }
            i += n;
            // The ASCII test must come first, since std::isalpha is undefined for values beyond
            // unsigned char. A letter such as "ë" passes no branch and is dropped.
            if (c < 0x80 && std::isalpha(static_cast<int>(c))) mapped += static_cast<char>(std::tolower(static_cast<int>(c)));
            else if ((c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_') mapped += static_cast<char>(c);
            else if (unicode_white_space(c)) mapped += '_';
        }
        const auto first = mapped.find_first_not_of("_-.");
        // A tag of nothing but separators or dropped characters adds nothing, not even its
        // underscore.
        if (first != std::string::npos) {
            const auto last = mapped.find_last_not_of("_-.");
            out += "_" + mapped.substr(first, last - first + 1);
        }
    }
    if (request.ensemble) out += "_" + request.ensemble->filename_slug();
    return out;
}

std::filesystem::path direct_output_path(const DirectBatchRequest& request, std::uint8_t cycle_hour,
                                         std::string_view recipe_slug) {
    std::string model(request.model.slug());
    std::replace(model.begin(), model.end(), '-', '_');
    return request.output_dir / fmt::format("vorlant_{}_{}_{}z_f{:03}_{}_{}{}.png", model, request.date_yyyymmdd,
                                            cycle_hour, request.forecast_hour, request.domain.slug, recipe_slug,
                                            direct_output_name_suffix(request));
}

// The reflectivity map has the composite route although composite_layout knows no panels for it,
// so it is still drawn as a single map.
std::string_view direct_source_route(std::string_view slug) {
    if (slug == "cloud_cover_levels" || slug == "precipitation_type" || slug == "composite_reflectivity_uh") {
        return "direct_native_composite_exact";
    }
    return "direct_native_exact";
}

// An empty answer makes render_direct_recipe draw a single map. At 800 by 450 the cloud panels are
// 210 by 160 under a header of 32.
std::optional<CompositeLayout> composite_layout(std::string_view slug, std::uint32_t width, std::uint32_t height) {
    const double w = width, h = height;
    if (slug == "cloud_cover_levels") {
        return CompositeLayout{kCloudPanels, 1, 3, scaled(420, w, 1600), scaled(320, h, 900), scaled(64, h, 900)};
    }
    if (slug == "precipitation_type") {
        return CompositeLayout{kPrecipitationPanels, 2, 2, scaled(600, w, 1600), scaled(415, h, 900), scaled(70, h, 900)};
    }
    return std::nullopt;
}

}  // namespace vorlant_products::direct
