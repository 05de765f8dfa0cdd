/*
 * Turns the state of a publication run into a JSON manifest on disk. Callers fill artifact and
 * fetch records, then finalize_and_publish_run_manifest checks the label, adds build provenance
 * where it is absent, derives the run state from the artifact states and passes the manifest on to
 * be written under a stable name and an attempt name. The state must be settled before the write,
 * because the writing step takes the manifest as const. The Codec encoders at the end fix the JSON
 * layout, including which absent values become null and which keys are left out.
 */
#include "vorlant_products/plans/manifest.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "vorlant_base/text.hpp"
#include "vorlant_io/cache/fetch_cache.hpp"

namespace vorlant_products::publication {

namespace fs = std::filesystem;
using vorlant_base::fail;

namespace {

// Both tables are indexed by the enumerator's numeric value in the encoders below, so their order
// must follow the enum declarations. A new enumerator needs its name at the same position, or the
// lookup reads the wrong entry or past the end.
constexpr std::string_view kRunStateNames[] = {"planned", "running", "complete", "partial", "failed"};
constexpr std::string_view kArtifactStateNames[] = {"planned", "running", "complete", "failed", "blocked", "cache_hit"};

// Steps through the text by the length of each decoded character; a length of 0 marks a bad
// sequence and also would stall the loop, hence the return. Empty text counts as valid, so
// check_manifest_label tests for emptiness itself.
bool valid_utf8(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t c = 0;
        const std::size_t n = vorlant_base::decode_utf8(text, pos, c);
        if (n == 0) return false;
        pos += n;
    }
    return true;
}

}  // namespace

