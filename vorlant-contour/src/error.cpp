/*
 * Turns a contour error into one line of text. message() visits the variant in value, and the
 * lambda whose parameter type matches the held alternative formats its fields. Floating-point
 * fields pass through num, so they share one text form across the messages, while counts and
 * indices are formatted directly.
 */
#include "vorlant_contour/error.hpp"

#include <fmt/format.h>

#include "vorlant_base/float_text.hpp"
#include "vorlant_base/overload.hpp"

namespace vorlant_contour::error {

namespace {

std::string num(double v) { return vorlant_base::shortest_text(v); }

}  // namespace

std::string ContourError::message() const {
    using E = ContourError;
    // std::visit needs a callable for each alternative, so a new error type without a matching
    // lambda here stops the build. Selection goes by type, so the order of the lambdas carries no
    // meaning.
    return std::visit(
        vorlant_base::Overload{
            [](const E::GridTooSmall& e) { return fmt::format("grid shape must be at least 2x2, got {}x{}", e.nx, e.ny); },
            [](const E::AxisTooShort& e) {
                return fmt::format("{} axis must contain at least 2 values, got {}", e.axis, e.count);
            },
            [](const E::NonMonotonicAxis& e) {
                // Just the first position of the pair is stored and its neighbour is derived:
                // index 3 prints 3 and 4.
                return fmt::format("{} axis must be strictly monotonic; values at {} and {} were {} and {}", e.axis,
                                   e.index, e.index + 1, num(e.value), num(e.next));
            },
            [](const E::NonFiniteAxisValue& e) {
                return fmt::format("{} axis value at {} was not finite: {}", e.axis, e.index, num(e.value));
            },
            [](const E::ProjectedPointCountMismatch& e) {
                return fmt::format("projected grid point count mismatch: expected {}, got {}", e.expected, e.actual);
            },
            [](const E::NonFiniteProjectedPoint& e) {
                // Both coordinates are printed because either one may have failed the finiteness
                // check.
                return fmt::format("projected grid point at {} was not finite: ({}, {})", e.index, num(e.x), num(e.y));
            },
            [](const E::FieldValueCountMismatch& e) {
                return fmt::format("field value count mismatch: expected {}, got {}", e.expected, e.actual);
            },
            [](const E::EmptyLevels&) { return std::string("at least one contour level is required"); },
            [](const E::TooFewThresholds&) { return std::string("at least two thresholds are required to form bins"); },
            [](const E::NonFiniteLevel& e) {
                return fmt::format("level at index {} was not finite: {}", e.index, num(e.value));
            },
            [](const E::NonAscendingLevels& e) {
                return fmt::format("levels must be strictly ascending; values at {} and {} were {} and {}", e.index,
                                   e.index + 1, num(e.value), num(e.next));
            },
        },
        value);
}

}  // namespace vorlant_contour::error
