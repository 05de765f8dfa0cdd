// The filter decoders on the worked examples, the registry and pipeline,
// the limits on decoded sizes, the chunk cache and the pool of freed chunk
// buffers.

#include <cstring>
#include <numeric>
#include <thread>

#include <gtest/gtest.h>
#include <zlib.h>

#include "../src/buffer_pool.hpp"
#include "bytes.hpp"
#include "heddle/cache.hpp"
#include "heddle/filters/filters.hpp"

namespace {

using heddle::Error;
using heddle::filters::FilterDescription;
namespace filters = heddle::filters;

using Vec = std::vector<std::uint8_t>;

// A success gives a marker that matches no expected error text, so an unexpected success shows up
// as a plain text difference.
std::string text_of(const heddle::Result<Vec>& r) { return r ? "<ok>" : r.error().message(); }

// compressBound gives the worst-case size. The variable n goes in as the room available and comes
// back as the bytes written, and the resize drops the unused rest.
Vec zlib_compress(const Vec& data) {
    uLongf n = compressBound(data.size());
    Vec out(n);
    compress2(out.data(), &n, data.data(), data.size(), 6);
    out.resize(n);
    return out;
}

// The HDF5 LZ4 filter framing around literal-only blocks.
Vec lz4_frame(std::uint64_t total, std::uint32_t block, const std::vector<Vec>& blocks) {
    // Numbers in the frame are big-endian: an 8-byte total, a 4-byte block size, then a 4-byte
    // length before each block. The total is passed in separately, so a frame can claim more than
    // its blocks hold. A block as long as its decoded size counts as stored; a different length is
    // decoded as LZ4. The token 0x13 means one literal and a match of 3 + 4 = 7 bytes, hence the 8
    // bytes reported against a block size of 4.
    heddle_test::Bytes b;
    b.be(total, 8).be(block, 4);
    for (const auto& bl : blocks) b.be(bl.size(), 4).raw(bl);
    return b.data;
}

// The worked examples of the decoders, one row each: filter id, client
// data, element size, input, and the output or the error text.
TEST(Filters, WorkedExamples) {
    const Vec payload(100, 0x5A);
    auto deflated = zlib_compress(payload);
    auto with_trailer = deflated;
    // Bytes after the end of the deflate stream must be ignored, not reported.
    with_trailer.insert(with_trailer.end(), {1, 2, 3});
    const Vec cut(deflated.begin(), deflated.begin() + static_cast<std::ptrdiff_t>(deflated.size() / 2));
    // Builds the 21 bytes before a scale-offset payload: 4 for minbits, 1 holding the width 8 of
    // the minimum, 8 for the minimum itself and 8 zeros. The builder is returned rather than its
    // bytes, so a row can append the packed values.
    auto header = [](std::uint32_t minbits, std::uint64_t minimum) {
        heddle_test::Bytes b;
        b.u32(minbits).u8(8).u64(minimum).zeros(8);
        return b;
    };
    // Names the nine parameters the rows vary and pads the list with zeros to 20 values, the count
    // the decoder insists on; the row with 19 is refused for that reason.
    auto so = [](std::uint32_t type, std::int32_t factor, std::uint32_t n, std::uint32_t cls, std::uint32_t size,
                 std::uint32_t sign, std::uint32_t order, std::uint32_t fill_defined, std::uint32_t fill) {
        std::vector<std::uint32_t> v = {type, static_cast<std::uint32_t>(factor), n, cls, size, sign, order, fill_defined, fill};
        v.resize(20, 0);
        return v;
    };
    // The float row stores the difference scaled by 10^2: (1.75 - 1.5) * 100 = 25. With minbits 5
    // the value sits in the top five bits of the byte, hence 25 << 3. Decoding gives 1.5 + 25 /
    // 100 = 1.75, which is exact in a float, so the bytes can be compared.
    const float f175 = 1.75f;
    Vec float_out(4);
    std::memcpy(float_out.data(), &f175, 4);
    const float f15 = 1.5f;
    // The minimum travels as a bit pattern, so the float's bits are copied; a conversion would
    // store the number 1 instead.
    std::uint32_t f15_bits;
    std::memcpy(&f15_bits, &f15, 4);

    // The error field picks the check: null means success with exactly this output, the marker
    // "prefix" means success with a shorter output, and other texts are the expected message. In
    // the last two cases the output field is not looked at.
    struct Case {
        const char* what;
        std::uint16_t id;
        // In the n-bit rows the first value repeats the length of the list, and the rows with 9
        // and 7 fail because a parameter is left over or missing. The second value is 1 for data
        // stored unpacked, which passes through unchanged, and the third is the number of
        // elements.
        std::vector<std::uint32_t> client;
        std::size_t element;
        Vec input;
        Vec output;
        const char* error;
    };
    // Shuffle with 4-byte elements: ten bytes hold two whole elements, their byte planes are 0 1,
    // 2 3, 4 5 and 6 7, so the first element is 0 2 4 6, and the odd bytes 8 9 are copied. n-bit:
    // the 12 bits 0xABC move up by offset 4 to 0xABC0, stored as C0 AB in little-endian order.
    // Scale-offset with minbits 4: the nibbles 1, 2, 3 plus the minimum 100 give 101, 102, 103; a
    // nibble of all ones stands for the fill value when one is defined.
    const Case cases[] = {
        {"deflate with trailing bytes", 1, {}, 1, with_trailer, payload, nullptr},
        {"deflate cut in the middle", 1, {}, 1, cut, {}, "prefix"},
        {"deflate bad header", 1, {}, 1, {0x12, 0x34, 0x56}, {}, "decompression error: DEFLATE decompression failed: corrupt deflate stream"},
        {"shuffle 4 with two trailing bytes", 2, {}, 4, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {0, 2, 4, 6, 1, 3, 5, 7, 8, 9}, nullptr},
        {"shuffle 8 on 5 bytes", 2, {}, 8, {1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}, nullptr},
        {"fletcher of nothing", 3, {}, 1, {0, 0, 0, 0}, {}, nullptr},
        {"fletcher too short", 3, {}, 1, {0, 0, 0}, {}, "filter pipeline error: data too short for Fletcher-32 checksum"},
        // sum1 = 0x0102 + 0x0300 = 0x0402, sum2 = 0x0102 + 0x0402 = 0x0504.
        {"fletcher odd length", 3, {}, 1, {1, 2, 3, 0x02, 0x04, 0x04, 0x05}, {1, 2, 3}, nullptr},
        // The halves byte-swapped (as HDF5 1.6.0 to 1.6.2 wrote them) is a
        // mismatch like any other.
        {"fletcher swapped halves", 3, {}, 1, {1, 2, 3, 0x04, 0x02, 0x05, 0x04}, {},
         "checksum mismatch: expected 0x04050204, got 0x05040402"},
        {"lz4 total 0", 32004, {}, 1, {0, 0, 0, 0, 0, 0, 0, 0, 9, 9, 9}, {}, nullptr},
        {"lz4 header only", 32004, {}, 1, {0, 0, 0, 0, 0, 0, 0, 99}, {}, nullptr},
        {"lz4 too short", 32004, {}, 1, {0, 0, 0}, {}, "decompression error: LZ4: input too short for header"},
        {"lz4 stored blocks 4, 4, 2", 32004, {}, 1, lz4_frame(10, 4, {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10}}),
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, nullptr},
        {"lz4 last block missing", 32004, {}, 1, lz4_frame(10, 4, {{1, 2, 3, 4}, {5, 6, 7, 8}}), {1, 2, 3, 4, 5, 6, 7, 8}, nullptr},
        // Stored as is although the bytes would also parse as a block.
        {"lz4 stored block", 32004, {}, 1, lz4_frame(2, 2, {{0x10, 0x41}}), {0x10, 0x41}, nullptr},
        {"lz4 empty compressed block", 32004, {}, 1, lz4_frame(4, 4, {{}}), {},
         "decompression error: LZ4: expected another byte, found none"},
        {"lz4 literal run past the block", 32004, {}, 1, lz4_frame(8, 8, {{0x50, 1, 2}}), {},
         "decompression error: LZ4: literal is out of bounds of the input"},
        {"lz4 match offset 0", 32004, {}, 1, lz4_frame(8, 8, {{0x10, 7, 0, 0}}), {},
         "decompression error: LZ4: 0 is not a valid match offset"},
        {"lz4 match before the start", 32004, {}, 1, lz4_frame(8, 8, {{0x10, 7, 2, 0}}), {},
         "decompression error: LZ4: the offset to copy is not contained in the decompressed buffer"},
        {"lz4 block larger than its size", 32004, {}, 1, lz4_frame(4, 4, {{0x13, 7, 1, 0, 0}}), {},
         "decompression error: LZ4: provided output is too small for the decompressed data, actual 4, expected 8"},
        {"lz4 truncated block header", 32004, {}, 1, {0, 0, 0, 0, 0, 0, 0, 4, 0, 0}, {},
         "decompression error: LZ4: truncated block header"},
        {"lz4 truncated block data", 32004, {}, 1, {0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 4, 1}, {},
         "decompression error: LZ4: truncated block data"},
        // n-bit: one 2-byte element, precision 12, offset 4.
        {"nbit little-endian", 5, {8, 0, 1, 1, 2, 0, 12, 4}, 2, {0xAB, 0xC0}, {0xC0, 0xAB}, nullptr},
        {"nbit big-endian", 5, {8, 0, 1, 1, 2, 1, 12, 4}, 2, {0xAB, 0xC0}, {0xAB, 0xC0}, nullptr},
        {"nbit second element mid-byte", 5, {8, 0, 2, 1, 2, 0, 12, 4}, 2, {0xAB, 0xC1, 0x23}, {0xC0, 0xAB, 0x30, 0x12}, nullptr},
        {"nbit stream ends early", 5, {8, 0, 2, 1, 2, 0, 12, 4}, 2, {0xAB, 0xC1}, {}, "filter pipeline error: nbit packed stream ended early"},
        {"nbit stored unpacked", 5, {5, 1, 10, 4, 2}, 2, {9, 8, 7}, {9, 8, 7}, nullptr},
        {"nbit trailing parameters", 5, {9, 0, 1, 1, 2, 0, 12, 4, 7}, 2, {}, {},
         "filter pipeline error: nbit client data contained trailing parameters"},
        {"nbit missing offset", 5, {7, 0, 1, 1, 2, 0, 12}, 2, {}, {}, "filter pipeline error: nbit atomic offset is missing"},
        {"nbit precision and offset", 5, {8, 0, 1, 1, 2, 0, 12, 5}, 2, {}, {},
         "filter pipeline error: nbit atomic precision and offset exceed the type width"},
        {"nbit unknown byte order", 5, {8, 0, 1, 1, 2, 2, 12, 4}, 2, {0xAB, 0xC0}, {},
         "filter pipeline error: nbit encountered an unknown byte order"},
        {"nbit compound member past the record", 5, {12, 0, 1, 3, 4, 1, 3, 1, 2, 0, 8, 0}, 4, {1, 2}, {},
         "filter pipeline error: nbit compound member extends past the record size"},
        {"nbit full precision", 5, {8, 0, 1, 1, 2, 0, 16, 0}, 2, {0x12, 0x34}, {0x34, 0x12}, nullptr},
        // scale-offset: 2-byte unsigned, minbits 4, minimum 100.
        {"scaleoffset integers", 6, so(2, 0, 3, 0, 2, 0, 0, 0, 0), 2, header(4, 100).raw({0x12, 0x30}).data,
         {101, 0, 102, 0, 103, 0}, nullptr},
        {"scaleoffset integers with fill", 6, so(2, 0, 3, 0, 2, 0, 0, 1, 7), 2, header(4, 100).raw({0x1F, 0x30}).data,
         {101, 0, 7, 0, 103, 0}, nullptr},
        {"scaleoffset full factor", 6, so(2, 16, 3, 0, 2, 0, 0, 0, 0), 2, {1, 2, 3}, {1, 2, 3}, nullptr},
        {"scaleoffset minbits 0", 6, so(2, 0, 4, 0, 1, 0, 0, 0, 0), 1, header(0, 5).data, {5, 5, 5, 5}, nullptr},
        {"scaleoffset float D-scale", 6, so(0, 2, 1, 1, 4, 0, 0, 0, 0), 4, header(5, f15_bits).raw({25 << 3}).data, float_out, nullptr},
        {"scaleoffset big-endian", 6, so(2, 0, 1, 0, 4, 0, 1, 0, 0), 4, header(4, 0x01020300).raw({0x50}).data,
         {0x01, 0x02, 0x03, 0x05}, nullptr},
        {"scaleoffset E-scale", 6, so(1, 2, 1, 1, 4, 0, 0, 0, 0), 4, header(4, 0).data, {}, "unsupported filter: scaleoffset float E-scale"},
        {"scaleoffset 19 values", 6, std::vector<std::uint32_t>(19, 0), 4, {}, {},
         "filter pipeline error: scaleoffset client data length does not match the required parameter count"},
        {"scaleoffset header cut", 6, so(2, 0, 1, 0, 4, 0, 0, 0, 0), 4, Vec(20, 0), {},
         "filter pipeline error: scaleoffset payload is shorter than the filter header"},
        {"scaleoffset 3-byte integers", 6, so(2, 0, 1, 0, 3, 0, 0, 0, 0), 3, header(8, 0).raw({1}).data, {},
         "filter pipeline error: scaleoffset integer decode only supports 1-, 2-, 4-, and 8-byte values"},
        {"szip", 4, {}, 4, {1}, {}, "unsupported filter: filter id 4"},
    };
    // A default registry comes with the built-in decoders, so nothing has to be registered for the
    // rows.
    const filters::FilterRegistry registry;
    for (const auto& c : cases) {
        // Names the row in failure output, since the assertions below are shared by all rows.
        SCOPED_TRACE(c.what);
        FilterDescription d{c.id, std::nullopt, c.client};
        // The limit of 1 MiB is far above the rows' outputs, so the errors come from the decoders
        // and not from the size cap.
        auto out = registry.apply(d, c.input, c.element, 1 << 20);
        if (c.error == nullptr) {
            // A failed assertion ends the whole test, later rows included; it is needed because
            // the output is dereferenced next.
            ASSERT_TRUE(out) << out.error().message();
            EXPECT_EQ(*out, c.output);
        } else if (std::string_view(c.error) == "prefix") {
            ASSERT_TRUE(out) << out.error().message();
            // A stream cut short is not an error: the decoder hands back what it got. How much
            // that is depends on the compressor, so the test asks just for fewer than 100 bytes
            // and a true beginning of the payload.
            EXPECT_LT(out->size(), payload.size());
            EXPECT_TRUE(std::equal(out->begin(), out->end(), payload.begin()));
        } else {
            EXPECT_EQ(text_of(out), c.error);
        }
    }
}

