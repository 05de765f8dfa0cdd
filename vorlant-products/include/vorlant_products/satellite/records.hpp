#pragma once
// The records that the satellite batch, the native sequence and their object
// store client pass between them: listed and downloaded objects, complete
// scans, the batch request and the pieces of its report. The ABI scene and
// rendering code adds its own records beside these (one header, so that each
// record has one declaration).

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vorlant_products::satellite {

// A UTC instant with nanoseconds (scan times carry tenths of a second).
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// One listed object of the archive bucket.
struct S3Object {
    std::string key;            // as listed (entities decoded)
    std::uint64_t size = 0;     // bytes as listed; 0 when absent or unreadable
    std::string last_modified;  // the listing's text, verbatim; empty when absent
    friend bool operator==(const S3Object&, const S3Object&) = default;
};

// One object present in the local cache.
struct DownloadedObject {
    std::string key;
    std::filesystem::path local_path;
    std::string last_modified;
    std::uint64_t size = 0;  // the listed size
    bool cache_hit = false;  // an existing file of the listed size was reused
};

// The report record of one downloaded channel file.
struct GoesSourceFile {
    std::string key;
    std::string url;
    std::uint64_t size_bytes = 0;
    std::string last_modified;
    std::filesystem::path local_path;
    bool cache_hit = false;
};

// One complete ABI scan: every wanted channel has a file with this start.
struct AbiScan {
    std::string scan_id;  // "{satellite}_{product prefix}_{start %Y%m%dT%H%M%SZ}"
    std::map<std::uint8_t, S3Object> channels;
    UtcTime start{};
    UtcTime end{};  // latest end among the files, never before start
};

// The GLM files picked for an overlay and where they were put.
struct GlmDownload {
    std::optional<std::filesystem::path> directory;  // absent when nothing was selected
    std::vector<DownloadedObject> files;             // ascending key order
};

// West, east, south, north in degrees.
using Bounds = std::array<double, 4>;

// The image-overlay description of an artifact for web maps.
struct GoesMapboxOverlay {
    std::string overlay_type = "image";
    Bounds bounds{};
    // top-left, top-right, bottom-right, bottom-left as [longitude, latitude]
    std::array<std::array<double, 2>, 4> coordinates{};
    std::optional<double> opacity;
    UtcTime timestamp{};
};

// One rendered product of one scan.
struct GoesSatelliteArtifact {
    std::string product;
    std::string title;
    std::string kind;  // "abi_single_band", "abi_rgb_composite", "glm_overlay_rgb", "abi_native_fixed_grid"
    std::optional<std::uint8_t> band;
    std::string satellite;
    UtcTime scan_time_utc{};
    UtcTime product_time_utc{};
    std::string domain;
    std::string domain_label;
    Bounds bounds{};
    std::string resolution;
    std::filesystem::path png_path;
    std::vector<std::string> source_keys;
    UtcTime generated_at_utc{};
    GoesMapboxOverlay mapbox_overlay;
    std::uint64_t timing_ms = 0;
};

// Milliseconds spent in each stage of a batch.
struct GoesSatelliteTiming {
    std::uint64_t discovery_ms = 0;
    std::uint64_t abi_download_ms = 0;
    std::uint64_t glm_download_ms = 0;
    std::uint64_t render_ms = 0;
    std::uint64_t total_ms = 0;
};

// A product a sequence drew fewer times than asked, and why.
struct GoesSatelliteBlocker {
    std::string product;
    std::string reason;
};

// What the front end hands the batch; it fills every field.
struct GoesSatelliteBatchRequest {
    std::string satellite;
    std::string abi_product;
    std::optional<std::string> sector;
    std::string domain;
    std::string label;
    Bounds bounds{};
    std::filesystem::path out_dir;
    std::filesystem::path cache_dir;
    std::vector<std::string> products;
    std::optional<std::string> skip_scan_id;
    bool use_cache = true;
    bool download_glm = true;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t scan_lookback_hours = 0;
    std::uint32_t discovery_retries = 0;
    std::uint64_t retry_sleep_ms = 0;
    std::uint64_t glm_fetch_count = 0;
    std::uint32_t glm_lookback_hours = 0;
    double glm_max_age_min = 0;
    std::uint8_t png_compression = 0;
    bool auto_bounds = false;
    bool allow_high_resolution_full_disk = false;
    std::uint64_t sequence_count = 1;
    bool sequence_gif = false;
    std::uint32_t sequence_gif_delay_ms = 0;
};

// The batch's report, written as "vorlant_satellite_report.json" and returned.
struct GoesSatelliteBatchReport {
    bool ok = true;
    bool skipped = false;
    UtcTime generated_at_utc{};
    std::string satellite;
    std::string source_bucket;
    std::string abi_product;
    std::string abi_sector;
    std::string scan_id;
    UtcTime scan_time_utc{};
    UtcTime scan_end_time_utc{};
    std::string domain;
    std::string domain_label;
    Bounds bounds{};
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::string> products;
    std::vector<std::string> source_keys;
    std::vector<std::string> glm_source_keys;
    std::map<std::uint8_t, GoesSourceFile> channel_files;
    std::vector<GoesSatelliteArtifact> artifacts;
    // What was asked but not drawn, one per product: the frames of a sequence
    // for which no complete scan was found. Written as [] when empty.
    std::vector<GoesSatelliteBlocker> blockers;
    std::optional<std::filesystem::path> sequence_gif_path;  // key left out when absent
    std::optional<std::filesystem::path> report_path;        // null in a skipped report
    GoesSatelliteTiming timing;
};

}  // namespace vorlant_products::satellite
