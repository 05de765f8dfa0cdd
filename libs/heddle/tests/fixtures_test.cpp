// The reader against libhdf5 on the generated fixtures: superblocks as
// h5dump -B prints them, group members and soft-link targets as h5py walks
// them, attributes through the four readers, dataset metadata, and every
// stored chunk of every filtered dataset through the filter pipeline.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <set>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "fixture_support.hpp"
#include "heddle/btree_v2.hpp"
#include "heddle/checksum.hpp"
#include "heddle/fractal_heap.hpp"
#include "heddle/heddle.hpp"

namespace {

using heddle::Error;
using heddle::Hdf5File;
using namespace heddle::messages::datatype;
using namespace heddle_test;
using vorlant_base::json::Value;

// Throws instead of returning the error, because callers use the file unchecked and a
// value-returning helper cannot hold ASSERT_*. The exception ends the running test, so the files
// after this one in its loop are not visited.
Hdf5File open_fixture(const std::string& name) {
    auto f = Hdf5File::open_with_options(fixture(name), {});
    if (!f) throw std::runtime_error(name + ": " + f.error().message());
    return std::move(*f);
}

// Files whose objects the reader refuses on purpose: their tests are below.
bool refused_member(const std::string& file, const std::string& name) {
    // Takes the bare member name, not a path: callers pass a link name or the last path component.
    return file == "vax.h5" && name == "vax";
}

// Whether the object at `path` has messages in the shared-message table.
bool uses_sohm(const Value& file_rec, const std::string& path) {
    // A path without a dataset record, such as a group's, gives false, and so does a record
    // without the "sohm" key. The two null checks must come before at() dereferences the record.
    const auto* d = at(file_rec, "datasets").find(path);
    return d != nullptr && d->find("sohm") != nullptr && at(*d, "sohm").as_bool();
}

// What the datatype record must say, by libhdf5's class numbers.
void expect_datatype(const Datatype& dt, const Value& rec, const std::string& where) {
    // ASSERT_* here returns from this function only; the caller goes on with its remaining checks.
    // Each case therefore asserts the variant first, so that the pointer from get_if is not null
    // when its fields are compared.
    const auto cls = u64(at(rec, "class"));
    const auto size = u64(at(rec, "size"));
    SCOPED_TRACE(where + ": " + structural_text(dt));
    // libhdf5 reports variable-length types at their size in memory.
    if (!dt.is<VarLen>()) {
        EXPECT_EQ(heddle::datatype_api::dtype_element_size(dt), size);
    }
    switch (cls) {
        case 0: {
            const auto* t = dt.get_if<FixedPoint>();
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(t->signed_, at(rec, "signed").as_bool());
            EXPECT_EQ(t->byte_order == ByteOrder::BigEndian, at(rec, "big_endian").as_bool());
            break;
        }
        case 1: {
            const auto* t = dt.get_if<FloatingPoint>();
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(t->byte_order == ByteOrder::BigEndian, at(rec, "big_endian").as_bool());
            break;
        }
        // A time type arrives as Opaque, so only the fixed tag tells it from the real opaque types
        // of class 5, whose tag comes from the record.
        case 2: {
            const auto* t = dt.get_if<Opaque>();
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(t->tag, "HDF5_TIME");
            break;
        }
        // Class 3 covers both kinds of string, but the reader models a variable-length one as
        // VarLen. Padding and encoding are compared for fixed-length strings only.
        case 3:
            if (at(rec, "variable").as_bool()) {
                ASSERT_TRUE(dt.is<VarLen>());
            } else {
                const auto* t = dt.get_if<String>();
                ASSERT_NE(t, nullptr);
                // Compared as numbers, so the enumerators of the padding type must keep the values
                // the record uses; renumbering them would break this check.
                EXPECT_EQ(static_cast<int>(t->padding), static_cast<int>(u64(at(rec, "padding"))));
                EXPECT_EQ(t->encoding == StringEncoding::Utf8, at(rec, "utf8").as_bool());
            }
            break;
        case 4: ASSERT_TRUE(dt.is<Bitfield>()); break;
        case 5: {
            const auto* t = dt.get_if<Opaque>();
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(t->tag, at(rec, "tag").text());
            break;
        }
        case 6: {
            const auto* t = dt.get_if<Compound>();
            ASSERT_NE(t, nullptr);
            const auto& members = at(rec, "members").items();
            // Equal counts are asserted before the loop indexes both lists with the same i. Fields
            // must come in the recorded order; each record is a pair of name and byte offset, and
            // the field types are not compared.
            ASSERT_EQ(t->fields.size(), members.size());
            for (std::size_t i = 0; i < members.size(); ++i) {
                EXPECT_EQ(t->fields[i].name, members[i].items()[0].text());
                EXPECT_EQ(t->fields[i].byte_offset, u64(members[i].items()[1]));
            }
            break;
        }
        case 7: ASSERT_TRUE(dt.is<Reference>()); break;
        case 8: {
            const auto* t = dt.get_if<Enum>();
            ASSERT_NE(t, nullptr);
            const auto& members = at(rec, "members").items();
            ASSERT_EQ(t->members.size(), members.size());
            // Names are compared by position; the numeric values of the members are not checked
            // here.
            for (std::size_t i = 0; i < members.size(); ++i) EXPECT_EQ(t->members[i].name, members[i].text());
            break;
        }
        case 9: ASSERT_TRUE(dt.is<VarLen>()); break;
        case 10: {
            const auto* t = dt.get_if<Array>();
            ASSERT_NE(t, nullptr);
            std::vector<std::uint64_t> dims;
            for (const auto& d : at(rec, "dims").items()) dims.push_back(u64(d));
            EXPECT_EQ(t->dims, dims);
            break;
        }
        default: FAIL() << "class " << cls;
    }
}

// Reads the whole attribute as T and compares it element by element, without tolerance. T has to
// match the stored class, width and signedness, which expect_attribute works out from the record.
// Expected values are parsed at full width and then narrowed: 0.1 becomes a double, then the float
// that a 4-byte attribute holds.
template <class T>
void expect_numbers(const heddle::attribute_api::Attribute& a, const Value& numbers) {
    auto values = a.read_1d<T>();
    ASSERT_TRUE(values) << values.error().message();
    ASSERT_EQ(values->size(), numbers.items().size());
    for (std::size_t i = 0; i < values->size(); ++i) {
        if constexpr (std::is_floating_point_v<T>) {
            EXPECT_EQ((*values)[i], static_cast<T>(f64(numbers.items()[i])));
        } else if constexpr (std::is_signed_v<T>) {
            EXPECT_EQ((*values)[i], static_cast<T>(i64(numbers.items()[i])));
        } else {
            EXPECT_EQ((*values)[i], static_cast<T>(u64(numbers.items()[i])));
        }
    }
}

// Checks shape and datatype, then the values through whichever readers suit them. A record may
// carry "numbers", "strings" or neither; with neither, only shape and type are compared.
void expect_attribute(const heddle::attribute_api::Attribute& a, const Value& rec) {
    SCOPED_TRACE("attribute " + a.name);
    std::vector<std::uint64_t> shape;
    for (const auto& d : at(rec, "shape").items()) shape.push_back(u64(d));
    EXPECT_EQ(a.shape, shape);
    const auto& dt = at(rec, "dtype");
    expect_datatype(a.datatype, dt, a.name);
    const auto cls = u64(at(dt, "class"));
    const auto size = u64(at(dt, "size"));
    if (const auto* numbers = rec.find("numbers")) {
        // read_as_f64 yields one value, compared with the first number, so an empty list has to
        // skip it. Large integers are rounded on the expected side: 9007199254740993 becomes
        // 9007199254740992. The exact value is left to expect_numbers below.
        if (!numbers->items().empty()) {
            auto first = a.read_as_f64();
            ASSERT_TRUE(first) << first.error().message();
            EXPECT_EQ(*first, f64(numbers->items()[0]));
        }
        // Picks T from the recorded class and size: class 1 with size 4 reads float, while an
        // integer of size 2 with "signed" true reads std::int16_t. A size with no branch here gets
        // no element-wise check.
        if (cls == 1) {
            if (size == 4) expect_numbers<float>(a, *numbers);
            if (size == 8) expect_numbers<double>(a, *numbers);
        } else {
            const bool s = at(dt, "signed").as_bool();
            if (size == 1) s ? expect_numbers<std::int8_t>(a, *numbers) : expect_numbers<std::uint8_t>(a, *numbers);
            if (size == 2) s ? expect_numbers<std::int16_t>(a, *numbers) : expect_numbers<std::uint16_t>(a, *numbers);
            if (size == 4) s ? expect_numbers<std::int32_t>(a, *numbers) : expect_numbers<std::uint32_t>(a, *numbers);
            if (size == 8) s ? expect_numbers<std::int64_t>(a, *numbers) : expect_numbers<std::uint64_t>(a, *numbers);
        }
    }
    if (const auto* strings = rec.find("strings")) {
        std::vector<std::string> want;
        for (const auto& s : strings->items()) want.push_back(s.text());
        const bool variable = at(dt, "variable").as_bool();
        // Fixed-length strings must read both ways: read_strings gives all of them and read_string
        // the first. The record needs at least one string, since want.at(0) throws on an empty
        // list.
        if (!variable) {
            auto all = a.read_strings();
            ASSERT_TRUE(all) << all.error().message();
            EXPECT_EQ(*all, want);
            auto one = a.read_string();
            ASSERT_TRUE(one);
            EXPECT_EQ(*one, want.at(0));
        } else if (want.size() == 1) {
            auto one = a.read_string();
            ASSERT_TRUE(one) << one.error().message();
            EXPECT_EQ(*one, want[0]);
        } else {
            // Several variable-length strings are not resolved: the string
            // array reader refuses them.
            auto all = a.read_strings();
            ASSERT_FALSE(all);
            EXPECT_TRUE(all.error().is<Error::TypeMismatch>());
            // Nor are they one string (before, the first descriptor's length
            // byte came back as the text).
            EXPECT_EQ(a.read_string().error().message(),
                      fmt::format("type mismatch: expected one string, got {} variable-length strings", want.size()));
        }
    }
}

// Matches attributes by name, so their order does not matter. The map holds pointers into `got`,
// which must outlive the call; a temporary passed as the argument does. The equal count, together
// with finding each wanted name, rules out extra attributes.
void expect_attributes(const std::vector<heddle::attribute_api::Attribute>& got, const Value& want) {
    std::map<std::string, const heddle::attribute_api::Attribute*> by_name;
    for (const auto& a : got) by_name[a.name] = &a;
    ASSERT_EQ(by_name.size(), want.items().size());
    for (const auto& rec : want.items()) {
        const auto it = by_name.find(at(rec, "name").text());
        ASSERT_NE(it, by_name.end()) << at(rec, "name").text();
        expect_attribute(*it->second, rec);
    }
}

// Members of a JSON object come as three parts; key_end is bound only because a structured binding
// has to name them all. The checks are EXPECT_*, so one differing field does not hide the others.
TEST(Fixtures, SuperblockAsH5dumpPrintsIt) {
    for (const auto& [file, rec, key_end] : expected().members()) {
        SCOPED_TRACE(file);
        const auto f = open_fixture(file);
        const auto& sb = f.context->superblock;
        const auto& want = at(rec, "superblock");
        EXPECT_EQ(sb.version, u64(at(want, "version")));
        EXPECT_EQ(sb.offset_size, u64(at(want, "offset_size")));
        EXPECT_EQ(sb.length_size, u64(at(want, "length_size")));
        // A user block moves the superblock and every address behind it.
        EXPECT_EQ(sb.signature_offset, u64(at(want, "userblock_size")));
        EXPECT_EQ(sb.base_address, u64(at(want, "userblock_size")));
    }
}

TEST(Fixtures, MembersClassificationAndSoftLinksAsH5pyWalksThem) {
    for (const auto& [file, rec, key_end] : expected().members()) {
        const auto f = open_fixture(file);
        // Groups by path, each reached from its parent's listing.
        std::map<std::string, heddle::group::Group> groups;
        groups.emplace("/", *f.root_group());
        // The records must list a parent before its children: `groups` starts with the root alone
        // and gains a child only while its parent is being visited. A child met too early fails
        // the ASSERT_NE below.
        for (const auto& [path, group, key_end2] : at(rec, "groups").members()) {
            SCOPED_TRACE(file + " " + path);
            const auto it = groups.find(path);
            ASSERT_NE(it, groups.end());
            const auto& g = it->second;
            EXPECT_EQ(g.address, u64(at(group, "address")));
            auto members = g.members();
            ASSERT_TRUE(members) << members.error().message();
            // Sets of name and address make the listing order irrelevant. A soft link is compared
            // by the address of its target.
            std::set<std::pair<std::string, std::uint64_t>> got, want;
            for (const auto& m : *members) got.emplace(m.name, m.address);
            for (const auto& m : at(group, "members").items()) {
                // External links and links that do not resolve are left out of `want`, so the
                // reader must leave them out of its listing too, or the sets differ.
                if (at(m, "link").text() == "external" || !at(m, "resolves").as_bool()) continue;
                const std::string& name = at(m, "name").text();
                const std::uint64_t address = u64(at(m, "address"));
                want.emplace(name, address);
                // The root contributes an empty prefix: "/" and "a" give "/a", not "//a", while
                // "/g" and "a" give "/g/a".
                const std::string child = (path == "/" ? "" : path) + "/" + name;
                // Skipped only after the name went into `want`: such an object must still be
                // listed, but its header is refused, so it cannot be classified.
                if (refused_member(file, name) || uses_sohm(rec, child)) continue;
                auto is_group = heddle::group::Group::is_group_at(*f.context, address);
                ASSERT_TRUE(is_group) << name << ": " << is_group.error().message();
                // Named datatypes have neither kind of message: groups.
                EXPECT_EQ(*is_group, at(m, "kind").text() != "dataset") << name;
                // Only hard-linked groups are entered; a group behind a soft link is classified
                // but not walked under that path. Inserting here leaves `g` valid, because
                // std::map keeps references to its elements across insertions.
                if (at(m, "kind").text() == "group" && at(m, "link").text() == "hard") {
                    groups.emplace(child,
                                   heddle::group::Group{name, f.context, address, g.root_address});
                }
            }
            EXPECT_EQ(got, want);
            auto attributes = g.attributes();
            ASSERT_TRUE(attributes) << attributes.error().message();
            expect_attributes(*attributes, at(group, "attributes"));
        }
    }
}

// Each dataset takes one of three roads: refused for shared messages, refused for its datatype, or
// opened and compared field by field. Both refusals end in `continue`, since there is no dataset
// to look at afterwards.
TEST(Fixtures, DatasetsAsH5pySeesThem) {
    int sohm = 0;
    for (const auto& [file, rec, key_end] : expected().members()) {
        const auto f = open_fixture(file);
        for (const auto& [path, want, key_end2] : at(rec, "datasets").members()) {
            SCOPED_TRACE(file + " " + path);
            // "/g/x" gives "x". Without a slash, npos + 1 wraps to 0 and the whole path is the
            // leaf.
            const std::string leaf = path.substr(path.rfind('/') + 1);
            auto d = f.dataset(path);
            if (at(want, "sohm").as_bool()) {
                // Messages in the shared-message table are not read: the
                // header is refused with the SOHM text, and so is the
                // dataset (before, "dataset not found").
                ASSERT_FALSE(d);
                EXPECT_EQ(d.error().message(),
                          path + ": SOHM table lookup not yet supported \u2014 file uses shared object header messages");
                // Asking for the header by address shows the cause itself, without the path that
                // the dataset error puts in front.
                auto header = f.context->get_or_parse_header(u64(at(want, "address")));
                ASSERT_FALSE(header);
                EXPECT_EQ(header.error().message(),
                          "SOHM table lookup not yet supported \u2014 file uses shared object header messages");
                ++sohm;
                continue;
            }
            if (refused_member(file, leaf)) {
                ASSERT_FALSE(d);
                auto header = f.context->get_or_parse_header(u64(at(want, "address")));
                ASSERT_FALSE(header);
                EXPECT_EQ(header.error().message(), "invalid data: VAX-order floating-point datatype is not supported");
                continue;
            }
            ASSERT_TRUE(d) << d.error().message();
            EXPECT_EQ(d->name, leaf);
            EXPECT_EQ(d->address, u64(at(want, "address")));
            std::vector<std::uint64_t> shape;
            for (const auto& s : at(want, "shape").items()) shape.push_back(u64(s));
            EXPECT_EQ(d->dataspace.dims, shape);
            expect_datatype(d->datatype, at(want, "dtype"), path);
            const std::string layout = at(want, "layout").text();
            if (layout == "compact") {
                const auto* c = std::get_if<heddle::messages::layout::Compact>(&d->layout);
                ASSERT_NE(c, nullptr);
                EXPECT_EQ(c->data.size(), u64(at(want, "storage_size")));
            }
            const std::uint64_t stored = u64(at(want, "storage_size"));
            if (layout == "contiguous") {
                const auto* c = std::get_if<heddle::messages::layout::Contiguous>(&d->layout);
                ASSERT_NE(c, nullptr);
                // Zero stored bytes means that no storage was allocated. The undefined address is
                // all one bits in the file's own offset width, 0xFFFFFFFF with 4-byte offsets, so
                // the check needs offset_size().
                if (stored == 0) {
                    EXPECT_TRUE(heddle::io::is_undefined_address(c->address, f.context->offset_size()));
                } else {
                    // What libhdf5 allocated: elements of the stored size
                    // (12-byte variable-length descriptors with 4-byte
                    // offsets, 10-byte ones with 2-byte offsets).
                    EXPECT_EQ(c->size, stored);
                    // Starting from 1 makes a scalar, whose shape is empty, count as one element.
                    // A shape of 3 by 4 with 8-byte elements must come to 96 bytes.
                    std::uint64_t n = 1;
                    for (const auto s : shape) n *= s;
                    EXPECT_EQ(n * heddle::datatype_api::dtype_element_size(d->datatype), stored);
                }
            }
            if (layout == "chunked") {
                const auto* ch = std::get_if<heddle::messages::layout::Chunked>(&d->layout);
                ASSERT_NE(ch, nullptr);
                std::vector<std::uint32_t> chunks;
                for (const auto& c : at(want, "chunks").items()) chunks.push_back(static_cast<std::uint32_t>(u64(c)));
                // dims holds the dataset's dimensions only, with no trailing element size; the
                // chunk test below relies on this when it multiplies the element size in itself.
                EXPECT_EQ(ch->dims, chunks);
            }
            const auto& filters = at(want, "filters").items();
            if (filters.empty()) {
                // A missing pipeline and one without filters both count as unfiltered.
                EXPECT_FALSE(d->filter_pipeline.has_value() && !d->filter_pipeline->filters.empty());
            } else {
                ASSERT_TRUE(d->filter_pipeline);
                // Filters are compared by position, as their order decides how a chunk is decoded.
                // The count is asserted first because the loop indexes both lists.
                ASSERT_EQ(d->filter_pipeline->filters.size(), filters.size());
                for (std::size_t i = 0; i < filters.size(); ++i) {
                    EXPECT_EQ(d->filter_pipeline->filters[i].id, u64(at(filters[i], "id")));
                    std::vector<std::uint32_t> cd;
                    for (const auto& v : at(filters[i], "client_data").items()) cd.push_back(static_cast<std::uint32_t>(u64(v)));
                    EXPECT_EQ(d->filter_pipeline->filters[i].client_data, cd);
                }
            }
            // A recorded fill value must match byte for byte. Without a record, a fill value that
            // is present must be all zeros, unless the dataset has a _FillValue attribute, in
            // which case it is not checked.
            if (const auto* fill = want.find("fill_hex")) {
                ASSERT_TRUE(d->fill_value);
                EXPECT_EQ(*d->fill_value, hex(fill->text()));
            } else if (d->fill_value && !std::any_of(d->attribute_messages.begin(), d->attribute_messages.end(),
                                                     [](const auto& a) { return a.name == "_FillValue"; })) {
                EXPECT_TRUE(std::all_of(d->fill_value->begin(), d->fill_value->end(), [](std::uint8_t b) { return b == 0; }));
            }
            expect_attributes(d->attributes(), at(want, "attributes"));
        }
    }
    // Makes sure the shared-message branch ran at least once; fixtures without such a dataset
    // would otherwise pass unnoticed.
    EXPECT_GT(sohm, 0);
}

// Every stored chunk (read_direct_chunk) through the pipeline, its filter
// mask honoured, equals what h5py decodes for that chunk.
TEST(Fixtures, EveryStoredChunkThroughThePipeline) {
    std::size_t chunks = 0;
    std::size_t masked = 0;
    for (const auto& [file, rec, key_end] : expected().members()) {
        const auto f = open_fixture(file);
        for (const auto& [path, want, key_end2] : at(rec, "datasets").members()) {
            const auto* stored = want.find("stored_chunks");
            if (stored == nullptr) continue;
            SCOPED_TRACE(file + " " + path);
            auto d = f.dataset(path);
            ASSERT_TRUE(d) << d.error().message();
            const auto& ch = std::get<heddle::messages::layout::Chunked>(d->layout);
            const std::size_t element = heddle::datatype_api::dtype_element_size(d->datatype);
            // Bytes in a full decoded chunk: 4 by 5 elements of 8 bytes give 160. A chunk reaching
            // past the dataset's edge is held to this size too, and its surplus is left out when
            // `got` is built.
            std::size_t nominal = element;
            for (const auto c : ch.dims) nominal *= c;
            for (const auto& c : stored->items()) {
                const auto raw = hex(at(c, "raw_hex").text());
                const auto mask = static_cast<std::uint32_t>(u64(at(c, "filter_mask")));
                // Adds 1 for any nonzero mask, so this counts chunks, not skipped filters.
                masked += mask != 0;
                // A set bit i in the mask means that filter i was skipped when the chunk was
                // written. With shuffle then deflate, mask 2 leaves only the shuffle to undo.
                auto decoded = heddle::filters::apply_pipeline(raw, d->filter_pipeline->filters, mask, element,
                                                               d->filter_registry.get(), nominal);
                ASSERT_TRUE(decoded) << decoded.error().message();
                ASSERT_EQ(decoded->size(), nominal);
                // The chunk's part inside the dataset, row by row.
                std::vector<std::uint64_t> region;
                for (const auto& r : at(c, "region").items()) region.push_back(u64(r));
                const auto want_bytes = hex(at(c, "decoded_hex").text());
                std::vector<std::uint8_t> got;
                const std::size_t rank = region.size();
                // Position inside the region, counted up like an odometer with the last dimension
                // fastest, which is the row-major order of the expected bytes.
                std::vector<std::uint64_t> idx(rank, 0);
                std::uint64_t total = 1;
                for (const auto r : region) total *= r;
                for (std::uint64_t n = 0; n < total; ++n) {
                    std::uint64_t linear = 0;
                    // The strides come from the full chunk, not from the region. With chunk dims 4
                    // by 5 and a region of 4 by 2, idx {1, 1} is element 1 * 5 + 1 = 6, at bytes
                    // 48 to 55 for 8-byte elements; using the region would give 3.
                    for (std::size_t k = 0; k < rank; ++k) linear = linear * ch.dims[k] + idx[k];
                    got.insert(got.end(), decoded->begin() + linear * element, decoded->begin() + (linear + 1) * element);
                    // Steps to the next element: in a 4 by 2 region {0, 1} overflows its last
                    // index and becomes {1, 0}. Testing k before decrementing lets the unsigned
                    // counter handle dimension 0 and then stop. After the last element idx is all
                    // zeros again, so `total` has to end the outer loop.
                    for (std::size_t k = rank; k-- > 0;) {
                        if (++idx[k] < region[k]) break;
                        idx[k] = 0;
                    }
                }
                ASSERT_EQ(got, want_bytes);
                ++chunks;
            }
        }
    }
    // Guards against an empty run: without recorded chunks the loops would pass having compared
    // nothing, and without a masked one the skipping of filters would go untested.
    EXPECT_GT(chunks, 100u);
    EXPECT_GT(masked, 0u);
}

}  // namespace
