#pragma once
// Version-2 B-trees ("BTHD", "BTIN", "BTLF"): dense links (record types 5
// and 6), dense attributes (8 and 9), chunk indexes (10 and 11) and the
// huge objects of fractal heaps (1, read as raw records).

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "heddle/chunk_index.hpp"
#include "heddle/error.hpp"
#include "heddle/io.hpp"
#include "heddle/storage.hpp"

namespace heddle::btree_v2 {

struct BTreeV2Header {
    std::uint8_t record_type = 0;
    std::uint32_t node_size = 0;
    std::uint16_t record_size = 0;
    std::uint16_t depth = 0;
    std::uint8_t split_percent = 0;
    std::uint8_t merge_percent = 0;
    std::uint64_t root_node_address = 0;
    std::uint16_t root_record_count = 0;
    std::uint64_t total_record_count = 0;

    // Reads 22 + O + L bytes at `address`.
    [[nodiscard]] static Result<BTreeV2Header> parse_at_storage(const storage::Storage& storage, std::uint64_t address,
                                                                std::uint8_t offset_size, std::uint8_t length_size);
    [[nodiscard]] static Result<BTreeV2Header> parse(io::Cursor& cursor, std::uint8_t offset_size,
                                                     std::uint8_t length_size);
};

struct LinkName {
    std::uint32_t name_hash = 0;
    std::vector<std::uint8_t> heap_id;
    friend bool operator==(const LinkName&, const LinkName&) = default;
};
struct LinkCreationOrder {
    std::uint64_t creation_order = 0;
    std::vector<std::uint8_t> heap_id;
    friend bool operator==(const LinkCreationOrder&, const LinkCreationOrder&) = default;
};
struct AttributeName {
    std::vector<std::uint8_t> heap_id;
    std::uint8_t flags = 0;
    std::uint32_t creation_order = 0;
    std::uint32_t name_hash = 0;
    friend bool operator==(const AttributeName&, const AttributeName&) = default;
};
struct AttributeCreationOrder {
    std::vector<std::uint8_t> heap_id;
    std::uint32_t creation_order = 0;
    friend bool operator==(const AttributeCreationOrder&, const AttributeCreationOrder&) = default;
};
struct Chunk {
    std::uint64_t address = 0;
    // Scaled offsets: the chunk's index in each dimension.
    std::vector<std::uint64_t> offsets;
    friend bool operator==(const Chunk&, const Chunk&) = default;
};
struct FilteredChunk {
    std::uint64_t address = 0;
    std::uint64_t chunk_size = 0;
    std::uint32_t filter_mask = 0;
    std::vector<std::uint64_t> offsets;
    friend bool operator==(const FilteredChunk&, const FilteredChunk&) = default;
};
struct Raw {
    std::uint8_t record_type = 0;
    std::vector<std::uint8_t> bytes;
    friend bool operator==(const Raw&, const Raw&) = default;
};
using BTreeV2Record =
    std::variant<LinkName, LinkCreationOrder, AttributeName, AttributeCreationOrder, Chunk, FilteredChunk, Raw>;

// A tree is walked at most this deep; deeper headers are refused.
inline constexpr std::uint16_t kMaxDepth = 32;

// The heap-ID length of records of `record_type` and `record_size`.
[[nodiscard]] std::size_t heap_id_length(std::uint8_t record_type, std::uint16_t record_size) noexcept;

// One record; leaves the cursor at the start of the next (record_size bytes
// on). The chunk-size field of type-11 records is as wide as the record has
// room for beside whole 8-byte scaled offsets (1 to 8 bytes).
[[nodiscard]] Result<BTreeV2Record> parse_record(io::Cursor& cursor, std::uint8_t record_type,
                                                 std::uint16_t record_size, std::uint8_t offset_size,
                                                 std::uint8_t length_size, std::size_t heap_id_length);

// Every record of the tree in key order; chunk records outside the bounds
// are left out. On any error only the error is returned.
[[nodiscard]] Result<std::vector<BTreeV2Record>> collect_btree_v2_records_storage(
    const storage::Storage& storage, const BTreeV2Header& header, std::uint8_t offset_size, std::uint8_t length_size,
    std::span<const std::uint32_t> chunk_dims, const std::optional<dataset::ChunkBounds>& chunk_bounds);

[[nodiscard]] Result<void> parse_leaf_node_storage(const storage::Storage& storage, std::uint64_t address,
                                                   const BTreeV2Header& header, std::uint8_t offset_size,
                                                   std::uint8_t length_size, std::span<const std::uint32_t> chunk_dims,
                                                   const std::optional<dataset::ChunkBounds>& chunk_bounds,
                                                   std::uint16_t record_count, std::size_t heap_id_length,
                                                   std::vector<BTreeV2Record>& out);
[[nodiscard]] Result<void> parse_internal_node_storage(
    const storage::Storage& storage, std::uint64_t address, const BTreeV2Header& header, std::uint8_t offset_size,
    std::uint8_t length_size, std::span<const std::uint32_t> chunk_dims,
    const std::optional<dataset::ChunkBounds>& chunk_bounds, std::uint16_t record_count, std::uint16_t depth,
    std::size_t heap_id_length, std::vector<BTreeV2Record>& out);

[[nodiscard]] bool record_matches_chunk_bounds(const BTreeV2Record& record, std::span<const std::uint32_t> chunk_dims,
                                               const std::optional<dataset::ChunkBounds>& chunk_bounds);

}  // namespace heddle::btree_v2
