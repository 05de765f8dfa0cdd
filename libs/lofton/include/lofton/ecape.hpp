#pragma once
// Entraining CAPE (ECAPE) of one vertical sounding: a parcel lifted twice
// from the same start, first undiluted, then entraining environmental air at
// a rate that is fixed by the caller or derived from the first pass, with
// mixed-phase saturation and pseudoadiabatic or reversible ascent. The ECAPE
// is the analytic one of the first pass; the second gives the parcel.
//
// Units: heights m (level 0 the lowest), pressure Pa, temperature and
// dewpoint K, winds m/s, specific humidity kg/kg, energies J/kg, entrainment
// rate 1/m. Pure computation: no state is kept between calls.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorlant_base/result.hpp"

namespace lofton {

using vorlant_base::Result;
using Values = std::span<const double>;

// A parameter that does not take the value given: its name and the value as
// the caller wrote it.
struct InvalidParameter {
    std::string_view parameter;  // a fixed text of the program
    std::string value;
};

// Which computed storm motion the inflow is taken relative to.
struct StormMotionType {
    enum Value : std::uint8_t { RightMoving = 0, LeftMoving = 1, MeanWind = 2, UserDefined = 3 };

    constexpr StormMotionType(Value v = RightMoving) : value(v) {}
    constexpr operator Value() const { return value; }

    // Accepts the words of each motion after trimming white space, lower-casing
    // ASCII letters and turning spaces and hyphens into underscores ("Bunkers
    // RM", " right-moving ", "MEAN WIND"); anything else is an
    // InvalidParameter naming "storm_motion_type" with the text untouched.
    [[nodiscard]] static Result<StormMotionType, InvalidParameter> parse_normalized(std::string_view text);

