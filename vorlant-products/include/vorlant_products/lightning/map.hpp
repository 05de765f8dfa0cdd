#pragma once
// A lightning map: the GLM flashes of a directory inside a box, drawn as
// coloured dots by age and size by area on a blank map of the box (its
// projection, frame and basemap chosen as for every product map: a Lambert
// cone for a regional box, a polar map for a box round a pole), with the
// flashes of the box beside it as JSON and a report of what was done.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "vorlant_products/common/error.hpp"
#include "vorlant_products/lightning/glm.hpp"
#include "vorlant_render/overlay.hpp"

namespace vorlant_products::lightning {

using common::ProductsError;
using common::Result;

struct GlmLightningRenderRequest {
    std::filesystem::path data_dir;
    std::string domain;
    std::string domain_label;
    std::filesystem::path out_dir;
    std::array<double, 4> bounds{};  // west, east, south, north
    double max_age_min = 30.0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint8_t high_speed_png = 0;
};

struct GlmTimeWindow {
    std::optional<UtcTime> first;
    std::optional<UtcTime> last;
};

struct GlmLightningTiming {
    std::uint64_t ingest_ms = 0;
    std::uint64_t render_request_ms = 0;
    std::uint64_t render_ms = 0;
    std::uint64_t write_json_ms = 0;
    std::uint64_t total_ms = 0;
};

struct GlmLightningRenderReport {
    std::string domain;
    std::string domain_label;
    std::array<double, 4> bounds{};
    std::filesystem::path png_path;
    std::filesystem::path data_json_path;
    std::size_t flash_count_total = 0;
    std::size_t flash_count_in_domain = 0;
    std::size_t flash_count_drawn = 0;
    std::size_t n_files = 0;
    GlmTimeWindow time_window;
    std::filesystem::path data_dir;
    GlmLightningTiming timing;
};

// Finite bounds with -90 <= south < north <= 90, west and east wrapped into
// (-180, 180]; else "bounds must be finite [west,east,south,north] values
// with south < north and valid latitudes".
[[nodiscard]] Result<std::array<double, 4>, ProductsError> normalized_bounds(double west, double east, double south,
                                                                             double north);

// The flashes of the box in reading order: the bounds checked as above (none
// when invalid), then the inclusive box test with its whole-circle rule.
[[nodiscard]] std::vector<GlmFlash> flashes_in_domain(const std::vector<GlmFlash>& flashes,
                                                      const std::array<double, 4>& bounds);

// The output folder name of a domain: trimmed, every character other than an
// ASCII letter, digit or '-' made one '_', lower-cased, '_' trimmed off both
// ends (possibly empty).
[[nodiscard]] std::string lightning_domain_slug(std::string_view domain);

// "HH:MM-HH:MMZ" of the box's first flash and the collection's last, or "no
// flashes in domain".
[[nodiscard]] std::string lightning_time_window_text(const std::vector<GlmFlash>& in_domain,
                                                     const std::optional<UtcTime>& collection_last);

// The glm_flashes.json document: pretty, two-space indent, no final newline.
[[nodiscard]] std::string glm_lightning_data_json(const GlmLightningRenderRequest& request,
                                                  const CollectedGlmFlashes& collected,
                                                  const std::vector<GlmFlash>& in_domain);

// The renderer's marker for a lightning dot: a filled disc of the dot's
// colour and diameter.
[[nodiscard]] vorlant_render::overlay::ProjectedPointMarker lightning_dot_marker(const LightningPointOverlay& dot);

// The dark disc drawn just before a dot on the lightning map, one and a half
// pixels wider on every side: a thin rim that keeps the near-white newest
// flashes visible on the white map.
[[nodiscard]] vorlant_render::overlay::ProjectedPointMarker lightning_dot_rim(const LightningPointOverlay& dot);

[[nodiscard]] Result<GlmLightningRenderReport, ProductsError> render_glm_lightning_map(
    const GlmLightningRenderRequest& request);

}  // namespace vorlant_products::lightning
