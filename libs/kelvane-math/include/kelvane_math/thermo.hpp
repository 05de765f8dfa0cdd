#pragma once
// One-column parcel thermodynamics: dry and saturated adiabats, parcel
// choices, CAPE/CIN with LCL and LFC heights, lifted index, downdraft CAPE and
// wet-bulb temperature. Pure functions of plain arrays; nothing reports an
// error: a value that cannot be computed is NaN (or zero where noted).
//
// Profiles are parallel arrays ordered from the lowest level upward (pressure
// decreasing with the index): pressure hPa, temperature and dewpoint °C,
// height above ground m. Callers check the lengths before calling.

#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kelvane_math::thermo {

inline constexpr double kCelsiusOffset = 273.15;
inline constexpr double kTriplePointK = 273.16;
inline constexpr double kVaporPressureAtTriplePointPa = 611.2;
inline constexpr double kRd = 287.04749097718457;  // J/(kg K), dry air
inline constexpr double kRv = 461.52311572606084;  // J/(kg K), water vapour
inline constexpr double kEpsilon = 0.6219569100577033;  // Rd / Rv
inline constexpr double kCp = 1004.6662184201462;  // J/(kg K), dry air
inline constexpr double kLv0 = 2500840.0;  // J/kg at the triple point
inline constexpr double kLv0Squared = 6.2542007056e12;
inline constexpr double kHeatCapacityDifference = 2359.3219881343607;  // liquid minus vapour, J/(kg K)
inline constexpr double kHeatCapacityExponent = 5.112034278982349;  // that difference / Rv
inline constexpr double kLv0OverT0 = 9155.220383657928;
inline constexpr double kKappa = 0.2857142857142857;  // 2/7
inline constexpr double kInverseKappa = 3.5;
inline constexpr double kHalfToKappa = 0.820335356007638;  // dry lift from 1000 to 500 hPa
inline constexpr double kGravity = 9.80665;  // m/s2, standard gravity (WMO No. 8)
// Geopotential (m2/s2) to geopotential metres by multiplying: 1 / kGravity,
// 0.10197162129779283 to the last bit.
inline constexpr double kInverseGravity = 1.0 / kGravity;
inline constexpr double kMixingRatioFactor = 621.97;  // g/kg
inline constexpr double kVirtualFactor = 0.61;

// A parcel: pressure hPa, temperature °C, dewpoint °C.
struct Parcel {
    double pressure_hpa;
    double temperature_c;
    double dewpoint_c;
};

// The result of one parcel lift, in this order.
struct CapeCinResult {
    double cape_jkg;      // zero or positive
    double cin_jkg;       // zero or negative
    double lcl_height_m;  // above ground
    double lfc_height_m;  // above ground, NaN without an LFC
};

struct EnvAtPressure {
    double temperature_c;
    double dewpoint_c;
};

// The lifting condensation level of a parcel.
struct Lcl {
    double temperature_c;
    double pressure_hpa;
};

// ---- Shared formulas (T, Td in °C, p in hPa unless the name says otherwise) ----

// Potential temperature in K.
[[nodiscard]] double potential_temperature_k(double p_hpa, double t_c);
// LCL temperature (°C) of a temperature and dewpoint, by the fit in the
// dewpoint depression s = T - Td: T - s (1.2185 + 0.001278 T + s (-0.00219 +
// 1.173e-5 s - 5.2e-6 T)).
[[nodiscard]] double lcl_temperature_c(double t_c, double td_c);
// LCL temperature by that fit and the LCL pressure on the parcel's dry adiabat.
[[nodiscard]] Lcl lifting_condensation_level(double p_hpa, double t_c, double td_c);
// Vapour pressure over water by polynomial, hPa.
[[nodiscard]] double vapor_pressure_hpa(double t_c);
// Vapour pressure enhanced for non-ideal behaviour of moist air at pressure p, hPa.
[[nodiscard]] double enhanced_vapor_pressure_hpa(double p_hpa, double t_c);
// Mixing ratio of a dewpoint (or, for saturation, a temperature), g/kg.
[[nodiscard]] double mixing_ratio_gkg(double p_hpa, double t_c);
// Virtual temperature in K of a temperature °C and a mixing ratio kg/kg.
[[nodiscard]] double virtual_temperature_k(double t_c, double w_kgkg);
// Equivalent potential temperature used to choose parcels, °C.
[[nodiscard]] double theta_e_c(double p_hpa, double t_c, double td_c);
// The Wobus function of saturated adiabats.
[[nodiscard]] double wobus(double t_c);
// Parameter θm (°C) of the saturated adiabat through an LCL.
[[nodiscard]] double saturated_adiabat_parameter(double t_lcl_c, double p_lcl_hpa);
// Saturation vapour pressure used by the moist lapse rate, hPa, T in K.
[[nodiscard]] double saturation_vapor_pressure_hpa(double t_k);
// Saturation vapour pressure over water, hPa, of a temperature in °C:
// Bolton (1980), eq. 10, the one the grids' moisture, the point series and
// the sounding page's own terms are computed with. Inline: the decodes call
// it for every point of a volume.
[[nodiscard]] inline double bolton_vapor_pressure_hpa(double t_c) noexcept {
    return 6.112 * std::exp(17.67 * t_c / (t_c + 243.5));
}
// Its inverse: the temperature (°C) at which a vapour pressure e (hPa) is
// saturated, the dew point of e.
[[nodiscard]] inline double bolton_dewpoint_c(double e_hpa) noexcept {
    const double l = std::log(e_hpa / 6.112);
    return 243.5 * l / (17.67 - l);
}
// The thickness (m) of the layer from p_bottom up to p_top (one pressure
// unit for both) at the mean of its ends' virtual temperatures (K): the
// hypsometric equation, Rd/g times that mean times ln(p_bottom / p_top).
[[nodiscard]] inline double hypsometric_thickness_m(double p_bottom, double p_top, double tv_bottom_k,
                                                    double tv_top_k) noexcept {
    return (tv_bottom_k + tv_top_k) / 2.0 * kRd / kGravity * std::log(p_bottom / p_top);
}

