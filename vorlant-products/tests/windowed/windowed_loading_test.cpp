// The hourly inputs end to end. The decoders against ecCodes' reading of
// files ecCodes wrote (template 4.8 accumulations and maxima) and of the GFS
// example file of python-grib-doc; the hours through the loader's cache; and preparation on
// a loopback archive serving the 24 HRRR-like hourly files with their .idx
// inventories (fixtures/make_windowed_fixtures.py).

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "../../src/plans/decode_internal.hpp"
#include "../plans/eccodes_reference.hpp"
#include "support/loopback.hpp"
#include "vorlant_io/cache/fetch_cache.hpp"
#include "vorlant_io/cached_fetch.hpp"
#include "vorlant_io/field_loader.hpp"
#include "vorlant_models/urls.hpp"
#include "vorlant_products/plans/atomic_output.hpp"
#include "vorlant_products/windowed/hourly_load.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorlant_products;
using namespace vorlant_products::windowed;
using namespace vorlant_products::windowed_decoder;
using kelvane_test::FixtureServer;
using kelvane_test::TempDir;
using vorlant_core::ModelId;
using vorlant_core::SourceId;
using P = HrrrWindowedProduct;

fs::path fixtures() {
    const char* dir = std::getenv("WINDOWED_GRIB_FIXTURES");
    return dir ? fs::path(dir) : fs::path();
}

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// ecCodes' values of every message of a file in the system's row order (rows
// north to south), with the message's statistical time range in hours (0:
// none).
struct EccodesField {
    long category, number, surface, level, range_hours;
    std::vector<double> values;
};
std::vector<EccodesField> eccodes_fields(const fs::path& file) {
    std::vector<EccodesField> out;
    FILE* f = std::fopen(file.c_str(), "rb");
    if (!f) return out;
    int err = 0;
    while (codes_handle* h = codes_handle_new_from_file(nullptr, f, PRODUCT_GRIB, &err)) {
        using plans_test::get_long;
        const std::size_t nx = get_long(h, "Nx");
        const std::size_t ny = get_long(h, "Ny");
        std::vector<double> values(nx * ny);
        std::size_t count = values.size();
        codes_get_double_array(h, "values", values.data(), &count);
        if (get_long(h, "jScansPositively") == 1) plans_test::flip(values, nx, ny);
        long range = 0;
        if (codes_get_long(h, "lengthOfTimeRange", &range) != 0) range = 0;
        out.push_back({get_long(h, "parameterCategory"), get_long(h, "parameterNumber"),
                       get_long(h, "typeOfFirstFixedSurface"), get_long(h, "scaledValueOfFirstFixedSurface"), range,
                       std::move(values)});
        codes_handle_delete(h);
    }
    std::fclose(f);
    return out;
}

const std::vector<double>& eccodes_values(const std::vector<EccodesField>& fields, long category, long number,
                                          long range_hours) {
    for (const EccodesField& f : fields) {
        if (f.category == category && f.number == number && f.range_hours == range_hours) return f.values;
    }
    static const std::vector<double> none;
    ADD_FAILURE() << "no ecCodes field " << category << "/" << number << " over " << range_hours << " h";
    return none;
}

// The run of the fixture files (make_windowed_fixtures.py) at hour `h`.
vorlant_io::ReadAt fixture_at(std::uint16_t h) {
    return vorlant_io::ReadAt::of(vorlant_core::CycleSpec::make("20240615", 0).value(), h);
}

class WindowedDecoders : public ::testing::Test {
protected:
    void SetUp() override {
        if (fixtures().empty()) GTEST_SKIP() << "WINDOWED_GRIB_FIXTURES is not set (run through ctest)";
    }
};

