// Reads of the fixture datasets against what libhdf5 (h5py) reads from the
// same files: chunk lists against get_chunk_info, whole datasets as each of
// the ten element types against ds[...], random selections against numpy's
// indexing, and the caches and storage reads behind them.

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "heddle/btree_v2.hpp"
#include "heddle/messages/datatype.hpp"
#include "read_support.hpp"

namespace {

using heddle::Error;
using heddle::Hdf5File;
using heddle::chunk_index::ChunkEntry;
using heddle::dataset::ChunkBounds;
using heddle::dataset::ChunkListRequest;
using heddle::dataset::Dataset;
using heddle::messages::layout::Chunked;
using namespace heddle_test;

// Every file of reads.json, opened once.
const Hdf5File& file_of(const std::string& name) {
    static std::map<std::string, Hdf5File> files;
    auto it = files.find(name);
    if (it == files.end()) {
        auto f = Hdf5File::open(fixture(name));
        if (!f) throw std::runtime_error(name + ": " + f.error().message());
        it = files.emplace(name, std::move(*f)).first;
    }
    return it->second;
}

std::string index_kind(const Dataset& d) {
    const auto* c = std::get_if<Chunked>(&d.layout);
    if (c == nullptr) return "";
    if (!c->indexing) return "btree1";
    static const char* names[] = {"single", "implicit", "fixed", "extensible", "btree2"};
    return names[c->indexing->index()];
}

ChunkListRequest whole_request(const Dataset& d, std::optional<ChunkBounds> bounds = std::nullopt) {
    return {d.dataspace.dims, d.dataspace.dims.size(),
            static_cast<std::size_t>(heddle::datatype_api::dtype_element_size(d.datatype)), std::move(bounds)};
}

heddle::Result<heddle::dataset::ChunkList> chunk_list(const Dataset& d,
                                                      std::optional<ChunkBounds> bounds = std::nullopt) {
    const auto& c = std::get<Chunked>(d.layout);
    return d.collect_chunk_entries(c.index_address, c.dims, c.indexing, whole_request(d, std::move(bounds)));
}

using Row = std::tuple<std::vector<std::uint64_t>, std::uint64_t, std::uint64_t, std::uint32_t>;

TEST(Reads, ChunkListsEqualGetChunkInfo) {
    std::map<std::string, int> kinds;  // index kind -> datasets compared
    int compared = 0;
    for (const auto& [file, datasets, e1] : at(reads(), "files").members()) {
        for (const auto& [path, rec, e2] : datasets.members()) {
            const auto& chunks = at(rec, "chunks");
            if (chunks.is_null()) continue;
            auto d = file_of(file).dataset(path);
            ASSERT_TRUE(d) << file << path << ": " << d.error().message();
            const auto& c = std::get<Chunked>(d->layout);
            if (heddle::io::is_undefined_address(c.index_address, d->context->offset_size())) {
                EXPECT_TRUE(chunks.items().empty()) << file << path;
                continue;
            }
            const auto ours = chunk_list(*d);
            ASSERT_TRUE(ours) << file << path << ": " << ours.error().message();
            const std::uint64_t nominal = u64(at(rec, "nominal_chunk_bytes"));
            // Ours records no size for unfiltered chunks (0: the nominal
            // size); libhdf5 reports the nominal size.
            std::vector<Row> got, want;
            for (const auto& e : *ours)
                got.emplace_back(e.offsets, e.address, e.size == 0 ? nominal : e.size, e.filter_mask);
            for (const auto& item : chunks.items()) {
                std::vector<std::uint64_t> offsets;
                for (const auto& o : item.items()[0].items()) offsets.push_back(u64(o));
                want.emplace_back(offsets, u64(item.items()[1]), u64(item.items()[2]),
                                  static_cast<std::uint32_t>(u64(item.items()[3])));
            }
            if (at(rec, "chunk_info_misreported").as_bool()) {
                // libhdf5 1.10 lists wrong offsets for an extensible array
                // whose unlimited dimension is not first: compare what it
                // stores, the values compare the placement.
                for (auto& r : got) std::get<0>(r).clear();
                for (auto& r : want) std::get<0>(r).clear();
            }
            std::sort(got.begin(), got.end());
            std::sort(want.begin(), want.end());
            EXPECT_EQ(got, want) << file << path;
            ++kinds[index_kind(*d)];
            ++compared;
        }
    }
    for (const char* kind : {"btree1", "single", "implicit", "fixed", "extensible", "btree2"}) {
        EXPECT_GE(kinds[kind], 3) << kind;
    }
    EXPECT_GT(compared, 150);
}

TEST(Reads, ExtremeIndexShapes) {
    const auto& f = file_of("reads_latest.h5");
    // A version-2 B-tree of depth 2.
    const auto deep = f.dataset("/index/btree2_deep");
    ASSERT_TRUE(deep);
    const auto& c = std::get<Chunked>(deep->layout);
    const auto header = heddle::btree_v2::BTreeV2Header::parse_at_storage(
        *deep->context->storage, c.index_address, deep->context->offset_size(), deep->context->length_size());
    ASSERT_TRUE(header);
    EXPECT_EQ(header->depth, 2);
    EXPECT_EQ(chunk_list(*deep)->size(), 10000u);
    // Fixed array in pages of 1024 entries with its middle page never
    // written; extensible array with paged data blocks, most pages unwritten.
    EXPECT_EQ(chunk_list(*f.dataset("/index/fixed_paged"))->size(), 100u);
    EXPECT_EQ(chunk_list(*f.dataset("/index/extensible_paged"))->size(), 11u);
    // Chunk 299 sits in super block 4, past the header's element count.
    const auto sparse = chunk_list(*f.dataset("/index/extensible_sparse"));
    ASSERT_TRUE(sparse);
    std::set<std::uint64_t> at;
    for (const auto& e : *sparse) at.insert(e.offsets[0]);
    EXPECT_EQ(at, (std::set<std::uint64_t>{0, 299, 383}));
}

// Whole datasets as each of the ten types: h5py's values where the type
// fits (class and size, the sign aside), else the type-mismatch text.
TEST(Reads, ReadArrayOfEveryDatasetAsEachType) {
    int read = 0;
    int refused = 0;
    for (const auto& [file, datasets, e1] : at(reads(), "files").members()) {
        for (const auto& [path, rec, e2] : datasets.members()) {
            auto d = file_of(file).dataset(path);
            if (!d) continue;  // not a dataset this reader opens (the container tests cover these)
            const std::string cls = at(rec, "class").text();
            const std::uint64_t size = u64(at(rec, "size"));
            std::vector<std::size_t> shape;
            for (const auto& s : at(rec, "shape").items()) shape.push_back(u64(s));
            const bool empty = std::find(shape.begin(), shape.end(), 0) != shape.end();
            for_each_type([&]<class T>() {
                const auto got = d->read_array<T>();
                if (empty) {
                    // No element is decoded, so no type is refused.
                    ASSERT_TRUE(got) << file << path;
                    EXPECT_EQ(got->shape(), shape);
                    EXPECT_EQ(got->size(), 0u);
                    return;
                }
                const bool fits =
                    (cls == "int" && std::is_integral_v<T>) || (cls == "float" && std::is_floating_point_v<T>);
                if (fits && size == sizeof(T)) {
                    ASSERT_TRUE(got) << file << path << " as " << type_name<T>() << ": " << got.error().message();
                    EXPECT_EQ(got->shape(), shape) << file << path;
                    EXPECT_TRUE(same_bytes(bytes_of(*got), value_bytes(at(rec, "values"))))
                        << file << path << " as " << type_name<T>();
                    ++read;
                    return;
                }
                ASSERT_FALSE(got) << file << path << " as " << type_name<T>();
                std::string actual;
                if (fits) {
                    actual = fmt::format("{}(size={})", cls == "int" ? "FixedPoint" : "FloatingPoint", size);
                } else {
                    actual = heddle::messages::datatype::structural_text(d->datatype);
                }
                EXPECT_EQ(got.error().message(),
                          fmt::format("{}: type mismatch: expected {}, got {}", d->name, type_name<T>(), actual))
                    << file << path;
                ++refused;
            });
        }
    }
    EXPECT_GT(read, 300);
    EXPECT_GT(refused, 1000);
}

// Random selections (indexes, steps, empty, ends past the extent) against
// numpy's indexing of h5py's values.
TEST(Reads, RandomSelectionsEqualNumpyIndexing) {
    int n = 0;
    for (const auto& sel : at(reads(), "selections").items()) {
        const std::string file = at(sel, "file").text();
        const std::string path = at(sel, "path").text();
        auto d = file_of(file).dataset(path);
        ASSERT_TRUE(d) << file << path;
        heddle::dataset::Selection selection;
        std::string text;
        for (const auto& item : at(sel, "items").items()) {
            const auto& v = item.items();
            if (v[0].text() == "i") {
                selection.push_back(heddle::dataset::Index{u64(v[1])});
                text += fmt::format("[{}]", v[1].text());
            } else {
                const std::int64_t end = i64(v[2]);
                selection.push_back(heddle::dataset::Slice{
                    u64(v[1]), end < 0 ? heddle::dataset::kToEnd : std::uint64_t(end), u64(v[3])});
                text += fmt::format("[{}:{}:{}]", v[1].text(), v[2].text(), v[3].text());
            }
        }
        std::vector<std::size_t> shape;
        for (const auto& s : at(sel, "shape").items()) shape.push_back(u64(s));
        const auto& rec = at(at(at(reads(), "files"), file), path);
        const bool ok = with_numpy_type(at(rec, "numpy").text(), n % 2 == 1, [&]<class T>() {
            const auto got = d->read_slice<T>(selection);
            ASSERT_TRUE(got) << file << path << text << ": " << got.error().message();
            EXPECT_EQ(got->shape(), shape) << file << path << text;
            EXPECT_TRUE(same_bytes(bytes_of(*got), value_bytes(at(sel, "values")))) << file << path << text;
        });
        EXPECT_TRUE(ok) << file << path;
        ++n;
    }
    EXPECT_GE(n, 500);
}

}  // namespace

