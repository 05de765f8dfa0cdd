// The surface decode on small hand-made messages: row order, level matching,
// the fallbacks of terrain, moisture and the native diagnostics, and the
// error texts.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>

#include "../../src/plans/decode_internal.hpp"
#include "plans_test_support.hpp"
#include "support/loopback.hpp"
#include "vorlant_io/field_loader.hpp"
#include "vorlant_io/cache/fetch_cache.hpp"
#include "vorlant_products/plans/surface_decode.hpp"

namespace {

using namespace plans_test;
using namespace vorlant_products::gridded;
using kelvane_test::TempDir;

const LatLonGridSpec kGrid{};  // 4 x 3, rows at 50, 49, 48 N, columns 10..13 E
constexpr std::size_t kPoints = 12;

// A complete surface file: pressure, terrain, 2 m temperature and specific
// humidity, 10 m winds.
Bytes surface_file(const LatLonGridSpec& g = kGrid) {
    const std::size_t n = std::size_t{g.nx} * g.ny;
    return join({message(g, at_surface(3, 0), ramp(n, 100000, -10)), message(g, at_surface(3, 5), ramp(n, 100, 1)),
                 message(g, above_ground(0, 0, 2), ramp(n, 280, 0.5)),
                 message(g, above_ground(1, 0, 2), ramp(n, 0.01, 0)),
                 message(g, above_ground(2, 2, 10), ramp(n, -3, 1)),
                 message(g, above_ground(2, 3, 10), ramp(n, 4, -1))});
}

// A file's surface pressure as the field loader loads it, with the 64-bit
// points of its grid: how every record takes a field and its grid.
struct LoadedPressure {
    std::vector<double> values;
    vorlant_io::GridPoints64 points;
};

LoadedPressure load_pressure(const Bytes& bytes) {
    const vorlant_io::FieldWant want = vorlant_io::FieldWant::of(vorlant_io::Read::SurfacePressure);
    const std::span<const vorlant_io::FieldWant> wants(&want, 1);
    auto loaded = vorlant_io::load_fields_from_bytes<double>(vorlant_core::ModelId::Gfs, bytes, std::nullopt, wants, {});
    auto points = vorlant_io::load_grid_points64_from_bytes(vorlant_core::ModelId::Gfs, bytes, std::nullopt, wants, want, {});
    EXPECT_TRUE(loaded && points && *points && loaded->find(want));
    if (!loaded || !points || !*points || !loaded->find(want)) return {};
    return {loaded->find(want)->values, **points};
}

Result<SurfaceFields, ProductsError> decode(const Bytes& bytes) {
    return decode_surface(vorlant_core::ModelId::Gfs, bytes, {});
}

// A fetched surface file, as the cached fetch hands it over.
struct Fetched {
    vorlant_io::FetchRequest request;
    vorlant_io::cache::CachedFetchResult fetched;

