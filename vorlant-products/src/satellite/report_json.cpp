/*
 * Turns a finished batch report into indented JSON text and saves it to a file. The writing
 * function first builds the full text, which is produced by passing one Writer by reference
 * through small helpers that each append a key and its value to the object currently open. Output
 * order is therefore call order, and each begin needs its matching end. A path that fails its text
 * check stops the build, and the error travels up before the output file is touched.
 */
#include "vorlant_products/satellite/report_json.hpp"

#include "vorlant_products/plans/atomic_output.hpp"
#include "vorlant_products/satellite/goes.hpp"

namespace vorlant_products::satellite {

namespace {

using common::ProductsError;
using vorlant_base::Result;

// An empty list still writes its key with an empty array, so readers need not handle a missing
// member.
void strings_member(Writer& w, std::string_view key, const std::vector<std::string>& items) {
    w.key(key).begin_array();
    for (const auto& s : items) w.string(s);
    w.end_array();
}

void time_member(Writer& w, std::string_view key, UtcTime t) { w.key(key).string(rfc3339(t)); }

}  // namespace

// The check comes before the key is written, so a refused path leaves no key without a value. The
// enclosing objects remain open at that point, and the caller has to abandon the writer, as
// VORLANT_TRY does here by returning.
Result<void, ProductsError> path_member(Writer& w, std::string_view key, const std::filesystem::path& path) {
    VORLANT_TRY(publication::json_path_text_ok(path));
    w.key(key).string(path.native());
    return {};
}

// Written as a bare array in the stored order of west, east, south, north, so readers depend on
// position and not on names.
void write_bounds_member(Writer& w, std::string_view key, const Bounds& bounds) {
    w.key(key).begin_array();
    for (double v : bounds) w.f64(v);
    w.end_array();
}

// JSON keys are strings, so channel 2 becomes "2" without padding. The map iterates in ascending
// channel number, which gives 2 before 13 where sorting by text would not.
Result<void, ProductsError> write_channel_files_member(Writer& w, const std::map<std::uint8_t, GoesSourceFile>& files) {
    w.key("channel_files").begin_object();
    for (const auto& [channel, f] : files) {
        w.key(std::to_string(channel)).begin_object();
        w.key("key").string(f.key);
        w.key("url").string(f.url);
        w.key("size_bytes").u64(f.size_bytes);
        w.key("last_modified").string(f.last_modified);
        VORLANT_TRY(path_member(w, "local_path", f.local_path));
        w.key("cache_hit").boolean(f.cache_hit);
        w.end_object();
    }
    w.end_object();
    return {};
}

// Elements keep the order of the vector, and one bad png_path fails the whole report instead of
// dropping that artifact.
Result<void, ProductsError> write_artifacts_member(Writer& w, const std::vector<GoesSatelliteArtifact>& artifacts) {
    w.key("artifacts").begin_array();
    for (const auto& a : artifacts) {
        w.begin_object();
        w.key("product").string(a.product);
        w.key("title").string(a.title);
        w.key("kind").string(a.kind);
        // The key goes out first and exactly one value must follow, so the absent case writes null
        // explicitly.
        w.key("band");
        if (a.band) w.u64(*a.band);
        else w.null();
        w.key("satellite").string(a.satellite);
        time_member(w, "scan_time_utc", a.scan_time_utc);
        time_member(w, "product_time_utc", a.product_time_utc);
        w.key("domain").string(a.domain);
        w.key("domain_label").string(a.domain_label);
        write_bounds_member(w, "bounds", a.bounds);
        w.key("resolution").string(a.resolution);
        VORLANT_TRY(path_member(w, "png_path", a.png_path));
        strings_member(w, "source_keys", a.source_keys);
        time_member(w, "generated_at_utc", a.generated_at_utc);
        const auto& o = a.mapbox_overlay;
        w.key("mapbox_overlay").begin_object();
        w.key("overlay_type").string(o.overlay_type);
        // The overlay repeats the bounds inside its own object, which lets a map client use that
        // object by itself.
        write_bounds_member(w, "bounds", o.bounds);
        w.key("coordinates").begin_array();
        // Each corner becomes its own two-number array, longitude first, in the clockwise order
        // set when the artifact was made.
        for (const auto& corner : o.coordinates) w.begin_array().f64(corner[0]).f64(corner[1]).end_array();
        w.end_array();
        w.key("opacity");
        if (o.opacity) w.f64(*o.opacity);
        else w.null();
        time_member(w, "timestamp", o.timestamp);
        w.end_object();
        w.key("timing_ms").u64(a.timing_ms);
        w.end_object();
    }
    w.end_array();
    return {};
}

// Carries the product and the reason for each blocker; an empty list gives an empty array.
void write_blockers_member(Writer& w, const std::vector<GoesSatelliteBlocker>& blockers) {
    w.key("blockers").begin_array();
    for (const auto& b : blockers) {
        w.begin_object();
        w.key("product").string(b.product);
        w.key("reason").string(b.reason);
        w.end_object();
    }
    w.end_array();
}

// All values are whole milliseconds copied as they stand. The total is a field of its own and is
// not summed from the others here.
void write_timing_member(Writer& w, const GoesSatelliteTiming& t) {
    w.key("timing").begin_object();
    w.key("discovery_ms").u64(t.discovery_ms);
    w.key("abi_download_ms").u64(t.abi_download_ms);
    w.key("glm_download_ms").u64(t.glm_download_ms);
    w.key("render_ms").u64(t.render_ms);
    w.key("total_ms").u64(t.total_ms);
    w.end_object();
}

// Begins and ends the root object itself, so the helpers may only be called between those two
// calls. The early returns drop the local writer, and no partial text reaches the caller.
Result<std::string, ProductsError> batch_report_json(const GoesSatelliteBatchReport& r) {
    Writer w(vorlant_base::json::Style::Pretty);
    w.begin_object();
    w.key("ok").boolean(r.ok);
    w.key("skipped").boolean(r.skipped);
    time_member(w, "generated_at_utc", r.generated_at_utc);
    w.key("satellite").string(r.satellite);
    w.key("source_bucket").string(r.source_bucket);
    w.key("abi_product").string(r.abi_product);
    w.key("abi_sector").string(r.abi_sector);
    w.key("scan_id").string(r.scan_id);
    time_member(w, "scan_time_utc", r.scan_time_utc);
    time_member(w, "scan_end_time_utc", r.scan_end_time_utc);
    w.key("domain").string(r.domain);
    w.key("domain_label").string(r.domain_label);
    write_bounds_member(w, "bounds", r.bounds);
    w.key("width").u64(r.width);
    w.key("height").u64(r.height);
    strings_member(w, "products", r.products);
    strings_member(w, "source_keys", r.source_keys);
    strings_member(w, "glm_source_keys", r.glm_source_keys);
    VORLANT_TRY(write_channel_files_member(w, r.channel_files));
    VORLANT_TRY(write_artifacts_member(w, r.artifacts));
    write_blockers_member(w, r.blockers);
    // The two optional paths differ on purpose of format: without a sequence GIF its key is left
    // out, while report_path is always present and is null when unset.
    if (r.sequence_gif_path) VORLANT_TRY(path_member(w, "sequence_gif_path", *r.sequence_gif_path));
    if (r.report_path) {
        VORLANT_TRY(path_member(w, "report_path", *r.report_path));
    } else {
        w.key("report_path").null();
    }
    write_timing_member(w, r.timing);
    w.end_object();
    // take is called on an rvalue, so the writer gives up its text and must not be used after
    // this.
    return std::move(w).take();
}

// The text is held in a local because the byte view passed on only points into it and has to stay
// valid for the whole write.
Result<void, ProductsError> write_batch_report(const std::filesystem::path& path, const GoesSatelliteBatchReport& report) {
    const std::string text = VORLANT_TRY(batch_report_json(report));
    return publication::atomic_write_bytes(path, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

}  // namespace vorlant_products::satellite
