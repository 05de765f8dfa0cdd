#pragma once
// The error of every fallible operation of the download library. Its texts
// begin with a capital letter and name the layer; the variant order is the
// variant index.

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "vorlant_base/error_text.hpp"

namespace kelvane_core::error {

class CorvaneError {
public:
    struct Grib2Parse {
        std::string text;
    };
    struct Grib2Unpack {
        std::string text;
    };
    struct UnsupportedTemplate {
        std::uint16_t number;
        std::string text;
    };
    struct Http {
        std::string text;
    };
    struct HttpStatus {
        std::uint16_t status;
        std::string text;
    };
    struct Io {
        std::error_code code;
    };
    struct ModelNotFound {
        std::string text;
    };
    struct NoData {
        std::string text;
    };
    struct InvalidArgument {
        std::string text;
    };

    using Variant = std::variant<Grib2Parse, Grib2Unpack, UnsupportedTemplate, Http, HttpStatus, Io, ModelNotFound,
                                 NoData, InvalidArgument>;

    template <class V>
        requires std::is_constructible_v<Variant, V&&>
    CorvaneError(V&& v) : value(std::forward<V>(v)) {}

    [[nodiscard]] std::size_t index() const noexcept { return value.index(); }
    template <class V>
    [[nodiscard]] const V* get_if() const noexcept {
        return std::get_if<V>(&value);
    }

    // The display text, e.g. "HTTP error: too many redirects while requesting ...".
    [[nodiscard]] std::string message() const;

    Variant value;
};

}  // namespace kelvane_core::error
