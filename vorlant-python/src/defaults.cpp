#include "vorlant_python/defaults.hpp"

#include <algorithm>
#include <cstdlib>

#include "vorlant_base/text.hpp"
#include "vorlant_products/direct/spec.hpp"

namespace vorlant_python {

std::filesystem::path default_render_maps_cache_dir() {
    // Read as raw bytes, not through the settings layer (which treats a value
    // that is not UTF-8 as unset): a cache directory the user named must never
    // be swapped silently for the default; the requests refuse such a path
    // before they start instead.
    const char* value = std::getenv("VORLANT_CACHE_DIR");
    if (value != nullptr && *value != '\0') return std::filesystem::path(value);
    return std::filesystem::path("vorlant_outputs") / "cache";
}

std::string default_render_product_from(std::span<const std::string> direct_recipe_slugs) {
    for (const std::string_view wanted : {"2m_temperature_10m_winds", "500mb_height_winds", "mslp_10m_winds"}) {
        if (std::find(direct_recipe_slugs.begin(), direct_recipe_slugs.end(), wanted) != direct_recipe_slugs.end()) {
            return std::string(wanted);
        }
    }
    return direct_recipe_slugs.empty() ? std::string("2m_temperature_10m_winds") : direct_recipe_slugs.front();
}

std::string default_render_product(vorlant_core::ModelId model) {
    return default_render_product_from(vorlant_products::direct::supported_direct_recipe_slugs(model));
}

void push_unique(std::vector<std::string>& list, std::string text) {
    if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(std::move(text));
}

bool is_valid_utf8(std::string_view text) noexcept {
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t cp = 0;
        const std::size_t len = vorlant_base::decode_utf8(text, pos, cp);
        if (len == 0) return false;
        pos += len;
    }
    return true;
}

std::string lossy_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t cp = 0;
        const std::size_t len = vorlant_base::decode_utf8(text, pos, cp);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            ++pos;
        } else {
            out.append(text.substr(pos, len));
            pos += len;
        }
    }
    return out;
}

}  // namespace vorlant_python
