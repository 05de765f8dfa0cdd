// Prints what the basemap reader finds in a shapefile, for comparison with
// shapelib's shpdump:
//
//   vorlant_render_shape_counts FILE.shp
//
// one line per record, "type part_size part_size ...", then
// "lines N" and "polygons N" (the counts the two loaders keep), or
// "error MESSAGE".

#include <cstdio>

#include "vorlant_render/features.hpp"

using namespace vorlant_render::features;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE.shp\n", argv[0]);
        return 2;
    }
    const auto records = read_shapefile(argv[1]);
    if (!records) {
        std::printf("error %s\n", records.error().message().c_str());
        return 0;
    }
    for (const ShapeRecord& r : *records) {
        std::printf("%d", r.type);
        for (std::size_t i = 0; i < r.parts.size(); ++i) {
            const std::size_t end = i + 1 < r.parts.size() ? static_cast<std::size_t>(r.parts[i + 1]) : r.points.size();
            std::printf(" %zu", end - static_cast<std::size_t>(r.parts[i]));
        }
        std::printf("\n");
    }
    std::printf("lines %zu\n", load_lines_from_shapefile(argv[1])->size());
    std::printf("polygons %zu\n", load_polygons_from_shapefile(argv[1])->size());
    return 0;
}
