// The access layer over the generated NetCDF fixtures (NERRIT_FIXTURES) and
// small hand-made files: opening and its error nesting, dimension
// inference, attribute values, the direct HDF5 road and the first-record
// reads, and the GOES-like and AIFS-like files against netCDF4.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <sys/wait.h>
#include <unistd.h>

#include "../../nerrit/tests/classic_bytes.hpp"
#include "../../nerrit/tests/fixture_support.hpp"
#include "talvex/talvex.hpp"

using namespace nerrit_test;
using talvex::AttributeValue;
using talvex::File;

namespace {

File open(const std::string& name) {
    auto f = File::open_with_options(fixture(name), talvex::default_open_options());
    if (!f) throw std::runtime_error(f.error().message());
    return std::move(*f);
}

std::string open_error(const std::vector<std::uint8_t>& bytes) {
    const auto path = ::testing::TempDir() + "talvex_open_probe.bin";
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    auto by_path = File::open_with_options(path, talvex::default_open_options());
    auto by_bytes = File::from_bytes_with_options(bytes, talvex::default_open_options());
    std::remove(path.c_str());
    const auto a = by_path ? std::string("ok") : by_path.error().message();
    const auto b = by_bytes ? std::string("ok") : by_bytes.error().message();
    EXPECT_EQ(a, b);
    return a;
}

std::vector<double> values(std::span<const double> v) { return {v.begin(), v.end()}; }

}  // namespace

TEST(TalvexOpen, ErrorsNestTheReaderText) {
    EXPECT_EQ(open_error({'C', 'D', 'F'}), "NetCDF read error: invalid NetCDF magic bytes");
    EXPECT_EQ(open_error({'C', 'D', 'F', 3}), "NetCDF read error: unsupported NetCDF format version 3");
    EXPECT_EQ(open_error({0x89, 'H', 'D', 'F', 0x0D, 0x0A}), "NetCDF read error: invalid NetCDF magic bytes");
    std::vector<std::uint8_t> user_block(600, 0);
    const std::uint8_t sig[8] = {0x89, 'H', 'D', 'F', 0x0D, 0x0A, 0x1A, 0x0A};
    std::copy(sig, sig + 8, user_block.begin() + 512);
    EXPECT_EQ(open_error(user_block), "NetCDF read error: invalid NetCDF magic bytes");
    std::vector<std::uint8_t> broken(sig, sig + 8);
    broken.resize(64, 0xAB);
    const auto hdf5 = open_error(broken);
    EXPECT_TRUE(hdf5.starts_with("NetCDF read error: HDF5 error: ")) << hdf5;
    auto missing = File::open_with_options("/nonexistent/x.nc", talvex::default_open_options());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "NetCDF read error: I/O error: No such file or directory");
    ASSERT_NE(missing.error().source(), nullptr);
    EXPECT_TRUE(missing.error().source()->io_source().has_value());
}

TEST(TalvexOpen, FormatsAndDirectHandles) {
    const auto cdf1 = open("cdf1.nc");
    EXPECT_EQ(cdf1.reader->format, nerrit::NcFormat::Classic);
    EXPECT_EQ(cdf1.hdf5, nullptr);
    EXPECT_EQ(cdf1.path, fixture("cdf1.nc"));
    const auto nc4 = open("nc4.nc");
    EXPECT_EQ(nc4.reader->format, nerrit::NcFormat::Nc4);
    EXPECT_NE(nc4.hdf5, nullptr);
    EXPECT_EQ(open("nc4classic.nc").reader->format, nerrit::NcFormat::Nc4Classic);
    const auto bytes = read_file(fixture("cdf5.nc"));
    auto mem = File::from_bytes_with_options(bytes, talvex::default_open_options());
    ASSERT_TRUE(mem);
    EXPECT_FALSE(mem->path);
    EXPECT_EQ(mem->reader->format, nerrit::NcFormat::Cdf5);
}

