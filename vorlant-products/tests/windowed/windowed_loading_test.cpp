// The hourly inputs end to end. The decoders against ecCodes' reading of
// files ecCodes wrote (template 4.8 accumulations and maxima) and of the GFS
// example file of python-grib-doc; the decode-cache table; and preparation on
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
#include "vorlant_io/extract.hpp"
#include "vorlant_models/urls.hpp"
#include "vorlant_products/plans/atomic_output.hpp"
#include "vorlant_products/plans/decode_cache.hpp"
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
    const auto read = vorlant_io::extract_fields_partial_from_model_bytes_with_earth2_selector_at_forecast_hour(
        ModelId::Hrrr, bytes_twice, std::nullopt, {t2}, std::nullopt, fixture_at(5));
    ASSERT_TRUE(read && read->fields.size() == 1u);
    ASSERT_EQ(read->fields[0].values.size(), snap->t2_k->size());
    for (std::size_t i = 0; i < snap->t2_k->size(); i += 97) {
        EXPECT_EQ(static_cast<double>(read->fields[0].values[i]), static_cast<double>(static_cast<float>((*snap->t2_k)[i])))
            << i;
    }
    EXPECT_EQ(read->duplicates, (std::vector<vorlant_io::SetAsideSelector>{
                                    {t2, "the file holds it twice, with other values; the first message is read"}}));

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

// The cache file of one hour, checked field by field.
class WindowedHourCache : public WindowedDecoders {
protected:
    HrrrApcpDecode fresh_decode() const { return decode_apcp_hour(ModelId::Hrrr, bytes_, fixture_at(6)).value(); }
    HourDecode<HrrrApcpDecode> load(bool use_cache = true) const {
        return load_or_decode_hour<HrrrApcpDecode>(cache_file(), ModelId::Hrrr, bytes_, fixture_at(6), use_cache);
    }
    // The hour's cache file, tied to its bytes (`bytes`, else the hour's).
    cache::DecodeCacheFile cache_file(const fs::path& path, std::span<const std::uint8_t> bytes) const {
        return {path, vorlant_io::cache::record_source(dir_.path(), path, vorlant_io::cache::sha256_hex(bytes))};
    }
    cache::DecodeCacheFile cache_file() const { return cache_file(path_, bytes_); }
    std::size_t head_bytes() const { return vorlant_io::cache::record_head_size(cache_file().source); }
    std::vector<std::string> quarantined() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_.path())) {
            const std::string name = e.path().filename().string();
            if (name.find(".corrupt-") != std::string::npos) out.push_back(name.substr(0, name.rfind('-', name.rfind('-') - 1)));
        }
        return out;
    }
    void write(const std::vector<std::uint8_t>& bytes) const {
        std::ofstream(path_, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }

    TempDir dir_;
    fs::path path_ = dir_.path() / "windowed_apcp.bin";
    std::vector<std::uint8_t> bytes_ = read_bytes(fixtures() / "apcp_f006.grib2");
};

std::uint64_t parses() { return vorlant_io::grib2_parse_count(); }

TEST_F(WindowedHourCache, AHitIsTheEnvelopeWhoseDigestIsTheSha256OfItsPayload) {
    const auto first = load();
    ASSERT_TRUE(first.entry);
    EXPECT_FALSE(first.from_cache);
    const auto file = read_bytes(path_);
    ASSERT_GT(file.size(), head_bytes());
    // The digest text at 20..84 is sha256sum of the payload slice.
    const fs::path payload = dir_.path() / "payload";
    std::ofstream(payload, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data() + head_bytes()), file.size() - head_bytes());
    FILE* p = ::popen(("sha256sum " + payload.string()).c_str(), "r");
    ASSERT_NE(p, nullptr);
    char digest[65] = {};
    ASSERT_EQ(std::fread(digest, 1, 64, p), 64u);
    ::pclose(p);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(file.data() + 20), 64), std::string(digest));

    const auto before = parses();
    const auto second = load();
    EXPECT_TRUE(second.from_cache);
    EXPECT_EQ(parses(), before);  // no GRIB2 parse on a hit
    EXPECT_EQ(second.entry.value(), first.entry.value());
}

