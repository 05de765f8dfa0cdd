/*
 * Fetches the model files that a set of products needs into the cache and reports what was
 * fetched, skipped or failed as one JSON document. A request is first resolved to a model, run,
 * source, hours and products; planning then turns these into work items without repeats, and
 * execution runs them on the calling thread or a pool. Windowed products may ask for further files
 * once the first ones are there, which adds items in a second round. Items and outcomes are kept
 * at matching positions throughout, and the final report relies on that.
 */
#include "vorlant_python/prepare_data.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <span>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "record_reader.hpp"
#include "vorlant_base/text.hpp"
#include "vorlant_base/threads.hpp"
#include "vorlant_io/cached_fetch.hpp"
#include "vorlant_io/field_loader.hpp"
#include "vorlant_models/catalog.hpp"
#include "vorlant_models/fetch_plan.hpp"
#include "vorlant_models/latest_run.hpp"
#include "vorlant_products/derived/recipes.hpp"
#include "vorlant_products/orchestration/real_services.hpp"
#include "vorlant_python/catalog.hpp"
#include "vorlant_python/defaults.hpp"
#include "vorlant_python/render_maps.hpp"

namespace vorlant_python {

namespace {

namespace fs = std::filesystem;
using vorlant_base::fail;
using vorlant_base::Result;
using vorlant_core::CycleSpec;
using vorlant_core::ModelId;
using vorlant_core::SourceId;

// A row's position is the index handled by the switch in read_prepare_model_data_request, so both
// must change together. Extra names in a row are other accepted spellings.
constexpr OptionalField kFields[] = {
    {"model"},          {"date_yyyymmdd", "date"}, {"cycle_utc", "cycle"}, {"forecast_hour", "forecastHour"},
    {"forecast_hours"}, {"source"},                {"products"},            {"download_workers"},
    {"cache_dir"},      {"use_cache"},             {"no_cache"},
};

// Stands in the `error` field of a skipped record, although such a record does not count as a
// fatal error.
constexpr std::string_view kSkippedText =
    "Derived map product does not have a precise GRIB fetch warm plan; skipping full-file fallback warm so "
    "render/Quilmar can build it from the needed fields.";

json::Value text_or_null(const std::optional<std::string>& s) {
    return s ? json::Value::string(*s) : json::Value::null();
}

json::Value string_list(const std::vector<std::string>& items) {
    json::Value out = json::Value::array();
    for (const std::string& s : items) out.push(json::Value::string(s));
    return out;
}

// Paths are raw bytes on POSIX systems, so they are made valid UTF-8 before they enter the
// document.
std::string path_text(const fs::path& path) { return lossy_utf8(path.native()); }

// Whether a product without a fetch plan is a derived recipe: the trimmed,
// lower-cased text is one of the model's derived slugs, or a heavy recipe
// (offered or not, it is never fetched as a file).
bool is_derived_recipe_for_model(ModelId model, const std::string& key) {
    // The key must be trimmed and lower-cased already, as plan_product does; it is compared as it
    // stands.
    const std::vector<std::string> slugs = vorlant_products::derived::supported_derived_recipe_slugs(model);
    if (std::find(slugs.begin(), slugs.end(), key) != slugs.end()) return true;
    return vorlant_products::derived::is_heavy_derived_recipe_slug(key);
}

// Describes how one product would be fetched on its own, with one of three results: a plan from
// the recipe catalogue, a skipped derived recipe, or the product name itself taken as a file
// product. The last two keep the planner's message in `plan_error`, so a record may carry a plan
// error and still be fetched.
PreparedFetchSpec plan_product(ModelId model, const std::string& product) {
    PreparedFetchSpec spec;
    spec.requested_product = product;
    auto plan = vorlant_models::plot_recipe_fetch_plan(product, model);
    if (plan) {
        spec.fetch_product = std::string(plan->fetch_product);
        // For whole files the patterns stay empty, the same sign by which render_fetch_spec knows
        // a whole file.
        if (plan->fetch_mode != vorlant_models::PlotRecipeFetchMode::WholeFileStructuredExtract) {
            // What the field loader may read for the recipe's fields, as the
            // maps' own fetch takes it.
            std::vector<vorlant_io::FieldWant> wants;
            for (const vorlant_models::RecipeField* f : plan->fields) {
                // Fields without a selector add no pattern.
                if (f->selector) wants.push_back(vorlant_io::FieldWant::of(*f->selector, vorlant_io::WindFrame::Stated));
            }
            spec.variable_patterns = vorlant_io::fetch_patterns(wants, model);
        }
        spec.fetch_policy = std::string(vorlant_models::display(plan->fetch_policy));
        spec.fetch_mode = std::string(vorlant_models::display(plan->fetch_mode));
        spec.plan_kind = "plot_recipe_fetch_plan";
        return spec;
    }
    // The product is used as the caller wrote it; trimming and lower-casing below serve the recipe
    // check alone.
    spec.fetch_product = product;
    spec.plan_error = plan.error().message();
    const std::string key = vorlant_base::ascii_lowercase(vorlant_base::trim_white_space(product));
    if (is_derived_recipe_for_model(model, key)) {
        spec.plan_kind = "derived_recipe_no_fetch_plan";
        // A skipped spec gives no fetch unless render_route finds a route for the product, as the
        // planning loop tests both.
        spec.skipped = true;
    } else {
        spec.plan_kind = "direct_product_fallback";
    }
    return spec;
}

// A product as render-maps routes it: its direct recipe, light derived
// recipe or windowed product; none for what render-maps does not draw in
// its hour (a heavy derived recipe, a file product, an unknown name).
std::optional<RoutedRenderProducts> render_route(ModelId model, const std::string& product) {
    RenderMapsRequestJson one;
    // Routing a request with this single product shows what it needs by itself. A routing error is
    // not passed on: it gives no route, and the product falls back to its own plan.
    one.products = std::vector<std::string>{product};
    auto routed = route_requested_products(model, one);
    if (!routed || !routed->heavy_derived_recipes.empty()) return std::nullopt;
    return *std::move(routed);
}

void add_routed(RoutedRenderProducts& into, const RoutedRenderProducts& one) {
    const auto add = [](auto& list, const auto& items) {
        for (const auto& item : items) {
            // Repeats are left out and the order of first appearance is kept: adding [b, c] to [a,
            // b] gives [a, b, c].
            if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
        }
    };
    add(into.direct_recipes, one.direct_recipes);
    add(into.derived_recipes, one.derived_recipes);
    add(into.windowed_products, one.windowed_products);
}

// The hour of render-maps that the routed products make, on the resolved run.
vorlant_products::orchestration::NonEcapeMultiDomainRequest render_hour(ModelId model, const CycleSpec& cycle,
                                                                     std::optional<SourceId> source,
                                                                     const RoutedRenderProducts& routed,
                                                                     std::uint16_t hour, const fs::path& cache_root,
                                                                     bool use_cache) {
    vorlant_products::orchestration::NonEcapeMultiDomainRequest r;
    r.model = model;
    r.date_yyyymmdd = cycle.date_yyyymmdd;
    r.cycle_utc = cycle.hour_utc;
    // Without a source the request's own default is left untouched.
    if (source) r.source = *source;
    r.forecast_hour = hour;
    r.cache_root = cache_root;
    r.use_cache = use_cache;
    r.products.direct_recipe_slugs = routed.direct_recipes;
    r.products.derived_recipe_slugs = routed.derived_recipes;
    r.products.windowed_products = routed.windowed_products;
    return r;
}

// The fetch spec of one of the render's fetches, under the product it is
// named after.
PreparedFetchSpec render_fetch_spec(const std::string& product, const RoutedRenderProducts& route,
                                    const vorlant_io::FetchRequest& fetch) {
    // Builds the description from a fetch that is already planned, so policy and mode are derived
    // from its patterns instead of coming from a recipe plan. `plan_error` stays unset and is
    // written as null.
    PreparedFetchSpec spec;
    spec.requested_product = product;
    spec.fetch_product = fetch.request.product;
    spec.variable_patterns = fetch.variable_patterns;
    const bool whole = fetch.variable_patterns.empty();
    spec.fetch_policy = std::string(vorlant_models::display(whole ? vorlant_models::PlotRecipeFetchPolicy::WholeFile
                                                                  : vorlant_models::PlotRecipeFetchPolicy::PreferIndexedSubset));
    spec.fetch_mode = std::string(vorlant_models::display(whole ? vorlant_models::PlotRecipeFetchMode::WholeFileStructuredExtract
                                                                : vorlant_models::PlotRecipeFetchMode::IndexedSubset));
    // The first kind present in the route decides, in the order direct, derived, windowed.
    spec.plan_kind = !route.direct_recipes.empty()   ? "plot_recipe_fetch_plan"
                     : !route.derived_recipes.empty() ? "derived_recipe_fetch_plan"
                                                      : "windowed_product_fetch_plan";
    return spec;
}

// Made once for a product and not once for each hour, so it has no `forecast_hour`. As in the
// other records, the keys are added in alphabetical order.
json::Value skipped_record(const PreparedFetchSpec& spec) {
    json::Value r = json::Value::object();
    r.add("error", json::Value::string(std::string(kSkippedText)));
    r.add("fetch_product", json::Value::string(spec.fetch_product));
    r.add("plan_error", text_or_null(spec.plan_error));
    r.add("plan_kind", json::Value::string(std::string(spec.plan_kind)));
    r.add("requested_product", json::Value::string(spec.requested_product));
    r.add("skipped", json::Value::boolean(true));
    r.add("stage", json::Value::string("plan_fetch"));
    r.add("variable_patterns", string_list(spec.variable_patterns));
    return r;
}

// Records an hour outside the model's range. It belongs to planning: no work item is made and
// nothing is fetched for it.
json::Value build_request_record(const PreparedFetchSpec& spec, std::uint16_t hour) {
    json::Value r = json::Value::object();
    r.add("error", json::Value::string(fmt::format("invalid forecast hour {}", hour)));
    r.add("fetch_product", json::Value::string(spec.fetch_product));
    r.add("forecast_hour", json::Value::number_u64(hour));
    r.add("plan_error", text_or_null(spec.plan_error));
    r.add("requested_product", json::Value::string(spec.requested_product));
    r.add("stage", json::Value::string("build_request"));
    return r;
}

json::Value fetch_error_record(const PrepareFetchWorkItem& item, std::string error) {
    const PreparedFetchSpec& spec = item.spec;
    json::Value r = json::Value::object();
    // The message may hold bytes from lower layers, such as a server's answer, so it is made valid
    // UTF-8 first.
    r.add("error", json::Value::string(lossy_utf8(error)));
    r.add("fetch_product", json::Value::string(spec.fetch_product));
    r.add("forecast_hour", json::Value::number_u64(item.forecast_hour));
    r.add("plan_error", text_or_null(spec.plan_error));
    r.add("plan_kind", json::Value::string(std::string(spec.plan_kind)));
    r.add("requested_product", json::Value::string(spec.requested_product));
    r.add("stage", json::Value::string("fetch"));
    r.add("variable_patterns", string_list(spec.variable_patterns));
    return r;
}

json::Value prepared_record(const PrepareFetchWorkItem& item, const vorlant_io::CachedFetchResult& fetched) {
    const PreparedFetchSpec& spec = item.spec;
    json::Value r = json::Value::object();
    // The size is read from the fetched bytes, so this record has to be built before they are
    // moved elsewhere.
    r.add("bytes", json::Value::number_u64(fetched.result.bytes.size()));
    r.add("cache_hit", json::Value::boolean(fetched.cache_hit));
    r.add("cache_path", json::Value::string(path_text(fetched.bytes_path)));
    r.add("fetch_mode", text_or_null(spec.fetch_mode));
    r.add("fetch_policy", text_or_null(spec.fetch_policy));
    r.add("fetch_product", json::Value::string(spec.fetch_product));
    r.add("forecast_hour", json::Value::number_u64(item.forecast_hour));
    r.add("metadata_path", json::Value::string(path_text(fetched.metadata_path)));
    r.add("plan_error", text_or_null(spec.plan_error));
    r.add("plan_kind", json::Value::string(std::string(spec.plan_kind)));
    r.add("requested_product", json::Value::string(spec.requested_product));
    r.add("source", json::Value::string(std::string(fetched.result.source.type_name())));
    r.add("url", json::Value::string(lossy_utf8(fetched.result.url)));
    r.add("variable_patterns", string_list(spec.variable_patterns));
    return r;
}

// prepare_fetch_work_item, keeping the fetched bytes in `keep` when given.
PrepareFetchOutcome fetch_work_item(const PrepareFetchWorkItem& item, const fs::path& cache_root, bool use_cache,
                                    vorlant_io::FetchedBytes* keep) noexcept;

// Runs the items on up to `threads` threads made for this call; each
// outcome (and with `keep`, its bytes) goes to the slot of its item. Threads that cannot start leave
// their items to those that did, and to the calling thread when none did.
void run_on_pool(const std::vector<PrepareFetchWorkItem>& items, std::size_t threads, const fs::path& cache_root,
                 bool use_cache, std::vector<PrepareFetchOutcome>& outcomes, std::vector<vorlant_io::FetchedBytes>* keep) {
    // The work may also run on the calling thread, which must not be renamed; its id is taken
    // here, outside the workers, for that test.
    const std::thread::id caller = std::this_thread::get_id();
    // Shared by the workers to number their names; the atomic keeps two threads from getting the
    // same number.
    std::atomic<std::size_t> named{0};
    vorlant_base::run_on_workers(items.size(), threads, [&](std::size_t i) noexcept {
        // The system keeps 15 bytes of a thread name; the pool's threads are
        // "vorlant-prepare-fetch-{}" in full. The calling thread keeps its own.
        thread_local bool has_name = false;
        if (!has_name && std::this_thread::get_id() != caller) {
            has_name = true;
            // "prep-fetch-" takes 11 characters, which leaves 4 for the number; substr keeps the
            // name within the limit, beyond which pthread_setname_np fails on Linux.
            const std::string os_name = fmt::format("prep-fetch-{}", named.fetch_add(1)).substr(0, 15);
            pthread_setname_np(pthread_self(), os_name.c_str());
        }
        // Each item writes to its own slot, so no lock is needed. The vectors must have their full
        // size beforehand, since growing them here would move slots that other threads write to;
        // `execute` resizes both.
        outcomes[i] = fetch_work_item(items[i], cache_root, use_cache, keep ? &(*keep)[i] : nullptr);
    });
}

}  // namespace

// Text that is not JSON and a record with a wrong field both come back as json::Error; no defaults
// are filled in here.
Result<PrepareModelDataRequestJson, json::Error> read_prepare_model_data_request(std::string_view text) {
    auto v = json::parse(text);
    if (!v) return std::unexpected(std::move(v).error());
    PrepareModelDataRequestJson r;
    auto read = read_optional_record(*v, "PrepareModelDataRequestJson", kFields,
                                     [&](std::size_t i, const json::Value& x) -> Result<void, json::Error> {
                                         // Case numbers are row positions in kFields, with the
                                         // default branch for the last row, `no_cache`.
                                         switch (i) {
                                             case 0: return read_optional(r.model, x);
                                             case 1: return read_optional(r.date_yyyymmdd, x);
                                             case 2: return read_optional(r.cycle_utc, x);
                                             case 3: return read_optional(r.forecast_hour, x);
                                             case 4: return read_optional(r.forecast_hours, x);
                                             case 5: return read_optional(r.source, x);
                                             case 6: return read_optional(r.products, x);
                                             case 7: return read_optional(r.download_workers, x);
                                             case 8: return read_optional(r.cache_dir, x);
                                             case 9: return read_optional(r.use_cache, x);
                                             default: return read_optional(r.no_cache, x);
                                         }
                                     });
    if (!read) return std::unexpected(std::move(read).error());
    return r;
}

// The form for callers that want the outcome alone; the fetched bytes are released once their
// record is made.
PrepareFetchOutcome prepare_fetch_work_item(const PrepareFetchWorkItem& item, const fs::path& cache_root,
                                            bool use_cache) noexcept {
    return fetch_work_item(item, cache_root, use_cache, nullptr);
}

namespace {

// Turns one item into an outcome and lets no exception out, as it runs inside noexcept workers
// where one would end the process. On success `prepared` is set, on failure `error`. Should even
// the error record fail to build, both stay empty, and the final report writes a general error for
// the item.
PrepareFetchOutcome fetch_work_item(const PrepareFetchWorkItem& item, const fs::path& cache_root, bool use_cache,
                                    vorlant_io::FetchedBytes* keep) noexcept {
    PrepareFetchOutcome out;
    out.index = item.index;
    try {
        auto fetched = vorlant_io::fetch_bytes_with_cache(item.request, cache_root, use_cache);
        if (fetched) {
            out.bytes = fetched->result.bytes.size();
            out.cache_hit = fetched->cache_hit;
            out.prepared = prepared_record(item, *fetched);
            // The bytes are moved last: the size and the record above still read them.
            if (keep) *keep = std::move(fetched->result.bytes);
        } else {
            out.error = fetch_error_record(item, fetched.error().message());
        }
    } catch (const std::exception& e) {
        // Starts afresh, because the exception may have come after some fields were filled; a byte
        // count or cache hit must not stand beside an error.
        out = PrepareFetchOutcome{};
        out.index = item.index;
        // Building the record allocates and may throw again, for instance when memory has run out.
        try {
            out.error = fetch_error_record(item, e.what());
        } catch (...) {
        }
    } catch (...) {
        out = PrepareFetchOutcome{};
        out.index = item.index;
        try {
            out.error = fetch_error_record(item, "unknown panic");
        } catch (...) {
        }
    }
    return out;
}

}  // namespace

// Resolves the request, plans, fetches and reports. Faults found while resolving, and failures of
// the planning calls, end the call with an error and no document. Failed fetches do not: they
// become entries under `errors` beside whatever was prepared.
Result<std::string, PyErrorValue> prepare_model_data_json_impl(PrepareModelDataRequestJson request) {
    // Resolution.
    const ModelId model = VORLANT_TRY(parse_model(request.model.value_or("hrrr")));
    std::string date = VORLANT_TRY(checked_run_date("prepare-model-data", request.date_yyyymmdd, request.cycle_utc));
    std::optional<SourceId> source = VORLANT_TRY(parse_optional_source(request.source));
    std::uint8_t cycle_hour = 0;
    if (request.cycle_utc) {
        cycle_hour = *request.cycle_utc;
    } else {
        // Without a cycle the newest available run is looked up, and it settles the date as well
        // as the hour. A source named by the caller is kept; otherwise that of the found run is
        // taken.
        auto run = vorlant_models::latest_available_run(model, source, date);
        if (!run) return fail(PyErrorValue::runtime_error(run.error().message()));
        date = run->cycle.date_yyyymmdd;
        cycle_hour = run->cycle.hour_utc;
        if (!source) source = run->source;
    }
    // Date and hour are checked together as a cycle, whether they came from the request or from
    // the lookup.
    auto cycle = CycleSpec::make(date, cycle_hour);
    if (!cycle) return fail(PyErrorValue::value_error(cycle.error().message()));
    const fs::path cache_root = request.cache_dir ? fs::path(*request.cache_dir) : default_render_maps_cache_dir();
    if (!is_valid_utf8(cache_root.native())) {
        // Refused now rather than when the report names it, after every fetch.
        return fail(PyErrorValue::value_error(
            fmt::format("cache_dir '{}' is not valid UTF-8", lossy_utf8(cache_root.native()))));
    }
    // `no_cache` wins over `use_cache`; with neither given the cache is used.
    const bool use_cache = request.use_cache.value_or(true) && !request.no_cache.value_or(false);
    std::vector<std::uint16_t> hours;
    // A list that is not empty wins over the single `forecast_hour`, and with neither the hour is
    // 0. Order and repeats are kept here and appear in the report; `seen` stops a repeated hour
    // from planning the same fetch twice.
    if (request.forecast_hours && !request.forecast_hours->empty()) hours = *request.forecast_hours;
    else hours = {request.forecast_hour.value_or(0)};
    // A run the catalogue rules out is refused before anything is planned or
    // asked of an archive; hours it lacks beside ones it has stay error
    // records of the document.
    VORLANT_TRY(refuse_impossible_run(model, source, date, request.cycle_utc, hours));
    std::vector<std::string> products;
    if (request.products && !request.products->empty()) products = *request.products;
    else products = {default_render_product(model)};
    // The clock starts after resolution, so `elapsed_ms` covers planning and fetching but not the
    // lookup of the latest run.
    const auto started = std::chrono::steady_clock::now();

    // Planning: one work item per distinct (file product, hour, patterns).
    // The products render-maps draws in its hour are warmed as its run of
    // all of them fetches (its groups and keys), each fetch named after the
    // first product whose own run fetches that file; the others by their
    // own plans, as before.
    std::set<std::tuple<std::string, std::uint16_t, std::vector<std::string>>> seen;
    // Numbers the items in planning order. Hours out of range use up a number too, so the indexes
    // rise but may have gaps; positions in `items` are a separate count.
    std::uint64_t counter = 0;
    std::vector<PrepareFetchWorkItem> items;
    std::vector<json::Value> errors;
    std::uint64_t skipped = 0;
    // Runs parallel to `products`: routes[n] belongs to products[n], and an empty one marks a
    // product planned by itself. All routes must be gathered before the main loop, since
    // `rendered` has to hold every routed product when the first hour is planned.
    std::vector<std::optional<RoutedRenderProducts>> routes;
    RoutedRenderProducts rendered;
    for (const std::string& product : products) {
        routes.push_back(render_route(model, product));
        if (routes.back()) add_routed(rendered, *routes.back());
    }
    const vorlant_models::LatestAvailableRun run{model, *cycle, source};
    // The render's fetches of an hour, and each product's own (for naming).
    std::map<std::uint16_t, std::vector<vorlant_io::FetchRequest>> hour_fetches;
    // Used with two kinds of route: `rendered` gives the fetches to make for an hour, and a single
    // product's route tells which of them that product needs.
    const auto fetches_of = [&](const RoutedRenderProducts& routed, std::uint16_t hour) {
        return vorlant_products::orchestration::planned_hour_fetches(
            render_hour(model, *cycle, source, routed, hour, cache_root, use_cache), run);
    };
    for (std::size_t n = 0; n < products.size(); ++n) {
        const std::string& product = products[n];
        // Planned for routed products too, as this spec describes them when an hour is out of
        // range.
        PreparedFetchSpec spec = plan_product(model, product);
        // A light derived recipe may be marked skipped by its own plan and still have a route; it
        // is then warmed through the render's fetches.
        if (!routes[n] && spec.skipped) {
            errors.push_back(skipped_record(spec));
            ++skipped;
            continue;
        }
        for (const std::uint16_t hour : hours) {
            if (!vorlant_models::forecast_hour_in_bounds(model, hour)) {
                // Products that share a file and patterns give one error for an hour out of range,
                // named after the first of them.
                if (!seen.emplace(spec.fetch_product, hour, spec.variable_patterns).second) continue;
                ++counter;
                errors.push_back(build_request_record(spec, hour));
                continue;
            }
            if (!routes[n]) {
                // The second of two products with the same file, hour and patterns adds nothing,
                // as its data will already be in the cache.
                if (!seen.emplace(spec.fetch_product, hour, spec.variable_patterns).second) continue;
                const std::uint64_t index = counter++;
                vorlant_io::FetchRequest fetch{{model, *cycle, hour, spec.fetch_product}, spec.variable_patterns,
                                               std::nullopt, source};
                items.push_back(PrepareFetchWorkItem{spec, std::move(fetch), index, hour});
                continue;
            }
            auto all = hour_fetches.find(hour);
            // The joint plan of an hour is made once, by the first routed product that reaches it,
            // and reused by the others.
            if (all == hour_fetches.end()) {
                auto planned = fetches_of(rendered, hour);
                if (!planned) return fail(PyErrorValue::runtime_error(planned.error().message()));
                all = hour_fetches.emplace(hour, *std::move(planned)).first;
            }
            auto own = fetches_of(*routes[n], hour);
            if (!own) return fail(PyErrorValue::runtime_error(own.error().message()));
            for (const vorlant_io::FetchRequest& fetch : all->second) {
                const std::uint16_t at = fetch.request.forecast_hour;  // a windowed input's hour may be another
                // Product and hour are compared but not the patterns, since a joint fetch may
                // carry patterns for several products. If A needs pattern a and B needs b of one
                // file, a joint fetch of [a, b] matches both; A comes first and gives it its name,
                // and `seen` then holds it back for B.
                const bool needed = std::any_of(own->begin(), own->end(), [&](const vorlant_io::FetchRequest& f) {
                    return f.request.product == fetch.request.product && f.request.forecast_hour == at;
                });
                if (!needed || !seen.emplace(fetch.request.product, at, fetch.variable_patterns).second) continue;
                items.push_back(
                    PrepareFetchWorkItem{render_fetch_spec(product, *routes[n], fetch), fetch, counter++, at});
            }
        }
    }

    // Execution.
    const std::uint64_t workers =
        request.download_workers && *request.download_workers >= 2
            ? std::min<std::uint64_t>(*request.download_workers, kMaxPrepareFetchWorkers)
            : 1;
    const auto execute = [&](const std::vector<PrepareFetchWorkItem>& batch, std::vector<PrepareFetchOutcome>& outcomes,
                             std::vector<vorlant_io::FetchedBytes>* keep) {
        // Slots are sized before any work starts, as the workers write into them by position. This
        // also sets the length of the vector passed in, so it must be one meant for this batch
        // alone.
        outcomes.resize(batch.size());
        if (keep) keep->resize(batch.size());
        // One worker or a single item does not repay starting threads, so the calling thread does
        // the work.
        if (workers < 2 || batch.size() < 2) {
            for (std::size_t i = 0; i < batch.size(); ++i) {
                outcomes[i] = fetch_work_item(batch[i], cache_root, use_cache, keep ? &(*keep)[i] : nullptr);
            }
            return;
        }
        // No more threads than items: 3 items with 8 workers use 3.
        const std::size_t threads = static_cast<std::size_t>(std::min<std::uint64_t>(batch.size(), workers));
        run_on_pool(batch, threads, cache_root, use_cache, outcomes, keep);
    };
    std::vector<PrepareFetchOutcome> outcomes;
    // The first round keeps no bytes in memory; a later step that needs a file's contents asks for
    // it again.
    execute(items, outcomes, nullptr);

    // What the render fetches once those have answered: the APCP hours the
    // windowed windows read beyond the hour's own file, found round by round
    // from the files read as the render finds them; each new file is
    // fetched (and reported) once, those fetched above are read again from
    // the cache.
    std::vector<std::size_t> probes_failed;  // items of the hour's search whose fetch failed
    std::set<std::size_t> dropped;           // items left out of the report
    const auto windowed_route = std::find_if(routes.begin(), routes.end(), [](const auto& r) {
        return r && !r->windowed_products.empty();
    });
    if (windowed_route != routes.end()) {
        // The iterator's distance from the start is the product's index. Further files of the
        // second round are reported under this first windowed product, even when another one
        // caused them.
        const std::string& product = products[static_cast<std::size_t>(windowed_route - routes.begin())];
        const vorlant_products::orchestration::FetchedHourFiles fetched =
            [&](std::span<const vorlant_io::FetchRequest> files) {
                // Each slot starts as a failure, so one that was not filled could not pass for
                // fetched bytes.
                std::vector<Result<vorlant_io::FetchedBytes, std::string>> out(
                    files.size(), Result<vorlant_io::FetchedBytes, std::string>(fail(std::string("not fetched"))));
                std::vector<PrepareFetchWorkItem> fresh;
                // Maps a position in `fresh` back to one in `files`: if the first of three files
                // is known and the others are new, `slot` is [1, 2].
                std::vector<std::size_t> slot;
                for (std::size_t i = 0; i < files.size(); ++i) {
                    const vorlant_io::FetchRequest& fetch = files[i];
                    const std::uint16_t at = fetch.request.forecast_hour;
                    // Adding to `seen` both tests and marks the file, so a later hour or round
                    // that wants it again takes the path below and adds no second item.
                    if (seen.emplace(fetch.request.product, at, fetch.variable_patterns).second) {
                        fresh.push_back(PrepareFetchWorkItem{render_fetch_spec(product, **windowed_route, fetch), fetch,
                                                             counter++, at});
                        slot.push_back(i);
                        continue;
                    }
                    auto again = vorlant_io::fetch_bytes_with_cache(fetch, cache_root, use_cache);
                    if (again) out[i] = std::move(again->result.bytes);
                    else out[i] = fail(again.error().message());
                }
                // Fresh vectors are needed here, because `execute` resizes what it is given;
                // passing `outcomes` would overwrite the first round.
                std::vector<PrepareFetchOutcome> more;
                std::vector<vorlant_io::FetchedBytes> bytes;
                execute(fresh, more, &bytes);
                for (std::size_t k = 0; k < fresh.size(); ++k) {
                    if (more[k].prepared) {
                        out[slot[k]] = std::move(bytes[k]);
                    } else {
                        out[slot[k]] = fail(std::string("fetch failed"));
                        // items.size() is the position this item is about to take, so it must be
                        // noted before the push below.
                        probes_failed.push_back(items.size());
                    }
                    // Item and outcome are appended together, which keeps outcomes[i] in step with
                    // items[i].
                    items.push_back(std::move(fresh[k]));
                    outcomes.push_back(std::move(more[k]));
                }
                return out;
            };
        for (const std::uint16_t hour : hours) {
            if (!vorlant_models::forecast_hour_in_bounds(model, hour)) continue;
            // Cleared for each hour, so that an hour whose windows are all made drops its own
            // failed probes and not those of an hour before it.
            probes_failed.clear();
            auto more = vorlant_products::orchestration::planned_hour_fallback_fetches(
                render_hour(model, *cycle, source, rendered, hour, cache_root, use_cache), run, fetched);
            if (!more) return fail(PyErrorValue::runtime_error(more.error().message()));
            if (more->missing_windows.empty()) {
                // Every window is made: the files the search tried and the
                // archive lacks are no more wanted by the render than here.
                dropped.insert(probes_failed.begin(), probes_failed.end());
                continue;
            }
            // When windows are missing, the failed probes stay in the report beside these entries
            // and show which files were wanting.
            for (const std::string& why : more->missing_windows) {
                json::Value r = json::Value::object();
                r.add("error", json::Value::string(why));
                r.add("forecast_hour", json::Value::number_u64(hour));
                r.add("requested_product", json::Value::string(product));
                r.add("stage", json::Value::string("plan_windows"));
                errors.push_back(std::move(r));
            }
        }
    }
    // outcomes[i] belongs to items[i], and the items stand in index order:
    // pool and calling thread give the same document.
    json::Value prepared = json::Value::array();
    std::uint64_t prepared_count = 0, cache_hits = 0, total_bytes = 0;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        // Dropped items count neither as prepared nor as errors.
        if (dropped.contains(i)) continue;
        PrepareFetchOutcome& o = outcomes[i];
        if (o.prepared) {
            prepared.push(std::move(*o.prepared));
            ++prepared_count;
            // Counts the bytes of each prepared file, including those that came from the cache, so
            // it is not a measure of what was downloaded.
            total_bytes += o.bytes;
            cache_hits += o.cache_hit ? 1 : 0;
        } else if (o.error) {
            errors.push_back(std::move(*o.error));
        } else {
            // Reached when fetch_work_item could not even build its error record; the item is
            // still accounted for.
            errors.push_back(fetch_error_record(items[i], "unknown panic"));
        }
    }
    const std::uint64_t error_count = errors.size();
    // Skipped products have entries under `errors` but are not failures: 5 entries with 2 skipped
    // leave 3 fatal ones. The test keeps the unsigned difference from wrapping.
    const std::uint64_t fatal = error_count > skipped ? error_count - skipped : 0;
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();

