/*
 * Turns the variable names of a point request into enum values, and those into display texts, the
 * fields to read and the forecast hours to fetch. A name is normalised and looked up in the alias
 * table by resolve_variables; the list it returns is the kind of input that descriptors,
 * selectors_for_variables and fetch_hours_for_variables take. The texts come from a second table
 * that is indexed by the enum's number. Both tables are constants and no function keeps state, so
 * a new variable has to be entered in the tables and, where it needs fields, in the selector
 * rules.
 */
#include "vorlant_products/series/variables.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vorlant_base/text.hpp"

namespace vorlant_products::point_timeseries {

namespace {

using V = PointVariable;
using vorlant_core::CanonicalField;
using vorlant_core::FieldProduct;
using vorlant_core::VerticalSelector;

// The views point to string literals, so slug(), label() and units() can hand them out without
// tying them to an object's lifetime.
struct Row {
    V variable;
    std::string_view slug;
    std::string_view label;
    std::string_view units;
};

// The rows must stand in the order of the enum, because row() uses the enum's number as the index;
// two swapped rows would give each variable the other's texts. A row too many does not compile,
// but a row too few does: the last entry is then value-initialised, with empty texts.
constexpr std::array<Row, kPointVariableCount> kRows = {{
    {V::Temperature2mC, "temperature_2m_c", "2 m Temperature", "degC"},
    {V::Dewpoint2mC, "dewpoint_2m_c", "2 m Dewpoint", "degC"},
    {V::Wetbulb2mC, "wetbulb_2m_c", "2 m Wet Bulb", "degC"},
    {V::RelativeHumidity2mPct, "relative_humidity_2m_pct", "2 m Relative Humidity", "%"},
    {V::WindU10mMs, "wind_u_10m_ms", "10 m U Wind", "m/s"},
    {V::WindV10mMs, "wind_v_10m_ms", "10 m V Wind", "m/s"},
    {V::WindSpeed10mMs, "wind_speed_10m_ms", "10 m Wind Speed", "m/s"},
    {V::WindDirection10mDeg, "wind_direction_10m_deg", "10 m Wind Direction", "degrees"},
    {V::WindGust10mMs, "wind_gust_10m_ms", "10 m Wind Gust", "m/s"},
    {V::PrecipAccumMm, "precip_accum_mm", "Accumulated Precipitation", "mm"},
    {V::PrecipHourlyMm, "precip_hourly_mm", "Hourly Precipitation", "mm"},
    {V::CloudLowPct, "cloud_low_pct", "Low Cloud Cover", "%"},
    {V::CloudMiddlePct, "cloud_middle_pct", "Middle Cloud Cover", "%"},
    {V::CloudHighPct, "cloud_high_pct", "High Cloud Cover", "%"},
    {V::MslpHpa, "mslp_hpa", "Mean Sea-Level Pressure", "hPa"},
    {V::Vpd2mHpa, "vpd_2m_hpa", "2 m Vapor Pressure Deficit", "hPa"},
    {V::Hdw, "hdw", "Hot-Dry-Windy Index", "unitless"},
    {V::FireWeatherComposite, "fire_weather_composite", "Fire Weather Composite", "unitless"},
}};

// Taken from kRows at compile time, so the list of variables has the table's order and cannot
// drift from it.
constexpr std::array<V, kPointVariableCount> kAll = [] {
    std::array<V, kPointVariableCount> out{};
    for (std::size_t i = 0; i < kRows.size(); ++i) out[i] = kRows[i].variable;
    return out;
}();

// The index is not checked: `v` must be an enumerator whose number is below kPointVariableCount.
const Row& row(V v) { return kRows[static_cast<std::size_t>(v)]; }

// Normalised name -> variable. Every slug is its own alias.
struct Alias {
    // Must already be in the form normalize_variable_name produces (lower case, single "_" between
    // parts), since it is compared with a normalised key for exact equality. An entry with a
    // capital or a hyphen would never match.
    std::string_view name;
    V variable;
};

// resolve_variables searches this table and not kRows, for the default slugs too. A slug left out
// here would be refused even though the error text lists it as known. If a name stood here twice,
// the first entry would win.
constexpr Alias kAliases[] = {
    {"t2m", V::Temperature2mC},
    {"t2m_c", V::Temperature2mC},
    {"temp_2m", V::Temperature2mC},
    {"temp_2m_c", V::Temperature2mC},
    {"temperature_2m", V::Temperature2mC},
    {"temperature_2m_c", V::Temperature2mC},
    {"td2m", V::Dewpoint2mC},
    {"td2m_c", V::Dewpoint2mC},
    {"dewpoint_2m", V::Dewpoint2mC},
    {"2m_dewpoint", V::Dewpoint2mC},
    {"dewpoint_2m_c", V::Dewpoint2mC},
    {"tw2m", V::Wetbulb2mC},
    {"tw2m_c", V::Wetbulb2mC},
    {"wetbulb_2m", V::Wetbulb2mC},
    {"wet_bulb_2m", V::Wetbulb2mC},
    {"wetbulb_2m_c", V::Wetbulb2mC},
    {"rh2m", V::RelativeHumidity2mPct},
    {"rh_2m", V::RelativeHumidity2mPct},
    {"relative_humidity_2m", V::RelativeHumidity2mPct},
    {"relative_humidity_2m_pct", V::RelativeHumidity2mPct},
    {"u10", V::WindU10mMs},
    {"u10m", V::WindU10mMs},
    {"wind_u_10m", V::WindU10mMs},
    {"wind_u_10m_ms", V::WindU10mMs},
    {"v10", V::WindV10mMs},
    {"v10m", V::WindV10mMs},
    {"wind_v_10m", V::WindV10mMs},
    {"wind_v_10m_ms", V::WindV10mMs},
    {"wspd10m", V::WindSpeed10mMs},
    {"wind_speed_10m", V::WindSpeed10mMs},
    {"10m_wind_speed", V::WindSpeed10mMs},
    {"wind_speed_10m_ms", V::WindSpeed10mMs},
    {"wdir10m", V::WindDirection10mDeg},
    {"wind_direction_10m", V::WindDirection10mDeg},
    {"10m_wind_direction", V::WindDirection10mDeg},
    {"wind_direction_10m_deg", V::WindDirection10mDeg},
    {"gust", V::WindGust10mMs},
    {"wind_gust_10m", V::WindGust10mMs},
    {"10m_wind_gust", V::WindGust10mMs},
    {"wind_gust_10m_ms", V::WindGust10mMs},
    {"qpf_accum", V::PrecipAccumMm},
    {"total_qpf", V::PrecipAccumMm},
    {"precip_accum", V::PrecipAccumMm},
    {"precip_accum_mm", V::PrecipAccumMm},
    {"qpf_1h", V::PrecipHourlyMm},
    {"qpf_hourly", V::PrecipHourlyMm},
    {"hourly_qpf", V::PrecipHourlyMm},
    {"precip_hourly", V::PrecipHourlyMm},
    {"precip_hourly_mm", V::PrecipHourlyMm},
    {"lcc", V::CloudLowPct},
    {"cloud_low", V::CloudLowPct},
    {"low_cloud", V::CloudLowPct},
    {"cloud_low_pct", V::CloudLowPct},
    {"mcc", V::CloudMiddlePct},
    {"cloud_mid", V::CloudMiddlePct},
    {"cloud_middle", V::CloudMiddlePct},
    {"cloud_mid_pct", V::CloudMiddlePct},
    {"cloud_middle_pct", V::CloudMiddlePct},
    {"hcc", V::CloudHighPct},
    {"cloud_high", V::CloudHighPct},
    {"high_cloud", V::CloudHighPct},
    {"cloud_high_pct", V::CloudHighPct},
    {"mslp", V::MslpHpa},
    {"mslp_hpa", V::MslpHpa},
    {"mean_sea_level_pressure", V::MslpHpa},
    {"vpd", V::Vpd2mHpa},
    {"vpd_2m", V::Vpd2mHpa},
    {"vpd_2m_hpa", V::Vpd2mHpa},
    {"vapor_pressure_deficit_2m", V::Vpd2mHpa},
    {"hdw", V::Hdw},
    {"hot_dry_windy", V::Hdw},
    {"fwc", V::FireWeatherComposite},
    {"fire_weather_composite", V::FireWeatherComposite},
};

// The selection of an empty request: no wind components, hourly before
// accumulated precipitation.
constexpr std::string_view kDefaultSlugs[] = {
    "temperature_2m_c", "dewpoint_2m_c",    "wetbulb_2m_c",    "relative_humidity_2m_pct",
    "wind_speed_10m_ms", "wind_direction_10m_deg", "wind_gust_10m_ms", "precip_hourly_mm",
    "precip_accum_mm",  "cloud_low_pct",    "cloud_middle_pct", "cloud_high_pct",
    "mslp_hpa",         "vpd_2m_hpa",       "hdw",             "fire_weather_composite",
};

// Plain range tests rather than std::isalnum, whose answer depends on the locale. The bytes of a
// non-ASCII character are all above 127 and so fail.
bool is_ascii_alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// True when the two lists share at least one variable; an empty request gives false, so it adds no
// group of fields.
bool any_of(std::span<const V> variables, std::initializer_list<V> wanted) {
    return std::any_of(variables.begin(), variables.end(),
                       [&](V v) { return std::find(wanted.begin(), wanted.end(), v) != wanted.end(); });
}

// Each selector gets the same default product, so the comparison for duplicates in
// selectors_for_variables comes down to field and level.
FieldSelector selector(CanonicalField field, VerticalSelector level) { return {field, level, FieldProduct{}}; }

}  // namespace

std::span<const PointVariable> all_point_variables() { return kAll; }
std::string_view slug(PointVariable v) { return row(v).slug; }
std::string_view label(PointVariable v) { return row(v).label; }
std::string_view units(PointVariable v) { return row(v).units; }

// The other accepted names in table order, without the slug itself: for PrecipAccumMm these are
// qpf_accum, total_qpf and precip_accum.
std::vector<std::string_view> aliases(PointVariable v) {
    std::vector<std::string_view> out;
    for (const Alias& a : kAliases) {
        if (a.variable == v && a.name != slug(v)) out.push_back(a.name);
    }
    return out;
}

std::vector<PointTimeseriesVariableDescriptor> descriptors(std::span<const PointVariable> variables) {
    std::vector<PointTimeseriesVariableDescriptor> out;
    out.reserve(variables.size());
    for (const V v : variables) out.push_back({std::string(slug(v)), std::string(label(v)), std::string(units(v))});
    return out;
}

// Example: "T2M (°C)" becomes "t2m_c". The blank, the bracket and the two bytes of the degree sign
// are one run and give one "_", the closing bracket gives nothing. A name without any ASCII letter
// or digit gives an empty string.
std::string normalize_variable_name(std::string_view name) {
    const std::string_view trimmed = vorlant_base::trim_white_space(name);
    std::string out;
    out.reserve(trimmed.size());
    bool pending_separator = false;
    for (const char c : trimmed) {
        const auto u = static_cast<unsigned char>(c);
        if (is_ascii_alnum(u)) {
            // A run of other characters (a non-ASCII character is several
            // bytes of one run) is one "_", and none at the start.
            if (pending_separator && !out.empty()) out.push_back('_');
            pending_separator = false;
            out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        } else {
            // The separator is only noted here and written when the next letter or digit arrives,
            // which is why a run at the end leaves no trailing "_".
            pending_separator = true;
        }
    }
    return out;
}

// Keeps the order of first mention. The first name that is not known fails the whole request, so
// no partial list is returned.
Result<std::vector<PointVariable>, ProductsError> resolve_variables(std::span<const std::string> names) {
    // Declared outside the `if` because `names` is a span and views this vector for the rest of
    // the function.
    std::vector<std::string> defaults;
    if (names.empty()) {
        defaults.assign(std::begin(kDefaultSlugs), std::end(kDefaultSlugs));
        names = defaults;
    }
    std::vector<PointVariable> out;
    for (const std::string& name : names) {
        const std::string key = normalize_variable_name(name);
        const auto* alias = std::find_if(std::begin(kAliases), std::end(kAliases),
                                         [&](const Alias& a) { return a.name == key; });
        // A name that normalises to nothing is refused like an unknown one. The message quotes the
        // name as it was given, not the normalised key, so that the caller can find it in the
        // request.
        if (key.empty() || alias == std::end(kAliases)) {
            std::vector<std::string_view> known;
            for (const Row& r : kRows) known.push_back(r.slug);
            return vorlant_base::fail(ProductsError::message(fmt::format(
                "unsupported point-timeseries variable '{}'; known variables: {}", name, fmt::join(known, ", "))));
        }
        // Duplicates are judged by variable and not by text: "t2m" and "temp_2m" together give one
        // Temperature2mC.
        if (std::find(out.begin(), out.end(), alias->variable) == out.end()) out.push_back(alias->variable);
    }
    return out;
}

// Collects the fields for all the variables at once, including alternatives of which a file may
// hold only some. Relative humidity alone gives temperature, dewpoint and relative humidity at 2
// m; the Hot-Dry-Windy index alone gives eight selectors, with specific humidity, both wind
// components and both pressures added.
std::vector<FieldSelector> selectors_for_variables(std::span<const PointVariable> variables) {
    using F = CanonicalField;
    const VerticalSelector m2 = VerticalSelector::height_above_ground(2);
    const VerticalSelector m10 = VerticalSelector::height_above_ground(10);
    std::vector<FieldSelector> out;
    // Needed because the groups overlap: the sea-level pressure, for one, is added for the
    // thermodynamics and again for MslpHpa.
    const auto add = [&](FieldSelector s) {
        if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
    };
    // Every variable but numbers 4 to 14 needs the temperature.
    if (any_of(variables, {V::Temperature2mC, V::Dewpoint2mC, V::Wetbulb2mC, V::RelativeHumidity2mPct, V::Vpd2mHpa,
                           V::Hdw, V::FireWeatherComposite})) {
        add(selector(F::Temperature, m2));
    }
    // The moisture: the specific humidity where the file has it (the maps'
    // dewpoint comes from it), else the dewpoint, else the humidity.
    if (any_of(variables, {V::Dewpoint2mC, V::Wetbulb2mC, V::RelativeHumidity2mPct, V::Vpd2mHpa, V::Hdw,
                           V::FireWeatherComposite})) {
        add(selector(F::Dewpoint, m2));
        add(selector(F::RelativeHumidity, m2));
    }
    if (any_of(variables, {V::Dewpoint2mC, V::Wetbulb2mC, V::Vpd2mHpa, V::Hdw, V::FireWeatherComposite})) {
        add(selector(F::SpecificHumidity, m2));
    }
    if (any_of(variables, {V::WindU10mMs, V::WindV10mMs, V::WindSpeed10mMs, V::WindDirection10mDeg, V::Hdw,
                           V::FireWeatherComposite})) {
        add(selector(F::UWind, m10));
        add(selector(F::VWind, m10));
    }
    // The surface pressure (its sea-level stand-in beside it) of the
    // thermodynamics, and of a dewpoint from the specific humidity. The
    // relative humidity is the file's, or of the file's dewpoint.
    if (any_of(variables, {V::Dewpoint2mC, V::Wetbulb2mC, V::Vpd2mHpa, V::Hdw, V::FireWeatherComposite})) {
        add(selector(F::Pressure, VerticalSelector::surface()));
        add(selector(F::PressureReducedToMeanSeaLevel, VerticalSelector::mean_sea_level()));
    }
    // The variables read from a single field of their own; the others were dealt with by the
    // groups above and fall through to the default. Both precipitation variables use the same
    // total field, and the hourly one differs by the extra hour that fetch_hours_for_variables
    // adds.
    for (const V v : variables) {
        switch (v) {
            case V::WindGust10mMs: add(selector(F::WindGust, m10)); break;
            case V::PrecipAccumMm:
            case V::PrecipHourlyMm: add(selector(F::TotalPrecipitation, VerticalSelector::surface())); break;
            case V::CloudLowPct: add(selector(F::LowCloudCover, VerticalSelector::entire_atmosphere())); break;
            case V::CloudMiddlePct: add(selector(F::MiddleCloudCover, VerticalSelector::entire_atmosphere())); break;
            case V::CloudHighPct: add(selector(F::HighCloudCover, VerticalSelector::entire_atmosphere())); break;
            case V::MslpHpa:
                add(selector(F::PressureReducedToMeanSeaLevel, VerticalSelector::mean_sea_level()));
                break;
            default: break;
        }
    }
    return out;
}

// Hourly precipitation needs the hour before each requested one as well. Hours 6, 7 and 12 become
// 5, 6, 7, 11 and 12; without that variable they are only sorted and freed of duplicates.
std::vector<std::uint16_t> fetch_hours_for_variables(std::span<const std::uint16_t> hours,
                                                     std::span<const PointVariable> variables) {
    const bool hourly = std::find(variables.begin(), variables.end(), V::PrecipHourlyMm) != variables.end();
    std::vector<std::uint16_t> out;
    for (const std::uint16_t h : hours) {
        out.push_back(h);
        // Hour 0 has no hour before it; without the test, 0 - 1 would turn into 65535 in the
        // 16-bit cast.
        if (hourly && h > 0) out.push_back(static_cast<std::uint16_t>(h - 1));
    }
    std::sort(out.begin(), out.end());
    // std::unique removes only neighbouring duplicates, so the sort has to come first.
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

}  // namespace vorlant_products::point_timeseries
