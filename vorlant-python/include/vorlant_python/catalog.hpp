#pragma once
// Looking into the model catalogue and the remote archives without
// downloading model data: the catalogue rows, one model file's candidate
// URLs, the latest run the archives answer for, a run's published forecast
// hours and the sources that hold one file. Each returns its pretty-printed
// JSON document; models and sources are written by their type names.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorlant_base/result.hpp"
#include "vorlant_core/ids.hpp"
#include "vorlant_python/errors.hpp"

namespace vorlant_python {

using vorlant_base::Result;
using vorlant_core::ModelId;
using vorlant_core::SourceId;

// ValueError "unknown model '{}'; the models are hrrr, hrrr-ak, ..." /
// "unknown source '{}'; the sources are aws, nomads, ...".
[[nodiscard]] Result<ModelId, PyErrorValue> parse_model(std::string_view text);
[[nodiscard]] Result<std::optional<SourceId>, PyErrorValue> parse_optional_source(
    const std::optional<std::string>& text);

// The run date of a request, checked before any work so that a fault in it
// is a ValueError rather than a failure deep in the run: present ("{request}
// request requires a run date: ..." in the words of both the JSON record and
// the command line), a real calendar date ("invalid cycle date '{}',
// expected YYYYMMDD"), and with a cycle hour given, an hour below 24
// ("invalid cycle hour {}, expected 0..23").
[[nodiscard]] Result<std::string, PyErrorValue> checked_run_date(std::string_view request,
                                                                 const std::optional<std::string>& date,
                                                                 std::optional<std::uint8_t> cycle_hour);

// A run the catalogue rules out for every forecast hour asked (a cycle the
// model does not run, a run still to come, hours its runs do not have) would
// yield nothing but blockers: ValueError with the catalogue's reason for the
// first hour, before any work. Hours a run has beside ones it lacks are left
// to the run, which blocks each missing one on its own. Nothing is checked
// without a cycle hour (the newest run is searched for) or for the local
// archives, which keep runs of their own hours.
[[nodiscard]] Result<void, PyErrorValue> refuse_impossible_run(ModelId model, std::optional<SourceId> source,
                                                               const std::string& date,
                                                               std::optional<std::uint8_t> cycle_hour,
                                                               std::span<const std::uint16_t> forecast_hours);

[[nodiscard]] std::string list_models_json();

[[nodiscard]] Result<std::string, PyErrorValue> resolve_urls_json(std::string_view model, std::string_view date,
                                                                  std::uint8_t hour, std::uint16_t forecast_hour,
                                                                  const std::optional<std::string>& product);

[[nodiscard]] Result<std::string, PyErrorValue> latest_run_json(std::string_view model, std::string_view date,
                                                                const std::optional<std::string>& source,
                                                                std::optional<std::uint16_t> forecast_hour);

[[nodiscard]] Result<std::string, PyErrorValue> available_forecast_hours_json(std::string_view model,
                                                                              std::string_view date,
                                                                              std::uint8_t hour,
                                                                              const std::optional<std::string>& product,
                                                                              const std::optional<std::string>& source);

[[nodiscard]] Result<std::string, PyErrorValue> probe_sources_json(
    std::string_view model, std::string_view date, std::uint8_t hour, std::uint16_t forecast_hour,
    const std::optional<std::string>& product, const std::optional<std::string>& source,
    const std::optional<std::vector<std::string>>& variable_patterns);

}  // namespace vorlant_python
