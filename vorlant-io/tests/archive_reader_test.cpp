// The local archive reader against netCDF4's and h5py's reads of files they
// wrote (tests/fixtures/make_archive_fixtures.py, run by CTest before this
// binary): grids, planes on every road and format, members and statistics,
// extraction, decodes, the cache of mapped files, and archive paths.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "archive_fixtures.hpp"
#include "vorlant_io/earth2_archive/archive.hpp"
#include "vorlant_io/earth2_archive/leads.hpp"
#include "vorlant_io/earth2_archive/reading.hpp"
#include "vorlant_io/field_loader.hpp"

namespace {

namespace fs = std::filesystem;
namespace e2 = vorlant_io::earth2_archive;
using e2::Earth2DataFile;
using e2::Earth2EnsembleSelector;
using e2::Earth2EnsembleStat;
using e2::Earth2Grid;
using vorlant_core::CanonicalField;
using vorlant_core::FieldSelector;
using vorlant_core::VerticalSelector;

using archive_test::fixtures;

fs::path fixture(std::string_view name) { return fixtures() / std::string(name); }

// Wraps archive_test::reference, which returns an empty list when the file cannot be read. The
// expectation turns that into a named failure, so a comparison against nothing is reported with
// the file and variable rather than only as a size mismatch. It does not stop the test: the empty
// list is still returned and the caller goes on.
std::vector<double> reference(std::string_view file, std::string_view name) {
    std::vector<double> out = archive_test::reference(file, name);
    EXPECT_FALSE(out.empty()) << "missing reference " << file << "/" << name;
    return out;
}

// Reads the whole file into memory. The iterator pair in braces selects the range constructor,
// because iterators cannot be elements of a byte list. A file that cannot be opened gives an empty
// vector and no failure here, so the reader under test is then handed zero bytes.
std::vector<std::uint8_t> bytes_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Bit for bit, NaN equal to NaN.
::testing::AssertionResult same_values(std::span<const double> got, std::span<const double> want) {
    // The sizes are compared first because the loop indexes both spans by the length of got. A
    // shorter reference would otherwise be read past its end.
    if (got.size() != want.size()) {
        return ::testing::AssertionFailure() << "size " << got.size() << " != " << want.size();
    }
    for (std::size_t i = 0; i < got.size(); ++i) {
        // NaNs are matched by kind because their payload bits may differ between numpy and the
        // reader. Other values are compared as 64-bit patterns, which is stricter than ==: 0.0 and
        // -0.0 count as different here.
        const bool both_nan = std::isnan(got[i]) && std::isnan(want[i]);
        if (!both_nan && std::bit_cast<std::uint64_t>(got[i]) != std::bit_cast<std::uint64_t>(want[i])) {
            return ::testing::AssertionFailure() << "at " << i << ": " << got[i] << " != " << want[i];
        }
    }
    return ::testing::AssertionSuccess();
}

// The ways one file is opened: the HDF5 reader over a memory map (NetCDF-4
// only), the access layer by path, the access layer from bytes.
enum class Road { Hdf5, NetCdfPath, NetCdfBytes };
// Tests loop over this list for each fixture. The HDF5 road comes first and cannot open the
// classic files, so loops over both formats must either expect an empty result there or skip it.
constexpr Road kRoads[] = {Road::Hdf5, Road::NetCdfPath, Road::NetCdfBytes};
const char* road_name(Road r) { return r == Road::Hdf5 ? "hdf5" : r == Road::NetCdfPath ? "netcdf-path" : "netcdf-bytes"; }

// Opens a file on one road and wraps the result in the common Earth2DataFile type. The two kinds
// of failure are treated differently: an HDF5 refusal comes back quietly as nothing, while a
// failure of the access layer is also recorded as a test failure.
std::optional<Earth2DataFile> open_road(const fs::path& path, Road road) {
    if (road == Road::Hdf5) {
        auto h = e2::open_hdf5_mmap(path);
        // No failure is added here, since a classic file is expected to be refused on this road.
        // The caller knows which format it asked for and decides whether an empty result is wrong.
        if (!h) return std::nullopt;
        return Earth2DataFile{std::move(*h)};
    }
    // Only the bytes road reads the file into memory. On the path road the vector stays empty, and
    // open_file is told the path instead, so each road exercises one way in.
    const auto bytes = road == Road::NetCdfBytes ? bytes_of(path) : std::vector<std::uint8_t>{};
    auto nc = road == Road::NetCdfPath ? e2::open_file({}, path.string()) : e2::open_file(bytes, std::nullopt);
    if (!nc) {
        ADD_FAILURE() << nc.error().message();
        return std::nullopt;
    }
    return Earth2DataFile{std::move(*nc)};
}

std::string text_of(const vorlant_io::IoError& e) { return e.message(); }

// The selectors' fields of an archive as the field loader reads them (from
// the file's path when given, else from its bytes), and the selectors
// refused.
struct ArchiveFields {
    std::vector<vorlant_core::SelectedField2D> fields;
    std::vector<FieldSelector> missing;
};

// Turns each selector into a want, runs the public loader for model Aifs with 32-bit values, and
// sorts the answer back into selector terms: served fields on one side, the selectors of refused
// wants on the other. A refused want is not an error of the call; only a file-level failure
// returns one.
vorlant_io::Result<ArchiveFields, vorlant_io::IoError> load_archive(
    std::span<const std::uint8_t> bytes, std::optional<std::string_view> path,
    const std::vector<FieldSelector>& selectors, Earth2EnsembleSelector ensemble = Earth2EnsembleSelector::deterministic()) {
    std::vector<vorlant_io::FieldWant> wants;
    for (const FieldSelector& s : selectors) wants.push_back(vorlant_io::FieldWant::of(s));
    auto loaded = vorlant_io::load_fields_from_bytes<float>(vorlant_core::ModelId::Aifs, bytes, path, wants,
                                                            vorlant_io::ReadAt{}, ensemble);
    if (!loaded) return vorlant_base::fail(std::move(loaded).error());
    ArchiveFields out;
    // The dereference relies on each want having been built from a selector a few lines up. A want
    // made from a Read value must not be passed through this helper. The same holds for
    // r.want.selector() on the refused side.
    for (vorlant_io::LoadedField& f : loaded->fields) out.fields.push_back(*vorlant_io::selected_field(std::move(f)));
    for (const vorlant_io::RefusedWant& r : loaded->refused) out.missing.push_back(*r.want.selector());
    return out;
}

// The third member of the selector is left at its default, so the tests differ only in field and
// level.
FieldSelector sel(CanonicalField field, VerticalSelector v) { return FieldSelector{field, v, {}}; }

// --- grid -----------------------------------------------------------------

TEST(ArchiveGrid, WrapRule) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The target range is (-180, 180]: both 180 and -180 give 180, and the first step beyond wraps
    // to the other side, 180.25 - 360 = -179.75. Several turns are taken off at once, as 720.5 -
    // 720 = 0.5. Infinities have no remainder and give NaN.
    const struct {
        double in;
        double out;
    } cases[] = {
        {180.0, 180.0},   {-180.0, 180.0}, {360.0, 0.0},      {359.75, -0.25}, {180.25, -179.75},
        {-180.25, 179.75}, {540.0, 180.0}, {-540.0, 180.0},   {720.5, 0.5},    {0.0, 0.0},
        // A remainder, not steps: 1e300 mod 360 lands in range and the call ends.
        {1e300, std::fmod(1e300, 360.0) > 180 ? std::fmod(1e300, 360.0) - 360 : std::fmod(1e300, 360.0)},
        {inf, nan},       {-inf, nan},     {nan, nan},
    };
    for (const auto& c : cases) {
        const double got = e2::wrap_longitude(c.in);
        if (std::isnan(c.out)) {
            // The sign bit is checked as well as the NaN itself. A remainder of infinity can come
            // out as a NaN with the sign bit set on some processors, which std::isnan alone would
            // accept although its bits differ from the plain quiet NaN.
            EXPECT_TRUE(std::isnan(got) && !std::signbit(got)) << c.in;
        } else {
            EXPECT_EQ(got, c.out) << c.in;
        }
    }
}

// Checks how the longitudes are wrapped, sorted and repeated over the rows, with a small grid
// whose order is written out and a 0.25 degree one checked against the references. lon_order[p] is
// the file column that ends up at grid column p, which the plane readers need to put values in the
// same order.
TEST(ArchiveGrid, QuadAndGlobalLongitudesOnEveryRoad) {
    for (const char* name : {"quad_nc4", "quad_cdf2", "global_nc4", "global_cdf2"}) {
        const bool classic = std::string_view(name).ends_with("cdf2");
        for (const Road road : kRoads) {
            SCOPED_TRACE(std::string(name) + " " + road_name(road));
            auto file = open_road(fixture(std::string(name) + ".nc"), road);
            if (road == Road::Hdf5) {
                // The HDF5 road must open the NetCDF-4 files and must refuse the classic ones, so
                // both outcomes are pinned. After the check a refused classic file has nothing
                // more to test on this road.
                ASSERT_EQ(file.has_value(), !classic);
                if (!file) continue;
            }
            auto grid = Earth2Grid::from_data_file(*file);
            ASSERT_TRUE(grid) << text_of(grid.error());
            if (std::string_view(name).starts_with("quad")) {
                // File column 3 wraps to -90 and becomes the first grid column; columns 0, 1 and 2
                // follow at 0, 90 and 180. Only the first row of lon is compared next, because lon
                // holds one value per grid point, row after row.
                EXPECT_EQ(grid->lon_order, (std::vector<std::size_t>{3, 0, 1, 2}));
                EXPECT_EQ(std::vector<double>(grid->lon.begin(), grid->lon.begin() + 4),
                          (std::vector<double>{-90, 0, 90, 180}));
                EXPECT_EQ(grid->ny, 3u);
                continue;
            }
            const auto order = reference(name, "lon_order");
            const auto row = reference(name, "lon_row");
            const auto lat = reference(name, "lat");
            ASSERT_EQ(grid->nx, 1440u);
            ASSERT_EQ(grid->ny, lat.size());
            // With columns 0.25 degrees apart, file column 721 lies at 721 * 0.25 = 180.25 and
            // column 720 at exactly 180. The sorted row therefore starts just after the wrap and
            // ends on the column before it.
            EXPECT_EQ(grid->lon_order.front(), 721u);  // 180.25 -> -179.75
            EXPECT_EQ(grid->lon_order.back(), 720u);   // 180 stays 180
            // The references are stored as 64-bit floats, so the index is widened for the
            // comparison. Column numbers up to 1439 are exact in that type.
            for (std::size_t p = 0; p < 1440; ++p) ASSERT_EQ(static_cast<double>(grid->lon_order[p]), order[p]);
            // Each row must repeat the same longitudes bit for bit. Latitude is constant along a
            // row and is sampled at columns 0, 97, 194 and so on up to 1358, which keeps the
            // number of expectations low while still touching the whole width.
            for (std::size_t j = 0; j < grid->ny; ++j) {
                EXPECT_TRUE(same_values(std::span(grid->lon).subspan(j * 1440, 1440), row));
                for (std::size_t p = 0; p < 1440; p += 97) EXPECT_EQ(grid->lat[j * 1440 + p], lat[j]);
            }
        }
    }
}

