/*
 * Runs the vorlant command: the first word picks a command, its options fill the same request
 * record the Python call takes, and the resulting JSON report goes to standard output. The reports
 * of some commands are then read back to find what was asked for but not done, which is named on
 * standard error and changes the exit status. Errors travel upwards as strings in a Result until
 * cli_exit_code prints them. Option readers share one index that next_cli_value moves, so a value
 * is never read again as an option.
 */
#include "vorlant_python/cli.hpp"

#include <fcntl.h>
#include <locale.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <sstream>
#include <type_traits>

#include <fmt/format.h>

#include "vorlant_base/json.hpp"
#include "vorlant_base/text.hpp"
#include "vorlant_products/windowed/catalogue.hpp"
#include "vorlant_python/capabilities.hpp"
#include "vorlant_python/defaults.hpp"
#include "vorlant_python/domains.hpp"
#include "vorlant_python/lightning_request.hpp"
#include "vorlant_python/point_timeseries.hpp"
#include "vorlant_python/prepare_data.hpp"
#include "vorlant_python/render_maps_run.hpp"
#include "vorlant_python/satellite_requests.hpp"
#include "vorlant_python/version.hpp"

namespace vorlant_python {

namespace {

using vorlant_base::fail;
using vorlant_base::Result;
using Args = std::span<const std::string>;

// Ends with its own newline, as do the usage texts, because print_stdout adds none.
constexpr std::string_view kVersionText = "vorlant " VORLANT_VERSION "\n";

// Shown for help and when no command is given. Commands, options and defaults are repeated here by
// hand, so a change to the command table or to an option reader has to be carried over.
constexpr std::string_view kFullUsage =
    "vorlant " VORLANT_VERSION "\n"
    "\n"
    "USAGE:\n"
    "  vorlant capabilities\n"
    "  vorlant list-domains [--kind country|region|metro|watch-area] [--limit N]\n"
    "  vorlant prepare-data --date YYYYMMDD [--model hrrr] [--cycle H] [--forecast-hour H] [--product PRODUCT]\n"
    "  vorlant render-maps --date YYYYMMDD [--model hrrr] [--cycle H] [--forecast-hour H] [--domain conus] "
    "[--product PRODUCT] [--out-dir DIR]\n"
    "  vorlant render-maps --request request.json\n"
    "  vorlant render-lightning [--domain california] [--data-dir DIR] [--out-dir DIR]\n"
    "  vorlant render-satellite [--domain pacific_southwest] [--cache-dir DIR] [--out-dir DIR]\n"
    "  vorlant sample-point-timeseries --date YYYYMMDD --lat LAT --lon LON [--forecast-hour-end 48]\n"
    "\n"
    "Python API: vorlant.agent_capabilities_json(), vorlant.list_domains_json(), "
    "vorlant.prepare_model_data_json(request_json), vorlant.render_maps_json(request_json), "
    "vorlant.render_glm_lightning_json(request_json), vorlant.render_goes_satellite_json(request_json), "
    "vorlant.sample_point_timeseries_json(request_json).\n";

constexpr std::string_view kListDomainsUsage =
    "USAGE:\n"
    "  vorlant list-domains [--kind country|region|metro|watch-area] [--limit N]\n";

// The range form 0-2 stands for hours 0, 1 and 2 and is understood by parse_hour_ranges; the hour
// list of sample-point-timeseries goes through a different parser that takes no ranges.
constexpr std::string_view kPrepareDataUsage =
    "USAGE:\n"
    "  vorlant prepare-data --date YYYYMMDD [--model hrrr] [--cycle H] [--forecast-hour H] [--product PRODUCT]\n"
    "  vorlant prepare-data --date YYYYMMDD --forecast-hours 0-2 --products "
    "2m_temperature_10m_winds,2m_dewpoint_10m_winds\n"
    "  vorlant prepare-data --request request.json\n"
    "\n"
    "Prepare Data resolves each requested product to its VorLant fetch plan and warms the shared GRIB cache "
    "without rendering PNGs. Options include --source, --cache-dir, and --no-cache.\n"
    "\n"
    "Default cache: vorlant_outputs/cache, or VORLANT_CACHE_DIR when set.\n";

constexpr std::string_view kRenderLightningUsage =
    "USAGE:\n"
    "  vorlant render-lightning [--domain california] [--data-dir DIR] [--out-dir DIR]\n"
    "  vorlant render-lightning --bounds west,east,south,north [--label NAME]\n"
    "  vorlant render-lightning --request request.json\n"
    "\n"
    "Options include --width, --height, --max-age-min, and --high-speed-png.\n"
    "\n"
    "Default GLM data dir: VORLANT_GLM_DIR, KZB_GLM_DIR, or ~/flashyard/data/glm.\n";

constexpr std::string_view kRenderSatelliteUsage =
    "USAGE:\n"
    "  vorlant render-satellite [--satellite goes18] [--domain pacific_southwest] [--cache-dir DIR] [--out-dir DIR]\n"
    "  vorlant render-satellite --sector full-disk --auto-bounds [--product goes_abi_band_13]\n"
    "  vorlant render-satellite --sector meso1 --auto-bounds --sequence-count 8 --sequence-gif "
    "[--product goes_abi_band_13]\n"
    "  vorlant render-satellite --bounds west,east,south,north [--label NAME]\n"
    "  vorlant render-satellite --request request.json\n"
    "\n"
    "Options include --sector conus|full_disk|meso1|meso2, --auto-bounds, --allow-high-resolution-full-disk, "
    "--sequence-count, --sequence-gif, --product comma-list, --width, --height, --scan-lookback-hours, "
    "--glm-fetch-count, --no-glm, --no-cache, and --high-speed-png.\n"
    "\n"
    "Default ABI source: the public NOAA GOES-18 archive on Amazon S3 (noaa-goes18), product ABI-L2-CMIPC "
    "(Python's render_goes_native_sequence_json defaults to GOES-19, noaa-goes19). "
    "Full-disk defaults avoid high-resolution visible channels unless explicitly allowed. "
    "Raw NetCDF cache defaults to vorlant_outputs/cache or VORLANT_CACHE_DIR.\n";

// --member and --stat both fill the ensemble selector of the request; when both are given, the
// later one decides.
constexpr std::string_view kRenderMapsUsage =
    "USAGE:\n"
    "  vorlant render-maps --date YYYYMMDD [--model hrrr] [--cycle H] [--forecast-hour H] [--domain conus] "
    "[--product PRODUCT] [--out-dir DIR]\n"
    "  vorlant render-maps --request request.json\n"
    "\n"
    "Options include --source, --bounds west,east,south,north, --direct-recipe, --derived-recipe, --windowed-product, "
    "--member N, --stat mean|std|min|max|p10|p50|p90, --place-label-density, --width, --height, --cache-dir, "
    "--no-cache.\n"
    "\n"
    "Default cache: vorlant_outputs/cache, or VORLANT_CACHE_DIR when set.\n";

constexpr std::string_view kSamplePointTimeseriesUsage =
    "USAGE:\n"
    "  vorlant sample-point-timeseries --date YYYYMMDD --lat LAT --lon LON [--cycle H] [--forecast-hour-start H] "
    "[--forecast-hour-end H]\n"
    "  vorlant sample-point-timeseries --request request.json\n"
    "\n"
    "Options include --model, --source, --forecast-hours comma-list, --variable, --cache-dir, --method "
    "nearest|inverse-distance-4, and --no-cache.\n"
    "\n"
    "Default variables: meteogram-ready T/Td/Tw/RH, wind/gust, QPF, clouds, MSLP, VPD, HDW, fire composite.\n";

// Writes the whole text on standard output and flushes it; a document that
// did not reach the reader (a full disk, a closed or cut output) is an error
// of the command, with the system's text.
Result<void, std::string> print_stdout(std::string_view text) {
    // Clears what an earlier write may have left behind, so that the checks below judge this text
    // alone; with errno at 0 a later value can only come from these calls.
    std::clearerr(stdout);
    errno = 0;
    const std::size_t written = std::fwrite(text.data(), 1, text.size(), stdout);
    // fwrite may only fill the buffer, so an error such as a full disk can first show at the
    // flush. Without it a lost report could count as printed.
    const bool flushed = std::fflush(stdout) == 0;
    if (written == text.size() && flushed && !std::ferror(stdout)) return {};
    // A short write need not set errno, and strerror(0) would report success as the reason, so EIO
    // stands in.
    const int error = errno != 0 ? errno : EIO;
    // The stream belongs to the whole process; the error has been taken into the message, and a
    // flag left set would be seen by whoever uses stdout next.
    std::clearerr(stdout);
    return fail(fmt::format("could not write to standard output: {}", std::strerror(error)));
}

// Best effort: a message that cannot be written has nowhere else to go.
void print_stderr(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// What a command printed, and what its document says it did not do: one line
// each, then a line that counts them (empty when it did all it was asked).
struct CommandOutput {
    std::string text;
    std::vector<std::string> shortfalls;
};

// For commands whose report is not searched for shortfalls, list-domains and render-lightning:
// once the report is printed, their status is 0.
CommandOutput complete_document(std::string text) { return CommandOutput{std::move(text), {}}; }

namespace json = vorlant_base::json;

// A missing key, a value that is not a string and a parent that is not an object all give the
// empty string, so a report of an unexpected shape makes a line less precise instead of failing
// the command.
std::string text_member(const json::Value& object, std::string_view key) {
    const json::Value* v = object.kind() == json::Kind::Object ? object.find(key) : nullptr;
    return v != nullptr && v->kind() == json::Kind::String ? v->text() : std::string();
}

// As forgiving as text_member, with 0 as the fallback. That also covers a number that cannot be
// read as an unsigned 64-bit integer.
std::uint64_t count_member(const json::Value& object, std::string_view key) {
    const json::Value* v = object.kind() == json::Kind::Object ? object.find(key) : nullptr;
    if (v == nullptr || v->kind() != json::Kind::Number) return 0;
    auto n = json::read<std::uint64_t>(*v);
    return n ? *n : 0;
}

// The maps a render-maps document says were not drawn (each lane's
// blockers, the heavy batches' among them) and the domains that could not
// finish. A heavy-only document carries its heavy report twice (under
// `derived` and `heavy_derived`): it is read once.
std::vector<std::string> render_maps_shortfalls(const json::Value& doc) {
    // Collects one line for each thing not done and a total at the end. A report without a domains
    // array yields no lines and so counts as complete.
    std::vector<std::string> lines;
    const json::Value* domains = doc.kind() == json::Kind::Object ? doc.find("domains") : nullptr;
    if (domains == nullptr || domains->kind() != json::Kind::Array) return lines;
    const bool heavy_only = text_member(doc, "run_kind") == "render_maps_heavy_derived";
    // drawn is summed from the summaries of the report, blocked is counted from the blockers met
    // below. With 3 maps drawn and 2 blocked the total reads "2 of 5 maps not drawn".
    std::uint64_t drawn = 0, blocked = 0, failed = 0;
    for (const json::Value& entry : domains->items()) {
        const json::Value* domain = entry.kind() == json::Kind::Object ? entry.find("domain") : nullptr;
        const std::string slug = domain != nullptr ? text_member(*domain, "slug") : std::string();
        if (const json::Value* summary = entry.find("summary")) drawn += count_member(*summary, "output_count");
        // Counted apart from blocked maps, since a domain that broke off does not say here how
        // many maps it lost. Its lanes are still read afterwards, so blockers noted before the
        // failure are reported too.
        if (const json::Value* failure = entry.find("failure"); failure && failure->kind() == json::Kind::String) {
            ++failed;
            lines.push_back(fmt::format("{}: the domain did not finish: {}", slug, failure->text()));
        }
        // The lane names are the keys of the domain entry and also appear in the printed line. A
        // lane that is absent, is not an object or has no blockers array is passed over.
        for (const std::string_view lane : {"direct", "derived", "windowed", "heavy_derived"}) {
            if (heavy_only && lane == "derived") continue;
            const json::Value* report = entry.find(lane);
            const json::Value* blockers =
                report != nullptr && report->kind() == json::Kind::Object ? report->find("blockers") : nullptr;
            if (blockers == nullptr || blockers->kind() != json::Kind::Array) continue;
            for (const json::Value& b : blockers->items()) {
                // A blocker names its map by recipe_slug or, lacking that, by product. The latter
                // is tried as the JSON name of a windowed product and turned into the slug the
                // user would type; a name not known there is printed as it is.
                std::string product = text_member(b, "recipe_slug");
                if (product.empty()) {
                    const std::string name = text_member(b, "product");
                    const auto windowed = vorlant_products::windowed::windowed_product_from_json_name(name);
                    product = windowed ? std::string(vorlant_products::windowed::slug(*windowed)) : name;
                }
                ++blocked;
                lines.push_back(
                    fmt::format("{}: {} {} not drawn: {}", slug, lane, product, text_member(b, "reason")));
            }
        }
    }
    // With nothing to report the total is left out as well, because any line at all would turn the
    // exit status into a shortfall.
    if (lines.empty()) return lines;
    std::string total = fmt::format("{} of {} maps not drawn", blocked, blocked + drawn);
    // Added only when a domain failed, so the usual total stays short.
    if (failed > 0) total += fmt::format(", {} domain(s) did not finish", failed);
    lines.push_back(total + "; the report on standard output says why");
    return lines;
}

// The products a satellite document says were drawn fewer times than asked.
std::vector<std::string> satellite_shortfalls(const json::Value& doc) {
    // Same pattern as the maps: a line for each blocker and then a total, or nothing at all when
    // the report has no blockers.
    std::vector<std::string> lines;
    const json::Value* blockers = doc.kind() == json::Kind::Object ? doc.find("blockers") : nullptr;
    if (blockers == nullptr || blockers->kind() != json::Kind::Array) return lines;
    const std::string domain = text_member(doc, "domain");
    for (const json::Value& b : blockers->items()) {
        lines.push_back(fmt::format("{}: satellite {} not drawn: {}", domain, text_member(b, "product"),
                                    text_member(b, "reason")));
    }
    if (lines.empty()) return lines;
    // The size is read before the total line is appended, so it counts the blockers alone: two
    // blockers give "2 satellite product(s)".
    lines.push_back(fmt::format("{} satellite product(s) not drawn as asked; the report on standard output says why",
                                lines.size()));
    return lines;
}

// The fetches a prepare-data document says failed, when it says the call
// was not ok or only partly so.
std::vector<std::string> prepare_data_shortfalls(const json::Value& doc) {
    // Unlike the other readers this one starts from the report's own verdict: ok must be true and
    // partial must not be true. A missing ok counts as not ok.
    std::vector<std::string> lines;
    const json::Value* ok = doc.kind() == json::Kind::Object ? doc.find("ok") : nullptr;
    const json::Value* partial = doc.kind() == json::Kind::Object ? doc.find("partial") : nullptr;
    const bool all_ok = ok != nullptr && ok->kind() == json::Kind::Bool && ok->as_bool();
    const bool some = partial != nullptr && partial->kind() == json::Kind::Bool && partial->as_bool();
    if (all_ok && !some) return lines;
    std::uint64_t failures = 0;
    if (const json::Value* errors = doc.find("errors"); errors && errors->kind() == json::Kind::Array) {
        for (const json::Value& e : errors->items()) {
            // An entry marked as skipped is no failure; it gets no line and enters neither number
            // of the total.
            const json::Value* skipped = e.find("skipped");
            if (skipped != nullptr && skipped->kind() == json::Kind::Bool && skipped->as_bool()) continue;
            ++failures;
            std::string what = text_member(e, "requested_product");
            // The hour is padded to three digits, so hour 6 is added as " f006". An entry without
            // a numeric hour is named by its product alone.
            if (const json::Value* hour = e.find("forecast_hour"); hour && hour->kind() == json::Kind::Number) {
                what += fmt::format(" f{:03}", count_member(e, "forecast_hour"));
            }
            lines.push_back(fmt::format("{} not fetched: {}", what, text_member(e, "error")));
        }
    }
    // Pushed even when no failed fetch was listed, so a report that is not ok never ends with
    // status 0. The denominator is failures plus prepared_count: 2 failed and 6 prepared read "2
    // of 8".
    lines.push_back(fmt::format("{} of {} fetches failed; the report on standard output says why", failures,
                                failures + count_member(doc, "prepared_count")));
    return lines;
}

// The values a point-series document says it could not give: each blocker
// (an hour, a variable or both that it concerns, and why), then how many of
// the values asked for (hours times variables) are missing. A series whose
// every value is there did all it was asked, whatever its blockers name: a
// message the file lacks whose value came another way (the dewpoint from
// the temperature and the humidity) stays in the report alone.
std::vector<std::string> point_series_shortfalls(const json::Value& doc) {
    // Two passes: the first counts the values and the nulls among them, the second names the
    // reasons. The reasons are read only if a value is missing.
    std::vector<std::string> lines;
    if (doc.kind() != json::Kind::Object) return lines;
    // asked goes up for each member of an hour's values, missing for those that are null. With 3
    // hours of 4 variables and two nulls the total reads "2 of 12".
    std::uint64_t asked = 0, missing = 0;
    if (const json::Value* hours = doc.find("hours"); hours && hours->kind() == json::Kind::Array) {
        for (const json::Value& hour : hours->items()) {
            const json::Value* values = hour.kind() == json::Kind::Object ? hour.find("values") : nullptr;
            if (values == nullptr || values->kind() != json::Kind::Object) continue;
            for (const json::Member& m : values->members()) {
                ++asked;
                if (m.value.kind() == json::Kind::Null) ++missing;
            }
        }
    }
    if (missing == 0) return lines;
    if (const json::Value* blockers = doc.find("blockers"); blockers && blockers->kind() == json::Kind::Array) {
        for (const json::Value& b : blockers->items()) {
            // Names what the blocker concerns: hour and variable as in "f006 <variable>", one of
            // them alone when the other is absent, or "every hour" when it gives neither.
            std::string where;
            if (const json::Value* hour = b.find("forecast_hour"); hour && hour->kind() == json::Kind::Number) {
                where = fmt::format("f{:03}", count_member(b, "forecast_hour"));
            }
            if (const std::string variable = text_member(b, "variable"); !variable.empty()) {
                where += (where.empty() ? "" : " ") + variable;
            }
            lines.push_back(fmt::format("{}: {}", where.empty() ? "every hour" : where, text_member(b, "reason")));
        }
    }
    lines.push_back(fmt::format("{} of {} point values not produced; the report on standard output says why", missing,
                                asked));
    return lines;
}

// The document printed as it came, with what it says was not done: a
// document the command cannot read back names nothing.
CommandOutput document_with_shortfalls(std::string text, std::vector<std::string> (*read)(const json::Value&)) {
    auto doc = json::parse(text);
    // The lines are made before text is moved into the result. If the report cannot be parsed the
    // list is empty, and the command ends with status 0 after printing it.
    std::vector<std::string> lines = doc ? read(*doc) : std::vector<std::string>{};
    return CommandOutput{std::move(text), std::move(lines)};
}

// The form in which Python names an exception, such as "ValueError: <text>", so the command and
// the module describe the same failure alike.
std::string exception_message(const PyErrorValue& e) { return fmt::format("{}: {}", type_name(e.type), e.text); }

// Splits at every comma, keeping empty pieces.
std::vector<std::string_view> split_commas(std::string_view text) {
    // The pieces are views into text, which has to outlive them. "a,,b" gives "a", "" and "b", and
    // an empty text gives one empty piece; whether an empty piece is an error or is skipped is
    // left to each caller.
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) {
            out.push_back(text.substr(start));
            return out;
        }
        out.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
}

// The limit 0xFFFF is applied during parsing, so the cast cannot lose bits: "65535" passes and
// "65536" is refused as too large.
Result<std::uint16_t, std::string> parse_u16(std::string_view text) {
    auto v = parse_unsigned_text(text, 0xFFFF);
    if (!v) return fail(std::move(v).error());
    return static_cast<std::uint16_t>(*v);
}

// The whole file as bytes; the system's error text on failure.
std::optional<std::string> read_whole_file(const std::string& path, std::string& out) {
    // An empty optional means success, a string is the reason for failure. Bytes are appended to
    // out, so the caller passes an empty string and ignores it when an error is returned.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string(std::strerror(errno));
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // A signal may interrupt the read before any data came; that is no error and the read
            // is tried again.
            if (errno == EINTR) continue;
            // Saved before close, which may overwrite errno and so change the reason reported.
            const int error = errno;
            ::close(fd);
            return std::string(std::strerror(error));
        }
        // A read of zero bytes is the end of the file. Shorter reads than the buffer are normal
        // and just continue the loop.
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return std::nullopt;
}

// --request FILE and --request-json TEXT: the whole record instead of the
// options. `read` is the record's JSON reader.
template <class Record, class Reader>
Result<std::optional<Record>, std::string> read_request_option(Args args, std::size_t& i, const Reader& read) {
    // There are three outcomes: an error, a record, or success with an empty optional when the
    // argument is neither of the two options. In the last case i has not moved, and the caller
    // goes on to compare its own options.
    const std::string& arg = args[i];
    if (arg == "--request") {
        const std::string path = VORLANT_TRY(next_cli_value(args, i, arg));
        std::string text;
        if (auto error = read_whole_file(path, text)) {
            return fail(fmt::format("failed to read request file '{}': {}", path, *error));
        }
        // Checked before the JSON reader runs, so a file in another encoding is reported as
        // unreadable and not as faulty JSON.
        if (!is_valid_utf8(text)) {
            return fail(fmt::format("failed to read request file '{}': stream did not contain valid UTF-8", path));
        }
        auto record = read(text);
        // Names the file along with the reader's complaint; the inline form below has no path to
        // name.
        if (!record) return fail(fmt::format("invalid request JSON in '{}': {}", path, record.error().to_string()));
        return std::optional<Record>(std::move(*record));
    }
    if (arg == "--request-json") {
        const std::string text = VORLANT_TRY(next_cli_value(args, i, arg));
        auto record = read(text);
        if (!record) return fail(fmt::format("invalid request JSON: {}", record.error().to_string()));
        return std::optional<Record>(std::move(*record));
    }
    return std::optional<Record>{};
}

// --- Commands --------------------------------------------------------------------

Result<CommandOutput, std::string> run_list_domains(Args args) {
    // An error in the options comes back as a plain string through VORLANT_TRY, before the list is
    // built.
    auto [kind, limit] = VORLANT_TRY(list_domains_args_from_cli(args));
    // The view points into kind, which lives until the function returns and so outlasts the call.
    auto text = list_domains_json(kind ? std::optional<std::string_view>(*kind) : std::nullopt, limit);
    if (!text) return fail(exception_message(text.error()));
    return complete_document(std::move(*text));
}

// Reads the options from left to right into the record. An option that is not given leaves its
// field empty, so that the implementation and not the command line fills the defaults and
// complains about a missing date. An option given twice keeps its last value, except for products,
// which add up.
Result<PrepareModelDataRequestJson, std::string> prepare_data_request_from_cli(Args args) {
    PrepareModelDataRequestJson r;
    std::vector<std::string> products;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Tried before the single options. A whole record ends the reading at once: options before
        // it are dropped, and those after it are not looked at, not even for unknown names.
        if (auto whole = VORLANT_TRY(read_request_option<PrepareModelDataRequestJson>(
                args, i, [](std::string_view t) { return read_prepare_model_data_request(t); }))) {
            return std::move(*whole);
        }
        if (arg == "--model") r.model = VORLANT_TRY(next_cli_value(args, i, arg));
        else if (arg == "--date" || arg == "--date-yyyymmdd") r.date_yyyymmdd = VORLANT_TRY(next_cli_value(args, i, arg));
        else if (arg == "--cycle" || arg == "--cycle-utc") r.cycle_utc = VORLANT_TRY(parse_cli_value<std::uint8_t>(args, i, arg));
        else if (arg == "--forecast-hour" || arg == "--hour") {
            r.forecast_hour = VORLANT_TRY(parse_cli_value<std::uint16_t>(args, i, arg));
        } else if (arg == "--forecast-hours" || arg == "--hours") {
            // The value is kept in a named string because parse_hour_ranges works on views into
            // it. "0-2,6" becomes 0, 1, 2 and 6.
            const std::string value = VORLANT_TRY(next_cli_value(args, i, arg));
            r.forecast_hours = VORLANT_TRY(parse_hour_ranges(value, arg));
        } else if (arg == "--source") r.source = VORLANT_TRY(next_cli_value(args, i, arg));
        else if (arg == "--product" || arg == "--products") {
            extend_comma_values(products, VORLANT_TRY(next_cli_value(args, i, arg)));
        } else if (arg == "--cache-dir") r.cache_dir = VORLANT_TRY(next_cli_value(args, i, arg));
        else if (arg == "--no-cache") r.no_cache = true;
        else return fail(fmt::format("unknown prepare-data option '{}'", arg));
    }
    // An empty list stays unset, so "--product ," counts as no product given and not as an empty
    // selection.
    if (!products.empty()) r.products = std::move(products);
    return r;
}

