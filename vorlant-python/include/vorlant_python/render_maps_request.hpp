#pragma once
// The render-maps request record: a faithful, unvalidated image of the
// request text. Every key is optional (absent and null are both "not
// given"), nothing is defaulted, and values are checked only for their JSON
// type and numeric range; the resolution of the request applies defaults and
// cross-checks. A record may also be written as a JSON array of its values in
// declaration order (fewer values than fields allowed).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlant_base/json.hpp"

namespace vorlant_python {

struct RenderMapsEnsembleRequestJson {
    std::optional<std::string> selector;
    std::optional<std::uint16_t> member_index;
    std::optional<std::string> stat;
    friend bool operator==(const RenderMapsEnsembleRequestJson&, const RenderMapsEnsembleRequestJson&) = default;
};

struct RenderMapsRequestJson {
    std::optional<std::string> model;
    std::optional<std::string> date_yyyymmdd;  // alias "date"
    std::optional<std::uint8_t> cycle_utc;     // alias "cycle"
    std::optional<std::uint16_t> forecast_hour;  // alias "forecastHour"
    std::optional<std::string> source;
    std::optional<std::string> region;
    std::optional<std::string> domain;
    std::optional<std::vector<std::string>> domains;
    std::optional<std::vector<double>> bounds;
    std::optional<std::string> out_dir;  // alias "out"
    std::optional<std::string> cache_dir;
    std::optional<bool> use_cache;
    std::optional<bool> no_cache;
    std::optional<std::string> source_mode;
    std::optional<std::vector<std::string>> products;
    std::optional<std::vector<std::string>> direct_recipes;
    std::optional<std::vector<std::string>> derived_recipes;
    std::optional<std::uint32_t> output_width;   // alias "width"
    std::optional<std::uint32_t> output_height;  // alias "height"
    std::optional<std::string> place_label_density;
    // Not optional: an absent key is the empty map, null is a type error; a
    // key repeated inside the object keeps its last value.
    std::map<std::string, std::string> direct_product_overrides;
    std::optional<std::string> surface_product_override;
    std::optional<std::string> pressure_product_override;
    std::optional<bool> allow_large_heavy_domain;
    std::optional<std::vector<std::string>> windowed_products;
    // Kept only so that the resolution can refuse non-empty lists.
    std::optional<std::vector<vorlant_base::json::Value>> composites;
    std::optional<std::vector<vorlant_base::json::Value>> grid_overlays;
    std::optional<std::uint64_t> domain_jobs;
    std::optional<RenderMapsEnsembleRequestJson> ensemble;
};

// Reads a request text. The error text is the reader's message with its
// position, "{} at line {} column {}" (json::Error::to_string()).
[[nodiscard]] vorlant_base::Result<RenderMapsRequestJson, vorlant_base::json::Error> read_render_maps_request(
    std::string_view text);

// The given fields of a record as a JSON object in declaration order (a
// field not given is left out; `direct_product_overrides` always written).
// For tests and diagnostics.
void write_render_maps_request(vorlant_base::json::Writer& w, const RenderMapsRequestJson& record);

}  // namespace vorlant_python
