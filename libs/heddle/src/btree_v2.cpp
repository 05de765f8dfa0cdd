/*
 * Reads version 2 B-trees and returns their records in tree order. The header gives the record
 * type, the node size and the depth, and nodes can only be decoded with it, since their own prefix
 * lacks these sizes. From the root, the walker descends through internal nodes to the leaves,
 * verifies the checksum of each node, and lets parse_record turn the bytes into typed records. The
 * widths of child pointer fields are not stored either but computed from the header beforehand.
 * Optional bounds filter chunk records on the way, and other record types pass through.
 */
#include "heddle/btree_v2.hpp"

#include <algorithm>
#include <bit>
#include <unordered_set>

#include <fmt/format.h>

#include "heddle/checksum.hpp"

namespace heddle::btree_v2 {

using vorlant_base::fail;

namespace {

// Bytes that hold the number n: floor(log2(n) / 8) + 1 (1 for 0).
std::uint8_t enc_size(std::uint64_t n) {
    // The zero case is apart because countl_zero(0) is 64, which would make the logarithm -1. For
    // 255 the logarithm is 7 and the result 1; for 256 it is 8 and the result 2.
    const int log2 = n == 0 ? 0 : 63 - std::countl_zero(n);
    return static_cast<std::uint8_t>(log2 / 8 + 1);
}

// Capacities grow by a large factor with each level, so they stop at UINT64_MAX instead of
// wrapping to a small number, which would yield too narrow a field.
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) { return (b != 0 && a > UINT64_MAX / b) ? UINT64_MAX : a * b; }
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// The widths of the two counts in the child pointers of nodes, as the HDF5
// library sizes them: the record count suits M, the most records of a leaf;
// the total below a child of depth k suits C(k), the most records that can
// lie below such a node.
class Widths {
public:
    // For example, with nodes of 2048 bytes, records of 24 and 8-byte offsets, a leaf holds 2038 /
    // 24 = 84 records, so the count takes 1 byte. At depth 1 a pointer takes 9 bytes, 2029 / 33 =
    // 61 records fit, and up to 62 * 84 + 61 = 5269 records lie in such a subtree. The total
    // stored one level higher therefore takes 2 bytes.
    Widths(const BTreeV2Header& h, std::uint8_t offset_size) {
        // Below 11 bytes a node has no room for a record after its overhead, and a record size of
        // zero would divide by zero. The fallback still gives the readers usable widths.
        if (h.node_size < 11 || h.record_size == 0) {
            count_ = 1;
            cumulative_.push_back(0);
            return;
        }
        // The 10 bytes are the 6-byte prefix of signature, version and type, and the 4-byte
        // checksum.
        const std::uint64_t m = (h.node_size - 10) / h.record_size;
        count_ = enc_size(m);
        cumulative_.push_back(m);  // C(0)
        std::uint64_t c = m;
        for (std::uint16_t k = 1; k <= std::min<std::uint16_t>(h.depth, kMaxDepth); ++k) {
            // A pointer holds the address and the record count, and from depth 2 on also the total
            // of the subtree. The width of that total depends on the capacity one level down, so
            // the levels must be computed from the bottom up.
            const std::uint64_t p = std::uint64_t{offset_size} + count_ + (k >= 2 ? enc_size(cumulative_[k - 1]) : 0);
            // One pointer is set aside first because n records come with n + 1 children; the
            // remaining room is then shared out in pairs of record and pointer.
            const std::uint64_t room = h.node_size >= 10 + p ? h.node_size - 10 - p : 0;
            const std::uint64_t n = room / (h.record_size + p);
            // A full node has n + 1 full children below it and n records of its own.
            c = sat_add(sat_mul(n + 1, c), n);
            cumulative_.push_back(c);
        }
    }
    [[nodiscard]] std::uint8_t count() const { return count_; }
    // The width of the total in child pointers of a node of depth d >= 2.
    [[nodiscard]] std::uint8_t total(std::uint16_t d) const {
        // A level beyond the computed ones is taken as the largest possible capacity, which gives
        // a width of 8 bytes.
        const std::size_t below = std::size_t{d} - 1;
        return enc_size(below < cumulative_.size() ? cumulative_[below] : UINT64_MAX);
    }

private:
    std::uint8_t count_ = 1;
    std::vector<std::uint64_t> cumulative_;
};

// Carries what stays the same through one traversal, along with the set of visited nodes. It keeps
// references to the storage, header and bounds and a view of the dimensions, so these must outlive
// it.
class Walker {
public:
    Walker(const storage::Storage& storage, const BTreeV2Header& header, std::uint8_t o, std::uint8_t l,
           std::span<const std::uint32_t> dims, const std::optional<dataset::ChunkBounds>& bounds, std::size_t id_len)
        : storage_(storage), header_(header), o_(o), l_(l), dims_(dims), bounds_(bounds), id_len_(id_len),
          widths_(header, o) {}

