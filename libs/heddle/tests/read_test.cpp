// The read core from hand-made inputs: selections and the checked
// arithmetic, chunk placement and byte ranges, typed decoding and fill
// values, the fixed- and extensible-array indexes from hand-built bytes,
// the implicit index and the chunk numbering, chunk loading through the
// cache, and the n-dimensional array.

#include <atomic>

#include <gtest/gtest.h>

#include "bytes.hpp"
#include "heddle/btree_v1.hpp"
#include "heddle/extensible_array.hpp"
#include "heddle/fixed_array.hpp"
#include "heddle/heddle.hpp"
#include "read_support.hpp"

namespace {

using heddle::Box;
using heddle::Error;
using heddle::NdArray;
using heddle::chunk_index::ChunkEntry;
using heddle::dataset::ChunkBounds;
using heddle::dataset::Dataset;
using heddle::dataset::Index;
using heddle::dataset::kToEnd;
using heddle::dataset::ResolvedDim;
using heddle::dataset::Selection;
using heddle::dataset::Slice;
using heddle_test::Bytes;
using heddle_test::storage_of;
using namespace heddle::messages;
using namespace heddle::messages::datatype;

// Turns either outcome of a Result into text, so one EXPECT_EQ can pin an exact error message. A
// call that succeeds where a failure was expected compares as "<no error>" and shows up readably
// in the test output instead of reading an error that is not there.
template <class T>
std::string error_of(const heddle::Result<T>& r) {
    return r ? std::string("<no error>") : r.error().message();
}

// All 64 bits set, the undefined address for files with 8-byte offsets, which is the offset width
// the hand-built indexes below use. As an entry it marks a chunk that was never written, and as a
// block address it marks a block that was never allocated.
constexpr std::uint64_t kUndef = UINT64_MAX;

// --- selections and the checked arithmetic ---------------------------------------------

TEST(Selections, ResolutionAndItsErrors) {
    using heddle::dataset::normalize_selection;
    // A null `error` marks a row that must resolve; otherwise only the message is compared and the
    // three result fields are ignored. `want` has one element per dataset dimension, while `shape`
    // leaves out the dimensions picked by an Index, so the two can differ in length.
    struct Case {
        const char* what;
        Selection selection;
        std::vector<std::uint64_t> dims;
        std::vector<ResolvedDim> want;  // empty with an error
        std::vector<std::uint64_t> shape;
        std::uint64_t total;
        const char* error;
    };
    // A resolved dimension reads start, end, step, count. The end is clamped to the extent, then
    // the count is the distance over the step, rounded up: 2..9 step 3 gives 2, 5, 8, so 3. Only
    // the end is clamped; a start past the extent is an error, and a start equal to it selects
    // nothing. The rank is checked first, then each dimension in turn, its step before its start.
    const std::vector<Case> cases = {
        {"item count first", {Slice{0, 0, 0}, Index{9}}, {3, 4, 5}, {}, {}, 0,
         "invalid data: slice has 2 dimensions but dataset has 3"},
        {"index at the extent", {Index{5}}, {5}, {}, {}, 0, "slice out of bounds: dimension 0, index 5, size 5"},
        {"start at the extent selects nothing", {Slice{5, kToEnd, 1}}, {5}, {{5, 5, 1, 0}}, {0}, 0, nullptr},
        {"start past the extent", {Slice{6, kToEnd, 1}}, {5}, {}, {}, 0,
         "slice out of bounds: dimension 0, index 6, size 5"},
        {"0..10 step 3", {Slice{0, 10, 3}}, {100}, {{0, 10, 3, 4}}, {4}, 4, nullptr},
        {"to the end step 3", {Slice{0, kToEnd, 3}}, {10}, {{0, 10, 3, 4}}, {4}, 4, nullptr},
        {"2..9 step 3", {Slice{2, 9, 3}}, {10}, {{2, 9, 3, 3}}, {3}, 3, nullptr},
        {"end before start", {Slice{5, 2, 1}}, {8}, {{5, 2, 1, 0}}, {0}, 0, nullptr},
        {"end past the extent", {Slice{1, 50, 1}}, {8}, {{1, 8, 1, 7}}, {7}, 7, nullptr},
        {"zero step before an out-of-range start", {Slice{99, 1, 0}}, {5}, {}, {}, 0,
         "invalid data: slice step cannot be 0"},
        {"the first failing dimension", {Slice{9, 10, 1}, Slice{0, 1, 0}}, {5, 5}, {}, {}, 0,
         "slice out of bounds: dimension 0, index 9, size 5"},
        {"indexes only", {Index{1}, Index{2}}, {3, 4}, {{1, 2, 1, 1}, {2, 3, 1, 1}}, {}, 1, nullptr},
        {"rank 0", {}, {}, {}, {}, 1, nullptr},
        {"counts past 64 bits", {Slice{}, Slice{}}, {std::uint64_t{1} << 32, std::uint64_t{1} << 32}, {}, {}, 0,
         "invalid data: slice result element count exceeds platform usize capacity"},
        // Worked examples on a dataset of shape [5, 7].
        {"[1::2, 3]", {Slice{1, kToEnd, 2}, Index{3}}, {5, 7}, {{1, 5, 2, 2}, {3, 4, 1, 1}}, {2}, 2, nullptr},
        {"[4, 6]", {Index{4}, Index{6}}, {5, 7}, {{4, 5, 1, 1}, {6, 7, 1, 1}}, {}, 1, nullptr},
        {"[2:9:3, 0:7]", {Slice{2, 9, 3}, Slice{0, 7, 1}}, {5, 7}, {{2, 5, 3, 1}, {0, 7, 1, 7}}, {1, 7}, 7, nullptr},
        {"[4:2, 0:7]", {Slice{4, 2, 1}, Slice{0, 7, 1}}, {5, 7}, {{4, 2, 1, 0}, {0, 7, 1, 7}}, {0, 7}, 0, nullptr},
    };
    for (const auto& c : cases) {
        const auto r = normalize_selection(c.selection, c.dims);
        // Error rows end here, because the checks further down dereference the result and need a
        // value in it.
        if (c.error != nullptr) {
            EXPECT_EQ(error_of(r), c.error) << c.what;
            continue;
        }
        ASSERT_TRUE(r) << c.what << ": " << r.error().message();
        EXPECT_EQ(r->dims, c.want) << c.what;
        EXPECT_EQ(r->result_shape, c.shape) << c.what;
        EXPECT_EQ(r->total, c.total) << c.what;
    }
    // Both dimensions are picked by an Index, so result_shape is empty for this selection. The
    // collapsed form keeps them with extent 1, which gives one entry per dataset dimension again.
    const auto two_indexes = normalize_selection({Index{4}, Index{6}}, std::vector<std::uint64_t>{5, 7});
    EXPECT_EQ(two_indexes->result_dims_with_collapsed(), (std::vector<std::uint64_t>{1, 1}));
}

TEST(Selections, CheckedArithmetic) {
    using namespace heddle::dataset;
    // Each stride is the product of the extents after it: 5 x 6 = 30, then 6, then 1 for the last
    // dimension. They count elements, not bytes.
    EXPECT_EQ(*row_major_strides(std::vector<std::uint64_t>{4, 5, 6}, "x"), (std::vector<std::uint64_t>{30, 6, 1}));
    EXPECT_EQ(*row_major_strides(std::vector<std::uint64_t>{7}, "x"), (std::vector<std::uint64_t>{1}));
    EXPECT_TRUE(row_major_strides(std::vector<std::uint64_t>{}, "x")->empty());
    // The first extent is never multiplied.
    EXPECT_TRUE(row_major_strides(std::vector<std::uint64_t>{UINT64_MAX, 2}, "x"));
    // The stride of dimension 0 would be UINT64_MAX x 2, which does not fit. The text passed by
    // the caller becomes the start of the message, so it tells which calculation failed.
    EXPECT_EQ(error_of(row_major_strides(std::vector<std::uint64_t>{2, UINT64_MAX, 2}, "dataset stride")),
              "invalid data: dataset stride exceeds platform usize capacity");
    // A partly filled chunk counts as a whole one: 10 / 4 rounds up to 3 in each dimension, and 3
    // x 3 = 9. The next check adds a trailing chunk extent of 8 that has no dataset dimension, and
    // the count stays 9.
    EXPECT_EQ(*full_dataset_chunk_count(std::vector<std::uint64_t>{10, 10}, std::vector<std::uint64_t>{4, 4}), 9u);
    EXPECT_EQ(*full_dataset_chunk_count(std::vector<std::uint64_t>{10, 10}, std::vector<std::uint64_t>{4, 4, 8}), 9u);
    EXPECT_EQ(*full_dataset_chunk_count(std::vector<std::uint64_t>{}, std::vector<std::uint64_t>{}), 1u);
    EXPECT_EQ(error_of(full_dataset_chunk_count(std::vector<std::uint64_t>{10}, std::vector<std::uint64_t>{0})),
              "invalid data: chunk extent of dimension 0 is zero");
    // The two lists are the first and the last chunk index, both inclusive: rows 0 to 1 and column
    // 2 alone make 2 x 1 = 2 chunks. With rank 0 the empty product gives one chunk.
    EXPECT_EQ(*expected_chunk_count(std::vector<std::uint64_t>{0, 2}, std::vector<std::uint64_t>{1, 2}), 2u);
    EXPECT_EQ(*expected_chunk_count(std::vector<std::uint64_t>{}, std::vector<std::uint64_t>{}), 1u);
    EXPECT_EQ(error_of(checked_mul_usize(std::uint64_t{1} << 63, 2, "chunk byte size")),
              "invalid data: chunk byte size exceeds platform usize capacity");
    EXPECT_EQ(error_of(checked_add_usize(UINT64_MAX, 1, "slice source index")),
              "invalid data: slice source index exceeds platform usize capacity");
    EXPECT_EQ(*checked_product_usize(std::vector<std::uint64_t>{}, "x"), 1u);
    EXPECT_EQ(*checked_read_size(1024, 4, "x"), 4096u);
    // The limit itself is still allowed: 2^31 elements of 2 bytes are exactly 4294967296 bytes.
    // One element more is refused in the next check, so the comparison must stay "greater than".
    EXPECT_EQ(*checked_read_size(std::uint64_t{1} << 31, 2, "x"), std::uint64_t{1} << 32);
    EXPECT_EQ(error_of(checked_read_size((std::uint64_t{1} << 31) + 1, 2, "dataset size in bytes")),
              "invalid data: dataset size in bytes of 4294967298 bytes exceeds the read limit of 4294967296 bytes");
    // 1 x 30 + 2 x 6 = 42. The third index has no stride to pair with and adds nothing, so a
    // caller that wants the last dimension included must pass its stride too.
    EXPECT_EQ(linear_offset(std::vector<std::uint64_t>{1, 2, 3}, std::vector<std::uint64_t>{30, 6}), 42u);
}

// --- placement and byte ranges -------------------------------------------------------------

TEST(Placement, ChunksIntoTheDatasetImage) {
    using namespace heddle::dataset;
    // `ds` and `cs` are the row-major strides of the dataset and of the chunk. With one-byte
    // elements, element offsets and byte offsets are the same numbers here.
    const std::vector<std::uint64_t> dims{10, 10}, chunk{4, 4}, ds{10, 1}, cs{4, 1};
    std::vector<std::uint8_t> chunk_bytes(16);
    for (int i = 0; i < 16; ++i) chunk_bytes[i] = static_cast<std::uint8_t>(i + 1);
    std::vector<std::uint8_t> out(100, 0);
    const std::vector<std::uint64_t> at88{8, 8};
    // The chunk at (8, 8) hangs over both edges, so 2 of its 4 rows and 2 of its 4 columns land in
    // the image. Its second row starts at chunk byte 4 and goes to 9 x 10 + 8 = 98. Without the
    // clipping, the columns past the edge would spill into the next dataset row.
    copy_chunk_to_flat_with_strides(chunk_bytes, out, {at88, chunk, dims, ds, cs, 1});
    std::vector<std::uint8_t> want(100, 0);
    want[88] = 1, want[89] = 2, want[98] = 5, want[99] = 6;  // chunk elements 0-1 and 4-5
    EXPECT_EQ(out, want);
    // A chunk starting beyond the extent copies nothing.
    const std::vector<std::uint64_t> beyond{12, 0};
    // The output still holds the result of the copy above, so comparing it with the same `want`
    // shows that this call wrote nothing at all.
    copy_chunk_to_flat_with_strides(chunk_bytes, out, {beyond, chunk, dims, ds, cs, 1});
    EXPECT_EQ(out, want);
    // One dimension: 10 elements, a chunk of 4 at offset 8 copies 2; a
    // decoded chunk of one element copies that one.
    const std::vector<std::uint64_t> d1{10}, c1{4}, s1{1}, at8{8};
    std::vector<std::uint8_t> line(10, 0);
    copy_chunk_to_flat_with_strides(chunk_bytes, line, {at8, c1, d1, s1, s1, 1});
    EXPECT_EQ(line, (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 1, 2}));
    std::vector<std::uint8_t> line2(10, 0);
    copy_chunk_to_flat_with_strides(std::vector<std::uint8_t>{9}, line2, {at8, c1, d1, s1, s1, 1});
    EXPECT_EQ(line2[8], 9);
    EXPECT_EQ(line2[9], 0);
    // A scalar copies min(output, chunk, element size) bytes.
    std::vector<std::uint8_t> scalar(8, 0);
    // Here the smallest of 8, 16 and 4 is the element size, so four bytes are copied and the rest
    // of the output keeps its zeros.
    copy_chunk_to_flat_with_strides(chunk_bytes, scalar, {{}, {}, {}, {}, {}, 4});
    EXPECT_EQ(scalar, (std::vector<std::uint8_t>{1, 2, 3, 4, 0, 0, 0, 0}));
    // A decoded chunk shorter than its extents fills the rows that fit.
    std::vector<std::uint8_t> img(100, 0);
    const std::vector<std::uint64_t> at0{0, 0};
    // Ten bytes hold rows 0 and 1 and half of row 2. A row is copied whole or not at all, so the
    // two bytes that exist for row 2 are left out as well.
    copy_chunk_to_flat_with_strides(std::span(chunk_bytes).first(10), img, {at0, chunk, dims, ds, cs, 1});
    EXPECT_EQ(img[10], 5);  // row 1 (chunk bytes 4-7) fits
    EXPECT_EQ(img[20], 0);  // row 2 needs bytes 8-11, only 8-9 exist
}