    Value value;
};

// A parcel its caller has chosen: pressure Pa, temperature and dewpoint K.
struct ParcelStartState {
    double pressure_pa, temperature_k, dewpoint_k;
};

struct EcapeParcelOptions {
    std::optional<double> start_pressure_pa;     // start at the level just below this pressure
    std::optional<double> start_height_m;        // start at the level just below this height
    std::optional<double> mixed_layer_depth_pa;  // default 100 hPa
    std::optional<double> inflow_bottom_m;       // above the first level, default 0
    std::optional<double> inflow_top_m;          // above the first level, default 1000
    std::optional<double> storm_u_ms;            // used only when both components are given
    std::optional<double> storm_v_ms;
    std::optional<double> entrainment_rate;  // fixed rate of the second pass; derived when absent (the
                                             // rate of the parcel reported; ECAPE does not depend on it)
    std::optional<bool> pseudoadiabatic;     // default true; false: reversible ascent
    std::uint8_t parcel_type = 0;            // 0 surface-based, 1 most-unstable, 2 mixed-layer
    // When given, the parcel starts at the height of its pressure (the first
    // level's at or below it) with its potential temperature and humidity,
    // whatever the start and the type above say: a caller that reports its
    // own CAPE of that parcel beside this ECAPE lifts one parcel in both.
    std::optional<ParcelStartState> start_state;
    StormMotionType storm_motion_type = StormMotionType::RightMoving;
};

// Why a sounding cannot be lifted; a one-byte code without text.
enum class EcapeError : std::uint8_t {
    LengthMismatch = 0,         // an input list's length differs from the height list's
    EmptyInput = 1,             // no heights
    PressureNotDecreasing = 2,  // a pressure not below the one beneath it
    HeightNotIncreasing = 3,    // a height not above the one beneath it
    NonFiniteValue = 4,         // a height, pressure, temperature, derived humidity or wind
    InvalidParcelType = 5,      // parcel_type above 2 without a start pressure or height
};

// The lifted parcel, level 0 its start.
struct ParcelProfile {
    std::vector<double> pressure_pa, height_m, temperature_k, qv_kgkg, qt_kgkg, buoyancy_ms2;
};

struct CapeCinLfcEl {
    double lfc_m;
    std::optional<double> el_m;
    double cape_jkg;
    double cin_jkg;
};

struct EcapeNcapeTerms {
    std::optional<double> lfc_m, el_m;  // as handed in
    double ecape_jkg, ncape_jkg;
    double cape_jkg;  // as handed in
    double storm_u_ms, storm_v_ms;
    double inflow_speed_ms;
    double psi;
};

struct ReferenceParcelStart {
    std::size_t level_index;
    double pressure_hpa, temperature_c, dewpoint_c;
};

// ECAPE and NCAPE are the analytic ECAPE of the parcel's undiluted pass and
// the NCAPE it took (calc_ecape_ncape_from_reference of that pass's CAPE,
// LFC and EL), whatever the rate: the dilution counted once, never above
// undiluted_cape_jkg, the CAPE of that pass. LFC, EL, profile, CAPE and CIN
// are those of the reported (entraining) pass: at the derived rate a parcel
// whose CAPE comes out close to its ECAPE, at a fixed rate the caller's
// parcel.
struct EcapeParcelResult {
    std::optional<double> lfc_m;
    std::optional<double> el_m;
    ParcelProfile parcel_profile;
    double ecape_jkg;
    double ncape_jkg;
    double cape_jkg;
    double cin_jkg;
    double storm_u_ms;
    double storm_v_ms;
    double undiluted_cape_jkg;
};

// ECAPE and NCAPE of a parcel of a sounding, with the CAPE, CIN, LFC and EL
// of its entraining pass and the storm motion used. The lists run from the lowest level up; the
// dewpoint list may be longer than the others (its extra values are unused).
[[nodiscard]] Result<EcapeParcelResult, EcapeError> calc_ecape_parcel(Values height_m, Values pressure_pa,
                                                                      Values temperature_k, Values dewpoint_k,
                                                                      Values u_ms, Values v_ms,
                                                                      const EcapeParcelOptions& options);

class EcapeSounding;

// One parcel of a loaded sounding.
struct EcapeJob {
    EcapeSounding* sounding;
    const EcapeParcelOptions* options;
};

// A checked sounding whose parcels share their working state: the grid runs
// three parcels on every column, and the lift of the surface-based and the
// mixed-layer parcel climbs the same environment. parcel(o) gives what
// calc_ecape_parcel gives for the same lists and options. The lists are
// borrowed and must outlive the object (or the next load).
class EcapeSounding {
public:
    // No sounding yet: load one before asking for parcels.
    EcapeSounding();
    [[nodiscard]] static Result<EcapeSounding, EcapeError> make(Values height_m, Values pressure_pa,
                                                                Values temperature_k, Values dewpoint_k, Values u_ms,
                                                                Values v_ms);
    // Checks and takes another sounding, keeping the working memory of the
    // last one: a thread that runs many columns loads each into one object.
    // On an error the object holds no sounding.
    [[nodiscard]] Result<void, EcapeError> load(Values height_m, Values pressure_pa, Values temperature_k,
                                                Values dewpoint_k, Values u_ms, Values v_ms);

    // Without the profile when with_profile is false (the grid needs only
    // the numbers).
    [[nodiscard]] Result<EcapeParcelResult, EcapeError> parcel(const EcapeParcelOptions& options,
                                                               bool with_profile = true);
    // Several parcels at once, results[i] for options[i]; their lifts run
    // side by side, which is faster than one after another.
    void parcels(std::span<const EcapeParcelOptions> options, std::span<Result<EcapeParcelResult, EcapeError>> results,
                 bool with_profile = true);
    // The parcels of several soundings at once, results[i] for jobs[i]: a
    // grid runs a few columns together so that a pack of lanes is full.
    static void run(std::span<const EcapeJob> jobs, std::span<Result<EcapeParcelResult, EcapeError>> results,
                    bool with_profile = true);

