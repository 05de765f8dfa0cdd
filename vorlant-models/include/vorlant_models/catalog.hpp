#pragma once
// The catalogue: the system's fixed knowledge of the 23 models (what they
// publish, when they run, which sources carry them) and the small rules that
// URL building, run probing and fetch planning ask before they act.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorlant_core/field.hpp"
#include "vorlant_core/ids.hpp"
#include "vorlant_models/error.hpp"

namespace vorlant_models {

using vorlant_core::ModelId;
using vorlant_core::SourceId;

// How a model's files are organised.
enum class ModelRuntimeFamily : std::uint8_t { Grib2Forecast, LocalNetcdfForecast, WrfNetcdfArchive };
// How a model's ensemble members are stored.
enum class ModelEnsembleMode : std::uint8_t { Deterministic, MemberGribFiles, MemberDimensionNetcdf };

// "grib2_forecast", "member_grib_files", … as the catalogue listing prints them.
[[nodiscard]] std::string_view display(ModelRuntimeFamily family);
[[nodiscard]] std::string_view display(ModelEnsembleMode mode);

// One data source of a model.
struct ModelSourceEntry {
    std::optional<std::uint32_t> max_age_hours;  // how long a run stays there; descriptive only
    std::string_view notes;
    bool idx_available = false;  // an inventory (.idx, or ECMWF's .index) sits next to each GRIB2 file
    SourceId source;
    std::uint8_t priority = 0;  // 1 is tried first
    // Read by a request that names no source although the rule of
    // default_source would pick another of the row's sources.
    bool default_when_unnamed = false;
};

// The product token of the file that carries each bundle of a model's
// fields (vorlant_core::CanonicalBundleDescriptor): the surface fields every
// lane reads first, the isobaric volume, the model's native levels.
struct BundleProducts {
    std::string_view surface;
    std::string_view pressure;
    std::string_view native;
};

// The windowed maps (amounts and extremes over several hours' files) a
// model draws: none; the run's total precipitation alone; or every one.
enum class WindowedProducts : std::uint8_t { None, RunTotalPrecipitation, All };

// The region an hour's shared batches (the decoded fields every domain of
// the hour cuts from) are prepared on: what the model's files cover, or,
// for a model whose files' reach varies, the first domain asked.
enum class SourceRegion : std::uint8_t { FirstRequested, Conus, Global, Alaska };

// One constant catalogue row. Row i holds the model with index i. Every
// per-model fact a lane asks lives here, never in a switch of its own.
struct ModelCatalogEntry {
    std::string_view description;
    std::string_view default_product;      // used when a request names no product
    std::span<const std::uint8_t> cycle_hours;  // UTC run start hours, ascending
    std::span<const ModelSourceEntry> sources;  // ascending priority
    std::uint16_t max_forecast_hour = 0;   // descriptive; URL building uses supported_forecast_hours
    ModelId model;
    ModelRuntimeFamily runtime_family = ModelRuntimeFamily::Grib2Forecast;
    ModelEnsembleMode ensemble_mode = ModelEnsembleMode::Deterministic;
    BundleProducts bundle_products;
    WindowedProducts windowed = WindowedProducts::None;
    // The largest forecast hour a request may name at all: 999, the three
    // digits of the files' names, or 43848 for the local AIFS archives, whose
    // leads run over five years. Which hours a run has is
    // supported_forecast_hours.
    std::uint16_t last_nameable_forecast_hour = 999;
    SourceRegion source_region = SourceRegion::FirstRequested;
    // Whether the model offers the derived maps (CAPE, shear, composites)
    // at all: a fixed property of the model, not a probe of its data.
    bool derived_maps = true;
    // Whether its files carry a CAPE of the model's own, which the maps
    // comparing entraining CAPE with the model's need.
    bool native_cape = true;
};

// The 23 rows in model order, and one row; references into the constant table.
[[nodiscard]] std::span<const ModelCatalogEntry> model_catalog();
[[nodiscard]] const ModelCatalogEntry& catalog_entry(ModelId model);

// The source a request naming none reads: the one its row marks
// default_when_unnamed (aifs's local earth2-archive), else nomads where the row
// offers it, else the row's first source. Always one of the row's sources, so
// that a model without a nomads feed is never asked of nomads.
[[nodiscard]] SourceId default_source(ModelId model);

// Whether a request may name `forecast_hour` of the model at all (the row's
// last_nameable_forecast_hour); refused, it is "invalid forecast hour {}".
[[nodiscard]] bool forecast_hour_in_bounds(ModelId model, std::uint16_t forecast_hour) noexcept;

// The forecast hours the model publishes for a run starting at `cycle_hour`:
// ascending, without duplicates, possibly empty. The rule of each model does
// not look at the catalogue's cycle hours.
[[nodiscard]] std::vector<std::uint16_t> supported_forecast_hours(ModelId model, std::uint8_t cycle_hour);

// Why the catalogue says a run hour does not exist, naming the hours that
// do: a cycle hour the model does not start runs at ("unsupported cycle
// '13z' for model 'gfs': gfs runs at 0, 6, 12, 18 UTC"), or a forecast hour
// its run does not publish ("... gfs 12z runs have forecast hours f000 to
// f120 every hour, then to f384 every 3 hours"). Nothing when both exist.
// Asked before anything is fetched, so that such a request is refused with
// the valid values instead of an archive's 404.
[[nodiscard]] std::optional<ModelError> run_hour_refusal(ModelId model, std::uint8_t cycle_hour,
                                                         std::uint16_t forecast_hour);

// Why the catalogue says a run cannot be had, asked before anything is
// fetched: the refusal of its hours above, or a run whose start (`cycle`'s
// date and hour, UTC) comes after `now` ("the gfs run of 20990101 12z has not
// started yet"). A date that is not eight digits is left to the cycle's own
// check.
[[nodiscard]] std::optional<ModelError> run_refusal(
    ModelId model, const vorlant_core::CycleSpec& cycle, std::uint16_t forecast_hour,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Whether the data path can deliver the selected field from the model's files.
[[nodiscard]] bool selector_supported_for_model(const vorlant_core::FieldSelector& selector, ModelId model);

// Whether the model's files hold plain fields (the default product of a
// field, not an ensemble statistic of it): every model's but HREF's, whose
// files are all ensemble products.
[[nodiscard]] bool serves_plain_fields(ModelId model);

// The dates the latest-run search tries: the text itself, then, when it is
// eight ASCII digits, the day before (computed without checking the date, so
// 20241301 gives 20241231), unless that falls before year 1.
[[nodiscard]] std::vector<std::string> cycle_date_rollback_candidates(std::string_view date);

// The product token whose file carries the given bundle of the model (the
// row's bundle_products).
[[nodiscard]] std::string_view default_canonical_bundle_product(ModelId model,
                                                                vorlant_core::CanonicalBundleDescriptor bundle);

}  // namespace vorlant_models
