#pragma once
// Projected maps: a latitude/longitude grid turned into the view a render
// request carries. Every grid point is projected, the frame's extent is taken
// from the grid (or from a geographic crop's outline), padded and widened to
// the frame's aspect ratio, and the basemap lines and fills are projected,
// densified and cut to that frame, with an optional graticule. A map is built
// once per grid and output size and copied into each request.
//
// Coordinates are those of the projection: degrees for the geographic
// projection, metres for the others, x east and y north. Geographic bounds
// are (west, east, south, north) in degrees, longitudes in any range; a box
// whose normalised west lies east of its east crosses the antimeridian.

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vorlant_base/env.hpp"
#include "vorlant_base/result.hpp"
#include "vorlant_render/features.hpp"
#include "vorlant_render/overlay.hpp"
#include "vorlant_render/projection.hpp"
#include "vorlant_render/request.hpp"

namespace vorlant_render::projected_map {

using projection::ProjectionProjector;
using projection::ProjectionSpec;
using vorlant_base::Result;

struct GeographicBounds {
    double west = 0;
    double east = 0;
    double south = 0;
    double north = 0;

    // Degrees of longitude covered eastwards from west to east; |east − west|
    // (at most 360) when that is 359 or more, which means every longitude.
    [[nodiscard]] double longitude_span() const noexcept;

    // The meridian halfway from west to east, in (-180, 180]; 0 when the
    // bounds take in every longitude.
    [[nodiscard]] double centre_longitude() const noexcept;

    // Inclusive on every edge; false for a non-finite coordinate.
    [[nodiscard]] bool contains(double lat, double lon) const noexcept;

    friend bool operator==(const GeographicBounds&, const GeographicBounds&) = default;
};

// GeographicBounds::contains, with what depends on the bounds alone worked
// out once for the many points of a grid: the one box test of every caller.
class GeographicBoundsTest {
public:
    explicit GeographicBoundsTest(const GeographicBounds& b) noexcept
        : south_(b.south), north_(b.north), every_longitude_(b.longitude_span() >= 359.0),
          west_(projection::normalize_longitude(b.west)), east_(projection::normalize_longitude(b.east)) {}

    // A span of 359 degrees or more takes in every longitude.
    [[nodiscard]] bool every_longitude() const noexcept { return every_longitude_; }

    [[nodiscard]] bool contains(double lat, double lon) const noexcept {
        if (!std::isfinite(lat) || !std::isfinite(lon) || lat < south_ || lat > north_) return false;
        if (every_longitude_) return true;
        const double l = projection::normalize_longitude(lon);
        return west_ <= east_ ? (west_ <= l && l <= east_) : (l >= west_ || l <= east_);
    }

private:
    double south_, north_;
    bool every_longitude_;
    double west_, east_;  // normalised
};

// Which basemap set a map draws: regional, continental or near-global.
enum class BasemapDetail : std::uint8_t { Conus, Broad, World };
// Tinted land and water, white land and water with darker lines, or nothing
// (no basemap and no graticule).
enum class BasemapStyle : std::uint8_t { Filled, White, NoBasemap };

struct ProjectedMapOptions {
    std::optional<double> reference_latitude;  // for a Lambert conformal projection
    // The frame's box: its outline sets the extent, and basemap fills keep
    // the rings with a vertex in it and those the frame shows in one piece
    // beyond it (lines are cut by the frame alone).
    std::optional<GeographicBounds> crop_bounds;
    std::optional<ProjectionSpec> projection;  // absent: inferred from the grid
    double target_aspect = 1.0;                // frame width / height in pixels; 1e-6 at least
    double pad_fraction = 0.0;                 // of the projected extent; negative counts as 0
    double polygon_margin = 0.0;  // fraction of the extent within which basemap fills are kept
    double line_margin = 0.0;     // the same for basemap lines
    BasemapDetail detail = BasemapDetail::Conus;
    BasemapStyle style = BasemapStyle::Filled;
};

// What went wrong, as the text users see.
struct ProjectedMapError {
    std::string text;

