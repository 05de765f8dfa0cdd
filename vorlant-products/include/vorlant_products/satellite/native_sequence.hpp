#pragma once
// Native fixed-grid sequences: crops of GOES ABI scans cut straight from the
// satellite's grid. This part finds the complete scans of a time window (or
// the newest few) and brings their channel files into the cache.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vorlant_products/satellite/scans.hpp"

namespace vorlant_products::satellite::native_sequence {

struct GoesNativeSequenceRequest {
    std::string satellite = "goes19";
    std::string abi_product = "ABI-L2-CMIPC";
    std::string product = "geocolor";
    std::string domain_slug = "native_crop";
    std::string domain_label;
    std::filesystem::path out_dir;
    std::filesystem::path cache_dir;
    std::optional<std::string> abi_sector;  // replaces abi_product when set
    std::optional<std::uint32_t> min_step_minutes;
    std::optional<std::uint32_t> max_width;
    std::optional<std::uint32_t> max_height;
    std::array<double, 4> bounds{};  // west, east, south, north
    std::uint64_t latest_count = 1;  // 0 counts as 1
    double downsample = 1.0;
    std::uint64_t download_workers = 8;  // 0: the shared pool
    std::uint64_t render_workers = 0;    // 0: the shared pool
    std::uint64_t retry_sleep_ms = 10000;
    std::optional<UtcTime> start_time_utc;
    std::optional<UtcTime> end_time_utc;
    std::uint32_t scan_lookback_hours = 6;  // below 1 counts as 1
    std::uint32_t discovery_retries = 1;    // extra attempts
    bool use_cache = true;
    std::uint8_t png_compression = 0;
};

using satellite::boxed_error;
using satellite::build_agent;
using satellite::download_scan_channels;
using satellite::extract_xml_tag;
using satellite::url_query_encode;

// The same instant with minutes, seconds and fraction set to zero.
[[nodiscard]] UtcTime floor_to_hour(UtcTime t);

// One discovery: the hour listings of the window, the complete scans in it,
// thinned to the minimum step and (without an explicit window) the newest
// `latest_count`, oldest first. Its failure says whether asking again may
// answer (a listing that timed out, was cut, or had a 5xx answer).
[[nodiscard]] Result<std::vector<AbiScan>, StoreFailure> try_discover_scans(
    const Agent& agent, const StoreSettings& settings, std::string_view bucket, std::string_view product_prefix,
    std::span<const std::uint8_t> channels, const GoesNativeSequenceRequest& request,
    const DiscoveryClock& clock = DiscoveryClock::system());

// Up to `discovery_retries` + 1 attempts, pausing `retry_sleep_ms` between,
// as long as the failure is worth another attempt; the error names the bucket.
[[nodiscard]] Result<std::vector<AbiScan>, ProductsError> discover_scans(
    const Agent& agent, const StoreSettings& settings, std::string_view bucket, std::string_view product_prefix,
    std::span<const std::uint8_t> channels, const GoesNativeSequenceRequest& request,
    const DiscoveryClock& clock = DiscoveryClock::system());

}  // namespace vorlant_products::satellite::native_sequence

#include <unordered_map>

#include "vorlant_products/satellite/abi.hpp"
#include "vorlant_products/satellite/product.hpp"

namespace vorlant_products::satellite::native_sequence {

// Where a value falls on an axis: between indices lo and hi, `weight` of the
// way from lo to hi.
struct Bracket {
    std::size_t lo = 0;
    std::size_t hi = 0;
    float weight = 0.0f;
    friend bool operator==(const Bracket&, const Bracket&) = default;
};

// `count` values sampling the centres of equal shares of axis[first..last].
[[nodiscard]] std::vector<double> output_scan_axis(std::span<const double> axis, std::size_t first, std::size_t last,
                                                   std::size_t count);
// The bracket of `value` on an ascending or descending axis; none outside
// it, for a non-finite value or an empty axis.
[[nodiscard]] std::optional<Bracket> bracket_axis(std::span<const double> axis, double value);

// One channel's data window with the brackets of every output column and row.
struct FieldSampler {
    std::vector<float> values;  // window rows x row_stride, NaN missing
    std::vector<std::optional<Bracket>> column_brackets;
    std::vector<std::optional<Bracket>> row_brackets;
    std::size_t row_stride = 0;