// ---- Operations ----

// Temperatures (°C) along the saturated adiabat through (pressures[0], t0_c),
// one per pressure; the first is t0_c. Fourth-order Runge-Kutta in substeps of
// at most about 5 hPa (never fewer than four per step).
[[nodiscard]] std::vector<double> moist_lapse(std::span<const double> pressures_hpa, double t0_c);
// The same, written to out (out.size() >= pressures_hpa.size()).
void moist_lapse_into(std::span<const double> pressures_hpa, double t0_c, std::span<double> out);

// Parcel temperature (°C) at p on the saturated adiabat of parameter θm.
[[nodiscard]] double satlift(double p_hpa, double theta_m_c);

[[nodiscard]] double wet_bulb_temperature(double p_hpa, double t_c, double td_c);

// Lifted index (K) of the parcel at level 0, taken at 500 hPa.
[[nodiscard]] double lifted_index(std::span<const double> p, std::span<const double> t,
                                  std::span<const double> td);

[[nodiscard]] EnvAtPressure get_env_at_pres(std::span<const double> p, std::span<const double> t,
                                            std::span<const double> td, double target_hpa);

[[nodiscard]] double get_height_at_pres(std::span<const double> p, std::span<const double> h, double target_hpa);

// The mixed-layer parcel of every lane (the light grids, the heavy grid's
// entraining parcels, the sounding page): at the first level, with the
// pressure-weighted mean potential temperature and mixing ratio of the
// lowest depth_hpa (trapezoids in pressure, the layer's top interpolated in
// ln p). NaN where a value inside the layer is missing.
[[nodiscard]] Parcel get_mixed_layer_parcel(std::span<const double> p, std::span<const double> t,
                                            std::span<const double> td, double depth_hpa);

// The most unstable level of every lane (the light grids, the heavy grid's
// entraining parcels): the index of the level of highest equivalent
// potential temperature (theta_e_c) among those within depth_hpa of the
// first level's pressure, the first of equal values; 0 when none has a
// value (a missing first pressure, an empty column). A caller that starts
// a lift there takes this index, never a level found again by its
// pressure, which another level may share.
[[nodiscard]] std::size_t most_unstable_level(std::span<const double> p, std::span<const double> t,
                                              std::span<const double> td, double depth_hpa);
// The state of that level.
[[nodiscard]] Parcel get_most_unstable_parcel(std::span<const double> p, std::span<const double> t,
                                              std::span<const double> td, double depth_hpa);

// Where a parcel's buoyancy crosses zero between two points of its lift:
// the coordinate (pressure or height) interpolated linearly in the buoyancy
// between xa (buoyancy ba) and xb (bb), of opposite signs.
[[nodiscard]] inline double buoyancy_zero_crossing(double xa, double xb, double ba, double bb) {
    return xa + (xb - xa) * (0.0 - ba) / (bb - ba);
}

