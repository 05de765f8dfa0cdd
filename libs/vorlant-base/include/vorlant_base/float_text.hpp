#pragma once
// Number texts. Messages print floats in their shortest round-trip decimal
// form without an exponent (whole values without a decimal point, non-finite
// values as NaN, inf, -inf); JSON documents use the shortest round-trip form
// with a decimal point or an exponent, so a reader sees a float.

#include <string>

namespace vorlant_base {

// Shortest decimal text that reads back to the same value, never in
// scientific notation: 0.1, 50000, 0.0000001, -0, NaN, inf, -inf.
[[nodiscard]] std::string shortest_text(double value);
[[nodiscard]] std::string shortest_text(float value);

// Shortest round-trip text as a JSON number: 1.0, 0.1, 1e20, 1.5e-7.
// Non-finite values have no JSON number form; they give "null".
[[nodiscard]] std::string json_number_text(double value);
[[nodiscard]] std::string json_number_text(float value);

}  // namespace vorlant_base
