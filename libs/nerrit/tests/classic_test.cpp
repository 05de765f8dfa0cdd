// The classic side against hand-laid bytes: header faults and their texts,
// the record layout, bounds, selections and the decoders' edge values.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>

#include "classic_bytes.hpp"
#include "heddle/storage.hpp"
#include "nerrit/nerrit.hpp"

using namespace nerrit;
using nerrit_test::ClassicWriter;
using nerrit_test::header;
using nerrit_test::VarSpec;

namespace {

// A header that parses comes back as "ok", so a missing fault shows up as a text mismatch and
// error() is not called on a success.
std::string parse_error(const std::vector<std::uint8_t>& bytes, NcFormat f = NcFormat::Classic) {
    auto h = classic::header::parse_header(bytes, f);
    return h ? std::string("ok") : h.error().message();
}

// Lays out the variables' data after the header: begins are fixed up so
// that variable i starts at header size + offsets[i].
std::vector<std::uint8_t> with_data(NcFormat f, std::uint64_t numrecs,
                                    const std::vector<std::pair<std::string, std::uint64_t>>& dims,
                                    std::vector<VarSpec> vars, const std::vector<std::uint64_t>& offsets,
                                    const std::vector<std::uint8_t>& data) {
    // The first pass only measures. A begin field has a fixed width for its format, so filling in
    // the real offsets in the second pass leaves the header size unchanged. There must be at least
    // as many offsets as variables.
    const auto size = header(f, numrecs, dims, vars).b.size();
    for (std::size_t i = 0; i < vars.size(); ++i) vars[i].begin = size + offsets[i];
    auto w = header(f, numrecs, dims, vars);
    w.raw(data);
    return w.b;
}

classic::ClassicFile open(const std::vector<std::uint8_t>& bytes, NcFormat f = NcFormat::Classic) {
    auto file = classic::ClassicFile::from_bytes(bytes, f);
    // The streamed message is evaluated only when the expectation fails, so error() is not touched
    // on a file that opened.
    EXPECT_TRUE(file) << file.error().message();
    return std::move(*file);
}

}  // namespace