    // The record count comes from the parent's child pointer, or from the header for a root leaf,
    // because the leaf does not store it. On an error, records already appended remain in out.
    Result<void> leaf(std::uint64_t address, std::uint16_t n, std::vector<BTreeV2Record>& out) {
        auto buf = VORLANT_TRY(read_node(address, "BTLF", "leaf node", "leaf"));
        io::Cursor c(buf.deref());
        // read_node has checked the 6 bytes of signature, version and type; the records start
        // right after them.
        c.pos = 6;
        // out already holds records from other nodes, so the filter below must begin at this
        // position.
        const std::size_t first = out.size();
        for (std::uint16_t i = 0; i < n; ++i) {
            out.push_back(VORLANT_TRY(parse_record(c, header_.record_type, header_.record_size, o_, l_, id_len_)));
        }
        // The checksum follows the last record directly, not the end of the node block, so the
        // cursor must have passed exactly n records.
        VORLANT_TRY(verify_checksum(c));
        if (!bounds_) return {};
        // Drop what fails the bounds, in place and in order.
        auto keep = std::remove_if(out.begin() + static_cast<std::ptrdiff_t>(first), out.end(),
                                   [&](const BTreeV2Record& r) { return !record_matches_chunk_bounds(r, dims_, bounds_); });
        out.erase(keep, out.end());
        return {};
    }

