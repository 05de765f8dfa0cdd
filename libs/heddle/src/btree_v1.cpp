/*
 * Collects the leaf entries of a version 1 B-tree, which indexes either group members or raw data
 * chunks. A walker starts at the root, reads each node in two steps because its size depends on
 * its own entry count, and lets BTreeV1Node::parse decode it. Internal nodes are followed child by
 * child, depth first, and leaves append key and child pairs to one shared output vector. For chunk
 * trees, entries outside the requested chunk bounds are dropped at the leaves. The walker
 * remembers visited addresses, so one walker serves one traversal.
 */
#include "heddle/btree_v1.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

namespace heddle::btree_v1 {

using vorlant_base::fail;

namespace {

// Type 0 keys take one length field. Type 1 keys take two 4-byte fields and rank + 1 offsets of 8
// bytes: rank 2 gives 8 + 8 * 3 = 32. A missing rank is an error here, and BTreeV1Node::parse
// relies on that when it dereferences rank later.
Result<std::uint64_t> key_size(std::uint8_t node_type, std::uint8_t length_size, std::optional<std::size_t> rank) {
    if (node_type == 0) return std::uint64_t{length_size};
    if (node_type == 1) {
        if (!rank) return fail(Error::invalid_data("ndims required for raw data chunk B-tree keys"));
        if (*rank > 255) return fail(Error::invalid_data(fmt::format("chunk B-tree rank {} is too large", *rank)));
        return 8 + 8 * (std::uint64_t{*rank} + 1);
    }
    return fail(Error::invalid_data(fmt::format("unknown v1 B-tree node type: {}", node_type)));
}

// Holds references to the storage and the bounds and a view of the dimensions, so these must
// outlive it.
class Walker {
public:
    Walker(const storage::Storage& storage, std::uint8_t o, std::uint8_t l, std::optional<std::size_t> rank,
           std::span<const std::uint32_t> dims, const std::optional<dataset::ChunkBounds>& bounds)
        : storage_(storage), o_(o), l_(l), rank_(rank), dims_(dims), bounds_(bounds) {}

