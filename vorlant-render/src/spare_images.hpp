#pragma once

#include "vorlant_render/image.hpp"

namespace vorlant_render::detail {

// Image memory of maps' canvases, base layers and field rasters that no one
// holds any more, kept for the next map of the process. A thread keeps its
// own canvas and raster from map to map, but a domain's maps run on threads
// started for that domain: their memory ended with them, and each domain's
// first maps cleared fresh pages for every canvas, layer and raster (a
// fault per 4 KB). The images keep their bytes: a taker writes every byte it
// reads. At most a few images of at most 64 MB are kept.

// Hands over `image`'s memory (an image too large or a full store is let go).
void give_spare_image(RgbaImage&& image) noexcept;

// A kept image whose memory holds at least `bytes` (its size and bytes are
// whatever they were), or an empty image when none does.
[[nodiscard]] RgbaImage take_spare_image(std::size_t bytes) noexcept;

}  // namespace vorlant_render::detail
