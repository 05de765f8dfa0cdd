// Opening files, the root group, the header cache, groups and datasets by
// name and by path, and what each refuses.

#include <algorithm>
#include <cstring>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixture_support.hpp"
#include "heddle/heddle.hpp"

namespace {

using heddle::Error;
using heddle::Hdf5File;
using namespace heddle_test;

// Throws instead of asserting, since the fatal gtest assertions can be used just in functions
// returning void. The exception fails the running test and carries the error text, and the file is
// moved out of the result.
Hdf5File open(const std::string& name) {
    auto f = Hdf5File::open_with_options(fixture(name), {});
    if (!f) throw std::runtime_error(f.error().message());
    return std::move(*f);
}

// A success yields a marker text instead of touching error(), so a comparison with an expected
// refusal fails readably when the call unexpectedly succeeds.
template <class T>
std::string error_of(const heddle::Result<T>& r) {
    return r ? std::string("<no error>") : r.error().message();
}

TEST(File, OpeningAndOptions) {
    // A missing path is told apart by variant, not by text, because the system's wording differs
    // between platforms.
    EXPECT_TRUE(Hdf5File::open_with_options("/nonexistent/file.h5", {}).error().is<Error::Io>());
    EXPECT_EQ(error_of(Hdf5File::from_vec_with_options({}, {})), "invalid HDF5 magic bytes");
    heddle::OpenOptions options;
    // Zero means different things in the two options: a slot count of 0 falls back to 521, while a
    // byte budget of 0 is kept as 0.
    options.chunk_cache_slots = 0;
    options.chunk_cache_bytes = 0;
    auto f = Hdf5File::open_with_options(fixture("sb2.h5"), options);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->context->chunk_cache->slots(), 521u);
    EXPECT_EQ(f->context->chunk_cache->byte_budget(), 0u);
    // The same file through a memory map.
    auto map = heddle::storage::MemoryMap::open(fixture("sb0.h5"));
    ASSERT_TRUE(map);
    // Both ways in must give the same kind of file object, so a dataset is looked up through the
    // mapping as well.
    auto mapped = Hdf5File::from_mmap_with_options(*map, {});
    ASSERT_TRUE(mapped);
    EXPECT_TRUE(mapped->dataset("/layouts/contiguous"));
    // A base address past the end of the file.
    auto bytes = read_file(fixture("userblock.h5"));
    // The superblock starts after the 512-byte user block and its base address field lies 24 bytes
    // into it, little-endian. Byte 3 of the field weighs 2^24, so 0x10 adds 268435456 to the 512
    // already stored, which gives the 268435968 in the message.
    bytes[512 + 24 + 3] = 0x10;  // the version-0 base address: 512 + 2^28
    EXPECT_EQ(error_of(Hdf5File::from_vec_with_options(bytes, {})),
              fmt::format("invalid data: base address 268435968 lies beyond the end of the file ({} bytes)", bytes.size()));
}

TEST(File, RootGroupAndHeaderCache) {
    const auto v0 = open("sb0.h5");
    // The older superblock gives the root address inside a symbol table entry, the newer one as a
    // field of its own. Both are optional members, and root_group() has to pick the one that is
    // present.
    EXPECT_EQ(v0.root_group()->address, v0.context->superblock.root_symbol_table_entry->object_header_address);
    EXPECT_EQ(v0.root_group()->address, v0.root_group()->address);
    const auto v2 = open("sb2.h5");
    EXPECT_EQ(v2.root_group()->address, *v2.context->superblock.root_object_header_address);
    EXPECT_EQ(v2.root_group()->name, "/");
    // A failing address is asked again each time and never cached.
    for (int i = 0; i < 2; ++i) {
        // Address 3 holds no object header, so parsing fails. The second round must fail too
        // rather than find something left behind by the first.
        auto h = v2.context->get_or_parse_header(3);
        EXPECT_FALSE(h);
    }
    EXPECT_FALSE(v2.context->header_cache.map.contains(3));
    auto h = v2.context->get_or_parse_header(v2.root_group()->address);
    ASSERT_TRUE(h);
    // The first successful request has filled the cache, so this one must give an equal header for
    // the same address.
    EXPECT_EQ(*v2.context->get_or_parse_header(v2.root_group()->address), *h);
}

TEST(File, HandlesOutliveTheFile) {
    heddle::group::Group g;
    heddle::dataset::Dataset d;
    {
        // The file object ends with this block, while the group and dataset taken from it live on.
        // The reads below work only if the handles keep what they need of the file alive
        // themselves.
        const auto f = open("sb2.h5");
        g = *f.root_group()->group("dense");
        d = *f.dataset("/layouts/contiguous");
    }
    EXPECT_EQ(g.members()->size(), 20u);
    EXPECT_EQ(d.dataspace.dims, (std::vector<std::uint64_t>{20}));
    // A size of 0 counts as false: the dataset has no attributes, and asking for them must still
    // work once the file object is gone.
    EXPECT_FALSE(d.attributes().size());
}