    explicit Fetched(Bytes bytes) {
        request.request = {vorlant_core::ModelId::Gfs, {"20240615", 12}, 6, "sfc"};
        request.source_override = vorlant_core::SourceId::Aws;
        fetched.result = {"https://example.test/surface.grib2", std::move(bytes), vorlant_core::SourceId::Aws};
    }
    [[nodiscard]] vorlant_io::ModelFile model_file() const { return {&request, &fetched}; }
};

TEST(SurfaceDecode, RowsStoredSouthToNorthComeOutLikeRowsStoredNorthToSouth) {
    // The same field written twice: rows north to south (scan 0), and rows
    // south to north (scan 0x40, first point at the southern row).
    const std::vector<double> north_first = ramp(kPoints, 1, 1);
    std::vector<double> south_first;
    for (int r = 2; r >= 0; --r) {
        south_first.insert(south_first.end(), north_first.begin() + 4 * r, north_first.begin() + 4 * r + 4);
    }
    const LatLonGridSpec flipped{4, 3, 48, 10, 1, 0x40};
    const LoadedPressure a = load_pressure(message(kGrid, at_surface(3, 0), north_first));
    const LoadedPressure b = load_pressure(message(flipped, at_surface(3, 0), south_first));
    EXPECT_EQ(a.values, north_first);
    EXPECT_EQ(b.values, north_first);
    const vorlant_io::GridPoints64& ga = a.points;
    const vorlant_io::GridPoints64& gb = b.points;
    EXPECT_EQ(ga.lat, gb.lat);
    EXPECT_EQ(ga.lon, gb.lon);
    EXPECT_EQ(ga.lat, (std::vector<double>{50, 50, 50, 50, 49, 49, 49, 49, 48, 48, 48, 48}));
}

TEST(SurfaceDecode, FullCircleRowsStartAtTheirWesternmostPoint) {
    // 8 columns of 45 degrees from 0 E: 0..315 becomes 0..180, -135..-45,
    // so every row is rotated to run -135 .. 180 with its values.
    const LatLonGridSpec global{8, 2, 10, 0, 45, 0};
    const LoadedPressure global_file = load_pressure(message(global, at_surface(3, 0), ramp(16, 0, 1)));
    const vorlant_io::GridPoints64& grid = global_file.points;
    const std::vector<double> row{-135, -90, -45, 0, 45, 90, 135, 180};
    ASSERT_EQ(grid.lon.size(), 16u);
    EXPECT_EQ(std::vector<double>(grid.lon.begin(), grid.lon.begin() + 8), row);
    EXPECT_EQ(std::vector<double>(grid.lon.begin() + 8, grid.lon.end()), row);
    EXPECT_EQ(global_file.values, (std::vector<double>{5, 6, 7, 0, 1, 2, 3, 4, 13, 14, 15, 8, 9, 10, 11, 12}));
    EXPECT_EQ(grid.projection, vorlant_core::NativeGridProjection{vorlant_core::NativeGridProjection::Geographic{}});

    // A regional grid whose longitudes never drop keeps its rows.
    EXPECT_EQ(load_pressure(message(kGrid, at_surface(3, 0), ramp(12, 0, 1))).values, ramp(12, 0, 1));
}

struct SurfaceCase {
    const char* name;
    std::function<Bytes()> file;
    std::function<void(const SurfaceFields&)> check;  // null: the decode fails with `error`
    const char* error = "";
};

TEST(SurfaceDecode, FallbacksAndErrors) {
    const auto without = [](std::initializer_list<int> drop, std::initializer_list<Bytes> extra = {}) {
        // surface_file() minus some of its six messages, plus others.
        const std::vector<Bytes> parts{message(kGrid, at_surface(3, 0), ramp(kPoints, 100000, -10)),
                                       message(kGrid, at_surface(3, 5), ramp(kPoints, 100, 1)),
                                       message(kGrid, above_ground(0, 0, 2), ramp(kPoints, 280, 0.5)),
                                       message(kGrid, above_ground(1, 0, 2), ramp(kPoints, 0.01, 0)),
                                       message(kGrid, above_ground(2, 2, 10), ramp(kPoints, -3, 1)),
                                       message(kGrid, above_ground(2, 3, 10), ramp(kPoints, 4, -1))};
        Bytes out;
        for (int i = 0; i < 6; ++i) {
            if (std::find(drop.begin(), drop.end(), i) == drop.end()) append(out, parts[i]);
        }
        for (const Bytes& b : extra) append(out, b);
        return out;
    };
    const auto constant = [](double v) { return std::vector<double>(kPoints, v); };
    const SurfaceCase cases[] = {
        {"complete file", [&] { return surface_file(); },
         [](const SurfaceFields& s) {
             EXPECT_EQ(s.nx, 4u);
             EXPECT_EQ(s.ny, 3u);
             EXPECT_FALSE(s.orography_missing);
             EXPECT_EQ(s.orography_m, ramp(kPoints, 100, 1));
             // by hand: q / (1 - q) for q = 0.01
             EXPECT_DOUBLE_EQ(s.q2_kgkg[0], 0.010101010101010102);
             EXPECT_FALSE(s.native_sbcape_jkg || s.native_mlcape_jkg || s.native_mucape_jkg || s.native_pblh_m);
         }},
        {"surface pressure stored only at a non-zero level of type 1",
         [&] { return without({0}, {message(kGrid, at_surface(3, 0, 7), constant(95000))}); },
         [&](const SurfaceFields& s) { EXPECT_EQ(s.psfc_pa, constant(95000)); }},
        {"2 m temperature at 2.2 m is found (0.2 away)",
         [&] { return without({2}, {message(kGrid, above_ground(0, 0, 2.2), constant(290))}); },
         [&](const SurfaceFields& s) { EXPECT_EQ(s.t2_k, constant(290)); }},
        {"2 m temperature at 2.25 m is not (exactly 0.25 away)",
         [&] { return without({2}, {message(kGrid, above_ground(0, 0, 2.25), constant(290))}); }, nullptr,
         "missing GRIB message for requested candidates: 2 m temperature"},
        {"2 m temperature at 2.3 m is not", [&] { return without({2}, {message(kGrid, above_ground(0, 0, 2.3), constant(290))}); },
         nullptr, "missing GRIB message for requested candidates: 2 m temperature"},
        // The missing field is named (before, the text did not say which).
        {"no 10 m u wind", [&] { return without({4}); }, nullptr, "missing GRIB message for requested candidates: 10 m u wind"},
        {"no 10 m v wind", [&] { return without({5}); }, nullptr, "missing GRIB message for requested candidates: 10 m v wind"},
        {"no surface pressure", [&] { return without({0}); }, nullptr,
         "missing GRIB message for requested candidates: surface pressure"},
        {"dew point instead of specific humidity",
         [&] {
             return without({0, 3}, {message(kGrid, at_surface(3, 0), constant(100000)),
                                     message(kGrid, above_ground(0, 6, 2), constant(283.15))});
         },
         // by hand (Python): Td 10 C, p 1000 hPa: e = 6.112 exp(17.67 * 10 / 253.5), r = 0.622 e / (p - e)
         [](const SurfaceFields& s) { EXPECT_NEAR(s.q2_kgkg[5], 0.007727828469880399, 1e-15); }},
        {"relative humidity capped at 150 %",
         [&] {
             return without({0, 2, 3}, {message(kGrid, at_surface(3, 0), constant(85000)),
                                        message(kGrid, above_ground(0, 0, 2), constant(293.15)),
                                        message(kGrid, above_ground(1, 1, 2), constant(200))});
         },
         // by hand (Python): T 20 C, p 850 hPa, f = 1.5
         [](const SurfaceFields& s) { EXPECT_NEAR(s.q2_kgkg[11], 0.026754806079964916, 1e-15); }},
        {"no moisture at all", [&] { return without({3}); }, nullptr,
         "missing 2m specific humidity/dewpoint/RH field for surface thermodynamics"},
        {"no terrain: zeros, flagged", [&] { return without({1}); },
         [&](const SurfaceFields& s) {
             EXPECT_TRUE(s.orography_missing);
             EXPECT_EQ(s.orography_m, constant(0));
         }},
        {"surface geopotential in place of terrain height",
         [&] { return without({1}, {message(kGrid, at_surface(3, 4), constant(1000))}); },
         [&](const SurfaceFields& s) {
             EXPECT_FALSE(s.orography_missing);
             EXPECT_DOUBLE_EQ(s.orography_m[0], 101.97162129779284);  // 1000 / 9.80665
         }},
        {"surface CAPE without the layer CAPEs; boundary layer height as 3/196",
         [&] {
             return without({}, {message(kGrid, at_surface(7, 6), constant(1500)),
                                 message(kGrid, at_surface(3, 196), constant(800))});
         },
         [&](const SurfaceFields& s) {
             ASSERT_TRUE(s.native_sbcape_jkg);
             EXPECT_EQ(*s.native_sbcape_jkg, constant(1500));
             EXPECT_FALSE(s.native_mlcape_jkg || s.native_mucape_jkg);
             ASSERT_TRUE(s.native_pblh_m);
             EXPECT_EQ(*s.native_pblh_m, constant(800));
         }},
        {"layer CAPEs at 9000 and 25500 Pa above ground",
         [&] {
             return without({}, {message(kGrid, {0, 7, 6, 108, 0, 25500}, constant(3000)),
                                 message(kGrid, {0, 7, 6, 108, 0, 9000}, constant(2000))});
         },
         [&](const SurfaceFields& s) {
             EXPECT_FALSE(s.native_sbcape_jkg);
             EXPECT_EQ(*s.native_mlcape_jkg, constant(2000));
             EXPECT_EQ(*s.native_mucape_jkg, constant(3000));
         }},
        // ECMWF writes its most-unstable CAPE at the most unstable parcel's
        // departure level (type 17); the ratio took it for none before.
        {"ECMWF's most-unstable CAPE at the departure level of the most unstable parcel",
         [&] { return without({}, {message(kGrid, {0, 7, 6, 17, 0, 0}, constant(2500))}); },
         [&](const SurfaceFields& s) {
             EXPECT_FALSE(s.native_sbcape_jkg || s.native_mlcape_jkg);
             ASSERT_TRUE(s.native_mucape_jkg);
             EXPECT_EQ(*s.native_mucape_jkg, constant(2500));
         }},
        {"a buffer without messages", [] { return Bytes{}; }, nullptr,
         "missing GRIB message for requested candidates: surface pressure"},
    };
    for (const SurfaceCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decoded = decode(c.file());
        if (!c.check) {
            ASSERT_FALSE(decoded.has_value());
            EXPECT_EQ(decoded.error().message(), c.error);
            continue;
        }
        ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
        c.check(*decoded);
    }
}

TEST(SurfaceDecode, MissingValuesStayMissingThroughTheMoistureFormulas) {
    // A missing specific humidity or dew point must not become the 1e-10
    // floor of the formula: the point stays missing.
    const double nan = std::nan("");
    std::vector<double> q = ramp(kPoints, 0.01, 0), td(kPoints, 283.15);
    q[3] = nan;
    td[7] = nan;
    const std::pair<Bytes, std::size_t> sources[] = {{message(kGrid, above_ground(1, 0, 2), q), 3},
                                                     {message(kGrid, above_ground(0, 6, 2), td), 7}};
    for (const auto& [moisture, missing] : sources) {
        const Bytes file = join({message(kGrid, at_surface(3, 0), ramp(kPoints, 100000, -10)),
                                 message(kGrid, above_ground(0, 0, 2), ramp(kPoints, 280, 0.5)), moisture,
                                 message(kGrid, above_ground(2, 2, 10), ramp(kPoints, -3, 1)),
                                 message(kGrid, above_ground(2, 3, 10), ramp(kPoints, 4, -1))});
        const auto s = decode(file);
        ASSERT_TRUE(s.has_value()) << s.error().message();
        for (std::size_t i = 0; i < kPoints; ++i) EXPECT_EQ(std::isnan(s->q2_kgkg[i]), i == missing) << i;
    }
}

TEST(SurfaceDecode, CoreGridRefusesAShapeThatDoesNotHoldTheCoordinates) {
    SurfaceFields s;
    s.nx = 0;
    s.ny = 3;
    EXPECT_EQ(s.core_grid().error().message(), "invalid grid shape: nx=0, ny=3");
    s.nx = 2;
    s.ny = 2;
    s.lat = {1, 2, 3, 4};
    s.lon = {1, 2, 3};
    EXPECT_EQ(s.core_grid().error().message(), "invalid grid shape: nx=2, ny=2");
    s.lon = {5, 6, 7, 8};
    const auto grid = s.core_grid();
    ASSERT_TRUE(grid);
    EXPECT_EQ(grid->lon, (std::vector<float>{5, 6, 7, 8}));
}

TEST(SurfaceDecode, TheRecordsGridOfAFileWithoutUnpackingValues) {
    const Fetched file(surface_file());
    const auto grid = surface_record_grid(file.model_file());
    ASSERT_TRUE(grid && *grid);
    EXPECT_EQ((*grid)->nx, 4u);
    EXPECT_EQ((*grid)->lon[3], 13);
    // Without surface pressure the record has no grid.
    const Fetched no_pressure(message(kGrid, above_ground(0, 0, 2), ramp(kPoints, 280, 0.5)));
    const auto none = surface_record_grid(no_pressure.model_file());
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_FALSE(*none);
}

TEST(SurfaceDecodeCache, ASecondLoadReadsTheLoadersCacheAndUnpacksNothing) {
    TempDir dir;
    const Fetched file(surface_file());
    const RecordLoad cached{dir.path(), std::nullopt};
    const auto uncached_decode = decode(surface_file());
    const auto first = load_surface_record(file.model_file(), cached);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_FALSE(first->from_cache);
    EXPECT_EQ(first->cache_path, vorlant_io::loaded_cache_dir(dir.path(), file.request));
    ASSERT_TRUE(fs::is_directory(first->cache_path));

    // Every field comes from the loader's cache; the file is parsed once
    // more for the 64-bit points of its grid, which the cache does not keep.
    const std::uint64_t parses = vorlant_io::grib2_parse_count();
    const auto second = load_surface_record(file.model_file(), cached);
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->from_cache);
    EXPECT_EQ(vorlant_io::grib2_parse_count(), parses + 1);
    EXPECT_EQ(second->value, first->value);
    EXPECT_EQ(second->value, uncached_decode.value());

