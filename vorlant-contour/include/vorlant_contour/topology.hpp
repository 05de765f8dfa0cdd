#pragma once
// What extraction produces: isoline segments per level and band polygons per
// cell and bin, each tagged with the cell it came from.

#include <cstddef>
#include <vector>

#include "vorlant_contour/geometry.hpp"
#include "vorlant_contour/levels.hpp"

namespace vorlant_contour::topology {

using geometry::Point2;
using geometry::Polygon;

struct ContourSegment {
    Point2 start;
    Point2 end;
    std::size_t column = 0;
    std::size_t row = 0;

    friend bool operator==(const ContourSegment&, const ContourSegment&) = default;
};

struct ContourLayer {
    double level = 0;
    std::vector<ContourSegment> segments;
};

struct BandPolygon {
    Polygon polygon;
    std::size_t bin = 0;  // index into FillTopology::bins
    std::size_t column = 0;
    std::size_t row = 0;
};

struct FillTopology {
    std::vector<double> thresholds;
    std::vector<levels::LevelBin> bins;
    levels::ExtendMode extend = levels::ExtendMode::Neither;
    std::vector<BandPolygon> polygons;  // cell by cell, row-major; bins ascending within a cell
};

}  // namespace vorlant_contour::topology