TEST(File, DatasetPathsAndTheirCache) {
    const auto f = open("sb3.h5");
    // The three spellings differ in leading, doubled and trailing slashes. They must come down to
    // one cache key, or the map would hold three entries.
    auto a = f.dataset("/layouts/idx_fixed");
    auto b = f.dataset("layouts/idx_fixed");
    auto c = f.dataset("//layouts//idx_fixed/");
    ASSERT_TRUE(a && b && c);
    // These comparisons are by identity, not content: further down, two handles of this same
    // dataset compare unequal when they come through a group. Equality here means that the handles
    // share one set of chunk entries and caches.
    EXPECT_EQ(a->chunk_entries, b->chunk_entries);
    EXPECT_EQ(a->raw_data_cache, c->raw_data_cache);
    EXPECT_EQ(a->chunk_entry_cache, c->chunk_entry_cache);
    EXPECT_EQ(f.context->dataset_cache.map.size(), 1u);
    // Through a group: new caches each time.
    auto layouts = f.root_group()->group("layouts");
    auto g1 = layouts->dataset("idx_fixed");
    auto g2 = layouts->dataset("idx_fixed");
    EXPECT_NE(g1->chunk_entries, g2->chunk_entries);
    EXPECT_NE(g1->chunk_entries, a->chunk_entries);
    // Layout version 4 stores the element size as a last chunk extent; the
    // handle holds one extent per dimension.
    const auto& chunked = std::get<heddle::messages::layout::Chunked>(a->layout);
    // The stored extents 5, 5, 4 are thus split into the two chunk extents and an element size of
    // 4.
    EXPECT_EQ(chunked.dims, (std::vector<std::uint32_t>{5, 5}));
    EXPECT_EQ(chunked.element_size, 4u);

    // The context is the path exactly as the caller gave it, so an empty path leaves a message
    // that starts with the colon.
    EXPECT_EQ(error_of(f.dataset("")), ": dataset not found: ");
    EXPECT_EQ(error_of(f.dataset("/")), "/: dataset not found: /");
    // The path context is the outer error; the variant to test for lies one step down.
    EXPECT_TRUE(f.dataset("/").error().source()->is<Error::DatasetNotFound>());
    // A component before the last must be a group, so the walk stops there with a group error.
    // When the last component is of the wrong kind, as with /layouts below, the text is a dataset
    // error naming that component alone.
    EXPECT_EQ(error_of(f.dataset("/layouts/contiguous/x")),
              "/layouts/contiguous/x: group not found: 'contiguous' is a dataset, not a group");
    EXPECT_EQ(error_of(f.dataset("/layouts")), "/layouts: dataset not found: layouts");
    EXPECT_EQ(error_of(f.dataset("nothing/here")), "nothing/here: group not found: nothing");
    // The failed lookups above must leave no entries, so the count is still that of the one
    // dataset opened by path.
    EXPECT_EQ(f.context->dataset_cache.map.size(), 1u);
}

TEST(File, FillValuesFromTheFillAttribute) {
    const auto f = open("sb2.h5");
    auto one = f.dataset("/layouts/fill_attr");
    ASSERT_TRUE(one);
    // The fill value is kept as raw element bytes, not as a number. -999.0f has the bit pattern
    // 0xC479C000, which is the bytes 00 C0 79 C4 on a little-endian host.
    const float minus999 = -999.0f;
    std::vector<std::uint8_t> bytes(4);
    std::memcpy(bytes.data(), &minus999, 4);
    ASSERT_TRUE(one->fill_value);
    EXPECT_EQ(*one->fill_value, bytes);
    EXPECT_TRUE(one->fill_value_defined);
    auto two = f.dataset("/layouts/fill_attr_two");
    ASSERT_TRUE(two);
    // Passes when there is no fill value, when it is empty, or when its fourth byte is not 0xBF.
    // Presence and emptiness are tested first because the later operands read through the
    // optional.
    EXPECT_FALSE(two->fill_value && !two->fill_value->empty() && (*two->fill_value)[3] == 0xBF);
}