    // Emits child 0, record 0, child 1, record 1 and so on up to the last child, which keeps the
    // records in tree order. The depth is handed down from the header and decides both the layout
    // of the pointers and whether the children are leaves.
    Result<void> internal(std::uint64_t address, std::uint16_t n, std::uint16_t depth, std::vector<BTreeV2Record>& out) {
        auto buf = VORLANT_TRY(read_node(address, "BTIN", "internal node", "internal"));
        io::Cursor c(buf.deref());
        c.pos = 6;
        std::vector<BTreeV2Record> records;
        // The reservation is limited to what the remaining bytes could hold, so a wrong record
        // count does not reserve more than that. The lower limit of 1 avoids a division by zero.
        records.reserve(std::min<std::size_t>(n, c.remaining() / std::max<std::size_t>(header_.record_size, 1)));
        for (std::uint16_t i = 0; i < n; ++i) {
            records.push_back(VORLANT_TRY(parse_record(c, header_.record_type, header_.record_size, o_, l_, id_len_)));
        }
        struct Child {
            std::uint64_t address;
            std::uint16_t count;
        };
        std::vector<Child> children;
        children.reserve(records.size() + 1);
        // The counter is wider than n because n can be 65535: a 16-bit counter would wrap to 0 and
        // i <= n would stay true forever.
        for (std::size_t i = 0; i <= n; ++i) {
            Child ch{};
            ch.address = VORLANT_TRY(c.read_offset(o_));
            ch.count = static_cast<std::uint16_t>(VORLANT_TRY(c.read_uvar(widths_.count())));
            // The value is not used, but its bytes must be consumed, or the next pointer and the
            // checksum would be read from the wrong place.
            if (depth >= 2) VORLANT_TRY(c.read_uvar(widths_.total(depth)));
            children.push_back(ch);
        }
        // Checked before descending, so no child address is followed from a node whose contents do
        // not match their checksum.
        VORLANT_TRY(verify_checksum(c));
        for (std::size_t k = 0; k <= n; ++k) {
            const Child& ch = children[k];
            // A child with an undefined address is skipped, while the record after it is still
            // considered.
            if (!io::is_undefined_address(ch.address, o_)) {
                if (depth == 1) {
                    VORLANT_TRY(leaf(ch.address, ch.count, out));
                } else {
                    VORLANT_TRY(internal(ch.address, ch.count, static_cast<std::uint16_t>(depth - 1), out));
                }
            }
            // Only the record itself is tested here; child subtrees are visited whatever the
            // bounds are. The last child has no record after it, hence k < n.
            if (k < n && record_matches_chunk_bounds(records[k], dims_, bounds_)) out.push_back(std::move(records[k]));
        }
        return {};
    }

private:
    // Returns the node from its signature onwards, which is why the callers can place their cursor
    // at 6 and compute checksums from the start of the buffer.
    Result<storage::StorageBuffer> read_node(std::uint64_t address, const char* signature, const char* label,
                                             const char* kind) {
        // A repeated address means a cycle or a shared node, which would return the same records
        // more than once.
        if (!seen_.insert(address).second) {
            return fail(Error::invalid_data(fmt::format("B-tree v2 node {:#x} is reached twice", address)));
        }
        const std::uint64_t len = storage_.len();
        // Clips the read at the end of the storage: with 5000 bytes, a node of 2048 at 4096 is
        // read as 904. A node whose unused tail is cut off can still be decoded, while one that
        // lacks records fails in the parser.
        const std::uint64_t want = address >= len ? 0 : std::min<std::uint64_t>(header_.node_size, len - address);
        auto buf = VORLANT_TRY(storage_.read_range(address, want));
        const auto b = buf.deref();
        // The comparison below reads four bytes from the buffer, so a shorter one has to be
        // refused first.
        if (b.size() < 4) return fail(Error::eof(0, 4, b.size()));
        if (!std::equal(b.begin(), b.begin() + 4, signature)) {
            return fail(Error(Error::InvalidBTreeV2Signature{label}));
        }
        io::Cursor c(b);
        c.pos = 4;
        const std::uint8_t version = VORLANT_TRY(c.read_u8());
        if (version != 0) return fail(Error(Error::UnsupportedBTreeVersion{version}));
        const std::uint8_t type = VORLANT_TRY(c.read_u8());
        // The header's record type governs parsing in the whole tree, so a node of another type
        // would be decoded with the wrong layout.
        if (type != header_.record_type) {
            return fail(Error::invalid_data(fmt::format("B-tree v2 {} node type mismatch: header says {}, node says {}",
                                                        kind, header_.record_type, type)));
        }
        return buf;
    }

    static Result<void> verify_checksum(io::Cursor& c) {
        // The position has to be saved before the stored value is read, because the checksum
        // covers the bytes in front of it but not itself.
        const std::size_t checked = c.pos;
        const std::uint32_t stored = VORLANT_TRY(c.read_u32_le());
        const std::uint32_t computed = checksum::jenkins_lookup3(c.data.first(checked));
        if (stored != computed) return fail(Error(Error::ChecksumMismatch{stored, computed}));
        return {};
    }

    const storage::Storage& storage_;
    const BTreeV2Header& header_;
    std::uint8_t o_, l_;
    std::span<const std::uint32_t> dims_;
    const std::optional<dataset::ChunkBounds>& bounds_;
    std::size_t id_len_;
    Widths widths_;
    std::unordered_set<std::uint64_t> seen_;
};

}  // namespace

