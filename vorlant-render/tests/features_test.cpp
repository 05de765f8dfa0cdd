/*
 * Checks how shapefiles are read into lines and polygons, and how a basemap catalogue turns such
 * files into styled layers for the CONUS, broad and world maps. The reader tests load small
 * fixtures, then damage copies of one and expect an error that names the fault. The catalogue
 * tests build a BasemapLocator from a map of environment variables and a root folder, hand it to a
 * BasemapCatalog, and compare layer kinds, colours, widths and geometry. Each of them points HOME
 * into a temporary folder, so shapefiles in the real home folder cannot change the result.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "temp_dir.hpp"
#include "vorlant_render/features.hpp"

using namespace vorlant_render::features;
using vorlant_base::MapEnvironment;
using vorlant_render::color::Rgba;
namespace fs = std::filesystem;
using vorlant_render::test_support::TempDir;

namespace {

// Relative to the working directory, so the tests must start in the folder that holds
// tests/fixtures.
const fs::path kFixtures = "tests/fixtures/shapefiles";

// A file that cannot be opened reads as no bytes, not as an error, so callers have to check the
// size.
std::vector<std::uint8_t> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces a file of the same name. The stream is a temporary that closes at the end of its
// statement, so the bytes are on hand for a reader as soon as this returns.
void write_file(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                             static_cast<std::streamsize>(bytes.size()));
}

// Overwrites four bytes, lowest first, without a bounds check: at + 3 must lie inside b. The cast
// to unsigned lets a negative value shift as its bit pattern, so -1 becomes four 0xff bytes.
void put_le32(std::vector<std::uint8_t>& b, std::size_t at, std::int32_t v) {
    for (int k = 0; k < 4; ++k) b[at + k] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (8 * k));
}

// Points per line, in order, so one comparison checks the number of lines, their lengths and their
// sequence.
std::vector<std::size_t> sizes(const std::vector<Polyline>& lines) {
    std::vector<std::size_t> out;
    for (const auto& l : lines) out.push_back(l.size());
    return out;
}

// Takes line sets and polygon sets alike, since both have layers with a kind. The order is kept,
// so a layer in the wrong place fails the comparison too.
std::vector<std::uint8_t> kinds(const auto& set) {
    std::vector<std::uint8_t> out;
    for (const auto& layer : set) out.push_back(layer.kind);
    return out;
}

// Sums over the layers, so the total does not depend on how lines are shared out among them.
std::size_t line_count(const std::vector<StyledLonLatLayer>& set) {
    std::size_t n = 0;
    for (const auto& layer : set) n += layer.lines.size();
    return n;
}

}  // namespace

TEST(Shapefile, DegenerateParts) {
    // lines.shp: parts of 3 | 1, 2 | 2, 3 points; the one-point part goes.
    EXPECT_EQ(sizes(load_lines_from_shapefile(kFixtures / "lines.shp").value()), (std::vector<std::size_t>{3, 2, 2, 3}));
    // polygons.shp as lines: every ring of two or more points.
    EXPECT_EQ(sizes(load_lines_from_shapefile(kFixtures / "polygons.shp").value()),
              (std::vector<std::size_t>{5, 4, 2, 2, 2, 5, 4}));
    // By record, the rings have 5 | 4, 2 | 2, 2 | 5, 4 points. With rings under three points
    // removed, the third record has nothing left, so index 2 below is the file's fourth record.
    const auto polygons = load_polygons_from_shapefile(kFixtures / "polygons.shp").value();
    ASSERT_EQ(polygons.size(), 3u);  // the record without a ring of three points is dropped
    EXPECT_EQ(polygons[0].size(), 1u);
    EXPECT_EQ(polygons[0][0][1], (LonLat{190, 10}));  // x is the longitude, as stored
    EXPECT_EQ(polygons[1].size(), 1u);  // the two-point ring is left out
    EXPECT_EQ(polygons[2].size(), 2u);  // outer and inner ring alike
    EXPECT_EQ(polygons[2][1].size(), 4u);
    // Records with heights or measures, points, and lines in a polygon reader
    // give nothing, and are no error.
    for (const char* name : {"polygonz.shp", "arcm.shp", "points.shp"}) {
        EXPECT_TRUE(load_lines_from_shapefile(kFixtures / name).value().empty()) << name;
        EXPECT_TRUE(load_polygons_from_shapefile(kFixtures / name).value().empty()) << name;
    }
    EXPECT_TRUE(load_polygons_from_shapefile(kFixtures / "lines.shp").value().empty());
}

// Structural damage has to come back as an error, unlike the unsupported record types above, which
// load as an empty list.
TEST(Shapefile, DamagedFilesAreErrorsNotCrashes) {
    TempDir dir;
    const std::vector<std::uint8_t> good = read_file(kFixtures / "polygons.shp");
    // The byte offsets used below hold for this exact file: a 100-byte header, then records of
    // 136, 156, 124 and 204 bytes with their 8-byte record headers, 720 in all.
    ASSERT_EQ(good.size(), 720u);
    // Every truncation: the header's length no longer matches.
    for (std::size_t cut = 0; cut < good.size(); ++cut) {
        // The same file is rewritten for each length, starting with an empty one. Cuts below 28
        // bytes also lose part of the length field itself, which sits at bytes 24 to 27.
        const fs::path p = dir.path() / "cut.shp";
        write_file(p, std::vector<std::uint8_t>(good.begin(), good.begin() + static_cast<long>(cut)));
        EXPECT_FALSE(read_shapefile(p)) << cut;
    }
    // The first record's content starts at byte 108: type, box, counts at
    // 144 and 148, part starts at 152.
    struct Case {
        // One four-byte field to overwrite, and a piece of the message that the damage must
        // produce.
        std::string what;
        std::size_t at;
        std::int32_t value;
        std::string_view reason;
    };
    // The two large counts also probe the size arithmetic: 0x40000000 part starts of four bytes
    // each are 2^32 bytes, which would wrap to 0 in 32 bits and seem to fit the record. Part start
    // 6 is out of range because five points allow only 0 to 4.
    const Case cases[] = {
        {"point count far past the record", 148, 0x7fffffff, "record 0: 1 parts and 2147483647 points need"},
        {"part count far past the record", 144, 0x40000000, "record 0: 1073741824 parts and 5 points need"},
        {"negative points", 148, -1, "record 0: negative part or point count"},
        {"part start beyond the points", 152, 6, "record 0: part 0 starts at point 6 of 5"},
        {"record longer than the file", 104, 0x7f000000, "content bytes"},
        {"file code", 0, 0x0B0B0000, "not a shapefile"},
        {"declared length beyond the file", 24, 0x10000000, "header gives a length of"},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case, so the reported reason comes from this one field.
        std::vector<std::uint8_t> bad = good;
        if (c.at == 104 || c.at == 24 || c.at == 0) {
            // Big-endian header fields.
            for (int k = 0; k < 4; ++k) bad[c.at + k] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(c.value) >> (24 - 8 * k));
        } else {
            // Record contents are little-endian, while the file code and the lengths are
            // big-endian. In the wrong order a part start of 6 would be read as 0x06000000, or
            // 100663296, and the expected text would not match.
            put_le32(bad, c.at, c.value);
        }
        const fs::path p = dir.path() / "bad.shp";
        write_file(p, bad);
        const auto r = read_shapefile(p);
        // Stops here on success, because the next line reads the error, which exists only on
        // failure.
        ASSERT_FALSE(r) << c.what;
        EXPECT_NE(r.error().message().find(c.reason), std::string::npos) << c.what << ": " << r.error().message();
        // The line loader must pass the reader's error on, not turn it into an empty list.
        EXPECT_FALSE(load_lines_from_shapefile(p)) << c.what;
    }
    // A part start before the previous one, in the record with two parts
    // (content at 244: part starts at 288 and 292).
    std::vector<std::uint8_t> backwards = good;
    // Part 0 of this record comes first, so -1 puts part 1 before it as well as before the first
    // point.
    put_le32(backwards, 292, -1);
    write_file(dir.path() / "back.shp", backwards);
    ASSERT_FALSE(read_shapefile(dir.path() / "back.shp"));
    // Compared in full, which fixes the path in the prefix and the count of records and parts from
    // 0. The 6 is the record's 4 + 2 points.
    EXPECT_EQ(read_shapefile(dir.path() / "back.shp").error().message(),
              fmt::format("failed to read shapefile {}: record 1: part 1 starts at point -1 of 6",
                          (dir.path() / "back.shp").string()));

    EXPECT_FALSE(read_shapefile(dir.path() / "missing.shp"));
    // A directory exists, and some systems even let it be opened as a file, so failure must also
    // be noticed when reading.
    EXPECT_FALSE(read_shapefile(dir.path()));
}

TEST(Basemap, DirectorySearchPrecedence) {
    TempDir dir;
    // The folders overlap on purpose: 110m is under both variables and must come from
    // VORLANT_BASEMAP_DIR, and the counties are under VORLANT_ASSETS_DIR and root and must come
    // from the former. The 10m and 50m folders exist in one place each, which shows that both
    // places under root are searched.
    const fs::path env_dir = dir.path() / "env", assets = dir.path() / "assets_dir", root = dir.path() / "root";
    fs::create_directories(env_dir / "natural_earth_110m");
    fs::create_directories(assets / "basemap" / "natural_earth_110m");
    fs::create_directories(assets / "basemap" / "us_counties_5m");
    fs::create_directories(root / "assets" / "basemap" / "natural_earth_10m");
    fs::create_directories(root / "assets" / "basemap" / "us_counties_5m");
    fs::create_directories(root / "varnock-fresh" / "assets" / "basemap" / "natural_earth_50m");
    const MapEnvironment env{{"VORLANT_BASEMAP_DIR", env_dir.string()}, {"VORLANT_ASSETS_DIR", assets.string()}};
    const BasemapLocator loc(env, root);
    EXPECT_EQ(loc.subdir("natural_earth_110m"), env_dir / "natural_earth_110m");
    EXPECT_EQ(loc.subdir("us_counties_5m"), assets / "basemap" / "us_counties_5m");
    EXPECT_EQ(loc.subdir("natural_earth_10m"), root / "assets" / "basemap" / "natural_earth_10m");
    EXPECT_EQ(loc.subdir("natural_earth_50m"), root / "varnock-fresh" / "assets" / "basemap" / "natural_earth_50m");
    EXPECT_EQ(loc.subdir("nothing"), std::nullopt);
    // A variable naming a directory without the folder does not stop the search.
    const MapEnvironment missing{{"VORLANT_BASEMAP_DIR", (dir.path() / "none").string()}};
    EXPECT_EQ(BasemapLocator(missing, root).subdir("natural_earth_10m"), root / "assets" / "basemap" / "natural_earth_10m");

    // The cartopy folder: USERPROFILE before HOME, and only when it exists.
    const fs::path home = dir.path() / "home", profile = dir.path() / "profile";
    fs::create_directories(home / ".local/share/cartopy/shapefiles/natural_earth");
    fs::create_directories(profile / ".local/share/cartopy/shapefiles/natural_earth");
    const MapEnvironment both{{"HOME", home.string()}, {"USERPROFILE", profile.string()}};
    EXPECT_EQ(BasemapLocator(both, root).cartopy_root(), profile / ".local/share/cartopy/shapefiles/natural_earth");
    const MapEnvironment only_home{{"HOME", home.string()}};
    EXPECT_EQ(BasemapLocator(only_home, root).cartopy_root(), home / ".local/share/cartopy/shapefiles/natural_earth");
    // USERPROFILE names a real folder without cartopy data. The result is empty although HOME has
    // the data: the variable is chosen first, and its folder checked afterwards, with no second
    // try.
    const MapEnvironment empty_profile{{"HOME", home.string()}, {"USERPROFILE", root.string()}};
    EXPECT_EQ(BasemapLocator(empty_profile, root).cartopy_root(), std::nullopt);
    EXPECT_EQ(BasemapLocator(MapEnvironment{}, root).cartopy_root(), std::nullopt);
}

TEST(Basemap, SetsFromTheCommittedStandIns) {
    TempDir home;
    // HOME is an empty folder, so there is no cartopy data and the layers must come from the
    // source tree.
    const MapEnvironment env{{"HOME", home.path().string()}};
    const BasemapCatalog catalog(BasemapLocator(env, build_source_root()));
    ASSERT_FALSE(catalog.county_lines().empty());

    // One row for each map and background. The vectors run parallel: entry i of kinds, colors and
    // widths describes layer i of the set. Wider maps mostly keep the CONUS shades and lower the
    // alpha; the coastline on white goes from 255 to 180 to 115.
    struct LineCase {
        std::string what;
        std::vector<StyledLonLatLayer> set;
        std::vector<std::uint8_t> kinds;
        std::vector<Rgba> colors;
        std::vector<std::uint32_t> widths;
    };
    // Every layer is present: counties, lakes, states, borders, coastline.
    const LineCase line_cases[] = {
        {"CONUS white", catalog.conus_features(true), {4, 1, 3, 2, 0},
         {{164, 172, 184, 220}, {124, 138, 152, 255}, {20, 24, 30, 255}, {44, 50, 62, 255}, {24, 30, 40, 255}},
         {1, 1, 2, 2, 2}},
        {"CONUS filled", catalog.conus_features(false), {4, 1, 3, 2, 0},
         {{20, 24, 30, 255}, {118, 136, 154, 220}, {20, 24, 30, 255}, {74, 82, 96, 255}, {32, 40, 50, 255}},
         {1, 1, 1, 1, 2}},
        {"broad white", catalog.broad_features(true), {1, 3, 2, 0},
         {{124, 138, 152, 70}, {20, 24, 30, 210}, {44, 50, 62, 155}, {24, 30, 40, 180}}, {1, 2, 2, 2}},
        {"broad filled", catalog.broad_features(false), {1, 3, 2, 0},
         {{118, 136, 154, 70}, {20, 24, 30, 210}, {74, 82, 96, 155}, {32, 40, 50, 180}}, {1, 2, 2, 2}},
        {"world white", catalog.world_features(true), {1, 2, 0},
         {{124, 138, 152, 42}, {44, 50, 62, 90}, {24, 30, 40, 115}}, {1, 2, 2}},
        {"world filled", catalog.world_features(false), {1, 2, 0},
         {{118, 136, 154, 42}, {74, 82, 96, 90}, {32, 40, 50, 115}}, {1, 2, 2}},
    };
    for (const LineCase& c : line_cases) {
        EXPECT_EQ(kinds(c.set), c.kinds) << c.what;
        // The loop indexes the expected values by the set's size, so a set with extra layers must
        // end the test before it.
        ASSERT_EQ(c.set.size(), c.colors.size()) << c.what;
        for (std::size_t i = 0; i < c.set.size(); ++i) {
            EXPECT_EQ(c.set[i].color, c.colors[i]) << c.what << " " << i;
            EXPECT_EQ(c.set[i].width, c.widths[i]) << c.what << " " << i;
            // A matching kind and colour is not enough, since a coastline layer can also exist
            // with no lines when no files are found.
            EXPECT_FALSE(c.set[i].lines.empty()) << c.what << " " << i;
        }
    }
    // CONUS reads the 1:10m folder, broad and world the 1:110m one.
    const fs::path ne10 = build_source_root() / "assets/basemap/natural_earth_10m";
    const fs::path ne110 = build_source_root() / "assets/basemap/natural_earth_110m";
    // The coastline is the last layer in each set, hence back(). Comparing with a direct load
    // checks the points themselves and shows which scale was used.
    EXPECT_EQ(catalog.conus_features(true).back().lines, load_lines_from_shapefile(ne10 / "ne_10m_coastline.shp").value());
    EXPECT_EQ(catalog.world_features(true).back().lines, load_lines_from_shapefile(ne110 / "ne_110m_coastline.shp").value());
    EXPECT_EQ(catalog.conus_features(true).front().lines, catalog.county_lines());
    // The lake layers: the shores of the polygon file as lines at each
    // scale, its polygons (islands as inner rings) as the 1:10m fills.
    EXPECT_EQ(catalog.conus_features(true)[1].lines, load_lines_from_shapefile(ne10 / "ne_10m_lakes.shp").value());
    // Lakes are at index 0 here and at 1 for CONUS, because the world set has no county layer in
    // front.
    EXPECT_EQ(catalog.world_features(true)[0].lines, load_lines_from_shapefile(ne110 / "ne_110m_lakes.shp").value());
    EXPECT_EQ(catalog.conus_polygons(false)[2].polygons, load_polygons_from_shapefile(ne10 / "ne_10m_lakes.shp").value());
    // White and filled sets differ in colour only, and the broad fills share the CONUS geometry,
    // so the two calls may use different flags.
    EXPECT_EQ(catalog.broad_polygons(true)[2].polygons, catalog.conus_polygons(false)[2].polygons);

    struct FillCase {
        std::string what;
        std::vector<StyledLonLatPolygonLayer> set;
        std::vector<std::uint8_t> kinds;
        std::vector<Rgba> colors;
    };
    const FillCase fill_cases[] = {
        {"CONUS white", catalog.conus_polygons(true), {0, 1, 2},
         {{255, 255, 255, 255}, {255, 255, 255, 255}, {240, 244, 248, 255}}},
        {"CONUS filled", catalog.conus_polygons(false), {0, 1, 2},
         {{224, 234, 242, 255}, {238, 237, 230, 255}, {224, 234, 242, 255}}},
        {"broad filled", catalog.broad_polygons(false), {0, 1, 2},
         {{224, 234, 242, 255}, {238, 237, 230, 255}, {224, 234, 242, 255}}},
        {"world white", catalog.world_polygons(true), {1}, {{255, 255, 255, 255}}},
        {"world filled", catalog.world_polygons(false), {1}, {{238, 237, 230, 255}}},
    };
    for (const FillCase& c : fill_cases) {
        EXPECT_EQ(kinds(c.set), c.kinds) << c.what;
        // Bounded by both sizes, because a mismatch in kinds above is recorded without stopping
        // the test.
        for (std::size_t i = 0; i < c.set.size() && i < c.colors.size(); ++i) {
            EXPECT_EQ(c.set[i].color, c.colors[i]) << c.what;
            EXPECT_FALSE(c.set[i].polygons.empty()) << c.what;
        }
    }
    // The world land fill is made from the countries file, not from a land file.
    EXPECT_EQ(catalog.world_polygons(false)[0].polygons,
              load_polygons_from_shapefile(ne110 / "ne_110m_admin_0_countries.shp").value());
    // Cached values are copies of one build.
    EXPECT_EQ(catalog.conus_polygons(true), catalog.build_conus_polygons(true));
}

TEST(Basemap, EachFolderIsSearchedOnItsOwn) {
    // VORLANT_BASEMAP_DIR holds only a 1:110m coastline; the source tree has
    // the 1:10m files and the counties.
    TempDir dir;
    fs::create_directories(dir.path() / "natural_earth_110m");
    // The fixture's line lengths 3, 2, 2, 3 serve as a fingerprint: they show below that the
    // coastline came from this folder.
    fs::copy_file(kFixtures / "lines.shp", dir.path() / "natural_earth_110m/ne_110m_coastline.shp");
    const MapEnvironment env{{"VORLANT_BASEMAP_DIR", dir.path().string()}, {"HOME", dir.path().string()}};
    const BasemapCatalog catalog(BasemapLocator(env, build_source_root()));
    EXPECT_EQ(kinds(catalog.conus_features(true)), (std::vector<std::uint8_t>{4, 1, 3, 2, 0}));
    // Once a folder is found, files it lacks are not taken from the same folder elsewhere. The
    // source tree has 1:110m lakes and borders, yet only the coastline appears.
    for (const auto& set : {catalog.broad_features(true), catalog.world_features(false)}) {
        ASSERT_EQ(kinds(set), std::vector<std::uint8_t>{0});
        EXPECT_EQ(sizes(set[0].lines), (std::vector<std::size_t>{3, 2, 2, 3}));
    }
    // No countries file in that folder: the world fills are the broad fills,
    // from the source tree's 1:10m ocean, land and lakes.
    EXPECT_EQ(kinds(catalog.world_polygons(true)), (std::vector<std::uint8_t>{0, 1, 2}));
}

TEST(Basemap, WithoutAnyBasemapMapsStillGetTheirSets) {
    TempDir dir;
    const MapEnvironment env{{"HOME", dir.path().string()}};
    // The root is the same empty folder, so every place searched has nothing to offer.
    const BasemapCatalog catalog(BasemapLocator(env, dir.path()));
    for (bool white : {true, false}) {
        for (const auto& set : {catalog.conus_features(white), catalog.broad_features(white), catalog.world_features(white)}) {
            ASSERT_EQ(set.size(), 1u);
            EXPECT_EQ(set[0].kind, 0);
            EXPECT_TRUE(set[0].lines.empty());
            // Alpha 255 is the CONUS value; the broad and world coastlines normally have 180 and
            // 115, so the colour shows where the fallback layer comes from.
            EXPECT_EQ(set[0].color, white ? (Rgba{24, 30, 40, 255}) : (Rgba{32, 40, 50, 255}));
        }
        // Broad and world fall back to CONUS with widths 1, then unchanged.
        EXPECT_EQ(catalog.broad_features(white)[0].width, 1u);
        EXPECT_EQ(catalog.world_features(white)[0].width, 1u);
        EXPECT_TRUE(catalog.conus_polygons(white).empty());
        // Unlike the CONUS fills, these sets keep one layer without polygons. A set that is not
        // empty may therefore still have nothing to fill.
        for (const auto& set : {catalog.broad_polygons(white), catalog.world_polygons(white)}) {
            ASSERT_EQ(set.size(), 1u);
            EXPECT_EQ(set[0].kind, 0);
            EXPECT_TRUE(set[0].polygons.empty());
        }
    }
}

TEST(Basemap, CartopyFolderAlone) {
    TempDir dir;
    // Here the files are split into physical and cultural subfolders, unlike the flat folders of
    // the source tree.
    const fs::path ne = dir.path() / "home/.local/share/cartopy/shapefiles/natural_earth";
    fs::create_directories(ne / "physical");
    fs::create_directories(ne / "cultural");
    const fs::path ne10 = build_source_root() / "assets/basemap/natural_earth_10m";
    const fs::path ne110 = build_source_root() / "assets/basemap/natural_earth_110m";
    fs::copy_file(ne10 / "ne_10m_coastline.shp", ne / "physical/ne_10m_coastline.shp");
    fs::copy_file(ne10 / "ne_10m_admin_0_boundary_lines_land.shp", ne / "cultural/ne_10m_admin_0_boundary_lines_land.shp");
    // Stored under a 1:50m name, so the line total below also proves that the CONUS set accepts
    // states at that scale from this folder.
    fs::copy_file(ne110 / "ne_110m_admin_1_states_provinces_lines.shp",
                  ne / "cultural/ne_50m_admin_1_states_provinces_lines.shp");
    fs::copy_file(ne110 / "ne_110m_land.shp", ne / "physical/ne_110m_land.shp");
    // A damaged file contributes nothing.
    std::ofstream(ne / "physical/ne_110m_ocean.shp") << "damaged";

    const MapEnvironment env{{"HOME", (dir.path() / "home").string()}};
    // This root does not exist, which leaves the cartopy folder as the only source.
    const BasemapCatalog catalog(BasemapLocator(env, dir.path() / "no-root"));
    const auto conus = catalog.conus_features(true);
    // From this source the coastline, borders and states are merged into one layer in the
    // coastline's style, where the source tree gives one layer for each.
    ASSERT_EQ(conus.size(), 1u);
    EXPECT_EQ(conus[0].color, (Rgba{24, 30, 40, 255}));
    EXPECT_EQ(conus[0].width, 2u);
    // The three line files add up exactly. The land file must not be counted, as it is used for
    // fills only.
    EXPECT_EQ(conus[0].lines.size(),
              load_lines_from_shapefile(ne10 / "ne_10m_coastline.shp")->size() +
                  load_lines_from_shapefile(ne10 / "ne_10m_admin_0_boundary_lines_land.shp")->size() +
                  load_lines_from_shapefile(ne110 / "ne_110m_admin_1_states_provinces_lines.shp")->size());
    EXPECT_EQ(line_count(catalog.broad_features(true)), conus[0].lines.size());
    // The CONUS fills take the cartopy 1:110m land.
    EXPECT_EQ(kinds(catalog.conus_polygons(false)), std::vector<std::uint8_t>{1});
}
