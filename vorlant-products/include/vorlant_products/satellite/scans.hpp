#pragma once
// Finding the newest complete ABI scans in the archive and bringing their
// files into the cache: discovery over hour listings with retries, channel
// downloads one after another (the batch) or on a pool (the native
// sequence), and the newest GLM files for the lightning overlay.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorlant_products/satellite/object_store.hpp"

namespace vorlant_products::satellite {

// The clock and the pause of discovery, so that tests neither wait nor
// depend on the hour they run in.
struct DiscoveryClock {
    std::function<UtcTime()> now;
    std::function<void(std::chrono::milliseconds)> pause;
    [[nodiscard]] static DiscoveryClock system();
};

struct DiscoveryParameters {
    std::uint32_t lookback_hours = 1;  // 0 counts as 1
    std::uint32_t retries = 0;         // extra attempts
    std::uint64_t pause_ms = 0;        // between attempts
    std::uint64_t scans_wanted = 1;    // 0 counts as 1
};

// Up to retries + 1 attempts, each listing the hours back from a fresh "now":
// the newest scans that have a file for every channel, oldest first. Only a
// failure worth another attempt (StoreFailure::worth_retrying: a time-out, a
// cut transfer, a 5xx answer) is retried; a refused connection, a host that
// does not resolve, a 4xx answer or listings without a complete scan end the
// search at once. The error names the bucket.
[[nodiscard]] Result<std::vector<AbiScan>, ProductsError> discover_recent_complete_scans(
    const Agent& agent, const StoreSettings& settings, std::string_view bucket, std::string_view product_prefix,
    std::span<const std::uint8_t> channels, const DiscoveryParameters& parameters,
    const DiscoveryClock& clock = DiscoveryClock::system());

// Listed ABI files by scan start, then channel; a later listing of the same
// start and channel replaces the earlier.
using ScanGroups = std::map<UtcTime, std::map<std::uint8_t, S3Object>>;

// Lists the hour prefix of `hour` (all pages) and adds its ".nc" files of the
// product and channels whose scan start lies in `window` (inclusive; none:
// every start) to `groups`. Names that do not parse are skipped.
[[nodiscard]] Result<void, StoreFailure> add_listed_hour_to_scan_groups(
    ScanGroups& groups, const Agent& agent, const StoreSettings& settings, std::string_view bucket,
    std::string_view product, std::span<const std::uint8_t> channels, UtcTime hour,
    const std::optional<std::pair<UtcTime, UtcTime>>& window);

// The scan of one group when it has every channel: its end is the latest
// file end (never before the start) and its id "{satellite}_{product}_{stamp}".
[[nodiscard]] std::optional<AbiScan> complete_scan(std::string_view product, UtcTime start,
                                                   const std::map<std::uint8_t, S3Object>& group,
                                                   std::span<const std::uint8_t> channels);

// Whether a file's product id belongs to a requested product prefix (the
// generic mesoscale prefix takes both sectors).
[[nodiscard]] bool product_matches(std::string_view requested, std::string_view file_product);

// "[1, 2, 3]".
[[nodiscard]] std::string channel_list_text(std::span<const std::uint8_t> channels);

// Why a sequence that asked for the newest `frames_asked` scans (0 counts as
// 1) over the last `lookback_hours` (below 1 counts as 1) is drawn short:
// "{missing} of {asked} frames: {found} complete scans found in the last
// {hours} hours"; none when discovery found enough.
[[nodiscard]] std::optional<std::string> sequence_shortfall(std::uint64_t frames_asked, std::size_t scans_found,
                                                            std::uint32_t lookback_hours);

// The batch's downloads: each channel in list order on one agent.
[[nodiscard]] Result<std::map<std::uint8_t, DownloadedObject>, ProductsError> download_abi_channels(
    const Agent& agent, const StoreSettings& settings, std::string_view bucket, const std::filesystem::path& cache_root,
    const std::map<std::uint8_t, S3Object>& scan_channels, std::span<const std::uint8_t> channels, bool use_cache);

// The native sequence's downloads: one task per channel, each with its own
// agent, on a pool of `workers` threads (0: the shared pool). The first
// error stops workers from starting further channels and is returned.
[[nodiscard]] Result<std::map<std::uint8_t, DownloadedObject>, ProductsError> download_scan_channels(
    const StoreSettings& settings, std::string_view bucket, const std::filesystem::path& cache_root,
    const std::map<std::uint8_t, S3Object>& scan_channels, std::span<const std::uint8_t> channels, bool use_cache,
    std::uint64_t workers);

// One channel of a scan: look-up, reuse or fetch, check, atomic write.
[[nodiscard]] Result<DownloadedObject, ProductsError> download_scan_channel(
    const Agent& agent, const StoreSettings& settings, std::string_view bucket, const std::filesystem::path& cache_root,
    const std::map<std::uint8_t, S3Object>& scan_channels, std::uint8_t channel, bool use_cache);

// The newest GLM files that start no later than 300 s after `reference`,
// downloaded into cache_root/satellite/bucket/GLM-L2-LCFA/latest; other .nc
// files there are removed.
[[nodiscard]] Result<GlmDownload, ProductsError> download_recent_glm(const Agent& agent, const StoreSettings& settings,
                                                                     std::string_view bucket,
                                                                     const std::filesystem::path& cache_root,
                                                                     UtcTime reference, std::uint32_t lookback_hours,
                                                                     std::uint64_t file_count, bool use_cache);

}  // namespace vorlant_products::satellite
