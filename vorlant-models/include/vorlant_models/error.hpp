#pragma once
// The error enumeration of the catalogue layer: URL building, plot recipe
// fetch plans and the latest-run search. Its display texts are user-facing;
// the variant order is the variant index.

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "vorlant_core/error.hpp"
#include "vorlant_core/ids.hpp"
#include "vorlant_base/error_text.hpp"

namespace vorlant_models {

using vorlant_base::Result;
using vorlant_core::ModelId;

class ModelError {
public:
    // An error of the domain layer, shown with its own text.
    struct Core {
        vorlant_core::VorlantError error;
    };
    struct UnsupportedProduct {
        ModelId model;
        std::string product;
    };
    struct UnsupportedForecastHour {
        ModelId model;
        std::uint8_t cycle_hour;
        std::uint16_t forecast_hour;
        std::string reason;
    };
    struct UnknownPlotRecipe {
        std::string slug;
    };
    struct UnsupportedPlotRecipeModel {
        std::string recipe;
        ModelId model;
        std::string reason;
    };
    struct NoAvailableRun {
        ModelId model;
    };
    // A run that the model never starts; the reason names the hours it does.
    struct UnsupportedCycleHour {
        ModelId model;
        std::uint8_t cycle_hour;
        std::string reason;
    };

    // A run whose start (date and cycle hour, UTC) is still to come.
    struct RunNotStarted {
        ModelId model;
        std::string date_yyyymmdd;
        std::uint8_t cycle_hour;
    };

    using Variant = std::variant<Core, UnsupportedProduct, UnsupportedForecastHour, UnknownPlotRecipe,
                                 UnsupportedPlotRecipeModel, NoAvailableRun, UnsupportedCycleHour, RunNotStarted>;

    template <class V>
        requires std::is_constructible_v<Variant, V&&>
    ModelError(V&& v) : value(std::forward<V>(v)) {}
    // Wraps a domain error, so that VORLANT_TRY passes it up unchanged.
    ModelError(vorlant_core::VorlantError e) : value(Core{std::move(e)}) {}

    [[nodiscard]] std::size_t index() const noexcept { return value.index(); }
    template <class V>
    [[nodiscard]] const V* get_if() const noexcept {
        return std::get_if<V>(&value);
    }

    // The display text, e.g. "unsupported product 'grib' for model 'gfs'".
    [[nodiscard]] std::string message() const;
    // The variant name with its fields, e.g. NoAvailableRun { model: Hrrr }.
    [[nodiscard]] std::string debug_text() const;

    Variant value;
};

}  // namespace vorlant_models
