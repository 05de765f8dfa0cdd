// The structures of the file format from hand-built bytes: storage and
// cursor, checksum, superblock, heaps, messages, datatypes, object headers
// and B-trees, with the damaged forms that must end in an error.

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "bytes.hpp"
#include "heddle/attribute_api.hpp"
#include "heddle/btree_v1.hpp"
#include "heddle/chunk_index.hpp"
#include "heddle/btree_v2.hpp"
#include "heddle/datatype_api.hpp"
#include "heddle/fractal_heap.hpp"
#include "heddle/global_heap.hpp"
#include "heddle/local_heap.hpp"
#include "heddle/messages/message.hpp"
#include "heddle/object_header.hpp"
#include "heddle/superblock.hpp"

namespace {

using heddle::Box;
using heddle::Error;
using heddle::io::Cursor;
using heddle_test::Bytes;
using heddle_test::storage_of;
using namespace heddle::messages;
using namespace heddle::messages::datatype;
using Clock = std::chrono::steady_clock;

// Failures are compared as whole message strings, which pins wording, offsets and counts at once.
// A success becomes "<no error>", which matches none of the expected messages, so an unexpected
// success shows up as a plain text difference and the absent error is not touched.
template <class T>
std::string error_of(const heddle::Result<T>& r) {
    return r ? std::string("<no error>") : r.error().message();
}

// The steady clock is monotonic, so an adjustment of the system time during a run cannot upset the
// upper bounds that the tests place on this value.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// --- storage and cursor ------------------------------------------------------------

TEST(Storage, RangesAtAndPastTheEnd) {
    // Ten bytes put the end at offset 10. An empty range may start exactly there, but an empty
    // range at 15 is still refused, so the start is checked even when no bytes are wanted.
    const auto s = storage_of(std::vector<std::uint8_t>(10, 7));
    EXPECT_TRUE(s->read_range(10, 0));
    EXPECT_EQ(error_of(s->read_range(10, 1)), "unexpected end of data at offset 10 (need 1 bytes, have 0)");
    EXPECT_EQ(error_of(s->read_range(15, 0)), "unexpected end of data at offset 15 (need 0 bytes, have 0)");
    // Start plus length is UINT64_MAX + 2, which wraps to 1 in 64 bits and would look like a range
    // inside the data. The overflow gets its own message instead of the usual one about missing
    // bytes.
    EXPECT_EQ(error_of(s->read_range(UINT64_MAX, 2)), "offset 0xffffffffffffffff is out of bounds");
    // The "have" figure counts from the requested offset, not from the start of the storage: 10 -
    // 4 = 6.
    EXPECT_EQ(error_of(s->read_range(4, 8)), "unexpected end of data at offset 4 (need 8 bytes, have 6)");
    // A window keeps its bytes after the storage is gone.
    auto window = *s->read_range(2, 3);
    { auto gone = s; }
    EXPECT_EQ(window.size(), 3u);
    EXPECT_EQ(window.deref()[0], 7);
}

TEST(Storage, FileMapAndBaseOffset) {
    char path[] = "/tmp/heddle_storage_XXXXXX";
    // mkstemp writes the chosen name over the six X characters, so path has to be a writable
    // array. The descriptor stays open because the file is shortened through it near the end of
    // the test.
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::uint8_t content[] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(write(fd, content, sizeof content), 8);
    // A file that is shorter than the length recorded when it was opened.
    heddle::storage::FileStorage file(::open(path, O_RDONLY), 12);
    // Bytes 4 to 9 fit the recorded length of 12, so the range check lets them through. The
    // failure comes from the read itself, which finds 4 of the 6 bytes, and is therefore an I/O
    // error rather than an unexpected end.
    EXPECT_EQ(error_of(file.read_range(4, 6)), "I/O error: failed to fill whole buffer");
    auto part = file.read_range(2, 4);
    ASSERT_TRUE(part);
    EXPECT_EQ(part->deref()[0], 3);
    auto map = heddle::storage::MemoryMap::open(path);
    ASSERT_TRUE(map);
    heddle::storage::MmapStorage mapped(*map);
    // The form shows where the bytes came from: this storage hands out a view of the mapping. Byte
    // 7 is the last one of the file, so the range ends exactly at the end of the map.
    EXPECT_EQ(mapped.read_range(7, 1)->form(), heddle::storage::StorageBuffer::Form::Mapped);
    EXPECT_EQ(mapped.read_range(7, 1)->deref()[0], 8);
    // With a base of 3 the view has 8 - 3 = 5 bytes, and its offset 0 is byte 3 of the file, whose
    // value is 4.
    heddle::storage::BaseOffsetStorage based(std::make_shared<heddle::storage::MmapStorage>(*map), 3);
    EXPECT_EQ(based.len(), 5u);
    EXPECT_EQ(based.read_range(0, 1)->deref()[0], 4);
    // Errors speak in offsets of the view: this one names 4, not the absolute 7, and the single
    // byte left is 5 - 4.
    EXPECT_EQ(error_of(based.read_range(4, 2)), "unexpected end of data at offset 4 (need 2 bytes, have 1)");
    EXPECT_FALSE(heddle::storage::MemoryMap::open("/nonexistent/heddle"));
    EXPECT_FALSE(heddle::storage::MemoryMap::open_with_descriptor("/nonexistent/heddle"));

    // `read_at` copies the same bytes from the map and from the file kept
    // open; only the latter notices a file that has shrunk since.
    auto kept = heddle::storage::MemoryMap::open_with_descriptor(path);
    ASSERT_TRUE(kept);
    EXPECT_FALSE((*map)->has_descriptor());
    EXPECT_TRUE((*kept)->has_descriptor());
    // While the file is intact both kinds of map must give the same bytes and the same error
    // texts, so callers need not know which kind they hold.
    for (const auto& m : {*map, *kept}) {
        std::uint8_t out[3] = {};
        ASSERT_TRUE(m->read_at(5, out));
        EXPECT_EQ(std::vector<std::uint8_t>(out, out + 3), (std::vector<std::uint8_t>{6, 7, 8}));
        // An empty read at offset 8, exactly the end, succeeds, as it does for storage ranges.
        EXPECT_TRUE(m->read_at(8, {}));
        EXPECT_EQ(error_of(m->read_at(6, out)), "unexpected end of data at offset 6 (need 3 bytes, have 2)");
    }
    // Six bytes remain, so a read of bytes 5 and 6 finds one of its two. The map still has its old
    // length of 8 and its range check passes; the short read from the descriptor is what reveals
    // the change.
    ASSERT_EQ(::ftruncate(fd, 6), 0);
    std::uint8_t two[2] = {};
    EXPECT_EQ(error_of((*kept)->read_at(5, two)), "I/O error: failed to fill whole buffer");
    ::close(fd);
    ::unlink(path);
}

TEST(Cursor, FieldsWidthsAndTexts) {
    const std::vector<std::uint8_t> b = {1, 2, 3, 4, 5};
    Cursor c(b);
    // Offsets accept a fixed set of widths, and 3 is not among them, although read_uvar below
    // takes 3 bytes without complaint.
    EXPECT_EQ(error_of(c.read_offset(3)), "unsupported size of offsets: 3");
    EXPECT_EQ(error_of(c.read_length(8)), "unexpected end of data at offset 0 (need 8 bytes, have 5)");
    // Neither failed read moved the cursor. The next read depends on that: it has to start at byte
    // 0 to see 1, 2, 3.
    EXPECT_EQ(c.pos, 0u);
    // Little-endian: the first byte is the lowest, so 01 02 03 becomes 0x030201.
    EXPECT_EQ(*c.read_uvar(3), 0x030201u);
    // Widths 0 and 9 are the neighbours of the range 1 to 8 that a 64-bit result can hold.
    EXPECT_EQ(error_of(c.read_uvar(0)), "invalid data: unsupported variable integer size: 0");
    EXPECT_EQ(error_of(c.read_uvar(9)), "invalid data: unsupported variable integer size: 9");
    const std::vector<std::uint8_t> ab = {0x61, 0x62, 0, 0};
    Cursor c1(ab);
    // Padding NULs at the end of a fixed field are dropped, while one in the middle stays, as the
    // next case shows. Its expected value needs the explicit length 3, since a plain literal would
    // stop at the inner NUL.
    EXPECT_EQ(*c1.read_fixed_string(4), "ab");
    const std::vector<std::uint8_t> a0b = {0x61, 0, 0x62, 0};
    Cursor c2(a0b);
    EXPECT_EQ(*c2.read_fixed_string(4), std::string("a\0b", 3));
    const std::vector<std::uint8_t> abc = {0x61, 0x62, 0x63};
    Cursor c3(abc);
    // When no terminator is found, the error names the place where the string starts and reports 0
    // bytes available, although three bytes are there.
    EXPECT_EQ(error_of(c3.read_null_terminated_string()), "unexpected end of data at offset 0 (need 1 bytes, have 0)");
    const std::vector<std::uint8_t> bad = {0x61, 0xFF, 0x62, 0};
    Cursor c4(bad);
    EXPECT_EQ(error_of(c4.read_null_terminated_string()), "invalid data: invalid UTF-8 string: invalid utf-8 sequence of 1 bytes from index 1");
    Cursor c5(std::span<const std::uint8_t>(bad).first(2));
    EXPECT_EQ(error_of(c5.read_fixed_string(2)), "invalid data: invalid UTF-8 string: invalid utf-8 sequence of 1 bytes from index 1");
    // The fixed field is consumed before its text is decoded, so a bad string still moves the
    // cursor past its 2 bytes. This differs from the width errors above, which leave it in place.
    EXPECT_EQ(c5.pos, 2u);
    const std::vector<std::uint8_t> cut = {0x61, 0xE2, 0x82};
    // E2 82 begins a three-byte sequence and the data ends before the third byte. That is worded
    // as incomplete, whereas a byte such as FF, which can start no sequence, is called invalid.
    EXPECT_EQ(heddle::io::utf8_error(cut), "incomplete utf-8 byte sequence from index 1");
}

// --- checksum and superblock --------------------------------------------------------

TEST(Checksum, PublishedLookup3Values) {
    // hashlittle(key, length, 0) from lookup3.c's own self-test.
    const std::string text = "Four score and seven years ago";
    // Empty input skips the mixing, so the result is the initial state: 0xdeadbeef plus a length
    // of 0 plus a seed of 0.
    EXPECT_EQ(heddle::checksum::jenkins_lookup3({}), 0xdeadbeefu);
    EXPECT_EQ(heddle::checksum::jenkins_lookup3(
                  std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())),
              0x17770551u);
}

// Builds a version-2 superblock: signature, version, the two widths and a flags byte, then base
// address, extension, end of file and root header, each offset_size wide, and the checksum. With
// 8-byte offsets this is 12 + 4 * 8 + 4 = 48 bytes.
Bytes superblock_v2(std::uint8_t offset_size, std::uint64_t extension, std::uint64_t root) {
    Bytes b;
    b.raw({0x89, 0x48, 0x44, 0x46, 0x0D, 0x0A, 0x1A, 0x0A}).u8(2).u8(offset_size).u8(8).u8(0);
    b.le(0, offset_size).le(extension, offset_size).le(4096, offset_size).le(root, offset_size);
    return b.checksum();
}

