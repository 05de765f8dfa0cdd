// The reader against netCDF-C: every numeric variable of the generated
// fixtures, whole and by random selections, bit for bit as netCDF4 reads it
// (auto mask and scale off), and the group trees as a netCDF4 walk sees them
// less the reader's documented differences (coordinate variables are
// dimensions; groups list inherited dimensions; several variable-length
// strings in one attribute are dropped).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

#include "fixture_support.hpp"
#include "heddle/storage.hpp"
#include "nerrit/nerrit.hpp"

using namespace nerrit;
using namespace nerrit_test;
using vorlant_base::json::Value;

namespace {

// Chooses the backend from the first eight bytes and returns the reader wrapped in an NcFile. The
// metadata mode reaches only the NetCDF-4 branch; a classic file is opened the same way in both
// modes.
Result<NcFile> open_path(const std::string& path, NcMetadataMode mode = NcMetadataMode::Lossy) {
    // Zeroed so that sniff_format gets eight defined bytes even when the file is missing or
    // shorter than that; a failed read is not tested here.
    std::uint8_t head[8] = {};
    {
        // The stream lives in its own block, so it is closed before the file is opened again
        // below.
        std::ifstream in(path, std::ios::binary);
        in.read(reinterpret_cast<char*>(head), 8);
    }
    const auto format = VORLANT_TRY(sniff_format(head, 8));
    if (format != NcFormat::Nc4) {
        // Kept open as the access layer keeps it: large whole reads copy
        // the file by positioned reads.
        auto map = heddle::storage::MemoryMap::open_with_descriptor(path);
        if (!map) return std::unexpected(Error(std::move(map).error()));
        auto f = VORLANT_TRY(classic::ClassicFile::from_mmap(std::move(*map), format));
        // The index picks the alternative of Inner: 0 is the classic reader, 1 the HDF5-backed
        // one. The format is passed alongside and has to agree with it.
        return NcFile{NcFile::Inner(std::in_place_index<0>, std::move(f)), format};
    }
    auto h = heddle::Hdf5File::open(path);
    if (!h) return std::unexpected(Error(std::move(h).error()));
    nc4::Nc4File f(std::move(*h), mode);
    // Asked before the next line moves f away. The leading bytes settle only that this is the HDF5
    // branch; whether the file keeps to the classic model is known once it is open.
    const auto fmt = f.is_classic_model() ? NcFormat::Nc4Classic : NcFormat::Nc4;
    return NcFile{NcFile::Inner(std::in_place_index<1>, std::move(f)), fmt};
}

// A JSON null as selection means the whole variable. A real selection goes to the backend that
// holds the file, and a null classic() means it is the NetCDF-4 one.
Result<heddle::NdArray<double>> read(const NcFile& f, const std::string& var, const Value& sel) {
    if (sel.is_null()) return f.read_variable_as_f64(var);
    if (const auto* c = f.classic()) return c->read_variable_slice_as_f64(var, selection(sel));
    return f.nc4()->read_variable_slice_as_f64(var, selection(sel));
}

// Where two lists of f64 bit patterns first differ, "" when they are equal
// (the whole lists are too long to print).
std::string first_difference(const std::vector<std::uint64_t>& got, const std::vector<std::uint64_t>& want) {
    // Lengths are compared first, so that below a mismatch found in one list is also a valid
    // position in the other. For {1, 2} against {1, 3} the result is "value 1: bits 0x2, 0x3
    // wanted".
    if (got.size() != want.size()) return fmt::format("{} values, {} wanted", got.size(), want.size());
    const auto [g, w] = std::ranges::mismatch(got, want);
    if (g == got.end()) return "";
    return fmt::format("value {}: bits {:#x}, {:#x} wanted", g - got.begin(), *g, *w);
}

// The bit pattern as a decimal number, so 1.0 becomes "4607182418800017408". Text made this way
// tells -0.0 from 0.0 and lets a NaN equal itself, with no rounding from printing.
std::string f64_bits(double v) { return std::to_string(std::bit_cast<std::uint64_t>(v)); }

// An attribute as the generator prints it: [name, tag, [values as text]].
std::string attr_text(const types::NcAttribute& a) {
    std::vector<std::string> vals;
    std::visit(
        [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            // Strings need their own branch ahead of the general one, which would walk a
            // std::string and print its characters as numbers.
            if constexpr (std::is_same_v<V, std::string>) {
                vals.push_back(v);
            } else if constexpr (std::is_same_v<V, std::vector<std::string>>) {
                vals = v;
            } else {
                for (const auto x : v) {
                    if constexpr (std::is_floating_point_v<std::decay_t<decltype(x)>>) {
                        // A float is widened to double first, so 0.5f and 0.5 give the same
                        // digits; the tag in the final text still keeps the two types apart.
                        vals.push_back(f64_bits(static_cast<double>(x)));
                    } else {
                        vals.push_back(std::to_string(x));
                    }
                }
            }
        },
        a.value.value);
    // The parts are joined as name|tag|values: an attribute n with tag 3 and the values 1 and 2
    // reads "n|3|1,2". expected_attrs must build exactly this form, since the two are compared as
    // plain strings.
    return fmt::format("{}|{}|{}", a.name, static_cast<int>(a.value.tag()), fmt::join(vals, ","));
}

std::vector<std::string> attrs_text(const std::vector<types::NcAttribute>& attrs) {
    std::vector<std::string> out;
    for (const auto& a : attrs) out.push_back(attr_text(a));
    return out;
}

// Counterpart of attr_text for the generator's triples: item 0 is the name, 1 the tag number, 2
// the list of values, which are already text and are taken unchanged.
std::vector<std::string> expected_attrs(const Value& v) {
    std::vector<std::string> out;
    for (const auto& a : v.items()) {
        std::vector<std::string> vals;
        for (const auto& x : a.items()[2].items()) vals.push_back(x.text());
        out.push_back(fmt::format("{}|{}|{}", a.items()[0].text(), a.items()[1].text(), fmt::join(vals, ",")));
    }
    return out;
}

// netCDF4 lists in creation order, the HDF5 reader in its link order
// (by name): NetCDF-4 members are compared by name, classic ones in order.
std::vector<const Value*> by_name(const Value& list, bool sorted) {
    // Pointers into the list, not copies, so the list has to outlive the result. The callers pass
    // parts of the document that expected() keeps for the whole run.
    std::vector<const Value*> out;
    for (const auto& v : list.items()) out.push_back(&v);
    if (sorted) {
        std::ranges::stable_sort(out, {}, [](const Value* v) { return at(*v, "name").text(); });
    }
    return out;
}

// Compares one level and calls itself for the subgroups; where grows into a path for the messages.
// An ASSERT here returns from this call only, so after a failure in one subgroup the caller goes
// on with the next.
void compare_group(const types::NcGroup& g_in, const Value& e, const std::string& where, bool nc4) {
    // A copy, because the sorting below must not reorder the tree that the file object hands out
    // by reference.
    types::NcGroup g = g_in;
    if (nc4) {
        // Only this level is sorted; each recursive call sorts its own. Both sides are ordered by
        // the same string comparison, which is what allows pairing them by index later.
        std::ranges::stable_sort(g.variables, {}, &types::NcVariable::name);
        std::ranges::stable_sort(g.groups, {}, &types::NcGroup::name);
    }
    EXPECT_EQ(g.name, at(e, "name").text()) << where;
    std::vector<std::string> dims, want_dims;
    // Dimensions are compared in the order listed, for NetCDF-4 too. One with 4 entries that can
    // grow reads "time:4:true", so a wrong size or unlimited flag fails as well as a wrong name.
    for (const auto& d : g.dimensions) dims.push_back(fmt::format("{}:{}:{}", d.name, d.size, d.is_unlimited));
    for (const auto& d : at(e, "dims").items()) {
        want_dims.push_back(
            fmt::format("{}:{}:{}", d.items()[0].text(), d.items()[1].text(), d.items()[2].as_bool()));
    }
    EXPECT_EQ(dims, want_dims) << where;
    // Works on its own copy of the texts. For classic files it changes nothing, so there a
    // different attribute order counts as a failure.
    auto sorted_if = [&](std::vector<std::string> v) {
        if (nc4) std::ranges::sort(v);
        return v;
    };
    EXPECT_EQ(sorted_if(attrs_text(g.attributes)), sorted_if(expected_attrs(at(e, "attrs")))) << where;
    const auto vars = by_name(at(e, "vars"), nc4);
    // The counts must agree before the loop, which indexes g.variables with positions taken from
    // the expected list.
    ASSERT_EQ(g.variables.size(), vars.size()) << where;
    for (std::size_t i = 0; i < vars.size(); ++i) {
        const auto& v = g.variables[i];
        const auto& w = *vars[i];
        const auto here = where + "/" + v.name;
        EXPECT_EQ(v.name, at(w, "name").text()) << here;
        std::vector<std::string> names, want;
        // Names stay in axis order and are never sorted: a variable over (lat, lon) must not pass
        // as (lon, lat).
        for (const auto& d : v.dimensions) names.push_back(d.name);
        for (const auto& d : at(w, "dims").items()) want.push_back(d.text());
        EXPECT_EQ(names, want) << here;
        EXPECT_EQ(v.dtype.kind(), num(at(w, "kind"))) << here;
        EXPECT_EQ(sorted_if(attrs_text(v.attributes)), sorted_if(expected_attrs(at(w, "attrs")))) << here;
    }
    const auto groups = by_name(at(e, "groups"), nc4);
    ASSERT_EQ(g.groups.size(), groups.size()) << where;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        compare_group(g.groups[i], *groups[i], where + "/" + g.groups[i].name, nc4);
    }
}

}  // namespace