namespace {

using heddle::dataset::Index;
using heddle::dataset::kToEnd;
using heddle::dataset::Selection;
using heddle::dataset::Slice;

template <class T>
std::vector<T> values_of(const heddle::Result<heddle::NdArray<T>>& r) {
    if (!r) throw std::runtime_error(r.error().message());
    return {r->values().begin(), r->values().end()};
}

template <class T>
std::string error_of(const heddle::Result<T>& r) {
    return r ? std::string("<no error>") : r.error().message();
}

Dataset open_dataset(const Hdf5File& f, const std::string& path) {
    auto d = f.dataset(path);
    if (!d) throw std::runtime_error(path + ": " + d.error().message());
    return std::move(*d);
}

// A complete chunked dataset of at most 32 MiB is assembled once; later
// whole reads of any element type, through any handle of the path, load no
// chunk. A larger one (the GOES-like disk) loads its chunks every time.
TEST(Reads, RawDataCacheServesLaterWholeReads) {
    heddle::OpenOptions no_chunk_cache;
    no_chunk_cache.chunk_cache_bytes = 0;
    auto big = open_counted("bulky/big16.h5", no_chunk_cache);
    const auto first = open_dataset(big.file, "/big").read_array<std::int16_t>();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->shape(), (std::vector<std::size_t>{2048, 4096}));
    big.storage->reads = 0;
    const auto again = open_dataset(big.file, "big").read_array<std::uint16_t>();
    ASSERT_TRUE(again);
    EXPECT_EQ(big.storage->reads, 0u);
    EXPECT_TRUE(same_bytes(bytes_of(*again), bytes_of(*first)));
    EXPECT_TRUE(same_bytes(bytes_of(*first),
                           value_bytes(at(at(at(at(reads(), "files"), "bulky/big16.h5"), "/big"), "values"))));

