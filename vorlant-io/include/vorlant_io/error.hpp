#pragma once
// The error of every operation of the data-acquisition layer: fetching,
// probing, the fetch and field caches, field extraction and the local
// archives. Its display texts are user-facing; the variant order is the
// variant index. Errors of the GRIB2 decoder and of the download library
// travel only as their display texts.

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "vorlant_core/error.hpp"
#include "vorlant_core/field.hpp"
#include "vorlant_models/error.hpp"
#include "vorlant_base/error_text.hpp"

namespace vorlant_io {

using vorlant_base::Result;

class IoError {
public:
    // An error of the domain layer, shown with its own text.
    struct Core {
        vorlant_core::VorlantError error;
    };
    // An error of the catalogue, shown with its own text.
    struct Model {
        vorlant_models::ModelError error;
    };
    struct Download {
        std::string text;
    };
    struct Cache {
        std::string text;
    };
    struct Grib {
        std::string text;
    };
    struct Earth2Archive {
        std::string text;
    };
    struct FieldNotFound {
        vorlant_core::FieldSelector selector;
    };
    struct UnsupportedStructuredSelector {
        vorlant_core::FieldSelector selector;
    };
    struct MissingGridCoordinates {
        vorlant_core::FieldSelector selector;
    };
    struct Wrf {
        std::string text;
    };
    // What every lane says of WRF's NetCDF output, which this build does not
    // decode.
    static constexpr std::string_view kWrfNetcdfUnsupported = "WRF NetCDF input is not supported by this build";

    using Variant = std::variant<Core, Model, Download, Cache, Grib, Earth2Archive, FieldNotFound,
                                 UnsupportedStructuredSelector, MissingGridCoordinates, Wrf>;

    template <class V>
        requires std::is_constructible_v<Variant, V&&>
    IoError(V&& v) : value(std::forward<V>(v)) {}
    // Wrap the errors of the layers below, so that VORLANT_TRY passes them up.
    IoError(vorlant_core::VorlantError e) : value(Core{std::move(e)}) {}
    IoError(vorlant_models::ModelError e) : value(Model{std::move(e)}) {}

    [[nodiscard]] std::size_t index() const noexcept { return value.index(); }
    template <class V>
    [[nodiscard]] const V* get_if() const noexcept {
        return std::get_if<V>(&value);
    }

    // The display text, e.g. "cache error: No such file or directory".
    [[nodiscard]] std::string message() const;
    // The variant name with its content, e.g. Cache("No such file or directory").
    [[nodiscard]] std::string debug_text() const;

    Variant value;
};

}  // namespace vorlant_io
