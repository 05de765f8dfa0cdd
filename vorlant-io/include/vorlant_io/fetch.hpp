#pragma once
// One model file as bytes: the candidate URLs of the catalogue are tried
// source after source, best first; the public object stores and ECMWF's
// open-data server deliver only the messages that the request's patterns
// select in the file's inventory (by byte ranges), every other source the
// whole file. Requests for the two local-archive sources go
// to the archive reader instead. Also answers availability questions without
// downloading: which sources have a file, which forecast hours of a run are
// published. Nothing here touches the on-disk cache (see cached_fetch.hpp).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvane_core/download/client.hpp"
#include "vorlant_core/request.hpp"
#include "vorlant_io/earth2_archive/ensemble.hpp"
#include "vorlant_io/error.hpp"
#include "vorlant_io/fetched_bytes.hpp"
#include "vorlant_models/settings.hpp"

namespace vorlant_io {

using kelvane_core::download::client::DownloadClient;
using vorlant_core::ModelId;
using vorlant_core::ModelRunRequest;
using vorlant_core::ResolvedUrl;
using vorlant_core::SourceId;

// One model file to fetch.
struct FetchRequest {
    ModelRunRequest request;
    // .idx search patterns such as "TMP:2 m above ground"; empty: the whole file.
    std::vector<std::string> variable_patterns;
    // Member or statistic of a local archive; only the local archives and the
    // caches look at it.
    std::optional<earth2_archive::Earth2EnsembleSelector> earth2_ensemble;
    // Fetch from this source only; absent: every source of the catalogue entry.
    std::optional<SourceId> source_override;
};

// The messages a fetch by byte ranges took out of a file: the inventory it
// chose them by, and the ranges (inclusive offsets, in file order, each
// with its last byte as delivered) whose bytes follow one another in the
// fetched bytes. The fetch cache keeps them, so that a request for some of
// those messages is served from them without asking the archive again.
struct FetchedRanges {
    std::string inventory;  // the inventory's text
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    // Whether the last range ran to the end of the file.
    bool last_to_end = false;

    friend bool operator==(const FetchedRanges&, const FetchedRanges&) = default;
};

struct FetchResult {
    std::string url;  // the GRIB2 URL that answered; "file://…" for a local archive
    FetchedBytes bytes;  // whole file, or the fetched ranges in file order; empty for local archives
    SourceId source;
    // For bytes fetched by ranges, which; nothing for a whole file.
    std::optional<FetchedRanges> ranges = std::nullopt;
};

struct ProbeResult {
    SourceId source;
    std::string grib_url;
    std::optional<std::string> idx_url;
    bool available = false;
};

// How long the cross-process fetch locks wait and when a lock counts as
// abandoned. The holder of a lock refreshes its time stamp while it works, so
// a live holder's lock never looks abandoned however long its fetch takes.
struct FetchLockTiming {
    std::chrono::milliseconds poll_interval{250};
    std::chrono::milliseconds give_up_after{std::chrono::seconds(2700)};
    std::chrono::milliseconds stale_after{std::chrono::seconds(1800)};
    std::chrono::milliseconds refresh_every{std::chrono::seconds(60)};
};

// What the fetch layer takes from its surroundings; the defaults are the
// process's own (the archive addresses of the environment, the lock timing of
// the shared cache). Tests hand in theirs.
struct FetchContext {
    const vorlant_models::ArchiveSettings* archives = nullptr;  // null: vorlant_models::archive_settings()
    FetchLockTiming locks;

    [[nodiscard]] const vorlant_models::ArchiveSettings& archive_settings() const;
};

// The client of one fetch call: the default configuration (time limit from
// VORLANT_DOWNLOAD_TIMEOUT_SECONDS) without the client's own byte cache,
// which the fetch cache replaces.
[[nodiscard]] DownloadClient make_fetch_client();

// The client of the availability checks (probe_sources,
// available_forecast_hours, and callers of fetch_request_is_available): each
// request within the probe time limit (VORLANT_PROBE_TIMEOUT_SECONDS, as the
// catalogue's latest-run probing), one retry; a host that cannot be resolved
// or refuses connections is not asked again by the same client.
[[nodiscard]] DownloadClient make_probe_client();

// Fetches the file from the first source that delivers it: an answer that
// is not the file (model_file_check.hpp) fails its source with "{url} did
// not answer with the file asked for: {why}". When none delivers, Download
// "all sources failed for {model} f{hour:03}: {source}: {error} | …".
[[nodiscard]] Result<FetchResult, IoError> fetch_bytes(const FetchRequest& request, const FetchContext& context = {});

// The catalogue's candidate URLs in priority order, only the override's when
// there is one (possibly none).
[[nodiscard]] Result<std::vector<ResolvedUrl>, IoError> filtered_urls(const FetchRequest& request,
                                                                      const FetchContext& context = {});

// One attempt at one source; the failure is the download error's text.
[[nodiscard]] Result<std::vector<std::uint8_t>, std::string> try_fetch_one(const DownloadClient& client,
                                                                           const ResolvedUrl& url,
                                                                           const std::vector<std::string>& patterns);

// One answer per candidate URL, in candidate order; a failed probe is
// "not available", never an error.
[[nodiscard]] Result<std::vector<ProbeResult>, IoError> probe_sources(const FetchRequest& request,
                                                                      const FetchContext& context = {});

// Whether at least one candidate source has the file.
[[nodiscard]] Result<bool, IoError> fetch_request_is_available(const DownloadClient& client,
                                                               const FetchRequest& request,
                                                               const FetchContext& context = {});

// The published forecast hours of one run, ascending; hours whose check
// fails are left out, so this never fails (an invalid date gives none).
[[nodiscard]] Result<std::vector<std::uint16_t>, IoError> available_forecast_hours(
    ModelId model, std::string_view date_yyyymmdd, std::uint8_t cycle_hour, std::string_view product,
    std::optional<SourceId> source, const FetchContext& context = {});

// The SREF ensemble-product files (ensprod/pgrb212/…_3hrly, without an
// ensemble selector) hold every forecast hour of their run in one file.
[[nodiscard]] bool file_holds_every_forecast_hour(const FetchRequest& request) noexcept;

// Whether a source's files are fetched by the byte ranges of their
// inventory when a request names patterns: the public object stores (their
// `.idx`) and ECMWF's open-data server (its JSON-lines `.index`); the others
// (NOMADS first) serve whole files.
[[nodiscard]] bool fetched_by_ranges(SourceId source) noexcept;

// The local-archive sources are served by the archive reader, not downloaded.
[[nodiscard]] bool is_local_archive_source(std::optional<SourceId> source) noexcept;

}  // namespace vorlant_io
