/*
 * Turns a directory of GLM flash files into a projected map image and a JSON file for one
 * longitude/latitude box. The render function collects the flashes, keeps those inside the box,
 * builds a blank projected map over the box, adds a rim and a dot for each overlay, writes the PNG
 * and then the JSON. The same filtered list feeds the dots, the subtitle, the JSON and the
 * reported counts, so they have to be changed together. Raw west and east travel beside the
 * normalized ones, because two different inputs can reduce to one meridian and only the raw pair
 * tells a full circle from a zero-width box.
 */
#include "vorlant_products/lightning/map.hpp"

#include <chrono>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "vorlant_base/longitude.hpp"
#include "vorlant_base/json.hpp"
#include "vorlant_base/text.hpp"
#include "vorlant_products/plans/atomic_output.hpp"
#include "vorlant_products/plans/presentation.hpp"
#include "vorlant_products/satellite/goes.hpp"
#include "vorlant_products/satellite/report_json.hpp"
#include "vorlant_render/color.hpp"
#include "vorlant_render/layout.hpp"
#include "vorlant_render/presentation.hpp"
#include "vorlant_render/projected_map.hpp"
#include "vorlant_render/projection.hpp"
#include "vorlant_render/renderer.hpp"
#include "vorlant_render/request.hpp"

namespace vorlant_products::lightning {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vorlant_base::fail;

// The rim under every dot of the lightning map: the age ramp starts at white,
// which the map's white background would otherwise swallow.
constexpr vorlant_render::color::Rgba kDotRim{24, 24, 24, 255};

// The text names the conditions that normalized_bounds tests, so a change to either has to be made
// in both.
constexpr std::string_view kBoundsText =
    "bounds must be finite [west,east,south,north] values with south < north and valid latitudes";

// The steady clock does not run backwards, so the difference is not negative and the unsigned cast
// cannot wrap. Fractions are cut off: 1.9 ms is reported as 1.
std::uint64_t elapsed_ms(Clock::time_point since) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// The west and east of the box on [0, 360) with east moved past west, and the
// span between them. West and east naming one meridian from two sides (-180
// and 180) are the whole circle, as the flash filter reads them.
struct LongitudeFrame {
    double west = 0.0;
    // Degrees travelled going east from west, from 0 up to 360.
    double span = 0.0;
};

// Takes the raw and the normalized pair of the same box. West 170 and east -170 become 170 and
// 190, a span of 20; west 10 and east -10 become 10 and 350, a span of 340.
LongitudeFrame longitude_frame(double raw_west, double raw_east, double west, double east) {
    const double w0 = vorlant_base::longitude_0_360(west);
    double e0 = vorlant_base::longitude_0_360(east);
    // A box over the prime meridian has its east below its west here: -10 to 10 reads 350 and 10,
    // and the added turn makes it 350 to 370.
    if (w0 > e0) e0 += 360.0;
    double span = e0 - w0;
    // A zero span is ambiguous after reduction. Raw values that differ mean the full circle; raw
    // values that are equal keep a width of zero.
    if (span == 0.0 && raw_west != raw_east) span = 360.0;
    return {w0, span};
}

// "YYYYMMDDTHHMMSSZ" of the satellite stamps, cut to the minute.
std::string minute_stamp(UtcTime t) {
    // "20240501T123456Z" loses its last three characters, "56Z", and gets the Z back:
    // "20240501T1234Z". Seconds are dropped and not rounded, so all times within one minute give
    // the same folder name.
    std::string s = satellite::scan_stamp(t);
    return s.substr(0, s.size() - 3) + "Z";
}

// Reads the two digit pairs after the 'T', so "20240501T123456Z" gives "12:34". The date is lost,
// which is why a window over midnight reads like "23:58-00:03Z".
std::string clock_text(UtcTime t) {
    const std::string s = satellite::scan_stamp(t);
    const std::size_t at = s.find('T');
    return s.substr(at + 1, 2) + ":" + s.substr(at + 3, 2);
}

// The key is written even without a time, with null as its value, so the object keeps the same
// members for every run.
void time_or_null(vorlant_base::json::Writer& w, std::string_view key, const std::optional<UtcTime>& t) {
    w.key(key);
    if (t) w.string(satellite::rfc3339(*t));
    else w.null();
}

// Absent measurements become null and not 0, which a reader could take for a measured value.
void optional_number(vorlant_base::json::Writer& w, std::string_view key, const std::optional<double>& v) {
    w.key(key);
    if (v) w.f64(*v);
    else w.null();
}

// Only the message text is carried over into the product error.
ProductsError satellite_error(const SatelliteError& e) { return ProductsError::message(e.message); }

ProductsError map_error(const vorlant_render::projected_map::ProjectedMapError& e) {
    return ProductsError::message(e.text);
}

}  // namespace