    json::Value doc = json::Value::object();
    doc.add("cache_hits", json::Value::number_u64(cache_hits));
    doc.add("cache_root", json::Value::string(path_text(cache_root)));
    doc.add("cycle_utc", json::Value::number_u64(cycle->hour_utc));
    doc.add("date_yyyymmdd", json::Value::string(cycle->date_yyyymmdd));
    doc.add("download_workers", json::Value::number_u64(workers));
    doc.add("elapsed_ms", json::Value::number_u64(static_cast<std::uint64_t>(elapsed)));
    doc.add("error_count", json::Value::number_u64(error_count));
    doc.add("errors", json::Value::array(std::move(errors)));
    doc.add("fatal_error_count", json::Value::number_u64(fatal));
    json::Value hour_list = json::Value::array();
    for (const std::uint16_t h : hours) hour_list.push(json::Value::number_u64(h));
    doc.add("forecast_hours", std::move(hour_list));
    doc.add("model", json::Value::string(std::string(model.type_name())));
    // One prepared file is enough for `ok`, and so is a request where nothing fatal happened. With
    // 3 prepared and 1 fatal both `ok` and `partial` are true; with none prepared and 1 fatal both
    // are false; with every product skipped `ok` is true and `partial` false.
    doc.add("ok", json::Value::boolean(prepared_count > 0 || fatal == 0));
    doc.add("partial", json::Value::boolean(prepared_count > 0 && fatal > 0));
    // `dropped` holds positions in `items`, each once, so the difference cannot fall below zero.
    // It equals the prepared files plus the items reported as failed.
    doc.add("planned_fetch_count", json::Value::number_u64(items.size() - dropped.size()));
    doc.add("prepared", std::move(prepared));
    doc.add("prepared_count", json::Value::number_u64(prepared_count));
    doc.add("requested_products", string_list(products));
    doc.add("schema", json::Value::string("vorlant.prepare_model_data.v1"));
    doc.add("skipped_fetch_count", json::Value::number_u64(skipped));
    // Null when the request gave a cycle but no source, since no lookup then settled one; the
    // source used for each file stands in its own record.
    doc.add("source", source ? json::Value::string(std::string(source->type_name())) : json::Value::null());
    doc.add("total_bytes", json::Value::number_u64(total_bytes));
    doc.add("use_cache", json::Value::boolean(use_cache));
    json::Writer w;
    w.value(doc, true);
    return std::move(w).take();
}

}  // namespace vorlant_python