TEST(Placement, OverlapPlansAndContiguousRanges) {
    using namespace heddle::dataset;
    const std::vector<std::uint64_t> d10{10}, c4{4};
    const auto sel = *normalize_selection({Slice{3, 7, 1}}, d10);
    // The chunk covers elements 4 to 7 and the selection 3 to 6, so they share 4, 5 and 6. The
    // plan holds the count (3), the start within the chunk (4 - 4 = 0) and the start within the
    // result (4 - 3 = 1). A chunk at 8 starts after the selection ends and gives an empty plan.
    const auto plan = unit_stride_chunk_overlap_plan(std::vector<std::uint64_t>{4}, c4, d10, sel);
    EXPECT_EQ(plan, (ChunkOverlapPlan{{3}, {0}, {1}}));
    EXPECT_TRUE(unit_stride_chunk_overlap_plan(std::vector<std::uint64_t>{8}, c4, d10, sel).empty());

    const std::vector<std::uint64_t> dims{5, 6, 7};
    const auto strides = *row_major_strides(dims, "x");
    // A row has three possible outcomes: a byte offset with a length, nullopt when the selection
    // is not taken as a single run, or an error when it is a single run that does not fit in
    // `block` bytes.
    struct Case {
        const char* what;
        Selection selection;
        std::optional<std::pair<std::uint64_t, std::uint64_t>> want;
        std::uint64_t block;
        const char* error;
    };
    // The strides are 42, 7 and 1 and elements have 4 bytes. Index 2 with rows 1 to 2 starts at
    // element 2 x 42 + 1 x 7 = 91, byte 364, and spans 2 x 7 x 4 = 56 bytes. The three indexes 4,
    // 5, 6 reach element 209, byte 836, the last one of the 840-byte block.
    const std::vector<Case> cases = {
        {"index, range, whole", {Index{2}, Slice{1, 3, 1}, Slice{}}, std::pair<std::uint64_t, std::uint64_t>{364, 56},
         840, nullptr},
        {"a step of 2", {Index{2}, Slice{1, 3, 2}, Slice{}}, std::nullopt, 840, nullptr},
        {"last dimension in part", {Index{2}, Slice{1, 3, 1}, Slice{0, 6, 1}}, std::nullopt, 840, nullptr},
        {"all whole", {Slice{}, Slice{}, Slice{}}, std::pair<std::uint64_t, std::uint64_t>{0, 840}, 840, nullptr},
        {"all whole, short block", {Slice{}, Slice{}, Slice{}}, std::nullopt, 100,
         "invalid data: contiguous selection byte range 0..840 exceeds dataset storage length 100"},
        {"indexes only", {Index{4}, Index{5}, Index{6}}, std::pair<std::uint64_t, std::uint64_t>{836, 4}, 840, nullptr},
    };
    for (const auto& c : cases) {
        const auto r = *normalize_selection(c.selection, dims);
        const auto got = contiguous_unit_stride_byte_range(dims, strides, r, 4, c.block);
        if (c.error != nullptr) {
            EXPECT_EQ(error_of(got), c.error) << c.what;
        } else {
            ASSERT_TRUE(got) << c.what;
            EXPECT_EQ(*got, c.want) << c.what;
        }
    }
    // A leading dimension of extent 1 selected whole ends the scan.
    const std::vector<std::uint64_t> d156{1, 5, 6};
    // Elements 12 to 17 do lie side by side, yet nullopt is expected. A caller may therefore not
    // read nullopt as proof of gaps, only as a sign that it has to take another route.
    const auto r156 = *normalize_selection({Slice{0, 1, 1}, Index{2}, Slice{0, 6, 1}}, d156);
    EXPECT_EQ(*contiguous_unit_stride_byte_range(d156, *row_major_strides(d156, "x"), r156, 4, 120), std::nullopt);
}

