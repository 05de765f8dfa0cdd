/*
 * Turns JSON request text for two GOES render jobs, a satellite batch and a native sequence, into
 * filled-in library requests, runs them and returns their reports as JSON text. Each job goes
 * through two steps: a reader maps JSON members onto a record of optionals, then an impl function
 * settles the domain or box, replaces absent members with defaults and calls the runner. Reading
 * errors are json errors placed in the text, while later failures become Python value or runtime
 * errors. The field tables and the reader switches are tied by position and must change together.
 * Nothing is kept between calls.
 */
#include "vorlant_python/satellite_requests.hpp"

#include <chrono>

#include <fmt/format.h>

#include "record_reader.hpp"
#include "vorlant_products/satellite/batch.hpp"
#include "vorlant_products/satellite/batch_runner.hpp"
#include "vorlant_products/satellite/native_sequence.hpp"
#include "vorlant_products/satellite/report_json.hpp"
#include "vorlant_python/defaults.hpp"
#include "vorlant_python/domains.hpp"

namespace vorlant_python {

namespace {

namespace fs = std::filesystem;
namespace ns = vorlant_products::satellite::native_sequence;
using vorlant_base::fail;
using vorlant_base::Result;

// These failure texts are literals, so the views returned through Cursor and parse_rfc3339_parts
// stay valid after the parsed text is gone.
constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kShort = "premature end of input";
constexpr std::string_view kRange = "input is out of range";

// Reads date-time pieces left to right.
struct Cursor {
    // A view only: the caller's characters must outlive the cursor.
    std::string_view text;
    // Index of the next unread character. A failed read leaves it on the offending character, or
    // at the end of the text.
    std::size_t at = 0;

