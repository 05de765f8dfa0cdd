// Composite indices: single passes over 2-D grids on the calling thread.

#include <algorithm>
#include <cmath>

#include "../length_rule.hpp"
#include "vorlant_calc/severe.hpp"

namespace vorlant_calc::severe {

namespace {

// max(x, 0), and NaN for NaN: a composite with a missing input is missing,
// not "no threat" (which the maps would draw where the data are missing).
double positive_part(double x) { return std::isnan(x) ? x : std::max(x, 0.0); }

// 1 up to 1000 m, then a linear fall to 0 at 2000 m; 1500 m gives 0.5.
double lcl_term(double h) {
    if (h >= 2000.0) return 0.0;
    if (h <= 1000.0) return 1.0;
    return (2000.0 - h) / 1000.0;  // NaN stays NaN
}

// Zero below 12.5 m/s, where the term starts at 0.625, and held at 1.5 from 30 m/s; 25 m/s gives
// 1.25. NaN fails both comparisons and stays NaN through the division.
double stp_shear_term(double s) {
    if (s < 12.5) return 0.0;
    if (s >= 30.0) return 1.5;
    return s / 20.0;
}

// Zero below 10 m/s, 0.5 at exactly 10, and 1 from 20 on; unlike the STP term it never exceeds 1.
// NaN stays NaN here too.
double scp_shear_term(double s) {
    if (s > 20.0) return 1.0;
    if (s < 10.0) return 0.0;
    return s / 20.0;
}

// CAPE 2000, helicity 100 and shear 15 give 2 * 2 * 0.75 = 3. Negative CAPE or helicity counts as
// 0, so two negatives cannot multiply into a positive index.
double scp(double cape, double srh, double shear) {
    return positive_part(cape / 1000.0) * positive_part(srh / 50.0) * scp_shear_term(shear);
}

// Calls f with each index below n in turn; f reads its arrays unchecked, so callers check their
// lengths against the same n first.
template <class F>
std::vector<double> per_point(std::size_t n, F&& f) {
    std::vector<double> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = f(i);
    return out;
}

}  // namespace

Result<std::vector<double>, CalcError> compute_stp_fixed(const StpFixedInputs& in) {
    const std::size_t n = detail::element_count(in.nx, in.ny);
    VORLANT_TRY(detail::check_lengths({{"sbcape_jkg", in.sbcape_jkg},
                                       {"lcl_m", in.lcl_m},
                                       {"srh_1km_m2s2", in.srh_1km_m2s2},
                                       {"shear_6km_ms", in.shear_6km_ms}},
                                      n));
    return per_point(n, [&](std::size_t i) {
        // CAPE 3000, LCL 1500 m, helicity 300 and shear 20 give 2 * 0.5 * 2 * 1 = 2. One zero term
        // makes the index 0, but a NaN term still wins, since NaN times 0 is NaN.
        return positive_part(in.sbcape_jkg[i] / 1500.0) * lcl_term(in.lcl_m[i]) *
               positive_part(in.srh_1km_m2s2[i] / 150.0) * stp_shear_term(in.shear_6km_ms[i]);
    });
}

Result<std::vector<double>, CalcError> compute_stp_effective(const StpEffectiveInputs& in) {
    const std::size_t n = detail::element_count(in.nx, in.ny);
    VORLANT_TRY(detail::check_lengths({{"mlcape_jkg", in.mlcape_jkg},
                                       {"mlcin_jkg", in.mlcin_jkg},
                                       {"ml_lcl_m", in.ml_lcl_m},
                                       {"effective_srh_m2s2", in.effective_srh_m2s2},
                                       {"effective_bulk_wind_difference_ms", in.effective_bulk_wind_difference_ms}},
                                      n));
    return per_point(n, [&](std::size_t i) {
        // (CIN + 200)/150 limited to 0..1; std::clamp keeps a NaN.
        const double cin_term = std::clamp((in.mlcin_jkg[i] + 200.0) / 150.0, 0.0, 1.0);
        // CIN is negative here: -50 or weaker leaves the product whole, -125 halves it, and -200
        // or stronger makes it 0.
        return cin_term * positive_part(in.effective_srh_m2s2[i] / 150.0) * positive_part(in.mlcape_jkg[i] / 1500.0) *
               lcl_term(in.ml_lcl_m[i]) * stp_shear_term(in.effective_bulk_wind_difference_ms[i]);
    });
}

Result<std::vector<double>, CalcError> compute_scp_effective(const ScpEffectiveInputs& in) {
    const std::size_t n = detail::element_count(in.nx, in.ny);
    VORLANT_TRY(detail::check_lengths({{"mucape_jkg", in.mucape_jkg},
                                       {"effective_srh_m2s2", in.effective_srh_m2s2},
                                       {"effective_bulk_wind_difference_ms", in.effective_bulk_wind_difference_ms}},
                                      n));
    return per_point(n, [&](std::size_t i) {
        // The same scp rule as in compute_scp_ehi, so a change to its terms alters both results.
        return scp(in.mucape_jkg[i], in.effective_srh_m2s2[i], in.effective_bulk_wind_difference_ms[i]);
    });
}

// Returns the supercell composite first and the energy-helicity index second. Each has its own
// CAPE and helicity grids, and all five inputs must match nx*ny.
Result<std::pair<std::vector<double>, std::vector<double>>, CalcError> compute_scp_ehi(const ScpEhiInputs& in) {
    const std::size_t n = detail::element_count(in.nx, in.ny);
    VORLANT_TRY(detail::check_lengths({{"scp_cape_jkg", in.scp_cape_jkg},
                                       {"scp_srh_m2s2", in.scp_srh_m2s2},
                                       {"scp_bulk_wind_difference_ms", in.scp_bulk_wind_difference_ms},
                                       {"ehi_cape_jkg", in.ehi_cape_jkg},
                                       {"ehi_srh_m2s2", in.ehi_srh_m2s2}},
                                      n));
    std::pair<std::vector<double>, std::vector<double>> out{std::vector<double>(n), std::vector<double>(n)};
    for (std::size_t i = 0; i < n; ++i) {
        out.first[i] = scp(in.scp_cape_jkg[i], in.scp_srh_m2s2[i], in.scp_bulk_wind_difference_ms[i]);
        // Unlike the composite beside it, this product keeps its sign: CAPE 2000 with helicity
        // -160 gives -2.
        out.second[i] = in.ehi_cape_jkg[i] * in.ehi_srh_m2s2[i] / 160000.0;
    }
    return out;
}

}  // namespace vorlant_calc::severe
