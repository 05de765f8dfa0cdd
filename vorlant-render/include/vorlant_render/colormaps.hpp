#pragma once
// Composite palettes: seven fixed two-stop ramps, each interpolated to its own
// count and joined in order. A recipe is the seven counts.

#include <array>
#include <cstddef>
#include <vector>

#include "vorlant_render/color.hpp"

namespace vorlant_render::colormaps {

using CompositeCounts = std::array<std::size_t, 7>;

inline constexpr CompositeCounts CapeComposite = {10, 10, 10, 10, 10, 10, 20};
inline constexpr CompositeCounts SrhComposite = {10, 10, 10, 10, 10, 10, 40};
inline constexpr CompositeCounts EhiComposite = {10, 10, 20, 20, 20, 40, 40};
inline constexpr CompositeCounts UhComposite = {10, 10, 10, 10, 20, 20, 0};
inline constexpr CompositeCounts LapseRateComposite = {40, 10, 10, 10, 10, 0, 0};
inline constexpr CompositeCounts MlMetricComposite = {10, 10, 10, 10, 10, 10, 10};

// The ramps with a non-zero count, each interpolated to that count.
[[nodiscard]] std::vector<color::Rgba> build_composite(const CompositeCounts& counts);

}  // namespace vorlant_render::colormaps