TEST_F(WindowedDecoders, RecordsEqualEccodes) {
    // F006 with 0-6 h and 5-6 h: records of 1 and 6 hours, ascending.
    const auto f006 = decode_apcp_hour(ModelId::Hrrr, read_bytes(fixtures() / "apcp_f006.grib2"), fixture_at(6));
    ASSERT_TRUE(f006) << f006.error().message();
    const auto ref006 = eccodes_fields(fixtures() / "apcp_f006.grib2");
    ASSERT_EQ(f006->windows.size(), 2u);
    EXPECT_EQ(f006->windows[0].window_hours, 1);
    EXPECT_EQ(f006->windows[1].window_hours, 6);
    plans_test::expect_values(f006->windows[0].values, eccodes_values(ref006, 1, 8, 1), "APCP 5-6 h");
    plans_test::expect_values(f006->windows[1].values, eccodes_values(ref006, 1, 8, 6), "APCP 0-6 h");

    // Without a time range the accumulation runs from the start: 7 hours.
    const auto f007 = decode_apcp_hour(ModelId::Hrrr, read_bytes(fixtures() / "apcp_f007_norange.grib2"), fixture_at(7));
    ASSERT_TRUE(f007);
    ASSERT_EQ(f007->windows.size(), 1u);
    EXPECT_EQ(f007->windows[0].window_hours, 7);
    plans_test::expect_values(f007->windows[0].values,
                              eccodes_values(eccodes_fields(fixtures() / "apcp_f007_norange.grib2"), 1, 8, 0), "APCP 7");

    // One UH message without a time range fails the hour, valid ones or not.
    const auto uh = decode_uh_hour(ModelId::Hrrr, read_bytes(fixtures() / "uh_norange.grib2"), fixture_at(18));
    ASSERT_FALSE(uh);
    EXPECT_EQ(uh.error().message(), "native UH message missing hourly max-window metadata");

    const auto rh = decode_surface_snapshot_hour(ModelId::Hrrr, read_bytes(fixtures() / "rh_only.grib2"), fixture_at(5));
    ASSERT_TRUE(rh);
    EXPECT_FALSE(rh->t2_k);
    EXPECT_FALSE(rh->td2_k);
    ASSERT_TRUE(rh->rh2_pct);
    plans_test::expect_values(*rh->rh2_pct, eccodes_values(eccodes_fields(fixtures() / "rh_only.grib2"), 1, 1, 0), "RH");

    // A 2 m temperature listed twice is read from the first message, as
    // every other lane reads it, which names the second: one rule, the
    // chooser's. (The issue seen: the snapshot said to keep the last.)
    const fs::path twice = fixtures() / "t2_twice_f05.grib2";
    const auto ref_twice = eccodes_fields(twice);
    ASSERT_EQ(ref_twice.size(), 4u);
    const auto snap = decode_surface_snapshot_hour(ModelId::Hrrr, read_bytes(twice), fixture_at(5));
    ASSERT_TRUE(snap && snap->t2_k) << (snap ? "no t2" : snap.error().message());
    plans_test::expect_values(*snap->t2_k, ref_twice[0].values, "T2 first");
    const vorlant_core::FieldSelector t2{vorlant_core::CanonicalField::Temperature,
                                         vorlant_core::VerticalSelector::height_above_ground(2), {}};
    const auto bytes_twice = read_bytes(twice);
    const std::vector<vorlant_io::FieldWant> wants{vorlant_io::FieldWant::of(t2)};
    const auto read = vorlant_io::load_fields_from_bytes<float>(ModelId::Hrrr, bytes_twice, std::nullopt, wants,
                                                                fixture_at(5));
    ASSERT_TRUE(read && read->fields.size() == 1u);
    ASSERT_EQ(read->fields[0].values.size(), snap->t2_k->size());
    for (std::size_t i = 0; i < snap->t2_k->size(); i += 97) {
        EXPECT_EQ(static_cast<double>(read->fields[0].values[i]), static_cast<double>(static_cast<float>((*snap->t2_k)[i])))
            << i;
    }
    EXPECT_EQ(read->duplicates, (std::vector<vorlant_io::RefusedWant>{
                                    {wants[0], "the file holds it twice, with other values; the first message is read"}}));

    // A whole hourly file: the windowed kinds and the snapshot.
    const fs::path f12 = fixtures() / "sfc_f12.grib2";
    const auto ref12 = eccodes_fields(f12);
    const auto bytes12 = read_bytes(f12);
    const auto apcp12 = decode_apcp_hour(ModelId::Hrrr, bytes12, fixture_at(12)).value();
    ASSERT_EQ(apcp12.windows.size(), 2u);
    EXPECT_EQ(apcp12.windows[1].window_hours, 12);
    plans_test::expect_values(apcp12.windows[1].values, eccodes_values(ref12, 1, 8, 12), "APCP 0-12 h");
    const auto uh12 = decode_uh_hour(ModelId::Hrrr, bytes12, fixture_at(12)).value();
    ASSERT_EQ(uh12.windows.size(), 1u);
    plans_test::expect_values(uh12.windows[0].values, eccodes_values(ref12, 7, 199, 1), "UH 11-12 h");
    const auto wind12 = decode_wind10m_hour(ModelId::Hrrr, bytes12, fixture_at(12)).value();
    plans_test::expect_values(wind12.windows.at(0).values, eccodes_values(ref12, 2, 1, 1), "wind max 11-12 h");
    const auto snap12 = decode_surface_snapshot_hour(ModelId::Hrrr, bytes12, fixture_at(12)).value();
    plans_test::expect_values(*snap12.t2_k, eccodes_values(ref12, 0, 0, 0), "T2");
    plans_test::expect_values(*snap12.td2_k, eccodes_values(ref12, 0, 6, 0), "Td2");
}