TEST(Filters, PipelineOrderMasksAndRegistry) {
    const Vec data = {1, 2, 3, 4, 5, 6, 7, 8};
    // With 2-byte elements the first bytes of the four elements come first, then the second bytes.
    const auto shuffled = Vec{1, 3, 5, 7, 2, 4, 6, 8};
    const auto stored = zlib_compress(shuffled);
    // Filters are listed in the order of writing, shuffle before deflate, so reading has to run
    // the list backwards. Mask bits count positions in this list, not filter ids.
    const std::vector<FilterDescription> pipeline = {{2, std::nullopt, {2}}, {1, std::nullopt, {6}}};
    const filters::FilterRegistry registry;
    // Deflate undone first, then shuffle.
    EXPECT_EQ(*filters::apply_pipeline(stored, pipeline, 0, 2, &registry, 8), data);
    // Without a registry the built-in decoders are used directly. The two paths word their
    // refusals differently, as the szip lines below show.
    EXPECT_EQ(*filters::apply_pipeline(stored, pipeline, 0, 2, nullptr, 8), data);
    // Mask bit 1: deflate was not applied to this chunk.
    EXPECT_EQ(*filters::apply_pipeline(shuffled, pipeline, 2, 2, &registry, 8), data);
    // Mask 3 sets bits 0 and 1, so both filters are skipped and the stored bytes are already the
    // data.
    EXPECT_EQ(*filters::apply_pipeline(data, pipeline, 3, 2, &registry, 8), data);
    EXPECT_EQ(*filters::apply_pipeline(data, {}, 0, 2, &registry, 8), data);
    const std::vector<FilterDescription> szip = {{4, std::nullopt, {}}};
    EXPECT_EQ(text_of(filters::apply_pipeline(data, szip, 0, 4, &registry, 8)), "unsupported filter: filter id 4");
    EXPECT_EQ(text_of(filters::apply_pipeline(data, szip, 0, 4, nullptr, 8)), "unsupported filter: szip");
    // An unsupported filter is refused just when it has to run; with its mask bit set the chunk
    // can still be read.
    EXPECT_EQ(*filters::apply_pipeline(data, szip, 1, 4, &registry, 8), data);
    const std::vector<FilterDescription> unknown = {{307, std::nullopt, {}}};
    EXPECT_EQ(text_of(filters::apply_pipeline(data, unknown, 0, 4, &registry, 8)), "unsupported filter: filter id 307");
    auto custom = filters::FilterRegistry();
    // Registering under an id that is taken replaces the built-in decoder. This one ignores its
    // input, so the result 42 can come from nowhere else.
    custom.register_decoder(1, [](const FilterDescription&, std::span<const std::uint8_t>, std::size_t, std::size_t) {
        return heddle::Result<Vec>(Vec{42});
    });
    EXPECT_EQ(*custom.apply({1, std::nullopt, {}}, stored, 1, 8), Vec{42});
    // empty() starts without the built-in decoders, unlike the default constructor.
    EXPECT_FALSE(filters::FilterRegistry::empty().contains(1));
}

