// The decoded field cache: the file layouts byte for byte, the grid key,
// sharing of grid files, and the loads that set unusable entries aside (a
// damaged, foreign, older or linked record, or one that is no file).
// Files are written here with a small encoder of the documented layout, not
// with the cache's own.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "io_test_support.hpp"
#include "vorlant_io/cache/field_cache.hpp"
#include "vorlant_io/cache/record_file.hpp"

namespace {

using namespace vorlant_io_test;
using namespace vorlant_io::cache;
using vorlant_core::CanonicalField;
using vorlant_core::FieldProduct;
using vorlant_core::FieldSelector;
using vorlant_core::LatLonGrid;
using vorlant_core::NativeGridProjection;
using vorlant_core::SelectedField2D;
using vorlant_core::VerticalSelector;

// The documented layout: little-endian fixed-width values, u64 counts.
struct Layout {
    std::string bytes;
    template <class T>
    Layout& put(T v) {
        char raw[sizeof(T)];
        std::memcpy(raw, &v, sizeof(T));
        bytes.append(raw, sizeof(T));
        return *this;
    }
    Layout& text(std::string_view s) {
        put<std::uint64_t>(s.size());
        bytes += s;
        return *this;
    }
    Layout& floats(const std::vector<float>& v) {
        put<std::uint64_t>(v.size());
        for (float f : v) put(f);
        return *this;
    }
    Layout& selector_t2m() { return put<std::uint32_t>(2).put<std::uint32_t>(2).put<std::uint16_t>(2); }
};

// The fetched bytes every field below comes from, and their digest.
const std::string kFetched = "GRIB2 bytes of f001";
const std::string kDigest = sha256_hex(bytes_of(kFetched));

// A record file: version, payload length, the payload's digest, the source
// digest, the place, the payload length again, the payload.
// The record version of field files.
constexpr std::uint32_t kFieldVersion = vorlant_io::cache::kFieldFileFormat;
constexpr std::uint32_t kGridVersion = vorlant_io::cache::kGridFileFormat;

Layout record(std::uint32_t version, const Layout& payload, std::string_view source, std::string_view place) {
    Layout l;
    l.put(version).put<std::uint64_t>(payload.bytes.size()).text(sha256_hex(bytes_of(payload.bytes)));
    l.text(source).text(place).put<std::uint64_t>(payload.bytes.size());
    l.bytes += payload.bytes;
    return l;
}

const FieldSelector kT2m{CanonicalField::Temperature, VerticalSelector::height_above_ground(2), {}};
const NativeGridProjection kLambert{NativeGridProjection::LambertConformal{38.5, 38.5, -97.5}};

SelectedField2D field_on(FieldSelector selector, std::vector<float> lon, std::vector<float> values = {}) {
    const std::size_t nx = lon.size() / 2;
    std::vector<float> lat(lon.size());
    for (std::size_t i = 0; i < lat.size(); ++i) lat[i] = i < nx ? 40.0f : 39.0f;
    if (values.empty()) {
        for (std::size_t i = 0; i < lon.size(); ++i) values.push_back(270.0f + static_cast<float>(i));
    }
    SelectedField2D f = SelectedField2D::make(selector, "K", LatLonGrid::make(nx, 2, lat, lon).value(), values).value();
    f.native_projection = kLambert;
    return f;
}

const std::vector<float> kLon = {-100.0f, -99.0f, -98.0f, -100.0f, -99.0f, -98.0f};

TEST(FieldCache, GridKey) {
    EXPECT_EQ(grid_cache_key(LatLonGrid::make(1, 1, {45.0f}, {-100.0f}).value()), "6189f896e2e62e99");
    EXPECT_EQ(grid_cache_key(LatLonGrid::make(2, 1, {45.0f, 45.0f}, {-100.0f, -99.5f}).value()), "7313a44c753a73c5");
}

TEST(FieldCache, FilesAreTheDocumentedLayout) {
    TempDir dir;
    const auto request = request_for(ModelId::Gefs, "20240115", 0, 6, "pgrb2a");
    vorlant_core::ProbabilitySelection event{1, std::nullopt, 12700};
    const FieldSelector pop{CanonicalField::ProbabilityOfPrecipitation, VerticalSelector::surface(),
                            FieldProduct::make_probability(event)};
    SelectedField2D f = SelectedField2D::make(pop, "%", LatLonGrid::make(2, 1, {45.0f, 45.0f}, {-100.0f, -99.5f}).value(),
                                              {1.5f, std::numeric_limits<float>::quiet_NaN()})
                            .value();
    f.native_projection = NativeGridProjection{NativeGridProjection::PolarStereographic{60.0, -135.0, false}, true};
    // What the message read said it was: the 0-6 h chance of more than 12.7 mm.
    vorlant_core::FieldIdentity id;
    id.category = 1, id.number = 8, id.level_type = 1, id.end_seconds = 6 * 3600, id.statistic = 1;
    id.product = vorlant_core::FieldIdentity::Product::Probability;
    id.probability_type = 1, id.upper_limit = 12.7;
    f.identity = id;
    const auto stored = store_cached_selected_field(dir.path(), request, f, kDigest);
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_FALSE(stored->cache_hit);
    const std::string fields = "gefs/20240115/00z/f006/pgrb2a/auto/full/fields";
    EXPECT_EQ(stored->path, dir / fields / "probability_of_precipitation_surface_prob_type1_lt_12700m.bin");

    Layout field;
    field.put<std::uint32_t>(18).put<std::uint32_t>(0).put<std::uint32_t>(7);
    field.put<std::uint8_t>(1).put<std::uint8_t>(1).put<std::uint8_t>(0).put<std::uint8_t>(1).put<std::int64_t>(12700);
    field.text("%").floats({1.5f, std::numeric_limits<float>::quiet_NaN()}).text("7313a44c753a73c5");
    // The identity: present; parameter 0/1/8; surface 1 at 0; 0 to 21600 s;
    // statistic 1; product 10 (a probability); member, derived code and
    // percentile 0; type 1; no lower limit; upper 12.7.
    field.put<std::uint8_t>(1).put<std::uint8_t>(0).put<std::uint8_t>(1).put<std::uint8_t>(8).put<std::uint8_t>(1);
    field.put(0.0).put<std::int64_t>(0).put<std::int64_t>(21600).put<std::uint8_t>(1).put<std::uint8_t>(1);
    field.put<std::uint8_t>(10).put<std::uint16_t>(0).put<std::uint8_t>(0).put<std::uint8_t>(0);
    field.put<std::uint8_t>(1).put<std::uint8_t>(1).put<std::uint8_t>(0).put<std::uint8_t>(1).put(12.7);
    field.put<std::uint64_t>(0);  // no other windows
    EXPECT_EQ(kelvane_test::read_file(stored->path),
              record(kFieldVersion, field, kDigest, fields + "/probability_of_precipitation_surface_prob_type1_lt_12700m.bin").bytes);

    Layout grid;
    grid.put<std::uint64_t>(2).put<std::uint64_t>(1).floats({45.0f, 45.0f}).floats({-100.0f, -99.5f});
    // The projection, then its grid-relative winds flag.
    grid.put<std::uint8_t>(1).put<std::uint32_t>(2).put(60.0).put(-135.0).put<std::uint8_t>(0).put<std::uint8_t>(1);
    EXPECT_EQ(kelvane_test::read_file(grid_cache_path(dir.path(), request, "7313a44c753a73c5")),
              record(kGridVersion, grid, kDigest, fields + "/grids/7313a44c753a73c5.bin").bytes);

    const auto loaded = load_cached_selected_field(dir.path(), request, pop, kDigest).value();
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(loaded->cache_hit);
    EXPECT_EQ(loaded->field.selector, pop);
    EXPECT_EQ(loaded->field.units, "%");
    EXPECT_EQ(loaded->field.grid, f.grid);
    EXPECT_EQ(loaded->field.values[0], 1.5f);
    EXPECT_TRUE(std::isnan(loaded->field.values[1]));
    EXPECT_EQ(loaded->field.native_projection, f.native_projection);
    EXPECT_EQ(loaded->field.identity, f.identity);
}

// Before, a field kept one window of an hour holding two (NBM's 6-12 h and
// 11-12 h), and the hour's amount could not be made from the cache.
TEST(FieldCache, AnAccumulationKeepsItsOtherWindows) {
    TempDir dir;
    const auto request = request_for(ModelId::Nbm, "20240115", 12, 12, "core");
    const FieldSelector apcp{CanonicalField::TotalPrecipitation, VerticalSelector::surface(), {}};
    SelectedField2D f = field_on(apcp, kLon, {6, 5, 4, 3, 2, 1});
    vorlant_core::FieldIdentity six;
    six.category = 1, six.number = 8, six.level_type = 1, six.start_seconds = 6 * 3600, six.end_seconds = 12 * 3600;
    six.statistic = 1;
    vorlant_core::FieldIdentity one = six;
    one.start_seconds = 11 * 3600;
    f.identity = six;
    f.other_windows = {{one, {1.2f, 1.0f, 0.5f, 0.0f, 0.25f, 2.0f}}};
    ASSERT_TRUE(store_cached_selected_field(dir.path(), request, f, kDigest));
    const auto loaded = load_cached_selected_field(dir.path(), request, apcp, kDigest).value();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->field.identity, f.identity);
    EXPECT_EQ(loaded->field.other_windows, f.other_windows);
}