    // Reads exactly n decimal digits, with no sign or padding accepted: "07" gives 7, while "7"
    // followed by the end is a premature end. Callers ask for at most four digits, so the value
    // cannot overflow.
    Result<unsigned, std::string_view> digits(std::size_t n) {
        unsigned v = 0;
        for (std::size_t i = 0; i < n; ++i, ++at) {
            if (at >= text.size()) return fail(kShort);
            const char c = text[at];
            if (c < '0' || c > '9') return fail(kInvalid);
            v = v * 10 + static_cast<unsigned>(c - '0');
        }
        return v;
    }
    // Consumes one character if it is any of those in one_of; the argument is a set of
    // alternatives, not a sequence to match.
    Result<void, std::string_view> expect(std::string_view one_of) {
        if (at >= text.size()) return fail(kShort);
        if (one_of.find(text[at]) == std::string_view::npos) return fail(kInvalid);
        ++at;
        return {};
    }
};

// Checks the shape of the whole text first, then the ranges of the date and clock numbers, then
// the calendar. The order decides which error is reported: "2024-13-01T00:00:00" fails as a
// premature end because the offset is missing, before month 13 is looked at.
Result<UtcTime, std::string_view> parse_rfc3339_parts(std::string_view text) {
    using namespace std::chrono;
    Cursor c{text};
    const unsigned year = VORLANT_TRY(c.digits(4));
    VORLANT_TRY(c.expect("-"));
    const unsigned month = VORLANT_TRY(c.digits(2));
    VORLANT_TRY(c.expect("-"));
    const unsigned day = VORLANT_TRY(c.digits(2));
    // The date and time may be joined by T, t or a single space.
    VORLANT_TRY(c.expect("Tt "));
    const unsigned hour = VORLANT_TRY(c.digits(2));
    VORLANT_TRY(c.expect(":"));
    const unsigned minute = VORLANT_TRY(c.digits(2));
    VORLANT_TRY(c.expect(":"));
    const unsigned second = VORLANT_TRY(c.digits(2));
    std::int64_t nanos = 0;
    if (c.at < text.size() && text[c.at] == '.') {
        ++c.at;
        std::size_t count = 0;
        // Worth of the first fraction digit in nanoseconds, divided by ten after each digit used:
        // ".25" gives 2 * 100000000 + 5 * 10000000 = 250000000.
        std::int64_t scale = 100000000;
        while (c.at < text.size() && text[c.at] >= '0' && text[c.at] <= '9') {
            // Digits after the ninth are consumed but add nothing, so finer fractions are
            // truncated rather than rounded or refused.
            if (count < 9) nanos += (text[c.at] - '0') * scale, scale /= 10;
            ++count, ++c.at;
        }
        // A dot needs at least one digit after it: "12:00:00." is a premature end and "12:00:00.Z"
        // an invalid character.
        if (count == 0) return fail(c.at >= text.size() ? kShort : kInvalid);
    }
    std::int64_t offset_minutes = 0;
    // The offset is mandatory; a time without Z or a signed hh:mm is refused rather than taken as
    // UTC.
    if (c.at >= text.size()) return fail(kShort);
    const char sign = text[c.at];
    if (sign == 'Z' || sign == 'z') {
        ++c.at;
    } else if (sign == '+' || sign == '-') {
        ++c.at;
        const unsigned oh = VORLANT_TRY(c.digits(2));
        VORLANT_TRY(c.expect(":"));
        const unsigned om = VORLANT_TRY(c.digits(2));
        if (oh > 23 || om > 59) return fail(kRange);
        // "+05:30" gives 330 and "-08:00" gives -480. The cast comes before the multiplication
        // because oh and om are unsigned, and a product with -1 in that type would wrap to a huge
        // positive number.
        offset_minutes = (sign == '+' ? 1 : -1) * static_cast<std::int64_t>(oh * 60 + om);
    } else {
        return fail(kInvalid);
    }
    // The whole text must be used up, so even a trailing space is refused.
    if (c.at != text.size()) return fail(std::string_view("trailing input"));
    // Second 60 is let through for leap seconds. Day is only held to 31 here; the length of the
    // actual month is checked below.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
        return fail(kRange);
    }
    const year_month_day date{std::chrono::year(static_cast<int>(year)), std::chrono::month(month),
                              std::chrono::day(day)};
    // Catches days the month does not have, such as 2023-02-29 or April 31.
    if (!date.ok()) return fail(std::string_view("no possible date and time matching input"));
    // A leap second (:60) is the instant after :59.
    const auto local = sys_days(date) + hours(hour) + minutes(minute) + seconds(second) + nanoseconds(nanos);
    // The offset is how far local time runs ahead of UTC, so it is subtracted:
    // 2024-01-01T00:30:00+01:00 becomes 2023-12-31T23:30:00Z.
    return UtcTime(local - minutes(offset_minutes));
}

// A date-time member: the text read as an RFC 3339 instant, its failure at
// the value's position.
Result<void, json::Error> read_time(std::optional<UtcTime>& out, const json::Value& v) {
    std::optional<std::string> text;
    VORLANT_TRY(read_optional(text, v));
    // With no text the member counts as absent, and any time already in out is cleared.
    if (!text) {
        out.reset();
        return {};
    }
    auto t = parse_rfc3339_utc(*text);
    if (!t) return fail(json::custom_error(t.error(), v.end()));
    out = *t;
    return {};
}

// The order matters: a word's position is the byte stored for it, so "fast" is 1, the same value
// png_byte forces.
constexpr std::string_view kPngWords[] = {"default", "fast", "fastest"};

Result<void, json::Error> read_png_compression(std::optional<std::uint8_t>& out, const json::Value& v) {
    // Null is handled before the word lookup and clears the setting, which leaves the choice to
    // the fallback of the job.
    if (v.is_null()) {
        out.reset();
        return {};
    }
    out = static_cast<std::uint8_t>(VORLANT_TRY(json::read_variant_identifier(v, kPngWords)));
    return {};
}

// A row's position is the index that read_render_goes_native_sequence_request switches on, so
// inserting or moving a row means renumbering the cases. For instance start_time_utc is row 13 and
// is read by case 13. A second name in a row is another spelling of the same member.
constexpr OptionalField kNativeFields[] = {
    {"satellite"},
    {"abi_product"},
    {"abi_sector", "sector"},
    {"product"},
    {"domain_slug", "domain"},
    {"domain_label", "label"},
    {"bounds"},
    {"west"},
    {"east"},
    {"south"},
    {"north"},
    {"out_dir", "out"},
    {"cache_dir"},
    {"start_time_utc", "start"},
    {"end_time_utc", "end"},
    {"latest_count"},
    {"scan_lookback_hours"},
    {"min_step_minutes"},
    {"use_cache"},
    {"no_cache"},
    {"downsample"},
    {"max_width"},
    {"max_height"},
    {"download_workers"},
    {"render_workers"},
    {"discovery_retries"},
    {"retry_sleep_ms"},
    {"high_speed_png"},
    {"png_compression"},
};

// PNG byte: `png_compression` (else `fallback`), forced to fast by the switch.
std::uint8_t png_byte(std::optional<std::uint8_t> compression, std::optional<bool> high_speed, std::uint8_t fallback) {
    // The switch wins even over an explicit choice: "fastest" with high_speed_png true gives 1,
    // not 2. A false or absent switch changes nothing.
    return high_speed.value_or(false) ? std::uint8_t{1} : compression.value_or(fallback);
}

// Rows are matched by position with the cases in read_render_goes_satellite_request. The sector's
// main name and its alternative are swapped compared with the native table, but both spellings
// work in both.
constexpr OptionalField kSatelliteFields[] = {
    {"satellite"},
    {"abi_product"},
    {"sector", "abi_sector"},
    {"domain"},
    {"bounds"},
    {"label"},
    {"out_dir", "out"},
    {"cache_dir"},
    {"products"},
    {"width"},
    {"height"},
    {"scan_lookback_hours"},
    {"discovery_retries"},
    {"retry_sleep_ms"},
    {"use_cache"},
    {"no_cache"},
    {"download_glm"},
    {"no_glm"},
    {"glm_fetch_count"},
    {"glm_lookback_hours"},
    {"glm_max_age_min"},
    {"high_speed_png"},
    {"png_compression"},
    {"skip_scan_id"},
    {"auto_bounds"},
    {"allow_high_resolution_full_disk"},
    {"sequence_count"},
    {"sequence_gif"},
    {"sequence_gif_delay_ms"},
};

// The domain slug of an automatic-domain sector, if it is one.
std::optional<std::string_view> auto_sector_slug(std::string_view sector) {
    // Only whole normalized words match, not prefixes. The slugs returned are literals, so they do
    // not depend on this local string.
    const std::string s = normalize_slug(sector);
    for (std::string_view f : {"f", "fd", "full", "fulldisk", "fulldisc", "full_disk", "full_disc"}) {
        if (s == f) return "goes_full_disk";
    }
    for (std::string_view m : {"m1", "meso", "meso1", "mesoscale", "mesoscale1", "mesoscale_1"}) {
        if (s == m) return "goes_mesoscale_1";
    }
    for (std::string_view m : {"m2", "meso2", "mesoscale2", "mesoscale_2"}) {
        if (s == m) return "goes_mesoscale_2";
    }
    return std::nullopt;
}

// Picks the domain by precedence: explicit bounds, then an automatic sector when no domain is
// named, then the named domain, with pacific_southwest as the default.
Result<DomainSpec, PyErrorValue> satellite_domain(const RenderGoesSatelliteRequestJson& r) {
    // Given bounds win over everything else; a domain sent along with them no longer selects a
    // region and just supplies the name, "custom" if there is none.
    if (r.bounds) {
        return bounds_domain(r.domain ? std::string_view(*r.domain) : std::string_view("custom"), *r.bounds);
    }
    if (!r.domain && r.sector) {
        // All the automatic sectors get this same wide box, in west, east, south, north order. A
        // named domain skips this branch, even with such a sector.
        if (auto slug = auto_sector_slug(*r.sector)) return DomainSpec{std::string(*slug), {-180.0, 180.0, -75.0, 75.0}};
    }
    // Also reached with a sector that is not automatic and no domain, which therefore renders the
    // default region.
    const std::string name = r.domain.value_or("pacific_southwest");
    // The default region is fixed here, named exactly as the caller wrote it.
    if (normalize_slug(name) == "pacific_southwest") return DomainSpec{name, {-127.0, -111.0, 30.0, 44.5}};
    return resolve_named_domain(name);
}

}  // namespace