// The shape shared by the run functions: options to record, record to report, report to
// shortfalls. An error in the options is a bare message, while one from the implementation carries
// its Python exception name.
Result<CommandOutput, std::string> run_prepare_data(Args args) {
    PrepareModelDataRequestJson request = VORLANT_TRY(prepare_data_request_from_cli(args));
    auto text = prepare_model_data_json_impl(std::move(request));
    if (!text) return fail(exception_message(text.error()));
    return document_with_shortfalls(std::move(*text), prepare_data_shortfalls);
}

// Follows the same rules as the prepare-data reader. It has no list option, so here the last value
// given always wins.
Result<RenderGlmLightningRequestJson, std::string> render_lightning_request_from_cli(Args args) {
    RenderGlmLightningRequestJson r;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (auto whole = VORLANT_TRY(read_request_option<RenderGlmLightningRequestJson>(
                args, i, [](std::string_view t) { return read_render_glm_lightning_request(t); }))) {
            return std::move(*whole);
        }
        if (arg == "--domain" || arg == "--region") r.domain = VORLANT_TRY(next_cli_value(args, i, arg));
        else if (arg == "--bounds") r.bounds = VORLANT_TRY(parse_comma_f64s(VORLANT_TRY(next_cli_value(args, i, arg))));
        else if (arg == "--label") r.label = VORLANT_TRY(next_cli_value(args, i, arg));
        else if (arg == "--data-dir") r.data_dir = VORLANT_TRY(next_cli_value(args, i, arg));
        else if (arg == "--out" || arg == "--out-dir") r.out_dir = VORLANT_TRY(next_cli_value(args, i, arg));
        else if (arg == "--width") r.width = VORLANT_TRY(parse_cli_value<std::uint32_t>(args, i, arg));
        else if (arg == "--height") r.height = VORLANT_TRY(parse_cli_value<std::uint32_t>(args, i, arg));
        else if (arg == "--max-age-min") r.max_age_min = VORLANT_TRY(parse_cli_value<double>(args, i, arg));
        else if (arg == "--high-speed-png") r.high_speed_png = true;
        else return fail(fmt::format("unknown render-lightning option '{}'", arg));
    }
    return r;
}