TEST_F(WindowedHourCache, EveryOtherFileIsSetAsideAndTheHourDecodedAgain) {
    const HrrrApcpDecode record = fresh_decode();
    const auto payload = encode_payload(record, 0);
    // A bare record without windows: eight zero bytes that no older header
    // form reads (a bare record's leading bytes can look like a header; any
    // such file is set aside all the same).
    const auto bare = encode_payload(HrrrApcpDecode{}, 0);
    ASSERT_TRUE(cache::store_tamsel(path_, record, cache_file().source));
    const auto good = read_bytes(path_);
    // Records that are whole and attested, of other bytes or of another
    // place: before, another hour's record (or the 10 m wind record of the
    // same file, laid out alike) copied here was served as this hour's APCP.
    const auto stored_as = [&](const cache::DecodeCacheFile& file) {
        const fs::path tmp = dir_.path() / "other.bin";
        EXPECT_TRUE(cache::store_tamsel(tmp, record, file.source));
        auto bytes = read_bytes(tmp);
        fs::remove(tmp);
        return bytes;
    };
    const std::vector<std::uint8_t> other_hour{'f', '0', '0', '5'};
    const auto of_other_bytes = stored_as(cache_file(path_, other_hour));
    const auto of_other_place = stored_as(cache_file(dir_.path() / "windowed_wind10m.bin", bytes_));

    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* reason;
    };
    auto later = good;
    later[0] = static_cast<std::uint8_t>(cache::kDecodeCacheSchemaVersion + 1);
    // Decoded before the hours were chosen as every lane chooses, and
    // without the grid's key.
    auto schema3 = good;
    schema3[0] = 3;
    auto flipped = good;
    flipped[head_bytes() + 20] ^= 0x01;
    std::vector<std::uint8_t> legacy{1, 0, 0, 0};
    legacy.insert(legacy.end(), payload.begin(), payload.end());
    // A count of 2^60 windows in an otherwise valid envelope: refused before
    // anything is reserved for it.
    std::vector<std::uint8_t> huge_payload(8 + 2 + 8, 0);
    huge_payload[7] = 0x10;
    // One window whose value count is 2^60.
    std::vector<std::uint8_t> huge_values_payload(8 + 2 + 8 + 8, 0);
    huge_values_payload[0] = 1;
    huge_values_payload[8] = 1;
    huge_values_payload[10 + 7] = 0x10;
    // Both in envelopes whose head the store itself writes.
    const auto enveloped = [&](const std::vector<std::uint8_t>& p) {
        std::vector<std::uint8_t> buffer(head_bytes(), 0);
        buffer.insert(buffer.end(), p.begin(), p.end());
        const fs::path tmp = dir_.path() / "enveloped.bin";
        EXPECT_TRUE(cache::detail::store_envelope(tmp, cache_file().source, buffer));
        auto bytes = read_bytes(tmp);
        fs::remove(tmp);
        return bytes;
    };
    const auto huge = enveloped(huge_payload);
    const auto huge_values = enveloped(huge_values_payload);
    const Case cases[] = {
        {"a later schema", later, "schema_mismatch"},
        {"schema 3", schema3, "schema_mismatch"},
        {"flipped payload byte", flipped, "payload_attestation_mismatch"},
        {"another hour's record", of_other_bytes, "source_mismatch"},
        {"another kind's record of the same file", of_other_place, "source_mismatch"},
        {"legacy version 1", legacy, "schema_mismatch"},
        {"bare payload", bare, "decode_error"},
        {"3 bytes", {1, 2, 3}, "decode_error"},
        {"count 2^60", huge, "payload_decode_error"},
        {"value count 2^60", huge_values, "payload_decode_error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& e : fs::directory_iterator(dir_.path())) fs::remove(e.path());
        write(c.bytes);
        const auto loaded = load();
        ASSERT_TRUE(loaded.entry) << loaded.entry.error();
        EXPECT_FALSE(loaded.from_cache);
        EXPECT_EQ(*loaded.entry, record);
        EXPECT_EQ(quarantined(), std::vector<std::string>{std::string("windowed_apcp.bin.corrupt-") + c.reason});
        EXPECT_EQ(read_bytes(path_), good);  // decoded again and rewritten
    }
}

TEST_F(WindowedHourCache, WithoutTheCacheNothingIsTouched) {
    const std::vector<std::uint8_t> junk{9, 9, 9};
    write(junk);
    const auto loaded = load(false);
    ASSERT_TRUE(loaded.entry);
    EXPECT_FALSE(loaded.from_cache);
    EXPECT_EQ(read_bytes(path_), junk);
    EXPECT_TRUE(quarantined().empty());
}

TEST_F(WindowedHourCache, AStoreThatFailsKeepsTheRecord) {
    // The cache path's parent is a file: no directory can be made there.
    const fs::path blocked = dir_.path() / "file";
    std::ofstream(blocked) << "x";
    testing::internal::CaptureStderr();
    const auto loaded = load_or_decode_hour<HrrrApcpDecode>(cache_file(blocked / "windowed_apcp.bin", bytes_), ModelId::Hrrr, bytes_,
                                                            fixture_at(6), true);
    const std::string warning = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(loaded.entry) << loaded.entry.error();
    EXPECT_EQ(*loaded.entry, fresh_decode());
    EXPECT_EQ(std::count(warning.begin(), warning.end(), '\n'), 1) << warning;
    EXPECT_NE(warning.find("was not written"), std::string::npos) << warning;
}

// A window keeps the product its message was read as through the cache:
// before, a cached mean or member came back as a deterministic forecast
// and its map said neither.
TEST(WindowedRecordPayload, TheProductReadTravelsWithEachWindow) {
    using Product = vorlant_core::FieldIdentity::Product;
    const HrrrApcpDecode record{{{1, {0.5, 1.0}, {Product::Member, 3, 0, 0}}, {6, {2.0, 4.0}, {Product::Mean, 0, 0, 0}}},
                                42};
    const auto payload = encode_payload(record, 0);
    HrrrApcpDecode back;
    ASSERT_TRUE(decode_payload(payload, back));
    EXPECT_EQ(back, record);
    // A product code no identity has (after Probability) is no record.
    auto unknown = payload;
    const std::size_t first_product = 8 + 2 + 8 + 2 * 8;
    ASSERT_EQ(unknown[first_product], static_cast<std::uint8_t>(Product::Member));
    unknown[first_product] = static_cast<std::uint8_t>(Product::Probability) + 1;
    EXPECT_FALSE(decode_payload(unknown, back));
}

}  // namespace