TEST(Superblock, SignatureSearchVersionsAndChecksum) {
    using heddle::superblock::Superblock;
    auto parse = [](std::vector<std::uint8_t> bytes) { return Superblock::parse_from_storage(*storage_of(std::move(bytes))); };
    // Seven bytes cannot hold the 8-byte signature at offset 0. The 519 bytes of the next case are
    // 512 + 7, one byte short of holding it at the second place searched.
    EXPECT_EQ(error_of(parse(std::vector<std::uint8_t>(7))), "invalid HDF5 magic bytes");
    EXPECT_EQ(error_of(parse(std::vector<std::uint8_t>(519))), "invalid HDF5 magic bytes");
    const auto sb = superblock_v2(8, UINT64_MAX, 48).data;
    std::vector<std::uint8_t> at512(512);
    at512.insert(at512.end(), sb.begin(), sb.end());
    auto found = parse(at512);
    ASSERT_TRUE(found) << error_of(found);
    EXPECT_EQ(found->signature_offset, 512u);
    // An extension address of all ones means that there is none and comes back as an empty
    // optional, so callers cannot follow it by mistake.
    EXPECT_FALSE(found->superblock_extension_address);
    EXPECT_EQ(*found->root_object_header_address, 48u);
    // The search tries 0, 512, 1024, 2048 and so on, doubling each time. A valid superblock at
    // 1536 is therefore not found, although 1536 is a multiple of 512.
    std::vector<std::uint8_t> at1536(1536);
    at1536.insert(at1536.end(), sb.begin(), sb.end());
    EXPECT_EQ(error_of(parse(at1536)), "invalid HDF5 magic bytes");
    std::vector<std::uint8_t> only8(512);
    only8.insert(only8.end(), sb.begin(), sb.begin() + 8);
    // The signature is found at 512, but the version byte after it is missing. The offset in the
    // message counts from the signature, so it is 8 and not 520.
    EXPECT_EQ(error_of(parse(only8)), "unexpected end of data at offset 8 (need 1 bytes, have 0)");
    auto flipped = sb;
    // Twelve bytes of signature, version, widths and flags and two 8-byte addresses come first,
    // which puts this field at 12 + 16 = 28.
    flipped[28] ^= 0x01;  // a bit of the end-of-file address
    EXPECT_TRUE(parse(flipped).error().is<Error::ChecksumMismatch>());
    auto v4 = sb;
    // This change breaks the checksum as well, yet the version is what gets reported: it has to be
    // known before the layout, and with it the place of the checksum, can be.
    v4[8] = 4;
    EXPECT_EQ(error_of(parse(v4)), "unsupported superblock version 4");
    // 0xFFFFFFFF is undefined at width 4, defined at width 8.
    EXPECT_FALSE(parse(superblock_v2(4, 0xFFFFFFFF, 48).data)->superblock_extension_address);
    // The all-ones test depends on the width of the stored field. Widening a 4-byte address to 64
    // bits before testing it would lose the undefined marker.
    EXPECT_EQ(parse(superblock_v2(8, 0xFFFFFFFF, 48).data)->superblock_extension_address, 0xFFFFFFFFu);
}

// --- local heap and symbol-table nodes ------------------------------------------------

TEST(LocalHeap, HeaderNamesAndNodes) {
    using heddle::local_heap::LocalHeap;
    Bytes b;
    // The header takes 32 bytes: signature, version, three reserved bytes, then segment size 8,
    // free list and segment address 40. The reserved bytes are deliberately not zero, and parsing
    // accepts them. The segment "abc", NUL, "xyz!" fills its 8 bytes exactly.
    b.text("HEAP").u8(0).raw({9, 9, 9}).u64(8).u64(0).u64(40).pad_to(40).text("abc").u8(0).text("xyz!");
    const auto s = storage_of(b.data);
    auto heap = LocalHeap::parse_at_storage(*s, 0, 8, 8);
    ASSERT_TRUE(heap) << error_of(heap);
    EXPECT_EQ(*LocalHeap::get_string_storage(*heap, 0, *s), "abc");
    // Offset 3 is the NUL that ends "abc", so the name starting there is empty. Offset 8 in the
    // next check is one past the segment and is refused.
    EXPECT_EQ(*LocalHeap::get_string_storage(*heap, 3, *s), "");
    EXPECT_EQ(error_of(LocalHeap::get_string_storage(*heap, 8, *s)), "offset 0x8 is out of bounds");
    // "xyz!" runs to the end of the segment: a NUL after it does not count.
    EXPECT_EQ(error_of(LocalHeap::get_string_storage(*heap, 4, *s)), "invalid data: local heap string missing null terminator");
    auto v1 = b.data;
    v1[4] = 1;
    EXPECT_EQ(error_of(LocalHeap::parse_at_storage(*storage_of(v1), 0, 8, 8)), "unsupported local heap version 1");

    Bytes node;
    // One entry: name offset 4, object header 100, cache type 1, four reserved bytes, then a
    // 16-byte scratch area. Cache type 1 means that the scratch area starts with the B-tree and
    // heap addresses, here 200 and 300; the 8 zeros fill the rest of it.
    node.text("SNOD").u8(1).u8(0).u16(1).u32(4).u32(100).u32(1).u32(0).u32(200).u32(300).zeros(8);
    Cursor c(node.data);
    auto parsed = heddle::symbol_table::SymbolTableNode::parse(c, 4);
    ASSERT_TRUE(parsed) << error_of(parsed);
    ASSERT_EQ(parsed->entries.size(), 1u);
    // The cursor ends after the 8-byte node header and one entry: 4 + 4 + 4 + 4 + 16 = 32.
    EXPECT_EQ(c.pos, 8u + 32u);  // 4-byte offsets: 32-byte entries
    EXPECT_EQ(parsed->entries[0].cached_btree_address, 200u);
    EXPECT_EQ(parsed->entries[0].cached_heap_address, 300u);
    node.data[4] = 2;
    Cursor c2(node.data);
    EXPECT_EQ(error_of(heddle::symbol_table::SymbolTableNode::parse(c2, 4)), "unsupported symbol table node version 2");
}

// --- messages -------------------------------------------------------------------------

heddle::Result<HdfMessage> message(std::uint16_t type, const Bytes& body, std::uint8_t o = 8, std::uint8_t l = 8) {
    // The cursor covers just the body and the full body size is passed along, so a parser that
    // reads on past the message runs into the end of the data instead of into a neighbour.
    Cursor c(body.data);
    return parse_message(type, body.size(), c, o, l);
}

TEST(Messages, DataspaceFillTimeSharedAndRaw) {
    // Version 1 has no type field: rank 0 is what makes this a scalar. Version 2, used in the next
    // two cases, ends with an explicit type byte, where 2 is null and 3 is unknown.
    auto scalar = message(1, Bytes().u8(1).u8(0).u8(0).zeros(5));
    EXPECT_EQ(scalar->get_if<dataspace::DataspaceMessage>()->kind, dataspace::DataspaceKind::Scalar);
    auto null = message(1, Bytes().u8(2).u8(0).u8(0).u8(2));
    EXPECT_EQ(null->get_if<dataspace::DataspaceMessage>()->kind, dataspace::DataspaceKind::Null);
    EXPECT_EQ(error_of(message(1, Bytes().u8(2).u8(0).u8(0).u8(3))), "invalid data: unknown dataspace type: 3");
    // Flags 3 announce maximum extents and a permutation list after the current ones. The list (0,
    // 1) is read past and does not appear in the result. A maximum of UINT64_MAX, meaning
    // unlimited, is kept as it is.
    auto full = message(1, Bytes().u8(1).u8(2).u8(3).zeros(5).u64(4).u64(5).u64(8).u64(UINT64_MAX).u64(0).u64(1));
    ASSERT_TRUE(full) << error_of(full);
    EXPECT_EQ(full->get_if<dataspace::DataspaceMessage>()->dims, (std::vector<std::uint64_t>{4, 5}));
    EXPECT_EQ(*full->get_if<dataspace::DataspaceMessage>()->max_dims, (std::vector<std::uint64_t>{8, UINT64_MAX}));

    // Fill value version 3: bit 5 says a value follows (as libhdf5 writes
    // it), bit 4 that none is defined.
    auto defined = message(5, Bytes().u8(3).u8(0x20).u32(0));
    // A stored size of 0 still counts as defined; there are simply no value bytes, so value stays
    // empty. Callers have to check both.
    EXPECT_TRUE(defined->get_if<FillValueMessage>()->defined);
    EXPECT_FALSE(defined->get_if<FillValueMessage>()->value);
    // 0x2A is binary 101010: bit 5 announces the value, and bits 2 and 3 hold the write time, here
    // 2. The value keeps its file order, so 0xFFF7 appears as F7 FF.
    auto valued = message(5, Bytes().u8(3).u8(0x2A).u32(2).u16(0xFFF7));
    EXPECT_EQ(*valued->get_if<FillValueMessage>()->value, (std::vector<std::uint8_t>{0xF7, 0xFF}));
    EXPECT_EQ(valued->get_if<FillValueMessage>()->write_time, 2);
    auto undefined = message(5, Bytes().u8(3).u8(0x10).u32(4).u32(1));
    // With bit 4 set the value is undefined, and the size and value bytes that follow are not
    // taken for one.
    EXPECT_FALSE(undefined->get_if<FillValueMessage>()->defined);
    // Message type 4 is the older form, a size followed by the value, with no version byte. An
    // empty body is accepted and means undefined.
    auto old = message(4, Bytes().u32(4).u32(0));
    EXPECT_EQ(old->get_if<FillValueMessage>()->value->size(), 4u);
    EXPECT_FALSE(message(4, Bytes())->get_if<FillValueMessage>()->defined);
    EXPECT_EQ(error_of(message(5, Bytes().u8(4))), "unsupported fill value version 4");

    EXPECT_EQ(error_of(message(0x12, Bytes().u8(2).zeros(3).u32(5))), "invalid data: unsupported modification time version: 2");
    EXPECT_EQ(message(0x12, Bytes().u8(1).zeros(3).u32(5))->get_if<ModificationTime>()->seconds, 5u);
    const auto shared_bytes = Bytes().u8(3).u8(0).u64(0).data;
    Cursor sc(shared_bytes);
    // Version 3 of a shared reference names its kind in the second byte, and kind 0 is refused
    // before the 8 bytes after it are used.
    EXPECT_EQ(error_of(shared::parse(sc, 8, 10)), "invalid data: unknown shared message type: 0");
    // Types that are not decoded keep their bytes as Raw instead of failing, so one unfamiliar
    // message does not make a whole object header unreadable.
    for (const std::uint16_t type : {0x0009, 0x000F, 0x0014, 0x00FF, 0x0100}) {
        auto raw = message(type, Bytes().raw({1, 2, 3}));
        ASSERT_TRUE(raw->is<Raw>());
        EXPECT_EQ(raw->get_if<Raw>()->data, (std::vector<std::uint8_t>{1, 2, 3}));
    }
    EXPECT_TRUE(message(0, Bytes().zeros(16))->is<Nil>());
}

