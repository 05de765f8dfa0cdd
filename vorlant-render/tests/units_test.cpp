// The units a map names: their spelling on the map and the label made of
// the colour bar's and the contours' units.

#include "vorlant_render/units.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorlant_render/request.hpp"

namespace {

using vorlant_render::units::display_unit;
using vorlant_render::units::map_units_label;
using vorlant_render::units::same_unit;

TEST(Units, AsTheMapShowsThem) {
    // (as the products write them, as drawn; "" for no unit)
    const std::pair<std::string, std::string> cases[] = {
        {"degF", "°F"},
        {"degC", "°C"},
        {"C", "°C"},  // the projected-map example's temperature
        {"F", "°F"},
        {" K ", "K"},
        {"kt", "kt"},
        {"J/kg", "J/kg"},
        {"m^2/s^2", "m²/s²"},
        {"10^-5 s^-1", "10⁻⁵ s⁻¹"},
        {"km^-2 day^-1", "km⁻² day⁻¹"},
        {"ug/m^3", "µg/m³"},
        {"mg/m^2", "mg/m²"},
        {"degC/hr", "°C/h"},
        {"degC/km", "°C/km"},
        {"%", "%"},
        {"dBZ", "dBZ"},
        {"gpm", "gpm"},
        {"reflectance", "reflectance"},
        // UDUNITS/CF powers (as WRF writes its units), by hand: positive powers
        // first, negative ones after a slash. Before, "m s-1" and "kg m-2"
        // were printed as they came.
        {"m s-1", "m/s"},
        {"kg m-2", "kg/m²"},
        {"m2 s-2", "m²/s²"},
        {"kg m-2 s-1", "kg/(m² s)"},
        {"K s-1", "K/s"},
        {"J kg-1", "J/kg"},
        {"W m-2", "W/m²"},
        {"m3", "m³"},
        {"s-1", "s-1"},      // no word over the slash: as given
        {"m s", "m s"},      // no power: as given
        {"m s-1x", "m s-1x"},  // not the notation: as given
        {"x^y", "x^y"},  // a caret before no number stays
        {"^", "^"},
        {"", ""},
        {"  ", ""},
        {"1", ""},
        {"dimensionless", ""},
        {"Dimensionless", ""},
        {"ratio", ""},
        {"index", ""},
        {"0/1", ""},
        {"none", ""},
    };
    for (const auto& [given, shown] : cases) {
        EXPECT_EQ(display_unit(given).value_or(""), shown) << given;
    }
}

// A colour scale and its field agree on their units whatever the spelling;
// a scale of other units is refused by the renderer.
TEST(Units, SameUnitWhateverTheSpelling) {
    struct Case {
        std::string_view a, b;
        bool same;
    };
    const Case cases[] = {
        {"degC", "C", true},           {"degC", "degF", false},        {"m s-1", "m/s", true},
        {"kg m-2", "kg/m^2", true},    {"in", "mm", false},            {"dimensionless", "", true},
        {"1", "index", true},          {"%", "", false},               {"kt", "m/s", false},
        {" hPa ", "hPa", true},        {"10^-5 s^-1", "s^-1", false},  {"J/kg", "J kg-1", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(same_unit(c.a, c.b), c.same) << c.a << " | " << c.b;
        EXPECT_EQ(same_unit(c.b, c.a), c.same) << c.b << " | " << c.a;
    }
}

TEST(Units, TheLabelOfTheColourBarAndTheContours) {
    using Units = std::vector<std::string>;
    struct Case {
        std::optional<std::string_view> bar;
        Units contours;
        std::string label;  // "" for none
    };
    const Case cases[] = {
        {"degF", {}, "°F"},
        {"kt", {"dam"}, "shaded kt, contours dam"},
        {"degC", {"dam", ""}, "shaded °C, contours dam"},
        {"hPa", {"hPa"}, "hPa"},  // contours in the bar's units say nothing more
        {std::nullopt, {"dam"}, "dam"},
        {std::nullopt, {"hPa", "dam", "hPa"}, "contours hPa, dam"},
        {"dimensionless", {"dam"}, "contours dam"},  // a bare unit would be read as the bar's
        {"dimensionless", {}, ""},
        {std::nullopt, {}, ""},
        {std::nullopt, {"", "index"}, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(map_units_label(c.bar, c.contours).value_or(""), c.label) << c.label;
    }
}

TEST(Units, ARequestNamesTheUnitsOfWhatItShows) {
    using namespace vorlant_render::request;
    const LatLonGrid grid{{40.f, 40.f, 41.f, 41.f}, {-100.f, -99.f, -100.f, -99.f}, 2, 2};
    const Field2D t2m = Field2D::make("t2m", "degC", grid, {1, 2, 3, 4}).value();
    const Field2D mslp = Field2D::make("mslp", "hPa", grid, {1000, 1002, 1004, 1006}).value();

    MapRenderRequest filled = MapRenderRequest::for_palette_fill(t2m, vorlant_render::weather::WeatherPalette::Temperature,
                                                                 {0, 1, 2, 3, 4}, ExtendMode::Both);
    EXPECT_EQ(map_units_label(filled).value_or(""), "°C");
    ASSERT_TRUE(filled.add_contour_field(mslp, {1000, 1004}, {}));
    EXPECT_EQ(map_units_label(filled).value_or(""), "shaded °C, contours hPa");
    // Without a colour bar the fill's numbers are not shown: only the
    // contours' units are named.
    filled.colorbar = false;
    EXPECT_EQ(map_units_label(filled).value_or(""), "hPa");

    MapRenderRequest lines = MapRenderRequest::contour_only(t2m);
    EXPECT_FALSE(map_units_label(lines));
    // The contour-only scale is never a colour bar, even when one is asked for.
    lines.colorbar = true;
    EXPECT_FALSE(map_units_label(lines));
}

}  // namespace