// The level of free convection, the inhibition beneath it and the
// equilibrium level, one rule for every parcel lift (the grid kernels, the
// sounding page, the entraining parcel). The lift's layers are handed over
// from the ground up as signed buoyant energies (J/kg), a layer that changes
// sign as its two parts in order (`layer` splits one). The LFC is the base of
// the lowest buoyant part from which the parcel, starting at rest, rises
// through everything above it up to the last buoyant layer without its
// kinetic energy running out: a shallow buoyant layer under a cap the parcel
// cannot cross is not free convection (the base of the buoyant layer above
// the cap is), while a stable dip that the energy gained beneath it carries
// the parcel through does not move the LFC. CIN is the negative energy below
// that LFC. The EL is the top of the highest buoyant part. Both lie where the
// buoyancy crosses zero (buoyancy_zero_crossing), however far apart the
// levels are. Buoyancy the parcel has before it could be free (the dry ascent
// beneath its LCL) is handed to `below_lcl`, where only its negative part
// counts, as inhibition. A layer of unknown energy (NaN, a missing value)
// leaves the CIN of every LFC above it unknown.
class FreeConvection {
public:
    void below_lcl(double energy) {
        if (energy < 0.0 || std::isnan(energy)) negative_ += energy;
    }
    // True when this part starts the free ascent anew: its base is the LFC
    // unless a later part takes its place.
    bool part(double energy) {
        if (std::isnan(energy)) {
            negative_ = energy;
            return false;
        }
        if (energy < 0.0) {
            negative_ += energy;
            if (free_) {
                carried_ += energy;
                if (carried_ < 0.0) free_ = false;  // stopped: not free from that base
            }
            return false;
        }
        if (!(energy > 0.0)) return false;
        if (free_) {
            carried_ += energy;
            return false;
        }
        free_ = found_ = true;
        carried_ = energy;
        cin_ = negative_;
        return true;
    }
    // One layer above the LCL from coordinate xa (pressure or height, its
    // buoyancy ba) up to xb (bb), with its buoyant and its negative energy:
    // the negative part lies beneath the buoyant one where the buoyancy rises
    // through zero, above it where it falls. True when the layer starts the
    // free ascent anew (the LFC is then in it).
    bool layer(double xa, double xb, double ba, double bb, double positive, double negative) {
        const bool rising = bb > 0.0;
        if (rising) part(negative);
        const bool anew = part(positive);
        if (anew) lfc_ = ba < 0.0 ? buoyancy_zero_crossing(xa, xb, ba, bb) : xa;
        if (!rising) part(negative);
        if (positive > 0.0) el_ = bb > 0.0 ? xb : buoyancy_zero_crossing(xa, xb, ba, bb);
        return anew;
    }
    [[nodiscard]] bool found() const { return found_; }
    // The negative energy below the LFC (0 without one).
    [[nodiscard]] double cin() const { return cin_; }
    // The coordinates of the LFC and the EL fed to `layer` (NaN without).
    [[nodiscard]] double lfc() const { return lfc_; }
    [[nodiscard]] double el() const { return el_; }

private:
    double negative_ = 0.0, carried_ = 0.0, cin_ = 0.0;
    double lfc_ = std::numeric_limits<double>::quiet_NaN(), el_ = std::numeric_limits<double>::quiet_NaN();
    bool free_ = false, found_ = false;
};

// Working state of one parcel lift; a caller that lifts many columns keeps
// one per thread (or per lane) so that a column costs no allocation. The
// members are internal to the lift.
struct CapeCinScratch {
    std::vector<double> p, t, td, h, tv_env, tv_parcel, z, branch_p, branch_t;
    Parcel parcel{};
    Lcl lcl{};
    double theta_k = 0, lcl_height_m = 0;
    bool missing = false;  // the parcel's own values are missing
};

// CAPE/CIN of one parcel. The profile holds the levels above the surface
// (t, td and h at least as long as p); the surface is passed separately, and
// levels of higher pressure than the surface (below the ground) are left out.
// CAPE is the buoyant area of every layer between the lowest LFC (the base of
// the lowest buoyant layer at or above the LCL) and the EL (the top of the
// highest one); the LFC reported and the CIN beneath it follow
// FreeConvection (above a cap the parcel cannot cross). Buoyancy is that of
// the integrated parcel profile throughout. A parcel whose own values are
// missing (a NaN surface value, a NaN level inside the mixed layer or the
// most-unstable search layer) gives NaN in all four numbers.
// Pressures in Pa and temperatures in K are recognised from the surface
// values (above 2000 and 150). parcel_kind "ml" lifts the mixed layer of
// ml_depth_hpa, "mu" the most unstable level within mu_depth_hpa, anything
// else the surface.
[[nodiscard]] CapeCinResult cape_cin_core(std::span<const double> p, std::span<const double> t,
                                          std::span<const double> td, std::span<const double> h, double psfc,
                                          double tsfc, double tdsfc, double ml_depth_hpa, double mu_depth_hpa,
                                          std::optional<double> cap_height_m, std::string_view parcel_kind);

// One column of a lift: its profile and its surface values, as for cape_cin_core.
struct CapeCinColumn {
    std::span<const double> p, t, td, h;
    double psfc, tsfc, tdsfc;
};

