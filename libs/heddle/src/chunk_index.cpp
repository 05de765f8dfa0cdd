#include "heddle/chunk_index.hpp"

#include <fmt/format.h>

namespace heddle::chunk_index {

using vorlant_base::fail;

Result<std::vector<std::uint64_t>> chunk_grid(std::span<const std::uint64_t> dataset_dims,
                                              std::span<const std::uint32_t> chunk_dims) {
    if (chunk_dims.size() < dataset_dims.size()) {
        return fail(Error::invalid_data(fmt::format("{} chunk extents for a dataset of rank {}", chunk_dims.size(),
                                                    dataset_dims.size())));
    }
    std::vector<std::uint64_t> grid;
    grid.reserve(dataset_dims.size());
    for (std::size_t d = 0; d < dataset_dims.size(); ++d) {
        if (chunk_dims[d] == 0) return fail(Error::invalid_data(fmt::format("chunk extent of dimension {} is zero", d)));
        grid.push_back(dataset_dims[d] / chunk_dims[d] + (dataset_dims[d] % chunk_dims[d] != 0 ? 1 : 0));
    }
    return grid;
}

Result<std::uint64_t> linear_chunk_index(std::span<const std::uint64_t> position, std::span<const std::uint64_t> grid) {
    std::uint64_t index = 0;
    for (std::size_t d = 0; d < position.size() && d < grid.size(); ++d) {
        if (grid[d] != 0 && index > (UINT64_MAX - position[d]) / grid[d]) return fail(Error::overflow("chunk index"));
        index = index * grid[d] + position[d];
    }
    return index;
}

}  // namespace heddle::chunk_index
