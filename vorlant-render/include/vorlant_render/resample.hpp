#pragma once
// Scaling a supersampled canvas down to its output size, and the light
// sharpening that may follow.

#include <cstdint>

#include "vorlant_render/image.hpp"

namespace vorlant_render::render {

// Separable Lanczos-3 resizing: each output pixel weighs the source pixels
// within three of its own widths (three source pixels when enlarging), the
// vertical pass first into a floating-point intermediate, then the
// horizontal one; channels are filtered as stored (not premultiplied),
// rounded and clamped to 0..255. A canvas already of the target size is
// copied. An empty source or target gives an empty canvas of the target size.
[[nodiscard]] RgbaImage resize_lanczos3(const RgbaImage& source, std::uint32_t width, std::uint32_t height);

// A 3 × 3 cross kernel (1.88 at the centre, −0.22 at the four edge
// neighbours) on every channel, alpha included, in 32-bit floating point,
// clamped and truncated. The outermost rows and columns, which lack
// neighbours, keep their pixels.
[[nodiscard]] RgbaImage sharpen_supersampled(const RgbaImage& image);

}  // namespace vorlant_render::render
