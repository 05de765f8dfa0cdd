#pragma once
// The one error type of the product families (plans and loading, places,
// derived, direct and windowed products, orchestration). A lower layer's
// error travels unchanged and shows its own text; what this component finds
// wrong itself is a plain message. Each wrapped type converts implicitly, so
// VORLANT_TRY passes the errors of the layers below up through functions
// that return this type.

#include <string>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "tarnwell/error.hpp"
#include "vorlant_base/error_text.hpp"
#include "vorlant_base/files.hpp"
#include "vorlant_base/result.hpp"
#include "vorlant_calc/error.hpp"
#include "vorlant_core/error.hpp"
#include "vorlant_io/error.hpp"
#include "vorlant_models/error.hpp"
#include "vorlant_render/error.hpp"

namespace vorlant_products::common {

using vorlant_base::Result;

class ProductsError {
public:
    struct Core {
        vorlant_core::VorlantError error;
    };
    struct Model {
        vorlant_models::ModelError error;
    };
    struct Io {
        vorlant_io::IoError error;
    };
    struct Grib {
        tarnwell::GribError error;
    };
    struct Calc {
        vorlant_calc::error::CalcError error;
    };
    struct Render {
        vorlant_render::error::VorlantRenderError error;
    };
    // An operating-system error of a file operation, shown with the path it
    // concerned ("failed to write {path}: {error}").
    struct File {
        vorlant_base::files::FileError error;
    };
    // A failure found by this component, shown as the text itself.
    struct Message {
        std::string text;
    };

    using Variant = std::variant<Core, Model, Io, Grib, Calc, Render, File, Message>;

    template <class V>
        requires std::is_constructible_v<Variant, V&&>
    ProductsError(V&& v) : value(std::forward<V>(v)) {}
    ProductsError(vorlant_core::VorlantError e) : value(Core{std::move(e)}) {}
    ProductsError(vorlant_models::ModelError e) : value(Model{std::move(e)}) {}
    ProductsError(vorlant_io::IoError e) : value(Io{std::move(e)}) {}
    ProductsError(tarnwell::GribError e) : value(Grib{std::move(e)}) {}
    ProductsError(vorlant_calc::error::CalcError e) : value(Calc{std::move(e)}) {}
    ProductsError(vorlant_render::error::VorlantRenderError e) : value(Render{std::move(e)}) {}
    ProductsError(vorlant_base::files::FileError e) : value(File{std::move(e)}) {}

    [[nodiscard]] static ProductsError message(std::string text) { return Message{std::move(text)}; }

    [[nodiscard]] std::size_t index() const noexcept { return value.index(); }
    template <class V>
    [[nodiscard]] const V* get_if() const noexcept {
        return std::get_if<V>(&value);
    }

    // The display text: a wrapped error's own text, a file error's text
    // (naming its path), or the message.
    [[nodiscard]] std::string message() const;
    // The variant name with its content, e.g. Message("no levels").
    [[nodiscard]] std::string debug_text() const;

    Variant value;
};

}  // namespace vorlant_products::common