// Checks the box and reduces its longitudes; latitudes come back unchanged. West may be greater
// than east, as in a box over the date line, but south must be strictly below north, so a box
// without height is refused.
Result<std::array<double, 4>, ProductsError> normalized_bounds(double west, double east, double south, double north) {
    const bool ok = std::isfinite(west) && std::isfinite(east) && std::isfinite(south) && std::isfinite(north) &&
                    south >= -90.0 && north <= 90.0 && south < north;
    if (!ok) return fail(ProductsError::message(std::string(kBoundsText)));
    return std::array<double, 4>{vorlant_base::half_turn_longitude(west), vorlant_base::half_turn_longitude(east),
                                 south, north};
}

// A box that fails the check gives an empty list and no error. The render function reports such a
// box itself when it normalizes the bounds for the map.
std::vector<GlmFlash> flashes_in_domain(const std::vector<GlmFlash>& flashes, const std::array<double, 4>& bounds) {
    if (!normalized_bounds(bounds[0], bounds[1], bounds[2], bounds[3])) return {};
    // The filter reduces longitudes itself; the raw west and east keep the
    // whole-circle reading of a box from -180 to 180.
    return keep_flashes_in_bounds(flashes, bounds[0], bounds[1], bounds[2], bounds[3]);
}

// Builds the folder name of a domain: ASCII letters are lowered, digits and '-' are kept, and
// other characters become '_'. "São Paulo" gives "s_o_paulo", with one '_' for the two bytes of
// the accented letter. A name with nothing to keep gives an empty string.
std::string lightning_domain_slug(std::string_view domain) {
    const std::string_view trimmed = vorlant_base::trim_white_space(domain);
    std::string out;
    out.reserve(trimmed.size());
    bool in_run = false;
    for (const char c : trimmed) {
        // As a plain char, bytes above 0x7F may be negative; the unsigned copy keeps the range
        // tests and the bit masks below well defined.
        const auto u = static_cast<unsigned char>(c);
        const bool keep = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '-';
        if (keep) {
            out.push_back(static_cast<char>(u >= 'A' && u <= 'Z' ? u + ('a' - 'A') : u));
            in_run = false;
        } else if (!in_run || (u & 0xC0) != 0x80) {
            // One '_' per character: the continuation bytes of a UTF-8
            // sequence belong to the character its lead byte started.
            out.push_back('_');
            // Only a non-ASCII byte opens a run. Two spaces in a row therefore give two
            // underscores, while the continuation bytes after a lead byte add none.
            in_run = (u & 0x80) != 0;
        }
    }
    // Underscores are stripped at both ends only; those between kept characters stay.
    const auto first = out.find_first_not_of('_');
    if (first == std::string::npos) return {};
    const auto last = out.find_last_not_of('_');
    return out.substr(first, last - first + 1);
}

