/*
 * Runs one GOES satellite batch from request to written report. A planning step turns the request
 * into a checked set of products, channels and a bucket, using no network agent. The run then
 * finds scans, downloads their channels and any lightning files, renders each product for each
 * scan, and records the outcome in one report that is filled in as the stages pass. The first
 * error ends the run and is returned to the caller, so a report file exists only when the earlier
 * stages succeeded.
 */
#include "vorlant_products/satellite/batch_runner.hpp"

#include <chrono>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "vorlant_base/text.hpp"
#include "vorlant_products/satellite/batch.hpp"
#include "vorlant_products/satellite/render.hpp"
#include "vorlant_products/satellite/report_json.hpp"
#include "vorlant_products/satellite/sequence_gif.hpp"

namespace vorlant_products::satellite::batch {

namespace fs = std::filesystem;
using vorlant_base::fail;

namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time during a run cannot distort a duration.
// Part milliseconds are dropped: 1.9 ms counts as 1.
std::uint64_t elapsed_ms(Clock::time_point since) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Hands a failed create_directories on as a ProductsError and drops whatever success returns, so
// the batch can chain it with its other steps.
Result<void, ProductsError> make_dirs(const fs::path& dir) {
    VORLANT_TRY(vorlant_base::files::create_directories(dir));
    return {};
}

}  // namespace

// Maps a loosely written sector to an ABI product id. Trimming, lowercasing and turning each '-'
// or space into '_' come first, so "Full-Disk" becomes "full_disk", matches the F row and gives
// ABI-L2-CMIPF. The match is on the whole text, so new spellings must be added to the table in
// that normalised form.
Result<std::string, ProductsError> abi_product_for_sector(std::string_view sector) {
    const std::string_view trimmed = vorlant_base::trim_white_space(sector);
    std::string t = vorlant_base::ascii_lowercase(trimmed);
    for (char& c : t)
        if (c == '-' || c == ' ') c = '_';
    struct Form {
        std::vector<std::string_view> texts;
        std::string_view suffix;
    };
    static const Form kForms[] = {
        {{"c", "conus", "continental_us", "continental_united_states"}, "C"},
        {{"f", "fd", "full", "fulldisk", "fulldisc", "full_disk", "full_disc"}, "F"},
        {{"meso", "mesoscale"}, "M"},
        {{"m1", "meso1", "mesoscale1", "mesoscale_1"}, "M1"},
        {{"m2", "meso2", "mesoscale2", "mesoscale_2"}, "M2"},
    };
    for (const Form& f : kForms)
        for (auto text : f.texts)
            if (t == text) return fmt::format("ABI-L2-CMIP{}", f.suffix);
    // The message quotes the trimmed text as the caller wrote it, not the normalised copy.
    return fail(boxed_error(
        fmt::format("unsupported GOES ABI sector '{}', expected conus, full_disk, meso1, or meso2", trimmed)));
}

// Goes by the ending alone, in any letter case: ABI-L2-CMIPM1 gives mesoscale_1, and ABI-L2-CMIPM
// gives mesoscale. An unfamiliar ending gives "unknown" rather than an error, so a caller that
// needs a valid sector must test for it.
std::string abi_sector_name(std::string_view abi_product) {
    const std::string p = vorlant_base::ascii_uppercase(vorlant_base::trim_white_space(abi_product));
    if (p.ends_with("M1")) return "mesoscale_1";
    if (p.ends_with("M2")) return "mesoscale_2";
    if (p.ends_with('C')) return "conus";
    if (p.ends_with('F')) return "full_disk";
    if (p.ends_with('M')) return "mesoscale";
    return "unknown";
}

