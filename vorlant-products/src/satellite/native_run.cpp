// A native sequence run: request checks, discovery, per-scan downloads and
// frames, and the report.

#include <chrono>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "vorlant_base/text.hpp"
#include "vorlant_products/plans/atomic_output.hpp"
#include "vorlant_products/satellite/batch_runner.hpp"
#include "vorlant_products/satellite/native_sequence.hpp"
#include "vorlant_products/satellite/report_json.hpp"

namespace vorlant_products::satellite::native_sequence {

namespace {

namespace fs = std::filesystem;
using vorlant_base::fail;
using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so changes to the system time do not disturb it; fractions of a
// millisecond are cut off.
std::uint64_t elapsed_ms(Clock::time_point since) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

Result<void, ProductsError> make_dirs(const fs::path& dir) {
    VORLANT_TRY(vorlant_base::files::create_directories(dir));
    return {};
}

// Writes the key even without a value, as null, so the report's members do not vary with the
// request.
void optional_u32(Writer& w, std::string_view key, const std::optional<std::uint32_t>& v) {
    w.key(key);
    if (v) w.u64(*v);
    else w.null();
}

// Appends one frame object to the report. A failure returns with the object still open, so the
// writer's content must then be dropped, as native_sequence_report_json does by returning at once.
Result<void, ProductsError> write_frame(Writer& w, const GoesNativeSequenceFrame& f) {
    w.begin_object();
    w.key("product").string(f.product);
    w.key("kind").string(f.kind);
    w.key("band");
    if (f.band) w.u64(*f.band);
    else w.null();
    w.key("satellite").string(f.satellite);
    w.key("scan_id").string(f.scan_id);
    w.key("scan_time_utc").string(rfc3339(f.scan_time_utc));
    w.key("scan_end_time_utc").string(rfc3339(f.scan_end_time_utc));
    w.key("domain").string(f.domain);
    w.key("domain_label").string(f.domain_label);
    write_bounds_member(w, "bounds", f.bounds);
    VORLANT_TRY(path_member(w, "png_path", f.png_path));
    w.key("width").u64(f.width);
    w.key("height").u64(f.height);
    w.key("source_crop_width_px").u64(f.source_crop_width_px);
    w.key("source_crop_height_px").u64(f.source_crop_height_px);
    w.key("source_keys").begin_array();
    for (const auto& k : f.source_keys) w.string(k);
    w.end_array();
    VORLANT_TRY(write_channel_files_member(w, f.channel_files));
    w.key("download_ms").u64(f.download_ms);
    w.key("render_ms").u64(f.render_ms);
    w.end_object();
    return {};
}

}  // namespace

// Turns free text into one path component made of ASCII letters, digits, '-' and '_'. Anything
// else becomes '_', separators and dots included, so the text cannot add directory levels: "../x"
// ends up as "x".
std::string sanitize_component(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto u = static_cast<unsigned char>(text[i]);
        // Explicit ranges keep the result independent of the locale, unlike isalnum.
        const bool keep = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-' ||
                          u == '_';
        out.push_back(keep ? static_cast<char>(u) : '_');
        // One '_' per character: skip the continuation bytes of a UTF-8
        // sequence (bytes that are not UTF-8 count one each).
        std::size_t step = 1;
        // The lead byte tells how long the sequence should be, but only continuation bytes really
        // present are skipped, so a truncated sequence does not swallow the next character.
        // "Zürich" becomes "Z_rich" with a single underscore.
        if (u >= 0xC0) {
            const std::size_t len = u >= 0xF0 ? 4 : u >= 0xE0 ? 3 : 2;
            while (step < len && i + step < text.size() && (static_cast<unsigned char>(text[i + step]) & 0xC0) == 0x80)
                ++step;
        }
        i += step;
    }
    // Underscores at both ends are trimmed, including those already in the text. If nothing else
    // is left, a fixed name avoids an empty component.
    const auto first = out.find_first_not_of('_');
    if (first == std::string::npos) return "domain";
    return out.substr(first, out.find_last_not_of('_') - first + 1);
}

// Names the run directory after the first and last scan, so the scans must be in time order. An
// empty list gives an empty string, but discover_scans reports that case as an error first.
std::string sequence_run_slug(std::span<const AbiScan> scans) {
    if (scans.empty()) return {};
    if (scans.size() == 1) return scan_stamp(scans.front().start);
    return fmt::format("{}_to_{}", scan_stamp(scans.front().start), scan_stamp(scans.back().start));
}

// Serialises the finished report, with members in the order written here. It reads report_path and
// timing as they are, so both must be set before the call.
Result<std::string, ProductsError> native_sequence_report_json(const GoesNativeSequenceReport& r) {
    Writer w(vorlant_base::json::Style::Pretty);
    w.begin_object();
    w.key("ok").boolean(r.ok);
    w.key("generated_at_utc").string(rfc3339(r.generated_at_utc));
    w.key("satellite").string(r.satellite);
    w.key("source_bucket").string(r.source_bucket);
    w.key("abi_product").string(r.abi_product);
    w.key("product").string(r.product);
    w.key("domain").string(r.domain);
    w.key("domain_label").string(r.domain_label);
    write_bounds_member(w, "bounds", r.bounds);
    w.key("downsample").f64(r.downsample);
    optional_u32(w, "max_width", r.max_width);
    optional_u32(w, "max_height", r.max_height);
    w.key("scan_count").u64(r.scan_count);
    w.key("frames").begin_array();
    for (const auto& f : r.frames) VORLANT_TRY(write_frame(w, f));
    w.end_array();
    write_blockers_member(w, r.blockers);
    VORLANT_TRY(path_member(w, "report_path", r.report_path));
    w.key("timing").begin_object();
    w.key("discovery_ms").u64(r.timing.discovery_ms);
    w.key("download_ms").u64(r.timing.download_ms);
    w.key("render_ms").u64(r.timing.render_ms);
    w.key("total_ms").u64(r.timing.total_ms);
    w.end_object();
    w.end_object();
    return std::move(w).take();
}

