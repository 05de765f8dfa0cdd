#pragma once
// What extraction produces: isoline segments per level and band polygons per
// cell and bin, each tagged with the cell it came from.

#include <cstddef>
#include <cstdint>
#include <span>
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

// The cell and bin of one polygon of the flat form.
struct BandCell {
    std::uint32_t bin = 0;
    std::uint32_t column = 0;
    std::uint32_t row = 0;

    friend bool operator==(const BandCell&, const BandCell&) = default;
};

// Band polygons of a run of grid rows in three flat lists, so that a whole
// grid costs a few allocations instead of one per polygon: polygon k is the
// open ring points[ring_start[k]] .. points[ring_start[k + 1] - 1] of
// cells[k]. The engine's polygons never have holes.
struct FlatBandPolygons {
    std::vector<Point2> points;
    std::vector<std::size_t> ring_start{0};  // one more entry than polygons
    std::vector<BandCell> cells;

    [[nodiscard]] std::size_t size() const noexcept { return cells.size(); }
    [[nodiscard]] std::span<const Point2> ring(std::size_t k) const noexcept {
        return {points.data() + ring_start[k], ring_start[k + 1] - ring_start[k]};
    }
};

// The polygons of FillTopology in the same order, split into parts of whole
// grid rows: parts[0] holds the first rows, and so on.
struct FlatFillTopology {
    std::vector<double> thresholds;
    std::vector<levels::LevelBin> bins;
    levels::ExtendMode extend = levels::ExtendMode::Neither;
    std::vector<FlatBandPolygons> parts;

    [[nodiscard]] std::size_t polygon_count() const noexcept {
        std::size_t n = 0;
        for (const auto& p : parts) n += p.size();
        return n;
    }
};

}  // namespace vorlant_contour::topology
