#pragma once
// The on-disk fetch cache. Under a cache root each fetch request has its
// artifact directory holding the fetched bytes (fetch.grib2) and a JSON
// document (fetch_meta.json) recording what was asked for, where the bytes
// came from, their length and SHA-256 digest. A second tree, the raw
// whole-file cache, keeps whole model files by source and URL. Entries are
// written atomically, bytes first; a load checks an entry against the
// request and the bytes and moves a damaged or foreign entry aside under a
// ".corrupt-" name, so a load never fails: it hits or misses.
//
// Stores do not lock; the cached fetch (cached_fetch.hpp) stores under the
// entry's lock file. A load that finds an entry damaged sets it aside only
// after taking that lock itself (without waiting): while a store holds it,
// its half-written entry is a miss, never moved aside.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "vorlant_base/files.hpp"
#include "vorlant_base/json.hpp"
#include "vorlant_io/fetch.hpp"

namespace vorlant_io::cache {

namespace fs = std::filesystem;

struct CachedFetchResult {
    FetchResult result;
    fs::path bytes_path;     // the entry's bytes file, or the archive file of a local source
    fs::path metadata_path;  // the entry's metadata file
    bool cache_hit = false;  // true when the bytes came from the cache without a download
};

// The payload of fetch_meta.json as it is written now.
struct CachedFetchMetadata {
    ModelRunRequest request;
    std::optional<SourceId> source_override;
    std::vector<std::string> variable_patterns;
    std::optional<earth2_archive::Earth2EnsembleSelector> earth2_ensemble;
    SourceId resolved_source;
    std::string resolved_url;
    std::string resolved_family;
    std::uint64_t bytes_len = 0;
    std::string bytes_sha256;