// The report is printed without being searched for shortfalls, so once it is printed the command
// ends with status 0.
Result<CommandOutput, std::string> run_render_lightning(Args args) {
    RenderGlmLightningRequestJson request = VORLANT_TRY(render_lightning_request_from_cli(args));
    auto text = render_glm_lightning_json_impl(std::move(request));
    if (!text) return fail(exception_message(text.error()));
    return complete_document(std::move(*text));
}

Result<CommandOutput, std::string> run_render_satellite(Args args) {
    RenderGoesSatelliteRequestJson request = VORLANT_TRY(render_satellite_request_from_cli(args));
    auto text = render_goes_satellite_json_impl(std::move(request));
    if (!text) return fail(exception_message(text.error()));
    return document_with_shortfalls(std::move(*text), satellite_shortfalls);
}

Result<CommandOutput, std::string> run_render_maps(Args args) {
    RenderMapsRequestJson request = VORLANT_TRY(render_maps_request_from_cli(args));
    // The services the rendering relies on are an argument of the implementation; the command
    // hands in the default set.
    auto text = render_maps_json_impl(std::move(request), default_render_maps_services());
    if (!text) return fail(exception_message(text.error()));
    return document_with_shortfalls(std::move(*text), render_maps_shortfalls);
}

// Reads the options by the same rules as the other readers; variables add up over repeated
// options. The list of hours and the start and end pair are separate fields, and nothing here
// prevents giving both.
Result<SamplePointTimeseriesRequestJson, std::string> sample_point_timeseries_request_from_cli(Args args) {
    SamplePointTimeseriesRequestJson r;
    std::vector<std::string> variables;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (auto whole = VORLANT_TRY(read_request_option<SamplePointTimeseriesRequestJson>(
                args, i, [](std::string_view t) { return read_sample_point_timeseries_request(t); }))) {
            return std::move(*whole);
        }
        if (arg == "--date" || arg == "--date-yyyymmdd") r.date_yyyymmdd = VORLANT_TRY(next_cli_value(args, i, arg));
        else if (arg == "--lat" || arg == "--latitude") r.lat = VORLANT_TRY(parse_cli_value<double>(args, i, arg));
        else if (arg == "--lon" || arg == "--longitude") r.lon = VORLANT_TRY(parse_cli_value<double>(args, i, arg));
        else if (arg == "--model") r.model = VORLANT_TRY(next_cli_value(args, i, arg));
        else if (arg == "--cycle" || arg == "--cycle-utc") r.cycle_utc = VORLANT_TRY(parse_cli_value<std::uint8_t>(args, i, arg));
        else if (arg == "--source") r.source = VORLANT_TRY(next_cli_value(args, i, arg));
        else if (arg == "--forecast-hours" || arg == "--fhours") {
            const std::string value = VORLANT_TRY(next_cli_value(args, i, arg));
            // Takes plain numbers only: "0,3,6" works and "0-6" is refused, unlike the
            // --forecast-hours option of prepare-data.
            r.forecast_hours = VORLANT_TRY(parse_comma_u16s(value, arg));
        } else if (arg == "--forecast-hour-start" || arg == "--fhour-start") {
            r.forecast_hour_start = VORLANT_TRY(parse_cli_value<std::uint16_t>(args, i, arg));
        } else if (arg == "--forecast-hour-end" || arg == "--fhour-end") {
            r.forecast_hour_end = VORLANT_TRY(parse_cli_value<std::uint16_t>(args, i, arg));
        } else if (arg == "--variable" || arg == "--variables") {
            extend_comma_values(variables, VORLANT_TRY(next_cli_value(args, i, arg)));
        } else if (arg == "--method") r.method = VORLANT_TRY(next_cli_value(args, i, arg));
        else if (arg == "--cache-dir") r.cache_dir = VORLANT_TRY(next_cli_value(args, i, arg));
        else if (arg == "--no-cache") r.no_cache = true;
        else return fail(fmt::format("unknown sample-point-timeseries option '{}'", arg));
    }
    // Left unset when no name was given, so that the default variables apply.
    if (!variables.empty()) r.variables = std::move(variables);
    return r;
}