TEST(TalvexMetadata, InferredRecordSizesAndLookups) {
    // The unlimited dimension of a NetCDF-4 file without coordinate
    // variable: its scale says 0, the variable using it says 3.
    const auto f = open("nc4classic.nc");
    const auto time = f.dimension("time");
    ASSERT_TRUE(time);
    EXPECT_EQ(time->size, 3u);
    EXPECT_TRUE(time->is_unlimited);
    EXPECT_EQ(f.variable("v")->dimensions[0].size, 3u);

    // A classic file without records: every read has extent 0, no entry.
    using nerrit_test::header;
    auto w = header(nerrit::NcFormat::Classic, 0, {{"time", 0}, {"x", 2}},
                    {{"time", {0}, 6, 8, 0}, {"v", {0, 1}, 5, 8, 0}});
    auto empty = File::from_bytes_with_options(w.b, talvex::default_open_options());
    ASSERT_TRUE(empty) << empty.error().message();
    EXPECT_TRUE(empty->dimension_overrides->empty());
    EXPECT_EQ(empty->dimension("time")->size, 0u);

    const auto nc4 = open("nc4.nc");
    for (const auto* path : {"g1/g2/y", "/g1/g2/y", "g1//g2/y/"}) {
        const auto v = nc4.variable(path);
        ASSERT_TRUE(v) << path;
        EXPECT_EQ(v->name, "y");
    }
    EXPECT_FALSE(nc4.variable("g1/missing/y"));
    EXPECT_FALSE(nc4.variable(""));
    EXPECT_FALSE(nc4.variable("/"));
    EXPECT_EQ(nc4.attribute("g1/note")->as_string(), "child");
    const auto temp = nc4.variable("temp");
    EXPECT_TRUE(temp->attribute("units"));
    EXPECT_FALSE(temp->attribute("Units"));
    EXPECT_EQ(temp->data_type, 4);
    // Several variable-length strings in one attribute are dropped; one is
    // a text.
    EXPECT_FALSE(nc4.attribute("several"));
    EXPECT_EQ(nc4.attribute("one_string")->as_string(), "only");
}