    auto goes = open_counted("bulky/goes_like.h5", no_chunk_cache);
    const auto rad = open_dataset(goes.file, "/Rad");
    ASSERT_TRUE(rad.read_array<std::int16_t>());
    const auto after_first = goes.storage->reads.load();
    ASSERT_TRUE(rad.read_array<std::int16_t>());
    EXPECT_EQ(goes.storage->reads - after_first, 576u);  // 24 x 24 chunks again, the chunk list from its cache
    EXPECT_EQ(rad.raw_data_cache->get(), nullptr);
}

// Contiguous selections: one storage read, of exactly the run when the
// selection is one, else of the whole block.
TEST(Reads, ContiguousSelectionsReadOnce) {
    auto f = open_counted("reads_latest.h5");
    struct Case {
        const char* path;
        Selection selection;
        std::uint64_t bytes_read;
        std::vector<std::int32_t> first_values;  // of the result, row-major
    };
    // Element values are their row-major index in every dataset here.
    const std::vector<Case> cases = {
        // 10 x 20: rows 2..6 whole are one run of 80 elements from element 40.
        {"/examples/c10x20", {Slice{2, 6, 1}, Slice{}}, 80 * 4, {40, 41, 42}},
        // Whole rows, part of the columns: rows copied from the whole block.
        {"/examples/c10x20", {Slice{}, Slice{2, 6, 1}}, 200 * 4, {2, 3, 4, 5, 22}},
        {"/examples/c10x20", {Slice{0, kToEnd, 2}, Slice{}}, 200 * 4, {0, 1}},
        // (4, 5, 6): index 2, 1..3, whole: 12 elements from element 66.
        {"/examples/c456", {Index{2}, Slice{1, 3, 1}, Slice{0, 6, 1}}, 12 * 4, {66, 67, 68}},
        // 0..4, index 3, whole: 4 rows of 6, from elements 18, 48, 78, 108.
        {"/examples/c456", {Slice{0, 4, 1}, Index{3}, Slice{0, 6, 1}}, 120 * 4, {18, 19, 20, 21, 22, 23, 48}},
        // (1, 5, 6) with 0..1, index 2, whole: no run by the test; the whole
        // block, one row from element 12.
        {"/examples/c156", {Slice{0, 1, 1}, Index{2}, Slice{0, 6, 1}}, 30 * 4, {12, 13, 14, 15, 16, 17}},
    };
    for (const auto& c : cases) {
        const auto d = open_dataset(f.file, c.path);
        f.storage->reads = 0;
        f.storage->bytes = 0;
        const bool is_float = std::holds_alternative<heddle::messages::datatype::FloatingPoint>(d.datatype.value);
        std::vector<std::int32_t> got;
        if (is_float) {
            for (const float v : values_of(d.read_slice<float>(c.selection))) got.push_back(static_cast<std::int32_t>(v));
        } else {
            got = values_of(d.read_slice<std::int32_t>(c.selection));
        }
        EXPECT_EQ(f.storage->reads, 1u) << c.path;
        EXPECT_EQ(f.storage->bytes, c.bytes_read) << c.path;
        ASSERT_GE(got.size(), c.first_values.size());
        EXPECT_EQ(std::vector<std::int32_t>(got.begin(), got.begin() + c.first_values.size()), c.first_values) << c.path;
    }
}