TEST(FieldCache, FieldsShareGridFiles) {
    TempDir dir;
    const auto request = request_for(ModelId::Hrrr, "20240115", 12, 1, "sfc");
    const FieldSelector rh{CanonicalField::RelativeHumidity, VerticalSelector::height_above_ground(2), {}};
    const FieldSelector td{CanonicalField::Dewpoint, VerticalSelector::height_above_ground(2), {}};
    std::vector<float> nudged = kLon;
    nudged[4] = std::nextafter(nudged[4], 0.0f);  // one unit in the last place
    ASSERT_TRUE(store_cached_selected_field(dir.path(), request, field_on(kT2m, kLon), kDigest));
    ASSERT_TRUE(store_cached_selected_field(dir.path(), request, field_on(rh, kLon), kDigest));
    ASSERT_TRUE(store_cached_selected_field(dir.path(), request, field_on(td, nudged), kDigest));
    const fs::path fields = dir / "hrrr/20240115/12z/f001/sfc/auto/full/fields";
    const std::string a = grid_cache_key(field_on(kT2m, kLon).grid), b = grid_cache_key(field_on(td, nudged).grid);
    EXPECT_NE(a, b);
    EXPECT_EQ(files_below(fields), (std::vector<std::string>{"dewpoint_2m_agl.bin", "grids/" + a + ".bin",
                                                             "grids/" + b + ".bin", "relative_humidity_2m_agl.bin",
                                                             "temperature_2m_agl.bin"}));
    for (const FieldSelector& s : {kT2m, rh, td}) {
        const auto hit = load_cached_selected_field(dir.path(), request, s, kDigest).value();
        ASSERT_TRUE(hit);
        EXPECT_EQ(hit->field.grid, field_on(s, s == td ? nudged : kLon).grid);
    }
}

