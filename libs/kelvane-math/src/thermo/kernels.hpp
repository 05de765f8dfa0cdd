#pragma once
// The formulas that a parcel lift evaluates thousands of times per column,
// inlined where it runs: the moist lapse rate of the Runge-Kutta loop (about
// a thousand evaluations per column), the Wobus function and the
// saturated-adiabat search (a few hundred).

#include <cmath>
#include <span>

#include "kelvane_math/thermo.hpp"
#include "kelvane_math/simd.hpp"
#include "kelvane_math/thermo_polynomials.hpp"

namespace kelvane_math::thermo::detail {

// es(T) = 611.2 Pa (T0/T)^a exp((Lv0/T0 - (Lv0 - (T - T0) c)/T) / Rv) with
// a = c/Rv, rearranged to one exp and one log:
// es = 6.112 hPa exp(A - B/T - a ln T).
inline const double kEsA =
    (kLv0OverT0 + kHeatCapacityDifference) / kRv + kHeatCapacityExponent * std::log(kTriplePointK);
inline constexpr double kEsB = (kLv0 + kTriplePointK * kHeatCapacityDifference) / kRv;

inline double saturation_vapor_pressure_hpa(double t_k) {
    return kVaporPressureAtTriplePointPa / 100.0 *
           std::exp(kEsA - kEsB / t_k - kHeatCapacityExponent * std::log(t_k));
}

// dT/dp (K/hPa) of saturated ascent, T in K, p in hPa:
// (Rd T + Lv0 rs)/p / (cp + Lv0² rs ε/(Rd T²)) with rs = ε es/(p - es),
// brought over one denominator so that a step costs a single division.
inline double moist_rate(double p_hpa, double t_k) {
    const double es = saturation_vapor_pressure_hpa(t_k);
    const double d = p_hpa - es;
    const double rt2 = kRd * t_k * t_k;
    return (kRd * t_k * d + kLv0 * kEpsilon * es) * rt2 /
           (p_hpa * (kCp * d * rt2 + kLv0Squared * kEpsilon * kEpsilon * es));
}

inline double satlift(double p_hpa, double theta_m_c) {
    // θm is the adiabat's temperature at 1000 hPa; at any other pressure,
    // higher ones included (a surface at 1044 hPa), the search finds it.
    if (p_hpa == 1000.0) return theta_m_c;
    const double f = std::pow(p_hpa / 1000.0, kKappa);
    double t1 = (theta_m_c + kCelsiusOffset) * f - kCelsiusOffset;
    double e1 = wobus(t1) - wobus(theta_m_c);
    if (std::fabs(e1) < 0.001) return t1 - e1;
    // Secant search for the temperature whose adiabat parameter is θm.
    double rate = 1.0;
    double t2 = t1;
    double e2 = e1;
    for (int pass = 0; pass < 7; ++pass) {
        t2 = t1 - e1 * rate;
        e2 = (t2 + kCelsiusOffset) / f - kCelsiusOffset;
        e2 += wobus(t2) - wobus(e2) - theta_m_c;
        rate = (t2 - t1) / (e2 - e1);
        if (std::fabs(e2) < 0.001) break;
        t1 = t2;
        e1 = e2;
    }
    return t2 - e2 * rate;
}

// One moist adiabat: the pressures to pass through (the first is the start),
// the start temperature, and where the temperatures go (out[k] for
// pressures[k]).
struct MoistPath {
    std::span<const double> pressures_hpa;
    double t0_c;
    std::span<double> out;
};

// Moist adiabats integrated side by side, a pack of simd::kWidth lanes
// whose arithmetic overlaps, so that each hides the latency of the others.
// Each path is integrated exactly as it would be alone, whatever its
// neighbours: a lane that finishes takes the next path at once.
class MoistLanes {
public:
    static constexpr std::size_t kLanes = simd::kWidth;

    [[nodiscard]] bool has_free_lane() const { return active_ < kLanes; }
    [[nodiscard]] std::size_t active() const { return active_; }

    // Starts a path in a free lane (has_free_lane() must hold). Returns false
    // when the path needed no integration and is already complete.
    bool start(const MoistPath& path, std::size_t tag);

    // One Runge-Kutta substep of every active lane. The tags of the paths
    // completed by it are written to done (room for kLanes); returns their
    // number.
    std::size_t step(std::size_t* done);

private:
    template <class V>
    std::size_t step_with(std::size_t* done);
    std::size_t step_avx2(std::size_t* done);

    struct Lane {
        const double* p;
        std::size_t size, i;
        double* out;
        long s, n;
        double h, t;
        std::size_t tag;
        bool busy;

        bool advance();
    };
    Lane lanes_[kLanes]{};
    std::size_t active_ = 0;
};

}  // namespace kelvane_math::thermo::detail