TEST(ArchiveGrid, InfiniteAndHugeLongitudesArePlacedNotLooped) {
    auto file = open_road(fixture("wild_lon.nc"), Road::Hdf5);
    ASSERT_TRUE(file);
    auto grid = Earth2Grid::from_data_file(*file);
    ASSERT_TRUE(grid) << text_of(grid.error());
    // [inf, 10, 1e300, -inf, -180, 360]: 360 -> 0, -180 -> 180, the
    // infinities become NaN and go last in file order; 1e300 lands on its
    // remainder (equal values keep file order).
    const double r = e2::wrap_longitude(1e300);
    // The expected order depends on where 1e300 falls after wrapping, so it is built from the
    // computed remainder. File column 5 (360, wrapped to 0) and column 1 (10) are the marks it is
    // placed between. At exactly 0 column 2 precedes column 5, and at exactly 10 it follows column
    // 1, because ties keep file order.
    std::vector<std::size_t> want;
    if (r <= 0) want = {2, 5, 1, 4};
    else if (r < 10) want = {5, 2, 1, 4};
    else want = {5, 1, 2, 4};
    // Columns 0 and 3 hold the infinities. As NaN they cannot be ordered against numbers, so they
    // go after the finite longitudes, in the order they have in the file.
    want.push_back(0);
    want.push_back(3);
    EXPECT_EQ(grid->lon_order, want);
}

// --- planes ----------------------------------------------------------------

TEST(ArchivePlanes, EveryVariableEqualsNetcdf4OnEveryRoadAndFormat) {
    const char* vars[] = {"sp", "t2m", "d2m", "u10m", "v10m", "msl", "tcc", "tcw", "tp", "t1000", "q850", "z500", "w50",
                          "t70", "u925"};
    for (const char* name : {"global_nc4", "global_cdf2"}) {
        for (const Road road : kRoads) {
            auto file = open_road(fixture(std::string(name) + ".nc"), road);
            // Skips the classic file on the HDF5 road. On the other two roads an open that failed
            // has already been recorded by open_road, so skipping does not hide it.
            if (!file) continue;
            auto grid = Earth2Grid::from_data_file(*file);
            ASSERT_TRUE(grid);
            for (const char* var : vars) {
                SCOPED_TRACE(std::string(name) + " " + road_name(road) + " " + var);
                auto plane = e2::read_2d(*file, *grid, var);
                ASSERT_TRUE(plane) << text_of(plane.error());
                EXPECT_TRUE(same_values(*plane, reference(name, var)));
                // The file holds one plane per variable, so asking for member 3 must neither fail
                // nor change the values. This differs from read_hdf5_2d, which refuses a member
                // selector on such a shape in the error tests below.
                auto selected = e2::read_2d_selected(*file, *grid, var, Earth2EnsembleSelector::make_member(3));
                ASSERT_TRUE(selected) << text_of(selected.error());
                EXPECT_TRUE(same_values(*selected, *plane));  // no member dimension: the plane itself
            }
        }
    }
}

// Reads the same member by several calls that must agree bit for bit: the selector form, the slice
// form, and for member 0 also the plain read and the deterministic selector. A change to how the
// member dimension is strided shows up as a difference between them or from the reference.
TEST(ArchivePlanes, MembersOnEveryRoadAndFormat) {
    for (const char* name : {"quad_nc4", "quad_cdf2"}) {
        for (const Road road : kRoads) {
            auto file = open_road(fixture(std::string(name) + ".nc"), road);
            if (!file) continue;
            auto grid = Earth2Grid::from_data_file(*file);
            ASSERT_TRUE(grid);
            for (const char* var : {"t2m", "u10m", "t850", "q850", "d2m"}) {
                SCOPED_TRACE(std::string(name) + " " + road_name(road) + " " + var);
                for (std::uint16_t k = 0; k < 4; ++k) {
                    // References are named by variable and member index counted from 0, for
                    // example "t850_m3" for the last of the four.
                    const auto want = reference(name, fmt::format("{}_m{}", var, k));
                    auto member = e2::read_2d_selected(*file, *grid, var, Earth2EnsembleSelector::make_member(k));
                    ASSERT_TRUE(member) << text_of(member.error());
                    EXPECT_TRUE(same_values(*member, want)) << k;
                    auto slice = e2::read_member_2d_slice(*file, *grid, var, k);
                    ASSERT_TRUE(slice) << text_of(slice.error());
                    EXPECT_TRUE(same_values(*slice, want));
                }
                // A plain read of a variable with a member dimension gives member 0. The
                // deterministic selector must give the same plane, so a caller that asks for no
                // member gets the first one and not an error.
                auto first = e2::read_2d(*file, *grid, var);
                ASSERT_TRUE(first) << text_of(first.error());
                EXPECT_TRUE(same_values(*first, reference(name, fmt::format("{}_m0", var))));
                auto deterministic = e2::read_2d_selected(*file, *grid, var, Earth2EnsembleSelector::deterministic());
                ASSERT_TRUE(deterministic);
                EXPECT_TRUE(same_values(*deterministic, *first));
            }
            // An aggregate is returned as stored, not recomputed.
            auto mean = e2::read_2d_selected(*file, *grid, "t2m", Earth2EnsembleSelector::make_statistic(Earth2EnsembleStat::Mean));
            ASSERT_TRUE(mean);
            EXPECT_TRUE(same_values(*mean, reference(name, "t2m_mean")));
        }
    }
}

// Within a last bit of the reference, NaN equal to NaN.
::testing::AssertionResult close_values(std::span<const double> got, std::span<const double> want) {
    if (got.size() != want.size()) {
        return ::testing::AssertionFailure() << "size " << got.size() << " != " << want.size();
    }
    for (std::size_t i = 0; i < got.size(); ++i) {
        // The NaN test comes first because a comparison with NaN is false and would let a mismatch
        // through. The tolerance is relative above 1 and absolute below it: a reference of 298.5
        // allows about 3e-10, while a reference of 0 allows 1e-12.
        if (std::isnan(got[i]) != std::isnan(want[i]) ||
            (!std::isnan(want[i]) && std::fabs(got[i] - want[i]) > 1e-12 * std::fmax(1.0, std::fabs(want[i])))) {
            return ::testing::AssertionFailure() << "at " << i << ": " << got[i] << " != " << want[i];
        }
    }
    return ::testing::AssertionSuccess();
}

// Packed and filled variables (scale_factor/add_offset, _FillValue,
// missing_value, valid_range, valid_min/valid_max, _Unsigned) read as
// netCDF4 reads them with masking and unpacking on, on every road of both
// containers. Before, a classic file gave the stored codes (2985 for
// 298.5 K, -9999 for a filled point) and a NetCDF-4 file was refused
// ("unsupported Earth2 HDF5 dtype").
TEST(ArchivePlanes, PackedAndFilledVariablesReadAsNetcdf4UnpacksThem) {
    for (const char* name : {"packed_nc4", "packed_cdf2"}) {
        for (const Road road : kRoads) {
            auto file = open_road(fixture(std::string(name) + ".nc"), road);
            if (!file) continue;
            auto grid = Earth2Grid::from_data_file(*file);
            ASSERT_TRUE(grid);
            for (const char* var : {"t2m", "msl", "tcc", "tp06", "t850", "u10m"}) {
                SCOPED_TRACE(std::string(name) + " " + road_name(road) + " " + var);
                auto plane = e2::read_2d(*file, *grid, var);
                ASSERT_TRUE(plane) << text_of(plane.error());
                EXPECT_TRUE(close_values(*plane, reference(name, var)));
                auto selected = e2::read_2d_selected(*file, *grid, var, Earth2EnsembleSelector::deterministic());
                ASSERT_TRUE(selected) << text_of(selected.error());
                // The selector road is held against the plane just read rather than against the
                // reference again, so unpacking must give the same result whichever call is used.
                EXPECT_TRUE(close_values(*selected, *plane));
            }
            SCOPED_TRACE(std::string(name) + " " + road_name(road) + " members");
            // The packed member variable has to be unpacked and masked in the slice read as well
            // as in the whole read, so each of its three members is checked through both calls.
            for (std::uint16_t k = 0; k < 3; ++k) {
                const auto want = reference(name, fmt::format("t2m_members.{}", k));
                auto member = e2::read_2d_selected(*file, *grid, "t2m_members", Earth2EnsembleSelector::make_member(k));
                ASSERT_TRUE(member) << text_of(member.error());
                EXPECT_TRUE(close_values(*member, want)) << k;
                auto slice = e2::read_member_2d_slice(*file, *grid, "t2m_members", k);
                ASSERT_TRUE(slice) << text_of(slice.error());
                EXPECT_TRUE(close_values(*slice, want)) << k;
            }
            auto mean = e2::read_2d_selected(*file, *grid, "t2m_members",
                                             Earth2EnsembleSelector::make_statistic(Earth2EnsembleStat::Mean));
            ASSERT_TRUE(mean) << text_of(mean.error());
            EXPECT_TRUE(close_values(*mean, reference(name, "t2m_members.mean")));
        }
        // The extraction hands the unpacked values on, the fill as NaN.
        const fs::path path = fixture(std::string(name) + ".nc");
        // This part goes through the field loader rather than the reader, by path only and with
        // one selector. It shows that packed codes do not leak into the fields a map is drawn
        // from.
        const FieldSelector t2m = sel(CanonicalField::Temperature, VerticalSelector::height_above_ground(2));
        auto out = load_archive({}, path.native(), {t2m});
        ASSERT_TRUE(out) << text_of(out.error());
        ASSERT_EQ(out->fields.size(), 1u);
        const auto want = reference(name, "t2m");
        std::vector<double> got(out->fields[0].values.begin(), out->fields[0].values.end());
        for (std::size_t i = 0; i < want.size(); ++i) {
            if (std::isnan(want[i])) {
                EXPECT_TRUE(std::isnan(got[i])) << name << " " << i;
            } else {
                // The field holds 32-bit values, so the reference is narrowed the same way and
                // then compared exactly. Neighbouring floats near 298.5 are about 3e-5 apart, far
                // coarser than the last-bit differences allowed for the 64-bit planes above.
                EXPECT_EQ(out->fields[0].values[i], static_cast<float>(want[i])) << name << " " << i;
            }
        }
    }
}