TEST(FieldCache, FieldsOfBytesFetchedAgainReplaceTheirGridFile) {
    // The grid file a store finds is kept only when it is of the same bytes:
    // after the model file was fetched again with other content, the fields
    // stored from it name a grid file of those bytes, which loads.
    TempDir dir;
    const auto request = request_for(ModelId::Hrrr, "20240115", 12, 1, "sfc");
    const std::string again = sha256_hex(bytes_of("GRIB2 bytes of f001, fetched again"));
    ASSERT_TRUE(store_cached_selected_field(dir.path(), request, field_on(kT2m, kLon), kDigest));
    ASSERT_TRUE(store_cached_selected_field(dir.path(), request, field_on(kT2m, kLon, std::vector<float>(6, 1.0f)), again));
    const auto hit = load_cached_selected_field(dir.path(), request, kT2m, again).value();
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->field.values, std::vector<float>(6, 1.0f));
    EXPECT_FALSE(load_cached_selected_field(dir.path(), request, kT2m, kDigest).value());
}

TEST(FieldCache, GridsThatCannotBeServedAreNotStored) {
    TempDir dir;
    const auto request = request_for(ModelId::Gfs, "20240115", 0, 0, "pgrb2.0p25");
    // Longitudes from 0 to 360, and a row crossing the antimeridian.
    for (const std::vector<float>& lon : {std::vector<float>{170.0f, 180.0f, 190.0f, 170.0f, 180.0f, 190.0f},
                                          std::vector<float>{179.5f, -179.5f, -178.5f, 170.0f, 171.0f, 172.0f}}) {
        const auto stored = store_cached_selected_field(dir.path(), request, field_on(kT2m, lon), kDigest);
        ASSERT_TRUE(stored);
        EXPECT_FALSE(stored->cache_hit);
        EXPECT_EQ(stored->path, field_cache_path(dir.path(), request, kT2m));
        EXPECT_TRUE(files_below(dir.path()).empty());
        EXPECT_FALSE(load_cached_selected_field(dir.path(), request, kT2m, kDigest).value());
    }
}

struct Entry {
    fs::path field;
    fs::path grid;
    std::string field_place;  // their places below the cache root
    std::string grid_place;
    std::string key;
};

