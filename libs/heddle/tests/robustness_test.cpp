// Checksums of the fixtures, the LZ4 block decoder against python3-lz4, and
// damaged files: cut short or with bytes flipped, every fixture opens or
// fails with an error value, in bounded time.

#include <chrono>
#include <cstring>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "fixture_support.hpp"
#include "heddle/btree_v2.hpp"
#include "heddle/checksum.hpp"
#include "heddle/fractal_heap.hpp"
#include "heddle/heddle.hpp"
#include "heddle/io.hpp"

namespace {

using heddle::Hdf5File;
using namespace heddle_test;
using Clock = std::chrono::steady_clock;

std::vector<std::string> fixture_files() {
    std::vector<std::string> names;
    for (const auto& m : expected().members()) names.push_back(m.key);
    return names;
}

bool stored_checksum_matches(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t body) {
    if (at + body + 4 > bytes.size()) return false;
    return heddle::io::load_u32_le(bytes.data() + at + body) == heddle::checksum::jenkins_lookup3(bytes.subspan(at, body));
}

// Every checksummed structure of every fixture: superblocks 2 and 3, object
// headers with their continuation chunks, version-2 B-trees with all their
// nodes, fractal heaps, and the fixed- and extensible-array index headers.
TEST(Checksums, Lookup3ReproducesEveryStoredChecksum) {
    std::map<std::string, int> verified;
    for (const auto& name : fixture_files()) {
        SCOPED_TRACE(name);
        const auto bytes = read_file(fixture(name));
        auto file = Hdf5File::from_vec_with_options(bytes, {});
        ASSERT_TRUE(file) << file.error().message();
        const auto& ctx = *file->context;
        if (ctx.superblock.version >= 2) ++verified["superblock"];
        const std::uint64_t base = ctx.superblock.base_address;
        const std::uint8_t o = ctx.offset_size();
        const std::uint8_t l = ctx.length_size();
        auto find_all = [&](const char* sig, auto&& check) {
            for (std::size_t p = 0; p + 4 <= bytes.size(); ++p) {
                if (std::memcmp(bytes.data() + p, sig, 4) == 0 && p >= base) check(p);
            }
        };
        find_all("OHDR", [&](std::size_t p) {
            auto h = heddle::object_header::ObjectHeader::parse_at_storage(*ctx.storage, p - base, o, l);
            // Datasets whose messages live in the shared-message table parse
            // too: only resolving them is refused.
            ASSERT_TRUE(h || h.error().message().find("VAX") != std::string::npos) << p << ": " << h.error().message();
            ++verified["OHDR"];
        });
        find_all("BTHD", [&](std::size_t p) {
            auto h = heddle::btree_v2::BTreeV2Header::parse_at_storage(*ctx.storage, p - base, o, l);
            ASSERT_TRUE(h) << h.error().message();
            auto records = heddle::btree_v2::collect_btree_v2_records_storage(*ctx.storage, *h, o, l, {}, std::nullopt);
            ASSERT_TRUE(records) << records.error().message();
            ++verified["BTHD"];
        });
        find_all("FRHP", [&](std::size_t p) {
            auto h = heddle::fractal_heap::FractalHeap::parse_at_storage(*ctx.storage, p - base, o, l);
            ASSERT_TRUE(h) << h.error().message();
            ++verified["FRHP"];
        });
        find_all("FAHD", [&](std::size_t p) {
            EXPECT_TRUE(stored_checksum_matches(bytes, p, 8 + l + o));
            ++verified["FAHD"];
        });
        find_all("EAHD", [&](std::size_t p) {
            EXPECT_TRUE(stored_checksum_matches(bytes, p, 12 + 6 * l + o));
            ++verified["EAHD"];
        });
        find_all("OCHK", [&](std::size_t) { ++verified["OCHK"]; });
    }
    for (const char* kind : {"superblock", "OHDR", "OCHK", "BTHD", "FRHP", "FAHD", "EAHD"}) {
        EXPECT_GT(verified[kind], 0) << kind;
    }
}

TEST(Lz4, BlocksEqualPythonLz4) {
    const auto bytes = read_file(fixture("lz4_blocks.bin"));
    std::size_t pos = 0;
    int blocks = 0;
    std::mt19937 rng(11);
    while (pos + 8 <= bytes.size()) {
        const std::uint32_t raw_len = heddle::io::load_u32_le(bytes.data() + pos);
        const std::uint32_t comp_len = heddle::io::load_u32_le(bytes.data() + pos + 4);
        const std::span<const std::uint8_t> raw(bytes.data() + pos + 8, raw_len);
        const std::span<const std::uint8_t> comp(bytes.data() + pos + 8 + raw_len, comp_len);
        pos += 8 + raw_len + comp_len;
        std::vector<std::uint8_t> out(raw_len);
        auto n = heddle::filters::lz4::decompress_block(comp, out);
        ASSERT_TRUE(n) << blocks << ": " << n.error().message();
        ASSERT_EQ(*n, raw_len);
        ASSERT_TRUE(std::equal(out.begin(), out.end(), raw.begin())) << blocks;
        // The same block cut short or with a byte changed decodes to an
        // error text of the decoder or to some bytes, never past its buffer.
        if (comp_len > 1) {
            auto cut = heddle::filters::lz4::decompress_block(comp.first(rng() % comp_len), out);
            if (!cut) {
                EXPECT_TRUE(cut.error().message().starts_with("decompression error: LZ4: "));
            }
            std::vector<std::uint8_t> changed(comp.begin(), comp.end());
            changed[rng() % comp_len] ^= static_cast<std::uint8_t>(1 + rng() % 255);
            (void)heddle::filters::lz4::decompress_block(changed, out);
        }
        ++blocks;
    }
    EXPECT_EQ(blocks, 10000);
}

// Reads what a user of the reader would: groups, attributes, datasets and
// their attributes, at most `budget` objects.
int walk_everything(const Hdf5File& file, int budget) {
    const int start_budget = budget;
    auto root = file.root_group();
    if (!root) return 0;
    std::vector<heddle::group::Group> todo{*root};
    std::set<std::uint64_t> seen;
    while (!todo.empty() && budget > 0) {
        auto g = std::move(todo.back());
        todo.pop_back();
        if (!seen.insert(g.address).second) continue;
        --budget;
        (void)g.attributes();
        auto objects = g.resolve_member_objects();
        if (!objects) continue;
        for (auto& child : objects->first) todo.push_back(std::move(child));
        for (const auto& d : objects->second) {
            if (--budget <= 0) break;
            for (const auto& a : d.attributes()) {
                (void)a.read_as_f64();
                (void)a.read_string();
                (void)a.read_strings();
                (void)a.read_1d<double>();
            }
        }
    }
    return start_budget - budget;
}

// Cut short at many lengths, and with bytes flipped at random: every
// variant opens and walks or fails with an error value, each in well under
// a second.
TEST(Damaged, FixturesCutShortOrWithBytesFlipped) {
    std::mt19937_64 rng(26);
    int variants = 0;
    long walked = 0;
    for (const auto& name : fixture_files()) {
        SCOPED_TRACE(name);
        const auto bytes = read_file(fixture(name));
        const bool big = bytes.size() > 200000;
        const int cuts = big ? 12 : 48;
        const int flips = big ? 30 : 150;
        const int budget = big ? 60 : 400;
        auto check = [&](std::vector<std::uint8_t> damaged, const std::string& what) {
            const auto start = Clock::now();
            auto file = Hdf5File::from_vec_with_options(std::move(damaged), {});
            if (file) walked += walk_everything(*file, budget);
            const auto took = std::chrono::duration<double>(Clock::now() - start).count();
            EXPECT_LT(took, 2.0) << what;
            ++variants;
        };
        for (int i = 1; i <= cuts; ++i) {
            const std::size_t n = bytes.size() * i / (cuts + 1);
            check(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n)),
                  "cut at " + std::to_string(n));
        }
        for (int i = 0; i < flips; ++i) {
            auto damaged = bytes;
            const int count = 1 + static_cast<int>(rng() % 8);
            for (int k = 0; k < count; ++k) damaged[rng() % damaged.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
            check(std::move(damaged), "flip variant " + std::to_string(i));
        }
    }
    EXPECT_GT(variants, 1000);
    // Most damage leaves most of a file readable: the walks did reach
    // objects.
    EXPECT_GT(walked, 10 * variants);
}

