#pragma once
// The units a map names. Every map path hands its units to the renderer in
// the request (the base field's units, which are those of its colour scale,
// and each contour layer's); the renderer names them after the title, so that
// two maps of one quantity in different units are never read alike.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vorlant_render::units {

// A unit as a map shows it: "degF" as "°F", "C" as "°C", "m^2/s^2" as
// "m²/s²", "10^-5 s^-1" as "10⁻⁵ s⁻¹", "ug/m^3" as "µg/m³", "degC/hr" as
// "°C/h"; the powers of UDUNITS and CF ("m s-1", "kg m-2", as WRF and
// NetCDF files write them) as the other units are, "m/s", "kg/m²"; any
// other text trimmed and otherwise as given. None for a number
// without a unit: an empty text, "1", "-", "none", "dimensionless",
// "unitless", "ratio", "index" and the "0/1" of yes/no fields (any case).
[[nodiscard]] std::optional<std::string> display_unit(std::string_view units);

// Whether two unit texts name the same unit as a map shows them
// (display_unit): "degC" and "C", "m s-1" and "m/s", "dimensionless" and ""
// are one unit each; "degF" and "degC", "in" and "mm" are not.
[[nodiscard]] bool same_unit(std::string_view a, std::string_view b);

// What a map says of its units, from the units of its colour bar's scale
// (none when the map has no colour bar) and of its contour layers: "°F" for
// a colour bar alone; "dam" for contours alone; "shaded kt, contours dam"
// when the contours are in other units than the bar; "contours dam, hPa" for
// contours in several units. Units shown as none are left out; none when
// nothing is left.
[[nodiscard]] std::optional<std::string> map_units_label(std::optional<std::string_view> colorbar_units,
                                                         std::span<const std::string> contour_units);

}  // namespace vorlant_render::units
