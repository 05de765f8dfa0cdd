/*
 * Runs the direct, derived and windowed lanes of one model hour for one domain and keeps a
 * manifest of the outcome on disk. run_domain_lanes opens the manifest, which writes a Running
 * record listing the expected images as Planned, then runs the lanes, then calls either complete
 * or record_failure on it. Artifact keys such as "direct:slug" join what was planned to what a
 * lane reports, so both sides must spell them alike. File names matter in the same way: after a
 * failure, the planned relative path is how finished images are found.
 */
#include "vorlant_products/orchestration/domain_run.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "vorlant_base/text.hpp"
#include "vorlant_models/recipes.hpp"
#include "vorlant_products/derived/recipes.hpp"
#include "vorlant_products/plans/provenance.hpp"

namespace vorlant_products::orchestration {

using publication::PublishedArtifactRecord;
using publication::PublishedArtifactState;
using publication::RunPublicationState;

// Hyphens become underscores, so a model slug "a-b" appears as "a_b" in labels and file names.
std::string model_file_slug(vorlant_core::ModelId model) {
    std::string slug(model.slug());
    std::replace(slug.begin(), slug.end(), '-', '_');
    return slug;
}

// For model "m", 20240501, cycle 6, hour 3 and domain "d" this gives
// "vorlant_m_20240501_6z_f003_d_non_ecape_hour". The forecast hour is padded to three digits; the
// cycle is not padded.
std::string non_ecape_run_label(vorlant_core::ModelId model, std::string_view date_yyyymmdd, std::uint8_t cycle_utc,
                                std::uint16_t forecast_hour, std::string_view domain_slug) {
    return fmt::format("vorlant_{}_{}_{}z_f{:03}_{}_non_ecape_hour", model_file_slug(model), date_yyyymmdd, cycle_utc,
                       forecast_hour, domain_slug);
}

std::string non_ecape_run_kind(vorlant_core::ModelId model) {
    return fmt::format("{}_non_ecape_hour", model_file_slug(model));
}

// The path is relative to the domain directory. With the values of the run label example and
// product "p" it is "vorlant_m_20240501_6z_f003_d_p.png". Images have to be written under exactly
// this name, or record_failure will not find them.
std::string expected_output_relative_path(vorlant_core::ModelId model, std::string_view date_yyyymmdd,
                                          std::uint8_t cycle_utc, std::uint16_t forecast_hour,
                                          std::string_view domain_slug, std::string_view product_slug) {
    return fmt::format("vorlant_{}_{}_{}z_f{:03}_{}_{}.png", model_file_slug(model), date_yyyymmdd, cycle_utc,
                       forecast_hour, domain_slug, product_slug);
}

// A name the recipe table knows is replaced by the recipe's own slug, so two spellings of one
// recipe meet in one key. An unknown name passes through unchanged and still gets a record.
std::string canonical_direct_slug(std::string_view name) {
    if (const auto* recipe = vorlant_models::plot_recipe(name)) return std::string(recipe->slug);
    return std::string(name);
}

std::string canonical_derived_slug(std::string_view name) {
    if (auto recipe = derived::DerivedRecipe::parse(name)) return std::string(recipe->slug());
    return std::string(name);
}

// These prefixes must equal the ones expected_domain_outputs uses, since complete matches updates
// to records by the whole key.
std::string direct_artifact_key(std::string_view recipe) { return "direct:" + canonical_direct_slug(recipe); }
std::string derived_artifact_key(std::string_view recipe) { return "derived:" + canonical_derived_slug(recipe); }
// Windowed slugs are taken as given, here and in the planned records, without a canonical lookup.
std::string windowed_artifact_key(std::string_view product_slug) { return fmt::format("windowed:{}", product_slug); }

// Lists one Planned record per distinct key, in the order direct, derived, windowed, deferred
// derived. Names are made canonical before the comparison, so two aliases of one recipe give a
// single record.
std::vector<PublishedArtifactRecord> expected_domain_outputs(const DomainRunIdentity& run,
                                                             const RequestedSlugs& requested) {
    std::vector<PublishedArtifactRecord> out;
    std::unordered_set<std::string> keys;
    const auto add = [&](std::string prefix, std::string slug) {
        std::string key = prefix + ":" + slug;
        // The set keeps its own copy of the key, so the original can still be moved into the
        // record below.
        if (!keys.insert(key).second) return;
        out.push_back(PublishedArtifactRecord{
            std::move(key),
            expected_output_relative_path(run.model, run.date_yyyymmdd, run.cycle_utc, run.forecast_hour,
                                          run.domain.slug, slug),
            PublishedArtifactState::Planned, std::nullopt, std::nullopt, {}});
    };
    for (const auto& s : requested.direct) add("direct", canonical_direct_slug(s));
    for (const auto& s : requested.derived) add("derived", canonical_derived_slug(s));
    for (const auto& s : requested.windowed) add("windowed", s);
    // Deferred recipes share the "derived" prefix; one that was already listed as derived is not
    // added again.
    for (const auto& s : requested.deferred_derived) add("derived", canonical_derived_slug(s));
    return out;
}

// Decides whether the lanes run side by side. A recognised word in the environment variable wins;
// otherwise shared batches over several domains turn it on, and failing that the source and model
// decide.
bool prepared_lane_concurrency(const vorlant_base::Environment& env, std::size_t domain_count,
                               bool hour_has_shared_batches, std::optional<vorlant_core::SourceId> source,
                               vorlant_core::ModelId model) {
    if (auto value = env.get(kLaneConcurrencyVariable)) {
        // Trimmed and lowered first, so " ON " counts as "on". A word in neither list is ignored
        // and the defaults below apply.
        const std::string word = vorlant_base::ascii_lowercase(vorlant_base::trim_white_space(*value));
        if (word == "1" || word == "on" || word == "yes" || word == "true") return true;
        if (word == "0" || word == "no" || word == "off" || word == "false") return false;
    }
    if (domain_count >= 2 && hour_has_shared_batches) return true;
    // A missing source counts as not Nomads, so for the two models below the lanes still run side
    // by side.
    const bool nomads = source && *source == vorlant_core::SourceId::Nomads;
    return !nomads && (model == vorlant_core::ModelId::Hrrr || model == vorlant_core::ModelId::WrfGdex);
}

// A lane that did not run adds nothing, while one that ran without output still counts as a
// runner. Paths are joined in the order direct, derived, windowed, whichever lane finished first.
HrrrNonEcapeHourSummary summarise_lanes(const std::optional<LaneOutcome>& direct,
                                        const std::optional<LaneOutcome>& derived,
                                        const std::optional<LaneOutcome>& windowed) {
    HrrrNonEcapeHourSummary s;
    // The loop holds pointers to the optionals to avoid copying outcomes: *lane is the optional,
    // and (*lane)-> reaches the outcome inside it.
    for (const auto* lane : {&direct, &derived, &windowed}) {
        if (!*lane) continue;
        ++s.runner_count;
        s.output_paths.insert(s.output_paths.end(), (*lane)->output_paths.begin(), (*lane)->output_paths.end());
    }
    if (direct) s.direct_rendered_count = direct->rendered_count;
    if (derived) s.derived_rendered_count = derived->rendered_count;
    if (windowed) {
        s.windowed_rendered_count = windowed->rendered_count;
        s.windowed_blocker_count = windowed->blocker_count;
    }
    s.output_count = s.output_paths.size();
    return s;
}

namespace {

// The identities of `earlier` and of every lane, one per fetch key (the
// first met), sorted by key.
std::vector<publication::PublishedFetchIdentity> merged_fetches(
    std::span<const publication::PublishedFetchIdentity> earlier, std::span<const LaneOutcome* const> lanes) {
    // try_emplace leaves an existing entry alone, so identities from `earlier` win over those of
    // the lanes, and an earlier lane wins over a later one.
    std::unordered_map<std::string, publication::PublishedFetchIdentity> by_key;
    for (const auto& identity : earlier) by_key.try_emplace(identity.fetch_key, identity);
    for (const LaneOutcome* lane : lanes) {
        if (lane == nullptr) continue;
        for (const auto& identity : lane->input_fetches) by_key.try_emplace(identity.fetch_key, identity);
    }
    std::vector<publication::PublishedFetchIdentity> out;
    out.reserve(by_key.size());
    for (auto& [key, identity] : by_key) out.push_back(std::move(identity));
    // The map's iteration order is unspecified; sorting by the unique keys gives the same list for
    // the same inputs.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.fetch_key < b.fetch_key; });
    return out;
}

}  // namespace

// Merges the lanes alone, with no identities recorded before them.
std::vector<publication::PublishedFetchIdentity> merge_input_fetches(std::span<const LaneOutcome* const> lanes) {
    return merged_fetches({}, lanes);
}

publication_provenance::BuildProvenance capture_domain_run_provenance() {
    namespace pp = publication_provenance;
    // The build record holds the source root, while the lookup below takes a package directory,
    // hence the joined directory name.
    const auto& record = pp::build_record();
    return pp::capture_build_provenance(pp::workspace_root_from_manifest_dir(record.source_root / "vorlant-products"));
}

// The name depends only on the run's identity and not on the attempt, so a rerun of the same hour
// and domain writes to the same path.
std::filesystem::path domain_manifest_path(const DomainRunIdentity& run) {
    return run.out_dir / run.domain.slug /
           (non_ecape_run_label(run.model, run.date_yyyymmdd, run.cycle_utc, run.forecast_hour, run.domain.slug) +
            "_run_manifest.json");
}

// Puts the manifest on disk before any lane starts, so a process that dies midway leaves a Running
// record with its planned images. A failure to create the directory or to write the file is
// returned, and no lane is run.
Result<DomainManifest, ProductsError> DomainManifest::open(const DomainRunIdentity& run,
                                                           const RequestedSlugs& requested,
                                                           const ProvenanceCapture& provenance) {
    DomainManifest m;
    m.domain_dir_ = run.out_dir / run.domain.slug;
    // Has to come before the first manifest write, which goes into this directory.
    VORLANT_TRY(vorlant_base::files::create_directories(m.domain_dir_));
    m.run_label_ = non_ecape_run_label(run.model, run.date_yyyymmdd, run.cycle_utc, run.forecast_hour, run.domain.slug);
    m.manifest_path_ = domain_manifest_path(run);

    auto& manifest = m.manifest_;
    manifest.schema_version = 4;
    manifest.run_kind = non_ecape_run_kind(run.model);
    manifest.run_label = m.run_label_;
    manifest.output_root = m.domain_dir_;
    manifest.attempt_id = publication_provenance::new_attempt_id();
    // One clock reading serves both start times. record_failure later compares image write times
    // with it, so it must be taken before any lane can write.
    manifest.attempt_started_unix_ms = publication::unix_time_ms();
    manifest.started_unix_ms = manifest.attempt_started_unix_ms;
    // Captured afresh on every domain run; capturing starts no process.
    manifest.build_provenance = provenance ? provenance() : capture_domain_run_provenance();
    manifest.model = std::string(run.model.slug());
    manifest.date_yyyymmdd = run.date_yyyymmdd;
    manifest.cycle_utc = run.cycle_utc;
    manifest.forecast_hour = run.forecast_hour;
    // Without a source in the run identity the field stays unset.
    if (run.source) manifest.source = std::string(run.source->slug());
    manifest.domain_slug = run.domain.slug;
    manifest.state = RunPublicationState::Running;
    manifest.artifacts = expected_domain_outputs(run, requested);
    VORLANT_TRY(publication::atomic_write_json(m.manifest_path_, manifest));
    return m;
}

namespace {

// Whether the file at `path` was last written at or after `since_unix_ms`.
bool written_since(const std::filesystem::path& path, std::uint64_t since_unix_ms) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link is not a regular file here and does not
    // count as written by this attempt.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // Whole milliseconds, the rest cut off: 12 s and 345678901 ns give 12345. The seconds are
    // widened before the multiplication so that it is done in 64 bits.
    const auto ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    // A time before 1970 is negative and would become a huge number in the unsigned cast, passing
    // as recent; the first test stops that. A write in the same millisecond as the start counts.
    return ms >= 0 && static_cast<std::uint64_t>(ms) >= since_unix_ms;
}

}  // namespace