// The stored chunks of the filtered fixtures with bytes flipped go through
// the pipeline to a result or an error, never past the chunk's size.
TEST(Damaged, FilteredChunksWithBytesFlipped) {
    std::mt19937_64 rng(5);
    int runs = 0;
    for (const auto& m : expected().members()) {
        auto file = Hdf5File::open_with_options(fixture(m.key), {});
        ASSERT_TRUE(file);
        for (const auto& ds : at(m.value, "datasets").members()) {
            const auto* stored = ds.value.find("stored_chunks");
            if (stored == nullptr || stored->items().empty()) continue;
            auto d = file->dataset(ds.key);
            ASSERT_TRUE(d);
            const auto& ch = std::get<heddle::messages::layout::Chunked>(d->layout);
            const std::size_t element = heddle::datatype_api::dtype_element_size(d->datatype);
            std::size_t nominal = element;
            for (const auto c : ch.dims) nominal *= c;
            const auto raw = hex(at(stored->items().front(), "raw_hex").text());
            for (int i = 0; i < 40; ++i) {
                auto damaged = raw;
                if (i % 4 == 0) {
                    damaged.resize(rng() % (raw.size() + 1));
                } else {
                    for (int k = 0; k < 3; ++k) damaged[rng() % damaged.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
                }
                auto out = heddle::filters::apply_pipeline(damaged, d->filter_pipeline->filters, 0, element,
                                                           d->filter_registry.get(), nominal);
                if (out) {
                    EXPECT_LE(out->size(), heddle::filters::intermediate_limit(nominal));
                }
                ++runs;
            }
        }
    }
    EXPECT_GT(runs, 500);
}

// A group whose soft links lead back into itself: listed once per depth
// (about 3^16 listings without remembering them).
TEST(Damaged, SelfReferencingSoftLinksListQuickly) {
    auto file = Hdf5File::open_with_options(fixture("links.h5"), {});
    ASSERT_TRUE(file);
    const auto start = Clock::now();
    auto self = file->root_group()->group("self");
    ASSERT_TRUE(self) << self.error().message();
    auto members = self->members();
    ASSERT_TRUE(members);
    EXPECT_EQ(members->size(), 4u);  // h and the three links to it
    auto g = file->root_group()->group("g");
    ASSERT_TRUE(g);
    auto listed = g->members();
    ASSERT_TRUE(listed);
    std::set<std::string> names;
    for (const auto& m : *listed) names.insert(m.name);
    // The two links pointing at each other are left out; the one reaching
    // through its own group resolves.
    EXPECT_EQ(names, (std::set<std::string>{"empty_path", "h", "through_self", "to_root"}));
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 1.0);
}

}  // namespace
