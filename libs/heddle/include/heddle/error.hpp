/*
 * Represents a failure as one value out of a closed set of kinds: each kind is a small struct, and
 * Error wraps a std::variant over them. A function builds one of the structs or calls a factory,
 * the converting constructor turns it into an Error, and Result carries it to the caller. Callers
 * branch on the kind with is or get_if and take the text from message. Context adds a path by
 * owning another Error, so a failure can be a chain that source walks one link at a time.
 */
#pragma once
// The one error type of the HDF5 reader. Every operation returns its result
// or one of these values; the display texts are part of the interface (other
// components match on the variants and show the texts to users).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <variant>

#include "vorlant_base/error_text.hpp"
#include "vorlant_base/result.hpp"

namespace heddle::error {

// The kinds stay separate types even where their fields are the same, because is and get_if select
// by type; merging two would make them indistinguishable to callers.
class Error {
public:
    // An operating-system input/output failure; `text` is its own text.
    struct Io {
        // Kept beside the text so that a caller can test the cause without parsing words;
        // io_source hands it out.
        std::error_code code;
        std::string text;
    };
    struct InvalidMagic {};
    struct UnsupportedSuperblockVersion {
        std::uint8_t version;
    };
    struct UnsupportedObjectHeaderVersion {
        std::uint8_t version;
    };
    struct UnsupportedBTreeVersion {
        std::uint8_t version;
    };
    struct UnsupportedSymbolTableNodeVersion {
        std::uint8_t version;
    };
    struct UnsupportedLocalHeapVersion {
        std::uint8_t version;
    };
    struct UnsupportedGlobalHeapVersion {
        std::uint8_t version;
    };
    struct UnsupportedFractalHeapVersion {
        std::uint8_t version;
    };
    struct UnsupportedDataspaceVersion {
        std::uint8_t version;
    };
    struct UnsupportedDatatypeClass {
        // The trailing underscore is needed because class is a keyword.
        std::uint8_t class_;
    };
    struct UnsupportedLayoutClass {
        std::uint8_t class_;
    };
    struct UnsupportedLayoutVersion {
        std::uint8_t version;
    };
    struct UnsupportedFilterPipelineVersion {
        std::uint8_t version;
    };
    struct UnsupportedFillValueVersion {
        std::uint8_t version;
    };
    struct UnsupportedLinkVersion {
        std::uint8_t version;
    };
    struct UnsupportedLinkType {
        std::uint8_t link_type;
    };
    struct UnsupportedAttributeVersion {
        std::uint8_t version;
    };
    struct UnsupportedBTreeV2RecordType {
        std::uint8_t record_type;
    };
    struct UnsupportedChunkIndexType {
        std::uint8_t index_type;
    };
    struct UnsupportedOffsetSize {
        std::uint8_t width;
    };
    struct UnsupportedLengthSize {
        std::uint8_t width;
    };
    struct InvalidBTreeSignature {};
    struct InvalidSymbolTableNodeSignature {};
    struct InvalidLocalHeapSignature {};
    struct InvalidGlobalHeapSignature {};
    struct InvalidFractalHeapSignature {};
    struct InvalidObjectHeaderSignature {};
    struct InvalidBTreeV2Signature {
        std::string context;
    };
    struct InvalidFixedArraySignature {
        std::string context;
    };
    struct InvalidExtensibleArraySignature {
        std::string context;
    };
    // `expected` is the stored checksum, `actual` the computed one.
    struct ChecksumMismatch {
        std::uint32_t expected;
        std::uint32_t actual;
    };
    // Not every short buffer ends up here: H5Type::from_bytes reports too few element bytes as
    // InvalidData.
    struct UnexpectedEof {
        std::size_t offset;
        std::size_t needed;
        std::size_t available;
    };
    struct OffsetOutOfBounds {
        std::uint64_t offset;
    };
    struct GroupNotFound {
        std::string name;
    };
    struct DatasetNotFound {
        std::string name;
    };
    struct AttributeNotFound {
        std::string name;
    };
    // Both sides are display text, not type codes. Asking H5Type for an i32 from an 8-byte
    // fixed-point type gives expected "i32" and actual "FixedPoint(size=8)".
    struct TypeMismatch {
        std::string expected;
        std::string actual;
    };
    struct UnsupportedFilter {
        std::string description;
    };
    struct DecompressionError {
        std::string description;
    };
    struct FilterError {
        std::string description;
    };
    // The description carries the offending numbers. A 12-bit field at bit offset 6 in a 2-byte
    // element is rejected because 6 + 12 = 18 exceeds 16 bits, and the text names all three
    // values.
    struct InvalidData {
        std::string description;
    };
    struct SliceOutOfBounds {
        std::size_t dim;
        std::size_t index;
        std::size_t size;
    };
    struct UndefinedAddress {};
    struct Other {
        std::string text;
    };
    // An error with the path (dataset name or path) it happened under. Owns
    // the wrapped error; copying copies it.
    struct Context {
        std::string path;
        // Held by pointer because an Error cannot contain itself by value. It is null after this
        // Context has been moved from.
        std::unique_ptr<Error> source;