// The cursor may stand anywhere in its data, so the checksum runs from the remembered start and
// not from the first byte. The header is returned only when the checksum matches.
Result<BTreeV2Header> BTreeV2Header::parse(io::Cursor& c, std::uint8_t offset_size, std::uint8_t length_size) {
    const std::size_t start = c.pos;
    const auto sig = VORLANT_TRY(c.read_bytes(4));
    if (!std::equal(sig.begin(), sig.end(), "BTHD")) return fail(Error(Error::InvalidBTreeV2Signature{"header"}));
    const std::uint8_t version = VORLANT_TRY(c.read_u8());
    if (version != 0) return fail(Error(Error::UnsupportedBTreeVersion{version}));
    BTreeV2Header h;
    h.record_type = VORLANT_TRY(c.read_u8());
    h.node_size = VORLANT_TRY(c.read_u32_le());
    h.record_size = VORLANT_TRY(c.read_u16_le());
    h.depth = VORLANT_TRY(c.read_u16_le());
    h.split_percent = VORLANT_TRY(c.read_u8());
    h.merge_percent = VORLANT_TRY(c.read_u8());
    h.root_node_address = VORLANT_TRY(c.read_offset(offset_size));
    h.root_record_count = VORLANT_TRY(c.read_u16_le());
    h.total_record_count = VORLANT_TRY(c.read_length(length_size));
    const std::size_t checked = c.pos;
    const std::uint32_t stored = VORLANT_TRY(c.read_u32_le());
    const std::uint32_t computed = checksum::jenkins_lookup3(c.data.subspan(start, checked - start));
    if (stored != computed) return fail(Error(Error::ChecksumMismatch{stored, computed}));
    return h;
}

Result<BTreeV2Header> BTreeV2Header::parse_at_storage(const storage::Storage& storage, std::uint64_t address,
                                                      std::uint8_t offset_size, std::uint8_t length_size) {
    // The fixed fields, including the checksum, take 22 bytes; the root address and the total
    // record count add their own widths. With 8-byte offsets and lengths that makes 38.
    const auto buf = VORLANT_TRY(storage.read_range(address, 22 + std::uint64_t{offset_size} + length_size));
    io::Cursor c(buf.deref());
    return parse(c, offset_size, length_size);
}

// The heap id gets what the other fields of the record leave. Type 8 spends 9 bytes on flags,
// creation order and hash, so a record of 17 bytes has an 8-byte id. The result is 0 for types
// without a heap id and for records too short for their fixed fields. The numbers subtracted must
// match the fields that parse_record reads.
std::size_t heap_id_length(std::uint8_t record_type, std::uint16_t record_size) noexcept {
    std::size_t less = 0;
    switch (record_type) {
        case 5: less = 4; break;
        case 6: less = 8; break;
        case 8: less = 9; break;
        case 9: less = 5; break;
        default: return 0;
    }
    return record_size < less ? 0 : record_size - less;
}