// A chunk never decodes to more than its nominal size (its extents times the
// element size), whatever its stored bytes claim.
TEST(Filters, DecodedSizesAreCappedAtTheChunkSize) {
    const filters::FilterRegistry registry;
    const Vec big(5000, 7);
    // 5000 equal bytes compress to a small stream, so the stored size says nothing about the
    // decoded one and the cap must be applied while decoding.
    const auto stored = zlib_compress(big);
    const std::vector<FilterDescription> deflate = {{1, std::nullopt, {}}};
    EXPECT_EQ(text_of(filters::apply_pipeline(stored, deflate, 0, 1, &registry, 4000)),
              "decompression error: DEFLATE output exceeds the chunk's 4000 bytes");
    // The limit is inclusive: output of exactly 5000 bytes passes.
    EXPECT_EQ(filters::apply_pipeline(stored, deflate, 0, 1, &registry, 5000)->size(), 5000u);
    // The LZ4 total is checked before anything is reserved.
    const std::vector<FilterDescription> lz4 = {{32004, std::nullopt, {}}};
    // The frame has a header claiming 2^60 bytes and no blocks. A modest total without blocks
    // decodes to nothing in the table above, so here the claim alone causes the refusal.
    EXPECT_EQ(text_of(filters::apply_pipeline(lz4_frame(std::uint64_t{1} << 60, 4, {}), lz4, 0, 1, &registry, 4096)),
              "decompression error: LZ4: decoded size 1152921504606846976 exceeds the chunk's 4096 bytes");
    // n-bit and scale-offset sizes come from client data.
    const std::vector<FilterDescription> nbit = {{5, std::nullopt, {8, 0, 0xFFFFFFFF, 1, 4, 0, 32, 0}}};
    EXPECT_EQ(text_of(filters::apply_pipeline(Vec(8), nbit, 0, 4, &registry, 64)),
              "invalid data: nbit output of 17179869180 bytes exceeds the chunk's 64 bytes");
    // The same count with 8-byte elements gives 34359738360 bytes.
    std::vector<std::uint32_t> so = {2, 0, 0xFFFFFFFF, 0, 8, 0, 0, 0};
    so.resize(20, 0);
    const std::vector<FilterDescription> scaleoffset = {{6, std::nullopt, so}};
    EXPECT_EQ(text_of(filters::apply_pipeline(Vec(40), scaleoffset, 0, 8, &registry, 64)),
              "invalid data: scaleoffset output of 34359738360 bytes exceeds the chunk's 64 bytes");
    // Stages in between may carry a filter's header (scale-offset's 21
    // bytes inside a deflate stream).
    const Vec packed(64 + 21, 1);
    // The limit for a stage in between must allow at least 64 + 21 = 85 bytes here; holding it to
    // the chunk's 64 would refuse valid data.
    EXPECT_TRUE(filters::deflate::decompress(zlib_compress(packed), filters::intermediate_limit(64)));
}

