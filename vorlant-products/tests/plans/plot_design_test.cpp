// The operational scales: the fill scale and contour layer of every plot
// recipe against a golden table reviewed once against the scale tables, and
// the cases where the choice turns on more than the render-style kind.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "golden.hpp"

#include "vorlant_base/float_text.hpp"
#include "vorlant_products/plans/plot_design.hpp"
#include "vorlant_render/weather.hpp"

namespace {

using plans_test::expect_golden;
using namespace vorlant_products::plot_design;
using vorlant_core::CanonicalField;
using vorlant_core::FieldSelector;
using vorlant_core::VerticalSelector;
using vorlant_render::request::ExtendMode;
using V = VerticalSelector;

std::string num(double v) { return fmt::format("{}", v); }

std::string_view extend_name(ExtendMode e) {
    switch (e) {
        case ExtendMode::Neither: return "Neither";
        case ExtendMode::Min: return "Min";
        case ExtendMode::Max: return "Max";
        case ExtendMode::Both: return "Both";
    }
    return "?";
}

std::string scale_text(const DiscreteColorScale& s) {
    return fmt::format("{} levels {}..{} mask {} extend {} colours {} in {}", s.levels.size(),
                       s.levels.empty() ? "-" : num(s.levels.front()), s.levels.empty() ? "-" : num(s.levels.back()),
                       s.mask_below ? num(*s.mask_below) : "none", extend_name(s.extend), s.colors.size(),
                       s.units.empty() ? "-" : s.units);
}

std::string contour_text(const FieldSelector& sel) {
    // The table's own levels (a field without a finite value stretches
    // none), and the scale of the values from a probe.
    const float missing = std::nanf("");
    const float probe = 10000.0f;
    const auto layer = operational_contour_layer_for_values(sel, std::span<const float>(&missing, 1));
    const auto scaled = operational_contour_layer_for_values(sel, std::span<const float>(&probe, 1));
    const auto& st = layer.style;
    return fmt::format("{} levels {}..{} x{:g} rgba({},{},{},{}) width {} labels {} extrema {} major {}/{}",
                       layer.levels.size(), layer.levels.empty() ? "-" : num(layer.levels.front()),
                       layer.levels.empty() ? "-" : num(layer.levels.back()), scaled.values[0] / probe, st.color.r,
                       st.color.g, st.color.b, st.color.a, st.width,
                       st.labels, st.show_extrema, st.major_every ? num(double(*st.major_every)) : "none",
                       st.major_width ? num(double(*st.major_width)) : "none");
}


TEST(OperationalScales, EveryRecipeAgainstTheReviewedTable) {
    std::string text;
    for (const auto& recipe : vorlant_models::plot_recipes()) {
        const FieldSelector filled = recipe.filled && recipe.filled->selector ? *recipe.filled->selector
                                                                               : FieldSelector{};
        text += fmt::format("{} [{} {}] fill {}: {}\n", recipe.slug, static_cast<int>(recipe.style),
                            vorlant_models::style_name(recipe.style),
                            recipe.filled && recipe.filled->selector ? filled.display() : "(computed)",
                            scale_text(operational_fill_scale_for_recipe(recipe, filled)));
        if (recipe.contour && recipe.contour->selector) {
            text += fmt::format("{} contour {}: {}\n", recipe.slug, recipe.contour->selector->display(),
                                contour_text(*recipe.contour->selector));
        }
    }
    expect_golden(text, std::filesystem::path(__FILE__).parent_path() / "fixtures" / "operational_scales.golden");
}

TEST(OperationalScales, RangeStepIncludesTheStopWhenReached) {
    EXPECT_EQ(range_step(960, 1045, 2).size(), 43u);
    EXPECT_EQ(range_step(960, 1045, 2).back(), 1044);
    EXPECT_EQ(range_step(0, 10.5, 0.5).back(), 10.5);
    EXPECT_EQ(range_step(10, 60, 5).size(), 11u);
    EXPECT_EQ(range_step(-40, 60.1, 1).back(), 60);
    EXPECT_EQ(range_step(5, 1, 1), std::vector<double>{});
    // A step that does not advance would never end.
    EXPECT_EQ(range_step(1, 5, 0), std::vector<double>{1});
    EXPECT_EQ(range_step(1, 5, std::nan("")), std::vector<double>{1});
}

TEST(OperationalScales, ChoicesBeyondTheKind) {
    const auto* winds = vorlant_models::plot_recipe("mslp_10m_winds");
    ASSERT_NE(winds, nullptr);
    ASSERT_EQ(winds->style, vorlant_models::RecipeStyle::Winds);
    const FieldSelector speed10{CanonicalField::WindSpeed, V::height_above_ground(10), {}};
    // The slug rule: winds to 60 colours, not the kind-8 rule's 90.
    EXPECT_EQ(operational_fill_scale_for_recipe(*winds, speed10).colors,
              vorlant_render::weather::winds_palette_segments(60));
    vorlant_models::PlotRecipe other = *winds;
    other.slug = "10m_wind_speed";
    EXPECT_EQ(operational_fill_scale_for_recipe(other, speed10).colors,
              vorlant_render::weather::winds_palette_segments(90));

    // A smoke field uses the smoke scale whatever the recipe's kind.
    const FieldSelector smoke{CanonicalField::SmokeMassDensity, V::height_above_ground(8), {}};
    const auto s = operational_fill_scale_for_recipe(*vorlant_models::plot_recipe("2m_temperature"), smoke);
    EXPECT_EQ(s.colors, smoke_scale_colors());
    EXPECT_EQ(s.mask_below, 1.0);
    const FieldSelector column{CanonicalField::ColumnIntegratedSmoke, V::entire_atmosphere(), {}};
    EXPECT_EQ(operational_fill_scale_for_recipe(other, column).mask_below, 0.5);

    // Dewpoint: °F levels at 2 m, °C levels on a pressure level coloured by
    // the °F bands (-40 °C is -40 °F; the first bin's middle, -39.5 °C, is
    // -39.1 °F).
    const auto d2m = dewpoint_scale_for_selector(V::height_above_ground(2));
    EXPECT_EQ(d2m.levels.size(), 132u);
    EXPECT_EQ(d2m.colors.size(), 131u);
    const auto d850 = dewpoint_scale_for_selector(V::isobaric_hpa(850));
    EXPECT_EQ(d850.levels.size(), 72u);
    EXPECT_EQ(d850.levels.back(), 31);
    EXPECT_EQ(d850.colors.size(), 71u);
    EXPECT_EQ(d850.colors[0], vorlant_render::weather::dewpoint_threshold_color_f(-39.5 * 9 / 5 + 32));

    // Updraft helicity: 200 once, then 210 to 400 by 10.
    const auto uh = operational_fill_scale_for_recipe(
        *vorlant_models::plot_recipe("uh_2to5km"),
        FieldSelector{CanonicalField::UpdraftHelicity, V::height_layer(2000, 5000), {}});
    ASSERT_EQ(uh.levels.size(), 61u);
    EXPECT_EQ(uh.levels[40], 200);
    EXPECT_EQ(uh.levels[41], 210);

    // Heights on 925 hPa fall back to 0..200 by 10 on values in decametres.
    const float h = 760.0f;
    const auto layer = operational_contour_layer_for_values(
        FieldSelector{CanonicalField::GeopotentialHeight, V::isobaric_hpa(925), {}}, std::span<const float>(&h, 1));
    EXPECT_EQ(layer.levels.size(), 21u);
    EXPECT_EQ(layer.levels.back(), 200);
    EXPECT_FLOAT_EQ(layer.values[0], 76.0f);
    EXPECT_EQ(layer.style.color.a, 255);
    // 500 hPa: 450..648 by 6, translucent black, every second line major.
    const float h500 = 5500.0f;
    const auto l500 = operational_contour_layer_for_values(
        FieldSelector{CanonicalField::GeopotentialHeight, V::isobaric_hpa(500), {}},
        std::span<const float>(&h500, 1));
    EXPECT_EQ(l500.levels.size(), 34u);
    EXPECT_EQ(l500.levels.back(), 648);
    EXPECT_EQ(l500.style.color, (vorlant_render::color::Rgba{0, 0, 0, 220}));
    EXPECT_EQ(l500.style.major_every, 2u);
    EXPECT_EQ(l500.style.major_width, 2u);

    // The precipitation scale of the direct and windowed maps.
    const auto qpf = vorlant_products::qpf::qpf_inches_scale();
    EXPECT_EQ(qpf.levels.size(), 26u);
    EXPECT_EQ(qpf.levels[2], 0.1);
    EXPECT_EQ(qpf.levels[4], 0.3);
    EXPECT_EQ(qpf.levels.back(), 15);
    EXPECT_EQ(qpf.colors.size(), 1500u);
}

// Levels at a fixed interval reach over the values' whole range at their
// interval, by whole pairs below the table so that the major lines stay
// (every second level, from the first). Before, the isobars stopped at 1044
// hPa and a Siberian high of 1051.6 hPa (this hour of the GFS example) had
// an empty core. Expected levels by hand from the tables' steps.
TEST(OperationalScales, FixedIntervalLevelsCoverTheFieldsRange) {
    const FieldSelector mslp{CanonicalField::PressureReducedToMeanSeaLevel, V::mean_sea_level(), {}};
    const FieldSelector z500{CanonicalField::GeopotentialHeight, V::isobaric_hpa(500), {}};
    const FieldSelector other{CanonicalField::Temperature, V::height_above_ground(2), {}};
    struct Case {
        const char* what;
        FieldSelector selector;
        std::vector<float> values;  // as stored: Pa, m, K
        double first, last;
        std::size_t count;
    };
    const float nan = std::nanf("");
    // A field's worth of values: its extremes anywhere among them, the
    // values that are not finite passed over.
    std::vector<float> many(1003, 100000.0f);
    many[523] = 105160.0f;
    many[777] = 95120.0f;
    many[8] = std::numeric_limits<float>::infinity();
    many[9] = -std::numeric_limits<float>::infinity();
    many[100] = nan;
    many[1002] = 101000.0f;
    const Case cases[] = {
        {"extremes among many values", mslp, many, 952, 1050, 50},
        {"a high above the table", mslp, {101530.0f, 105160.0f}, 960, 1050, 46},
        {"within the table", mslp, {98000.0f, 103000.0f}, 960, 1044, 43},
        // 951.2 hPa: 958 down to 952, two whole pairs.
        {"a low below the table", mslp, {95120.0f, 100000.0f}, 952, 1044, 47},
        // 45 levels down to 870, 46 in whole pairs; 23 up to 1090.
        {"both ends", mslp, {87000.0f, 109000.0f}, 868, 1090, 112},
        {"no finite value", mslp, {nan, nan}, 960, 1044, 43},
        {"heights above the table", z500, {4700.0f, 6600.0f}, 450, 660, 36},
        // 444, 438, 432 above 430 dam: two whole pairs, from 426.
        {"heights below the table", z500, {4300.0f, 5000.0f}, 426, 648, 38},
        // 0 to 200 by 10 over values up to 10^6: more than 512 levels, kept.
        {"a field the levels do not fit", other, {0.0f, 1.0e6f}, 0, 200, 21},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto layer = operational_contour_layer_for_values(c.selector, c.values);
        ASSERT_EQ(layer.levels.size(), c.count);
        EXPECT_DOUBLE_EQ(layer.levels.front(), c.first);
        EXPECT_DOUBLE_EQ(layer.levels.back(), c.last);
        // One interval throughout, and the table's levels at even places.
        for (std::size_t k = 1; k < layer.levels.size(); ++k) {
            EXPECT_NEAR(layer.levels[k] - layer.levels[k - 1], layer.levels[1] - layer.levels[0], 1e-9);
        }
        const double table_first = c.selector.field == CanonicalField::PressureReducedToMeanSeaLevel ? 960
                                   : c.selector == z500                                             ? 450
                                                                                                    : 0;
        const auto at = std::find_if(layer.levels.begin(), layer.levels.end(),
                                     [&](double l) { return std::abs(l - table_first) < 1e-9; });
        ASSERT_NE(at, layer.levels.end());
        EXPECT_EQ((at - layer.levels.begin()) % 2, 0);
    }
}

// A height spread is contoured with levels fit for a spread: before it took
// the 500 hPa heights' 450..648 dam and drew no line on a spread of a few
// decametres.
TEST(OperationalScales, SpreadsTakeSpreadLevels) {
    using P = vorlant_core::FieldProduct;
    const FieldSelector spread{CanonicalField::GeopotentialHeight, V::isobaric_hpa(500),
                               P::make(P::EnsembleStandardDeviation)};
    std::vector<float> metres;
    for (int k = 0; k <= 100; ++k) metres.push_back(1.5f * float(k));  // 0 to 15 dam
    const auto layer = operational_contour_layer_for_values(spread, metres);
    // By hand: the 99th hundredth is 14.85 dam, whose nice number is 20; a
    // nice eighth of it is 2.5; levels 2.5 to 15.
    ASSERT_EQ(layer.levels.size(), 6u);
    EXPECT_DOUBLE_EQ(layer.levels.front(), 2.5);
    EXPECT_DOUBLE_EQ(layer.levels.back(), 15.0);
    EXPECT_FLOAT_EQ(layer.values.back(), 15.0f);
    EXPECT_FALSE(layer.style.show_extrema);
    // The recipe's map draws its spread with them.
    const auto* recipe = vorlant_models::plot_recipe("gefs_spr_500mb_height_stddev");
    ASSERT_NE(recipe, nullptr);
    ASSERT_TRUE(recipe->filled && recipe->filled->selector);
    EXPECT_EQ(*recipe->filled->selector, spread);
    // Nothing positive, no level.
    const std::vector<float> calm(10, 0.0f);
    EXPECT_TRUE(operational_contour_layer_for_values(spread, calm).levels.empty());
    const FieldSelector mslp_spread{CanonicalField::PressureReducedToMeanSeaLevel, V::mean_sea_level(),
                                    P::make(P::EnsembleSpread)};
    EXPECT_FALSE(operational_contour_layer_for_values(mslp_spread, metres).style.show_extrema);
}

}  // namespace
