/*
 * Turns a VorlantError into text in two forms: a sentence for people, and a form that names the
 * alternative together with its members. Both functions visit the same variant with one lambda per
 * alternative, so an alternative added to the error needs a lambda in each of them. They differ in
 * how they write offending text and pressure values: message() puts the text as it is between
 * single quotes, debug_text() passes it through debug_quote.
 */
#include <cmath>

#include <fmt/format.h>

#include "vorlant_base/debug_text.hpp"
#include "vorlant_base/float_text.hpp"
#include "vorlant_core/error.hpp"

namespace vorlant_core {

namespace {

using vorlant_base::debug_quote;
using vorlant_base::Overload;

// JSON has no number for NaN or infinity, so those go to shortest_text and finite values to the
// JSON number writer. message() uses shortest_text for finite values too, so the two texts may
// write one level differently.
std::string debug_float(float f) {
    if (!std::isfinite(f)) return vorlant_base::shortest_text(f);
    return vorlant_base::json_number_text(f);
}

}  // namespace

std::string VorlantError::message() const {
    return std::visit(
        Overload{
            [](const InvalidGridShape& e) { return fmt::format("invalid grid shape: nx={}, ny={}", e.nx, e.ny); },
            [](const InvalidFieldDataLength& e) {
                return fmt::format("invalid field data length: expected {}, got {}", e.expected, e.actual);
            },
            [](const UnknownModel& e) { return fmt::format("unknown model '{}'", e.text); },
            [](const UnknownSource& e) { return fmt::format("unknown source '{}'", e.text); },
            [](const InvalidCycleDate& e) {
                return fmt::format("invalid cycle date '{}', expected YYYYMMDD", e.text);
            },
            [](const InvalidCycleHour& e) { return fmt::format("invalid cycle hour {}, expected 0..23", e.hour); },
            [](const InvalidTimeStamp& e) {
                return fmt::format("invalid UTC timestamp '{}', expected YYYY-MM-DDTHH:MM:SSZ", e.text);
            },
            [](const InvalidForecastHour& e) { return fmt::format("invalid forecast hour {}", e.hour); },
            [](const EmptyPressureLevels&) {
                // std::visit needs the same return type from each lambda. fmt::format gives a
                // std::string, so a bare literal here would not compile.
                return std::string("pressure-level volume requires at least one level");
            },
            [](const InvalidPressureLevel& e) {
                return fmt::format("invalid pressure level at index {}: {}", e.index,
                                   vorlant_base::shortest_text(e.value));
            },
            [](const EmptyHybridLevels&) { return std::string("hybrid-level volume requires at least one level"); },
            [](const InvalidHybridLevel& e) {
                return fmt::format("invalid hybrid level at index {}: {}", e.index, e.value);
            },
        },
        value);
}

std::string VorlantError::debug_text() const {
    return std::visit(
        Overload{
            [](const InvalidGridShape& e) { return fmt::format("InvalidGridShape {{ nx: {}, ny: {} }}", e.nx, e.ny); },
            [](const InvalidFieldDataLength& e) {
                // Doubled braces are fmt's escape for a literal brace: 12 expected and 10 given
                // read "InvalidFieldDataLength { expected: 12, actual: 10 }".
                return fmt::format("InvalidFieldDataLength {{ expected: {}, actual: {} }}", e.expected, e.actual);
            },
            [](const UnknownModel& e) { return fmt::format("UnknownModel({})", debug_quote(e.text)); },
            [](const UnknownSource& e) { return fmt::format("UnknownSource({})", debug_quote(e.text)); },
            [](const InvalidCycleDate& e) { return fmt::format("InvalidCycleDate({})", debug_quote(e.text)); },
            [](const InvalidCycleHour& e) { return fmt::format("InvalidCycleHour({})", e.hour); },
            [](const InvalidTimeStamp& e) { return fmt::format("InvalidTimeStamp({})", debug_quote(e.text)); },
            [](const InvalidForecastHour& e) { return fmt::format("InvalidForecastHour({})", e.hour); },
            [](const EmptyPressureLevels&) { return std::string("EmptyPressureLevels"); },
            [](const InvalidPressureLevel& e) {
                // The value goes through debug_float because a rejected level may be NaN or
                // infinite.
                return fmt::format("InvalidPressureLevel {{ index: {}, value: {} }}", e.index, debug_float(e.value));
            },
            [](const EmptyHybridLevels&) { return std::string("EmptyHybridLevels"); },
            [](const InvalidHybridLevel& e) {
                return fmt::format("InvalidHybridLevel {{ index: {}, value: {} }}", e.index, e.value);
            },
        },
        value);
}

}  // namespace vorlant_core
