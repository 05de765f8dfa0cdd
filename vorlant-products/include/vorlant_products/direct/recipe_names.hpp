#pragma once
// Names and layout of one direct map: its file name, the route it reports,
// and the panel grid of the two composite recipes.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vorlant_products/direct/request.hpp"

namespace vorlant_products::direct {

// "_{tag}" of the request's output-name tag (ASCII letters lower-cased,
// digits, "-", "." and "_" kept, white space to "_", anything else dropped,
// then "_", "-" and "." trimmed from both ends; nothing when that leaves
// nothing), followed by "_{slug}" of the ensemble selector when there is one.
[[nodiscard]] std::string direct_output_name_suffix(const DirectBatchRequest& request);

// "{output dir}/vorlant_{model}_{date}_{cycle}z_f{fh:03}_{domain}_{recipe}{suffix}.png",
// the model slug with "-" as "_" and the cycle hour without leading zeros.
[[nodiscard]] std::filesystem::path direct_output_path(const DirectBatchRequest& request, std::uint8_t cycle_hour,
                                                       std::string_view recipe_slug);

// "direct_native_composite_exact" for cloud_cover_levels, precipitation_type
// and composite_reflectivity_uh, else "direct_native_exact".
[[nodiscard]] std::string_view direct_source_route(std::string_view recipe_slug);

// The panel grid of a composite recipe on a canvas: panel and header sizes
// scale with the canvas from their sizes at 1600 x 900.
struct CompositeLayout {
    std::span<const std::string_view> panels;  // component recipe slugs in panel order
    std::uint32_t rows = 0;
    std::uint32_t columns = 0;
    std::uint32_t panel_width = 0;
    std::uint32_t panel_height = 0;
    std::uint32_t header_height = 0;

    [[nodiscard]] std::uint32_t image_width() const { return columns * panel_width; }
    [[nodiscard]] std::uint32_t image_height() const { return header_height + rows * panel_height; }
};
[[nodiscard]] std::optional<CompositeLayout> composite_layout(std::string_view recipe_slug, std::uint32_t width,
                                                              std::uint32_t height);

}  // namespace vorlant_products::direct
