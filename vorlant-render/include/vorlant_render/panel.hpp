#pragma once
// Panel grids: maps of one size side by side on one canvas, row by row (the
// members of a composite product, for example). Panels are numbered from 0 in
// row-major order; everything outside them shows the layout's background.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>

#include "vorlant_base/result.hpp"
#include "vorlant_render/color.hpp"
#include "vorlant_render/error.hpp"
#include "vorlant_render/image.hpp"
#include "vorlant_render/request.hpp"

namespace vorlant_render::panel {

using error::VorlantRenderError;
using vorlant_base::Result;

// Sizes in pixels. The layout functions do not require non-zero panel sizes;
// a caller that needs them checks them itself.
struct PanelGridLayout {
    std::uint32_t margin_top = 0;
    std::uint32_t margin_right = 0;
    std::uint32_t margin_bottom = 0;
    std::uint32_t margin_left = 0;
    std::uint32_t rows = 0;
    std::uint32_t columns = 0;
    std::uint32_t panel_width = 0;
    std::uint32_t panel_height = 0;
    std::uint32_t gap_x = 0;
    std::uint32_t gap_y = 0;
    color::Rgba background;

    // rows × columns, without overflow.
    [[nodiscard]] std::uint64_t capacity() const noexcept { return std::uint64_t{rows} * columns; }

    // (width, height) of the whole canvas; PanelLayoutOverflow when a size
    // does not fit u32 or the grid has no row or no column.
    [[nodiscard]] Result<std::pair<std::uint32_t, std::uint32_t>, VorlantRenderError> canvas_size() const;

    // The top-left corner of panel `index`; TooManyPanels (count index + 1)
    // past the capacity, PanelLayoutOverflow when it does not fit u32.
    [[nodiscard]] Result<std::pair<std::uint32_t, std::uint32_t>, VorlantRenderError> panel_origin(
        std::size_t index) const;
};

// Renders one map per request, in order, on the calling thread, and composes
// them. A request of another size than the panels fails with
// PanelSizeMismatch before it is drawn; the first render error is returned
// unchanged.
[[nodiscard]] Result<RgbaImage, VorlantRenderError> render_panel_grid(
    const PanelGridLayout& layout, std::span<const request::MapRenderRequest> requests);

// The same with the render of one map supplied by the caller.
using PanelRenderer = std::function<Result<RgbaImage, VorlantRenderError>(const request::MapRenderRequest&)>;
[[nodiscard]] Result<RgbaImage, VorlantRenderError> render_panel_grid_with(
    const PanelGridLayout& layout, std::span<const request::MapRenderRequest> requests, const PanelRenderer& render);

// Copies ready images into their cells of a canvas filled with the layout's
// background; cells without an image keep the background.
[[nodiscard]] Result<RgbaImage, VorlantRenderError> compose_panel_images(const PanelGridLayout& layout,
                                                                         std::span<const RgbaImage> images);

}  // namespace vorlant_render::panel
