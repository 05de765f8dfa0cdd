// The decoded field cache: the file layouts byte for byte, the grid key,
// sharing of grid files, and the loads that set unusable entries aside.
// Files are written here with a small encoder of the documented layout, not
// with the cache's own.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "io_test_support.hpp"
#include "vorlant_io/cache/field_cache.hpp"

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
    const auto stored = store_cached_selected_field(dir.path(), request, f);
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_FALSE(stored->cache_hit);
    EXPECT_EQ(stored->path, dir / "gefs/20240115/00z/f006/pgrb2a/auto/full/fields" /
                                "probability_of_precipitation_surface_prob_type1_lt_12700m.bin");

    Layout field;
    field.put<std::uint32_t>(4).put<std::uint32_t>(18).put<std::uint32_t>(0).put<std::uint32_t>(7);
    field.put<std::uint8_t>(1).put<std::uint8_t>(1).put<std::uint8_t>(0).put<std::uint8_t>(1).put<std::int64_t>(12700);
    field.text("%").floats({1.5f, std::numeric_limits<float>::quiet_NaN()}).text("7313a44c753a73c5");
    EXPECT_EQ(kelvane_test::read_file(stored->path), field.bytes);

    Layout grid;
    grid.put<std::uint32_t>(3).put<std::uint64_t>(2).put<std::uint64_t>(1);
    grid.floats({45.0f, 45.0f}).floats({-100.0f, -99.5f});
    // The projection, then its grid-relative winds flag.
    grid.put<std::uint8_t>(1).put<std::uint32_t>(2).put(60.0).put(-135.0).put<std::uint8_t>(0).put<std::uint8_t>(1);
    EXPECT_EQ(kelvane_test::read_file(grid_cache_path(dir.path(), request, "7313a44c753a73c5")), grid.bytes);

    const auto loaded = load_cached_selected_field(dir.path(), request, pop).value();
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(loaded->cache_hit);
    EXPECT_EQ(loaded->field.selector, pop);
    EXPECT_EQ(loaded->field.units, "%");
    EXPECT_EQ(loaded->field.grid, f.grid);
    EXPECT_EQ(loaded->field.values[0], 1.5f);
    EXPECT_TRUE(std::isnan(loaded->field.values[1]));
    EXPECT_EQ(loaded->field.native_projection, f.native_projection);
}

TEST(FieldCache, FieldsShareGridFiles) {
    TempDir dir;
    const auto request = request_for(ModelId::Hrrr, "20240115", 12, 1, "sfc");
    const FieldSelector rh{CanonicalField::RelativeHumidity, VerticalSelector::height_above_ground(2), {}};
    const FieldSelector td{CanonicalField::Dewpoint, VerticalSelector::height_above_ground(2), {}};
    std::vector<float> nudged = kLon;
    nudged[4] = std::nextafter(nudged[4], 0.0f);  // one unit in the last place
    ASSERT_TRUE(store_cached_selected_field(dir.path(), request, field_on(kT2m, kLon)));
    ASSERT_TRUE(store_cached_selected_field(dir.path(), request, field_on(rh, kLon)));
    ASSERT_TRUE(store_cached_selected_field(dir.path(), request, field_on(td, nudged)));
    const fs::path fields = dir / "hrrr/20240115/12z/f001/sfc/auto/full/fields";
    const std::string a = grid_cache_key(field_on(kT2m, kLon).grid), b = grid_cache_key(field_on(td, nudged).grid);
    EXPECT_NE(a, b);
    EXPECT_EQ(files_below(fields), (std::vector<std::string>{"dewpoint_2m_agl.bin", "grids/" + a + ".bin",
                                                             "grids/" + b + ".bin", "relative_humidity_2m_agl.bin",
                                                             "temperature_2m_agl.bin"}));
    for (const FieldSelector& s : {kT2m, rh, td}) {
        const auto hit = load_cached_selected_field(dir.path(), request, s).value();
        ASSERT_TRUE(hit);
        EXPECT_EQ(hit->field.grid, field_on(s, s == td ? nudged : kLon).grid);
    }
}

