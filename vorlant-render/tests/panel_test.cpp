#include <gtest/gtest.h>

#include <limits>

#include "vorlant_render/panel.hpp"

using namespace vorlant_render;
using namespace vorlant_render::panel;
using color::Rgba;
using E = error::VorlantRenderError;

namespace {

// Differs from every panel colour used below, so a pixel of this colour was not covered by a
// panel.
constexpr Rgba kBackground{10, 20, 30, 255};

// 2 rows × 3 columns of 400 × 300 panels under a 60-row title band.
PanelGridLayout two_by_three() {
    // Margins and gaps not set here count as zero: the canvas is 3·400 = 1200 by 60 + 2·300 = 660.
    PanelGridLayout l;
    l.margin_top = 60;
    l.rows = 2;
    l.columns = 3;
    l.panel_width = 400;
    l.panel_height = 300;
    l.background = kBackground;
    return l;
}

request::MapRenderRequest map_request(std::uint32_t width, std::uint32_t height) {
    auto grid = request::LatLonGrid::make(2, 2, {40, 40, 41, 41}, {-100, -99, -100, -99}).value();
    auto r = request::MapRenderRequest::contour_only(
        request::Field2D::make("t", "K", std::move(grid), {1, 2, 3, 4}).value());
    r.width = width;
    r.height = height;
    return r;
}

// A stand-in renderer: panel i is filled with grey level 40·(i + 1).
struct CountingRenderer {
    std::size_t calls = 0;
    // Index of the call that fails; while empty it equals no index, so every call succeeds.
    std::optional<std::size_t> fail_at;
    Result<RgbaImage, E> operator()(const request::MapRenderRequest& r) {
        // The call is counted before the failure check, so a failing call is included in the
        // count.
        const std::size_t i = calls++;
        if (fail_at == i) return vorlant_base::fail(E::InvalidProjectedGrid{});
        const auto v = static_cast<std::uint8_t>(40 * (i + 1));
        return RgbaImage(r.width, r.height, Rgba{v, v, v, 255});
    }
};

}  // namespace

TEST(PanelGrid, CanvasSizeAndOrigins) {
    const PanelGridLayout l = two_by_three();
    EXPECT_EQ(l.canvas_size().value(), (std::pair{1200u, 660u}));
    EXPECT_EQ(l.panel_origin(0).value(), (std::pair{0u, 60u}));
    // Panels run row by row: 4 = 1·3 + 1 is row 1, column 1, at x = 400 and y = 60 + 300.
    EXPECT_EQ(l.panel_origin(4).value(), (std::pair{400u, 360u}));

    // Margins and gaps: 7 + 3·400 + 2·5 + 9 by 60 + 2·300 + 4 + 11.
    PanelGridLayout g = l;
    g.margin_left = 7;
    g.margin_right = 9;
    g.margin_bottom = 11;
    g.gap_x = 5;
    g.gap_y = 4;
    EXPECT_EQ(g.canvas_size().value(), (std::pair{1226u, 675u}));
    EXPECT_EQ(g.panel_origin(5).value(), (std::pair{7u + 2 * 405, 60u + 304}));

    // The index counts from zero, so asking for panel 6 is reported as a count of 7.
    const auto past = l.panel_origin(6);
    ASSERT_FALSE(past);
    const auto* too_many = past.error().get_if<E::TooManyPanels>();
    ASSERT_TRUE(too_many);
    EXPECT_EQ(too_many->actual, 7u);
    EXPECT_EQ(too_many->capacity, 6u);
    EXPECT_EQ(past.error().message(), "panel count 7 exceeds layout capacity 6");
}

TEST(PanelGrid, OverflowingLayouts) {
    const auto overflows = [](const PanelGridLayout& l) {
        const auto size = l.canvas_size();
        return !size && size.error().get_if<E::PanelLayoutOverflow>() != nullptr;
    };
    // A grid without columns or rows gets the same error as one too large.
    PanelGridLayout no_columns = two_by_three();
    no_columns.columns = 0;
    EXPECT_TRUE(overflows(no_columns));
    EXPECT_EQ(no_columns.canvas_size().error().message(), "panel layout dimensions overflowed u32 canvas bounds");
    PanelGridLayout no_rows = two_by_three();
    no_rows.rows = 0;
    EXPECT_TRUE(overflows(no_rows));

    const std::uint32_t max = std::numeric_limits<std::uint32_t>::max();
    PanelGridLayout wide = two_by_three();
    // Three times this width is 2^32 + 2, which 32-bit arithmetic would wrap to a canvas 2 pixels
    // wide.
    wide.panel_width = max / 3 + 1;  // three panels pass u32
    EXPECT_TRUE(overflows(wide));
    PanelGridLayout margins = two_by_three();
    margins.margin_left = max - 1200;  // the right margin of 1 tips it over
    margins.margin_right = 1;
    EXPECT_TRUE(overflows(margins));
    // Now the width is exactly the largest u32 value, which is still accepted.
    margins.margin_right = 0;
    EXPECT_EQ(margins.canvas_size().value().first, max);
    PanelGridLayout gaps = two_by_three();
    gaps.gap_y = max / 2;
    EXPECT_FALSE(overflows(gaps));  // one gap between two rows still fits
    // The height becomes 60 + 600 + max - 600, which is 60 too many.
    gaps.gap_y = max - 600;
    EXPECT_TRUE(overflows(gaps));

    // An origin past u32 is reported too.
    PanelGridLayout far = two_by_three();
    // Panel 2 would start at max - 500 + 2·400, or 300 past the limit.
    far.margin_left = max - 500;
    const auto origin = far.panel_origin(2);
    ASSERT_FALSE(origin);
    EXPECT_TRUE(origin.error().get_if<E::PanelLayoutOverflow>());
}

