// Draws the wind barbs of a two-row grid on a projected map through the
// renderer's plan and prints where each staff points, so that the comparison
// with PROJ (tests/test_wind_directions_vs_pyproj.py) can check the
// directions against the map's meridians:
//
//   wind_staffs MAP... [axes GRID...]
//   wind_staffs streamlines NX MAP... [axes GRID...]
//
// MAP and GRID are projections as project_points takes them (lambert TL1 TL2
// LON0, polar north|south TSLAT LON0, albers SP1 SP2 LON0 LAT0, mercator
// TSLAT LON0, robinson LON0, geographic). Without "axes" the winds are
// earth-relative; with it they run along GRID's x and y axes. Stdin holds
// "lat lon u v" lines, the first half the grid's first row and the second
// half its second. Prints "k x y tip_x tip_y" per barb drawn (canvas pixels
// of the grid point and of the staff's far end, on a 2001 × 2001 frame whose
// pixels are square in projected units) and "k calm" for a calm dot.
//
// With "streamlines" the rows hold NX points each and the grid's streamlines
// are drawn instead: prints "p k x y" (canvas pixel of grid point k) for
// every point on the map, then "s x0 y0 x1 y1" per streamline segment.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "recording_painter.hpp"
#include "vorlant_render/image_pass.hpp"
#include "vorlant_render/pipeline.hpp"
#include "vorlant_render/projected_map.hpp"
#include "vorlant_render/wind.hpp"

namespace vr = vorlant_render;
using vr::projection::ProjectionSpec;

namespace {

double num(const char* s) { return std::strtod(s, nullptr); }

// A projection from argv[i...]; i is moved past it.
std::optional<ProjectionSpec> spec_at(int argc, char** argv, int& i) {
    if (i >= argc) return std::nullopt;
    const std::string_view kind = argv[i];
    const auto has = [&](int n) { return i + n < argc; };
    std::optional<ProjectionSpec> s;
    if (kind == "lambert" && has(3)) {
        s = ProjectionSpec::LambertConformal{num(argv[i + 1]), num(argv[i + 2]), num(argv[i + 3])};
        i += 4;
    } else if (kind == "polar" && has(3)) {
        s = ProjectionSpec::PolarStereographic{std::string_view(argv[i + 1]) == "south", num(argv[i + 2]),
                                               num(argv[i + 3])};
        i += 4;
    } else if (kind == "albers" && has(4)) {
        s = ProjectionSpec::AlbersEqualArea{num(argv[i + 1]), num(argv[i + 2]), num(argv[i + 3]), num(argv[i + 4])};
        i += 5;
    } else if (kind == "mercator" && has(2)) {
        s = ProjectionSpec::Mercator{num(argv[i + 1]), num(argv[i + 2])};
        i += 3;
    } else if (kind == "robinson" && has(1)) {
        s = ProjectionSpec::Robinson{num(argv[i + 1])};
        i += 2;
    } else if (kind == "geographic") {
        s = ProjectionSpec::Geographic{};
        i += 1;
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    int i = 1;
    std::size_t row_length = 0;  // barbs: half the points
    const bool streamlines = argc > 2 && std::string_view(argv[1]) == "streamlines";
    if (streamlines) {
        row_length = std::size_t(std::strtoul(argv[2], nullptr, 10));
        i = 3;
    }
    const auto map_spec = spec_at(argc, argv, i);
    std::optional<ProjectionSpec> axes;
    if (map_spec && i < argc && std::string_view(argv[i]) == "axes") {
        ++i;
        axes = spec_at(argc, argv, i);
        if (!axes) i = -1;
    }
    if (!map_spec || i != argc) {
        std::fprintf(stderr, "usage: wind_staffs [streamlines NX] MAP... [axes GRID...] < lat-lon-u-v lines\n");
        return 2;
    }
    std::vector<float> lat, lon, u, v;
    for (double a, b, c, d; std::scanf("%lf %lf %lf %lf", &a, &b, &c, &d) == 4;) {
        lat.push_back(float(a));
        lon.push_back(float(b));
        u.push_back(float(c));
        v.push_back(float(d));
    }
    const std::size_t n = lat.size();
    const std::size_t nx = streamlines ? row_length : n / 2;
    if (n < 4 || nx < 2 || n % nx != 0 || n / nx < 2) {
        std::fprintf(stderr, "need at least two rows of at least two points\n");
        return 2;
    }
    const std::size_t ny = n / nx;

    vr::projected_map::ProjectedMapOptions o;
    o.projection = *map_spec;
    o.style = vr::projected_map::BasemapStyle::NoBasemap;
    o.target_aspect = 1.0;
    o.pad_fraction = 0.5;  // every barb well inside the frame
    auto map = vr::projected_map::build_projected_map_with_options(lat, lon, o);
    if (!map) {
        std::fprintf(stderr, "%s\n", map.error().message().c_str());
        return 1;
    }
    auto grid = vr::request::LatLonGrid::make(nx, ny, lat, lon).value();
    auto field = vr::request::Field2D::make("f", "", grid, std::vector<float>(n, 0.0f)).value();
    auto request = vr::request::MapRenderRequest::contour_only(field);
    if (streamlines) {
        // A seed at every point, steps of a tenth of a cell.
        request.wind_streamlines.push_back({u, v, 1, 1, 20, 0.1, 0.0, {0, 0, 0, 255}, 1});
        request.wind_streamlines.back().grid_axes = axes;
    } else {
        vr::request::WindBarbLayer layer;
        layer.u = u;
        layer.v = v;
        layer.style = {1, 1, 20.0, {0, 0, 0, 255}, 1};
        layer.grid_axes = axes;
        request.wind_barbs.push_back(std::move(layer));
    }
    vr::request::apply_projected_map(request, *map);

    constexpr std::uint32_t kSide = 2001;
    const vr::render::MapFrame frame{0, 0, kSide, kSide};
    const auto& d = *request.projected_domain;
    const vr::render::PixelPositions positions =
        vr::render::compute_projected_pixel_positions(d.xs(), d.ys(), d.extent, kSide, kSide);
    vr::recording::RecordingPainter painter;
    auto drawn = vr::with_render_state_with_style(
        request, vr::presentation::StaticPlotStyle::Default,
        [&](std::span<const double>, std::size_t, std::size_t, const vr::render::RenderOpts& plan) {
            if (streamlines) {
                vr::render::draw_streamlines(painter, frame, plan.streamlines, &positions, nullptr);
            } else {
                vr::render::draw_wind_barbs(painter, frame, plan.barbs, &positions, nullptr);
            }
            return 0;
        });
    if (!drawn) {
        std::fprintf(stderr, "%s\n", drawn.error().message().c_str());
        return 1;
    }
    if (streamlines) {
        for (std::size_t k = 0; k < n; ++k) {
            if (positions[k]) std::printf("p %zu %.9f %.9f\n", k, positions[k]->first, positions[k]->second);
        }
        for (const auto& s : painter.strokes) std::printf("s %.9f %.9f %.9f %.9f\n", s.x0, s.y0, s.x1, s.y1);
        return 0;
    }
    for (std::size_t k = 0; k < n; ++k) {
        if (!positions[k]) continue;
        const auto [x, y] = *positions[k];
        for (const auto& s : painter.strokes) {
            if (s.x1 == x && s.y1 == y) {
                std::printf("%zu %.9f %.9f %.9f %.9f\n", k, x, y, s.x0, s.y0);
                break;
            }
        }
        for (const auto& c : painter.discs) {
            if (c.cx == x && c.cy == y) std::printf("%zu calm\n", k);
        }
    }
    return 0;
}
