// Downdraft CAPE and the effective inflow layer.

#include <algorithm>
#include <cmath>
#include <vector>

#include "../../levels.hpp"
#include "kernels.hpp"
#include "light_lift.hpp"
#include "pellorin/params/cape.hpp"

namespace pellorin::params::cape {

using pellorin::detail::ParcelLevels;

// The source is the 100 hPa layer of lowest mean equivalent potential
// temperature whose base lies within 400 hPa of the surface (Gilmore and
// Wicker 1998); its saturated parcel starts from the middle of that layer at
// its wet-bulb temperature and descends along the saturated adiabat through
// every level beneath, plain temperatures against plain temperatures, every
// layer with its sign. A parcel that ends up warmer than its surroundings
// has no downdraft energy: the sum is never below zero. The derived maps
// (kelvane_math::thermo::downdraft_cape) start their downdraft by the same
// rule, with layer means from the levels' values, and count in virtual
// temperature only the layers where the parcel is colder.
DcapeResult dcape(const Profile& pr) {
    DcapeResult r;
    const std::size_t n = pr.size();
    if (n == 0 || !detail::well_formed(pr)) return r;
    const double psfc = pr.pres[pr.sfc];
    std::vector<std::size_t> valid;
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isnan(pr.thetae[i]) && !std::isnan(pr.pres[i])) valid.push_back(i);

    const ParcelLevels levels(pr.pres);
    const double lowest = pr.pres[n - 1], highest = pr.pres[0];
    double best = 1000.0, ps = -999.0;
    bool any_candidate = false;
    for (const std::size_t c : valid) {
        if (!(pr.pres[c] >= psfc - 400.0)) continue;
        any_candidate = true;
        double sum = 0.0;
        std::size_t count = 0;
        for (double q = pr.pres[c]; q >= pr.pres[c] - 100.0; q -= 1.0) {
            if (q >= lowest && q <= highest) {
                const auto at = levels.at(q);
                const double t = ParcelLevels::value(at, pr.tmpc), td = ParcelLevels::value(at, pr.dwpc);
                if (!std::isnan(t) && !std::isnan(td)) {
                    sum += detail::equiv_potential_temp(q, t, td);
                    ++count;
                }
            }
            if (q - 1.0 == q) break;
        }
        if (count == 0) continue;
        const double mean = sum / static_cast<double>(count);
        if (mean < best) {  // the first of equal means stays
            best = mean;
            ps = pr.pres[c] - 50.0;
        }
    }
    if (!any_candidate || ps < 0.0) return r;

    std::size_t l = n;
    for (const std::size_t i : valid)
        if (pr.pres[i] >= ps) l = i;
    if (l == n) return r;

    const auto at_s = levels.at(ps);
    const double t_s = ParcelLevels::value(at_s, pr.tmpc), td_s = ParcelLevels::value(at_s, pr.dwpc);
    double tp = detail::wetbulb_by_lift(ps, t_s, td_s);
    double t_prev = t_s, z_prev = ParcelLevels::value(at_s, pr.hght), p_prev = ps;
    r.tmpc_trace.push_back(tp);
    r.pres_trace.push_back(ps);
    // Level l, the first at or below the start, is the first the parcel
    // reaches unless the start lies on it. (It was passed over even below
    // the start: a descent from the middle of the lowest layer then went
    // straight to the level beneath l.)
    for (std::size_t k = l + 1; k-- > pr.sfc;) {
        const double p = pr.pres[k], t = pr.tmpc[k];
        if (std::isnan(p) || std::isnan(t) || (k == l && !(p > ps))) continue;
        const double tp_next = detail::wetlift(p_prev, tp, p);
        if (!std::isnan(t_prev)) {
            r.dcape += detail::kGravity * (pr.hght[k] - z_prev) *
                       ((tp - t_prev) / (t_prev + detail::kC2K) + (tp_next - t) / (t + detail::kC2K)) / 2.0;
        }
        r.tmpc_trace.push_back(tp_next);
        r.pres_trace.push_back(p);
        p_prev = p;
        tp = tp_next;
        t_prev = t;
        z_prev = pr.hght[k];
    }
    r.dcape = std::max(r.dcape, 0.0);  // NaN stays NaN
    std::reverse(r.tmpc_trace.begin(), r.tmpc_trace.end());
    std::reverse(r.pres_trace.begin(), r.pres_trace.end());
    return r;
}

// The levels whose own parcels reach cape_min with CIN above cin_min, from
// the first such level up to the level below the first that fails
// (Thompson et al. 2007). The levels' parcels rise a block at a time, side
// by side; the levels of a block beyond the one that decides are lifted for
// nothing, which costs less than lifting one level at a time.
std::pair<double, double> effective_inflow_layer(const Profile& pr, const ParcelResult* mu_parcel, double cape_min,
                                                 double cin_min) {
    const std::pair<double, double> none{kNaN, kNaN};
    if (!detail::well_formed(pr)) return none;
    double mu_cape, mu_cin;
    if (mu_parcel != nullptr) {
        mu_cape = mu_parcel->cape;
        mu_cin = mu_parcel->cin;
    } else {
        const ParcelResult mu = cape(pr, define_parcel(pr, ParcelKind::MostUnstable{300.0}));
        mu_cape = mu.cape;
        mu_cin = mu.cin;
    }
    if (mu_cape == 0.0 || std::isnan(mu_cape) || !(mu_cape >= cape_min && mu_cin > cin_min)) return none;
    if (pr.sfc >= pr.top) return none;

    detail::LightLift lift(pr, std::nullopt, std::nullopt);
    constexpr std::size_t kBlock = detail::LightLift::kLanes;
    std::vector<ParcelResult> block(kBlock);
    std::size_t block_first = pr.top;  // the first level of the block lifted, none yet
    const auto lift_level = [&](std::size_t i) -> const ParcelResult& {
        if (i < block_first || i >= block_first + kBlock) {
            const std::size_t last = std::min(i + kBlock, pr.top);
            lift.lift_levels(i, last, std::span(block).first(last - i));
            block_first = i;
        }
        return block[i - block_first];
    };
    const auto missing = [&](std::size_t i) { return std::isnan(pr.tmpc[i]) || std::isnan(pr.dwpc[i]); };

    std::size_t bottom = pr.top;
    for (std::size_t i = pr.sfc; i < pr.top; ++i) {
        if (missing(i)) continue;
        const ParcelResult& c = lift_level(i);
        if (c.cape >= cape_min && c.cin > cin_min) {
            bottom = i;
            break;
        }
    }
    if (bottom == pr.top) return none;
    const double pbot = pr.pres[bottom];
    if (bottom + 1 >= pr.top) return {pbot, kNaN};

    for (std::size_t j = bottom + 1; j < pr.top; ++j) {
        if (missing(j)) continue;
        const ParcelResult& c = lift_level(j);
        if (c.cape < cape_min || c.cin <= cin_min) {
            std::size_t k = j - 1;
            while (k > bottom && missing(k)) --k;
            const double ptop = pr.pres[k] > pbot ? pbot : pr.pres[k];
            return {pbot, ptop};
        }
    }
    return {pbot, kNaN};
}

}  // namespace pellorin::params::cape