// Closes the manifest after a lane error. No lane outcomes are available at that point, so the
// files on disk decide: a planned image written since the attempt began and still readable becomes
// Complete, and the other planned ones become Failed with the error text.
void DomainManifest::record_failure(std::string_view text) {
    manifest_.state = RunPublicationState::Failed;
    manifest_.finished_unix_ms = publication::unix_time_ms();
    manifest_.detail = std::string(text);
    const auto since = static_cast<std::uint64_t>(manifest_.attempt_started_unix_ms);
    for (PublishedArtifactRecord& artifact : manifest_.artifacts) {
        // Records that have already left the Planned state keep what they say.
        if (artifact.state != PublishedArtifactState::Planned) continue;
        const std::filesystem::path image = domain_dir_ / artifact.relative_path;
        std::optional<publication::ContentIdentity> identity;
        // An image left by an earlier attempt has the same name, so its write time has to show
        // that it belongs to this one.
        if (written_since(image, since)) {
            // If the file cannot be read for its identity, the identity stays empty and the
            // artifact is marked Failed below.
            if (auto read = publication::artifact_identity_from_path(image)) identity = std::move(*read);
        }
        if (identity) {
            artifact.state = PublishedArtifactState::Complete;
            artifact.detail = "written by this attempt before the domain run failed";
            artifact.content_identity = std::move(identity);
        } else {
            artifact.state = PublishedArtifactState::Failed;
            artifact.detail = std::string(text);
        }
    }
    // The failure being reported is the lanes'; a failed write of its record
    // is not reported over it.
    (void)publication::publish_run_manifest_with_attempt(manifest_path_, domain_dir_, run_label_, manifest_);
}