// --- chunk cache ---------------------------------------------------------------------

heddle::cache::ChunkKey key(std::uint64_t n) {
    // The address is fixed at 100, so two keys are equal exactly when their n is equal.
    const std::uint64_t offsets[] = {n, 0};
    return {100, offsets};
}

TEST(ChunkCache, SlotsBudgetAndRecency) {
    using heddle::cache::ChunkCache;
    // 522 chunks of 1 KiB stay far below the 64 MiB budget, so the slot count is the limit that
    // bites and the oldest chunk goes.
    ChunkCache cache(64u << 20, 521);
    for (std::uint64_t i = 0; i < 522; ++i) cache.insert(key(i), Vec(1024));
    EXPECT_EQ(cache.len(), 521u);
    EXPECT_FALSE(cache.contains(key(0)));
    EXPECT_EQ(cache.byte_count(), 521u * 1024);

    // Here the bytes are the limit: three chunks fit the 8 slots, but 300 + 300 + 1000 exceeds
    // 1000.
    ChunkCache small(1000, 8);
    small.insert(key(1), Vec(300));
    small.insert(key(2), Vec(300));
    auto exact = small.insert(key(3), Vec(1000));  // exactly the budget: everything else goes
    EXPECT_EQ(small.len(), 1u);
    EXPECT_EQ(exact->size(), 1000u);
    auto larger = small.insert(key(4), Vec(1001));  // returned, not cached
    EXPECT_EQ(larger->size(), 1001u);
    // An oversized chunk must not push others out on its way through: key 3 is still there.
    EXPECT_EQ(small.len(), 1u);
    EXPECT_TRUE(small.contains(key(3)));

    ChunkCache same(1000, 8);
    same.insert(key(1), Vec(100));
    // Inserting under an existing key replaces the chunk, and the old size must be taken off the
    // count: 100 becomes 40, a drop of 60.
    const auto after_first = same.byte_count();
    same.insert(key(1), Vec(40));
    EXPECT_EQ(same.len(), 1u);
    EXPECT_EQ(same.byte_count(), after_first - 60);

    ChunkCache three(1000, 3);
    auto one = three.insert(key(1), Vec(10, 1));
    three.insert(key(2), Vec(10));
    three.insert(key(3), Vec(10));
    // The lookup makes key 1 the most recent, which leaves key 2 as the oldest when key 4 needs a
    // slot. Without it key 1 would be evicted.
    EXPECT_TRUE(three.lookup(key(1)));
    three.insert(key(4), Vec(10));
    EXPECT_TRUE(three.contains(key(1)));
    EXPECT_FALSE(three.contains(key(2)));
    // Five more inserts into three slots push key 1 out, while the handle taken at its insertion
    // is still held.
    for (std::uint64_t i = 5; i < 10; ++i) three.insert(key(i), Vec(10));
    EXPECT_FALSE(three.contains(key(1)));
    EXPECT_EQ((*one)[0], 1);  // an evicted chunk stays readable by its holder

    ChunkCache none(0, 0);
    // With a budget of 0 even 10 bytes are too many, so the chunk is not kept; the slot count
    // still falls back to 521.
    none.insert(key(1), Vec(10));
    EXPECT_EQ(none.len(), 0u);
    EXPECT_EQ(none.slots(), 521u);
    // Offsets beyond the four held inline take part in the key.
    const std::uint64_t five_a[] = {1, 2, 3, 4, 5}, five_b[] = {1, 2, 3, 4, 6};
    // The lists differ in the fifth offset alone. If it were left out of the comparison, two
    // chunks would share one cache entry.
    EXPECT_FALSE(heddle::cache::ChunkKey(1, five_a) == heddle::cache::ChunkKey(1, five_b));
    EXPECT_TRUE(heddle::cache::ChunkKey(1, five_a) == heddle::cache::ChunkKey(1, five_a));
}

