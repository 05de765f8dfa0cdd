#pragma once
// What the drawing of one map's layers shares: the map frame on the canvas,
// the frame-local pixel position of every grid point (when the grid is
// projected) and the local mask that confines data overlays.

#include <cstdint>
#include <optional>
#include <vector>

#include "vorlant_render/image.hpp"
#include "vorlant_render/overlay.hpp"

namespace vorlant_render::render {

// The map frame: its top-left canvas pixel and its size in pixels.
struct MapFrame {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t w = 0;
    std::uint32_t h = 0;

    friend bool operator==(const MapFrame&, const MapFrame&) = default;
};

// Frame-local pixel position (origin at the frame's top-left, x right, y
// down) of every grid point, row-major; none where a point does not project.
using PixelPositions = std::vector<std::optional<overlay::Point>>;

// The local mask is a frame-sized image; a pixel with alpha not 0 is inside.
// False for a non-finite coordinate; both are rounded (halves away from
// zero) and must lie on the mask.
[[nodiscard]] bool mask_contains_local_pixel(const RgbaImage& mask, double x, double y) noexcept;

}  // namespace vorlant_render::render
