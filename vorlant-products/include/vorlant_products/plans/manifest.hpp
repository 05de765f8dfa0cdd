#pragma once
// Run manifests: the JSON record a map run leaves beside its images — what
// was planned, what each output became, which model files went in (with
// their digests), when the attempt started and finished, and how the
// software was built. A manifest is published under a stable name
// "{label}_run_manifest.json", which always shows the latest attempt, and
// under "{label}_run_manifest.{attempt id}.json", one per attempt.
//
// Times are whole milliseconds since the Unix epoch.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorlant_core/request.hpp"
#include "vorlant_products/plans/atomic_output.hpp"
#include "vorlant_products/plans/provenance.hpp"

namespace vorlant_io {
struct FetchRequest;
}
namespace vorlant_io::cache {
struct CachedFetchResult;
}

namespace vorlant_products::publication {

// Written as "planned", "running", "complete", "partial", "failed".
enum class RunPublicationState : std::uint8_t { Planned, Running, Complete, Partial, Failed };
// Written as "planned", "running", "complete", "failed", "blocked", "cache_hit".
enum class PublishedArtifactState : std::uint8_t { Planned, Running, Complete, Failed, Blocked, CacheHit };

// The identity of a written file.
struct ContentIdentity {
    std::uint64_t bytes_len = 0;
    std::string sha256;
    friend bool operator==(const ContentIdentity&, const ContentIdentity&) = default;
};

// One planned output of a run.
struct PublishedArtifactRecord {
    std::string artifact_key;  // unique within the manifest
    std::filesystem::path relative_path;  // relative to the manifest's output root
    PublishedArtifactState state = PublishedArtifactState::Planned;
    std::optional<std::string> detail;                 // null when absent
    std::optional<ContentIdentity> content_identity;   // left out when absent
    std::vector<std::string> input_fetch_keys;         // left out when empty
    friend bool operator==(const PublishedArtifactRecord&, const PublishedArtifactRecord&) = default;
};

// The provenance of one fetched model file.
struct PublishedFetchIdentity {
    std::string fetch_key;  // "{model}:{date}:{hour:02}z:f{forecast hour:03}:{planned family}->{product}"
    std::string planned_family;
    std::vector<std::string> planned_family_aliases;  // left out when empty
    vorlant_core::ModelRunRequest request;
    std::optional<vorlant_core::SourceId> source_override;  // null when none
    vorlant_core::SourceId resolved_source;
    std::string resolved_url;
    std::string resolved_family;
    std::uint64_t bytes_len = 0;
    // SHA-256 of the fetched bytes; null when they were not hashed (a result
    // held only as a file path, or no bytes at all).
    std::optional<std::string> bytes_sha256;
    friend bool operator==(const PublishedFetchIdentity&, const PublishedFetchIdentity&) = default;
};

struct RunPublicationManifest {
    std::uint32_t schema_version = 4;
    std::string run_kind;
    std::string run_label;
    std::filesystem::path output_root;
    std::string attempt_id;
    std::uint64_t attempt_started_unix_ms = 0;
    std::optional<publication_provenance::BuildProvenance> build_provenance;  // left out when absent
    std::optional<std::string> model;          // model slug; left out when absent
    std::optional<std::string> date_yyyymmdd;  // left out when absent
    std::optional<std::uint8_t> cycle_utc;     // left out when absent
    std::optional<std::uint16_t> forecast_hour;  // left out when absent
    std::optional<std::string> source;         // source slug; left out when absent
    std::optional<std::string> domain_slug;    // left out when absent
    RunPublicationState state = RunPublicationState::Planned;
    std::uint64_t started_unix_ms = 0;
    std::optional<std::uint64_t> finished_unix_ms;  // null when absent
    std::optional<std::string> detail;              // null when absent
    std::vector<PublishedFetchIdentity> input_fetches;  // left out when empty
    std::vector<PublishedArtifactRecord> artifacts;     // always written

    // Replaces the fetch keys of the artifact with this key; false (and
    // nothing changes) when there is none.
    bool update_artifact_input_fetch_keys(std::string_view artifact_key, std::vector<std::string> fetch_keys);

    // State, finish time and detail from the artifacts: none, or all complete
    // or cache hits: complete; any failed: failed, "failed artifact(s): {keys}";
    // else any blocked: partial, "{n} artifact(s) blocked"; else any planned
    // or running: unchanged.
    void finalize_from_artifact_states();

    friend bool operator==(const RunPublicationManifest&, const RunPublicationManifest&) = default;
};

// The milliseconds since the Unix epoch now (0 before it).
[[nodiscard]] std::uint64_t unix_time_ms() noexcept;

// The identity of a fetched file. The aliases lose the planned family itself,
// are sorted and lose repeats. Bytes held in memory are hashed; a result held
// as a path to a regular file records the file's size and no digest; with
// neither, the length is 0 and there is no digest. Never fails.
[[nodiscard]] PublishedFetchIdentity fetch_identity_from_cached_result_with_aliases(
    std::string planned_family, std::vector<std::string> planned_aliases, const vorlant_io::FetchRequest& request,
    const vorlant_io::cache::CachedFetchResult& result);

// Length and SHA-256 of a whole file, or the error of reading it.
[[nodiscard]] Result<ContentIdentity, ProductsError> artifact_identity_from_path(const std::filesystem::path& path);

// Writes the manifest to the stable path, then to
// "{output_dir}/{label}_run_manifest.{attempt id}.json"; returns both paths
// or the first error. A label that is not one plain file-name component, and
// a path that is not valid UTF-8, are refused before anything is written.
[[nodiscard]] Result<std::pair<std::filesystem::path, std::filesystem::path>, ProductsError>
publish_run_manifest_with_attempt(const std::filesystem::path& stable_path, const std::filesystem::path& output_dir,
                                  std::string_view label, const RunPublicationManifest& manifest);

// Captures the build provenance when the manifest has none, finalises the
// state and publishes under "{output_dir}/{label}_run_manifest.json".
[[nodiscard]] Result<std::pair<std::filesystem::path, std::filesystem::path>, ProductsError>
finalize_and_publish_run_manifest(RunPublicationManifest& manifest, const std::filesystem::path& output_dir,
                                  std::string_view label);

// "invalid run manifest label {}: expected one plain file name" unless the
// label is a non-empty UTF-8 file name without "/" or NUL, other than "." and
// "..".
[[nodiscard]] Result<void, ProductsError> check_manifest_label(std::string_view label);

// Refuses a manifest whose paths JSON cannot carry (see atomic_write_json).
[[nodiscard]] Result<void, ProductsError> json_serialisable(const RunPublicationManifest& manifest);

}  // namespace vorlant_products::publication

namespace vorlant_base::json {

template <>
struct Codec<vorlant_products::publication::ContentIdentity> {
    static void encode(Writer& w, const vorlant_products::publication::ContentIdentity& c);
};
template <>
struct Codec<vorlant_products::publication::PublishedArtifactRecord> {
    static void encode(Writer& w, const vorlant_products::publication::PublishedArtifactRecord& a);
};
template <>
struct Codec<vorlant_products::publication::PublishedFetchIdentity> {
    static void encode(Writer& w, const vorlant_products::publication::PublishedFetchIdentity& f);
};
template <>
struct Codec<vorlant_products::publication::RunPublicationManifest> {
    static void encode(Writer& w, const vorlant_products::publication::RunPublicationManifest& m);
};

}  // namespace vorlant_base::json
