#pragma once
// The small object-header messages: fill value, modification time, external
// data files, B-tree K values and the shared-message reference.

#include <array>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "heddle/error.hpp"
#include "heddle/io.hpp"

namespace heddle::messages {

namespace fill_value {

struct FillValueMessage {
    // The fill value's bytes in the dataset's element encoding.
    std::optional<std::vector<std::uint8_t>> value;
    bool defined = false;
    // 0 on allocation, 1 never, 2 when set by the user.
    std::uint8_t write_time = 0;
    friend bool operator==(const FillValueMessage&, const FillValueMessage&) = default;
};

// The fill-value message of type 0x0005 (versions 1 to 3).
[[nodiscard]] Result<FillValueMessage> parse_new(io::Cursor& cursor, std::uint64_t size);
// The old form, type 0x0004: a size and that many bytes.
[[nodiscard]] Result<FillValueMessage> parse_old(io::Cursor& cursor, std::uint64_t size);

}  // namespace fill_value

namespace modification_time {
// Seconds since the Unix epoch (type 0x0012, version 1).
[[nodiscard]] Result<std::uint32_t> parse_new(io::Cursor& cursor, std::uint64_t size);
}  // namespace modification_time

namespace external_files {

struct ExternalFileSlot {
    std::uint64_t name_offset = 0;
    std::uint64_t file_offset = 0;
    std::uint64_t size = 0;
    friend bool operator==(const ExternalFileSlot&, const ExternalFileSlot&) = default;
};

struct ExternalFilesMessage {
    std::uint64_t heap_address = 0;
    std::vector<ExternalFileSlot> slots;
    friend bool operator==(const ExternalFilesMessage&, const ExternalFilesMessage&) = default;
};

[[nodiscard]] Result<ExternalFilesMessage> parse(io::Cursor& cursor, std::uint8_t offset_size,
                                                 std::uint8_t length_size, std::uint64_t size);

}  // namespace external_files

namespace btree_k {
// The indexed-storage internal node K.
[[nodiscard]] Result<std::uint16_t> parse(io::Cursor& cursor, std::uint64_t size);
}  // namespace btree_k

namespace shared {

struct HeapId {
    std::array<std::uint8_t, 8> id{};
    friend bool operator==(const HeapId&, const HeapId&) = default;
};
struct Address {
    std::uint64_t address = 0;
    friend bool operator==(const Address&, const Address&) = default;
};

// Where a shared message really lives: the 8-byte heap ID of a message in
// the file's shared-message table, or another object's header address.
struct SharedMessage {
    using HeapId = shared::HeapId;
    using Address = shared::Address;
    std::variant<HeapId, Address> value;
    friend bool operator==(const SharedMessage&, const SharedMessage&) = default;
};

[[nodiscard]] Result<SharedMessage> parse(io::Cursor& cursor, std::uint8_t offset_size, std::uint64_t size);

}  // namespace shared

using external_files::ExternalFilesMessage;
using fill_value::FillValueMessage;
using shared::SharedMessage;

}  // namespace heddle::messages