Result<CommandOutput, std::string> run_sample_point_timeseries(Args args) {
    SamplePointTimeseriesRequestJson request = VORLANT_TRY(sample_point_timeseries_request_from_cli(args));
    auto text = sample_point_timeseries_json_impl(std::move(request));
    if (!text) return fail(exception_message(text.error()));
    return document_with_shortfalls(std::move(*text), point_series_shortfalls);
}

// One command of the table: its words (the first names it in messages), its
// usage text and its body, which gets the arguments after the command word.
struct Command {
    // Compared exactly and with regard to case, aliases on a par with the first word.
    std::vector<std::string_view> words;
    std::string_view usage;
    std::function<Result<CommandOutput, std::string>(Args)> run;
};

// Built on the first call and kept for the life of the process. The first row holding the word
// wins, so a word may stand in one row only. help, version and capabilities have no row because
// run_agent_cli answers them before it searches the table.
const std::vector<Command>& commands() {
    static const std::vector<Command> table = {
        {{"list-domains", "domains"}, kListDomainsUsage, run_list_domains},
        {{"prepare-data", "prepare-model-data", "fetch"}, kPrepareDataUsage, run_prepare_data},
        {{"render-maps", "render-map"}, kRenderMapsUsage, run_render_maps},
        {{"render-lightning", "render-glm-lightning", "lightning"}, kRenderLightningUsage, run_render_lightning},
        {{"render-satellite", "render-goes-satellite", "satellite"}, kRenderSatelliteUsage, run_render_satellite},
        {{"sample-point-timeseries", "point-timeseries", "meteogram-data"}, kSamplePointTimeseriesUsage,
         run_sample_point_timeseries},
    };
    return table;
}

