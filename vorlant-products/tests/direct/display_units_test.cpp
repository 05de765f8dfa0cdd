// Display units of direct fills. The expected numbers were computed with
// numpy in float32: (np.float32(273.15) - np.float32(273.15)) * 9 / 5 + 32,
// np.float32(1000) * np.float32(0.0006213712), np.float32(10) * np.float32(1.9438445).

#include "vorlant_products/direct/display_units.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "vorlant_models/recipes.hpp"

namespace {

using namespace vorlant_products::direct;
using vorlant_core::CanonicalField;
using vorlant_core::FieldProduct;
using vorlant_core::FieldSelector;
using vorlant_core::VerticalSelector;
using Style = vorlant_models::RecipeStyle;
using Selector = vorlant_io::earth2_archive::Earth2EnsembleSelector;

// Builds one row of two points: the value under test, then NaN, so that each conversion is also
// checked on a missing point. The default unit "raw" is one that no conversion is expected to
// write, so finding it in a result means the unit passed through.
vorlant_core::SelectedField2D field_of(FieldSelector s, float value, std::string units = "raw") {
    vorlant_core::SelectedField2D f;
    f.selector = s;
    f.units = std::move(units);
    // Two columns by one row, so both coordinate lists and the values below must hold 2 entries
    // each.
    f.grid = vorlant_core::LatLonGrid{{10.f, 10.f}, {20.f, 21.f}, 2, 1};
    f.values = {value, std::nanf("")};
    return f;
}

TEST(DirectDisplayUnits, Conversions) {
    const auto h2 = VerticalSelector::height_above_ground(2);
    const auto sfc = VerticalSelector::surface();
    const FieldProduct plain{};
    // A spread is a difference between temperatures, so the 273.15 offset must not be taken from
    // it. Converted like a temperature, 2.5 K would become (2.5 - 273.15) * 9 / 5 + 32, about -455
    // degF; the table expects 2.5 K.
    FieldProduct spread{};
    spread.kind = FieldProduct::EnsembleSpread;
    // An ensemble's probability of an event is a percentage whatever the
    // field: before, one of wind speed was scaled to "kt", of precipitable
    // water divided to "in" and of visibility scaled to "mi".
    const auto above = [](std::int64_t milli) {
        // The limit is counted in thousandths of the field's unit: above(15400) means over 15.4,
        // and below(273150) under 273.15.
        return FieldProduct::make_probability({std::nullopt, milli, std::nullopt});
    };
    const auto below = [](std::int64_t milli) {
        return FieldProduct::make_probability({std::nullopt, std::nullopt, milli});
    };
    // The style is part of the case because the selector alone does not settle the unit: 50.8 of
    // total precipitation becomes 50.8 / 25.4 = 2 in under Qpf but stays 50.8 mm under
    // Categorical.
    struct Case {
        FieldSelector selector;
        Style style;
        float in;
        float want;
        std::string_view units;
    };
    // Inputs are picked to give easily checked results: 101325 / 100 = 1013.25 hPa, 2e-6 * 1e6 = 2
    // mg/m^2, 2e-4 * 1e5 = 20. Relative humidity is expected to keep both its number and its "raw"
    // label.
    const Case cases[] = {
        {{CanonicalField::Temperature, h2, plain}, Style::Temperature, 273.15f, 32.0f, "degF"},
        {{CanonicalField::Temperature, VerticalSelector::isobaric_hpa(850), plain}, Style::Temperature, 273.15f, 0.0f,
         "degC"},
        {{CanonicalField::Dewpoint, h2, plain}, Style::Dewpoint, 273.15f, 32.0f, "degF"},
        {{CanonicalField::Temperature, h2, spread}, Style::Temperature, 2.5f, 2.5f, "K"},
        {{CanonicalField::Visibility, sfc, plain}, Style::Visibility, 1000.0f, 0.6213712f, "mi"},
        {{CanonicalField::WindGust, sfc, plain}, Style::WindGust, 10.0f, 19.438445f, "kt"},
        {{CanonicalField::PressureReducedToMeanSeaLevel, VerticalSelector::mean_sea_level(), plain}, Style::Pressure,
         101325.0f, 1013.25f, "hPa"},
        {{CanonicalField::PrecipitableWater, VerticalSelector::entire_atmosphere(), plain}, Style::PrecipitableWater,
         25.4f, 1.0f, "in"},
        {{CanonicalField::TotalPrecipitation, sfc, plain}, Style::Qpf, 50.8f, 2.0f, "in"},
        {{CanonicalField::TotalPrecipitation, sfc, plain}, Style::Categorical, 50.8f, 50.8f, "mm"},
        {{CanonicalField::ColumnIntegratedSmoke, VerticalSelector::entire_atmosphere(), plain}, Style::Categorical, 2e-6f,
         2.0f, "mg/m^2"},
        {{CanonicalField::SmokeMassDensity, VerticalSelector::height_above_ground(8), plain}, Style::Categorical, 3e-9f,
         3.0f, "ug/m^3"},
        {{CanonicalField::AbsoluteVorticity, VerticalSelector::isobaric_hpa(500), plain}, Style::Vorticity, 2e-4f, 20.0f,
         "10^-5 s^-1"},
        {{CanonicalField::RelativeHumidity, h2, plain}, Style::RelativeHumidity, 55.0f, 55.0f, "raw"},
        {{CanonicalField::WindSpeed, VerticalSelector::height_above_ground(10), above(15400)}, Style::Probability,
         40.0f, 40.0f, "%"},
        {{CanonicalField::WindGust, VerticalSelector::height_above_ground(10), above(17491)}, Style::Probability, 40.0f,
         40.0f, "%"},
        {{CanonicalField::PrecipitableWater, VerticalSelector::entire_atmosphere(), above(25000)}, Style::Probability,
         40.0f, 40.0f, "%"},
        {{CanonicalField::Visibility, sfc, below(1600000)}, Style::Probability, 40.0f, 40.0f, "%"},
        {{CanonicalField::Temperature, h2, below(273150)}, Style::Probability, 40.0f, 40.0f, "%"},
        {{CanonicalField::TotalPrecipitation, sfc, above(25400)}, Style::Probability, 40.0f, 40.0f, "%"},
    };
    for (const Case& c : cases) {
        // Probabilities go in already labelled "%", so those cases check that 40 comes out as 40
        // with its unit kept.
        const bool probability = c.selector.product.kind == FieldProduct::Probability;
        const auto out = convert_filled_field_with_ensemble(field_of(c.selector, c.in, probability ? "%" : "raw"),
                                                            static_cast<std::uint8_t>(c.style), std::nullopt);
        // Stops the whole test on failure, since the lines below dereference the result; the key
        // tells which case failed.
        ASSERT_TRUE(out) << c.selector.key();
        EXPECT_FLOAT_EQ(out->values[0], c.want) << c.selector.key();
        // NaN equals nothing, itself included, so it needs isnan and not a comparison.
        EXPECT_TRUE(std::isnan(out->values[1])) << c.selector.key();
        EXPECT_EQ(out->units, c.units) << c.selector.key();
        // field_of sets no name, so the selector's key has to come from the conversion.
        EXPECT_EQ(out->name, c.selector.key());
    }
    // The standard-deviation statistic of an ensemble archive keeps kelvin.
    Selector std_stat;
    std_stat.kind = Selector::Statistic;
    std_stat.statistic = vorlant_io::earth2_archive::Earth2EnsembleStat::Std;
    // Selector and style match the table's first case, which yields degF, so the ensemble selector
    // alone makes the difference here.
    const auto k = convert_filled_field_with_ensemble(field_of({CanonicalField::Temperature, h2, plain}, 1.5f),
                                                      static_cast<std::uint8_t>(Style::Temperature), std_stat);
    ASSERT_TRUE(k);
    EXPECT_EQ(k->units, "K");
    // Exact equality holds because the value must pass through with no arithmetic.
    EXPECT_EQ(k->values[0], 1.5f);
}

}  // namespace