struct DamageCase {
    const char* what;
    std::function<void(const Entry&)> damage;
    FieldSelector wanted;
    std::optional<const char*> tag;  // nothing: a hit
    bool grid_too = false;           // the grid file is set aside as well
    bool projection = true;          // a hit keeps its projection
};

void put_file(const fs::path& p, const Layout& l) { kelvane_test::write_file(p, l.bytes); }
// A field or grid record of the entry's own bytes and place around a payload.
void put_field(const Entry& e, const Layout& payload) { put_file(e.field, record(kFieldVersion, payload, kDigest, e.field_place)); }
void put_grid(const Entry& e, const Layout& payload) { put_file(e.grid, record(kGridVersion, payload, kDigest, e.grid_place)); }

Layout field_payload(std::vector<float> values, std::string_view key) {
    Layout l;
    l.selector_t2m().put<std::uint32_t>(0).text("K").floats(values).text(key);
    l.put<std::uint8_t>(0);   // no identity
    l.put<std::uint64_t>(0);  // no other windows
    return l;
}

Layout grid_payload(std::uint64_t nx, std::vector<float> lon, std::optional<std::uint8_t> option) {
    Layout l;
    l.put<std::uint64_t>(nx).put<std::uint64_t>(2).floats({40, 40, 40, 39, 39, 39}).floats(lon);
    if (option) l.put<std::uint8_t>(*option);
    return l;
}

// A byte of a file flipped in place.
void flip(const fs::path& p, std::size_t from_end) {
    std::string bytes = kelvane_test::read_file(p);
    bytes[bytes.size() - from_end] ^= 0x01;
    kelvane_test::write_file(p, bytes);
}