// Each case writes a header up to its fault and mostly stops there, so the exact text also pins
// down the order in which the parser checks things. The label is printed with a mismatch to tell
// which case failed.
TEST(ClassicHeader, FaultsAndTheirTexts) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        std::string text;
    };
    std::vector<Case> cases;
    // The magic takes bytes 0 to 3, so the first read after it, the 4-byte record count, starts at
    // offset 4 and finds nothing.
    cases.push_back({"magic only", {'C', 'D', 'F', 1},
                     "invalid data: unexpected end of header at offset 4: need 4 bytes, have 0"});
    {
        ClassicWriter w(NcFormat::Classic);
        w.u32(0);
        // Tag 11 belongs to the variable list but stands where the dimension list is due.
        w.u32(11);
        w.u32(0);
        cases.push_back({"dimension tag", w.b, "invalid data: expected NC_DIMENSION tag (0x0000000A), got 0x0000000B"});
    }
    {
        ClassicWriter w(NcFormat::Classic);
        w.u32(0);
        w.absent();
        // The dimension list is properly absent, so the parser has moved on to the global
        // attributes, where 12 or an absent list is expected.
        w.u32(13);
        w.u32(0);
        cases.push_back({"attribute tag", w.b, "invalid data: expected NC_ATTRIBUTE tag (0x0000000C), got 0x0000000D"});
    }
    {
        ClassicWriter w(NcFormat::Classic);
        w.u32(0);
        w.absent();
        w.absent();
        // With dimensions and attributes both absent, the attribute tag 12 now lands in the
        // variable list's place.
        w.u32(12);
        w.u32(0);
        cases.push_back({"variable tag", w.b, "invalid data: expected NC_VARIABLE tag (0x0000000B), got 0x0000000C"});
    }
    {
        // Dimension list absent with a count of 7 is no fault, but id 0 then is.
        ClassicWriter w(NcFormat::Classic);
        w.u32(0);
        w.u32(0);
        w.u32(7);
        w.absent();
        w.u32(11);
        w.u32(1);
        w.name("v");
        // One dimension, whose id is 0: the smallest id there is, yet still out of range because
        // no dimension was read.
        w.u32(1);
        w.u32(0);
        cases.push_back({"dimension id", w.b,
                         "invalid data: variable 'v' references dimension index 0 but only 0 dimensions exist"});
    }
    // These are the codes just outside the valid range of 1 to 11, one on each side.
    for (const std::uint32_t code : {0u, 12u}) {
        ClassicWriter w(NcFormat::Classic);
        w.u32(0);
        w.absent();
        w.u32(12);
        w.u32(1);
        w.name("a");
        w.u32(code);
        w.u32(0);
        cases.push_back({"attribute type", w.b, fmt::format("invalid data: unknown NC type code {}", code)});
    }
    {
        ClassicWriter w(NcFormat::Classic);
        w.u32(0);
        w.absent();
        w.absent();
        w.u32(11);
        w.u32(1);
        w.name("v");
        w.u32(0);
        w.absent();
        // Nothing follows the type code, neither size nor begin, so this text is produced only if
        // the code is rejected before those fields are read.
        w.u32(12);
        cases.push_back({"variable type", w.b, "invalid data: unknown NC type code 12"});
    }
    {
        ClassicWriter w(NcFormat::Classic);
        w.u32(0);
        w.u32(10);
        w.u32(1);
        w.u32(1);
        // The name is one byte long, 0xFF, which can never occur in UTF-8; the three zeros are its
        // padding.
        w.raw({0xFF, 0, 0, 0});
        cases.push_back({"name utf-8", w.b,
                         "invalid data: invalid UTF-8 name: invalid utf-8 sequence of 1 bytes from index 0"});
    }
    {
        // A count far beyond what the header holds ends in the end-of-header
        // error, never in an allocation of that size.
        ClassicWriter w(NcFormat::Cdf5);
        w.u64(0);
        w.u32(10);
        // Magic 4, record count 8, tag 4 and list count 8 put the end at offset 24, where the
        // first dimension's 8-byte name length should be.
        w.u64(std::uint64_t{1} << 60);
        cases.push_back({"huge count", w.b, "invalid data: unexpected end of header at offset 24: need 8 bytes, have 0"});
    }
    {
        ClassicWriter w(NcFormat::Classic);
        w.u32(0);
        w.absent();
        w.u32(12);
        w.u32(1);
        w.name("a");
        // Magic 4, record count 4, absent list 8, tag 4, count 4, padded name 8, type 4 and
        // element count 4 add up to offset 40. The error asks for 8 bytes, a single double, not
        // for the announced 2^33.
        w.u32(6);
        w.u32(0x40000000);  // 2^30 doubles announced, none there
        cases.push_back({"huge attribute", w.b,
                         "invalid data: unexpected end of header at offset 40: need 8 bytes, have 0"});
    }
    for (const auto& c : cases) {
        // One case is written with CDF-5 widths and must be parsed as such. Making one side a
        // std::string compares the labels by content instead of by address.
        const auto f = c.what == std::string("huge count") ? NcFormat::Cdf5 : NcFormat::Classic;
        EXPECT_EQ(parse_error(c.bytes, f), c.text) << c.what;
    }
}

TEST(ClassicHeader, AttributesPaddingAndStreamingMarker) {
    // Running the same header in both formats checks the 4-byte and the 8-byte counts against one
    // set of expectations.
    for (const auto f : {NcFormat::Classic, NcFormat::Cdf5}) {
        ClassicWriter w(f);
        // The marker is a record count with every bit set, at whichever width the format uses.
        if (f == NcFormat::Cdf5) w.u64(UINT64_MAX);
        else w.u32(0xFFFFFFFFu);
        w.u32(10);
        w.count(1);
        w.name("time");
        // A length of 0 is what marks the dimension as unlimited.
        w.count(0);
        w.u32(12);
        w.count(4);
        w.name("title");  // 5 bytes, 3 padding
        w.u32(2);
        w.count(5);
        // The value is 5 bytes, "abc" and two NULs, and the last three zeros are padding. The
        // expected "abc" shows that trailing NULs are dropped from text.
        w.raw({'a', 'b', 'c', 0, 0, 0, 0, 0});
        w.name("bad");
        w.u32(2);
        w.count(2);
        // In an attribute's text a bad byte becomes U+FFFD, the bytes EF BF BD, whereas the same
        // byte in a name fails the header.
        w.raw({'x', 0xFF, 0, 0});
        w.name("s");
        w.u32(3);
        w.count(3);
        w.value<std::int16_t>(-2);
        w.value<std::int16_t>(7);
        w.value<std::int16_t>(32767);
        // Three shorts take 6 bytes, so 2 bytes of padding follow; were they not skipped, the next
        // name length would be read from the wrong place.
        w.raw({0, 0});
        w.name("big");
        w.u32(10);
        w.count(1);
        // This is 2^53 + 1, which a double cannot hold, so the check below fails if the value
        // passes through floating point on the way.
        w.value<std::int64_t>(9007199254740993);
        w.absent();
        auto h = classic::header::parse_header(w.b, f);
        ASSERT_TRUE(h) << h.error().message();
        // The streaming marker reads as no records in every format.
        EXPECT_EQ(h->numrecs, 0u);
        EXPECT_TRUE(h->dimensions[0].is_unlimited);
        EXPECT_EQ(h->dimensions[0].size, 0u);
        ASSERT_EQ(h->global_attributes.size(), 4u);
        EXPECT_EQ(std::get<std::string>(h->global_attributes[0].value.value), "abc");
        EXPECT_EQ(std::get<std::string>(h->global_attributes[1].value.value), "x\xEF\xBF\xBD");
        EXPECT_EQ(std::get<std::vector<std::int16_t>>(h->global_attributes[2].value.value),
                  (std::vector<std::int16_t>{-2, 7, 32767}));
        EXPECT_EQ(std::get<std::vector<std::int64_t>>(h->global_attributes[3].value.value),
                  (std::vector<std::int64_t>{9007199254740993}));
    }
}