// Each listed read is checked for shape and then for exact bits, from the file and, for most
// classic files, from memory as well. A failed ASSERT ends the whole test, a failed EXPECT lets
// the remaining reads run.
TEST(Fixtures, EveryReadEqualsNetcdf4BitForBit) {
    // Counts listed reads, not sources: a classic variable read from file and from memory adds
    // one.
    std::size_t reads = 0;
    for (const auto& file : at(expected(), "files").items()) {
        const auto name = at(file, "file").text();
        auto f = open_path(fixture(name));
        ASSERT_TRUE(f) << name << ": " << f.error().message();
        EXPECT_EQ(static_cast<int>(f->format), static_cast<int>(num(at(file, "format")))) << name;
        // A classic file is read from the file and again from its bytes in
        // memory; the sparse one is too large to hold.
        std::optional<NcFile> in_memory;
        // classic() is null for a NetCDF-4 file, so those are read from the file alone and
        // in_memory stays empty.
        if (f->classic() && name != "sparse_cdf2.nc") {
            auto m = NcFile::from_bytes_with_options(read_file(fixture(name)), {});
            ASSERT_TRUE(m) << name << ": " << m.error().message();
            in_memory.emplace(std::move(*m));
        }
        for (const auto& r : at(file, "reads").items()) {
            const auto var = at(r, "var").text();
            std::vector<std::size_t> shape;
            for (const auto& x : at(r, "shape").items()) shape.push_back(num(x));
            const auto want = bits_file(at(r, "values").text());
            // The second entry is null when there is no copy in memory, and the loop skips it.
            for (const NcFile* source : {&*f, in_memory ? &*in_memory : nullptr}) {
                if (source == nullptr) continue;
                const char* how = source == &*f ? " (file)" : " (memory)";
                auto got = read(*source, var, at(r, "sel"));
                ASSERT_TRUE(got) << name << " " << var << how << ": " << got.error().message();
                EXPECT_EQ(got->shape(), shape) << name << " " << var << how;
                // Compared as bit patterns, since with == a NaN would differ from itself and -0.0
                // would pass for 0.0.
                EXPECT_EQ(first_difference(bits(got->values()), want), "") << name << " " << var << how;
            }
            ++reads;
        }
        // find gives null for a file listed without a tree, and its groups are then not compared.
        if (const auto* tree = file.find("tree")) {
            auto root = f->root();
            ASSERT_TRUE(root) << name << ": " << root.error().message();
            compare_group(root->get(), *tree, name, f->nc4() != nullptr);
        }
    }
    // Without this, an empty or badly shortened list of expected reads would let the loops run
    // through and the test pass.
    EXPECT_GT(reads, 100u);
}

