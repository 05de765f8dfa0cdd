#include <cmath>
#include <limits>

#include "length_rule.hpp"
#include "vorlant_calc/windowed.hpp"

namespace vorlant_calc::windowed {

namespace {

Result<std::size_t, CalcError> check_window(std::size_t nx, std::size_t ny, std::span<const Values> fields,
                                            std::string_view operation) {
    if (fields.empty()) return vorlant_base::fail(CalcError::EmptyWindowInputs{operation});
    const std::size_t n = detail::element_count(nx, ny);
    for (const Values& f : fields) VORLANT_TRY(detail::check_lengths({{"window_field", f}}, n));
    return n;
}

}  // namespace

Result<std::vector<double>, CalcError> max_window_fields(std::size_t nx, std::size_t ny,
                                                         std::span<const Values> fields) {
    const std::size_t n = VORLANT_TRY(check_window(nx, ny, fields, "max"));
    // Starting from NaN rather than -inf: a point with no value in any hour
    // must stay missing, not turn into an extreme that maps draw.
    std::vector<double> out(n, std::numeric_limits<double>::quiet_NaN());
    double* const o = out.data();
    for (const Values& f : fields) {
        const double* const v = f.data();
        // The larger value, the field's when the kept one is NaN (a NaN in
        // the field loses every comparison). A select on raw pointers, so
        // that the loop vectorises: the branch on std::isnan did not, and ran
        // at a third of numpy's fmax.reduce.
        for (std::size_t i = 0; i < n; ++i) o[i] = (v[i] > o[i] || o[i] != o[i]) ? v[i] : o[i];
    }
    return out;
}

Result<std::vector<double>, CalcError> sum_window_fields(std::size_t nx, std::size_t ny,
                                                         std::span<const Values> fields) {
    const std::size_t n = VORLANT_TRY(check_window(nx, ny, fields, "sum"));
    std::vector<double> out(n, 0.0);
    for (const Values& f : fields) {
        for (std::size_t i = 0; i < n; ++i) out[i] += f[i];
    }
    return out;
}

}  // namespace vorlant_calc::windowed
