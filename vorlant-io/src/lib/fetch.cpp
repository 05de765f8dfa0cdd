#include "vorlant_io/fetch.hpp"

#include <algorithm>
#include <set>


#include "fetch_internal.hpp"
#include "kelvane_core/download/idx.hpp"
#include "kelvane_core/parallel.hpp"
#include "vorlant_io/earth2_archive/archive.hpp"
#include "vorlant_io/model_file_check.hpp"
#include "vorlant_models/catalog.hpp"
#include "vorlant_models/latest_run.hpp"
#include "vorlant_models/urls.hpp"

namespace vorlant_io {

namespace {

using kelvane_core::download::idx::ByteRange;
using kelvane_core::download::idx::kOpenEnd;
using vorlant_base::fail;
using Bytes = std::vector<std::uint8_t>;

// An availability check is cheap or it is nothing: one more try after a
// failure, each within the probe time limit.
constexpr std::uint32_t kProbeRetries = 1;

// Sorted by start; a range that starts at most one byte after the previous
// one's end joins it, unless the previous one already runs to the end.
std::vector<ByteRange> merge_ranges(std::vector<ByteRange> ranges) {
    if (ranges.size() < 2) return ranges;
    std::sort(ranges.begin(), ranges.end(), [](const ByteRange& a, const ByteRange& b) { return a.first < b.first; });
    std::vector<ByteRange> merged{ranges.front()};
    for (std::size_t i = 1; i < ranges.size(); ++i) {
        ByteRange& last = merged.back();
        if (last.second != kOpenEnd && ranges[i].first <= last.second + 1) {
            last.second = std::max(last.second, ranges[i].second);
        } else {
            merged.push_back(ranges[i]);
        }
    }
    return merged;
}

// The byte ranges of the messages the patterns select, with the version of
// the inventory they were cut from; nothing when the inventory cannot be had
// or lists no message (the caller then takes the whole file), an error when
// it lists messages but none the patterns select: the file holds none of the
// fields asked for, and a field that is not in the inventory is not drawn
// from it.
struct Subset {
    std::vector<ByteRange> ranges;
    kelvane_core::download::client::FileVersion inventory_version;
    std::string inventory;
};

std::optional<Result<Subset, std::string>> subset_ranges(const DownloadClient& client, const std::string& idx_url,
                                                         const std::vector<std::string>& patterns) {
    namespace idx = kelvane_core::download::idx;
    auto text = client.get_text_with_version(idx_url);
    if (!text) return std::nullopt;
    const std::vector<idx::IdxEntry> entries = idx::parse_inventory(text->first);
    if (entries.empty()) return std::nullopt;
    std::vector<ByteRange> ranges = detail::chosen_ranges(entries, patterns);
    if (ranges.empty()) {
        std::string asked;
        for (const std::string& p : patterns) asked += (asked.empty() ? "" : ", ") + p;
        return Result<Subset, std::string>(
            fail(fmt::format("the inventory {} lists no message the request asks for ({})", idx_url, asked)));
    }
    return Result<Subset, std::string>(Subset{std::move(ranges), std::move(text->second), std::move(text->first)});
}

// The ranges as delivered: a range to the end of the file ends where the
// bytes do.
std::optional<FetchedRanges> delivered_ranges(const Subset& subset, std::size_t delivered) {
    FetchedRanges out;
    out.inventory = subset.inventory;
    std::uint64_t closed = 0;
    for (const ByteRange& r : subset.ranges) {
        if (r.second != kOpenEnd) closed += r.second - r.first + 1;
    }
    for (const ByteRange& r : subset.ranges) {
        if (r.second != kOpenEnd) {
            out.ranges.push_back(r);
            continue;
        }
        // Only the last range runs to the end; nothing of it arrived: no
        // ranges to keep.
        if (delivered <= closed || &r != &subset.ranges.back()) return std::nullopt;
        out.ranges.emplace_back(r.first, r.first + (delivered - closed) - 1);
        out.last_to_end = true;
    }
    if (!out.last_to_end && closed != delivered) return std::nullopt;
    return out;
}

std::string download_error_text(std::string text) {
    return kelvane_core::error::CorvaneError(kelvane_core::error::CorvaneError::Http{std::move(text)}).message();
}

// The messages the patterns select, cut from one version of the file: the
// ranges must agree on the file's version, and the inventory must still be
// the one they were cut from once they have arrived (a file republished
// meanwhile has its messages elsewhere). A change is fetched once more from
// the inventory on; nothing when there is no usable inventory.
std::optional<Result<detail::Delivered, std::string>> fetch_subset(const DownloadClient& client,
                                                                   const ResolvedUrl& url,
                                                                   const std::vector<std::string>& patterns) {
    namespace dl = kelvane_core::download::client;
    for (int attempt = 0; attempt < 2; ++attempt) {
        const bool last = attempt == 1;
        auto listed = subset_ranges(client, *url.idx_url, patterns);
        if (!listed) return std::nullopt;
        if (!*listed) return fail(download_error_text(std::move(*listed).error()));
        Subset* subset = &**listed;
        auto bytes = client.get_ranges(url.grib_url, subset->ranges);
        if (!bytes) {
            if (!last && dl::reports_changed_file(bytes.error())) continue;
            return fail(bytes.error().message());
        }
        if (subset->inventory_version.known()) {
            const auto again = client.get_text_with_version(*url.idx_url);
            std::optional<std::string> change;
            if (!again) change = fmt::format("its inventory could not be read again: {}", again.error().message());
            else if (auto why = dl::version_change(subset->inventory_version, again->second))
                change = dl::changed_file_text(*url.idx_url, *why);
            if (change) {
                if (!last) continue;
                return fail(download_error_text(*std::move(change)));
            }
        }
        std::optional<FetchedRanges> ranges = delivered_ranges(*subset, bytes->size());
        return detail::Delivered{std::move(*bytes), std::move(ranges)};
    }
    return std::nullopt;
}

// A HEAD of the inventory (or of the file when there is none); NOMADS files
// are asked for their first byte instead, which that server answers reliably.
bool candidate_available(const DownloadClient& client, const ResolvedUrl& url) {
    if (url.source == SourceId::Nomads) return client.get_range(url.grib_url, 0, 0).has_value();
    return client.head_ok(url.idx_url ? *url.idx_url : url.grib_url);
}

bool checks_go_one_by_one(ModelId model, std::optional<SourceId> source) {
    if (source) return *source == SourceId::Nomads;
    const auto& sources = vorlant_models::catalog_entry(model).sources;
    return std::any_of(sources.begin(), sources.end(),
                       [](const vorlant_models::ModelSourceEntry& s) { return s.source == SourceId::Nomads; });
}

}  // namespace

std::string detail::all_sources_failed(const FetchRequest& request, const std::vector<std::string>& failures,
                                       std::span<const ResolvedUrl> urls) {
    std::string joined;
    for (std::size_t i = 0; i < failures.size(); ++i) {
        if (i) joined += " | ";
        joined += failures[i];
    }
    // No candidate was tried (a source the model's row does not list): the
    // text says so instead of ending on an empty list of reasons.
    if (failures.empty()) {
        const ModelId model = request.request.model;
        joined = request.source_override
                     ? fmt::format("{0}: model {1} has no {0} source", *request.source_override, model)
                     : fmt::format("model {} has no source for this file", model);
    }
    std::vector<SourceId> sources;
    for (const ResolvedUrl& url : urls) sources.push_back(url.source);
    for (const std::string& note : vorlant_models::unused_archive_settings(request.request, sources)) {
        joined += "; " + note;
    }
    return fmt::format("all sources failed for {} f{:03}: {}", request.request.model, request.request.forecast_hour,
                       joined);
}

std::vector<ByteRange> detail::chosen_ranges(const std::vector<kelvane_core::download::idx::IdxEntry>& entries,
                                             const std::vector<std::string>& patterns) {
    namespace idx = kelvane_core::download::idx;
    std::vector<const idx::IdxEntry*> chosen;
    std::set<std::uint64_t> offsets;
    for (const std::string& pattern : patterns) {
        for (const idx::IdxEntry* entry : idx::find_entries(entries, pattern)) {
            // Sub-messages share an offset and therefore one message's bytes.
            if (offsets.insert(entry->byte_offset).second) chosen.push_back(entry);
        }
    }
    if (chosen.empty()) return {};
    return merge_ranges(idx::byte_ranges(entries, chosen));
}

Result<detail::Delivered, std::string> detail::fetch_model_file(const DownloadClient& client, const ResolvedUrl& url,
                                                               const FetchRequest& request) {
    auto delivered = fetch_one(client, url, request.variable_patterns);
    if (!delivered) return delivered;
    if (auto why = model_file_mismatch(request, delivered->bytes)) {
        return fail(fmt::format("{} did not answer with the file asked for: {}", url.grib_url, *why));
    }
    return delivered;
}

const vorlant_models::ArchiveSettings& FetchContext::archive_settings() const {
    return archives ? *archives : vorlant_models::archive_settings();
}

DownloadClient make_fetch_client() {
    const auto config = kelvane_core::download::client::DownloadConfig::make();
    return DownloadClient(kelvane_core::download::client::build_agent(config.timeout, config.stall), config);
}

DownloadClient make_probe_client() {
    auto config = kelvane_core::download::client::DownloadConfig::make();
    const auto limit = vorlant_models::probe_timeout_setting();
    config.timeout = kelvane_core::download::client::Duration{
        static_cast<std::uint64_t>(limit.count() / 1000), static_cast<std::uint32_t>(limit.count() % 1000) * 1'000'000};
    config.max_retries = kProbeRetries;
    return DownloadClient(kelvane_core::download::client::build_agent(
                              config.timeout, config.stall, kelvane_core::download::client::UnreachableHostRule::GiveUp),
                          config);
}

bool file_holds_every_forecast_hour(const FetchRequest& request) noexcept {
    const std::string& product = request.request.product;
    return request.request.model == ModelId::Sref && !request.earth2_ensemble &&
           product.starts_with("ensprod/pgrb212/") && product.ends_with("_3hrly");
}

bool fetched_by_ranges(SourceId source) noexcept {
    return source == SourceId::Aws || source == SourceId::Google || source == SourceId::Ecmwf;
}

bool is_local_archive_source(std::optional<SourceId> source) noexcept {
    return source && (*source == SourceId::AifsInference || *source == SourceId::Earth2Archive);
}

Result<std::vector<ResolvedUrl>, IoError> filtered_urls(const FetchRequest& request, const FetchContext& context) {
    std::vector<ResolvedUrl> urls = VORLANT_TRY(vorlant_models::resolve_urls(request.request, context.archive_settings()));
    // A run the catalogue says cannot be had (an hour that does not exist, a
    // run still to start) is not asked of any archive: its refusal says why.
    const ModelRunRequest& run = request.request;
    if (auto refusal = vorlant_models::run_refusal(run.model, run.cycle, run.forecast_hour))
        return fail(IoError(*std::move(refusal)));
    if (request.source_override) {
        std::erase_if(urls, [&](const ResolvedUrl& u) { return u.source != *request.source_override; });
    }
    return urls;
}

Result<detail::Delivered, std::string> detail::fetch_one(const DownloadClient& client, const ResolvedUrl& url,
                                                        const std::vector<std::string>& patterns) {
    const auto whole = [](auto&& result) -> Result<Delivered, std::string> {
        if (!result) return fail(result.error().message());
        return Delivered{std::move(*result), std::nullopt};
    };
    try {
        if (!fetched_by_ranges(url.source)) return whole(client.get_bytes(url.grib_url));
        if (!patterns.empty() && url.idx_url) {
            if (auto subset = fetch_subset(client, url, patterns)) return *std::move(subset);
        }
        return whole(client.get_bytes_parallel_whole(url.grib_url));
    } catch (const std::exception& e) {
        return fail(download_error_text(fmt::format("failed to read {}: {}", url.grib_url, e.what())));
    }
}

Result<Bytes, std::string> try_fetch_one(const DownloadClient& client, const ResolvedUrl& url,
                                         const std::vector<std::string>& patterns) {
    auto delivered = detail::fetch_one(client, url, patterns);
    if (!delivered) return fail(std::move(delivered).error());
    return std::move(delivered->bytes);
}

Result<FetchResult, IoError> fetch_bytes(const FetchRequest& request, const FetchContext& context) try {
    if (is_local_archive_source(request.source_override)) return earth2_archive::fetch_archive_bytes(request);
    const DownloadClient client = make_fetch_client();
    const std::vector<ResolvedUrl> urls = VORLANT_TRY(filtered_urls(request, context));
    std::vector<std::string> failures;
    for (const ResolvedUrl& url : urls) {
        auto delivered = detail::fetch_model_file(client, url, request);
        if (delivered) return FetchResult{url.grib_url, std::move(delivered->bytes), url.source, std::move(delivered->ranges)};
        failures.push_back(fmt::format("{}: {}", url.source, delivered.error()));
    }
    return fail(IoError::Download{detail::all_sources_failed(request, failures, urls)});
} catch (const std::exception& e) {
    return fail(IoError::Download{e.what()});
}

Result<std::vector<ProbeResult>, IoError> probe_sources(const FetchRequest& request, const FetchContext& context) try {
    if (is_local_archive_source(request.source_override)) {
        return std::vector<ProbeResult>{VORLANT_TRY(earth2_archive::probe_archive(request))};
    }
    const DownloadClient client = make_probe_client();
    std::vector<ResolvedUrl> urls = VORLANT_TRY(filtered_urls(request, context));
    std::vector<ProbeResult> out;
    out.reserve(urls.size());
    for (ResolvedUrl& url : urls) {
        const bool available = candidate_available(client, url);
        out.push_back(ProbeResult{url.source, std::move(url.grib_url), std::move(url.idx_url), available});
    }
    return out;
} catch (const std::exception& e) {
    return fail(IoError::Download{e.what()});
}

Result<bool, IoError> fetch_request_is_available(const DownloadClient& client, const FetchRequest& request,
                                                 const FetchContext& context) try {
    if (is_local_archive_source(request.source_override)) {
        auto path = earth2_archive::archive_path_for_fetch(request);
        std::error_code ec;
        return path && std::filesystem::is_regular_file(*path, ec);
    }
    const std::vector<ResolvedUrl> urls = VORLANT_TRY(filtered_urls(request, context));
    return std::any_of(urls.begin(), urls.end(),
                       [&](const ResolvedUrl& url) { return candidate_available(client, url); });
} catch (const std::exception& e) {
    return fail(IoError::Download{e.what()});
}

Result<std::vector<std::uint16_t>, IoError> available_forecast_hours(ModelId model, std::string_view date_yyyymmdd,
                                                                     std::uint8_t cycle_hour, std::string_view product,
                                                                     std::optional<SourceId> source,
                                                                     const FetchContext& context) try {
    const std::vector<std::uint16_t> hours = vorlant_models::supported_forecast_hours(model, cycle_hour);
    const DownloadClient client = make_probe_client();
    std::vector<char> keep(hours.size(), 0);
    const auto check = [&](std::size_t i) {
        // An hour whose check fails (in any way) is not published; nothing
        // leaves a worker of the pool.
        try {
            auto cycle = vorlant_core::CycleSpec::make(std::string(date_yyyymmdd), cycle_hour);
            if (!cycle) return;
            const std::uint16_t hour = hours[i];
            if (!vorlant_models::forecast_hour_in_bounds(model, hour)) return;
            const FetchRequest request{ModelRunRequest{model, *std::move(cycle), hour, std::string(product)}, {},
                                       std::nullopt, source};
            const auto available = fetch_request_is_available(client, request, context);
            keep[i] = available && *available;
        } catch (const std::exception&) {
            keep[i] = 0;
        }
    };
    if (checks_go_one_by_one(model, source)) {
        // NOMADS is paced one request at a time anyway.
        for (std::size_t i = 0; i < hours.size(); ++i) check(i);
    } else {
        kelvane_core::for_each_request(hours.size(), check);
    }
    std::vector<std::uint16_t> out;
    for (std::size_t i = 0; i < hours.size(); ++i) {
        if (keep[i]) out.push_back(hours[i]);
    }
    std::sort(out.begin(), out.end());
    return out;
} catch (const std::exception& e) {
    return fail(IoError::Download{e.what()});
}

}  // namespace vorlant_io