TEST(Fixtures, StreamedCdf5HeaderReadsAsNoRecords) {
    const auto& s = at(expected(), "stream5");
    auto f = open_path(fixture(at(s, "file").text()));
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(f->classic()->numrecs, 0u);
    auto rec = f->read_variable_as_f64(at(s, "record_var").text());
    ASSERT_TRUE(rec) << rec.error().message();
    // The record dimension comes first and counts 0 while the other keeps its 3, so the read
    // succeeds with an empty array instead of failing.
    EXPECT_EQ(rec->shape(), (std::vector<std::size_t>{0, 3}));
    auto fixed = f->read_variable_as_f64(at(s, "fixed_var").text());
    ASSERT_TRUE(fixed);
    // Variables without the record dimension keep their data whatever the record count says.
    EXPECT_EQ(fixed->values()[19], 28.5);
}

TEST(Fixtures, LossyDimensionsOfBrokenDimensionLists) {
    const auto path = fixture(at(at(expected(), "h5"), "file").text());
    auto f = open_path(path);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->format, NcFormat::Nc4);
    const auto dims_of = [&](const char* v) {
        std::vector<std::string> out;
        for (const auto& d : f->variable(v)->get().dimensions) out.push_back(fmt::format("{}:{}", d.name, d.size));
        return out;
    };
    EXPECT_EQ(dims_of("field"), (std::vector<std::string>{"lat:721", "lon:1440"}));
    // Here the name is made from the extent: 5 gives dim_5, and two axes of the same length share
    // that name.
    EXPECT_EQ(dims_of("square"), (std::vector<std::string>{"dim_5:5", "dim_5:5"}));
    EXPECT_EQ(dims_of("linked"), (std::vector<std::string>{"lat:721", "lon:1440"}));
    // The coordinate variable lat is held in the tree as a dimension, so looking it up as a
    // variable fails, yet reading by name still reaches its dataset. Index 720 is the last of its
    // 721 values.
    EXPECT_EQ(f->variable("lat").error().message(), "variable not found: lat");
    EXPECT_EQ(f->read_variable_as_f64("lat")->values()[720], 720.0);

    // Opening succeeds even in Strict mode; the fault comes out when root() asks for the tree.
    auto strict = open_path(path, NcMetadataMode::Strict);
    ASSERT_TRUE(strict);
    auto root = strict->root();
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error().message(), "invalid data: dataset 'be_u16' is missing required DIMENSION_LIST metadata");
}