// Before, accumulations timed in minutes were read as run totals: the
// 6-12 h window was dropped as a second run total of hour 12.
TEST_F(WindowedDecoders, TimesInMinutesGiveTheirWindows) {
    const fs::path file = fixtures() / "apcp_f012_minutes.grib2";
    const auto apcp = decode_apcp_hour(ModelId::Hrrr, read_bytes(file), fixture_at(12));
    ASSERT_TRUE(apcp) << apcp.error().message();
    ASSERT_EQ(apcp->windows.size(), 2u);
    EXPECT_EQ(apcp->windows[0].window_hours, 6);
    EXPECT_EQ(apcp->windows[1].window_hours, 12);
    const auto ref = eccodes_fields(file);  // ranges as the messages give them, in minutes
    plans_test::expect_values(apcp->windows[0].values, eccodes_values(ref, 1, 8, 360), "APCP 6-12 h");
    plans_test::expect_values(apcp->windows[1].values, eccodes_values(ref, 1, 8, 720), "APCP 0-12 h");
    // Another hour's file is no file of this hour.
    const auto other = decode_apcp_hour(ModelId::Hrrr, read_bytes(file), fixture_at(11));
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message(),
              "no APCP surface accumulation fields were found in subset; one was set aside: it is for forecast hour "
              "12, not 11");
}

TEST_F(WindowedDecoders, GfsExampleGivesOneSixHourRecordEqualToEccodesTp) {
    const fs::path gfs = "/usr/share/doc/python-grib-doc/examples/gfs.t12z.pgrbf120.2p5deg.grib2";
    if (!fs::exists(gfs)) GTEST_SKIP() << gfs << " is not installed";
    const auto apcp = decode_apcp_hour(ModelId::Gfs, read_bytes(gfs), vorlant_io::ReadAt::of(vorlant_core::CycleSpec::make("20110110", 12).value(), 120));
    ASSERT_TRUE(apcp) << apcp.error().message();
    ASSERT_EQ(apcp->windows.size(), 1u);
    EXPECT_EQ(apcp->windows[0].window_hours, 6);
    // The global 0..357.5 rows are rotated to start at -180 as the surface
    // geometry is; the reference is written in that order too.
    const plans_test::Reference ref = plans_test::read_with_eccodes(gfs, true);
    plans_test::expect_values(apcp->windows[0].values, ref.values.at({0, 1, 8, 1, 0}), "tp");
    EXPECT_LT(ref.lon.front(), -170.0);  // storage starts at 0 degrees east
}