    friend bool operator==(const CachedFetchMetadata&, const CachedFetchMetadata&) = default;
};

// The older payload, still read, never written.
struct LegacyCachedFetchMetadata {
    ModelRunRequest request;
    std::optional<SourceId> source_override;
    std::vector<std::string> variable_patterns;
    SourceId resolved_source;
    std::string resolved_url;
    std::uint64_t bytes_len = 0;
};

// {"schema_version": N, "payload": …}; the writer always writes 2.
template <class T>
struct VersionedJsonPayload {
    std::uint32_t schema_version = 2;
    T payload;
};

inline constexpr std::uint32_t kFetchMetadataSchemaVersion = 2;
inline constexpr std::string_view kBytesFileName = "fetch.grib2";
inline constexpr std::string_view kMetadataFileName = "fetch_meta.json";
// Beside the bytes of an entry fetched by byte ranges: the inventory its
// messages were chosen by and their ranges (fetch_ranges_text), so that a
// request for some of those messages is cut from the entry instead of
// fetched again (cached_fetch.hpp).
inline constexpr std::string_view kRangesFileName = "fetch_ranges.json";
inline constexpr std::string_view kRawFetchFamily = "<raw-fetch-cache>";

// --- Paths -------------------------------------------------------------------

// Lower-case ASCII letters and digits kept, every run of other characters one
// "_", no "_" at either end, "default" when nothing is left.
[[nodiscard]] std::string sanitize_component(std::string_view text);

// root/model/date/HHz/<forecast component>/product/source/[ensemble/]variables.
// A run date that is not eight ASCII digits (a request or record built
// without the calendar check) enters the path sanitised, so no request can
// name a directory outside the root.
[[nodiscard]] fs::path artifact_cache_dir_with_forecast_component(const fs::path& cache_root,
                                                                  const FetchRequest& request,
                                                                  std::string_view forecast_component);

// "all_forecast_hours" for the SREF ensemble-product files that hold every
// hour of a run (without an ensemble selector), else "f" and the hour as at
// least three digits.
[[nodiscard]] std::string fetch_forecast_component(const FetchRequest& request);
// "f" and the forecast hour as at least three digits.
[[nodiscard]] std::string forecast_hour_component(std::uint16_t forecast_hour);

// The bytes path and the metadata path of the request's entry.
[[nodiscard]] std::pair<fs::path, fs::path> fetch_cache_paths(const fs::path& cache_root, const FetchRequest& request);
// root/_raw_fetch/<source>/<first 16 hex digits of the URL's SHA-256>.
[[nodiscard]] std::pair<fs::path, fs::path> raw_fetch_cache_paths(const fs::path& cache_root, SourceId source,
                                                                  std::string_view url);

// --- Entries -----------------------------------------------------------------

// A verified hit, or nothing. The error alternative reports only a failure
// that says nothing about the entry (memory running out while it is read).
[[nodiscard]] Result<std::optional<CachedFetchResult>, IoError> load_cached_fetch(const fs::path& cache_root,
                                                                                  const FetchRequest& request);
[[nodiscard]] Result<CachedFetchResult, IoError> store_cached_fetch(const fs::path& cache_root,
                                                                    const FetchRequest& request,
                                                                    const FetchResult& result);
[[nodiscard]] Result<std::optional<CachedFetchResult>, IoError> load_cached_raw_fetch(const fs::path& cache_root,
                                                                                      SourceId source,
                                                                                      std::string_view url);
// Keyed by the result's source and URL; records no patterns.
[[nodiscard]] Result<CachedFetchResult, IoError> store_cached_raw_fetch(const fs::path& cache_root,
                                                                        const FetchRequest& request,
                                                                        const FetchResult& result);

// Reads the metadata in its current form or either older form; an older
// payload is completed with no ensemble selector, `family` as the family and
// the digest of `bytes`. A document that claims the current form (schema
// version 2, or a bytes_sha256 key) but does not read as it is nothing: it
// never falls back to an older form, which would check no digest.
[[nodiscard]] std::optional<CachedFetchMetadata> load_cached_fetch_metadata(std::string_view text,
                                                                           std::span<const std::uint8_t> bytes,
                                                                           std::string_view family);
// The pretty-printed fetch_meta.json of a payload, schema version 2.
[[nodiscard]] std::string fetch_metadata_text(const CachedFetchMetadata& metadata);

// The pretty-printed fetch_ranges.json of an entry whose bytes have the
// SHA-256 `bytes_sha256`: {"bytes_sha256", "inventory" (its text),
// "ranges" ([first, last] offsets, inclusive, in file order, the bytes of
// each following the last's), "last_to_end" (whether the last range ran to
// the end of the file)}.
[[nodiscard]] std::string fetch_ranges_text(const FetchedRanges& ranges, std::string_view bytes_sha256);

// Whether a stored request serves a request (any forecast hour does for the
// files that hold every hour).
[[nodiscard]] bool cached_fetch_request_matches(const ModelRunRequest& stored, const FetchRequest& request);

// --- Shared file routines ----------------------------------------------------

// replace_file_atomically (atomic_file.hpp) with the error as Cache(text),
// the text naming the path.
[[nodiscard]] Result<void, IoError> atomic_write_bytes(const fs::path& target, std::span<const std::uint8_t> bytes);

// Moves each existing path to "{name}.corrupt-{tag}-{pid}-{unix ns}" beside
// it (deletes it when that fails). Never fails.
void quarantine_cache_paths(std::span<const fs::path> paths, std::string_view reason_tag);

// Cache(the file error's text, which names the path).
[[nodiscard]] IoError cache_error(const vorlant_base::files::FileError& error);

// SHA-256 as 64 lower-case hexadecimal digits.
[[nodiscard]] std::string sha256_hex(std::span<const std::uint8_t> bytes);

// The whole content of a regular file (never through a symlink; a FIFO or
// device is refused without blocking), or the error of reading it.
[[nodiscard]] Result<std::vector<std::uint8_t>, std::error_code> read_whole_file(const fs::path& path);
// The size and SHA-256 of the bytes a regular file holds, read through a
// small buffer (the same refusals): a written image checked without a copy
// of it in memory.
struct FileDigest {
    std::uint64_t bytes_len = 0;
    std::string sha256;  // 64 lower-case hexadecimal digits
};
[[nodiscard]] Result<FileDigest, std::error_code> sha256_of_file(const fs::path& path);

}  // namespace vorlant_io::cache

namespace vorlant_base::json {

template <>
struct Codec<vorlant_io::cache::CachedFetchMetadata> {
    static Result<vorlant_io::cache::CachedFetchMetadata, Error> decode(const Value& v);
    static void encode(Writer& w, const vorlant_io::cache::CachedFetchMetadata& m);
};

template <>
struct Codec<vorlant_io::cache::LegacyCachedFetchMetadata> {
    static Result<vorlant_io::cache::LegacyCachedFetchMetadata, Error> decode(const Value& v);
};

template <class T>
struct Codec<vorlant_io::cache::VersionedJsonPayload<T>> {
    static Result<vorlant_io::cache::VersionedJsonPayload<T>, Error> decode(const Value& v) {
        static constexpr FieldSpec kFields[] = {{"schema_version"}, {"payload"}};
        vorlant_io::cache::VersionedJsonPayload<T> out;
        VORLANT_TRY(read_record(v, "VersionedJsonPayload", kFields,
                                [&](std::size_t i, const Value& f) -> Result<void, Error> {
                                    if (i == 0) out.schema_version = VORLANT_TRY(read<std::uint32_t>(f));
                                    else out.payload = VORLANT_TRY(read<T>(f));
                                    return {};
                                }));
        return out;
    }
    static void encode(Writer& w, const vorlant_io::cache::VersionedJsonPayload<T>& p) {
        w.begin_object();
        w.key("schema_version").u64(p.schema_version);
        w.key("payload").write(p.payload);
        w.end_object();
    }
};

}  // namespace vorlant_base::json