// Copies what the lanes report into the planned records and publishes the manifest. Updates are
// applied in lane order, so the last one for a key decides its state and detail. The run state is
// not set here but left to the finalizing call.
Result<std::pair<std::filesystem::path, std::filesystem::path>, ProductsError> DomainManifest::complete(
    std::span<const LaneOutcome* const> lanes) {
    manifest_.input_fetches = merged_fetches(manifest_.input_fetches, lanes);
    for (const LaneOutcome* lane : lanes) {
        // A null entry stands for a lane that was not requested.
        if (lane == nullptr) continue;
        for (const ArtifactUpdate& update : lane->updates) {
            auto it = std::find_if(manifest_.artifacts.begin(), manifest_.artifacts.end(),
                                   [&](const PublishedArtifactRecord& a) { return a.artifact_key == update.artifact_key; });
            // An update whose key was not planned is skipped; no record is added for it.
            if (it == manifest_.artifacts.end()) continue;
            it->state = update.state;
            it->detail = update.detail;
            // Without the flag, the identity already in the record stays as it was.
            if (update.set_content_identity) it->content_identity = update.content_identity;
            if (update.input_fetch_keys) {
                (void)manifest_.update_artifact_input_fetch_keys(update.artifact_key, *update.input_fetch_keys);
            }
        }
    }
    return publication::finalize_and_publish_run_manifest(manifest_, domain_dir_, run_label_);
}