TEST(Fixtures, DecodersEqualStructUnpack) {
    const auto blob = read_file(fixture("decoders.bin"));
    const auto& dec = at(expected(), "decoders");
    // Decodes the same bytes as each type in turn: 16 bytes would make eight i16 or two f64. Bits
    // must be as wide as T, as bit_cast demands, and serves the floating-point types only. An
    // ASSERT leaves just this lambda, so the other types are still checked.
    const auto check = [&]<class T, class Bits>(const char* word) {
        auto got = classic::data::NcReadType<T>::decode_bulk_be(blob, blob.size() / sizeof(T));
        ASSERT_TRUE(got);
        const auto& want = at(dec, word).items();
        ASSERT_EQ(got->size(), want.size()) << word;
        for (std::size_t i = 0; i < want.size(); ++i) {
            if constexpr (std::is_floating_point_v<T>) {
                // Bits are taken at the type's own width, with no widening of float to double, so
                // the pattern compared is the one that was decoded.
                ASSERT_EQ(std::to_string(std::bit_cast<Bits>((*got)[i])), want[i].text()) << word << " " << i;
            } else {
                ASSERT_EQ(std::to_string((*got)[i]), want[i].text()) << word << " " << i;
            }
        }
    };
    // T and Bits appear in no parameter, so they cannot be deduced and the call operator has to be
    // named with them.
    check.operator()<std::int16_t, std::uint16_t>("i16");
    check.operator()<std::uint16_t, std::uint16_t>("u16");
    check.operator()<std::int32_t, std::uint32_t>("i32");
    check.operator()<std::uint32_t, std::uint32_t>("u32");
    check.operator()<float, std::uint32_t>("f32");
    check.operator()<std::int64_t, std::uint64_t>("i64");
    check.operator()<std::uint64_t, std::uint64_t>("u64");
    check.operator()<double, std::uint64_t>("f64");
}