// Lifts several columns with the same settings: results[i] is cape_cin_core of
// columns[i], bit for bit. The moist adiabats of several parcels are
// integrated side by side, which keeps the processor busy while each waits on
// its own chain of arithmetic; scratch holds one entry per column. A few
// dozen columns per call (kCapeCinBatch) keep the lanes full.
inline constexpr std::size_t kCapeCinBatch = 64;
void cape_cin_core_lanes(std::span<const CapeCinColumn> columns, double ml_depth_hpa, double mu_depth_hpa,
                         std::optional<double> cap_height_m, std::string_view parcel_kind,
                         std::span<CapeCinScratch> scratch, std::span<CapeCinResult> results);

// Downdraft CAPE (J/kg, zero or positive): a saturated parcel starts from
// the middle of the 100 hPa layer of lowest mean θe among the layers whose
// base is a level within 400 hPa of the ground, at the wet-bulb temperature
// of the air there, and descends along the saturated adiabat to the ground;
// the result is Rd times the area in ln p where the parcel is colder than
// the air around it in virtual temperature. The sounding page chooses its
// start by the same rule; it integrates plain temperatures in height, every
// layer with its sign, and takes its layer means from 1 hPa samples. 0 for
// fewer than three levels or a column that does not reach the start; NaN
// where a value it reads (of the levels within 500 hPa of the ground and
// the first beyond) is missing.
[[nodiscard]] double downdraft_cape(std::span<const double> p, std::span<const double> t,
                                    std::span<const double> td);

// The lapse rate of a layer (K/km, positive where the air cools upward),
// the one rule of every lane (the maps' 700-500 hPa and 0-3 km fields, the
// sounding page's table and its skew-T panel): of virtual temperature
// (lapse_rate_virtual_temperature_c), so that a moist layer under a dry one
// does not read as more stable than the buoyancy of a parcel finds it. The
// column runs from its first level (the ground) up: pressure hPa, height m
// (any datum); tv(k) gives level k's virtual temperature, asked for only at
// the levels that bracket the layer's ends. A pressure layer (bottom, top in
// hPa) takes each end in the first pair of levels that brackets it,
// interpolated in ln p; a height layer (bottom, top in m above the first
// level) in height. NaN where an end is not bracketed, a value it reads is
// missing, or the layer is not 1 m deep.
struct LapseLayer {
    bool by_pressure;
    double bottom, top;
};
template <class Tv>
[[nodiscard]] double lapse_rate_k_per_km(std::span<const double> p, std::span<const double> z, Tv&& tv,
                                         LapseLayer layer) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    const std::size_t n = p.size();
    struct End {
        double tv, z;
    };
    const auto at = [&](double x) -> End {
        for (std::size_t k = 0; k + 1 < n; ++k) {
            const bool bracketed = layer.by_pressure ? p[k] >= x && x >= p[k + 1] : z[k] <= x && x <= z[k + 1];
            if (!bracketed) continue;
            double f = 0.0;
            if (layer.by_pressure && p[k] != p[k + 1]) f = std::log(x / p[k]) / std::log(p[k + 1] / p[k]);
            if (!layer.by_pressure && z[k] != z[k + 1]) f = (x - z[k]) / (z[k + 1] - z[k]);
            const double a = tv(k);
            return {a + f * (tv(k + 1) - a), z[k] + f * (z[k + 1] - z[k])};
        }
        return {nan, nan};
    };
    if (n < 2) return nan;
    const double base = layer.by_pressure ? 0.0 : z[0];
    const End bottom = at(base + layer.bottom), top = at(base + layer.top);
    const double dz = top.z - bottom.z;
    if (!(dz >= 1.0)) return nan;
    return (bottom.tv - top.tv) / dz * 1000.0;
}
// The virtual temperature (°C) the lapse rates take: formula 6 of the
// dewpoint's mixing ratio (formula 5).
[[nodiscard]] double lapse_rate_virtual_temperature_c(double p_hpa, double t_c, double td_c);

// One column of a batch of downdraft CAPE runs, as for downdraft_cape.
struct DowndraftColumn {
    std::span<const double> p, t, td;
};
// Working state of one descent (kept by the caller, reused between batches).
// The members are internal to the descent.
struct DowndraftScratch {
    std::vector<double> theta_e, path_p, path_t;
    double start_p = 0, start_t = 0, start_td = 0;
    std::size_t below = 0;
};
// results[i] is downdraft_cape of columns[i], bit for bit; the descents are
// integrated side by side as in cape_cin_core_lanes. scratch holds one entry
// per column.
void downdraft_cape_lanes(std::span<const DowndraftColumn> columns, std::span<DowndraftScratch> scratch,
                          std::span<double> results);

}  // namespace kelvane_math::thermo
