#pragma once
// Colour-bar colour helpers.

#include <span>

#include "vorlant_render/color.hpp"

namespace vorlant_render::colorbar {

// The colour at relative position `rel` (clamped to [0, 1]) of a smooth bar:
// colour i sits at level i and blends linearly towards colour i + 1. The
// map's colour bar does not use it: it shows the fill's own colour of each
// value (LeveledColormap::scale_color), which such a blend is not.
// Transparent black when the level range is empty, reversed or not finite, or
// there are no colours.
[[nodiscard]] color::Rgba smooth_color_at_rel(std::span<const double> levels, std::span<const color::Rgba> colors,
                                              double rel);

}  // namespace vorlant_render::colorbar
