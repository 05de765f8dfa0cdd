/*
 * Gives decoded forms to three group messages and declares a parser for each, which reads from the
 * caller's cursor and returns either a whole value or an error. A link message carries its target
 * inline, while link info holds addresses that must be followed to reach links stored elsewhere.
 * Optional fields keep an absent value apart from a stored zero.
 */
#pragma once
// The link, link-info and group-info messages of new-style groups.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "heddle/error.hpp"
#include "heddle/io.hpp"

namespace heddle::messages::link {

struct Hard {
    std::uint64_t address = 0;
    friend bool operator==(const Hard&, const Hard&) = default;
};
// A path in the same file: absolute when it begins with "/", otherwise
// relative to the group holding the link.
struct Soft {
    std::string path;
    friend bool operator==(const Soft&, const Soft&) = default;
};
// The path is looked up inside the named file, not in the file that holds the link.
struct External {
    std::string file_name;
    std::string object_path;
    friend bool operator==(const External&, const External&) = default;
};
using LinkTarget = std::variant<Hard, Soft, External>;

struct LinkMessage {
    std::optional<std::uint64_t> creation_order;
    std::string name;
    // A default-constructed message holds Hard with address 0, because Hard is the first
    // alternative.
    LinkTarget target;
    friend bool operator==(const LinkMessage&, const LinkMessage&) = default;
};

[[nodiscard]] Result<LinkMessage> parse(io::Cursor& cursor, std::uint8_t offset_size, std::uint64_t size);

}  // namespace heddle::messages::link

namespace heddle::messages::link_info {

struct LinkInfoMessage {
    std::optional<std::uint64_t> max_creation_index;
    std::uint64_t fractal_heap_address = 0;
    std::uint64_t name_index_address = 0;
    std::optional<std::uint64_t> creation_order_index_address;
    // Tracking and indexing are separate: order can be recorded without an index sorted by it.
    bool creation_order_tracked = false;
    bool creation_order_indexed = false;
    friend bool operator==(const LinkInfoMessage&, const LinkInfoMessage&) = default;
};

[[nodiscard]] Result<LinkInfoMessage> parse(io::Cursor& cursor, std::uint8_t offset_size, std::uint64_t size);

}  // namespace heddle::messages::link_info

namespace heddle::messages::group_info {

struct GroupInfoMessage {
    // With a maximum of 8 and a minimum of 6, the ninth link moves a group to dense storage, and
    // dropping below six moves it back.
    std::optional<std::uint16_t> max_compact;
    std::optional<std::uint16_t> min_dense;
    std::optional<std::uint16_t> estimated_entries;
    std::optional<std::uint16_t> estimated_name_length;
    friend bool operator==(const GroupInfoMessage&, const GroupInfoMessage&) = default;
};

[[nodiscard]] Result<GroupInfoMessage> parse(io::Cursor& cursor, std::uint64_t size);

}  // namespace heddle::messages::group_info

namespace heddle::messages {
using group_info::GroupInfoMessage;
using link::LinkMessage;
using link_info::LinkInfoMessage;
}  // namespace heddle::messages
