#pragma once
// Defaults shared by the map and data requests of the module.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorlant_core/ids.hpp"

namespace vorlant_python {

// VORLANT_CACHE_DIR when it is set to a non-empty value (taken exactly as
// given, any bytes), else the relative path vorlant_outputs/cache. Read at
// every call.
[[nodiscard]] std::filesystem::path default_render_maps_cache_dir();

// The product a model renders when a request names none, chosen from the
// model's direct recipe slugs: 2m_temperature_10m_winds, else
// 500mb_height_winds, else mslp_10m_winds, else the first slug; with no slug
// at all 2m_temperature_10m_winds.
[[nodiscard]] std::string default_render_product_from(std::span<const std::string> direct_recipe_slugs);
// The same rule over the model's supported direct recipe slugs.
[[nodiscard]] std::string default_render_product(vorlant_core::ModelId model);

// Appends `text` unless an equal text is already in the list.
void push_unique(std::vector<std::string>& list, std::string text);

// Whether the bytes are UTF-8; the same text with every invalid sequence
// replaced by U+FFFD.
[[nodiscard]] bool is_valid_utf8(std::string_view text) noexcept;
[[nodiscard]] std::string lossy_utf8(std::string_view text);

}  // namespace vorlant_python