// Uses the same word lists as satellite_domain, so the two cannot disagree on which sectors are
// automatic.
bool is_auto_bounds_satellite_sector(std::string_view sector) { return auto_sector_slug(sector).has_value(); }

Result<RenderGoesSatelliteRequestJson, json::Error> read_render_goes_satellite_request(std::string_view text) {
    using R = RenderGoesSatelliteRequestJson;
    return read_optional_record_text<R>(
        text, "RenderGoesSatelliteRequestJson", kSatelliteFields,
        [](R& r, std::size_t i, const json::Value& x) -> Result<void, json::Error> {
            // Case numbers are row positions in kSatelliteFields. The default case serves the last
            // row, sequence_gif_delay_ms, so a row appended without its own case would be read
            // into that member.
            switch (i) {
                case 0: return read_optional(r.satellite, x);
                case 1: return read_optional(r.abi_product, x);
                case 2: return read_optional(r.sector, x);
                case 3: return read_optional(r.domain, x);
                case 4: return read_optional(r.bounds, x);
                case 5: return read_optional(r.label, x);
                case 6: return read_optional(r.out_dir, x);
                case 7: return read_optional(r.cache_dir, x);
                case 8: return read_optional(r.products, x);
                case 9: return read_optional(r.width, x);
                case 10: return read_optional(r.height, x);
                case 11: return read_optional(r.scan_lookback_hours, x);
                case 12: return read_optional(r.discovery_retries, x);
                case 13: return read_optional(r.retry_sleep_ms, x);
                case 14: return read_optional(r.use_cache, x);
                case 15: return read_optional(r.no_cache, x);
                case 16: return read_optional(r.download_glm, x);
                case 17: return read_optional(r.no_glm, x);
                case 18: return read_optional(r.glm_fetch_count, x);
                case 19: return read_optional(r.glm_lookback_hours, x);
                case 20: return read_optional(r.glm_max_age_min, x);
                case 21: return read_optional(r.high_speed_png, x);
                case 22: return read_png_compression(r.png_compression, x);
                case 23: return read_optional(r.skip_scan_id, x);
                case 24: return read_optional(r.auto_bounds, x);
                case 25: return read_optional(r.allow_high_resolution_full_disk, x);
                case 26: return read_optional(r.sequence_count, x);
                case 27: return read_optional(r.sequence_gif, x);
                default: return read_optional(r.sequence_gif_delay_ms, x);
            }
        });
}

