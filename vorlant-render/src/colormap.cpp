/*
 * Builds levelled colour scales and answers which colour a value gets. The given levels are
 * subdivided, the palette is optionally interpolated, and each bin then samples one palette entry;
 * the bar's colours are read back through the finished fill scale. A packed lookup precomputes
 * tables from such a scale, which rely on ascending levels, so they stay unbuilt otherwise. A
 * separate function blends smoothly between colours for a relative position along the levels.
 */
#include "vorlant_render/colormap.hpp"

#include <algorithm>
#include <cmath>

#include "vorlant_render/colorbar.hpp"

namespace vorlant_render::colormap {

using request::ExtendMode;

namespace {

// Bin colours of a level set: bin i takes the palette entry at the relative
// position of its lower level within the whole range.
std::vector<Rgba> sample_bins(std::span<const double> levels, std::span<const Rgba> palette) {
    // The palette must not be empty, since n - 1 is used as an index; the caller returns early
    // without colours.
    std::vector<Rgba> out;
    if (levels.size() < 2) return out;
    const std::size_t bins = levels.size() - 1;
    out.reserve(bins);
    const double lo = levels.front();
    const double range = levels.back() - lo;
    const std::size_t n = palette.size();
    const bool usable = range > 0.0 && std::isfinite(range);
    for (std::size_t i = 0; i < bins; ++i) {
        std::size_t index = 0;
        if (usable) {
            // Levels 0, 10, 20, 40 with 8 palette entries give t = 0, 0.25 and 0.5, hence entries
            // 0, 2 and 4. Uneven levels therefore advance unevenly through the palette, and the
            // last bin need not reach its final entry.
            const double t = (levels[i] - lo) / range;
            if (!(t > 0.0) || !std::isfinite(t)) index = 0;
            else if (t >= 1.0) index = n - 1;
            else index = std::min(static_cast<std::size_t>(std::floor(t * double(n))), n - 1);
        }
        out.push_back(palette[index]);
    }
    return out;
}

}  // namespace

// Splits each interval into density equal parts: 0, 10, 20 with density 2 becomes 0, 5, 10, 15,
// 20. Input with fewer than min_levels levels, or a density below 2, comes back unchanged.
std::vector<double> densify_levels_with_density(std::span<const double> levels, std::size_t density,
                                                std::size_t min_levels) {
    if (levels.size() < 2 || density < 2 || levels.size() < min_levels) {
        return {levels.begin(), levels.end()};
    }
    std::vector<double> out;
    out.reserve(density * (levels.size() - 1) + 1);
    out.push_back(levels.front());
    for (std::size_t i = 1; i < levels.size(); ++i) {
        const double lower = levels[i - 1];
        const double step = (levels[i] - lower) / double(density);
        // A repeated or descending level, or a non-finite gap, adds no points, so the result can
        // be shorter than the reserved size.
        if (!(step > 0.0) || !std::isfinite(step)) continue;
        for (std::size_t k = 1; k <= density; ++k) out.push_back(lower + double(k) * step);
    }
    return out;
}

LeveledColormap LeveledColormap::from_palette_with_options(std::span<const Rgba> colors,
                                                           std::span<const double> levels, ExtendMode extend,
                                                           std::optional<double> mask_below,
                                                           const LeveledColormapOptions& options) {
    LeveledColormap map;
    map.mask_below = mask_below;
    map.levels = densify_levels_with_density(levels, options.fill_density, options.fill_density_min_levels);
    map.bar_levels = densify_levels_with_density(levels, options.bar_density, options.bar_density_min_levels);
    // The levels are already filled in here, but without colours scale_color gives no colour for
    // any value.
    if (colors.empty() || map.levels.size() < 2) return map;

    std::vector<Rgba> palette;
    if (colors.size() >= 2 && options.palette_density >= 2) {
        // Three colours at density 8 give 8 * 2 + 1 = 17 entries, with the given colours at
        // entries 0, 8 and 16. The interpolated entries are opaque; the other branch keeps each
        // colour's own alpha.
        palette = color::lerp_rgba(colors, options.palette_density * (colors.size() - 1) + 1);
    } else {
        palette.assign(colors.begin(), colors.end());
    }
    // The bin colours and the under and over colours have to be in place before the bar loop
    // below, because scale_color reads them.
    map.colors = sample_bins(map.levels, palette);
    if (extend == ExtendMode::Min || extend == ExtendMode::Both) map.under_color = palette.front();
    if (extend == ExtendMode::Max || extend == ExtendMode::Both) map.over_color = palette.back();
    // The bar's bins start in the colour the fill gives their lower level
    // (sampling the palette on the bar's own, sparser, levels gave colours
    // the fill never draws there).
    if (map.bar_levels.size() >= 2) {
        map.bar_colors.reserve(map.bar_levels.size() - 1);
        for (std::size_t i = 0; i + 1 < map.bar_levels.size(); ++i) {
            map.bar_colors.push_back(map.scale_color(map.bar_levels[i]).value_or(Rgba{0, 0, 0, 0}));
        }
    }
    return map;
}

// The mask limit itself is still coloured; only values strictly below it are dropped. NaN passes
// this comparison and is rejected by scale_color.
std::optional<Rgba> LeveledColormap::color_for_value(double value) const noexcept {
    if (mask_below && value < *mask_below) return std::nullopt;
    return scale_color(value);
}

// Bins include their lower level and exclude their upper one. With levels 0, 10, 20, the value 10
// gives k = 2 and takes colors[1], while 20 gives k = 3 and already counts as above the scale.
// Below the first level there is a colour only if under_color is set, whereas above the last one
// the final bin's colour stands in for a missing over_color.
std::optional<Rgba> LeveledColormap::scale_color(double value) const noexcept {
    if (std::isnan(value)) return std::nullopt;
    if (levels.empty() || colors.empty()) return std::nullopt;
    if (value < levels.front()) return under_color;
    const auto k = static_cast<std::size_t>(std::upper_bound(levels.begin(), levels.end(), value) - levels.begin());
    if (k <= levels.size() - 1) return colors[std::min(k - 1, colors.size() - 1)];
    return over_color ? over_color : std::optional<Rgba>(colors.back());
}

PackedColorLookup::PackedColorLookup(const LeveledColormap& map)
    : levels_(map.levels),
      has_mask_(map.mask_below.has_value()),
      empty_(map.levels.empty() || map.colors.empty()),
      // A NaN level makes is_sorted blind to the order around it.
      ascending_(std::is_sorted(map.levels.begin(), map.levels.end()) &&
                 std::none_of(map.levels.begin(), map.levels.end(), [](double l) { return std::isnan(l); })) {
    // No colour and a fully transparent colour both become 0, so they compare equal when runs are
    // merged below.
    const auto packed = [](const std::optional<Rgba>& c) { return c && c->a != 0 ? c->to_u32() : 0u; };
    for (const Rgba& c : map.colors) bin_colors_.push_back(packed(c));
    if (map.mask_below) mask_below_ = *map.mask_below;
    under_ = packed(map.under_color);
    // Falls back to the last bin colour, matching scale_color above the top level.
    over_ = packed(map.over_color ? map.over_color : (map.colors.empty() ? std::nullopt : std::optional(map.colors.back())));
    const std::size_t n = levels_.size();
    if (ascending_ && !empty_) {
        // Bin k (levels[k − 1] ≤ value < levels[k]) is coloured
        // bin_colors_[min(k − 1, last)], as operator() colours it.
        const auto bin_color = [&](std::size_t k) { return bin_colors_[std::min(k - 1, bin_colors_.size() - 1)]; };
        run_lo_.assign(n, 0.0);
        run_hi_.assign(n, 0.0);
        // Neighbouring bins of equal packed colour are merged into one run, and every bin of the
        // run stores the run's shared bounds. Levels 0, 1, 2, 3 with colours A, A, B give bins 1
        // and 2 the bounds 0 and 2. Index 0 is never part of a run, because bins count from 1 as
        // upper_bound returns them.
        for (std::size_t k = 1; k < n;) {
            std::size_t end = k;
            while (end + 1 < n && bin_color(end + 1) == bin_color(k)) ++end;
            // If the colour below the scale equals the first run's colour, that run extends to
            // minus infinity; the next line does the same upwards for the last run.
            const double lo = k == 1 && under_ == bin_color(k) ? -INFINITY : levels_[k - 1];
            const double hi = end == n - 1 && over_ == bin_color(k) ? INFINITY : levels_[end];
            for (std::size_t m = k; m <= end; ++m) run_lo_[m] = lo, run_hi_[m] = hi;
            k = end + 1;
        }
    }
    // Four steps per level; short scales bisect quickly enough on their own.
    if (ascending_ && n >= 16 && n < (std::size_t{1} << 24)) {
        const double lo = levels_.front();
        const double span = levels_.back() - lo;
        const std::size_t count = 4 * n;
        if (std::isfinite(span) && span > 0.0) {
            step_scale_ = double(count) / span;
            const double width = span / double(count);
            steps_.resize(count + 1);
            for (std::size_t s = 0; s < count; ++s) {
                const double edge = lo + double(s) * width;
                // Each step stores the upper_bound index of its left edge. For 16 levels 0, 2,
                // ..., 30 there are 64 steps of width 0.46875; step 5 starts at 2.34375 and stores
                // 2.
                steps_[s] = static_cast<std::uint32_t>(
                    std::upper_bound(levels_.begin(), levels_.end(), edge) - levels_.begin());
            }
            // The extra entry covers the top level itself, which scales to exactly the end of the
            // last step.
            steps_[count] = static_cast<std::uint32_t>(n);
        }
    }
}

request::DiscreteColorScale densify_discrete_scale(const request::DiscreteColorScale& scale, std::size_t density,
                                                   std::size_t min_levels) {
    std::vector<double> levels = densify_levels_with_density(scale.levels, density, min_levels);
    if (levels == scale.levels) return scale;
    request::DiscreteColorScale out = scale;
    out.levels = std::move(levels);
    // This is 8 * (size - 1) + 1 entries whatever the level density: 3 colours become 17, with the
    // originals at every eighth place.
    if (scale.colors.size() >= 2) out.colors = color::lerp_rgba(scale.colors, 8 * scale.colors.size() - 7);
    return out;
}

// The single transparent colour skips palette interpolation, which would make it opaque. Two
// levels are fewer than the minimum of 5, so the fill keeps one bin, and values from 1 upwards
// reuse its transparent colour. The map is built on first use and shared by all callers.
const LeveledColormap& BLANK_FILL_COLORMAP() {
    static const LeveledColormap blank = [] {
        const Rgba transparent{0, 0, 0, 0};
        const double levels[] = {0.0, 1.0};
        LeveledColormapOptions options;
        options.fill_density = 8;
        options.fill_density_min_levels = 5;
        options.palette_density = 8;
        return LeveledColormap::from_palette_with_options({&transparent, 1}, levels, ExtendMode::Neither,
                                                          std::nullopt, options);
    }();
    return blank;
}

}  // namespace vorlant_render::colormap