TEST(Messages, LayoutsOfAllVersions) {
    using namespace heddle::messages::layout;
    auto layout = [](const Bytes& b) { return message(8, b); };
    // Versions 1 and 2 are written only by old libraries: hand-built.
    auto v1 = layout(Bytes().u8(1).u8(3).u8(2).zeros(5).u64(4000).u32(10).u32(20).u32(4));
    ASSERT_TRUE(v1) << error_of(v1);
    const auto& c1 = std::get<Chunked>(*v1->get_if<DataLayout>());
    EXPECT_EQ(c1.dims, (std::vector<std::uint32_t>{10, 20}));
    EXPECT_EQ(c1.element_size, 4u);
    EXPECT_EQ(c1.index_address, 4000u);
    // No index description exists in this version; the address leads to a version-1 B-tree. Code
    // that picks an index must treat an absent value that way.
    EXPECT_FALSE(c1.indexing);
    // Version 2 gives contiguous data as extents, not as a byte count, so the size is their
    // product with the element size as the last factor: 6 * 8 = 48.
    auto v2 = layout(Bytes().u8(2).u8(2).u8(1).zeros(5).u64(900).u32(6).u32(8));
    EXPECT_EQ(std::get<Contiguous>(*v2->get_if<DataLayout>()), (Contiguous{900, 48}));
    // Compact data has no address. One extent, a byte count of 3 and the bytes themselves follow
    // the reserved area.
    auto v2c = layout(Bytes().u8(2).u8(1).u8(0).zeros(5).u32(3).u32(3).raw({7, 8, 9}));
    EXPECT_EQ(std::get<Compact>(*v2c->get_if<DataLayout>()).data, (std::vector<std::uint8_t>{7, 8, 9}));
    // From version 3 on the class comes before the rank and the reserved bytes are gone. The last
    // extent is still the element size.
    auto v3 = layout(Bytes().u8(3).u8(2).u8(3).u64(5000).u32(10).u32(20).u32(4));
    EXPECT_EQ(std::get<Chunked>(*v3->get_if<DataLayout>()).dims, (std::vector<std::uint32_t>{10, 20}));
    auto unallocated = layout(Bytes().u8(3).u8(1).u64(UINT64_MAX).u64(400));
    // An undefined address is a legal state, storage that was not allocated, so it is passed on
    // and does not fail the layout.
    EXPECT_EQ(std::get<Contiguous>(*unallocated->get_if<DataLayout>()).address, UINT64_MAX);
    // Flags 0, rank 2 and extents 8 bytes wide, then index type 2, implicit. Both stored extents
    // stay in dims here, while versions 1 and 3 split off the last one.
    auto v4 = layout(Bytes().u8(4).u8(2).u8(0).u8(2).u8(8).u64(6).u64(4).u8(2).u64(7000));
    ASSERT_TRUE(v4) << error_of(v4);
    const auto& c4 = std::get<Chunked>(*v4->get_if<DataLayout>());
    EXPECT_EQ(c4.dims, (std::vector<std::uint32_t>{6, 4}));
    EXPECT_TRUE(std::holds_alternative<Implicit>(*c4.indexing));
    // Flag bit 1 says that the single chunk is filtered, which adds its stored size, 77, and its
    // filter mask, 2, before the address. The next case leaves the flag clear, has no such fields,
    // and reports zeros for both.
    auto single = layout(Bytes().u8(4).u8(2).u8(2).u8(2).u8(1).u8(4).u8(4).u8(1).u64(77).u32(2).u64(8000));
    EXPECT_EQ(std::get<SingleChunk>(*std::get<Chunked>(*single->get_if<DataLayout>()).indexing), (SingleChunk{77, 2}));
    auto plain = layout(Bytes().u8(4).u8(2).u8(0).u8(2).u8(1).u8(4).u8(4).u8(1).u64(8000));
    EXPECT_EQ(std::get<SingleChunk>(*std::get<Chunked>(*plain->get_if<DataLayout>()).indexing), (SingleChunk{0, 0}));
    // Version 5 (libhdf5 1.12 and later): hand-built, read as version 4 is.
    auto v5 = layout(Bytes().u8(5).u8(2).u8(0).u8(2).u8(2).u16(5).u16(5).u8(3).u8(10).u64(9000));
    ASSERT_TRUE(v5) << error_of(v5);
    // Index type 3 is the fixed array; the byte 10 after it is its page parameter and is followed
    // by the address. The extents are 2 bytes wide here, so a wrong width would read the type from
    // the wrong place.
    EXPECT_TRUE(std::holds_alternative<FixedArray>(*std::get<Chunked>(*v5->get_if<DataLayout>()).indexing));
    // Index type 6 fails, and so does the retry with one-byte-wider sizes
    // (which reads the type from the next byte).
    EXPECT_EQ(error_of(layout(Bytes().u8(4).u8(2).u8(0).u8(1).u8(4).u32(6).u8(6).u8(6).u64(1))),
              "unsupported chunk indexing type 6");
    // Class 3 is the virtual dataset. It is refused by name in versions 3 and 4 alike, before any
    // of its fields are read.
    EXPECT_EQ(error_of(layout(Bytes().u8(3).u8(3))), "unsupported layout class 3");
    EXPECT_EQ(error_of(layout(Bytes().u8(4).u8(3))), "unsupported layout class 3");
    EXPECT_EQ(error_of(layout(Bytes().u8(6))), "unsupported layout version 6");
}

TEST(Messages, FilterPipelinesAttributesAndLinks) {
    // One filter with id 1, no name, flags 0 and one client value, 6. Version 1 pads an odd number
    // of client values with 4 bytes, which is the final zero.
    auto v1 = message(0x0B, Bytes().u8(1).u8(1).zeros(6).u16(1).u16(0).u16(0).u16(1).u32(6).u32(0));
    ASSERT_TRUE(v1) << error_of(v1);
    EXPECT_EQ(v1->get_if<FilterPipelineMessage>()->filters[0].client_data, (std::vector<std::uint32_t>{6}));
    // In version 2 a filter id below 256 has no name-length field. Id 32004 therefore carries the
    // length 8 and a padded name, while id 2 goes straight to flags, value count and value.
    // Reading a length for id 2 would shift everything behind it.
    auto v2 = message(0x0B, Bytes().u8(2).u8(2).u16(32004).u16(8).u16(0).u16(0).text("lz4").zeros(5).u16(2).u16(0).u16(1).u32(2));
    ASSERT_TRUE(v2) << error_of(v2);
    const auto& filters = v2->get_if<FilterPipelineMessage>()->filters;
    EXPECT_EQ(*filters[0].name, "lz4");
    EXPECT_FALSE(filters[1].name);
    EXPECT_EQ(filters[1].client_data, (std::vector<std::uint32_t>{2}));

    // Version 1 pads name, datatype and dataspace to multiples of 8.
    Bytes a1;
    a1.u8(1).u8(0).u16(6).u16(8).u16(8).text("units").zeros(3);
    a1.u32(0x11).u32(4).u16(0).u16(32);  // a 4-byte float (class 1), properties cut: read past
    a1.data.resize(a1.size() - 8);
    a1.u32(0x11).u32(4).u16(0).u16(32).u8(23).u8(8).u8(0).u8(23).u32(127);  // 20 bytes: T = 8 is wrong, rebuilt below
    Bytes attr;
    attr.u8(1).u8(0).u16(6).u16(20).u16(8).text("units").zeros(3);
    // The declared datatype size is 20: 8 bytes of class and size and 12 of float properties. Four
    // zeros bring it to 24, the next multiple of 8. The size field stays 20, so the reader has to
    // add the padding itself or it would find the dataspace 4 bytes early.
    attr.u32(0x11).u32(4).u16(0).u16(32).u8(23).u8(8).u8(0).u8(23).u32(127).zeros(4);
    attr.u8(1).u8(0).u8(0).zeros(5);  // scalar dataspace
    attr.u32(0x3FC00000);             // 1.5f
    auto a = message(0x0C, attr);
    ASSERT_TRUE(a) << error_of(a);
    EXPECT_EQ(a->get_if<AttributeMessage>()->name, "units");
    // The value bytes are kept in file order and not decoded: 1.5f is 0x3FC00000, stored lowest
    // byte first.
    EXPECT_EQ(a->get_if<AttributeMessage>()->raw_data, (std::vector<std::uint8_t>{0, 0, 0xC0, 0x3F}));
    // Shared datatypes or dataspaces in versions 2 and 3 are refused.
    EXPECT_EQ(error_of(message(0x0C, Bytes().u8(3).u8(1).u16(2).u16(8).u16(8).u8(0))),
              "invalid data: shared datatype/dataspace in attribute v3 is not supported");
    // Flag bit 0 marks a shared datatype and bit 1 a shared dataspace. This message ends right
    // after its three sizes, so the refusal must come before name, type and space are read.
    EXPECT_EQ(error_of(message(0x0C, Bytes().u8(2).u8(2).u16(2).u16(8).u16(8))),
              "invalid data: shared datatype/dataspace in attribute v2 is not supported");
    // Flag bit 0 adds the 2-byte maximum creation index, 9, and bit 1 the address of the
    // creation-order index, 3. The heap address 1 and name index address 2 lie between them.
    auto info = message(0x15, Bytes().u8(0).u8(3).u16(9).u64(1).u64(2).u64(3));
    EXPECT_EQ(*info->get_if<AttributeInfoMessage>()->creation_order_index_address, 3u);
    EXPECT_EQ(error_of(message(0x15, Bytes().u8(1))), "invalid data: unsupported attribute info version: 1");

    auto hard = message(6, Bytes().u8(1).u8(0).u8(2).text("ab").u64(800));
    EXPECT_EQ(std::get<link::Hard>(hard->get_if<LinkMessage>()->target).address, 800u);
    // Flags 0x0B: the two low bits select an 8-byte name length, and bit 3 says that a link type
    // byte is present, 1 for soft. The target length is 0, and such an empty path is accepted at
    // this stage.
    auto soft = message(6, Bytes().u8(1).u8(0x0B).u8(1).u64(1).text("s").u16(0));
    EXPECT_EQ(std::get<link::Soft>(soft->get_if<LinkMessage>()->target).path, "");
    // The 12 bytes of an external target are a version and flags byte, "f.h5" with its NUL, "/x"
    // with its NUL, and 3 bytes of padding: 1 + 5 + 3 + 3. The strings end at their NULs, so the
    // padding is not part of the object path.
    auto ext = message(6, Bytes().u8(1).u8(0x08).u8(64).u8(1).text("e").u16(12).u8(0).text("f.h5").u8(0).text("/x").u8(0).zeros(3));
    ASSERT_TRUE(ext) << error_of(ext);
    EXPECT_EQ(std::get<link::External>(ext->get_if<LinkMessage>()->target).object_path, "/x");
    // Links of type 64 are external; the user-defined types above it have no known payload and are
    // refused.
    EXPECT_EQ(error_of(message(6, Bytes().u8(1).u8(0x08).u8(65).u8(1).text("e"))), "unsupported link type 65");
    EXPECT_EQ(error_of(message(6, Bytes().u8(2))), "unsupported link message version 2");
    EXPECT_EQ(error_of(message(2, Bytes().u8(1))), "invalid data: unsupported link info version: 1");
    EXPECT_EQ(error_of(message(10, Bytes().u8(1))), "invalid data: unsupported group info version: 1");
}

// --- datatypes --------------------------------------------------------------------------

heddle::Result<std::pair<Datatype, std::uint32_t>> datatype_of(const Bytes& b) {
    // Passes the number of bytes present as the message size, so a description that needs more
    // than the test supplies ends in an error.
    Cursor c(b.data);
    return parse(c, b.size());
}

