/*
 * Pins the text, position and nesting of the library's errors. A table pairs sample errors with
 * their display text, and a loop compares that text with what both message() and fmt produce,
 * while the row number doubles as the expected variant index. A second test wraps an error twice,
 * walks back to the original through source(), and checks that a copied chain does not share its
 * wrapped errors with the first.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "heddle/error.hpp"

namespace {

using heddle::Error;

// The 46 variants in their order, each with its display text.
TEST(Error, DisplayTextsOfAllVariants) {
    // The text is held as written and compared as a whole, so a changed space, digit width or
    // colon in a message fails its row.
    struct Case {
        Error error;
        const char* text;
    };
    // Row i must hold the variant whose index is i, so a variant added in the middle needs its row
    // at the same place, or the rows after it fail. The samples also pin number formats: checksums
    // print as eight hex digits, so 1 gives 0x00000001, while the offset 4096 prints unpadded as
    // 0x1000.
    const Case cases[] = {
        {Error::io(std::make_error_code(std::errc::no_such_file_or_directory)), "I/O error: No such file or directory"},
        {Error::InvalidMagic{}, "invalid HDF5 magic bytes"},
        {Error::UnsupportedSuperblockVersion{4}, "unsupported superblock version 4"},
        {Error::UnsupportedObjectHeaderVersion{3}, "unsupported object header version 3"},
        {Error::UnsupportedBTreeVersion{1}, "unsupported B-tree version 1"},
        {Error::UnsupportedSymbolTableNodeVersion{2}, "unsupported symbol table node version 2"},
        {Error::UnsupportedLocalHeapVersion{1}, "unsupported local heap version 1"},
        {Error::UnsupportedGlobalHeapVersion{0}, "unsupported global heap version 0"},
        {Error::UnsupportedFractalHeapVersion{9}, "unsupported fractal heap version 9"},
        {Error::UnsupportedDataspaceVersion{3}, "unsupported dataspace version 3"},
        {Error::UnsupportedDatatypeClass{11}, "unsupported datatype class 11"},
        {Error::UnsupportedLayoutClass{3}, "unsupported layout class 3"},
        {Error::UnsupportedLayoutVersion{6}, "unsupported layout version 6"},
        {Error::UnsupportedFilterPipelineVersion{3}, "unsupported filter pipeline version 3"},
        {Error::UnsupportedFillValueVersion{4}, "unsupported fill value version 4"},
        {Error::UnsupportedLinkVersion{2}, "unsupported link message version 2"},
        {Error::UnsupportedLinkType{65}, "unsupported link type 65"},
        {Error::UnsupportedAttributeVersion{4}, "unsupported attribute message version 4"},
        {Error::UnsupportedBTreeV2RecordType{12}, "unsupported B-tree v2 record type 12"},
        {Error::UnsupportedChunkIndexType{6}, "unsupported chunk indexing type 6"},
        {Error::UnsupportedOffsetSize{3}, "unsupported size of offsets: 3"},
        {Error::UnsupportedLengthSize{5}, "unsupported size of lengths: 5"},
        {Error::InvalidBTreeSignature{}, "invalid B-tree signature"},
        {Error::InvalidSymbolTableNodeSignature{}, "invalid symbol table node signature"},
        {Error::InvalidLocalHeapSignature{}, "invalid local heap signature"},
        {Error::InvalidGlobalHeapSignature{}, "invalid global heap signature"},
        {Error::InvalidFractalHeapSignature{}, "invalid fractal heap signature"},
        {Error::InvalidObjectHeaderSignature{}, "invalid object header signature"},
        {Error::InvalidBTreeV2Signature{"leaf node"}, "invalid B-tree v2 signature: leaf node"},
        {Error::InvalidFixedArraySignature{"data block"}, "invalid fixed array signature: data block"},
        {Error::InvalidExtensibleArraySignature{"index block"}, "invalid extensible array signature: index block"},
        {Error::ChecksumMismatch{1, 3735928559u}, "checksum mismatch: expected 0x00000001, got 0xdeadbeef"},
        {Error::eof(8, 1, 0), "unexpected end of data at offset 8 (need 1 bytes, have 0)"},
        {Error::OffsetOutOfBounds{4096}, "offset 0x1000 is out of bounds"},
        {Error::GroupNotFound{"g"}, "group not found: g"},
        {Error::DatasetNotFound{"x"}, "dataset not found: x"},
        {Error::AttributeNotFound{"units"}, "attribute not found: units"},
        {Error::TypeMismatch{"i32", "FixedPoint(size=2)"}, "type mismatch: expected i32, got FixedPoint(size=2)"},
        {Error::UnsupportedFilter{"filter id 307"}, "unsupported filter: filter id 307"},
        {Error::DecompressionError{"LZ4: truncated block data"}, "decompression error: LZ4: truncated block data"},
        {Error::FilterError{"data too short for Fletcher-32 checksum"},
         "filter pipeline error: data too short for Fletcher-32 checksum"},
        {Error::invalid_data("dataset missing datatype"), "invalid data: dataset missing datatype"},
        {Error::SliceOutOfBounds{1, 12, 10}, "slice out of bounds: dimension 1, index 12, size 10"},
        {Error::UndefinedAddress{}, "undefined address (0xFFFFFFFFFFFFFFFF)"},
        {Error::Other{"soft link target 'x' not found"}, "soft link target 'x' not found"},
        {Error::with_context(Error::DatasetNotFound{"x"}, "/a/x"), "/a/x: dataset not found: x"},
    };
    // The loop runs over the rows present and would not notice a missing last one, so the count is
    // asserted first.
    ASSERT_EQ(std::size(cases), 46u);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(cases[i].error.index(), i);
        EXPECT_EQ(cases[i].error.message(), cases[i].text);
        // The fmt formatter is a second way to the same text and must not drift from message().
        EXPECT_EQ(fmt::format("{}", cases[i].error), cases[i].text);
    }
}

TEST(Error, ContextsNestAndKeepTheirSource) {
    // Each wrap puts its context and a colon before the text so far, so the outermost context is
    // read first.
    const Error inner = Error::with_context(Error::DatasetNotFound{"x"}, "/a/x");
    const Error outer = Error::with_context(inner, "read");
    EXPECT_EQ(outer.message(), "read: /a/x: dataset not found: x");
    // Asserted rather than expected because the next line dereferences the pointer.
    ASSERT_NE(outer.source(), nullptr);
    EXPECT_EQ(outer.source()->message(), inner.message());
    ASSERT_NE(outer.source()->source(), nullptr);
    // Two steps down lies the original error with its type intact, so a caller can still ask for
    // the variant after contexts were added.
    EXPECT_TRUE(outer.source()->source()->is<Error::DatasetNotFound>());
    const Error copy = outer;  // copies own their wrapped errors
    EXPECT_EQ(copy.message(), outer.message());
    // Equal text alone would also hold if both chains pointed at one wrapped error; differing
    // pointers rule that out.
    EXPECT_NE(copy.source(), outer.source());
    // An I/O error built with its own wording still has to carry the system error code.
    EXPECT_TRUE(Error(Error::io(std::make_error_code(std::errc::io_error), "failed to fill whole buffer"))
                    .io_source()
                    .has_value());
    // The caller names just the quantity; overflow() adds the fixed ending and reports it as
    // invalid data, not as a variant of its own.
    EXPECT_EQ(Error::overflow("chunk byte size").message(), "invalid data: chunk byte size exceeds platform usize capacity");
}

}  // namespace
