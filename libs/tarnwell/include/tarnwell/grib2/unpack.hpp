#pragma once
// Unpacking of GRIB2 data sections into values, one per grid point in
// storage order, with the points the bitmap marks as missing set to NaN.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tarnwell/error.hpp"
#include "tarnwell/grib2/parser.hpp"
#include "vorlant_base/result.hpp"

namespace tarnwell::grib2::unpack {

using Values = std::vector<double>;
using ValuesResult = vorlant_base::Result<Values, GribError>;

// The values of one field. The list has the grid's point count, or fewer
// when the data section holds fewer values and no bitmap supplies the rest.
[[nodiscard]] ValuesResult unpack_message(const parser::Grib2Message& message);

// The same values written into `values`, whose earlier contents are
// replaced and whose storage is reused: a caller unpacking many fields of
// one grid allocates (and clears) the list once instead of once per field.
[[nodiscard]] vorlant_base::Result<void, GribError> unpack_message_into(const parser::Grib2Message& message,
                                                                        Values& values);

// The number of values a field decodes to, or why the grid and its count
// leave it unknown which point a value belongs to: the first check of
// unpack_message, for a caller that builds the grid's coordinates before it
// unpacks (and must not build them for a count that is refused).
[[nodiscard]] vorlant_base::Result<std::uint64_t, GribError> points_to_unpack(const parser::Grib2Message& message);

// Simple packing of a byte area: floor(8 * length / B) values of B bits.
[[nodiscard]] ValuesResult unpack_simple(parser::Bytes data, const parser::DataRepresentation& representation);

// Complex (group) packing of a byte area. Fails only when the groups
// describe more values than any grid may have.
[[nodiscard]] ValuesResult unpack_complex(parser::Bytes data, const parser::DataRepresentation& representation);

// (R + X * 2^E) * 10^-D for each integer X.
[[nodiscard]] Values apply_scaling(std::span<const std::uint32_t> integers,
                                   const parser::DataRepresentation& representation);
[[nodiscard]] Values apply_scaling(std::span<const std::uint64_t> integers,
                                   const parser::DataRepresentation& representation);

// Reverses the order of the rows of a row-major list in place (row k and row
// ny - 1 - k change places). Does nothing unless the list has nx * ny
// entries with nx > 0 and ny > 1.
void flip_rows(std::vector<double>& values, std::size_t nx, std::size_t ny);

}  // namespace tarnwell::grib2::unpack