TEST(File, GroupsByNameMembersAndAttributes) {
    const auto f = open("sb0.h5");
    auto root = *f.root_group();
    // When the name exists but leads to a dataset, the group lookup says so; a name that leads
    // nowhere gets the plain text.
    EXPECT_EQ(error_of(root.group("sixty_attrs")), "group not found: 'sixty_attrs' is a dataset, not a group");
    EXPECT_EQ(error_of(root.group("dangling")), "group not found: dangling");
    EXPECT_EQ(error_of(root.group("external")), "group not found: external");
    EXPECT_EQ(error_of(root.attribute("nothing")), "attribute not found: nothing");
    EXPECT_EQ(*root.attribute("units")->read_string(), "m s-1");
    // The dataset lookup gives no such hint: types exists as a group, as the next lookup shows,
    // yet the refusal is the plain one.
    EXPECT_EQ(error_of(root.dataset("types")), "dataset not found: types");
    // Named datatypes classify as groups; the two soft links resolve.
    auto types = *root.group("types");
    // The bindings take the pair by value, so the lists outlive the temporary result they come
    // from.
    auto [groups, datasets] = *types.resolve_member_objects();
    std::set<std::string> group_names;
    for (const auto& g : groups) group_names.insert(g.name);
    EXPECT_EQ(group_names, std::set<std::string>{"named_t"});
    // A lower bound, so datasets added to the fixture do not break the test.
    EXPECT_GT(datasets.size(), 25u);
    auto soft = f.dataset("/soft_abs");
    ASSERT_TRUE(soft) << error_of(soft);
    // Equal object addresses show that the link led to the very same dataset, not to one that
    // looks alike.
    EXPECT_EQ(soft->address, f.dataset("/layouts/contiguous")->address);
    auto relative = f.dataset("/layouts/soft_rel");
    ASSERT_TRUE(relative) << error_of(relative);
    EXPECT_EQ(relative->address, f.dataset("/layouts/compact")->address);
    // A member whose header cannot be read is listed as a group.
    const auto vax = open("vax.h5");
    // One unreadable member must not fail the whole listing: the call succeeds and the readable
    // dataset beside it is still returned.
    auto [vgroups, vdatasets] = *vax.root_group()->resolve_member_objects();
    ASSERT_EQ(vgroups.size(), 1u);
    EXPECT_EQ(vgroups[0].name, "vax");
    ASSERT_EQ(vdatasets.size(), 1u);
    EXPECT_EQ(vdatasets[0].name, "fine");
}

TEST(File, SixtyAttributesThroughContinuationChunks) {
    const auto f = open("sb0.h5");
    auto d = f.dataset("sixty_attrs");
    ASSERT_TRUE(d);
    const auto attributes = d->attributes();
    ASSERT_EQ(attributes.size(), 60u);
    for (std::size_t i = 0; i < attributes.size(); ++i) {
        // Each name is one character followed by a number, and the value must equal that number,
        // so digits 17 go with 17.0. Values are matched through the names, which leaves the order
        // of the attributes open.
        EXPECT_EQ(*attributes[i].read_as_f64(), static_cast<double>(std::stoi(attributes[i].name.substr(1))));
    }
}

TEST(File, HugeDenseAttributeIsRead) {
    // 400 kB: stored as a huge object of the dense-attribute heap, found
    // through the heap's own B-tree.
    const auto f = open("sb3.h5");
    auto d = f.dataset("big_attr");
    ASSERT_TRUE(d);
    const auto attributes = d->attributes();
    ASSERT_EQ(attributes.size(), 11u);
    const auto it = std::find_if(attributes.begin(), attributes.end(), [](const auto& a) { return a.name == "huge"; });
    // Asserted before use, because the end iterator must not be dereferenced.
    ASSERT_NE(it, attributes.end());
    auto values = it->read_1d<float>();
    ASSERT_TRUE(values);
    // 100000 floats of 4 bytes make up the 400 kB.
    ASSERT_EQ(values->size(), 100000u);
    // The last element shows that the object was read to its end. 99999 is below 2^24, so a float
    // holds it exactly and plain equality is enough.
    EXPECT_EQ((*values)[99999], 99999.0f);
}

}  // namespace

namespace zero_extent {

// A chunk extent of 0 would divide the chunk grid by zero: such a dataset
// is not opened, and the refusal says why (it said "dataset not found").
TEST(File, ZeroChunkExtentIsRefused) {
    // The patch is applied to a copy in memory; the fixture on disk stays as it is for the other
    // tests.
    auto bytes = heddle_test::read_file(heddle_test::fixture("sb0.h5"));
    // The layout message of /layouts/chunked_plain (version 3, chunked,
    // rank 3: chunks 3 x 4 of 2-byte elements).
    const std::uint8_t tail[] = {3, 0, 0, 0, 4, 0, 0, 0, 2, 0, 0, 0};
    std::size_t found = 0;
    int hits = 0;
    // A match spans 23 bytes: version, class and rank, an 8-byte address that is skipped because
    // its value is not known here, then the three 4-byte extents from offset 11. The bound keeps
    // the last comparison inside the buffer.
    for (std::size_t p = 0; p + 23 <= bytes.size(); ++p) {
        if (bytes[p] == 3 && bytes[p + 1] == 2 && bytes[p + 2] == 3 && std::equal(tail, tail + 12, bytes.begin() + p + 11)) {
            found = p;
            ++hits;
        }
    }
    // With no match or several, the next line could change unrelated bytes and the test would
    // prove nothing.
    ASSERT_EQ(hits, 1);
    // The extents start at offset 11, so offset 15 is the low byte of the second one. Its other
    // bytes are already zero, which turns 4 into 0; the message counts dimensions from 0 and calls
    // it dimension 1.
    bytes[found + 15] = 0;  // chunks 3 x 0
    auto file = heddle::Hdf5File::from_vec_with_options(bytes, {});
    // Opening the file does not look at the layout, so the refusal comes when the dataset is asked
    // for.
    ASSERT_TRUE(file);
    auto d = file->dataset("/layouts/chunked_plain");
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), "/layouts/chunked_plain: invalid data: chunk extent of dimension 1 is zero");
    // The damage stays with its own dataset; others in the same file still open.
    EXPECT_TRUE(file->dataset("/layouts/contiguous"));
}

}  // namespace zero_extent
