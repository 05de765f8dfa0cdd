#include <algorithm>
#include <cmath>
#include <limits>

#include "length_rule.hpp"
#include "vorlant_base/wide_vectors.hpp"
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

// One grid folded into the kept values: the folds are a few vector
// operations per value, compiled for wider vector units too.
namespace {

// The larger value, the grid's when the kept one is NaN (a NaN in the grid
// loses every comparison). A select on raw pointers, so that it vectorises.
VORLANT_WIDE_VECTORS void fold_max(double* o, const double* v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) o[i] = (v[i] > o[i] || o[i] != o[i]) ? v[i] : o[i];
}

VORLANT_WIDE_VECTORS void fold_min(double* o, const double* v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) o[i] = (v[i] < o[i] || o[i] != o[i]) ? v[i] : o[i];
}

VORLANT_WIDE_VECTORS void fold_sum(double* o, const double* v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) o[i] += v[i];
}

// The first grid, then each later one folded in, in grid order. The points
// go a block at a time through every grid, so that the block being folded
// stays in the second-level cache: one read of each grid and one write of
// the result, where grid after grid would read and write the whole result
// once per grid.
std::vector<double> fold(std::size_t n, std::span<const Values> fields, void (*step)(double*, const double*, std::size_t)) {
    constexpr std::size_t kBlock = 32768;  // 256 KB of results
    std::vector<double> out;
    out.reserve(n);
    const double* const first = fields.front().data();
    for (std::size_t b = 0; b < n; b += kBlock) {
        const std::size_t len = std::min(kBlock, n - b);
        out.insert(out.end(), first + b, first + b + len);
        for (std::size_t k = 1; k < fields.size(); ++k) step(out.data() + b, fields[k].data() + b, len);
    }
    return out;
}

}  // namespace

// Starting from the first grid, not from -inf or +inf: a point with no value
// in any hour stays missing, never an extreme that maps draw.
Result<std::vector<double>, CalcError> max_window_fields(std::size_t nx, std::size_t ny,
                                                         std::span<const Values> fields) {
    const std::size_t n = VORLANT_TRY(check_window(nx, ny, fields, "max"));
    return fold(n, fields, fold_max);
}

Result<std::vector<double>, CalcError> min_window_fields(std::size_t nx, std::size_t ny,
                                                         std::span<const Values> fields) {
    const std::size_t n = VORLANT_TRY(check_window(nx, ny, fields, "min"));
    return fold(n, fields, fold_min);
}

Result<std::vector<double>, CalcError> sum_window_fields(std::size_t nx, std::size_t ny,
                                                         std::span<const Values> fields) {
    const std::size_t n = VORLANT_TRY(check_window(nx, ny, fields, "sum"));
    return fold(n, fields, fold_sum);
}

}  // namespace vorlant_calc::windowed