// A dataset handle over hand-made bytes, with a chunk cache of `budget`
// bytes and the given filter registry.
Dataset make_dataset(std::shared_ptr<const heddle::storage::Storage> storage, std::vector<std::uint64_t> dims,
                     Datatype type, DataLayout layout, std::optional<std::vector<std::uint8_t>> fill = std::nullopt,
                     std::size_t budget = 1 << 20,
                     std::shared_ptr<const heddle::filters::FilterRegistry> registry = nullptr) {
    // The dataset keeps this context through `d.context`, and it shares the chunk cache and the
    // filter registry with it. Tests change the context after the dataset is made, for example its
    // offset size, and the next read works with the new value.
    auto ctx = std::make_shared<heddle::FileContext>();
    ctx->storage = std::move(storage);
    ctx->chunk_cache = std::make_shared<heddle::cache::ChunkCache>(budget, 0);
    ctx->filter_registry = registry ? registry : std::make_shared<const heddle::filters::FilterRegistry>();
    Dataset d;
    d.name = "d";
    // The rank has to be taken before `dims` is moved into the dataspace on the next statement;
    // afterwards the vector's size can no longer be relied on.
    const auto rank = static_cast<std::uint8_t>(dims.size());
    d.dataspace = {std::move(dims), std::nullopt, rank == 0 ? dataspace::DataspaceKind::Scalar
                                                            : dataspace::DataspaceKind::Simple, rank};
    d.datatype = std::move(type);
    d.layout = std::move(layout);
    d.fill_value = std::move(fill);
    d.context = ctx;
    d.chunk_cache = ctx->chunk_cache;
    d.filter_registry = ctx->filter_registry;
    // Every dataset gets its own entry cache and its own empty once-cells, so nothing collected or
    // read by one handle can answer for another within a test.
    d.chunk_entry_cache = std::make_shared<heddle::dataset::ChunkEntryCache>();
    d.chunk_entries = std::make_shared<heddle::OnceCell<heddle::dataset::ChunkList>>();
    d.raw_data_cache = std::make_shared<heddle::OnceCell<std::vector<std::uint8_t>>>();
    return d;
}

const Datatype kI32{FixedPoint{4, true, ByteOrder::LittleEndian}};
const Datatype kU32{FixedPoint{4, false, ByteOrder::LittleEndian}};
const Datatype kI16{FixedPoint{2, true, ByteOrder::LittleEndian}};
// Big-endian on purpose: together with be_floats it makes the decoder swap bytes on a
// little-endian machine, which the little-endian types would not exercise there.
const Datatype kF32be{FloatingPoint{4, ByteOrder::BigEndian}};
const Datatype kF32{FloatingPoint{4, ByteOrder::LittleEndian}};

TEST(Placement, OutputBufferTilesTheFillValue) {
    // Three whole copies of the 3-byte value fill 9 of the 10 bytes. The remaining byte stays
    // zero; it does not get the first byte of a fourth copy.
    auto d = make_dataset(storage_of({}), {3}, kI32, layout::Compact{}, std::vector<std::uint8_t>{1, 2, 3});
    EXPECT_EQ(d.make_output_buffer(10), (std::vector<std::uint8_t>{1, 2, 3, 1, 2, 3, 1, 2, 3, 0}));
    d.fill_value.reset();
    EXPECT_EQ(d.make_output_buffer(4), (std::vector<std::uint8_t>(4, 0)));
}

// --- typed decoding and fill arrays -------------------------------------------------------

std::vector<std::uint8_t> be_floats(std::initializer_list<float> values) {
    // bit_cast takes the exact bit pattern of each float, so the bytes written are its stored form
    // and not a converted integer value.
    Bytes b;
    for (const float v : values) b.be(std::bit_cast<std::uint32_t>(v), 4);
    return b.data;
}

TEST(Decoding, BuffersShapesAndFillValues) {
    auto d = make_dataset(storage_of({}), {2, 3}, kF32be, layout::Compact{});
    const auto six = be_floats({1, 2, 3, 4, 5, 6});
    // The buffer is flat and row-major, and the shape is taken from the dataspace, so element 5 is
    // row 1, column 2 of the 2 x 3 array.
    EXPECT_EQ(d.decode_raw_data<float>(six)->values()[5], 6.0f);
    EXPECT_EQ(d.decode_raw_data<float>(six)->shape(), (std::vector<std::size_t>{2, 3}));
    // Short data: missing elements decode as zero bytes; a cut element is
    // completed with zeros (6.0f is 40 c0 00 00 big-endian).
    EXPECT_EQ(d.decode_raw_data<float>(std::span(six).first(20))->values()[5], 0.0f);
    EXPECT_EQ(d.decode_raw_data<float>(std::span(six).first(22))->values()[5], 6.0f);
    EXPECT_EQ(error_of(d.decode_buffer_with_shape<float>(six, 6, std::vector<std::uint64_t>{4, 2})),
              "invalid data: array shape error: shape [4, 2] holds 8 elements but 6 were given");

    auto s = make_dataset(storage_of({}), {}, kI16, layout::Compact{});
    // Little-endian bytes fe ff form 0xfffe, which is -2 as a signed 16-bit value. The rank-0
    // dataspace gives an empty shape that still holds one element.
    const auto scalar = s.decode_raw_data<std::int16_t>(std::vector<std::uint8_t>{0xfe, 0xff});
    EXPECT_TRUE(scalar->shape().empty());
    EXPECT_EQ(scalar->values()[0], -2);
    EXPECT_EQ(error_of(s.decode_raw_data<std::int32_t>(std::vector<std::uint8_t>{1, 2})),
              "type mismatch: expected i32, got FixedPoint(size=2)");
    // No element decoded, no type refused.
    EXPECT_TRUE(s.decode_buffer_with_shape<std::int32_t>({}, 0, std::vector<std::uint64_t>{0, 3}));
    // A null dataspace has no element for the rank-0 shape.
    s.dataspace.kind = dataspace::DataspaceKind::Null;
    EXPECT_EQ(error_of(s.decode_raw_data<std::int16_t>({})),
              "invalid data: array shape error: shape [] holds 1 elements but 0 were given");

    auto f = make_dataset(storage_of({}), {3}, kI32, layout::Compact{}, std::vector<std::uint8_t>{1, 0, 0, 0});
    EXPECT_EQ(f.make_fill_array<std::int32_t>()->values()[2], 1);
    f.fill_value.reset();
    EXPECT_EQ(f.make_fill_array<std::int32_t>()->values()[2], 0);
    // A 4-byte fill value on an 8-byte type repeats within each element.
    auto wide = make_dataset(storage_of({}), {2}, Datatype(FixedPoint{8, false, ByteOrder::LittleEndian}),
                             layout::Compact{}, std::vector<std::uint8_t>{1, 0, 0, 0});
    EXPECT_EQ(wide.make_fill_array<std::uint64_t>()->values()[1], 0x0000000100000001u);
    // 2^31 elements of 4 bytes make 8589934592 bytes. The empty shape passed along would not match
    // that count either, so the message also shows that the size limit is checked before the
    // shape, and so before a buffer of that size is needed.
    EXPECT_EQ(error_of(f.make_fill_array_from_shape<std::int32_t>(std::uint64_t{1} << 31, std::vector<std::uint64_t>{})),
              "invalid data: fill result size in bytes of 8589934592 bytes exceeds the read limit of 4294967296 bytes");
}