// Made once and kept for the life of the process. Numbers are converted with it because the
// process locale may use a decimal comma, in which case "1.5" would be read as 1.
locale_t c_locale() {
    static const locale_t loc = newlocale(LC_ALL_MASK, "C", nullptr);
    return loc;
}

// Only a is lowered, so b has to be given in lower case already.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return vorlant_base::ascii_lowercase(a) == b;
}

}  // namespace

// On success index stands on the value, and the caller's loop step then moves to the next option.
// The value is taken whatever it looks like: this lets "--lon -120.5" work, and it also means that
// "--domain --width" takes "--width" as the domain. On failure index is unchanged.
Result<std::string, std::string> next_cli_value(Args args, std::size_t& index, std::string_view name) {
    if (index + 1 >= args.size()) return fail(fmt::format("{} requires a value", name));
    ++index;
    return args[index];
}

// Accepts digits with an optional leading plus. Leading zeros are fine, so "007" is 7, while "-5"
// fails on its minus sign as an invalid digit. No white space is skipped; callers that allow it
// trim first.
Result<std::uint64_t, std::string> parse_unsigned_text(std::string_view text, std::uint64_t max) {
    if (text.empty()) return fail(std::string("cannot parse integer from empty string"));
    if (text.size() == 1 && (text[0] == '+' || text[0] == '-')) return fail(std::string("invalid digit found in string"));
    if (text[0] == '+') text.remove_prefix(1);
    // Wider than the result, so that the multiplication by ten cannot wrap even when max is the
    // largest 64-bit number.
    unsigned __int128 value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return fail(std::string("invalid digit found in string"));
        value *= 10;
        // Tested after the multiplication and again after the addition. With max 255, "260" fails
        // here at 26 * 10, while "256" gets past with 250 and fails below when the 6 is added.
        // Digits after an overflow are not looked at, so "999x" is reported as too large.
        if (value > max) return fail(std::string("number too large to fit in target type"));
        value += static_cast<unsigned>(c - '0');
        if (value > max) return fail(std::string("number too large to fit in target type"));
    }
    return static_cast<std::uint64_t>(value);
}