    // Appends to out in child order. An undefined address is an empty subtree, not an error. The
    // root has depth 0, and nodes down to kMaxDepth are accepted. On failure, entries from earlier
    // leaves remain in out.
    Result<void> walk(std::uint64_t address, int depth, std::vector<LeafEntry>& out) {
        if (io::is_undefined_address(address, o_)) return {};
        if (depth > kMaxDepth) {
            return fail(Error::invalid_data(fmt::format("v1 B-tree deeper than {} levels", kMaxDepth)));
        }
        // A child that points back to an ancestor would otherwise be walked again until the depth
        // limit, and a shared child would yield its entries twice.
        if (!seen_.insert(address).second) {
            return fail(Error::invalid_data(fmt::format("v1 B-tree node {:#x} is reached twice", address)));
        }
        // Signature, type, level and entry count take 8 bytes, and the two sibling addresses the
        // rest: 24 bytes with 8-byte offsets.
        const std::uint64_t head_len = 8 + 2 * std::uint64_t{o_};
        const auto head = VORLANT_TRY(storage_.read_range(address, head_len));
        io::Cursor hc(head.deref());
        const auto sig = VORLANT_TRY(hc.read_bytes(4));
        if (!std::equal(sig.begin(), sig.end(), "TREE")) return fail(Error(Error::InvalidBTreeSignature{}));
        const std::uint8_t type = VORLANT_TRY(hc.read_u8());
        VORLANT_TRY(hc.read_u8());
        const std::uint16_t n = VORLANT_TRY(hc.read_u16_le());
        const std::uint64_t k = VORLANT_TRY(key_size(type, l_, rank_));
        // There is one key more than there are children. With 8-byte offsets, rank 2 and 3 entries
        // this is 24 + 3 * 8 + 4 * 32 = 176 bytes. The 64-bit operands keep the products from
        // wrapping.
        const std::uint64_t total = head_len + std::uint64_t{n} * o_ + (std::uint64_t{n} + 1) * k;
        const auto whole = VORLANT_TRY(storage_.read_range(address, total));
        io::Cursor c(whole.deref());
        auto node = VORLANT_TRY(BTreeV1Node::parse(c, o_, l_, rank_));
        if (node.level == 0) {
            for (std::size_t i = 0; i < node.children.size(); ++i) {
                const auto* chunk = std::get_if<ChunkKey>(&node.keys[i]);
                // The test must come before the move below, since chunk points into node.keys.
                // Group keys give a null pointer here and are kept without a test.
                if (chunk != nullptr && !key_matches_chunk_bounds(*chunk, dims_, bounds_)) continue;
                // Child i goes with the key before it; the extra last key has no child and is
                // dropped.
                out.emplace_back(std::move(node.keys[i]), node.children[i]);
            }
            return {};
        }
        // Subtrees are not pruned by the bounds, so each child node is read even when none of its
        // chunks is wanted.
        for (const auto child : node.children) VORLANT_TRY(walk(child, depth + 1, out));
        return {};
    }

private:
    const storage::Storage& storage_;
    std::uint8_t o_, l_;
    std::optional<std::size_t> rank_;
    std::span<const std::uint32_t> dims_;
    const std::optional<dataset::ChunkBounds>& bounds_;
    std::unordered_set<std::uint64_t> seen_;
};

}  // namespace

// Expects the cursor at the signature and leaves it behind the last key. Keys and children
// alternate, starting and ending with a key, so the result holds n + 1 keys and n children.
Result<BTreeV1Node> BTreeV1Node::parse(io::Cursor& c, std::uint8_t offset_size, std::uint8_t length_size,
                                       std::optional<std::size_t> rank) {
    const auto sig = VORLANT_TRY(c.read_bytes(4));
    if (!std::equal(sig.begin(), sig.end(), "TREE")) return fail(Error(Error::InvalidBTreeSignature{}));
    BTreeV1Node node;
    node.node_type = VORLANT_TRY(c.read_u8());
    if (node.node_type > 1) {
        return fail(Error::invalid_data(fmt::format("unknown v1 B-tree node type: {}", node.node_type)));
    }
    node.level = VORLANT_TRY(c.read_u8());
    node.entries_used = VORLANT_TRY(c.read_u16_le());
    node.left_sibling_address = VORLANT_TRY(c.read_offset(offset_size));
    node.right_sibling_address = VORLANT_TRY(c.read_offset(offset_size));
    // This must succeed before the loop runs: for chunk nodes it guarantees that rank has a value.
    const std::uint64_t k = VORLANT_TRY(key_size(node.node_type, length_size, rank));
    const std::size_t n = node.entries_used;
    const std::uint64_t need = std::uint64_t{n} * offset_size + (std::uint64_t{n} + 1) * k;
    // Checks the whole body at once, so a truncated node fails before room is reserved for its
    // entries.
    if (need > c.remaining()) return fail(Error::eof(c.pos, static_cast<std::size_t>(need), c.remaining()));
    node.keys.reserve(n + 1);
    node.children.reserve(n);
    for (std::size_t i = 0; i <= n; ++i) {
        if (node.node_type == 0) {
            node.keys.emplace_back(GroupKey{VORLANT_TRY(c.read_length(length_size))});
        } else {
            ChunkKey key;
            key.chunk_size = VORLANT_TRY(c.read_u32_le());
            key.filter_mask = VORLANT_TRY(c.read_u32_le());
            key.offsets.reserve(*rank + 1);
            for (std::size_t d = 0; d <= *rank; ++d) key.offsets.push_back(VORLANT_TRY(c.read_u64_le()));
            node.keys.emplace_back(std::move(key));
        }
        if (i < n) node.children.push_back(VORLANT_TRY(c.read_offset(offset_size)));
    }
    return node;
}

// Key offsets count elements, so each is divided by the chunk extent to get a chunk index. Offset
// 250 with extent 100 is chunk 2, which lies within bounds 1 to 2, as both ends are inclusive.
// Offsets beyond the number of dims are not compared.
bool key_matches_chunk_bounds(const ChunkKey& key, std::span<const std::uint32_t> dims,
                              const std::optional<dataset::ChunkBounds>& bounds) {
    if (!bounds) return true;
    const std::size_t n = std::min(dims.size(), key.offsets.size());
    for (std::size_t i = 0; i < n; ++i) {
        // Bounds too short or a zero extent (refused when a dataset is
        // opened) leave a dimension uncompared.
        if (dims[i] == 0 || i >= bounds->first_chunk.size() || i >= bounds->last_chunk.size()) continue;
        const std::uint64_t index = key.offsets[i] / dims[i];
        if (index < bounds->first_chunk[i] || index > bounds->last_chunk[i]) return false;
    }
    return true;
}

Result<void> collect_recursive_storage(const storage::Storage& storage, std::uint64_t address,
                                       std::uint8_t offset_size, std::uint8_t length_size,
                                       std::optional<std::size_t> rank, std::span<const std::uint32_t> chunk_dims,
                                       const std::optional<dataset::ChunkBounds>& chunk_bounds,
                                       std::vector<LeafEntry>& out) {
    // A new walker for each call means that repeated nodes are noticed within one call, not across
    // calls that share out.
    Walker walker(storage, offset_size, length_size, rank, chunk_dims, chunk_bounds);
    return walker.walk(address, 0, out);
}

Result<std::vector<LeafEntry>> collect_btree_v1_leaves_storage(const storage::Storage& storage,
                                                               std::uint64_t root_address, std::uint8_t offset_size,
                                                               std::uint8_t length_size,
                                                               std::optional<std::size_t> rank,
                                                               std::span<const std::uint32_t> chunk_dims,
                                                               const std::optional<dataset::ChunkBounds>& chunk_bounds) {
    std::vector<LeafEntry> out;
    VORLANT_TRY(collect_recursive_storage(storage, root_address, offset_size, length_size, rank, chunk_dims,
                                          chunk_bounds, out));
    return out;
}

}  // namespace heddle::btree_v1