// The window starts at the earliest flash in the box and ends at the end of the whole collection,
// or at the latest flash in the box when the collection has none. The list need not be sorted.
std::string lightning_time_window_text(const std::vector<GlmFlash>& in_domain,
                                       const std::optional<UtcTime>& collection_last) {
    std::optional<UtcTime> first, latest;
    for (const auto& f : in_domain) {
        if (!first || f.time_utc < *first) first = f.time_utc;
        if (!latest || f.time_utc > *latest) latest = f.time_utc;
    }
    const std::optional<UtcTime> end = collection_last ? collection_last : latest;
    if (!end) return "no flashes in domain";
    // With no flash in the box but a known collection end of 12:34, both sides use that end and
    // the text is "12:34-12:34Z".
    return fmt::format("{}-{}Z", clock_text(first ? *first : *end), clock_text(*end));
}

// The time window and the total count describe the whole collection, while the domain count and
// the flash array describe the filtered list. Bounds are written as requested, not normalized.
std::string glm_lightning_data_json(const GlmLightningRenderRequest& request, const CollectedGlmFlashes& collected,
                                    const std::vector<GlmFlash>& in_domain) {
    vorlant_base::json::Writer w(vorlant_base::json::Style::Pretty);
    w.begin_object();
    w.key("domain").string(request.domain);
    w.key("domain_label").string(request.domain_label);
    satellite::write_bounds_member(w, "bounds", request.bounds);
    w.key("time_window").begin_object();
    time_or_null(w, "first", collected.first);
    time_or_null(w, "last", collected.last);
    w.end_object();
    w.key("flash_count_total").u64(collected.flashes.size());
    w.key("flash_count_in_domain").u64(in_domain.size());
    w.key("flashes").begin_array();
    for (const auto& f : in_domain) {
        w.begin_object();
        w.key("lat").f64(f.lat);
        w.key("lon").f64(f.lon);
        optional_number(w, "energy_j", f.energy_j);
        optional_number(w, "area_m2", f.area_m2);
        w.key("time_utc").string(satellite::rfc3339(f.time_utc));
        w.key("source_file").string(f.source_file);
        w.end_object();
    }
    w.end_array();
    w.end_object();
    // Taking the text consumes the writer, so it has to come after the outermost object is closed.
    return std::move(w).take();
}

// Starts from the dot's own marker, so position, shape and line width follow any change made
// there. Only color and size differ: a dot of size 4 gets a rim of size 7.
vorlant_render::overlay::ProjectedPointMarker lightning_dot_rim(const LightningPointOverlay& dot) {
    vorlant_render::overlay::ProjectedPointMarker m = lightning_dot_marker(dot);
    m.color = kDotRim.to_u32();
    m.size = dot.size + 3;
    return m;
}

vorlant_render::overlay::ProjectedPointMarker lightning_dot_marker(const LightningPointOverlay& dot) {
    vorlant_render::overlay::ProjectedPointMarker m;
    m.x = dot.x;
    m.y = dot.y;
    m.color = vorlant_render::color::Rgba{dot.color[0], dot.color[1], dot.color[2], dot.color[3]}.to_u32();
    m.size = dot.size;
    m.width = 1;
    m.shape = 3;
    return m;
}

