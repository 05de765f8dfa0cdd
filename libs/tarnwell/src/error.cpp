/*
 * Renders a GribError as text and exposes its underlying system error. The error is a variant, and
 * the two text forms each visit it with one lambda per alternative and no catch-all, so a new
 * alternative has to be given its wording in both.
 */
#include "tarnwell/error.hpp"

#include <fmt/format.h>

#include "vorlant_base/overload.hpp"
#include "vorlant_base/text.hpp"

namespace tarnwell {

namespace {

using vorlant_base::debug_quoted;
using vorlant_base::Overload;

}  // namespace

std::string GribError::message() const {
    return std::visit(Overload{
                          [](const Io& e) { return fmt::format("I/O error: {}", e.error.message()); },
                          [](const Parse& e) { return fmt::format("Parse error: {}", e.message); },
                          [](const Unpack& e) { return fmt::format("Unpack error: {}", e.message); },
                          [](const UnsupportedTemplate& e) {
                              // The detail comes before the number here, whereas debug_text prints
                              // the number first.
                              return fmt::format("Unsupported {} template: {}", e.detail, e.template_number);
                          },
                      },
                      value);
}

std::string GribError::debug_text() const {
    return std::visit(
        Overload{
            [](const Io& e) {
                // Doubled braces are fmt's escape for literal ones. The message goes through
                // debug_quoted, unlike in message().
                return fmt::format("Io(Os {{ code: {}, message: {} }})", e.error.value(),
                                   debug_quoted(e.error.message()));
            },
            [](const Parse& e) { return fmt::format("Parse({})", debug_quoted(e.message)); },
            [](const Unpack& e) { return fmt::format("Unpack({})", debug_quoted(e.message)); },
            [](const UnsupportedTemplate& e) {
                return fmt::format("UnsupportedTemplate {{ template: {}, detail: {} }}", e.template_number,
                                   debug_quoted(e.detail));
            },
        },
        value);
}

// Only the Io alternative carries an error code; for the others the result is empty.
std::optional<std::error_code> GribError::source() const {
    if (const auto* io = std::get_if<Io>(&value)) return io->error;
    return std::nullopt;
}

}  // namespace tarnwell