// One hour's file as the hourly plan hands it over, loaded through the
// field loader's decoded cache.
class WindowedHourCache : public WindowedDecoders {
public:
    void SetUp() override {
        WindowedDecoders::SetUp();
        if (IsSkipped()) return;
        request_.request = {ModelId::Hrrr, vorlant_core::CycleSpec::make("20240615", 0).value(), 6, "sfc"};
        request_.source_override = SourceId::Aws;
        fetched_.result = {"https://example.test/sfc_f06.grib2", read_bytes(fixtures() / "sfc_f06.grib2"),
                           SourceId::Aws};
    }
    template <class T>
    HourDecode<T> load(bool use_cache = true) const {
        return load_hour<T>(vorlant_io::ModelFile{&request_, &fetched_},
                            use_cache ? std::optional(dir_.path()) : std::nullopt);
    }
    std::size_t files() const {
        if (!fs::exists(dir_.path())) return 0;
        std::size_t n = 0;
        for (const auto& e : fs::recursive_directory_iterator(dir_.path())) n += e.is_regular_file() ? 1 : 0;
        return n;
    }

protected:
    TempDir dir_;
    vorlant_io::FetchRequest request_;
    vorlant_io::cache::CachedFetchResult fetched_;
};

// A warm hour is the cold one, read without parsing the file, for every
// kind the file holds; the record of each kind is the decoder's of the
// bytes.
template <class T>
void expect_warm_is_cold(const WindowedHourCache& test, const Result<T, ProductsError>& decoded, const char* kind) {
    SCOPED_TRACE(kind);
    ASSERT_TRUE(decoded) << decoded.error().message();
    const auto cold = test.load<T>();
    ASSERT_TRUE(cold.entry) << cold.entry.error();
    EXPECT_FALSE(cold.from_cache);
    EXPECT_EQ(*cold.entry, *decoded);
    const auto before = vorlant_io::grib2_parse_count();
    const auto warm = test.load<T>();
    EXPECT_TRUE(warm.from_cache);
    // UH reads the file's inventory of unranged messages each time.
    if (!std::is_same_v<T, HrrrUhDecode>) EXPECT_EQ(vorlant_io::grib2_parse_count(), before);
    ASSERT_TRUE(warm.entry);
    EXPECT_EQ(*warm.entry, *cold.entry);
}

TEST_F(WindowedHourCache, WarmIsColdWithoutAParse) {
    const auto& bytes = fetched_.result.bytes;
    expect_warm_is_cold(*this, decode_apcp_hour(ModelId::Hrrr, bytes, fixture_at(6)), "precipitation");
    expect_warm_is_cold(*this, decode_uh_hour(ModelId::Hrrr, bytes, fixture_at(6)), "updraft helicity");
    expect_warm_is_cold(*this, decode_wind10m_hour(ModelId::Hrrr, bytes, fixture_at(6)), "10 m wind maximum");
    expect_warm_is_cold(*this, decode_surface_snapshot_hour(ModelId::Hrrr, bytes, fixture_at(6)), "2 m snapshot");
    EXPECT_GT(files(), 0u);
}

// The record cache of each kind is the loader's, named by the want: the
// precipitation windows of the file are not served to its 10 m wind maxima
// (before, a wind record copied over the APCP one was served as APCP), and
// a refusal is the cold one's too.
TEST_F(WindowedHourCache, EachKindIsItsOwnWant) {
    ASSERT_TRUE(load<HrrrApcpDecode>().entry);
    const auto cold = decode_wind10m_hour(ModelId::Hrrr, fetched_.result.bytes, fixture_at(6));
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        const auto wind = load<HrrrWind10mMaxDecode>();
        ASSERT_EQ(static_cast<bool>(wind.entry), static_cast<bool>(cold));
        if (cold) {
            EXPECT_EQ(*wind.entry, *cold);
        } else {
            EXPECT_EQ(wind.entry.error(), cold.error().message());
        }
    }
}

TEST_F(WindowedHourCache, WithoutTheCacheNothingIsWritten) {
    const auto loaded = load<HrrrApcpDecode>(false);
    ASSERT_TRUE(loaded.entry);
    EXPECT_FALSE(loaded.from_cache);
    EXPECT_EQ(files(), 0u);
}

}  // namespace
