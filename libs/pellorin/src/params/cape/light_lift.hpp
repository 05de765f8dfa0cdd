#pragma once
// The light lift of CAPE and CIN (cape): for one parcel, or for the parcels
// of many levels side by side (cape_of_levels, the effective-layer search).
// One object serves one thread and one profile, which must outlive it.

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "../../levels.hpp"
#include "pellorin/params/cape.hpp"

namespace pellorin::params::cape::detail {

class LightLift {
public:
    // Parcels lifted between lower and upper (hPa; absent: the surface and
    // top levels), as cape() takes them. The profile has at least two levels
    // and is well formed.
    LightLift(const Profile& profile, std::optional<double> lower, std::optional<double> upper);

    // cape() of the parcel.
    [[nodiscard]] ParcelResult lift(const DefinedParcel& parcel);
    // cape() of the User parcel of each level of [first, last) (last <= the
    // profile's size) into out[k] for level first + k, their saturated
    // ascents side by side.
    void lift_levels(std::size_t first, std::size_t last, std::span<ParcelResult> out);

    // The parcels whose ascents run side by side.
    static constexpr int kLanes = 16;

private:
    // A parcel's saturated ascent in progress.
    struct Ascent {
        std::size_t out = 0;     // its result
        std::size_t i = 0;       // the level it rises to next
        std::size_t layers = 0;  // layer energies recorded so far
        double pe1 = 0, h1 = 0, te1 = 0, tp1 = 0, b1 = 0;  // the bottom of the current layer
        double down1 = 0;        // (1000/pe1)^κ
        double totp = 0;         // the positive energy so far
        // The start, for the energy below the LCL.
        double pbot = 0, p_lcl = 0, t_lcl = 0, pres = 0, dwpc = 0;
    };

    bool begin(const DefinedParcel& parcel, ParcelResult& r, Ascent& a);
    [[nodiscard]] bool settled(const Ascent& a, double thetam, int steps_before) const;
    void settle_bounds();
    bool end_layer(Ascent& a, double tp2, double b2, double* energies, ParcelResult& r);
    void finish(const Ascent& a, double cape, const double* energies, ParcelResult& r);
    [[nodiscard]] std::size_t next_level(std::size_t i) const;
    void factors_from(std::size_t lo);
    template <class V>
    void run_lanes(std::span<Ascent> ascents, std::span<ParcelResult> out);
    void run_lanes_avx2(std::span<Ascent> ascents, std::span<ParcelResult> out);

    const Profile& pr_;
    pellorin::detail::ParcelLevels levels_;
    std::size_t n_;
    std::optional<double> lower_;
    double ptop_;
    bool ptop_inside_;
    std::size_t uptr_;
    double z_top_, te_top_;  // height and virtual temperature at ptop
    // Per level from factors_lo_ up: (p/1000)^κ, (1000/p)^κ, and whether
    // the level is at 1000 hPa (where the adiabat's parameter is the
    // temperature itself).
    std::vector<double> up_, down_;
    std::vector<unsigned char> at_1000_;
    std::size_t factors_lo_;
    // Per level, the largest adiabat parameter a parcel rising from it may
    // have and stay colder than the air at every level above (settled).
    std::vector<double> settle_bound_;
    std::vector<Ascent> ascents_;
    std::vector<double> energies_;  // per lane, the layer energies of its parcel
};

}  // namespace pellorin::params::cape::detail