// Checks the grammar by hand before converting, because strtod by itself also accepts leading
// spaces and hexadecimal numbers and stops quietly at trailing text. "1.", ".5" and "1e3" pass;
// ".", "1e" and " 1" do not.
Result<double, std::string> parse_f64_text(std::string_view text) {
    if (text.empty()) return fail(std::string("cannot parse float from empty string"));
    const auto invalid = [] { return fail(std::string("invalid float literal")); };
    std::string_view body = text;
    if (body[0] == '+' || body[0] == '-') body.remove_prefix(1);
    // Infinities and NaN are accepted in any mix of case and with a sign, so a caller that needs a
    // finite number has to test for it.
    const bool special = equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity") ||
                         equals_ignoring_case(body, "nan");
    if (!special) {
        std::size_t i = 0, digits = 0;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
        if (i < body.size() && body[i] == '.') {
            ++i;
            while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
        }
        // digits counts both sides of the point, so one side may be empty but not both.
        if (digits == 0) return invalid();
        if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
            ++i;
            if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
            std::size_t exp_digits = 0;
            while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
            // An exponent letter needs at least one digit after its optional sign; otherwise "1e"
            // or "1e+" would pass as 1.
            if (exp_digits == 0) return invalid();
        }
        // The whole text has to be used up, so "12km" fails here.
        if (i != body.size()) return invalid();
    }
    // The grammar is checked; the C library converts with correct rounding
    // (overflow to infinity, underflow to zero), independent of the locale.
    const std::string copy(text);
    // The copy supplies the terminating zero that a view lacks, and it still holds the sign that
    // was skipped for the checks.
    return strtod_l(copy.c_str(), nullptr, c_locale());
}

template <class T>
Result<T, std::string> parse_cli_value(Args args, std::size_t& index, std::string_view name) {
    // Takes the value and parses it, so after an error in the number index already stands on the
    // value. Callers return on any error, so this has no effect.
    const std::string value = VORLANT_TRY(next_cli_value(args, index, name));
    if constexpr (std::is_same_v<T, double>) {
        auto v = parse_f64_text(value);
        if (!v) return fail(fmt::format("invalid {} value '{}': {}", name, value, v.error()));
        return *v;
    } else {
        // The limit is that of T, which makes the cast below exact. For a uint8_t option such as
        // --cycle, "300" is refused here, while "30" passes and is left to the check of the cycle.
        auto v = parse_unsigned_text(value, std::numeric_limits<T>::max());
        if (!v) return fail(fmt::format("invalid {} value '{}': {}", name, value, v.error()));
        return static_cast<T>(*v);
    }
}

// The template's body is in this file, so other files can link only against the types instantiated
// here. An option of another integer type needs a line of its own.
template Result<std::uint8_t, std::string> parse_cli_value<std::uint8_t>(Args, std::size_t&, std::string_view);
template Result<std::uint16_t, std::string> parse_cli_value<std::uint16_t>(Args, std::size_t&, std::string_view);
template Result<std::uint32_t, std::string> parse_cli_value<std::uint32_t>(Args, std::size_t&, std::string_view);
template Result<std::uint64_t, std::string> parse_cli_value<std::uint64_t>(Args, std::size_t&, std::string_view);
template Result<double, std::string> parse_cli_value<double>(Args, std::size_t&, std::string_view);

// Checks the numbers but not how many there are or their order; that is left to whoever receives
// the bounds. Spaces around a number are allowed, but an empty piece is an error, so "1,,2" fails.
// The messages name --bounds, the option this is used for.
Result<std::vector<double>, std::string> parse_comma_f64s(std::string_view text) {
    std::vector<double> out;
    for (const std::string_view piece : split_commas(text)) {
        auto v = parse_f64_text(vorlant_base::trim_white_space(piece));
        if (!v) return fail(fmt::format("invalid --bounds component '{}': {}", piece, v.error()));
        out.push_back(*v);
    }
    return out;
}

// Appends to the list, which is how a repeated option adds up: "--product a,b --product c" gives
// a, b and c. Blank pieces are dropped and duplicates kept. The items are copied, so text need not
// outlive the call.
void extend_comma_values(std::vector<std::string>& list, std::string_view text) {
    for (const std::string_view piece : split_commas(text)) {
        const std::string_view item = vorlant_base::trim_white_space(piece);
        if (!item.empty()) list.emplace_back(item);
    }
}

// Turns a list such as "6,0-2,1" into sorted hours without repeats, here 0, 1, 2 and 6. name is
// only used in the messages.
Result<std::vector<std::uint16_t>, std::string> parse_hour_ranges(std::string_view text, std::string_view name) {
    std::vector<std::uint16_t> hours;
    for (const std::string_view raw : split_commas(text)) {
        const std::string_view piece = vorlant_base::trim_white_space(raw);
        // Blank pieces are skipped, so a trailing comma does no harm and an empty text gives an
        // empty list.
        if (piece.empty()) continue;
        // Splits at the first dash. "-3" therefore fails for its empty start, and "1-2-3" fails
        // because the end "2-3" is not a number.
        const std::size_t dash = piece.find('-');
        if (dash == std::string_view::npos) {
            auto hour = parse_u16(piece);
            if (!hour) return fail(fmt::format("invalid {} component '{}': {}", name, piece, hour.error()));
            hours.push_back(*hour);
            continue;
        }
        auto start = parse_u16(vorlant_base::trim_white_space(piece.substr(0, dash)));
        if (!start) return fail(fmt::format("invalid {} range start '{}': {}", name, piece, start.error()));
        auto end = parse_u16(vorlant_base::trim_white_space(piece.substr(dash + 1)));
        if (!end) return fail(fmt::format("invalid {} range end '{}': {}", name, piece, end.error()));
        // Refused and not swapped or taken as empty, so "6-0" is an error instead of silently
        // selecting nothing.
        if (*start > *end) return fail(fmt::format("invalid {} range '{}': start is after end", name, piece));
        // Counts in 32 bits, since a 16-bit counter would wrap from 65535 to 0 and never get past
        // an end of 65535. Both ends are included.
        for (std::uint32_t h = *start; h <= *end; ++h) hours.push_back(static_cast<std::uint16_t>(h));
    }
    // unique only removes equal neighbours, so the sort has to come first.
    std::sort(hours.begin(), hours.end());
    hours.erase(std::unique(hours.begin(), hours.end()), hours.end());
    return hours;
}

// Stricter than parse_hour_ranges: no ranges, and an empty piece is an error. The order given and
// any repeats are kept, so "6,0,6" stays 6, 0, 6.
Result<std::vector<std::uint16_t>, std::string> parse_comma_u16s(std::string_view text, std::string_view name) {
    std::vector<std::uint16_t> hours;
    for (const std::string_view piece : split_commas(text)) {
        auto hour = parse_u16(vorlant_base::trim_white_space(piece));
        if (!hour) return fail(fmt::format("invalid {} component '{}': {}", name, piece, hour.error()));
        hours.push_back(*hour);
    }
    return hours;
}

