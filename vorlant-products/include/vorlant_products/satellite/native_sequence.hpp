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
// `latest_count`, oldest first.
[[nodiscard]] Result<std::vector<AbiScan>, ProductsError> try_discover_scans(
    const Agent& agent, const StoreSettings& settings, std::string_view bucket, std::string_view product_prefix,
    std::span<const std::uint8_t> channels, const GoesNativeSequenceRequest& request,
    const DiscoveryClock& clock = DiscoveryClock::system());

// Up to `discovery_retries` + 1 attempts, pausing `retry_sleep_ms` between.
[[nodiscard]] Result<std::vector<AbiScan>, ProductsError> discover_scans(
    const Agent& agent, const StoreSettings& settings, std::string_view bucket, std::string_view product_prefix,
    std::span<const std::uint8_t> channels, const GoesNativeSequenceRequest& request,
    const DiscoveryClock& clock = DiscoveryClock::system());

}  // namespace vorlant_products::satellite::native_sequence
