/*
 * Turns a CalcError into text in two forms: message() gives a sentence for people, debug_text() a
 * dump with type and field names and quoted strings. Both visit the variant in value with one
 * lambda per alternative, so a new alternative needs a lambda in each visit.
 */
#include <fmt/format.h>

#include "vorlant_base/overload.hpp"
#include "vorlant_base/text.hpp"
#include "vorlant_calc/error.hpp"

namespace vorlant_calc::error {

using vorlant_base::Overload;

// A temperature_c array of 20 values where 24 are needed reads "length mismatch for temperature_c:
// expected 24, got 20".
std::string CalcError::message() const {
    return std::visit(
        Overload{
            [](const LengthMismatch& e) {
                return fmt::format("length mismatch for {}: expected {}, got {}", e.field, e.expected, e.actual);
            },
            [](const EmptyWindowInputs& e) { return fmt::format("{} requires at least one input field", e.operation); },
            [](const InvalidStormMotionPair&) {
                // std::visit needs one return type from all the lambdas, so the literal is made a
                // std::string like the fmt::format results.
                return std::string("storm_u and storm_v must either both be provided or both be omitted");
            },
            [](const InvalidConfig& e) { return fmt::format("invalid {}: {}", e.field, e.reason); },
            [](const Corvane& e) { return fmt::format("corvane error: {}", e.text); },
        },
        value);
}

std::string CalcError::debug_text() const {
    using vorlant_base::debug_quoted;
    return std::visit(
        Overload{
            [](const LengthMismatch& e) {
                // Doubled braces are fmt's escape for a single literal brace, here and in the
                // formats below.
                return fmt::format("LengthMismatch {{ field: {}, expected: {}, actual: {} }}", debug_quoted(e.field),
                                   e.expected, e.actual);
            },
            [](const EmptyWindowInputs& e) {
                return fmt::format("EmptyWindowInputs {{ operation: {} }}", debug_quoted(e.operation));
            },
            [](const InvalidStormMotionPair&) { return std::string("InvalidStormMotionPair"); },
            [](const InvalidConfig& e) {
                return fmt::format("InvalidConfig {{ field: {}, reason: {} }}", debug_quoted(e.field),
                                   debug_quoted(e.reason));
            },
            [](const Corvane& e) { return fmt::format("Corvane({})", debug_quoted(e.text)); },
        },
        value);
}

}  // namespace vorlant_calc::error
