#pragma once
// Finding the pair of levels that brackets a pressure. Both interpolation
// rules take the first bracketing pair from the bottom; on an array sorted
// by pressure descending with its NaN pressures last (every sounding
// profile, and the parcel profile built from one) that pair is found by
// bisection, which gives the same pair as the walk from the bottom. Arrays
// in any other order are walked.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>

namespace pellorin::detail {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// True when the non-NaN pressures come first, in non-increasing order, and
// every NaN after them.
inline bool descending_nan_last(std::span<const double> pres) {
    for (std::size_t i = 1; i < pres.size(); ++i) {
        if (std::isnan(pres[i])) {
            for (std::size_t k = i + 1; k < pres.size(); ++k)
                if (!std::isnan(pres[k])) return false;
            return true;
        }
        if (std::isnan(pres[i - 1]) || pres[i - 1] < pres[i]) return false;
    }
    return true;
}

// On a descending_nan_last array: the first j >= 1 whose pressure is at or
// below p or NaN (pres.size() when none).
inline std::size_t first_at_or_below(std::span<const double> pres, double p) {
    return static_cast<std::size_t>(
        std::partition_point(pres.begin() + 1, pres.end(), [p](double x) { return x > p; }) - pres.begin());
}

// The bracket of the sounding profile's rule: the first pair (i, i + 1), both
// pressures finite, with pres[i] >= p >= pres[i + 1]; interpolated from the
// upper level. p must be finite and positive.
class SoundingLevels {
public:
    explicit SoundingLevels(std::span<const double> pres)
        : pres_(pres), sorted_(descending_nan_last(pres)) {}

    // The lower index i of the bracketing pair, or pres.size() when none.
    [[nodiscard]] std::size_t bracket(double p) const {
        const std::size_t n = pres_.size();
        if (!(std::isfinite(p) && p > 0.0) || n < 2) return n;
        if (sorted_) {
            // An infinite pressure next to the bisected pair (never in a
            // built profile, which cleans them out) is left to the walk.
            const std::size_t j = first_at_or_below(pres_, p);
            if (j == n || !std::isfinite(pres_[j]) || !std::isfinite(pres_[j - 1]) || !(pres_[j - 1] >= p)) {
                return walk(p);
            }
            return j - 1;
        }
        return walk(p);
    }

    [[nodiscard]] double value(std::size_t i, std::span<const double> values, double p) const {
        if (i >= pres_.size()) return kNaN;
        const double v0 = values[i], v1 = values[i + 1];
        if (!std::isfinite(v0) || !std::isfinite(v1)) return kNaN;
        const double l0 = std::log(pres_[i]), l1 = std::log(pres_[i + 1]);
        if (std::fabs(l0 - l1) < 1e-10) return v0;
        return v1 + (std::log(p) - l1) / (l0 - l1) * (v0 - v1);
    }

    [[nodiscard]] double operator()(std::span<const double> values, double p) const {
        return value(bracket(p), values, p);
    }

private:
    [[nodiscard]] std::size_t walk(double p) const {
        for (std::size_t i = 0; i + 1 < pres_.size(); ++i) {
            if (std::isfinite(pres_[i]) && std::isfinite(pres_[i + 1]) && pres_[i] >= p && p >= pres_[i + 1])
                return i;
        }
        return pres_.size();
    }
    std::span<const double> pres_;
    bool sorted_;
};

// The bracket of the parcel module's rule: NaN outside [pres[n-1], pres[0]];
// the first i >= 1 with pres[i-1] and pres[i] not NaN and pres[i-1] >= p >=
// pres[i]; interpolated from the lower level. Two levels at one pressure
// give the lower level's value instead of 0/0. One object serves one
// thread (it keeps the last pair's logarithms).
class ParcelLevels {
public:
    struct At {
        std::size_t lo = 0;  // i - 1
        double f = 0.0;      // weight of values[i]
        bool found = false;
        bool flat = false;
    };

    explicit ParcelLevels(std::span<const double> pres)
        : pres_(pres), sorted_(descending_nan_last(pres)) {}

    [[nodiscard]] At at(double p) const {
        std::size_t from = 1;
        return at(p, from, false);
    }

    // at(p) for pressures that never rise from one call to the next (a
    // parcel's samples on its way up): `from` carries the search along,
    // starting at 1.
    [[nodiscard]] At at_rising(double p, std::size_t& from) const { return at(p, from, true); }

    [[nodiscard]] static double value(const At& a, std::span<const double> values) {
        if (!a.found) return kNaN;
        const double v0 = values[a.lo], v1 = values[a.lo + 1];
        if (std::isnan(v0) || std::isnan(v1)) return kNaN;
        if (a.flat) return v0;
        return v0 + a.f * (v1 - v0);
    }

    [[nodiscard]] double operator()(std::span<const double> values, double p) const { return value(at(p), values); }

private:
    [[nodiscard]] At at(double p, std::size_t& from, bool walk) const {
        At a;
        const std::size_t n = pres_.size();
        if (std::isnan(p) || n < 2 || p > pres_[0] || p < pres_[n - 1]) return a;
        std::size_t i = n;
        if (sorted_) {
            // The first j >= 1 whose pressure is at or below p or NaN: a
            // lower p never moves it down, so a walk from the last one finds it.
            std::size_t j = from;
            if (walk) {
                while (j < n && pres_[j] > p) ++j;
            } else {
                j = first_at_or_below(pres_, p);
            }
            from = j;
            if (j < n && !std::isnan(pres_[j]) && pres_[j - 1] >= p) i = j;
        } else {
            for (std::size_t k = 1; k < n; ++k) {
                if (!std::isnan(pres_[k - 1]) && !std::isnan(pres_[k]) && pres_[k - 1] >= p && p >= pres_[k]) {
                    i = k;
                    break;
                }
            }
        }
        if (i == n) return a;
        a.lo = i - 1;
        a.found = true;
        // Successive lookups mostly fall between the same two levels: their
        // logarithms are kept.
        if (cached_lo_ != a.lo) {
            cached_lo_ = a.lo;
            cached_l0_ = std::log(pres_[i - 1]);
            cached_l1_ = std::log(pres_[i]);
        }
        const double l0 = cached_l0_, l1 = cached_l1_;
        if (std::fabs(l0 - l1) < 1e-10) {
            a.flat = true;
        } else {
            a.f = (std::log(p) - l0) / (l1 - l0);
        }
        return a;
    }

    std::span<const double> pres_;
    bool sorted_;
    mutable std::size_t cached_lo_ = static_cast<std::size_t>(-1);
    mutable double cached_l0_ = 0.0, cached_l1_ = 0.0;
};

}  // namespace pellorin::detail
