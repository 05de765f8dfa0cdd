/*
 * Turns a ModelError into text in two forms: a sentence for the user and a structured dump for
 * logs or debugging. Both methods visit the same variant, value, with one lambda for each kind of
 * error, and read the fields without changing them. A Core error is passed on to the error it
 * wraps. No lambda accepts every kind, so adding a kind means adding a branch to both methods.
 */
#include <fmt/format.h>

#include "vorlant_base/overload.hpp"
#include "vorlant_base/text.hpp"
#include "vorlant_models/error.hpp"

namespace vorlant_models {

namespace {

using vorlant_base::Overload;
using vorlant_base::debug_quoted;

}  // namespace

std::string ModelError::message() const {
    // std::visit must be able to call the overload set for each alternative, so a kind with no
    // branch here is a compile error rather than an empty message.
    return std::visit(
        Overload{
            [](const Core& e) { return e.error.message(); },
            [](const UnsupportedProduct& e) {
                return fmt::format("unsupported product '{}' for model '{}'", e.product, e.model);
            },
            [](const UnsupportedForecastHour& e) {
                // The forecast hour is printed as it is, while the cycle is padded to two digits:
                // cycle 6 reads '06z'.
                return fmt::format("unsupported forecast hour '{}' for model '{}' cycle '{:02}z': {}",
                                   e.forecast_hour, e.model, e.cycle_hour, e.reason);
            },
            [](const UnknownPlotRecipe& e) { return fmt::format("unknown plot recipe '{}'", e.slug); },
            [](const UnsupportedPlotRecipeModel& e) {
                // The reason may cover several fields at once, since the fetch planning joins its
                // blockers into this one string.
                return fmt::format("plot recipe '{}' is not supported for model '{}': {}", e.recipe, e.model,
                                   e.reason);
            },
            [](const NoAvailableRun& e) {
                return fmt::format("no working source found for model '{}' while probing latest availability",
                                   e.model);
            },
            [](const UnsupportedCycleHour& e) {
                return fmt::format("unsupported cycle '{:02}z' for model '{}': {}", e.cycle_hour, e.model, e.reason);
            },
            [](const RunNotStarted& e) {
                return fmt::format("the {} run of {} {:02}z has not started yet", e.model, e.date_yyyymmdd,
                                   e.cycle_hour);
            },
        },
        value);
}

std::string ModelError::debug_text() const {
    // Numbers are left unpadded here, so cycle 6 prints as 6 and not 06. Doubled braces in the
    // formats are fmt's escape for one literal brace.
    return std::visit(
        Overload{
            [](const Core& e) { return fmt::format("Core({})", e.error.debug_text()); },
            [](const UnsupportedProduct& e) {
                // Models appear by type_name() and free text goes through debug_quoted, unlike in
                // message(), which formats both directly.
                return fmt::format("UnsupportedProduct {{ model: {}, product: {} }}", e.model.type_name(),
                                   debug_quoted(e.product));
            },
            [](const UnsupportedForecastHour& e) {
                return fmt::format(
                    "UnsupportedForecastHour {{ model: {}, cycle_hour: {}, forecast_hour: {}, reason: {} }}",
                    e.model.type_name(), e.cycle_hour, e.forecast_hour, debug_quoted(e.reason));
            },
            [](const UnknownPlotRecipe& e) {
                // Holds the slug alone, because the lookup by slug fails before the model plays a
                // part.
                return fmt::format("UnknownPlotRecipe {{ slug: {} }}", debug_quoted(e.slug));
            },
            [](const UnsupportedPlotRecipeModel& e) {
                return fmt::format("UnsupportedPlotRecipeModel {{ recipe: {}, model: {}, reason: {} }}",
                                   debug_quoted(e.recipe), e.model.type_name(), debug_quoted(e.reason));
            },
            [](const NoAvailableRun& e) {
                return fmt::format("NoAvailableRun {{ model: {} }}", e.model.type_name());
            },
            [](const UnsupportedCycleHour& e) {
                return fmt::format("UnsupportedCycleHour {{ model: {}, cycle_hour: {}, reason: {} }}",
                                   e.model.type_name(), e.cycle_hour, debug_quoted(e.reason));
            },
            [](const RunNotStarted& e) {
                return fmt::format("RunNotStarted {{ model: {}, date_yyyymmdd: {}, cycle_hour: {} }}",
                                   e.model.type_name(), debug_quoted(e.date_yyyymmdd), e.cycle_hour);
            },
        },
        value);
}

}  // namespace vorlant_models
