#pragma once
// Version-1 B-trees ("TREE"): the members of old-style groups (node type 0)
// and the chunks of datasets with layout versions 1 to 3 (node type 1).

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "heddle/chunk_index.hpp"
#include "heddle/error.hpp"
#include "heddle/io.hpp"
#include "heddle/storage.hpp"

namespace heddle::btree_v1 {

struct GroupKey {
    std::uint64_t heap_offset = 0;
    friend bool operator==(const GroupKey&, const GroupKey&) = default;
};
struct ChunkKey {
    std::uint32_t chunk_size = 0;
    std::uint32_t filter_mask = 0;
    // The chunk's position in elements, one per dataset dimension plus one
    // for the element-size dimension.
    std::vector<std::uint64_t> offsets;
    friend bool operator==(const ChunkKey&, const ChunkKey&) = default;
};
using BTreeV1Key = std::variant<GroupKey, ChunkKey>;

struct BTreeV1Node {
    std::uint8_t node_type = 0;
    std::uint8_t level = 0;
    std::uint16_t entries_used = 0;
    std::uint64_t left_sibling_address = 0;
    std::uint64_t right_sibling_address = 0;
    std::vector<BTreeV1Key> keys;
    std::vector<std::uint64_t> children;

    [[nodiscard]] static Result<BTreeV1Node> parse(io::Cursor& cursor, std::uint8_t offset_size,
                                                   std::uint8_t length_size, std::optional<std::size_t> rank);
};

using LeafEntry = std::pair<BTreeV1Key, std::uint64_t>;

// A tree is walked at most this deep; a damaged file could otherwise nest
// nodes without end.
inline constexpr int kMaxDepth = 64;

// Every leaf entry (key, child address) from the root down, in key order;
// chunk keys outside `chunk_bounds` are left out.
[[nodiscard]] Result<std::vector<LeafEntry>> collect_btree_v1_leaves_storage(
    const storage::Storage& storage, std::uint64_t root_address, std::uint8_t offset_size, std::uint8_t length_size,
    std::optional<std::size_t> rank, std::span<const std::uint32_t> chunk_dims,
    const std::optional<dataset::ChunkBounds>& chunk_bounds);

// One node and everything below it, appended to `out`.
[[nodiscard]] Result<void> collect_recursive_storage(const storage::Storage& storage, std::uint64_t address,
                                                     std::uint8_t offset_size, std::uint8_t length_size,
                                                     std::optional<std::size_t> rank,
                                                     std::span<const std::uint32_t> chunk_dims,
                                                     const std::optional<dataset::ChunkBounds>& chunk_bounds,
                                                     std::vector<LeafEntry>& out);

// The chunk-bounds test of one chunk key.
[[nodiscard]] bool key_matches_chunk_bounds(const ChunkKey& key, std::span<const std::uint32_t> chunk_dims,
                                            const std::optional<dataset::ChunkBounds>& chunk_bounds);

}  // namespace heddle::btree_v1
