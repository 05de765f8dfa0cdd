/*
 * Decodes two header messages: an attribute with its name, datatype, dataspace and raw value, and
 * the record that locates attributes stored elsewhere. The attribute parser reads four fixed
 * header fields first, because the sizes in them bound the three variable parts that follow. The
 * value's length is not stored; it is computed from the dataspace extents and the datatype size.
 * Both parsers remember where they began and finish by handing that position and the message size
 * to skip_to_end.
 */
#include <fmt/format.h>

#include "heddle/messages/attribute.hpp"
#include "skip.hpp"

namespace heddle::messages::attribute {

using vorlant_base::fail;

namespace {

// Moves the cursor to `target` when it has not passed it.
Result<void> pad_to(io::Cursor& c, std::size_t target) {
    if (c.pos < target) return c.skip(target - c.pos);
    return {};
}

std::size_t round8(std::size_t n) { return (n + 7) / 8 * 8; }

}  // namespace

Result<AttributeMessage> parse(io::Cursor& c, std::uint8_t length_size, std::uint64_t size) {
    const std::size_t start = c.pos;
    const std::uint8_t version = VORLANT_TRY(c.read_u8());
    if (version < 1 || version > 3) return fail(Error(Error::UnsupportedAttributeVersion{version}));
    const std::uint8_t flags = VORLANT_TRY(c.read_u8());
    const std::uint16_t name_size = VORLANT_TRY(c.read_u16_le());
    const std::uint16_t type_size = VORLANT_TRY(c.read_u16_le());
    const std::uint16_t space_size = VORLANT_TRY(c.read_u16_le());
    if (version == 3) VORLANT_TRY(c.read_u8());  // character set of the name
    // A shared datatype or dataspace holds a reference where the description
    // would be; reading the reference as a description gives garbage, so
    // version 2 refuses it as version 3 does.
    if (version >= 2 && (flags & 0x03) != 0) {
        return fail(Error::invalid_data(
            fmt::format("shared datatype/dataspace in attribute v{} is not supported", version)));
    }
    AttributeMessage m;
    const bool padded = version == 1;
    // Version 1 pads each of the three parts to a multiple of 8, measured from the part's own
    // start rather than from the message: a 5-byte name takes 8 bytes, so 3 are skipped.
    std::size_t at = c.pos;
    m.name = VORLANT_TRY(c.read_fixed_string(name_size));
    if (padded) VORLANT_TRY(pad_to(c, at + round8(name_size)));
    at = c.pos;
    // stored_size is the element size from the datatype header, used below to work out the value's
    // length; type_size is only the length of the description.
    auto [type, stored_size] = VORLANT_TRY(datatype::parse(c, type_size));
    m.datatype = std::move(type);
    if (padded) VORLANT_TRY(pad_to(c, at + round8(type_size)));
    at = c.pos;
    m.dataspace = VORLANT_TRY(dataspace::parse(c, length_size, space_size));
    if (padded) VORLANT_TRY(pad_to(c, at + round8(space_size)));

    std::uint64_t count = 0;
    if (m.dataspace.dims.empty()) {
        // With no extents, a scalar holds one element and any other kind holds none, so no value
        // bytes are read for it.
        count = m.dataspace.kind == dataspace::DataspaceKind::Scalar ? 1 : 0;
    } else {
        count = 1;
        for (const auto d : m.dataspace.dims) {
            // Dividing first detects overflow without causing it, and the zero test guards the
            // division. An extent of 0 makes the count 0, which is valid and leaves raw_data
            // empty.
            if (d != 0 && count > UINT64_MAX / d) return fail(Error::overflow("attribute element count"));
            count *= d;
        }
    }
    if (stored_size != 0 && count > UINT64_MAX / stored_size) return fail(Error::overflow("attribute byte size"));
    // Four elements of 8 bytes give 32 here. The value is copied as stored, with no byte-order
    // conversion.
    const std::uint64_t bytes = count * stored_size;
    if (bytes > 0) {
        const auto value = VORLANT_TRY(c.read_bytes(bytes));
        m.raw_data.assign(value.begin(), value.end());
    }
    VORLANT_TRY(skip_to_end(c, start, size));
    return m;
}

}  // namespace heddle::messages::attribute

namespace heddle::messages::attribute_info {

using vorlant_base::fail;

Result<AttributeInfoMessage> parse(io::Cursor& c, std::uint8_t offset_size, std::uint64_t size) {
    const std::size_t start = c.pos;
    const std::uint8_t version = VORLANT_TRY(c.read_u8());
    if (version != 0) return fail(Error::invalid_data(fmt::format("unsupported attribute info version: {}", version)));
    const std::uint8_t flags = VORLANT_TRY(c.read_u8());
    AttributeInfoMessage m;
    m.creation_order_tracked = (flags & 0x01) != 0;
    m.creation_order_indexed = (flags & 0x02) != 0;
    // The fields are packed, so an optional one that is absent takes no space. Reading this index
    // when its flag is clear would shift both addresses after it.
    if (m.creation_order_tracked) m.max_creation_index = VORLANT_TRY(c.read_u16_le());
    m.fractal_heap_address = VORLANT_TRY(c.read_offset(offset_size));
    m.name_index_address = VORLANT_TRY(c.read_offset(offset_size));
    if (m.creation_order_indexed) m.creation_order_index_address = VORLANT_TRY(c.read_offset(offset_size));
    VORLANT_TRY(skip_to_end(c, start, size));
    return m;
}

}  // namespace heddle::messages::attribute_info
