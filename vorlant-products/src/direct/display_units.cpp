// Display units of direct fills.

#include "vorlant_products/direct/display_units.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "buffer_pool.hpp"
#include "vorlant_models/recipes.hpp"
#include "vorlant_products/common/units.hpp"

namespace vorlant_products::direct {

namespace {

using vorlant_core::CanonicalField;
using vorlant_core::FieldProduct;
using vorlant_core::VerticalSelector;
using Stat = vorlant_io::earth2_archive::Earth2EnsembleStat;
using Selector = vorlant_io::earth2_archive::Earth2EnsembleSelector;

// How to turn a field's stored values into displayed ones. The factor is read only for Scale. A
// default Conversion passes both values and units through.
struct Conversion {
    enum Kind { Keep, Scale, Inches, Celsius, Fahrenheit } kind = Keep;
    float factor = 1.0f;
    std::string_view units;  // empty: the field's own
};

// The order of the checks decides: probability first, then the smoke fields, then the temperature
// styles, and last the rules by field. An earlier match hides the later ones.
Conversion conversion_for(const vorlant_core::FieldSelector& s, std::uint8_t style_kind,
                          const std::optional<Selector>& ensemble) {
    // The recipe's style marks a temperature here, not the field, so the same field under another
    // style skips the Kelvin conversions.
    const bool temperature_style = style_kind == static_cast<std::uint8_t>(vorlant_models::RecipeStyle::Temperature) ||
                                   style_kind == static_cast<std::uint8_t>(vorlant_models::RecipeStyle::Dewpoint);
    // A spread is a difference between temperatures, so the Kelvin offset must not be taken off: 2
    // K of spread would turn into -271.15. Either the ensemble selector or the field's own product
    // can mark one.
    const bool spread = (ensemble && ensemble->kind == Selector::Statistic && ensemble->statistic == Stat::Std) ||
                        s.product.kind == FieldProduct::EnsembleSpread ||
                        s.product.kind == FieldProduct::EnsembleStandardDeviation;
    // A probability of an event is a percentage whatever the field the
    // event is of: it keeps its values and the decode's units.
    if (s.product.kind == FieldProduct::Probability) return {};
    switch (s.field) {
        // Kilograms to milligrams: 0.00002 kg/m^2 becomes 20 mg/m^2.
        case CanonicalField::ColumnIntegratedSmoke: return {Conversion::Scale, 1'000'000.0f, "mg/m^2"};
        case CanonicalField::SmokeMassDensity: return {Conversion::Scale, 1'000'000'000.0f, "ug/m^3"};
        default: break;
    }
    if (temperature_style) {
        if (spread) return {Conversion::Keep, 1.0f, "K"};
        // Only the 2 m level is shown in Fahrenheit; temperatures at other levels are in Celsius.
        if (s.vertical == VerticalSelector::height_above_ground(2)) return {Conversion::Fahrenheit, 1.0f, "degF"};
        return {Conversion::Celsius, 1.0f, "degC"};
    }
    switch (s.field) {
        // Pascals to hectopascals: 101325 becomes 1013.25.
        case CanonicalField::PressureReducedToMeanSeaLevel: return {Conversion::Scale, 0.01f, "hPa"};
        // The factor moves the power of ten into the unit label: 0.00012 per second is shown as
        // 12.
        case CanonicalField::AbsoluteVorticity: return {Conversion::Scale, 100'000.0f, "10^-5 s^-1"};
        case CanonicalField::WindSpeed:
        case CanonicalField::WindGust: return {Conversion::Scale, static_cast<float>(common::kKnotsPerMs), "kt"};
        case CanonicalField::PrecipitableWater: return {Conversion::Inches, 1.0f, "in"};
        case CanonicalField::TotalPrecipitation:
            // Inches only for the Qpf style. Other styles keep the millimetres and just set the
            // label.
            if (style_kind == static_cast<std::uint8_t>(vorlant_models::RecipeStyle::Qpf)) {
                return {Conversion::Inches, 1.0f, "in"};
            }
            return {Conversion::Keep, 1.0f, "mm"};
        // Metres to statute miles: 16093.44 m becomes 10 mi.
        case CanonicalField::Visibility: return {Conversion::Scale, 0.0006213712f, "mi"};
        default: return {};
    }
}

}  // namespace

// Picks the conversion, writes the converted values into a pooled buffer and builds a new field
// from it; the input is left untouched. An error from Field2D::make goes straight to the caller.
vorlant_base::Result<vorlant_core::Field2D, vorlant_core::VorlantError> convert_filled_field_with_ensemble(
    const vorlant_core::SelectedField2D& field, std::uint8_t style_kind, const std::optional<Selector>& ensemble,
    bool with_coordinates) {
    const Conversion c = conversion_for(field.selector, style_kind, ensemble);
    std::vector<float> values = pool::take_f32_for(field.values.size());
    // The pooled buffer arrives with size zero, and the copies below write through begin(), so the
    // elements must exist first.
    values.resize(field.values.size());
    const float f = c.factor;
    switch (c.kind) {
        case Conversion::Keep: std::copy(field.values.begin(), field.values.end(), values.begin()); break;
        case Conversion::Scale:
            std::transform(field.values.begin(), field.values.end(), values.begin(), [f](float v) { return v * f; });
            break;
        case Conversion::Inches:
            std::transform(field.values.begin(), field.values.end(), values.begin(),
                           [](float v) { return common::inches_from_millimetres(v); });
            break;
        case Conversion::Celsius:
            std::transform(field.values.begin(), field.values.end(), values.begin(),
                           [](float v) { return v - 273.15f; });
            break;
        case Conversion::Fahrenheit:
            // The offset comes off before scaling: 300 K is 26.85 degC, shown as about 80.33 degF.
            std::transform(field.values.begin(), field.values.end(), values.begin(),
                           [](float v) { return (v - 273.15f) * 9.0f / 5.0f + 32.0f; });
            break;
    }
    // A view into a literal or into field.units, both of which outlive its use below.
    const std::string_view units = c.units.empty() ? std::string_view(field.units) : c.units;
    vorlant_core::LatLonGrid grid;
    if (with_coordinates) {
        grid = pool::copy_of(field.grid);
    } else {
        // Without coordinates only the shape is carried over; lat and lon stay empty, which saves
        // two grid-sized copies.
        grid.nx = field.grid.nx;
        grid.ny = field.grid.ny;
    }
    return vorlant_core::Field2D::make(field.selector.key(), units, std::move(grid), std::move(values));
}

}  // namespace vorlant_products::direct