// Builds a 12-byte integer type. The low byte 0x10 is version 1 in the high half and class 0 in
// the low half; bits go into the class field above it, where bit 0 means big-endian and bit 3
// signed. The bit offset is 0 and the precision covers the full width.
Bytes fixed(std::uint32_t size, std::uint32_t bits = 0) { return std::move(Bytes().u32(0x10 | (bits << 8)).u32(size).u16(0).u16(8 * size)); }

TEST(Datatypes, ClassesAndTheirStructuralText) {
    EXPECT_EQ(error_of(datatype_of(Bytes().u32(0x1B).u32(4))), "unsupported datatype class 11");
    // A size of 0 in the string class 3 stands for variable length here; a length of zero
    // characters is not meant.
    auto variable = datatype_of(Bytes().u32(0x13).u32(0));
    EXPECT_EQ(structural_text(variable->first), "String { size: Variable, encoding: Ascii, padding: NullTerminate }");
    // Padding code 3 has no meaning of its own and falls back to NullTerminate instead of failing.
    auto odd_padding = datatype_of(Bytes().u32(0x13 | (3 << 8)).u32(10));
    EXPECT_EQ(structural_text(odd_padding->first), "String { size: Fixed(10), encoding: Ascii, padding: NullTerminate }");
    // VAX-ordered floats are not IEEE patterns: refused.
    EXPECT_EQ(error_of(datatype_of(Bytes().u32(0x11 | (0x41 << 8)).u32(4).zeros(12))),
              "invalid data: VAX-order floating-point datatype is not supported");
    // VAX order needs bits 0 and 6 together, as in 0x41 above. With bit 6 alone the type is read
    // as little-endian.
    auto bit6 = datatype_of(Bytes().u32(0x11 | (0x40 << 8)).u32(4).zeros(12));
    EXPECT_EQ(structural_text(bit6->first), "FloatingPoint { size: 4, byte_order: LittleEndian }");
    auto wide = datatype_of(fixed(300));
    // The size inside the integer type is 8 bits wide, so 300 becomes 300 - 256 = 44. The full
    // element size travels as the second half of the pair, and code that steps through elements
    // has to use that one.
    EXPECT_EQ(wide->first.get_if<FixedPoint>()->size, 44);
    EXPECT_EQ(wide->second, 300u);
    Bytes time;
    time.u32(0x12).u32(8).u16(64);
    Cursor tc(time.data);
    auto t = parse_datatype_description(tc);
    // The time class has no type of its own here: it becomes an opaque of the same size with a
    // fixed tag. Its 2 property bytes must still be consumed, hence the final position 4 + 4 + 2 =
    // 10.
    EXPECT_EQ(structural_text(t->first), "Opaque { size: 8, tag: \"HDF5_TIME\" }");
    EXPECT_EQ(tc.pos, 10u);
    auto tag = datatype_of(Bytes().u32(0x15 | (8 << 8)).u32(4).text("abc").zeros(5));
    EXPECT_EQ(tag->first.get_if<Opaque>()->tag, "abc");
    Bytes tag5;
    // A declared tag length of 5 is rounded up to 8, which gives the position 8 + 8 = 16 below.
    // The byte FF is not valid UTF-8 and is replaced by U+FFFD, so an odd tag does not make the
    // type unreadable.
    tag5.u32(0x15 | (5 << 8)).u32(4).text("ab\xFF").zeros(5);
    Cursor t5(tag5.data);
    EXPECT_EQ(parse_datatype_description(t5)->first.get_if<Opaque>()->tag, "ab\xEF\xBF\xBD");
    EXPECT_EQ(t5.pos, 16u);
    // A version-3 compound of 300 bytes has 2-byte member offsets.
    Bytes comp;
    // Version 3 names end at their NUL without padding. Offset 296 needs both of its bytes, and
    // the 4-byte member ends exactly at 300. The 0x08 passed to fixed sets the sign bit that the
    // expected text shows.
    comp.u32(0x36 | (1 << 8)).u32(300).text("m").u8(0).u16(296).raw(fixed(4, 0x08).data);
    auto c = datatype_of(comp);
    ASSERT_TRUE(c) << error_of(c);
    EXPECT_EQ(structural_text(c->first),
              "Compound { size: 300, fields: [CompoundField { name: \"m\", byte_offset: 296, datatype: FixedPoint "
              "{ size: 4, signed: true, byte_order: LittleEndian } }] }");
    // A version-1 compound: names padded to 8, 28 bytes of array fields.
    Bytes comp1;
    // Each member is an 8-byte padded name, a 4-byte offset, the 28 bytes and a 12-byte type. A
    // mistake in any of these widths would spoil the second member, which is why that one is
    // checked; its bits value 1 makes it big-endian.
    comp1.u32(0x16 | (2 << 8)).u32(8).text("a").zeros(7).u32(0).zeros(28).raw(fixed(4).data);
    comp1.text("bcd").zeros(5).u32(4).zeros(28).raw(fixed(4, 1).data);
    auto c1 = datatype_of(comp1);
    ASSERT_TRUE(c1) << error_of(c1);
    EXPECT_EQ(c1->first.get_if<Compound>()->fields[1].name, "bcd");
    EXPECT_EQ(c1->first.get_if<Compound>()->fields[1].datatype->get_if<FixedPoint>()->byte_order, ByteOrder::BigEndian);
    // The base type is stored even when there are no members, and it still has to be read.
    auto empty_enum = datatype_of(Bytes().u32(0x38).u32(2).raw(fixed(2).data));
    EXPECT_EQ(structural_text(empty_enum->first),
              "Enum { base: FixedPoint { size: 2, signed: false, byte_order: LittleEndian }, members: [] }");
    // An array with no dimensions is accepted and holds a single element, as the size check
    // further down confirms.
    auto array0 = datatype_of(Bytes().u32(0x3A).u32(4).u8(0).raw(fixed(4).data));
    EXPECT_TRUE(array0->first.get_if<Array>()->dims.empty());
    auto cut = datatype_of(Bytes().u32(0x11).u32(4).zeros(7));
    // Offset 8 is where the float properties start, after class and size. They are requested as
    // one block of 12 bytes, which explains the figures in the text.
    EXPECT_EQ(error_of(cut), "unexpected end of data at offset 8 (need 12 bytes, have 7)");
    // The message size beyond the description is skipped.
    Bytes longer = fixed(2);
    longer.zeros(16);
    Cursor lc(longer.data);
    ASSERT_TRUE(parse(lc, longer.size()));
    EXPECT_EQ(lc.pos, longer.size());
}

TEST(Datatypes, NestingIsBoundedAndQuick) {
    // Arrays of arrays, 10,000 deep in one message: refused at 32 levels.
    Bytes deep;
    for (int i = 0; i < 10000; ++i) deep.u32(0x3A).u32(4).u8(1).u32(1);
    deep.raw(fixed(4).data);
    const auto start = Clock::now();
    // Every level takes 13 bytes, so the input is about 130,000 bytes long. Parsing recurses per
    // level, and the fixed limit keeps the stack depth independent of the file.
    EXPECT_EQ(error_of(datatype_of(deep)), "invalid data: datatype nesting exceeds 32 levels");
    EXPECT_LT(seconds_since(start), 1.0);
}

TEST(Datatypes, ElementTypesAndSizes) {
    using heddle::datatype_api::dtype_element_size;
    using heddle::datatype_api::H5Type;
    const Datatype be16 = FixedPoint{2, true, ByteOrder::BigEndian};
    const std::vector<std::uint8_t> b0102 = {1, 2}, ffff = {0xFF, 0xFF};
    EXPECT_EQ(*H5Type<std::int16_t>::from_bytes(b0102, be16), 258);
    EXPECT_EQ(*H5Type<std::uint16_t>::from_bytes(ffff, be16), 65535);
    // The sign of the stored type does not have to match: FF FF from an unsigned type reads as -1.
    // Width is what must agree, as the next two errors show, and no widening takes place, not even
    // from f32 to f64.
    EXPECT_EQ(*H5Type<std::int16_t>::from_bytes(ffff, Datatype(FixedPoint{2, false, ByteOrder::LittleEndian})), -1);
    EXPECT_EQ(error_of(H5Type<std::int32_t>::from_bytes(b0102, be16)), "type mismatch: expected i32, got FixedPoint(size=2)");
    EXPECT_EQ(error_of(H5Type<double>::from_bytes(b0102, Datatype(FloatingPoint{4, ByteOrder::LittleEndian}))),
              "type mismatch: expected f64, got FloatingPoint(size=4)");
    const Datatype e = Enum{Box<Datatype>(FixedPoint{1, false, ByteOrder::LittleEndian}), {}};
    // An enum is not read as its base integer: from_bytes refuses it although the base is an
    // unsigned byte.
    EXPECT_EQ(error_of(H5Type<std::uint8_t>::from_bytes(b0102, e)),
              "type mismatch: expected u8, got Enum { base: FixedPoint { size: 1, signed: false, byte_order: "
              "LittleEndian }, members: [] }");
    EXPECT_EQ(error_of(H5Type<std::int8_t>::from_bytes({}, Datatype(FixedPoint{1, true, ByteOrder::LittleEndian}))),
              "invalid data: expected 1 bytes, got 0");
    const Datatype bef = FloatingPoint{4, ByteOrder::BigEndian};
    const std::vector<std::uint8_t> floats = {0x3F, 0x80, 0, 0, 0x40, 0, 0, 0, 0xC0, 0x40, 0, 0};
    EXPECT_EQ(*H5Type<float>::decode_vec(floats, bef, 3), (std::vector<float>{1.0f, 2.0f, -3.0f}));
    // Three 4-byte values need 12 bytes, so 11 fail the whole call rather than giving the two
    // complete ones. The next line fails on the type, since 12 bytes would be enough for one
    // double.
    EXPECT_FALSE(H5Type<float>::decode_vec(std::span(floats).first(11), bef, 3));
    EXPECT_FALSE(H5Type<double>::decode_vec(floats, bef, 1));
    // Variable-length descriptors: 4 + the offset width + 4 bytes, as the
    // message stores it (12 with 4-byte offsets).
    EXPECT_EQ(dtype_element_size(VarLen{Box<Datatype>(FixedPoint{1, false, ByteOrder::LittleEndian}), 12}), 12u);
    // A variable string does not carry its descriptor width as VarLen does, so the width for
    // 8-byte offsets is assumed: 4 + 8 + 4 = 16.
    EXPECT_EQ(dtype_element_size(String{StringSize::variable(), StringEncoding::Ascii, StringPadding::NullPad}), 16u);
    EXPECT_EQ(dtype_element_size(e), 1u);
    // Element size times the extents: 4 * 2 * 3 = 24. With no extents the product is 1, which
    // leaves 4.
    EXPECT_EQ(dtype_element_size(Array{Box<Datatype>(FloatingPoint{4, ByteOrder::LittleEndian}), {2, 3}}), 24u);
    EXPECT_EQ(dtype_element_size(Array{Box<Datatype>(FloatingPoint{4, ByteOrder::LittleEndian}), {}}), 4u);
}

// --- object headers -------------------------------------------------------------------

struct Msg {
    std::uint8_t type;
    Bytes body;
    // Bit 1, 0x02, says that the body is a reference to a message stored elsewhere instead of the
    // message itself.
    std::uint8_t flags = 0;
};

