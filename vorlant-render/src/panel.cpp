/*
 * Places equally sized map images on one canvas, row by row from the top left. Requests are
 * checked and rendered in order, then composed; composing can also be called alone with finished
 * images, so it repeats the count and size checks. Layout arithmetic is done in checked u32 steps,
 * and the first error ends the work without a partial canvas.
 */
#include "vorlant_render/panel.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "vorlant_render/renderer.hpp"

namespace vorlant_render::panel {

namespace {

using E = VorlantRenderError;

// u32 arithmetic that reports overflow and underflow.
std::optional<std::uint32_t> add(std::optional<std::uint32_t> a, std::optional<std::uint32_t> b) {
    std::uint32_t r = 0;
    // An empty operand makes the result empty, so a chain of these calls needs just one test at
    // its end.
    if (!a || !b || __builtin_add_overflow(*a, *b, &r)) return std::nullopt;
    return r;
}
std::optional<std::uint32_t> mul(std::optional<std::uint32_t> a, std::optional<std::uint32_t> b) {
    std::uint32_t r = 0;
    if (!a || !b || __builtin_mul_overflow(*a, *b, &r)) return std::nullopt;
    return r;
}
std::optional<std::uint32_t> sub(std::optional<std::uint32_t> a, std::optional<std::uint32_t> b) {
    std::uint32_t r = 0;
    // 0 - 1 gives no value here rather than 4294967295.
    if (!a || !b || __builtin_sub_overflow(*a, *b, &r)) return std::nullopt;
    return r;
}

// Margin, cells of `size` with `gap` between them, margin.
std::optional<std::uint32_t> extent(std::uint32_t before, std::uint32_t count, std::uint32_t size, std::uint32_t gap,
                                    std::uint32_t after) {
    // Three cells of 100 with gaps of 5 and margins of 10 give 10 + 300 + 10 + 10 = 330. A count
    // of 0 has no value, because the number of gaps would be below zero.
    return add(add(add(before, mul(count, size)), mul(gap, sub(count, 1u))), after);
}

Result<void, E> check_count(std::size_t count, const PanelGridLayout& layout) {
    // Fewer panels than cells is allowed; the cells left over stay empty.
    if (count > layout.capacity()) {
        return vorlant_base::fail(E::TooManyPanels{count, static_cast<std::size_t>(layout.capacity())});
    }
    return {};
}

}  // namespace

Result<std::pair<std::uint32_t, std::uint32_t>, VorlantRenderError> PanelGridLayout::canvas_size() const {
    const auto width = extent(margin_left, columns, panel_width, gap_x, margin_right);
    const auto height = extent(margin_top, rows, panel_height, gap_y, margin_bottom);
    // A grid with no columns or no rows ends here too, not just one too large for u32.
    if (!width || !height) return vorlant_base::fail(E::PanelLayoutOverflow{});
    return std::pair{*width, *height};
}

Result<std::pair<std::uint32_t, std::uint32_t>, VorlantRenderError> PanelGridLayout::panel_origin(
    std::size_t index) const {
    // Must come before the division by columns below. The error reports index + 1, the number of
    // panels a grid needs to have this index.
    if (index >= capacity()) {
        return vorlant_base::fail(E::TooManyPanels{index + 1, static_cast<std::size_t>(capacity())});
    }
    // index < rows × columns, so both fit u32.
    const auto column = static_cast<std::uint32_t>(index % columns);
    const auto row = static_cast<std::uint32_t>(index / columns);
    // With 3 columns, index 4 is column 1 of row 1; a margin of 10, width 100 and gap 5 put its x
    // at 10 + 105 = 115.
    const auto x = add(margin_left, mul(add(panel_width, gap_x), column));
    const auto y = add(margin_top, mul(add(panel_height, gap_y), row));
    if (!x || !y) return vorlant_base::fail(E::PanelLayoutOverflow{});
    return std::pair{*x, *y};
}

Result<RgbaImage, VorlantRenderError> render_panel_grid_with(const PanelGridLayout& layout,
                                                             std::span<const request::MapRenderRequest> requests,
                                                             const PanelRenderer& render) {
    // Tested before the loop so that too many requests fail before any map is rendered.
    VORLANT_TRY(check_count(requests.size(), layout));
    std::vector<RgbaImage> images;
    images.reserve(requests.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const auto& r = requests[i];
        // Each request is compared just before its own render, so a mismatch at index 2 is found
        // after panels 0 and 1 have been rendered.
        if (r.width != layout.panel_width || r.height != layout.panel_height) {
            return vorlant_base::fail(
                E::PanelSizeMismatch{i, layout.panel_width, layout.panel_height, r.width, r.height});
        }
        images.push_back(VORLANT_TRY(render(r)));
    }
    return compose_panel_images(layout, images);
}

Result<RgbaImage, VorlantRenderError> render_panel_grid(const PanelGridLayout& layout,
                                                        std::span<const request::MapRenderRequest> requests) {
    const OrdaneRenderer renderer;
    // Capturing the renderer by reference is fine because the callback is used only during this
    // call.
    return render_panel_grid_with(layout, requests,
                                  [&renderer](const request::MapRenderRequest& r) { return renderer.render_image(r); });
}

Result<RgbaImage, VorlantRenderError> compose_panel_images(const PanelGridLayout& layout,
                                                           std::span<const RgbaImage> images) {
    VORLANT_TRY(check_count(images.size(), layout));
    const auto [width, height] = VORLANT_TRY(layout.canvas_size());
    RgbaImage canvas(width, height, layout.background);
    for (std::size_t i = 0; i < images.size(); ++i) {
        const RgbaImage& image = images[i];
        if (image.width() != layout.panel_width || image.height() != layout.panel_height) {
            return vorlant_base::fail(E::PanelSizeMismatch{i, layout.panel_width, layout.panel_height, image.width(),
                                                           image.height()});
        }
        const auto [x, y] = VORLANT_TRY(layout.panel_origin(i));
        // The sums are made in 64 bits so they cannot wrap past the canvas edge, and the byte
        // count is compared with the image's dimensions because the row copies below rely on both.
        if (std::uint64_t{x} + image.width() > width || std::uint64_t{y} + image.height() > height ||
            image.bytes().size() != std::size_t{image.width()} * image.height() * 4) {
            return vorlant_base::fail(E::ComposePanel{
                i, fmt::format("a {}x{} image at ({}, {}) does not fit a {}x{} canvas", image.width(),
                               image.height(), x, y, width, height)});
        }
        const std::size_t row_bytes = std::size_t{image.width()} * 4;
        for (std::uint32_t row = 0; row < image.height(); ++row) {
            const auto src = image.bytes().begin() + static_cast<std::ptrdiff_t>(row * row_bytes);
            // On a canvas 330 wide, the first row of a panel at (115, 10) starts at byte (10 × 330
            // + 115) × 4 = 13660. The fit test above keeps y + row within u32.
            const auto dst = canvas.bytes().begin() +
                             static_cast<std::ptrdiff_t>((std::size_t{y + row} * width + x) * 4);
            // Pixels replace the background, alpha included; nothing is blended.
            std::copy_n(src, row_bytes, dst);
        }
    }
    return canvas;
}

}  // namespace vorlant_render::panel