// The window of the archive's precipitation: tp06 the six hours ending at
// the lead (titled and labelled as such, not as a total from the run's
// start), tp from the start.
TEST(ArchiveExtraction, PrecipitationWindowIsTheVariableRead) {
    using W = vorlant_io::AccumulationWindow;
    // With tp06 the window is the six hours before the lead, so lead 48 gives 48 - 6 = 42 to 48.
    // The window therefore depends on which variable the file holds as well as on the lead, and
    // the file has to be opened to know it.
    EXPECT_EQ(e2::precipitation_window_from_bytes({}, fixture("packed_cdf2.nc").native(), 48), (W{42, 48}));
    EXPECT_EQ(e2::precipitation_window_from_bytes({}, fixture("packed_nc4.nc").native(), 6), (W{0, 6}));
    // At lead 0 nothing has accumulated yet, so there is no window at all rather than one that is
    // empty or starts before the run.
    EXPECT_EQ(e2::precipitation_window_from_bytes({}, fixture("packed_nc4.nc").native(), 0), std::nullopt);
    // This file holds tp and no six-hour variable is read, so the window runs from the start of
    // the run: 0 to 12. For tp06 at the same lead the last check of this test expects 6 to 12.
    EXPECT_EQ(e2::precipitation_window_from_bytes({}, fixture("global_nc4.nc").native(), 12), (W{0, 12}));
    EXPECT_EQ(e2::precipitation_window_from_bytes({}, fixture("plain.nc").native(), 12), std::nullopt);
    const auto bytes = bytes_of(fixture("packed_cdf2.nc"));
    EXPECT_EQ(e2::precipitation_window_from_bytes(bytes, std::nullopt, 12), (W{6, 12}));
}

TEST(ArchiveStatistics, EqualNumpyOverOneTwoAndFiftyMembers) {
    const Earth2EnsembleStat stats[] = {Earth2EnsembleStat::Mean, Earth2EnsembleStat::Std, Earth2EnsembleStat::Min,
                                        Earth2EnsembleStat::Max,  Earth2EnsembleStat::P10, Earth2EnsembleStat::P50,
                                        Earth2EnsembleStat::P90};
    // One member is the edge case where spread is zero and each percentile is the only value. Two
    // members show how ties between ranks are settled, and fifty exercise a realistic sort. The
    // suffix of the statistic also names its reference, as in "t2m_" followed by
    // aggregate_suffix().
    for (const char* name : {"ens1", "ens2", "ens50"}) {
        for (const Road road : kRoads) {
            auto file = open_road(fixture(std::string(name) + ".nc"), road);
            ASSERT_TRUE(file);
            auto grid = Earth2Grid::from_data_file(*file);
            ASSERT_TRUE(grid);
            for (const auto stat : stats) {
                SCOPED_TRACE(std::string(name) + " " + road_name(road) + " " + stat.aggregate_suffix());
                auto plane = e2::read_2d_selected(*file, *grid, "t2m", Earth2EnsembleSelector::make_statistic(stat));
                ASSERT_TRUE(plane) << text_of(plane.error());
                EXPECT_TRUE(same_values(*plane, reference(name, "t2m_" + stat.aggregate_suffix())));
            }
            // The all-NaN column (row 0, file column 3 = grid column 7 after
            // 0..315 wraps to -135..180 sorted) is NaN for min and max, not
            // an infinite extreme.
            for (const auto stat : {Earth2EnsembleStat::Min, Earth2EnsembleStat::Max}) {
                auto plane = e2::read_2d_selected(*file, *grid, "t2m", Earth2EnsembleSelector::make_statistic(stat));
                ASSERT_TRUE(plane);
                // The grid column is looked up through lon_order instead of being written as a
                // number, so the check holds for whatever order the wrap produces. The search ends
                // only because file column 3 is in the grid. As the NaN column is in row 0, the
                // column number is also the index into the plane.
                std::size_t column = 0;
                while (grid->lon_order[column] != 3) ++column;
                EXPECT_TRUE(std::isnan((*plane)[column]));
            }
            // The member asked for differs by file because it must be below that file's member
            // count: 7 of fifty, 1 of two, 0 of one. The single reference t2m_member has to be
            // written for the same indices, so a change here needs the matching change in the
            // fixture script.
            auto member = e2::read_2d_selected(*file, *grid, "t2m",
                                               Earth2EnsembleSelector::make_member(std::string_view(name) == "ens50" ? 7
                                                                                   : std::string_view(name) == "ens2" ? 1
                                                                                                                       : 0));
            ASSERT_TRUE(member);
            EXPECT_TRUE(same_values(*member, reference(name, "t2m_member")));
        }
    }
}

TEST(ArchiveStatistics, SmallColumnsByHand) {
    // Two members 1 and 3: mean 2, std 1, min 1, max 3, p10 1, p50 3, p90 3.
    const std::vector<double> two = {1.0, 3.0};
    // The arguments after the values are the member count and the number of points, here 2 and 1.
    // Std divides by the number of members, sqrt((1 + 1) / 2) = 1, where the sample form would
    // give about 1.41. Percentiles pick a stored member and do not interpolate: p50 is 3, not 2.
    const struct {
        Earth2EnsembleStat stat;
        double want;
    } cases[] = {{Earth2EnsembleStat::Mean, 2}, {Earth2EnsembleStat::Std, 1}, {Earth2EnsembleStat::Min, 1},
                 {Earth2EnsembleStat::Max, 3},  {Earth2EnsembleStat::P10, 1}, {Earth2EnsembleStat::P50, 3},
                 {Earth2EnsembleStat::P90, 3}};
    for (const auto& c : cases) EXPECT_EQ(e2::ensemble_statistic(two, 2, 1, c.stat)[0], c.want);
    // A NaN member: mean and std NaN, min and max ignore it, the sort puts it last.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> with_nan = {5.0, nan, 1.0};
    EXPECT_TRUE(std::isnan(e2::ensemble_statistic(with_nan, 3, 1, Earth2EnsembleStat::Mean)[0]));
    EXPECT_EQ(e2::ensemble_statistic(with_nan, 3, 1, Earth2EnsembleStat::Min)[0], 1.0);
    EXPECT_EQ(e2::ensemble_statistic(with_nan, 3, 1, Earth2EnsembleStat::Max)[0], 5.0);
    // Sorted, the column is 1, 5, NaN. The NaN keeps its place in the count, so the middle of
    // three is 5. Had it been dropped, the two remaining values would still give 5, but p90 below
    // would then not be NaN.
    EXPECT_EQ(e2::ensemble_statistic(with_nan, 3, 1, Earth2EnsembleStat::P50)[0], 5.0);
    // The 90th percentile of three members falls on the last rank, where the sort put the NaN.
    // High percentiles thus turn NaN before low ones do, unlike min and max, which skip it.
    EXPECT_TRUE(std::isnan(e2::ensemble_statistic(with_nan, 3, 1, Earth2EnsembleStat::P90)[0]));
}

// --- extraction -------------------------------------------------------------

