#pragma once
// The overlay records of a drawing plan: what the drawing code reads, in
// double precision and with colours packed as RGBA u32 (red in the lowest
// byte). The arrays are working buffers taken from the thread's render
// scratch and handed back to it when the map is finished.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vorlant_render/projection.hpp"

namespace vorlant_render::request {

// A latitude/longitude box in degrees, both bounds inclusive; west > east
// crosses the antimeridian.
struct GeographicClipBounds {
    double west = 0;
    double east = 0;
    double south = 0;
    double north = 0;

    // False for a non-finite coordinate; longitudes compare after wrapping
    // into (−180, 180]; a box spanning 359° or more covers every longitude.
    [[nodiscard]] bool contains(double lat, double lon) const noexcept;

    friend bool operator==(const GeographicClipBounds&, const GeographicClipBounds&) = default;
};

}  // namespace vorlant_render::request

namespace vorlant_render::overlay {

using Point = std::pair<double, double>;
using PointBuffer = std::vector<Point>;

struct ProjectedPolygon {
    std::vector<PointBuffer> rings;  // projected x, y
    std::uint32_t color = 0;
    std::uint8_t kind = 0;  // ocean, land, lake, filled contour band
};

struct ProjectedPolyline {
    PointBuffer points;
    std::uint32_t color = 0;
    std::uint32_t width = 0;
    std::uint8_t kind = 0;  // coastline, lake shore, border, state, county, other
};

// Read-only grid values kept in double or in single precision; a single
// value is widened (exactly) where it is read.
struct GridValues {
    const double* wide = nullptr;
    const float* narrow = nullptr;
    std::size_t size = 0;

    [[nodiscard]] double operator[](std::size_t k) const noexcept {
        return narrow ? static_cast<double>(narrow[k]) : wide[k];
    }
};

struct ContourOverlay {
    std::optional<std::uint64_t> major_every;
    std::vector<double> values;  // nx·ny, row-major; unused while `shared_values` is set
    // The request's own single-precision grid, read in place: the maps of a
    // batch that draw one contour field share it instead of each widening a
    // copy. It must not change while anything refers to it.
    std::shared_ptr<const std::vector<float>> shared_values;
    std::vector<double> levels;
    std::optional<std::uint32_t> major_width;
    std::size_t ny = 0;
    std::size_t nx = 0;
    std::uint32_t color = 0;
    std::uint32_t width = 0;
    bool labels = false;
    bool show_extrema = false;
    bool dashed = false;
    // The grid's rows go once round the globe: a row's last column lies
    // beside its first.
    bool closes_rows = false;

    // The values in use: the shared grid when set, else the own one.
    [[nodiscard]] GridValues grid_values() const noexcept {
        if (shared_values) return {nullptr, shared_values->data(), shared_values->size()};
        return {values.data(), nullptr, values.size()};
    }
};

// Where a wind's unit components go on the map's plane (x right, y up): `u`
// and `v` are the plane vectors of one unit of each. With `rotation` they are
// a rotation's columns, u = (cos, −sin) and v = (sin, cos) of the clockwise
// turn, and a wind keeps its length.
struct WindAxes {
    std::pair<double, double> u;
    std::pair<double, double> v;
    bool rotation = false;
};

// How a wind layer's components are taken onto a projected map: along the
// directions of the projection's local east and north at the point (its
// Jacobian's columns), after turning components that run along a projected
// grid's axes by the grid's own north. Where east and north cross at right
// angles (every map but Robinson) that is the turn by the angle of the map's
// north less the grid's; on Robinson, whose meridians lean across its
// straight parallels, a wind from the west runs along the parallel whatever
// the meridian's slope. The base grid's projected coordinates, and its
// latitudes and longitudes when the request holds them, are borrowed from
// the request.
struct WindTurn {
    projection::ProjectionProjector map;
    std::optional<projection::ProjectionProjector> grid;
    std::span<const double> x;
    std::span<const double> y;
    std::span<const float> lat;  // empty when the request carries no coordinates
    std::span<const float> lon;
    // False when the components already run along the map's axes (earth-
    // relative on a plane whose north is up everywhere, grid-relative on the
    // grid's own projection): they are drawn as given.
    bool turns = true;

