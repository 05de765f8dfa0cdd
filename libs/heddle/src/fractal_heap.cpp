/*
 * Finds objects in an HDF5 fractal heap from their heap IDs. FractalHeap::parse reads the header,
 * which gives the block sizes and the root address that the lookups depend on. Type bits in the
 * ID's first byte choose the way: a managed object's offset is traced through the indirect blocks
 * to a direct block, while a huge object is located by an address in the ID or through a version 2
 * B-tree. The static functions of FractalHeap read afresh on each call. HeapObjectReader keeps
 * blocks and B-tree records between calls, for many lookups in one heap.
 */
#include "heddle/fractal_heap.hpp"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "heddle/btree_v2.hpp"
#include "heddle/checksum.hpp"

namespace heddle::fractal_heap {

using vorlant_base::fail;

namespace {

// Bits rounded up to whole bytes, so 33 bits take 5. The same width is used in the heap IDs and in
// the header of an indirect block.
std::uint64_t offset_bytes(const FractalHeap& heap) { return (std::uint64_t{heap.max_heap_size_bits} + 7) / 8; }

// The block size of row r of the doubling table, or nothing once it passes
// 64 bits.
std::optional<std::uint64_t> row_block_size(const FractalHeap& heap, std::uint64_t row) {
    // Rows 0 and 1 both have the starting size and each later row doubles it: 512, 512, 1024, 2048
    // for a starting size of 512.
    if (row < 2) return heap.starting_block_size;
    const std::uint64_t shift = row - 1;
    // The shift is tested first, because shifting by 64 or more in the second test would be
    // undefined.
    if (shift >= 64 || heap.starting_block_size > (UINT64_MAX >> shift)) return std::nullopt;
    return heap.starting_block_size << shift;
}

// The row count of an indirect block of size `size`: the smallest r >= 1
// with starting size x width x 2^r > size.
std::uint64_t child_rows(const FractalHeap& heap, std::uint64_t size) {
    // Taken in 128 bits so that neither this product nor the shifts below can overflow. With
    // starting size 512 and width 4 the base is 2048, and a block of size 4096 gives 2 rows: 2048
    // * 2 is not above 4096, 2048 * 4 is.
    const unsigned __int128 base = static_cast<unsigned __int128>(heap.starting_block_size) * heap.table_width;
    // Not even one row fits. The search in the child block then reports the offset as not found.
    if (base > size) return 0;
    if (base == 0) return 1001;  // no r ever fits: the search then fails
    for (std::uint64_t r = 1;; ++r) {
        if ((base << r) > size) return r;  // base >= 1 and size < 2^64: r <= 64
    }
}

std::string bytes_debug(std::span<const std::uint8_t> bytes) {
    std::string out = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) out += ", ";
        out += std::to_string(bytes[i]);
    }
    return out + "]";
}

// Indirect blocks nest deeper only for larger heaps; 64 levels is beyond any
// heap a 64-bit offset can address.
constexpr int kMaxIndirectDepth = 64;

// Blocks larger than this are never read whole for the cache.
constexpr std::uint64_t kMaxCachedBlock = 16u << 20;

}  // namespace

// The reads of object lookups. Uncached, every read is one storage read.
// Cached (one group listing, one attribute collection), the block around a
// read (an indirect block's entry table, a direct block) is read once and
// later reads are cut from it; a block that cannot be read whole falls back
// to the exact read, so results and errors are those of exact reads.
class BlockReader {
public:
    BlockReader(const storage::Storage& storage, bool cache) : storage_(storage), cache_(cache) {}

    const storage::Storage& storage() const { return storage_; }