    // ECAPE and NCAPE of a parcel whose CAPE, LFC and EL another lift found
    // (heights as the sounding's), with the storm motion and inflow of the
    // options: what calc_ecape_ncape_from_reference gives for this sounding.
    [[nodiscard]] EcapeNcapeTerms terms(double cape_jkg, std::optional<double> lfc_m, std::optional<double> el_m,
                                        const EcapeParcelOptions& options);

    EcapeSounding(EcapeSounding&&) noexcept;
    EcapeSounding& operator=(EcapeSounding&&) noexcept;
    ~EcapeSounding();

    struct State;

private:
    std::unique_ptr<State> state_;
};

// ---- The steps of the computation ----

// Lifts a parcel in steps of 20 m from the start level (or the given start
// height, potential temperature and humidity) until it passes the sounding's
// top pressure, at most 20001 levels. qv_kgkg is the sounding's specific
// humidity.
[[nodiscard]] ParcelProfile parcel_profile_from(Values height_m, Values pressure_pa, Values temperature_k,
                                                Values qv_kgkg, double entrainment_rate, double start_theta_k,
                                                double start_q_kgkg, double start_height_m, std::size_t start_index,
                                                bool pseudoadiabatic, bool use_start_theta, bool use_start_q,
                                                bool use_start_height);

// The start of the most-unstable (parcel_type 1) or mixed-layer (2) parcel;
// level 0 for any other type.
[[nodiscard]] ReferenceParcelStart reference_parcel_start(Values pressure_pa, Values temperature_k, Values dewpoint_k,
                                                          const EcapeParcelOptions& options);

// CAPE, CIN, LFC and EL of a lifted parcel in a sounding. Buoyancy counts
// from the parcel's LCL (its first saturated level) up; the LFC and the CIN
// beneath it follow kelvane_math::thermo::FreeConvection.
[[nodiscard]] CapeCinLfcEl summarize_parcel_profile(Values parcel_height_m, Values parcel_pressure_pa,
                                                    Values parcel_temperature_k, Values parcel_qv_kgkg,
                                                    Values parcel_qt_kgkg, Values height_m, Values temperature_k,
                                                    Values qv_kgkg);

// ECAPE and NCAPE of a parcel of the given CAPE, LFC and EL (heights as the
// sounding's). The EL enters as its height above the sounding's first level
// (the ground), so that a station's elevation changes nothing. ECAPE is the
// buoyant energy the entraining parcel keeps: never above CAPE, 0 without an
// EL (a parcel without CAPE has neither ECAPE nor NCAPE).
[[nodiscard]] EcapeNcapeTerms calc_ecape_ncape_from_reference(Values height_m, Values pressure_pa, Values temperature_k,
                                                              Values qv_kgkg, double cape_jkg,
                                                              std::optional<double> lfc_m, std::optional<double> el_m,
                                                              Values u_ms, Values v_ms,
                                                              const EcapeParcelOptions& options);

// dT/dz (K/m) of a saturated parcel entraining at rate entrainment (1/m),
// with the total-water tendency given (use_given_tendency) or computed from
// the entrainment and the precipitation rate.
[[nodiscard]] double saturated_adiabatic_lapse_rate(bool use_given_tendency, double temperature_k, double qt_kgkg,
                                                    double pressure_pa, double env_temperature_k, double env_qv_kgkg,
                                                    double entrainment, double precipitation_rate,
                                                    double given_tendency);

// Mean of x over a layer (bottom and depth in m above the first level),
// weighted by pressure.
[[nodiscard]] double pressure_weighted_layer_mean(Values pressure_pa, Values height_above_first_m, Values x,
                                                  double bottom_m, double depth_m);

// Linear in height, clamped to the end values.
[[nodiscard]] double interp_profile_at_height(Values height_m, Values values, double z_m);
// Linear in height, extrapolated from the end layers.
[[nodiscard]] double interp_pressure_to_height(Values height_m, Values values, double z_m);

}  // namespace lofton
