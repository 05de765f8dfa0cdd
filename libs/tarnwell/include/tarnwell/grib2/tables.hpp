#pragma once
// Readable names for the codes of a product definition: the parameter (WMO
// code table 4.2 with some NCEP local entries) and the type of the first
// fixed surface (code table 4.5).

#include <cstdint>
#include <string_view>

namespace tarnwell::grib2::tables {

// "Unknown" for a combination that is not listed.
[[nodiscard]] std::string_view parameter_name(std::uint8_t discipline, std::uint8_t category, std::uint8_t number);

// "Unknown Level Type" for a code that is not listed.
[[nodiscard]] std::string_view level_name(std::uint8_t surface_type);

}  // namespace tarnwell::grib2::tables
