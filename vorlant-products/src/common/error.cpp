/*
 * Turns the one error type of the products into text, whichever layer the failure came from. Both
 * methods visit the held alternative: message() gives the wrapped error's own wording, while
 * debug_text() also names the alternative that holds it.
 */
#include "vorlant_products/common/error.hpp"

#include "vorlant_base/overload.hpp"
#include "vorlant_base/text.hpp"

namespace vorlant_products::common {

using vorlant_base::Overload;

// No prefix is added, so the text alone does not tell which alternative was held. The visitor has
// no catch-all, so a new alternative needs a handler here and in debug_text().
std::string ProductsError::message() const {
    return std::visit(Overload{
                          [](const Core& e) { return e.error.message(); },
                          [](const Model& e) { return e.error.message(); },
                          [](const Io& e) { return e.error.message(); },
                          [](const Grib& e) { return e.error.message(); },
                          [](const Calc& e) { return e.error.message(); },
                          [](const Render& e) { return e.error.message(); },
                          [](const File& e) { return e.error.message(); },
                          [](const Message& e) { return e.text; },
                      },
                      value);
}

// The wrapped error's debug text is nested inside the alternative's name, so the layers can be
// read from the outside in.
std::string ProductsError::debug_text() const {
    return std::visit(Overload{
                          [](const Core& e) { return fmt::format("Core({})", e.error.debug_text()); },
                          [](const Model& e) { return fmt::format("Model({})", e.error.debug_text()); },
                          [](const Io& e) { return fmt::format("Io({})", e.error.debug_text()); },
                          [](const Grib& e) { return fmt::format("Grib({})", e.error.debug_text()); },
                          [](const Calc& e) { return fmt::format("Calc({})", e.error.debug_text()); },
                          [](const Render& e) { return fmt::format("Render({})", e.error.debug_text()); },
                          [](const File& e) {
                              // File is the one wrapped error shown by its message(), quoted,
                              // rather than by a debug text of its own.
                              return fmt::format("File({})", vorlant_base::debug_quoted(e.error.message()));
                          },
                          [](const Message& e) { return fmt::format("Message({})", vorlant_base::debug_quoted(e.text)); },
                      },
                      value);
}

}  // namespace vorlant_products::common
