/*
 * Decodes three kinds of message body, a link, link info and group info, from a cursor into plain
 * structs. Each parser notes its start position, checks the version byte and reads a flags byte
 * whose bits decide which optional fields are present, so the reads must stay in this order. The
 * closing skip_to_end then moves past whatever remains of the declared size. A wrong version or a
 * failed read returns an error at once.
 */
#include <fmt/format.h>

#include "heddle/messages/link.hpp"
#include "skip.hpp"

namespace heddle::messages::link {

using vorlant_base::fail;

Result<LinkMessage> parse(io::Cursor& c, std::uint8_t offset_size, std::uint64_t size) {
    const std::size_t start = c.pos;
    const std::uint8_t version = VORLANT_TRY(c.read_u8());
    if (version != 1) return fail(Error(Error::UnsupportedLinkVersion{version}));
    const std::uint8_t flags = VORLANT_TRY(c.read_u8());
    // Without bit 0x08 there is no type byte, and the type stays 0, a hard link.
    std::uint8_t type = 0;
    LinkMessage m;
    if (flags & 0x08) type = VORLANT_TRY(c.read_u8());
    if (flags & 0x04) m.creation_order = VORLANT_TRY(c.read_u64_le());
    if (flags & 0x10) VORLANT_TRY(c.read_u8());
    // The low two flag bits select the width of the name length, 1, 2, 4 or 8 bytes: flags 0x02
    // gives 1 << 2, a four-byte length.
    const std::uint64_t name_len = VORLANT_TRY(c.read_uvar(std::uint64_t{1} << (flags & 0x03)));
    m.name = VORLANT_TRY(c.read_fixed_string(name_len));
    switch (type) {
        case 0: m.target = Hard{VORLANT_TRY(c.read_offset(offset_size))}; break;
        case 1: {
            const std::uint16_t n = VORLANT_TRY(c.read_u16_le());
            m.target = Soft{VORLANT_TRY(c.read_fixed_string(n))};
            break;
        }
        case 64: {
            const std::uint16_t n = VORLANT_TRY(c.read_u16_le());
            // Taken after the length field, because n counts the leading byte and both strings but
            // not itself.
            const std::size_t value_start = c.pos;
            VORLANT_TRY(c.read_u8());
            External e;
            e.file_name = VORLANT_TRY(c.read_null_terminated_string());
            e.object_path = VORLANT_TRY(c.read_null_terminated_string());
            VORLANT_TRY(skip_to_end(c, value_start, n));
            m.target = std::move(e);
            break;
        }
        default: return fail(Error(Error::UnsupportedLinkType{type}));
    }
    VORLANT_TRY(skip_to_end(c, start, size));
    return m;
}

}  // namespace heddle::messages::link

namespace heddle::messages::link_info {

using vorlant_base::fail;

Result<LinkInfoMessage> parse(io::Cursor& c, std::uint8_t offset_size, std::uint64_t size) {
    const std::size_t start = c.pos;
    const std::uint8_t version = VORLANT_TRY(c.read_u8());
    if (version != 0) return fail(Error::invalid_data(fmt::format("unsupported link info version: {}", version)));
    const std::uint8_t flags = VORLANT_TRY(c.read_u8());
    LinkInfoMessage m;
    m.creation_order_tracked = (flags & 0x01) != 0;
    m.creation_order_indexed = (flags & 0x02) != 0;
    // Present only with bit 0x01; when it is clear, the next bytes are already the heap address.
    if (m.creation_order_tracked) m.max_creation_index = VORLANT_TRY(c.read_u64_le());
    m.fractal_heap_address = VORLANT_TRY(c.read_offset(offset_size));
    m.name_index_address = VORLANT_TRY(c.read_offset(offset_size));
    if (m.creation_order_indexed) m.creation_order_index_address = VORLANT_TRY(c.read_offset(offset_size));
    VORLANT_TRY(skip_to_end(c, start, size));
    return m;
}

}  // namespace heddle::messages::link_info

namespace heddle::messages::group_info {

using vorlant_base::fail;

Result<GroupInfoMessage> parse(io::Cursor& c, std::uint64_t size) {
    const std::size_t start = c.pos;
    const std::uint8_t version = VORLANT_TRY(c.read_u8());
    if (version != 0) return fail(Error::invalid_data(fmt::format("unsupported group info version: {}", version)));
    const std::uint8_t flags = VORLANT_TRY(c.read_u8());
    GroupInfoMessage m;
    // Each flag bit governs a pair of 16-bit fields, four bytes that are both there or both
    // absent.
    if (flags & 0x01) {
        m.max_compact = VORLANT_TRY(c.read_u16_le());
        m.min_dense = VORLANT_TRY(c.read_u16_le());
    }
    if (flags & 0x02) {
        m.estimated_entries = VORLANT_TRY(c.read_u16_le());
        m.estimated_name_length = VORLANT_TRY(c.read_u16_le());
    }
    VORLANT_TRY(skip_to_end(c, start, size));
    return m;
}

}  // namespace heddle::messages::group_info
