#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "vorlant_products/places/named_geometry.hpp"

using namespace vorlant_products::named_geometry;
namespace fs = std::filesystem;
using vorlant_base::MapEnvironment;
using vorlant_render::features::BasemapLocator;

namespace {

// Made by tests/places/fixtures/make_country_fixtures.sh with shapelib's tools.
const fs::path kFixtures = "tests/places/fixtures/countries";
const fs::path kStandIn = "../assets/basemap/natural_earth_110m/ne_110m_admin_0_countries.shp";

class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "vorlant-places-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() { fs::remove_all(path_); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    [[nodiscard]] const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::vector<std::uint8_t> read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& p, const std::vector<std::uint8_t>& b) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// A copy of a shapefile with its table replaced by `dbf`.
fs::path with_table(const TempDir& dir, const fs::path& shp, const std::vector<std::uint8_t>& dbf) {
    const fs::path out = dir.path() / "copy.shp";
    fs::copy_file(shp, out, fs::copy_options::overwrite_existing);
    write_bytes(dir.path() / "copy.dbf", dbf);
    return out;
}

const NamedGeometryAsset* by_slug(const std::vector<NamedGeometryAsset>& list, std::string_view slug) {
    for (const auto& a : list) {
        if (a.slug == slug) return &a;
    }
    return nullptr;
}

}  // namespace

TEST(CountryOutlines, FixtureCountries) {
    const auto countries = load_country_assets_from(kFixtures / "countries.shp");
    std::vector<std::string> slugs;
    for (const auto& a : countries) slugs.push_back(a.slug);
    // Sorted by slug; the second PNT, the record without a code, the one
    // without a name and the one without finite vertices are left out.
    EXPECT_EQ(slugs, (std::vector<std::string>{"civ", "dtl", "hig", "kos", "pnt", "pol", "wrp"}));

    const auto expect_box = [&](std::string_view slug, std::array<double, 6> want) {
        const NamedGeometryAsset* a = by_slug(countries, slug);
        ASSERT_NE(a, nullptr) << slug;
        const auto* b = std::get_if<CenteredBox>(&a->geometry.value);
        ASSERT_NE(b, nullptr) << slug;
        const std::array<double, 6> got{b->west, b->east, b->south, b->north, b->center_lat, b->center_lon};
        for (int k = 0; k < 6; ++k) EXPECT_NEAR(got[k], want[k], 1e-9) << slug << " value " << k;
    };
    expect_box("pnt", {8.5, 11.5, 48.5, 51.5, 50, 10});
    expect_box("dtl", {178.5, -178.5, 9.4, 14.6, 12, 180});
    expect_box("pol", {-180, 180, 78.5, 81.5, 80, 0});
    expect_box("hig", {-0.6, 10.6, 84.4, 89.5, 86.95, 5});
    expect_box("kos", {19, 22, 41, 44, 42.5, 20.5});
    expect_box("civ", {-8.6, -2.4, 4.4, 10.6, 7.5, -5.5});
    expect_box("wrp", {169.4, -179.4, -0.6, 5.6, 2.5, 175});

    const NamedGeometryAsset& pnt = *by_slug(countries, "pnt");
    EXPECT_EQ(pnt.label, "Point Land");  // the first of the two PNT records
    EXPECT_EQ(pnt.groups, (std::vector<std::string>{"country"}));
    EXPECT_EQ(pnt.kind, NamedGeometryKind::Country);
    EXPECT_EQ(pnt.tags, (std::vector<std::string>{"country", "global", "admin0", "iso_a3:pnt", "iso_a2:pt",
                                                  "continent:europe"}));
    const NamedGeometryAsset& kos = *by_slug(countries, "kos");
    EXPECT_EQ(kos.label, "Admin Zero Land");
    // ISO_A2 is -99 too: no alpha-2 tag.
    EXPECT_EQ(kos.tags, (std::vector<std::string>{"country", "global", "admin0", "iso_a3:kos", "continent:europe"}));
    EXPECT_EQ(by_slug(countries, "pol")->tags.back(), "continent:north_america");
    // A Latin-1 table: 0xF4 read as ô.
    EXPECT_EQ(by_slug(countries, "civ")->label, "Republic of C\xc3\xb4te d'Ivoire");

    // Continent and name lookups over the fixture list.
    EXPECT_EQ(find_country_asset_in(countries, "north america")->slug, "pol");
    EXPECT_EQ(find_country_asset_in(countries, "Europe")->slug, "hig");  // the first by slug with that tag
    EXPECT_EQ(find_country_asset_in(countries, "Republic of C\xc3\xb4te d'Ivoire")->slug, "civ");
    EXPECT_EQ(find_country_asset_in(countries, "ci")->slug, "civ");
}