// A version-2 header at `at` (bytes before it are zero) with 2-byte chunk
// size, no times.
Bytes ohdr_v2(std::size_t at, const std::vector<Msg>& messages, std::size_t spare = 0) {
    Bytes area;
    // Each message has a 4-byte prefix: type, 2-byte size and flags. The size must be that of the
    // body alone.
    for (const auto& m : messages) area.u8(m.type).u16(m.body.size()).u8(m.flags).raw(m.body.data);
    area.zeros(spare);
    Bytes b;
    b.zeros(at);
    // The checksum starts at the signature and leaves out the zeros in front of it; a header at a
    // non-zero address would otherwise fail its own check.
    const std::size_t start = b.size();
    // Flags 0x01 select the 2-byte chunk size. The size covers messages and spare bytes but
    // neither this 8-byte prefix nor the checksum, so a header takes 12 bytes more than its area.
    b.text("OHDR").u8(2).u8(0x01).u16(area.size()).raw(area.data);
    return b.checksum(start);
}

Bytes continuation_body(std::uint64_t address, std::uint64_t length) { return std::move(Bytes().u64(address).u64(length)); }

TEST(ObjectHeaders, MessagesContinuationsAndTheirOrder) {
    using heddle::object_header::ObjectHeader;
    const Bytes dataspace = Bytes().u8(2).u8(0).u8(0).u8(0);
    // v1: the message count says 3, the area holds 5 messages.
    Bytes v1;
    // A 16-byte prefix with reference count 1 and an area of 5 * 16 = 80 bytes. Each message is 8
    // bytes of prefix and the 8 bytes of "comment" with its NUL. Finding five shows that the area
    // size decides where reading ends, not the count.
    v1.u8(1).u8(0).u16(3).u32(1).u32(5 * 16).zeros(4);
    for (int i = 0; i < 5; ++i) v1.u16(0x0D).u16(8).u8(0).zeros(3).text("comment").u8(0);
    auto h1 = ObjectHeader::parse_at_storage(*storage_of(v1.data), 0, 8, 8);
    ASSERT_TRUE(h1) << error_of(h1);
    EXPECT_EQ(h1->messages.size(), 5u);
    EXPECT_EQ(h1->reference_count, 1u);

    // v2: 3 spare bytes after the messages are a gap.
    auto spare = ObjectHeader::parse_at_storage(*storage_of(ohdr_v2(0, {{1, dataspace}}, 3).data), 0, 8, 8);
    ASSERT_TRUE(spare) << error_of(spare);
    EXPECT_EQ(spare->messages.size(), 1u);
    // A zero-size null message followed by zeros ends the chunk; one followed
    // by a non-zero byte is a Nil and reading goes on.
    auto padded = ObjectHeader::parse_at_storage(*storage_of(ohdr_v2(0, {{1, dataspace}, {0, Bytes()}}, 8).data), 0, 8, 8);
    EXPECT_EQ(padded->messages.size(), 1u);
    auto nil = ObjectHeader::parse_at_storage(*storage_of(ohdr_v2(0, {{0, Bytes()}, {1, dataspace}}).data), 0, 8, 8);
    ASSERT_TRUE(nil) << error_of(nil);
    ASSERT_EQ(nil->messages.size(), 2u);
    EXPECT_TRUE(nil->messages[0].is<Nil>());

    // Two continuations in chunk 0: the second's messages come first.
    auto chunk = [](std::string_view comment) {
        Bytes c;
        // The message size includes the NUL, hence the + 1. A continuation must state the chunk's
        // full length with signature and checksum: 4 + 4 + 6 + 4 = 18 bytes for "first".
        c.text("OCHK").u8(0x0D).u16(comment.size() + 1).u8(0).text(comment).u8(0);
        return c.checksum();
    };
    const Bytes first = chunk("first"), second = chunk("second");
    Bytes file = ohdr_v2(0, {{0x10, continuation_body(200, first.size())}, {0x10, continuation_body(300, second.size())}});
    file.pad_to(200).raw(first.data).pad_to(300).raw(second.data);
    auto order = ObjectHeader::parse_at_storage(*storage_of(file.data), 0, 8, 8);
    ASSERT_TRUE(order) << error_of(order);
    std::vector<std::string> comments;
    for (const auto& m : order->messages) {
        if (const auto* c = m.get_if<Comment>()) comments.push_back(c->text);
    }
    // Continuations still to be read behave like a stack: the one found last is followed first.
    // Whoever changes that changes the order in which messages, and so attributes, are listed.
    EXPECT_EQ(comments, (std::vector<std::string>{"second", "first"}));

    // A continuation chunk with a wrong signature, or 7 bytes long.
    Bytes wrong = ohdr_v2(0, {{0x10, continuation_body(100, 12)}});
    wrong.pad_to(100).text("OCHX").zeros(8);
    EXPECT_EQ(error_of(ObjectHeader::parse_at_storage(*storage_of(wrong.data), 0, 8, 8)), "invalid object header signature");
    // Signature and checksum alone need 8 bytes. A chunk of 7 gives the signature error, so its
    // length must not be used to work out a body size, which would fall below zero.
    Bytes seven = ohdr_v2(0, {{0x10, continuation_body(100, 7)}});
    seven.pad_to(120);
    EXPECT_EQ(error_of(ObjectHeader::parse_at_storage(*storage_of(seven.data), 0, 8, 8)), "invalid object header signature");
    auto damaged = ohdr_v2(0, {{1, dataspace}}).data;
    // Byte 8 is the type of the first message, right after the prefix. The header would still have
    // a readable structure, so the checksum is what catches this change.
    damaged[8] ^= 1;
    EXPECT_TRUE(ObjectHeader::parse_at_storage(*storage_of(damaged), 0, 8, 8).error().is<Error::ChecksumMismatch>());
    // A header 40 bytes before the end of the file; one that runs past it.
    Bytes tail = ohdr_v2(100, {{1, dataspace}, {0, Bytes().zeros(16)}});
    // 100 bytes in front, then 8 of prefix, 4 + 4 for the dataspace, 4 + 16 for the null message
    // and 4 of checksum. Dropping one byte below cuts into the checksum and must give an
    // end-of-data error, not a mismatch.
    ASSERT_EQ(tail.size(), 140u);
    EXPECT_TRUE(ObjectHeader::parse_at_storage(*storage_of(tail.data), 100, 8, 8));
    tail.data.resize(139);
    EXPECT_TRUE(ObjectHeader::parse_at_storage(*storage_of(tail.data), 100, 8, 8).error().is<Error::UnexpectedEof>());
}

TEST(ObjectHeaders, ContinuationCyclesEndQuickly) {
    using heddle::object_header::ObjectHeader;
    const auto start = Clock::now();
    // A version-1 header whose continuation chunk continues into itself.
    Bytes v1;
    // The area of 24 bytes is one continuation message: 8 bytes of prefix and 16 of address and
    // length. Continuation chunks of version 1 have no signature or checksum, so the chunk at 100
    // starts directly with a message.
    v1.u8(1).u8(0).u16(1).u32(1).u32(24).zeros(4);
    v1.u16(0x10).u16(16).u8(0).zeros(3).raw(continuation_body(100, 24).data);
    v1.pad_to(100).u16(0x10).u16(16).u8(0).zeros(3).raw(continuation_body(100, 24).data);
    EXPECT_EQ(error_of(ObjectHeader::parse_at_storage(*storage_of(v1.data), 0, 8, 8)),
              "invalid data: object header continuation cycle at 0x64");
    // Version 2: two chunks that continue into each other.
    auto chunk = [](std::uint64_t next) {
        Bytes c;
        // The length 28 is 4 of signature, 4 of message prefix, 16 of body and 4 of checksum. The
        // checksum is valid, so the walk has to notice the cycle itself; nothing else would stop
        // it.
        c.text("OCHK").u8(0x10).u16(16).u8(0).raw(continuation_body(next, 28).data);
        return c.checksum();
    };
    Bytes v2 = ohdr_v2(0, {{0x10, continuation_body(100, 28)}});
    v2.pad_to(100).raw(chunk(200).data).pad_to(200).raw(chunk(100).data);
    // The path is 100, 200, 100. The error names the first address that is reached a second time,
    // 0x64 = 100.
    EXPECT_EQ(error_of(ObjectHeader::parse_at_storage(*storage_of(v2.data), 0, 8, 8)),
              "invalid data: object header continuation cycle at 0x64");
    EXPECT_LT(seconds_since(start), 1.0);
}

TEST(ObjectHeaders, SharedMessages) {
    using heddle::object_header::ObjectHeader;
    const Bytes dt = fixed(4);
    // The committed datatype's header at 200; a shared reference to it, and
    // one to an address that holds no header.
    Bytes file = ohdr_v2(0, {{3, Bytes().u8(2).u8(2).u64(200), 0x02}, {3, Bytes().u8(2).u8(2).u64(900), 0x02}});
    file.pad_to(200);
    // A null message stands before the datatype, so the resolver has to look for a message of the
    // right type and cannot simply take the first.
    const Bytes target = ohdr_v2(0, {{0, Bytes()}, {3, dt}});
    // Padding to 1000 makes address 900 readable but zero. The second reference therefore fails
    // because no header is there, not because the file ends.
    file.raw(target.data).pad_to(1000);
    auto h = ObjectHeader::parse_at_storage(*storage_of(file.data), 0, 8, 8);
    ASSERT_TRUE(h) << error_of(h);
    // Parsing leaves references as they are. Resolving is a separate step that replaces entries in
    // place, so it works on a copy here.
    auto messages = h->messages;
    ASSERT_TRUE(ObjectHeader::resolve_shared_messages_storage(messages, *storage_of(file.data), 8, 8));
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_TRUE(messages[0].is<Datatype>());
    // A reference whose target cannot be read stays a SharedMessage and does not fail the call.
    // Callers must expect such leftovers in the list.
    EXPECT_TRUE(messages[1].is<SharedMessage>());
    // Version 3 with kind 1 points into the file's shared-message table by heap id. Unlike the
    // unreadable target above, this fails the whole call, so messages are not silently lost.
    Bytes sohm = ohdr_v2(0, {{1, Bytes().u8(3).u8(1).u64(7), 0x02}});
    auto with_heap_id = ObjectHeader::parse_at_storage(*storage_of(sohm.data), 0, 8, 8);
    auto list = with_heap_id->messages;
    auto resolved = ObjectHeader::resolve_shared_messages_storage(list, *storage_of(sohm.data), 8, 8);
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().message(),
              "SOHM table lookup not yet supported \u2014 file uses shared object header messages");
}

// --- global heap ----------------------------------------------------------------------

