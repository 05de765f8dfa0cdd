#pragma once
// The one error type of the NetCDF reader. Every operation returns its
// result or one of these values; the display texts are what users read
// (inside the access layer's "NetCDF read error: {}").

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "heddle/error.hpp"
#include "vorlant_base/error_text.hpp"
#include "vorlant_base/result.hpp"

namespace nerrit::error {

class Error {
public:
    struct Io {
        std::error_code code;
        std::string text;
    };
    struct InvalidMagic {};
    struct UnsupportedVersion {
        std::uint8_t version;
    };
    struct VariableNotFound {
        std::string name;
    };
    struct DimensionNotFound {
        std::string name;
    };
    struct AttributeNotFound {
        std::string name;
    };
    struct GroupNotFound {
        std::string name;
    };
    struct TypeMismatch {
        std::string expected;
        std::string actual;
    };
    struct InvalidData {
        std::string description;
    };
    struct Hdf5 {
        heddle::Error error;
    };
    struct Nc4NotEnabled {};

    using Variant = std::variant<Io, InvalidMagic, UnsupportedVersion, VariableNotFound, DimensionNotFound,
                                 AttributeNotFound, GroupNotFound, TypeMismatch, InvalidData, Hdf5, Nc4NotEnabled>;

    template <class V>
        requires std::is_constructible_v<Variant, V&&> && (!std::is_same_v<std::decay_t<V>, Error>)
    Error(V&& v) : value(std::forward<V>(v)) {}
    // The HDF5 reader's errors pass up wrapped.
    Error(heddle::Error e) : value(Hdf5{std::move(e)}) {}

    [[nodiscard]] static Error invalid_data(std::string text) { return InvalidData{std::move(text)}; }
    [[nodiscard]] static Error io(std::error_code code);
    // "{label} exceeds u64 capacity".
    [[nodiscard]] static Error overflow(std::string_view label);

    [[nodiscard]] std::size_t index() const noexcept { return value.index(); }
    template <class V>
    [[nodiscard]] const V* get_if() const noexcept {
        return std::get_if<V>(&value);
    }
    template <class V>
    [[nodiscard]] bool is() const noexcept {
        return std::holds_alternative<V>(value);
    }
    [[nodiscard]] std::string message() const;
    // The cause: the I/O error of Io, the HDF5 error of Hdf5.
    [[nodiscard]] std::optional<std::error_code> io_source() const;
    [[nodiscard]] const heddle::Error* hdf5_source() const noexcept;

    Variant value;
};

}  // namespace nerrit::error

namespace nerrit {
using error::Error;
template <class T>
using Result = vorlant_base::Result<T, Error>;
}  // namespace nerrit
