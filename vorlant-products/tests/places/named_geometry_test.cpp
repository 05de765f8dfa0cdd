/*
 * Checks the named geometry catalogue and the lookups over it. The catalogue joins countries given
 * by the caller with built-in regions, metros and routes, and the tests pin both that order and
 * the groups, tags and bounds of sample assets. Built-in assets are found by exact slug, while
 * countries are found through a normalised key compared with slug, label and tags. The country
 * tests use small hand-made lists, so they need no real country data.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <set>

#include "vorlant_products/places/named_geometry.hpp"
#include "vorlant_products/places/place_tables.hpp"

using namespace vorlant_products::named_geometry;
namespace places = vorlant_products::places;

namespace {

// Keeps the order of the assets, so one comparison checks both content and order.
std::vector<std::string> slugs(const std::vector<NamedGeometryAsset>& assets) {
    std::vector<std::string> out;
    for (const auto& a : assets) out.push_back(a.slug);
    return out;
}

// The box stays at its defaults because the tests that use this helper read only slug, label and
// tags.
NamedGeometryAsset country(std::string slug, std::string label, std::vector<std::string> tags) {
    return NamedGeometryAsset{{CenteredBox{}}, std::move(slug), std::move(label), {"country"}, std::move(tags),
                              NamedGeometryKind::Country};
}

}  // namespace

TEST(NamedGeometry, CatalogueOrderWithoutCountries) {
    const NamedGeometryCatalog catalog = named_geometry_catalog_with_countries({});
    // 78 assets in all. A row added to one of the tables must be counted here and in the per-kind
    // totals below.
    ASSERT_EQ(catalog.assets.size(), 14u + 58u + 6u);
    EXPECT_EQ(catalog.assets.front().slug, "global");  // no country list: regions come first
    // Built from the source tables, so reordering rows inside a table still passes, but swapping
    // the three blocks fails.
    std::vector<std::string> expected;
    for (const auto& r : BUILT_IN_REGIONS) expected.emplace_back(r.slug);
    for (const auto& p : places::PRIMARY_PLACES) expected.emplace_back(p.slug);
    for (const auto& r : BUILT_IN_ROUTES) expected.emplace_back(r.slug);
    EXPECT_EQ(slugs(catalog.assets), expected);
    // The set drops repeats, so equal sizes mean that no slug occurs twice, even across tables. A
    // lookup by slug relies on this to have one answer.
    const std::set<std::string> distinct(expected.begin(), expected.end());
    EXPECT_EQ(distinct.size(), expected.size());

    std::size_t regions = 0, metros = 0, routes = 0;
    for (const auto& a : catalog.assets) {
        // Each comparison adds 0 or 1, so the three sums count the assets of each kind.
        regions += a.kind == NamedGeometryKind::Region;
        metros += a.kind == NamedGeometryKind::Metro;
        routes += a.kind == NamedGeometryKind::Route;
        // A route is a line of waypoints and reports no bounds; the other kinds in this catalogue
        // must report them.
        EXPECT_EQ(a.geometry.bounds().has_value(), a.kind != NamedGeometryKind::Route) << a.slug;
    }
    EXPECT_EQ(regions, 14u);
    EXPECT_EQ(metros, 58u);
    EXPECT_EQ(routes, 6u);

    // Countries go first, in the order given (already by slug).
    const auto with = named_geometry_catalog_with_countries({country("aaa", "A", {}), country("bbb", "B", {})});
    // Two countries take indexes 0 and 1, which moves the first region to index 2.
    EXPECT_EQ(with.assets[0].slug, "aaa");
    EXPECT_EQ(with.assets[2].slug, "global");
}

TEST(NamedGeometry, GroupsTagsAndKinds) {
    const auto regions = built_in_region_assets();
    const auto southeast = std::find_if(regions.begin(), regions.end(), [](auto& a) { return a.slug == "southeast"; });
    EXPECT_EQ(southeast->groups, (std::vector<std::string>{"us_region", "us_split_region"}));
    EXPECT_EQ(southeast->tags, (std::vector<std::string>{"us", "region", "split"}));
    EXPECT_EQ(regions[0].groups, (std::vector<std::string>{"global_region"}));
    EXPECT_EQ(regions[0].tags, (std::vector<std::string>{"global", "region"}));
    // Bounds read west, east, south, north. The east edge is 179.999 rather than 180, and the
    // comparison is exact.
    EXPECT_EQ(regions[0].geometry.bounds(), (std::array<double, 4>{-180.0, 179.999, -90.0, 90.0}));
    EXPECT_EQ(regions[11].slug, "pacific_northwest");
    // A region can be in the split group alone, while southeast above is in both US groups.
    EXPECT_EQ(regions[11].groups, (std::vector<std::string>{"us_split_region"}));
    const auto metro = built_in_metro_assets().at(0);
    EXPECT_EQ(metro.groups, (std::vector<std::string>{"us_major_metro"}));
    EXPECT_EQ(metro.tags, (std::vector<std::string>{"us", "metro", "major"}));
    const auto route = built_in_route_assets().at(0);
    EXPECT_EQ(route.groups, (std::vector<std::string>{"cross_section_proof_route"}));
    EXPECT_EQ(route.tags, (std::vector<std::string>{"route", "cross_section", "fixed"}));
    EXPECT_EQ(kind_text(NamedGeometryKind::Country), "country");
    EXPECT_EQ(kind_text(NamedGeometryKind::WatchArea), "watch_area");
    EXPECT_EQ(kind_text(NamedGeometryKind::Other), "other");
}

TEST(NamedGeometry, SlugLookups) {
    const auto conus = find_built_in_named_geometry("conus");
    ASSERT_TRUE(conus.has_value());
    EXPECT_EQ(conus->label, "CONUS");
    EXPECT_EQ(conus->kind, NamedGeometryKind::Region);
    EXPECT_EQ(conus->geometry.bounds(), (std::array<double, 4>{-127, -66, 23, 51.5}));
    // Slugs are matched byte for byte: no case folding and no trimming, unlike the country lookup
    // below.
    EXPECT_FALSE(find_built_in_named_geometry("CONUS").has_value());
    EXPECT_FALSE(find_built_in_named_geometry(" conus").has_value());

    const auto la = find_built_in_named_geometry("ca_los_angeles");
    ASSERT_TRUE(la.has_value());
    EXPECT_EQ(la->label, "Los Angeles, CA");
    const auto* box = std::get_if<CenteredBox>(&la->geometry.value);
    ASSERT_NE(box, nullptr);
    // The centre is stored as given and compared exactly; the edges are computed, so they get a
    // tolerance.
    EXPECT_EQ(box->center_lat, 34.05);
    EXPECT_EQ(box->center_lon, -118.24);
    EXPECT_NEAR(box->south, 32.15, 1e-12);
    EXPECT_NEAR(box->north, 35.95, 1e-12);
    // The box reaches 1.9 degrees north and south. Its half-width is 4/3 of that, 2.533, divided
    // by the cosine of the latitude because degrees of longitude shrink towards the poles: about
    // 3.06 degrees here.
    const double half_width = 2.533333333333333 / std::cos(34.05 * std::numbers::pi / 180);
    EXPECT_NEAR(box->west, -118.24 - half_width, 1e-12);
    EXPECT_NEAR(box->east, -118.24 + half_width, 1e-12);

    const auto route = find_built_in_named_geometry("sacramento_reno");
    ASSERT_TRUE(route.has_value());
    EXPECT_EQ(route->kind, NamedGeometryKind::Route);
    EXPECT_FALSE(route->geometry.bounds().has_value());
    const auto* r = std::get_if<Route>(&route->geometry.value);
    ASSERT_NE(r, nullptr);
    // Waypoints are latitude first, then longitude.
    EXPECT_EQ(r->waypoints, (std::vector<std::pair<double, double>>{{38.5816, -121.4944}, {39.5296, -119.8138}}));
}

TEST(NamedGeometry, CountryLookupKey) {
    // ASCII letters and digits are kept in lower case, and a run of anything else becomes one
    // underscore, dropped at either end. So " U.S.A. " loses its outer separators and gives
    // "u_s_a", and text with nothing to keep gives an empty key.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"United States of America", "united_states_of_america"},
        {" U.S.A. ", "u_s_a"},
        {"C\xc3\xb4te d'Ivoire", "c_te_d_ivoire"},  // ô is not ASCII: a separator
        {"---", ""},
        {"", ""},
        {"  \t ", ""},
        {"iso_a3:USA", "iso_a3_usa"},
        {"A1--b2", "a1_b2"},
        {"\xff\xfe" "x", "x"},                     // bytes that are not UTF-8 separate too
        {"S\xc3\xa3o  Tom\xc3\xa9", "s_o_tom"},
    };
    for (const auto& [text, key] : cases) EXPECT_EQ(country_lookup_key(text), key) << text;
}

TEST(NamedGeometry, CountryLookupOverAList) {
    // atl's code tag reads "bbb" and ccc's label is "bbb": the first by slug wins.
    const std::vector<NamedGeometryAsset> countries = {
        country("atl", "Atlantis", {"country", "iso_a3:bbb", "iso_a2:at", "continent:north_america"}),
        country("bbx", "Bbx Land", {"country", "iso_a3:bbx"}),
        country("ccc", "bbb", {"country", "iso_a3:ccc", "continent:north_america"}),
        country("usa", "United States of America", {"country", "iso_a3:usa", "iso_a2:us"}),
    };
    struct Case {
        const char* query;
        const char* slug;  // null: none
    };
    // Query and candidates are compared as whole keys, so "atlantis island" does not find
    // Atlantis. For a tag with a colon the part after it counts: "North America" becomes
    // "north_america" and matches the continent of atl before that of ccc. A query whose key is
    // empty finds nothing.
    const std::vector<Case> cases = {
        {"usa", "usa"},
        {"us", "usa"},
        {"United States of America", "usa"},
        {"united-states-of-america", "usa"},
        {"  USA ", "usa"},
        {"bbb", "atl"},
        {"North America", "atl"},
        {"country", "atl"},  // a tag without ':' is compared whole
        {"", nullptr},
        {"   ", nullptr},
        {"?!.", nullptr},
        {"atlantis island", nullptr},
    };
    for (const Case& c : cases) {
        const auto found = find_country_asset_in(countries, c.query);
        if (c.slug == nullptr) {
            EXPECT_FALSE(found.has_value()) << c.query;
        } else {
            ASSERT_TRUE(found.has_value()) << c.query;
            EXPECT_EQ(found->slug, c.slug) << c.query;
        }
    }
    EXPECT_FALSE(find_country_asset_in({}, "usa").has_value());
}

TEST(NamedGeometry, WithTagsAndPushUnique) {
    NamedGeometryAsset a = country("x", "X", {"old", "tags"});
    const std::vector<std::string> tags{"us", "", "us", "region"};
    // The new tags replace the old ones instead of joining them; empty and repeated entries are
    // dropped and the first occurrence keeps its place.
    EXPECT_EQ(std::move(a).with_tags(tags).tags, (std::vector<std::string>{"us", "region"}));

    std::vector<std::string> list;
    // Uniqueness is case-sensitive, so "US" and "us" both stay.
    for (std::string_view v : {"US", "us", "", "US", "region"}) push_unique_string(list, v);
    EXPECT_EQ(list, (std::vector<std::string>{"US", "us", "region"}));
}
