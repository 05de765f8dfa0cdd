#pragma once
// How a map product shows its domain: the presentation projection chosen
// from the domain's bounds, the source grid's native projection and the
// operator's VORLANT_PROJECTION_VARIANT; the Lambert reference latitude of the
// known North American boxes; the frame bounds of a plate carrée map that
// fill the frame's aspect; and the projected map every product draws on,
// with its frame source, padding, basemap detail and the inverse-raster
// projection of latitude/longitude meshes. Settings are read at every call.
//
// Bounds are (west, east, south, north) in degrees; longitudes are compared
// after normalisation into (-180, 180].

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vorlant_base/env.hpp"
#include "vorlant_core/grid.hpp"
#include "vorlant_products/plans/records.hpp"
#include "vorlant_products/plans/shared_context.hpp"
#include "vorlant_render/presentation.hpp"
#include "vorlant_render/projected_map.hpp"

namespace vorlant_products::direct {

using vorlant_base::Environment;
using vorlant_core::NativeGridProjection;
using vorlant_render::projected_map::GeographicBounds;
using vorlant_render::projected_map::ProjectedMap;
using vorlant_render::projected_map::ProjectedMapError;
using vorlant_render::projected_map::ProjectedMapOptions;
using vorlant_render::projection::ProjectionSpec;
using vorlant_render::request::InverseRasterProjection;

// The operator's override of the presentation projection.
enum class PresentationProjectionVariant : std::uint8_t {
    Default,
    AlbersEqualArea,
    Geographic,
    Mercator,
    TessalyLambert,
    Robinson,
};

// VORLANT_PROJECTION_VARIANT, trimmed, lower-cased and without "-" and "_":
// "aea"/"albers"/"albersequalarea", "crop"/"geographic"/"rectangular"/
// "platecarree", "webmap"/"mercator"/"webmercator", "tessaly"/
// "tessalylambert", "atlas"/"robinson"; anything else Default.
[[nodiscard]] PresentationProjectionVariant projection_presentation_variant(
    const Environment& env = Environment::process());

// A native grid projection as the presentation projection of the same name
// and values; Other becomes an unsupported template (which no projector
// draws).
[[nodiscard]] ProjectionSpec projection_spec_of_native(const NativeGridProjection& native);

// The axes a native grid's winds run along, for the renderer to turn them
// from: the grid's projection when its winds are grid-relative, none when
// they are east and north (or the grid is unknown).
[[nodiscard]] std::optional<ProjectionSpec> wind_grid_axes(const std::optional<NativeGridProjection>& native);

// Turns the winds of a native grid to east and north: back by the angle of
// the meridian on the axes of `wind_grid_axes`, the turn the renderer gives
// them against a map whose north is up; nothing for winds that are east and
// north already.
class EarthRelativeWinds {
public:
    // None when the axes' projection cannot be built (a grid template the
    // renderer cannot draw).
    [[nodiscard]] static std::optional<EarthRelativeWinds> of(const std::optional<NativeGridProjection>& native);

