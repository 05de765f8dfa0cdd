#pragma once
// How the stored numbers of a NetCDF variable stand for its values: CF
// packing (scale_factor, add_offset) and missing values (_FillValue,
// missing_value, valid_range or valid_min/valid_max), read from either view
// of a file, so that every reader of packed variables unpacks them alike.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

namespace heddle::dataset {
class Dataset;
}

namespace talvex {

class Variable;

struct Packing {
    double scale_factor = 1.0;
    double add_offset = 0.0;
    std::optional<double> fill;           // _FillValue
    std::optional<double> missing_value;  // missing_value (its first value)
    // Inclusive, on the stored numbers: valid_range, or valid_min and
    // valid_max with the open side unbounded.
    std::optional<std::pair<double, double>> valid_range;
    // `_Unsigned = "true"` on a signed integer variable: its values and its
    // fill, missing and range attributes are the unsigned reading of the
    // same bits.
    bool unsigned_ints = false;
    int stored_bits = 0;  // the width of those integers when `unsigned_ints`

    // Nothing to do to a stored value but widen it (a NaN fill changes
    // nothing: a NaN is missing anyway).
    [[nodiscard]] bool trivial() const noexcept;
    // NaN for a non-finite stored value, one within 0.5 of the fill or the
    // missing value, or one outside the valid range; else v * scale + offset
    // (the product rounded before the offset is added).
    [[nodiscard]] double unpack(double stored) const noexcept;
    // unpack of every value in place, the values as read in the stored
    // (signed) type: an `_Unsigned` variable's negative ones are first read
    // as the unsigned integers of the same bits.
    void unpack_all(std::span<double> values) const noexcept;
};

// The packing attributes of a variable of the NetCDF view.
[[nodiscard]] Packing packing_of(const Variable& variable);
// The same read from an HDF5 dataset's own attribute messages (a NetCDF-4
// variable read directly).
[[nodiscard]] Packing packing_of(const heddle::dataset::Dataset& dataset);

// A negative stored integer of `bits` bits read as the unsigned integer of
// the same bits.
[[nodiscard]] double unsigned_value(double v, int bits) noexcept;

}  // namespace talvex
