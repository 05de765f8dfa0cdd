#pragma once
// Between the two read roads: a dataset read in its own element type and
// unpacked in the same pass, without a 64-bit copy of the whole variable.

#include <cstdint>
#include <optional>
#include <vector>

#include "heddle/dataset.hpp"
#include "heddle/selection.hpp"
#include "vorlant_products/satellite/netcdf.hpp"

namespace vorlant_products::satellite::netcdf::detail {

struct Unpacked {
    std::vector<float> values;
    std::vector<std::size_t> shape;  // extents read
};

// The whole dataset, or the selection of it, unpacked with `packing`
// (integers read unsigned when it says so).
[[nodiscard]] SatResult<Unpacked> unpack_dataset(const heddle::dataset::Dataset& dataset, const Packing& packing,
                                                 const std::optional<heddle::dataset::Selection>& selection);

}  // namespace vorlant_products::satellite::netcdf::detail
