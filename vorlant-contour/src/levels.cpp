/*
 * Validates contour levels and turns thresholds into adjoining bins. Both factories check the
 * count first, then run check_levels, and construct a result only when it succeeds.
 */
#include "vorlant_contour/levels.hpp"

#include <cmath>

namespace vorlant_contour::levels {

namespace {

using vorlant_base::fail;

// The finiteness scan comes first, then the ascending scan.
Result<void, ContourError> check_levels(const std::vector<double>& levels) {
    for (std::size_t i = 0; i < levels.size(); ++i) {
        // NaN compares false with everything, so the ascending scan alone would let it through.
        if (!std::isfinite(levels[i])) return fail(ContourError::NonFiniteLevel{i, levels[i]});
    }
    for (std::size_t i = 0; i + 1 < levels.size(); ++i) {
        // Equality fails too, so duplicates are rejected and no bin has zero width.
        if (levels[i] >= levels[i + 1]) {
            return fail(ContourError::NonAscendingLevels{i, levels[i], levels[i + 1]});
        }
    }
    return {};
}

}  // namespace

Result<ContourLevels, ContourError> ContourLevels::make(std::vector<double> levels) {
    if (levels.empty()) return fail(ContourError::EmptyLevels{});
    VORLANT_TRY(check_levels(levels));
    return ContourLevels(std::move(levels));
}

// Thresholds 0, 10, 20 give two inner bins; Both adds an open bin at each end, making four.
Result<LevelBins, ContourError> LevelBins::with_extend(std::vector<double> thresholds, ExtendMode extend) {
    if (thresholds.size() < 2) return fail(ContourError::TooFewThresholds{});
    VORLANT_TRY(check_levels(thresholds));
    LevelBins out;
    out.extend = extend;
    const bool below = extend == ExtendMode::Min || extend == ExtendMode::Both;
    const bool above = extend == ExtendMode::Max || extend == ExtendMode::Both;
    const std::size_t n = thresholds.size();
    if (below) out.bins.push_back({LevelBound::negative_infinity(), LevelBound::of(thresholds[0]), 0, false});
    for (std::size_t k = 0; k + 1 < n; ++k) {
        // The flag is set on the topmost bin alone, so an upper open bin takes it over from the
        // last inner one.
        const bool last = k + 2 == n && !above;
        out.bins.push_back({LevelBound::of(thresholds[k]), LevelBound::of(thresholds[k + 1]), 0, last});
    }
    if (above) out.bins.push_back({LevelBound::of(thresholds[n - 1]), LevelBound::positive_infinity(), 0, true});
    // Numbered after all the pushes, since a lower open bin shifts the inner bins by one.
    for (std::size_t i = 0; i < out.bins.size(); ++i) out.bins[i].index = i;
    out.thresholds = std::move(thresholds);
    return out;
}

}  // namespace vorlant_contour::levels
