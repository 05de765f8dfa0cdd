#pragma once
// Object headers (versions 1 and 2): the ordered message list of a group,
// dataset or committed datatype, gathered over all continuation chunks.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "heddle/error.hpp"
#include "heddle/messages/message.hpp"
#include "heddle/storage.hpp"

namespace heddle::object_header {

// Continuation chunks still to read: (address, length), last pushed first.
using PendingContinuations = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

struct ObjectHeader {
    // The first chunk's messages in file order, then each continuation
    // chunk's, chunks taken last-pushed first.
    std::vector<messages::HdfMessage> messages;
    std::optional<std::uint32_t> modification_time;
    std::uint32_t reference_count = 0;
    std::uint8_t version = 1;

    [[nodiscard]] static Result<ObjectHeader> parse_at_storage(const storage::Storage& storage, std::uint64_t address,
                                                               std::uint8_t offset_size, std::uint8_t length_size);

    static Result<void> read_v1_messages_from_slice(std::span<const std::uint8_t> area, std::uint8_t offset_size,
                                                    std::uint8_t length_size,
                                                    std::vector<messages::HdfMessage>& messages,
                                                    PendingContinuations& pending);
    static Result<void> read_v2_messages_from_slice(std::span<const std::uint8_t> area, std::uint8_t offset_size,
                                                    std::uint8_t length_size, bool creation_order_tracked,
                                                    std::vector<messages::HdfMessage>& messages,
                                                    PendingContinuations& pending);
    // One "OCHK" chunk of `length` bytes at `address`.
    static Result<void> read_v2_continuation_chunk_storage(const storage::Storage& storage, std::uint64_t address,
                                                           std::uint64_t length, std::uint8_t offset_size,
                                                           std::uint8_t length_size, bool creation_order_tracked,
                                                           std::vector<messages::HdfMessage>& messages,
                                                           PendingContinuations& pending);

    // Replaces each Shared message by the message it stands for, in place.
    static Result<void> resolve_shared_messages_storage(std::vector<messages::HdfMessage>& messages,
                                                        const storage::Storage& storage, std::uint8_t offset_size,
                                                        std::uint8_t length_size);
};

}  // namespace heddle::object_header
