/*
 * Answers questions about models and their runs with JSON texts: the model list, a run's file
 * URLs, the latest run, the forecast hours at hand and a probe of the sources. Each query that
 * takes arguments first turns the given names into ids, then asks the model catalogue or the fetch
 * layer, then writes the answer. Errors keep to one split: an argument refused here is a
 * ValueError, while a failure of the lookup itself is a RuntimeError. The parsing and run-checking
 * functions stand outside the anonymous namespace so that other requests can use the same rules
 * and messages.
 */
#include "vorlant_python/catalog.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vorlant_base/error_text.hpp"
#include "vorlant_base/json.hpp"
#include "vorlant_io/fetch.hpp"
#include "vorlant_models/catalog.hpp"
#include "vorlant_models/latest_run.hpp"
#include "vorlant_models/urls.hpp"

namespace vorlant_python {

namespace {

namespace json = vorlant_base::json;
using vorlant_base::fail;
using vorlant_core::CycleSpec;
using vorlant_core::ModelRunRequest;

// Takes any error type that has message(), so model, cycle and core errors all become a Python
// ValueError in the same way.
template <class E>
PyErrorValue value_error(const E& e) {
    return PyErrorValue::value_error(e.message());
}
// The counterpart for lookups that were asked properly and failed; Python callers can tell the two
// cases apart by the exception type.
template <class E>
PyErrorValue runtime_error(const E& e) {
    return PyErrorValue::runtime_error(e.message());
}

// CycleSpec::make judges date and hour together; its message is passed on as a ValueError, so the
// queries that use this need no check of their own.
Result<CycleSpec, PyErrorValue> cycle_of(std::string_view date, std::uint8_t hour) {
    auto cycle = CycleSpec::make(std::string(date), hour);
    if (!cycle) return fail(value_error(cycle.error()));
    return std::move(*cycle);
}

// The limit belongs to the model, so the same hour can pass for one model and be refused for
// another.
Result<void, PyErrorValue> check_forecast_hour(ModelId model, std::uint16_t hour) {
    if (!vorlant_models::forecast_hour_in_bounds(model, hour)) {
        return fail(value_error(vorlant_core::VorlantError(vorlant_core::VorlantError::InvalidForecastHour{hour})));
    }
    return {};
}

// Only an absent product takes the catalogue's default; a product that is given, even as an empty
// string, is passed on as it stands.
std::string product_or_default(ModelId model, const std::optional<std::string>& product) {
    return product ? *product : std::string(vorlant_models::catalog_entry(model).default_product);
}

}  // namespace

// An unknown name is refused with the names that would do, so that the
// caller need not look them up.
template <class Id>
PyErrorValue unknown_name(const vorlant_core::VorlantError& e, std::string_view kind) {
    // Works for any Id with a static all() and a slug(), here ModelId and SourceId. The text has
    // the form "<parser's message>; the sources are a, b, c", in the order of all().
    std::vector<std::string_view> names;
    for (const Id id : Id::all()) names.push_back(id.slug());
    return PyErrorValue::value_error(fmt::format("{}; the {} are {}", e.message(), kind, fmt::join(names, ", ")));
}

Result<ModelId, PyErrorValue> parse_model(std::string_view text) {
    auto model = ModelId::from_str(text);
    if (!model) return fail(unknown_name<ModelId>(model.error(), "models"));
    return *model;
}

// No text is a success with an empty optional, meaning that the caller named no source. A name
// that is given but unknown fails, so a typing error is never taken for "no preference".
Result<std::optional<SourceId>, PyErrorValue> parse_optional_source(const std::optional<std::string>& text) {
    if (!text) return std::optional<SourceId>{};
    auto source = SourceId::from_str(*text);
    if (!source) return fail(unknown_name<SourceId>(source.error(), "sources"));
    return std::optional<SourceId>(*source);
}

// Returns the date itself once it has passed, so that a caller can take it from the optional and
// check it in one step. The request argument only names the request in the message about a missing
// date.
Result<std::string, PyErrorValue> checked_run_date(std::string_view request, const std::optional<std::string>& date,
                                                   std::optional<std::uint8_t> cycle_hour) {
    if (!date) {
        return fail(PyErrorValue::value_error(fmt::format(
            "{} request requires a run date: \"date\": \"YYYYMMDD\" (--date YYYYMMDD on the command line)", request)));
    }
    // With no cycle hour the date is checked as if for hour 0, which lets a bad date fail before a
    // run has been chosen. The cycle made here is dropped; only its failure matters.
    VORLANT_TRY(cycle_of(*date, cycle_hour.value_or(0)));
    return *date;
}

// Refuses a request only when not one of its hours can exist. With hours 0, 18 and 60, of which
// only 60 is refused, the loop returns success at 0 and leaves 60 to be dealt with later. Nothing
// is judged when the cycle is still to be chosen, when the source is a local archive, or when no
// hours are given.
Result<void, PyErrorValue> refuse_impossible_run(ModelId model, std::optional<SourceId> source,
                                                 const std::string& date, std::optional<std::uint8_t> cycle_hour,
                                                 std::span<const std::uint16_t> forecast_hours) {
    if (!cycle_hour || vorlant_io::is_local_archive_source(source) || forecast_hours.empty()) return {};
    // Built directly and not through CycleSpec::make, so the date and hour are expected to have
    // passed checked_run_date already.
    const CycleSpec cycle{date, *cycle_hour};
    std::optional<vorlant_models::ModelError> first;
    for (const std::uint16_t hour : forecast_hours) {
        auto why = vorlant_models::run_refusal(model, cycle, hour);
        if (!why) return {};
        // Only the first refusal is kept, so the message speaks of the earliest hour in the
        // caller's order.
        if (!first) first = std::move(why);
    }
    // The list is not empty and no hour returned early, so first has been set by now and can be
    // dereferenced.
    return fail(value_error(*first));
}

// Writes straight to the writer without building values first, so each begin needs its end in the
// same nesting: an array of models, each an object that holds an array of hours and an array of
// source objects.
std::string list_models_json() {
    json::Writer w;
    w.begin_array();
    for (const vorlant_models::ModelCatalogEntry& row : vorlant_models::model_catalog()) {
        w.begin_object();
        w.key("id").write(row.model);
        w.key("description").string(row.description);
        w.key("default_product").string(row.default_product);
        w.key("cycle_hours_utc").begin_array();
        for (const std::uint8_t h : row.cycle_hours) w.u64(h);
        w.end_array();
        w.key("max_forecast_hour").u64(row.max_forecast_hour);
        w.key("sources").begin_array();
        for (const vorlant_models::ModelSourceEntry& s : row.sources) {
            w.begin_object();
            w.key("id").write(s.source);
            w.key("idx_available").boolean(s.idx_available);
            w.key("priority").u64(s.priority);
            w.key("max_age_hours").write(s.max_age_hours);
            w.key("notes").string(s.notes);
            w.end_object();
        }
        w.end_array();
        w.key("runtime_family").string(vorlant_models::display(row.runtime_family));
        w.key("ensemble_mode").string(vorlant_models::display(row.ensemble_mode));
        w.end_object();
    }
    w.end_array();
    return std::move(w).take();
}

// Names, date and hour are checked before any lookup, so a bad argument fails as a ValueError
// whichever branch below would have run.
Result<std::string, PyErrorValue> resolve_urls_json(std::string_view model_text, std::string_view date,
                                                    std::uint8_t hour, std::uint16_t forecast_hour,
                                                    const std::optional<std::string>& product) {
    const ModelId model = VORLANT_TRY(parse_model(model_text));
    CycleSpec cycle = VORLANT_TRY(cycle_of(date, hour));
    const std::string file_product = product_or_default(model, product);
    VORLANT_TRY(check_forecast_hour(model, forecast_hour));
    const ModelRunRequest request{model, std::move(cycle), forecast_hour, file_product};

    std::vector<vorlant_core::ResolvedUrl> urls;
    // This model is asked through a probe of its archive source, the others through the
    // catalogue's URL rules. Both branches fill the same vector, so the output has one shape.
    if (model == ModelId::Aifs) {
        // The local archive answers with the file it would read.
        auto probed = vorlant_io::probe_sources({request, {}, std::nullopt, SourceId::Earth2Archive});
        if (!probed) return fail(runtime_error(probed.error()));
        // Keeps the source and the two URLs and drops the probe's availability flag;
        // probe_sources_json is the query that reports it.
        for (vorlant_io::ProbeResult& p : *probed) urls.push_back({p.source, std::move(p.grib_url), std::move(p.idx_url)});
    } else {
        auto resolved = vorlant_models::resolve_urls(request);
        if (!resolved) return fail(runtime_error(resolved.error()));
        urls = std::move(*resolved);
    }
    json::Writer w;
    w.write(urls);
    return std::move(w).take();
}

// With a forecast hour the search is for the latest run that has that hour, which may be an older
// run than the latest one overall. The date goes to the search as text, without cycle_of, so an
// error the search returns about it is a RuntimeError.
Result<std::string, PyErrorValue> latest_run_json(std::string_view model_text, std::string_view date,
                                                  const std::optional<std::string>& source_text,
                                                  std::optional<std::uint16_t> forecast_hour) {
    const ModelId model = VORLANT_TRY(parse_model(model_text));
    const std::optional<SourceId> source = VORLANT_TRY(parse_optional_source(source_text));
    auto run = forecast_hour ? vorlant_models::latest_available_run_at_forecast_hour(model, source, date, *forecast_hour)
                             : vorlant_models::latest_available_run(model, source, date);
    if (!run) return fail(runtime_error(run.error()));
    json::Writer w;
    w.begin_object();
    w.key("model").write(run->model);
    w.key("cycle").write(run->cycle);
    w.key("source").write(run->source);
    w.end_object();
    return std::move(w).take();
}

// The answer is a bare array of hours. Date and hour are handed on unchecked, and an error from
// the lookup comes back as a RuntimeError.
Result<std::string, PyErrorValue> available_forecast_hours_json(std::string_view model_text, std::string_view date,
                                                                std::uint8_t hour,
                                                                const std::optional<std::string>& product,
                                                                const std::optional<std::string>& source_text) {
    const ModelId model = VORLANT_TRY(parse_model(model_text));
    const std::optional<SourceId> source = VORLANT_TRY(parse_optional_source(source_text));
    auto hours = vorlant_io::available_forecast_hours(model, date, hour, product_or_default(model, product), source);
    if (!hours) return fail(runtime_error(hours.error()));
    json::Writer w;
    w.write(*hours);
    return std::move(w).take();
}

// Lists each source the probe returned, available or not, with its flag, so a caller sees what was
// tried and not only what worked.
Result<std::string, PyErrorValue> probe_sources_json(std::string_view model_text, std::string_view date,
                                                     std::uint8_t hour, std::uint16_t forecast_hour,
                                                     const std::optional<std::string>& product,
                                                     const std::optional<std::string>& source_text,
                                                     const std::optional<std::vector<std::string>>& variable_patterns) {
    const ModelId model = VORLANT_TRY(parse_model(model_text));
    const std::optional<SourceId> source = VORLANT_TRY(parse_optional_source(source_text));
    const std::string file_product = product_or_default(model, product);
    CycleSpec cycle = VORLANT_TRY(cycle_of(date, hour));
    VORLANT_TRY(check_forecast_hour(model, forecast_hour));
    // Filled by position: the run, the variable patterns, an empty optional, then the source.
    // Absent patterns become an empty list.
    const vorlant_io::FetchRequest request{{model, std::move(cycle), forecast_hour, file_product},
                                           variable_patterns.value_or(std::vector<std::string>{}),
                                           std::nullopt,
                                           source};
    auto probed = vorlant_io::probe_sources(request);
    if (!probed) return fail(runtime_error(probed.error()));
    json::Writer w;
    w.begin_array();
    for (const vorlant_io::ProbeResult& p : *probed) {
        w.begin_object();
        w.key("source").write(p.source);
        w.key("available").boolean(p.available);
        w.key("grib_url").string(p.grib_url);
        w.key("idx_url").write(p.idx_url);
        w.end_object();
    }
    w.end_array();
    return std::move(w).take();
}

}  // namespace vorlant_python