    [[nodiscard]] const std::string& message() const noexcept { return text; }
    friend bool operator==(const ProjectedMapError&, const ProjectedMapError&) = default;
};

// A grid evenly spaced on a map's plane: point (i, j), column i of row j,
// lies at at(i, j), the centre (ic, jc) in grid indices at (xc, yc) plus
// whole steps along the rows (xi, yi) and the columns (xj, yj). The cells of
// such a grid tile one parallelogram, so what a frame shows of it is index
// arithmetic.
struct GridLattice {
    std::size_t nx = 0;
    std::size_t ny = 0;
    double ic = 0, jc = 0;  // the centre in grid indices
    double xc = 0, yc = 0;  // and on the plane
    double xi = 0, yi = 0;  // one step along a row
    double xj = 0, yj = 0;  // one step along a column

    [[nodiscard]] std::pair<double, double> at(std::size_t i, std::size_t j) const noexcept {
        const double di = double(i) - ic;
        const double dj = double(j) - jc;
        return {xc + xi * di + xj * dj, yc + yi * di + yj * dj};
    }
    // The fractional grid indices (i, j) of the plane point (x, y); nothing
    // when the steps do not span the plane.
    [[nodiscard]] std::optional<std::pair<double, double>> indices(double x, double y) const noexcept;

    friend bool operator==(const GridLattice&, const GridLattice&) = default;
};

struct ProjectedMap {
    // Set by the products that draw a geographic field by inverse raster;
    // never by the builders here.
    std::optional<request::InverseRasterProjection> inverse_raster;
    // Set by the products: the frame shows (nearly) the whole globe, and every
    // map drawn on it takes the near-global look (no domain frame).
    bool near_global_frame = false;
    std::vector<double> x;  // one per grid point, non-finite where a point does not project
    std::vector<double> y;
    std::vector<overlay::ProjectedPolyline> lines;  // graticule first, then basemap layers in order
    std::vector<overlay::ProjectedPolygon> polygons;
    double x_min = 0;
    double x_max = 0;
    double y_min = 0;
    double y_max = 0;
    // The projection of x and y (the builders here set it), which the
    // request's projected domain carries so that winds are turned to its
    // north.
    std::optional<ProjectionProjector> projection;
    // rows_close_round_globe of the grid the builders projected.
    bool closes_rows = false;
    // Set when the builder placed the grid's points by a lattice (a grid on
    // its own Lambert, polar or Mercator plane): x and y of point (i, j) are
    // exactly lattice->at(i, j).
    std::optional<GridLattice> lattice;
};

// Whether the rows of a latitude/longitude mesh (row-major, a row being the
// run of points at the first point's latitude) go once round the globe
// without repeating their first column: along the first, middle and last
// rows the last point one step of the first two points on lands on the
// first, and the steps between neighbours with that one back make a full
// turn (within a hundredth of a step; a column stored twice inside the row
// is a step of nothing). A map of such a grid misses the cells
// from each row's last column back to its first unless they are drawn.
[[nodiscard]] bool rows_close_round_globe(std::span<const float> lats, std::span<const float> lons) noexcept;

// The options' projection (or one inferred from the grid) prepared for the
// grid. A geographic projection with a crop is centred on the crop.
[[nodiscard]] Result<ProjectionProjector, ProjectedMapError> resolved_projector(std::span<const float> lats,
                                                                                std::span<const float> lons,
                                                                                const ProjectedMapOptions& options);

// Projects every grid point and frames the result: the extent of the finite
// points (or of the crop's sampled outline when a crop is given), padded,
// then widened along one axis to the target aspect.
[[nodiscard]] Result<request::ProjectedDomain, ProjectedMapError> project_domain(
    std::span<const float> lats, std::span<const float> lons, const ProjectionProjector& projector,
    const std::optional<GeographicBounds>& crop_bounds, double pad_fraction, double target_aspect);

// The grid projected without basemap: checks the arrays, resolves the
// projector and frames the domain.
[[nodiscard]] Result<request::ProjectedDomain, ProjectedMapError> build_projected_domain(
    std::span<const float> lats, std::span<const float> lons, const ProjectedMapOptions& options);

// The rectangle lines are cut to, in projected units, edges inclusive.
struct ClipRect {
    double x_min = 0;
    double x_max = 0;
    double y_min = 0;
    double y_max = 0;
};

// A line being cut: the points of its current run, and the last point fed
// when it projected and passed the filter (inside the clip or not).
struct LineRun {
    overlay::PointBuffer points;
    std::optional<overlay::Point> last;