namespace vorlant_render::colorbar {

// Colours sit on the levels here, not on the bins between them. For levels 0, 10, 30 with three
// colours, rel = 0.5 gives x = 15, so i = 1 and f = 0.25: a quarter of the way from colors[1] to
// colors[2]. Alpha is blended as well.
color::Rgba smooth_color_at_rel(std::span<const double> levels, std::span<const color::Rgba> colors, double rel) {
    const color::Rgba none{0, 0, 0, 0};
    if (levels.empty() || colors.empty()) return none;
    const double lo = levels.front();
    const double hi = levels.back();
    if (!std::isfinite(lo) || !std::isfinite(hi) || !(lo < hi)) return none;
    if (colors.size() == 1) return colors.front();
    // A NaN position is read as the start of the bar rather than producing an
    // undefined channel value.
    const double x = lo + (std::isnan(rel) ? 0.0 : std::clamp(rel, 0.0, 1.0)) * (hi - lo);
    if (x <= lo) return colors.front();
    if (x >= hi) return colors.back();
    const auto above = static_cast<std::size_t>(std::upper_bound(levels.begin(), levels.end(), x) - levels.begin());
    // Since lo < hi there are at least two levels, so i + 1 stays a valid level index.
    const std::size_t i = std::min(above - 1, levels.size() - 2);
    const std::size_t n = colors.size();
    const color::Rgba c0 = colors[std::min(i, n - 1)];
    // With one colour fewer than levels, both ends of the last interval use the last colour, and
    // that interval is flat.
    const color::Rgba c1 = colors[std::min(i + 1, n - 1)];
    const double span = levels[i + 1] - levels[i];
    const double f = levels[i] < levels[i + 1] ? std::clamp((x - levels[i]) / span, 0.0, 1.0) : 0.0;
    const auto mix = [f](std::uint8_t a, std::uint8_t b) {
        const double v = std::round(double(a) + (double(b) - double(a)) * f);
        return static_cast<std::uint8_t>(std::min(v, 255.0));
    };
    return {mix(c0.r, c1.r), mix(c0.g, c1.g), mix(c0.b, c1.b), mix(c0.a, c1.a)};
}

}  // namespace vorlant_render::colorbar