    // block and block_len name the block that encloses the wanted range; a block_len of 0 turns
    // caching off for this read. A span cut from a cached block lives as long as the reader, but
    // one from an exact read is valid only until the next exact read, so callers must use or copy
    // it before reading again.
    Result<std::span<const std::uint8_t>> read(std::uint64_t address, std::uint64_t length, std::uint64_t block,
                                               std::uint64_t block_len) {
        // The range must lie wholly inside the block. It is tested with subtractions, after
        // address >= block is known, so that large file values can't wrap.
        if (cache_ && block_len > 0 && block_len <= kMaxCachedBlock && address >= block &&
            address - block <= block_len && length <= block_len - (address - block)) {
            // Consecutive objects mostly lie in the block used last.
            const std::optional<storage::StorageBuffer>* found = nullptr;
            // The null test is needed because last_address_ starts at 0, which could itself be a
            // block address.
            if (last_block_ != nullptr && last_address_ == block) {
                found = last_block_;
            } else {
                auto it = blocks_.find(block);
                if (it == blocks_.end()) {
                    auto whole = storage_.read_range(block, block_len);
                    // A failed read is stored as an empty optional, so the block isn't tried again
                    // and later requests go straight to the exact read.
                    it = blocks_.emplace(block, whole ? std::optional(std::move(*whole)) : std::nullopt).first;
                }
                found = &it->second;
                last_block_ = found;
                last_address_ = block;
            }
            if (*found) {
                return (*found)->deref().subspan(static_cast<std::size_t>(address - block),
                                                 static_cast<std::size_t>(length));
            }
        }
        // The buffer is kept in a member because the returned span points into it.
        last_ = VORLANT_TRY(storage_.read_range(address, length));
        return last_.deref();
    }

private:
    // Held by reference, so the storage must outlive the reader.
    const storage::Storage& storage_;
    bool cache_;
    // Node-based: pointers to entries stay valid as blocks are added.
    std::unordered_map<std::uint64_t, std::optional<storage::StorageBuffer>> blocks_;
    const std::optional<storage::StorageBuffer>* last_block_ = nullptr;
    std::uint64_t last_address_ = 0;
    storage::StorageBuffer last_;
};

namespace {

// The bytes of an indirect block up to the end of its child entries.
std::uint64_t entry_table_bytes(const FractalHeap& heap, std::uint8_t o, std::uint64_t rows) {
    // The signature and version take 5 bytes, then come the heap header's address and the block's
    // own offset, then one address for each child. For 2 rows of width 4, 8-byte addresses and a
    // 4-byte block offset that is 64 + 5 + 8 + 4 = 81.
    const unsigned __int128 n = static_cast<unsigned __int128>(rows) * heap.table_width * o + 5 + o + offset_bytes(heap);
    // Returning 0 makes BlockReader::read skip its cache for this table.
    return n > kMaxCachedBlock ? 0 : static_cast<std::uint64_t>(n);
}

// Finds the direct block that holds offset x, where x counts from the start of the space covered
// by the indirect block at address a. Returns the direct block's address, its start on the same
// scale as x, and its size.
Result<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> find_in_indirect(
    const FractalHeap& heap, std::uint64_t a, std::uint64_t x, BlockReader& reader, std::uint8_t o,
    std::uint64_t rows, int depth) {
    const std::uint64_t len = reader.storage().len();
    const std::uint64_t table = entry_table_bytes(heap, o, rows);
    // The length is cut at the end of the storage, so a block near or past the end leads to the
    // signature error below, which shows the bytes found.
    const auto sig = VORLANT_TRY(reader.read(a, a >= len ? 0 : std::min<std::uint64_t>(4, len - a), a, table));
    if (sig.size() < 4 || !std::equal(sig.data(), sig.data() + 4, "FHIB")) {
        return fail(Error::invalid_data(
            fmt::format("expected FHIB signature at offset {:#x}, got {}", a, bytes_debug(sig))));
    }
    auto not_found = [&] {
        return fail(Error::invalid_data(fmt::format("fractal heap offset {} not found in doubling table", x)));
    };
    // The depth limit also ends the descent when damaged child addresses form a loop.
    if (rows == 0 || heap.table_width == 0 || depth > kMaxIndirectDepth) return not_found();
    // s is the offset at which row r begins. With starting size 512 and width 4, x = 5500 passes
    // rows 0 and 1 (2048 bytes each) and lands in row 2, whose blocks are 1024 bytes: column 1,
    // start 5120, entry k = 9.
    std::uint64_t s = 0;
    for (std::uint64_t r = 0; r < rows; ++r) {
        const auto block = row_block_size(heap, r);
        if (!block || *block == 0) break;
        const unsigned __int128 span = static_cast<unsigned __int128>(*block) * heap.table_width;
        if (static_cast<unsigned __int128>(x) >= s + span) {
            // The next row would begin beyond 64 bits, where no x can lie, so the search ends as
            // not found.
            if (s + span > UINT64_MAX) break;
            s += static_cast<std::uint64_t>(span);
            continue;
        }
        const std::uint64_t column = (x - s) / *block;
        const std::uint64_t start = s + column * *block;
        const std::uint64_t k = r * heap.table_width + column;
        const std::uint64_t entry = 5 + std::uint64_t{o} + offset_bytes(heap) + k * o;
        // Keeps the address of the entry from wrapping around to the front of the storage.
        if (entry > UINT64_MAX - a) return fail(Error(Error::OffsetOutOfBounds{a}));
        const auto raw = VORLANT_TRY(reader.read(a + entry, o, a, table));
        io::Cursor c(raw);
        const std::uint64_t child = VORLANT_TRY(c.read_offset(o));
        // The space is part of the table but no block was allocated for it, so the offset can't
        // belong to a stored object.
        if (io::is_undefined_address(child, o)) return fail(Error(Error::UndefinedAddress{}));
        // Blocks up to the direct limit hold object data and end the search; larger ones are
        // indirect blocks with a table of their own.
        if (*block <= heap.max_direct_block_size) return std::tuple{child, start, *block};
        // The child counts offsets from its own start, so start is taken off on the way down and
        // added back to the result.
        const auto [addr, inner_start, size] =
            VORLANT_TRY(find_in_indirect(heap, child, x - start, reader, o, child_rows(heap, *block), depth + 1));
        return std::tuple{addr, inner_start + start, size};
    }
    return not_found();
}

}  // namespace