TEST(ArchiveExtraction, FormulasAndConversionsEqualNumpy) {
    using V = VerticalSelector;
    // Each row is checked twice: the whole plane exactly against numpy, and a few points against
    // values worked by hand. The second check guards against the fixture script and the reader
    // sharing one wrong formula, which an exact match alone would not show.
    const struct {
        FieldSelector selector;
        const char* reference;
        const char* units;
        std::vector<std::pair<std::size_t, double>> approx;  // (point, value worked by hand to two decimals)
    } rows[] = {
        // T 293.15 / Td 283.15; T = Td = 200 K meets the 1 Pa floor; T = Td = 300 K.
        {sel(CanonicalField::RelativeHumidity, V::height_above_ground(2)), "rh2m", "%", {{0, 52.51}, {1, 30.97}, {2, 100.0}}},
        // T 280 K, q 0.005 at 850 hPa.
        {sel(CanonicalField::RelativeHumidity, V::isobaric_hpa(850)), "rh850", "%", {{0, 68.73}}},
        // q 0 meets the 0.001 hPa floor; q 0.01.
        {sel(CanonicalField::Dewpoint, V::isobaric_hpa(850)), "dpt850", "K", {{1, 192.70}, {2, 284.68}}},
        {sel(CanonicalField::GeopotentialHeight, V::isobaric_hpa(500)), "gh500", "gpm", {{0, 5000.0}}},
        {sel(CanonicalField::TotalCloudCover, V::entire_atmosphere()), "tcc", "%", {{0, 50.0}}},
        // No tp06 in the file: tp in metres times 1000.
        {sel(CanonicalField::TotalPrecipitation, V::surface()), "tp", "kg/m^2", {{0, 12.3}}},
    };
    for (const Road road : kRoads) {
        auto file = open_road(fixture("formulas.nc"), road);
        ASSERT_TRUE(file);
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(road_name(road)) + " " + row.reference);
            // The plane the loader's archive source reads, as the lanes get it (32 bits).
            const auto grid = e2::checked_grid(*file);
            // checked_grid has to come before the plane is read, since read_selector_plane takes
            // the grid it returns and lays the values out by it.
            ASSERT_TRUE(grid) << text_of(grid.error());
            auto out = e2::read_selector_plane(*file, *grid, row.selector, Earth2EnsembleSelector::deterministic(),
                                               std::nullopt);
            ASSERT_TRUE(out) << text_of(out.error());
            // The result has two layers. An error means the read failed, while a result without a
            // plane means the selector has none. Both must be ruled out before the double
            // dereference.
            ASSERT_TRUE(out->has_value());
            const auto& plane = **out;
            EXPECT_EQ(plane.units, row.units);
            // The plane is compared after narrowing to 32 bits, and the reference is narrowed the
            // same way. The formulas may then differ in the last bits of 64-bit arithmetic without
            // failing, except where the narrowing itself would round differently.
            const std::vector<float> values(plane.values.begin(), plane.values.end());
            const auto want = reference("formulas", row.reference);
            ASSERT_EQ(values.size(), want.size());
            for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(values[i], static_cast<float>(want[i])) << i;
            // The hand values are rounded to two decimals, so they may be off by 0.005. The
            // tolerance is just above that, which leaves a little room for the 32-bit rounding of
            // the plane.
            for (const auto& [i, value] : row.approx) EXPECT_NEAR(values[i], value, 0.006) << i;
        }
    }
}

TEST(ArchiveExtraction, ServedAndMissingSelectorsOnBothFormats) {
    using V = VerticalSelector;
    const struct {
        FieldSelector selector;
        const char* variable;  // nullptr: missing
    } rows[] = {
        {sel(CanonicalField::Pressure, V::surface()), "sp"},
        {sel(CanonicalField::Temperature, V::height_above_ground(2)), "t2m"},
        {sel(CanonicalField::Dewpoint, V::height_above_ground(2)), "d2m"},
        {sel(CanonicalField::PressureReducedToMeanSeaLevel, V::mean_sea_level()), "msl"},
        {sel(CanonicalField::UWind, V::height_above_ground(10)), "u10m"},
        {sel(CanonicalField::VWind, V::height_above_ground(10)), "v10m"},
        {sel(CanonicalField::PrecipitableWater, V::entire_atmosphere()), "tcw"},
        {sel(CanonicalField::Temperature, V::isobaric_hpa(1000)), "t1000"},
        {sel(CanonicalField::UWind, V::isobaric_hpa(925)), "u925"},
        {sel(CanonicalField::VWind, V::isobaric_hpa(70)), "v70"},
        {sel(CanonicalField::Pressure, V::isobaric_hpa(500)), nullptr},
        {sel(CanonicalField::WindSpeed, V::height_above_ground(10)), nullptr},
        {sel(CanonicalField::Temperature, V::height_above_ground(10)), nullptr},
        {sel(CanonicalField::Temperature, V::isobaric_hpa(600)), nullptr},
        {sel(CanonicalField::GeopotentialHeight, V::isobaric_hpa(925)), nullptr},
        {sel(CanonicalField::TotalCloudCover, V::height_above_ground(2)), nullptr},
    };
    // The selectors are requested in one call, served and missing ones mixed. The loop below
    // relies on both result lists keeping the order of this request.
    std::vector<FieldSelector> selectors;
    for (const auto& r : rows) selectors.push_back(r.selector);
    for (const char* name : {"global_nc4", "global_cdf2"}) {
        const fs::path path = fixture(std::string(name) + ".nc");
        const auto bytes = bytes_of(path);
        for (const bool by_path : {true, false}) {
            SCOPED_TRACE(std::string(name) + (by_path ? " path" : " bytes"));
            // Exactly one of the two sources is given: an empty span with a path, or the bytes
            // with no path. The same expectations then have to hold on both.
            auto out = load_archive(by_path ? std::span<const std::uint8_t>{} : std::span(bytes),
                                    by_path ? std::optional<std::string_view>(path.native()) : std::nullopt, selectors);
            ASSERT_TRUE(out) << text_of(out.error());
            // Counts the served fields consumed so far. Rows without a variable advance only the
            // missing list, so after the loop this must equal the number of fields returned, which
            // catches a field served in excess.
            std::size_t f = 0;
            std::vector<FieldSelector> missing;
            for (const auto& r : rows) {
                if (r.variable == nullptr) {
                    missing.push_back(r.selector);
                    continue;
                }
                // Stops the test before the index below could run past the list, as would happen
                // when a selector expected to be served was refused.
                ASSERT_LT(f, out->fields.size());
                const auto& field = out->fields[f++];
                EXPECT_EQ(field.selector, r.selector);
                const auto want = reference(name, r.variable);
                ASSERT_EQ(field.values.size(), want.size()) << r.variable;
                for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ(field.values[i], static_cast<float>(want[i])) << r.variable;
                EXPECT_EQ(field.grid.nx, 1440u);
                EXPECT_EQ(field.grid.lon.front(), -179.75f);
            }
            ASSERT_EQ(out->fields.size(), f);
            EXPECT_EQ(out->missing, missing);
        }
    }
}

TEST(ArchiveExtraction, MemberAndStatisticViewsReachTheFields) {
    // Kept as a named string because load_archive takes a view of the path, and that view has to
    // stay valid through both calls.
    const std::string path = fixture("quad_nc4.nc").string();
    const FieldSelector t2m = sel(CanonicalField::Temperature, VerticalSelector::height_above_ground(2));
    auto member = load_archive({}, path, {t2m}, Earth2EnsembleSelector::make_member(2));
    ASSERT_TRUE(member) << text_of(member.error());
    ASSERT_EQ(member->fields.size(), 1u);
    const auto want = reference("quad_nc4", "t2m_m2");
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(member->fields[0].values[i], static_cast<float>(want[i]));
    // Members are counted from 0, so in a file of four the index 4 is the first one out of range.
    // The request fails as a whole with the reader's text instead of listing the selector as
    // missing.
    auto too_far = load_archive({}, path, {t2m}, Earth2EnsembleSelector::make_member(4));
    EXPECT_EQ(text_of(too_far.error()), "earth2 archive error: member 4 requested for variable t2m, but file has 4 members");
}

// --- decodes ------------------------------------------------------------------

// The surface quantities of an archive file as the field loader's archive
// source serves the records (the derived lane's road): the values of each
// want by name, and the identity of its first field.
struct LoadedSurface {
    // Keyed by the want's own key, for example "temperature_2m" or "u_wind_10m@earth". A want the
    // file cannot serve has no entry, so callers test for its absence with contains, and at()
    // throws if an expected one was refused.
    std::map<std::string, std::vector<double>> values;
    std::optional<vorlant_core::FieldIdentity> identity;
    std::size_t nx = 0, ny = 0;
    std::string error;
};
// Loads the surface wants with 64-bit values so they can be compared bit for bit with the
// references. A failed load is handed back as text in error rather than asserted here, because the
// threaded test also calls this function and counts failures by itself.
LoadedSurface load_surface(const fs::path& path, bool by_path) {
    using vorlant_io::FieldWant;
    using vorlant_io::Read;
    const FieldWant wants[] = {FieldWant::of(Read::SurfacePressure), FieldWant::of(Read::Temperature2m),
                               FieldWant::of(Read::DewPoint2m), FieldWant::of(Read::UWind10m),
                               FieldWant::of(Read::VWind10m), FieldWant::of(Read::TerrainHeight),
                               FieldWant::of(Read::SpecificHumidity2m)};
    const std::vector<std::uint8_t> bytes = by_path ? std::vector<std::uint8_t>{} : bytes_of(path);
    const std::string path_text = path.string();
    auto loaded = vorlant_io::load_fields_from_bytes<double>(
        vorlant_core::ModelId::Aifs, bytes, by_path ? std::optional<std::string_view>(path_text) : std::nullopt, wants,
        {}, std::nullopt);
    LoadedSurface out;
    if (!loaded) {
        out.error = loaded.error().message();
        return out;
    }
    for (const auto& f : loaded->fields) {
        out.values[f.want.key()] = f.values;
        // The identity is taken from the 2 m temperature want, which is the second in the list. If
        // the wants are reordered this index has to follow, or the member checks would look at
        // another field.
        if (f.want == wants[1]) out.identity = f.identity;
        // Each field overwrites the dimensions of the one before, so the result holds those of the
        // last field served. That is enough here because the fields of one file lie on one grid.
        // Both stay 0 when nothing was served.
        out.nx = f.nx();
        out.ny = f.ny();
    }
    return out;
}

