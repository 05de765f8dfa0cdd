#pragma once
// The eighteen meteogram variables of a point series: their slugs, labels and
// units, the names a user may type for them, and the two plans every point
// request makes before it loads anything: which model fields the variables
// need and which forecast hours must be loaded for them.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorlant_core/field.hpp"
#include "vorlant_products/common/error.hpp"

namespace vorlant_products::point_timeseries {

using common::ProductsError;
using vorlant_base::Result;
using vorlant_core::FieldSelector;

// In declaration order; the order of a report's descriptors is the resolved
// order, never this one.
enum class PointVariable : std::uint8_t {
    Temperature2mC,
    Dewpoint2mC,
    Wetbulb2mC,
    RelativeHumidity2mPct,
    WindU10mMs,
    WindV10mMs,
    WindSpeed10mMs,
    WindDirection10mDeg,
    WindGust10mMs,
    PrecipAccumMm,
    PrecipHourlyMm,
    CloudLowPct,
    CloudMiddlePct,
    CloudHighPct,
    MslpHpa,
    Vpd2mHpa,
    Hdw,
    FireWeatherComposite,
};
inline constexpr std::size_t kPointVariableCount = 18;

[[nodiscard]] std::span<const PointVariable> all_point_variables();
[[nodiscard]] std::string_view slug(PointVariable v);   // "temperature_2m_c"
[[nodiscard]] std::string_view label(PointVariable v);  // "2 m Temperature"
[[nodiscard]] std::string_view units(PointVariable v);  // "degC"
// The other names a user may type for it, in their normalised form ("t2m", ...).
[[nodiscard]] std::vector<std::string_view> aliases(PointVariable v);

// The report form of a variable.
struct PointTimeseriesVariableDescriptor {
    std::string slug;
    std::string label;
    std::string units;
    friend bool operator==(const PointTimeseriesVariableDescriptor&, const PointTimeseriesVariableDescriptor&) = default;
};

[[nodiscard]] std::vector<PointTimeseriesVariableDescriptor> descriptors(std::span<const PointVariable> variables);

// A typed name as the alias table looks it up: white space trimmed, ASCII
// letters lower-cased, letters and digits kept, every run of other
// characters one "_", no "_" at either end ("Wind-Speed 10m" gives
// wind_speed_10m).
[[nodiscard]] std::string normalize_variable_name(std::string_view name);

// The variables named, each once in the order of first mention; an empty
// list means the sixteen defaults. The first name outside the alias table
// fails with "unsupported point-timeseries variable '{}'; known variables:
// {}" quoting it as given and listing the eighteen slugs.
[[nodiscard]] Result<std::vector<PointVariable>, ProductsError> resolve_variables(std::span<const std::string> names);

// The model fields the variables need, each once: temperature, moisture,
// wind and surface-pressure groups first, then gust, precipitation, clouds
// and sea-level pressure in the order the variables ask for them. A
// variable's fields are all it reads, whatever else is asked for: its value
// never depends on the other variables of the request.
[[nodiscard]] std::vector<FieldSelector> selectors_for_variables(std::span<const PointVariable> variables);

// The requested hours plus, for hourly precipitation, the hour before each
// one above 0; ascending, each once.
[[nodiscard]] std::vector<std::uint16_t> fetch_hours_for_variables(std::span<const std::uint16_t> hours,
                                                                   std::span<const PointVariable> variables);

}  // namespace vorlant_products::point_timeseries
