#pragma once
// The fractal heap ("FRHP") of dense link and attribute storage: its header,
// managed objects found through the doubling table, and huge objects found
// through the heap's own version-2 B-tree.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include "heddle/error.hpp"
#include "heddle/io.hpp"
#include "heddle/storage.hpp"

namespace heddle::fractal_heap {

struct FractalHeap {
    std::uint16_t heap_id_length = 0;
    std::uint16_t io_filters_encoded_length = 0;
    std::uint32_t max_managed_object_size = 0;
    std::uint64_t next_huge_object_id = 0;
    std::uint64_t huge_object_btree_address = 0;
    std::uint64_t managed_free_space = 0;
    std::uint64_t free_space_manager_address = 0;
    std::uint64_t managed_space = 0;
    std::uint64_t allocated_managed_space = 0;
    std::uint64_t direct_block_iterator_offset = 0;
    std::uint64_t managed_object_count = 0;
    std::uint64_t huge_objects_size = 0;
    std::uint64_t huge_object_count = 0;
    std::uint64_t tiny_objects_size = 0;
    std::uint64_t tiny_object_count = 0;
    std::uint16_t table_width = 0;
    std::uint64_t starting_block_size = 0;
    std::uint64_t max_direct_block_size = 0;
    std::uint16_t max_heap_size_bits = 0;
    std::uint16_t starting_root_rows = 0;
    std::uint64_t root_block_address = 0;
    // 0: the root block is a direct block.
    std::uint16_t current_root_rows = 0;
    std::optional<std::uint64_t> filtered_root_block_size;
    std::optional<std::uint32_t> root_filter_mask;

    [[nodiscard]] static Result<FractalHeap> parse_at_storage(const storage::Storage& storage, std::uint64_t address,
                                                              std::uint8_t offset_size, std::uint8_t length_size);
    [[nodiscard]] static Result<FractalHeap> parse(io::Cursor& cursor, std::uint8_t offset_size,
                                                   std::uint8_t length_size);

    // Heaps whose blocks pass through I/O filters are refused: their objects
    // cannot be read as stored.
    [[nodiscard]] static Result<void> check_supported(const FractalHeap& heap);

    // A managed object (ID type 0). Huge (1) and tiny (2) IDs are refused.
    [[nodiscard]] static Result<std::vector<std::uint8_t>> get_managed_object_storage(
        const FractalHeap& heap, std::span<const std::uint8_t> heap_id, const storage::Storage& storage,
        std::uint8_t offset_size);
    // A huge object (ID type 1): stored directly in the ID when it holds an
    // address and a length, otherwise looked up by its ID in the heap's
    // huge-object B-tree (records of type 1).
    [[nodiscard]] static Result<std::vector<std::uint8_t>> get_huge_object_storage(
        const FractalHeap& heap, std::span<const std::uint8_t> heap_id, const storage::Storage& storage,
        std::uint8_t offset_size, std::uint8_t length_size);
    // Managed or huge, by the ID's type.
    [[nodiscard]] static Result<std::vector<std::uint8_t>> get_object_storage(const FractalHeap& heap,
                                                                             std::span<const std::uint8_t> heap_id,
                                                                             const storage::Storage& storage,
                                                                             std::uint8_t offset_size,
                                                                             std::uint8_t length_size);

    // (direct block address, block start in the heap, block size) of the
    // block holding heap offset `offset`, relative to the indirect block's
    // part of the heap.
    [[nodiscard]] static Result<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>>
    find_direct_block_via_indirect_storage(const FractalHeap& heap, std::uint64_t indirect_address,
                                           std::uint64_t offset, const storage::Storage& storage,
                                           std::uint8_t offset_size, std::uint64_t row_count);
};

// Many objects of one heap in a row (a group listing, an attribute
// collection): the same results as get_object_storage, with every block read
// once. Holds references to the heap and the storage.
class HeapObjectReader {
public:
    HeapObjectReader(const FractalHeap& heap, const storage::Storage& storage, std::uint8_t offset_size,
                     std::uint8_t length_size);
    ~HeapObjectReader();
    HeapObjectReader(const HeapObjectReader&) = delete;
    HeapObjectReader& operator=(const HeapObjectReader&) = delete;

    [[nodiscard]] Result<std::vector<std::uint8_t>> get(std::span<const std::uint8_t> heap_id);
    // The same bytes without a copy, valid until the next call.
    [[nodiscard]] Result<std::span<const std::uint8_t>> view(std::span<const std::uint8_t> heap_id);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace heddle::fractal_heap