        Context(std::string p, std::unique_ptr<Error> s);
        // Written by hand because a unique_ptr cannot be copied; a defaulted copy would be
        // deleted, and Error would stop being copyable with it.
        Context(const Context& other);
        // The declared copy operations and destructor suppress the implicit moves, so they are
        // requested explicitly. Moving hands over the pointer without allocating.
        Context(Context&&) noexcept = default;
        Context& operator=(const Context& other);
        Context& operator=(Context&&) noexcept = default;
        ~Context();
    };

    using Variant = std::variant<
        Io, InvalidMagic, UnsupportedSuperblockVersion, UnsupportedObjectHeaderVersion, UnsupportedBTreeVersion,
        UnsupportedSymbolTableNodeVersion, UnsupportedLocalHeapVersion, UnsupportedGlobalHeapVersion,
        UnsupportedFractalHeapVersion, UnsupportedDataspaceVersion, UnsupportedDatatypeClass, UnsupportedLayoutClass,
        UnsupportedLayoutVersion, UnsupportedFilterPipelineVersion, UnsupportedFillValueVersion,
        UnsupportedLinkVersion, UnsupportedLinkType, UnsupportedAttributeVersion, UnsupportedBTreeV2RecordType,
        UnsupportedChunkIndexType, UnsupportedOffsetSize, UnsupportedLengthSize, InvalidBTreeSignature,
        InvalidSymbolTableNodeSignature, InvalidLocalHeapSignature, InvalidGlobalHeapSignature,
        InvalidFractalHeapSignature, InvalidObjectHeaderSignature, InvalidBTreeV2Signature,
        InvalidFixedArraySignature, InvalidExtensibleArraySignature, ChecksumMismatch, UnexpectedEof,
        OffsetOutOfBounds, GroupNotFound, DatasetNotFound, AttributeNotFound, TypeMismatch, UnsupportedFilter,
        DecompressionError, FilterError, InvalidData, SliceOutOfBounds, UndefinedAddress, Other, Context>;

    // Implicit on purpose, so that a function returning Error can simply return one of the
    // structs, as invalid_data does. Error itself is excluded because this template would
    // otherwise compete with the copy constructor and win for a non-const lvalue.
    template <class V>
        requires std::is_constructible_v<Variant, V&&> && (!std::is_same_v<std::decay_t<V>, Error>)
    Error(V&& v) : value(std::forward<V>(v)) {}

    [[nodiscard]] static Error invalid_data(std::string description) { return InvalidData{std::move(description)}; }
    // The three arguments have the same type and fill the fields by position, so a swapped pair
    // compiles and only shows as a wrong report.
    [[nodiscard]] static Error eof(std::size_t offset, std::size_t needed, std::size_t available) {
        return UnexpectedEof{offset, needed, available};
    }
    [[nodiscard]] static Error io(std::error_code code);
    [[nodiscard]] static Error io(std::error_code code, std::string text);
    // `what` exceeds the machine's word or 64-bit range: "{} exceeds platform
    // usize capacity".
    [[nodiscard]] static Error overflow(std::string_view what);

    // Wraps `error` under `path`; a wrapped error nests.
    [[nodiscard]] static Error with_context(Error error, std::string_view path);

    // Zero-based position in the Variant list: Io is 0, InvalidMagic is 1. Inserting or reordering
    // alternatives changes these numbers.
    [[nodiscard]] std::size_t index() const noexcept { return value.index(); }
    template <class V>
    [[nodiscard]] const V* get_if() const noexcept {
        // Null when another kind is held. The pointer refers into this Error, so it must not
        // outlive it or be used after an assignment to it.
        return std::get_if<V>(&value);
    }
    template <class V>
    [[nodiscard]] bool is() const noexcept {
        // Looks at the outermost kind only. An InvalidData wrapped once by with_context answers
        // true for Context and false for InvalidData; test the error that source returns instead.
        return std::holds_alternative<V>(value);
    }

    // The display text, e.g. "unsupported superblock version 4".
    [[nodiscard]] std::string message() const;
    // The operating-system error of `Io`; none for every other variant.
    [[nodiscard]] std::optional<std::error_code> io_source() const;
    // The wrapped error of `Context`; null for every other variant.
    [[nodiscard]] const Error* source() const noexcept;

    Variant value;
};

}  // namespace heddle::error

namespace heddle {

using error::Error;

// Fixes the error side, so signatures name only the value type. A failure is returned by passing
// an Error to vorlant_base::fail, as H5Type::from_bytes does.
template <class T>
using Result = vorlant_base::Result<T, Error>;

}  // namespace heddle
