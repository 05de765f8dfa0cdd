/*
 * Checks the built-in place tables against one naming and position convention, and the label plan
 * returned for a domain slug. The first test runs the three tables through a shared lambda that
 * gathers slugs, a row count and the labels that break the naming rule, so the totals can be
 * asserted only after all three calls. The second test compares a list of slugs with the plans
 * expected for them.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <span>
#include <string>

#include "vorlant_products/places/place_tables.hpp"

using namespace vorlant_products::places;

namespace {

// The label rule: the city words of the slug capitalised, then the state.
std::string label_by_rule(std::string_view slug) {
    // For example, "sd_sioux_falls" gives "Sioux Falls" from the part after the third character,
    // then ", SD" from the first two.
    std::string out;
    bool start = true;
    // substr throws on a slug shorter than three characters, so the caller asserts the length
    // before calling.
    for (char c : slug.substr(3)) {
        if (c == '_') {
            out.push_back(' ');
            start = true;
        } else {
            // The cast to unsigned char matters because toupper is undefined for negative char
            // values.
            out.push_back(start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
            start = false;
        }
    }
    out += ", ";
    out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(slug[0]))));
    out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(slug[1]))));
    return out;
}

}  // namespace

TEST(PlaceTables, SlugsLabelsAndSpans) {
    EXPECT_EQ(PRIMARY_PLACES.size(), 58u);
    EXPECT_EQ(SECONDARY_PLACES.size(), 138u);
    EXPECT_EQ(TERTIARY_PLACES.size(), 50u);
    std::set<std::string_view> slugs;
    std::set<std::string_view> exceptions;
    std::size_t rows = 0;
    auto check = [&](std::span<const BuiltInPlace> table, std::uint8_t tier) {
        for (const BuiltInPlace& p : table) {
            ++rows;
            slugs.insert(p.slug);
            EXPECT_EQ(p.half_span, 1.9) << p.slug;
            // A failed ASSERT returns from the lambda only, so the remaining tables are still
            // checked.
            ASSERT_GT(p.slug.size(), 3u);
            EXPECT_EQ(p.slug[2], '_') << p.slug;
            EXPECT_EQ(place_tier(p.slug), tier) << p.slug;
            // Inside the United States' box, west of Greenwich.
            EXPECT_TRUE(p.lon > -125 && p.lon < -66 && p.lat > 24 && p.lat < 49) << p.slug;
            if (p.label != label_by_rule(p.slug)) exceptions.insert(p.slug);
        }
    };
    check(PRIMARY_PLACES, 0);
    check(SECONDARY_PLACES, 1);
    check(TERTIARY_PLACES, 2);
    EXPECT_EQ(rows, 246u);
    // The tables hold 58 + 138 + 50 = 246 rows, so a set of the same size means no slug repeats,
    // within a table or across two.
    EXPECT_EQ(slugs.size(), 246u) << "every slug appears once in the three tables";
    // The match is exact both ways: a new irregular label fails, and so does a listed one that
    // starts to follow the rule. By rule "mo_st_louis" would read "St Louis, MO", without the full
    // stop.
    EXPECT_EQ(exceptions, (std::set<std::string_view>{"mo_st_louis", "tx_dallas_fort_worth", "id_coeur_dalene",
                                                      "mn_st_cloud", "ut_st_george"}));
    EXPECT_EQ(find_built_in_place("mo_st_louis")->label, "St. Louis, MO");
    EXPECT_EQ(find_built_in_place("tx_dallas_fort_worth")->label, "Dallas-Fort Worth, TX");
    EXPECT_EQ(find_built_in_place("id_coeur_dalene")->label, "Coeur d'Alene, ID");
    EXPECT_EQ(find_built_in_place("mn_st_cloud")->label, "St. Cloud, MN");
    EXPECT_EQ(find_built_in_place("ut_st_george")->label, "St. George, UT");
    EXPECT_EQ(find_built_in_place("sd_sioux_falls")->label, "Sioux Falls, SD");
    // An unknown slug gets tier 0, the same as a primary place, so only the lookup below tells the
    // two apart.
    EXPECT_EQ(place_tier("xx_nowhere"), 0);
    EXPECT_FALSE(find_built_in_place("xx_nowhere").has_value());
}

TEST(PlaceTables, PlanOfEachDomain) {
    using K = PlaceLabelPlanKind;
    struct Case {
        const char* slug;
        std::optional<PlaceLabelPlan> plan;
    };
    const auto regional = [](std::size_t n, double km) { return PlaceLabelPlan{n, km, 0.35, std::nullopt, K::Regional}; };
    // Metro plans carry the domain's own slug as their fourth value; the others leave it empty.
    const std::vector<Case> cases = {
        {"conus", PlaceLabelPlan{16, 360.0, 0.2, std::nullopt, K::Conus}},
        {"midwest", regional(8, 220)},
        {"oklahoma", regional(8, 220)},
        {"southeast", regional(8, 220)},
        {"northeast", regional(8, 220)},
        {"great_lakes", regional(8, 220)},
        {"southern_plains", regional(8, 220)},
        {"pacific_northwest", regional(8, 220)},
        {"rockies_high_plains", regional(8, 220)},
        {"california", regional(7, 150)},
        {"california_square", regional(7, 150)},
        {"california_southwest", regional(7, 150)},
        {"reno_square", regional(4, 110)},
        {"nv_reno", PlaceLabelPlan{4, 55.0, 0.8, "nv_reno", K::Metro}},
        {"il_chicago", PlaceLabelPlan{4, 55.0, 0.8, "il_chicago", K::Metro}},
        {"ca_san_jose", std::nullopt},   // a secondary place has no metro domain
        {"global", std::nullopt},
        {"usa", std::nullopt},
        {"amarillo_chicago", std::nullopt},
        {"CONUS", std::nullopt},         // exact comparison
        {" conus", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(place_label_plan_for_domain(c.slug), c.plan) << c.slug;
}