    // The turn at grid point k as (sine, cosine) of its clockwise angle (none
    // at all when it does not turn); none where it cannot be told (a point
    // that does not project, the pole of a polar map, a grid north that needs
    // coordinates nobody has).
    [[nodiscard]] std::optional<std::pair<double, double>> at(std::size_t k) const noexcept;

    // The axes at grid point k: the turn's rotation where east and north
    // cross at right angles, else the directions of the local east and north
    // (the grid's axes turned onto them). At a pole of a polar map, where the
    // turn cannot be told, the pole's own east and north for the point's
    // column. None where they cannot be told.
    [[nodiscard]] std::optional<WindAxes> axes_at(std::size_t k) const noexcept;

    // The latitude of grid point k (the request's own, or taken back from
    // the map), NaN where none can be told.
    [[nodiscard]] double latitude_at(std::size_t k) const noexcept;
};

// The wind components of barbs and streamlines are the request's own 32-bit
// values, read in place, each times `scale` in 32-bit arithmetic and then
// widened (exactly) to double: drawing from them equals drawing from a
// converted, widened copy. The plan refers to them and must not outlive the
// request it was prepared from.
struct BarbOverlay {
    std::span<const float> u;
    std::span<const float> v;
    std::size_t ny = 0;
    std::size_t nx = 0;
    std::size_t stride_x = 1;
    std::size_t stride_y = 1;
    double length_px = 0;
    std::uint32_t color = 0;
    std::uint32_t width = 0;
    float scale = 1.0f;
    std::optional<WindTurn> turn = std::nullopt;  // none: u along the canvas's x axis, v up
};

struct StreamlineOverlay {
    std::span<const float> u;
    std::span<const float> v;
    std::size_t ny = 0;
    std::size_t nx = 0;
    std::size_t stride_x = 1;
    std::size_t stride_y = 1;
    std::size_t max_steps = 0;
    double step = 0;       // grid cells per step
    double min_speed = 0;  // tracing stops below it
    std::uint32_t color = 0;
    std::uint32_t width = 0;
    float scale = 1.0f;
    std::optional<WindTurn> turn = std::nullopt;  // as for barbs
};

// Requests carry this same record.
struct ProjectedPointMarker {
    double x = 0;
    double y = 0;
    std::uint32_t color = 0;
    std::uint32_t size = 0;
    std::uint32_t width = 0;
    std::uint8_t shape = 0;  // 0 circle outline, 1 plus, 2 cross, 3 filled disc of diameter `size`

    friend bool operator==(const ProjectedPointMarker&, const ProjectedPointMarker&) = default;
};

struct ProjectedPlaceLabelOverlay {
    std::optional<std::string> text;
    double x = 0;
    double y = 0;
    std::uint32_t dot_radius = 0;
    std::uint32_t dot_fill = 0;
    std::uint32_t dot_stroke = 0;
    std::uint32_t dot_stroke_width = 0;
    std::uint32_t text_color = 0;
    std::uint32_t halo_color = 0;
    std::uint32_t halo_width = 0;
    std::uint32_t text_size = 0;
    std::int32_t offset_x = 0;
    std::int32_t offset_y = 0;
    std::uint8_t anchor = 0;
    bool bold = false;
    std::uint8_t emphasis = 0;
};

// Projected coordinates of every grid point, borrowed from the request the
// plan was prepared from (which outlives the plan). When the request refers
// to shared coordinate grids, `shared_x` and `shared_y` are those grids and
// `x` and `y` view them: the pixel positions of such a grid are found again
// by the objects, without comparing the values.
struct ProjectedGrid {
    std::span<const double> x;
    std::span<const double> y;
    std::size_t nx = 0;
    std::size_t ny = 0;
    std::shared_ptr<const std::vector<double>> shared_x = nullptr;
    std::shared_ptr<const std::vector<double>> shared_y = nullptr;
};

// What the inverse raster fill samples: the target projection and the source
// grid's coordinates.
struct InverseProjectedGrid {
    std::optional<request::GeographicClipBounds> geographic_clip;
    projection::ProjectionProjector projector;
    std::vector<double> lat;
    std::vector<double> lon;
};

}  // namespace vorlant_render::overlay
