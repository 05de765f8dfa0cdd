#include <gtest/gtest.h>

#include "vorlant_render/resample.hpp"

using namespace vorlant_render;
using namespace vorlant_render::render;
using color::Rgba;

TEST(Sharpen, FlatRegionsAndTheBorder) {
    // By hand, in single precision: −0.22·254 · 4 + 1.88·254 = 253.99997,
    // truncated to 253; for 255 the sum is exactly 255.
    struct Case {
        Rgba flat;
        Rgba inner;
    };
    const Case cases[] = {
        {{254, 255, 0, 255}, {253, 255, 0, 255}},
        {{128, 1, 64, 254}, {128, 1, 64, 253}},  // alpha is sharpened like any channel
    };
    for (const Case& c : cases) {
        const RgbaImage flat(6, 5, c.flat);
        const RgbaImage out = sharpen_supersampled(flat);
        for (std::uint32_t y = 0; y < 5; ++y) {
            for (std::uint32_t x = 0; x < 6; ++x) {
                const bool border = x == 0 || y == 0 || x == 5 || y == 4;
                // The border keeps its pixels; cleared, it framed every
                // sharpened map in transparent black.
                EXPECT_EQ(out.pixel(x, y), border ? c.flat : c.inner) << x << "," << y;
            }
        }
    }
}

TEST(Sharpen, EdgesAreSteepenedAndClamped) {
    RgbaImage img(5, 3, Rgba{100, 100, 100, 255});
    for (std::uint32_t y = 0; y < 3; ++y) {
        img.set_pixel(3, y, Rgba{200, 0, 255, 255});
        img.set_pixel(4, y, Rgba{200, 0, 255, 255});
    }
    const RgbaImage out = sharpen_supersampled(img);
    // Column 2 (100 beside 200): 1.88·100 − 0.22·(100 + 100 + 100 + 200) = 78;
    // green beside 0 gives 122, blue beside 255 65.9, truncated to 65.
    EXPECT_EQ(out.pixel(2, 1), (Rgba{78, 122, 65, 255}));
    // Column 3 (200 beside 100): 376 − 0.22·(200 + 100 + 200 + 200) = 222;
    // green 0 − 0.22·100 clamps at 0; blue 255 beside 100 overshoots to 255.
    EXPECT_EQ(out.pixel(3, 1), (Rgba{222, 0, 255, 255}));
    // Tiny canvases have no inner pixels and come back unchanged.
    const RgbaImage two(2, 2, Rgba{254, 0, 0, 255});
    EXPECT_EQ(sharpen_supersampled(two), two);
}

TEST(Lanczos3, SameSizeCopiesAndFlatStaysFlat) {
    RgbaImage img(7, 4, Rgba{10, 20, 30, 40});
    img.set_pixel(3, 2, Rgba{255, 0, 0, 255});
    EXPECT_EQ(resize_lanczos3(img, 7, 4), img);
    // A flat canvas keeps its colour at any ratio (the weights sum to one).
    const RgbaImage flat(33, 21, Rgba{200, 100, 50, 255});
    for (const auto& [w, h] : {std::pair{11u, 7u}, std::pair{16u, 10u}, std::pair{70u, 50u}, std::pair{1u, 1u}}) {
        const RgbaImage out = resize_lanczos3(flat, w, h);
        ASSERT_EQ(out.width(), w);
        EXPECT_EQ(out, RgbaImage(w, h, Rgba{200, 100, 50, 255})) << w << "x" << h;
    }
    EXPECT_EQ(resize_lanczos3(RgbaImage(), 3, 2), RgbaImage(3, 2));
}