    // With the cache off nothing is read or written below the root.
    const auto listed = names_in(first->cache_path);
    const auto third = load_surface_record(file.model_file(), RecordLoad{dir.path(), std::nullopt, false});
    ASSERT_TRUE(third);
    EXPECT_FALSE(third->from_cache);
    EXPECT_EQ(third->cache_path, first->cache_path);
    EXPECT_EQ(vorlant_io::grib2_parse_count(), parses + 3);
    EXPECT_EQ(third->value, first->value);
    EXPECT_EQ(names_in(first->cache_path), listed);
}

TEST(SurfaceDecodeCache, AStoreThatFailsKeepsTheDecode) {
    // Before: a cache that could not be written turned a good decode into
    // an error. The cache root is a file here, so nothing can be stored.
    TempDir dir;
    write_bytes(dir / "root", Bytes{1, 2, 3});
    const Fetched file(surface_file());
    testing::internal::CaptureStderr();
    const auto decoded = load_surface_record(file.model_file(), RecordLoad{dir / "root", std::nullopt});
    (void)testing::internal::GetCapturedStderr();
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_FALSE(decoded->from_cache);
    EXPECT_EQ(decoded->value.t2_k, ramp(kPoints, 280, 0.5));
}

}  // namespace

namespace {

TEST(SurfaceDecodeCache, CachePathsFollowTheFetchCacheLayout) {
    using vorlant_core::ModelId;
    const vorlant_io::FetchRequest hrrr{{ModelId::Hrrr, {"20240610", 12}, 6, "sfc"}, {}, std::nullopt, std::nullopt};
    const fs::path path = decode_cache_path("/cache", hrrr, "surface");
    EXPECT_EQ(path.filename(), "surface.bin");
    EXPECT_EQ(path.parent_path().filename(), "decoded");
    EXPECT_EQ(path.parent_path().parent_path(),
              vorlant_io::cache::artifact_cache_dir_with_forecast_component("/cache", hrrr, "f006"));
    // A run date that never passed the calendar check cannot lead outside
    // the cache root.
    const vorlant_io::FetchRequest odd{{ModelId::Hrrr, {"../..", 12}, 6, "sfc"}, {}, std::nullopt, std::nullopt};
    EXPECT_EQ(decode_cache_path("/cache", odd, "pressure").lexically_normal().string().find("/cache/"), 0u);
    EXPECT_EQ(decode_cache_path("/cache", odd, "pressure").string().find(".."), std::string::npos);
}

}  // namespace