// Runs the whole sequence: check the request, resolve product and bucket, discover scans, then
// download and render each scan in turn, and finally write the report. The first failure ends the
// run without a report, though frames already rendered stay on disk.
Result<GoesNativeSequenceReport, ProductsError> run_goes_native_sequence(const GoesNativeSequenceRequest& request,
                                                                          const StoreSettings& settings,
                                                                          const DiscoveryClock& clock) {
    const auto run_start = Clock::now();
    // The order west, east, south, north is shared with bounds_scan_angle_box.
    const auto& [west, east, south, north] = request.bounds;
    if (!std::isfinite(west) || !std::isfinite(east) || !std::isfinite(south) || !std::isfinite(north))
        return fail(boxed_error("GOES native sequence bounds must be finite"));
    // Only latitudes must be ordered. West above east is accepted because it means a box across
    // the date line.
    if (std::abs(south) > 90.0 || north < -90.0 || north > 90.0 || !(south < north))
        return fail(boxed_error("GOES native sequence latitude bounds are invalid"));
    if (!std::isfinite(request.downsample) || request.downsample < 1.0)
        return fail(boxed_error("--downsample must be finite and >= 1"));

    std::string prefix;
    // A sector that is not blank takes precedence, and abi_product is then ignored.
    if (request.abi_sector && !vorlant_base::trim_white_space(*request.abi_sector).empty()) {
        prefix = VORLANT_TRY(batch::abi_product_for_sector(*request.abi_sector));
    } else {
        prefix = std::string(vorlant_base::trim_white_space(request.abi_product));
    }
    const auto product = VORLANT_TRY(batch::GoesSatelliteProduct::parse(request.product));
    const std::vector<std::uint8_t> channels = product.required_channels();
    const auto satellite = goes::GoesSatellite::parse(request.satellite);
    const std::string bucket = VORLANT_TRY(resolve_bucket(settings, request.satellite));

    // Created before any listing or download, so an unusable directory fails early.
    VORLANT_TRY(make_dirs(request.cache_dir));
    VORLANT_TRY(make_dirs(request.out_dir));

    GoesNativeSequenceReport report;
    const Agent agent = build_agent(settings);
    const auto discovery_start = Clock::now();
    const std::vector<AbiScan> scans =
        VORLANT_TRY(discover_scans(agent, settings, bucket, prefix, channels, request, clock));
    report.timing.discovery_ms = elapsed_ms(discovery_start);

    // The path contains the slug of the scans found, so it can only be formed after discovery.
    const fs::path run_dir = request.out_dir / "satellite" / vorlant_base::ascii_lowercase(satellite.as_str()) /
                             "native_sequence" / sanitize_component(request.domain_slug) / sequence_run_slug(scans);
    VORLANT_TRY(make_dirs(run_dir));

    for (const AbiScan& scan : scans) {
        const auto download_start = Clock::now();
        // Channels of one scan are fetched together, while the scans themselves are handled one
        // after another.
        const auto downloads = VORLANT_TRY(download_scan_channels(settings, bucket, request.cache_dir, scan.channels,
                                                                  channels, request.use_cache,
                                                                  request.download_workers));
        const std::uint64_t download_ms = elapsed_ms(download_start);
        fs::path frame_dir = run_dir;
        // A lone scan writes straight into run_dir, whose name already carries its stamp; several
        // scans get a subdirectory each.
        if (scans.size() > 1) {
            frame_dir /= scan_stamp(scan.start);
            VORLANT_TRY(make_dirs(frame_dir));
        }
        const auto render_start = Clock::now();
        auto frame = VORLANT_TRY(
            render_native_crop_frame(request, product, satellite, bucket, scan, downloads, frame_dir, settings));
        frame.download_ms = download_ms;
        // Covers reading the channel files and saving the PNG as well as colouring.
        frame.render_ms = elapsed_ms(render_start);
        report.timing.download_ms += frame.download_ms;
        report.timing.render_ms += frame.render_ms;
        report.frames.push_back(std::move(frame));
    }

    report.generated_at_utc = clock.now();
    report.satellite = satellite.as_str();
    report.source_bucket = bucket;
    report.abi_product = prefix;
    report.product = product.slug();
    report.domain = request.domain_slug;
    report.domain_label = request.domain_label;
    report.bounds = request.bounds;
    report.downsample = request.downsample;
    report.max_width = request.max_width;
    report.max_height = request.max_height;
    report.scan_count = scans.size();
    // Only a request for the latest scans can fall short of a count. With an explicit window,
    // whatever was found is the answer. A shortfall is recorded as a blocker and does not fail the
    // run.
    if (!request.start_time_utc) {
        if (auto short_by = sequence_shortfall(request.latest_count, scans.size(), request.scan_lookback_hours)) {
            report.blockers.push_back({report.product, *short_by});
        }
    }
    // Set before serialising because the path is itself a member of the report.
    report.report_path = run_dir / "vorlant_goes_native_sequence_report.json";
    // Taken before the report is serialised and written, so that time is not included.
    report.timing.total_ms = elapsed_ms(run_start);
    const std::string text = VORLANT_TRY(native_sequence_report_json(report));
    // The byte view points into text, which must stay alive until the write returns.
    VORLANT_TRY(publication::atomic_write_bytes(report.report_path,
                                                {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
    return report;
}

}  // namespace vorlant_products::satellite::native_sequence
