#pragma once
// One forecast hour of a point request: the messages the selectors need of
// the model's surface file of the run, fetched through the fetch cache, the
// fields the selectors name loaded by the field loader (from its decoded
// cache or the file; winds east and north), the fetch record and a blocker
// per field the file cannot give. An hour that cannot be loaded is an
// error the caller turns into a blocker; the request goes on.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorlant_core/grid.hpp"
#include "vorlant_core/ids.hpp"
#include "vorlant_io/fetch.hpp"
#include "vorlant_io/message_choice.hpp"
#include "vorlant_io/shared_grid_field.hpp"
#include "vorlant_products/common/error.hpp"

namespace vorlant_io {
class RunDecoding;
}

namespace vorlant_products::point_timeseries {

using common::ProductsError;
using vorlant_base::Result;
using vorlant_core::ModelId;
using vorlant_core::SourceId;

// The run a point request samples: the report's `run` record.
struct PointTimeseriesRun {
    ModelId model;
    std::string date_yyyymmdd;  // the date of the run actually used
    std::uint8_t cycle_utc = 0;
    SourceId source;
    std::string surface_product;  // the product fetched for every hour

    friend bool operator==(const PointTimeseriesRun&, const PointTimeseriesRun&) = default;
};

// One loaded hour; times are whole milliseconds of the monotonic clock.
struct PointTimeseriesFetchInfo {
    std::uint16_t forecast_hour = 0;
    std::string product;
    SourceId resolved_source;
    std::string resolved_url;
    bool fetch_cache_hit = false;
    std::uint64_t bytes_len = 0;
    std::uint64_t fetch_ms = 0;
    std::uint64_t extract_ms = 0;  // cache look-ups, extraction and cache stores
    std::uint64_t selected_field_cache_hits = 0;
    std::uint64_t selected_field_cache_misses = 0;  // selectors loaded from the file

    friend bool operator==(const PointTimeseriesFetchInfo&, const PointTimeseriesFetchInfo&) = default;
};

// Something that failed to load or to compute; the request goes on without it.
struct PointTimeseriesBlocker {
    std::optional<std::uint16_t> forecast_hour;
    std::optional<std::string> variable;
    std::string reason;

    friend bool operator==(const PointTimeseriesBlocker&, const PointTimeseriesBlocker&) = default;
};

// A selector the hour's file does not serve, and why: "missing GRIB message
// for selector {key}" with the chooser's reason for a message it set aside.
struct MissingSelector {
    vorlant_core::FieldSelector selector;
    std::string reason;

    friend bool operator==(const MissingSelector&, const MissingSelector&) = default;
};

struct LoadedHourFields {
    PointTimeseriesFetchInfo fetch;
    // In selector order; fields on one grid share it.
    std::vector<vorlant_io::SharedGridField> fields;
    // In the order the extraction reports them. Whether one blocks anything
    // is the caller's to say: a series names it where a variable asked for
    // has no value without it.
    std::vector<MissingSelector> missing;
    // The fields read whose file lists them twice (common::duplicate_note:
    // the first message is read), in selector order.
    std::vector<std::string> notes;
    // The window the hour's total precipitation sums over, read from the
    // message the extraction takes for it (also when the field itself comes
    // from the cache); nothing when precipitation is not asked for, the file
    // is not GRIB2 or its message states no window of whole hours.
    std::optional<vorlant_io::AccumulationWindow> precipitation_window;
};

// The .idx patterns of one hour's fetch: the field loader's patterns of the
// selectors' wants (vorlant_io::fetch_patterns: every message the chooser
// may read for them, as the maps fetch theirs), each once, in selector
// order; none for a model whose files are fetched whole. From an archive
// with an inventory only those messages are downloaded.
[[nodiscard]] std::vector<std::string> point_fetch_patterns(ModelId model,
                                                            std::span<const vorlant_core::FieldSelector> selectors);

// Loads one hour. `context` is the fetch layer's surroundings (the process's
// own by default; tests point it at a loopback archive). `prepared`, when
// given, keeps the grids of the hours decoded before, so that hours on one
// grid compute its coordinates once.
[[nodiscard]] Result<LoadedHourFields, ProductsError> load_hour_fields(
    const PointTimeseriesRun& run, std::uint16_t forecast_hour, std::string_view product,
    std::span<const vorlant_core::FieldSelector> selectors, const std::filesystem::path& cache_root, bool use_cache,
    const vorlant_io::FetchContext& context = {}, vorlant_io::RunDecoding* prepared = nullptr);

// One hour of a request's run (its surface product): the fetch record is
// appended to the request's list and the rest of the hour returned; an hour
// that fails is one blocker with the error's text and gives nothing.
[[nodiscard]] std::optional<LoadedHourFields> load_hour_recording(
    const PointTimeseriesRun& run, std::uint16_t forecast_hour, std::span<const vorlant_core::FieldSelector> selectors,
    const std::filesystem::path& cache_root, bool use_cache, std::vector<PointTimeseriesFetchInfo>& fetches,
    std::vector<PointTimeseriesBlocker>& blockers, const vorlant_io::FetchContext& context,
    vorlant_io::RunDecoding* prepared = nullptr);

// "2024-05-01T18:00:00Z" for date 20240501, cycle 12, forecast hour 6. Fails
// on a date that is not a real YYYYMMDD date and on a cycle hour above 23
// ("invalid cycle hour").
[[nodiscard]] Result<std::string, ProductsError> valid_time_parts(std::string_view date_yyyymmdd,
                                                                  std::uint8_t cycle_hour,
                                                                  std::uint16_t forecast_hour);

}  // namespace vorlant_products::point_timeseries