// A second reader of a chunk that is being loaded waits for that load.
TEST(ChunkCache, LoadsInFlightAreWaitedFor) {
    heddle::cache::ChunkCache cache(1 << 20, 8);
    // The first claim of an absent chunk makes the caller its loader and obliges it to call
    // finish() afterwards. The next claim gets the same load object to wait on instead of a second
    // load.
    auto first = cache.claim(key(1));
    ASSERT_TRUE(first.load);
    auto second = cache.claim(key(1));
    ASSERT_TRUE(second.wait_for);
    EXPECT_EQ(second.wait_for, first.load);
    // Nothing orders this thread against the lines below, so wait() must also return at once when
    // the load has already finished.
    std::thread waiter([&] { heddle::cache::ChunkCache::wait(second.wait_for); });
    // The insert comes before finish(), so a reader that wakes up finds the chunk in the cache and
    // need not load it again.
    cache.insert(key(1), Vec(4, 9));
    cache.finish(key(1), first.load);
    // The join returns only if finish() released the waiter. It also has to come before the end of
    // the scope, since the thread refers to local variables.
    waiter.join();
    EXPECT_EQ(cache.in_flight_count(), 0u);
    auto third = cache.claim(key(1));
    ASSERT_TRUE(third.cached);
    EXPECT_EQ((*third.cached)[0], 9);
}

