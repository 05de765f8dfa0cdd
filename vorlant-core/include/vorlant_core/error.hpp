#pragma once
// The error enumeration of the shared domain layer. Its display texts are the
// user-facing messages; the variant order is the variant index.

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "vorlant_base/error_text.hpp"

namespace vorlant_core {

class VorlantError {
public:
    struct InvalidGridShape {
        std::size_t nx;
        std::size_t ny;
    };
    struct InvalidFieldDataLength {
        std::size_t expected;
        std::size_t actual;
    };
    struct UnknownModel {
        std::string text;
    };
    struct UnknownSource {
        std::string text;
    };
    struct InvalidCycleDate {
        std::string text;
    };
    struct InvalidCycleHour {
        std::uint8_t hour;
    };
    struct InvalidTimeStamp {
        std::string text;
    };
    struct InvalidForecastHour {
        std::uint16_t hour;
    };
    struct EmptyPressureLevels {};
    struct InvalidPressureLevel {
        std::size_t index;
        float value;
    };
    struct EmptyHybridLevels {};
    struct InvalidHybridLevel {
        std::size_t index;
        std::uint16_t value;
    };

    using Variant = std::variant<InvalidGridShape, InvalidFieldDataLength, UnknownModel, UnknownSource,
                                 InvalidCycleDate, InvalidCycleHour, InvalidTimeStamp, InvalidForecastHour,
                                 EmptyPressureLevels, InvalidPressureLevel, EmptyHybridLevels,
                                 InvalidHybridLevel>;

    template <class V>
        requires std::is_constructible_v<Variant, V&&>
    VorlantError(V&& v) : value(std::forward<V>(v)) {}

    [[nodiscard]] std::size_t index() const noexcept { return value.index(); }
    template <class V>
    [[nodiscard]] const V* get_if() const noexcept {
        return std::get_if<V>(&value);
    }

    // The display text, e.g. "unknown model 'x'".
    [[nodiscard]] std::string message() const;
    // The variant name with its fields, e.g. InvalidGridShape { nx: 3, ny: 2 }.
    [[nodiscard]] std::string debug_text() const;

    Variant value;
};

}  // namespace vorlant_core