    // (u, v) at a point of the grid (degrees) as east and north components;
    // none where the meridian's angle cannot be told.
    [[nodiscard]] std::optional<std::pair<double, double>> operator()(double lat, double lon, double u,
                                                                      double v) const;

private:
    std::optional<vorlant_render::projection::ProjectionProjector> axes_;  // none: east and north already
};

// Winds as components along the axes of the grid they lie on (x along a
// row, y across the rows towards the north side), the one rule by which the
// derived fields take their winds: where the native projection says they
// are grid-relative they already are; earth-relative ones (east, north) are
// turned by the angle of the local meridian to the grid's y axis on a
// projected grid (Lambert, polar stereographic), and stay as they are on a
// latitude/longitude or Mercator grid, whose axes are east and north. A grid
// of unknown projection is taken as its winds say. u and v are turned in
// place, point by point with lat and lon (degrees).
void winds_along_grid_axes(const std::optional<NativeGridProjection>& native, std::span<const double> lat,
                           std::span<const double> lon, std::span<double> u, std::span<double> v);

// The span terms of bounds.
[[nodiscard]] double latitude_span(const GeographicBounds& b) noexcept;
// At least 100 degrees of latitude and 300 of longitude.
[[nodiscard]] bool is_near_global(const GeographicBounds& b) noexcept;
// The CONUS box: west -132 .. east -60, south 20 .. north 56, spans 5..38 by 8..75.
[[nodiscard]] bool is_conus_lambert_candidate(const GeographicBounds& b) noexcept;
// The North America box: west -180 .. east -35, south -5 .. north 88, spans
// at least 45 by 80..155.
[[nodiscard]] bool is_north_america_box(const GeographicBounds& b) noexcept;

// Polar stereographic near the poles, plate carrée for large boxes outside
// CONUS, else a Lambert cone fitted to the box's latitudes.
[[nodiscard]] ProjectionSpec regional_presentation_projection(const GeographicBounds& b);
// Robinson for near-global bounds; else the native projection when it is not
// geographic; else by the variant.
[[nodiscard]] ProjectionSpec presentation_projection_for_bounds(const std::optional<NativeGridProjection>& native,
                                                                const GeographicBounds& b,
                                                                PresentationProjectionVariant variant);
// 39 for the CONUS box, 45 for the North America box; none for a projected
// native grid, for near-global bounds and for other boxes.
[[nodiscard]] std::optional<double> reference_latitude_for_projection_variant(
    const std::optional<NativeGridProjection>& native, const GeographicBounds& b);
// The bounds widened in longitude or latitude to the frame's aspect when the
// projection is geographic and the bounds are not near-global; otherwise as
// given. A frame 360 degrees wide spans every longitude (west = centre - 180,
// east = centre + 180, not normalised).
[[nodiscard]] GeographicBounds presentation_frame_bounds_for_projection(const GeographicBounds& b,
                                                                        const std::optional<ProjectionSpec>& projection,
                                                                        double target_aspect);
// The width-to-height ratio of a product map's frame on a width × height
// canvas in the visual mode: the frame the renderer lays out with a colour
// bar, a title and a domain frame, at the chrome scale the maps are drawn
// with (the fixed scale of the environment when none is given). Every lane
// builds its projected map for this ratio, so that the direct, derived and
// windowed maps of one domain show the same part of the earth in the same
// frame.
[[nodiscard]] double product_frame_aspect(vorlant_render::presentation::ProductVisualMode mode, std::uint32_t width,
                                          std::uint32_t height, const vorlant_render::request::ChromeScale& chrome,
                                          const Environment& env = Environment::process());
[[nodiscard]] double product_frame_aspect(vorlant_render::presentation::ProductVisualMode mode, std::uint32_t width,
                                          std::uint32_t height, const Environment& env = Environment::process());
// The frame bounds of a direct field's map on a canvas of width × height in
// the visual mode (colour bar, title and domain frame on, the fixed chrome
// scale of the environment).
[[nodiscard]] GeographicBounds render_bounds_for_direct_field(const vorlant_core::SelectedField2D& field,
                                                              const GeographicBounds& b,
                                                              vorlant_render::presentation::ProductVisualMode mode,
                                                              std::uint32_t width, std::uint32_t height,
                                                              const Environment& env = Environment::process());
// The same for a grid of the native projection given.
[[nodiscard]] GeographicBounds product_frame_bounds(const std::optional<NativeGridProjection>& native,
                                                    const GeographicBounds& b,
                                                    vorlant_render::presentation::ProductVisualMode mode,
                                                    std::uint32_t width, std::uint32_t height,
                                                    const Environment& env = Environment::process());

// --- The projected map of a product -------------------------------------------------

// Whether the frame follows the grid's own extent or the requested bounds.
enum class FrameSource : std::uint8_t { NativeDomain, RequestedBounds };

// The native domain for a projected (not geographic) native grid, else the
// requested bounds; VORLANT_PROJECTED_FRAME_SOURCE overrides: "1", "on",
// "yes", "true", "native", "full-domain", "full_domain", "native-domain",
// "native_domain" give the native domain; "auto", empty or unset the default;
// any other value the requested bounds.
[[nodiscard]] FrameSource projected_frame_source(const std::optional<NativeGridProjection>& native,
                                                 const Environment& env = Environment::process());

// Everything the product map builder decides before it builds: the frame
// source and bounds and the options of the projected map.
struct ProductMapPlan {
    FrameSource frame_source = FrameSource::RequestedBounds;
    GeographicBounds frame_bounds;
    ProjectedMapOptions options;
};
[[nodiscard]] ProductMapPlan product_map_plan(std::span<const float> lats, std::span<const float> lons,
                                              const std::optional<NativeGridProjection>& native,
                                              const GeographicBounds& bounds, double target_aspect,
                                              const Environment& env = Environment::process());

// The projected map of a product's grid for a domain and frame aspect, with
// the inverse-raster projection of a latitude/longitude mesh; the error of
// the projected-map builder (a crop that misses the grid, a native template
// that cannot be drawn).
[[nodiscard]] vorlant_base::Result<ProjectedMap, ProjectedMapError> build_projected_map_with_projection(
    std::span<const float> lats, std::span<const float> lons, const std::optional<NativeGridProjection>& native,
    const GeographicBounds& bounds, double target_aspect);
// The same with the basemap sets and settings given.
[[nodiscard]] vorlant_base::Result<ProjectedMap, ProjectedMapError> build_projected_map_with_projection(
    std::span<const float> lats, std::span<const float> lons, const std::optional<NativeGridProjection>& native,
    const GeographicBounds& bounds, double target_aspect, const vorlant_render::features::BasemapCatalog& basemap,
    const Environment& env);

// The latitudes and longitudes the map frame of a product shows, as a box
// the crops of every lane cut the grid to (with a ring of cells around it):
// the frame of product_map_plan for the same inputs, taken back to the
// geographic points a lattice over the bounds and beyond lands on (97 by 97
// points, widened until no point on its edge lands in the frame), grown by
// two steps of the lattice. A frame over a pole spans every longitude up to
// that pole. A polar or Lambert frame shows latitudes and longitudes well
// outside its bounds at its corners; a plate carrée frame its aspect's
// widening. The bounds themselves when the frame follows the grid's own
// extent, or when the frame cannot be built.
[[nodiscard]] GeographicBounds frame_geographic_bounds(std::span<const float> lats, std::span<const float> lons,
                                                       const std::optional<NativeGridProjection>& native,
                                                       const GeographicBounds& bounds, double target_aspect,
                                                       const Environment& env = Environment::process());

// The share (0 to 1) of a map's frame that the cells of its grid (nx × ny
// points, projected in the map's x and y) cover, whatever their values:
// the share of a lattice of 64 × 48 points over the frame that lie in a
// cell's triangles (on a map placed by its grid's lattice, that hold grid
// indices inside the grid). 0 when the grid does not fit the map.
[[nodiscard]] double frame_share_of_grid(const ProjectedMap& map, std::size_t nx, std::size_t ny);

// A map whose field covers less than this share of its frame is not drawn.
inline constexpr double kMinimumFrameShare = 0.05;

// The grid spacing as a map's blocker names it: "2.5 deg" between the
// points of a latitude/longitude grid (a geographic native projection, or
// none and a lattice of latitude rows and longitude columns), else the
// distance in kilometres
// between the grid's central point and its neighbours ("3 km"); "unknown"
// when neither can be told.
[[nodiscard]] std::string grid_spacing_text(const vorlant_core::LatLonGrid& grid,
                                            const std::optional<NativeGridProjection>& native);

// Why a map of `grid` drawn on `map` is blocked: "the field covers {} % of
// the map frame (grid spacing {})" when its grid covers less than
// kMinimumFrameShare of the frame, else none. Every lane asks before it
// draws a map.
[[nodiscard]] std::optional<std::string> frame_coverage_blocker(const ProjectedMap& map,
                                                                const vorlant_core::LatLonGrid& grid,
                                                                const std::optional<NativeGridProjection>& native);

// Projects geographic points (latitude, longitude) exactly as the product
// map of the grid for the domain and aspect is projected, so that labels and
// marks land where the map is drawn (also on geographic grids shown in a
// Lambert or Robinson presentation). One (x, y) per point.
[[nodiscard]] vorlant_base::Result<std::vector<std::pair<double, double>>, ProjectedMapError>
project_points_on_product_map(std::span<const std::pair<double, double>> points, std::span<const float> lats,
                              std::span<const float> lons, const ProductMapPlan& plan);

// The projection in which the renderer draws a latitude/longitude mesh
// directly (inverse raster): only for a geographic mesh (a geographic or
// absent native projection, and a rectilinear mesh), and only in a
// presentation projection the inverse raster draws (not polar).
[[nodiscard]] std::optional<InverseRasterProjection> inverse_raster_projection_for_latlon_mesh(
    const std::optional<NativeGridProjection>& native, const GeographicBounds& bounds, std::span<const float> lats,
    std::span<const float> lons, const Environment& env = Environment::process());

// The same in a presentation projection already chosen (the one a map was
// built in); `bounds` are the frame's, for the geographic clip and centre.
[[nodiscard]] std::optional<InverseRasterProjection> inverse_raster_in_projection(
    const std::optional<NativeGridProjection>& native, const ProjectionSpec& projection, const GeographicBounds& bounds,
    std::span<const float> lats, std::span<const float> lons, const Environment& env = Environment::process());

// Rows of one latitude and columns of one longitude (sampled at the first,
// middle and last rows and columns, within 0.001 degrees).
[[nodiscard]] bool rectilinear_latlon_mesh_for_inverse(std::span<const float> lats, std::span<const float> lons);

// A geographic grid (a geographic native projection, or none and a
// rectilinear mesh) whose first row's longitude step times nx (or nx - 1)
// makes a full circle.
[[nodiscard]] bool has_periodic_geographic_axis(const vorlant_core::LatLonGrid& grid,
                                                const std::optional<NativeGridProjection>& native);
[[nodiscard]] bool direct_field_has_periodic_geographic_axis(const vorlant_core::SelectedField2D& field);

}  // namespace vorlant_products::direct

namespace vorlant_products::gridded {

// The projected maps of a surface grid for a domain, one per distinct
// non-empty output size (the frame aspect of a filled map with colour bar and
// title under the automatic chrome scale); the first error ends the call.
[[nodiscard]] vorlant_base::Result<shared_context::PreparedProjectedContext, vorlant_render::projected_map::ProjectedMapError>
build_projected_maps_for_sizes(const SurfaceFields& surface, const vorlant_render::projected_map::GeographicBounds& bounds,
                               std::span<const std::pair<std::uint32_t, std::uint32_t>> sizes);

}  // namespace vorlant_products::gridded
