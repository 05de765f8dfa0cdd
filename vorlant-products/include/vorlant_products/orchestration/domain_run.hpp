#pragma once
// One domain of a prepared model hour: its directory, the names of its
// images and of its run manifest, the images it expects, the manifest
// opened as "running" before any lane runs, and what each expected image
// became once the lanes have reported (or "failed" with the failure text
// when they did not).
//
// The lanes hand their results in as LaneOutcome records (the artifact
// updates, output paths and input fetches of one lane report), so the
// manifest's book-keeping is the same whatever the lane's report type.
//
// Artifacts are keyed by the product's canonical slug (a direct recipe as
// the recipe table names it, a derived recipe as its catalogue names it):
// a slug written in another case, with other separators or as an alias
// still meets the report that names the canonical slug, and an alias given
// beside its canonical slug is one artifact.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorlant_base/env.hpp"
#include "vorlant_core/ids.hpp"
#include "vorlant_products/common/error.hpp"
#include "vorlant_products/orchestration/fanout.hpp"
#include "vorlant_products/places/domain_spec.hpp"
#include "vorlant_products/plans/manifest.hpp"

namespace vorlant_products::orchestration {

using common::ProductsError;
using vorlant_base::Result;

inline constexpr std::string_view kLaneConcurrencyVariable = "VORLANT_PREPARED_LANE_CONCURRENCY";

// The model's catalogue slug with '-' replaced by '_' (hrrr-ak -> hrrr_ak),
// as it appears in file names and the run kind.
[[nodiscard]] std::string model_file_slug(vorlant_core::ModelId model);

// "vorlant_{model}_{date}_{cycle}z_f{fh:03}_{domain}_non_ecape_hour".
[[nodiscard]] std::string non_ecape_run_label(vorlant_core::ModelId model, std::string_view date_yyyymmdd,
                                              std::uint8_t cycle_utc, std::uint16_t forecast_hour,
                                              std::string_view domain_slug);

// "{model}_non_ecape_hour".
[[nodiscard]] std::string non_ecape_run_kind(vorlant_core::ModelId model);

// "vorlant_{model}_{date}_{cycle}z_f{fh:03}_{domain}_{product}.png".
[[nodiscard]] std::string expected_output_relative_path(vorlant_core::ModelId model, std::string_view date_yyyymmdd,
                                                        std::uint8_t cycle_utc, std::uint16_t forecast_hour,
                                                        std::string_view domain_slug, std::string_view product_slug);

// The recipe table's slug of a direct recipe name, the catalogue slug of a
// derived recipe name; a name that is no recipe is kept as written.
[[nodiscard]] std::string canonical_direct_slug(std::string_view name);
[[nodiscard]] std::string canonical_derived_slug(std::string_view name);

// "direct:{slug}", "derived:{slug}" (canonical), "windowed:{slug}".
[[nodiscard]] std::string direct_artifact_key(std::string_view recipe);
[[nodiscard]] std::string derived_artifact_key(std::string_view recipe);
[[nodiscard]] std::string windowed_artifact_key(std::string_view product_slug);

// The run of one domain, as its names and manifest record it.
struct DomainRunIdentity {
    vorlant_core::ModelId model;
    std::string date_yyyymmdd;  // the resolved run's
    std::uint8_t cycle_utc = 0;
    std::uint16_t forecast_hour = 0;
    std::optional<vorlant_core::SourceId> source;  // the resolved run's
    shared_context::DomainSpec domain;
    std::filesystem::path out_dir;  // the output root; the domain directory is below it
};

// The domain's run manifest: "{run label}_run_manifest.json" in the domain
// directory.
[[nodiscard]] std::filesystem::path domain_manifest_path(const DomainRunIdentity& run);

// The products of the hour as requested (after the preparation's moves).
struct RequestedSlugs {
    std::vector<std::string> direct;
    std::vector<std::string> derived;
    std::vector<std::string> windowed;  // windowed product slugs
    // Derived recipes drawn after the lanes by the caller, who records them.
    std::vector<std::string> deferred_derived;
};

// One expected image per distinct canonical artifact key, planned: direct,
// then derived, then windowed, then the deferred derived recipes, each in
// request order.
[[nodiscard]] std::vector<publication::PublishedArtifactRecord> expected_domain_outputs(
    const DomainRunIdentity& run, const RequestedSlugs& requested);

// Whether the lanes of a domain run side by side. The variable, read on
// every call, trimmed and lower-cased: "1", "on", "yes", "true" side by
// side; "0", "no", "off", "false" in turn; anything else leaves the choice
// to the default: side by side when two or more domains share prepared
// batches, else only for hrrr and wrf when the run's source is not nomads.
[[nodiscard]] bool prepared_lane_concurrency(const vorlant_base::Environment& env, std::size_t domain_count,
                                             bool hour_has_shared_batches, std::optional<vorlant_core::SourceId> source,
                                             vorlant_core::ModelId model);

// What a lane report says about one expected image.
struct ArtifactUpdate {
    std::string artifact_key;
    publication::PublishedArtifactState state = publication::PublishedArtifactState::Complete;
    std::optional<std::string> detail;
    bool set_content_identity = false;  // a rendered image's identity, possibly unknown
    std::optional<publication::ContentIdentity> content_identity;
    std::optional<std::vector<std::string>> input_fetch_keys;  // absent: left as they are
};

// One lane's report as the domain run's book-keeping reads it.
struct LaneOutcome {
    std::vector<std::string> output_paths;  // rendered images, report order
    std::uint64_t rendered_count = 0;
    std::uint64_t blocker_count = 0;
    std::vector<ArtifactUpdate> updates;  // rendered first, then blocked, report order
    std::vector<publication::PublishedFetchIdentity> input_fetches;
};

struct HrrrNonEcapeHourSummary {
    std::vector<std::string> output_paths;
    std::uint64_t runner_count = 0;
    std::uint64_t direct_rendered_count = 0;
    std::uint64_t derived_rendered_count = 0;
    std::uint64_t windowed_rendered_count = 0;
    std::uint64_t windowed_blocker_count = 0;
    std::uint64_t output_count = 0;
    friend bool operator==(const HrrrNonEcapeHourSummary&, const HrrrNonEcapeHourSummary&) = default;
};

[[nodiscard]] HrrrNonEcapeHourSummary summarise_lanes(const std::optional<LaneOutcome>& direct,
                                                      const std::optional<LaneOutcome>& derived,
                                                      const std::optional<LaneOutcome>& windowed);

// The identities of every lane, one per fetch key (the first met), sorted
// by key.
[[nodiscard]] std::vector<publication::PublishedFetchIdentity> merge_input_fetches(
    std::span<const LaneOutcome* const> lanes);

// Captures the build provenance of a domain run; the default reads the
// workspace this library was built from (nothing is started).
using ProvenanceCapture = std::function<publication_provenance::BuildProvenance()>;
[[nodiscard]] publication_provenance::BuildProvenance capture_domain_run_provenance();

// The run manifest of one domain, from "running" to its final state.
class DomainManifest {
public:
    // Creates the domain directory (with its parents) and writes the
    // manifest: running, every expected image planned.
    [[nodiscard]] static Result<DomainManifest, ProductsError> open(const DomainRunIdentity& run,
                                                                    const RequestedSlugs& requested,
                                                                    const ProvenanceCapture& provenance = {});

