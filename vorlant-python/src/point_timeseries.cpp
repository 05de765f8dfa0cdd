/*
 * Answers three JSON requests about forecast values at a point: sample directly from the model
 * files, warm a grid store for an area, and sample a store warmed before. Each request is read
 * into a record through a field table, checked, turned into a vorlant_products request, run, and
 * its report written out as JSON text. Faults of the request come back as value errors and
 * failures of the work itself as runtime errors. The warm and the store-sampling calls meet in the
 * process-wide store map: a store must be warmed before it can be sampled.
 */
#include "vorlant_python/point_timeseries.hpp"

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "record_reader.hpp"
#include "vorlant_base/text.hpp"
#include "vorlant_models/catalog.hpp"
#include "vorlant_products/series/grid_store.hpp"
#include "vorlant_products/series/variables.hpp"
#include "vorlant_python/catalog.hpp"
#include "vorlant_python/defaults.hpp"
#include "vorlant_python/point_store_map.hpp"

namespace vorlant_python {

namespace {

namespace fs = std::filesystem;
namespace pts = vorlant_products::point_timeseries;
using vorlant_base::fail;
using vorlant_base::Result;
using vorlant_core::ModelId;
using vorlant_core::SourceId;

// The position of a row is the index that the reader's switch receives, so a row added, removed or
// moved here must be matched there. Further names in a row are other accepted spellings of the
// same field.
constexpr OptionalField kSampleFields[] = {
    {"model"},
    {"date_yyyymmdd", "date"},
    {"cycle_utc", "cycle"},
    {"source"},
    {"lat"},
    {"lon"},
    {"point"},
    {"forecast_hour_start", "fhour_start", "forecastHourStart"},
    {"forecast_hour_end", "fhour_end", "forecastHourEnd"},
    {"forecast_hours"},
    {"variables"},
    {"cache_dir"},
    {"use_cache"},
    {"no_cache"},
    {"method"},
};

// Rows are tied by position to the switch in read_warm_point_timeseries_store_request; `bounds`,
// for instance, is row 8 and case 8.
constexpr OptionalField kWarmFields[] = {
    {"model"},
    {"date_yyyymmdd", "date"},
    {"cycle_utc", "cycle"},
    {"source"},
    {"forecast_hour_start", "fhour_start", "forecastHourStart"},
    {"forecast_hour_end", "fhour_end", "forecastHourEnd"},
    {"forecast_hours"},
    {"variables"},
    {"bounds"},
    {"cache_dir"},
    {"use_cache"},
    {"no_cache"},
};

// Tied by position to the switch in read_sample_point_timeseries_store_request. There is no model,
// date or source here, since the sampled store was built for one run already.
constexpr OptionalField kStoreSampleFields[] = {
    {"store_id"},
    {"lat"},
    {"lon"},
    {"point"},
    {"method"},
    {"forecast_hour_start", "fhour_start", "forecastHourStart"},
    {"forecast_hour_end", "fhour_end", "forecastHourEnd"},
    {"forecast_hours"},
};

// The sampled point: `point`, else `lat` and `lon` together.
std::optional<vorlant_core::GeoPoint> point_of(const std::optional<vorlant_core::GeoPoint>& point,
                                               std::optional<double> lat, std::optional<double> lon) {
    // A given `point` wins even when `lat` and `lon` are present as well.
    if (point) return point;
    // One coordinate without the other counts as no point, which the callers turn into a value
    // error.
    if (lat && lon) return vorlant_core::GeoPoint{*lat, *lon};
    return std::nullopt;
}

fs::path cache_root_of(const std::optional<std::string>& cache_dir) {
    return cache_dir ? fs::path(*cache_dir) : default_render_maps_cache_dir();
}

bool use_cache_of(std::optional<bool> use_cache, std::optional<bool> no_cache) {
    // The cache is on by default and `no_cache` has the last word: use_cache=true together with
    // no_cache=true gives false.
    return use_cache.value_or(true) && !no_cache.value_or(false);
}

// --- Writing -------------------------------------------------------------------------

void write_run(json::Writer& w, const pts::PointTimeseriesRun& run) {
    // Shared by both reports, so a change to these keys shows in the sampling and the warming
    // answers alike.
    w.begin_object();
    w.key("model").string(run.model.type_name());
    w.key("date_yyyymmdd").string(run.date_yyyymmdd);
    w.key("cycle_utc").u64(run.cycle_utc);
    w.key("source").string(run.source.type_name());
    w.key("surface_product").string(run.surface_product);
    w.end_object();
}

void write_variables(json::Writer& w, const std::vector<pts::PointTimeseriesVariableDescriptor>& variables) {
    w.begin_array();
    for (const auto& v : variables) {
        w.begin_object();
        w.key("slug").string(v.slug);
        w.key("label").string(v.label);
        w.key("units").string(v.units);
        w.end_object();
    }
    w.end_array();
}

void write_hours_list(json::Writer& w, const std::vector<std::uint16_t>& hours) {
    w.begin_array();
    for (const std::uint16_t h : hours) w.u64(h);
    w.end_array();
}

void write_fetches(json::Writer& w, const std::vector<pts::PointTimeseriesFetchInfo>& fetches) {
    w.begin_array();
    for (const auto& f : fetches) {
        w.begin_object();
        w.key("forecast_hour").u64(f.forecast_hour);
        w.key("product").string(f.product);
        w.key("resolved_source").string(f.resolved_source.type_name());
        // The URL goes through lossy_utf8 so that stray bytes in it cannot spoil the JSON text.
        w.key("resolved_url").string(lossy_utf8(f.resolved_url));
        w.key("fetch_cache_hit").boolean(f.fetch_cache_hit);
        w.key("bytes_len").u64(f.bytes_len);
        w.key("fetch_ms").u64(f.fetch_ms);
        w.key("extract_ms").u64(f.extract_ms);
        w.key("selected_field_cache_hits").u64(f.selected_field_cache_hits);
        w.key("selected_field_cache_misses").u64(f.selected_field_cache_misses);
        w.end_object();
    }
    w.end_array();
}

void write_blockers(json::Writer& w, const std::vector<pts::PointTimeseriesBlocker>& blockers) {
    w.begin_array();
    for (const auto& b : blockers) {
        w.begin_object();
        // Both keys are written even when the blocker concerns no single hour or variable; null
        // then stands in, so each blocker object has the same shape.
        w.key("forecast_hour");
        if (b.forecast_hour) w.u64(*b.forecast_hour);
        else w.null();
        w.key("variable");
        if (b.variable) w.string(lossy_utf8(*b.variable));
        else w.null();
        // Reasons carry lower layers' texts (server answers among them).
        w.key("reason").string(lossy_utf8(b.reason));
        w.end_object();
    }
    w.end_array();
}

void write_grid_point(json::Writer& w, const pts::PointTimeseriesGridPoint& p) {
    w.begin_object();
    w.key("grid_index").u64(p.grid_index);
    w.key("i").u64(p.i);
    w.key("j").u64(p.j);
    w.key("lat_deg").f64(p.lat_deg);
    w.key("lon_deg").f64(p.lon_deg);
    w.key("distance_score").f64(p.distance_score);
    w.end_object();
}

void write_hour(json::Writer& w, const pts::PointTimeseriesHour& hour) {
    w.begin_object();
    w.key("forecast_hour").u64(hour.forecast_hour);
    w.key("valid_time_utc").string(hour.valid_time_utc);
    // An hour without a grid point keeps the key with null, so that readers need not test for its
    // presence.
    w.key("grid_point");
    if (hour.grid_point) write_grid_point(w, *hour.grid_point);
    else w.null();
    // Further grid points are written as an object under their own keys, each in the same shape as
    // `grid_point`.
    w.key("other_grid_points").begin_object();
    for (const auto& [key, p] : hour.other_grid_points) {
        w.key(key);
        write_grid_point(w, p);
    }
    w.end_object();
    w.key("values").begin_object();
    for (const auto& [slug, value] : hour.values) {
        w.key(slug);
        // A variable without a value at this hour stays in the object as null instead of being
        // left out.
        if (value) w.f64(*value);
        else w.null();
    }
    w.end_object();
    w.key("missing").begin_array();
    for (const auto& m : hour.missing) w.string(m);
    w.end_array();
    w.key("notes").begin_array();
    for (const auto& n : hour.notes) w.string(n);
    w.end_array();
    w.end_object();
}

// --- Shared checks -------------------------------------------------------------------

// A point not on the earth is a fault of the request, refused before any work.
Result<void, PyErrorValue> checked_point(const vorlant_core::GeoPoint& point) {
    // The message of the lower check is kept, but the error becomes a value error, as the caller
    // can mend the request.
    if (auto ok = pts::check_point(point.lat_deg, point.lon_deg); !ok) {
        return fail(PyErrorValue::value_error(ok.error().message()));
    }
    return {};
}

// The settled identity of a run: after run_parts the model and the source are known even when the
// request named neither. The cycle hour is not held here; callers pass it on from the request as
// an optional.
struct RunParts {
    ModelId model;
    std::string date;
    SourceId source;
};

// Model, date (with the cycle hour) and source in this order; `kind` names
// the request in the missing-date text.
Result<RunParts, PyErrorValue> run_parts(const std::optional<std::string>& model,
                                         const std::optional<std::string>& date, std::optional<std::uint8_t> cycle,
                                         const std::optional<std::string>& source, std::string_view kind) {
    // The order decides which fault is reported when there are several: a request with both an
    // unknown model and a bad date hears about the model. A request without a model means "hrrr".
    const ModelId m = VORLANT_TRY(parse_model(model.value_or("hrrr")));
    std::string d = VORLANT_TRY(checked_run_date(kind, date, cycle));
    // A source that is named but cannot be parsed is an error; the model's default source stands
    // in just for an absent one.
    const SourceId s = VORLANT_TRY(parse_optional_source(source)).value_or(vorlant_models::default_source(m));
    return RunParts{m, std::move(d), s};
}

// The variables named, checked before any fetch: an unknown name is a fault
// of the request, refused with the list of those known.
Result<std::vector<std::string>, PyErrorValue> checked_variables(const std::optional<std::vector<std::string>>& names) {
    std::vector<std::string> out = names.value_or(std::vector<std::string>{});
    // The resolved descriptors serve for the check alone. The names go on as the caller gave them,
    // and an absent list becomes an empty one.
    auto known = pts::resolve_variables(out);
    if (!known) return fail(PyErrorValue::value_error(known.error().message()));
    return out;
}

}  // namespace

// Reads the JSON text into the record without judging the values together; which fields must be
// present, and which of them win, is settled in sample_point_timeseries_json_impl.
Result<SamplePointTimeseriesRequestJson, json::Error> read_sample_point_timeseries_request(std::string_view text) {
    using R = SamplePointTimeseriesRequestJson;
    return read_optional_record_text<R>(text, "SamplePointTimeseriesRequestJson", kSampleFields,
                               [](R& r, std::size_t i, const json::Value& x) -> Result<void, json::Error> {
                                   // The case numbers are row positions in kSampleFields, and the
                                   // default branch is its last row, `method`. A new row at the
                                   // end needs its own case, or its value would be read into
                                   // `method`.
                                   switch (i) {
                                       case 0: return read_optional(r.model, x);
                                       case 1: return read_optional(r.date_yyyymmdd, x);
                                       case 2: return read_optional(r.cycle_utc, x);
                                       case 3: return read_optional(r.source, x);
                                       case 4: return read_optional(r.lat, x);
                                       case 5: return read_optional(r.lon, x);
                                       case 6: return read_optional(r.point, x);
                                       case 7: return read_optional(r.forecast_hour_start, x);
                                       case 8: return read_optional(r.forecast_hour_end, x);
                                       case 9: return read_optional(r.forecast_hours, x);
                                       case 10: return read_optional(r.variables, x);
                                       case 11: return read_optional(r.cache_dir, x);
                                       case 12: return read_optional(r.use_cache, x);
                                       case 13: return read_optional(r.no_cache, x);
                                       default: return read_optional(r.method, x);
                                   }
                               });
}

Result<WarmPointTimeseriesStoreRequestJson, json::Error> read_warm_point_timeseries_store_request(
    std::string_view text) {
    using R = WarmPointTimeseriesStoreRequestJson;
    return read_optional_record_text<R>(text, "WarmPointTimeseriesStoreRequestJson", kWarmFields,
                               [](R& r, std::size_t i, const json::Value& x) -> Result<void, json::Error> {
                                   // Case numbers follow kWarmFields, with the default branch for
                                   // its last row, `no_cache`.
                                   switch (i) {
                                       case 0: return read_optional(r.model, x);
                                       case 1: return read_optional(r.date_yyyymmdd, x);
                                       case 2: return read_optional(r.cycle_utc, x);
                                       case 3: return read_optional(r.source, x);
                                       case 4: return read_optional(r.forecast_hour_start, x);
                                       case 5: return read_optional(r.forecast_hour_end, x);
                                       case 6: return read_optional(r.forecast_hours, x);
                                       case 7: return read_optional(r.variables, x);
                                       case 8: return read_optional(r.bounds, x);
                                       case 9: return read_optional(r.cache_dir, x);
                                       case 10: return read_optional(r.use_cache, x);
                                       default: return read_optional(r.no_cache, x);
                                   }
                               });
}

Result<SamplePointTimeseriesStoreRequestJson, json::Error> read_sample_point_timeseries_store_request(
    std::string_view text) {
    using R = SamplePointTimeseriesStoreRequestJson;
    return read_optional_record_text<R>(text, "SamplePointTimeseriesStoreRequestJson", kStoreSampleFields,
                               [](R& r, std::size_t i, const json::Value& x) -> Result<void, json::Error> {
                                   // Case numbers follow kStoreSampleFields, with the default
                                   // branch for its last row, `forecast_hours`.
                                   switch (i) {
                                       case 0: return read_optional(r.store_id, x);
                                       case 1: return read_optional(r.lat, x);
                                       case 2: return read_optional(r.lon, x);
                                       case 3: return read_optional(r.point, x);
                                       case 4: return read_optional(r.method, x);
                                       case 5: return read_optional(r.forecast_hour_start, x);
                                       case 6: return read_optional(r.forecast_hour_end, x);
                                       default: return read_optional(r.forecast_hours, x);
                                   }
                               });
}

// Gives the hours of a request in ascending order without repeats. A list that is not empty wins
// over start and end, which are then not looked at; an empty list counts as absent. All three
// request kinds go through here, so they share the same defaults.
Result<std::vector<std::uint16_t>, PyErrorValue> forecast_hours_from_parts(
    const std::optional<std::vector<std::uint16_t>>& hours, std::optional<std::uint16_t> start,
    std::optional<std::uint16_t> end) {
    if (hours && !hours->empty()) {
        std::vector<std::uint16_t> out = *hours;
        // Sorting comes first because std::unique drops neighbouring repeats and no others: [6, 3,
        // 6] becomes [3, 6, 6] and then [3, 6].
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
        return out;
    }
    const std::uint16_t first = start.value_or(0);
    // The default end is fixed and does not move with the start: a start of 45 alone gives 45, 46,
    // 47 and 48, while a start of 50 alone is refused below because 48 < 50.
    const std::uint16_t last = end.value_or(48);
    if (last < first) return fail(PyErrorValue::value_error("forecast_hour_start must be <= forecast_hour_end"));
    std::vector<std::uint16_t> out;
    // Both ends belong to the range, hence the one added: 3 to 6 makes four hours.
    out.reserve(std::size_t{last} - first + 1);
    // The counter is wider than the hours. A 16-bit one would wrap from 65535 to 0 when `end` is
    // 65535, and the loop would not finish.
    for (std::uint32_t h = first; h <= last; ++h) out.push_back(static_cast<std::uint16_t>(h));
    return out;
}

// Reads the method without regard to ASCII case and with underscores taken as hyphens, so
// "Inverse_Distance" is matched as "inverse-distance" and gives InverseDistance4. No method means
// Nearest. The error text quotes the name in this changed form, not as it was typed.
Result<PointSampleMethod, PyErrorValue> parse_point_sample_method(const std::optional<std::string>& method) {
    if (!method) return PointSampleMethod::Nearest;
    std::string text = vorlant_base::ascii_lowercase(*method);
    std::replace(text.begin(), text.end(), '_', '-');
    if (text == "nearest" || text == "nearest-cell") return PointSampleMethod::Nearest;
    if (text == "idw" || text == "idw4" || text == "inverse-distance" || text == "inverse-distance-4") {
        return PointSampleMethod::InverseDistance4;
    }
    return fail(PyErrorValue::value_error(
        fmt::format("unsupported point sample method '{}'; expected nearest or inverse-distance-4", text)));
}

// Used for direct sampling and for sampling from a warmed store, so both calls answer with the
// same document. Each key must be followed by exactly one value, which for `run`, `variables`,
// `fetches` and `blockers` comes from the helper called next.
std::string write_point_timeseries_report(const pts::PointTimeseriesReport& report) {
    json::Writer w;
    w.begin_object();
    w.key("schema_version").u64(report.schema_version);
    w.key("run");
    write_run(w, report.run);
    w.key("point").begin_object();
    w.key("lat_deg").f64(report.lat_deg);
    w.key("lon_deg").f64(report.lon_deg);
    w.end_object();
    w.key("method").string(pts::method_name(report.method));
    w.key("variables");
    write_variables(w, report.variables);
    w.key("hours").begin_array();
    for (const auto& hour : report.hours) write_hour(w, hour);
    w.end_array();
    w.key("fetches");
    write_fetches(w, report.fetches);
    w.key("blockers");
    write_blockers(w, report.blockers);
    w.key("total_ms").u64(report.total_ms);
    w.end_object();
    return std::move(w).take();
}

// Tells the caller what was warmed, including the `store_id` to give when sampling later. The grid
// values themselves stay in the store and are not written.
std::string write_point_timeseries_grid_store_build_report(const pts::PointTimeseriesGridStoreBuildReport& report) {
    json::Writer w;
    w.begin_object();
    w.key("schema_version").u64(report.schema_version);
    w.key("store_id").string(report.store_id);
    w.key("run");
    write_run(w, report.run);
    w.key("bounds").begin_object();
    w.key("west_lon_deg").f64(report.bounds.west_lon_deg);
    w.key("east_lon_deg").f64(report.bounds.east_lon_deg);
    w.key("south_lat_deg").f64(report.bounds.south_lat_deg);
    w.key("north_lat_deg").f64(report.bounds.north_lat_deg);
    w.end_object();
    w.key("variables");
    write_variables(w, report.variables);
    // Requested and loaded hours are listed apart, so that a caller can see which hours the store
    // holds without comparing blockers.
    w.key("requested_forecast_hours");
    write_hours_list(w, report.requested_forecast_hours);
    w.key("loaded_forecast_hours");
    write_hours_list(w, report.loaded_forecast_hours);
    w.key("grid_points").u64(report.grid_points);
    w.key("fetches");
    write_fetches(w, report.fetches);
    w.key("blockers");
    write_blockers(w, report.blockers);
    w.key("memory_bytes_estimate").u64(report.memory_bytes_estimate);
    w.key("total_ms").u64(report.total_ms);
    w.end_object();
    return std::move(w).take();
}

// Checks run from cheap to costly: run, point, hours, variables and method are settled before the
// sampler is called, so a faulty request returns without that work. The first failing check ends
// the call through VORLANT_TRY.
Result<std::string, PyErrorValue> sample_point_timeseries_json_impl(SamplePointTimeseriesRequestJson r) {
    const RunParts run =
        VORLANT_TRY(run_parts(r.model, r.date_yyyymmdd, r.cycle_utc, r.source, "sample-point-timeseries"));
    const auto point = point_of(r.point, r.lat, r.lon);
    if (!point) {
        return fail(PyErrorValue::value_error(
            "sample-point-timeseries request requires point={lat_deg,lon_deg} or lat/lon"));
    }
    VORLANT_TRY(checked_point(*point));
    pts::PointTimeseriesRequest request;
    request.model = run.model;
    request.date_yyyymmdd = run.date;
    // The cycle stays optional: when the request names none, the sampler receives none, and
    // run_parts has not filled one in.
    request.cycle_utc = r.cycle_utc;
    request.source = run.source;
    request.lat_deg = point->lat_deg;
    request.lon_deg = point->lon_deg;
    request.forecast_hours = VORLANT_TRY(forecast_hours_from_parts(r.forecast_hours, r.forecast_hour_start,
                                                                   r.forecast_hour_end));
    // This needs the final hours, so it follows forecast_hours_from_parts.
    VORLANT_TRY(refuse_impossible_run(run.model, run.source, run.date, r.cycle_utc, request.forecast_hours));
    request.variables = VORLANT_TRY(checked_variables(r.variables));
    request.method = VORLANT_TRY(parse_point_sample_method(r.method));
    request.cache_dir = cache_root_of(r.cache_dir);
    request.use_cache = use_cache_of(r.use_cache, r.no_cache);
    auto report = pts::sample_point_timeseries(request);
    // From here on the request has passed its checks, so a failure is reported as a runtime error.
    if (!report) return fail(PyErrorValue::runtime_error(report.error().message()));
    return write_point_timeseries_report(*report);
}

// Builds a grid store for an area and puts it in the process-wide map for later sampling.
// `around_build` wraps the costly build and nothing else; reading, checking, inserting and writing
// the report happen outside it. It must call its argument before it returns, because `built` is
// read straight afterwards.
Result<std::string, PyErrorValue> warm_point_timeseries_store_json_impl(std::string_view request_json,
                                                                        const RunAround& around_build) {
    auto record = read_warm_point_timeseries_store_request(request_json);
    if (!record) {
        // The reader's error is wrapped with the name of the request, so that the caller can tell
        // which call refused the text.
        return fail(PyErrorValue::value_error(
            fmt::format("Invalid warm-point-timeseries-store request: {}", record.error().to_string())));
    }
    const WarmPointTimeseriesStoreRequestJson& r = *record;
    const RunParts run =
        VORLANT_TRY(run_parts(r.model, r.date_yyyymmdd, r.cycle_utc, r.source, "warm-point-timeseries-store"));
    std::vector<std::uint16_t> hours = VORLANT_TRY(
        forecast_hours_from_parts(r.forecast_hours, r.forecast_hour_start, r.forecast_hour_end));
    VORLANT_TRY(refuse_impossible_run(run.model, run.source, run.date, r.cycle_utc, hours));
    if (!r.bounds) {
        return fail(PyErrorValue::value_error(
            "warm-point-timeseries-store request requires bounds=[west,east,south,north]"));
    }
    // Exactly four numbers are required, which keeps the four indexed reads below in range.
    if (r.bounds->size() != 4) return fail(PyErrorValue::value_error("bounds must be [west,east,south,north]"));

    pts::PointTimeseriesGridStoreRequest request;
    request.model = run.model;
    request.date_yyyymmdd = run.date;
    request.cycle_utc = r.cycle_utc;
    request.source = run.source;
    // The numbers are taken in the order of the request: [-100, -90, 30, 40] means west -100, east
    // -90, south 30 and north 40.
    request.bounds = {(*r.bounds)[0], (*r.bounds)[1], (*r.bounds)[2], (*r.bounds)[3]};
    request.forecast_hours = std::move(hours);
    request.variables = VORLANT_TRY(checked_variables(r.variables));
    request.cache_dir = cache_root_of(r.cache_dir);
    request.use_cache = use_cache_of(r.use_cache, r.no_cache);
    const std::uint64_t max_bytes = point_store_max_bytes(vorlant_base::Environment::process());
    // One limit governs both steps: the build is told it as its memory limit, and the map uses the
    // same figure when it evicts. Reading it once keeps the two from differing within a call.
    request.memory_limit_bytes = max_bytes;

    std::optional<Result<std::pair<pts::PointTimeseriesGridStore, pts::PointTimeseriesGridStoreBuildReport>,
                         vorlant_products::common::ProductsError>>
        built;
    // The result is carried out through `built`, since the wrapped callable itself returns
    // nothing.
    around_build([&] { built = pts::build_point_timeseries_grid_store(request); });
    if (!*built) return fail(PyErrorValue::runtime_error((*built).error().message()));

    // Moves just the store out of the pair; the build report in `second` stays whole and is
    // written at the end. The store is const from here on, as several callers may share it.
    auto store = std::make_shared<const pts::PointTimeseriesGridStore>(std::move((*built)->first));
    // Insertion comes before the report is written, so a caller that receives a store id has had
    // its store accepted. If the map refuses, the call fails and the new store is let go.
    VORLANT_TRY(point_timeseries_grid_stores().insert_or_replace(std::move(store), max_bytes));
    return write_point_timeseries_grid_store_build_report((*built)->second);
}

// Samples a warmed store without naming a run; the request says where, how and for which hours,
// and the report is written in the same form as that of direct sampling.
Result<std::string, PyErrorValue> sample_point_timeseries_store_json_impl(std::string_view request_json) {
    auto record = read_sample_point_timeseries_store_request(request_json);
    if (!record) {
        return fail(PyErrorValue::value_error(
            fmt::format("Invalid sample-point-timeseries-store request: {}", record.error().to_string())));
    }
    const SamplePointTimeseriesStoreRequestJson& r = *record;
    const auto point = point_of(r.point, r.lat, r.lon);
    if (!point) {
        return fail(PyErrorValue::value_error(
            "sample-point-timeseries-store request requires point={lat_deg,lon_deg} or lat/lon"));
    }
    VORLANT_TRY(checked_point(*point));
    const PointSampleMethod method = VORLANT_TRY(parse_point_sample_method(r.method));
    std::vector<std::uint16_t> hours =
        VORLANT_TRY(forecast_hours_from_parts(r.forecast_hours, r.forecast_hour_start, r.forecast_hour_end));
    // Without a `store_id` this takes the most recently warmed store. The reference is held until
    // the call ends, so a warm that evicts the store meanwhile does not free it under the sampler.
    const StoreRef store = VORLANT_TRY(point_timeseries_grid_stores().lookup(r.store_id));
    auto report = pts::sample_point_timeseries_grid_store(*store, method, std::move(hours), point->lat_deg,
                                                          point->lon_deg);
    if (!report) return fail(PyErrorValue::runtime_error(report.error().message()));
    return write_point_timeseries_report(*report);
}

}  // namespace vorlant_python