// Writes the PNG first and the JSON second, and returns at the first error, so a failed render
// writes no new JSON. The report's timings are filled in as each stage ends.
Result<GlmLightningRenderReport, ProductsError> render_glm_lightning_map(const GlmLightningRenderRequest& request) {
    namespace rq = vorlant_render::request;
    const auto total_start = Clock::now();

    // The error_code overload keeps a failed query from throwing; a failed query and a missing
    // path then end in the same message, before any folder is created.
    std::error_code ec;
    const auto status = fs::status(request.data_dir, ec);
    if (ec || !fs::exists(status)) return fail(ProductsError::message(fmt::format("GLM data dir not found: {}", request.data_dir.string())));

    GlmLightningRenderReport report;
    const auto ingest_start = Clock::now();
    auto collected_or = collect_glm_flashes(request.data_dir);
    if (!collected_or) return fail(satellite_error(collected_or.error()));
    const CollectedGlmFlashes collected = std::move(*collected_or);
    report.timing.ingest_ms = elapsed_ms(ingest_start);

    // Passes the raw request bounds, since the filter needs them to recognise a full circle.
    const std::vector<GlmFlash> in_domain = flashes_in_domain(collected.flashes, request.bounds);
    std::optional<UtcTime> latest_in_domain;
    for (const auto& f : in_domain)
        if (!latest_in_domain || f.time_utc > *latest_in_domain) latest_in_domain = f.time_utc;
    // Read once, so the reference time and the folder name agree when both fall back to the
    // current time.
    const UtcTime now = satellite::utc_now();
    // Flash ages are measured back from this time: the end of the collection, else the newest
    // flash in the box, else now. Old data is thus colored by its age within its own collection
    // and not by today's clock.
    const UtcTime reference = collected.last ? *collected.last : latest_in_domain ? *latest_in_domain : now;

    // A collection ending at 12:34:56 on 2024-05-01 for "Gulf Coast" goes to
    // lightning/gulf_coast/20240501T1234Z/raw below the output directory.
    const fs::path folder = request.out_dir / "lightning" / lightning_domain_slug(request.domain) /
                            minute_stamp(collected.last ? *collected.last : now) / "raw";
    VORLANT_TRY(vorlant_base::files::create_directories(folder));
    report.png_path = folder / "glm_flashes.png";
    report.data_json_path = folder / "glm_flashes.json";

    const auto request_start = Clock::now();
    const auto b = VORLANT_TRY(normalized_bounds(request.bounds[0], request.bounds[1], request.bounds[2],
                                                 request.bounds[3]));
    const double south = std::min(b[2], b[3]);
    const double north = std::max(b[2], b[3]);
    const LongitudeFrame frame = longitude_frame(request.bounds[0], request.bounds[1], b[0], b[1]);

    // The mesh has 48 points a side and so 47 steps; the divisor 47.0 below is kMesh - 1 and must
    // change with it.
    constexpr std::size_t kMesh = 48;
    std::vector<float> lats(kMesh * kMesh), lons(kMesh * kMesh);
    for (std::size_t j = 0; j < kMesh; ++j) {
        for (std::size_t k = 0; k < kMesh; ++k) {
            // Row 0 lies on the south edge and row 47 exactly on the north edge.
            lats[j * kMesh + k] = static_cast<float>(south + (north - south) * static_cast<double>(j) / 47.0);
            // The longitude runs on past 360 where the box does, as in 350 to 370, and is wrapped
            // only when stored, so the steps stay even.
            const double lon = frame.west + frame.span * static_cast<double>(k) / 47.0;
            lons[j * kMesh + k] = static_cast<float>(vorlant_base::half_turn_longitude(lon));
        }
    }

    // The map is drawn twice its size and scaled down: its frame's extent is
    // sized for the frame on that canvas, whose margins do not double with
    // it (the output canvas's frame stretched the map 3 % across).
    const rq::ChromeScale chrome = rq::ChromeScale::Auto{1500, 1300, 1.0f, 2.4f};
    // Used for the aspect ratio here and for the request further down; the two must match, or the
    // map extent no longer fits the frame it is drawn in. The same holds for the visual mode, the
    // size and the chrome scale.
    constexpr std::uint32_t kSupersample = 2;
    const double aspect = vorlant_render::render::map_frame_aspect_ratio_for_canvas(
        vorlant_render::presentation::ProductVisualMode::OverlayAnalysis, request.width, request.height, false, true,
        false, chrome, kSupersample);
    // The box as the map products read bounds: west to east going east, a
    // box all the way round (-180 to 180 among them) 360 degrees wide. Its
    // projection, frame and basemap are chosen as for every product map: a
    // polar box on a polar stereographic map, not on a cone that cannot show
    // it (the map had no basemap and every flash in one corner).
    const vorlant_render::projected_map::GeographicBounds box{frame.west, frame.west + frame.span, south, north};
    const std::optional<vorlant_core::NativeGridProjection> geographic =
        vorlant_core::NativeGridProjection{vorlant_core::NativeGridProjection::Geographic{}};
    vorlant_render::projected_map::ProjectedMapOptions options =
        direct::product_map_plan(lats, lons, geographic, box, aspect).options;
    // Set after the plan has been made, so it replaces the padding the plan chose.
    options.pad_fraction = 0.02;
    auto map_or = vorlant_render::projected_map::build_projected_map_with_options(lats, lons, options);
    if (!map_or) return fail(map_error(map_or.error()));
    // Without a projection the flashes cannot be placed, so this is an error and not a map without
    // dots.
    if (!map_or->projection) return fail(ProductsError::message("lightning map has no projection"));
    const vorlant_render::projection::ProjectionProjector projection = *map_or->projection;

    // The mesh vectors are moved away here, so the plan and the projected map, which read them,
    // have to come first.
    auto grid = VORLANT_TRY(rq::LatLonGrid::make(kMesh, kMesh, std::move(lats), std::move(lons)));
    auto field = VORLANT_TRY(
        rq::Field2D::make("glm_lightning_flashes", "flashes", std::move(grid), std::vector<float>(kMesh * kMesh, 0.0f)));
    // The blank two-level scale draws no field: only the basemap and dots.
    rq::MapRenderRequest map = rq::MapRenderRequest::contour_only(std::move(field));
    map.fill_density = 1;
    map.fill_density_min_levels = rq::MapRenderRequest::kNoLevelLimit;
    map.palette_density = 1;
    map.continuous_colorbar = true;
    map.title = "GOES GLM Lightning";
    map.subtitle_left =
        fmt::format("{} | {}", request.domain_label, lightning_time_window_text(in_domain, collected.last));
    map.subtitle_right = fmt::format("{} flashes | recency <= {:.0f} min", in_domain.size(), request.max_age_min);
    // The same projected map supplied the projection used for the dots, which keeps basemap and
    // dots in one coordinate system.
    rq::apply_projected_map(map, *map_or);
    for (const auto& dot : lightning_point_overlays(in_domain, reference, projection, request.max_age_min)) {
        // The rim goes in ahead of its dot, so that the dot lies on top and the rim shows only
        // around it.
        map.point_markers.push_back(lightning_dot_rim(dot));
        map.point_markers.push_back(lightning_dot_marker(dot));
        }
    map.width = request.width;
    map.height = request.height;
    map.supersample = kSupersample;
    map.visual_mode = vorlant_render::presentation::ProductVisualMode::OverlayAnalysis;
    map.chrome_scale = chrome;
    report.timing.render_request_ms = elapsed_ms(request_start);

    const auto render_start = Clock::now();
    const auto png = request.high_speed_png != 0 ? vorlant_render::PngEncodeOptions::Fast
                                                 : vorlant_render::PngEncodeOptions::Default;
    VORLANT_TRY(vorlant_render::OrdaneRenderer{}.save_png_profile_with_options_and_style(
        map, report.png_path, png, vorlant_render::presentation::StaticPlotStyle::from_env()));
    report.timing.render_ms = elapsed_ms(render_start);

    const auto json_start = Clock::now();
    {
        // The byte view handed to the writer points into this string, which therefore has to live
        // until the write is done.
        const std::string text = glm_lightning_data_json(request, collected, in_domain);
        VORLANT_TRY(publication::atomic_write_bytes(
            report.data_json_path, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
    }
    report.timing.write_json_ms = elapsed_ms(json_start);

    report.domain = request.domain;
    report.domain_label = request.domain_label;
    report.bounds = request.bounds;
    report.flash_count_total = collected.flashes.size();
    report.flash_count_in_domain = in_domain.size();
    report.flash_count_drawn = in_domain.size();
    report.n_files = collected.n_files;
    report.time_window = {collected.first, collected.last};
    report.data_dir = request.data_dir;
    // Taken last, so the total also covers the folder setup and the JSON write.
    report.timing.total_ms = elapsed_ms(total_start);
    return report;
}

}  // namespace vorlant_products::lightning
