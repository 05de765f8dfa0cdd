// Encodes an 1100 × 850 map with each PNG setting. The map is drawn here the
// way a product map looks: a banded CAPE fill over a Lambert conformal CONUS
// frame, the committed basemap lines, a title and a colour bar. With
// VORLANT_BENCH_MAP_RAW set, the canvas is also written there as raw RGBA so
// that bench/png_vs_pillow.py can hand the same pixels to Pillow.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "vorlant_render/colormap.hpp"
#include "vorlant_render/draw.hpp"
#include "vorlant_render/features.hpp"
#include "vorlant_render/png.hpp"
#include "vorlant_render/projection.hpp"
#include "vorlant_render/text.hpp"
#include "vorlant_render/weather.hpp"

using namespace vorlant_render;

namespace {

constexpr std::uint32_t kW = 1100, kH = 850;
// Right and bottom are exclusive, so the map frame is 1020 × 670 pixels; the margins around it
// hold the title above and the colour bar below.
constexpr int kLeft = 40, kTop = 70, kRight = 1060, kBottom = 740;

// Draws back to front: fill, basemap lines, then title and colour bar, so that later layers cover
// earlier ones.
RgbaImage draw_map() {
    RgbaImage canvas(kW, kH, {255, 255, 255, 255});
    const auto scale = weather::WeatherPreset(weather::WeatherPreset::Cape).scale();
    colormap::LeveledColormapOptions options;
    options.fill_density = 16;
    options.fill_density_min_levels = 5;
    options.palette_density = 16;
    const auto cmap = colormap::LeveledColormap::from_palette_with_options(scale.colors, scale.levels, scale.extend,
                                                                           scale.mask_below, options);
    // A field of a few smooth storms, zero over most of the map.
    for (int y = kTop; y < kBottom; ++y) {
        for (int x = kLeft; x < kRight; ++x) {
            // Both are fractions of the frame, with v growing downwards; each storm below is a
            // centre in u and v and a peak value.
            const double u = (x - kLeft) / double(kRight - kLeft), v = (y - kTop) / double(kBottom - kTop);
            double cape = 0;
            const double storms[][3] = {{0.55, 0.65, 4200}, {0.42, 0.48, 2500}, {0.70, 0.40, 1800}, {0.30, 0.75, 900}};
            for (const auto& s : storms) {
                // The larger factor on v makes storms narrower vertically: 0.1 away in u leaves
                // exp(-0.36), about 70% of the peak, 0.1 away in v exp(-0.56), about 57%.
                const double d2 = (u - s[0]) * (u - s[0]) * 9 + (v - s[1]) * (v - s[1]) * 14;
                cape += s[2] * std::exp(-d2 * 4);
            }
            // A ripple of at most 60 either way breaks up the smooth field, and can take it below
            // zero between storms.
            cape += 60 * std::sin(u * 40) * std::sin(v * 33);
            // A value without a colour leaves the white canvas showing.
            if (auto c = cmap.color_for_value(cape)) canvas.set_pixel(x, y, *c);
        }
    }
    const auto projector = projection::ProjectionSpec(projection::ProjectionSpec::LambertConformal{33, 45, -97})
                               .build_projector(38.5, std::nullopt, {}, {})
                               .value();
    // The first point fixes the frame's left and bottom edges, the second its right edge, and the
    // third, on the central meridian, its top.
    const auto [x0, y0] = projector.project(21.0, -122.0);
    const auto [x1, y1] = projector.project(49.5, -63.0);
    const auto [xa, ya] = projector.project(50.0, -97.0);
    // Takes longitude first, as the basemap stores its points, while the projector wants latitude
    // first. Projected y grows northwards and pixel rows downwards, so y is subtracted from
    // kBottom: y0 lands on 740 and ya on 70.
    auto to_px = [&](double lon, double lat) {
        const auto [px, py] = projector.project(lat, lon);
        return std::pair{kLeft + (px - x0) / (x1 - x0) * (kRight - kLeft), kBottom - (py - y0) / (ya - y0) * (kBottom - kTop)};
    };
    const auto& catalog = features::process_basemap();
    for (const auto& layer : catalog.conus_features(true)) {
        if (layer.kind == 4) continue;  // county lines are hidden unless asked for
        for (const auto& line : layer.lines) {
            std::vector<std::pair<double, double>> pts;
            for (const auto& [lon, lat] : line) {
                // Skipping a point does not split the line: the kept points on either side of it
                // are joined directly.
                if (lon < -135 || lon > -55 || lat < 15 || lat > 58) continue;
                pts.push_back(to_px(lon, lat));
            }
            draw::draw_polyline_aa(canvas, pts, layer.color.to_u32(), layer.width);
        }
    }
    // Packed colours hold red in the lowest byte, so 0xFF281E18 is opaque with red 0x18, green
    // 0x1E and blue 0x28.
    text::draw_text_inner(canvas, "MLCAPE (J/kg)", kLeft, 14, 0xFF281E18u, 4, true, 1.0f);
    text::draw_text_inner(canvas, "HRRR 20260514 18Z F006", kLeft, 44, 0xFF4A4038u, 2, false, 1.0f);
    // Colour bar with ticks.
    const int bar_top = 770, bar_bottom = 790;
    for (int x = kLeft; x < kRight; ++x) {
        const double value = (x - kLeft) / double(kRight - kLeft) * 5000;
        // Values the map leaves undrawn appear white on the bar too, matching the canvas.
        const auto c = cmap.color_for_value(value).value_or(color::Rgba{255, 255, 255, 255});
        for (int y = bar_top; y < bar_bottom; ++y) canvas.set_pixel(x, y, c);
    }
    for (int tick = 0; tick <= 5000; tick += 500) {
        // Scaling by 1019 rather than 1020 keeps the last tick on the bar: 5000 gives x = 1059,
        // its final column. The half pixel added below centres the line on that column.
        const int x = kLeft + tick * (kRight - kLeft - 1) / 5000;
        draw::draw_line_aa_width(canvas, 0xFF000000u, 1, x + 0.5, bar_bottom, x + 0.5, bar_bottom + 5);
        text::draw_text_inner(canvas, text::format_tick(tick), x - 12, bar_bottom + 8, 0xFF000000u, 1, false, 1.0f);
    }
    return canvas;
}

const RgbaImage& map() {
    // Initialised once, on the first call, so all three benchmarks encode the same pixels and the
    // raw copy is written at most once.
    static const RgbaImage m = [] {
        RgbaImage image = draw_map();
        if (const char* raw = std::getenv("VORLANT_BENCH_MAP_RAW")) {
            std::ofstream(raw, std::ios::binary)
                .write(reinterpret_cast<const char*>(image.bytes().data()), static_cast<std::streamsize>(image.bytes().size()));
        }
        return image;
    }();
    return m;
}

void encode(benchmark::State& state, PngEncodeOptions option) {
    // Fetched before the timed loop, which keeps the drawing out of the measurement.
    const RgbaImage& image = map();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto png = render::encode_rgba_png_profile_with_options(image, option);
        bytes = png.bytes.size();
        benchmark::DoNotOptimize(png.bytes.data());
    }
    // Reports the size from the last iteration beside the time, so that speed can be weighed
    // against compression.
    state.counters["png_bytes"] = static_cast<double>(bytes);
}

}  // namespace

BENCHMARK_CAPTURE(encode, default, PngEncodeOptions::Default)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encode, fast, PngEncodeOptions::Fast)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encode, fastest, PngEncodeOptions::Fastest)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
