#pragma once
// The steps the full lift (parcelx) and the light CAPE lift share: the lift
// layer of a parcel, the levels that bound its saturated ascent, and the
// negative energy of its dry ascent below the LCL.

#include <cstddef>
#include <optional>
#include <utility>

#include "../../levels.hpp"
#include "pellorin/params/cape.hpp"

namespace pellorin::params::cape::detail {

// Copies the parcel into the start fields and gives the lift layer: pbot
// the lower bound or the surface, but never below the parcel (a NaN pbot
// becomes the parcel's pressure); ptop the upper bound or the top level.
inline std::pair<double, double> start_lift(ParcelResult& r, const Profile& pr, const DefinedParcel& parcel,
                                            std::optional<double> lower, std::optional<double> upper) {
    r.start_pres = parcel.pres;
    r.start_tmpc = parcel.tmpc;
    r.start_dwpc = parcel.dwpc;
    double pbot = lower.value_or(pr.pres[pr.sfc]);
    if (!(pbot <= parcel.pres)) pbot = parcel.pres;
    return {pbot, upper.value_or(pr.pres[pr.top])};
}

// The first index whose pressure is strictly below pbot (n when none), and
// the last index whose pressure is strictly above ptop (top when none).
inline std::size_t first_below(const Profile& pr, double pbot) {
    for (std::size_t i = 0; i < pr.size(); ++i)
        if (pr.pres[i] < pbot) return i;
    return pr.size();
}
inline std::size_t last_above(const Profile& pr, double ptop) {
    for (std::size_t i = pr.size(); i-- > 0;)
        if (pr.pres[i] > ptop) return i;
    return pr.top;
}

// The negative energy of the dry ascent from pbot to the LCL, sampled every
// 1 hPa down to p_lcl - 1. Parcel and environment are compared as potential
// temperatures, made virtual with their own moisture: the parcel keeps its
// starting mixing ratio w0 (g/kg) and its potential temperature theta_p.
double negative_below_lcl(const Profile& pr, const pellorin::detail::ParcelLevels& levels, double pbot, double p_lcl,
                          double theta_p, double w0);

}  // namespace pellorin::params::cape::detail