TEST(FieldCache, LoadsSetUnusableEntriesAside) {
    const FieldSelector p90{kT2m.field, kT2m.vertical, FieldProduct::make_percentile(90)};
    const std::vector<float> six(6, 280.0f);
    const std::vector<float> east = {170, 180, 190, 170, 180, 190};
    const std::string other_bytes = sha256_hex(bytes_of("GRIB2 bytes of f002"));
    const DamageCase cases[] = {
        {"intact", [](const Entry&) {}, kT2m, std::nullopt},
        {"field file unreadable", [](const Entry& e) { fs::remove(e.field); fs::create_directory(e.field); }, kT2m,
         "selected_field_read_error"},
        // Before: a flipped byte in the values or the coordinates changed the
        // map it was drawn on.
        {"a value's byte flipped", [](const Entry& e) { flip(e.field, 30); }, kT2m,
         "selected_field_attestation_mismatch"},
        {"a coordinate's byte flipped", [](const Entry& e) { flip(e.grid, 40); }, kT2m,
         "selected_field_grid_attestation_mismatch", true},
        {"field record of another version", [&](const Entry& e) {
             put_file(e.field, record(kFieldVersion + 1, field_payload(six, e.key), kDigest, e.field_place));
         }, kT2m, "selected_field_schema_mismatch"},
        // A field of version 5 was chosen before every lane chose alike: it
        // may be a message the chooser now sets aside.
        {"field record of version 5", [&](const Entry& e) {
             put_file(e.field, record(5, field_payload(six, e.key), kDigest, e.field_place));
         }, kT2m, "selected_field_schema_mismatch"},
        // Before: a field of version 6 was served, and with it a rotated
        // grid's winds along its axes.
        {"field record of version 6", [&](const Entry& e) {
             put_file(e.field, record(6, field_payload(six, e.key), kDigest, e.field_place));
         }, kT2m, "selected_field_schema_mismatch"},
        // Before: a field of version 7 named no member of an archive's
        // ensemble file, and one of 8 kept one window of an hour holding two.
        {"field record of version 7", [&](const Entry& e) {
             put_file(e.field, record(7, field_payload(six, e.key), kDigest, e.field_place));
         }, kT2m, "selected_field_schema_mismatch"},
        {"field record of version 8", [&](const Entry& e) {
             put_file(e.field, record(8, field_payload(six, e.key), kDigest, e.field_place));
         }, kT2m, "selected_field_schema_mismatch"},
        {"payload length field off by one", [&](const Entry& e) {
             Layout l = record(kFieldVersion, field_payload(six, e.key), kDigest, e.field_place);
             l.bytes[4] ^= 0x01;
             put_file(e.field, l);
         }, kT2m, "selected_field_attestation_mismatch"},
        // Whole and attested, but not this entry's: another hour's field
        // copied (or the all-hours file's field of another hour) into place.
        {"field of other bytes", [&](const Entry& e) {
             put_file(e.field, record(kFieldVersion, field_payload(six, e.key), other_bytes, e.field_place));
         }, kT2m, "selected_field_source_mismatch"},
        {"field of another place", [&](const Entry& e) {
             std::string place = e.field_place;
             place.replace(place.find("/f001/"), 6, "/f002/");
             put_file(e.field, record(kFieldVersion, field_payload(six, e.key), kDigest, place));
         }, kT2m, "selected_field_source_mismatch"},
        {"grid of other bytes", [&](const Entry& e) {
             put_file(e.grid, record(kGridVersion, grid_payload(3, kLon, 0), other_bytes, e.grid_place));
         }, kT2m, "selected_field_grid_source_mismatch", true},
        // A link is never followed, a FIFO never opened (nor waited on).
        {"field file a link to a good copy", [](const Entry& e) {
             fs::rename(e.field, e.field.string() + ".elsewhere");
             fs::create_symlink(e.field.string() + ".elsewhere", e.field);
         }, kT2m, "selected_field_read_error"},
        {"field file a FIFO", [](const Entry& e) { fs::remove(e.field); ASSERT_EQ(::mkfifo(e.field.c_str(), 0600), 0); },
         kT2m, "selected_field_read_error"},
        {"grid file a link to a good copy", [](const Entry& e) {
             fs::rename(e.grid, e.grid.string() + ".elsewhere");
             fs::create_symlink(e.grid.string() + ".elsewhere", e.grid);
         }, kT2m, "selected_field_grid_read_error", true},
        // An ensemble-mean file under the default product's name.
        {"another selector's file", [&](const Entry& e) {
             Layout l;
             l.selector_t2m().put<std::uint32_t>(1).text("K").floats(six).text(e.key).put<std::uint8_t>(0);
             put_field(e, l.put<std::uint64_t>(0));
         }, kT2m, "selected_field_selector_mismatch"},
        {"another percentile", [&](const Entry& e) {
             Layout l;
             l.selector_t2m().put<std::uint32_t>(6).put<std::uint8_t>(50).text("K").floats(six);
             put_field(e, l.text(e.key).put<std::uint8_t>(0).put<std::uint64_t>(0));
         }, p90, "selected_field_selector_mismatch"},
        {"grid file gone", [](const Entry& e) { fs::remove(e.grid); }, kT2m, "selected_field_grid_read_error"},
        {"grid key leaving its directory", [&](const Entry& e) { put_field(e, field_payload(six, "../../../../x")); },
         kT2m, "selected_field_grid_read_error"},
        {"grid key in capitals", [&](const Entry& e) {
             std::string key = e.key;
             for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             put_field(e, field_payload(six, key));
         }, kT2m, "selected_field_grid_read_error"},
        {"grid garbage", [](const Entry& e) { kelvane_test::write_file(e.grid, "garbage"); }, kT2m,
         "selected_field_grid_decode_error", true},
        {"grid record of another version", [&](const Entry& e) {
             put_file(e.grid, record(kGridVersion + 1, grid_payload(3, kLon, 0), kDigest, e.grid_place));
         }, kT2m, "selected_field_grid_decode_error", true},
        // Before: a grid of version 3 was served, and with it a rotated
        // grid's projection as one no map is drawn on.
        {"grid record of version 3", [&](const Entry& e) {
             put_file(e.grid, record(3, grid_payload(3, kLon, 0), kDigest, e.grid_place));
         }, kT2m, "selected_field_grid_decode_error", true},
        {"grid with a projection index of 5", [&](const Entry& e) {
             put_grid(e, grid_payload(3, kLon, 1).put<std::uint32_t>(5));
         }, kT2m, "selected_field_grid_decode_error", true},
        {"grid with a winds flag of 2", [&](const Entry& e) {
             put_grid(e, grid_payload(3, kLon, 1).put<std::uint32_t>(0).put<std::uint8_t>(2));
         }, kT2m, "selected_field_grid_decode_error", true},
        {"grid lists not nx * ny", [&](const Entry& e) { put_grid(e, grid_payload(4, kLon, 0)); }, kT2m,
         "selected_field_grid_invalid", true},
        {"values not nx * ny", [&](const Entry& e) { put_field(e, field_payload(std::vector<float>(5, 1.0f), e.key)); },
         kT2m, "selected_field_invalid", true},
        {"grid beyond 180", [&](const Entry& e) { put_grid(e, grid_payload(3, east, 0)); }, kT2m,
         "selected_field_grid_noncanonical", true},
        {"field garbage", [](const Entry& e) { kelvane_test::write_file(e.field, "xx"); }, kT2m,
         "selected_field_decode_error"},
        {"field index 32", [&](const Entry& e) {
             Layout l;
             put_field(e, l.put<std::uint32_t>(32).put<std::uint32_t>(0).put<std::uint32_t>(0));
         }, kT2m, "selected_field_decode_error"},
        {"units not UTF-8", [&](const Entry& e) {
             Layout l;
             l.selector_t2m().put<std::uint32_t>(0).text("\xff").floats(six).text(e.key);
             put_field(e, l);
         }, kT2m, "selected_field_decode_error"},
        // Counts far beyond the file are refused before anything is allocated.
        {"values count of 2^60", [](const Entry& e) {
             Layout l;
             put_field(e, l.selector_t2m().put<std::uint32_t>(0).text("K").put<std::uint64_t>(1ULL << 60));
         }, kT2m, "selected_field_decode_error"},
        {"units length of 2^63", [](const Entry& e) {
             Layout l;
             put_field(e, l.selector_t2m().put<std::uint32_t>(0).put<std::uint64_t>(1ULL << 63));
         }, kT2m, "selected_field_decode_error"},
        {"place length of 2^62", [&](const Entry& e) {
             Layout l;
             l.put<std::uint32_t>(kFieldVersion).put<std::uint64_t>(8).text(sha256_hex(bytes_of("x"))).text(kDigest);
             put_file(e.field, l.put<std::uint64_t>(1ULL << 62));
         }, kT2m, "selected_field_decode_error"},
        {"grid count of 2^62", [](const Entry& e) {
             Layout l;
             put_grid(e, l.put<std::uint64_t>(3).put<std::uint64_t>(2).put<std::uint64_t>(1ULL << 62));
         }, kT2m, "selected_field_grid_decode_error", true},
        {"grid without a projection", [&](const Entry& e) { put_grid(e, grid_payload(3, kLon, 0)); }, kT2m,
         std::nullopt, false, false},
        // The older forms (a format word, or none, and no digest) are misses.
        {"older field file of format 4", [&](const Entry& e) {
             Layout l;
             l.put<std::uint32_t>(4).selector_t2m().put<std::uint32_t>(0).text("K").floats(six).text(e.key);
             put_file(e.field, l);
         }, kT2m, "selected_field_decode_error"},
        {"older field file with its grid", [&](const Entry& e) {
             Layout l;
             l.put<std::uint32_t>(2).put<std::uint32_t>(2).put<std::uint16_t>(2).text("K");
             l.put<std::uint64_t>(3).put<std::uint64_t>(2).floats({40, 40, 40, 39, 39, 39}).floats(kLon);
             put_file(e.field, l.floats(six));
         }, kT2m, "selected_field_decode_error"},
        {"older grid file of format 2", [&](const Entry& e) {
             put_file(e.grid, Layout().put<std::uint32_t>(2).put<std::uint64_t>(3).put<std::uint64_t>(2).floats(kLon).floats(kLon)
                                  .put<std::uint8_t>(0));
         }, kT2m, "selected_field_grid_decode_error", true},
    };
    // Each case through both loads: a field with a grid of its own, and
    // fields sharing the grids of one fetch request.
    for (const DamageCase& c : cases) for (const bool sharing : {false, true}) {
        SCOPED_TRACE(c.what);
        SCOPED_TRACE(sharing ? "sharing" : "one field");
        TempDir dir;
        const auto request = request_for(ModelId::Hrrr, "20240115", 12, 1, "sfc");
        // Every case stores its field under the wanted selector's name.
        SelectedField2D stored = field_on(kT2m, kLon);
        stored.selector = c.wanted;
        const auto done = store_cached_selected_field(dir.path(), request, stored, kDigest);
        ASSERT_TRUE(done);
        const std::string key = grid_cache_key(stored.grid);
        const Entry entry{done->path, grid_cache_path(dir.path(), request, key),
                          field_cache_path({}, request, c.wanted).generic_string(),
                          grid_cache_path({}, request, key).generic_string(), key};
        c.damage(entry);
        const auto load = [&]() -> std::optional<std::optional<SelectedField2D>> {
            if (sharing) {
                SharedGrids grids;
                auto f = load_cached_shared_grid_field(dir.path(), request, c.wanted, grids, kDigest);
                if (!f) return std::nullopt;
                return *f ? std::optional((*f)->copy_out()) : std::nullopt;
            }
            auto f = load_cached_selected_field(dir.path(), request, c.wanted, kDigest);
            if (!f) return std::nullopt;
            return *f ? std::optional((*f)->field) : std::nullopt;
        };
        const auto loaded = load();
        ASSERT_TRUE(loaded.has_value());
        if (!c.tag) {
            ASSERT_TRUE(loaded->has_value());
            EXPECT_EQ((*loaded)->grid, stored.grid);
            EXPECT_EQ((*loaded)->values, stored.values);
            EXPECT_EQ((*loaded)->native_projection.has_value(), c.projection);
            continue;
        }
        EXPECT_FALSE(loaded->has_value());
        const std::string suffix = std::string(".corrupt-") + *c.tag + "-" + std::to_string(::getpid()) + "-";
        const auto moved = [&](const fs::path& p) {
            for (const auto& e : fs::directory_iterator(p.parent_path())) {
                const std::string name = e.path().filename().string();
                if (name.starts_with(p.filename().string() + suffix)) return true;
            }
            return false;
        };
        EXPECT_TRUE(moved(entry.field));
        EXPECT_FALSE(fs::exists(fs::symlink_status(entry.field)));
        EXPECT_EQ(moved(entry.grid), c.grid_too);
        // The next load is a plain miss, and a store then gives a hit again.
        EXPECT_FALSE(load_cached_selected_field(dir.path(), request, c.wanted, kDigest).value());
        ASSERT_TRUE(store_cached_selected_field(dir.path(), request, stored, kDigest));
        EXPECT_TRUE(load_cached_selected_field(dir.path(), request, c.wanted, kDigest).value());
    }
}