TEST(TalvexMetadata, AttributeValueConversions) {
    struct Case {
        AttributeValue value;
        std::optional<double> first;
        std::optional<std::vector<double>> all;
    };
    const std::vector<Case> cases = {
        {{std::vector<std::int8_t>{-1}}, -1.0, std::vector<double>{-1.0}},
        {{std::vector<std::uint8_t>{255}}, 255.0, std::vector<double>{255.0}},
        {{std::vector<double>{}}, std::nullopt, std::vector<double>{}},
        {{std::string("1.5")}, std::nullopt, std::nullopt},
        {{std::vector<std::uint64_t>{UINT64_MAX}}, 18446744073709551616.0, std::vector<double>{18446744073709551616.0}},
        {{std::vector<std::int64_t>{-9007199254740993}}, -9007199254740992.0, std::vector<double>{-9007199254740992.0}},
        {{std::vector<float>{0.1f, 2.0f}}, static_cast<double>(0.1f), std::vector<double>{static_cast<double>(0.1f), 2.0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.value.as_f64(), c.first);
        EXPECT_EQ(c.value.as_f64_vec(), c.all);
    }
    EXPECT_EQ((talvex::Attribute{"a", {std::vector<std::string>{"a", "b"}}}.as_string()), std::nullopt);
    EXPECT_EQ((talvex::Attribute{"a", {std::vector<std::string>{"a"}}}.as_string()), "a");
    EXPECT_EQ((talvex::Attribute{"a", {std::string()}}.as_string()), "");
}

TEST(TalvexRead, DirectDatasetReadsTellSignsApart) {
    const auto f = open("broken_dimlist.h5");
    ASSERT_NE(f.hdf5, nullptr);
    struct Case {
        const char* name;
        std::vector<double> want;
    };
    const std::vector<Case> cases = {{"u32", {4294967295.0, 1}}, {"u16", {65535, 1}}, {"be_u16", {65535, 1}},
                                     {"i8", {-1, -128}},         {"u8", {255, 0}}};
    for (const auto& c : cases) {
        auto ds = f.hdf5->dataset(c.name);
        ASSERT_TRUE(ds) << c.name;
        auto whole = talvex::read_hdf5_dataset_as_f64(*ds, std::nullopt);
        ASSERT_TRUE(whole) << c.name << ": " << whole.error().message();
        EXPECT_EQ(whole->values, c.want) << c.name;
        auto one = talvex::read_hdf5_dataset_as_f64(*ds, heddle::dataset::Selection{heddle::dataset::Index{0}});
        ASSERT_TRUE(one);
        EXPECT_TRUE(one->shape.empty());
        EXPECT_EQ(one->values, std::vector<double>{c.want[0]}) << c.name;
    }
    auto i64 = f.hdf5->dataset("i64");
    EXPECT_EQ(talvex::read_hdf5_dataset_as_f64(*i64, std::nullopt).error().message(),
              "HDF5 read error: i64: type mismatch: expected u8, got FixedPoint(size=8)");
    EXPECT_EQ(talvex::read_hdf5_dataset_as_f64(*i64, heddle::dataset::Selection{heddle::dataset::Slice{}})
                  .error()
                  .message(),
              "HDF5 read error: type mismatch: expected u8, got FixedPoint(size=8)");
}

// A direct read that fails for its own cause says that cause. Before, every
// failing road reported the unsigned 8-bit attempt: "type mismatch: expected
// u8, got FloatingPoint { ... }" for a float dataset whose filter is missing.
TEST(TalvexRead, DirectReadFailuresSayTheReadersCause) {
    heddle::OpenOptions options;
    options.filter_registry = heddle::filters::FilterRegistry::empty();
    auto file = heddle::Hdf5File::open_with_options(fixture("nc4.nc"), std::move(options));
    ASSERT_TRUE(file) << file.error().message();
    auto temp = file->dataset("temp");
    ASSERT_TRUE(temp);
    EXPECT_EQ(talvex::read_hdf5_dataset_as_f64(*temp, std::nullopt).error().message(),
              "HDF5 read error: temp: unsupported filter: filter id 1");
    const heddle::dataset::Selection first{heddle::dataset::Index{0}, heddle::dataset::Slice{}, heddle::dataset::Slice{}};
    EXPECT_EQ(talvex::read_hdf5_dataset_as_f64(*temp, first).error().message(),
              "HDF5 read error: unsupported filter: filter id 1");
    // A selection of the wrong rank says so too.
    EXPECT_EQ(talvex::read_hdf5_dataset_as_f64(*temp, heddle::dataset::Selection{heddle::dataset::Index{0}})
                  .error()
                  .message(),
              "HDF5 read error: invalid data: slice has 1 dimensions but dataset has 3");
}

TEST(TalvexRead, FirstRecordOrAll) {
    const auto f = open("nc4.nc");
    const auto temp = f.read_array_f64_first_record_or_all("temp");
    ASSERT_TRUE(temp) << temp.error().message();
    EXPECT_EQ(temp->shape, (std::vector<std::size_t>{6, 7}));
    const auto whole = f.read_array_f64("temp");
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->shape, (std::vector<std::size_t>{3, 6, 7}));
    EXPECT_EQ(temp->values, std::vector<double>(whole->values.begin(), whole->values.begin() + 42));
    const auto grid = f.read_array_f64_first_record_or_all("big_endian");
    EXPECT_EQ(grid->shape, (std::vector<std::size_t>{6, 7}));
    EXPECT_EQ(grid->values[41], -41000.0);
    EXPECT_EQ(f.read_array_f64_first_record_or_all("nope").error().message(), "variable not found: nope");
    EXPECT_EQ(f.read_array_f64("names").error().message(),
              "NetCDF read error: type mismatch: expected numeric type, got String");
    const auto scalar = f.read_array_f64("scalar");
    EXPECT_TRUE(scalar->shape.empty());
    EXPECT_EQ(scalar->values, std::vector<double>{2.5});
    EXPECT_EQ(*f.variable("big_endian")->values_f64(), grid->values);

    // A dataset the NetCDF view does not list: the direct road.
    const auto h = open("broken_dimlist.h5");
    const auto cube = h.read_array_f64_first_record_or_all("lat");
    ASSERT_TRUE(cube) << cube.error().message();
    EXPECT_EQ(cube->shape, (std::vector<std::size_t>{721}));

    // A classic record variable: its first record.
    const auto c = open("cdf1.nc");
    const auto rec = c.read_array_f64_first_record_or_all("c");
    ASSERT_TRUE(rec) << rec.error().message();
    EXPECT_EQ(rec->shape, (std::vector<std::size_t>{4, 5}));
    EXPECT_EQ(rec->values[19], 38.0);  // stored packed: 19 / scale_factor 0.5
}

