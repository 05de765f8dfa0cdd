#pragma once
// The error enumeration of the GRIB2 decoder. Callers above this layer carry
// it only as its display text, so the texts are part of the interface.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "vorlant_base/error_text.hpp"

namespace tarnwell {

class GribError {
public:
    // An operating-system I/O failure.
    struct Io {
        std::error_code error;
    };
    // A message whose structure cannot be read.
    struct Parse {
        std::string message;
    };
    // Packed data that cannot be turned into values.
    struct Unpack {
        std::string message;
    };
    // A template this decoder does not handle; `detail` names the kind of
    // template ("data representation", ...).
    struct UnsupportedTemplate {
        std::uint16_t template_number;
        std::string detail;
    };

    using Variant = std::variant<Io, Parse, Unpack, UnsupportedTemplate>;

    template <class V>
        requires std::is_constructible_v<Variant, V&&>
    GribError(V&& v) : value(std::forward<V>(v)) {}

    [[nodiscard]] static GribError parse(std::string message) { return Parse{std::move(message)}; }
    [[nodiscard]] static GribError unpack(std::string message) { return Unpack{std::move(message)}; }

    [[nodiscard]] std::size_t index() const noexcept { return value.index(); }
    template <class V>
    [[nodiscard]] const V* get_if() const noexcept {
        return std::get_if<V>(&value);
    }

    // The display text, e.g. "Parse error: Section 1 too short".
    [[nodiscard]] std::string message() const;
    // The variant name with its fields, e.g. Parse("Section 1 too short").
    [[nodiscard]] std::string debug_text() const;
    // The wrapped operating-system error; only `Io` has one.
    [[nodiscard]] std::optional<std::error_code> source() const;

    Variant value;
};

}  // namespace tarnwell