// The runner is a parameter, so the defaults and error mapping here can be exercised without the
// real batch. It is called once, and only after the domain has been settled; a failed run or a
// report that cannot be written becomes a runtime error.
Result<std::string, PyErrorValue> render_goes_satellite_json_impl(RenderGoesSatelliteRequestJson r,
                                                                  const SatelliteBatchRunner& run) {
    namespace sat = vorlant_products::satellite;
    // A domain error returns from here, before any request is built or run.
    const DomainSpec domain = VORLANT_TRY(satellite_domain(r));
    sat::GoesSatelliteBatchRequest request;
    request.satellite = r.satellite.value_or("goes18");
    request.abi_product = r.abi_product.value_or("ABI-L2-CMIPC");
    request.sector = r.sector;
    request.domain = domain.slug;
    request.label = r.label ? *r.label : domain_label_for_slug(domain.slug);
    request.bounds = domain.bounds;
    request.out_dir = r.out_dir ? fs::path(*r.out_dir) : fs::path("vorlant_outputs");
    request.cache_dir = r.cache_dir ? fs::path(*r.cache_dir) : default_render_maps_cache_dir();
    request.products = r.products ? *r.products : sat::batch::default_satellite_products();
    request.skip_scan_id = r.skip_scan_id;
    // Either switch can turn the cache off, and no_cache true beats use_cache true. The GLM pair
    // below combines the same way.
    request.use_cache = r.use_cache.value_or(true) && !r.no_cache.value_or(false);
    request.download_glm = r.download_glm.value_or(true) && !r.no_glm.value_or(false);
    request.width = r.width.value_or(1400);
    request.height = r.height.value_or(1100);
    request.scan_lookback_hours = r.scan_lookback_hours.value_or(6);
    request.discovery_retries = r.discovery_retries.value_or(2);
    request.retry_sleep_ms = r.retry_sleep_ms.value_or(20000);
    request.glm_fetch_count = r.glm_fetch_count.value_or(90);
    request.glm_lookback_hours = r.glm_lookback_hours.value_or(3);
    request.glm_max_age_min = r.glm_max_age_min.value_or(30.0);
    // With no compression chosen this job falls back to 1 (fast), whereas the native sequence
    // falls back to 0.
    request.png_compression = png_byte(r.png_compression, r.high_speed_png, 1);
    // An explicit value wins. Otherwise this follows the sector alone, so an automatic sector
    // turns it on even when the request also carries bounds or a domain.
    request.auto_bounds = r.auto_bounds.value_or(r.sector && is_auto_bounds_satellite_sector(*r.sector));
    request.allow_high_resolution_full_disk = r.allow_high_resolution_full_disk.value_or(false);
    // A count of 0 is raised to 1, so at least one frame is requested.
    request.sequence_count = std::max<std::uint64_t>(r.sequence_count.value_or(1), 1);
    request.sequence_gif = r.sequence_gif.value_or(false);
    request.sequence_gif_delay_ms = r.sequence_gif_delay_ms.value_or(180);
    auto report = run(request);
    if (!report) return fail(PyErrorValue::runtime_error(report.error().message()));
    auto text = sat::batch_report_json(*report);
    if (!text) return fail(PyErrorValue::runtime_error(text.error().message()));
    return std::move(*text);
}

