#pragma once
// The parcel module: air parcels lifted through a sounding. It works on a
// light profile of its own (four arrays of the sounding profile and three
// derived ones) and owns its thermodynamic kernels: saturation vapour
// pressure, mixing ratio, virtual temperature, the lifting condensation
// level, the dry adiabat and the saturated adiabat of the Wobus function.
//
// Units: pressure hPa, temperature and dewpoint °C, height m above mean sea
// level (heights in results m above the surface level where a field says
// AGL), mixing ratio g/kg, energy J/kg. Nothing here reports an error: a
// value that cannot be computed is NaN. All functions are pure.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

namespace pellorin::params::cape {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The parcel module's profile. The seven arrays share one length n, pressure
// descending as in the sounding profile. Read-only once built.
struct Profile {
    std::vector<double> pres;     // hPa, copied
    std::vector<double> hght;     // m MSL, copied
    std::vector<double> tmpc;     // °C, copied
    std::vector<double> dwpc;     // °C, copied
    std::vector<double> vtmp;     // °C, virtual temperature
    std::vector<double> thetae;   // °C (not K), equivalent potential temperature by lift
    std::vector<double> wetbulb;  // °C, wet-bulb temperature by lift
    std::size_t sfc = 0;          // surface level, as passed
    std::size_t top = 0;          // n - 1 (0 when empty): the last array index

    // Takes the four arrays (equal lengths, sfc < n: callers pass copies of
    // one sounding profile's arrays and its sfc). Arrays of unequal lengths
    // or an sfc outside them give a profile without levels, on which every
    // operation gives its empty or NaN result.
    [[nodiscard]] static Profile make(std::vector<double> pres, std::vector<double> hght, std::vector<double> tmpc,
                                      std::vector<double> dwpc, std::size_t sfc);

    [[nodiscard]] std::size_t size() const { return pres.size(); }
};

// How a parcel's starting point is chosen; tag() is the case's number
// (Surface 0, SurfaceMeanMoisture 1, MostUnstable 2, MixedLayer 3, User 4).
class ParcelKind {
public:
    struct Surface {};
    // Surface pressure and temperature, dewpoint of the mean mixing ratio
    // of the lowest depth_hpa.
    struct SurfaceMeanMoisture {
        double depth_hpa;
    };
    // The level of highest wet-bulb potential temperature in the lowest depth_hpa.
    struct MostUnstable {
        double depth_hpa;
    };
    // Surface pressure; mean potential temperature and moisture of the lowest depth_hpa.
    struct MixedLayer {
        double depth_hpa;
    };
    struct User {
        double pres, tmpc, dwpc;
    };

    using Variant = std::variant<Surface, SurfaceMeanMoisture, MostUnstable, MixedLayer, User>;

    template <class V>
        requires std::is_constructible_v<Variant, V&&>
    ParcelKind(V&& v) : value(std::forward<V>(v)) {}

    [[nodiscard]] std::uint64_t tag() const noexcept { return value.index(); }
    template <class V>
    [[nodiscard]] const V* get_if() const noexcept {
        return std::get_if<V>(&value);
    }

