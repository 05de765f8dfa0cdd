#pragma once
// Soundings for the tests: the Weisman-Klemp (1982) sounding of the
// kelvane-math comparisons as a sounding profile, and small hand-made ones.

#include <cmath>
#include <limits>
#include <vector>

#include "pellorin/params/cape.hpp"
#include "pellorin/profile.hpp"
#include "support/soundings.hpp"

namespace pellorin_test {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Levels {
    std::vector<double> p, h, t, td, u, v;

    void add(double p_, double h_, double t_, double td_, double u_ = 0.0, double v_ = 0.0) {
        p.push_back(p_);
        h.push_back(h_);
        t.push_back(t_);
        td.push_back(td_);
        u.push_back(u_);
        v.push_back(v_);
    }
    [[nodiscard]] pellorin::profile::Profile profile() const {
        return pellorin::profile::Profile::from_uv(p, h, t, td, u, v, {}, {}).value();
    }
};

// Dewpoint of a mixing ratio (kg/kg) by Bolton's vapour pressure, as the
// comparison scripts convert the sounding for NCL.
inline double dewpoint_of(double p_hpa, double q) {
    const double e = q * p_hpa / (q + 0.622);
    const double l = std::log(e / 6.112);
    return 243.5 * l / (17.67 - l);
}

// The Weisman-Klemp sounding on 161 levels (1000 hPa at 0 m to 16 km), calm,
// or with the winds the caller gives per height.
template <class Wind>
Levels weisman_klemp(Wind wind) {
    const auto s = test_soundings::weisman_klemp();
    Levels l;
    for (std::size_t k = 0; k < s.size(); ++k) {
        const double p = s.p_pa[k] / 100.0;
        const auto [u, v] = wind(s.z_m[k]);
        l.add(p, s.z_m[k], s.t_k[k] - 273.15, dewpoint_of(p, s.q_kgkg[k]), u, v);
    }
    return l;
}
inline Levels weisman_klemp() {
    return weisman_klemp([](double) { return std::pair{0.0, 0.0}; });
}

inline pellorin::params::cape::Profile parcel_profile(const pellorin::profile::Profile& pr) {
    return pellorin::params::cape::Profile::make(pr.pres, pr.hght, pr.tmpc, pr.dwpc, pr.sfc);
}

inline pellorin::params::cape::DefinedParcel user_parcel(double p, double t, double td) {
    return {pellorin::params::cape::ParcelKind::User{p, t, td}, p, t, td};
}

}  // namespace pellorin_test