TEST(TalvexRead, SatelliteAndArchiveLookalikesEqualNetcdf4) {
    std::size_t checked = 0;
    for (const auto& file : at(expected(), "files").items()) {
        const auto name = at(file, "file").text();
        if (name != "goes_cmip.nc" && name != "aifs_lead.nc") continue;
        const auto f = open(name);
        for (const auto& r : at(file, "reads").items()) {
            const auto var = at(r, "var").text();
            std::vector<double> got;
            if (at(r, "sel").is_null()) {
                auto a = f.read_array_f64(var);
                ASSERT_TRUE(a) << var << ": " << a.error().message();
                got = std::move(a->values);
            } else {
                auto a = f.reader->nc4()->read_variable_slice_as_f64(var, selection(at(r, "sel")));
                ASSERT_TRUE(a) << var << ": " << a.error().message();
                got = values(a->values());
            }
            EXPECT_EQ(bits(got), bits_file(at(r, "values").text())) << name << " " << var;
            ++checked;
        }
        for (const auto& m : at(file, "var_attrs").members()) {
            const auto v = f.variable(m.key);
            if (f.dimension(m.key)) {
                // A coordinate variable is a dimension scale: no variable
                // record, its values read by name above.
                EXPECT_FALSE(v) << m.key;
                continue;
            }
            ASSERT_TRUE(v) << m.key;
            for (const auto& a : m.value.items()) {
                const auto* mine = v->attribute(a.items()[0].text());
                ASSERT_NE(mine, nullptr) << m.key << " " << a.items()[0].text();
                EXPECT_EQ(mine->value.value.index(), num(a.items()[1]));
                const auto& want = a.items()[2].items();
                if (const auto text = mine->as_string()) {
                    EXPECT_EQ(*text, want[0].text());
                } else {
                    const auto vals = *mine->value.as_f64_vec();
                    ASSERT_EQ(vals.size(), want.size());
                    for (std::size_t i = 0; i < vals.size(); ++i) {
                        const bool is_float = mine->value.value.index() == 4 || mine->value.value.index() == 5;
                        EXPECT_EQ(is_float ? std::to_string(std::bit_cast<std::uint64_t>(vals[i]))
                                           : fmt::format("{}", static_cast<long long>(vals[i])),
                                  want[i].text());
                    }
                }
            }
        }
    }
    if (checked == 0) GTEST_SKIP() << "fixtures made without --big";
}

TEST(TalvexMetadata, UnlimitedDimensionsAreAsLongAsTheirLongestVariable) {
    // infer.nc: two unlimited dimensions without coordinate variable, whose
    // variables hold different numbers of records. The reader gives them
    // netCDF-C's length, the most records any variable holds (time: Atext's
    // 7, rec: f_pair's 9), so nothing is left to infer. Before, the reader
    // said 0 and the inference chose 5 and 4 from the lightest variables,
    // while a_cube read its own 3 records under a dimension of 5.
    const auto f = open("infer.nc");
    struct Case {
        const char* dim;
        std::size_t size;
    };
    for (const auto& c : std::vector<Case>{{"time", 7}, {"rec", 9}}) {
        EXPECT_EQ(f.reader->dimension(c.dim)->get().size, c.size) << c.dim;
        const auto d = f.dimension(c.dim);
        ASSERT_TRUE(d) << c.dim;
        EXPECT_EQ(d->size, c.size) << c.dim;
        EXPECT_TRUE(d->is_unlimited) << c.dim;
    }
    EXPECT_TRUE(f.dimension_overrides->empty());
    EXPECT_EQ(f.variable("a_cube")->dimensions[0].size, 7u);
    // The records a variable lacks read as its fill value.
    const auto a_cube = f.read_array_f64("a_cube");
    ASSERT_TRUE(a_cube) << a_cube.error().message();
    EXPECT_EQ(a_cube->shape, (std::vector<std::size_t>{7, 10, 20}));
    EXPECT_EQ(a_cube->values[3 * 200 - 1], 1.0);
    EXPECT_EQ(a_cube->values[3 * 200], static_cast<double>(9.9692099683868690e+36f));
    // A child group's own dimension of the same name has its own length.
    const auto v = f.variable("sub/v");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->dimensions[0].name, "time");
    EXPECT_EQ(v->dimensions[0].size, 2u);
    EXPECT_EQ(f.read_array_f64("sub/v")->shape, (std::vector<std::size_t>{2}));
}