TEST(Decoding, ElementTypesAreNeverConverted) {
    auto u = make_dataset(storage_of({}), {1}, kU32, layout::Compact{});
    const std::vector<std::uint8_t> ones{0xff, 0xff, 0xff, 0xff};
    // The same four bytes read as -1 or as 4294967295: width and class must match the requested
    // type, but the sign is not compared, and the bits are passed through as they are.
    EXPECT_EQ(u.decode_raw_data<std::int32_t>(ones)->values()[0], -1);
    EXPECT_EQ(u.decode_raw_data<std::uint32_t>(ones)->values()[0], 4294967295u);
    // The width matches here and only the class differs, so the message spells out the whole
    // stored type. Where the width differs, as for f64 below, it gives just the class and the
    // size.
    EXPECT_EQ(error_of(u.decode_raw_data<float>(ones)),
              "type mismatch: expected f32, got FixedPoint { size: 4, signed: false, byte_order: LittleEndian }");
    auto f = make_dataset(storage_of({}), {1}, kF32, layout::Compact{});
    EXPECT_EQ(error_of(f.decode_raw_data<double>(ones)), "type mismatch: expected f64, got FloatingPoint(size=4)");
    // An enumeration is refused even though its base type is the requested i32; the reader does
    // not fall back to the base type.
    auto e = make_dataset(storage_of({}), {1}, Datatype(Enum{Box<Datatype>(kI32), {}}), layout::Compact{});
    EXPECT_EQ(error_of(e.decode_raw_data<std::int32_t>(ones)),
              "type mismatch: expected i32, got " + structural_text(e.datatype));
    // A one-byte type marked big-endian: the stored bytes.
    auto b = make_dataset(storage_of({}), {2}, Datatype(FixedPoint{1, false, ByteOrder::BigEndian}), layout::Compact{});
    EXPECT_EQ(b.decode_raw_data<std::int8_t>(std::vector<std::uint8_t>{0x80, 7})->values()[0], -128);
}

// --- the slice read's routes from hand-made layouts ----------------------------------------

TEST(SliceRoutes, CompactContiguousAndChunkedEdges) {
    // Compact: three i32 from ten bytes; the third is byte 8 + 256 x byte 9.
    auto c = make_dataset(storage_of({}), {3}, kI32,
                          layout::Compact{{1, 0, 0, 0, 2, 0, 0, 0, 0x34, 0x12}});
    // Bytes 8 and 9 are 0x34 and 0x12, giving 0x34 + 256 x 0x12 = 0x1234. The two missing high
    // bytes count as zero, so data that is too short does not fail on this route.
    EXPECT_EQ(c.read_slice<std::int32_t>({Slice{}})->values()[2], 0x1234);
    // An empty selection of a compact dataset still decodes first.
    EXPECT_EQ(error_of(c.read_slice<float>({Slice{3, kToEnd, 1}})),
              "type mismatch: expected f32, got FixedPoint { size: 4, signed: true, byte_order: LittleEndian }");
    // Worked examples on extents [3, 4]: [0:3, 1:4:2].
    std::vector<std::uint8_t> twelve;
    // Element i holds the value i as a little-endian i32, so any value read back is also the flat
    // index it came from.
    for (int i = 0; i < 12; ++i) twelve.insert(twelve.end(), {static_cast<std::uint8_t>(i), 0, 0, 0});
    auto c34 = make_dataset(storage_of({}), {3, 4}, kI32, layout::Compact{twelve});
    // Columns 1 and 3 are taken from each row. Row r starts at 4r, which gives 1, 3, then 5, 7,
    // then 9, 11.
    const auto picked = c34.read_slice<std::int32_t>({Slice{0, 3, 1}, Slice{1, 4, 2}});
    EXPECT_EQ(std::vector<std::int32_t>(picked->values().begin(), picked->values().end()),
              (std::vector<std::int32_t>{1, 3, 5, 7, 9, 11}));
    EXPECT_EQ(picked->shape(), (std::vector<std::size_t>{3, 2}));

    // Contiguous: empty selections read nothing and refuse no type; an
    // undefined address is all ones at the file's offset width.
    auto storage = std::make_shared<heddle_test::CountingStorage>(storage_of(twelve));
    auto k = make_dataset(storage, {12}, kI32, layout::Contiguous{0, 48});
    // Asking for double from an i32 dataset is no error here, because the empty selection returns
    // before anything is decoded. The compact route above does refuse it. The read counter
    // confirms that the storage was not touched.
    EXPECT_EQ(k.read_slice<double>({Slice{12, kToEnd, 1}})->size(), 0u);
    EXPECT_EQ(storage->reads, 0u);
    k.fill_value = std::vector<std::uint8_t>{5, 0, 0, 0};
    // 0xFFFFFFFF means "undefined" only once the offset size is set to 4 in the following
    // statement. Both the slice and the whole read then return the fill value 5 without reading
    // the storage.
    k.layout = layout::Contiguous{0xFFFFFFFF, 48};
    k.context->superblock.offset_size = 4;
    EXPECT_EQ(k.read_slice<std::int32_t>({Slice{0, 2, 1}})->values()[1], 5);
    EXPECT_EQ(k.read_array<std::int32_t>()->values()[11], 5);
    EXPECT_EQ(storage->reads, 0u);
    // The same address with 8-byte offsets is an ordinary one.
    k.context->superblock.offset_size = 8;
    // Two i32 are 8 bytes, now requested at 4294967295 from a storage of 48 bytes. The end-of-data
    // error shows that the address was really used and not taken for the undefined one.
    EXPECT_EQ(error_of(k.read_slice<std::int32_t>({Slice{0, 2, 1}})),
              "unexpected end of data at offset 4294967295 (need 8 bytes, have 0)");
    k.layout = layout::Contiguous{0, 0};  // size 0: fill values
    EXPECT_EQ(k.read_slice<std::int32_t>({Index{3}})->values()[0], 5);
    // A block shorter than the dataset: a one-run selection past its end is
    // an error; a whole-block copy keeps fill (gather) or zero (rows).
    k.layout = layout::Contiguous{0, 40};
    EXPECT_EQ(error_of(k.read_slice<std::int32_t>({Slice{}})),
              "invalid data: contiguous selection byte range 0..48 exceeds dataset storage length 40");
    // The block holds 40 bytes, elements 0 to 9 of the 12. Both selections below reach past it in
    // row 2 and take different routes, so a change to either copy loop shows up here.
    auto k2 = make_dataset(storage_of(twelve), {3, 4}, kI32, layout::Contiguous{0, 40},
                           std::vector<std::uint8_t>{5, 0, 0, 0});
    // Columns 1 and 2 are copied as runs of 8 bytes. In row 2 the run covers bytes 36 to 43, past
    // the end at 40, so the whole run is dropped: element 9 comes out as zero although its own
    // bytes are in the block.
    const auto rows = k2.read_slice<std::int32_t>({Slice{}, Slice{1, 3, 1}});
    EXPECT_EQ(std::vector<std::int32_t>(rows->values().begin(), rows->values().end()),
              (std::vector<std::int32_t>{1, 2, 5, 6, 0, 0}));  // row 2 runs past the block: zero
    // With a step of 2 the elements are fetched one by one. Element 9 ends exactly at byte 40 and
    // is read; element 11 lies past the block and keeps the fill value 5.
    const auto gathered = k2.read_slice<std::int32_t>({Slice{}, Slice{1, 4, 2}});
    EXPECT_EQ(std::vector<std::int32_t>(gathered->values().begin(), gathered->values().end()),
              (std::vector<std::int32_t>{1, 3, 5, 7, 9, 5}));  // element 11 is past the block: fill
    // Row 1 starts 16 bytes into the block, and the address plus 16 does not fit in 64 bits; a
    // wrapped sum would point near the start of the storage. The address stays below all ones
    // because that value would count as undefined and return fill values.
    k2.layout = layout::Contiguous{UINT64_MAX - 2, 48};
    EXPECT_EQ(error_of(k2.read_slice<std::int32_t>({Index{1}, Slice{}})),
              "invalid data: contiguous selection address 18446744073709551613 + 16 overflows");
}

