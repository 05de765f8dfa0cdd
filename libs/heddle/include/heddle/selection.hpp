#pragma once
// Rectangular selections of a dataset, the overflow-checked size arithmetic
// every read shares, and the placement of chunk bytes: the overlap of a
// chunk with a selection, the copy of a decoded chunk into the row-major
// image of a dataset, the byte range of a one-run contiguous selection.
// Pure functions: no state, no locks, no I/O.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "heddle/error.hpp"

namespace heddle::dataset {

// The end of a Slice that stands for the extent itself.
inline constexpr std::uint64_t kToEnd = UINT64_MAX;

// The largest result a read builds, in bytes (4 GiB). Extents come from the
// file, so a small file can declare a dataset of any size; a read whose
// result (or a chunk's decoded size) would be larger fails with InvalidData
// "{what} of {n} bytes exceeds the read limit of 4294967296 bytes" instead
// of exhausting memory. HDF5 itself limits a chunk to less than 4 GiB.
inline constexpr std::uint64_t kMaxReadBytes = std::uint64_t{1} << 32;

// One position; the dimension is dropped from the result.
struct Index {
    std::uint64_t position = 0;
    friend bool operator==(const Index&, const Index&) = default;
};
// start, start + step, ... below end (end beyond the extent, or kToEnd,
// means the extent). A step of 0 is refused.
struct Slice {
    std::uint64_t start = 0;
    std::uint64_t end = kToEnd;
    std::uint64_t step = 1;
    friend bool operator==(const Slice&, const Slice&) = default;
};
using SelectionItem = std::variant<Index, Slice>;
// One item per dataset dimension, first dimension slowest.
using Selection = std::vector<SelectionItem>;

struct ResolvedDim {
    std::uint64_t start = 0;
    std::uint64_t end = 0;  // exclusive, never past the extent
    std::uint64_t step = 1;
    std::uint64_t count = 0;
    friend bool operator==(const ResolvedDim&, const ResolvedDim&) = default;
};

struct ResolvedSelection {
    std::vector<ResolvedDim> dims;
    // The counts of the Slice dimensions: the shape of a slice result.
    std::vector<std::uint64_t> result_shape;
    // The product of result_shape (1 without Slice dimensions).
    std::uint64_t total = 1;

    // The count of every dimension, an Index dimension counting 1.
    [[nodiscard]] std::vector<std::uint64_t> result_dims_with_collapsed() const;
    friend bool operator==(const ResolvedSelection&, const ResolvedSelection&) = default;
};

[[nodiscard]] Result<ResolvedSelection> normalize_selection(const Selection& selection,
                                                            std::span<const std::uint64_t> dataset_dims);

// Overflow is InvalidData "{label} exceeds platform usize capacity".
[[nodiscard]] Result<std::uint64_t> checked_add_usize(std::uint64_t a, std::uint64_t b, std::string_view label);
[[nodiscard]] Result<std::uint64_t> checked_mul_usize(std::uint64_t a, std::uint64_t b, std::string_view label);
[[nodiscard]] Result<std::uint64_t> checked_product_usize(std::span<const std::uint64_t> values,
                                                          std::string_view label);
[[nodiscard]] Result<std::vector<std::uint64_t>> row_major_strides(std::span<const std::uint64_t> shape,
                                                                   std::string_view label);
// The chunks of the box [first, last] (inclusive), over the shorter list.
[[nodiscard]] Result<std::uint64_t> expected_chunk_count(std::span<const std::uint64_t> first,
                                                         std::span<const std::uint64_t> last);
// The chunk positions covering the whole dataset, over the shorter list; a
// zero chunk extent is InvalidData.
[[nodiscard]] Result<std::uint64_t> full_dataset_chunk_count(std::span<const std::uint64_t> dataset_dims,
                                                             std::span<const std::uint64_t> chunk_dims);
// count x element_size bytes, checked for overflow under `label` and
// against kMaxReadBytes.
[[nodiscard]] Result<std::uint64_t> checked_read_size(std::uint64_t count, std::uint64_t element_size,
                                                      std::string_view label);

// The overlap of one chunk with a unit-stride selection, per dimension; all
// three lists empty when they do not overlap.
struct ChunkOverlapPlan {
    std::vector<std::uint64_t> extents;
    std::vector<std::uint64_t> chunk_origin;
    std::vector<std::uint64_t> result_origin;
    [[nodiscard]] bool empty() const noexcept { return extents.empty(); }
    friend bool operator==(const ChunkOverlapPlan&, const ChunkOverlapPlan&) = default;
};

[[nodiscard]] ChunkOverlapPlan unit_stride_chunk_overlap_plan(std::span<const std::uint64_t> chunk_offsets,
                                                              std::span<const std::uint64_t> chunk_dims,
                                                              std::span<const std::uint64_t> dataset_dims,
                                                              const ResolvedSelection& selection);

// One chunk's place in the row-major image of the whole dataset.
struct ChunkPlacement {
    std::span<const std::uint64_t> chunk_offsets;
    std::span<const std::uint64_t> chunk_dims;
    std::span<const std::uint64_t> dataset_dims;
    std::span<const std::uint64_t> dataset_strides;
    std::span<const std::uint64_t> chunk_strides;
    std::size_t element_size = 0;
};

// Copies the part of a decoded chunk that lies inside the dataset into the
// dataset's image, one row (last dimension) at a time; rows that do not fit
// the chunk bytes or the output are skipped.
void copy_chunk_to_flat_with_strides(std::span<const std::uint8_t> chunk, std::span<std::uint8_t> output,
                                     const ChunkPlacement& placement);

// (byte offset, byte length) within the data block when the selection is one
// run of the row-major data; none otherwise; InvalidData when the run ends
// past the block.
[[nodiscard]] Result<std::optional<std::pair<std::uint64_t, std::uint64_t>>> contiguous_unit_stride_byte_range(
    std::span<const std::uint64_t> dataset_dims, std::span<const std::uint64_t> dataset_strides,
    const ResolvedSelection& selection, std::uint64_t element_size, std::uint64_t block_size);

// Sum of coordinate x stride over the shorter list (inputs already checked).
[[nodiscard]] std::uint64_t linear_offset(std::span<const std::uint64_t> coordinates,
                                          std::span<const std::uint64_t> strides) noexcept;

}  // namespace heddle::dataset