// Chunked selections load the chunks of their box and no other; the box's
// chunk list is kept, so a repeated read reads nothing from the file.
TEST(Reads, ChunkedSelectionsLoadTheirBox) {
    struct Case {
        const char* path;
        Selection selection;
        std::size_t chunks_loaded;
        std::vector<std::int32_t> values;  // empty: not compared
    };
    const std::vector<Case> cases = {
        // Extent 10, chunks of 4: 2..9 step 3 is 2, 5, 8; 0..10 step 5 is 0
        // and 5, and the third chunk (8, 9) is loaded for nothing.
        {"/examples/k10", {Slice{2, 9, 3}}, 3, {2, 5, 8}},
        {"/examples/k10", {Slice{0, 10, 5}}, 3, {0, 5}},
        // Extent 12, chunks of 2: 0, 5, 10 from all six chunks of the box.
        {"/examples/k12", {Slice{0, 12, 5}}, 6, {0, 5, 10}},
        // 10 x 10 in 4 x 4 chunks, rows 2..9, columns 3..5: chunk rows 0-2,
        // chunk columns 0-1; the last chunk row is clipped to row 8.
        {"/examples/k10x10", {Slice{2, 9, 1}, Slice{3, 5, 1}}, 6,
         {23, 24, 33, 34, 43, 44, 53, 54, 63, 64, 73, 74, 83, 84}},
        // Indexes only: one chunk, a rank-0 result.
        {"/examples/k10x10", {Index{9}, Index{9}}, 1, {99}},
        // The row copy's worked example: 6 x 6 in 4 x 4 chunks, rows 1..5,
        // columns 2..6, four chunks (two at the edge).
        {"/examples/k6x6", {Slice{1, 5, 1}, Slice{2, 6, 1}}, 4,
         {8, 9, 10, 11, 14, 15, 16, 17, 20, 21, 22, 23, 26, 27, 28, 29}},
        // The GOES-like disk, a 500 x 500 window: 3 x 3 chunks of 226.
        {"/Rad", {Slice{1000, 1500, 1}, Slice{1000, 1500, 1}}, 9, {}},
    };
    for (const auto& c : cases) {
        auto f = open_counted(std::string(c.path) == "/Rad" ? "bulky/goes_like.h5" : "reads_latest.h5");
        const auto d = open_dataset(f.file, c.path);
        const auto got = [&] {
            if (heddle::datatype_api::dtype_element_size(d.datatype) == 2) {
                std::vector<std::int32_t> out;
                for (const auto v : values_of(d.read_slice<std::int16_t>(c.selection))) out.push_back(v);
                return out;
            }
            return values_of(d.read_slice<std::int32_t>(c.selection));
        }();
        EXPECT_EQ(d.chunk_cache->len(), c.chunks_loaded) << c.path;
        if (!c.values.empty()) {
            EXPECT_EQ(got, c.values) << c.path;
        }
        f.storage->reads = 0;
        (void)d.read_slice<std::int16_t>(c.selection);
        (void)d.read_slice<std::int32_t>(c.selection);
        EXPECT_EQ(f.storage->reads, 0u) << c.path;
    }
}

