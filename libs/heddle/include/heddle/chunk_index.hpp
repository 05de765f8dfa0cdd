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

namespace heddle::storage {
class Storage;
}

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

// One entry of a fixed or extensible array: (address, stored size, filter
// mask); size and mask 0 when unfiltered.
struct RawEntry {
    std::uint64_t address = 0;
    std::uint64_t size = 0;
    std::uint32_t filter_mask = 0;
    friend bool operator==(const RawEntry&, const RawEntry&) = default;
};

// How the array-like indexes (fixed array, extensible array, implicit)
// number chunk positions. HDF5 numbers them row-major over the grid of the
// dataset's maximum extents, not its current ones, and an extensible array
// moves its unlimited dimension to the front first. Positions outside the
// current grid hold no element of the dataset.
class ChunkNumbering {
public:
    // `max_dims` empty: the current extents; a maximum that is unlimited (all
    // ones at `length_size` bytes) or below the current extent counts as the
    // current extent. `leading` is the dimension numbered first.
    [[nodiscard]] static Result<ChunkNumbering> make(std::span<const std::uint64_t> dataset_dims,
                                                     std::span<const std::uint64_t> max_dims,
                                                     std::span<const std::uint32_t> chunk_dims,
                                                     std::uint8_t length_size, std::size_t leading);
    // The extensible array's leading dimension: the first unlimited one (0
    // when none is).
    [[nodiscard]] static std::size_t unlimited_dimension(std::span<const std::uint64_t> max_dims,
                                                         std::uint8_t length_size) noexcept;

    [[nodiscard]] std::size_t rank() const noexcept { return current_.size(); }
    [[nodiscard]] const std::vector<std::uint64_t>& current_grid() const noexcept { return current_; }
    // The number of a position of the current grid.
    [[nodiscard]] Result<std::uint64_t> index_of(std::span<const std::uint64_t> position) const;
    // The position numbered `index`; false when it lies outside the current
    // grid.
    [[nodiscard]] bool position_of(std::uint64_t index, std::span<std::uint64_t> position) const noexcept;
    // One more than the largest number of a position of the current grid (0
    // when the grid is empty).
    [[nodiscard]] std::uint64_t index_bound() const noexcept { return bound_; }

private:
    std::vector<std::uint64_t> current_;
    std::vector<std::uint64_t> numbering_;  // extent per dimension the numbering uses
    std::vector<std::size_t> order_;        // dimensions, leading first
    std::uint64_t bound_ = 0;
};

// The chunk positions of a box (or of the whole current grid when `bounds`
// is absent), row-major, last dimension fastest; the box is clipped to the
// grid. Bounds of the wrong length or with first > last are InvalidData.
[[nodiscard]] Result<std::vector<std::vector<std::uint64_t>>> box_positions(
    std::span<const std::uint64_t> grid, const std::optional<dataset::ChunkBounds>& bounds);

// The element offsets of a chunk position (position x chunk extent).
[[nodiscard]] std::vector<std::uint64_t> element_offsets(std::span<const std::uint64_t> position,
                                                         std::span<const std::uint32_t> chunk_dims);

// Chunks laid out back to back from the index address in numbering order,
// every one allocated: no storage is read. `max_dims` as for ChunkNumbering.
[[nodiscard]] Result<std::vector<ChunkEntry>> collect_implicit_chunk_entries(
    std::uint64_t index_address, std::span<const std::uint64_t> dataset_dims, std::span<const std::uint64_t> max_dims,
    std::span<const std::uint32_t> chunk_dims, std::uint64_t element_size, std::uint8_t length_size,
    const std::optional<dataset::ChunkBounds>& bounds);

// The version-2 B-tree chunk index (records of type 10 and 11), in key order.
[[nodiscard]] Result<std::vector<ChunkEntry>> collect_v2_chunk_entries_storage(
    const storage::Storage& storage, std::uint64_t header_address, std::uint8_t offset_size, std::uint8_t length_size,
    std::span<const std::uint32_t> chunk_dims, const std::optional<dataset::ChunkBounds>& bounds);

}  // namespace heddle::chunk_index