// Each call moves the cursor by record_size on success, whatever the fields took up, so the
// following record or checksum is found in the right place. id_len is expected to come from
// heap_id_length for the same type and size.
Result<BTreeV2Record> parse_record(io::Cursor& c, std::uint8_t record_type, std::uint16_t record_size,
                                   std::uint8_t offset_size, std::uint8_t /*length_size*/, std::size_t id_len) {
    const std::size_t start = c.pos;
    // The whole record must be there before any field is read; this also keeps the final cursor
    // position inside the data.
    if (record_size > c.remaining()) return fail(Error::eof(c.pos, record_size, c.remaining()));
    auto heap_id = [&]() -> Result<std::vector<std::uint8_t>> {
        const auto b = VORLANT_TRY(c.read_bytes(id_len));
        return std::vector<std::uint8_t>(b.begin(), b.end());
    };
    BTreeV2Record record;
    switch (record_type) {
        case 5: {
            LinkName r;
            r.name_hash = VORLANT_TRY(c.read_u32_le());
            r.heap_id = VORLANT_TRY(heap_id());
            record = std::move(r);
            break;
        }
        case 6: {
            LinkCreationOrder r;
            r.creation_order = VORLANT_TRY(c.read_u64_le());
            r.heap_id = VORLANT_TRY(heap_id());
            record = std::move(r);
            break;
        }
        case 8: {
            AttributeName r;
            r.heap_id = VORLANT_TRY(heap_id());
            r.flags = VORLANT_TRY(c.read_u8());
            r.creation_order = VORLANT_TRY(c.read_u32_le());
            r.name_hash = VORLANT_TRY(c.read_u32_le());
            record = std::move(r);
            break;
        }
        case 9: {
            AttributeCreationOrder r;
            r.heap_id = VORLANT_TRY(heap_id());
            // The flags byte, which AttributeName keeps, is passed over here.
            VORLANT_TRY(c.skip(1));
            r.creation_order = VORLANT_TRY(c.read_u32_le());
            record = std::move(r);
            break;
        }
        case 10: {
            Chunk r;
            r.address = VORLANT_TRY(c.read_offset(offset_size));
            // The number of offsets follows from the record size: 24 bytes with an 8-byte address
            // leave 16, so two offsets.
            const std::size_t n = record_size >= offset_size ? (record_size - offset_size) / 8 : 0;
            r.offsets.reserve(n);
            for (std::size_t i = 0; i < n; ++i) r.offsets.push_back(VORLANT_TRY(c.read_u64_le()));
            record = std::move(r);
            break;
        }
        case 11: {
            // address, chunk size (W bytes), mask (4), 8 bytes per offset:
            // W = 1..8 is what the rest of the record leaves after whole
            // offsets.
            if (record_size < std::size_t{offset_size} + 5) {
                return fail(Error::invalid_data(
                    fmt::format("B-tree v2 filtered chunk record of {} bytes is too short", record_size)));
            }
            const std::size_t rest = record_size - offset_size - 4;
            // For a record of 31 bytes with an 8-byte address, rest is 19, the width 18 % 8 + 1 =
            // 3, and the other 16 bytes are two offsets. Subtracting 1 first maps a multiple of 8
            // to width 8 and not to 0.
            const std::size_t width = (rest - 1) % 8 + 1;
            FilteredChunk r;
            r.address = VORLANT_TRY(c.read_offset(offset_size));
            r.chunk_size = VORLANT_TRY(c.read_uvar(width));
            r.filter_mask = VORLANT_TRY(c.read_u32_le());
            const std::size_t n = (rest - width) / 8;
            r.offsets.reserve(n);
            for (std::size_t i = 0; i < n; ++i) r.offsets.push_back(VORLANT_TRY(c.read_u64_le()));
            record = std::move(r);
            break;
        }
        default: {
            // Other types are kept as bytes together with their type number, so an unknown type is
            // not an error.
            const auto b = VORLANT_TRY(c.read_bytes(record_size));
            record = Raw{record_type, {b.begin(), b.end()}};
            break;
        }
    }
    // Skips bytes that the fields above did not use.
    c.pos = start + record_size;
    return record;
}

// The stored offsets are compared with the chunk bounds as they are, without the division by chunk
// extents that version 1 keys need. Both bounds are inclusive. Records that are not chunks match,
// as does any record when there are no bounds.
bool record_matches_chunk_bounds(const BTreeV2Record& record, std::span<const std::uint32_t> /*chunk_dims*/,
                                 const std::optional<dataset::ChunkBounds>& bounds) {
    if (!bounds) return true;
    const std::vector<std::uint64_t>* offsets = nullptr;
    if (const auto* r = std::get_if<Chunk>(&record)) offsets = &r->offsets;
    else if (const auto* f = std::get_if<FilteredChunk>(&record)) offsets = &f->offsets;
    if (offsets == nullptr) return true;
    for (std::size_t i = 0; i < offsets->size(); ++i) {
        // Bounds shorter than the record leave the extra offsets uncompared.
        if (i >= bounds->first_chunk.size() || i >= bounds->last_chunk.size()) continue;
        if ((*offsets)[i] < bounds->first_chunk[i] || (*offsets)[i] > bounds->last_chunk[i]) return false;
    }
    return true;
}

