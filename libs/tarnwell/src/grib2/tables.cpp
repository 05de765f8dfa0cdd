// The code tables as constant lists.

#include "tarnwell/grib2/tables.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "vorlant_base/float_text.hpp"

namespace tarnwell::grib2::tables {

namespace {

// Turns GRIB2 numeric codes into readable names by binary search over two constant lists, one of
// parameters and one of level types. Both searches need their list in ascending code order, which
// is checked while compiling, so an entry put in the wrong place stops the build. A code that
// isn't listed yields a fixed fallback text, not an error. The label function combines both
// lookups with the raw numbers of a message. Nothing here changes at run time, so the lookups
// share no mutable state.
struct Parameter {
    // The three code fields are one octet each, which is what lets parameter_key pack them side by
    // side without overlap.
    std::uint8_t discipline;
    std::uint8_t category;
    std::uint8_t number;
    // Names aren't unique: 0/0/16 and 0/0/192 carry the same text, so a name can't be mapped back
    // to one code triple.
    std::string_view name;
};

// Sorted by (discipline, category, number).
constexpr Parameter kParameters[] = {
    {0, 0, 0, "Temperature"},
    {0, 0, 1, "Virtual Temperature"},
    {0, 0, 2, "Potential Temperature"},
    {0, 0, 3, "Pseudo-Adiabatic Potential Temperature"},
    {0, 0, 4, "Maximum Temperature"},
    {0, 0, 5, "Minimum Temperature"},
    {0, 0, 6, "Dewpoint Temperature"},
    {0, 0, 7, "Dewpoint Depression"},
    {0, 0, 8, "Lapse Rate"},
    {0, 0, 9, "Temperature Anomaly"},
    {0, 0, 10, "Latent Heat Net Flux"},
    {0, 0, 11, "Sensible Heat Net Flux"},
    {0, 0, 12, "Heat Index"},
    {0, 0, 13, "Wind Chill Factor"},
    {0, 0, 14, "Minimum Dewpoint Depression"},
    {0, 0, 15, "Virtual Potential Temperature"},
    {0, 0, 16, "Snow Phase Change Heat Flux"},
    {0, 0, 17, "Skin Temperature"},
    {0, 0, 18, "Snow Temperature (top of snow)"},
    {0, 0, 19, "Turbulent Transfer Coefficient for Heat"},
    {0, 0, 20, "Turbulent Diffusion Coefficient for Heat"},
    {0, 0, 21, "Apparent Temperature"},
    {0, 0, 22, "Temperature Tendency due to Short-Wave Radiation"},
    {0, 0, 23, "Temperature Tendency due to Long-Wave Radiation"},
    {0, 0, 24, "Temperature Tendency due to Short-Wave Radiation, Clear Sky"},
    {0, 0, 25, "Temperature Tendency due to Long-Wave Radiation, Clear Sky"},
    {0, 0, 26, "Temperature Tendency due to Parameterizations"},
    {0, 0, 27, "Wet Bulb Temperature"},
    {0, 0, 28, "Unbalanced Component of Temperature"},
    {0, 0, 29, "Temperature Advection"},
    {0, 0, 30, "Latent Heat Net Flux Due to Evaporation"},
    {0, 0, 31, "Latent Heat Net Flux Due to Sublimation"},
    {0, 0, 32, "Wet-Bulb Potential Temperature"},
    {0, 0, 192, "Snow Phase Change Heat Flux"},
    {0, 0, 193, "Temperature Tendency by All Radiation"},
    {0, 0, 194, "Relative Error Variance"},
    {0, 0, 195, "Large Scale Condensate Heating Rate"},
    {0, 0, 196, "Deep Convective Heating Rate"},
    {0, 0, 197, "Total Downward Heat Flux at Surface"},
    {0, 0, 198, "Temperature Tendency by All Physics"},
    {0, 0, 199, "Temperature Tendency by Non-radiation Physics"},
    {0, 0, 200, "Standard Dev. of IR Temp. over 1x1 deg. area"},
    {0, 0, 201, "Shallow Convective Heating Rate"},
    {0, 0, 202, "Vertical Diffusion Heating rate"},
    {0, 0, 203, "Potential Temperature at Top of Viscous Sublayer"},
    {0, 0, 204, "Tropical Cyclone Heat Potential"},
    {0, 1, 0, "Specific Humidity"},
    {0, 1, 1, "Relative Humidity"},
    {0, 1, 2, "Humidity Mixing Ratio"},
    {0, 1, 3, "Precipitable Water"},
    {0, 1, 4, "Vapor Pressure"},
    {0, 1, 5, "Saturation Deficit"},
    {0, 1, 6, "Evaporation"},
    {0, 1, 7, "Precipitation Rate"},
    {0, 1, 8, "Total Precipitation"},
    {0, 1, 9, "Large-Scale Precipitation (non-convective)"},
    {0, 1, 10, "Convective Precipitation"},
    {0, 1, 11, "Snow Depth"},
    {0, 1, 12, "Snowfall Rate Water Equivalent"},
    {0, 1, 13, "Water Equivalent of Accumulated Snow Depth"},
    {0, 1, 192, "Categorical Rain (yes=1; no=0)"},
    {0, 2, 0, "Wind Direction (from which blowing)"},
    {0, 2, 1, "Wind Speed"},
    {0, 2, 2, "U-Component of Wind"},
    {0, 2, 3, "V-Component of Wind"},
    {0, 2, 8, "Vertical Velocity (Pressure)"},
    {0, 2, 10, "Absolute Vorticity"},
    {0, 2, 12, "Relative Vorticity"},
    {0, 2, 22, "Wind Speed (Gust)"},
    {0, 3, 0, "Pressure"},
    {0, 3, 1, "Pressure Reduced to MSL"},
    {0, 3, 5, "Geopotential Height"},
    {0, 3, 18, "Planetary Boundary Layer Height"},
    {0, 6, 1, "Total Cloud Cover"},
    {0, 6, 3, "Low Cloud Cover"},
    {0, 6, 4, "Medium Cloud Cover"},
    {0, 6, 5, "High Cloud Cover"},
    {0, 7, 6, "Convective Available Potential Energy"},
    {0, 7, 7, "Convective Inhibition"},
    {0, 7, 8, "Storm Relative Helicity"},
    {0, 17, 0, "Lightning Strike Density"},
    {0, 17, 192, "Lightning"},
    {0, 19, 0, "Visibility"},
    {2, 0, 0, "Land Cover (0=sea, 1=land)"},
    {2, 0, 2, "Soil Temperature"},
    {3, 192, 7, "Simulated Brightness Temperature for GOES 11, Channel 3"},
    {10, 0, 3, "Significant Height of Combined Wind Waves and Swell"},
};

// One level type. The code alone is the sort and search key; the name is only handed out after an
// exact match.
struct Level {
    std::uint8_t code;
    std::string_view name;
};

// Must stay in ascending order of code, because level_name searches it by halves. The codes have
// gaps, such as 12 to 100, so the code can't serve as an index.
constexpr Level kLevels[] = {
    {1, "Ground or Water Surface"},
    {2, "Cloud Base Level"},
    {3, "Cloud Top Level"},
    {4, "Level of 0°C Isotherm"},
    {5, "Level of Adiabatic Condensation Lifted from Surface"},
    {6, "Maximum Wind Level"},
    {7, "Tropopause"},
    {8, "Nominal Top of Atmosphere"},
    {9, "Sea Bottom"},
    {10, "Entire Atmosphere"},
    {11, "Cumulonimbus Base"},
    {12, "Cumulonimbus Top"},
    {100, "Isobaric Surface"},
    {101, "Mean Sea Level"},
    {102, "Specific Altitude Above Mean Sea Level"},
    {103, "Specified Height Level Above Ground"},
    {104, "Sigma Level"},
    {105, "Hybrid Level"},
    {106, "Depth Below Land Surface"},
    {107, "Isentropic (Theta) Level"},
    {108, "Level at Specified Pressure Difference from Ground to Level"},
    {109, "Potential Vorticity Surface"},
    {111, "Eta Level"},
    {117, "Mixed Layer Depth (m)"},
    {160, "Depth Below Sea Level"},
    {200, "Entire Atmosphere (as single layer)"},
    {201, "Entire Ocean (as single layer)"},
    {204, "Highest Tropospheric Freezing Level"},
    {215, "Cloud Ceiling"},
    {220, "Planetary Boundary Layer"},
    {242, "Convective Cloud Bottom Level"},
    {243, "Convective Cloud Top Level"},
};

// Packs the triple into one integer whose order equals the order by discipline, then category,
// then number. The octets are promoted to int before the shifts, so nothing is cut off and the
// largest key is 0xFFFFFF. For example, 0/3/5 gives 3 * 256 + 5 = 773, and 2/0/2 gives 2 * 65536 +
// 2 = 131074.
constexpr auto parameter_key(const Parameter& p) { return (p.discipline << 16) | (p.category << 8) | p.number; }

// Uses the same ordering as the search in parameter_name; if one changes, the other must follow.
// Equal neighbours pass this check, so a triple entered twice still builds, and the lookup then
// returns the first of the two.
static_assert(std::is_sorted(std::begin(kParameters), std::end(kParameters),
                             [](const Parameter& a, const Parameter& b) { return parameter_key(a) < parameter_key(b); }));
// The same check for the levels. It too lets a repeated code through, and level_name would return
// the earlier entry.
static_assert(std::is_sorted(std::begin(kLevels), std::end(kLevels),
                             [](const Level& a, const Level& b) { return a.code < b.code; }));

}  // namespace

// Finds the name by binary search on the packed key. The view returned refers to a string literal,
// so it stays valid for the whole run and callers needn't copy it.
std::string_view parameter_name(std::uint8_t discipline, std::uint8_t category, std::uint8_t number) {
    // A probe in the element type lets one comparator serve both sides. Its name stays empty,
    // since parameter_key doesn't read it.
    const Parameter key{discipline, category, number, {}};
    const auto it = std::lower_bound(std::begin(kParameters), std::end(kParameters), key,
                                     [](const Parameter& a, const Parameter& b) {
                                         return parameter_key(a) < parameter_key(b);
                                     });
    // lower_bound gives the first entry not less than the key, which may be a different one. For
    // 0/2/5 the key is 517 and the search stops at 0/2/8 with key 520, so the keys differ and the
    // result is "Unknown". A key above the last entry gives the end, which must be ruled out
    // before it is dereferenced.
    if (it != std::end(kParameters) && parameter_key(*it) == parameter_key(key)) return it->name;
    return "Unknown";
}

// Builds a label of the form "Temperature (0/0/0) at Mean Sea Level", followed by the surface
// value as text. The raw triple is kept beside the name, so parameters that all read "Unknown" can
// still be told apart. Only the first surface of the product is described.
std::string field_label(const parser::Grib2Message& message) {
    const parser::ProductDefinition& p = message.product;
    return fmt::format("{} ({}/{}/{}) at {} {}", parameter_name(message.discipline, p.parameter_category,
                                                                p.parameter_number),
                       message.discipline, p.parameter_category, p.parameter_number, level_name(p.first_surface_type),
                       vorlant_base::shortest_text(p.first_surface_value));
}

// Same scheme as parameter_name, with the code itself as the key, and the view returned likewise
// refers to a string literal.
std::string_view level_name(std::uint8_t surface_type) {
    // The comparator takes an entry on the left and a bare code on the right, the order in which
    // lower_bound calls it, so no probe entry is needed.
    const auto it = std::lower_bound(std::begin(kLevels), std::end(kLevels), surface_type,
                                     [](const Level& a, std::uint8_t code) { return a.code < code; });
    // Type 110 stops at the entry for 111 and fails the equality test; type 255 runs to the end.
    // Both get the fallback text.
    if (it != std::end(kLevels) && it->code == surface_type) return it->name;
    return "Unknown Level Type";
}

}  // namespace tarnwell::grib2::tables
