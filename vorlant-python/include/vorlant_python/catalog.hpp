#pragma once
// Looking into the model catalogue and the remote archives without
// downloading model data: the catalogue rows, one model file's candidate
// URLs, the latest run the archives answer for, a run's published forecast
// hours and the sources that hold one file. Each returns its pretty-printed
// JSON document; models and sources are written by their type names.

#include <cstdint>
#include <optional>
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

// ValueError "unknown model '{}'" / "unknown source '{}'".
[[nodiscard]] Result<ModelId, PyErrorValue> parse_model(std::string_view text);
[[nodiscard]] Result<std::optional<SourceId>, PyErrorValue> parse_optional_source(
    const std::optional<std::string>& text);

// The last forecast hour a request may name is 999, or 43848 for aifs:
// ValueError "invalid forecast hour {}" beyond it.
[[nodiscard]] bool forecast_hour_in_bounds(ModelId model, std::uint16_t hour) noexcept;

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