// The isobaric quantities of an archive file as the field loader's archive
// source serves the pressure record: by want, its levels (Pa, in the order
// served) and their values one level after the other.
struct LoadedLevels {
    // The two maps share their keys and run in step: the nth level in levels_pa belongs to the nth
    // block of grid-size values in values. Appending to one without the other would shift the
    // later levels.
    std::map<std::string, std::vector<double>> levels_pa;
    std::map<std::string, std::vector<double>> values;
    std::string error;
};
LoadedLevels load_levels(const fs::path& path, bool by_path) {
    using vorlant_io::FieldWant;
    using vorlant_io::Read;
    // Each::Level asks for one field per level the file holds instead of one named level, so a
    // single want can come back as many fields with the same key.
    const auto each = [](Read r) { return FieldWant::of(r, FieldWant::Each::Level); };
    const FieldWant wants[] = {each(Read::IsobaricTemperature), each(Read::IsobaricSpecificHumidity),
                               each(Read::IsobaricUWind),       each(Read::IsobaricVWind),
                               each(Read::IsobaricHeight),      each(Read::IsobaricOmega)};
    const std::vector<std::uint8_t> bytes = by_path ? std::vector<std::uint8_t>{} : bytes_of(path);
    const std::string path_text = path.string();
    auto loaded = vorlant_io::load_fields_from_bytes<double>(
        vorlant_core::ModelId::Aifs, bytes, by_path ? std::optional<std::string_view>(path_text) : std::nullopt, wants,
        {}, std::nullopt);
    LoadedLevels out;
    if (!loaded) {
        out.error = loaded.error().message();
        return out;
    }
    for (const auto& f : loaded->fields) {
        const std::string key = f.want.key();
        // A field without a level is recorded as -1, which cannot equal a real pressure. The
        // comparison of level lists then fails visibly instead of the missing level being dropped.
        out.levels_pa[key].push_back(f.level_pa.value_or(-1));
        out.values[key].insert(out.values[key].end(), f.values.begin(), f.values.end());
    }
    return out;
}

TEST(ArchiveDecode, SurfaceAndPressureOnBothRoadsAndFormats) {
    for (const char* name : {"global_nc4", "global_cdf2"}) {
        const fs::path path = fixture(std::string(name) + ".nc");
        const auto bytes = bytes_of(path);
        for (const bool by_path : {true, false}) {
            SCOPED_TRACE(std::string(name) + (by_path ? " path" : " bytes"));
            // A classic file decodes on the path road too, through the access layer.
            const LoadedSurface surface = load_surface(path, by_path);
            ASSERT_TRUE(surface.error.empty()) << surface.error;
            EXPECT_TRUE(same_values(surface.values.at("surface_pressure"), reference(name, "sp")));
            EXPECT_TRUE(same_values(surface.values.at("temperature_2m"), reference(name, "t2m")));
            EXPECT_TRUE(same_values(surface.values.at("dewpoint_2m"), reference(name, "d2m")));
            EXPECT_TRUE(same_values(surface.values.at("u_wind_10m@earth"), reference(name, "u10m")));
            EXPECT_TRUE(same_values(surface.values.at("v_wind_10m@earth"), reference(name, "v10m")));
            // Single planes: the forecast itself, no member to name. No
            // terrain, and the humidity is the dew point's to give.
            EXPECT_FALSE(surface.identity && surface.identity->member);
            EXPECT_FALSE(surface.values.contains("terrain_height"));
            EXPECT_FALSE(surface.values.contains("specific_humidity_2m"));
            EXPECT_EQ(surface.nx, 1440u);
            EXPECT_EQ(surface.ny, 4u);
            // Each want at the levels its variable is held at, highest
            // pressure first: no level 600, no z925, no w500 in the classic
            // file.
            const LoadedLevels pressure = load_levels(path, by_path);
            ASSERT_TRUE(pressure.error.empty()) << pressure.error;
            // The classic file has no w500, so the expected levels of the vertical motion differ
            // between the two formats: twelve in the NetCDF-4 file and eleven in the classic one.
            const bool w500 = std::string_view(name) == "global_nc4";
            struct Expected {
                const char* key;
                const char* variable;
                // Factor from the stored variable to the value served. For z it is 1 / 9.80665,
                // turning geopotential into height. The test multiplies by this factor, since
                // dividing by 9.80665 could differ in the last bit and the comparison below is bit
                // for bit.
                double scale;
                std::vector<double> levels_pa{}, values{};
            };
            Expected expected[] = {{"isobaric_temperature@each_level", "t", 1},
                                   {"isobaric_specific_humidity@each_level", "q", 1},
                                   {"isobaric_u_wind@earth@each_level", "u", 1},
                                   {"isobaric_v_wind@earth@each_level", "v", 1},
                                   {"isobaric_height@each_level", "z", 0.10197162129779283},
                                   {"isobaric_omega@each_level", "w", 1}};
            // Runs from high to low pressure because the loader is expected to serve the levels in
            // that order. Building the expected lists in another order would fail even with the
            // right values.
            for (const int level : {1000, 925, 850, 700, 500, 400, 300, 250, 200, 150, 100, 50}) {
                for (Expected& e : expected) {
                    const std::string_view v = e.variable;
                    // Leaves out the combinations the file does not hold. They must be absent from
                    // the served levels too, not filled with NaN, so the lists get shorter: z has
                    // no entry between 100000 and 85000 Pa.
                    if ((v == "z" && level == 925) || (v == "w" && level == 500 && !w500)) continue;
                    // Levels are named in hPa in the variable names and served in Pa, so t850
                    // belongs to 85000.
                    e.levels_pa.push_back(level * 100.0);
                    for (double x : reference(name, fmt::format("{}{}", v, level))) e.values.push_back(x * e.scale);
                }
            }
            for (const Expected& e : expected) {
                SCOPED_TRACE(e.key);
                EXPECT_EQ(pressure.levels_pa.at(e.key), e.levels_pa);
                EXPECT_TRUE(same_values(pressure.values.at(e.key), e.values));
            }
        }
    }
}

TEST(ArchiveDecode, SurfaceMembersGiveTheFirst) {
    for (const bool by_path : {true, false}) {
        // formulas.nc has no u10m: the want is refused, the others served.
        const LoadedSurface surface = load_surface(fixture("formulas.nc"), by_path);
        ASSERT_TRUE(surface.error.empty()) << surface.error;
        EXPECT_FALSE(surface.values.contains("u_wind_10m@earth"));
    }
    // Quad files hold the planes as [member, ny, nx]; member 0 on both roads
    // and formats.
    for (const char* name : {"quad_nc4", "quad_cdf2"}) {
        const fs::path path = fixture(std::string(name) + ".nc");
        for (const bool by_path : {true, false}) {
            const LoadedSurface surface = load_surface(path, by_path);
            ASSERT_TRUE(surface.error.empty()) << surface.error;
            EXPECT_TRUE(same_values(surface.values.at("temperature_2m"), reference(name, "t2m_m0")));
            EXPECT_TRUE(same_values(surface.values.at("u_wind_10m@earth"), reference(name, "u10m_m0")));
            EXPECT_TRUE(same_values(surface.values.at("dewpoint_2m"), reference(name, "d2m_m0")));
            // Before, the record said nothing of the member, and the derived
            // maps of an ensemble archive named none where its direct maps and
            // series said "(member 0)".
            ASSERT_TRUE(surface.identity);
            EXPECT_EQ(surface.identity->product, vorlant_core::FieldIdentity::Product::Member);
            EXPECT_EQ(surface.identity->member, 0u);
        }
    }
}

// --- errors as users see them ---------------------------------------------------