TEST(SliceRoutes, MalformedChunkExtentsAndHugeResults) {
    // A chunk extent of 0, or fewer extents than the rank, is refused before
    // anything divides by it; results past the read limit are refused
    // before anything is allocated.
    auto d = make_dataset(storage_of({}), {10, 10}, kI32, layout::Chunked{{5, 0}, 0, 0, layout::FixedArray{}});
    const std::string zero = "invalid data: chunk extent of dimension 1 is zero";
    // The storage is empty, so any read attempted before the check would end in an end-of-data
    // error and not in this message.
    EXPECT_EQ(error_of(d.read_slice<std::int32_t>({Slice{}, Slice{}})), zero);
    // read_array puts the dataset's name in front of its errors, while read_slice returns the bare
    // message. The same difference holds in the checks below.
    EXPECT_EQ(error_of(d.read_array<std::int32_t>()), "d: " + zero);
    const std::vector<std::uint32_t> zero_dims{5, 0};
    // collect_chunk_entries gets its chunk extents as an argument, independent of the layout, so
    // it has to make the same check for callers that come to it directly.
    EXPECT_EQ(error_of(d.collect_chunk_entries(0, zero_dims, layout::FixedArray{}, {{10, 10}, 2, 4, std::nullopt})),
              zero);
    d.layout = layout::Chunked{{5}, 0, 0, layout::FixedArray{}};
    EXPECT_EQ(error_of(d.read_slice<std::int32_t>({Slice{}, Slice{}})),
              "invalid data: 1 chunk extents for a dataset of rank 2");
    EXPECT_EQ(error_of(d.read_array<std::int32_t>()), "d: invalid data: 1 chunk extents for a dataset of rank 2");

    // 2^20 x 2^20 elements of 4 bytes are 2^42 = 4398046511104 bytes. Each layout below leads to a
    // different route, and each route names its own quantity in the message, so the text tells
    // which check refused the read. The product comes from the extents; the few bytes really
    // stored do not matter.
    auto huge = make_dataset(storage_of({}), {std::uint64_t{1} << 20, std::uint64_t{1} << 20}, kI32,
                             layout::Chunked{{64, 64}, 0, 0, layout::FixedArray{}});
    EXPECT_EQ(error_of(huge.read_array<std::int32_t>()),
              "d: invalid data: dataset size in bytes of 4398046511104 bytes exceeds the read limit of 4294967296 bytes");
    EXPECT_EQ(error_of(huge.read_slice<std::int32_t>({Slice{}, Slice{}})),
              "invalid data: slice result size in bytes of 4398046511104 bytes exceeds the read limit of 4294967296 "
              "bytes");
    huge.layout = layout::Chunked{{64, 64}, 0, kUndef, layout::FixedArray{}};  // never written: fill values
    EXPECT_EQ(error_of(huge.read_array<std::int32_t>()),
              "d: invalid data: fill result size in bytes of 4398046511104 bytes exceeds the read limit of 4294967296 "
              "bytes");
    huge.layout = layout::Contiguous{0, 16};
    EXPECT_EQ(error_of(huge.read_slice<std::int32_t>({Slice{}, Slice{}})),
              "invalid data: contiguous slice result size in bytes of 4398046511104 bytes exceeds the read limit of "
              "4294967296 bytes");
    huge.layout = layout::Compact{{1, 2, 3, 4}};
    EXPECT_EQ(error_of(huge.read_array<std::int32_t>()),
              "d: invalid data: typed result size in bytes of 4398046511104 bytes exceeds the read limit of "
              "4294967296 bytes");
}

// A storage whose reads run out of memory: the reader's operations turn
// that into an error value and leave no chunk load registered.
class ExhaustedStorage final : public heddle::storage::Storage {
public:
    // The length of 1 MiB puts the chunk at address 100 inside the storage, so a comparison with
    // len() cannot fail first and the read does reach read_range.
    [[nodiscard]] std::uint64_t len() const override { return 1 << 20; }
    [[nodiscard]] heddle::Result<heddle::storage::StorageBuffer> read_range(std::uint64_t, std::uint64_t) const override {
        // A storage normally reports failure through its Result. Throwing leaves that path, so the
        // reader itself has to catch the exception and turn it into an error.
        throw std::bad_alloc();
    }
};

TEST(SliceRoutes, AnExhaustedAllocatorIsAnError) {
    auto d = make_dataset(std::make_shared<ExhaustedStorage>(), {4}, kI32,
                          layout::Chunked{{4}, 0, 100, layout::SingleChunk{}});
    // The wording for "not enough memory" differs between platforms, so the expected text is built
    // from the same error code at run time.
    const std::string enomem = "I/O error: " + std::make_error_code(std::errc::not_enough_memory).message();
    EXPECT_EQ(error_of(d.read_array<std::int32_t>()), "d: " + enomem);
    EXPECT_EQ(error_of(d.read_slice<std::int32_t>({Slice{}})), enomem);
    EXPECT_EQ(d.chunk_cache->in_flight_count(), 0u);
}

// --- chunk loading -------------------------------------------------------------------------

TEST(ChunkLoading, SizesCachingMasksAndFailures) {
    std::vector<std::uint8_t> file(4096);
    // Neighbouring bytes differ and the pattern repeats only after 256 bytes, so data taken from a
    // slightly wrong address does not compare equal.
    for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<std::uint8_t>(i * 7);
    auto storage = std::make_shared<heddle_test::CountingStorage>(storage_of(file));
    auto d = make_dataset(storage, {10, 20}, kI32, layout::Chunked{{10, 20}, 0, 0, std::nullopt});
    // Size 0: the chunk shape times the element size.
    const ChunkEntry entry{{0, 0}, 100, 0, 0};
    // The entry above gives the chunk's offsets, address 100, stored size 0 and filter mask 0.
    // Size 0 makes the loader use this shape instead: 10 x 20 x 4 = 800 bytes.
    const std::vector<std::uint64_t> shape{10, 20};
    // The 7 becomes part of the cache key next to the chunk's offsets, as the ChunkKey checks
    // below show. Loads with another number would not share these entries.
    const auto got = d.load_chunk_data(entry, 7, shape, 4);
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)->size(), 800u);
    EXPECT_TRUE(std::equal((*got)->begin(), (*got)->end(), file.begin() + 100));
    EXPECT_EQ(storage->bytes, 800u);
    // Cached: a second load reads nothing.
    EXPECT_EQ(*d.load_chunk_data(entry, 7, shape, 4), *got);
    EXPECT_EQ(storage->reads, 1u);
    // A shape whose product overflows, and the load is no longer in flight.
    const std::vector<std::uint64_t> vast{std::uint64_t{1} << 33, std::uint64_t{1} << 33};
    // 2^33 x 2^33 does not fit in 64 bits. The offsets {0, 1} differ from the chunk already
    // cached, so the call cannot be answered from the cache before it gets to the multiplication.
    EXPECT_EQ(error_of(d.load_chunk_data({{0, 1}, 100, 0, 0}, 7, vast, 4)),
              "invalid data: chunk element count exceeds platform usize capacity");
    EXPECT_EQ(d.chunk_cache->in_flight_count(), 0u);

    // A pipeline whose every filter is masked returns the stored bytes.
    d.filter_pipeline = FilterPipelineMessage{{{1, std::nullopt, {}}, {3, std::nullopt, {}}}};
    // Bit i of the mask skips filter i, so 0b11 switches off both. The entry's own size of 16 is
    // used here and not the 800 bytes of the shape, and the result is cached like that of any
    // other load that succeeds.
    const auto masked = d.load_chunk_data({{1, 1}, 200, 16, 0b11}, 7, shape, 4);
    ASSERT_TRUE(masked);
    EXPECT_TRUE(std::equal((*masked)->begin(), (*masked)->end(), file.begin() + 200));
    EXPECT_TRUE(d.chunk_cache->contains(heddle::cache::ChunkKey(7, std::vector<std::uint64_t>{1, 1})));
    // A chunk failing its Fletcher-32 check fails every time and is never
    // cached.
    const ChunkEntry bad{{2, 2}, 300, 16, 0b01};
    // The mask 0b01 skips the first filter and leaves the checksum filter active, and the bytes at
    // 300 do not end in a matching checksum. Repeating the load shows that the first failure
    // leaves nothing behind that changes the later answers.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(d.load_chunk_data(bad, 7, shape, 4).error().is<Error::ChecksumMismatch>());
    }
    EXPECT_FALSE(d.chunk_cache->contains(heddle::cache::ChunkKey(7, std::vector<std::uint64_t>{2, 2})));
    EXPECT_EQ(d.chunk_cache->in_flight_count(), 0u);
}

TEST(ChunkLoading, ChunksLargerThanTheBudgetDecodeEachTime) {
    // The decoder keeps a reference to this counter, so the counter must outlive the registry.
    // Declared first, it is destroyed last.
    std::atomic<int> decoded{0};
    auto registry = std::make_shared<heddle::filters::FilterRegistry>(heddle::filters::FilterRegistry::empty());
    registry->register_decoder(300, [&](const auto&, std::span<const std::uint8_t> in, std::size_t, std::size_t) {
        ++decoded;
        return heddle::Result<heddle::filters::Bytes>(heddle::filters::Bytes(in.begin(), in.end()));
    });
    // The cache budget is 64 bytes and the decoded chunk has 100 x 4 = 400, so it can never be
    // kept. The load must still hand the data to its caller, at the price of decoding again on
    // each of the three calls.
    auto d = make_dataset(storage_of(std::vector<std::uint8_t>(1024, 1)), {100}, kI32,
                          layout::Chunked{{100}, 0, 0, std::nullopt}, std::nullopt, 64, registry);
    d.filter_pipeline = FilterPipelineMessage{{{300, std::nullopt, {}}}};
    const std::vector<std::uint64_t> shape{100};
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(d.load_chunk_data({{0}, 0, 400, 0}, 1, shape, 4));
    EXPECT_EQ(decoded, 3);
    EXPECT_EQ(d.chunk_cache->len(), 0u);
}

// --- the array indexes from hand-built bytes -------------------------------------------------