    // Bilinear inside four finite neighbours, else the first finite of them
    // (A, B, C, D), else NaN.
    [[nodiscard]] float sample(std::size_t column, std::size_t row) const;
};

using FieldSamplers = std::unordered_map<std::uint8_t, FieldSampler>;

// Colours every pixel of `pixels` (width x rows x 4 bytes) on the current
// worker pool.
void fill_native_pixels(const batch::GoesSatelliteProduct& product,
                        const std::optional<rgb::GoesAbiRgbCompositeStyle>& recipe, const FieldSamplers& samplers,
                        std::uint32_t width, std::span<std::uint8_t> pixels);

// The scan angles (x min, x max, y min, y max) that the outline of a box
// projects to, from the points the satellite sees; none when no point is seen.
[[nodiscard]] std::optional<std::array<double, 4>> bounds_scan_angle_box(const abi::GoesAbiScene& scene,
                                                                         const std::array<double, 4>& bounds);

// The output image size of a source window, after the downsample and limits.
[[nodiscard]] Result<std::pair<std::uint32_t, std::uint32_t>, ProductsError> native_output_size(
    std::uint64_t source_width, std::uint64_t source_height, double downsample, std::optional<std::uint32_t> max_width,
    std::optional<std::uint32_t> max_height);

struct GoesNativeSequenceFrame {
    std::string product;
    std::string kind;
    std::optional<std::uint8_t> band;
    std::string satellite;
    std::string scan_id;
    UtcTime scan_time_utc{};
    UtcTime scan_end_time_utc{};
    std::string domain;
    std::string domain_label;
    std::array<double, 4> bounds{};
    std::filesystem::path png_path;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t source_crop_width_px = 0;
    std::uint64_t source_crop_height_px = 0;
    std::vector<std::string> source_keys;
    std::map<std::uint8_t, GoesSourceFile> channel_files;
    std::uint64_t download_ms = 0;
    std::uint64_t render_ms = 0;
};

// What a frame is drawn from: the output size, the reference channel's
// source window and one sampler per required channel.
struct NativeCropPlan {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t source_width = 0;
    std::uint64_t source_height = 0;
    FieldSamplers samplers;
};

// The reference scene, the box's window, the output size and axes, and the
// channel samplers of a frame (every read of a frame happens here).
[[nodiscard]] Result<NativeCropPlan, ProductsError> prepare_native_crop(
    const GoesNativeSequenceRequest& request, const batch::GoesSatelliteProduct& product,
    const std::map<std::uint8_t, DownloadedObject>& downloads);

// One frame: the box cut from the reference channel's grid with a two-cell
// margin, every channel sampled onto the output axes, coloured and written
// as "{slug}_{scan start}.png" in `frame_dir`.
[[nodiscard]] Result<GoesNativeSequenceFrame, ProductsError> render_native_crop_frame(
    const GoesNativeSequenceRequest& request, const batch::GoesSatelliteProduct& product,
    const goes::GoesSatellite& satellite, std::string_view bucket, const AbiScan& scan,
    const std::map<std::uint8_t, DownloadedObject>& downloads, const std::filesystem::path& frame_dir,
    const StoreSettings& settings);

}  // namespace vorlant_products::satellite::native_sequence

namespace vorlant_products::satellite::native_sequence {

struct GoesNativeSequenceTiming {
    std::uint64_t discovery_ms = 0;
    std::uint64_t download_ms = 0;
    std::uint64_t render_ms = 0;
    std::uint64_t total_ms = 0;
};

struct GoesNativeSequenceReport {
    bool ok = true;
    UtcTime generated_at_utc{};
    std::string satellite;
    std::string source_bucket;
    std::string abi_product;
    std::string product;
    std::string domain;
    std::string domain_label;
    std::array<double, 4> bounds{};
    double downsample = 1.0;
    std::optional<std::uint32_t> max_width;
    std::optional<std::uint32_t> max_height;
    std::size_t scan_count = 0;
    std::vector<GoesNativeSequenceFrame> frames;
    // The product, when discovery found fewer than the newest latest_count
    // scans asked for (never with an explicit window, which asks for every
    // scan in it). Written as [] when empty.
    std::vector<GoesSatelliteBlocker> blockers;
    std::filesystem::path report_path;
    GoesNativeSequenceTiming timing;
};

// The run directory's domain component: ASCII letters, digits, '-' and '_'
// kept, every other character one '_', '_' trimmed off both ends, "domain"
// when nothing is left.
[[nodiscard]] std::string sanitize_component(std::string_view text);
// One scan: its start stamp; several: "{first}_to_{last}".
[[nodiscard]] std::string sequence_run_slug(std::span<const AbiScan> scans);

// The pretty report text (two-space indentation, no final newline).
[[nodiscard]] Result<std::string, ProductsError> native_sequence_report_json(const GoesNativeSequenceReport& report);

// Checks the request, finds and downloads the scans, renders one frame per
// scan and writes the report atomically into the run directory. `settings`
// are the archive's (StoreSettings::from_environment for the process's).
[[nodiscard]] Result<GoesNativeSequenceReport, ProductsError> run_goes_native_sequence(
    const GoesNativeSequenceRequest& request, const StoreSettings& settings,
    const DiscoveryClock& clock = DiscoveryClock::system());

}  // namespace vorlant_products::satellite::native_sequence