// Only a failure to open the manifest comes back as an error. A failed lane or a failed
// publication returns a normal result whose failure text is set, so the caller still gets the
// manifest and its path and must check that text.
Result<DomainLanesResult, ProductsError> run_domain_lanes(const DomainRunIdentity& run,
                                                          const RequestedSlugs& requested, bool concurrent,
                                                          std::optional<FanoutLane<LaneOutcome>> direct,
                                                          std::optional<FanoutLane<LaneOutcome>> derived,
                                                          std::optional<FanoutLane<LaneOutcome>> windowed,
                                                          const ProvenanceCapture& provenance) {
    auto manifest = VORLANT_TRY(DomainManifest::open(run, requested, provenance));
    auto lanes = run_fanout3(concurrent, std::move(direct), std::move(derived), std::move(windowed));
    if (!lanes) {
        std::string text = lanes.error().message();
        // The record has to be written while the manifest is still here; it is moved into the
        // result two lines down.
        manifest.record_failure(text);
        // The path is copied out before the manifest is moved, so it does not depend on the
        // moved-from object.
        auto path = manifest.manifest_path();
        return DomainLanesResult{std::move(path), std::nullopt, {}, std::move(text), std::move(manifest)};
    }
    // These point into `lanes`, which has to stay alive and unmoved until complete has returned.
    // Lanes that did not run are passed as null.
    const LaneOutcome* outcomes[] = {lanes->direct ? &*lanes->direct : nullptr,
                                     lanes->derived ? &*lanes->derived : nullptr,
                                     lanes->windowed ? &*lanes->windowed : nullptr};
    auto summary = summarise_lanes(lanes->direct, lanes->derived, lanes->windowed);
    auto paths = manifest.complete(outcomes);
    if (!paths) {
        auto path = manifest.manifest_path();
        // The images are already rendered at this point, so the summary is returned along with the
        // failure text.
        return DomainLanesResult{std::move(path), std::nullopt, std::move(summary),
                                 fmt::format("run manifest not published: {}", paths.error().message()),
                                 std::move(manifest)};
    }
    return DomainLanesResult{std::move(paths->first), std::move(paths->second), std::move(summary), std::nullopt,
                             std::move(manifest)};
}