// A fixed array of `entries` (8-byte addresses; filtered ones carry their
// size and mask) at address 0, its data block at 64.
std::vector<std::uint8_t> fixed_array_bytes(std::uint8_t client, std::uint8_t entry_size,
                                            const std::vector<std::vector<std::uint8_t>>& entries,
                                            std::uint8_t version = 0) {
    // The header takes 28 bytes with its checksum and points to the data block at 64. The block's
    // prefix is 14 bytes (signature, version, client, the header's address), so entry i of 8 bytes
    // starts at 78 + 8i. Tests that damage single bytes count on these positions. Each checksum
    // covers its own block only, from its start up to the checksum field.
    Bytes b;
    b.text("FAHD").u8(version).u8(client).u8(entry_size).u8(10).u64(entries.size()).u64(64).checksum();
    b.pad_to(64);
    b.text("FADB").u8(0).u8(client).u64(0);
    for (const auto& e : entries) b.raw(e);
    b.checksum(64);
    return b.data;
}

std::vector<std::uint8_t> address(std::uint64_t a) { return Bytes().u64(a).data; }

TEST(FixedArray, EntriesOverTheGridAndBoxes) {
    using heddle::fixed_array::collect_fixed_array_chunk_entries_storage;
    std::vector<std::vector<std::uint8_t>> entries;
    // Extents 5 x 5 in 2 x 2 chunks make a 3 x 3 grid, hence nine entries. Entry i gets the
    // address 1000 + 100i, so an address tells its entry number; entry 6, chunk (4, 0), stays
    // undefined.
    for (std::uint64_t i = 0; i < 9; ++i) entries.push_back(address(i == 6 ? kUndef : 1000 + 100 * i));
    auto storage = std::make_shared<heddle_test::CountingStorage>(storage_of(fixed_array_bytes(0, 8, entries)));
    const std::vector<std::uint64_t> dims{5, 5};
    const std::vector<std::uint32_t> chunks{2, 2};
    const auto all = collect_fixed_array_chunk_entries_storage(*storage, 0, 8, 8, dims, {}, chunks, std::nullopt);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 8u);  // entry 6 was never written
    // Entry 4 is grid position (1, 1), and its offsets are that position times the chunk extents,
    // (2, 2).
    EXPECT_EQ((*all)[4], (ChunkEntry{{2, 2}, 1400, 0, 0}));
    // Position 7 of the list holds entry 8, as the skipped entry 6 moves the later ones up by one.
    // A position in the list is therefore not an entry number.
    EXPECT_EQ((*all)[7], (ChunkEntry{{4, 4}, 1800, 0, 0}));
    storage->reads = 0;
    // The bounds are grid positions, both ends included: rows 0 to 1 and columns 1 to 2, which are
    // the entries 1, 2, 4 and 5.
    const auto box = collect_fixed_array_chunk_entries_storage(*storage, 0, 8, 8, dims, {}, chunks,
                                                               ChunkBounds{{0, 1}, {1, 2}});
    ASSERT_TRUE(box);
    std::vector<std::uint64_t> addresses;
    for (const auto& e : *box) addresses.push_back(e.address);
    EXPECT_EQ(addresses, (std::vector<std::uint64_t>{1100, 1200, 1400, 1500}));
    EXPECT_EQ(storage->reads, 2u);  // the header and the whole data block, for its checksum
    // A chunk address moved in the data block (entry 4): its checksum
    // refuses it, for the list and for a box (before, other values).
    auto moved = fixed_array_bytes(0, 8, entries);
    // This is the low byte of entry 4, at 64 + 14 + 32 = 110. The flipped bit turns address 1400
    // into 1336, which looks just as plausible, so only the checksum can reveal the change.
    moved[64 + 14 + 4 * 8] ^= 0x40;
    EXPECT_TRUE(collect_fixed_array_chunk_entries_storage(*storage_of(moved), 0, 8, 8, dims, {}, chunks, std::nullopt)
                    .error()
                    .is<Error::ChecksumMismatch>());
    EXPECT_TRUE(collect_fixed_array_chunk_entries_storage(*storage_of(moved), 0, 8, 8, dims, {}, chunks,
                                                          ChunkBounds{{0, 1}, {1, 2}})
                    .error()
                    .is<Error::ChecksumMismatch>());

    // Numbered over the maximum extents: (10, 10) in (5, 5) chunks with
    // maximum (20, 20) has 16 entries, entry 4 is chunk (5, 0).
    std::vector<std::vector<std::uint8_t>> sixteen;
    // The maximum extents give a 4 x 4 grid, so row 1 starts at entry 4. Numbering over the
    // current extents, a 2 x 2 grid, would look for chunk (5, 0) at entry 2, which is undefined
    // here, and lose it.
    for (std::uint64_t i = 0; i < 16; ++i) sixteen.push_back(address(i == 0 || i == 1 || i == 4 || i == 5 ? 500 + i : kUndef));
    const auto max = collect_fixed_array_chunk_entries_storage(*storage_of(fixed_array_bytes(0, 8, sixteen)), 0, 8, 8,
                                                               std::vector<std::uint64_t>{10, 10},
                                                               std::vector<std::uint64_t>{20, 20},
                                                               std::vector<std::uint32_t>{5, 5}, std::nullopt);
    ASSERT_TRUE(max);
    EXPECT_EQ(*max, (std::vector<ChunkEntry>{{{0, 0}, 500, 0, 0}, {{0, 5}, 501, 0, 0}, {{5, 0}, 504, 0, 0},
                                             {{5, 5}, 505, 0, 0}}));
}

TEST(FixedArray, FilteredEntryWidthsAndDamage) {
    // An entry is an 8-byte address, the size field and a 4-byte mask, so 14 leaves 2 bytes for
    // the size. The two rows with entry size 11 fix the order of the checks: with 4 bytes
    // available the address read fails first, and with all 11 present the entry size is refused.
    struct Case {
        std::uint8_t entry_size;
        std::size_t available;
        const char* error;  // null: the entry reads
    };
    // O = 8: the size field is entry size - 12 bytes wide. HDF5 writes 2, 3
    // and 4 (3 for chunks of 256 B to 64 KiB); every width from 1 to 8 reads.
    const std::vector<Case> cases = {
        {13, 13, nullptr}, {14, 14, nullptr}, {15, 15, nullptr}, {16, 16, nullptr}, {20, 20, nullptr},
        {12, 12, "unsupported size of lengths: 0"}, {21, 21, "unsupported size of lengths: 9"},
        {11, 11, "invalid data: invalid fixed array entry size"},
        {11, 4, "unexpected end of data at offset 0 (need 8 bytes, have 4)"},
    };
    for (const auto& c : cases) {
        Bytes b;
        // The size field gets as many low bytes of 0x0201 as it has room for, so an entry of 13
        // bytes keeps only 0x01, as expected further down. The width is capped at 8 so that the
        // entry of 21 bytes can be built at all; its ninth byte is padding.
        b.u64(4096).le(0x0201, c.entry_size >= 13 ? std::min(c.entry_size - 12, 8) : 0).u32(0b10).pad_to(c.entry_size);
        b.data.resize(c.available);
        heddle::io::Cursor cursor(b.data);
        const auto got = heddle::fixed_array::read_entries(cursor, 1, true, 8, c.entry_size);
        if (c.error != nullptr) {
            EXPECT_EQ(error_of(got), c.error) << int(c.entry_size);
            continue;
        }
        ASSERT_TRUE(got) << int(c.entry_size);
        EXPECT_EQ(got->front(), (heddle::chunk_index::RawEntry{4096, c.entry_size == 13 ? 0x01u : 0x0201u, 0b10}))
            << int(c.entry_size);
    }
    const std::vector<std::uint64_t> dims{4};
    const std::vector<std::uint32_t> chunks{2};
    using heddle::fixed_array::collect_fixed_array_chunk_entries_storage;
    // The version is written before the checksum is computed, so the header is consistent and it
    // is the version check that refuses it.
    EXPECT_EQ(error_of(collect_fixed_array_chunk_entries_storage(
                  *storage_of(fixed_array_bytes(0, 8, {address(1), address(2)}, 1)), 0, 8, 8, dims, {}, chunks,
                  std::nullopt)),
              "unsupported fixed array header version 1");
    auto flipped = fixed_array_bytes(0, 8, {address(1), address(2)});
    // Byte 7 lies in the header before its checksum field, and it is changed after the checksum
    // was computed.
    flipped[7] ^= 1;
    EXPECT_TRUE(collect_fixed_array_chunk_entries_storage(*storage_of(flipped), 0, 8, 8, dims, {}, chunks, std::nullopt)
                    .error()
                    .is<Error::ChecksumMismatch>());
    auto wrong = fixed_array_bytes(0, 8, {address(1), address(2)});
    // Changing the signature also spoils the block's checksum. The message expected is the one
    // about the signature, so the signature has to be compared first.
    wrong[64] = 'X';
    EXPECT_EQ(error_of(collect_fixed_array_chunk_entries_storage(*storage_of(wrong), 0, 8, 8, dims, {}, chunks,
                                                                 std::nullopt)),
              "invalid fixed array signature: data block signature mismatch");
    // A data block never allocated: no entries, nothing more read.
    Bytes none;
    // The bytes end after the header, so following the undefined data block address could only
    // fail. The single read counted below is that of the header.
    none.text("FAHD").u8(0).u8(0).u8(8).u8(10).u64(2).u64(kUndef).checksum();
    auto counted = std::make_shared<heddle_test::CountingStorage>(storage_of(none.data));
    EXPECT_TRUE(collect_fixed_array_chunk_entries_storage(*counted, 0, 8, 8, dims, {}, chunks, std::nullopt)->empty());
    EXPECT_EQ(counted->reads, 1u);
}

