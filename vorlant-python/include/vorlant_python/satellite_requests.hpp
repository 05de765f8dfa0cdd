#pragma once
// The GOES requests of the module: the satellite batch
// (`render_goes_satellite_json`, also the command render-satellite) and a
// sequence of crops cut from the
// satellite's native fixed grid (`render_goes_native_sequence_json`). Each
// reads its JSON record, fills the defaults, runs the product and returns its
// report.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlant_base/json.hpp"
#include "vorlant_products/common/error.hpp"
#include "vorlant_products/satellite/records.hpp"
#include "vorlant_python/errors.hpp"

namespace vorlant_products::satellite {
struct GoesSatelliteBatchRequest;
struct GoesSatelliteBatchReport;
}  // namespace vorlant_products::satellite

namespace vorlant_python {

using vorlant_products::satellite::UtcTime;

// Every key optional; aliases: abi_sector, out.
struct RenderGoesSatelliteRequestJson {
    std::optional<std::string> satellite;
    std::optional<std::string> abi_product;
    std::optional<std::string> sector;
    std::optional<std::string> domain;
    std::optional<std::vector<double>> bounds;
    std::optional<std::string> label;
    std::optional<std::string> out_dir;
    std::optional<std::string> cache_dir;
    std::optional<std::vector<std::string>> products;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::optional<std::uint32_t> scan_lookback_hours;
    std::optional<std::uint32_t> discovery_retries;
    std::optional<std::uint64_t> retry_sleep_ms;
    std::optional<bool> use_cache;
    std::optional<bool> no_cache;
    std::optional<bool> download_glm;
    std::optional<bool> no_glm;
    std::optional<std::uint64_t> glm_fetch_count;
    std::optional<std::uint32_t> glm_lookback_hours;
    std::optional<double> glm_max_age_min;
    std::optional<bool> high_speed_png;
    std::optional<std::uint8_t> png_compression;  // 0 default, 1 fast, 2 fastest
    std::optional<std::string> skip_scan_id;
    std::optional<bool> auto_bounds;
    std::optional<bool> allow_high_resolution_full_disk;
    std::optional<std::uint64_t> sequence_count;
    std::optional<bool> sequence_gif;
    std::optional<std::uint32_t> sequence_gif_delay_ms;
};

[[nodiscard]] vorlant_base::Result<RenderGoesSatelliteRequestJson, vorlant_base::json::Error>
read_render_goes_satellite_request(std::string_view text);

// Whether a sector text (normalised as a slug) names the full disk or a
// mesoscale sector, whose domain is found from the scene itself.
[[nodiscard]] bool is_auto_bounds_satellite_sector(std::string_view sector);

// Runs one completed batch request.
using SatelliteBatchRunner = std::function<
    vorlant_base::Result<vorlant_products::satellite::GoesSatelliteBatchReport, vorlant_products::common::ProductsError>(
        const vorlant_products::satellite::GoesSatelliteBatchRequest&)>;

// The body of render_goes_satellite_json and of the command line: domain,
// defaults, the batch (the product code's own services), the report text.
[[nodiscard]] vorlant_base::Result<std::string, PyErrorValue> render_goes_satellite_json_impl(
    RenderGoesSatelliteRequestJson request);
// The same with the batch run by `run`.
[[nodiscard]] vorlant_base::Result<std::string, PyErrorValue> render_goes_satellite_json_impl(
    RenderGoesSatelliteRequestJson request, const SatelliteBatchRunner& run);

// An RFC 3339 date-time with its UTC offset ("Z" or ±hh:mm), as the instant
// in UTC. Failures carry one of the date parser's texts: "input contains
// invalid characters", "premature end of input", "trailing input", "input is
// out of range", "no possible date and time matching input".
[[nodiscard]] vorlant_base::Result<UtcTime, std::string> parse_rfc3339_utc(std::string_view text);

// Every key optional; aliases: sector, domain, label, out, start, end.
struct RenderGoesNativeSequenceRequestJson {
    std::optional<std::string> satellite;
    std::optional<std::string> abi_product;
    std::optional<std::string> abi_sector;
    std::optional<std::string> product;
    std::optional<std::string> domain_slug;
    std::optional<std::string> domain_label;
    std::optional<std::vector<double>> bounds;
    std::optional<double> west;
    std::optional<double> east;
    std::optional<double> south;
    std::optional<double> north;
    std::optional<std::string> out_dir;
    std::optional<std::string> cache_dir;
    std::optional<UtcTime> start_time_utc;
    std::optional<UtcTime> end_time_utc;
    std::optional<std::uint64_t> latest_count;
    std::optional<std::uint32_t> scan_lookback_hours;
    std::optional<std::uint32_t> min_step_minutes;
    std::optional<bool> use_cache;
    std::optional<bool> no_cache;
    std::optional<double> downsample;
    std::optional<std::uint32_t> max_width;
    std::optional<std::uint32_t> max_height;
    std::optional<std::uint64_t> download_workers;
    std::optional<std::uint64_t> render_workers;
    std::optional<std::uint32_t> discovery_retries;
    std::optional<std::uint64_t> retry_sleep_ms;
    std::optional<bool> high_speed_png;
    std::optional<std::uint8_t> png_compression;  // 0 default, 1 fast, 2 fastest
};

[[nodiscard]] vorlant_base::Result<RenderGoesNativeSequenceRequestJson, vorlant_base::json::Error>
read_render_goes_native_sequence_request(std::string_view text);

// Crop box, defaults, the run, the report text.
[[nodiscard]] vorlant_base::Result<std::string, PyErrorValue> render_goes_native_sequence_json_impl(
    RenderGoesNativeSequenceRequestJson request);

}  // namespace vorlant_python