// Bounded chunk lists are the complete list filtered to the box; the 32
// most recent boxes of a path are kept, a 33rd evicts the least recent.
TEST(Reads, BoundedChunkListsAndTheirCache) {
    int compared = 0;
    for (const auto& [file, datasets, e1] : at(reads(), "files").members()) {
        if (file.starts_with("bulky/")) continue;
        for (const auto& [path, rec, e2] : datasets.members()) {
            if (at(rec, "chunks").is_null()) continue;
            const auto d = open_dataset(file_of(file), path);
            const auto& c = std::get<Chunked>(d.layout);
            if (heddle::io::is_undefined_address(c.index_address, d.context->offset_size())) continue;
            const auto complete = *chunk_list(d);
            const auto grid = *heddle::chunk_index::chunk_grid(d.dataspace.dims, c.dims);
            if (std::find(grid.begin(), grid.end(), 0) != grid.end()) continue;
            for (int k = 0; k < 3; ++k) {
                ChunkBounds box;
                for (std::size_t i = 0; i < grid.size(); ++i) {
                    const std::uint64_t a = (grid[i] * k) / 4, b = std::max<std::uint64_t>(a, (grid[i] * (k + 2)) / 4);
                    box.first_chunk.push_back(a);
                    box.last_chunk.push_back(std::min(b, grid[i] - 1));
                }
                auto want = complete;
                std::erase_if(want, [&](const ChunkEntry& e) {
                    for (std::size_t i = 0; i < grid.size(); ++i) {
                        const std::uint64_t at = e.offsets[i] / c.dims[i];
                        if (at < box.first_chunk[i] || at > box.last_chunk[i]) return true;
                    }
                    return false;
                });
                auto got = *chunk_list(d, box);
                auto by_offsets = [](const ChunkEntry& a, const ChunkEntry& b) { return a.offsets < b.offsets; };
                std::sort(want.begin(), want.end(), by_offsets);
                std::sort(got.begin(), got.end(), by_offsets);
                EXPECT_EQ(got, want) << file << path << " box " << k;
                ++compared;
            }
        }
    }
    EXPECT_GT(compared, 400);

    auto f = open_counted("reads_latest.h5");
    const auto d = open_dataset(f.file, "/index/btree2_deep");
    auto box = [](std::uint64_t i) { return ChunkBounds{{i, 0}, {i, 99}}; };
    f.storage->reads = 0;
    ASSERT_EQ(chunk_list(d, box(0))->size(), 100u);
    const auto one_box = f.storage->reads.load();
    EXPECT_GT(one_box, 0u);
    ASSERT_EQ(chunk_list(d, box(0))->size(), 100u);
    EXPECT_EQ(f.storage->reads, one_box);  // the same box again: nothing read
    for (std::uint64_t i = 1; i <= 32; ++i) ASSERT_TRUE(chunk_list(d, box(i)));  // the 33rd box evicts box 0
    f.storage->reads = 0;
    ASSERT_TRUE(chunk_list(d, box(32)));
    EXPECT_EQ(f.storage->reads, 0u);
    ASSERT_TRUE(chunk_list(d, box(0)));
    EXPECT_GT(f.storage->reads, 0u);
    // The complete list is read once after all the boxes, then kept; a
    // second handle of the path shares it.
    f.storage->reads = 0;
    ASSERT_EQ(chunk_list(d)->size(), 10000u);
    EXPECT_GT(f.storage->reads, 0u);
    f.storage->reads = 0;
    ASSERT_EQ(chunk_list(open_dataset(f.file, "index/btree2_deep"))->size(), 10000u);
    EXPECT_EQ(f.storage->reads, 0u);
}