TEST(GlobalHeap, CollectionsDescriptorsAndReferences) {
    using heddle::global_heap::GlobalHeapCollection;
    Bytes col;
    col.text("GCOL").u8(1).zeros(3).u64(4096);
    // Each object has a 16-byte prefix: index, reference count, 4 reserved bytes and size. Its
    // data is padded to a multiple of 8, so the 5 bytes of "hello" take 8, and the next prefix
    // starts after them.
    col.u16(1).u16(0).zeros(4).u64(5).text("hello").zeros(3);
    col.u16(2).u16(1).zeros(4).u64(8).text("abcdefgh");
    // Index 0 marks the free space and ends the list, which is why two objects are found in 4096
    // bytes.
    col.u16(0).pad_to(4096);
    const auto s = storage_of(col.data);
    auto parsed = GlobalHeapCollection::parse_at_storage(*s, 0, 8, 8);
    ASSERT_TRUE(parsed) << error_of(parsed);
    ASSERT_EQ(parsed->objects.size(), 2u);
    EXPECT_EQ(parsed->objects[0].data.size(), 5u);
    EXPECT_EQ(parsed->objects[1].data.size(), 8u);
    auto v0 = col.data;
    v0[4] = 0;
    EXPECT_EQ(error_of(GlobalHeapCollection::parse_at_storage(*storage_of(v0), 0, 8, 8)), "unsupported global heap version 0");
    auto overrun = col.data;
    overrun[16 + 8] = 0xF0;  // object 1 claims 240 bytes... of a 4096-byte collection: fine
    overrun[16 + 9] = 0xFF;  // ... 65520 bytes: past the end
    EXPECT_TRUE(GlobalHeapCollection::parse_at_storage(*storage_of(overrun), 0, 8, 8).error().is<Error::UnexpectedEof>());
    auto resolve = [&](std::uint32_t length, std::uint64_t address, std::uint32_t index) {
        return heddle::attribute_api::resolve_vlen_bytes_storage(Bytes().u32(length).u64(address).u32(index).data, *s, 8, 8);
    };
    // The descriptor asks for 10 bytes and the object has 5: the result is cut to the object. The
    // next case asks for 3 of 8 and gets those 3, so the shorter of the two lengths applies.
    EXPECT_EQ(*resolve(10, 0, 1), (std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o'}));
    EXPECT_EQ(*resolve(3, 0, 2), (std::vector<std::uint8_t>{'a', 'b', 'c'}));
    // Index 0 and an undefined address both stand for an empty value. An index that is absent from
    // the collection, 9, or an address past the data, 5000, is an error instead.
    EXPECT_TRUE(resolve(3, 0, 0)->empty());
    EXPECT_TRUE(resolve(3, UINT64_MAX, 1)->empty());
    EXPECT_FALSE(resolve(3, 0, 9));
    EXPECT_FALSE(resolve(3, 5000, 1));
    const std::vector<std::uint8_t> refs(20, 1);
    // Twenty bytes hold two whole 8-byte references; the 4 bytes left over are ignored.
    EXPECT_EQ(heddle::reference::read_object_references(refs, 8)->size(), 2u);
    EXPECT_EQ(error_of(heddle::reference::read_object_references(refs, 3)), "unsupported size of offsets: 3");
}

// --- fractal heap -------------------------------------------------------------------

// A heap header: table width 4, starting block 512, largest direct block
// 1024, 32-bit heap offsets; root at `root` with `rows` rows.
Bytes frhp(std::uint64_t root, std::uint16_t rows, std::uint16_t filters = 0, std::uint64_t huge_btree = UINT64_MAX) {
    Bytes b;
    b.text("FRHP").u8(0).u16(8).u16(filters).u8(0).u32(4096);
    b.u64(0).u64(huge_btree).u64(0).u64(UINT64_MAX).u64(0).u64(0).u64(0).u64(0).u64(0).u64(0).u64(0).u64(0);
    // The row count is written twice, as the starting and as the current number of rows. With 0
    // rows the root address names a direct block, otherwise an indirect one.
    b.u16(4).u64(512).u64(1024).u16(32).u16(rows).u64(root).u16(rows);
    // A filtered heap adds the stored size of the root block, 100, a filter mask and the filter
    // description. These sit before the checksum and are covered by it.
    if (filters != 0) b.u64(100).u32(0).zeros(filters);
    return b.checksum();
}

std::vector<std::uint8_t> managed_id(std::uint32_t offset, std::uint32_t length, int length_bytes = 3) {
    Bytes id;
    // The type byte 0 marks a managed object. With a 4-byte offset, from the 32-bit heap offsets,
    // and 3 length bytes the id has the 8 bytes that the heap header declares.
    id.u8(0).u32(offset).le(length, length_bytes);
    return id.data;
}

TEST(FractalHeap, ManagedObjectsThroughTheDoublingTable) {
    using heddle::fractal_heap::FractalHeap;
    // Root direct block at 1000: an object at offset 100, 20 bytes.
    Bytes direct = frhp(1000, 0);
    // Heap offsets count from the start of the block, with its own header included, so offset 100
    // in the block at 1000 is file position 1100.
    direct.pad_to(1100);
    for (int i = 0; i < 20; ++i) direct.u8(i);
    direct.pad_to(4000);
    const auto s = storage_of(direct.data);
    auto heap = FractalHeap::parse_at_storage(*s, 0, 8, 8);
    ASSERT_TRUE(heap) << error_of(heap);
    auto object = FractalHeap::get_managed_object_storage(*heap, managed_id(100, 20), *s, 8);
    ASSERT_TRUE(object) << error_of(object);
    EXPECT_EQ(object->at(19), 19);
    EXPECT_TRUE(FractalHeap::get_managed_object_storage(*heap, managed_id(100, 0), *s, 8)->empty());

    // Root indirect block at 2000 with 4 rows: rows 0 and 1 hold 512-byte
    // direct blocks, row 2 1024-byte direct blocks, row 3 2048-byte indirect
    // blocks of one row each (their blocks are 512 bytes).
    Bytes file = frhp(2000, 4);
    file.pad_to(2000).text("FHIB").u8(0).u64(0).u32(0);
    // Four entries per row: entry 4 opens row 1 and entry 12 opens row 3. Row 0 spans heap offsets
    // 0 to 2047, row 1 2048 to 4095, row 2 4096 to 8191, and row 3 starts at 8192.
    for (int k = 0; k < 16; ++k) file.u64(k == 4 ? 5000 : k == 12 ? 3000 : UINT64_MAX);
    file.pad_to(3000).text("FHIB").u8(0).u64(0).u32(8192);
    // Entry 1 of the child covers heap offsets 8192 + 512 = 8704 to 9215 and is stored at 6000.
    for (int k = 0; k < 4; ++k) file.u64(k == 1 ? 6000 : UINT64_MAX);
    // Offset 2100 lies 2100 - 2048 = 52 bytes into the block at 5000. In the same way 8792 is 88
    // bytes into the block at 6000, since 8792 - 8704 = 88.
    file.pad_to(5000).text("row1").pad_to(5052).text("at 2100");
    file.pad_to(6000 + 88).text("at 8792").pad_to(7000);
    const auto t = storage_of(file.data);
    auto table = FractalHeap::parse_at_storage(*t, 0, 8, 8);
    ASSERT_TRUE(table);
    auto found = FractalHeap::find_direct_block_via_indirect_storage(*table, 2000, 2100, *t, 8, 4);
    ASSERT_TRUE(found) << error_of(found);
    // The three parts are the block's file address, the heap offset at which it begins, and its
    // size. A caller gets the position of an object as address plus wanted offset minus block
    // offset.
    EXPECT_EQ(*found, std::make_tuple(std::uint64_t{5000}, std::uint64_t{2048}, std::uint64_t{512}));
    auto text = [](const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); };
    EXPECT_EQ(text(*FractalHeap::get_managed_object_storage(*table, managed_id(2100, 7), *t, 8)), "at 2100");
    EXPECT_EQ(text(*FractalHeap::get_managed_object_storage(*table, managed_id(8792, 7), *t, 8)), "at 8792");
    // The same objects through a reader that keeps the blocks it read.
    heddle::fractal_heap::HeapObjectReader reader(*table, *t, 8, 8);
    // The two objects lie in different blocks and are asked for one after the other, so a kept
    // block that was picked for the wrong offset range would give wrong text in the second call.
    EXPECT_EQ(text(*reader.get(managed_id(8792, 7))), "at 8792");
    EXPECT_EQ(text(*reader.get(managed_id(2100, 7))), "at 2100");
    // Offset 600 falls into entry 1 of row 0, which has no block. That is an undefined address,
    // while 1 << 30 lies beyond the end of the four rows at 8192 + 4 * 2048 = 16384 and is not in
    // the table at all.
    EXPECT_TRUE(FractalHeap::get_managed_object_storage(*table, managed_id(600, 4), *t, 8).error().is<Error::UndefinedAddress>());
    EXPECT_EQ(error_of(FractalHeap::get_managed_object_storage(*table, managed_id(1u << 30, 4), *t, 8)),
              "invalid data: fractal heap offset 1073741824 not found in doubling table");
    // Address 5000, 0x1388, is the direct block, and the four numbers are the characters of
    // "row1". The signature check keeps a data block from being read as a list of addresses.
    EXPECT_EQ(error_of(FractalHeap::find_direct_block_via_indirect_storage(*table, 5000, 0, *t, 8, 4)),
              "invalid data: expected FHIB signature at offset 0x1388, got [114, 111, 119, 49]");

    // The kind of object is in bits 4 and 5 of the first byte: 0x10 huge, 0x20 tiny, 0x30
    // undefined. The managed reader refuses all three instead of taking the following bytes for an
    // offset.
    auto id = [](std::uint8_t first, std::size_t n) {
        std::vector<std::uint8_t> v(n, 0);
        v[0] = first;
        return v;
    };
    EXPECT_EQ(error_of(FractalHeap::get_managed_object_storage(*heap, id(0x10, 8), *s, 8)),
              "fractal heap huge objects not yet supported");
    EXPECT_EQ(error_of(FractalHeap::get_managed_object_storage(*heap, id(0x20, 8), *s, 8)),
              "fractal heap tiny objects not yet supported");
    EXPECT_EQ(error_of(FractalHeap::get_managed_object_storage(*heap, id(0x30, 8), *s, 8)),
              "invalid data: unknown fractal heap ID type 3");
    EXPECT_EQ(error_of(FractalHeap::get_managed_object_storage(*heap, id(0, 4), *s, 8)),
              "invalid data: fractal heap ID too short: need 4 offset bytes after type byte, have 3");
    // Five bytes hold the type and a full offset but no length. The length then counts as 0 and
    // the object is empty, whereas the 4-byte id above lacks part of its offset and fails.
    EXPECT_TRUE(FractalHeap::get_managed_object_storage(*heap, id(0, 5), *s, 8)->empty());
    auto damaged = direct.data;
    damaged[20] ^= 1;
    EXPECT_TRUE(FractalHeap::parse_at_storage(*storage_of(damaged), 0, 8, 8).error().is<Error::ChecksumMismatch>());
}

TEST(FractalHeap, FilteredHeapsAreRefusedAndHugeObjectsRead) {
    using heddle::fractal_heap::FractalHeap;
    Bytes filtered = frhp(1000, 0, 12);
    filtered.pad_to(2000);
    const auto s = storage_of(filtered.data);
    auto heap = FractalHeap::parse_at_storage(*s, 0, 8, 8);
    // A filtered heap parses without error, so its header can be inspected. The refusal comes when
    // an object is requested.
    ASSERT_TRUE(heap) << error_of(heap);
    EXPECT_EQ(heap->filtered_root_block_size, 100u);
    EXPECT_EQ(error_of(FractalHeap::get_managed_object_storage(*heap, managed_id(10, 4), *s, 8)),
              "unsupported filter: fractal heap with I/O filters");
    // Dense attributes in such a heap make the attribute list fail instead
    // of coming back without them.
    const std::vector<HdfMessage> header = {AttributeInfoMessage{std::nullopt, 0, 5000, std::nullopt, false, false}};
    EXPECT_EQ(error_of(heddle::attribute_api::collect_attribute_messages_storage(header, *s, 8, 8)),
              "unsupported filter: fractal heap with I/O filters");

    // A huge object addressed through the heap's B-tree (record type 1:
    // address, length, key).
    Bytes file = frhp(UINT64_MAX, 0, 0, 1000);
    file.pad_to(1000);
    const std::size_t bthd = file.size();
    // Records are 24 bytes long, three 8-byte fields, and depth 0 makes the node at 2000 a leaf.
    // It holds 2 records, which is also the total.
    file.text("BTHD").u8(0).u8(1).u32(512).u16(24).u16(0).u8(100).u8(40).u64(2000).u16(2).u64(2);
    file.checksum(bthd).pad_to(2000);
    const std::size_t leaf = file.size();
    file.text("BTLF").u8(0).u8(1).u64(3000).u64(5).u64(1).u64(3100).u64(3).u64(2);
    file.checksum(leaf).pad_to(3000).text("first").pad_to(3100).text("two").pad_to(3200);
    const auto h = storage_of(file.data);
    auto huge = FractalHeap::parse_at_storage(*h, 0, 8, 8);
    ASSERT_TRUE(huge);
    // The id is the type byte and a 7-byte key, too short for a 16-byte address and length, so the
    // key 2 is looked up in the B-tree and leads to 3 bytes at 3100.
    auto second = FractalHeap::get_huge_object_storage(*huge, Bytes().u8(0x10).le(2, 7).data, *h, 8, 8);
    ASSERT_TRUE(second) << error_of(second);
    EXPECT_EQ(std::string(second->begin(), second->end()), "two");
    // This entry point chooses the reader by the type bits, so callers that may meet both kinds of
    // object use it instead of the managed or huge reader.
    auto first = FractalHeap::get_object_storage(*huge, Bytes().u8(0x10).le(1, 7).data, *h, 8, 8);
    EXPECT_EQ(std::string(first->begin(), first->end()), "first");
    EXPECT_EQ(error_of(FractalHeap::get_huge_object_storage(*huge, Bytes().u8(0x10).le(9, 7).data, *h, 8, 8)),
              "invalid data: fractal heap huge object 9 not found");
    // An ID long enough for an address and a length holds them directly.
    auto direct = FractalHeap::get_huge_object_storage(*huge, Bytes().u8(0x10).u64(3000).u64(5).data, *h, 8, 8);
    EXPECT_EQ(std::string(direct->begin(), direct->end()), "first");
}

// --- B-trees ----------------------------------------------------------------------------

TEST(BTreeV1, WalksBoundsAndCycles) {
    using namespace heddle::btree_v1;
    // An undefined root means an empty tree. The storage has no bytes at all, so the answer must
    // come before anything is read.
    EXPECT_TRUE(collect_btree_v1_leaves_storage(*storage_of({}), UINT64_MAX, 8, 8, std::nullopt, {}, std::nullopt)->empty());
    // A leaf of a rank-2 chunk tree with three chunks.
    Bytes leaf;
    leaf.text("TREE").u8(1).u8(0).u16(3).u64(UINT64_MAX).u64(UINT64_MAX);
    const std::uint64_t chunks[3][2] = {{10, 60}, {30, 0}, {0, 20}};
    // A chunk key is the stored size, the filter mask, one offset per dimension and a last offset
    // for the element, which is 0: 8 + 3 * 8 = 32 bytes, followed by the 8-byte chunk address.
    for (int i = 0; i < 3; ++i) leaf.u32(800).u32(0).u64(chunks[i][0]).u64(chunks[i][1]).u64(0).u64(1000 + i);
    // A node with three children has four keys; this last one closes the range. In total 24 + 3 *
    // 40 + 32 = 176 bytes.
    leaf.u32(0).u32(0).u64(40).u64(80).u64(0);
    ASSERT_EQ(leaf.size(), 176u);
    const auto s = storage_of(leaf.data);
    const std::vector<std::uint32_t> dims = {10, 20};
    auto all = collect_btree_v1_leaves_storage(*s, 0, 8, 8, 2, dims, std::nullopt);
    ASSERT_TRUE(all) << error_of(all);
    EXPECT_EQ(all->size(), 3u);
    // Bounds are chunk positions and include both ends: chunk (1, 3) matches although 3 is the
    // upper limit of the second dimension. Offsets in the keys count elements, so they are divided
    // by dims first: 10 / 10 = 1 and 60 / 20 = 3.
    const heddle::dataset::ChunkBounds bounds{{1, 0}, {2, 3}};
    auto some = collect_btree_v1_leaves_storage(*s, 0, 8, 8, 2, dims, bounds);
    ASSERT_EQ(some->size(), 1u);  // (10, 60) is chunk (1, 3); (30, 0) is chunk 3; (0, 20) chunk 0
    EXPECT_EQ(some->front().second, 1000u);
    // The key length depends on the rank, so without it the children cannot be located, and no
    // guess is made.
    EXPECT_EQ(error_of(collect_btree_v1_leaves_storage(*s, 0, 8, 8, std::nullopt, {}, std::nullopt)),
              "invalid data: ndims required for raw data chunk B-tree keys");
    auto type2 = leaf.data;
    type2[4] = 2;
    EXPECT_EQ(error_of(collect_btree_v1_leaves_storage(*storage_of(type2), 0, 8, 8, 2, dims, std::nullopt)),
              "invalid data: unknown v1 B-tree node type: 2");
    // An internal node whose child is itself.
    Bytes loop;
    // Level 1 makes the node's entry another node, and its address is 0, where this node itself is
    // stored. Remembering visited addresses is what ends the walk.
    loop.text("TREE").u8(0).u8(1).u16(1).u64(UINT64_MAX).u64(UINT64_MAX).u64(0).u64(0).u64(0);
    const auto start = Clock::now();
    EXPECT_EQ(error_of(collect_btree_v1_leaves_storage(*storage_of(loop.data), 0, 8, 8, std::nullopt, {}, std::nullopt)),
              "invalid data: v1 B-tree node 0x0 is reached twice");
    EXPECT_LT(seconds_since(start), 1.0);
}

TEST(BTreeV2, RecordsNodesBoundsAndCycles) {
    using namespace heddle::btree_v2;
    // Fills the header fields directly, without header bytes or a checksum, so unusual values such
    // as a depth of 40 reach the walk itself.
    auto header = [](std::uint8_t type, std::uint16_t record_size, std::uint16_t depth, std::uint64_t root,
                     std::uint16_t root_count, std::uint64_t total) {
        BTreeV2Header h;
        h.record_type = type;
        h.node_size = 512;
        h.record_size = record_size;
        h.depth = depth;
        h.root_node_address = root;
        h.root_record_count = root_count;
        h.total_record_count = total;
        return h;
    };
    // The total of 0 decides: the root address 0 and the root count 1 are not followed, which the
    // empty storage would turn into an error.
    EXPECT_TRUE(collect_btree_v2_records_storage(*storage_of({}), header(5, 11, 0, 0, 1, 0), 8, 8, {}, std::nullopt)->empty());
    // A leaf root with 3 link-name records of 11 bytes: checksum at 6 + 33.
    Bytes leaf;
    leaf.text("BTLF").u8(0).u8(5);
    // A link-name record is a 4-byte hash and a heap id. The id takes what is left of the record,
    // 11 - 4 = 7 bytes.
    for (int i = 0; i < 3; ++i) leaf.u32(i).raw({0, 1, 2, 3, 4, 5, static_cast<std::uint8_t>(i)});
    ASSERT_EQ(leaf.size(), 39u);
    leaf.checksum().pad_to(512);
    auto links = collect_btree_v2_records_storage(*storage_of(leaf.data), header(5, 11, 0, 0, 3, 3), 8, 8, {}, std::nullopt);
    ASSERT_TRUE(links) << error_of(links);
    ASSERT_EQ(links->size(), 3u);
    EXPECT_EQ(std::get<LinkName>((*links)[2]).heap_id.size(), 7u);
    EXPECT_EQ(error_of(collect_btree_v2_records_storage(*storage_of(leaf.data), header(11, 11, 0, 0, 3, 3), 8, 8, {}, std::nullopt)),
              "invalid data: B-tree v2 leaf node type mismatch: header says 11, node says 5");

    // Depth 1, node size 512, type-8 records of 17 bytes: M = 29, counts 1
    // byte wide. Root records interleave with the children's.
    auto attr = [](std::uint32_t order) { return std::move(Bytes().zeros(8).u8(0).u32(order).u32(0)); };
    auto child = [&](std::initializer_list<std::uint32_t> orders) {
        Bytes b;
        b.text("BTLF").u8(0).u8(8);
        for (const auto o : orders) b.raw(attr(o).data);
        return b.checksum().pad_to(512);
    };
    Bytes tree;
    // Node capacity follows from 10 bytes of overhead: (512 - 10) / 17 gives 29. Children hold up
    // to that many records, so their counts fit into one byte. The keys 2 and 5 separate the
    // ranges of the children.
    tree.text("BTIN").u8(0).u8(8).raw(attr(2).data).raw(attr(5).data);
    // Two records need three child pointers. The last child has no records and an undefined
    // address, and it must be skipped, not read.
    tree.u64(512).u8(2).u64(1024).u8(2).u64(UINT64_MAX).u8(0);
    tree.checksum().pad_to(512).raw(child({0, 1}).data).raw(child({3, 4}).data);
    auto records = collect_btree_v2_records_storage(*storage_of(tree.data), header(8, 17, 1, 0, 2, 6), 8, 8, {}, std::nullopt);
    ASSERT_TRUE(records) << error_of(records);
    std::vector<std::uint32_t> orders;
    for (const auto& r : *records) orders.push_back(std::get<AttributeName>(r).creation_order);
    // Ascending order proves that each child is visited before the record that follows it: 0 and
    // 1, then 2 from the root, 3 and 4, then 5.
    EXPECT_EQ(orders, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));

    // An internal node that is its own child.
    Bytes loop;
    // Depth 2: child pointers carry a 2-byte total (C(1) = 569).
    loop.text("BTIN").u8(0).u8(8).raw(attr(1).data).u64(0).u8(1).u16(3).u64(0).u8(1).u16(3).checksum().pad_to(512);
    const auto start = Clock::now();
    EXPECT_EQ(error_of(collect_btree_v2_records_storage(*storage_of(loop.data), header(8, 17, 2, 0, 1, 3), 8, 8, {}, std::nullopt)),
              "invalid data: B-tree v2 node 0x0 is reached twice");
    // The same looping node with depth 40 gives the depth error, so the limit is applied before
    // the root is walked.
    EXPECT_EQ(error_of(collect_btree_v2_records_storage(*storage_of(loop.data), header(8, 17, 40, 0, 1, 3), 8, 8, {}, std::nullopt)),
              "invalid data: B-tree v2 depth 40 is not supported");
    EXPECT_LT(seconds_since(start), 1.0);

    // Chunk records: bounds on scaled offsets; a filtered record's size
    // field is as wide as the record leaves room for (3 bytes here).
    const std::vector<std::uint8_t> chunk = Bytes().u64(4000).u64(1).u64(2).data;
    Cursor c(chunk);
    // Of the 24 bytes, 8 are the address, which leaves two 8-byte offsets. These already count
    // chunks, not elements, which is why the bounds checks below work with empty chunk dims.
    auto r = parse_record(c, 10, 24, 8, 8, 0);
    EXPECT_EQ(std::get<Chunk>(*r).offsets, (std::vector<std::uint64_t>{1, 2}));
    const heddle::dataset::ChunkBounds bounds{{0, 2}, {1, 2}};
    EXPECT_TRUE(record_matches_chunk_bounds(*r, {}, bounds));
    EXPECT_FALSE(record_matches_chunk_bounds(Chunk{0, {1, 3}}, {}, bounds));
    // Records that do not describe chunks pass every bounds check, so bounds given for another
    // kind of tree drop nothing.
    EXPECT_TRUE(record_matches_chunk_bounds(LinkName{}, {}, bounds));
    const std::vector<std::uint8_t> filtered = Bytes().u64(5000).le(400, 3).u32(1).u64(0).u64(7).data;
    Cursor fc(filtered);
    // The 31 bytes are 8 of address, 3 of size, 4 of mask and 16 of offsets. Reading the size at
    // another width would shift the mask and both offsets.
    auto f = parse_record(fc, 11, 31, 8, 8, 0);
    const FilteredChunk want{5000, 400, 1, {0, 7}};
    EXPECT_EQ(std::get<FilteredChunk>(*f), want);
    // A new cursor, since the one above has been used up. The same bytes under record type 7 are
    // not interpreted and come back as Raw.
    Cursor rc(filtered);
    const auto raw = parse_record(rc, 7, 31, 8, 8, 0);
    EXPECT_TRUE(std::holds_alternative<heddle::btree_v2::Raw>(*raw));
}

}  // namespace

