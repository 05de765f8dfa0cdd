// Draws the primitives test card: line fans and sub-pixel offsets, discs and
// rings, translucent overlaps, polylines, and strips of the weather palettes
// and of a smoothed colour map. Writes "width height\n" and the RGBA bytes to
// stdout; tests/make_test_card.py turns them into the committed PNG and
// tests/test_test_card.py checks that the card still draws the same.

#include <cmath>
#include <cstdio>
#include <numbers>
#include <vector>

#include "vorlant_render/colorbar.hpp"
#include "vorlant_render/colormap.hpp"
#include "vorlant_render/draw.hpp"
#include "vorlant_render/weather.hpp"

using namespace vorlant_render;
using color::Rgba;

namespace {

constexpr std::uint32_t kInk = Rgba{20, 30, 45, 255}.to_u32();

void strip(RgbaImage& img, std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h,
           const std::vector<Rgba>& colors) {
    for (std::uint32_t i = 0; i < w; ++i) {
        const Rgba c = colors[std::min<std::size_t>(i * colors.size() / w, colors.size() - 1)];
        for (std::uint32_t j = 0; j < h; ++j) img.set_pixel(x0 + i, y0 + j, c);
    }
}

}  // namespace

int main() {
    RgbaImage img(480, 320, {255, 255, 255, 255});
    const double pi = std::numbers::pi;

    // A fan of lines of widths 0 to 6 at every 15°.
    for (int k = 0; k <= 12; ++k) {
        const double a = pi * k / 12.0;
        const std::uint32_t width = static_cast<std::uint32_t>(k % 7);
        draw::draw_line_aa_width(img, kInk, width, 70, 80, 70 + 60 * std::cos(a), 80 - 60 * std::sin(a));
    }
    // Horizontal lines at quarter-pixel offsets, widths 1 and 2.
    for (int k = 0; k < 4; ++k) {
        const double y = 100.0 + 8 * k + 0.25 * k;
        draw::draw_line_aa_width(img, kInk, 1, 10, y, 60, y);
        draw::draw_line_aa_width(img, kInk, 2, 70, y, 130, y);
    }
    // Discs of growing radius and rings of growing width.
    const double radii[] = {0.5, 1, 1.5, 2.5, 4, 6, 9};
    double x = 160;
    for (double r : radii) {
        draw::draw_circle_fill_aa(img, Rgba{180, 30, 40, 255}.to_u32(), x, 30.3, r);
        draw::draw_circle_stroke_aa(img, Rgba{30, 80, 170, 255}.to_u32(), static_cast<std::uint32_t>(r / 2),
                                    x, 70.6, r + 2);
        x += 2 * r + 14;
    }
    // Translucent discs over each other: every blend ends opaque.
    draw::draw_circle_fill_aa(img, Rgba{230, 40, 40, 140}.to_u32(), 330, 120, 22);
    draw::draw_circle_fill_aa(img, Rgba{40, 170, 60, 140}.to_u32(), 352, 120, 22);
    draw::draw_circle_fill_aa(img, Rgba{50, 80, 220, 140}.to_u32(), 341, 140, 22);
    // A sine polyline and a star whose joins are blended twice.
    std::vector<std::pair<double, double>> wave;
    for (int i = 0; i <= 120; ++i) wave.emplace_back(160 + i, 115 + 12 * std::sin(i / 9.0));
    draw::draw_polyline_aa(img, wave, Rgba{120, 40, 150, 255}.to_u32(), 2);
    std::vector<std::pair<double, double>> star;
    for (int i = 0; i <= 5; ++i) {
        const double a = pi / 2 + i * 4 * pi / 5;
        star.emplace_back(430 + 35 * std::cos(a), 110 - 35 * std::sin(a));
    }
    draw::draw_polyline_aa(img, star, Rgba{0, 0, 0, 120}.to_u32(), 3);

    // Palette strips.
    using weather::WeatherPalette;
    const WeatherPalette palettes[] = {WeatherPalette::Reflectivity, WeatherPalette::Temperature,
                                       WeatherPalette::Dewpoint, WeatherPalette::Winds, WeatherPalette::Precip,
                                       WeatherPalette::Cape, WeatherPalette::Rh, WeatherPalette::SimIr};
    std::uint32_t y = 170;
    for (WeatherPalette p : palettes) {
        strip(img, 10, y, 460, 12, weather::weather_palette(p));
        y += 14;
    }
    // The CAPE preset through a smoothed colour map (value per column) and the
    // smooth colour-bar gradient of its colour-bar set.
    const auto cape = weather::WeatherPreset(weather::WeatherPreset::Cape).scale();
    colormap::LeveledColormapOptions smooth;
    smooth.fill_density = 16;
    smooth.fill_density_min_levels = 5;
    smooth.palette_density = 16;
    const auto map = colormap::LeveledColormap::from_palette_with_options(cape.colors, cape.levels, cape.extend,
                                                                          cape.mask_below, smooth);
    std::vector<Rgba> fill;
    std::vector<Rgba> gradient;
    for (int i = 0; i < 460; ++i) {
        fill.push_back(map.color_for_value(-200.0 + i * 9000.0 / 460).value_or(Rgba{255, 255, 255, 255}));
        gradient.push_back(colorbar::smooth_color_at_rel(map.bar_levels, map.bar_colors, i / 459.0));
    }
    strip(img, 10, y + 2, 460, 12, fill);
    strip(img, 10, y + 16, 460, 12, gradient);

    std::printf("%u %u\n", img.width(), img.height());
    std::fwrite(img.bytes().data(), 1, img.bytes().size(), stdout);
    return 0;
}