// The reads follow the order of the fields on disk, and each one moves the cursor, so they can't
// be reordered. The cursor need not begin at 0; the checksum covers the bytes from where it
// started.
Result<FractalHeap> FractalHeap::parse(io::Cursor& c, std::uint8_t o, std::uint8_t l) {
    const std::size_t start = c.pos;
    const auto sig = VORLANT_TRY(c.read_bytes(4));
    if (!std::equal(sig.begin(), sig.end(), "FRHP")) return fail(Error(Error::InvalidFractalHeapSignature{}));
    const std::uint8_t version = VORLANT_TRY(c.read_u8());
    if (version != 0) return fail(Error(Error::UnsupportedFractalHeapVersion{version}));
    FractalHeap h;
    h.heap_id_length = VORLANT_TRY(c.read_u16_le());
    h.io_filters_encoded_length = VORLANT_TRY(c.read_u16_le());
    VORLANT_TRY(c.read_u8());
    h.max_managed_object_size = VORLANT_TRY(c.read_u32_le());
    h.next_huge_object_id = VORLANT_TRY(c.read_length(l));
    h.huge_object_btree_address = VORLANT_TRY(c.read_offset(o));
    h.managed_free_space = VORLANT_TRY(c.read_length(l));
    h.free_space_manager_address = VORLANT_TRY(c.read_offset(o));
    h.managed_space = VORLANT_TRY(c.read_length(l));
    h.allocated_managed_space = VORLANT_TRY(c.read_length(l));
    h.direct_block_iterator_offset = VORLANT_TRY(c.read_length(l));
    h.managed_object_count = VORLANT_TRY(c.read_length(l));
    h.huge_objects_size = VORLANT_TRY(c.read_length(l));
    h.huge_object_count = VORLANT_TRY(c.read_length(l));
    h.tiny_objects_size = VORLANT_TRY(c.read_length(l));
    h.tiny_object_count = VORLANT_TRY(c.read_length(l));
    h.table_width = VORLANT_TRY(c.read_u16_le());
    h.starting_block_size = VORLANT_TRY(c.read_length(l));
    h.max_direct_block_size = VORLANT_TRY(c.read_length(l));
    h.max_heap_size_bits = VORLANT_TRY(c.read_u16_le());
    h.starting_root_rows = VORLANT_TRY(c.read_u16_le());
    h.root_block_address = VORLANT_TRY(c.read_offset(o));
    h.current_root_rows = VORLANT_TRY(c.read_u16_le());
    // These fields exist just in heaps with filters. The encoded filters are skipped rather than
    // decoded, but they still count towards the checksum.
    if (h.io_filters_encoded_length != 0) {
        h.filtered_root_block_size = VORLANT_TRY(c.read_length(l));
        h.root_filter_mask = VORLANT_TRY(c.read_u32_le());
        VORLANT_TRY(c.skip(h.io_filters_encoded_length));
    }
    // Taken before the stored checksum is read, since that value is not part of the bytes it
    // covers.
    const std::size_t checked = c.pos;
    const std::uint32_t stored = VORLANT_TRY(c.read_u32_le());
    const std::uint32_t computed = checksum::jenkins_lookup3(c.data.subspan(start, checked - start));
    if (stored != computed) return fail(Error(Error::ChecksumMismatch{stored, computed}));
    return h;
}