// --- attribute readers --------------------------------------------------------------

namespace attribute_readers {

using heddle::attribute_api::Attribute;

// Takes the stored bytes as a string so that cases stay readable. Values with NULs inside need a
// string built with an explicit length.
Attribute attr(Datatype type, std::vector<std::uint64_t> shape, std::string raw) {
    return Attribute{"a", std::move(shape), std::vector<std::uint8_t>(raw.begin(), raw.end()), std::move(type)};
}

Datatype fixed_string(std::uint32_t n, StringPadding p) { return String{StringSize::make_fixed(n), StringEncoding::Ascii, p}; }
Datatype variable_string(StringPadding p) { return String{StringSize::variable(), StringEncoding::Ascii, p}; }
// A variable-length sequence of unsigned bytes, which read_string accepts as text. The 16 is the
// descriptor width with 8-byte offsets.
Datatype vlen_string() { return VarLen{Box<Datatype>(FixedPoint{1, false, ByteOrder::LittleEndian}), 16}; }

TEST(Attributes, StringReaders) {
    struct Case {
        Attribute a;
        const char* want;
    };
    // The explicit length 8 keeps the NULs of the first cases. The literal with \x01 is split
    // because a hex escape would otherwise take the following e and f as further digits.
    const Case cases[] = {
        {attr(fixed_string(8, StringPadding::NullPad), {}, std::string("abc\0\0\0\0\0", 8)), "abc"},
        {attr(fixed_string(8, StringPadding::NullTerminate), {}, std::string("abc\0\0\0\0\0", 8)), "abc"},
        {attr(fixed_string(8, StringPadding::SpacePad), {}, "abc     "), "abc"},
        {attr(fixed_string(8, StringPadding::NullPad), {}, "abcdef"), "abcdef"},  // only 6 bytes stored
        // Variable-size strings of 12 bytes or more come back as stored...
        {attr(variable_string(StringPadding::SpacePad), {}, "abcdefghijk  "), "abcdefghijk  "},
        {attr(variable_string(StringPadding::SpacePad), {}, "abc\tefghijk  "), "abc\tefghijk  "},
        // ... unless they hold control characters; shorter ones are decoded.
        {attr(variable_string(StringPadding::SpacePad), {}, "abc\x01" "efghijk  "), "abc\x01" "efghijk"},
        {attr(variable_string(StringPadding::SpacePad), {}, "abcdefghi  "), "abcdefghi"},
        {attr(vlen_string(), {}, std::string("text\0rest", 9)), "text"},
    };
    // The long variable strings have 13 bytes and keep their two spaces; the one with 11 is below
    // the limit of 12 and is trimmed. A tab does not count as a control character here, but \x01
    // does, and so that string is trimmed too.
    for (const auto& c : cases) EXPECT_EQ(*c.a.read_string(), c.want);
    EXPECT_EQ(error_of(attr(vlen_string(), {}, "\xFF").read_string()),
              "invalid data: invalid string data: invalid utf-8 sequence of 1 bytes from index 0");
    EXPECT_EQ(error_of(attr(Datatype(FixedPoint{4, true, ByteOrder::LittleEndian}), {}, "abcd").read_string()),
              "type mismatch: expected String, got FixedPoint { size: 4, signed: true, byte_order: LittleEndian }");

    const auto grid = attr(fixed_string(4, StringPadding::NullPad), {2, 3}, std::string(24, 'x'));
    EXPECT_EQ(grid.read_strings()->size(), 6u);
    auto short_grid = attr(fixed_string(4, StringPadding::NullPad), {2, 3}, "aaaabbbbcc");
    // Ten bytes hold two whole strings and half of a third. The partial one is kept, and the other
    // three that the shape asks for are left out without an error.
    EXPECT_EQ(*short_grid.read_strings(), (std::vector<std::string>{"aaaa", "bbbb", "cc"}));
    // The variable-length forms are refused by read_strings even when, as here, the data has the
    // full 3 * 16 bytes. The variable string below gets the same error kind.
    EXPECT_TRUE(attr(vlen_string(), {3}, std::string(48, 0)).read_strings().error().is<Error::TypeMismatch>());
    EXPECT_EQ(error_of(attr(variable_string(StringPadding::NullPad), {}, "ab").read_strings()),
              "type mismatch: expected String array, got String { size: Variable, encoding: Ascii, padding: NullPad }");
}

TEST(Attributes, NumberReaders) {
    const auto u64max = attr(Datatype(FixedPoint{8, false, ByteOrder::LittleEndian}), {}, std::string(8, '\xFF'));
    // 2^64 - 1 has no exact double and rounds up to 2^64, which is the expected value. A signed
    // reading would give -1.
    EXPECT_EQ(*u64max.read_as_f64(), 18446744073709551616.0);
    EXPECT_EQ(*attr(Datatype(FixedPoint{2, true, ByteOrder::LittleEndian}), {}, "\xFE\xFF").read_as_f64(), -2.0);
    // Conversion to f64 is limited to certain widths: a 3-byte integer and a 2-byte float are each
    // refused with an error that names their size.
    EXPECT_EQ(error_of(attr(Datatype(FixedPoint{3, true, ByteOrder::LittleEndian}), {}, "abc").read_as_f64()),
              "type mismatch: expected numeric, got FixedPoint(size=3)");
    EXPECT_EQ(error_of(attr(Datatype(FloatingPoint{2, ByteOrder::LittleEndian}), {}, "ab").read_as_f64()),
              "type mismatch: expected f32 or f64, got FloatingPoint(size=2)");
    const auto short_vec = attr(Datatype(FixedPoint{2, true, ByteOrder::LittleEndian}), {3}, "abcde");
    // Numbers are stricter than strings: with 5 of 6 bytes present the whole read fails, and the
    // two complete values are not returned.
    EXPECT_EQ(error_of(short_vec.read_1d<std::int16_t>()), "invalid data: attribute data too short: need 6 bytes, have 5");
    // An extent of 0 needs no data, so empty bytes are enough and the result is an empty vector.
    EXPECT_TRUE(attr(Datatype(FixedPoint{2, true, ByteOrder::LittleEndian}), {0}, "").read_1d<std::int16_t>()->empty());
    EXPECT_EQ(*attr(Datatype(FixedPoint{2, true, ByteOrder::BigEndian}), {2}, std::string("\x01\x02\xFF\xFE", 4)).read_1d<std::int16_t>(),
              (std::vector<std::int16_t>{258, -2}));
}

TEST(Attributes, CompactAndDenseCollection) {
    // Two compact attributes and an attribute-info message whose heap
    // address is undefined: just the two.
    const AttributeMessage one{"one", FixedPoint{1, false, ByteOrder::LittleEndian}, {}, {1}};
    const AttributeMessage two{"two", FixedPoint{1, false, ByteOrder::LittleEndian}, {}, {2}};
    const std::vector<HdfMessage> header = {one, AttributeInfoMessage{std::nullopt, UINT64_MAX, UINT64_MAX, std::nullopt, false, false},
                                            two};
    // The storage is empty, so an attempt to open the heap would fail. Success shows that the
    // undefined address is tested first. The message attributes keep their header order, with the
    // info message between them skipped.
    auto collected = heddle::attribute_api::collect_attribute_messages_storage(header, *storage_of({}), 8, 8);
    ASSERT_TRUE(collected);
    ASSERT_EQ(collected->size(), 2u);
    EXPECT_EQ((*collected)[1].name, "two");
    // A variable-length string whose heap object is missing keeps its
    // descriptor bytes.
    AttributeMessage vlen{"s", vlen_string(), {}, Bytes().u32(5).u64(0).u32(1).data};
    // Sixty-four zero bytes hold no collection signature at address 0, so the lookup fails. The
    // function returns an attribute, not a result, and has no other way to show this than to keep
    // the stored bytes.
    const auto a = heddle::attribute_api::attribute_from_message(vlen, *storage_of(std::vector<std::uint8_t>(64)), 8, 8);
    EXPECT_EQ(a.raw_data, vlen.raw_data);
    // The descriptor starts with the length 5 as 05 00 00 00, and reading it as text stops at the
    // first NUL. A one-character string is the visible sign of an unresolved value.
    EXPECT_EQ(*a.read_string(), "\x05");
}

}  // namespace attribute_readers

