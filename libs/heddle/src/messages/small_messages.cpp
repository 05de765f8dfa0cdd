/*
 * Holds the parsers for small message bodies: dataspace, fill value, modification time, external
 * files, B-tree K and the shared message reference. They work alike: remember the start position,
 * read the fields in stored order, then let skip_to_end pass what is left of the declared size.
 * They keep no state between calls, and a failed read ends the parse with that error. The shared
 * reference parser only records where the real message is; following it is left to the object
 * header code.
 */
#include <fmt/format.h>

#include "heddle/messages/dataspace.hpp"
#include "heddle/messages/small_messages.hpp"
#include "skip.hpp"

namespace heddle::messages {

using vorlant_base::fail;

namespace dataspace {

Result<DataspaceMessage> parse(io::Cursor& c, std::uint8_t length_size, std::uint64_t size) {
    const std::size_t start = c.pos;
    DataspaceMessage m;
    const std::uint8_t version = VORLANT_TRY(c.read_u8());
    if (version != 1 && version != 2) return fail(Error(Error::UnsupportedDataspaceVersion{version}));
    const std::uint8_t rank = VORLANT_TRY(c.read_u8());
    const std::uint8_t flags = VORLANT_TRY(c.read_u8());
    m.rank = rank;
    // Version 1 stores no type byte, so the kind follows from the rank: 0 is scalar, anything else
    // simple. Only version 2 can yield a null dataspace.
    if (version == 1) {
        VORLANT_TRY(c.skip(5));
        m.kind = rank == 0 ? DataspaceKind::Scalar : DataspaceKind::Simple;
    } else {
        const std::uint8_t type = VORLANT_TRY(c.read_u8());
        if (type > 2) return fail(Error::invalid_data(fmt::format("unknown dataspace type: {}", type)));
        m.kind = type == 0 ? DataspaceKind::Scalar : type == 1 ? DataspaceKind::Simple : DataspaceKind::Null;
    }
    m.dims.reserve(rank);
    for (std::uint8_t i = 0; i < rank; ++i) m.dims.push_back(VORLANT_TRY(c.read_length(length_size)));
    // The maximum extents follow all the current ones rather than alternating with them: with rank
    // 2 and 8-byte lengths, 16 bytes of dims come first, then 16 of max.
    if (flags & 0x01) {
        std::vector<std::uint64_t> max;
        max.reserve(rank);
        for (std::uint8_t i = 0; i < rank; ++i) max.push_back(VORLANT_TRY(c.read_length(length_size)));
        m.max_dims = std::move(max);
    }
    // Version 1 may carry one more length per dimension; these are read only to get past them.
    if (version == 1 && rank > 0 && (flags & 0x02)) {
        for (std::uint8_t i = 0; i < rank; ++i) VORLANT_TRY(c.read_length(length_size));
    }
    VORLANT_TRY(skip_to_end(c, start, size));
    return m;
}

}  // namespace dataspace

namespace fill_value {

namespace {

// Reads a 32-bit length and that many bytes. A length of 0 gives no value instead of an empty
// vector, and parse_old relies on this to set defined.
Result<std::optional<std::vector<std::uint8_t>>> read_value(io::Cursor& c) {
    const std::uint32_t n = VORLANT_TRY(c.read_u32_le());
    const auto bytes = VORLANT_TRY(c.read_bytes(n));
    if (n == 0) return std::optional<std::vector<std::uint8_t>>();
    return std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

}  // namespace

Result<FillValueMessage> parse_new(io::Cursor& c, std::uint64_t size) {
    const std::size_t start = c.pos;
    FillValueMessage m;
    const std::uint8_t version = VORLANT_TRY(c.read_u8());
    if (version == 1 || version == 2) {
        VORLANT_TRY(c.skip(1));
        const std::uint8_t w = VORLANT_TRY(c.read_u8());
        // Codes other than 1 and 2 are folded into 0, so write_time is always 0, 1 or 2.
        m.write_time = (w == 1 || w == 2) ? w : 0;
        const std::uint8_t d = VORLANT_TRY(c.read_u8());
        m.defined = d != 0;
        // A stored length of 0 leaves value empty while defined stays true, so check value itself
        // before using its bytes.
        if (d != 0) m.value = VORLANT_TRY(read_value(c));
    } else if (version == 3) {
        const std::uint8_t flags = VORLANT_TRY(c.read_u8());
        // Version 3 packs everything into one byte: flags 0x29 gives (0x29 >> 2) & 3 = 2 as the
        // write time, and its bit 0x20 says that a value follows.
        const std::uint8_t w = (flags >> 2) & 0x03;
        m.write_time = (w == 1 || w == 2) ? w : 0;
        // Bit 4 says the fill value is undefined, bit 5 that one is defined
        // and follows (as libhdf5 writes them: a user's fill value has 0x20).
        if (flags & 0x10) {
            m.defined = false;
        } else if (flags & 0x20) {
            m.defined = true;
            m.value = VORLANT_TRY(read_value(c));
        }
    } else {
        return fail(Error(Error::UnsupportedFillValueVersion{version}));
    }
    VORLANT_TRY(skip_to_end(c, start, size));
    return m;
}

Result<FillValueMessage> parse_old(io::Cursor& c, std::uint64_t size) {
    const std::size_t start = c.pos;
    FillValueMessage m;
    // This form has no version byte and starts with the value's length. A body under four bytes
    // cannot hold that length, so the message keeps its initial state.
    if (size >= 4) {
        m.value = VORLANT_TRY(read_value(c));
        m.defined = m.value.has_value();
    }
    VORLANT_TRY(skip_to_end(c, start, size));
    return m;
}

}  // namespace fill_value

namespace modification_time {

Result<std::uint32_t> parse_new(io::Cursor& c, std::uint64_t size) {
    const std::size_t start = c.pos;
    const std::uint8_t version = VORLANT_TRY(c.read_u8());
    if (version != 1) {
        return fail(Error::invalid_data(fmt::format("unsupported modification time version: {}", version)));
    }
    VORLANT_TRY(c.skip(3));
    const std::uint32_t seconds = VORLANT_TRY(c.read_u32_le());
    VORLANT_TRY(skip_to_end(c, start, size));
    return seconds;
}

}  // namespace modification_time

namespace external_files {

Result<ExternalFilesMessage> parse(io::Cursor& c, std::uint8_t offset_size, std::uint8_t length_size,
                                   std::uint64_t size) {
    const std::size_t start = c.pos;
    ExternalFilesMessage m;
    VORLANT_TRY(c.skip(4));  // version, reserved
    VORLANT_TRY(c.read_u16_le());
    const std::uint16_t used = VORLANT_TRY(c.read_u16_le());
    m.heap_address = VORLANT_TRY(c.read_offset(offset_size));
    // The slot count comes from the file, so the reservation is also limited by the bytes left. A
    // slot is three lengths, at least 6 bytes when a length takes two or more: a count of 65535
    // with 60 bytes left reserves room for 10.
    m.slots.reserve(std::min<std::size_t>(used, c.remaining() / 6));
    for (std::uint16_t i = 0; i < used; ++i) {
        ExternalFileSlot s;
        s.name_offset = VORLANT_TRY(c.read_length(length_size));
        s.file_offset = VORLANT_TRY(c.read_length(length_size));
        s.size = VORLANT_TRY(c.read_length(length_size));
        m.slots.push_back(s);
    }
    VORLANT_TRY(skip_to_end(c, start, size));
    return m;
}

}  // namespace external_files

namespace btree_k {

Result<std::uint16_t> parse(io::Cursor& c, std::uint64_t size) {
    const std::size_t start = c.pos;
    VORLANT_TRY(c.skip(1));
    const std::uint16_t k = VORLANT_TRY(c.read_u16_le());
    VORLANT_TRY(skip_to_end(c, start, size));
    return k;
}

}  // namespace btree_k

namespace shared {

Result<SharedMessage> parse(io::Cursor& c, std::uint8_t offset_size, std::uint64_t size) {
    const std::size_t start = c.pos;
    SharedMessage m;
    const std::uint8_t version = VORLANT_TRY(c.read_u8());
    if (version == 1) {
        // Seven bytes after the version put the address at offset 8 of the body.
        VORLANT_TRY(c.skip(7));
        m.value = SharedMessage::Address{VORLANT_TRY(c.read_offset(offset_size))};
    } else if (version == 2 || version == 3) {
        const std::uint8_t type = VORLANT_TRY(c.read_u8());
        // Types 1 and 3 carry an 8-byte heap id, type 2 the address of another object header.
        // resolve_shared_messages_storage can follow only the address form.
        if (type == 1 || type == 3) {
            SharedMessage::HeapId id;
            const auto bytes = VORLANT_TRY(c.read_bytes(8));
            std::copy(bytes.begin(), bytes.end(), id.id.begin());
            m.value = id;
        } else if (type == 2) {
            m.value = SharedMessage::Address{VORLANT_TRY(c.read_offset(offset_size))};
        } else {
            return fail(Error::invalid_data(fmt::format("unknown shared message type: {}", type)));
        }
    } else {
        return fail(Error::invalid_data(fmt::format("unsupported shared message version: {}", version)));
    }
    VORLANT_TRY(skip_to_end(c, start, size));
    return m;
}

}  // namespace shared

}  // namespace heddle::messages