// Settles everything that can be refused from the request and settings alone, before the run
// creates directories or builds its network agent. The first failed check decides which error the
// caller sees.
Result<BatchPlan, ProductsError> plan_goes_satellite_batch(const GoesSatelliteBatchRequest& request,
                                                           const StoreSettings& settings) {
    // The order is west, east, south, north. The finite tests matter because NaN makes every
    // comparison false, so a range test such as north > 90 would let it through. West and east are
    // not compared with each other.
    const auto& [west, east, south, north] = request.bounds;
    if (!std::isfinite(west) || !std::isfinite(east) || !std::isfinite(south) || !std::isfinite(north) ||
        north < -90 || std::abs(south) > 90 || north > 90 || !(south < north))
        return fail(boxed_error("bounds must be finite [west,east,south,north] with valid latitudes and south < north"));
    BatchPlan plan;
    // A sector that is present and not blank wins over abi_product. Otherwise abi_product is used
    // with only its outer white space removed, so its letter case survives into the plan.
    if (request.sector && !vorlant_base::trim_white_space(*request.sector).empty()) {
        plan.abi_product = VORLANT_TRY(abi_product_for_sector(*request.sector));
    } else {
        plan.abi_product = std::string(vorlant_base::trim_white_space(request.abi_product));
    }
    plan.abi_sector = abi_sector_name(plan.abi_product);
    // The renderer refused a size it cannot draw only after the search and
    // the channels' downloads.
    if (auto refused = render::frame_size_refusal(request.width, request.height)) return fail(boxed_error(*refused));

    auto texts = product_inputs_for_request(request.products, plan.abi_product, request.allow_high_resolution_full_disk);
    if (texts.empty()) texts = default_satellite_products();
    // Products keep the order of their first mention, and repeats are found by slug, so two
    // spellings that parse to the same slug are drawn once. The channel set merges what the
    // products share: one needing 2 and 13 and another needing 13 leave 2, 13, in ascending order.
    std::set<std::string> seen;
    std::set<std::uint8_t> channels;
    for (const auto& text : texts) {
        const auto product = VORLANT_TRY(GoesSatelliteProduct::parse(text));
        if (!seen.insert(product.slug()).second) continue;
        plan.products.push_back(product);
        for (auto c : product.required_channels()) channels.insert(c);
    }
    plan.channels.assign(channels.begin(), channels.end());
    const bool full_disk = vorlant_base::ascii_uppercase(plan.abi_product).ends_with('F');
    // Looks at the channels the products really need, so an explicitly requested composite is
    // caught as well as a single band. The reduced default, band 13, is not among the refused
    // channels.
    if (full_disk && !request.allow_high_resolution_full_disk) {
        std::vector<std::string> heavy;
        for (auto c : plan.channels)
            if (c == 1 || c == 2 || c == 3 || c == 5) heavy.push_back(fmt::format("{:02}", c));
        // The separator carries the next "C": channels 1, 2 and 5 read as "C01,C02,C05".
        if (!heavy.empty())
            return fail(boxed_error(fmt::format(
                "full-disk GOES channels C{} are high-resolution and can require very large memory; request "
                "lower-resolution IR/RGB products or set allow_high_resolution_full_disk=true",
                fmt::join(heavy, ",C"))));
    }
    plan.satellite = goes::GoesSatellite::parse(request.satellite);
    plan.bucket = VORLANT_TRY(resolve_bucket(settings, request.satellite));
    return plan;
}