    [[nodiscard]] bool empty() const noexcept { return points.empty(); }
};

// Feeds one geographic point of a line into the cutter. A point outside the
// filter, or one that does not project, ends the current run; a jump longer
// than `max_jump` (projected units) from the last point fed ends it too.
// Otherwise the line is cut where it crosses the clip's edge: the piece from
// the last point fed to this one that lies inside the clip (edges inclusive)
// joins the run, which ends where the piece leaves the clip. So a line runs
// on to the clip's edge however far apart its points are. Runs of two points
// or more become lines.
void push_projected_line_point(std::vector<overlay::ProjectedPolyline>& lines, LineRun& run,
                               const ProjectionProjector& projector, const std::optional<GeographicBounds>& filter,
                               const ClipRect& clip, std::uint32_t color, std::uint32_t width, std::uint8_t kind,
                               double max_jump, double lon, double lat);

// Ends the current run: emitted as a line when it has two points or more;
// the next point fed starts afresh.
void close_projected_line(std::vector<overlay::ProjectedPolyline>& lines, LineRun& run, std::uint32_t color,
                          std::uint32_t width, std::uint8_t kind);

// The points a polyline or ring is drawn through: between two finite vertices
// the shorter way round in longitude, in equal steps of at most `step_deg` in
// longitude and latitude, longitudes normalised; the first vertex as given.
[[nodiscard]] std::vector<features::LonLat> densified(std::span<const features::LonLat> vertices, double step_deg);

// The whole map with the process's basemap sets and environment
// (VORLANT_BASEMAP_GRATICULE).
[[nodiscard]] Result<ProjectedMap, ProjectedMapError> build_projected_map_with_options(
    std::span<const float> lats, std::span<const float> lons, const ProjectedMapOptions& options);

// The same with the basemap sets of `basemap` and the settings of `env`.
[[nodiscard]] Result<ProjectedMap, ProjectedMapError> build_projected_map_with_options(
    std::span<const float> lats, std::span<const float> lons, const ProjectedMapOptions& options,
    const features::BasemapCatalog& basemap, const vorlant_base::Environment& env);

// Hands the map's coordinate arrays over to the next map built (a few
// large ones are kept by the process); the map is left without them.
void give_back_coordinates(ProjectedMap& map) noexcept;

// Makes sure the process keeps a pair of coordinate arrays with room for
// `n` points, their memory mapped, for the next map built (a no-op when it
// keeps one, or for small grids). Meant to run beside other work before a
// map of a grid the process has not drawn recently is built.
void keep_coordinate_arrays_for(std::size_t n) noexcept;

// The map shared; when its last owner lets go, its coordinate arrays are
// given back for the next map.
[[nodiscard]] std::shared_ptr<const ProjectedMap> shared_projected_map(ProjectedMap&& map);

}  // namespace vorlant_render::projected_map

namespace vorlant_render::request {

// Copies the map into the request: its projected domain (with its
// projection), lines, polygons and inverse-raster projection replace the
// request's; underlays, place labels, markers and everything else stay.
// Never fails.
void apply_projected_map(MapRenderRequest& request, const projected_map::ProjectedMap& map);
// The same, but the request's projected domain refers to the map's
// coordinates instead of copying them; the map must not change while any
// request refers to it.
void apply_projected_map(MapRenderRequest& request, const std::shared_ptr<const projected_map::ProjectedMap>& map);
// As the shared form above, with the map's lines and polygons referred to
// as the request's shared geometry instead of copied: the request's own
// lists start empty, and what is added to them is drawn after the map's.
void refer_projected_map(MapRenderRequest& request, const std::shared_ptr<const projected_map::ProjectedMap>& map);

}  // namespace vorlant_render::request