// Reads the options by the same rules as the other readers. Flags only ever set their field to
// true; --no-cache and --no-glm fill fields of their own and leave use_cache and download_glm
// unset, so the implementation has to weigh the pairs.
Result<RenderGoesSatelliteRequestJson, std::string> render_satellite_request_from_cli(Args args) {
    RenderGoesSatelliteRequestJson r;
    std::vector<std::string> products;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A record given whole replaces everything read so far and ends the loop, the products
        // collected up to then included.
        if (auto whole = VORLANT_TRY(read_request_option<RenderGoesSatelliteRequestJson>(
                args, i, [](std::string_view t) { return read_render_goes_satellite_request(t); }))) {
            return std::move(*whole);
        }
        if (arg == "--satellite") r.satellite = VORLANT_TRY(next_cli_value(args, i, arg));
        else if (arg == "--abi-product") r.abi_product = VORLANT_TRY(next_cli_value(args, i, arg));
        else if (arg == "--sector" || arg == "--abi-sector") r.sector = VORLANT_TRY(next_cli_value(args, i, arg));
        else if (arg == "--domain" || arg == "--region") r.domain = VORLANT_TRY(next_cli_value(args, i, arg));
        else if (arg == "--bounds") r.bounds = VORLANT_TRY(parse_comma_f64s(VORLANT_TRY(next_cli_value(args, i, arg))));
        else if (arg == "--label") r.label = VORLANT_TRY(next_cli_value(args, i, arg));
        else if (arg == "--product" || arg == "--products") {
            extend_comma_values(products, VORLANT_TRY(next_cli_value(args, i, arg)));
        } else if (arg == "--out" || arg == "--out-dir") r.out_dir = VORLANT_TRY(next_cli_value(args, i, arg));
        else if (arg == "--cache-dir") r.cache_dir = VORLANT_TRY(next_cli_value(args, i, arg));
        else if (arg == "--no-cache") r.no_cache = true;
        else if (arg == "--width") r.width = VORLANT_TRY(parse_cli_value<std::uint32_t>(args, i, arg));
        else if (arg == "--height") r.height = VORLANT_TRY(parse_cli_value<std::uint32_t>(args, i, arg));
        else if (arg == "--scan-lookback-hours") {
            r.scan_lookback_hours = VORLANT_TRY(parse_cli_value<std::uint32_t>(args, i, arg));
        } else if (arg == "--discovery-retries") {
            r.discovery_retries = VORLANT_TRY(parse_cli_value<std::uint32_t>(args, i, arg));
        } else if (arg == "--retry-sleep-ms") r.retry_sleep_ms = VORLANT_TRY(parse_cli_value<std::uint64_t>(args, i, arg));
        else if (arg == "--no-glm") r.no_glm = true;
        else if (arg == "--glm-fetch-count") r.glm_fetch_count = VORLANT_TRY(parse_cli_value<std::uint64_t>(args, i, arg));
        else if (arg == "--glm-lookback-hours") {
            r.glm_lookback_hours = VORLANT_TRY(parse_cli_value<std::uint32_t>(args, i, arg));
        } else if (arg == "--glm-max-age-min") r.glm_max_age_min = VORLANT_TRY(parse_cli_value<double>(args, i, arg));
        else if (arg == "--skip-scan-id") r.skip_scan_id = VORLANT_TRY(next_cli_value(args, i, arg));
        else if (arg == "--high-speed-png") r.high_speed_png = true;
        else if (arg == "--auto-bounds") r.auto_bounds = true;
        else if (arg == "--allow-high-resolution-full-disk") r.allow_high_resolution_full_disk = true;
        else if (arg == "--sequence-count") r.sequence_count = VORLANT_TRY(parse_cli_value<std::uint64_t>(args, i, arg));
        else if (arg == "--sequence-gif") r.sequence_gif = true;
        else if (arg == "--sequence-gif-delay-ms") {
            r.sequence_gif_delay_ms = VORLANT_TRY(parse_cli_value<std::uint32_t>(args, i, arg));
        } else return fail(fmt::format("unknown render-satellite option '{}'", arg));
    }
    // Unset when nothing was named, which lets the implementation choose the default products.
    if (!products.empty()) r.products = std::move(products);
    return r;
}

// The list options are gathered in local vectors first and put into the record after the loop,
// because the number of domains decides which field they go to. Repeated list options add up; for
// other options the last value counts.
Result<RenderMapsRequestJson, std::string> render_maps_request_from_cli(Args args) {
    RenderMapsRequestJson r;
    std::vector<std::string> domains, products, direct, derived, windowed;
    // Creates the ensemble part on first use, so a command without --member or --stat leaves it
    // absent instead of sending an empty selector.
    const auto ensemble = [&]() -> RenderMapsEnsembleRequestJson& {
        if (!r.ensemble) r.ensemble.emplace();
        return *r.ensemble;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (auto whole = VORLANT_TRY(read_request_option<RenderMapsRequestJson>(
                args, i, [](std::string_view t) { return read_render_maps_request(t); }))) {
            return std::move(*whole);
        }
        if (arg == "--model") r.model = VORLANT_TRY(next_cli_value(args, i, arg));
        else if (arg == "--date" || arg == "--date-yyyymmdd") r.date_yyyymmdd = VORLANT_TRY(next_cli_value(args, i, arg));
        else if (arg == "--cycle" || arg == "--cycle-utc") r.cycle_utc = VORLANT_TRY(parse_cli_value<std::uint8_t>(args, i, arg));
        else if (arg == "--forecast-hour" || arg == "--hour") {
            r.forecast_hour = VORLANT_TRY(parse_cli_value<std::uint16_t>(args, i, arg));
        } else if (arg == "--source") r.source = VORLANT_TRY(next_cli_value(args, i, arg));
        else if (arg == "--source-mode") r.source_mode = VORLANT_TRY(next_cli_value(args, i, arg));
        else if (arg == "--domain" || arg == "--region") extend_comma_values(domains, VORLANT_TRY(next_cli_value(args, i, arg)));
        else if (arg == "--bounds") r.bounds = VORLANT_TRY(parse_comma_f64s(VORLANT_TRY(next_cli_value(args, i, arg))));
        else if (arg == "--product" || arg == "--products") extend_comma_values(products, VORLANT_TRY(next_cli_value(args, i, arg)));
        else if (arg == "--direct-recipe" || arg == "--direct-recipes") {
            extend_comma_values(direct, VORLANT_TRY(next_cli_value(args, i, arg)));
        } else if (arg == "--derived-recipe" || arg == "--derived-recipes") {
            extend_comma_values(derived, VORLANT_TRY(next_cli_value(args, i, arg)));
        } else if (arg == "--windowed-product" || arg == "--windowed-products") {
            extend_comma_values(windowed, VORLANT_TRY(next_cli_value(args, i, arg)));
        } else if (arg == "--member") {
            // Parsed before the ensemble part is touched. After "--member 3 --stat mean"
            // member_index is still 3 but the selector is "stat": the later option decides, and
            // the earlier value stays in its field.
            const std::uint16_t member = VORLANT_TRY(parse_cli_value<std::uint16_t>(args, i, arg));
            ensemble().member_index = member;
            ensemble().selector = "member";
        } else if (arg == "--stat") {
            std::string stat = VORLANT_TRY(next_cli_value(args, i, arg));
            ensemble().stat = std::move(stat);
            ensemble().selector = "stat";
        } else if (arg == "--place-label-density") r.place_label_density = VORLANT_TRY(next_cli_value(args, i, arg));
        else if (arg == "--width") r.output_width = VORLANT_TRY(parse_cli_value<std::uint32_t>(args, i, arg));
        else if (arg == "--height") r.output_height = VORLANT_TRY(parse_cli_value<std::uint32_t>(args, i, arg));
        else if (arg == "--out" || arg == "--out-dir") r.out_dir = VORLANT_TRY(next_cli_value(args, i, arg));
        else if (arg == "--cache-dir") r.cache_dir = VORLANT_TRY(next_cli_value(args, i, arg));
        else if (arg == "--no-cache") r.no_cache = true;
        else if (arg == "--allow-large-heavy-domain") r.allow_large_heavy_domain = true;
        else if (arg == "--domain-jobs") r.domain_jobs = VORLANT_TRY(parse_cli_value<std::uint64_t>(args, i, arg));
        else return fail(fmt::format("unknown render-maps option '{}'", arg));
    }
    // A single name goes to domain and several go to domains, so at most one of the two is set.
    // "--domain conus,california" fills domains, and with no name both stay empty so that the
    // default applies.
    if (domains.size() == 1) r.domain = std::move(domains.front());
    else if (domains.size() > 1) r.domains = std::move(domains);
    // Moves a list into its field only if it has entries. The source vector is spent by this, so
    // each list is passed once.
    const auto set_list = [](std::optional<std::vector<std::string>>& field, std::vector<std::string>& list) {
        if (!list.empty()) field = std::move(list);
    };
    set_list(r.products, products);
    set_list(r.direct_recipes, direct);
    set_list(r.derived_recipes, derived);
    set_list(r.windowed_products, windowed);
    return r;
}

