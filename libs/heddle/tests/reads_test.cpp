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
