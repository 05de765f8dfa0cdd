#pragma once
// Contour levels and the bins of filled bands. Every bin is half-open (lower
// threshold included, upper excluded) except the last bin of the list, which
// includes its upper threshold; extended ends add an open bin below the first
// or above the last threshold.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vorlant_base/result.hpp"
#include "vorlant_contour/error.hpp"

namespace vorlant_contour::levels {

using error::ContourError;
using vorlant_base::Result;

// The same four values, in the same order, as the renderer's extension mode.
enum class ExtendMode : std::uint8_t { Neither, Min, Max, Both };

struct LevelBound {
    enum class Kind : std::uint8_t { NegativeInfinity, Value, PositiveInfinity };
    Kind kind = Kind::Value;
    double value = 0;  // read only for Kind::Value

    [[nodiscard]] static constexpr LevelBound negative_infinity() noexcept { return {Kind::NegativeInfinity, 0}; }
    [[nodiscard]] static constexpr LevelBound of(double v) noexcept { return {Kind::Value, v}; }
    [[nodiscard]] static constexpr LevelBound positive_infinity() noexcept { return {Kind::PositiveInfinity, 0}; }
    [[nodiscard]] constexpr bool is_value() const noexcept { return kind == Kind::Value; }

    friend bool operator==(const LevelBound&, const LevelBound&) = default;
};

struct LevelBin {
    LevelBound lower;
    LevelBound upper;
    std::size_t index = 0;
    bool include_upper = false;

    // The lower bound admits v: −∞ always, a value l when v ≥ l, +∞ never.
    [[nodiscard]] bool lower_admits(double v) const noexcept {
        switch (lower.kind) {
            case LevelBound::Kind::NegativeInfinity: return true;
            case LevelBound::Kind::Value: return v >= lower.value;
            case LevelBound::Kind::PositiveInfinity: return false;
        }
        return false;
    }
    // The upper bound admits v: +∞ always, a value u when v < u (v ≤ u with
    // `include_upper`), −∞ never.
    [[nodiscard]] bool upper_admits(double v) const noexcept {
        switch (upper.kind) {
            case LevelBound::Kind::PositiveInfinity: return true;
            case LevelBound::Kind::Value: return include_upper ? v <= upper.value : v < upper.value;
            case LevelBound::Kind::NegativeInfinity: return false;
        }
        return false;
    }
    [[nodiscard]] bool contains(double v) const noexcept { return lower_admits(v) && upper_admits(v); }

    friend bool operator==(const LevelBin&, const LevelBin&) = default;
};

// A non-empty list of finite, strictly ascending levels.
class ContourLevels {
public:
    // EmptyLevels, then the first non-finite level (NonFiniteLevel), then the
    // first pair that does not rise (NonAscendingLevels).
    [[nodiscard]] static Result<ContourLevels, ContourError> make(std::vector<double> levels);

    [[nodiscard]] const std::vector<double>& values() const noexcept { return levels_; }

private:
    explicit ContourLevels(std::vector<double> levels) : levels_(std::move(levels)) {}
    std::vector<double> levels_;
};

struct LevelBins {
    std::vector<double> thresholds;
    std::vector<LevelBin> bins;
    ExtendMode extend = ExtendMode::Neither;

    // TooFewThresholds below two thresholds, then the checks of
    // ContourLevels::make. Bins: [−∞, t0) with Min or Both, [tk, tk+1) for
    // each pair, [t(n−1), +∞] with Max or Both; the last bin of the list
    // includes its upper bound.
    [[nodiscard]] static Result<LevelBins, ContourError> with_extend(std::vector<double> thresholds,
                                                                     ExtendMode extend);
};

}  // namespace vorlant_contour::levels
