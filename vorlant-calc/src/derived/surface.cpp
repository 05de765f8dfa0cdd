// The near-surface thermodynamic and comfort fields.

#include <algorithm>
#include <cmath>

#include "../length_rule.hpp"
#include "corvane/calc/atmo.hpp"
#include "kelvane_math/composite.hpp"
#include "kelvane_math/parallel.hpp"
#include "kelvane_math/thermo.hpp"
#include "vorlant_calc/derived.hpp"

namespace vorlant_calc::derived {

namespace {

namespace thermo = kelvane_math::thermo;

// Equivalent potential temperature (K) by Bolton (1980), from the LCL
// temperature of his eq. 15; r in kg/kg.
double theta_e_bolton(double p_hpa, double t_c, double td_c, double e_hpa) {
    // The fit below needs kelvin. For saturated air tk equals tdk, the logarithm is 0 and t_lcl
    // comes out as tdk, the parcel's own temperature.
    const double tk = t_c + thermo::kCelsiusOffset;
    const double tdk = td_c + thermo::kCelsiusOffset;
    const double t_lcl = 1.0 / (1.0 / (tdk - 56.0) + std::log(tk / tdk) / 800.0) + 56.0;
    // p_hpa - e_hpa is the dry-air pressure and must be positive: the fractional power below gives
    // NaN for a negative base.
    const double r = thermo::kEpsilon * e_hpa / (p_hpa - e_hpa);
    return tk * std::pow(1000.0 / (p_hpa - e_hpa), 0.2857142857142857) * std::pow(tk / t_lcl, 0.28 * r) *
           std::exp((3036.0 / t_lcl - 1.78) * r * (1.0 + 0.448 * r));
}

// The fire-weather composite (0..100): half the Fosberg index from the
// equilibrium moisture content and the wind, half a drying term of wind
// times vapour-pressure deficit.
double fire_weather_index(double t_c, double rh, double vpd, double wind_ms) {
    // At 20 °C, 30 % and 10 m/s, tf = 68, emc = 6.03, eta = 0.655 and the Fosberg part is 48.9; a
    // vpd of 16 hPa gives drying = 160, cut to 100, so the result is 0.5 * 48.9 + 50 = 74.4.
    const double rhc = std::clamp(rh, 0.0, 100.0);
    const double tf = t_c * 9.0 / 5.0 + 32.0;
    double emc;
    if (rhc <= 10.0) {
        emc = 0.03229 + 0.281073 * rhc - 0.000578 * rhc * tf;
    } else if (rhc <= 50.0) {
        emc = 2.22749 + 0.160107 * rhc - 0.01478 * tf;
    } else {
        emc = 21.0606 + 0.005565 * rhc * rhc - 0.00035 * rhc * tf - 0.483199 * rhc;
    }
    // std::max returns its first argument when that is NaN, so missing input passes through here
    // and the limits below instead of turning into 0.
    const double m = std::max(emc / 30.0, 0.0);
    const double eta = 1.0 - 2.0 * m + 1.5 * m * m - 0.5 * m * m * m;
    const double u_mph = wind_ms * 2.2369362920544;
    const double fosberg = std::max(eta * std::sqrt(1.0 + u_mph * u_mph) * 10.0 / 3.0, 0.0);
    // A vpd not above 0 is worked out again from temperature and the unclamped rh; max holds it at
    // 0 when rh is over 100.
    const double deficit =
        vpd > 0.0 ? vpd : std::max(thermo::vapor_pressure_hpa(t_c) * (1.0 - rh / 100.0), 0.0);
    const double drying = std::max(wind_ms * deficit, 0.0);
    return std::clamp(0.5 * std::min(fosberg, 100.0) + 0.5 * std::min(drying, 100.0), 0.0, 100.0);
}

// Heat index (°C) by the NWS procedure: the simple estimate averaged with the
// temperature, and from 80 °F the Rothfusz regression with its adjustments.
double heat_index_c(double t_c, double rh) {
    const double tf = t_c * 9.0 / 5.0 + 32.0;
    double x = (tf + 0.5 * (tf + 61.0 + 1.2 * (tf - 68.0) + 0.094 * rh)) / 2.0;
    // The test is on the averaged estimate, so tf may still be below 80 in this branch and the
    // adjustments check it themselves. 35 °C at 50 % has tf = 95 and an estimate of 95.8; the
    // regression then gives 105.2 °F, returned as 40.7 °C.
    if (x >= 80.0) {
        x = -42.379 + 2.04901523 * tf + 10.14333127 * rh - 0.22475541 * tf * rh - 0.00683783 * tf * tf -
            0.05481717 * rh * rh + 0.00122874 * tf * tf * rh + 0.00085282 * tf * rh * rh - 1.99e-6 * tf * tf * rh * rh;
        // Within these limits |tf - 95| is at most 17, so the root stays real; at 95 °F and 5 %
        // the cut is 2 °F.
        if (tf >= 80.0 && tf <= 112.0 && rh < 13.0) x -= ((13.0 - rh) / 4.0) * std::sqrt((17.0 - std::fabs(tf - 95.0)) / 17.0);
        if (tf >= 80.0 && tf <= 87.0 && rh > 85.0) x += ((rh - 85.0) / 10.0) * ((87.0 - tf) / 5.0);
    }
    return (x - 32.0) * 5.0 / 9.0;
}

// Wind chill (°C), the metric form of the NWS formula, at any temperature.
double wind_chill_c(double t_c, double wind_ms) {
    // The coefficients expect km/h, hence 3.6. At -10 °C and 10 m/s, w = 36^0.16 = 1.774 and the
    // result is -20.3 °C.
    const double w = std::pow(3.6 * wind_ms, 0.16);
    return 13.12 + 0.6215 * t_c - 11.37 * w + 0.3965 * t_c * w;
}

}  // namespace

namespace {

// What every near-surface field of point i starts from.
struct PointState {
    // Pressures p, e and es are in hPa, t and td in °C, wind in m/s, rh in percent. The order
    // matters: compute_surface_thermo_state unpacks the members by position.
    double p, t, wind, td, e, es, rh;
};

PointState point_state(const SurfaceInputs& s, std::size_t i) {
    PointState x;
    x.p = s.psfc_pa[i] / 100.0;
    x.t = s.t2_k[i] - thermo::kCelsiusOffset;
    x.wind = std::sqrt(s.u10_ms[i] * s.u10_ms[i] + s.v10_ms[i] * s.v10_ms[i]);
    x.td = kelvane_math::composite::dewpoint_from_mixing_ratio(x.p, s.q2_kgkg[i], 0.0);
    // The actual vapour pressure is the saturation value at the dewpoint, so rh compares one
    // function at two temperatures. It is not capped and exceeds 100 when the dewpoint lies above
    // the temperature.
    x.e = thermo::saturation_vapor_pressure_hpa(x.td + thermo::kCelsiusOffset);
    x.es = thermo::saturation_vapor_pressure_hpa(x.t + thermo::kCelsiusOffset);
    x.rh = 100.0 * x.e / x.es;
    return x;
}

}  // namespace

Result<SurfaceThermoState, CalcError> compute_surface_thermo_state(std::size_t nx, std::size_t ny,
                                                                 const SurfaceInputs& s) {
    VORLANT_TRY(detail::check_surface(s, nx, ny));
    // The plain product cannot wrap here: check_surface compared the arrays with the saturating
    // product, which no array matches on overflow.
    const std::size_t n = nx * ny;
    SurfaceThermoState out{Grid(n), Grid(n), Grid(n), Grid(n), Grid(n), Grid(n), Grid(n), Grid(n), Grid(n), Grid(n)};
    kelvane_math::parallel::for_each_index(n, [&](std::size_t i) {
        const auto [p, t, wind, td, e, es, rh] = point_state(s, i);
        const double vpd = std::max(es - e, 0.0);
        out.dewpoint_c[i] = td;
        out.relative_humidity_pct[i] = rh;
        out.theta_e_k[i] = theta_e_bolton(p, t, td, e);
        out.wet_bulb_c[i] = thermo::wet_bulb_temperature(p, t, td);
        out.dewpoint_depression_c[i] = std::max(t - td, 0.0);
        out.vapor_pressure_deficit_hpa[i] = vpd;
        out.fire_weather_index[i] = fire_weather_index(t, rh, vpd, wind);
        out.heat_index_c[i] = heat_index_c(t, rh);
        out.wind_chill_c[i] = wind_chill_c(t, wind);
        out.apparent_temperature_c[i] = corvane::calc::atmo::apparent_temperature(t, rh, wind);
    });
    return out;
}

// Moves nine of the state's ten grids out and leaves the apparent temperature behind. The
// initialisers are positional, so they must follow the member order of SurfaceThermoOutputs.
Result<SurfaceThermoOutputs, CalcError> compute_surface_thermo(std::size_t nx, std::size_t ny,
                                                             const SurfaceInputs& s) {
    SurfaceThermoState st = VORLANT_TRY(compute_surface_thermo_state(nx, ny, s));
    return SurfaceThermoOutputs{std::move(st.dewpoint_c),
                                std::move(st.relative_humidity_pct),
                                std::move(st.theta_e_k),
                                std::move(st.wet_bulb_c),
                                std::move(st.dewpoint_depression_c),
                                std::move(st.vapor_pressure_deficit_hpa),
                                std::move(st.fire_weather_index),
                                std::move(st.heat_index_c),
                                std::move(st.wind_chill_c)};
}

Result<Grid, CalcError> compute_2m_apparent_temperature(std::size_t nx, std::size_t ny, const SurfaceInputs& s) {
    // The apparent temperature member of the state, without the state's
    // other nine fields.
    VORLANT_TRY(detail::check_surface(s, nx, ny));
    Grid out(nx * ny);
    kelvane_math::parallel::for_each_index(out.size(), [&](std::size_t i) {
        // The same point_state and formula as in compute_surface_thermo_state, so both give the
        // same apparent temperature.
        const PointState x = point_state(s, i);
        out[i] = corvane::calc::atmo::apparent_temperature(x.t, x.rh, x.wind);
    });
    return out;
}

}  // namespace vorlant_calc::derived
