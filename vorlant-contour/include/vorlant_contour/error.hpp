#pragma once
// The one error type of the contour engine. Only the constructors of levels,
// bins, grids and fields fail; extraction never does. Numbers in messages
// print in their shortest exact decimal form (NaN, inf, -inf for non-finite
// values).

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "vorlant_base/error_text.hpp"

namespace vorlant_contour::error {

class ContourError {
public:
    struct GridTooSmall {
        std::size_t nx;
        std::size_t ny;
    };
    // The three axis variants belong to grids given by an x and a y axis;
    // projected grids never raise them.
    struct AxisTooShort {
        std::string_view axis;
        std::size_t count;
    };
    struct NonMonotonicAxis {
        std::string_view axis;
        std::size_t index;
        double value;
        double next;
    };
    struct NonFiniteAxisValue {
        std::string_view axis;
        std::size_t index;
        double value;
    };
    struct ProjectedPointCountMismatch {
        std::size_t expected;
        std::size_t actual;
    };
    struct NonFiniteProjectedPoint {
        std::size_t index;
        double x;
        double y;
    };
    struct FieldValueCountMismatch {
        std::size_t expected;
        std::size_t actual;
    };
    struct EmptyLevels {};
    struct TooFewThresholds {};
    struct NonFiniteLevel {
        std::size_t index;
        double value;
    };
    struct NonAscendingLevels {
        std::size_t index;
        double value;
        double next;
    };

    using Variant = std::variant<GridTooSmall, AxisTooShort, NonMonotonicAxis, NonFiniteAxisValue,
                                 ProjectedPointCountMismatch, NonFiniteProjectedPoint, FieldValueCountMismatch,
                                 EmptyLevels, TooFewThresholds, NonFiniteLevel, NonAscendingLevels>;

    template <class V>
        requires std::is_constructible_v<Variant, V&&>
    ContourError(V&& v) : value(std::forward<V>(v)) {}

    [[nodiscard]] std::size_t index() const noexcept { return value.index(); }
    template <class V>
    [[nodiscard]] const V* get_if() const noexcept {
        return std::get_if<V>(&value);
    }

    // e.g. "grid shape must be at least 2x2, got 1x5".
    [[nodiscard]] std::string message() const;

    Variant value;
};

}  // namespace vorlant_contour::error
