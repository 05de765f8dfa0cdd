#pragma once
// Leveled colour maps: ascending levels with one colour per bin, optional
// colours below the first and above the last level, and an optional mask.
// The colours of a scale are a palette sampled by the relative position of
// each bin's lower level in the whole level range, not by bin index, so a
// palette's length need not match the bin count. A map carries two level
// sets from one scale: the fill set (possibly densified so fills look
// continuous), which alone gives a value its colour, and the colour-bar set,
// which only marks the scale's own levels on the bar: the bar shows the fill
// set's colour of the value at each of its pixels, so that what the map
// draws reads back through its bar as the value it is.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "vorlant_render/color.hpp"
#include "vorlant_render/scale.hpp"

namespace vorlant_render::colormap {

using color::Rgba;

// How a scale is refined into a colour map; the defaults change nothing.
struct LeveledColormapOptions {
    static constexpr std::size_t kNever = std::numeric_limits<std::size_t>::max();

    std::size_t fill_density = 1;                 // each fill interval split into this many
    std::size_t fill_density_min_levels = kNever; // split only scales with at least this many levels
    std::size_t palette_density = 1;              // palette colours per step of the colour list
    std::size_t bar_density = 1;
    std::size_t bar_density_min_levels = kNever;

    friend bool operator==(const LeveledColormapOptions&, const LeveledColormapOptions&) = default;
};

struct LeveledColormap {
    std::optional<double> mask_below;
    std::vector<double> levels;  // fill levels, ascending
    std::vector<Rgba> colors;    // one per fill bin
    std::vector<double> bar_levels;
    std::vector<Rgba> bar_colors;  // the fill's colour (scale_color) at each bar bin's lower level
    std::optional<Rgba> under_color;
    std::optional<Rgba> over_color;

    [[nodiscard]] static LeveledColormap from_palette_with_options(std::span<const Rgba> colors,
                                                                   std::span<const double> levels,
                                                                   request::ExtendMode extend,
                                                                   std::optional<double> mask_below,
                                                                   const LeveledColormapOptions& options);

    // The fill colour of a value, or none when it is not drawn (NaN, masked,
    // below the first level without an under colour, or an empty map). Values
    // at or above the last level take the over colour, else the top bin's.
    // Allocation-free; bisects the levels.
    [[nodiscard]] std::optional<Rgba> color_for_value(double value) const noexcept;

    // The colour the fill set gives a value whether or not the mask draws
    // it: `color_for_value` without the mask. The colour bar shows it.
    [[nodiscard]] std::optional<Rgba> scale_color(double value) const noexcept;

    friend bool operator==(const LeveledColormap&, const LeveledColormap&) = default;
};

// The colour of `color_for_value` packed as a u32 (red in the lowest byte),
// 0 where nothing is drawn (a transparent colour included), for loops that
// colour every pixel of a map. It remembers the bin of the last value, so
// that the neighbouring pixels of a smooth field skip the bisection; levels
// that are not ascending are always bisected, as `color_for_value` does.
// Densified scales hold hundreds of levels, and a fine grid crosses one
// every few pixels: a miss then starts from a table of equal value steps
// over the levels, which leaves a few levels to bisect instead of all.
class PackedColorLookup {
public:
    explicit PackedColorLookup(const LeveledColormap& map);

    [[nodiscard]] std::uint32_t operator()(double value) noexcept {
        if (std::isnan(value) || (has_mask_ && value < mask_below_) || empty_) return 0;
        if (value < levels_[0]) return under_;
        const std::size_t n = levels_.size();
        std::size_t k = bin_;
        // A value within the run of bins that share the last bin's colour
        // takes that colour, whichever bin of the run holds it: a densified
        // scale repeats each colour over a few narrow bins, and neighbouring
        // pixels cross them far more often than they change colour. bin_
        // stays in the run, and colour_within reads only the run's bounds.
        if (ascending_ && k < n && run_lo_[k] <= value && value < run_hi_[k]) {
            return bin_colors_[std::min(k - 1, bin_colors_.size() - 1)];
        }
        // upper_bound of ascending levels is the k with levels[k−1] ≤ value
        // < levels[k] (or n when value ≥ levels[n−1]): the bin before or
        // after the last one, then a search.
        if (!(ascending_ && levels_[k - 1] <= value && (k == n || value < levels_[k]))) {
            if (ascending_ && k < n && levels_[k] <= value && (k + 1 == n || value < levels_[k + 1])) {
                k = k + 1;
            } else if (ascending_ && k > 1 && levels_[k - 2] <= value && value < levels_[k - 1]) {
                k = k - 1;
            } else {
                k = ascending_ && !steps_.empty() ? stepped_upper_bound(value) : full_upper_bound(value);
            }
            if (ascending_) bin_ = k;
        }
        return k <= n - 1 ? bin_colors_[std::min(k - 1, bin_colors_.size() - 1)] : over_;
    }