// Whole reads and slices of datasets never (or partly) written, at each
// offset width: the undefined address is all ones at the file's width.
TEST(Reads, FillValuesBehindUndefinedAddresses) {
    for (const char* name : {"reads_o2_early.h5", "reads_o2_latest.h5", "reads_o4_early.h5", "reads_o4_latest.h5"}) {
        const auto& f = file_of(name);
        const std::uint8_t width = f.context->offset_size();
        EXPECT_EQ(width, name[7] - '0') << name;
        const auto contiguous = open_dataset(f, "never_contiguous");
        EXPECT_EQ(std::get<heddle::messages::layout::Contiguous>(contiguous.layout).address,
                  heddle::io::undefined_address(width));
        EXPECT_EQ(values_of(contiguous.read_array<std::int16_t>()), std::vector<std::int16_t>(10, 5)) << name;
        EXPECT_EQ(values_of(contiguous.read_slice<std::uint16_t>({Slice{2, 5, 2}})), (std::vector<std::uint16_t>{5, 5}));
        const auto chunked = open_dataset(f, "never_chunked");
        EXPECT_EQ(std::get<Chunked>(chunked.layout).index_address, heddle::io::undefined_address(width));
        EXPECT_EQ(values_of(chunked.read_array<std::int16_t>()), std::vector<std::int16_t>(24, 5)) << name;
        EXPECT_EQ(values_of(open_dataset(f, "partial").read_slice<std::int16_t>({Slice{1, 4, 1}, Index{1}})),
                  (std::vector<std::int16_t>{5, 2, 4}))
            << name;
    }
    // Every element of a partly written dataset outside its one chunk is
    // the fill value; a big-endian fill value (00 05) reads as 5.
    const auto& latest = file_of("reads_latest.h5");
    const auto one = values_of(open_dataset(latest, "/examples/k10x10_one").read_array<std::int32_t>());
    EXPECT_EQ(one[0], 100);
    EXPECT_EQ(one[33], 115);
    EXPECT_EQ(one[4], 6);
    EXPECT_EQ(one[99], 6);
    EXPECT_EQ(values_of(open_dataset(latest, "/fill/partial_be").read_slice<std::int16_t>({Index{0}, Slice{0, 2, 1}})),
              (std::vector<std::int16_t>{5, 5}));
    // Unsigned data read as signed keeps its bits.
    EXPECT_EQ(values_of(open_dataset(latest, "/examples/u32_max").read_array<std::int32_t>()),
              (std::vector<std::int32_t>{-1, 1, INT32_MIN}));
}