TEST(ArchiveErrors, TextsAsUsersSeeThem) {
    // Two roads with different containers are opened so that the same mistake can be checked
    // against both wordings. The HDF5 road and the access layer report an unknown variable
    // differently, while shape and member errors share one text.
    auto quad = open_road(fixture("quad_nc4.nc"), Road::Hdf5);
    auto quad_nc = open_road(fixture("quad_cdf2.nc"), Road::NetCdfBytes);
    ASSERT_TRUE(quad && quad_nc);
    // The grid of the NetCDF-4 file also serves the classic one below. This works because both
    // quad files have the same 3 by 4 grid, which is the 12 points per plane seen in the messages.
    const Earth2Grid grid = *Earth2Grid::from_data_file(*quad);
    const auto mean = Earth2EnsembleSelector::make_statistic(Earth2EnsembleStat::Mean);
    const std::string e = "earth2 archive error: ";
    const fs::path missing = fixtures() / "no_such_file.nc";
    // Where a text ends in wording from a library or the system, got is cut to the length of the
    // part fixed here. The common prefix has 22 characters and "failed to read nope: " has 21,
    // hence substr(0, 43). Changing either text means counting again.
    const struct {
        std::string got;
        std::string want;
    } cases[] = {
        {text_of(e2::open_hdf5_mmap(missing).error()),
         e + "failed to open " + missing.string() + " for HDF5 mmap: No such file or directory"},
        {text_of(e2::open_hdf5_mmap(fixture("quad_cdf2.nc")).error()).substr(0, 60),
         (e + "failed to open Earth2 HDF5 path " + fixture("quad_cdf2.nc").string()).substr(0, 60)},
        {text_of(e2::read_2d(*quad, grid, "nope").error()), e + "variable nope not found in Earth2 HDF5 file"},
        {text_of(e2::read_2d(*quad_nc, grid, "nope").error()).substr(0, 43), e + "failed to read nope: "},
        {text_of(e2::read_2d_selected(*quad, grid, "t2m", Earth2EnsembleSelector::make_member(4)).error()),
         e + "member 4 requested for variable t2m, but file has 4 members"},
        {text_of(e2::read_2d_selected(*quad_nc, grid, "t850", Earth2EnsembleSelector::make_member(9)).error()),
         e + "member 9 requested for variable t850, but file has 4 members"},
        {text_of(e2::read_hdf5_2d(quad->hdf5()[0], grid, "msl", 1).error()),
         e + "member 1 selector requested for variable msl with unsupported shape [3, 4]; expected [member, 3, 4]"},
        {text_of(e2::read_2d_selected(*quad, grid, "msl", mean).error()),
         e + "ensemble mean selector requested for deterministic variable msl; no aggregate variable msl_mean was present"},
        {text_of(e2::read_2d_selected(*quad_nc, grid, "z500", mean).error()),
         e + "ensemble mean selector requested for deterministic variable z500; no aggregate variable z500_mean was present"},
        {text_of(e2::read_2d_selected(*quad, grid, "odd4d", Earth2EnsembleSelector::deterministic()).error()),
         e + "variable odd4d had unsupported shape [2, 4, 3, 4]; expected [3, 4] or [member, 3, 4]"},
        {text_of(e2::read_2d_selected(*quad_nc, grid, "odd4d", Earth2EnsembleSelector::deterministic()).error()),
         e + "variable odd4d had unsupported shape [2, 4, 3, 4]; expected [3, 4] or [member, 3, 4]"},
        {text_of(e2::read_2d(*quad_nc, grid, "odd4d").error()),
         e + "variable odd4d had 48 values, expected 12"},
        {text_of(e2::read_member_shaped_values("x", {1, 2, 3}, 0, 12, grid, {}).error()),
         e + "variable x has an empty member dimension"},
        {text_of(e2::read_member_shaped_values("x", {1, 2, 3}, 2, 12, grid, {}).error()),
         e + "variable x had 3 values, expected 24 for 2 members"},
        {text_of(e2::member_values("x", std::vector<double>(24), 2, 12, grid).error()),
         e + "member 2 slice for variable x is out of bounds"},
        {text_of(e2::read_member_2d_slice(*quad, grid, "nope", 0).error()), e + "variable nope not found in Earth2 HDF5 file"},
        {text_of(e2::read_member_2d_slice(*quad_nc, grid, "t850", 7).error()).substr(0, 81),
         e + "failed to read member 7 slice for t850: NetCDF read error: "},
        {text_of(e2::read_hdf5_named_values_f64(quad->hdf5()[0], "nope").error()).substr(0, 43), e + "failed to open nope: "},
        {text_of(Earth2Grid::from_data_file(*open_road(fixture("empty_lat.nc"), Road::Hdf5)).error()),
         e + "lat/lon coordinates are empty"},
        {text_of(Earth2Grid::from_data_file(*open_road(fixture("huge_grid.nc"), Road::NetCdfPath)).error()),
         e + "archive grid of 1000000 x 1000000 points exceeds the limit of 536870912 points"},
        {text_of(e2::open_file({}, std::nullopt).error()), e + "NetCDF read error: invalid NetCDF magic bytes"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

    // A variable of 64-bit integers opens and has a usable grid, so the failure appears only when
    // the variable is read. The text is compared up to the type's name and what follows it is left
    // open.
    auto int64 = open_road(fixture("int64.h5"), Road::Hdf5);
    ASSERT_TRUE(int64);
    const Earth2Grid small = *Earth2Grid::from_data_file(*int64);
    EXPECT_EQ(text_of(e2::read_2d(*int64, small, "t2m").error()).substr(0, 71),
              e + "unsupported Earth2 HDF5 dtype for t2m: FixedPoint");
    // Reading a plane: the grid is checked first; a field the table does not
    // list is no plane, and a variable of a bad type ends the read.
    EXPECT_TRUE(e2::checked_grid(*quad));
    // checked_grid must pass on the same error that from_data_file gives for empty coordinates, so
    // a caller sees one text whichever of the two it used.
    auto no_grid = e2::checked_grid(*open_road(fixture("empty_lat.nc"), Road::Hdf5));
    EXPECT_EQ(text_of(no_grid.error()), e + "lat/lon coordinates are empty");
    const auto none = e2::read_selector_plane(*int64, small, sel(CanonicalField::Pressure, VerticalSelector::isobaric_hpa(500)),
                                              {}, std::nullopt);
    // Success without a plane: a selector that no archive variable stands for is not an error, so
    // a loader can report it as refused and go on with the others. The check after it shows the
    // opposite case, where the variable exists but cannot be read.
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
    EXPECT_FALSE(e2::read_selector_plane(*int64, small, sel(CanonicalField::Temperature, VerticalSelector::height_above_ground(2)),
                                         {}, std::nullopt));
}

TEST(ArchiveErrors, BareLongitudeDimensionIsNoCoordinate) {
    // Before: the bare dimension scale of a lon dimension without lon
    // variable (fill values) was read as the longitudes, a grid all at 0 E.
    for (const Road road : kRoads) {
        // The second file has no trace of a longitude at all and serves as the yardstick. A bare
        // dimension must give exactly the same error as that, so the test does not depend on the
        // wording the underlying library uses after the prefix.
        auto bare = open_road(fixture("bare_lon_dimension.nc"), road);
        auto none = open_road(fixture("no_lon.nc"), road);
        ASSERT_TRUE(bare && none) << road_name(road);
        const auto grid = Earth2Grid::from_data_file(*bare);
        // The message reads the first longitude from the grid. It is evaluated only when the
        // assertion fails, which is when a grid was wrongly returned, so the dereference has
        // something to read.
        ASSERT_FALSE(grid) << road_name(road) << ": first longitude " << grid->lon.front();
        const auto missing = Earth2Grid::from_data_file(*none);
        ASSERT_FALSE(missing) << road_name(road);
        EXPECT_EQ(text_of(grid.error()), text_of(missing.error())) << road_name(road);
        const std::string prefix = road == Road::Hdf5 ? "failed to open lon: " : "failed to read lon: ";
        EXPECT_TRUE(text_of(grid.error()).starts_with("earth2 archive error: " + prefix)) << text_of(grid.error());
        // The lookup by name has to agree with the failed read. Code that asks has_variable first
        // would otherwise go on to read a coordinate that does not exist.
        EXPECT_FALSE(e2::has_variable(*bare, "lon")) << road_name(road);
    }
}

// --- the cache of mapped files ------------------------------------------------------

std::size_t mappings_under(const fs::path& dir) {
    // Counts the distinct files under dir that are mapped into this process, using Linux's
    // /proc/self/maps. One file can appear on several lines, one per mapped segment, so the paths
    // are collected in a set.
    std::ifstream maps("/proc/self/maps");
    std::string line;
    std::size_t n = 0;
    std::set<std::string> seen;
    while (std::getline(maps, line)) {
        const auto at = line.find(dir.string());
        // The rest of the line from the directory on is the file's path. For a file that was
        // unlinked or replaced while mapped the kernel appends a marker, so an old mapping counts
        // separately from one of the new file at the same path.
        if (at != std::string::npos) seen.insert(line.substr(at));
    }
    n = seen.size();
    return n;
}

class ArchiveCache : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps parallel test processes apart and the counter keeps tests within
        // one process apart, so mappings_under sees only files this test made.
        dir = fs::temp_directory_path() / fmt::format("vorlant_archive_cache_{}_{}", ::getpid(), counter++);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
    static inline int counter = 0;
};

TEST_F(ArchiveCache, RewrittenFilesAreReadAfreshAndTheBoundHolds) {
    // The cache lives on the thread: run on a fresh one so nothing earlier is counted.
    std::string failure;
    // Problems are gathered as text and checked once after join, which is also what makes reading
    // failure from the main thread free of a race. Exceptions are caught inside because one
    // leaving the thread function would end the whole program.
    std::thread([&] {
        try {
            const fs::path a = fixture("quad_nc4.nc");
            const fs::path b = fixture("global_nc4.nc");
            const fs::path lead = dir / "lead.nc";
            fs::copy_file(a, lead);
            auto opened = e2::open_file({}, lead.string());
            auto quad = Earth2DataFile{std::move(*opened)};
            const Earth2Grid grid = *Earth2Grid::from_data_file(quad);
            // This first read happens before the file is changed, so that there is something old
            // to be confused with. Nothing reads through quad again after the rewrite below, since
            // that object still belongs to the earlier contents.
            auto first = e2::read_2d(quad, grid, "msl");
            if (!first || !same_values(*first, reference("quad_nc4", "msl"))) failure += "first read; ";
            // Rewritten in place with other contents (a different size):
            // the next read maps the new file instead of touching the old map.
            {
                const auto other = bytes_of(b);
                // Truncating in place keeps the same file and changes its contents and size. The
                // inner braces matter: they close the stream, so the bytes are written out before
                // the file is opened again.
                std::ofstream out(lead, std::ios::binary | std::ios::trunc);
                out.write(reinterpret_cast<const char*>(other.data()), static_cast<std::streamsize>(other.size()));
            }
            // The grid is read again because the new contents are the global file, with 1440
            // columns instead of 4. Reading its variable with the old grid would fail on shape and
            // say nothing about the cache.
            auto grid_b = *Earth2Grid::from_data_file(*open_road(lead, Road::NetCdfPath));
            auto second = e2::read_hdf5_path_2d(lead.string(), grid_b, "msl", std::nullopt);
            if (!second || !*second || !same_values(**second, reference("global_nc4", "msl"))) failure += "in place; ";
            // Replaced by rename.
            const fs::path tmp = dir / "lead.tmp";
            fs::copy_file(a, tmp);
            // Renaming puts a different file at the same path, where the rewrite above kept the
            // file and changed its bytes. The path alone therefore cannot identify a cached map in
            // either case. The contents are the quad file again, so the first grid fits once more.
            fs::rename(tmp, lead);
            auto third = e2::read_hdf5_path_2d(lead.string(), grid, "msl", std::nullopt);
            if (!third || !*third || !same_values(**third, reference("quad_nc4", "msl"))) failure += "renamed; ";
            // 100 files: at most the bound stay mapped through the cache.
            for (int i = 0; i < 100; ++i) {
                // Names run from m000.nc to m099.nc, so each read is of a path the cache has not
                // seen. The old grid fits because each copy is the quad file.
                const fs::path copy = dir / fmt::format("m{:03}.nc", i);
                fs::copy_file(a, copy);
                auto plane = e2::read_hdf5_path_2d(copy.string(), grid, "msl", std::nullopt);
                if (!plane || !*plane) failure += "copy read; ";
            }
            // The bound is checked in two ways. The first is the cache's own count of entries; the
            // second asks the kernel, which would also reveal files that were dropped from the
            // cache but left mapped.
            if (e2::hdf5_path_cache_entries() > e2::kHdf5PathCacheEntries) failure += "entries over the bound; ";
            const std::size_t mapped = mappings_under(dir);
            if (mapped > e2::kHdf5PathCacheEntries) failure += fmt::format("{} files mapped; ", mapped);
        } catch (const std::exception& e) {
            failure += e.what();
        } catch (...) {
            failure += "unknown exception";
        }
    }).join();
    EXPECT_EQ(failure, "");
}

TEST(ArchiveThreads, EightThreadsExtractAndDecodeTheSameFiles) {
    const std::vector<FieldSelector> selectors = {
        sel(CanonicalField::Temperature, VerticalSelector::height_above_ground(2)),
        sel(CanonicalField::RelativeHumidity, VerticalSelector::isobaric_hpa(850)),
        sel(CanonicalField::GeopotentialHeight, VerticalSelector::isobaric_hpa(500)),
    };
    const std::string nc4 = fixture("global_nc4.nc").string();
    const std::string cdf2 = fixture("global_cdf2.nc").string();
    const auto t2m = reference("global_nc4", "t2m");
    // Worker threads only count failures here, and the main thread checks the sum after joining.
    // The counter is atomic because several threads may raise it at once.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            try {
                for (int i = 0; i < 3; ++i) {
                    // The file alternates with thread and round: in round 0 the even threads read
                    // NetCDF-4 and the odd ones the classic file, and in round 1 they swap. Both
                    // formats are thus in use at the same time, and each thread moves from one to
                    // the other.
                    const std::string& path = (t + i) % 2 == 0 ? nc4 : cdf2;
                    auto out = load_archive({}, path, selectors);
                    if (!out || out->fields.size() != 3) ++failures;
                    // One value is compared so that mixed-up data is noticed as well as outright
                    // errors. fields[0] is the 2 m temperature because that selector comes first,
                    // and the reference belongs to the NetCDF-4 file, so classic rounds skip this
                    // check.
                    if (path == nc4 && out && out->fields[0].values[5] != static_cast<float>(t2m[5])) ++failures;
                    const LoadedSurface surface = load_surface(path, true);
                    const LoadedLevels pressure = load_levels(path, true);
                    // Temperature is held at twelve levels in both files. The error texts are
                    // tested first, since after a failed load the map has no such key and at()
                    // would throw.
                    if (!surface.error.empty() || !pressure.error.empty() ||
                        pressure.levels_pa.at("isobaric_temperature@each_level").size() != 12) {
                        ++failures;
                    }
                    auto quad = e2::open_file({}, fixture("quad_nc4.nc").string());
                    if (!quad) {
                        ++failures;
                        continue;
                    }
                    const Earth2DataFile file{std::move(*quad)};
                    const auto grid = Earth2Grid::from_data_file(file);
                    if (!grid || !e2::read_2d_selected(file, *grid, "t2m", Earth2EnsembleSelector::make_member(3))) ++failures;
                }
            } catch (...) {
                // A throw must not leave the thread function, which would end the process. It is
                // counted as one failure and ends this thread's remaining rounds.
                ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
}

// --- locations, leads and probing -----------------------------------------------------

class ArchiveTree : public ::testing::Test {
protected:
    // The root is handed over through a MapEnvironment instead of the process environment, so the
    // tests neither depend on the caller's settings nor disturb each other.
    void SetUp() override {
        root = fs::temp_directory_path() / fmt::format("vorlant_archive_tree_{}_{}", ::getpid(), counter++);
        fs::create_directories(root);
        env.set("VORLANT_EARTH2_ARCHIVE", root.string());
    }
    void TearDown() override { fs::remove_all(root); }
    // Makes a file of one byte, enough for tests that only look for names and paths. A test that
    // opens the file or validates a member needs place() instead, which copies a real archive.
    void touch(const fs::path& rel) {
        fs::create_directories((root / rel).parent_path());
        std::ofstream(root / rel).put('x');
    }
    void place(const fs::path& rel, std::string_view fixture_name) {
        fs::create_directories((root / rel).parent_path());
        // Overwriting is allowed because one test places a file at the same path more than once,
        // and a file left by touch() may have to be replaced.
        fs::copy_file(fixture(fixture_name), root / rel, fs::copy_options::overwrite_existing);
    }
    // A request for the 20250101 06 UTC cycle, so the expected paths in the tests lie under
    // aifs/20250101T06Z or carry the stamp 20250101T060000Z. Tests that need another cycle change
    // the returned request.
    vorlant_io::FetchRequest request(std::uint16_t lead, std::string product = "sfc",
                                     std::optional<Earth2EnsembleSelector> ensemble = std::nullopt,
                                     vorlant_core::SourceId source = vorlant_core::SourceId::Earth2Archive) {
        vorlant_io::FetchRequest r{{vorlant_core::ModelId::Aifs, {"20250101", 6}, lead, std::move(product)}, {},
                                   ensemble, source};
        return r;
    }
    fs::path root;
    vorlant_base::MapEnvironment env;
    static inline int counter = 0;
};

TEST_F(ArchiveTree, MemberProducts) {
    // The last non-empty path segment decides: "ens/M07/" gives 7 and "../m03" gives 3, while
    // "m03/../../x" ends in x and gives nothing. Case and surrounding blanks do not matter. A
    // sign, a prefix without digits and the four-digit m1000 are not taken as members.
    const struct {
        const char* product;
        std::optional<std::uint16_t> member;
    } cases[] = {{"ens/M07/", 7}, {"member05", 5}, {"mem5", 5},       {"m03", 3},      {" m12 ", 12},
                 {"m1000", {}},   {"m", {}},       {"m+5", {}},       {"", {}},        {"sfc", {}},
                 {"../m03", 3},   {"m03/../../x", {}}, {"mx3", {}}};
    for (const auto& c : cases) EXPECT_EQ(e2::parse_member_product(c.product), c.member) << c.product;
}

TEST_F(ArchiveTree, PathsOfEveryFormAndTheirOrder) {
    const auto member3 = Earth2EnsembleSelector::make_member(3);
    const fs::path cycle = root / "aifs/20250101T06Z";
    // Nothing present: the member directory form, which a fetch reports missing.
    auto path = e2::archive_path_for_fetch(request(6, "sfc", member3), env);
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, cycle / "m03/lead006.nc");
    EXPECT_EQ(text_of(e2::fetch_archive_bytes(request(6, "sfc", member3), env).error()),
              "earth2 archive error: archive file is missing: " + (cycle / "m03/lead006.nc").string());
    // Probing a file that is not there succeeds and reports it as unavailable, with the path it
    // looked for. Fetching the same request is an error, as checked just above.
    auto probe = e2::probe_archive(request(6, "sfc", member3), env);
    ASSERT_TRUE(probe);
    EXPECT_FALSE(probe->available);
    EXPECT_EQ(probe->grib_url, "file://" + (cycle / "m03/lead006.nc").string());
    EXPECT_FALSE(probe->idx_url);
    // Without a member: the canonical path, whether or not it exists.
    EXPECT_EQ(*e2::archive_path_for_fetch(request(6), env), cycle / "lead006.nc");
    // Listed long files at the root: a_ before x_.
    touch("x_20250101T060000Z_m03_lead00006.nc");
    touch("a_20250101T060000Z_m03_lead00006.nc");
    // This file has the right cycle and lead but belongs to member 4. It must not be chosen for
    // member 3, even though its name also sorts before x_.
    touch("a_20250101T060000Z_m04_lead00006.nc");
    EXPECT_EQ(*e2::archive_path_for_fetch(request(6, "sfc", member3), env), root / "a_20250101T060000Z_m03_lead00006.nc");
    // Fixed candidates, last first.
    const struct {
        const char* rel;
    } order[] = {{"aifs/20250101T06Z/lead006.nc"},
                 {"aifs/20250101T06Z/aifs_long_20250101T060000Z_m03_lead00006.nc"},
                 {"aifs_long_20250101T060000Z_m03_lead00006.nc"},
                 {"aifs/20250101T06Z/m03_lead006.nc"},
                 {"aifs/20250101T06Z/m03/lead006.nc"}};
    // Files are added and none removed, so each new one has to win over the files already present.
    // The table therefore runs from the weakest candidate to the strongest, ending with the member
    // directory, and its order cannot be changed without changing what is tested.
    for (const auto& o : order) {
        touch(o.rel);
        EXPECT_EQ(*e2::archive_path_for_fetch(request(6, "sfc", member3), env), root / o.rel);
        // The product names the member when no selector does.
        EXPECT_EQ(*e2::archive_path_for_fetch(request(6, "ens/m03"), env), root / o.rel);
    }
    // The same request that was unavailable at the start of this test now finds a file, the one in
    // the member directory touched last.
    auto fetched = e2::probe_archive(request(6, "sfc", member3), env);
    EXPECT_TRUE(fetched->available);
}

