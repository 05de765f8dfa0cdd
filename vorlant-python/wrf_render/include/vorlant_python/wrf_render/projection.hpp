#pragma once
// WRF map projections on the 6 370 km sphere of the WRF model: Lambert
// conformal conic (MAP_PROJ 1), polar stereographic (2), Mercator (3) and
// latitude-longitude (6), made from a projection spec and described in PROJ
// notation.
//
// Setup refuses a spec that lacks a parameter its projection needs;
// projecting never fails (a degenerate cone gives non-finite coordinates,
// which are passed on).

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "vorlant_base/json.hpp"
#include "vorlant_python/py_error.hpp"
#include "vorlant_python/wrf_render/spec.hpp"
#include "vorlant_render/projection.hpp"

namespace vorlant_python::wrf_render::projection {

using spec::ProjectionSpec;

// WRF's earth radius (share/module_llxy.F: EARTH_RADIUS_M).
inline constexpr double kEarthRadiusM = 6370000.0;

// The constants of a Lambert cone (Snyder, Map Projections: A Working Manual,
// USGS PP 1395, eqs. 15-1 to 15-3 on the sphere).
struct LambertProjector {
    double n = 0;        // cone constant
    double f = 0;        // F
    double rho0 = 0;     // radius of the reference latitude, metres
    double lambda0 = 0;  // central longitude, radians

    // Angles in degrees; a tangent cone when the true latitudes differ by
    // less than 1e-10°.
    [[nodiscard]] static LambertProjector make(double truelat1, double truelat2, double stand_lon, double cen_lat);
};

// One entry of a PROJ parameter map: a number or a word.
using ProjValue = std::variant<double, std::string>;
// PROJ parameters in byte order of their keys; non-finite numbers left out.
using ProjParameters = std::vector<std::pair<std::string, ProjValue>>;

class Projector {
public:
    struct Lambert {
        double truelat1, truelat2, stand_lon, cen_lat;
        LambertProjector cone;
    };
    struct PolarStereographic {
        bool north;
        double truelat1;  // latitude of true scale
        double stand_lon;
    };
    struct Mercator {
        double truelat1;  // latitude of true scale
        double cen_lon;   // central meridian
    };
    // x is the longitude, brought within 180° of the central longitude when
    // it lies further away (0 unless a grid sets it: a projector made from
    // a spec alone keeps every longitude from −180° to 180° as it is).
    struct LatLon {
        double central_lon = 0;
    };
    using Variant = std::variant<Lambert, PolarStereographic, Mercator, LatLon>;

    explicit Projector(Variant v) : value_(v) {}

    // (x, y) in metres, in degrees (lon, lat) for latitude-longitude. The
    // longitude difference from the central meridian of the Lambert and
    // Mercator projections is taken in (−180°, 180°], as PROJ does, and a
    // latitude-longitude x lies within 180° of its central longitude, so a
    // grid across the antimeridian stays in one piece.
    [[nodiscard]] std::pair<double, double> project(double lat_deg, double lon_deg) const noexcept;
    // `project` of n points into x[i], y[i]. Where the processor has them,
    // four points at a time through the vector mathematics of the C library
    // (within a few units in the last place of `project`); points near a
    // pole, not finite or needing their longitude reduced take `project`.
    void project_many(const double* lat_deg, const double* lon_deg, std::size_t n, double* x,
                      double* y) const noexcept;

    // On the cylinders (Mercator, latitude-longitude) the distance along x
    // once round the globe: x and x ± period show the same meridian. None on
    // the cone and the polar plane.
    [[nodiscard]] std::optional<double> x_period() const noexcept;
    // `project`, but on the cylinders the longitude is taken as it is (x
    // grows with it past every seam), so that a line or ring given between
    // −180° and 180° keeps its shape; the cone and the polar plane project
    // as `project` does.
    [[nodiscard]] std::pair<double, double> project_unreduced(double lat_deg, double lon_deg) const noexcept;

    [[nodiscard]] ProjParameters projection_info() const;
    [[nodiscard]] int map_proj() const noexcept;
    // "lambert_conformal_conic", "polar_stereographic_north", …
    [[nodiscard]] std::string_view kind() const noexcept;

    [[nodiscard]] const Variant& value() const noexcept { return value_; }

    // The renderer's projector of the same plane, built from this one's own
    // constants so that its formulas read the coordinates made here: the
    // renderer turns earth-relative winds to the map's north with it.
    [[nodiscard]] vorlant_render::projection::ProjectionProjector renderer_projector() const;

    // Every number the projection depends on, bit for bit, after its kind:
    // two projectors with equal keys project every point alike.
    [[nodiscard]] std::vector<std::uint64_t> key_bits() const;

private:
    Variant value_;
};

// The central longitude a latitude-longitude grid is drawn about (the
// longitudes of a grid of `rows` × `cols` points, row-major). A grid whose
// longitudes run on without a jump of more than 180° between neighbours
// keeps them: the middle of their range. A grid that jumps (one across 180°
// written from −180° to 180°, as WRF writes XLONG) is centred on the middle
// of the arc its longitudes cover, so that it is drawn in one piece; 0 when
// no longitude is finite.
[[nodiscard]] double latitude_longitude_centre(std::span<const double> lon, std::size_t rows, std::size_t cols);

// The projector of a spec, or the ValueError naming the first parameter its
// projection lacks ("Missing projection parameter TRUELAT1") or the
// unsupported MAP_PROJ.
[[nodiscard]] PyResult<Projector> projector_from_spec(const ProjectionSpec& spec);

// `describe_projected_projection`'s result.
struct ProjectedProjectionDescription {
    ProjectionSpec spec;
    Projector projector;
};
[[nodiscard]] PyResult<ProjectedProjectionDescription> projection_description(const ProjectionSpec& spec);

// The writers: the PROJ parameter map as an object; the projection
// description record ("map_proj", "kind", "earth_radius_m", "parameters",
// "projected_crs") as the value of the key the caller has written.
void write_proj_parameters(vorlant_base::json::Writer& w, const ProjParameters& parameters);
void write_projection_metadata(vorlant_base::json::Writer& w, const ProjectionSpec& spec, const Projector& projector);
[[nodiscard]] std::string projection_description_text(const ProjectedProjectionDescription& description);

}  // namespace vorlant_python::wrf_render::projection