std::string direct_artifact_detail(std::string_view source_route, std::string_view planned_family,
                                   std::string_view fetched_family, std::string_view resolved_source,
                                   std::string_view resolved_url) {
    return fmt::format("source_route={} planned_family={} fetched_family={} resolved_source={} resolved_url={}",
                       source_route, planned_family, fetched_family, resolved_source, resolved_url);
}

// Without shared inputs the text reports the two native timings; with them it describes the
// surface and pressure fetches instead and the timings are left out.
std::string derived_artifact_detail(std::string_view source_mode, std::string_view source_route,
                                    const std::optional<std::pair<DerivedFetchSide, DerivedFetchSide>>& shared,
                                    std::uint64_t native_extract_ms, std::uint64_t native_compare_ms) {
    if (!shared) {
        return fmt::format("source_mode={} source_route={} native_thermo_only native_extract_ms={} native_compare_ms={}",
                           source_mode, source_route, native_extract_ms, native_compare_ms);
    }
    // The pair is ordered surface first, pressure second; swapping them at the caller would
    // mislabel both sides.
    const auto& [surface, pressure] = *shared;
    return fmt::format(
        "source_mode={} source_route={} shared_surface planned_family={} fetched_family={} resolved_source={}; "
        "shared_pressure planned_family={} fetched_family={} resolved_source={}",
        source_mode, source_route, surface.planned_family, surface.fetched_family, surface.resolved_source,
        pressure.planned_family, pressure.fetched_family, pressure.resolved_source);
}

// The reason follows the two key=value fields as free text, without a key of its own.
std::string derived_blocker_detail(std::string_view source_mode, std::string_view source_route,
                                   std::string_view reason) {
    return fmt::format("source_mode={} source_route={} {}", source_mode, source_route, reason);
}

// Chosen by prefix alone: "qpf_6h" is Surface and "uh_1h" is UpdraftHelicity. A slug that matches
// no prefix, even an unknown one, falls to Temperature.
WindowedFamily windowed_family_of(std::string_view product_slug) {
    if (product_slug.starts_with("qpf_")) return WindowedFamily::Surface;
    if (product_slug.starts_with("uh_")) return WindowedFamily::UpdraftHelicity;
    if (product_slug.starts_with("10m_wind_")) return WindowedFamily::Wind;
    return WindowedFamily::Temperature;
}

// Describes the fetches behind one windowed product. With records for hours 1, 2 and 3,
// contributing hours 1 and 3, and "sfc" fetched for both, the text holds fetched_families=sfc and
// contributing_fetch_hours=[1,3].
std::string windowed_product_detail(std::string_view product_slug, std::span<const std::uint16_t> contributing_hours,
                                    std::span<const WindowedHourRecord> family_records) {
    // Pointers into the caller's records, in their order; an hour without a record is simply
    // missing from the text.
    std::vector<const WindowedHourRecord*> kept;
    for (const auto& r : family_records) {
        if (std::find(contributing_hours.begin(), contributing_hours.end(), r.hour) != contributing_hours.end()) {
            kept.push_back(&r);
        }
    }
    // With no matching record the planned family comes from the slug, and the lists are left empty
    // but keep their keys, so the text has the same fields either way.
    if (kept.empty()) {
        const bool uh = windowed_family_of(product_slug) == WindowedFamily::UpdraftHelicity;
        return fmt::format("planned_family={} fetched_families= resolved_sources= contributing_fetch_hours=[]",
                           uh ? "nat" : "sfc");
    }
    std::vector<std::string_view> fetched, sources;
    std::vector<std::string> hours;
    for (const auto* r : kept) {
        // Products and sources are listed once each, in the order first met, while hours are
        // listed for each kept record. The views point into the records and are used only until
        // the text is built.
        if (std::find(fetched.begin(), fetched.end(), r->fetched_product) == fetched.end()) fetched.push_back(r->fetched_product);
        if (std::find(sources.begin(), sources.end(), r->resolved_source) == sources.end()) sources.push_back(r->resolved_source);
        hours.push_back(std::to_string(r->hour));
    }
    // The planned family is that of the first kept record, which exists because the empty case has
    // already returned.
    return fmt::format("planned_family={} fetched_families={} resolved_sources={} contributing_fetch_hours=[{}]",
                       kept.front()->planned_product, fmt::join(fetched, ","), fmt::join(sources, ","),
                       fmt::join(hours, ","));
}

}  // namespace vorlant_products::orchestration
