#pragma once
// The attribute message (0x000C, versions 1 to 3) and the attribute-info
// message (0x0015) that says where dense attributes are kept.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "heddle/error.hpp"
#include "heddle/io.hpp"
#include "heddle/messages/dataspace.hpp"
#include "heddle/messages/datatype.hpp"

namespace heddle::messages::attribute {

struct AttributeMessage {
    std::string name;
    datatype::Datatype datatype;
    dataspace::DataspaceMessage dataspace;
    // The value as stored: element count x the datatype's stored size.
    std::vector<std::uint8_t> raw_data;
    friend bool operator==(const AttributeMessage&, const AttributeMessage&) = default;
};

[[nodiscard]] Result<AttributeMessage> parse(io::Cursor& cursor, std::uint8_t length_size, std::uint64_t size);

}  // namespace heddle::messages::attribute

namespace heddle::messages::attribute_info {

struct AttributeInfoMessage {
    std::optional<std::uint16_t> max_creation_index;
    std::uint64_t fractal_heap_address = 0;
    std::uint64_t name_index_address = 0;
    std::optional<std::uint64_t> creation_order_index_address;
    bool creation_order_tracked = false;
    bool creation_order_indexed = false;
    friend bool operator==(const AttributeInfoMessage&, const AttributeInfoMessage&) = default;
};

[[nodiscard]] Result<AttributeInfoMessage> parse(io::Cursor& cursor, std::uint8_t offset_size, std::uint64_t size);

}  // namespace heddle::messages::attribute_info

namespace heddle::messages {
using attribute::AttributeMessage;
using attribute_info::AttributeInfoMessage;
}  // namespace heddle::messages
