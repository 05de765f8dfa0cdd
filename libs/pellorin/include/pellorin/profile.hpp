#pragma once
// The sounding profile: the one representation of a vertical sounding that
// the sounding analysis and drawing read. Built once from per-level arrays,
// cleaned of missing values, sorted bottom up (pressure descending) and given
// its derived thermodynamic arrays; immutable afterwards.
//
// Units: pressure hPa, height m above mean sea level, temperature and
// dewpoint °C, wind direction degrees (where it blows from), wind speed and
// components knots, potential temperatures K, mixing ratio g/kg, relative
// humidity %. A missing value is NaN; the input marker -9999 (within 1e-10),
// NaN and infinities all count as missing.

#include <cstddef>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vorlant_base/error_text.hpp"
#include "vorlant_base/result.hpp"

namespace pellorin::profile {

inline constexpr double kMissing = std::numeric_limits<double>::quiet_NaN();

struct StationInfo {
    std::string station_id;
    std::string datetime;
    double lat = kMissing;   // degrees north
    double lon = kMissing;   // degrees east
    double elev = kMissing;  // m
};

class ProfileError {
public:
    // The payload is a fixed text of the program naming the arrays.
    struct InvalidLength {
        std::string text;
    };
    struct PressureTooLow {};
    struct NoValidTemperature {};

    using Variant = std::variant<InvalidLength, PressureTooLow, NoValidTemperature>;

    template <class V>
        requires std::is_constructible_v<Variant, V&&>
    ProfileError(V&& v) : value(std::forward<V>(v)) {}

    [[nodiscard]] std::size_t index() const noexcept { return value.index(); }
    template <class V>
    [[nodiscard]] const V* get_if() const noexcept {
        return std::get_if<V>(&value);
    }

    // "invalid array length: {}", "all pressure values are below 100 hPa",
    // "no valid temperature data found".
    [[nodiscard]] std::string message() const;

    Variant value;
};

// Every array has the profile's length n >= 2; index i is the same level in
// all of them. Read-only once built.
struct Profile {
    std::vector<double> pres;     // hPa, descending, NaN pressures last
    std::vector<double> hght;     // m MSL
    std::vector<double> tmpc;     // °C
    std::vector<double> dwpc;     // °C
    std::vector<double> wdir;     // degrees, 0 <= d < 360
    std::vector<double> wspd;     // kt
    std::vector<double> omeg;     // as supplied (Pa/s from the column bridge); all NaN when none
    std::vector<double> u;        // kt, eastward
    std::vector<double> v;        // kt, northward
    std::vector<double> logp;     // log10 of pres
    std::vector<double> vtmp;     // °C, virtual temperature
    std::vector<double> theta;    // K
    std::vector<double> thetae;   // K, Bolton
    std::vector<double> wvmr;     // g/kg
    std::vector<double> relh;     // %, never above 100
    std::vector<double> wetbulb;  // °C
    StationInfo station;
    std::size_t sfc = 0;  // first level (highest pressure) with a finite temperature
    std::size_t top = 0;  // last level with a finite temperature

    // wdir and wspd may be empty (no wind), omeg may be empty.
    [[nodiscard]] static vorlant_base::Result<Profile, ProfileError> make(
        std::span<const double> pres, std::span<const double> hght, std::span<const double> tmpc,
        std::span<const double> dwpc, std::span<const double> wdir, std::span<const double> wspd,
        std::span<const double> omeg, StationInfo station);

    // As make, with the winds given as components in knots.
    [[nodiscard]] static vorlant_base::Result<Profile, ProfileError> from_uv(
        std::span<const double> pres, std::span<const double> hght, std::span<const double> tmpc,
        std::span<const double> dwpc, std::span<const double> u, std::span<const double> v,
        std::span<const double> omeg, StationInfo station);

    // The value of a per-level array at pressure p (hPa), linear in ln p
    // between the first bracketing pair of levels; NaN without one (no
    // extrapolation). pres is a profile's pres array, values any per-level
    // array of the same profile.
    [[nodiscard]] static double interp_by_pressure(std::span<const double> pres, std::span<const double> values,
                                                   double p);

    // (u, v) in knots at pressure p.
    [[nodiscard]] std::pair<double, double> interp_wind(double p) const;

    // Pressure (hPa) at height h (m MSL), linear in ln p; NaN outside.
    [[nodiscard]] double pres_at_height(double h) const;

    [[nodiscard]] std::size_t size() const { return pres.size(); }
};

// Wet-bulb temperature (°C) of pressure p (hPa), temperature and dewpoint
// (°C): kelvane_math::thermo::wet_bulb_temperature, the one wet bulb of
// the grids, the point series and the page. NaN when it cannot be found.
[[nodiscard]] double wetbulb(double p, double t, double td);

}  // namespace pellorin::profile