TEST(TalvexRead, DirectRoadWhenTheReaderCannotRead) {
    // The NetCDF view opened without any filter cannot undo temp's deflate
    // and shuffle; the direct handle always has the built-in filters.
    auto options = talvex::default_open_options();
    options.filter_registry = heddle::filters::FilterRegistry::empty();
    auto opened = File::open_with_options(fixture("nc4.nc"), std::move(options));
    ASSERT_TRUE(opened) << opened.error().message();
    const auto& f = *opened;
    const auto reference = open("nc4.nc").read_array_f64("temp");
    ASSERT_TRUE(reference);

    const auto nc = f.reader->nc4()->read_variable_as_f64("temp");
    ASSERT_FALSE(nc);
    const std::string reader_text = "NetCDF read error: HDF5 error: temp: unsupported filter: filter id 1";
    EXPECT_EQ("NetCDF read error: " + nc.error().message(), reader_text);

    const auto direct = f.read_array_f64("temp");
    ASSERT_TRUE(direct) << direct.error().message();
    EXPECT_EQ(direct->shape, reference->shape);
    EXPECT_EQ(bits(direct->values), bits(reference->values));
    // The same read from bytes takes the same road.
    auto options2 = talvex::default_open_options();
    options2.filter_registry = heddle::filters::FilterRegistry::empty();
    const auto mem = File::from_bytes_with_options(read_file(fixture("nc4.nc")), std::move(options2));
    ASSERT_TRUE(mem);
    EXPECT_EQ(bits(mem->read_array_f64("temp")->values), bits(reference->values));

    // No fallback: the first record of a 3-D variable, and a handle's values.
    const auto first = f.read_array_f64_first_record_or_all("temp");
    ASSERT_FALSE(first);
    // A selection's error carries no dataset path.
    EXPECT_EQ(first.error().message(), "NetCDF read error: HDF5 error: unsupported filter: filter id 1");
    const auto handle = f.variable("temp");
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle->values_f64().error().message(), reader_text);

    // Both roads failing: the reader's error, not the direct read's.
    EXPECT_EQ(f.read_array_f64("names").error().message(),
              "NetCDF read error: type mismatch: expected numeric type, got String");
    const auto missing = f.read_array_f64("nope");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message().starts_with("NetCDF read error: HDF5 error: ")) << missing.error().message();
    // Unfiltered data need no fallback.
    EXPECT_EQ(f.read_array_f64("big_endian")->values[41], -41000.0);
}

// A classic file that shrinks while it is open (another process rewrites
// it) fails every read cleanly, naming the file and the variable: small
// reads, large ones and first-record slices alike, each run in a child
// process so that a fault would show as a failed row. Before, reads under
// 64 KiB went through the memory map and ended the process with SIGBUS (or,
// within the file's last page, read zeros as data), and larger ones failed
// without naming either.
TEST(TalvexRead, AClassicFileThatShrinksWhileOpenFailsEveryReadCleanly) {
    struct Case {
        const char* fixture;  // written by netCDF4
        const char* variable;
        bool first_record;    // read_array_f64_first_record_or_all
        std::uintmax_t keep;  // bytes left once open
    };
    const Case cases[] = {
        {"bulk2.nc", "r_i1", false, 8192},   // 33 KB record slabs: through the map before
        {"bulk2.nc", "v_i2", false, 8192},   // 140 KB fixed
        {"bulk2.nc", "v_f8", false, 8192},   // 560 KB fixed
        {"cdf2.nc", "grid", false, 64},      // within the file's one page: zeros before
        {"cdf2.nc", "c", true, 64},          // a first-record slice
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + " " + c.variable);
        const auto path = ::testing::TempDir() + "talvex_shrinking_" + c.variable + ".nc";
        std::filesystem::copy_file(fixture(c.fixture), path, std::filesystem::copy_options::overwrite_existing);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // 0: a clean error naming both; 1: the read succeeded; 2: an
            // error that names neither; 3: the file did not open.
            auto f = File::open_with_options(path, talvex::default_open_options());
            if (!f) ::_exit(3);
            std::filesystem::resize_file(path, c.keep);
            auto r = c.first_record ? f->read_array_f64_first_record_or_all(c.variable) : f->read_array_f64(c.variable);
            if (r) ::_exit(1);
            const std::string text = r.error().message();
            const bool named = text.find(path) != std::string::npos &&
                               text.find(std::string("variable '") + c.variable + "'") != std::string::npos;
            ::_exit(named ? 0 : 2);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        if (WIFEXITED(status)) EXPECT_EQ(WEXITSTATUS(status), 0);
        std::filesystem::remove(path);
    }
    // What the message reads, in this process.
    const auto path = ::testing::TempDir() + "talvex_shrinking_text.nc";
    std::filesystem::copy_file(fixture("bulk2.nc"), path, std::filesystem::copy_options::overwrite_existing);
    auto f = File::open_with_options(path, talvex::default_open_options());
    ASSERT_TRUE(f) << f.error().message();
    std::filesystem::resize_file(path, 8192);
    auto r = f->read_array_f64("v_f8");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "NetCDF read error: I/O error: reading variable 'v_f8' of " + path +
                                       ": failed to fill whole buffer");
    std::filesystem::remove(path);
}
