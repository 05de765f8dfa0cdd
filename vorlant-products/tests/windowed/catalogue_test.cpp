// The windowed product table: a golden listing of every row (reviewed once
// against the product list), which products a forecast hour admits, and the
// lookups.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "../plans/golden.hpp"
#include "vorlant_products/windowed/catalogue.hpp"

namespace {

using namespace vorlant_products::windowed;

// The words returned here go into the golden listing, so changing one changes that file's expected
// text. The switch has no default, which lets a compiler warn when an enumerator is added; "?" is
// reached just for a value outside the four cases.
std::string kind_name(WindowedInputKind kind) {
    switch (kind) {
        case WindowedInputKind::Apcp: return "APCP";
        case WindowedInputKind::Uh: return "UH";
        case WindowedInputKind::Wind: return "WIND";
        case WindowedInputKind::Snapshot: return "SNAPSHOT";
    }
    return "?";
}

// "a..b" for a run of consecutive hours, "a" for one, "-" for none.
std::string hours_text(const std::vector<std::uint16_t>& hours) {
    // This test has to come first, since front() and back() below need at least one hour.
    if (hours.empty()) return "-";
    for (std::size_t i = 1; i < hours.size(); ++i) {
        // One gap is enough to give up the short form: {1, 2, 4} is written "1,2,4", while {1, 2,
        // 3} passes the loop and becomes "1..3". A repeated or falling hour also counts as a gap.
        if (hours[i] != hours[i - 1] + 1) return fmt::format("{}", fmt::join(hours, ","));
    }
    if (hours.size() == 1) return fmt::format("{}", hours.front());
    return fmt::format("{}..{}", hours.front(), hours.back());
}

// Each row puts the window at two forecast hours side by side, so that a window that moves with
// the hour can be told from a fixed one. The blocker column is taken at hour 0, with a placeholder
// for a product that has none there. Rows follow the order of all_windowed_products(), so
// reordering the table changes the golden text too.
TEST(WindowedCatalogue, GoldenTable) {
    std::string text = "# index | slug | JSON name | title | input | window at H=24 | window at H=60 | min H | blocker\n";
    for (const HrrrWindowedProduct p : all_windowed_products()) {
        text += fmt::format("{} | {} | {} | {} | {} | {} | {} | {} | {}\n", product_index(p), slug(p), json_name(p),
                            title(p), kind_name(input_kind(p)), hours_text(window_hours(p, 24)),
                            hours_text(window_hours(p, 60)), minimum_forecast_hour(p),
                            blocker_reason(p, 0).value_or("(none at H=0)"));
    }
    plans_test::expect_golden(text, std::filesystem::path(WINDOWED_FIXTURES) / "catalogue.golden");
}

TEST(WindowedCatalogue, ProductsAdmittedByForecastHour) {
    struct Case {
        std::uint16_t hour;
        std::size_t admitted;
    };
    // The hours sit on both sides of the steps: nothing is admitted at 0, six products at 1, 23 at
    // 24 and still 23 at 47, then 49 at 48. A new product changes these counts from its minimum
    // hour onwards.
    for (const Case c : {Case{0, 0}, Case{1, 6}, Case{24, 23}, Case{47, 23}, Case{48, 49}}) {
        std::size_t admitted = 0;
        for (const HrrrWindowedProduct p : all_windowed_products()) {
            const bool blocked = blocker_reason(p, c.hour).has_value();
            // The blocker and the minimum hour are separate functions, and this holds them to one
            // rule: a product is blocked exactly while the hour is below its minimum, so the
            // minimum itself is admitted.
            EXPECT_EQ(blocked, c.hour < minimum_forecast_hour(p)) << slug(p) << " at " << c.hour;
            if (!blocked) ++admitted;
        }
        EXPECT_EQ(admitted, c.admitted) << "H = " << c.hour;
    }
    // The six of the first hour.
    std::vector<std::string_view> at_one;
    for (const HrrrWindowedProduct p : all_windowed_products()) {
        if (!blocker_reason(p, 1)) at_one.push_back(slug(p));
    }
    // The comparison is of ordered lists, so it fixes the table order of these six as well as
    // their membership.
    EXPECT_EQ(at_one, (std::vector<std::string_view>{"qpf_1h", "qpf_total", "uh_2to5km_1h_max", "uh_2to5km_run_max",
                                                      "10m_wind_1h_max", "10m_wind_run_max"}));
}

// Hour 30 is past the start of the 24-48 h window but short of its end, and is still refused. For
// the 0-24 h window, 23 is refused and 24 admitted, so the limit is the window's last hour,
// inclusive.
TEST(WindowedCatalogue, SnapshotBlockerNamesTheWindowAtAnyHourBelowIt) {
    EXPECT_EQ(blocker_reason(HrrrWindowedProduct::Temp2m24to48hMax, 30),
              "24-48 h 2 m surface snapshot window requires forecast hour >= 48; use a HRRR extended cycle for "
              "24-48 h products");
    EXPECT_EQ(blocker_reason(HrrrWindowedProduct::Vpd2m0to24hRange, 23),
              "0-24 h 2 m surface snapshot window requires forecast hour >= 24; use a HRRR extended cycle for "
              "24-48 h products");
    EXPECT_FALSE(blocker_reason(HrrrWindowedProduct::Vpd2m0to24hRange, 24));
}

TEST(WindowedCatalogue, LookupsRoundTripAndRefuseNearMisses) {
    // Going there and back for every product also proves the slugs and JSON names distinct: if two
    // products shared one, the lookup could return just one of them and the other would fail.
    for (const HrrrWindowedProduct p : all_windowed_products()) {
        EXPECT_EQ(windowed_product_from_slug(slug(p)), p);
        EXPECT_EQ(windowed_product_from_json_name(json_name(p)), p);
        const auto parts = snapshot_parts(p);
        EXPECT_EQ(parts.has_value(), input_kind(p) == WindowedInputKind::Snapshot) << slug(p);
    }
    // The lookup is exact: a change of case, a hyphen for an underscore, a trailing space, an
    // empty text and a slug cut short of its "_max" each find nothing.
    for (const std::string_view text : {"QPF_1H", "qpf-1h", "qpf_1h ", "", "uh_2to5km_1h"}) {
        EXPECT_FALSE(windowed_product_from_slug(text)) << text;
    }
    const auto parts = snapshot_parts(HrrrWindowedProduct::Dewpoint2m24to48hRange);
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->variable, SnapshotVariable::Dewpoint);
    EXPECT_EQ(parts->statistic, SnapshotStatistic::Range);
    EXPECT_EQ(parts->window, DayWindow::Hours24to48);
}

TEST(WindowedCatalogue, ModelSupport) {
    using vorlant_core::ModelId;
    // Three levels of support are pinned: HRRR takes every product, GFS and RRFS-A take the total
    // QPF alone, and the last two models take none.
    for (const HrrrWindowedProduct p : all_windowed_products()) {
        EXPECT_TRUE(model_supports_windowed_product(ModelId::Hrrr, p));
        EXPECT_EQ(model_supports_windowed_product(ModelId::Gfs, p), p == HrrrWindowedProduct::QpfTotal);
        EXPECT_EQ(model_supports_windowed_product(ModelId::RrfsA, p), p == HrrrWindowedProduct::QpfTotal);
        EXPECT_FALSE(model_supports_windowed_product(ModelId::EcmwfOpenData, p)) << slug(p);
        EXPECT_FALSE(model_supports_windowed_product(ModelId::Hgefs, p)) << slug(p);
    }
}

}  // namespace