std::uint64_t unix_time_ms() noexcept {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a
    // huge time; it becomes 0 instead.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Replaces the whole key list of the first artifact with this key; a later duplicate keeps its
// own. With no match the manifest is unchanged and the result is false.
bool RunPublicationManifest::update_artifact_input_fetch_keys(std::string_view artifact_key,
                                                              std::vector<std::string> fetch_keys) {
    for (PublishedArtifactRecord& a : artifacts) {
        if (a.artifact_key == artifact_key) {
            a.input_fetch_keys = std::move(fetch_keys);
            return true;
        }
    }
    return false;
}

// The worst artifact decides: failed beats blocked, blocked beats unfinished, and the rest
// (complete or cache hit) makes the run complete. One failed and two blocked artifacts give
// Failed, with a detail that names just the failed key. One blocked and one still running give
// Partial.
void RunPublicationManifest::finalize_from_artifact_states() {
    // State, finish time and detail change together, so a nullopt text also clears a detail left
    // by an earlier call.
    const auto finish = [&](RunPublicationState s, std::optional<std::string> text) {
        state = s;
        finished_unix_ms = unix_time_ms();
        detail = std::move(text);
    };
    if (artifacts.empty()) return finish(RunPublicationState::Complete, std::nullopt);
    // These views point into the artifacts' own keys, so the artifact list must not change before
    // the message is formatted.
    std::vector<std::string_view> failed;
    std::size_t blocked = 0;
    bool unfinished = false;
    for (const PublishedArtifactRecord& a : artifacts) {
        if (a.state == PublishedArtifactState::Failed) failed.push_back(a.artifact_key);
        blocked += a.state == PublishedArtifactState::Blocked;
        unfinished |= a.state == PublishedArtifactState::Planned || a.state == PublishedArtifactState::Running;
    }
    if (!failed.empty()) {
        return finish(RunPublicationState::Failed, fmt::format("failed artifact(s): {}", fmt::join(failed, ", ")));
    }
    if (blocked > 0) return finish(RunPublicationState::Partial, fmt::format("{} artifact(s) blocked", blocked));
    // Leaves state, finish time and detail as they were, so a run with work outstanding is not
    // stamped as finished.
    if (unfinished) return;
    finish(RunPublicationState::Complete, std::nullopt);
}

PublishedFetchIdentity fetch_identity_from_cached_result_with_aliases(std::string planned_family,
                                                                      std::vector<std::string> aliases,
                                                                      const vorlant_io::FetchRequest& request,
                                                                      const vorlant_io::cache::CachedFetchResult& result) {
    // The planned family is not its own alias. Sorting must come before unique, which drops only
    // neighbouring repeats: aliases b, a, b, p with planned family p end as a, b.
    std::erase(aliases, planned_family);
    std::sort(aliases.begin(), aliases.end());
    aliases.erase(std::unique(aliases.begin(), aliases.end()), aliases.end());

    PublishedFetchIdentity out;
    const vorlant_core::ModelRunRequest& run = request.request;
    // Hour and forecast hour are zero-padded to a minimum width: cycle hour 6 and forecast hour 3
    // give "06z:f003". The key has to be built before planned_family is moved away below.
    out.fetch_key = fmt::format("{}:{}:{:02}z:f{:03}:{}->{}", run.model.slug(), run.cycle.date_yyyymmdd,
                                run.cycle.hour_utc, run.forecast_hour, planned_family, run.product);
    out.planned_family = std::move(planned_family);
    out.planned_family_aliases = std::move(aliases);
    out.request = run;
    out.source_override = request.source_override;
    out.resolved_source = result.result.source;
    out.resolved_url = result.result.url;
    out.resolved_family = run.product;
    if (!result.result.bytes.empty()) {
        out.bytes_len = result.result.bytes.size();
        // A cache hit has checked the digest as it loaded the file.
        const std::string& known = result.result.bytes.known_sha256();
        // Hashes the buffer only when no digest came with it, so bytes held in memory get a digest
        // either way.
        out.bytes_sha256 = known.empty() ? sha256_hex(result.result.bytes) : known;
    } else {
        // Bytes that stay on disk are not read here: their size is recorded,
        // and no digest is claimed for them.
        std::error_code ec;
        // The error_code overloads keep a missing or unreadable file from throwing. On error
        // file_size returns the largest value, so ec is checked and 0 recorded instead.
        if (!result.bytes_path.empty() && fs::is_regular_file(result.bytes_path, ec)) {
            const auto size = fs::file_size(result.bytes_path, ec);
            out.bytes_len = ec ? 0 : size;
        }
    }
    return out;
}

// Length and digest come from the same read of the file, so they describe the same content. A
// failure is wrapped with the path, which the digest error is joined to.
Result<ContentIdentity, ProductsError> artifact_identity_from_path(const fs::path& path) {
    auto digest = vorlant_io::cache::sha256_of_file(path);
    if (!digest) {
        using vorlant_base::files::FileError;
        return fail(ProductsError(FileError{FileError::Action::Read, path, digest.error()}));
    }
    return ContentIdentity{digest->bytes_len, std::move(digest->sha256)};
}

Result<void, ProductsError> check_manifest_label(std::string_view label) {
    // The label becomes part of a file name, so it must be one path component: "a/b", "." and ".."
    // are refused. The explicit length 2 keeps the NUL in the search set, since a plain literal
    // would end before it.
    const bool plain = !label.empty() && label != "." && label != ".." &&
                       label.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos && valid_utf8(label);
    if (plain) return {};
    return fail(ProductsError::message(
        fmt::format("invalid run manifest label {}: expected one plain file name", vorlant_base::debug_quoted(label))));
}

// The encoders write these paths as raw native text and return nothing, so bad text has to be
// caught beforehand. The first path that fails ends the check; a path field added to the manifest
// needs a line here too.
Result<void, ProductsError> json_serialisable(const RunPublicationManifest& m) {
    VORLANT_TRY(json_path_text_ok(m.output_root));
    for (const PublishedArtifactRecord& a : m.artifacts) VORLANT_TRY(json_path_text_ok(a.relative_path));
    if (m.build_provenance) {
        VORLANT_TRY(json_path_text_ok(m.build_provenance->vorlant.path));
        for (const auto& s : m.build_provenance->siblings) VORLANT_TRY(json_path_text_ok(s.path));
    }
    return {};
}

Result<std::pair<fs::path, fs::path>, ProductsError> publish_run_manifest_with_attempt(const fs::path& stable_path,
                                                                                        const fs::path& output_dir,
                                                                                        std::string_view label,
                                                                                        const RunPublicationManifest& m) {
    VORLANT_TRY(check_manifest_label(label));
    // Label "maps" and attempt "a1" give maps_run_manifest.a1.json, so each attempt id has a file
    // of its own beside the stable one.
    const fs::path attempt_path = output_dir / fmt::format("{}_run_manifest.{}.json", label, m.attempt_id);
    // The stable file goes first; if the attempt file then fails, the caller gets an error
    // although the stable file is already written.
    VORLANT_TRY(atomic_write_json(stable_path, m));
    VORLANT_TRY(atomic_write_json(attempt_path, m));
    return std::pair{stable_path, attempt_path};
}

Result<std::pair<fs::path, fs::path>, ProductsError> finalize_and_publish_run_manifest(RunPublicationManifest& m,
                                                                                        const fs::path& output_dir,
                                                                                        std::string_view label) {
    // Checked before anything is changed, so a refused label leaves the manifest as the caller
    // passed it.
    VORLANT_TRY(check_manifest_label(label));
    // Provenance the caller has already set is kept.
    if (!m.build_provenance) {
        m.build_provenance = publication_provenance::capture_build_provenance(
            publication_provenance::workspace_root_from_manifest_dir(publication_provenance::build_record().source_root));
    }
    m.finalize_from_artifact_states();
    return publish_run_manifest_with_attempt(output_dir / fmt::format("{}_run_manifest.json", label), output_dir, label,
                                             m);
}

}  // namespace vorlant_products::publication