TEST(ClassicRead, BoundsOfFixedVariables) {
    // float x(2): 8 bytes, ending exactly at the end of the file.
    std::vector<std::uint8_t> data = {0x3F, 0x80, 0, 0, 0xFF, 0xC0, 0, 1};
    // The specification reads: dimension id 0, type code 5 (float), vsize 8, and a begin of 0 that
    // with_data replaces.
    auto bytes = with_data(NcFormat::Classic, 0, {{"n", 2}}, {{"x", {0}, 5, 8, 0}}, {0}, data);
    auto f = open(bytes);
    auto a = f.read_variable_as_f64("x");
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->values()[0], 1.0);
    // The NaN payload survives the widening.
    EXPECT_TRUE(std::isnan(a->values()[1]));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(a->values()[1]),
              std::bit_cast<std::uint64_t>(static_cast<double>(std::bit_cast<float>(0xFFC00001u))));
    // The header stays intact, so the shortened file still opens and the fault appears only when
    // data is read.
    bytes.pop_back();
    auto g = open(bytes);
    // The data began 8 bytes before the old end. The file is now one byte shorter, so that same
    // offset is the new size minus 7.
    EXPECT_EQ(g.read_variable_as_f64("x").error().message(),
              fmt::format("invalid data: variable 'x' data extends beyond file: offset={}, size=8, file_len={}",
                          bytes.size() - 7, bytes.size()));
    // Bounds are checked for the selected part: element 1 needs the missing last byte and fails,
    // while element 0 lies wholly inside the file and is still readable.
    EXPECT_EQ(g.read_variable_slice_as_f64("x", {heddle::dataset::Index{1}}).error().message(),
              "invalid data: variable 'x' slice data extends beyond file");
    EXPECT_EQ(g.read_variable_slice_as_f64("x", {heddle::dataset::Index{0}})->values()[0], 1.0);
    // At this level the name is matched as given, without trimming the slash; NcFile's lookup,
    // tested further down, does accept outer slashes.
    EXPECT_EQ(g.read_variable_as_f64("/x").error().message(), "variable not found: /x");
}

TEST(ClassicRead, RecordLayoutAndExtremes) {
    // short a(time, 3) vsize 8 and int b(time) vsize 4: stride 12, 2 records.
    std::vector<std::uint8_t> data;
    ClassicWriter d(NcFormat::Classic);
    // Clearing drops the magic, which leaves the writer as a plain big-endian buffer for the data.
    d.b.clear();
    for (int r = 0; r < 2; ++r) {
        d.value<std::int16_t>(static_cast<std::int16_t>(-32768 + r));
        d.value<std::int16_t>(static_cast<std::int16_t>(r));
        d.value<std::int16_t>(32767);
        // Three shorts fill 6 bytes; these 2 bring a's share of the record to its vsize of 8, so
        // that b starts at offset 8.
        d.raw({0, 0});
        d.value<std::int32_t>(100 + r);
    }
    const std::vector<VarSpec> vars = {{"a", {0, 1}, 3, 8, 0}, {"b", {0}, 4, 4, 0}};
    // Both variables are interleaved record by record, so b begins 8 bytes after a, inside the
    // first record, not after all of a's data.
    auto bytes = with_data(NcFormat::Classic, 2, {{"time", 0}, {"k", 3}}, vars, {0, 8}, d.b);
    auto f = open(bytes);
    auto a = f.read_variable_as_f64("a");
    ASSERT_TRUE(a) << a.error().message();
    // The leading 2 comes from the header's record count, since the time dimension itself is
    // stored with length 0.
    EXPECT_EQ(a->shape(), (std::vector<std::size_t>{2, 3}));
    EXPECT_EQ(std::vector<double>(a->values().begin(), a->values().end()),
              (std::vector<double>{-32768, 0, 32767, -32767, 1, 32767}));
    auto b = f.read_variable_as_f64("b");
    EXPECT_EQ(std::vector<double>(b->values().begin(), b->values().end()), (std::vector<double>{100, 101}));
    // Selects record 1 onwards and the first k, which is the single value -32768 + 1. Finding it
    // takes a step of the full 12-byte stride, past b's data.
    auto s = f.read_variable_slice_as_f64("a", {heddle::dataset::Slice{1, kToEnd, 1}, heddle::dataset::Index{0}});
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->values()[0], -32767);

    // The header claims 5 records; the third is the first past the end.
    auto more = bytes;
    // The record count is the big-endian word in bytes 4 to 7, so byte 7 is its lowest byte and
    // the claim becomes 5.
    more[7] = 5;
    auto g = open(more);
    // Records count from 0. For b, record 2 would start 8 + 2 * 12 = 32 bytes into data that is 24
    // bytes long.
    EXPECT_EQ(g.read_variable_as_f64("b").error().message(),
              "invalid data: record 2 for variable 'b' extends beyond file");
}

