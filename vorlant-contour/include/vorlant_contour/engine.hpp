#pragma once
// Marching squares on arbitrary quadrilateral cells. Cells are contoured one
// at a time and independently. Isolines resolve saddle cells by the value at
// the cell centre (the mean of the corners). Filled bands split each cell
// into four triangles around its centre, clip them against a bin's value
// range and merge the pieces of one cell into polygons by cancelling the
// edges two pieces share; shared vertices are found through point keys
// quantised to 1e-9. Within a cell the centre value lies between the corner
// values, so no piece can enclose another: polygons never have holes.
//
// Tolerances: 1e-9 for coordinates, values and areas; 1e-18 for squared
// segment lengths. The engine holds no state; everything here may run on any
// thread.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "vorlant_contour/field.hpp"
#include "vorlant_contour/levels.hpp"
#include "vorlant_contour/topology.hpp"

namespace vorlant_contour::engine {

using geometry::Point2;
using geometry::Polygon;
using geometry::Ring;

// A position carrying a field value.
struct ValuedPoint {
    Point2 position;
    double value = 0;
};

struct CellSample {
    std::array<ValuedPoint, 4> corners;
    ValuedPoint centre;  // mean position and mean value (each sum × 0.25)

    [[nodiscard]] static CellSample from(const std::array<Point2, 4>& positions,
                                         const std::array<double, 4>& values) noexcept;

    // The centre and all four corners are finite and lie in the bin.
    [[nodiscard]] bool all_values_in_bin(const levels::LevelBin& bin) const noexcept;
    // The cell quadrilateral, cleaned; none when fewer than three points stay
    // or its area is 1e-9 or less.
    [[nodiscard]] std::optional<Polygon> full_cell_polygon() const;
};

// Coordinates × 1e9 rounded to the nearest integer, halves away from zero
// (saturating far outside any map). Equal keys are one vertex.
struct PointKey {
    std::int64_t x = 0;
    std::int64_t y = 0;

    [[nodiscard]] static PointKey of(Point2 p) noexcept;

    friend auto operator<=>(const PointKey&, const PointKey&) = default;
};

enum class ClipRule : std::uint8_t { KeepAtLeast, KeepBelow, KeepAtMost };

// Sutherland–Hodgman against one value threshold. An edge whose end values
// differ by 1e-9 or less crosses at its start.
[[nodiscard]] std::vector<ValuedPoint> clip_polygon(std::span<const ValuedPoint> polygon, double threshold,
                                                    ClipRule rule);

// Drops points within 1e-9 (in both x and y) of the previous kept point, then
// a last point within 1e-9 of the first.
[[nodiscard]] Ring sanitize_ring(std::span<const Point2> ring);

// The fragments of one cell and one bin merged into polygons: edges shared by
// two fragments cancel, the rest are walked into rings.
[[nodiscard]] std::vector<Polygon> merge_fragments(std::span<const Ring> fragments);

class ContourEngine {
public:
    // The segments of one cell at one level, in the order of the case table.
    [[nodiscard]] static std::vector<topology::ContourSegment> contour_segments_for_cell(const CellSample& sample,
                                                                                         double level);
    // The cleaned triangle pieces of a cell inside one bin.
    [[nodiscard]] static std::vector<Ring> band_fragments_for_cell(const CellSample& sample,
                                                                   const levels::LevelBin& bin);

    // One layer per level, in the order given.
    [[nodiscard]] std::vector<topology::ContourLayer> extract_isolines(const field::ScalarField2D& field,
                                                                       std::span<const double> levels) const;
    [[nodiscard]] topology::FillTopology extract_filled_bands(const field::ScalarField2D& field,
                                                              const levels::LevelBins& bins) const;
    // The same polygons in flat lists. Parts of `rows_per_part` grid rows
    // (0: a size chosen for the grid) are built side by side on the shared
    // oneTBB pool; the result does not depend on the split.
    [[nodiscard]] topology::FlatFillTopology extract_filled_bands_flat(const field::ScalarField2D& field,
                                                                       const levels::LevelBins& bins,
                                                                       std::size_t rows_per_part = 0) const;
};

}  // namespace vorlant_contour::engine