    [[nodiscard]] const std::filesystem::path& domain_dir() const noexcept { return domain_dir_; }
    [[nodiscard]] const std::string& run_label() const noexcept { return run_label_; }
    [[nodiscard]] const std::filesystem::path& manifest_path() const noexcept { return manifest_path_; }
    [[nodiscard]] const publication::RunPublicationManifest& manifest() const noexcept { return manifest_; }

    // State failed, finished now, the text as detail; published once (main
    // and attempt copy), a write error is not reported. An artifact no lane
    // reported on says what is on disk: complete, with its identity, when
    // its image was written since this attempt began (images are replaced
    // whole, so one that is there is whole), else failed with the text.
    void record_failure(std::string_view text);

    // Input fetches merged (with those recorded before), artifact updates
    // applied (an update whose key no artifact has is dropped), state
    // finalised and published; the main and attempt paths. Called again
    // with lanes run later (the deferred recipes), it records them in the
    // same attempt: a manifest with planned artifacts left stays running.
    [[nodiscard]] Result<std::pair<std::filesystem::path, std::filesystem::path>, ProductsError> complete(
        std::span<const LaneOutcome* const> lanes);

private:
    std::filesystem::path domain_dir_;
    std::string run_label_;
    std::filesystem::path manifest_path_;
    publication::RunPublicationManifest manifest_;
};

struct DomainLanesResult {
    std::filesystem::path publication_manifest_path;
    std::optional<std::filesystem::path> attempt_manifest_path;  // absent when it was not written
    HrrrNonEcapeHourSummary summary;
    // Why the domain did not finish: the fan-out's error (the manifest then
    // records it), or the error of publishing the final manifest.
    std::optional<std::string> failure;
    // The manifest as the run left it, for a caller that records more.
    std::optional<DomainManifest> manifest;
};

// A domain run over lanes that report LaneOutcome records: open the
// manifest (its error is the call's), run the present lanes through the
// fan-out, then complete the manifest, or record the fan-out's failure in
// it; either failure is the result's `failure`.
[[nodiscard]] Result<DomainLanesResult, ProductsError> run_domain_lanes(
    const DomainRunIdentity& run, const RequestedSlugs& requested, bool concurrent,
    std::optional<FanoutLane<LaneOutcome>> direct,
    std::optional<FanoutLane<LaneOutcome>> derived,
    std::optional<FanoutLane<LaneOutcome>> windowed, const ProvenanceCapture& provenance = {});

// Artifact detail texts.
// "source_route={} planned_family={} fetched_family={} resolved_source={} resolved_url={}".
[[nodiscard]] std::string direct_artifact_detail(std::string_view source_route, std::string_view planned_family,
                                                 std::string_view fetched_family, std::string_view resolved_source,
                                                 std::string_view resolved_url);

// One side (surface or pressure) of a derived lane's shared fetch.
struct DerivedFetchSide {
    std::string planned_family;
    std::string fetched_family;
    std::string resolved_source;  // source slug
};

// With the shared surface and pressure fetches: "source_mode={} source_route={}
// shared_surface planned_family={} fetched_family={} resolved_source={};
// shared_pressure planned_family={} fetched_family={} resolved_source={}";
// without: "source_mode={} source_route={} native_thermo_only
// native_extract_ms={} native_compare_ms={}".
[[nodiscard]] std::string derived_artifact_detail(std::string_view source_mode, std::string_view source_route,
                                                  const std::optional<std::pair<DerivedFetchSide, DerivedFetchSide>>& shared,
                                                  std::uint64_t native_extract_ms, std::uint64_t native_compare_ms);

// "source_mode={} source_route={} {reason}".
[[nodiscard]] std::string derived_blocker_detail(std::string_view source_mode, std::string_view source_route,
                                                 std::string_view reason);

// Which hourly fetch list a windowed product draws on.
enum class WindowedFamily : std::uint8_t { Surface, UpdraftHelicity, Wind, Temperature };
[[nodiscard]] WindowedFamily windowed_family_of(std::string_view product_slug);

// One hourly fetch of a windowed report.
struct WindowedHourRecord {
    std::uint16_t hour = 0;
    std::string planned_product;
    std::string fetched_product;
    std::string resolved_source;  // source slug
};

// "planned_family={} fetched_families={} resolved_sources={}
// contributing_fetch_hours=[{}]" over the records of the product's family
// whose hour contributes; with none, planned_family is "nat" for updraft
// helicity and "sfc" otherwise and the rest is empty.
[[nodiscard]] std::string windowed_product_detail(std::string_view product_slug,
                                                  std::span<const std::uint16_t> contributing_hours,
                                                  std::span<const WindowedHourRecord> family_records);

}  // namespace vorlant_products::orchestration