Result<FractalHeap> FractalHeap::parse_at_storage(const storage::Storage& storage, std::uint64_t address,
                                                  std::uint8_t offset_size, std::uint8_t length_size) {
    const std::uint64_t len = storage.len();
    // The header's length isn't known in advance, so up to 256 bytes are read, cut at the end of
    // the storage. Without filters and with 8-byte offsets and lengths it takes 146.
    const auto buf = VORLANT_TRY(storage.read_range(address, address >= len ? 0 : std::min<std::uint64_t>(256, len - address)));
    io::Cursor c(buf.deref());
    return parse(c, offset_size, length_size);
}

// Filtered heaps can be parsed, but no lookup here decodes their contents. The managed and the
// huge path both call this before they use the ID's address or offset.
Result<void> FractalHeap::check_supported(const FractalHeap& heap) {
    if (heap.io_filters_encoded_length != 0) {
        return fail(Error(Error::UnsupportedFilter{"fractal heap with I/O filters"}));
    }
    return {};
}

namespace {

// After the type byte the ID holds the object's heap offset in offset_bytes bytes and its length
// in the rest. In a 7-byte ID of a 32-bit heap that is 4 and 2 bytes. The returned span belongs to
// the reader and follows the lifetime rules of BlockReader::read.
Result<std::span<const std::uint8_t>> managed_view(const FractalHeap& heap, std::span<const std::uint8_t> id,
                                                   BlockReader& reader, std::uint8_t offset_size) {
    if (id.empty()) return fail(Error::invalid_data("empty fractal heap ID"));
    // Bits 4 and 5 of the first byte: 0x00 is a managed object, 0x10 a huge one. Callers that
    // support huge objects must sort them out before coming here.
    const std::uint8_t type = (id[0] >> 4) & 0x03;
    if (type == 1) return fail(Error(Error::Other{"fractal heap huge objects not yet supported"}));
    if (type == 2) return fail(Error(Error::Other{"fractal heap tiny objects not yet supported"}));
    if (type == 3) return fail(Error::invalid_data(fmt::format("unknown fractal heap ID type {}", type)));
    VORLANT_TRY(FractalHeap::check_supported(heap));
    const std::uint64_t n = offset_bytes(heap);
    // The size counts the type byte too, so n bytes in all would leave one offset byte short.
    if (id.size() <= n) {
        return fail(Error::invalid_data(fmt::format(
            "fractal heap ID too short: need {} offset bytes after type byte, have {}", n, id.size() - 1)));
    }
    const std::uint64_t offset = io::load_uvar_le(id.data() + 1, static_cast<std::size_t>(n));
    const std::size_t rest = id.size() - 1 - static_cast<std::size_t>(n);
    const std::uint64_t length = io::load_uvar_le(id.data() + 1 + n, rest);
    // An empty object needs no block, so it succeeds even when the heap has no root block.
    if (length == 0) return std::span<const std::uint8_t>{};
    if (io::is_undefined_address(heap.root_block_address, offset_size)) return fail(Error(Error::UndefinedAddress{}));
    std::uint64_t block = heap.root_block_address;
    std::uint64_t block_start = 0;
    std::uint64_t block_size = heap.starting_block_size;
    // With 0 rows the root is itself a direct block that starts at offset 0 and has the starting
    // size. Otherwise the root is an indirect block and has to be searched.
    if (heap.current_root_rows != 0) {
        const auto found = VORLANT_TRY(
            find_in_indirect(heap, heap.root_block_address, offset, reader, offset_size, heap.current_root_rows, 0));
        std::tie(block, block_start, block_size) = found;
    }
    // Heap offsets count a block's own header bytes as well, so no header length is added to reach
    // the object.
    const std::uint64_t into = offset - block_start;
    if (into > UINT64_MAX - block) return fail(Error(Error::OffsetOutOfBounds{block}));
    return reader.read(block + into, length, block, block_size);
}

// Copies the bytes, so the result doesn't depend on the reader or its buffers.
Result<std::vector<std::uint8_t>> managed_object(const FractalHeap& heap, std::span<const std::uint8_t> id,
                                                 BlockReader& reader, std::uint8_t offset_size) {
    const auto bytes = VORLANT_TRY(managed_view(heap, id, reader, offset_size));
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

// The (address, length) of the huge object with B-tree key `key`.
Result<std::pair<std::uint64_t, std::uint64_t>> huge_record(const std::vector<btree_v2::BTreeV2Record>& records,
                                                            std::uint64_t key, std::uint8_t o, std::uint8_t l) {
    // A linear scan for the key; records of other kinds are passed over.
    for (const auto& record : records) {
        const auto* raw = std::get_if<btree_v2::Raw>(&record);
        if (raw == nullptr || raw->record_type != 1) continue;
        io::Cursor c(raw->bytes);
        const std::uint64_t a = VORLANT_TRY(c.read_offset(o));
        const std::uint64_t n = VORLANT_TRY(c.read_length(l));
        const std::uint64_t k = VORLANT_TRY(c.read_length(l));
        if (k == key) return std::pair{a, n};
    }
    return fail(Error::invalid_data(fmt::format("fractal heap huge object {} not found", key)));
}

Result<std::vector<btree_v2::BTreeV2Record>> huge_records(const FractalHeap& heap, const storage::Storage& storage,
                                                          std::uint8_t o, std::uint8_t l) {
    // An ID with a key needs the B-tree, so a heap without one can't resolve it and this is an
    // error, not an empty list.
    if (io::is_undefined_address(heap.huge_object_btree_address, o)) return fail(Error(Error::UndefinedAddress{}));
    const auto header = VORLANT_TRY(btree_v2::BTreeV2Header::parse_at_storage(storage, heap.huge_object_btree_address, o, l));
    return btree_v2::collect_btree_v2_records_storage(storage, header, o, l, {}, std::nullopt);
}

// Huge objects are stored directly in the ID when it holds an address and
// a length; otherwise it holds a key of the heap's huge-object B-tree, whose
// records (type 1) are address, length and key.
Result<std::vector<std::uint8_t>> huge_object(const FractalHeap& heap, std::span<const std::uint8_t> id,
                                              const storage::Storage& storage, std::uint8_t o, std::uint8_t l,
                                              std::optional<std::vector<btree_v2::BTreeV2Record>>* cached) {
    if (id.empty()) return fail(Error::invalid_data("empty fractal heap ID"));
    VORLANT_TRY(FractalHeap::check_supported(heap));
    std::uint64_t address = 0;
    std::uint64_t length = 0;
    // With 8-byte offsets and lengths a direct ID needs 16 bytes after the type byte. A shorter
    // one, say 8 bytes in all, holds a 7-byte key.
    if (id.size() - 1 >= std::size_t{o} + l) {
        io::Cursor c(id.subspan(1));
        address = VORLANT_TRY(c.read_offset(o));
        length = VORLANT_TRY(c.read_length(l));
    } else {
        const std::uint64_t key = io::load_uvar_le(id.data() + 1, std::min<std::size_t>(id.size() - 1, 8));
        // A null pointer means no caching. An empty optional means the records weren't read yet;
        // the first key lookup fills it and later ones reuse it. If the read fails it stays empty,
        // so the next lookup tries again.
        if (cached != nullptr) {
            if (!*cached) *cached = VORLANT_TRY(huge_records(heap, storage, o, l));
            std::tie(address, length) = VORLANT_TRY(huge_record(**cached, key, o, l));
        } else {
            const auto records = VORLANT_TRY(huge_records(heap, storage, o, l));
            std::tie(address, length) = VORLANT_TRY(huge_record(records, key, o, l));
        }
    }
    const auto bytes = VORLANT_TRY(storage.read_range(address, length));
    const auto b = bytes.deref();
    return std::vector<std::uint8_t>(b.begin(), b.end());
}

}  // namespace

// The reader lives for this one call, which is why the object is returned as a copy and not as a
// view.
Result<std::vector<std::uint8_t>> FractalHeap::get_managed_object_storage(const FractalHeap& heap,
                                                                          std::span<const std::uint8_t> id,
                                                                          const storage::Storage& storage,
                                                                          std::uint8_t offset_size) {
    BlockReader reader(storage, false);
    return managed_object(heap, id, reader, offset_size);
}

Result<std::vector<std::uint8_t>> FractalHeap::get_huge_object_storage(const FractalHeap& heap,
                                                                       std::span<const std::uint8_t> id,
                                                                       const storage::Storage& storage,
                                                                       std::uint8_t o, std::uint8_t l) {
    return huge_object(heap, id, storage, o, l, nullptr);
}

// IDs that aren't huge go the managed way, empty and unsupported ones included, because that path
// has the error messages for them.
Result<std::vector<std::uint8_t>> FractalHeap::get_object_storage(const FractalHeap& heap,
                                                                  std::span<const std::uint8_t> id,
                                                                  const storage::Storage& storage, std::uint8_t o,
                                                                  std::uint8_t l) {
    if (!id.empty() && ((id[0] >> 4) & 0x03) == 1) return get_huge_object_storage(heap, id, storage, o, l);
    return get_managed_object_storage(heap, id, storage, o);
}

// offset counts from the start of the given indirect block, and row_count must be that block's own
// row count. The result is the address, start offset and size of the direct block.
Result<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> FractalHeap::find_direct_block_via_indirect_storage(
    const FractalHeap& heap, std::uint64_t indirect_address, std::uint64_t offset, const storage::Storage& storage,
    std::uint8_t offset_size, std::uint64_t row_count) {
    BlockReader reader(storage, false);
    return find_in_indirect(heap, indirect_address, offset, reader, offset_size, row_count, 0);
}

// The heap and the storage are held by reference, so both must outlive the HeapObjectReader.
struct HeapObjectReader::Impl {
    Impl(const FractalHeap& h, const storage::Storage& s, std::uint8_t o_, std::uint8_t l_)
        : heap(h), storage(s), reader(s, true), o(o_), l(l_) {}
    const FractalHeap& heap;
    const storage::Storage& storage;
    BlockReader reader;
    std::uint8_t o, l;
    // The huge-object B-tree's records, loaded at the first lookup by key and shared by view and
    // get.
    std::optional<std::vector<btree_v2::BTreeV2Record>> huge;
    // Owns the bytes of the huge object last returned by view.
    std::vector<std::uint8_t> huge_bytes;
};

HeapObjectReader::HeapObjectReader(const FractalHeap& heap, const storage::Storage& storage, std::uint8_t offset_size,
                                   std::uint8_t length_size)
    : impl_(std::make_unique<Impl>(heap, storage, offset_size, length_size)) {}

// Defined here because the unique_ptr needs the complete Impl type to destroy it.
HeapObjectReader::~HeapObjectReader() = default;

// Treat the span as valid only until the next call on this object: another huge object replaces
// huge_bytes, and a managed read outside the cache replaces the reader's last buffer.
Result<std::span<const std::uint8_t>> HeapObjectReader::view(std::span<const std::uint8_t> id) {
    if (!id.empty() && ((id[0] >> 4) & 0x03) == 1) {
        impl_->huge_bytes = VORLANT_TRY(huge_object(impl_->heap, id, impl_->storage, impl_->o, impl_->l, &impl_->huge));
        return std::span<const std::uint8_t>(impl_->huge_bytes);
    }
    return managed_view(impl_->heap, id, impl_->reader, impl_->o);
}

// Takes the same way as view but returns an owned copy, for callers that keep the bytes across
// further lookups.
Result<std::vector<std::uint8_t>> HeapObjectReader::get(std::span<const std::uint8_t> id) {
    if (!id.empty() && ((id[0] >> 4) & 0x03) == 1) {
        return huge_object(impl_->heap, id, impl_->storage, impl_->o, impl_->l, &impl_->huge);
    }
    return managed_object(impl_->heap, id, impl_->reader, impl_->o);
}

}  // namespace heddle::fractal_heap