namespace vorlant_base::json {

using namespace vorlant_products::publication;

void Codec<ContentIdentity>::encode(Writer& w, const ContentIdentity& c) {
    w.begin_object();
    w.key("bytes_len").u64(c.bytes_len);
    w.key("sha256").string(c.sha256);
    w.end_object();
}

void Codec<PublishedArtifactRecord>::encode(Writer& w, const PublishedArtifactRecord& a) {
    w.begin_object();
    w.key("artifact_key").string(a.artifact_key);
    w.key("relative_path").string(a.relative_path.native());
    w.key("state").string(kArtifactStateNames[static_cast<std::size_t>(a.state)]);
    // The detail key is written even when empty, as null, while an absent identity or an empty key
    // list leaves its key out. Readers must handle both forms.
    w.key("detail");
    if (a.detail) w.string(*a.detail);
    else w.null();
    if (a.content_identity) w.key("content_identity").write(*a.content_identity);
    if (!a.input_fetch_keys.empty()) {
        w.key("input_fetch_keys").begin_array();
        for (const std::string& k : a.input_fetch_keys) w.string(k);
        w.end_array();
    }
    w.end_object();
}

void Codec<PublishedFetchIdentity>::encode(Writer& w, const PublishedFetchIdentity& f) {
    w.begin_object();
    w.key("fetch_key").string(f.fetch_key);
    w.key("planned_family").string(f.planned_family);
    if (!f.planned_family_aliases.empty()) {
        w.key("planned_family_aliases").begin_array();
        for (const std::string& a : f.planned_family_aliases) w.string(a);
        w.end_array();
    }
    w.key("request").write(f.request);
    w.key("source_override");
    if (f.source_override) w.write(*f.source_override);
    else w.null();
    w.key("resolved_source").write(f.resolved_source);
    w.key("resolved_url").string(f.resolved_url);
    w.key("resolved_family").string(f.resolved_family);
    w.key("bytes_len").u64(f.bytes_len);
    // Null here means that no digest was recorded, as for a result whose bytes stayed on disk.
    w.key("bytes_sha256");
    if (f.bytes_sha256) w.string(*f.bytes_sha256);
    else w.null();
    w.end_object();
}

void Codec<RunPublicationManifest>::encode(Writer& w, const RunPublicationManifest& m) {
    w.begin_object();
    w.key("schema_version").u64(m.schema_version);
    w.key("run_kind").string(m.run_kind);
    w.key("run_label").string(m.run_label);
    w.key("output_root").string(m.output_root.native());
    w.key("attempt_id").string(m.attempt_id);
    w.key("attempt_started_unix_ms").u64(m.attempt_started_unix_ms);
    // The optional run coordinates are left out when unset, whereas finished_unix_ms and detail
    // below are written as null. An empty artifacts list still gives an empty array, but empty
    // input_fetches gives no key.
    if (m.build_provenance) w.key("build_provenance").write(*m.build_provenance);
    if (m.model) w.key("model").string(*m.model);
    if (m.date_yyyymmdd) w.key("date_yyyymmdd").string(*m.date_yyyymmdd);
    if (m.cycle_utc) w.key("cycle_utc").u64(*m.cycle_utc);
    if (m.forecast_hour) w.key("forecast_hour").u64(*m.forecast_hour);
    if (m.source) w.key("source").string(*m.source);
    if (m.domain_slug) w.key("domain_slug").string(*m.domain_slug);
    w.key("state").string(kRunStateNames[static_cast<std::size_t>(m.state)]);
    w.key("started_unix_ms").u64(m.started_unix_ms);
    w.key("finished_unix_ms");
    if (m.finished_unix_ms) w.u64(*m.finished_unix_ms);
    else w.null();
    w.key("detail");
    if (m.detail) w.string(*m.detail);
    else w.null();
    if (!m.input_fetches.empty()) {
        w.key("input_fetches").begin_array();
        for (const PublishedFetchIdentity& f : m.input_fetches) w.write(f);
        w.end_array();
    }
    w.key("artifacts").begin_array();
    for (const PublishedArtifactRecord& a : m.artifacts) w.write(a);
    w.end_array();
    w.end_object();
}

}  // namespace vorlant_base::json
