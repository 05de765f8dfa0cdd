#pragma once
// The lift of a parcel and its summary, split so that the parcels of one
// sounding can share what does not depend on the parcel.

#include <cstddef>
#include <span>
#include <vector>

#include "lift_math.hpp"
#include "lofton/ecape.hpp"

namespace lofton::detail {

// The environment along a lift from one start height: the heights z0,
// z0 + 20, ..., the pressure the parcel reaches at each, and the
// environment's temperature, humidity and virtual temperature there. None of
// it depends on the parcel, so one track serves every parcel that starts at
// that height, undiluted or entraining. It ends with the first level past
// the sounding's top pressure, or at 20001 levels.
// The environment at a lift level: temperature, humidity, virtual
// temperature, 1/tve and 1/(Rm te) with Rm the gas constant of the moist air.
using Environment = EnvironmentOf<double>;
[[nodiscard]] Environment environment_of(double te, double qe);

// The buoyancy of a parcel level: its density temperature against the
// environment's virtual temperature.
[[nodiscard]] inline double buoyancy(double t, double qv, double qt, const Environment& env) {
    const double t_rho = t * (qv * (1.0 / physics::kEpsD) + 1.0 - qt);
    return physics::kG * (t_rho - env.tve) * env.inv_tve;
}

struct Track {
    std::vector<double> z, p;
    std::vector<Environment> env;
    double start_height = 0.0;

    void build(Values height, Values pressure, Values temperature, Values qv, double z0);
    [[nodiscard]] std::size_t size() const { return z.size(); }
};

// The parcel's state at each level of a track; `lcl` is its first
// saturated level (the number of levels when it never saturates).
struct Lifted {
    std::vector<double> t, qv, qt, buoyancy;
    std::size_t lcl = 0;
};

// Whether a parcel of temperature t (K), vapour qv and total water qt
// (kg/kg) is saturated at pressure p (Pa), as the lift decides it for its
// next step: its vapour at least that of saturation over the mixed phase.
[[nodiscard]] bool saturated(double t, double qv, double qt, double p);

// The first saturated level of a lifted parcel (its size when none).
[[nodiscard]] std::size_t first_saturated(Values t, Values qv, Values qt, Values p);

// A parcel of temperature t0 and humidity q0 at the start of a track.
struct Ascent {
    const Track* track;
    Lifted* out;
    double t0, q0;
    double entrainment;
    bool pseudoadiabatic;
};

// Lifts each parcel up its track into its `out`; every result is what a
// lift of that parcel alone gives.
void lift(std::span<const Ascent> ascents);

// Summary of a lifted parcel from its heights and buoyancies and its first
// saturated level: buoyancy counts towards CAPE, the LFC and the EL only from
// the LCL up (the dry ascent beneath is never free convection); the LFC and
// the CIN beneath it follow kelvane_math::thermo::FreeConvection. Without
// CAPE the LFC is the first sounding height, CAPE and CIN 0, no EL.
[[nodiscard]] CapeCinLfcEl summarize(Values parcel_height, Values buoyancy, double first_height, std::size_t lcl);

}  // namespace lofton::detail
