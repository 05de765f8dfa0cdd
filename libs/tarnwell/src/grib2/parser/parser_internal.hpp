#pragma once
// Helpers shared by the section walk and the template readers.

#include <cstdint>

#include "tarnwell/grib2/parser.hpp"

namespace tarnwell::grib2::parser::detail {

// The sphere used when a message does not say which earth it means.
inline constexpr double kDefaultEarthRadius = 6371229.0;

[[nodiscard]] std::int32_t sign_magnitude_32(std::uint64_t raw);
[[nodiscard]] std::int16_t sign_magnitude_16(std::uint16_t raw);
[[nodiscard]] float ieee_float(std::uint32_t bits);
// V / 10^F with F read as a two's-complement octet (254 means -2).
[[nodiscard]] double scaled_value(std::uint8_t scale_factor, std::uint32_t value);
[[nodiscard]] bool valid_date(unsigned year, unsigned month, unsigned day);
[[nodiscard]] bool valid_time(unsigned hour, unsigned minute, unsigned second);

// Template 5.4: the precision code at octet 12.
[[nodiscard]] DrsResult parse_drtemplate_ieee(Bytes section, DataRepresentation& drs);
// Simple packing followed by one IEEE float at octets 21-24 (5.50, 5.61).
[[nodiscard]] DrsResult parse_drtemplate_trailing_float(Bytes section, DataRepresentation& drs,
                                                        float DataRepresentation::*field);
// Octets 15-30 of section 3: the earth's semi-axes from its shape code.
void read_earth_shape(Bytes section, GridDefinition& grid);

}  // namespace tarnwell::grib2::parser::detail