TEST(FieldCache, ARecordCheckedOnceIsNotHashedAgainWhileItIsUnchanged) {
    using vorlant_io::cache::detail::record_digests_taken;
    TempDir dir;
    const auto request = request_for(ModelId::Hrrr, "20240115", 12, 1, "sfc");
    ASSERT_TRUE(store_cached_selected_field(dir.path(), request, field_on(kT2m, kLon), kDigest));
    // Files are remembered once older than the time stamps' grain.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    auto before = record_digests_taken();
    ASSERT_TRUE(load_cached_selected_field(dir.path(), request, kT2m, kDigest).value());
    EXPECT_EQ(record_digests_taken() - before, 2u);  // the field file and its grid file
    before = record_digests_taken();
    ASSERT_TRUE(load_cached_selected_field(dir.path(), request, kT2m, kDigest).value());
    EXPECT_EQ(record_digests_taken() - before, 0u);
    // A byte changed on disk is seen at once.
    flip(field_cache_path(dir.path(), request, kT2m), 30);
    before = record_digests_taken();
    EXPECT_FALSE(load_cached_selected_field(dir.path(), request, kT2m, kDigest).value());
    EXPECT_EQ(record_digests_taken() - before, 1u);
}

// Fields sharing a grid: the files written are those of fields with grids of
// their own, byte for byte; loaded with one SharedGrids, fields naming the
// same grid file hold one grid, and equal what the one-field load gives.
TEST(FieldCache, FieldsSharingAGridStoreAndLoadTheSameFiles) {
    TempDir own, shared;
    const auto request = request_for(ModelId::Hrrr, "20240115", 12, 1, "sfc");
    const FieldSelector rh{CanonicalField::RelativeHumidity, VerticalSelector::height_above_ground(2), {}};
    const FieldSelector td{CanonicalField::Dewpoint, VerticalSelector::height_above_ground(2), {}};
    std::vector<float> nudged = kLon;
    nudged[4] = std::nextafter(nudged[4], 0.0f);
    const SelectedField2D fields[] = {field_on(kT2m, kLon), field_on(rh, kLon, std::vector<float>(6, 50.0f)),
                                      field_on(td, nudged)};
    const auto grid = std::make_shared<const LatLonGrid>(fields[0].grid);
    SharedGrids written;
    for (const SelectedField2D& f : fields) {
        ASSERT_TRUE(store_cached_selected_field(own.path(), request, f, kDigest));
        const auto g = f.grid == *grid ? grid : std::make_shared<const LatLonGrid>(f.grid);
        const auto path = store_cached_shared_grid_field(shared.path(), request,
                                                         {f.selector, f.units, g, f.values, f.native_projection, f.identity},
                                                         written,
                                                         kDigest);
        ASSERT_TRUE(path);
        EXPECT_EQ(*path, field_cache_path(shared.path(), request, f.selector));
    }
    const auto names = files_below(own.path());
    ASSERT_EQ(names.size(), 5u);
    EXPECT_EQ(files_below(shared.path()), names);
    for (const std::string& name : names) {
        EXPECT_EQ(kelvane_test::read_file(shared / name), kelvane_test::read_file(own / name)) << name;
    }

    SharedGrids read;
    std::vector<vorlant_io::SharedGridField> loaded;
    for (const SelectedField2D& f : fields) {
        // Read into a used list, longer than the values, as a caller hands one in.
        auto hit = load_cached_shared_grid_field(shared.path(), request, f.selector, read, kDigest,
                                                 std::vector<float>(64, -7.0f))
                       .value();
        ASSERT_TRUE(hit);
        const auto alone = load_cached_selected_field(own.path(), request, f.selector, kDigest).value();
        ASSERT_TRUE(alone);
        EXPECT_EQ(*hit->grid, alone->field.grid);
        EXPECT_EQ(hit->values, alone->field.values);
        EXPECT_EQ(hit->native_projection, alone->field.native_projection);
        EXPECT_EQ(hit->units, alone->field.units);
        loaded.push_back(*std::move(hit));
    }
    EXPECT_EQ(loaded[0].grid.get(), loaded[1].grid.get());
    EXPECT_NE(loaded[0].grid.get(), loaded[2].grid.get());
}

