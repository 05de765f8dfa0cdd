/*
 * Reads HDF5 global heap collections, fetches variable-length values out of them and decodes
 * arrays of object references. A read by address first takes the fixed header to learn the
 * declared size, then loads that many bytes and walks the objects in memory. The variable-length
 * lookup takes a descriptor, parses the collection it points to and hands back the bytes of the
 * object with the matching index. The reference decoder stands apart and works on bytes its caller
 * already holds.
 */
#include "heddle/global_heap.hpp"

#include <algorithm>

namespace heddle::global_heap {

using vorlant_base::fail;

namespace {

// Leaves the cursor just past the collection header, 8 + length_size bytes on, where the first
// object starts. The size it returns counts from the signature, so it includes the header itself.
Result<std::uint64_t> check_header(io::Cursor& c, std::uint8_t length_size) {
    const auto sig = VORLANT_TRY(c.read_bytes(4));
    if (!std::equal(sig.begin(), sig.end(), "GCOL")) return fail(Error(Error::InvalidGlobalHeapSignature{}));
    const std::uint8_t version = VORLANT_TRY(c.read_u8());
    if (version != 1) return fail(Error(Error::UnsupportedGlobalHeapVersion{version}));
    VORLANT_TRY(c.skip(3));
    return c.read_length(length_size);
}

}  // namespace

Result<GlobalHeapCollection> GlobalHeapCollection::parse_at_storage(const storage::Storage& storage,
                                                                    std::uint64_t address, std::uint8_t offset_size,
                                                                    std::uint8_t length_size) {
    // libhdf5 writes the two size fields of a collection 8 bytes wide even in
    // files whose lengths are 2 or 4 bytes wide; such a collection read at the
    // file's width finds no objects. The 8-byte reading is tried first and
    // the file's width taken when that cannot be a collection (its size
    // passes the end of the file).
    if (length_size < 8) {
        // An error from the wide attempt is dropped, so what the caller sees on failure comes from
        // the reading at the file's width.
        if (auto wide = parse_at_width(storage, address, offset_size, 8)) return wide;
    }
    return parse_at_width(storage, address, offset_size, length_size);
}

Result<GlobalHeapCollection> GlobalHeapCollection::parse_at_width(const storage::Storage& storage,
                                                                  std::uint64_t address, std::uint8_t offset_size,
                                                                  std::uint8_t length_size) {
    const auto head = VORLANT_TRY(storage.read_range(address, 8 + std::uint64_t{length_size}));
    io::Cursor hc(head.deref());
    const std::uint64_t size = VORLANT_TRY(check_header(hc, length_size));
    const auto whole = VORLANT_TRY(storage.read_range(address, size));
    io::Cursor c(whole.deref());
    return parse(c, offset_size, length_size);
}

Result<GlobalHeapCollection> GlobalHeapCollection::parse(io::Cursor& c, std::uint8_t /*offset_size*/,
                                                         std::uint8_t length_size) {
    const std::size_t start = c.pos;
    const std::uint64_t size = VORLANT_TRY(check_header(c, length_size));
    // The collection ends at its declared size, or at the end of the bytes.
    const std::size_t end = static_cast<std::size_t>(std::min<std::uint64_t>(size, c.data.size() - start)) + start;
    // Two bytes of index, two of reference count, four skipped and the length field: 16 bytes when
    // length_size is 8.
    const std::size_t object_header = 8 + std::size_t{length_size};
    GlobalHeapCollection out;
    // The first test keeps end - c.pos from wrapping when the declared size is smaller than the
    // header just read. A tail too short for another object header ends the walk without an error.
    while (c.pos <= end && end - c.pos >= object_header) {
        const std::uint16_t index = VORLANT_TRY(c.read_u16_le());
        // Index 0 marks free space, so no objects follow it.
        if (index == 0) break;
        GlobalHeapObject obj;
        obj.index = index;
        obj.reference_count = VORLANT_TRY(c.read_u16_le());
        VORLANT_TRY(c.skip(4));
        const std::uint64_t n = VORLANT_TRY(c.read_length(length_size));
        const std::size_t left = end - c.pos;
        if (n > left) return fail(Error::eof(c.pos, static_cast<std::size_t>(n), left));
        const auto data = VORLANT_TRY(c.read_bytes(n));
        obj.data.assign(data.begin(), data.end());
        const std::uint64_t padded = (n + 7) / 8 * 8;
        // Object data is padded to a multiple of 8: 13 bytes are followed by 3 of padding, 16 by
        // none. Padding cut off by the end of the collection is left unread.
        if (padded != n && padded - n <= end - c.pos) VORLANT_TRY(c.skip(padded - n));
        out.objects.push_back(std::move(obj));
    }
    return out;
}

}  // namespace heddle::global_heap

namespace heddle::attribute_api {

std::optional<std::vector<std::uint8_t>> resolve_vlen_bytes_storage(std::span<const std::uint8_t> descriptor,
                                                                    const storage::Storage& storage,
                                                                    std::uint8_t offset_size,
                                                                    std::uint8_t length_size) {
    if (offset_size != 2 && offset_size != 4 && offset_size != 8) return std::nullopt;
    // With 8-byte offsets the address is at byte 4, the index at byte 12, and 16 bytes are needed.
    if (descriptor.size() < std::size_t{offset_size} + 8) return std::nullopt;
    const std::uint32_t length = io::load_u32_le(descriptor.data());
    const std::uint64_t address = io::load_uvar_le(descriptor.data() + 4, offset_size);
    const std::uint16_t index = io::load_u16_le(descriptor.data() + 4 + offset_size);
    // A null reference gives an empty value; nullopt is kept for a malformed descriptor, a
    // collection that does not parse or an index it does not hold.
    if (index == 0 || io::is_undefined_address(address, offset_size)) return std::vector<std::uint8_t>{};
    auto collection = global_heap::GlobalHeapCollection::parse_at_storage(storage, address, 0, length_size);
    if (!collection) return std::nullopt;
    for (auto& obj : collection->objects) {
        if (obj.index != index) continue;
        // An object shorter than the descriptor's length comes back as it is.
        if (obj.data.size() > length) obj.data.resize(length);
        return std::move(obj.data);
    }
    return std::nullopt;
}

}  // namespace heddle::attribute_api

namespace heddle::reference {

Result<std::vector<std::uint64_t>> read_object_references(std::span<const std::uint8_t> bytes,
                                                         std::uint8_t offset_size) {
    std::vector<std::uint64_t> out;
    if (offset_size == 0) return out;
    // Trailing bytes that do not fill a reference are ignored: 20 bytes at width 8 give 2.
    const std::size_t count = bytes.size() / offset_size;
    io::Cursor c(bytes);
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) out.push_back(VORLANT_TRY(c.read_offset(offset_size)));
    return out;
}

}  // namespace heddle::reference
