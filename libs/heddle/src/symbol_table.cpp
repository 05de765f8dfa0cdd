/*
 * Decodes the structures behind old-style HDF5 groups: symbol table nodes with their entries, and
 * the local heap that holds the link names. An entry stores only the offset of its name, which
 * get_string_storage turns into text with the help of a parsed heap header. The cursor parsers
 * leave the cursor just behind what they read, so entries can be parsed back to back.
 */
#include "heddle/symbol_table.hpp"

#include <algorithm>

#include "heddle/local_heap.hpp"

namespace heddle::symbol_table {

using vorlant_base::fail;

Result<SymbolTableEntry> SymbolTableEntry::parse(io::Cursor& c, std::uint8_t offset_size) {
    SymbolTableEntry e;
    e.link_name_offset = VORLANT_TRY(c.read_offset(offset_size));
    e.object_header_address = VORLANT_TRY(c.read_offset(offset_size));
    e.cache_type = VORLANT_TRY(c.read_u32_le());
    VORLANT_TRY(c.skip(4));
    // Taken in full whatever the cache type, so that the cursor ends at the next entry.
    const auto pad = VORLANT_TRY(c.read_bytes(16));
    std::copy(pad.begin(), pad.end(), e.scratch_pad.begin());
    // Only type 1 is read as a pair of addresses. They are parsed from the copy with a second
    // cursor, which leaves c where it is; with 4-byte offsets they fill the first 8 of the 16
    // bytes.
    if (e.cache_type == 1) {
        io::Cursor pc(e.scratch_pad);
        e.cached_btree_address = VORLANT_TRY(pc.read_offset(offset_size));
        e.cached_heap_address = VORLANT_TRY(pc.read_offset(offset_size));
    }
    return e;
}

Result<SymbolTableNode> SymbolTableNode::parse(io::Cursor& c, std::uint8_t offset_size) {
    const auto sig = VORLANT_TRY(c.read_bytes(4));
    if (!std::equal(sig.begin(), sig.end(), "SNOD")) return fail(Error(Error::InvalidSymbolTableNodeSignature{}));
    const auto version = VORLANT_TRY(c.read_u8());
    if (version != 1) return fail(Error(Error::UnsupportedSymbolTableNodeVersion{version}));
    VORLANT_TRY(c.skip(1));
    const auto count = VORLANT_TRY(c.read_u16_le());
    SymbolTableNode node;
    // Each entry takes at least 2 * 2 + 24 bytes: reserve no more than the
    // bytes left can hold.
    node.entries.reserve(std::min<std::size_t>(count, c.remaining() / 28));
    // The stored count decides how many entries are read; one that runs past the data fails the
    // whole node.
    for (std::uint16_t i = 0; i < count; ++i) node.entries.push_back(VORLANT_TRY(SymbolTableEntry::parse(c, offset_size)));
    return node;
}

}  // namespace heddle::symbol_table

namespace heddle::local_heap {

using vorlant_base::fail;

Result<LocalHeap> LocalHeap::parse(io::Cursor& c, std::uint8_t offset_size, std::uint8_t length_size) {
    const auto sig = VORLANT_TRY(c.read_bytes(4));
    if (!std::equal(sig.begin(), sig.end(), "HEAP")) return fail(Error(Error::InvalidLocalHeapSignature{}));
    const auto version = VORLANT_TRY(c.read_u8());
    if (version != 0) return fail(Error(Error::UnsupportedLocalHeapVersion{version}));
    VORLANT_TRY(c.skip(3));
    LocalHeap h;
    h.data_segment_size = VORLANT_TRY(c.read_length(length_size));
    h.free_list_offset = VORLANT_TRY(c.read_length(length_size));
    h.data_segment_address = VORLANT_TRY(c.read_offset(offset_size));
    return h;
}

Result<LocalHeap> LocalHeap::parse_at_storage(const storage::Storage& storage, std::uint64_t address,
                                              std::uint8_t offset_size, std::uint8_t length_size) {
    // The fixed part is 8 bytes: signature, version and 3 skipped. Two lengths and one address
    // follow, so 8-byte fields make 8 + 16 + 8 = 32.
    const auto buf = VORLANT_TRY(storage.read_range(address, 8 + 2 * std::uint64_t{length_size} + offset_size));
    io::Cursor c(buf.deref());
    return parse(c, offset_size, length_size);
}

Result<std::string> LocalHeap::get_string_storage(const LocalHeap& heap, std::uint64_t offset,
                                                  const storage::Storage& storage) {
    // An offset equal to the size is refused too, as not even a terminator would fit there. This
    // also keeps the subtraction in the read below above zero.
    if (offset >= heap.data_segment_size) return fail(Error(Error::OffsetOutOfBounds{offset}));
    if (offset > UINT64_MAX - heap.data_segment_address) return fail(Error(Error::OffsetOutOfBounds{offset}));
    // The length of a string is not stored, so everything up to the end of the segment is read and
    // then searched for the terminator.
    const auto buf = VORLANT_TRY(storage.read_range(heap.data_segment_address + offset, heap.data_segment_size - offset));
    const auto bytes = buf.deref();
    const auto zero = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
    // A name has to end inside the segment; it is not followed into the bytes behind it.
    if (zero == bytes.end()) return fail(Error::invalid_data("local heap string missing null terminator"));
    const auto text = bytes.first(static_cast<std::size_t>(zero - bytes.begin()));
    // An empty reason means the text is valid UTF-8; otherwise the reason goes into the error.
    if (auto why = io::utf8_error(text); !why.empty()) {
        return fail(Error::invalid_data("invalid UTF-8 in local heap string: " + why));
    }
    return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

}  // namespace heddle::local_heap
