// The render-maps runners on the library's own services.

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <tuple>

#include <fmt/format.h>

#include "vorlant_products/derived/batch_report.hpp"
#include "vorlant_products/derived/recipe_render.hpp"
#include "vorlant_products/derived/recipes.hpp"
#include "vorlant_products/derived/render_style.hpp"
#include "vorlant_products/derived/standalone_batch.hpp"
#include "vorlant_products/direct/batch.hpp"
#include "vorlant_products/orchestration/real_services.hpp"
#include "vorlant_products/windowed/batch_json.hpp"
#include "vorlant_python/render_maps_report.hpp"
#include "vorlant_python/render_maps_run.hpp"

namespace vorlant_python {

namespace {

namespace json = vorlant_base::json;
using vorlant_products::derived::DerivedBatchRequest;
using vorlant_products::derived::HrrrDerivedBatchReport;
using vorlant_products::orchestration::RealTypes;

// The lane's report as the derived batch writes it (without `model`).
Result<json::Value, std::string> derived_lane_value(const RealTypes::DerivedReport& report) {
    json::Writer w(json::Style::Compact);
    vorlant_products::derived::write_derived_batch_report(w, report, false);
    auto value = json::parse(w.text());
    if (!value) return std::unexpected(value.error().to_string());
    return std::move(*value);
}

}  // namespace

HeavyBatchOutcome heavy_batch_outcome(const HrrrDerivedBatchReport& report, const DerivedBatchRequest& request) {
    HeavyBatchOutcome out;
    out.date_yyyymmdd = report.date_yyyymmdd;
    out.cycle_utc = report.cycle_utc;
    // A batch whose recipes were all blocked fetched nothing and names no
    // source; the run it was held to still has the one it was asked for.
    if (report.source) {
        out.source = *report.source;
    } else if (request.source) {
        out.source = *request.source;
    }
    out.source_mode = report.source_mode;
    out.domain_slug = report.domain.slug;
    out.recipe_count = report.recipes.size();
    out.blocker_count = report.blockers.size();
    out.total_ms = report.total_ms;
    // The heavy route's report keeps `model` (the lane's leaves it out).
    out.report = codec_value(report);
    out.lane = vorlant_products::orchestration::derived_lane_outcome(report);
    return out;
}

namespace {

// An image a heavy batch may write, as it stood before the batch ran (absent
// when there was none), so that afterwards a changed one is known to be the
// batch's own.
struct ImageStamp {
    std::string recipe_slug;
    std::filesystem::path path;
    std::optional<std::tuple<dev_t, ino_t, std::int64_t, std::int64_t, off_t>> before;
};

std::optional<std::tuple<dev_t, ino_t, std::int64_t, std::int64_t, off_t>> stamp_of(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return std::tuple{st.st_dev, st.st_ino, static_cast<std::int64_t>(st.st_mtim.tv_sec),
                      static_cast<std::int64_t>(st.st_mtim.tv_nsec), st.st_size};
}

// The images of the request's recipes where its batch writes them, with
// their state now; none without a cycle (no name is known yet).
std::vector<ImageStamp> heavy_image_stamps(const DerivedBatchRequest& r) {
    std::vector<ImageStamp> out;
    if (!r.cycle_utc) return out;
    const std::string suffix = vorlant_products::derived::derived_output_suffix(r.ensemble, std::nullopt);
    for (const std::string& slug : r.recipe_slugs) {
        const auto recipe = vorlant_products::derived::DerivedRecipe::parse(slug);
        const std::string name = recipe ? std::string(recipe->slug()) : slug;
        auto path = r.out_dir / vorlant_products::derived::derived_output_file_name(
                                    r.model, r.date_yyyymmdd, *r.cycle_utc, r.forecast_hour, r.domain.slug, name, suffix);
        auto before = stamp_of(path);
        out.push_back(ImageStamp{slug, std::move(path), std::move(before)});
    }
    return out;
}

// The report of a batch that failed or did not run: a recipe whose image
// the batch wrote before it failed (a file there now that was not, or not
// this one, before) is drawn, every other recipe blocked with `reason`.
HeavyBatchOutcome heavy_batch_without_report(const DerivedBatchRequest& request, const std::string& reason,
                                             std::span<const ImageStamp> stamps) {
    HrrrDerivedBatchReport report;
    report.model = request.model;
    report.date_yyyymmdd = request.date_yyyymmdd;
    report.cycle_utc = request.cycle_utc.value_or(0);
    report.forecast_hour = request.forecast_hour;
    report.domain = request.domain;
    report.source_mode = request.source_mode;
    // As the derived lane blocks the recipes of a lane that could not run.
    const auto route = request.source_mode == vorlant_products::derived::DerivedSourceMode::Fastest
                           ? vorlant_products::derived::DerivedSourceRoute::BlockedNoFastRoute
                           : vorlant_products::derived::DerivedSourceRoute::CanonicalDerived;
    for (const std::string& slug : request.recipe_slugs) {
        const auto stamp = std::find_if(stamps.begin(), stamps.end(), [&](const ImageStamp& i) { return i.recipe_slug == slug; });
        if (stamp != stamps.end()) {
            const auto now = stamp_of(stamp->path);
            if (now && now != stamp->before) {
                if (auto identity = vorlant_products::publication::artifact_identity_from_path(stamp->path)) {
                    const auto recipe = vorlant_products::derived::DerivedRecipe::parse(slug);
                    vorlant_products::derived::DerivedRenderedRecipe drawn;
                    drawn.recipe_slug = recipe ? std::string(recipe->slug()) : slug;
                    drawn.title = recipe ? std::string(recipe->title()) : slug;
                    drawn.source_route = vorlant_products::derived::DerivedSourceRoute::CanonicalDerived;
                    drawn.output_path = stamp->path;
                    drawn.content_identity = std::move(*identity);
                    report.recipes.push_back(std::move(drawn));
                    continue;
                }
            }
        }
        report.blockers.push_back({slug, route, reason});
    }
    return heavy_batch_outcome(report, request);
}

}  // namespace

HeavyBatchOutcome blocked_heavy_batch_outcome(const DerivedBatchRequest& request, const std::string& reason) {
    return heavy_batch_without_report(request, reason, {});
}

RenderMapsRunServices default_render_maps_services() {
    using vorlant_products::orchestration::DomainManifest;
    // The domains' run manifests of one call, by domain slug: those the
    // multi-domain run left (the heavy maps planned in them), and those
    // opened for a heavy-only call.
    auto manifests = std::make_shared<std::map<std::string, DomainManifest>>();
    RenderMapsRunServices s;
    s.run_multi_domain = [manifests](const RenderMapsHourRequest& h) -> Result<MultiDomainOutcome, std::string> {
        auto report = vorlant_products::orchestration::run_model_non_ecape_hour_multi_domain(h);
        if (!report) return std::unexpected(report.error().message());
        for (auto& domain : report->domains) {
            if (domain.manifest) manifests->insert_or_assign(domain.domain.slug, std::move(*domain.manifest));
        }
        const LaneReportWriters<RealTypes> writers{codec_value<vorlant_products::direct::DirectBatchReport>,
                                                   derived_lane_value,
                                                   codec_value<vorlant_products::windowed::HrrrWindowedBatchReport>};
        return multi_domain_outcome(*report, h.source, writers);
    };
    s.run_heavy_batch = [](const DerivedBatchRequest& r) -> Result<HeavyBatchOutcome, std::string> {
        const std::vector<ImageStamp> before = heavy_image_stamps(r);
        auto report = vorlant_products::derived::run_derived_batch(r);
        if (report) return heavy_batch_outcome(*report, r);
        // With the run known, a batch that fails blocks its domain's heavy
        // maps (those it drew before failing stay drawn) and the call goes
        // on; without one there is no run to report them against.
        if (!r.cycle_utc) return std::unexpected(report.error().message());
        return heavy_batch_without_report(r, "heavy derived batch failed: " + report.error().message(), before);
    };
    s.blocked_heavy_batch = blocked_heavy_batch_outcome;
    s.publish_heavy_batch = [manifests](const vorlant_products::orchestration::DomainRunIdentity& run,
                                        std::span<const std::string> recipes,
                                        const HeavyBatchOutcome& heavy) -> HeavyPublication {
        auto it = manifests->find(run.domain.slug);
        if (it == manifests->end()) {
            vorlant_products::orchestration::RequestedSlugs planned;
            planned.deferred_derived.assign(recipes.begin(), recipes.end());
            auto opened = DomainManifest::open(run, planned);
            if (!opened) {
                return HeavyPublication{vorlant_products::orchestration::domain_manifest_path(run), std::nullopt,
                                        fmt::format("run manifest not written: {}", opened.error().message())};
            }
            it = manifests->emplace(run.domain.slug, std::move(*opened)).first;
        }
        const vorlant_products::orchestration::LaneOutcome* lanes[] = {&heavy.lane};
        auto paths = it->second.complete(lanes);
        if (!paths) {
            return HeavyPublication{it->second.manifest_path(), std::nullopt,
                                    fmt::format("run manifest not published: {}", paths.error().message())};
        }
        return HeavyPublication{std::move(paths->first), std::move(paths->second), std::nullopt};
    };
    return s;
}

}  // namespace vorlant_python