Result<void> parse_leaf_node_storage(const storage::Storage& storage, std::uint64_t address,
                                     const BTreeV2Header& header, std::uint8_t offset_size, std::uint8_t length_size,
                                     std::span<const std::uint32_t> chunk_dims,
                                     const std::optional<dataset::ChunkBounds>& chunk_bounds,
                                     std::uint16_t record_count, std::size_t id_len, std::vector<BTreeV2Record>& out) {
    // Each call starts with an empty set of visited nodes, so a node shared between two calls goes
    // unnoticed.
    Walker w(storage, header, offset_size, length_size, chunk_dims, chunk_bounds, id_len);
    return w.leaf(address, record_count, out);
}

Result<void> parse_internal_node_storage(const storage::Storage& storage, std::uint64_t address,
                                         const BTreeV2Header& header, std::uint8_t offset_size,
                                         std::uint8_t length_size, std::span<const std::uint32_t> chunk_dims,
                                         const std::optional<dataset::ChunkBounds>& chunk_bounds,
                                         std::uint16_t record_count, std::uint16_t depth, std::size_t id_len,
                                         std::vector<BTreeV2Record>& out) {
    // Depth 0 means a leaf; in Walker::internal the subtraction depth - 1 would wrap to 65535. The
    // upper limit bounds the recursion.
    if (depth == 0 || depth > kMaxDepth) {
        return fail(Error::invalid_data(fmt::format("B-tree v2 depth {} is not supported", depth)));
    }
    Walker w(storage, header, offset_size, length_size, chunk_dims, chunk_bounds, id_len);
    return w.internal(address, record_count, depth, out);
}

// Any of an undefined root address, a total of zero or an empty root gives an empty result without
// reading a node. On an error the partly filled vector is discarded with this call.
Result<std::vector<BTreeV2Record>> collect_btree_v2_records_storage(
    const storage::Storage& storage, const BTreeV2Header& header, std::uint8_t offset_size, std::uint8_t length_size,
    std::span<const std::uint32_t> chunk_dims, const std::optional<dataset::ChunkBounds>& chunk_bounds) {
    std::vector<BTreeV2Record> out;
    if (io::is_undefined_address(header.root_node_address, offset_size) || header.total_record_count == 0 ||
        header.root_record_count == 0) {
        return out;
    }
    const std::size_t id_len = heap_id_length(header.record_type, header.record_size);
    // As many records as the header says, when the file can hold them.
    if (header.record_size > 0) {
        // The total is only a hint for the reservation and is not compared with the number of
        // records found. A file of 2400 bytes with records of 24 reserves at most 100, however
        // large the stated total is.
        out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(header.total_record_count,
                                                                     storage.len() / header.record_size)));
    }
    // The header's depth decides how the root is read, since a tree of depth 0 consists of a
    // single leaf.
    if (header.depth == 0) {
        VORLANT_TRY(parse_leaf_node_storage(storage, header.root_node_address, header, offset_size, length_size,
                                            chunk_dims, chunk_bounds, header.root_record_count, id_len, out));
    } else {
        VORLANT_TRY(parse_internal_node_storage(storage, header.root_node_address, header, offset_size, length_size,
                                                chunk_dims, chunk_bounds, header.root_record_count, header.depth,
                                                id_len, out));
    }
    return out;
}

}  // namespace heddle::btree_v2
