/*
 * Turns a message type number and its body into the matching HdfMessage. Most types go to a parser
 * of their own, which receives the declared size and finishes the body itself; a few short ones
 * are read in place and end with skip_to_end. A type without a case is not an error but is kept as
 * raw bytes.
 */
#include "heddle/messages/message.hpp"

#include "skip.hpp"

namespace heddle::messages {

namespace {

// Keeps the type number beside the undecoded body, so a caller can still tell which message it
// was.
Result<HdfMessage> raw(io::Cursor& c, std::uint16_t type, std::uint64_t size) {
    const auto bytes = VORLANT_TRY(c.read_bytes(size));
    return HdfMessage(Raw{type, {bytes.begin(), bytes.end()}});
}

}  // namespace

Result<HdfMessage> parse_message(std::uint16_t type, std::uint64_t size, io::Cursor& c, std::uint8_t offset_size,
                                 std::uint8_t length_size) {
    const std::size_t start = c.pos;
    switch (type) {
        case 0x0000:
            VORLANT_TRY(c.skip(size));
            return HdfMessage(Nil{});
        case 0x0001: return HdfMessage(VORLANT_TRY(dataspace::parse(c, length_size, size)));
        case 0x0002: return HdfMessage(VORLANT_TRY(link_info::parse(c, offset_size, size)));
        // The datatype parser returns a pair, of which only the first part is the message.
        case 0x0003: return HdfMessage(VORLANT_TRY(datatype::parse(c, size)).first);
        case 0x0004: return HdfMessage(VORLANT_TRY(fill_value::parse_old(c, size)));
        case 0x0005: return HdfMessage(VORLANT_TRY(fill_value::parse_new(c, size)));
        case 0x0006: return HdfMessage(VORLANT_TRY(link::parse(c, offset_size, size)));
        case 0x0007: return HdfMessage(VORLANT_TRY(external_files::parse(c, offset_size, length_size, size)));
        case 0x0008: return HdfMessage(VORLANT_TRY(layout::parse(c, offset_size, length_size, size)));
        case 0x000A: return HdfMessage(VORLANT_TRY(group_info::parse(c, size)));
        case 0x000B: return HdfMessage(VORLANT_TRY(filter_pipeline::parse(c, size)));
        case 0x000C: return HdfMessage(VORLANT_TRY(attribute::parse(c, length_size, size)));
        case 0x000D: return HdfMessage(Comment{VORLANT_TRY(c.read_fixed_string(size))});
        // The body is passed over without decoding, so the 0 stands for a time that was not read,
        // not for a stored one.
        case 0x000E:
            VORLANT_TRY(c.skip(size));
            return HdfMessage(ModificationTime{0});
        case 0x0010: {
            Continuation m;
            m.address = VORLANT_TRY(c.read_offset(offset_size));
            m.length = VORLANT_TRY(c.read_length(length_size));
            VORLANT_TRY(skip_to_end(c, start, size));
            return HdfMessage(m);
        }
        case 0x0011: {
            SymbolTable m;
            m.btree_address = VORLANT_TRY(c.read_offset(offset_size));
            m.local_heap_address = VORLANT_TRY(c.read_offset(offset_size));
            VORLANT_TRY(skip_to_end(c, start, size));
            return HdfMessage(m);
        }
        case 0x0012: return HdfMessage(ModificationTime{VORLANT_TRY(modification_time::parse_new(c, size))});
        case 0x0013: return HdfMessage(BTreeK{VORLANT_TRY(btree_k::parse(c, size))});
        case 0x0015: return HdfMessage(VORLANT_TRY(attribute_info::parse(c, offset_size, size)));
        case 0x0016: {
            // The leading byte is dropped and the count is the four bytes after it; in a body of 8
            // bytes, 5 are read here and skip_to_end passes the last 3.
            VORLANT_TRY(c.read_u8());
            ReferenceCount m{VORLANT_TRY(c.read_u32_le())};
            VORLANT_TRY(skip_to_end(c, start, size));
            return HdfMessage(m);
        }
        default: return raw(c, type, size);
    }
}

}  // namespace heddle::messages
