/*
 * Reads a version 1 or 2 object header from storage into one list of messages. parse_at_storage
 * probes the start to tell the versions apart, reads the first chunk and passes its message area
 * to the loop for that version. Both loops hand bodies to record_message, which queues
 * continuations on a pending list; parse_at_storage empties that list, and ChunkGuard must accept
 * each continuation chunk before it is read. Resolving shared messages is a separate step on a
 * finished list, and it calls parse_at_storage again for each address it follows.
 */
#include "heddle/object_header.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "heddle/checksum.hpp"
#include "heddle/io.hpp"

namespace heddle::object_header {

using messages::HdfMessage;
using vorlant_base::fail;

namespace {

// One message once its header has been read: null, shared, continuation or
// a parsed body. Shared by both message loops.
Result<void> record_message(std::uint16_t type, std::uint8_t flags, std::span<const std::uint8_t> data,
                            std::uint8_t offset_size, std::uint8_t length_size, std::vector<HdfMessage>& out,
                            PendingContinuations& pending) {
    // The cursor covers this one body only, so a parser cannot read on into the next message.
    io::Cursor c(data);
    if (type == 0) {
        // The order of the tests matters: a null message is recognised before its flags are looked
        // at, and the shared bit comes before the type, because a shared body holds a reference
        // and not the layout its type would suggest.
        out.emplace_back(messages::Nil{});
    } else if (flags & 0x02) {
        out.emplace_back(VORLANT_TRY(messages::shared::parse(c, offset_size, data.size())));
    } else if (type == 0x0010) {
        const std::uint64_t address = VORLANT_TRY(c.read_offset(offset_size));
        const std::uint64_t length = VORLANT_TRY(c.read_length(length_size));
        pending.emplace_back(address, length);
        // The marker keeps the continuation's place in the list; the messages of its chunk are
        // appended later, when the pending list is emptied.
        out.emplace_back(messages::ContinuationMarker{});
    } else {
        out.push_back(VORLANT_TRY(messages::parse_message(type, data.size(), c, offset_size, length_size)));
    }
    return {};
}

bool all_zero(std::span<const std::uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// A damaged header can send its continuations round in a circle, or through
// overlapping chunks; every chunk is read once and the chunks of one header
// together can be no larger than the file.
class ChunkGuard {
public:
    explicit ChunkGuard(std::uint64_t file_len) : budget_(file_len) {}
    Result<void> visit(std::uint64_t address, std::uint64_t length) {
        if (!seen_.insert(address).second) {
            return fail(Error::invalid_data(fmt::format("object header continuation cycle at {:#x}", address)));
        }
        // Comparing before subtracting keeps the unsigned budget from wrapping. In a file of 1000
        // bytes, chunks of 600 and 300 leave 100, and a further chunk of 200 is refused.
        if (length > budget_) return fail(Error::invalid_data("object header chunks exceed the file size"));
        budget_ -= length;
        return {};
    }

private:
    std::unordered_set<std::uint64_t> seen_;
    std::uint64_t budget_;
};

}  // namespace

Result<void> ObjectHeader::read_v1_messages_from_slice(std::span<const std::uint8_t> area, std::uint8_t offset_size,
                                                       std::uint8_t length_size, std::vector<HdfMessage>& messages,
                                                       PendingContinuations& pending) {
    io::Cursor c(area);
    // A message header takes 8 bytes here: type 2, size 2, flags 1 and 3 skipped. A shorter rest
    // cannot hold another message and is ignored.
    while (c.remaining() >= 8) {
        const std::uint16_t type = VORLANT_TRY(c.read_u16_le());
        const std::uint16_t size = VORLANT_TRY(c.read_u16_le());
        const std::uint8_t flags = VORLANT_TRY(c.read_u8());
        VORLANT_TRY(c.skip(3));
        if (size > c.remaining()) {
            return fail(Error::invalid_data(fmt::format("v1 message data ({} bytes) extends past header chunk end", size)));
        }
        const auto data = VORLANT_TRY(c.read_bytes(size));
        VORLANT_TRY(record_message(type, flags, data, offset_size, length_size, messages, pending));
    }
    return {};
}

Result<void> ObjectHeader::read_v2_messages_from_slice(std::span<const std::uint8_t> area, std::uint8_t offset_size,
                                                       std::uint8_t length_size, bool creation_order_tracked,
                                                       std::vector<HdfMessage>& messages,
                                                       PendingContinuations& pending) {
    io::Cursor c(area);
    // Type, size and flags take 1 + 2 + 1 bytes; tracking the creation order adds 2 more, which
    // are skipped below.
    const std::size_t h = creation_order_tracked ? 6 : 4;
    while (c.remaining() >= h) {
        const std::uint8_t type = VORLANT_TRY(c.read_u8());
        const std::uint16_t size = VORLANT_TRY(c.read_u16_le());
        const std::uint8_t flags = VORLANT_TRY(c.read_u8());
        if (creation_order_tracked) VORLANT_TRY(c.skip(2));
        if (type == 0) {
            // An empty null message followed only by zeros is taken as the unused end of the
            // chunk. With 12 zero bytes left and 4-byte headers, the first header is consumed, the
            // other 8 bytes are found to be zero and the loop stops, where it would otherwise add
            // three Nil entries.
            if (size == 0 && all_zero(area.subspan(c.pos))) break;
            VORLANT_TRY(c.skip(size));
            messages.emplace_back(messages::Nil{});
            continue;
        }
        if (size > c.remaining()) {
            return fail(Error::invalid_data(fmt::format("v2 message data ({} bytes) extends past chunk end", size)));
        }
        const auto data = VORLANT_TRY(c.read_bytes(size));
        VORLANT_TRY(record_message(type, flags, data, offset_size, length_size, messages, pending));
    }
    return {};
}

Result<void> ObjectHeader::read_v2_continuation_chunk_storage(const storage::Storage& storage, std::uint64_t address,
                                                              std::uint64_t length, std::uint8_t offset_size,
                                                              std::uint8_t length_size, bool creation_order_tracked,
                                                              std::vector<HdfMessage>& messages,
                                                              PendingContinuations& pending) {
    const auto buf = VORLANT_TRY(storage.read_range(address, length));
    const auto bytes = buf.deref();
    // Signature and checksum take 4 bytes each, so requiring 8 also keeps the two subtractions of
    // 4 below from going under zero.
    if (bytes.size() < 8 || !std::equal(bytes.begin(), bytes.begin() + 4, "OCHK")) {
        return fail(Error(Error::InvalidObjectHeaderSignature{}));
    }
    // The checksum covers everything before itself, signature included. In a chunk of 40 bytes,
    // body_end is 36, bytes 0 to 35 are hashed and the messages are the 32 bytes from offset 4.
    const std::size_t body_end = bytes.size() - 4;
    const std::uint32_t stored = io::load_u32_le(bytes.data() + body_end);
    const std::uint32_t computed = checksum::jenkins_lookup3(bytes.first(body_end));
    if (stored != computed) return fail(Error(Error::ChecksumMismatch{stored, computed}));
    return read_v2_messages_from_slice(bytes.subspan(4, body_end - 4), offset_size, length_size,
                                       creation_order_tracked, messages, pending);
}

Result<ObjectHeader> ObjectHeader::parse_at_storage(const storage::Storage& storage, std::uint64_t address,
                                                    std::uint8_t offset_size, std::uint8_t length_size) {
    const std::uint64_t len = storage.len();
    // 64 bytes are enough for either prefix: version 1 needs 16, version 2 at most 6 + 16 + 4 + 8
    // = 34. An address at or past the end gets the full 64, since len - address could wrap.
    const std::uint64_t probe_len = address >= len ? 64 : std::min<std::uint64_t>(64, len - address);
    const auto probe = VORLANT_TRY(storage.read_range(address, probe_len));
    io::Cursor c(probe.deref());
    ChunkGuard guard(len);
    ObjectHeader header;
    PendingContinuations pending;

    // Version 1 has no signature and begins with its version byte, so a missing "OHDR" leads to
    // the version 1 path below.
    if (probe.size() >= 4 && std::equal(probe.data(), probe.data() + 4, "OHDR")) {
        VORLANT_TRY(c.skip(4));
        const std::uint8_t version = VORLANT_TRY(c.read_u8());
        if (version != 2) return fail(Error(Error::UnsupportedObjectHeaderVersion{version}));
        const std::uint8_t flags = VORLANT_TRY(c.read_u8());
        if (flags & 0x20) {
            VORLANT_TRY(c.skip(4));
            header.modification_time = VORLANT_TRY(c.read_u32_le());
            VORLANT_TRY(c.skip(8));
        }
        if (flags & 0x10) VORLANT_TRY(c.skip(4));
        // This counts the message area alone, without the prefix before it or the checksum after
        // it. With flags 0 the prefix is 7 bytes, so a chunk0 of 120 means reading 131 bytes, with
        // the checksum at offset 127.
        const std::uint64_t chunk0 = VORLANT_TRY(c.read_uvar(std::uint64_t{1} << (flags & 0x03)));
        const std::uint64_t prefix = c.pos;
        const auto buf = VORLANT_TRY(storage.read_range(address, prefix + chunk0 + 4));
        VORLANT_TRY(guard.visit(address, prefix + chunk0 + 4));
        const auto bytes = buf.deref();
        const std::size_t body_end = static_cast<std::size_t>(prefix + chunk0);
        const std::uint32_t stored = io::load_u32_le(bytes.data() + body_end);
        const std::uint32_t computed = checksum::jenkins_lookup3(bytes.first(body_end));
        if (stored != computed) return fail(Error(Error::ChecksumMismatch{stored, computed}));
        const bool creation_order = (flags & 0x04) != 0;
        VORLANT_TRY(read_v2_messages_from_slice(bytes.subspan(prefix, chunk0), offset_size, length_size,
                                                creation_order, header.messages, pending));
        while (!pending.empty()) {
            // The entry is copied out and removed before its chunk is read, because parsing that
            // chunk may append to the same list. The newest entry goes first, so two continuations
            // found in one chunk are read in reverse order.
            const auto [a, n] = pending.back();
            pending.pop_back();
            VORLANT_TRY(guard.visit(a, n));  // before the read: a cycle must not read again
            VORLANT_TRY(read_v2_continuation_chunk_storage(storage, a, n, offset_size, length_size, creation_order,
                                                           header.messages, pending));
        }
        header.version = 2;
        // The version 2 prefix has no reference count; one stored as a message stays in the
        // message list.
        header.reference_count = 0;
        return header;
    }

    const std::uint8_t version = VORLANT_TRY(c.read_u8());
    if (version != 1) return fail(Error(Error::UnsupportedObjectHeaderVersion{version}));
    VORLANT_TRY(c.skip(1));
    const std::uint16_t count = VORLANT_TRY(c.read_u16_le());
    header.reference_count = VORLANT_TRY(c.read_u32_le());
    const std::uint32_t data_size = VORLANT_TRY(c.read_u32_le());
    VORLANT_TRY(c.skip(4));
    const auto buf = VORLANT_TRY(storage.read_range(address, std::uint64_t{data_size} + 16));
    VORLANT_TRY(guard.visit(address, std::uint64_t{data_size} + 16));
    // The count only sizes the reservation; the loop runs until the bytes are used up. A message
    // takes at least 8 bytes, so a count of 65535 with a data_size of 80 reserves room for 10.
    header.messages.reserve(std::min<std::size_t>(count, data_size / 8));
    VORLANT_TRY(read_v1_messages_from_slice(buf.deref().subspan(16), offset_size, length_size, header.messages,
                                            pending));
    while (!pending.empty()) {
        const auto [a, n] = pending.back();
        pending.pop_back();
        VORLANT_TRY(guard.visit(a, n));
        const auto chunk = VORLANT_TRY(storage.read_range(a, n));
        // Version 1 chunks have neither signature nor checksum, so the whole range goes to the
        // message loop.
        VORLANT_TRY(read_v1_messages_from_slice(chunk.deref(), offset_size, length_size, header.messages, pending));
    }
    header.version = 1;
    return header;
}

// Replaces each shared reference with a message from the header it points to, keeping the order of
// the list. Without references the list is left untouched; otherwise a new list is built and
// swapped in at the end. A heap id stops the work with an error, since only addresses can be
// followed.
Result<void> ObjectHeader::resolve_shared_messages_storage(std::vector<HdfMessage>& messages,
                                                           const storage::Storage& storage, std::uint8_t offset_size,
                                                           std::uint8_t length_size) {
    if (std::none_of(messages.begin(), messages.end(), [](const HdfMessage& m) { return m.is<messages::SharedMessage>(); })) {
        return {};
    }
    std::vector<HdfMessage> out;
    out.reserve(messages.size());
    for (auto& m : messages) {
        const auto* shared = m.get_if<messages::SharedMessage>();
        if (shared == nullptr) {
            out.push_back(std::move(m));
            continue;
        }
        const auto* at = std::get_if<messages::SharedMessage::Address>(&shared->value);
        if (at == nullptr) {
            return fail(Error(Error::Other{
                "SOHM table lookup not yet supported \u2014 file uses shared object header messages"}));
        }
        auto target = ObjectHeader::parse_at_storage(storage, at->address, offset_size, length_size);
        if (!target) {
            // A target header that cannot be parsed is not an error: the reference stays in the
            // list, so callers must still expect SharedMessage entries afterwards.
            out.push_back(std::move(m));
            continue;
        }
        for (auto& t : target->messages) {
            // Only the first message that is not a placeholder or another reference is taken, so
            // chains of references are not followed. If the target has no such message, nothing is
            // added and the list becomes shorter.
            if (t.is<messages::Nil>() || t.is<messages::SharedMessage>() || t.is<messages::ContinuationMarker>()) {
                continue;
            }
            out.push_back(std::move(t));
            break;
        }
    }
    messages = std::move(out);
    return {};
}

}  // namespace heddle::object_header
