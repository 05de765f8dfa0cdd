#pragma once
// How the product families read numbers from environment settings. The
// whole text must be the number: a value with blanks, a sign other than one
// leading "+", trailing characters or an overflow is no number, and the
// setting falls back to its default.

#include <cstdint>
#include <optional>
#include <string_view>

namespace vorlant_products::common {

// An optional leading "+", then decimal digits only; none on overflow.
[[nodiscard]] std::optional<std::uint64_t> parse_unsigned_setting(std::string_view text);
// An optional leading "+", then a decimal floating-point number ("1.5",
// "2e-2", "inf", "nan"); none for anything else.
[[nodiscard]] std::optional<double> parse_float_setting(std::string_view text);

}  // namespace vorlant_products::common
