/*
 * Turns the variant held by an IoError into text in two forms: a sentence for people and a
 * constructor-like dump for diagnosis. Both functions visit the same value and pick the text by
 * the alternative held. Neither changes the error, so they can be called in either order and
 * repeatedly.
 */
#include "vorlant_io/error.hpp"

#include "vorlant_base/overload.hpp"
#include "vorlant_base/text.hpp"

namespace vorlant_io {

using vorlant_base::debug_quoted;
using vorlant_base::Overload;

// Core and Model errors pass their own message through with no prefix, so the text does not show
// which of the two wrapped it; a Grib error with text "bad section" reads "grib error: bad
// section".
std::string IoError::message() const {
    // There is no catch-all lambda, so an alternative added to the variant needs its own case
    // here, and each case must return std::string because std::visit requires one common return
    // type.
    return std::visit(
        Overload{
            [](const Core& e) { return e.error.message(); },
            [](const Model& e) { return e.error.message(); },
            [](const Download& e) { return fmt::format("download client error: {}", e.text); },
            [](const Cache& e) { return fmt::format("cache error: {}", e.text); },
            [](const Grib& e) { return fmt::format("grib error: {}", e.text); },
            [](const Earth2Archive& e) { return fmt::format("earth2 archive error: {}", e.text); },
            [](const FieldNotFound& e) { return fmt::format("field '{}' was not found in GRIB data", e.selector); },
            [](const UnsupportedStructuredSelector& e) {
                return fmt::format("selector '{}' is not supported by structured GRIB extraction", e.selector);
            },
            [](const MissingGridCoordinates& e) {
                return fmt::format("grid coordinates could not be derived for selector '{}'", e.selector);
            },
            [](const Wrf& e) { return fmt::format("wrf error: {}", e.text); },
        },
        value);
}

// Wrapped errors nest their own debug text, free text goes through debug_quoted, and selectors are
// formatted as they are in message().
std::string IoError::debug_text() const {
    return std::visit(
        Overload{
            [](const Core& e) { return fmt::format("Core({})", e.error.debug_text()); },
            [](const Model& e) { return fmt::format("Model({})", e.error.debug_text()); },
            [](const Download& e) { return fmt::format("Download({})", debug_quoted(e.text)); },
            [](const Cache& e) { return fmt::format("Cache({})", debug_quoted(e.text)); },
            [](const Grib& e) { return fmt::format("Grib({})", debug_quoted(e.text)); },
            [](const Earth2Archive& e) { return fmt::format("Earth2Archive({})", debug_quoted(e.text)); },
            [](const FieldNotFound& e) { return fmt::format("FieldNotFound({})", e.selector); },
            [](const UnsupportedStructuredSelector& e) {
                return fmt::format("UnsupportedStructuredSelector({})", e.selector);
            },
            [](const MissingGridCoordinates& e) {
                // Doubled braces are fmt's escape for literal ones, so a selector printed as S
                // gives "MissingGridCoordinates { selector: S }".
                return fmt::format("MissingGridCoordinates {{ selector: {} }}", e.selector);
            },
            [](const Wrf& e) { return fmt::format("Wrf({})", debug_quoted(e.text)); },
        },
        value);
}

}  // namespace vorlant_io