// A field whose values do not fit its grid sets the grid file aside: the
// fields after it miss too, whether or not they share what was read.
TEST(FieldCache, AGridSetAsideBySharingFieldsIsGoneForTheRest) {
    TempDir dir;
    const auto request = request_for(ModelId::Hrrr, "20240115", 12, 1, "sfc");
    const FieldSelector rh{CanonicalField::RelativeHumidity, VerticalSelector::height_above_ground(2), {}};
    ASSERT_TRUE(store_cached_selected_field(dir.path(), request, field_on(kT2m, kLon), kDigest));
    ASSERT_TRUE(store_cached_selected_field(dir.path(), request, field_on(rh, kLon), kDigest));
    ASSERT_TRUE(store_cached_selected_field(dir.path(), request, field_on(kT2m, kLon), kDigest));
    const std::string key = grid_cache_key(field_on(kT2m, kLon).grid);
    SharedGrids grids;
    ASSERT_TRUE(load_cached_shared_grid_field(dir.path(), request, rh, grids, kDigest).value());  // the grid is read
    put_file(field_cache_path(dir.path(), request, kT2m),
             record(kFieldVersion, field_payload(std::vector<float>(5, 1.0f), key), kDigest,
                    field_cache_path({}, request, kT2m).generic_string()));
    EXPECT_FALSE(load_cached_shared_grid_field(dir.path(), request, kT2m, grids, kDigest).value());
    EXPECT_FALSE(fs::exists(grid_cache_path(dir.path(), request, key)));
    EXPECT_FALSE(load_cached_shared_grid_field(dir.path(), request, rh, grids, kDigest).value());
    EXPECT_FALSE(fs::exists(field_cache_path(dir.path(), request, rh)));
}

