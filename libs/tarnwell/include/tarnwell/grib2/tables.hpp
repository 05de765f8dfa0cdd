#pragma once
// Readable names for the codes of a product definition: the parameter (WMO
// code table 4.2 with some NCEP local entries) and the type of the first
// fixed surface (code table 4.5).

#include <cstdint>
#include <string>
#include <string_view>

#include "tarnwell/grib2/parser.hpp"

namespace tarnwell::grib2::tables {

// "Unknown" for a combination that is not listed.
[[nodiscard]] std::string_view parameter_name(std::uint8_t discipline, std::uint8_t category, std::uint8_t number);

// "Unknown Level Type" for a code that is not listed.
[[nodiscard]] std::string_view level_name(std::uint8_t surface_type);

// A field as a refusal names it: "Temperature (0/0/0) at Specified Height
// Level Above Ground 2" (parameter name and numbers, first fixed surface and
// its value).
[[nodiscard]] std::string field_label(const parser::Grib2Message& message);

}  // namespace tarnwell::grib2::tables