// Supplies the library's own batch as the runner and leaves everything else to the overload above.
Result<std::string, PyErrorValue> render_goes_satellite_json_impl(RenderGoesSatelliteRequestJson r) {
    return render_goes_satellite_json_impl(std::move(r), [](const vorlant_products::satellite::GoesSatelliteBatchRequest& q) {
        return vorlant_products::satellite::batch::run_goes_satellite_batch(q, {});
    });
}

// Copies the static error text into an owned string. read_time relies on it for both ends of the
// native sequence's time range.
Result<UtcTime, std::string> parse_rfc3339_utc(std::string_view text) {
    auto t = parse_rfc3339_parts(text);
    if (!t) return fail(std::string(t.error()));
    return *t;
}

Result<RenderGoesNativeSequenceRequestJson, json::Error> read_render_goes_native_sequence_request(
    std::string_view text) {
    using R = RenderGoesNativeSequenceRequestJson;
    return read_optional_record_text<R>(
        text, "RenderGoesNativeSequenceRequestJson", kNativeFields,
        [](R& r, std::size_t i, const json::Value& x) -> Result<void, json::Error> {
            // Case numbers are row positions in kNativeFields, with the default case serving the
            // last row, png_compression. The two times go through read_time, so a malformed
            // instant fails while the request is being read, not when the job starts.
            switch (i) {
                case 0: return read_optional(r.satellite, x);
                case 1: return read_optional(r.abi_product, x);
                case 2: return read_optional(r.abi_sector, x);
                case 3: return read_optional(r.product, x);
                case 4: return read_optional(r.domain_slug, x);
                case 5: return read_optional(r.domain_label, x);
                case 6: return read_optional(r.bounds, x);
                case 7: return read_optional(r.west, x);
                case 8: return read_optional(r.east, x);
                case 9: return read_optional(r.south, x);
                case 10: return read_optional(r.north, x);
                case 11: return read_optional(r.out_dir, x);
                case 12: return read_optional(r.cache_dir, x);
                case 13: return read_time(r.start_time_utc, x);
                case 14: return read_time(r.end_time_utc, x);
                case 15: return read_optional(r.latest_count, x);
                case 16: return read_optional(r.scan_lookback_hours, x);
                case 17: return read_optional(r.min_step_minutes, x);
                case 18: return read_optional(r.use_cache, x);
                case 19: return read_optional(r.no_cache, x);
                case 20: return read_optional(r.downsample, x);
                case 21: return read_optional(r.max_width, x);
                case 22: return read_optional(r.max_height, x);
                case 23: return read_optional(r.download_workers, x);
                case 24: return read_optional(r.render_workers, x);
                case 25: return read_optional(r.discovery_retries, x);
                case 26: return read_optional(r.retry_sleep_ms, x);
                case 27: return read_optional(r.high_speed_png, x);
                default: return read_png_compression(r.png_compression, x);
            }
        });
}

