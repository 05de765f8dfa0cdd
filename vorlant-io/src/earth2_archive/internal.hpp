#pragma once
// Helpers shared by the archive reader's sources.

#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "talvex/packing.hpp"
#include "vorlant_io/earth2_archive/reading.hpp"

namespace vorlant_io::earth2_archive::detail {

inline IoError archive_error(std::string text) { return IoError::Earth2Archive{std::move(text)}; }

// Dimension lists as the messages write them: "[2, 721, 1440]".
template <class T>
std::string shape_text(std::span<const T> shape) {
    return fmt::format("[{}]", fmt::join(shape, ", "));
}
template <class T>
std::string shape_text(const std::vector<T>& shape) {
    return shape_text(std::span<const T>(shape));
}

// Doubles in the IEEE total order (-NaN first, -0 before +0, +NaN last) as
// signed integers.
inline std::int64_t total_order_key(double x) noexcept {
    const auto bits = std::bit_cast<std::int64_t>(x);
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}
inline double from_total_order_key(std::int64_t key) noexcept {
    return std::bit_cast<double>(key ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(key >> 63) >> 1));
}

// The HDF5 road of a NetCDF file opened by path (NetCDF-4 only, through the
// per-thread cache); none when the file cannot take it.
[[nodiscard]] Result<std::optional<std::vector<double>>, IoError> netcdf_hdf5_road(const talvex::File& nc,
                                                                                   const Earth2Grid& grid,
                                                                                   std::string_view name,
                                                                                   std::optional<std::uint64_t> member);

// Stored numbers to values (scale, offset; fill, missing and out-of-range
// numbers as NaN) by the variable's packing; nothing when it has none.
void unpack(std::span<double> values, const talvex::Packing& packing) noexcept;

// The packing of variable `name` of either kind of file; none (trivial)
// when the file does not have it.
[[nodiscard]] talvex::Packing variable_packing(const Earth2DataFile& file, std::string_view name);

}  // namespace vorlant_io::earth2_archive::detail