// Carries out the plan stage by stage. Scans are treated as running from oldest to newest: the
// last one supplies the report's scan id and times, the directory stamp and the channel files.
Result<GoesSatelliteBatchReport, ProductsError> run_goes_satellite_batch(const GoesSatelliteBatchRequest& request,
                                                                         const BatchServices& services) {
    const auto started = Clock::now();
    // Nothing below touches the disk or the network before these checks pass.
    const StoreSettings settings =
        services.settings ? *services.settings : VORLANT_TRY(StoreSettings::from_environment());
    const BatchPlan plan = VORLANT_TRY(plan_goes_satellite_batch(request, settings));
    // Checked before any directory is made, since the products could not be drawn after all the
    // downloads.
    if (!services.render) return fail(boxed_error("GOES product rendering is not available in this build"));
    VORLANT_TRY(make_dirs(request.cache_dir));
    VORLANT_TRY(make_dirs(request.out_dir));
    const Agent agent = build_agent(settings);

    GoesSatelliteBatchReport report;
    report.satellite = plan.satellite.as_str();
    report.source_bucket = plan.bucket;
    report.abi_product = plan.abi_product;
    report.abi_sector = plan.abi_sector;
    report.domain = request.domain;
    report.domain_label = request.label;
    report.bounds = request.bounds;
    report.width = request.width;
    report.height = request.height;
    for (const auto& p : plan.products) report.products.push_back(p.slug());

    const auto discovery_started = Clock::now();
    // A sequence count of 0 asks for one scan, the same as 1.
    const DiscoveryParameters parameters{request.scan_lookback_hours, request.discovery_retries, request.retry_sleep_ms,
                                         std::max<std::uint64_t>(request.sequence_count, 1)};
    const auto scans = VORLANT_TRY(discover_recent_complete_scans(agent, settings, plan.bucket,
                                                                  plan.abi_product, plan.channels, parameters,
                                                                  services.clock));
    report.timing.discovery_ms = elapsed_ms(discovery_started);
    if (scans.empty()) return fail(boxed_error("GOES ABI discovery returned no scans"));
    const AbiScan& newest = scans.back();
    report.scan_id = newest.scan_id;
    report.scan_time_utc = newest.start;
    report.scan_end_time_utc = newest.end;
    for (const auto& scan : scans)
        for (const auto& [channel, object] : scan.channels) report.source_keys.push_back(object.key);

    // Lets a repeated run stop early when the newest scan is the one the caller names. The report
    // already holds the scan and its source keys, but nothing is downloaded or drawn, and no
    // report file is written.
    if (request.skip_scan_id && *request.skip_scan_id == newest.scan_id) {
        report.skipped = true;
        report.generated_at_utc = services.clock.now();
        report.timing.total_ms = elapsed_ms(started);
        return report;
    }

    const auto abi_started = Clock::now();
    // Filled in step with scans, so downloads[s] belongs to scans[s]; the render loop relies on
    // that pairing.
    std::vector<std::map<std::uint8_t, DownloadedObject>> downloads;
    for (const auto& scan : scans)
        downloads.push_back(VORLANT_TRY(download_abi_channels(agent, settings, plan.bucket, request.cache_dir,
                                                              scan.channels, plan.channels, request.use_cache)));
    report.timing.abi_download_ms = elapsed_ms(abi_started);

    const auto glm_started = Clock::now();
    std::optional<GlmDownload> glm;
    const bool wants_glm = std::any_of(plan.products.begin(), plan.products.end(), [](const GoesSatelliteProduct& p) {
        return p.kind() == GoesSatelliteProduct::Kind::GlmFedGeoColor;
    });
    // Without a lightning product, or with the download switched off, glm stays empty and is
    // passed to the renderer that way. When fetched, the lookback is tied to the newest scan's
    // end, not to the current time.
    if (wants_glm && request.download_glm) {
        glm = VORLANT_TRY(download_recent_glm(agent, settings, plan.bucket, request.cache_dir, newest.end,
                                              request.glm_lookback_hours, request.glm_fetch_count, request.use_cache));
        for (const auto& f : glm->files) report.glm_source_keys.push_back(f.key);
    }
    report.timing.glm_download_ms = elapsed_ms(glm_started);

    const std::string newest_stamp = scan_stamp(newest.start);
    // A single scan draws straight into a directory named by its stamp, such as 20240101T123045Z.
    // A sequence gets sequence_20240101T123045Z, named after its newest scan, with one
    // subdirectory for each scan.
    const fs::path run_dir = request.out_dir / "satellite" / vorlant_base::ascii_lowercase(plan.satellite.as_str()) /
                             sanitize_component(request.domain) /
                             (scans.size() == 1 ? newest_stamp : "sequence_" + newest_stamp);
    VORLANT_TRY(make_dirs(run_dir));
    const auto render_started = Clock::now();
    for (std::size_t s = 0; s < scans.size(); ++s) {
        const fs::path product_dir = scans.size() == 1 ? run_dir : run_dir / scan_stamp(scans[s].start);
        VORLANT_TRY(make_dirs(product_dir));
        for (const auto& product : plan.products) {
            // Artifacts are listed scan by scan, and within a scan in plan order: three scans of
            // two products give six entries. The GIF writer receives this same list.
            report.artifacts.push_back(
                VORLANT_TRY(services.render(product, request, product_dir, downloads[s], glm, plan.satellite, scans[s])));
        }
    }
    // Discovery returns at most the scans asked for; fewer is a sequence drawn
    // short, which the report names rather than passing for a whole one.
    if (auto short_by = sequence_shortfall(request.sequence_count, scans.size(), request.scan_lookback_hours)) {
        // The same shortfall text is entered against every product, because a missing scan
        // shortens all of their sequences. The run still goes on.
        for (const auto& product : plan.products) report.blockers.push_back({product.slug(), *short_by});
    }
    if (request.sequence_gif && scans.size() > 1) {
        report.sequence_gif_path =
            VORLANT_TRY(write_sequence_gif(report.artifacts, run_dir / "goes_satellite_sequence.gif",
                                           request.sequence_gif_delay_ms));
    }
    // Taken after the GIF, so render_ms includes the time spent writing it.
    report.timing.render_ms = elapsed_ms(render_started);

    if (downloads.empty()) return fail(boxed_error("GOES ABI downloads are empty"));
    // File records cover the newest scan only, while source_keys lists the objects of all scans.
    for (const auto& [channel, download] : downloads.back())
        report.channel_files[channel] = source_file_record(settings, plan.bucket, download);
    // The path and times are set before the report is handed to the writer, so total_ms leaves out
    // the time spent writing it.
    report.report_path = run_dir / "vorlant_satellite_report.json";
    report.generated_at_utc = services.clock.now();
    report.timing.total_ms = elapsed_ms(started);
    VORLANT_TRY(write_batch_report(*report.report_path, report));
    return report;
}

}  // namespace vorlant_products::satellite::batch