TEST_F(ArchiveTree, RootsAndRequestChecks) {
    vorlant_base::MapEnvironment only_inference{{"VORLANT_AIFS_INFERENCE_ARCHIVE", "/a"}};
    vorlant_base::MapEnvironment both{{"VORLANT_AIFS_INFERENCE_ARCHIVE", "/a"}, {"VORLANT_EARTH2_ARCHIVE", "/b"}};
    vorlant_base::MapEnvironment only_earth2{{"VORLANT_EARTH2_ARCHIVE", ""}};
    using vorlant_core::SourceId;
    // An aifs-inference request uses its own variable when set and otherwise the earth2 one. The
    // reverse does not hold: an earth2 request with only the inference root set is an error.
    EXPECT_EQ(*e2::archive_root_for_source(SourceId::AifsInference, only_inference), "/a");
    EXPECT_EQ(*e2::archive_root_for_source(SourceId::AifsInference, both), "/a");
    EXPECT_EQ(*e2::archive_root_for_source(SourceId::Earth2Archive, both), "/b");
    EXPECT_EQ(*e2::archive_root_for_source(SourceId::AifsInference, only_earth2), "");  // set, even empty
    EXPECT_EQ(text_of(e2::archive_root_for_source(SourceId::Earth2Archive, only_inference).error()),
              "earth2 archive error: VORLANT_EARTH2_ARCHIVE is not set");
    EXPECT_EQ(text_of(e2::archive_root_for_source(SourceId::Aws, both).error()),
              "earth2 archive error: aws is not a local AIFS NetCDF archive source");
    // aifs-inference falls back to the earth2 root.
    EXPECT_EQ(*e2::archive_path_for_fetch(request(0, "sfc", std::nullopt, SourceId::AifsInference), env),
              root / "aifs/20250101T06Z/lead000.nc");
    // Hand-built cycles whose date or hour could name another directory are refused.
    for (const auto& [date, hour] : std::vector<std::pair<std::string, std::uint8_t>>{
             {"../../x", 6}, {"2025010", 6}, {"2025010a", 6}, {"20250101", 24}, {"20250230", 0}}) {
        // The cycle is replaced by hand because the date becomes part of a directory name. A date
        // such as "../../x" would otherwise lead out of the root. Wrong length, a letter, hour 24
        // and 30 February are refused by the same check.
        auto r = request(6);
        r.request.cycle = vorlant_core::CycleSpec{date, hour};
        auto p = e2::archive_path_for_fetch(r, env);
        EXPECT_FALSE(p) << date << " " << int(hour) << " " << (p ? p->string() : "");
    }
    // Products with dots never leave the root: "../m03" is member 3.
    touch("aifs/20250101T06Z/m03/lead006.nc");
    for (const char* product : {"../m03", "m03/../../x", "../../.."}) {
        auto p = e2::archive_path_for_fetch(request(6, product), env);
        ASSERT_TRUE(p);
        // weakly_canonical resolves ".." and links even when the end of the path does not exist,
        // so the comparison is between real locations. A relative path starting with ".." would
        // mean that the file lies outside the root.
        const auto rel = fs::relative(fs::weakly_canonical(*p), fs::weakly_canonical(root));
        EXPECT_FALSE(rel.empty() || rel.native().starts_with("..")) << product << " -> " << p->string();
    }
}