// Unfiltered chunks are read at the extents' nominal size, never with the
// layout's trailing element-size entry multiplied in: the last chunk of
// this file ends where the file ends.
TEST(Reads, TheLastChunkEndsTheFile) {
    const auto& f = file_of("reads_last_chunk.h5");
    const auto d = open_dataset(f, "last");
    std::vector<std::int16_t> want(120);
    for (int i = 0; i < 120; ++i) want[i] = static_cast<std::int16_t>(i);
    EXPECT_EQ(values_of(d.read_array<std::int16_t>()), want);
    EXPECT_EQ(values_of(d.read_slice<std::int16_t>({Index{9}, Slice{10, kToEnd, 1}})),
              (std::vector<std::int16_t>{118, 119}));
    // The stored list (4, 5, 2) taken as the chunk shape reads 80 bytes.
    const auto& c = std::get<Chunked>(d.layout);
    const auto entries = *chunk_list(d);
    const auto last = *std::max_element(entries.begin(), entries.end(),
                                         [](const ChunkEntry& a, const ChunkEntry& b) { return a.address < b.address; });
    EXPECT_EQ(last.address + 40, f.context->storage->len());
    const std::vector<std::uint64_t> stored_list{4, 5, 2};
    EXPECT_TRUE(d.load_chunk_data(last, c.index_address + 1, stored_list, 2).error().is<Error::UnexpectedEof>());
}

// Selections h5py answers with an empty array are errors here.
TEST(Reads, SelectionErrorsAndEmptySelections) {
    const auto& f = file_of("reads_latest.h5");
    const auto k = open_dataset(f, "/examples/k10x10");
    struct Case {
        Selection selection;
        const char* error;
    };
    const std::vector<Case> cases = {
        {{Slice{11, kToEnd, 1}, Slice{}}, "slice out of bounds: dimension 0, index 11, size 10"},
        {{Slice{}, Index{10}}, "slice out of bounds: dimension 1, index 10, size 10"},
        {{Slice{}}, "invalid data: slice has 1 dimensions but dataset has 2"},
        {{Slice{0, 5, 0}, Slice{}}, "invalid data: slice step cannot be 0"},
        {{Slice{0, 5, 1}, Slice{11, 5, 0}}, "invalid data: slice step cannot be 0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(k.read_slice<std::int32_t>(c.selection)), c.error);
        EXPECT_EQ(error_of(k.read_slice<double>(c.selection)), c.error);
    }
    // Zero elements: an empty array of the result shape, whatever the type,
    // without looking at the chunk index (here damaged) ...
    auto damaged = k;
    std::get<Chunked>(damaged.layout).index_address = 1;
    const auto empty = damaged.read_slice<double>({Slice{10, kToEnd, 1}, Slice{2, 5, 1}});
    ASSERT_TRUE(empty) << empty.error().message();
    EXPECT_EQ(empty->shape(), (std::vector<std::size_t>{0, 3}));
    EXPECT_TRUE(damaged.read_slice<std::int32_t>({Slice{}, Slice{}}).error().is<Error::InvalidFixedArraySignature>());
    EXPECT_TRUE(open_dataset(f, "/examples/c456").read_slice<float>({Slice{2, 2, 1}, Slice{}, Slice{}}));
    // ... except in the compact layout, which decodes first.
    EXPECT_EQ(error_of(open_dataset(f, "/layout/compact_2d").read_slice<double>({Slice{4, kToEnd, 1}, Slice{}})),
              "type mismatch: expected f64, got FixedPoint { size: 2, signed: true, byte_order: BigEndian }");
}

}  // namespace
