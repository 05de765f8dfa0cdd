/*
 * Fetches the file of one forecast hour, decodes the fields a point request asks for, and reports
 * what could not be had. Selectors become wants through point_wants, which feed both the fetch
 * patterns and the loader, so what is downloaded and what is decoded stay in step. A selector left
 * without a field ends as a missing entry, while a failed fetch or load is an error that
 * load_hour_recording turns into a blocker. A process-wide counter takes in decodes from the
 * cached path and from the one given bytes directly.
 */
#include "vorlant_products/series/hour_loading.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "point_extraction.hpp"
#include "vorlant_products/common/accumulation.hpp"
#include "vorlant_products/common/field_title.hpp"
#include "vorlant_io/cache/record_file.hpp"
#include "vorlant_io/cached_fetch.hpp"
#include "vorlant_io/field_loader.hpp"
#include "vorlant_models/catalog.hpp"
#include "vorlant_models/fetch_plan.hpp"
#include "vorlant_models/recipes.hpp"

namespace vorlant_products::point_timeseries {

namespace {

using vorlant_base::fail;
using vorlant_core::CanonicalField;
using vorlant_core::FieldSelector;
using vorlant_core::VerticalSelector;
using Clock = std::chrono::steady_clock;

// Atomic because the whole process shares it: extract_point_fields and load_hour_fields add to it
// from whatever thread they run on, and point_grib_decode_count reads it.
std::atomic<std::uint64_t> g_grib_decodes{0};

std::uint64_t whole_ms(Clock::duration d) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Matches the surface total alone, so precipitation on another vertical level passes through
// load_hour_fields without the window check.
bool is_total_precipitation(const FieldSelector& s) {
    return s.field == CanonicalField::TotalPrecipitation && s.vertical == VerticalSelector::surface();
}

}  // namespace

std::uint64_t point_grib_decode_count() noexcept { return g_grib_decodes.load(); }

// Keeps one want per selector in the same order, duplicates included. Since these wants are built
// from selectors, the callers dereference want.selector() on a refused want without testing it.
std::vector<vorlant_io::FieldWant> point_wants(std::span<const FieldSelector> selectors) {
    std::vector<vorlant_io::FieldWant> wants;
    wants.reserve(selectors.size());
    for (const FieldSelector& s : selectors) wants.push_back(vorlant_io::FieldWant::of(s, vorlant_io::WindFrame::EarthRelative));
    return wants;
}

vorlant_base::Result<PointFields, ProductsError> extract_point_fields(
    ModelId model, std::span<const std::uint8_t> bytes, std::optional<std::string_view> path,
    const std::vector<FieldSelector>& selectors, const vorlant_io::ReadAt& at, vorlant_io::RunDecoding* prepared) {
    // Counted before the load, so bytes that fail to decode still add one.
    g_grib_decodes.fetch_add(1);
    vorlant_io::LoadOptions options;
    options.run = prepared;
    vorlant_io::LoadedFile loaded = VORLANT_TRY(
        vorlant_io::load_fields_from_bytes<float>(model, bytes, path, point_wants(selectors), at, std::nullopt, options));
    PointFields out;
    for (vorlant_io::LoadedField& f : loaded.fields) out.fields.push_back(*vorlant_io::shared_grid_field(std::move(f)));
    for (const vorlant_io::RefusedWant& r : loaded.refused) out.missing.push_back(*r.want.selector());
    return out;
}

// An empty list stands for a model whose files are fetched whole; otherwise the patterns come from
// the same wants the loader is given later.
std::vector<std::string> point_fetch_patterns(ModelId model, std::span<const FieldSelector> selectors) {
    if (vorlant_models::fetches_whole_files(model)) return {};
    return vorlant_io::fetch_patterns(point_wants(selectors), model);
}

Result<LoadedHourFields, ProductsError> load_hour_fields(const PointTimeseriesRun& run, std::uint16_t forecast_hour,
                                                         std::string_view product,
                                                         std::span<const FieldSelector> selectors,
                                                         const std::filesystem::path& cache_root, bool use_cache,
                                                         const vorlant_io::FetchContext& context,
                                                         vorlant_io::RunDecoding* prepared) {
    // Refused before a request is built, so an hour outside the model's bounds costs no fetch.
    if (!vorlant_models::forecast_hour_in_bounds(run.model, forecast_hour)) {
        return fail(ProductsError(vorlant_core::VorlantError::InvalidForecastHour{forecast_hour}));
    }
    const vorlant_core::ModelRunRequest request{run.model, {run.date_yyyymmdd, run.cycle_utc}, forecast_hour,
                                                std::string(product)};
    const vorlant_io::FetchRequest fetch{request, point_fetch_patterns(run.model, selectors), std::nullopt, run.source};

    const auto fetch_started = Clock::now();
    const vorlant_io::CachedFetchResult fetched =
        VORLANT_TRY(vorlant_io::fetch_bytes_with_cache(fetch, cache_root, use_cache, context));
    const auto fetch_ended = Clock::now();

    LoadedHourFields out;
    // Winds east and north; the loader's decoded cache keeps every field of
    // these very bytes, and the hours of a run share their grids.
    vorlant_io::LoadOptions options;
    // Left unset without use_cache, so the one flag governs the loader's cache of decoded fields
    // as well as the fetch.
    if (use_cache) options.cache_root = cache_root;
    options.run = prepared;
    const std::vector<vorlant_io::FieldWant> wants = point_wants(selectors);
    vorlant_io::LoadedFile loaded =
        VORLANT_TRY(vorlant_io::load_fields<float>(vorlant_io::ModelFile{&fetch, &fetched}, wants, options));
    // The file was read only for wants its cache did not hold.
    if (loaded.cache_misses > 0) g_grib_decodes.fetch_add(1);
    out.fetch.selected_field_cache_hits = loaded.cache_hits;
    out.fetch.selected_field_cache_misses = loaded.cache_misses;
    for (vorlant_io::LoadedField& f : loaded.fields) out.fields.push_back(*vorlant_io::shared_grid_field(std::move(f)));
    for (const vorlant_io::RefusedWant& d : loaded.duplicates) out.notes.push_back(common::duplicate_note(d, forecast_hour));
    for (const vorlant_io::RefusedWant& r : loaded.refused) {
        const FieldSelector& s = *r.want.selector();
        out.missing.push_back({s, r.why ? fmt::format("missing GRIB message for selector {} (set aside: {})", s.key(), *r.why)
                                        : fmt::format("missing GRIB message for selector {}", s.key())});
    }

    // The window the loader states (a message's time range, a local
    // archive's variable at the lead read), kept with the field cached or
    // not. An amount over no window of whole hours is no total to sample.
    for (auto it = out.fields.begin(); it != out.fields.end();) {
        // The iterator is moved by hand in the branches that keep a field, because erase already
        // returns the next position; an increment in the loop header would skip the field after a
        // removed one.
        if (!is_total_precipitation(it->selector)) {
            ++it;
            continue;
        }
        const common::FileWindow held = it->identity ? common::held_window_of(*it->identity) : common::FileWindow{};
        out.precipitation_window = held.window;
        if (!held.unplaced) {
            ++it;
            continue;
        }
        // The selector and its key are read before the erase, which destroys the element they come
        // from.
        out.missing.push_back({it->selector, fmt::format("missing GRIB message for selector {} (set aside: {})",
                                                         it->selector.key(), common::kUnplacedWindow)});
        it = out.fields.erase(it);
    }
    out.fetch.forecast_hour = forecast_hour;
    out.fetch.product = std::string(product);
    out.fetch.resolved_source = fetched.result.source;
    out.fetch.resolved_url = fetched.result.url;
    out.fetch.fetch_cache_hit = fetched.cache_hit;
    out.fetch.bytes_len = fetched.result.bytes.size();
    out.fetch.fetch_ms = whole_ms(fetch_ended - fetch_started);
    // Runs from the end of the fetch to this line, so it takes in the loader's cache work and the
    // precipitation check as well as decoding.
    out.fetch.extract_ms = whole_ms(Clock::now() - fetch_ended);
    return out;
}

// A load failure becomes a blocker for the hour with no variable named, and the empty return lets
// the caller go on with other hours. Fetch details are recorded on success alone, so fetches can
// hold fewer entries than hours tried.
std::optional<LoadedHourFields> load_hour_recording(
    const PointTimeseriesRun& run, std::uint16_t forecast_hour, std::span<const FieldSelector> selectors,
    const std::filesystem::path& cache_root, bool use_cache, std::vector<PointTimeseriesFetchInfo>& fetches,
    std::vector<PointTimeseriesBlocker>& blockers, const vorlant_io::FetchContext& context,
    vorlant_io::RunDecoding* prepared) {
    auto loaded =
        load_hour_fields(run, forecast_hour, run.surface_product, selectors, cache_root, use_cache, context, prepared);
    if (!loaded) {
        blockers.push_back({forecast_hour, std::nullopt, loaded.error().message()});
        return std::nullopt;
    }
    // Copied while loaded still owns it; the return below moves the whole struct out.
    fetches.push_back(loaded->fetch);
    return std::move(*loaded);
}

// Adds the lead to the cycle hour and splits the sum into whole days and an hour of the day. For
// 20240131, cycle 18 and lead 30 the total is 48, which is 2 days and hour 0, giving
// 2024-02-02T00:00:00Z.
Result<std::string, ProductsError> valid_time_parts(std::string_view date_yyyymmdd, std::uint8_t cycle_hour,
                                                    std::uint16_t forecast_hour) {
    // Must come first: digits picks characters by position and subtracts '0' with no checks of its
    // own.
    VORLANT_TRY(vorlant_core::validate_cycle_date(date_yyyymmdd));
    if (cycle_hour >= 24) return fail(ProductsError::message("invalid cycle hour"));
    const auto digits = [&](std::size_t at, std::size_t n) {
        int v = 0;
        for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (date_yyyymmdd[i] - '0');
        return v;
    };
    using namespace std::chrono;
    const year_month_day start{year{digits(0, 4)}, month{static_cast<unsigned>(digits(4, 2))},
                               day{static_cast<unsigned>(digits(6, 2))}};
    const unsigned total = unsigned{cycle_hour} + forecast_hour;
    // Going through sys_days makes the sum a count of days, so month ends, leap days and year ends
    // carry over; year_month_day itself has no day arithmetic.
    const year_month_day valid{sys_days{start} + days{total / 24}};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:00:00Z", static_cast<int>(valid.year()),
                       static_cast<unsigned>(valid.month()), static_cast<unsigned>(valid.day()), total % 24);
}

}  // namespace vorlant_products::point_timeseries