TEST(ClassicRead, FileKeptOpenIsReadByPositionedReads) {
    // float x(30000), 120 KB: read from the file kept open, a chunk at a
    // time, it equals the read of the same bytes in memory; once the file
    // has shrunk under its map the read fails instead of faulting the
    // process with SIGBUS.
    ClassicWriter d(NcFormat::Offset64);
    d.b.clear();
    // Multiples of one half in this range are exact in a float, so the checks can use equality:
    // the last value is 29999 * 0.5 - 7000 = 7999.5, and element 9 is 4.5 - 7000 = -6995.5.
    for (int i = 0; i < 30000; ++i) d.value<float>(static_cast<float>(i) * 0.5f - 7000.0f);
    const auto bytes = with_data(NcFormat::Offset64, 0, {{"n", 30000}}, {{"x", {0}, 5, 120000, 0}}, {0}, d.b);
    std::string dir = (std::filesystem::temp_directory_path() / "nerrit_classic_XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so it needs the string's own writable
    // buffer, and dir holds the real name afterwards.
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    const auto path = dir + "/x.nc";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is mapped.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    auto map = heddle::storage::MemoryMap::open_with_descriptor(path);
    ASSERT_TRUE(map);
    // The path is passed along with the map and turns up again in the read errors checked below.
    auto kept = classic::ClassicFile::from_mmap(*map, NcFormat::Offset64, path);
    ASSERT_TRUE(kept) << kept.error().message();
    auto from_file = kept->read_variable_as_f64("x");
    ASSERT_TRUE(from_file) << from_file.error().message();
    auto in_memory = open(bytes, NcFormat::Offset64).read_variable_as_f64("x");
    EXPECT_EQ(from_file->values()[29999], 7999.5);
    EXPECT_TRUE(std::ranges::equal(from_file->values(), in_memory->values()));

    // A hyperslab of the file kept open equals the one read in memory too.
    auto slice = kept->read_variable_slice_as_f64("x", {heddle::dataset::Slice{0, 10, 1}});
    ASSERT_TRUE(slice) << slice.error().message();
    EXPECT_EQ(slice->values()[9], -6995.5);

    // Every read of the shrunk file fails naming the file and the variable,
    // large or small, whole or a slice (before, a slice or a read under
    // 64 KiB touched the map: SIGBUS).
    std::filesystem::resize_file(path, bytes.size() - 100000);
    const std::string why = "I/O error: reading variable 'x' of " + path + ": failed to fill whole buffer";
    EXPECT_EQ(kept->read_variable_as_f64("x").error().message(), why);
    EXPECT_EQ(kept->read_variable_slice_as_f64("x", {heddle::dataset::Slice{29990, 30000, 1}}).error().message(), why);
    std::filesystem::remove_all(dir);
}

TEST(ClassicRead, LoneByteRecordVariableIsUnpadded) {
    // byte b(time, 3) alone: vsize 4 but the records lie 3 bytes apart.
    const std::vector<std::uint8_t> data = {1, 2, 3, 4, 5, 6, 0xFF, 0x80, 9, 10, 11, 12};
    auto bytes = with_data(NcFormat::Classic, 4, {{"time", 0}, {"k", 3}}, {{"b", {0, 1}, 1, 4, 0}}, {0}, data);
    auto f = open(bytes);
    auto a = f.read_variable_as_f64("b");
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(std::vector<double>(a->values().begin(), a->values().end()),
              (std::vector<double>{1, 2, 3, 4, 5, 6, -1, -128, 9, 10, 11, 12}));
    // Start 1, end 4 and step 2 pick records 1 and 3. With k fixed at 2 these are bytes 1 * 3 + 2
    // = 5 and 3 * 3 + 2 = 11, holding 6 and 12.
    auto s = f.read_variable_slice_as_f64("b", {heddle::dataset::Slice{1, 4, 2}, heddle::dataset::Index{2}});
    EXPECT_EQ(std::vector<double>(s->values().begin(), s->values().end()), (std::vector<double>{6, 12}));
}

TEST(ClassicRead, SelectionFaultsAndTexts) {
    // The size is 4 * 5 * 6 elements of 4 bytes, the 480 given as vsize, so no bounds error can
    // come ahead of the selection faults.
    std::vector<std::uint8_t> data(4 * 5 * 6 * 4, 0);
    auto bytes = with_data(NcFormat::Classic, 0, {{"a", 4}, {"b", 5}, {"c", 6}}, {{"v", {0, 1, 2}, 4, 480, 0}}, {0},
                           data);
    auto f = open(bytes);
    using heddle::dataset::Index;
    using heddle::dataset::Slice;
    struct Case {
        NcSelection sel;
        std::string text;
    };
    // Values sit just past the limits where that matters: index 4 for size 4, and start 6 for size
    // 5. The zero step comes with a start of 9, itself out of range, so its text shows that the
    // step is checked before the start.
    const std::vector<Case> cases = {
        {{Index{0}}, "invalid data: selection has 1 dimensions but variable 'v' has 3"},
        {{Index{4}, Index{0}, Index{0}}, "invalid data: index 4 out of bounds for dimension 0 (size 4)"},
        {{Index{0}, Slice{9, 10, 0}, Index{0}}, "invalid data: slice step cannot be 0"},
        {{Index{0}, Slice{6, 10, 1}, Index{0}}, "invalid data: slice start 6 out of bounds for dimension 1 (size 5)"},
    };
    for (const auto& c : cases) EXPECT_EQ(f.read_variable_slice_as_f64("v", c.sel).error().message(), c.text);
    // A start equal to the extent selects nothing and reads nothing.
    auto empty = f.read_variable_slice_as_f64("v", {Slice{4, kToEnd, 1}, Slice{}, Slice{}});
    ASSERT_TRUE(empty);
    // The empty dimension stays in the shape as 0, and the default slices take the full 5 and 6.
    EXPECT_EQ(empty->shape(), (std::vector<std::size_t>{0, 5, 6}));
}

TEST(ClassicRead, SlicesEqualTheWholeVariableSelected) {
    // int64 v(4, 5, 6) holding distinct values; random selections must give
    // exactly the elements picked out of the whole read.
    ClassicWriter d(NcFormat::Cdf5);
    d.b.clear();
    // The values lie around 2^53, where a double can no longer hold every integer, and alternate
    // in sign of offset. They are spaced about a million apart, so rounding cannot make two of
    // them equal and a misplaced element shows.
    for (int i = 0; i < 120; ++i) d.value<std::int64_t>((std::int64_t{1} << 53) + 1 + i * 1000003LL * (i % 2 ? -1 : 1));
    auto bytes = with_data(NcFormat::Cdf5, 0, {{"a", 4}, {"b", 5}, {"c", 6}}, {{"v", {0, 1, 2}, 10, 960, 0}}, {0},
                           d.b);
    auto f = open(bytes, NcFormat::Cdf5);
    auto whole = f.read_variable_as_f64("v");
    ASSERT_TRUE(whole) << whole.error().message();
    EXPECT_EQ(whole->values()[0], 9007199254740992.0);  // 2^53 + 1 rounds to even
    // A fixed seed gives the same selections on each run, so the round number printed on a failure
    // is enough to find the case again.
    std::mt19937 rng(7);
    const std::uint64_t ext[3] = {4, 5, 6};
    for (int round = 0; round < 300; ++round) {
        NcSelection sel;
        std::vector<std::vector<std::uint64_t>> picks(3);
        for (int d2 = 0; d2 < 3; ++d2) {
            if (rng() % 4 == 0) {
                const auto k = rng() % ext[d2];
                sel.emplace_back(heddle::dataset::Index{k});
                picks[d2] = {k};
            } else {
                // The start may equal the extent, which is valid and selects nothing. The end may
                // be up to one past the extent, or lie before the start, so clamping and empty
                // ranges are both exercised.
                const auto start = rng() % (ext[d2] + 1);
                const auto end = rng() % 3 == 0 ? kToEnd : rng() % (ext[d2] + 2);
                const auto step = 1 + rng() % 3;
                sel.emplace_back(heddle::dataset::Slice{start, end, step});
                // This is the reference meaning of a slice: the end is clamped to the extent, and
                // an end at or below the start picks nothing. For extent 5, start 1, end 6 and
                // step 2 give 1 and 3.
                for (auto x = start; x < std::min(end, ext[d2]); x += step) picks[d2].push_back(x);
            }
        }
        // Builds the expected values by row-major position: one step in a skips 5 * 6 = 30
        // elements, one in b skips 6. The last dimension varies fastest, the order in which the
        // slice must return them.
        std::vector<double> expect;
        for (auto a : picks[0])
            for (auto b : picks[1])
                for (auto c : picks[2]) expect.push_back(whole->values()[a * 30 + b * 6 + c]);
        auto got = f.read_variable_slice_as_f64("v", sel);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(std::vector<double>(got->values().begin(), got->values().end()), expect) << round;
    }
}

TEST(ClassicRead, HugeHeaderClaimsFailWithoutAllocating) {
    // A CDF-5 variable of 2^40 x 2^21 doubles in a tiny file.
    auto bytes = with_data(NcFormat::Cdf5, 0, {{"a", std::uint64_t{1} << 40}, {"b", std::uint64_t{1} << 21}},
                           {{"v", {0, 1}, 6, 0, 0}}, {0}, {});
    auto f = open(bytes, NcFormat::Cdf5);
    // The element count of 2^61 still fits in 64 bits; multiplying by 8 bytes gives 2^64, one more
    // than the largest value, so it is the byte size that overflows.
    EXPECT_EQ(f.read_variable_as_f64("v").error().message(),
              "invalid data: variable 'v' size in bytes exceeds platform usize");
    // Four columns of 2^40 rows at 8 bytes are 2^45 bytes. That no longer overflows, so the file
    // length is what stops this read.
    auto s = f.read_variable_slice_as_f64("v", {heddle::dataset::Slice{}, heddle::dataset::Slice{0, 4, 1}});
    EXPECT_EQ(s.error().message(), "invalid data: variable 'v' slice data extends beyond file");

    // Two record variables of vsize 0: every record lies at the same place,
    // so 2^31 records of 2 shorts fit in 4 bytes of file.
    auto overlap = with_data(NcFormat::Classic, 0x7FFFFFFF, {{"time", 0}, {"k", 2}},
                             {{"a", {0, 1}, 3, 0, 0}, {"b", {0}, 3, 0, 0}}, {0, 0}, {0, 1, 0, 2});
    auto o = open(overlap);
    // The count is 0x7FFFFFFF records times 2, or 4294967294. Even at 2 bytes each that is about
    // twice the limit, and as the overlapping records do fit in the file, the bounds check alone
    // would let the read through.
    const std::string limit =
        "invalid data: classic read of 4294967294 elements exceeds the read limit of 4294967296 bytes";
    EXPECT_EQ(o.read_variable_as_f64("a").error().message(), limit);
    EXPECT_EQ(o.read_variable_slice_as_f64("a", {heddle::dataset::Slice{}, heddle::dataset::Slice{}}).error().message(),
              limit);
    // Three records are well under the limit. Each of records 5, 6 and 7 resolves to the same 4
    // bytes, whose second short is 2.
    auto few = o.read_variable_slice_as_f64("a", {heddle::dataset::Slice{5, 8, 1}, heddle::dataset::Index{1}});
    ASSERT_TRUE(few) << few.error().message();
    EXPECT_EQ(std::vector<double>(few->values().begin(), few->values().end()), (std::vector<double>{2, 2, 2}));
}

TEST(ClassicDecode, EdgeValuesAndShortInput) {
    using classic::data::NcReadType;
    const std::vector<std::uint8_t> f32 = {0x3F, 0x80, 0, 0, 0xC0, 0, 0, 0};
    EXPECT_EQ(*NcReadType<float>::decode_bulk_be(f32, 2), (std::vector<float>{1.0f, -2.0f}));
    // The same two bytes, 0xFFFE, must give -2 as signed and 65534 as unsigned, so the sign has to
    // come from the element type.
    const std::vector<std::uint8_t> two = {0xFF, 0xFE};
    EXPECT_EQ(NcReadType<std::int16_t>::decode_bulk_be(two, 1)->front(), -2);
    EXPECT_EQ(NcReadType<std::uint16_t>::decode_bulk_be(two, 1)->front(), 65534);
    // One byte short of three 4-byte elements: the decoder must refuse the whole request, not
    // return the two that fit.
    const std::vector<std::uint8_t> eleven(11, 0);
    EXPECT_EQ(NcReadType<std::int32_t>::decode_bulk_be(eleven, 3).error().message(),
              "invalid data: need 12 bytes for 3 elements of i32, got 11");
    // Asking for nothing from an empty input is a success with an empty result, not a short-input
    // error.
    EXPECT_TRUE(NcReadType<double>::decode_bulk_be({}, 0)->empty());
}

TEST(ClassicDecode, ShortInputNamesItsType) {
    // Three elements wanted from one byte fewer than they take.
    using classic::data::NcReadType;
    // 23 is 3 * 8 - 1, the longest input needed below; narrower types take a prefix of it.
    const std::vector<std::uint8_t> bytes(23, 0);
    // The element type appears in no parameter, so it cannot be deduced, and the calls below must
    // name it through operator().
    const auto text = []<class T>(std::span<const std::uint8_t> b) {
        auto r = NcReadType<T>::decode_bulk_be(b.first(3 * sizeof(T) - 1), 3);
        return r ? std::string("ok") : r.error().message();
    };
    const std::vector<std::pair<std::string, std::string>> cases = {
        {text.operator()<std::int16_t>(bytes), "invalid data: need 6 bytes for 3 elements of i16, got 5"},
        {text.operator()<std::uint16_t>(bytes), "invalid data: need 6 bytes for 3 elements of u16, got 5"},
        {text.operator()<std::int32_t>(bytes), "invalid data: need 12 bytes for 3 elements of i32, got 11"},
        {text.operator()<std::uint32_t>(bytes), "invalid data: need 12 bytes for 3 elements of u32, got 11"},
        {text.operator()<float>(bytes), "invalid data: need 12 bytes for 3 elements of f32, got 11"},
        {text.operator()<std::int64_t>(bytes), "invalid data: need 24 bytes for 3 elements of i64, got 23"},
        {text.operator()<std::uint64_t>(bytes), "invalid data: need 24 bytes for 3 elements of u64, got 23"},
        {text.operator()<double>(bytes), "invalid data: need 24 bytes for 3 elements of f64, got 23"},
    };
    for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(NcErrors, DisplayTextsAndCauses) {
    // The wording of a system error depends on the platform, so the expected text is built from
    // the code's own message instead of being spelled out.
    const auto eio = std::make_error_code(std::errc::permission_denied);
    // An error from the HDF5 layer is wrapped whole: its text gains a prefix in message(), and it
    // stays reachable through hdf5_source().
    heddle::Error inner(heddle::Error::InvalidMagic{});
    const std::vector<std::pair<Error, std::string>> cases = {
        {Error::io(eio), "I/O error: " + eio.message()},
        {Error(Error::InvalidMagic{}), "invalid NetCDF magic bytes"},
        {Error(Error::UnsupportedVersion{255}), "unsupported NetCDF format version 255"},
        {Error(Error::VariableNotFound{"g//t"}), "variable not found: g//t"},
        {Error(Error::DimensionNotFound{"lat"}), "dimension not found: lat"},
        {Error(Error::AttributeNotFound{"units"}), "attribute not found: units"},
        {Error(Error::GroupNotFound{"a/b"}), "group not found: a/b"},
        {Error(Error::TypeMismatch{"numeric type", "Char"}), "type mismatch: expected numeric type, got Char"},
        {Error(Error::InvalidData{"x"}), "invalid data: x"},
        {Error(inner), "HDF5 error: invalid HDF5 magic bytes"},
        {Error(Error::Nc4NotEnabled{}), "NetCDF-4 support not enabled (enable 'netcdf4' feature)"},
    };
    // The expected text doubles as the key: its prefix says which of the two causes must be
    // present, and for the other variants both must be absent.
    for (const auto& [e, text] : cases) {
        EXPECT_EQ(e.message(), text);
        // Only the I/O and HDF5 variants have a cause.
        EXPECT_EQ(e.io_source().has_value(), text.starts_with("I/O")) << text;
        EXPECT_EQ(e.hdf5_source() != nullptr, text.starts_with("HDF5")) << text;
    }
    EXPECT_EQ(*Error::io(eio).io_source(), eio);
    EXPECT_EQ(Error(inner).hdf5_source()->message(), "invalid HDF5 magic bytes");
}

TEST(NcFile, FrontDoorRecognition) {
    const auto err = [](std::vector<std::uint8_t> b) {
        auto f = NcFile::from_bytes_with_options(b, {});
        return f ? std::string("ok") : f.error().message();
    };
    // Recognition comes in stages: three bytes are too short for a magic, a fourth byte of 3 is an
    // unknown version, and a fourth byte of 1 gets as far as the header parser, whose own error
    // then comes through.
    EXPECT_EQ(err({'C', 'D', 'F'}), "invalid NetCDF magic bytes");
    EXPECT_EQ(err({'C', 'D', 'F', 3}), "unsupported NetCDF format version 3");
    EXPECT_EQ(err({'C', 'D', 'F', 1}), "invalid data: unexpected end of header at offset 4: need 4 bytes, have 0");
    // These are the first seven bytes of the eight-byte HDF5 signature, so a partial match must
    // not count as HDF5.
    EXPECT_EQ(err({0x89, 0x48, 0x44, 0x46, 0x0D, 0x0A, 0x1A}), "invalid NetCDF magic bytes");

    // One double, type code 6; its eight bytes are the big-endian form of the double nearest to
    // pi, which the last check compares exactly.
    auto bytes = with_data(NcFormat::Offset64, 0, {{"n", 1}}, {{"temp", {0}, 6, 8, 0}}, {0},
                           {0x40, 0x09, 0x21, 0xFB, 0x54, 0x44, 0x2D, 0x18});
    auto f = NcFile::from_bytes_with_options(bytes, {});
    ASSERT_TRUE(f);
    EXPECT_EQ(f->format, NcFormat::Offset64);
    // Outer slashes are ignored when looking up, but the errors that follow repeat the path
    // exactly as the caller gave it. A path of slashes alone names nothing and so is not found.
    EXPECT_TRUE(f->variable("/temp/"));
    EXPECT_EQ(f->variable("g/temp").error().message(), "variable not found: g/temp");
    EXPECT_EQ(f->variable("//").error().message(), "variable not found: //");
    EXPECT_EQ(f->dimension("m").error().message(), "dimension not found: m");
    EXPECT_EQ(f->read_variable_as_f64("temp")->values()[0], 3.141592653589793);
}

TEST(NcTypes, SizesTextsAndLookups) {
    using types::NcType;
    auto i = std::make_shared<const NcType>(NcType{NcType::Int{}});
    // An Int takes 4 bytes, so dimensions 2 and 3 give 4 * 2 * 3 = 24; with no dimensions the size
    // is one element's 4.
    EXPECT_EQ((NcType{NcType::Array{i, {2, 3}}}).size(), 24u);
    EXPECT_EQ((NcType{NcType::Array{i, {}}}).size(), 4u);
    EXPECT_EQ((NcType{NcType::Opaque{4, "a\"b"}}).text(), "Opaque { size: 4, tag: \"a\\\"b\" }");
    NcType::Compound c{8, {{"x", 0, i}, {"y", 4, std::make_shared<const NcType>(NcType{NcType::Float{}})}}};
    EXPECT_EQ(NcType{c}.text(),
              "Compound { size: 8, fields: [NcCompoundField { name: \"x\", offset: 0, dtype: Int }, "
              "NcCompoundField { name: \"y\", offset: 4, dtype: Float }] }");
    EXPECT_EQ((NcType{NcType::VLen{i}}).text(), "VLen { base: Int }");

    types::NcVariable v;
    // The first two lengths multiply to 2^64, one past the largest value, so the product overflows
    // before the 0 is reached.
    v.dimensions = {{"a", std::uint64_t{1} << 32, false}, {"b", std::uint64_t{1} << 32, false}, {"c", 0, false}};
    EXPECT_EQ(v.checked_num_elements().error().message(), "invalid data: variable element count exceeds u64 capacity");
    // With the 0 in front the running product stays 0, and the same three lengths now count as
    // zero elements.
    std::swap(v.dimensions[0], v.dimensions[2]);
    EXPECT_EQ(*v.checked_num_elements(), 0u);

    const auto var = [](const char* name) {
        types::NcVariable variable;
        variable.name = name;
        return variable;
    };
    // The tree has two variables named "t" at the root and one "x" in group b, which lies inside
    // group a.
    types::NcGroup root{"/", {}, {var("t"), var("t")}, {}, {types::NcGroup{"a", {}, {}, {}, {types::NcGroup{"b", {}, {var("x")}, {}, {}}}}}};
    // The duplicates are otherwise identical, so the offset is the mark that tells which one a
    // lookup returned.
    root.variables[0].data_offset = 1;
    EXPECT_EQ(root.variable("t")->data_offset, 1u);  // the first of two
    EXPECT_TRUE(root.variable("a//b/x/"));
    EXPECT_TRUE(root.variable("/a/b/x"));
    EXPECT_FALSE(root.variable(""));
    EXPECT_FALSE(root.variable("/"));
    // The variable x sits one level deeper, in a/b; a lookup searches the named group alone and
    // does not descend into its children.
    EXPECT_FALSE(root.variable("a/x"));
}