TEST(FieldCache, AGridSetAsideTakesItsOtherFieldsWithIt) {
    TempDir dir;
    const auto request = request_for(ModelId::Hrrr, "20240115", 12, 1, "sfc");
    const FieldSelector rh{CanonicalField::RelativeHumidity, VerticalSelector::height_above_ground(2), {}};
    ASSERT_TRUE(store_cached_selected_field(dir.path(), request, field_on(kT2m, kLon), kDigest));
    ASSERT_TRUE(store_cached_selected_field(dir.path(), request, field_on(rh, kLon), kDigest));
    const fs::path grid = grid_cache_path(dir.path(), request, grid_cache_key(field_on(kT2m, kLon).grid));
    kelvane_test::write_file(grid, "garbage");
    EXPECT_FALSE(load_cached_selected_field(dir.path(), request, kT2m, kDigest).value());
    EXPECT_FALSE(load_cached_selected_field(dir.path(), request, rh, kDigest).value());
    EXPECT_FALSE(fs::exists(field_cache_path(dir.path(), request, rh)));
    // A fresh store writes a fresh pair.
    ASSERT_TRUE(store_cached_selected_field(dir.path(), request, field_on(rh, kLon), kDigest));
    EXPECT_TRUE(load_cached_selected_field(dir.path(), request, rh, kDigest).value());
}

}  // namespace
