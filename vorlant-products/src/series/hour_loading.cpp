#include "vorlant_products/series/hour_loading.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "point_extraction.hpp"
#include "vorlant_products/common/accumulation.hpp"
#include "vorlant_io/cache/field_cache.hpp"
#include "vorlant_io/cache/record_file.hpp"
#include "vorlant_io/cached_fetch.hpp"
#include "vorlant_io/extract.hpp"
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

std::atomic<std::uint64_t> g_grib_decodes{0};

std::uint64_t whole_ms(Clock::duration d) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

bool is_total_precipitation(const FieldSelector& s) {
    return s.field == CanonicalField::TotalPrecipitation && s.vertical == VerticalSelector::surface();
}

}  // namespace

std::uint64_t point_grib_decode_count() noexcept { return g_grib_decodes.load(); }

vorlant_base::Result<vorlant_io::SharedGridExtraction, ProductsError> extract_point_fields(
    ModelId model, std::span<const std::uint8_t> bytes, std::optional<std::string_view> path,
    const std::vector<FieldSelector>& selectors, const vorlant_io::ReadAt& at, vorlant_io::RunDecoding* prepared) {
    g_grib_decodes.fetch_add(1);
    return VORLANT_TRY(
        vorlant_io::extract_fields_sharing_grids_from_model_bytes(model, bytes, path, selectors, at, prepared));
}

std::vector<std::string> point_fetch_patterns(ModelId model, std::span<const FieldSelector> selectors) {
    std::vector<std::string> out;
    if (vorlant_models::fetches_whole_files(model)) return out;
    for (const FieldSelector& s : selectors) {
        for (const std::string_view pattern : vorlant_models::field_idx_patterns(s, model)) {
            if (std::find(out.begin(), out.end(), pattern) == out.end()) out.emplace_back(pattern);
        }
    }
    return out;
}

Result<LoadedHourFields, ProductsError> load_hour_fields(const PointTimeseriesRun& run, std::uint16_t forecast_hour,
                                                         std::string_view product,
                                                         std::span<const FieldSelector> selectors,
                                                         const std::filesystem::path& cache_root, bool use_cache,
                                                         const vorlant_io::FetchContext& context,
                                                         vorlant_io::RunDecoding* prepared) {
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
    std::vector<FieldSelector> to_extract;
    // The fields of an hour name one grid file: it is read once.
    vorlant_io::cache::SharedGrids grids;
    // The cached fields are those of these very bytes.
    const std::string bytes_sha256 = use_cache ? vorlant_io::cache::fetched_bytes_sha256(fetched) : std::string();
    if (use_cache) {
        for (const FieldSelector& s : selectors) {
            // Read into the lists of the hour before when the caller keeps them.
            std::vector<float> into;
            if (prepared) into = prepared->take_list(0);
            auto cached =
                VORLANT_TRY(vorlant_io::cache::load_cached_shared_grid_field(cache_root, fetch, s, grids, bytes_sha256,
                                                                             std::move(into)));
            if (cached) {
                out.fields.push_back(*std::move(cached));
                ++out.fetch.selected_field_cache_hits;
            } else {
                to_extract.push_back(s);
            }
        }
    } else {
        to_extract.assign(selectors.begin(), selectors.end());
    }
    out.fetch.selected_field_cache_misses = to_extract.size();

    if (!to_extract.empty()) {
        const std::string path = fetched.bytes_path.string();
        vorlant_io::SharedGridExtraction extracted = VORLANT_TRY(extract_point_fields(
            run.model, fetched.result.bytes, path.empty() ? std::nullopt : std::optional<std::string_view>(path),
            to_extract, vorlant_io::ReadAt::of(request), prepared));
        if (use_cache) {
            for (const auto& field : extracted.fields) {
                // The fields are good whatever the cache says (a full or
                // read-only cache): the next run extracts them again, as the
                // map lanes do, and this hour keeps its fields.
                auto stored =
                    vorlant_io::cache::store_cached_shared_grid_field(cache_root, fetch, field, grids, bytes_sha256);
                if (!stored) {
                    std::fprintf(stderr, "warning: selected-field cache store failed for %s: %s\n",
                                 field.selector.key().c_str(), ProductsError(stored.error()).message().c_str());
                }
            }
        }
        for (auto& field : extracted.fields) out.fields.push_back(std::move(field));
        for (const FieldSelector& s : extracted.missing) {
            const std::string* why = extracted.why_missing(s);
            out.missing.push_back({s, why ? fmt::format("missing GRIB message for selector {} (set aside: {})", s.key(), *why)
                                          : fmt::format("missing GRIB message for selector {}", s.key())});
        }
    }

    // The window its message stated, kept with the field (cached or not); a
    // local archive's field comes from no message, and its variable names it.
    // An amount over no window of whole hours is no total to sample.
    for (auto it = out.fields.begin(); it != out.fields.end();) {
        if (!is_total_precipitation(it->selector)) {
            ++it;
            continue;
        }
        const std::string path = fetched.bytes_path.string();
        const common::FileWindow held =
            it->identity ? common::held_window_of(*it->identity)
                         : common::file_window(run.model, fetched.result.bytes,
                                               path.empty() ? std::nullopt : std::optional<std::string_view>(path),
                                               it->selector, vorlant_io::ReadAt::of(request));
        out.precipitation_window = held.window;
        if (!held.unplaced) {
            ++it;
            continue;
        }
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
    out.fetch.extract_ms = whole_ms(Clock::now() - fetch_ended);
    return out;
}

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
    fetches.push_back(loaded->fetch);
    return std::move(*loaded);
}

Result<std::string, ProductsError> valid_time_parts(std::string_view date_yyyymmdd, std::uint8_t cycle_hour,
                                                    std::uint16_t forecast_hour) {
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
    const year_month_day valid{sys_days{start} + days{total / 24}};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:00:00Z", static_cast<int>(valid.year()),
                       static_cast<unsigned>(valid.month()), static_cast<unsigned>(valid.day()), total % 24);
}

}  // namespace vorlant_products::point_timeseries