// The only option reader without --request, as the command has just these two options. The kind is
// passed on as text and not checked here.
Result<std::pair<std::optional<std::string>, std::optional<std::uint64_t>>, std::string> list_domains_args_from_cli(
    Args args) {
    std::optional<std::string> kind;
    std::optional<std::uint64_t> limit;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--kind") kind = VORLANT_TRY(next_cli_value(args, i, arg));
        else if (arg == "--limit") limit = VORLANT_TRY(parse_cli_value<std::uint64_t>(args, i, arg));
        else return fail(fmt::format("unknown list-domains option '{}'", arg));
    }
    return std::pair{std::move(kind), limit};
}

// Returns the exit status, or a message when the command failed. args[0] is the program and
// args[1] the command word. Nothing is printed to standard error on failure; that is left to
// cli_exit_code.
CliResult run_agent_cli(Args args) {
    if (args.size() <= 1) {
        VORLANT_TRY(print_stdout(kFullUsage));
        return 0;
    }
    const std::string& word = args[1];
    if (word == "help" || word == "--help" || word == "-h") {
        VORLANT_TRY(print_stdout(kFullUsage));
        return 0;
    }
    if (word == "version" || word == "--version" || word == "-V") {
        VORLANT_TRY(print_stdout(kVersionText));
        return 0;
    }
    if (word == "capabilities") {
        // Runs at once; later arguments, --help included, are not looked at.
        std::string text = agent_capabilities_json_impl();
        // The JSON texts come without a final newline, so the command adds it.
        text.push_back('\n');
        VORLANT_TRY(print_stdout(text));
        return 0;
    }
    for (const Command& command : commands()) {
        // Moves on to the next row unless the word is one of this row's names; the statements
        // below thus run for one command at most.
        if (std::find(command.words.begin(), command.words.end(), word) == command.words.end()) continue;
        // There are at least two arguments at this point, so the span is valid, though it may be
        // empty.
        const Args rest = args.subspan(2);
        // A help flag anywhere wins before any option is parsed, even among wrong options or in
        // the place of a value, so asking for help never starts a download or a rendering.
        if (std::any_of(rest.begin(), rest.end(), [](const std::string& a) { return a == "--help" || a == "-h"; })) {
            VORLANT_TRY(print_stdout(command.usage));
            return 0;
        }
        CommandOutput out = VORLANT_TRY(command.run(rest));
        out.text.push_back('\n');
        // The report is printed before the shortfalls are looked at. If it cannot be written, the
        // command fails with that error and the shortfall lines are not shown.
        VORLANT_TRY(print_stdout(out.text));
        if (out.shortfalls.empty()) return 0;
        // The request ran and its document is printed, but it did not do all
        // it was asked: the status says so, and each thing not done is named.
        std::string lines;
        // Gathered into one text so that the lines are written with a single call; each carries
        // the same prefix as a failure message.
        for (const std::string& line : out.shortfalls) lines += fmt::format("vorlant: {}\n", line);
        print_stderr(lines);
        // A status of its own lets a script tell a report with gaps from a command that failed
        // outright.
        return kCliShortfall;
    }
    // Reached only when no row of the table holds the word.
    return fail(fmt::format("unknown command '{}'", word));
}

// The outermost layer: it runs the command body it is given and turns whatever comes back into an
// exit status. As it is noexcept, an exception leaving it would end the process, so each step that
// could throw is inside a try block. A status returned by run is passed through unchanged.
int cli_exit_code(Args args, const std::function<CliResult(Args)>& run) noexcept {
    std::string message;
    try {
        const CliResult outcome = run(args);
        if (outcome) return *outcome;
        message = outcome.error();
    } catch (const std::exception& e) {
        // A fault inside the command is named as the panic it is, on one
        // line like any other failure, not as the host's traceback.
        try {
            // Formatting allocates and so can throw in its turn, for instance when memory has run
            // out; hence the inner try. An exception with an empty text is given a placeholder.
            const std::string_view what = e.what();
            message = fmt::format("PanicException: {}", what.empty() ? std::string_view("unknown panic") : what);
        } catch (...) {
            // Leaves an empty message, so the line printed below is just the prefix, and the
            // status still reports the failure.
            message.clear();
        }
    } catch (...) {
        message = "PanicException: unknown panic";
    }
    try {
        print_stderr(fmt::format("vorlant: {}\n", message));
    } catch (...) {
        // A plain literal, printed without formatting or allocating, for the case that building
        // the line itself threw.
        print_stderr("vorlant: PanicException: unknown panic\n");
    }
    // Returned for each kind of failure, error or exception alike; only the message tells them
    // apart.
    return kCliFailure;
}

}  // namespace vorlant_python
