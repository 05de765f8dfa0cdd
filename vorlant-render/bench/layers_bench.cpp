// One-thread times of the base-field fills and the labelled contours on the
// 1064 × 750 map frame of an 1100 × 850 map over the HRRR domain:
//   - the projected-triangle fill of an HRRR-size field (1799 × 1059 points,
//     Lambert conformal, 3 km), with a short scale and with a densified
//     operational one, replayed from its visit table, and from projected
//     coordinates (the dense path),
//   - the inverse raster of a global 0.25° field (1440 × 721) onto the same
//     Lambert frame,
//   - 11 labelled contour levels of the HRRR-size field (cells of 0.6
//     pixels), painted; argument 2 or 4 takes every second or fourth point,
//   - the search for the cells across the frame's edge on that grid.
// The fields are smooth analytic surfaces; their values only decide colours
// and where lines run.

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

#include "vorlant_render/contour_lines.hpp"
#include "vorlant_render/fill.hpp"

namespace {

using namespace vorlant_render;

constexpr std::size_t kNx = 1799;
constexpr std::size_t kNy = 1059;
const render::MapFrame kFrame{18, 64, 1064, 750};

double surface(double lat, double lon) {
    return 1012 + 14 * std::sin(lon / 9.0) * std::cos(lat / 6.0) + 0.2 * (lat - 38);
}

struct Hrrr {
    std::vector<double> values;
    render::PixelPositions positions;
    std::array<double, 4> extent{};
    projection::ProjectionProjector lcc = projection::LambertConformal::make(38.5, 38.5, 262.5, 38.5);