TEST(ExtensibleArray, GeometryOfTheSuperBlocks) {
    heddle::extensible_array::ExtensibleArrayHeader h;
    h.index_block_elements = 4;
    h.data_block_min_elements = 16;
    h.secondary_block_min_data_pointers = 4;
    h.max_nelmts_bits = 32;
    h.max_data_block_page_nelmts_bits = 10;
    const auto g = heddle::extensible_array::Geometry::make(h);
    ASSERT_TRUE(g);
    // The 32-bit entry range and the smallest block of 16 = 2^4 entries give 1 + 32 - 4 = 29 super
    // blocks. The first 2 x log2(4) = 4 of them have their data blocks listed in the index block,
    // 1 + 1 + 2 + 2 = 6 in all, and the other 25 go through secondary blocks. Offsets within 32
    // bits need 4 bytes.
    EXPECT_EQ(g->super_blocks(), 29u);
    EXPECT_EQ(g->first_secondary(), 4u);
    EXPECT_EQ(g->index_data_blocks(), 6u);
    EXPECT_EQ(g->index_secondary_blocks(), 25u);
    EXPECT_EQ(g->block_offset_width(), 4u);
    // Super block s: first entry, data blocks x entries.
    const std::vector<std::array<std::uint64_t, 3>> rows = {
        {4, 1, 16}, {20, 1, 32}, {52, 2, 32}, {116, 2, 64}, {244, 4, 64}, {500, 4, 128}};
    // Numbering starts at 4 because entries 0 to 3 sit in the index block itself. Each super block
    // starts where the one before ends: 52 + 2 x 32 = 116, then 116 + 2 x 64 = 244.
    for (std::uint64_t s = 0; s < rows.size(); ++s) {
        EXPECT_EQ(g->first_index(s), rows[s][0]) << s;
        EXPECT_EQ(g->data_blocks(s), rows[s][1]) << s;
        EXPECT_EQ(g->block_entries(s), rows[s][2]) << s;
    }
    EXPECT_EQ(g->first_data_block(2), 2u);
    // Entry 60: data block 2 of the index block, position 8; entry 300:
    // super block 4 (the first with a secondary block), data block 0,
    // position 56.
    const auto e60 = g->locate(60);
    // Super block 2 starts at 52, and 60 - 52 = 8 falls in its first block of 32. The data block
    // number counts within the super block; adding first_data_block(2) = 2 gives its place in the
    // index block. In the same way, entry 300 is 300 - 244 = 56, inside the first block of 64.
    EXPECT_EQ(std::tuple(e60->super_block, e60->data_block, e60->position), std::tuple(2u, 0u, 8u));
    const auto e300 = g->locate(300);
    EXPECT_EQ(std::tuple(e300->super_block, e300->data_block, e300->position), std::tuple(4u, 0u, 56u));
    // Entry 3 is stored in the index block, so there is no data block to locate and the result is
    // empty.
    EXPECT_FALSE(g->locate(3));
    // Paged from super block 13 on (2048 entries, pages of 1024).
    EXPECT_EQ(g->pages(12), 0u);
    // Super block 12 has data blocks of 16 x 2^6 = 1024 entries, exactly one page, and counts as
    // unpaged with 0 pages. Only blocks larger than a page are split: 2048 / 1024 = 2 here.
    EXPECT_EQ(g->pages(13), 2u);
    h.data_block_min_elements = 12;
    EXPECT_EQ(error_of(heddle::extensible_array::Geometry::make(h)),
              "invalid data: extensible array block sizes 12 and 4 are not powers of two");
}

// A one-dimensional extensible array of 10 chunks: 4 in the index block,
// 6 in data block 0 (16 entries). Header at 0, index block at 100, data
// block at 600.
std::vector<std::uint8_t> extensible_array_bytes(std::uint64_t index_block = 100) {
    // The five geometry values in the header are those of the test above, so the index block must
    // carry 4 entries, 6 data block addresses and 25 secondary block addresses. The reader derives
    // these counts from the header; one address too many or too few would move the checksum away
    // from where it is looked for.
    Bytes b;
    b.text("EAHD").u8(0).u8(0).u8(8).u8(32).u8(4).u8(16).u8(4).u8(10);
    b.u64(0).u64(0).u64(1).u64(0).u64(10).u64(20).u64(index_block).checksum();
    b.pad_to(100);
    b.text("EAIB").u8(0).u8(0).u64(0);
    for (std::uint64_t i = 0; i < 4; ++i) b.u64(5000 + 10 * i);
    b.u64(600);
    for (int i = 0; i < 5 + 25; ++i) b.u64(kUndef);
    b.checksum(100);
    b.pad_to(600);
    b.text("EADB").u8(0).u8(0).u64(0).u32(4);
    // Slots 0 to 5 are the array's entries 4 to 9. The other ten slots of the block are undefined
    // and must not appear in the list.
    for (std::uint64_t i = 0; i < 16; ++i) b.u64(i < 6 ? 5040 + 10 * i : kUndef);
    b.checksum(600);
    return b.data;
}

TEST(ExtensibleArray, EntriesFromTheIndexBlockAndADataBlock) {
    using heddle::extensible_array::collect_extensible_array_chunk_entries_storage;
    const std::vector<std::uint64_t> dims{10}, max{UINT64_MAX};
    const std::vector<std::uint32_t> chunks{1};
    const auto s = storage_of(extensible_array_bytes());
    const auto all = collect_extensible_array_chunk_entries_storage(*s, 0, 8, 8, dims, max, chunks, std::nullopt);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 10u);
    for (std::uint64_t i = 0; i < 10; ++i) EXPECT_EQ((*all)[i], (ChunkEntry{{i}, 5000 + 10 * i, 0, 0}));
    // The box crosses from the index block, which holds entry 3, into the data block, which holds
    // 4 and 5, so both sources have to be joined in order.
    const auto box = collect_extensible_array_chunk_entries_storage(*s, 0, 8, 8, dims, max, chunks, ChunkBounds{{3}, {5}});
    ASSERT_TRUE(box);
    EXPECT_EQ(*box, (std::vector<ChunkEntry>{{{3}, 5030, 0, 0}, {{4}, 5040, 0, 0}, {{5}, 5050, 0, 0}}));
    EXPECT_TRUE(collect_extensible_array_chunk_entries_storage(*storage_of(extensible_array_bytes(kUndef)), 0, 8, 8,
                                                               dims, max, chunks, std::nullopt)
                    ->empty());
    auto flipped = extensible_array_bytes();
    flipped[20] ^= 1;
    EXPECT_TRUE(collect_extensible_array_chunk_entries_storage(*storage_of(flipped), 0, 8, 8, dims, max, chunks,
                                                               std::nullopt)
                    .error()
                    .is<Error::ChecksumMismatch>());
    auto bad = extensible_array_bytes();
    // The changed byte also breaks the block's checksum, but the version error is expected, so the
    // version must be checked before the checksum. The same holds for the signature changed below.
    bad[604] = 1;  // data block version
    EXPECT_EQ(error_of(collect_extensible_array_chunk_entries_storage(*storage_of(bad), 0, 8, 8, dims, max, chunks,
                                                                      std::nullopt)),
              "unsupported extensible array data block version 1");
    bad = extensible_array_bytes();
    bad[100] = 'X';
    EXPECT_EQ(error_of(collect_extensible_array_chunk_entries_storage(*storage_of(bad), 0, 8, 8, dims, max, chunks,
                                                                      std::nullopt)),
              "invalid extensible array signature: index block signature mismatch");
    // A chunk address moved in the index block (entry 0) or the data block
    // (entry 5): the block's checksum refuses it, for the complete list and
    // for a box (before, the moved address was read as a chunk's).
    for (const std::size_t at : {std::size_t{114}, std::size_t{626}}) {
        // Index block entries start at 100 + 14 = 114. Data block entries start at 600 + 18 = 618,
        // as that prefix has a 4-byte offset field as well, which puts entry 5 at 626. The flipped
        // bit turns 5000 into 5064 and 5050 into 5114, both believable addresses.
        auto moved = extensible_array_bytes();
        moved[at] ^= 0x40;
        const auto st = storage_of(moved);
        EXPECT_TRUE(collect_extensible_array_chunk_entries_storage(*st, 0, 8, 8, dims, max, chunks, std::nullopt)
                        .error()
                        .is<Error::ChecksumMismatch>())
            << at;
        // The box from 0 to 5 takes in both damaged entries, so neither block can be left out of
        // this read.
        EXPECT_TRUE(collect_extensible_array_chunk_entries_storage(*st, 0, 8, 8, dims, max, chunks,
                                                                   ChunkBounds{{0}, {5}})
                        .error()
                        .is<Error::ChecksumMismatch>())
            << at;
    }
}

