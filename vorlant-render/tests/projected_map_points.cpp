// Builds the CONUS projected map of a grid and writes what the comparison
// with pyproj (tests/test_projected_map_vs_pyproj.py) reads:
//
//   projected_map_points LATLON.f32 OUT_DIR TL1 TL2 LON0
//
// LATLON.f32 holds n latitudes then n longitudes (float32, native order). The
// map uses a Lambert conformal projection with the given true latitudes and
// central longitude, the reference latitude derived from the grid, and the
// white CONUS basemap. OUT_DIR receives, as float64 files: grid_xy (x then
// y), coast_lonlat (every densified coastline point fed to the cutter, lon
// and lat interleaved), coast_xy (those points projected) and map_coast_xy
// (the points of the map's coastline lines); and meta.txt with the reference
// latitude, the extent and the line counts.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "vorlant_render/projected_map.hpp"

namespace pm = vorlant_render::projected_map;
namespace fs = std::filesystem;

namespace {

void write_f64(const fs::path& p, const std::vector<double>& v) {
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(double)));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: projected_map_points LATLON.f32 OUT_DIR TL1 TL2 LON0\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::size_t n = bytes.size() / 8;
    std::vector<float> lat(n), lon(n);
    std::memcpy(lat.data(), bytes.data(), n * 4);
    std::memcpy(lon.data(), bytes.data() + n * 4, n * 4);

    pm::ProjectedMapOptions o;
    o.projection = pm::ProjectionSpec(pm::ProjectionSpec::LambertConformal{
        std::strtod(argv[3], nullptr), std::strtod(argv[4], nullptr), std::strtod(argv[5], nullptr)});
    o.detail = pm::BasemapDetail::Conus;
    o.style = pm::BasemapStyle::White;
    o.target_aspect = 1.3;
    o.pad_fraction = 0.02;
    auto map = pm::build_projected_map_with_options(lat, lon, o);
    if (!map) {
        std::fprintf(stderr, "%s\n", map.error().message().c_str());
        return 1;
    }
    const auto projector = pm::resolved_projector(lat, lon, o).value();
    const auto& lambert = std::get<vorlant_render::projection::LambertConformal>(projector.value);

    const fs::path out = argv[2];
    std::vector<double> grid = map->x;
    grid.insert(grid.end(), map->y.begin(), map->y.end());
    write_f64(out / "grid_xy", grid);

    std::vector<double> lonlat, xy;
    for (const auto& layer : vorlant_render::features::process_basemap().conus_features(true)) {
        if (layer.kind != 0) continue;
        for (const auto& line : layer.lines) {
            for (const auto& [plon, plat] : pm::densified(line, 0.65)) {
                lonlat.push_back(plon);
                lonlat.push_back(plat);
                const auto [x, y] = projector.project(plat, plon);
                xy.push_back(x);
                xy.push_back(y);
            }
        }
    }
    write_f64(out / "coast_lonlat", lonlat);
    write_f64(out / "coast_xy", xy);

    std::vector<double> map_xy;
    std::size_t coast_lines = 0;
    for (const auto& line : map->lines) {
        if (line.kind != 0) continue;
        ++coast_lines;
        for (const auto& [x, y] : line.points) {
            map_xy.push_back(x);
            map_xy.push_back(y);
        }
    }
    write_f64(out / "map_coast_xy", map_xy);

    std::FILE* meta = std::fopen((out / "meta.txt").c_str(), "w");
    std::fprintf(meta, "reference_latitude %.17g\n", lambert.reference_latitude);
    std::fprintf(meta, "extent %.17g %.17g %.17g %.17g\n", map->x_min, map->x_max, map->y_min, map->y_max);
    std::fprintf(meta, "lines %zu coast_lines %zu polygons %zu\n", map->lines.size(), coast_lines,
                 map->polygons.size());
    std::fclose(meta);
    return 0;
}