TEST(FieldCache, GridsThatCannotBeServedAreNotStored) {
    TempDir dir;
    const auto request = request_for(ModelId::Gfs, "20240115", 0, 0, "pgrb2.0p25");
    // Longitudes from 0 to 360, and a row crossing the antimeridian.
    for (const std::vector<float>& lon : {std::vector<float>{170.0f, 180.0f, 190.0f, 170.0f, 180.0f, 190.0f},
                                          std::vector<float>{179.5f, -179.5f, -178.5f, 170.0f, 171.0f, 172.0f}}) {
        const auto stored = store_cached_selected_field(dir.path(), request, field_on(kT2m, lon));
        ASSERT_TRUE(stored);
        EXPECT_FALSE(stored->cache_hit);
        EXPECT_EQ(stored->path, field_cache_path(dir.path(), request, kT2m));
        EXPECT_TRUE(files_below(dir.path()).empty());
        EXPECT_FALSE(load_cached_selected_field(dir.path(), request, kT2m).value());
    }
}

struct Entry {
    fs::path field;
    fs::path grid;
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

Layout current_field(std::vector<float> values, std::string_view key) {
    Layout l;
    l.put<std::uint32_t>(4).selector_t2m().put<std::uint32_t>(0).text("K").floats(values).text(key);
    return l;
}

Layout legacy_field(std::uint16_t height, std::vector<float> lon, std::size_t values) {
    Layout l;
    l.put<std::uint32_t>(2).put<std::uint32_t>(2).put<std::uint16_t>(height).text("K");
    l.put<std::uint64_t>(3).put<std::uint64_t>(2).floats({40, 40, 40, 39, 39, 39}).floats(lon);
    return l.floats(std::vector<float>(values, 280.0f));
}

Layout grid_file(std::uint32_t format, std::uint64_t nx, std::vector<float> lon, std::optional<std::uint8_t> option) {
    Layout l;
    l.put<std::uint32_t>(format).put<std::uint64_t>(nx).put<std::uint64_t>(2).floats({40, 40, 40, 39, 39, 39}).floats(lon);
    if (option) l.put<std::uint8_t>(*option);
    return l;
}

TEST(FieldCache, LoadsSetUnusableEntriesAside) {
    const FieldSelector p90{kT2m.field, kT2m.vertical, FieldProduct::make_percentile(90)};
    const std::vector<float> six(6, 280.0f);
    const std::vector<float> east = {170, 180, 190, 170, 180, 190};
    const DamageCase cases[] = {
        {"intact", [](const Entry&) {}, kT2m, std::nullopt},
        {"field file unreadable", [](const Entry& e) { fs::remove(e.field); fs::create_directory(e.field); }, kT2m,
         "selected_field_read_error"},
        // An ensemble-mean file under the default product's name.
        {"another selector's file", [&](const Entry& e) {
             Layout l;
             l.put<std::uint32_t>(4).selector_t2m().put<std::uint32_t>(1).text("K").floats(six).text(e.grid.stem().string());
             put_file(e.field, l);
         }, kT2m, "selected_field_selector_mismatch"},
        {"another percentile", [&](const Entry& e) {
             Layout l;
             l.put<std::uint32_t>(4).selector_t2m().put<std::uint32_t>(6).put<std::uint8_t>(50).text("K").floats(six);
             put_file(e.field, l.text(e.grid.stem().string()));
         }, p90, "selected_field_selector_mismatch"},
        {"grid file gone", [](const Entry& e) { fs::remove(e.grid); }, kT2m, "selected_field_grid_read_error"},
        {"grid key leaving its directory", [&](const Entry& e) { put_file(e.field, current_field(six, "../../../../x")); },
         kT2m, "selected_field_grid_read_error"},
        {"grid key in capitals", [&](const Entry& e) {
             std::string key = e.grid.stem().string();
             for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             put_file(e.field, current_field(six, key));
         }, kT2m, "selected_field_grid_read_error"},
        {"grid garbage", [](const Entry& e) { kelvane_test::write_file(e.grid, "garbage"); }, kT2m,
         "selected_field_grid_decode_error", true},
        {"grid of format 4", [&](const Entry& e) { put_file(e.grid, grid_file(4, 3, kLon, 0)); }, kT2m,
         "selected_field_grid_decode_error", true},
        {"grid with a projection index of 5", [&](const Entry& e) {
             put_file(e.grid, grid_file(3, 3, kLon, 1).put<std::uint32_t>(5));
         }, kT2m, "selected_field_grid_decode_error", true},
        {"grid with a winds flag of 2", [&](const Entry& e) {
             put_file(e.grid, grid_file(3, 3, kLon, 1).put<std::uint32_t>(0).put<std::uint8_t>(2));
         }, kT2m, "selected_field_grid_decode_error", true},
        // A format-2 grid does not say whether its winds are grid-relative:
        // served, an HRRR wind would have been turned as an earth-relative one.
        {"format 2 grid with a projection", [&](const Entry& e) {
             put_file(e.grid, grid_file(2, 3, kLon, 1).put<std::uint32_t>(0));
         }, kT2m, "selected_field_grid_decode_error", true},
        {"grid lists not nx * ny", [&](const Entry& e) { put_file(e.grid, grid_file(3, 4, kLon, 0)); }, kT2m,
         "selected_field_grid_invalid", true},
        {"values not nx * ny", [&](const Entry& e) {
             put_file(e.field, current_field(std::vector<float>(5, 1.0f), e.grid.stem().string()));
         }, kT2m, "selected_field_invalid", true},
        {"grid beyond 180", [&](const Entry& e) { put_file(e.grid, grid_file(3, 3, east, 0)); }, kT2m,
         "selected_field_grid_noncanonical", true},
        {"field garbage", [](const Entry& e) { kelvane_test::write_file(e.field, "xx"); }, kT2m,
         "selected_field_decode_error"},
        {"field index 32", [&](const Entry& e) {
             Layout l;
             put_file(e.field, l.put<std::uint32_t>(4).put<std::uint32_t>(32).put<std::uint32_t>(0).put<std::uint32_t>(0));
         }, kT2m, "selected_field_decode_error"},
        {"units not UTF-8", [&](const Entry& e) {
             Layout l;
             l.put<std::uint32_t>(4).selector_t2m().put<std::uint32_t>(0).text("\xff").floats(six).text(e.grid.stem().string());
             put_file(e.field, l);
         }, kT2m, "selected_field_decode_error"},
        // Counts far beyond the file are refused before anything is allocated.
        {"values count of 2^60", [](const Entry& e) {
             Layout l;
             l.put<std::uint32_t>(4).selector_t2m().put<std::uint32_t>(0).text("K").put<std::uint64_t>(1ULL << 60);
             put_file(e.field, l);
         }, kT2m, "selected_field_decode_error"},
        {"units length of 2^63", [](const Entry& e) {
             Layout l;
             put_file(e.field, l.put<std::uint32_t>(4).selector_t2m().put<std::uint32_t>(0).put<std::uint64_t>(1ULL << 63));
         }, kT2m, "selected_field_decode_error"},
        {"grid count of 2^62", [](const Entry& e) {
             Layout l;
             l.put<std::uint32_t>(3).put<std::uint64_t>(3).put<std::uint64_t>(2);
             put_file(e.grid, l.put<std::uint64_t>(1ULL << 62));
         }, kT2m, "selected_field_grid_decode_error", true},
        // Older and shorter forms.
        {"format 1 grid", [&](const Entry& e) { put_file(e.grid, grid_file(1, 3, kLon, std::nullopt)); }, kT2m,
         std::nullopt, false, false},
        {"grid without a projection", [&](const Entry& e) { put_file(e.grid, grid_file(3, 3, kLon, 0)); }, kT2m,
         std::nullopt, false, false},
        {"older field file", [&](const Entry& e) { put_file(e.field, legacy_field(2, kLon, 6)); }, kT2m, std::nullopt,
         false, false},
        {"older field file, asked for a percentile", [&](const Entry& e) { put_file(e.field, legacy_field(2, kLon, 6)); },
         p90, "legacy_selected_field_selector_mismatch"},
        {"older field file of another level", [&](const Entry& e) { put_file(e.field, legacy_field(10, kLon, 6)); },
         kT2m, "legacy_selected_field_selector_mismatch"},
        {"older field file, values not nx * ny", [&](const Entry& e) { put_file(e.field, legacy_field(2, kLon, 7)); },
         kT2m, "legacy_selected_field_invalid"},
        {"older field file beyond 180", [&](const Entry& e) { put_file(e.field, legacy_field(2, east, 6)); }, kT2m,
         "legacy_selected_field_grid_noncanonical"},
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
        const auto done = store_cached_selected_field(dir.path(), request, stored);
        ASSERT_TRUE(done);
        const Entry entry{done->path, grid_cache_path(dir.path(), request, grid_cache_key(stored.grid))};
        c.damage(entry);
        const auto load = [&]() -> std::optional<std::optional<SelectedField2D>> {
            if (sharing) {
                SharedGrids grids;
                auto f = load_cached_shared_grid_field(dir.path(), request, c.wanted, grids);
                if (!f) return std::nullopt;
                return *f ? std::optional((*f)->copy_out()) : std::nullopt;
            }
            auto f = load_cached_selected_field(dir.path(), request, c.wanted);
            if (!f) return std::nullopt;
            return *f ? std::optional((*f)->field) : std::nullopt;
        };
        const auto loaded = load();
        ASSERT_TRUE(loaded.has_value());
        if (!c.tag) {
            ASSERT_TRUE(loaded->has_value());
            EXPECT_EQ((*loaded)->grid, stored.grid);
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
        EXPECT_FALSE(fs::exists(entry.field));
        EXPECT_EQ(moved(entry.grid), c.grid_too);
        // The next load is a plain miss.
        EXPECT_FALSE(load_cached_selected_field(dir.path(), request, c.wanted).value());
    }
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
        ASSERT_TRUE(store_cached_selected_field(own.path(), request, f));
        const auto g = f.grid == *grid ? grid : std::make_shared<const LatLonGrid>(f.grid);
        const auto path = store_cached_shared_grid_field(shared.path(), request,
                                                         {f.selector, f.units, g, f.values, f.native_projection}, written);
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
        auto hit = load_cached_shared_grid_field(shared.path(), request, f.selector, read, std::vector<float>(64, -7.0f))
                       .value();
        ASSERT_TRUE(hit);
        const auto alone = load_cached_selected_field(own.path(), request, f.selector).value();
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
    ASSERT_TRUE(store_cached_selected_field(dir.path(), request, field_on(kT2m, kLon)));
    ASSERT_TRUE(store_cached_selected_field(dir.path(), request, field_on(rh, kLon)));
    ASSERT_TRUE(store_cached_selected_field(dir.path(), request, field_on(kT2m, kLon)));
    const std::string key = grid_cache_key(field_on(kT2m, kLon).grid);
    SharedGrids grids;
    ASSERT_TRUE(load_cached_shared_grid_field(dir.path(), request, rh, grids).value());  // the grid is read
    put_file(field_cache_path(dir.path(), request, kT2m), current_field(std::vector<float>(5, 1.0f), key));
    EXPECT_FALSE(load_cached_shared_grid_field(dir.path(), request, kT2m, grids).value());
    EXPECT_FALSE(fs::exists(grid_cache_path(dir.path(), request, key)));
    EXPECT_FALSE(load_cached_shared_grid_field(dir.path(), request, rh, grids).value());
    EXPECT_FALSE(fs::exists(field_cache_path(dir.path(), request, rh)));
}

TEST(FieldCache, AGridSetAsideTakesItsOtherFieldsWithIt) {
    TempDir dir;
    const auto request = request_for(ModelId::Hrrr, "20240115", 12, 1, "sfc");
    const FieldSelector rh{CanonicalField::RelativeHumidity, VerticalSelector::height_above_ground(2), {}};
    ASSERT_TRUE(store_cached_selected_field(dir.path(), request, field_on(kT2m, kLon)));
    ASSERT_TRUE(store_cached_selected_field(dir.path(), request, field_on(rh, kLon)));
    const fs::path grid = grid_cache_path(dir.path(), request, grid_cache_key(field_on(kT2m, kLon).grid));
    kelvane_test::write_file(grid, "garbage");
    EXPECT_FALSE(load_cached_selected_field(dir.path(), request, kT2m).value());
    EXPECT_FALSE(load_cached_selected_field(dir.path(), request, rh).value());
    EXPECT_FALSE(fs::exists(field_cache_path(dir.path(), request, rh)));
    // A fresh store writes a fresh pair.
    ASSERT_TRUE(store_cached_selected_field(dir.path(), request, field_on(rh, kLon)));
    EXPECT_TRUE(load_cached_selected_field(dir.path(), request, rh).value());
}

}  // namespace