TEST(Fixtures, ConcurrentFirstLookupsShareOneTree) {
    auto f = open_path(fixture("nc4.nc"));
    ASSERT_TRUE(f);
    // Sized before the threads start, and each thread writes only its own slot, so neither vector
    // needs a lock.
    std::vector<const types::NcGroup*> seen(16, nullptr);
    std::vector<std::string> errors(16);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) {
        // i is captured by value because the loop goes on changing it; the rest is captured by
        // reference and outlives the threads, which are joined below.
        threads.emplace_back([&, i] {
            try {
                // A starting gate: each thread reports in and spins until all 16 have, so that the
                // first calls to root_group overlap instead of running one after another.
                ready.fetch_add(1);
                while (ready.load() < 16) std::this_thread::yield();
                auto g = f->nc4()->root_group();
                if (g) seen[i] = &g->get();
                else errors[i] = g.error().message();
            } catch (const std::exception& e) {
                // An exception that left the thread function would end the whole program through
                // std::terminate, so it is turned into text and checked after the join.
                errors[i] = e.what();
            } catch (...) {
                errors[i] = "unknown exception";
            }
        });
    }
    // Joining makes the threads' writes visible here, so the slots can be read without further
    // synchronisation.
    for (auto& t : threads) t.join();
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(errors[i], "");
        EXPECT_EQ(seen[i], seen[0]);
    }
    // Sixteen null pointers would also be equal to each other; this rules that out.
    EXPECT_NE(seen[0], nullptr);
}

TEST(Fixtures, StrictModeAndCycles) {
    // netCDF-C writes no DIMENSION_LIST for a scalar: no fault in Strict mode.
    auto classic_model = open_path(fixture("nc4classic.nc"), NcMetadataMode::Strict);
    ASSERT_TRUE(classic_model);
    auto root = classic_model->root();
    ASSERT_TRUE(root) << root.error().message();
    const auto* scalar = root->get().variable("scalar");
    ASSERT_NE(scalar, nullptr);
    EXPECT_TRUE(scalar->dimensions.empty());
    EXPECT_EQ(scalar->data_size, 2u);

    // Several variable-length strings in one attribute: Strict refuses the
    // tree, Lossy leaves the attribute out.
    auto strict = open_path(fixture("nc4.nc"), NcMetadataMode::Strict);
    ASSERT_TRUE(strict);
    auto refused = strict->root();
    ASSERT_FALSE(refused);
    // The HDF5 reader describes variable-length strings as sequences of
    // unsigned bytes, and several of those are no NetCDF attribute value.
    EXPECT_TRUE(refused.error().message().starts_with(
        "invalid data: attribute 'several' uses unsupported NetCDF-4 datatype VarLen { base: FixedPoint { size: 1, "
        "signed: false"))
        << refused.error().message();

    // A hard link back to an enclosing group ends in an error, not a loop.
    auto cycle = open_path(fixture("cycle.h5"));
    // Lossy is the default mode here, so the cycle is an error even where other metadata faults
    // are tolerated.
    ASSERT_TRUE(cycle);
    auto tree = cycle->root();
    ASSERT_FALSE(tree);
    EXPECT_TRUE(tree.error().message().ends_with("links back to an enclosing group")) << tree.error().message();
    // Reading by path works although the tree of this file could not be built.
    EXPECT_EQ(cycle->read_variable_as_f64("g/d")->values()[2], 2.0);
}

