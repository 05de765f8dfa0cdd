/*
 * Turns the error variant into one line of text, with a prefix for each kind. std::visit picks the
 * lambda by the alternative held; there is no catch-all, so a new alternative needs its own lambda
 * here.
 */
#include "kelvane_core/error.hpp"
#include "vorlant_base/overload.hpp"

namespace kelvane_core::error {

using vorlant_base::Overload;

std::string CorvaneError::message() const {
    // The client tests compare whole messages, prefix included. Status 404 with text "x" gives
    // "HTTP status 404: x".
    return std::visit(
        Overload{
            [](const Grib2Parse& e) { return fmt::format("GRIB2 parse error: {}", e.text); },
            [](const Grib2Unpack& e) { return fmt::format("GRIB2 unpack error: {}", e.text); },
            [](const UnsupportedTemplate& e) { return fmt::format("Unsupported template {}: {}", e.number, e.text); },
            [](const Http& e) { return fmt::format("HTTP error: {}", e.text); },
            [](const HttpStatus& e) { return fmt::format("HTTP status {}: {}", e.status, e.text); },
            [](const Io& e) { return fmt::format("IO error: {}", e.code.message()); },
            [](const ModelNotFound& e) { return fmt::format("Model not found: {}", e.text); },
            [](const NoData& e) { return fmt::format("No data: {}", e.text); },
            [](const InvalidArgument& e) { return fmt::format("Invalid argument: {}", e.text); },
        },
        value);
}

}  // namespace kelvane_core::error
