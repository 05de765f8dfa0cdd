// point_probe GRIB2_FILE MODEL: reads "lat lon" lines on standard input and
// prints, per line, the nearest grid point of the file's 2 m temperature by
// the point series' rule and its inverse-distance neighbours and value, as
// one JSON object. The comparison tests hold these against numpy on ecCodes'
// coordinates and values.

#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

#include <fmt/format.h>

#include "point_extraction.hpp"
#include "vorlant_base/float_text.hpp"
#include "vorlant_products/series/point_series.hpp"

int main(int argc, char** argv) {
    using namespace vorlant_products::point_timeseries;
    if (argc != 3) {
        std::cerr << "usage: point_probe GRIB2_FILE MODEL\n";
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto model = vorlant_core::ModelId::from_str(argv[2]);
    const vorlant_core::FieldSelector t2m{vorlant_core::CanonicalField::Temperature,
                                          vorlant_core::VerticalSelector::height_above_ground(2), {}};
    const auto extracted = extract_point_fields(*model, bytes, std::nullopt, {t2m}, vorlant_io::ReadAt{});
    if (!model || !extracted || extracted->fields.empty()) {
        std::cerr << (extracted ? std::string("no 2 m temperature") : extracted.error().message()) << "\n";
        return 1;
    }
    const auto& field = extracted->fields.front();
    const auto num = [](double v) { return vorlant_base::json_number_text(v); };
    double lat = 0, lon = 0;
    while (std::cin >> lat >> lon) {
        const auto nearest = nearest_grid_point(lat, lon, field.grid->lat, field.grid->lon);
        const auto idw = vorlant_core::sample_field_point(*field.grid, field.values, lat, lon, true);
        std::string neighbours;
        for (const auto& n : idw.neighbors) {
            if (!neighbours.empty()) neighbours += ",";
            neighbours += fmt::format("[{},{}]", n.index, num(n.weight));
        }
        std::cout << fmt::format(
            "{{\"nearest\":{},\"distance\":{},\"lat\":{},\"lon\":{},\"value\":{},\"idw\":[{}],\"idw_value\":{}}}\n",
            nearest ? std::to_string(nearest->index) : "null", nearest ? num(nearest->distance_score) : "null",
            nearest ? num(field.grid->lat[nearest->index]) : "null", nearest ? num(field.grid->lon[nearest->index]) : "null",
            nearest ? num(field.values[nearest->index]) : "null", neighbours, idw.value ? num(*idw.value) : "null");
    }
    return 0;
}
