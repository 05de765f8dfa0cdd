#pragma once
// The kinematics of a sounding: bulk shear, mean winds, storm-relative
// helicity, the critical angle and the Corfidi and Bunkers storm motions.
//
// Pressures hPa; heights m above the ground (the height of the profile's sfc
// level); wind components knots (the profile's unit), converted to m/s with
// 0.514444 where helicity needs it; helicity m²/s²; angles degrees. Every
// operation gives its result or a WindError; an argument is valid when it is
// finite and not the missing marker -9999.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "pellorin/profile.hpp"
#include "vorlant_base/error_text.hpp"
#include "vorlant_base/result.hpp"

namespace pellorin::winds {

class WindError {
public:
    // What is missing: "wind", "pressure", "pressure at 500 m",
    // "pressure at 1.5 km" or "pressure at 6 km".
    struct MissingData {
        std::string_view what;
    };
    // Fewer wind points than helicity needs.
    struct InsufficientData {
        std::size_t needed;
        std::size_t actual;
    };
    // "{} is missing or invalid" naming the argument, or a fixed text.
    struct InvalidInput {
        std::string text;
    };

    using Variant = std::variant<MissingData, InsufficientData, InvalidInput>;

    template <class V>
        requires std::is_constructible_v<Variant, V&&>
    WindError(V&& v) : value(std::forward<V>(v)) {}

    [[nodiscard]] std::size_t index() const noexcept { return value.index(); }
    template <class V>
    [[nodiscard]] const V* get_if() const noexcept {
        return std::get_if<V>(&value);
    }

    // "missing data: wind", "insufficient data: needed 2, got 1", or the
    // InvalidInput text.
    [[nodiscard]] std::string message() const;

    Variant value;
};

using Wind = std::pair<double, double>;  // (u, v) kt
template <class T>
using WindResult = vorlant_base::Result<T, WindError>;

// (u(ptop) - u(pbot), v(ptop) - v(pbot)).
[[nodiscard]] WindResult<Wind> wind_shear(const profile::Profile& profile, double pbot, double ptop);

// Pressure-weighted mean wind from pbot to ptop sampled every |dp| hPa
// (callers pass -1), minus (stu, stv).
[[nodiscard]] WindResult<Wind> mean_wind(const profile::Profile& profile, double pbot, double ptop, double dp,
                                         double stu, double stv);

// The plain mean of the same samples, minus (stu, stv).
[[nodiscard]] WindResult<Wind> mean_wind_npw(const profile::Profile& profile, double pbot, double ptop, double dp,
                                             double stu, double stv);

struct Helicity {
    double total;     // m²/s²
    double positive;
    double negative;
};

// Storm-relative helicity between lower and upper (m above ground) for the
// storm motion (stu, stv) kt, sampled every |dp| hPa.
[[nodiscard]] WindResult<Helicity> helicity(const profile::Profile& profile, double lower, double upper, double stu,
                                            double stv, double dp);

// The angle (degrees) between the surface-500 m shear and the storm inflow.
[[nodiscard]] WindResult<double> critical_angle(const profile::Profile& profile, double stu, double stv);

// (upshear, downshear) MCS motion vectors (Corfidi 2003).
[[nodiscard]] WindResult<std::pair<Wind, Wind>> corfidi_mcs_motion(const profile::Profile& profile);

// (right mover, left mover), 7.5 m/s either side of the 0-6 km mean wind
// across the 0-6 km shear (Bunkers et al. 2000).
[[nodiscard]] WindResult<std::pair<Wind, Wind>> non_parcel_bunkers_motion(const profile::Profile& profile);

}  // namespace pellorin::winds