TEST(Fixtures, DimensionListFaultsStrictAndLossy) {
    // One group per fault (dimlists.h5, written by h5py): Strict mode names
    // the fault, Lossy mode names the dimension from the dataset's extent,
    // here the root's x of the same size.
    const auto& info = at(expected(), "dimlists");
    // Opened directly, not through open_path, so that one handle serves both modes and each group
    // can be built on its own; a fault in one group then cannot hide the next.
    auto h = heddle::Hdf5File::open(fixture(at(info, "file").text()));
    ASSERT_TRUE(h) << h.error().message();
    struct Case {
        const char* group;
        std::string strict;  // empty: the dataset's dimension is x in both modes
    };
    // The texts leave out the "invalid data: " prefix, which the comparison below adds. The
    // address in the last case is printed in hexadecimal, so a listed 800 would read 0x320.
    const std::vector<Case> cases = {
        {"attached", ""},
        {"missing", "dataset 'd' is missing required DIMENSION_LIST metadata"},
        {"empty", "dataset 'd' has empty DIMENSION_LIST metadata"},
        {"truncated", "dataset 'd' has truncated DIMENSION_LIST metadata"},
        {"unresolved", "dataset 'd' has an unresolved DIMENSION_LIST reference"},
        {"undefined", "dataset 'd' has an unresolved DIMENSION_LIST reference"},
        {"unreadable", "dataset 'd' has unreadable DIMENSION_LIST heap object: invalid global heap signature"},
        {"absent_object", "dataset 'd' references missing DIMENSION_LIST heap object 999"},
        {"no_refs", "dataset 'd' has empty DIMENSION_LIST references"},
        {"not_a_scale", fmt::format("dataset 'd' references unknown dimension scale address {:#x}",
                                    num(at(info, "plain")))},
    };
    for (const auto& c : cases) {
        auto strict = nc4::groups::build_group_at_path(*h, c.group, NcMetadataMode::Strict, false);
        if (c.strict.empty()) {
            ASSERT_TRUE(strict) << c.group << ": " << strict.error().message();
        } else {
            ASSERT_FALSE(strict) << c.group;
            EXPECT_EQ(strict.error().message(), "invalid data: " + c.strict) << c.group;
        }
        auto lossy = nc4::groups::build_group_at_path(*h, c.group, NcMetadataMode::Lossy, false);
        // Lossy mode has to build every group of the table, including those that Strict mode has
        // just refused.
        ASSERT_TRUE(lossy) << c.group << ": " << lossy.error().message();
        const auto* d = lossy->variable("d");
        ASSERT_NE(d, nullptr) << c.group;
        // Checked before element 0 is used below.
        ASSERT_EQ(d->dimensions.size(), 1u) << c.group;
        // The name is x, not one made from the size like dim_5 in the earlier test, which shows
        // that the root's dimension was found.
        EXPECT_EQ(d->dimensions[0].name, "x") << c.group;
        EXPECT_EQ(d->dimensions[0].size, 4u) << c.group;
    }
}