// Settles the box first, so a request without a usable one fails with a value error before any
// settings are read or work begins.
Result<std::string, PyErrorValue> render_goes_native_sequence_json_impl(RenderGoesNativeSequenceRequestJson r) {
    std::array<double, 4> box{};
    if (r.bounds) {
        // The length is checked before the four elements are indexed. When bounds is present the
        // separate west, east, south and north members are ignored.
        if (r.bounds->size() != 4) return fail(PyErrorValue::value_error("bounds must be [west, east, south, north]"));
        box = {(*r.bounds)[0], (*r.bounds)[1], (*r.bounds)[2], (*r.bounds)[3]};
    } else {
        // Listed in the order of box, since the index is shared by both. It also decides which gap
        // is named first: with west and north both missing, the message asks for west.
        const std::pair<const std::optional<double>*, std::string_view> sides[] = {
            {&r.west, "west"}, {&r.east, "east"}, {&r.south, "south"}, {&r.north, "north"}};
        for (std::size_t i = 0; i < 4; ++i) {
            if (!*sides[i].first) {
                return fail(PyErrorValue::value_error(
                    fmt::format("{} is required when bounds is omitted", sides[i].second)));
            }
            // The first dereference follows the pointer to the member, the second takes the value
            // out of the optional just checked.
            box[i] = **sides[i].first;
        }
    }
    ns::GoesNativeSequenceRequest request;
    request.satellite = r.satellite.value_or("goes19");
    request.abi_product = r.abi_product.value_or("ABI-L2-CMIPC");
    request.product = r.product.value_or("geocolor");
    request.domain_slug = r.domain_slug.value_or("native_crop");
    // Built from the request's slug rather than the caller's member, so domain_slug has to be
    // assigned before this; without either member the label is derived from "native_crop".
    request.domain_label = r.domain_label ? *r.domain_label : domain_label_for_slug(request.domain_slug);
    request.out_dir = r.out_dir ? fs::path(*r.out_dir) : fs::path("vorlant_outputs");
    request.cache_dir = r.cache_dir ? fs::path(*r.cache_dir) : default_render_maps_cache_dir();
    request.abi_sector = r.abi_sector;
    // The step and the two size limits, like the sector above, are passed on as optionals, so an
    // absent one stays absent instead of getting a default here.
    request.min_step_minutes = r.min_step_minutes;
    request.max_width = r.max_width;
    request.max_height = r.max_height;
    request.bounds = box;
    // Asking for 0 scans is treated as asking for 1.
    request.latest_count = std::max<std::uint64_t>(r.latest_count.value_or(1), 1);
    request.downsample = r.downsample.value_or(1.0);
    request.download_workers = r.download_workers.value_or(8);
    request.render_workers = r.render_workers.value_or(0);
    request.retry_sleep_ms = r.retry_sleep_ms.value_or(10000);
    request.start_time_utc = r.start_time_utc;
    request.end_time_utc = r.end_time_utc;
    // Defaults to 6 and is never below 1, unlike the satellite batch, which passes a lookback of 0
    // through unchanged.
    request.scan_lookback_hours = std::max<std::uint32_t>(r.scan_lookback_hours.value_or(6), 1);
    request.discovery_retries = r.discovery_retries.value_or(1);
    request.use_cache = r.use_cache.value_or(true) && !r.no_cache.value_or(false);
    request.png_compression = png_byte(r.png_compression, r.high_speed_png, 0);
    // The archive's settings are the process's, read for this run; one that
    // cannot be used fails it, as it fails the batch.
    auto settings = vorlant_products::satellite::StoreSettings::from_environment();
    if (!settings) return fail(PyErrorValue::runtime_error(settings.error().message()));
    auto report = ns::run_goes_native_sequence(request, *settings);
    if (!report) return fail(PyErrorValue::runtime_error(report.error().message()));
    auto text = ns::native_sequence_report_json(*report);
    if (!text) return fail(PyErrorValue::runtime_error(text.error().message()));
    return std::move(*text);
}

}  // namespace vorlant_python