TEST(ChunkIndexes, ImplicitEntriesAndTheNumbering) {
    using heddle::chunk_index::collect_implicit_chunk_entries;
    const std::vector<std::uint64_t> dims{2, 3};
    const std::vector<std::uint32_t> chunks{1, 2};
    const auto all = collect_implicit_chunk_entries(1000, dims, {}, chunks, 4, 8, std::nullopt);
    // An implicit index stores nothing: a chunk's address is the start address plus its number
    // times the chunk size, here 1 x 2 x 4 = 8 bytes. Chunks at column 2 reach past the extent of
    // 3 but still take up their full 8 bytes.
    EXPECT_EQ(*all, (std::vector<ChunkEntry>{{{0, 0}, 1000, 8, 0}, {{0, 2}, 1008, 8, 0}, {{1, 0}, 1016, 8, 0},
                                             {{1, 2}, 1024, 8, 0}}));
    // Grid position (1, 1) is number 3 of the 2 x 2 grid, so its address is 1000 + 3 x 8 = 1024;
    // the box does not change the numbering.
    EXPECT_EQ(*collect_implicit_chunk_entries(1000, dims, {}, chunks, 4, 8, ChunkBounds{{1, 1}, {1, 1}}),
              (std::vector<ChunkEntry>{{{1, 2}, 1024, 8, 0}}));
    EXPECT_EQ(*collect_implicit_chunk_entries(1000, {}, {}, {}, 4, 8, std::nullopt),
              (std::vector<ChunkEntry>{{{}, 1000, 4, 0}}));
    // Over the maximum extents: chunk (5, 0) of (10, 10) in (5, 5) chunks with
    // maximum (20, 20) lies four chunk sizes after the index address.
    const auto max = collect_implicit_chunk_entries(1000, std::vector<std::uint64_t>{10, 10},
                                                    std::vector<std::uint64_t>{20, 20},
                                                    std::vector<std::uint32_t>{5, 5}, 2, 8, ChunkBounds{{1, 0}, {1, 0}});
    EXPECT_EQ(*max, (std::vector<ChunkEntry>{{{5, 0}, 1000 + 4 * 50, 50, 0}}));
    // This Dataset is default-constructed, without the storage and caches that make_dataset sets
    // up, so the rank check has to come before any of them is used.
    EXPECT_EQ(error_of(heddle::dataset::Dataset{}.collect_chunk_entries(0, std::vector<std::uint32_t>{2},
                                                                        layout::Implicit{},
                                                                        {{4, 4}, 2, 4, std::nullopt})),
              "invalid data: 1 chunk extents for a dataset of rank 2");

    // An extensible array numbers with its unlimited dimension first:
    // (12, 100) in (6, 4) chunks, maximum (12, unlimited): entry 1 is chunk
    // (6, 0).
    const std::vector<std::uint64_t> max_last{12, UINT64_MAX};
    const auto dim = heddle::chunk_index::ChunkNumbering::unlimited_dimension(max_last, 8);
    EXPECT_EQ(dim, 1u);
    const auto n = heddle::chunk_index::ChunkNumbering::make(std::vector<std::uint64_t>{12, 100}, max_last,
                                                             std::vector<std::uint32_t>{6, 4}, 8, dim);
    ASSERT_TRUE(n);
    // The limited dimension has 12 / 6 = 2 chunks, so the number is column x 2 + row: (1, 0) is 1
    // and (0, 1) is 2. With the unlimited dimension varying slowest, growth along it adds numbers
    // at the end and existing chunks keep theirs.
    EXPECT_EQ(*n->index_of(std::vector<std::uint64_t>{1, 0}), 1u);
    EXPECT_EQ(*n->index_of(std::vector<std::uint64_t>{0, 1}), 2u);
    std::vector<std::uint64_t> position(2);
    // position_of undoes index_of and writes into a vector that already has one element per
    // dimension.
    EXPECT_TRUE(n->position_of(1, position));
    EXPECT_EQ(position, (std::vector<std::uint64_t>{1, 0}));
    // The bound follows from the current extents, 2 x (100 / 4) = 50 chunks, because the maximum
    // has no end in dimension 1.
    EXPECT_EQ(n->index_bound(), 50u);
    // Unlimited is all ones at the file's length width.
    EXPECT_EQ(heddle::chunk_index::ChunkNumbering::unlimited_dimension(std::vector<std::uint64_t>{3, 0xFFFFFFFF}, 4), 1u);
    // With 8-byte lengths 0xFFFFFFFF is an ordinary extent, so no dimension is unlimited and the
    // answer is 0. The same answer would be given for an unlimited dimension 0.
    EXPECT_EQ(heddle::chunk_index::ChunkNumbering::unlimited_dimension(std::vector<std::uint64_t>{3, 0xFFFFFFFF}, 8), 0u);
}

TEST(ChunkIndexes, AGroupTreeIsNoChunkIndex) {
    // A version-1 B-tree of group keys where a chunk tree belongs.
    Bytes b;
    // The byte after the signature is the node type, and 0 stands for a group node where a chunk
    // tree has 1. Everything else forms a plausible node, so the type alone must lead to the
    // refusal.
    b.text("TREE").u8(0).u8(0).u16(1).u64(kUndef).u64(kUndef).u64(0).u64(512).u64(8);
    auto d = make_dataset(storage_of(b.data), {4}, kI32, layout::Chunked{{2}, 4, 0, std::nullopt});
    EXPECT_EQ(error_of(d.collect_chunk_entries(0, std::vector<std::uint32_t>{2}, std::nullopt,
                                               {{4}, 1, 4, std::nullopt})),
              "invalid data: expected raw data key in chunk B-tree");
    // Nothing was kept: the complete list is still empty.
    EXPECT_EQ(d.chunk_entries->get(), nullptr);
}

// --- the n-dimensional array -----------------------------------------------------------------

TEST(NdArray, ShapesValuesAndMapping) {
    const auto a = NdArray<std::int16_t>::from_shape_vec({2, 3}, {1, 2, 3, 4, 5, 6});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->ndim(), 2u);
    // With strides 3 and 1 the index (1, 2) is value 1 x 3 + 2 = 5, the last of the six.
    EXPECT_EQ(((*a)[{1, 2}]), 6);
    EXPECT_EQ(a->strides(), (std::vector<std::size_t>{3, 1}));
    // map keeps the shape and takes the element type from what the function returns, so an int16
    // array becomes one of double, and 6 becomes 3.0.
    const auto f = a->map([](std::int16_t v) { return v * 0.5; });
    EXPECT_EQ(f.shape(), a->shape());
    EXPECT_EQ(f.values()[5], 3.0);
    const auto scalar = NdArray<double>::from_shape_vec({}, {2.5});
    EXPECT_EQ(scalar->ndim(), 0u);
    EXPECT_EQ(scalar->size(), 1u);
    // The empty product makes a rank-0 shape hold one element, so an empty value list is refused.
    // An extent of 0, as in the next check, makes the product 0, and there an empty list is right.
    EXPECT_EQ(NdArray<double>::from_shape_vec({}, {}).error().text, "shape [] holds 1 elements but 0 were given");
    EXPECT_EQ(NdArray<double>::from_shape_vec({0, 4}, {})->size(), 0u);
    // 2^40 x 2^40 = 2^80 does not fit in size_t. A wrapped product would be 0 and would match the
    // empty value list, so the overflow has to be caught before the counts are compared.
    EXPECT_EQ(NdArray<double>::from_shape_vec({std::size_t{1} << 40, std::size_t{1} << 40}, {}).error().text,
              "the element count of shape [1099511627776, 1099511627776] overflows");
    auto moved = *NdArray<int>::from_shape_vec({2}, {7, 8});
    // into_vec is called on an rvalue and hands over the values; the array should not be used
    // after it.
    EXPECT_EQ(std::move(moved).into_vec(), (std::vector<int>{7, 8}));
}

}  // namespace