namespace chunk_grid_tests {

TEST(ChunkGrid, PositionsAndLinearIndex) {
    using heddle::chunk_index::chunk_grid;
    using heddle::chunk_index::linear_chunk_index;
    const std::vector<std::uint64_t> dims = {2, 3};
    const std::vector<std::uint32_t> chunks = {1, 2};
    auto grid = chunk_grid(dims, chunks);
    ASSERT_TRUE(grid);
    // Each extent is divided by the chunk extent and rounded up: 2 / 1 = 2 and 3 / 2 gives 2, the
    // second chunk being only partly filled. The cases 8 and 9 with chunks of 4 below show the
    // step from 2 to 3.
    EXPECT_EQ(*grid, (std::vector<std::uint64_t>{2, 2}));
    const std::vector<std::uint64_t> position = {1, 1};
    // The last dimension runs fastest: 1 * 2 + 1 = 3, the last of the four chunks.
    EXPECT_EQ(*linear_chunk_index(position, *grid), 3u);  // first element at (1 * 1, 1 * 2)
    const std::vector<std::uint32_t> four = {4};
    EXPECT_EQ(chunk_grid(std::vector<std::uint64_t>{8}, four)->front(), 2u);
    EXPECT_EQ(chunk_grid(std::vector<std::uint64_t>{9}, four)->front(), 3u);
    EXPECT_EQ(*linear_chunk_index({}, {}), 0u);  // rank 0: one position
    // A zero extent from a file would divide by zero in the rounding, so it is refused first, with
    // the number of the dimension counted from 0.
    EXPECT_EQ(error_of(chunk_grid(dims, std::vector<std::uint32_t>{1, 0})), "invalid data: chunk extent of dimension 1 is zero");
}

}  // namespace chunk_grid_tests
