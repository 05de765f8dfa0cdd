#pragma once
// Plane geometry of contour output: points in the grid's own coordinates
// (normally projected metres) and polygons of open rings.

#include <span>
#include <vector>

namespace vorlant_contour::geometry {

struct Point2 {
    double x = 0;
    double y = 0;

    friend bool operator==(const Point2&, const Point2&) = default;
};

// A ring is open: its first point is not repeated at the end.
using Ring = std::vector<Point2>;

struct Polygon {
    Ring exterior;
    std::vector<Ring> holes;  // the engine never makes any

    friend bool operator==(const Polygon&, const Polygon&) = default;
};

// Half the absolute shoelace sum over consecutive points, closing the ring.
[[nodiscard]] double ring_area(std::span<const Point2> ring) noexcept;

}  // namespace vorlant_contour::geometry
