#pragma once
// The error of the sounding column bridge and of its page.

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "pellorin/profile.hpp"
#include "vorlant_base/error_text.hpp"

namespace vorlant_sounding::error {

class SoundingBridgeError {
public:
    struct TooFewValues {
        std::string_view field;
        std::size_t needed;
        std::size_t actual;
    };
    struct LengthMismatch {
        std::string_view field;
        std::size_t expected;
        std::size_t actual;
    };
    struct InvalidData {
        std::string_view field;
        std::string message;
    };
    struct Profile {
        pellorin::profile::ProfileError error;
    };
    // The image codec's text.
    struct Image {
        std::string text;
    };
    // The file system's text.
    struct Io {
        std::string text;
    };

    using Variant = std::variant<TooFewValues, LengthMismatch, InvalidData, Profile, Image, Io>;

    template <class V>
        requires std::is_constructible_v<Variant, V&&>
    SoundingBridgeError(V&& v) : value(std::forward<V>(v)) {}

    [[nodiscard]] std::size_t index() const noexcept { return value.index(); }
    template <class V>
    [[nodiscard]] const V* get_if() const noexcept {
        return std::get_if<V>(&value);
    }

    // "field `{}` needs at least {} values, got {}", "field `{}` length
    // mismatch: expected {}, got {}", "field `{}` contains invalid data: {}",
    // or the wrapped text.
    [[nodiscard]] std::string message() const;

    Variant value;
};

}  // namespace vorlant_sounding::error
