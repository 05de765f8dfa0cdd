#pragma once
// Map projections on a sphere of radius 6 370 000 m. A `ProjectionSpec` is
// what a caller asks for; `build_projector` prepares its constants once per
// map, and the projector then turns latitude/longitude (degrees) into plane
// coordinates: degrees for the geographic projection, metres otherwise, x
// east and y north. Projecting never fails: a NaN input gives NaN, and
// latitudes are held within ±89.999° so that poles stay finite.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>

#include "vorlant_base/longitude.hpp"
#include "vorlant_base/result.hpp"

namespace vorlant_render::projection {

inline constexpr double kEarthRadiusM = 6370000.0;

// The prepared Lambert conformal conic: derived constants, then the four
// defining values as the caller passed them.
struct LambertConformal {
    double cone_constant = 0;   // n
    double scale_constant = 0;  // F
    double rho0 = 0;            // radius of the reference latitude's arc, metres
    double central_longitude_radians = 0;
    double true_latitude_1 = 0;
    double true_latitude_2 = 0;
    double central_longitude = 0;
    double reference_latitude = 0;

    [[nodiscard]] static LambertConformal make(double true_latitude_1, double true_latitude_2,
                                               double central_longitude, double reference_latitude);

    friend bool operator==(const LambertConformal&, const LambertConformal&) = default;
};

class ProjectionProjector {
public:
    struct Geographic {
        double central_longitude;  // in (−180, 180]
        friend bool operator==(const Geographic&, const Geographic&) = default;
    };
    struct Robinson {
        double central_longitude;
        friend bool operator==(const Robinson&, const Robinson&) = default;
    };
    struct AlbersEqualArea {
        double cone_constant;    // n
        double albers_constant;  // C
        double rho0;             // metres
        double central_longitude;
        friend bool operator==(const AlbersEqualArea&, const AlbersEqualArea&) = default;
    };
    struct PolarStereographic {
        double central_longitude;
        double scale_factor;  // k
        bool south_pole;
        friend bool operator==(const PolarStereographic&, const PolarStereographic&) = default;
    };
    struct Mercator {
        double central_longitude;
        double scale;  // s
        friend bool operator==(const Mercator&, const Mercator&) = default;
    };
    using Variant = std::variant<Geographic, Robinson, AlbersEqualArea, LambertConformal, PolarStereographic, Mercator>;

    template <class V>
        requires std::is_constructible_v<Variant, V&&>
    ProjectionProjector(V&& v) : value(std::forward<V>(v)) {}

    // (x, y) of a point given in degrees.
    [[nodiscard]] std::pair<double, double> project(double lat, double lon) const noexcept;

    // The local meridian's angle at a point (degrees): radians from the
    // plane's +y axis to the direction of north, positive clockwise (toward
    // +x). 0 everywhere on the geographic and Mercator planes; −n·Δλ on the
    // cones (Lambert, Albers), ∓Δλ on the north and south polar planes, and
    // the table's slope on Robinson. NaN for a NaN input.
    [[nodiscard]] double north_angle(double lat, double lon) const noexcept;

    // Where a step east and a step north go on the plane (x right, y up) at a
    // point given in degrees: the columns of the projection's Jacobian over
    // ground distance (d(x, y)/dλ over cos φ, and d(x, y)/dφ), in one common
    // scale. On the conformal planes (Lambert, polar, Mercator) the two are
    // perpendicular and equally long; on plate carrée and Albers they are
    // perpendicular but scaled apart away from the true-scale parallels, and
    // on Robinson east runs along the straight parallels while north follows
    // the meridian's slope. Latitudes are clamped as `project` clamps them.
    // None where a value is not finite.
    struct LocalAxes {
        std::pair<double, double> east;
        std::pair<double, double> north;
    };
    [[nodiscard]] std::optional<LocalAxes> local_axes(double lat, double lon) const noexcept;

    // East and north cross at right angles at every point of the plane
    // (every projection but Robinson, whose meridians lean across its
    // straight parallels).
    [[nodiscard]] bool right_angled_graticule() const noexcept;

    // North points up (+y) at every point.
    [[nodiscard]] bool north_is_up() const noexcept;

    // North has the same angle at every point on both planes (the same kind
    // of projection with the same cone and central longitude; the reference
    // latitude and scale do not turn anything).
    [[nodiscard]] bool same_north(const ProjectionProjector& other) const noexcept;

    // Every constant of both, compared as numbers.
    friend bool operator==(const ProjectionProjector&, const ProjectionProjector&) = default;

    Variant value;
};

class ProjectionSpec {
public:
    // Its central longitude comes with the build.
    struct Geographic {
        friend bool operator==(const Geographic&, const Geographic&) = default;
    };
    struct Robinson {
        double central_longitude;
        friend bool operator==(const Robinson&, const Robinson&) = default;
    };
    struct AlbersEqualArea {
        double standard_parallel_1;
        double standard_parallel_2;
        double central_longitude;
        double reference_latitude;
        friend bool operator==(const AlbersEqualArea&, const AlbersEqualArea&) = default;
    };
    // Its reference latitude comes with the build.
    struct LambertConformal {
        double true_latitude_1;
        double true_latitude_2;
        double central_longitude;
        friend bool operator==(const LambertConformal&, const LambertConformal&) = default;
    };
    struct PolarStereographic {
        bool south_pole;
        double true_scale_latitude;
        double central_longitude;
        friend bool operator==(const PolarStereographic&, const PolarStereographic&) = default;
    };
    struct Mercator {
        double true_scale_latitude;
        double central_longitude;
        friend bool operator==(const Mercator&, const Mercator&) = default;
    };
    // A source grid template the renderer cannot draw.
    struct UnsupportedTemplate {
        std::uint16_t template_number;
        friend bool operator==(const UnsupportedTemplate&, const UnsupportedTemplate&) = default;
    };
    using Variant = std::variant<Geographic, Robinson, AlbersEqualArea, LambertConformal, PolarStereographic,
                                 Mercator, UnsupportedTemplate>;

    template <class V>
        requires std::is_constructible_v<Variant, V&&>
    ProjectionSpec(V&& v) : value(std::forward<V>(v)) {}

    // Prepares the projector. `reference_latitude` is read only by the Lambert
    // conformal projection and `central_longitude` only by the geographic one;
    // the grid's coordinates are read only to derive them when absent. Fails
    // with a static text for a geographic spec without any longitude and for
    // an unsupported template.
    [[nodiscard]] vorlant_base::Result<ProjectionProjector, std::string_view> build_projector(
        std::optional<double> reference_latitude, std::optional<double> central_longitude,
        std::span<const float> lats, std::span<const float> lons) const;

    // A projection for a grid that came without one: geographic for grids
    // spanning at least 100° of latitude and 300° of longitude, otherwise a
    // Lambert conformal cone fitted to the latitude range. None when no
    // latitude or no longitude is finite.
    [[nodiscard]] static std::optional<ProjectionSpec> infer_from_latlon_grid(std::span<const float> lats,
                                                                              std::span<const float> lons);

    friend bool operator==(const ProjectionSpec&, const ProjectionSpec&) = default;

    Variant value;
};

// Longitude brought into (−180, 180].
using vorlant_base::normalize_longitude;

// The circular mean of the finite longitudes, in (−180, 180]; 0 when they
// cancel out, none when no longitude is finite.
[[nodiscard]] std::optional<double> circular_mean_longitude(std::span<const float> lons) noexcept;

}  // namespace vorlant_render::projection