TEST(CountryOutlines, BoxRules) {
    using P = std::pair<double, double>;
    // A wide country: 6 % padding; a huge one: 6 degrees at most.
    const CenteredBox wide = country_box(std::vector<P>{{-100, 30}, {-80, 40}});
    EXPECT_NEAR(wide.west, -101.2, 1e-12);
    EXPECT_NEAR(wide.east, -78.8, 1e-12);
    EXPECT_NEAR(wide.south, 29.4, 1e-12);
    EXPECT_NEAR(wide.north, 40.6, 1e-12);
    const CenteredBox huge = country_box(std::vector<P>{{-170, -50}, {-10, 50}});
    EXPECT_NEAR(huge.west, -176, 1e-12);
    EXPECT_NEAR(huge.east, -4, 1e-12);
    EXPECT_NEAR(huge.south, -56, 1e-12);
    // Equal gaps: the earliest (from -120 to 0) is left out, so the box runs
    // east from 0 to -120, padded by 6.
    const CenteredBox even = country_box(std::vector<P>{{0, 0}, {120, 0}, {-120, 0}});
    EXPECT_NEAR(even.west, -6, 1e-12);
    EXPECT_NEAR(even.east, -114, 1e-12);
    EXPECT_NEAR(even.center_lon, 120, 1e-12);
}

TEST(CountryOutlines, MeasuresHeightsAndMissingFiles) {
    EXPECT_TRUE(load_country_assets_from(kFixtures / "countries_z.shp").empty());
    EXPECT_TRUE(load_country_assets_from(kFixtures / "countries_m.shp").empty());
    EXPECT_TRUE(load_country_assets_from(kFixtures / "missing.shp").empty());
    const MapEnvironment env;
    EXPECT_TRUE(load_country_assets(BasemapLocator(env, "/nonexistent-vorlant-root")).empty());
    // The table alone gone: no country.
    TempDir dir;
    fs::copy_file(kFixtures / "countries.shp", dir.path() / "lone.shp");
    EXPECT_TRUE(load_country_assets_from(dir.path() / "lone.shp").empty());
}

