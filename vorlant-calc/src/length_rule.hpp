#pragma once
// The length rule of the calculation interface: arrays are checked one after
// another in their record's order, and the first whose length is wrong ends
// the operation with LengthMismatch naming it, before any work.

#include <initializer_list>
#include <string_view>

#include "vorlant_base/result.hpp"
#include "vorlant_calc/error.hpp"
#include "vorlant_calc/inputs.hpp"

namespace vorlant_calc::detail {

using error::CalcError;
using vorlant_base::Result;

// a*b*c; a product that does not fit a size_t saturates, so that no array
// can match it (a wrapped product could let a short array through).
[[nodiscard]] std::size_t element_count(std::size_t a, std::size_t b, std::size_t c = 1);

struct Named {
    std::string_view field;
    Values values;
};

[[nodiscard]] Result<void, CalcError> check_lengths(std::initializer_list<Named> arrays, std::size_t expected);

enum class Pressure { PerPoint, PerPointOrLevel };

// The six arrays of a volume against nx*ny*nz; with PerPointOrLevel a
// pressure of nz values passes too (the error still names nx*ny*nz).
[[nodiscard]] Result<void, CalcError> check_volume(const VolumeInputs& v, std::size_t nx, std::size_t ny,
                                                   Pressure pressure);
[[nodiscard]] Result<void, CalcError> check_surface(const SurfaceInputs& s, std::size_t nx, std::size_t ny);
// The three volumes against nx*ny*nz, the pressure against nx*ny*nz or nz,
// the three surface grids against nx*ny.
[[nodiscard]] Result<void, CalcError> check_wind_volume(const WindVolumeInputs& w);

}  // namespace vorlant_calc::detail