    Hrrr() {
        const auto [x0, y0] = lcc.project(21.138, 237.28);
        extent = {x0, x0 + 3000.0 * (kNx - 1), y0, y0 + 3000.0 * (kNy - 1)};
        for (std::size_t j = 0; j < kNy; ++j) {
            for (std::size_t i = 0; i < kNx; ++i) {
                const double fx = double(i) / double(kNx - 1);
                const double fy = double(j) / double(kNy - 1);
                positions.push_back(overlay::Point{fx * (kFrame.w - 1.0), (1.0 - fy) * (kFrame.h - 1.0)});
                // A stand-in for latitude and longitude: the surface varies
                // over the grid as a field varies over the domain.
                values.push_back(surface(21 + 32 * fy, -135 + 75 * fx));
            }
        }
    }
};

const Hrrr& hrrr() {
    static const Hrrr h;
    return h;
}

colormap::LeveledColormap colormap() {
    colormap::LeveledColormap m;
    for (int k = 0; k <= 40; ++k) m.levels.push_back(990 + 1.1 * k);
    for (int k = 0; k < 40; ++k) m.colors.push_back({std::uint8_t(6 * k), 90, std::uint8_t(240 - 6 * k), 255});
    return m;
}

void time_triangle_fill(benchmark::State& state, const colormap::LeveledColormap& map) {
    const Hrrr& h = hrrr();
    RgbaImage raster(kFrame.w, kFrame.h);
    for (auto _ : state) {
        std::fill(raster.bytes().begin(), raster.bytes().end(), 0);
        render::fill_projected_triangles(raster, h.values, kNy, kNx, map, h.positions);
        benchmark::DoNotOptimize(raster.bytes().data());
    }
    state.counters["levels"] = double(map.levels.size());
}

void BM_TriangleFill(benchmark::State& state) { time_triangle_fill(state, colormap()); }
BENCHMARK(BM_TriangleFill)->Unit(benchmark::kMillisecond);

// The search for the cells across the frame's edge that the fill draws
// after the walk: every cell of the HRRR-size grid looked at, the frame
// showing the middle 80 % of it (a band of cells across each edge).
void BM_FrameEdgeCells(benchmark::State& state) {
    const Hrrr& h = hrrr();
    std::vector<double> x, y;
    for (std::size_t j = 0; j < kNy; ++j) {
        for (std::size_t i = 0; i < kNx; ++i) {
            x.push_back(h.extent[0] + 3000.0 * double(i));
            y.push_back(h.extent[2] + 3000.0 * double(j));
        }
    }
    const double wx = h.extent[1] - h.extent[0], wy = h.extent[3] - h.extent[2];
    const std::array<double, 4> frame{h.extent[0] + 0.1 * wx, h.extent[1] - 0.1 * wx, h.extent[2] + 0.1 * wy,
                                      h.extent[3] - 0.1 * wy};
    for (auto _ : state) {
        auto cells = render::frame_edge_cells(x, y, kNx, kNy, frame, kFrame.w, kFrame.h);
        benchmark::DoNotOptimize(cells.data());
    }
}
BENCHMARK(BM_FrameEdgeCells)->Unit(benchmark::kMillisecond);

// The scale as the operational styles draw it: 12 levels densified 16 times
// (177 levels), so that the field crosses a level every few pixels.
colormap::LeveledColormap dense_scale() {
    std::vector<double> levels;
    std::vector<color::Rgba> colors;
    for (int k = 0; k < 12; ++k) levels.push_back(990 + 4.0 * k);
    for (int k = 0; k < 11; ++k) colors.push_back({std::uint8_t(20 * k), 90, std::uint8_t(240 - 20 * k), 255});
    colormap::LeveledColormapOptions options;
    options.fill_density = 16;
    options.fill_density_min_levels = 5;
    options.palette_density = 16;
    return colormap::LeveledColormap::from_palette_with_options(colors, levels, request::ExtendMode::Both,
                                                                std::nullopt, options);
}

void BM_TriangleFillDenseScale(benchmark::State& state) { time_triangle_fill(state, dense_scale()); }
BENCHMARK(BM_TriangleFillDenseScale)->Unit(benchmark::kMillisecond);

// The same map as a batch draws it after its first map over the grid: the
// visit table of the shared positions replayed with float values (the table
// is built before the timing starts).
void BM_TriangleFillReplay(benchmark::State& state) {
    const Hrrr& h = hrrr();
    const auto positions = std::make_shared<const render::PixelPositions>(h.positions);
    const std::vector<float> values(h.values.begin(), h.values.end());
    const auto map = dense_scale();
    RgbaImage raster(kFrame.w, kFrame.h);
    render::fill_projected_triangles(raster, std::span<const float>(values), kNy, kNx, map, positions);
    for (auto _ : state) {
        std::fill(raster.bytes().begin(), raster.bytes().end(), 0);
        render::fill_projected_triangles(raster, std::span<const float>(values), kNy, kNx, map, positions);
        benchmark::DoNotOptimize(raster.bytes().data());
    }
}
BENCHMARK(BM_TriangleFillReplay)->Unit(benchmark::kMillisecond);

// The same field drawn from its projected coordinates, two rows of pixel
// positions at a time, as requests with more cells than pixels are.
void BM_DenseProjectedFill(benchmark::State& state) {
    const Hrrr& h = hrrr();
    std::vector<double> x, y;
    std::vector<float> values(h.values.begin(), h.values.end());
    for (std::size_t j = 0; j < kNy; ++j) {
        for (std::size_t i = 0; i < kNx; ++i) {
            x.push_back(double(i) / double(kNx - 1));
            y.push_back(double(j) / double(kNy - 1));
        }
    }
    const auto map = dense_scale();
    const render::DenseProjectedField field{values, {}, x, y, kNx, kNy};
    RgbaImage raster(kFrame.w, kFrame.h);
    for (auto _ : state) {
        std::fill(raster.bytes().begin(), raster.bytes().end(), 0);
        render::fill_dense_projected_field(raster, field, {0.0, 1.0, 0.0, 1.0}, map);
        benchmark::DoNotOptimize(raster.bytes().data());
    }
}
BENCHMARK(BM_DenseProjectedFill)->Unit(benchmark::kMillisecond);

void BM_InverseRaster(benchmark::State& state) {
    const Hrrr& h = hrrr();
    const std::size_t nx = 1440;
    const std::size_t ny = 721;
    overlay::InverseProjectedGrid grid{std::nullopt, h.lcc, {}, {}};
    std::vector<double> values;
    for (std::size_t j = 0; j < ny; ++j) {
        for (std::size_t i = 0; i < nx; ++i) {
            const double lat = -90 + 0.25 * double(j);
            const double lon = -180 + 0.25 * double(i);
            grid.lat.push_back(lat);
            grid.lon.push_back(lon);
            values.push_back(surface(lat, lon));
        }
    }
    const auto map = colormap();
    RgbaImage raster(kFrame.w, kFrame.h);
    for (auto _ : state) {
        std::fill(raster.bytes().begin(), raster.bytes().end(), 0);
        render::fill_inverse_raster(raster, values, ny, nx, grid, h.extent, map, false);
        benchmark::DoNotOptimize(raster.bytes().data());
    }
}
BENCHMARK(BM_InverseRaster)->Unit(benchmark::kMillisecond);

void BM_LabelledContours11(benchmark::State& state) {
    const Hrrr& h = hrrr();
    const auto every = static_cast<std::size_t>(state.range(0));
    overlay::ContourOverlay o;
    o.nx = (kNx - 1) / every + 1;
    o.ny = (kNy - 1) / every + 1;
    render::PixelPositions positions;
    for (std::size_t j = 0; j < kNy; j += every) {
        for (std::size_t i = 0; i < kNx; i += every) {
            o.values.push_back(h.values[j * kNx + i]);
            positions.push_back(h.positions[j * kNx + i]);
        }
    }
    for (int k = 0; k < 11; ++k) o.levels.push_back(996 + 3.0 * k);
    o.color = color::Rgba{20, 30, 40, 255}.to_u32();
    o.width = 1;
    o.labels = true;
    o.major_every = 2;
    RgbaImage canvas(1100, 850, {255, 255, 255, 255});
    std::size_t labels = 0;
    for (auto _ : state) {
        render::CanvasPainter painter(canvas);
        render::ContourLabelPlacer placer;
        render::draw_contour_overlays(painter, kFrame, {&o, 1}, &positions, nullptr, placer);
        render::paint_contour_labels(painter, placer);
        labels = placer.pending.size();
        benchmark::DoNotOptimize(canvas.bytes().data());
    }
    state.counters["labels"] = double(labels);
}
BENCHMARK(BM_LabelledContours11)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
