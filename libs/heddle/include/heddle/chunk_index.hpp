#pragma once
// What every chunk index reader shares: the chunk grid with its row-major
// linear index, one stored chunk (ChunkEntry), the box of chunk positions a
// caller asks for (ChunkBounds) and the chunk-list request.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "heddle/error.hpp"

namespace heddle::chunk_index {

struct ChunkEntry {
    // Element coordinates of the chunk's first element (chunk index x chunk
    // extent per dimension); empty for a rank-0 dataset.
    std::vector<std::uint64_t> offsets;
    std::uint64_t address = 0;
    // Bytes stored at `address`; 0: not recorded, the chunk is stored
    // unfiltered at its full byte size.
    std::uint64_t size = 0;
    // Bit i set: filter i of the pipeline was not applied to this chunk.
    std::uint32_t filter_mask = 0;
    friend bool operator==(const ChunkEntry&, const ChunkEntry&) = default;
};

// The number of chunk positions per dimension, G[d] = ceil(E[d] / C[d]).
// A zero chunk extent is InvalidData.
[[nodiscard]] Result<std::vector<std::uint64_t>> chunk_grid(std::span<const std::uint64_t> dataset_dims,
                                                            std::span<const std::uint32_t> chunk_dims);
// The row-major number of a chunk position over the grid (last dimension
// fastest); 0 for rank 0.
[[nodiscard]] Result<std::uint64_t> linear_chunk_index(std::span<const std::uint64_t> position,
                                                       std::span<const std::uint64_t> grid);

}  // namespace heddle::chunk_index

namespace heddle::dataset {

// The box of chunk positions wanted: first and last chunk index per
// dimension, both inclusive.
struct ChunkBounds {
    std::vector<std::uint64_t> first_chunk;
    std::vector<std::uint64_t> last_chunk;
    friend bool operator==(const ChunkBounds&, const ChunkBounds&) = default;
};

struct ChunkListRequest {
    std::vector<std::uint64_t> dataset_dims;
    std::size_t rank = 0;
    std::size_t element_size = 0;
    // Absent: every stored chunk; present: only those inside the box.
    std::optional<ChunkBounds> chunk_bounds;
};

}  // namespace heddle::dataset