// Freed chunks come back for the next decode of about their size, within the
// pool's bounds; every decoded byte is still written by its decoder.
TEST(BufferPool, ChunksFreedByTheCacheAreReused) {
    namespace detail = heddle::detail;
    // A size no other test uses, so that the pool's other buffers stay apart.
    constexpr std::size_t n = 777'001;
    // The pool is shared by the whole process and may hold buffers of other tests, so the checks
    // measure changes against this value.
    const auto before = detail::pooled_bytes();
    const std::uint8_t* memory = nullptr;
    {
        heddle::cache::ChunkCache cache(1 << 20, 8);
        auto bytes = detail::take_buffer(n);
        // Moving a vector keeps its heap memory, so this address identifies the buffer on its way
        // through the cache and the pool.
        memory = bytes.data();
        cache.insert(key(1), std::move(bytes));
        EXPECT_EQ(detail::pooled_bytes(), before);  // cached, not freed
    }
    // The cache was destroyed at the end of the block and gave its chunk back to the pool.
    EXPECT_EQ(detail::pooled_bytes(), before + n);
    // A slightly smaller request gets the same memory. The whole buffer leaves the pool's count,
    // not just the size asked for.
    auto again = detail::take_buffer(n - 1000);
    EXPECT_EQ(again.data(), memory);
    EXPECT_EQ(again.size(), n - 1000);
    EXPECT_EQ(detail::pooled_bytes(), before);
    // Less than half of the kept capacity takes fresh memory.
    detail::recycle_buffer(std::move(again));
    // The kept capacity is 777001 and n / 2 is 388500. Twice 388499 is 776998, below the capacity,
    // so the buffer is left alone; twice 388501 is 777002, so the next line gets it.
    EXPECT_NE(detail::take_buffer(n / 2 - 1).data(), memory);
    EXPECT_EQ(detail::take_buffer(n / 2 + 1).data(), memory);

    // Too small, too large, or past the pool's bound: freed, not kept.
    const auto kept = detail::pooled_bytes();
    // One byte outside the range on either side, which shows that the two constants are the first
    // and last sizes that could be kept.
    detail::recycle_buffer(Vec(detail::kPooledMin - 1));
    detail::recycle_buffer(Vec(detail::kPooledMax + 1));
    EXPECT_EQ(detail::pooled_bytes(), kept);
    // Offers more than the pool accepts. It must stop within one buffer of its bound: no higher
    // than the bound and less than 1 MiB below it.
    for (int i = 0; i < 80; ++i) detail::recycle_buffer(Vec(std::size_t{1} << 20));
    EXPECT_LE(detail::pooled_bytes(), detail::kBufferPoolBytes);
    EXPECT_GT(detail::pooled_bytes(), detail::kBufferPoolBytes - (std::size_t{1} << 20));
    // A taken buffer that is merely dropped is freed, not returned, so this loop drains the pool
    // for what follows. The count of 100 ends it even if the size never gets back to the earlier
    // value.
    for (int i = 0; i < 100 && detail::pooled_bytes() > kept; ++i) (void)detail::take_buffer(std::size_t{1} << 20);

    // A reused buffer is overwritten by each decoder: deflate and
    // shuffle of a stream shorter than the old contents.
    for (int i = 0; i < 4; ++i) detail::recycle_buffer(Vec(8192, 0xEE));
    Vec plain(6000);
    // The byte counter wraps from 255 to 0, so the pattern repeats every 256 bytes.
    std::iota(plain.begin(), plain.end(), std::uint8_t{0});
    Vec shuffled(plain.size());
    // Shuffles by hand: 3000 elements of 2 bytes, first bytes in the front half and second bytes
    // in the back half.
    for (std::size_t j = 0; j < 3000; ++j) {
        shuffled[j] = plain[2 * j];
        shuffled[3000 + j] = plain[2 * j + 1];
    }
    const filters::FilterRegistry registry;
    // Neither filter has client data, so shuffle takes its element size from the argument 2 of the
    // call.
    const std::vector<FilterDescription> pipeline = {{2, std::nullopt, {}}, {1, std::nullopt, {}}};
    // The limit equals the decoded size, so both stages must fill exactly 6000 bytes of a possibly
    // longer buffer and return that size.
    const auto decoded = filters::apply_pipeline(zlib_compress(shuffled), pipeline, 0, 2, &registry, 6000);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, plain);
}

}  // namespace
