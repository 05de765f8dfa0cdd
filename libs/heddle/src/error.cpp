/*
 * Builds the library's error values, copies them and turns them into text. An Error holds one
 * alternative of a variant, and the Context alternative owns a further Error, so errors form a
 * chain with the latest added path outermost. with_context adds a link to that chain, message
 * walks it recursively to build one line, and source steps down it one link at a time. Copying a
 * link clones everything beneath it, so two errors don't share a source.
 */
#include "heddle/error.hpp"

#include <fmt/format.h>

#include "vorlant_base/overload.hpp"

namespace heddle::error {

using vorlant_base::Overload;

// Takes ownership of the wrapped error. A null source is accepted, and the other methods here
// allow for it.
Error::Context::Context(std::string p, std::unique_ptr<Error> s) : path(std::move(p)), source(std::move(s)) {}

// unique_ptr can't be copied, so the source is cloned. If that source is itself a Context, its own
// copy comes back through here, and the chain is cloned down to its end. A null source stays null.
Error::Context::Context(const Context& other)
    : path(other.path), source(other.source ? std::make_unique<Error>(*other.source) : nullptr) {}

Error::Context& Error::Context::operator=(const Context& other) {
    // Assigning to itself would leave the value unchanged but clone the whole chain for nothing.
    if (this != &other) {
        path = other.path;
        // The clone is complete before the old source is released, because the right-hand side is
        // evaluated first.
        source = other.source ? std::make_unique<Error>(*other.source) : nullptr;
    }
    return *this;
}

// Defined here, where Error is a complete type, which unique_ptr needs in order to delete it.
Error::Context::~Context() = default;

// Uses the code's own message as the text, and keeps the code so that io_source can return it.
Error Error::io(std::error_code code) { return Io{code, code.message()}; }

// The given text replaces the code's message in the output; the code is still stored for
// io_source.
Error Error::io(std::error_code code, std::string text) { return Io{code, std::move(text)}; }

// Reported as InvalidData, so the full message for "chunk size" reads "invalid data: chunk size
// exceeds platform usize capacity".
Error Error::overflow(std::string_view what) {
    return InvalidData{fmt::format("{} exceeds platform usize capacity", what)};
}

// The error is moved to the heap as the source of a new Context. Wrapping repeatedly nests
// outwards: adding "b" and then "a" gives a message starting "a: b: ".
Error Error::with_context(Error error, std::string_view path) {
    return Context{std::string(path), std::make_unique<Error>(std::move(error))};
}

// Each alternative needs a lambda that accepts it, or the visit does not compile, so a new kind of
// error has to be given its text here.
std::string Error::message() const {
    return std::visit(
        Overload{
            [](const Io& e) { return fmt::format("I/O error: {}", e.text); },
            [](const InvalidMagic&) { return std::string("invalid HDF5 magic bytes"); },
            [](const UnsupportedSuperblockVersion& e) {
                return fmt::format("unsupported superblock version {}", e.version);
            },
            [](const UnsupportedObjectHeaderVersion& e) {
                return fmt::format("unsupported object header version {}", e.version);
            },
            [](const UnsupportedBTreeVersion& e) { return fmt::format("unsupported B-tree version {}", e.version); },
            [](const UnsupportedSymbolTableNodeVersion& e) {
                return fmt::format("unsupported symbol table node version {}", e.version);
            },
            [](const UnsupportedLocalHeapVersion& e) {
                return fmt::format("unsupported local heap version {}", e.version);
            },
            [](const UnsupportedGlobalHeapVersion& e) {
                return fmt::format("unsupported global heap version {}", e.version);
            },
            [](const UnsupportedFractalHeapVersion& e) {
                return fmt::format("unsupported fractal heap version {}", e.version);
            },
            [](const UnsupportedDataspaceVersion& e) {
                return fmt::format("unsupported dataspace version {}", e.version);
            },
            [](const UnsupportedDatatypeClass& e) { return fmt::format("unsupported datatype class {}", e.class_); },
            [](const UnsupportedLayoutClass& e) { return fmt::format("unsupported layout class {}", e.class_); },
            [](const UnsupportedLayoutVersion& e) { return fmt::format("unsupported layout version {}", e.version); },
            [](const UnsupportedFilterPipelineVersion& e) {
                return fmt::format("unsupported filter pipeline version {}", e.version);
            },
            [](const UnsupportedFillValueVersion& e) {
                return fmt::format("unsupported fill value version {}", e.version);
            },
            [](const UnsupportedLinkVersion& e) {
                return fmt::format("unsupported link message version {}", e.version);
            },
            [](const UnsupportedLinkType& e) { return fmt::format("unsupported link type {}", e.link_type); },
            [](const UnsupportedAttributeVersion& e) {
                return fmt::format("unsupported attribute message version {}", e.version);
            },
            [](const UnsupportedBTreeV2RecordType& e) {
                return fmt::format("unsupported B-tree v2 record type {}", e.record_type);
            },
            [](const UnsupportedChunkIndexType& e) {
                return fmt::format("unsupported chunk indexing type {}", e.index_type);
            },
            [](const UnsupportedOffsetSize& e) { return fmt::format("unsupported size of offsets: {}", e.width); },
            [](const UnsupportedLengthSize& e) { return fmt::format("unsupported size of lengths: {}", e.width); },
            [](const InvalidBTreeSignature&) { return std::string("invalid B-tree signature"); },
            [](const InvalidSymbolTableNodeSignature&) { return std::string("invalid symbol table node signature"); },
            [](const InvalidLocalHeapSignature&) { return std::string("invalid local heap signature"); },
            [](const InvalidGlobalHeapSignature&) { return std::string("invalid global heap signature"); },
            [](const InvalidFractalHeapSignature&) { return std::string("invalid fractal heap signature"); },
            [](const InvalidObjectHeaderSignature&) { return std::string("invalid object header signature"); },
            [](const InvalidBTreeV2Signature& e) { return fmt::format("invalid B-tree v2 signature: {}", e.context); },
            [](const InvalidFixedArraySignature& e) {
                return fmt::format("invalid fixed array signature: {}", e.context);
            },
            [](const InvalidExtensibleArraySignature& e) {
                return fmt::format("invalid extensible array signature: {}", e.context);
            },
            [](const ChecksumMismatch& e) {
                // The width of 10 includes the "0x", so both sums print as eight zero-padded hex
                // digits and line up: 0x1a becomes 0x0000001a.
                return fmt::format("checksum mismatch: expected {:#010x}, got {:#010x}", e.expected, e.actual);
            },
            [](const UnexpectedEof& e) {
                return fmt::format("unexpected end of data at offset {} (need {} bytes, have {})", e.offset, e.needed,
                                   e.available);
            },
            [](const OffsetOutOfBounds& e) { return fmt::format("offset {:#x} is out of bounds", e.offset); },
            [](const GroupNotFound& e) { return fmt::format("group not found: {}", e.name); },
            [](const DatasetNotFound& e) { return fmt::format("dataset not found: {}", e.name); },
            [](const AttributeNotFound& e) { return fmt::format("attribute not found: {}", e.name); },
            [](const TypeMismatch& e) { return fmt::format("type mismatch: expected {}, got {}", e.expected, e.actual); },
            [](const UnsupportedFilter& e) { return fmt::format("unsupported filter: {}", e.description); },
            [](const DecompressionError& e) { return fmt::format("decompression error: {}", e.description); },
            [](const FilterError& e) { return fmt::format("filter pipeline error: {}", e.description); },
            [](const InvalidData& e) { return fmt::format("invalid data: {}", e.description); },
            [](const SliceOutOfBounds& e) {
                return fmt::format("slice out of bounds: dimension {}, index {}, size {}", e.dim, e.index, e.size);
            },
            [](const UndefinedAddress&) { return std::string("undefined address (0xFFFFFFFFFFFFFFFF)"); },
            [](const Other& e) { return e.text; },
            [](const Context& e) {
                // Recurses through the chain, giving one path per link and then the innermost
                // error's text. With a null source the message ends after the colon and space.
                return fmt::format("{}: {}", e.path, e.source ? e.source->message() : std::string());
            },
        },
        value);
}

std::optional<std::error_code> Error::io_source() const {
    // Looks at this error alone, not at what it wraps: an Io inside a Context gives nullopt. To
    // find the code there, follow source() down to the Io first.
    if (const auto* io = std::get_if<Io>(&value)) return io->code;
    return std::nullopt;
}

const Error* Error::source() const noexcept {
    // The pointer is borrowed from the Context that owns it, so it lasts only as long as this
    // error is neither destroyed nor assigned to. Null means the end of the chain, either because
    // this is no Context or because its source is empty.
    if (const auto* c = std::get_if<Context>(&value)) return c->source.get();
    return nullptr;
}

}  // namespace heddle::error
