/*
 * Finds the scans a native sequence will render. One attempt settles the time window, lists each
 * hour it touches, keeps the scans that have every required channel, thins them by minimum step
 * and, without an explicit window, cuts them to the newest few. discover_scans repeats such
 * attempts while the failure is marked as worth retrying, then wraps the last message in one
 * error. Time and waiting go through the DiscoveryClock passed in, so callers control both.
 */
#include "vorlant_products/satellite/native_sequence.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>

namespace vorlant_products::satellite::native_sequence {

using vorlant_base::fail;

UtcTime floor_to_hour(UtcTime t) { return std::chrono::floor<std::chrono::hours>(t); }

Result<std::vector<AbiScan>, StoreFailure> try_discover_scans(const Agent& agent, const StoreSettings& settings,
                                                               std::string_view bucket, std::string_view product_prefix,
                                                               std::span<const std::uint8_t> channels,
                                                               const GoesNativeSequenceRequest& request,
                                                               const DiscoveryClock& clock) {
    // What asking again would answer the same way.
    const auto refuse = [](std::string text) { return fail(StoreFailure{boxed_error(std::move(text)), false}); };
    // A single end of the window is ambiguous, so it is refused rather than completed.
    if (request.start_time_utc.has_value() != request.end_time_utc.has_value())
        return refuse("provide both start_time_utc and end_time_utc, or neither");
    const bool explicit_window = request.start_time_utc.has_value();
    UtcTime start, end;
    if (explicit_window) {
        start = *request.start_time_utc;
        end = *request.end_time_utc;
        if (end < start) return refuse("--end must be after --start");
    } else {
        end = clock.now();
        // A look-back of 0 counts as one hour.
        const std::uint64_t hours = std::max<std::uint32_t>(request.scan_lookback_hours, 1);
        // Nanosecond instants reach back to 1677: a longer look-back has no
        // start to list from.
        const std::uint64_t reach = static_cast<std::uint64_t>(end.time_since_epoch().count()) -
                                    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::min());
        // reach is an unsigned nanosecond distance, which may exceed the signed range. Dividing it
        // by the nanoseconds in an hour avoids the overflow that multiplying hours could cause.
        if (hours > reach / 3'600'000'000'000ull)
            return refuse(fmt::format("scan_lookback_hours {} reaches before the earliest representable time",
                                      request.scan_lookback_hours));
        start = end - std::chrono::hours(hours);
    }

    ScanGroups groups;
    // Both end hours are listed: a window from 10:40 to 12:05 covers hours 10, 11 and 12. The
    // exact window is passed along with each hour.
    for (UtcTime hour = floor_to_hour(start); hour <= floor_to_hour(end); hour += std::chrono::hours(1)) {
        VORLANT_TRY(add_listed_hour_to_scan_groups(groups, agent, settings, bucket, product_prefix, channels, hour,
                                                   std::pair{start, end}));
    }
    std::vector<AbiScan> scans;
    // Thinning and trimming below both need the scans oldest first, so the order in which groups
    // are visited matters.
    for (const auto& [scan_start, group] : groups) {
        if (auto scan = complete_scan(product_prefix, scan_start, group, channels)) scans.push_back(std::move(*scan));
    }
    // Thinning is anchored at the oldest scan of the window, before the
    // newest are picked.
    if (request.min_step_minutes && *request.min_step_minutes != 0) {
        const auto step = std::chrono::minutes(*request.min_step_minutes);
        std::vector<AbiScan> kept;
        for (auto& scan : scans) {
            // The gap is measured from the last scan kept, not the last one seen: with a step of
            // 10, scans at minutes 0, 5, 10 and 15 leave 0 and 10.
            if (kept.empty() || scan.start - kept.back().start >= step) kept.push_back(std::move(scan));
        }
        scans = std::move(kept);
    }
    if (!explicit_window) {
        // Counts scans after thinning, and a latest_count of 0 still keeps one.
        const std::uint64_t keep = std::max<std::uint64_t>(request.latest_count, 1);
        if (scans.size() > keep) scans.erase(scans.begin(), scans.end() - static_cast<std::ptrdiff_t>(keep));
    }
    if (scans.empty()) return refuse("listed ABI hours but found no complete scan/channel groups");
    return scans;
}

Result<std::vector<AbiScan>, ProductsError> discover_scans(const Agent& agent, const StoreSettings& settings,
                                                           std::string_view bucket, std::string_view product_prefix,
                                                           std::span<const std::uint8_t> channels,
                                                           const GoesNativeSequenceRequest& request,
                                                           const DiscoveryClock& clock) {
    std::string last_error;
    // Retries come on top of the first attempt, so a value of 2 allows three attempts.
    for (std::uint64_t attempt = 0; attempt <= request.discovery_retries; ++attempt) {
        // Waits only between attempts, never before the first or after the last.
        if (attempt > 0 && request.retry_sleep_ms != 0) clock.pause(std::chrono::milliseconds(request.retry_sleep_ms));
        auto scans = try_discover_scans(agent, settings, bucket, product_prefix, channels, request, clock);
        if (scans) return scans;
        last_error = scans.error().message();
        if (!scans.error().worth_retrying) break;
    }
    return fail(boxed_error(fmt::format("no complete GOES ABI scans found in {} for {} channels {}: {}", bucket,
                                        product_prefix, channel_list_text(channels), last_error)));
}

}  // namespace vorlant_products::satellite::native_sequence
