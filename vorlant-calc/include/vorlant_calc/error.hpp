#pragma once
// The error of the calculation interface. Its display texts are what the map
// products print into their reports; the variant order is the variant index.

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "vorlant_base/error_text.hpp"

namespace vorlant_calc::error {

class CalcError {
public:
    // field, operation and reason are fixed texts of the program (string
    // literals); only Corvane owns its text.
    struct LengthMismatch {
        std::string_view field;
        std::size_t expected;
        std::size_t actual;
    };
    struct EmptyWindowInputs {
        std::string_view operation;
    };
    struct InvalidStormMotionPair {};
    struct InvalidConfig {
        std::string_view field;
        std::string_view reason;
    };
    // The text of a failed grid ECAPE computation.
    struct Corvane {
        std::string text;
    };

    using Variant = std::variant<LengthMismatch, EmptyWindowInputs, InvalidStormMotionPair, InvalidConfig, Corvane>;

    template <class V>
        requires std::is_constructible_v<Variant, V&&>
    CalcError(V&& v) : value(std::forward<V>(v)) {}

    [[nodiscard]] std::size_t index() const noexcept { return value.index(); }
    template <class V>
    [[nodiscard]] const V* get_if() const noexcept {
        return std::get_if<V>(&value);
    }

    // The display text, e.g. "length mismatch for t2_k: expected 6, got 5".
    [[nodiscard]] std::string message() const;
    // The variant name with its fields, e.g.
    // LengthMismatch { field: "t2_k", expected: 6, actual: 5 }.
    [[nodiscard]] std::string debug_text() const;

    Variant value;
};

}  // namespace vorlant_calc::error