TEST(CountryOutlines, DamagedTablesGiveFewerCountries) {
    // Every header count and offset is checked against the file: a table that
    // lies about its size gives fewer countries or none, never a read past
    // the data.
    const std::vector<std::uint8_t> good = read_bytes(kFixtures / "countries.dbf");
    ASSERT_GT(good.size(), 200u);
    const std::size_t header = good[8] | good[9] << 8;
    const std::size_t record = good[10] | good[11] << 8;
    auto patched = [&](std::size_t at, std::vector<std::uint8_t> bytes) {
        auto b = good;
        for (std::size_t k = 0; k < bytes.size(); ++k) b[at + k] = bytes[k];
        return b;
    };
    auto cut = [&](std::size_t n) { return std::vector<std::uint8_t>(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n)); };
    struct Case {
        const char* what;
        std::vector<std::uint8_t> dbf;
        std::size_t countries;
    };
    const std::vector<Case> cases = {
        {"intact", good, 7},
        {"cut after four records", cut(header + 4 * record), 4},      // pnt dtl pol hig
        {"cut inside the fifth record", cut(header + 4 * record + 7), 4},
        {"cut inside the header", cut(header - 5), 0},
        {"cut inside the file header", cut(20), 0},
        {"empty", {}, 0},
        {"record count far too large", patched(4, {0xff, 0xff, 0xff, 0x7f}), 7},
        {"record count zero", patched(4, {0, 0, 0, 0}), 0},
        {"header length past the end", patched(8, {0xff, 0xff}), 0},
        {"header length below 32", patched(8, {10, 0}), 0},
        {"record length zero", patched(10, {0, 0}), 0},
        {"record length shorter than the fields", patched(10, {20, 0}), 0},
        {"a field longer than the record", patched(32 + 3 * 32 + 16, {0xff}), 0},
        {"no terminator, descriptors up to the header's end", patched(header - 1, {' '}), 7},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const auto countries = load_country_assets_from(with_table(dir, kFixtures / "countries.shp", c.dbf));
        EXPECT_EQ(countries.size(), c.countries) << c.what;
    }

    // Random damage to the header and the first records of the stand-in's
    // table: never more countries than intact, never a crash.
    const std::vector<std::uint8_t> stand_in = read_bytes(fs::path(kStandIn).replace_extension(".dbf"));
    ASSERT_GT(stand_in.size(), 1000u);
    const std::size_t intact = load_country_assets_from(kStandIn).size();
    std::mt19937 rng(17);
    for (int trial = 0; trial < 200; ++trial) {
        auto b = stand_in;
        const int flips = 1 + trial % 4;
        for (int f = 0; f < flips; ++f) {
            const std::size_t at = rng() % 600;
            b[at] = static_cast<std::uint8_t>(rng());
        }
        if (trial % 3 == 0) b.resize(rng() % b.size());
        const auto countries = load_country_assets_from(with_table(dir, kStandIn, b));
        EXPECT_LE(countries.size(), intact + 4) << "trial " << trial;  // a damaged code may split a country
    }
}

TEST(CountryOutlines, ProcessListAndCatalogue) {
    // The stand-in outlines in assets/basemap: one list per process, copied out.
    const auto countries = built_in_country_assets();
    ASSERT_GT(countries.size(), 150u);
    EXPECT_EQ(countries, built_in_country_assets());
    EXPECT_TRUE(std::is_sorted(countries.begin(), countries.end(),
                               [](const auto& a, const auto& b) { return a.slug < b.slug; }));
    const auto catalog = built_in_named_geometry_catalog();
    EXPECT_EQ(catalog.assets.size(), countries.size() + 78);
    EXPECT_EQ(catalog.assets[countries.size()].slug, "global");

    for (const char* query : {"usa", "us", "United States of America", "united-states-of-america", "USA"}) {
        const auto found = find_built_in_country_asset(query);
        ASSERT_TRUE(found.has_value()) << query;
        EXPECT_EQ(found->slug, "usa") << query;
    }
    // Labels are the common names; the formal ones (which were the labels,
    // so that "France" found nothing) are tags.
    EXPECT_EQ(find_built_in_country_asset("civ")->label, "C\xc3\xb4te d'Ivoire");
    EXPECT_EQ(find_built_in_country_asset("Republic of C\xc3\xb4te d'Ivoire")->slug, "civ");
    EXPECT_EQ(find_built_in_country_asset("France")->label, "France");
    EXPECT_EQ(find_built_in_country_asset("French Republic")->tags.back(), "formal_name:french_republic");
    for (const char* query : {"", "   ", "-", "?!"}) EXPECT_FALSE(find_built_in_country_asset(query).has_value()) << query;
    EXPECT_EQ(find_built_in_named_geometry("usa")->kind, NamedGeometryKind::Country);
}