    // The colour of a finite `value`, and in `uniform` whether every value
    // within `margin` of it takes that colour too (bins of one colour, and
    // on one side of the mask): a value known only that closely has this
    // colour. A densified scale repeats each colour over a few bins.
    [[nodiscard]] std::uint32_t colour_within(double value, double margin, bool& uniform) noexcept {
        const std::uint32_t c = (*this)(value);
        const double lo = value - margin;
        const double hi = value + margin;
        if (empty_) {
            uniform = true;
        } else if (!ascending_ || !(lo <= hi)) {
            uniform = false;
        } else if (has_mask_ && (lo < mask_below_ || hi < mask_below_)) {
            uniform = hi < mask_below_;
        } else if (value < levels_[0]) {
            uniform = hi < levels_[0];
        } else {
            // The lookup left in bin_ the value's bin (levels[k−1] ≤ value <
            // levels[k]) or another of its colour run, whose bounds are the same.
            const std::size_t k = bin_;
            uniform = k == levels_.size() ? levels_[k - 1] <= lo : run_lo_[k] <= lo && hi < run_hi_[k];
        }
        return c;
    }

private:
    [[nodiscard]] std::size_t full_upper_bound(double value) const noexcept {
        return static_cast<std::size_t>(std::upper_bound(levels_.begin(), levels_.end(), value) - levels_.begin());
    }

    // For ascending levels and value ≥ levels[0]. steps_[s] is the
    // upper_bound of the step's lower edge, so the answer for a value of
    // step s lies in steps_[s]..steps_[s + 1]; the two bounding levels are
    // checked, and a value that rounding put in the wrong step takes the
    // full bisection: the result is upper_bound's either way.
    [[nodiscard]] std::size_t stepped_upper_bound(double value) const noexcept {
        const double t = (value - levels_[0]) * step_scale_;
        const std::size_t last = steps_.size() - 2;
        const std::size_t s = t < double(last) ? static_cast<std::size_t>(t) : last;
        const std::size_t lo = steps_[s];
        const std::size_t hi = steps_[s + 1];
        if (!(levels_[lo - 1] <= value && (hi == levels_.size() || value < levels_[hi]))) return full_upper_bound(value);
        return static_cast<std::size_t>(std::upper_bound(levels_.begin() + lo, levels_.begin() + hi, value) -
                                        levels_.begin());
    }

    std::vector<double> levels_;
    std::vector<std::uint32_t> steps_;
    double step_scale_ = 0;
    std::vector<std::uint32_t> bin_colors_;
    // For ascending levels, the values bin k (1 to n − 1) shares its colour
    // with: run_lo_[k] ≤ value < run_hi_[k], unbounded where the under or
    // over colour continues it.
    std::vector<double> run_lo_;
    std::vector<double> run_hi_;
    std::uint32_t under_ = 0;
    std::uint32_t over_ = 0;
    double mask_below_ = 0;
    bool has_mask_ = false;
    bool empty_ = true;
    bool ascending_ = false;
    std::size_t bin_ = 1;
};

// Splits each interval into `density` equal steps when the list has at least
// `min_levels` levels (and density ≥ 2). A level that does not rise above its
// predecessor is dropped.
[[nodiscard]] std::vector<double> densify_levels_with_density(std::span<const double> levels, std::size_t density,
                                                              std::size_t min_levels);

// Refines a request scale: its levels densified, its colours (two or more)
// interpolated to 8 × count − 7 so that the renderer's sampling by value
// position finds smooth neighbours.
[[nodiscard]] request::DiscreteColorScale densify_discrete_scale(const request::DiscreteColorScale& scale,
                                                                 std::size_t density, std::size_t min_levels);

// The transparent two-level map of contour-only requests, built once per
// process on first use and then only read; callers copy it.
[[nodiscard]] const LeveledColormap& BLANK_FILL_COLORMAP();

}  // namespace vorlant_render::colormap
