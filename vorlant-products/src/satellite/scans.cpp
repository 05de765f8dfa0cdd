/*
 * Finds complete sets of GOES channel files in an S3 bucket and downloads them into a local cache.
 * Discovery lists one hour at a time, groups the objects by scan start and channel, and makes a
 * scan of a group once the wanted channels are there. The channel map of a scan is what the
 * download functions take, either one by one on a shared agent or in parallel on TBB tasks that
 * share an index counter, a stop flag and the first error. GLM files go another way: chosen by
 * key, fetched into one directory, which is then pruned to that choice.
 */
#include "vorlant_products/satellite/scans.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "vorlant_base/text.hpp"
#include "vorlant_products/satellite/goes.hpp"

namespace vorlant_products::satellite {

namespace fs = std::filesystem;
using vorlant_base::fail;

namespace {

// A key without a slash comes back whole, and one that ends in a slash gives an empty string;
// "a/b/c.nc" gives "c.nc".
std::string last_part(std::string_view key) {
    const auto slash = key.rfind('/');
    return std::string(slash == std::string_view::npos ? key : key.substr(slash + 1));
}

// With an empty list nothing is wanted, so a discovery without channels groups no objects and
// finds no scan.
bool wanted(std::span<const std::uint8_t> channels, std::uint8_t c) {
    for (auto x : channels)
        if (x == c) return true;
    return false;
}

// One attempt: the hours back from `now`, grouped by scan start.
Result<std::vector<AbiScan>, StoreFailure> discovery_attempt(const Agent& agent, const StoreSettings& settings,
                                                              std::string_view bucket, std::string_view product,
                                                              std::span<const std::uint8_t> channels,
                                                              const DiscoveryParameters& p, UtcTime now) {
    // A lookback of 0 still lists one hour. With 3 hours and a `now` of 14:20 the times listed are
    // 14:20, 13:20 and 12:20.
    const std::uint32_t hours = std::max<std::uint32_t>(p.lookback_hours, 1);
    ScanGroups groups;
    for (std::uint32_t h = 0; h < hours; ++h) {
        VORLANT_TRY(add_listed_hour_to_scan_groups(groups, agent, settings, bucket, product, channels,
                                                   now - std::chrono::hours(h), std::nullopt));
    }
    const std::uint64_t scans_wanted = std::max<std::uint64_t>(p.scans_wanted, 1);
    std::vector<AbiScan> scans;
    // The walk goes from the latest start backwards, so the newest scans are kept. An incomplete
    // group uses up no place: with 2 wanted and the newest still short of a channel, the second
    // and third newest are returned.
    for (auto it = groups.rbegin(); it != groups.rend() && scans.size() < scans_wanted; ++it) {
        if (auto scan = complete_scan(product, it->first, it->second, channels)) scans.push_back(std::move(*scan));
    }
    if (scans.empty()) {
        // The false ends the retry loop in discover_recent_complete_scans: a listing that worked
        // but held no complete scan is not repeated.
        return fail(StoreFailure{boxed_error("listed recent ABI hours but did not find a complete channel set"), false});
    }
    std::stable_sort(scans.begin(), scans.end(), [](const AbiScan& a, const AbiScan& b) { return a.start < b.start; });
    return scans;
}

}  // namespace

// Adds to `groups` without clearing it, so calls for several hours build one set. A failed listing
// returns before anything is added.
Result<void, StoreFailure> add_listed_hour_to_scan_groups(ScanGroups& groups, const Agent& agent,
                                                           const StoreSettings& settings, std::string_view bucket,
                                                           std::string_view product,
                                                           std::span<const std::uint8_t> channels, UtcTime hour,
                                                           const std::optional<std::pair<UtcTime, UtcTime>>& window) {
    const auto listed = VORLANT_TRY(list_s3_objects(agent, settings, bucket, goes_hour_prefix(product, hour)));
    for (const auto& object : listed) {
        if (!object.key.ends_with(".nc")) continue;
        const auto name = goes::parse_goes_abi_filename(last_part(object.key));
        if (!name) continue;
        // Both ends of the window count as inside.
        if (window && (name->start < window->first || name->start > window->second)) continue;
        // The channel is optional in a parsed name, so it has to be tested before it is
        // dereferenced here and in the next statement.
        if (!product_matches(product, name->product) || !name->channel || !wanted(channels, *name->channel)) continue;
        // A second object for the same start and channel replaces the first, so a group holds one
        // object per channel.
        groups[name->start][*name->channel] = object;
    }
    return {};
}

// Channels beyond the wanted ones do not hinder a scan, and they stay in it because the group is
// copied whole.
std::optional<AbiScan> complete_scan(std::string_view product, UtcTime start,
                                     const std::map<std::uint8_t, S3Object>& group,
                                     std::span<const std::uint8_t> channels) {
    for (auto c : channels)
        if (!group.contains(c)) return std::nullopt;
    AbiScan scan;
    scan.start = start;
    scan.end = start;
    std::optional<std::string> satellite;
    // The scan ends with its last channel file, and never before `start`, which is the initial
    // value. The satellite comes from the lowest channel whose name parses, as the map runs in
    // channel order.
    for (const auto& [channel, object] : group) {
        const auto name = goes::parse_goes_abi_filename(last_part(object.key));
        if (!name) continue;
        if (!satellite) satellite = name->satellite.as_str();
        scan.end = std::max(scan.end, name->end);
    }
    scan.scan_id = fmt::format("{}_{}_{}", satellite.value_or("GOES"), product, scan_stamp(scan.start));
    scan.channels = group;
    return scan;
}

DiscoveryClock DiscoveryClock::system() {
    return {utc_now, [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
}

// The match works one way: a request for ABI-L2-CMIPM accepts files of ABI-L2-CMIPM1 and
// ABI-L2-CMIPM2, but a request for ABI-L2-CMIPM1 accepts neither of the other two. Case and
// surrounding white space do not count.
bool product_matches(std::string_view requested, std::string_view file_product) {
    const std::string r = vorlant_base::ascii_uppercase(vorlant_base::trim_white_space(requested));
    const std::string f = vorlant_base::ascii_uppercase(vorlant_base::trim_white_space(file_product));
    if (r == f) return true;
    return r.ends_with('M') && (f == r + "1" || f == r + "2");
}

std::string channel_list_text(std::span<const std::uint8_t> channels) {
    std::string out = "[";
    for (std::size_t i = 0; i < channels.size(); ++i) {
        if (i) out += ", ";
        // to_string takes the uint8_t as a number, so 1, 2 and 13 give "[1, 2, 13]".
        out += std::to_string(channels[i]);
    }
    return out + "]";
}

// Returns as soon as an attempt finds one complete scan, so the result can hold fewer than
// scans_wanted; sequence_shortfall can word the difference.
Result<std::vector<AbiScan>, ProductsError> discover_recent_complete_scans(
    const Agent& agent, const StoreSettings& settings, std::string_view bucket, std::string_view product_prefix,
    std::span<const std::uint8_t> channels, const DiscoveryParameters& parameters, const DiscoveryClock& clock) {
    std::string last_failure = "no matching objects";
    // Retries come on top of the first attempt: 0 gives one attempt, 2 give up to three.
    for (std::uint64_t attempt = 0; attempt <= parameters.retries; ++attempt) {
        if (attempt > 0 && parameters.pause_ms != 0) clock.pause(std::chrono::milliseconds(parameters.pause_ms));
        // The clock is read again for each attempt, so the listed hours move on when a pause
        // crosses an hour.
        auto scans = discovery_attempt(agent, settings, bucket, product_prefix, channels, parameters, clock.now());
        if (scans) return scans;
        last_failure = scans.error().message();
        if (!scans.error().worth_retrying) break;
    }
    return fail(boxed_error(fmt::format("no complete GOES ABI scan found in {} for {} channels {}: {}", bucket,
                                        product_prefix, channel_list_text(channels), last_failure)));
}

Result<DownloadedObject, ProductsError> download_scan_channel(const Agent& agent, const StoreSettings& settings,
                                                              std::string_view bucket, const fs::path& cache_root,
                                                              const std::map<std::uint8_t, S3Object>& scan_channels,
                                                              std::uint8_t channel, bool use_cache) {
    const auto found = scan_channels.find(channel);
    // A channel the scan lacks is an error and not a skip; channel 2 is reported as C02.
    if (found == scan_channels.end())
        return fail(boxed_error(fmt::format("missing ABI C{:02} in discovered scan", channel)));
    const fs::path path = VORLANT_TRY(object_cache_path(cache_root, bucket, found->second.key));
    return download_object_to_path(agent, settings, bucket, path, found->second, use_cache);
}

// Downloads in the order given and returns at the first failure; nothing here removes the files
// fetched before it.
Result<std::map<std::uint8_t, DownloadedObject>, ProductsError> download_abi_channels(
    const Agent& agent, const StoreSettings& settings, std::string_view bucket, const fs::path& cache_root,
    const std::map<std::uint8_t, S3Object>& scan_channels, std::span<const std::uint8_t> channels, bool use_cache) {
    std::map<std::uint8_t, DownloadedObject> out;
    for (auto channel : channels) {
        out[channel] = VORLANT_TRY(download_scan_channel(agent, settings, bucket, cache_root, scan_channels, channel,
                                                         use_cache));
    }
    return out;
}

Result<std::map<std::uint8_t, DownloadedObject>, ProductsError> download_scan_channels(
    const StoreSettings& settings, std::string_view bucket, const fs::path& cache_root,
    const std::map<std::uint8_t, S3Object>& scan_channels, std::span<const std::uint8_t> channels, bool use_cache,
    std::uint64_t workers) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::optional<std::string> first_error;
    // One slot per requested channel. `next` hands out each index once, so workers write to
    // different slots without a lock, and wait() makes those writes visible to the code after it.
    std::vector<std::optional<DownloadedObject>> results(channels.size());

    const auto record_failure = [&](std::string text) {
        std::lock_guard lock(mutex);
        if (!first_error) first_error = std::move(text);
        stop.store(true);
    };
    // A worker takes the next channel until none is left or a task failed;
    // nothing thrown leaves it.
    const auto worker = [&] {
        try {
            // The flag is read between downloads, so one that is under way when another fails
            // still runs to its end.
            while (!stop.load()) {
                const std::size_t i = next.fetch_add(1);
                if (i >= channels.size()) return;
                // Built inside the task, so no agent is shared between threads.
                const Agent agent = build_agent(settings);
                auto done = download_scan_channel(agent, settings, bucket, cache_root, scan_channels, channels[i],
                                                  use_cache);
                if (!done) {
                    record_failure(done.error().message());
                    return;
                }
                results[i] = std::move(*done);
            }
        } catch (const std::exception& e) {
            record_failure(e.what());
        } catch (...) {
            record_failure("unknown error in a channel download");
        }
    };
    const std::size_t tasks = channels.size();
    try {
        if (workers == 0) {
            // Zero workers means the concurrency of the caller's arena, with no more tasks than
            // channels.
            const std::size_t n = std::min<std::size_t>(tasks, tbb::this_task_arena::max_concurrency());
            tbb::task_group group;
            for (std::size_t w = 0; w < n; ++w) group.run(worker);
            group.wait();
        } else {
            // The cap also keeps the cast to int in range. Asking for 300 workers gives an arena
            // of 256, and with 6 channels 6 tasks are started in it.
            const int n = static_cast<int>(std::min<std::uint64_t>(workers, 256));
            tbb::task_arena arena(n);
            arena.execute([&] {
                tbb::task_group group;
                for (std::size_t w = 0; w < std::min<std::size_t>(tasks, n); ++w) group.run(worker);
                // The workers refer to locals of this function, so they must have finished before
                // it returns.
                group.wait();
            });
        }
    } catch (const std::exception& e) {
        return fail(boxed_error(e.what()));
    }
    if (stop.load()) return fail(boxed_error(first_error.value_or("channel download failed")));
    std::map<std::uint8_t, DownloadedObject> out;
    // The dereference holds because stop is not set: each index was taken, and a worker that takes
    // one either fills its slot or records a failure.
    for (std::size_t i = 0; i < tasks; ++i) out[channels[i]] = std::move(*results[i]);
    return out;
}

Result<GlmDownload, ProductsError> download_recent_glm(const Agent& agent, const StoreSettings& settings,
                                                       std::string_view bucket, const fs::path& cache_root,
                                                       UtcTime reference, std::uint32_t lookback_hours,
                                                       std::uint64_t file_count, bool use_cache) {
    const std::uint32_t hours = std::max<std::uint32_t>(lookback_hours, 1);
    const std::uint64_t n = std::max<std::uint64_t>(file_count, 1);
    const UtcTime cutoff = reference + std::chrono::seconds(300);
    // The map drops repeated keys and sorts the rest. Taking the newest files from its back relies
    // on key order being time order.
    std::map<std::string, S3Object> by_key;
    for (std::uint32_t h = 0; h < hours; ++h) {
        const auto listed = VORLANT_TRY(list_s3_objects(agent, settings, bucket,
                                                        goes_hour_prefix("GLM-L2-LCFA", reference - std::chrono::hours(h))));
        for (const auto& object : listed) {
            if (!object.key.ends_with(".nc")) continue;
            // A start exactly 300 seconds after the reference is still accepted. A name that does
            // not parse has no start to compare and is kept.
            if (auto name = goes::parse_goes_abi_filename(last_part(object.key)); name && name->start > cutoff) continue;
            by_key[object.key] = object;
        }
    }
    std::vector<S3Object> selected;
    for (auto it = by_key.rbegin(); it != by_key.rend() && selected.size() < n; ++it) selected.push_back(it->second);
    std::reverse(selected.begin(), selected.end());
    GlmDownload out;
    // Returning here also skips the pruning, so files of an earlier run stay when nothing is
    // found.
    if (selected.empty()) return out;
    const fs::path directory = cache_root / "satellite" / std::string(bucket) / "GLM-L2-LCFA" / "latest";
    // Every path is checked before anything is created or fetched.
    std::vector<fs::path> paths;
    for (const auto& object : selected) paths.push_back(VORLANT_TRY(glm_cache_path(cache_root, bucket, object.key)));
    VORLANT_TRY(vorlant_base::files::create_directories(directory));
    std::set<std::string> names;
    for (std::size_t i = 0; i < selected.size(); ++i) {
        // A failed download returns before the pruning, so older files go only once the whole new
        // set is in place.
        out.files.push_back(
            VORLANT_TRY(download_object_to_path(agent, settings, bucket, paths[i], selected[i], use_cache)));
        names.insert(paths[i].filename().string());
    }
    using vorlant_base::files::FileError;
    const auto listing_failed = [&](std::error_code ec) {
        return fail(ProductsError(FileError{FileError::Action::Read, directory, ec}));
    };
    std::error_code ec;
    fs::directory_iterator entries(directory, ec);
    if (ec) return listing_failed(ec);
    for (auto end = fs::directory_iterator(); entries != end; entries.increment(ec)) {
        if (ec) return listing_failed(ec);
        const fs::path& p = entries->path();
        if (vorlant_base::ascii_lowercase(p.extension().string()) != ".nc") continue;
        // The comparison is by bare file name, which relies on glm_cache_path placing its files in
        // `directory`.
        if (names.contains(p.filename().string())) continue;
        std::error_code ignored;
        // A file that cannot be removed is left where it is and does not fail the download.
        fs::remove(p, ignored);
        fs::remove(object_digest_path(p), ignored);
    }
    // An iterator whose increment fails becomes the end iterator, so the loop stops without
    // another pass and the error is seen only here.
    if (ec) return listing_failed(ec);
    out.directory = directory;
    return out;
}

// Nothing is returned when enough scans were found. With 12 asked, 9 found and 6 hours the text is
// "3 of 12 frames: 9 complete scans found in the last 6 hours".
std::optional<std::string> sequence_shortfall(std::uint64_t frames_asked, std::size_t scans_found,
                                              std::uint32_t lookback_hours) {
    const std::uint64_t asked = std::max<std::uint64_t>(frames_asked, 1);
    if (scans_found >= asked) return std::nullopt;
    return fmt::format("{} of {} frames: {} complete scans found in the last {} hours", asked - scans_found, asked,
                       scans_found, std::max<std::uint32_t>(lookback_hours, 1));
}

}  // namespace vorlant_products::satellite