    Variant value;
};

struct DefinedParcel {
    ParcelKind kind;
    double pres;  // hPa
    double tmpc;  // °C
    double dwpc;  // °C
};

// Everything one lift reports. Every number starts NaN and stays NaN where
// the lift never sets it; cape() fills only the start fields, cape and cin.
struct ParcelResult {
    std::vector<double> pres_trace;  // hPa: the bottom, the LCL, then each level lifted through
    std::vector<double> vtmp_trace;  // °C: the parcel's virtual temperature there
    double start_pres = kNaN;
    double start_tmpc = kNaN;
    double start_dwpc = kNaN;
    double cape = kNaN;         // J/kg
    double cin = kNaN;          // J/kg, <= 0: the negative energy below the LFC
    double lcl_pres = kNaN;     // hPa, never above the surface pressure
    double lcl_hght = kNaN;     // m AGL
    double lfc_pres = kNaN;     // where the parcel rises freely (kelvane_math::thermo::FreeConvection)
    double lfc_hght = kNaN;     // m AGL
    double el_pres = kNaN;
    double el_hght = kNaN;      // m AGL
    double mpl_pres = kNaN;     // maximum parcel level; NaN when the parcel is still rising at the top
    double mpl_hght = kNaN;     // m AGL, NaN with mpl_pres
    double cape_0c = kNaN;      // J/kg, bottom to the 0 °C level
    double cape_3km = kNaN;     // J/kg, bottom to 3 km AGL
    double cape_6km = kNaN;     // J/kg, bottom to 6 km AGL
    double li_500 = kNaN;       // K, environment minus parcel virtual temperature
    double li_300 = kNaN;       // K
    double li_min = kNaN;       // K
    double li_min_pres = kNaN;  // hPa
    double cap_strength = kNaN; // K
    double cap_pres = kNaN;     // hPa
    double min_buoyancy = kNaN; // K, smallest parcel minus environment Tv at or below 500 hPa
    double min_buoyancy_pres = kNaN;
    double pres_0c = kNaN;      // hPa
    double pres_m10c = kNaN;
    double pres_m20c = kNaN;
    double pres_m30c = kNaN;
    double hght_0c = kNaN;      // m MSL (not AGL)
    double hght_m10c = kNaN;
    double hght_m20c = kNaN;
    double hght_m30c = kNaN;
    double cape_m10c = kNaN;    // J/kg, bottom to the -10 °C level
    double cape_m20c = kNaN;
    double cape_m30c = kNaN;
};

struct DcapeResult {
    std::vector<double> tmpc_trace;  // °C, surface end first, starting point last
    std::vector<double> pres_trace;  // hPa
    double dcape = 0.0;              // J/kg, zero or positive
};

// ---- Kernels (°C, hPa, g/kg; NaN in gives NaN out unless stated) ----

// Saturation vapour pressure (hPa) by the Wobus-kind polynomial 6.1078 / P(t)^8.
[[nodiscard]] double sat_vapor_pres(double t);
// Mixing ratio (g/kg) with the enhancement factor: of a dewpoint the actual
// one, of a temperature the saturation one.
[[nodiscard]] double mixing_ratio(double p, double t);
// Virtual temperature; the temperature itself when the mixing ratio is not a
// finite non-negative number (as when e >= p).
[[nodiscard]] double virtual_temp(double p, double t, double td);
// LCL temperature by the dewpoint-depression fit.
[[nodiscard]] double lcl_temp(double t, double td);
// Potential temperature (°C) referred to 1000 hPa.
[[nodiscard]] double potential_temp(double p, double t);
// The LCL (pressure, temperature) of a parcel lifted dry-adiabatically.
[[nodiscard]] std::pair<double, double> dry_lift(double p, double t, double td);
// Dewpoint (°C) of mixing ratio w (g/kg) at pressure p.
[[nodiscard]] double temp_at_mixing_ratio(double w, double p);
// The Wobus function (°C).
[[nodiscard]] double wobus(double t);
// Temperature at p on the saturated adiabat of wet-bulb potential
// temperature thetam (°C), by secant iteration to 0.1 °C.
[[nodiscard]] double sat_lift(double p, double thetam);
// Temperature at p2 of a saturated parcel of temperature t at p.
[[nodiscard]] double wetlift(double p, double t, double p2);
// Equivalent potential temperature (°C): lifted to its LCL, then saturated
// to 100 hPa, and brought dry to 1000 hPa.
[[nodiscard]] double equiv_potential_temp(double p, double t, double td);
// Wet-bulb temperature: lifted to its LCL, then saturated back to p.
[[nodiscard]] double wetbulb_by_lift(double p, double t, double td);
// Wet-bulb potential temperature: as wetbulb_by_lift, brought to 1000 hPa.
[[nodiscard]] double theta_w(double p, double t, double td);
// A per-level array's value at pressure p, linear in ln p; NaN outside.
[[nodiscard]] double interp_log_p(const Profile& profile, std::span<const double> values, double p);
// Pressure at height z (m MSL), linear in ln p; NaN outside.
[[nodiscard]] double pres_at_hght(const Profile& profile, double z);

// ---- Parcels ----

[[nodiscard]] DefinedParcel define_parcel(const Profile& profile, const ParcelKind& kind);
// Pressure of the highest wet-bulb potential temperature between pbot and
// ptop (pbot >= ptop), sampled every 1 hPa; the lowest wins a tie.
[[nodiscard]] double most_unstable_level(const Profile& profile, double pbot, double ptop);
// Pressure where the temperature first reaches temperature (°C), searching
// from the first array level.
[[nodiscard]] double temp_lvl(const Profile& profile, double temperature);

// ---- Lifts ----

// The full lift of a parcel between lower and upper (hPa; absent: the
// surface and top levels).
[[nodiscard]] ParcelResult parcelx(const Profile& profile, const DefinedParcel& parcel,
                                   std::optional<double> lower = std::nullopt,
                                   std::optional<double> upper = std::nullopt);
// CAPE and CIN only: the light lift of the effective-layer search.
[[nodiscard]] ParcelResult cape(const Profile& profile, const DefinedParcel& parcel,
                                std::optional<double> lower = std::nullopt,
                                std::optional<double> upper = std::nullopt);
// cape() of the User parcel of every level of [first, last) (the level's
// pres, tmpc and dwpc; no layer bounds): element k for level first + k, bit
// for bit. The parcels rise side by side, several times faster per parcel
// than one call each. last is cut to size(); first >= last gives none.
[[nodiscard]] std::vector<ParcelResult> cape_of_levels(const Profile& profile, std::size_t first, std::size_t last);
// Downdraft CAPE of a saturated parcel from the middle of the 100 hPa layer
// of lowest mean equivalent potential temperature within 400 hPa of the surface.
[[nodiscard]] DcapeResult dcape(const Profile& profile);
// (bottom, top) pressures of the levels whose own parcels reach cape_min
// and stay above cin_min; NaN where not found. mu_parcel supplies the most
// unstable parcel's CAPE and CIN (lifted here when absent).
[[nodiscard]] std::pair<double, double> effective_inflow_layer(const Profile& profile,
                                                               const ParcelResult* mu_parcel, double cape_min,
                                                               double cin_min);

}  // namespace pellorin::params::cape