TEST(PanelGrid, ComposeCopiesIntoCellsAndKeepsTheBackground) {
    PanelGridLayout l = two_by_three();
    l.gap_x = 2;
    std::vector<RgbaImage> images;
    // The red channel carries the panel's index.
    for (std::uint8_t i = 0; i < 5; ++i) images.emplace_back(400, 300, Rgba{i, 100, 0, 255});
    const auto canvas = compose_panel_images(l, images);
    ASSERT_TRUE(canvas);
    ASSERT_EQ(canvas->width(), 1204u);
    ASSERT_EQ(canvas->height(), 660u);
    EXPECT_EQ(canvas->pixel(0, 0), kBackground);       // title band
    EXPECT_EQ(canvas->pixel(0, 60), (Rgba{0, 100, 0, 255}));
    EXPECT_EQ(canvas->pixel(400, 100), kBackground);   // the gap
    EXPECT_EQ(canvas->pixel(402, 100), (Rgba{1, 100, 0, 255}));
    // The last pixel of panel 2: columns 804 to 1203, rows 60 to 359.
    EXPECT_EQ(canvas->pixel(1203, 359), (Rgba{2, 100, 0, 255}));
    EXPECT_EQ(canvas->pixel(403, 360), (Rgba{4, 100, 0, 255}));
    // Five images on six cells: the sixth shows the background.
    EXPECT_EQ(canvas->pixel(804, 360), kBackground);
    EXPECT_EQ(canvas->pixel(1203, 659), kBackground);

    images.emplace_back(400, 300, Rgba{});
    images.emplace_back(400, 300, Rgba{});
    const auto seven = compose_panel_images(l, images);
    ASSERT_FALSE(seven);
    EXPECT_EQ(seven.error().message(), "panel count 7 exceeds layout capacity 6");

    // Three images fit the layout again, so the error can only come from the size of the second.
    images.resize(3);
    images[1] = RgbaImage(401, 300);
    const auto odd = compose_panel_images(l, images);
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error().message(), "panel 1 had size 401x300, expected 400x300");
}

TEST(PanelGrid, RendersEachRequestInOrder) {
    const PanelGridLayout l = two_by_three();
    std::vector<request::MapRenderRequest> requests;
    for (int i = 0; i < 5; ++i) requests.push_back(map_request(400, 300));
    CountingRenderer render;
    // Passed by reference so that the calls are counted in this object and not in a copy.
    const auto canvas = render_panel_grid_with(l, requests, std::ref(render));
    ASSERT_TRUE(canvas);
    EXPECT_EQ(render.calls, 5u);
    EXPECT_EQ(canvas->pixel(10, 70), (Rgba{40, 40, 40, 255}));
    EXPECT_EQ(canvas->pixel(410, 370), (Rgba{200, 200, 200, 255}));
    EXPECT_EQ(canvas->pixel(810, 370), kBackground);

    // A request of the wrong size stops the grid before it is drawn.
    requests[2] = map_request(401, 300);
    CountingRenderer sized;
    const auto mismatch = render_panel_grid_with(l, requests, std::ref(sized));
    ASSERT_FALSE(mismatch);
    // Panels 0 and 1 were already drawn: sizes are checked one request at a time, not all up
    // front.
    EXPECT_EQ(sized.calls, 2u);
    EXPECT_EQ(mismatch.error().message(), "panel 2 had size 401x300, expected 400x300");

    // The first render error comes back unchanged; nothing after it is drawn.
    requests[2] = map_request(400, 300);
    CountingRenderer failing;
    failing.fail_at = 1;
    const auto failed = render_panel_grid_with(l, requests, std::ref(failing));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().get_if<E::InvalidProjectedGrid>());
    EXPECT_EQ(failing.calls, 2u);

    // More requests than cells: refused before any render.
    requests.resize(7, map_request(400, 300));
    CountingRenderer many;
    const auto seven = render_panel_grid_with(l, requests, std::ref(many));
    ASSERT_FALSE(seven);
    EXPECT_EQ(seven.error().message(), "panel count 7 exceeds layout capacity 6");
    // The count, unlike the sizes, is checked before the first call.
    EXPECT_EQ(many.calls, 0u);
}