namespace {

// The archive road of the surface record (the derived maps of a local AIFS
// archive) is the loader's archive source with the wants of the GRIB road:
// its 2 m dew point enters the record as the mixing ratio the GRIB road
// makes of a dew point. Before, the specific humidity itself was stored
// (0.5 % low at a 4 degC dew point, 1.5-1.9 % at 20-24 degC), then a
// mixing ratio by a formula of its own (not the GRIB twin's numbers).
TEST(SurfaceDecode, AnArchiveRecordHoldsAMixingRatio) {
    const char* dir = std::getenv("VORLANT_ARCHIVE_FIXTURES");
    if (dir == nullptr) GTEST_SKIP() << "VORLANT_ARCHIVE_FIXTURES is not set";
    const std::filesystem::path path = std::filesystem::path(dir) / "global_nc4.nc";
    std::ifstream in(path, std::ios::binary);
    const Bytes bytes{std::istreambuf_iterator<char>(in), {}};
    const auto decoded = decode_surface(vorlant_core::ModelId::Aifs, bytes, {});
    ASSERT_TRUE(decoded) << decoded.error().message();
    // Bytes that look like an archive but are no NetCDF file go to the
    // archive reader.
    const std::string text = std::string("CDF\x01", 4) + " lat lon t2m";
    EXPECT_EQ(decode_surface(vorlant_core::ModelId::Aifs, Bytes(text.begin(), text.end()), {}).error().message(),
              "earth2 archive error: NetCDF read error: invalid data: expected NC_DIMENSION tag (0x0000000A), got 0x206C6F6E");
    const auto reference = [&](const char* name) {
        std::ifstream f(std::filesystem::path(dir) / "ref" / "global_nc4" / (std::string(name) + ".f64"), std::ios::binary);
        const std::vector<char> raw{std::istreambuf_iterator<char>(f), {}};
        std::vector<double> out(raw.size() / sizeof(double));
        std::memcpy(out.data(), raw.data(), out.size() * sizeof(double));
        return out;
    };
    const auto d2m = reference("d2m");
    const auto sp = reference("sp");
    ASSERT_EQ(decoded->q2_kgkg.size(), d2m.size());
    for (std::size_t i = 0; i < d2m.size(); ++i) {
        // By hand: Bolton's (1980) vapour pressure at the dew point (hPa),
        // r = 0.622 e / (p - e), as a GRIB file's 2 m dew point gives it.
        const double td = d2m[i] - 273.15;
        const double p = sp[i] / 100.0;
        const double e = std::min(6.112 * std::exp(17.67 * td / (td + 243.5)), p - 1.0);
        EXPECT_DOUBLE_EQ(decoded->q2_kgkg[i], std::max(0.622 * e / (p - e), 1e-10)) << i;
    }
}

}  // namespace