TEST_F(ArchiveTree, MemberCountsAndValidation) {
    // A count comes from the ensemble_size attribute or from the member dimension. Values that are
    // zero, negative, NaN or too large give no count rather than an error, and 2.5 is rounded to
    // 3. Having no count is an ordinary answer; only a file that cannot be opened fails.
    const struct {
        const char* file;
        std::optional<std::uint64_t> count;
    } counts[] = {{"ens_size_10.nc", 10}, {"ens_size_0.nc", {}},   {"ens_size_neg.nc", {}}, {"ens_size_nan.nc", {}},
                  {"ens_size_huge.nc", {}}, {"ens_size_2_5.nc", 3}, {"quad_nc4.nc", 4},      {"quad_cdf2.nc", 4},
                  {"ens50.nc", 50},        {"plain.nc", {}}};
    for (const auto& c : counts) {
        auto n = e2::ensemble_member_count_for_path(fixture(c.file));
        ASSERT_TRUE(n) << c.file << ": " << text_of(n.error());
        EXPECT_EQ(*n, c.count) << c.file;
    }
    EXPECT_FALSE(e2::ensemble_member_count_for_path(fixtures() / "no_such.nc"));

    const auto m = [](std::uint16_t k) { return Earth2EnsembleSelector::make_member(k); };
    // A count of 4 allows the members 0 to 3, so 3 is the last one accepted and 4 the first one
    // refused.
    EXPECT_TRUE(e2::validate_ensemble_selector_for_path(fixture("quad_nc4.nc"), m(3)));
    EXPECT_EQ(text_of(e2::validate_ensemble_selector_for_path(fixture("quad_nc4.nc"), m(4)).error()),
              "earth2 archive error: member 4 requested for " + fixture("quad_nc4.nc").string() + ", but file has 4 members");
    EXPECT_TRUE(e2::validate_ensemble_selector_for_path(fixture("plain.nc"), Earth2EnsembleSelector::deterministic()));
    // Without a count the member must follow from the name.
    const struct {
        const char* rel;
        std::uint16_t member;
        bool ok;
    } names[] = {{"aifs/20250101T06Z/m05/lead006.nc", 5, true},
                 {"aifs/20250101T06Z/m05/lead006.nc", 4, false},
                 {"run_20250101T060000Z_m3_lead6.nc", 3, true},
                 {"x_m07_lead006.nc", 7, true},
                 {"aifs/20250101T06Z/m02_lead006.nc", 2, true},  // member lead file: its own member
                 {"aifs/20250101T06Z/m02_lead006.nc", 3, false},
                 {"aifs/20250101T06Z/lead006.nc", 0, false}};
    for (const auto& n : names) {
        // plain.nc gives no member count, so only the path is left to say which member the file
        // holds. The same path may occur in two rows with different members, which tests both the
        // match and the mismatch.
        place(n.rel, "plain.nc");
        auto r = e2::validate_ensemble_selector_for_path(root / n.rel, m(n.member));
        EXPECT_EQ(r.has_value(), n.ok) << n.rel << " " << n.member;
        if (!r) {
            EXPECT_EQ(text_of(r.error()), fmt::format("earth2 archive error: member {} requested for {}, but no member "
                                                      "dimension, ensemble_size attribute, or member-specific file name "
                                                      "was found",
                                                      n.member, (root / n.rel).string()));
        }
    }
    // A fetch with a member checks the file it found.
    place("aifs/20250101T06Z/m03_lead006.nc", "plain.nc");
    EXPECT_TRUE(e2::fetch_archive_bytes(request(6, "sfc", m(3)), env));
    // The member directory outranks the m03_lead006.nc placed before it, so this fetch checks the
    // new file. That one holds four members, and member 3 passes by count instead of by name.
    place("aifs/20250101T06Z/m03/lead006.nc", "quad_nc4.nc");
    EXPECT_TRUE(e2::fetch_archive_bytes(request(6, "sfc", m(3)), env));
    // The product names member 3 and the selector member 9. The selector wins, so the m09
    // directory is searched, and the file found there is still checked: its four members rule out
    // member 9 although the path names it.
    auto r = request(6, "m03", m(9));
    place("aifs/20250101T06Z/m09/lead006.nc", "quad_nc4.nc");
    EXPECT_EQ(text_of(e2::fetch_archive_bytes(r, env).error()),
              "earth2 archive error: member 9 requested for " + (root / "aifs/20250101T06Z/m09/lead006.nc").string() +
                  ", but file has 4 members");
}

TEST_F(ArchiveTree, DefaultLeadHours) {
    touch("aifs/20240229T18Z/lead000.nc");
    touch("aifs/20240229T18Z/lead006.nc");
    touch("aifs/20240301T00Z/lead012.nc");
    touch("aifs/20240301T00Z/lead018.nc");
    touch("aifs/20240301T06Z/lead6.nc");  // two digits: not a lead file
    using vorlant_core::ModelId;
    // Without an hour the latest cycle of the date that has leads is used, and its smallest lead
    // returned: 12 from the 00 UTC cycle, since 06 UTC holds no lead file. Asking for 18 UTC goes
    // back to the day before and finds lead 0. From 20240303 the day before is empty too, so there
    // is no default.
    EXPECT_EQ(*e2::default_forecast_hour_for_archive(ModelId::Aifs, "20240301", std::nullopt, env), 12);
    EXPECT_EQ(*e2::default_forecast_hour_for_archive(ModelId::Aifs, "20240301", 18, env), 0);
    EXPECT_EQ(*e2::default_forecast_hour_for_archive(ModelId::Aifs, "20240302", std::nullopt, env), 12);
    EXPECT_EQ(*e2::default_forecast_hour_for_archive(ModelId::Aifs, "20240303", std::nullopt, env), std::nullopt);
    // Flat member files at the root count for aifs.
    touch("ens_20240301T120000Z_m3_lead9.nc");
    // The flat file belongs to 12 UTC, later than the 00 UTC directory, so its lead 9 replaces 12.
    // The choice goes by cycle first and by lead only within it.
    EXPECT_EQ(*e2::default_forecast_hour_for_archive(ModelId::Aifs, "20240301", std::nullopt, env), 9);
    EXPECT_EQ(text_of(e2::default_forecast_hour_for_archive(ModelId::Aifs, "20240301", std::nullopt,
                                                            vorlant_base::MapEnvironment{})
                          .error()),
              "earth2 archive error: VORLANT_EARTH2_ARCHIVE is not set");
}

TEST(ArchiveBytes, RecognisedOnlyWithTheSignatureAtTheStart) {
    const auto nc4 = bytes_of(fixture("quad_nc4.nc"));
    const auto cdf2 = bytes_of(fixture("quad_cdf2.nc"));
    EXPECT_TRUE(e2::looks_like_earth2_archive(nc4));
    EXPECT_TRUE(e2::looks_like_earth2_archive(cdf2));
    // HDF5 itself permits its signature at offset 512, after a user block, and this shifts a good
    // file to exactly there. Recognition is stricter on purpose of the check: only a signature at
    // the first byte counts.
    std::vector<std::uint8_t> shifted(512, 0);
    shifted.insert(shifted.end(), nc4.begin(), nc4.end());
    EXPECT_FALSE(e2::looks_like_earth2_archive(shifted));
    auto v3 = cdf2;
    // The fourth byte of a classic file is the version after the letters CDF. With 3 in place of 2
    // the rest of the file is unchanged, so the refusal comes from the version alone.
    v3[3] = 3;
    EXPECT_FALSE(e2::looks_like_earth2_archive(v3));
}

}  // namespace
