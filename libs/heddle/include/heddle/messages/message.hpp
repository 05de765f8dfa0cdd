/*
 * Wraps any object-header message in one value type, so a header can keep its messages in a single
 * ordered list. The numeric message type selects the parser, and the result is stored as one
 * variant alternative that callers query by C++ type. Continuation and shared-message references
 * are alternatives too, since they must be held until something follows them.
 */
#pragma once
// One parsed object-header message, and the dispatch by message type.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "heddle/error.hpp"
#include "heddle/io.hpp"
#include "heddle/messages/attribute.hpp"
#include "heddle/messages/dataspace.hpp"
#include "heddle/messages/datatype.hpp"
#include "heddle/messages/layout.hpp"
#include "heddle/messages/link.hpp"
#include "heddle/messages/small_messages.hpp"

namespace heddle::messages {

struct Nil {
    friend bool operator==(const Nil&, const Nil&) = default;
};
// Both addresses are needed to list an old-style group: the B-tree leads to the entries, and the
// local heap holds their names.
struct SymbolTable {
    std::uint64_t btree_address = 0;
    std::uint64_t local_heap_address = 0;
    friend bool operator==(const SymbolTable&, const SymbolTable&) = default;
};
// Locates a further chunk of the same object header, with the length in bytes.
struct Continuation {
    std::uint64_t address = 0;
    std::uint64_t length = 0;
    friend bool operator==(const Continuation&, const Continuation&) = default;
};
struct ModificationTime {
    std::uint32_t seconds = 0;
    friend bool operator==(const ModificationTime&, const ModificationTime&) = default;
};
struct BTreeK {
    std::uint16_t indexed_storage_internal_k = 0;
    friend bool operator==(const BTreeK&, const BTreeK&) = default;
};
struct ContinuationMarker {
    friend bool operator==(const ContinuationMarker&, const ContinuationMarker&) = default;
};
struct Comment {
    std::string text;
    friend bool operator==(const Comment&, const Comment&) = default;
};
struct ReferenceCount {
    std::uint32_t count = 0;
    friend bool operator==(const ReferenceCount&, const ReferenceCount&) = default;
};
// Keeping the type number beside the bytes lets callers tell unparsed messages apart, and makes
// equal bytes of different types compare unequal.
struct Raw {
    std::uint16_t message_type = 0;
    std::vector<std::uint8_t> data;
    friend bool operator==(const Raw&, const Raw&) = default;
};

struct HdfMessage {
    // In this order; the index is the variant number.
    using Variant = std::variant<Nil, dataspace::DataspaceMessage, datatype::Datatype, FillValueMessage, DataLayout,
                                 FilterPipelineMessage, AttributeMessage, AttributeInfoMessage, LinkMessage,
                                 LinkInfoMessage, GroupInfoMessage, SymbolTable, Continuation, ModificationTime,
                                 BTreeK, ExternalFilesMessage, SharedMessage, ContinuationMarker, Comment,
                                 ReferenceCount, Raw>;

    // Holds Nil, the first alternative, so moving another type to the front would change what an
    // empty message means.
    HdfMessage() = default;
    // Converts implicitly, so a parser can return a concrete message directly. Excluding
    // HdfMessage itself keeps this template from competing with the copy and move constructors.
    template <class V>
        requires std::is_constructible_v<Variant, V&&> && (!std::is_same_v<std::decay_t<V>, HdfMessage>)
    HdfMessage(V&& v) : value(std::forward<V>(v)) {}

    // The pointer refers into this object and is null when another alternative is held; replacing
    // the message, as resolving shared messages in place does, invalidates it.
    template <class V>
    [[nodiscard]] const V* get_if() const noexcept {
        return std::get_if<V>(&value);
    }
    template <class V>
    [[nodiscard]] bool is() const noexcept {
        return std::holds_alternative<V>(value);
    }

    Variant value;
    friend bool operator==(const HdfMessage&, const HdfMessage&) = default;
};

// Parses one message body of `size` bytes; types without a parser travel as
// Raw. The cursor covers exactly the message's data bytes.
[[nodiscard]] Result<HdfMessage> parse_message(std::uint16_t message_type, std::uint64_t size, io::Cursor& cursor,
                                               std::uint8_t offset_size, std::uint8_t length_size);

}  // namespace heddle::messages
