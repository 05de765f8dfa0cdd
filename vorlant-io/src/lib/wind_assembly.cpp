/*
 * Finds the two messages that give a wind and turns their values into components on a known pair
 * of axes. choose_wind settles on a u/v pair or, failing that, speed and direction; finish_wind
 * then takes the decoded arrays of that choice, converts them in place and returns the projection
 * with its vector flag adjusted. Separate functions turn winds between earth and grid axes:
 * winds_to_earth and winds_to_grid_axes are inverse rotations by the angle from grid_north_angle,
 * while winds_along_curvilinear_axes takes the axis from neighbouring points. The conversions
 * overwrite their input, so running one twice rotates the wind twice.
 */
#include "vorlant_io/wind_assembly.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <optional>
#include <variant>

#include "vorlant_base/longitude.hpp"
#include "vorlant_base/overload.hpp"
#include "vorlant_io/grib_decode.hpp"

namespace vorlant_io {

using vorlant_core::CanonicalField;
using vorlant_core::FieldSelector;
using vorlant_core::NativeGridProjection;

namespace {

constexpr ParameterCode kSpeed[] = {{0, 2, 1}};
constexpr ParameterCode kDirection[] = {{0, 2, 0}};
constexpr double kRadians = std::numbers::pi / 180.0;

// The rotated pole of a grid whose winds run along a rotated grid's axes.
std::optional<RotatedPole> rotated_axes(const GridDefinition& grid) {
    const bool grid_relative = (grid.resolution_flags & tarnwell::grib2::parser::kUvRelativeToGrid) != 0;
    // Winds already given as east and north yield nothing even on a rotated grid, because
    // finish_wind would otherwise turn them a second time.
    if (grid.template_number != 1 || grid.is_reduced || !grid_relative) return std::nullopt;
    return RotatedPole{grid.south_pole_lat, grid.south_pole_lon, grid.rotation_angle};
}

}  // namespace

bool has_rotated_axes(const GridDefinition& grid) noexcept { return rotated_axes(grid).has_value(); }

// The result is in radians clockwise from true north. With the southern pole at 30S 0E the
// northern one lies at 30N 180E; from the point 0N 90E, dlon is 90 degrees, east is 0.866 and
// north 0.5, so the bearing is 60 degrees.
double rotated_grid_y_bearing(const RotatedPole& pole, double lat_deg, double lon_deg) noexcept {
    // The rotated north pole is the antipode of the southern one; the
    // rotation about it moves no meridian.
    const double pole_lat = -pole.south_pole_lat_deg * kRadians;
    // No wrapping is needed, since dlon is used only through its sine and cosine.
    const double dlon = (pole.south_pole_lon_deg + 180.0 - lon_deg) * kRadians;
    const double lat = lat_deg * kRadians;
    const double east = std::sin(dlon) * std::cos(pole_lat);
    const double north = std::cos(lat) * std::sin(pole_lat) - std::sin(lat) * std::cos(pole_lat) * std::cos(dlon);
    // At either rotated pole the bearing is undefined and atan2 would return an arbitrary angle
    // from rounding noise. The NaN carries through the caller's sines and cosines into both
    // components.
    if (std::hypot(east, north) < 1e-12) return std::numeric_limits<double>::quiet_NaN();
    // The initial bearing of the great circle to the rotated north pole.
    return std::atan2(east, north);
}

SpeedDirectionWants speed_direction_wants(const MessageWant& component) {
    // Both wants start as copies of the component's, so whatever else it asks for stays the same
    // and only the parameter codes differ.
    SpeedDirectionWants w{component, component};
    w.speed.candidates = kSpeed;
    w.direction.candidates = kDirection;
    return w;
}

// The result holds a complete pair or none: a half-found pair is cleared before the next step or
// the return. The second message of a pair is searched for on the grid of the first, not on the
// caller's, so the two arrays match point for point.
WindMessages choose_wind(std::span<const Grib2Message> messages, std::span<const MessageWant> u_wants,
                         std::span<const MessageWant> v_wants, const ReadAt& at, const GridDefinition* grid) {
    WindMessages out;
    const WantsChoice u = choose_first(messages, u_wants, at, grid);
    if (u.message) {
        out.u = u.message;
        out.v = choose_first(messages, v_wants, at, &u.message->grid).message;
        if (out.v) return out;
        // A lone u is dropped so that the speed and direction search starts from an empty result.
        out.u = nullptr;
    }
    // The reason comes from the u search and is set before the fallback, so it may be present even
    // when speed and direction are then found.
    out.why = u.why_text;
    if (u_wants.empty()) return out;
    // At the level of the components' first want.
    const SpeedDirectionWants sd = speed_direction_wants(u_wants.front());
    out.speed = choose_first(messages, std::span(&sd.speed, 1), at, grid).message;
    if (out.speed) out.direction = choose_first(messages, std::span(&sd.direction, 1), at, &out.speed->grid).message;
    // A speed without its direction can't give components, so it is dropped as well.
    if (!out.direction) out.speed = nullptr;
    return out;
}

template <class T>
void components_from_speed_and_direction(std::span<T> speed_into_u, std::span<T> direction_into_v) {
    const std::size_t n = std::min(speed_into_u.size(), direction_into_v.size());
    for (std::size_t i = 0; i < n; ++i) {
        // Both inputs are copied out first because the same two elements receive the results.
        const double s = speed_into_u[i], d = direction_into_v[i];
        if (!std::isfinite(s) || !std::isfinite(d)) {
            // One missing input spoils both components, so neither is left holding a raw speed or
            // direction.
            speed_into_u[i] = direction_into_v[i] = std::numeric_limits<T>::quiet_NaN();
            continue;
        }
        // The direction is where the wind comes from.
        speed_into_u[i] = static_cast<T>(-s * std::sin(d * kRadians));
        // A wind of 10 from 270 degrees gives u = 10 and v = 0: a west wind blows towards the
        // east.
        direction_into_v[i] = static_cast<T>(-s * std::cos(d * kRadians));
    }
}

template <class T>
void rotated_winds_to_earth(const RotatedPole& pole, std::span<const T> lat,
                            std::span<const T> lon, std::span<T> u, std::span<T> v) {
    // Only the length common to the four spans is converted; elements beyond it keep their old
    // values.
    const std::size_t n = std::min({lat.size(), lon.size(), u.size(), v.size()});
    for (std::size_t i = 0; i < n; ++i) {
        // The grid's y axis points at bearing b: y is (sin b, cos b) in east
        // and north, x is (cos b, -sin b).
        const double b = rotated_grid_y_bearing(pole, lat[i], lon[i]);
        const double x = u[i], y = v[i];
        // With b at 90 degrees the grid's y axis points east, so x = 0, y = 5 becomes u = 5, v =
        // 0. The copies x and y are needed because u[i] is overwritten before v[i] is computed.
        u[i] = static_cast<T>(x * std::cos(b) + y * std::sin(b));
        v[i] = static_cast<T>(-x * std::sin(b) + y * std::cos(b));
    }
}

// Needs a complete choice, because the first message is dereferenced unchecked. The spans must
// hold the values in the order of the chosen pair: u then v, or speed then direction. The
// coordinates are read only for rotated grids. Other grid-relative winds, such as those on a
// Lambert grid, are left as decoded, and the returned frame keeps its flag.
template <class T>
NativeGridProjection finish_wind(const WindMessages& chosen, std::span<const T> lat, std::span<const T> lon,
                                 std::span<T> first, std::span<T> second) {
    NativeGridProjection frame = native_projection(chosen.first()->grid);
    if (chosen.speed_and_direction()) {
        components_from_speed_and_direction(first, second);
        // Degrees true: east and north whatever the grid says of its vectors.
        frame.uv_relative_to_grid = false;
    } else if (const auto pole = rotated_axes(chosen.u->grid)) {
        rotated_winds_to_earth(*pole, lat, lon, first, second);
        // Cleared because the values now run east and north; left set, it would tell the caller to
        // rotate them again.
        frame.uv_relative_to_grid = false;
    }
    return frame;
}

// Takes east and north components and gives them along the grid's own axes, with rows stored from
// north to south.
template <class T>
void winds_along_curvilinear_axes(std::size_t nx, std::size_t ny, std::span<const T> lat, std::span<const T> lon,
                                  std::span<T> u, std::span<T> v) {
    // A single row has no neighbour to give the column's direction. Longer spans are accepted, but
    // only their first nx * ny elements are touched; with shorter ones nothing is changed.
    if (nx == 0 || ny < 2 || lat.size() < nx * ny || lon.size() < nx * ny || u.size() < nx * ny ||
        v.size() < nx * ny) {
        return;
    }
    const auto bearing = [&](std::size_t from, std::size_t to) {
        const double lat1 = lat[from] * kRadians, lat2 = lat[to] * kRadians;
        // The difference is taken in double and brought within 180 degrees, so longitudes 0 and
        // 360 count as exactly the same meridian and give a zero sine.
        const double dlon = std::remainder(static_cast<double>(lon[to]) - lon[from], 360.0) * kRadians;
        const double east = std::sin(dlon) * std::cos(lat2);
        const double north = std::cos(lat1) * std::sin(lat2) - std::sin(lat1) * std::cos(lat2) * std::cos(dlon);
        // Coincident points, such as a row repeated at a pole, have no bearing between them.
        return std::hypot(east, north) > 0 ? std::atan2(east, north) : std::numeric_limits<double>::quiet_NaN();
    };
    for (std::size_t j = 0; j < ny; ++j) {
        for (std::size_t i = 0; i < nx; ++i) {
            const std::size_t k = j * nx + i;
            // The bearing at the point along its column towards the row north
            // of it (away from the row south of it on the first row): a
            // column of a rotated grid is a great circle, so the bearing is
            // the axis's own.
            const double b = j > 0 ? bearing(k, k - nx) : bearing(k, k + nx) + std::numbers::pi;
            // Without a bearing the vector stays as it was. A column running due north is skipped
            // too: on the first row its angle is pi + pi, whose computed sine is not quite zero
            // and would disturb values that should not change.
            if (!std::isfinite(b) || std::remainder(b, 2 * std::numbers::pi) == 0.0) continue;
            const double e = u[k], n = v[k];
            // The inverse of the rotation in rotated_winds_to_earth: with b at 90 degrees, e = 5,
            // n = 0 becomes 0 along x and 5 along y.
            u[k] = static_cast<T>(e * std::cos(b) - n * std::sin(b));
            v[k] = static_cast<T>(e * std::sin(b) + n * std::cos(b));
        }
    }
}

namespace {

// A standard parallel or true latitude as the maps take it: within 85
// degrees, and a degree or more off the equator, where the cone degenerates
// (10 degrees on its side instead).
double kept_off_equator(double deg) {
    double v = std::clamp(deg, -85.0, 85.0);
    // Zero counts as northern: 0 and 0.5 become 10, -0.5 becomes -10.
    if (std::abs(v) < 1.0) v = v < 0.0 ? -10.0 : 10.0;
    return v;
}

// The cone constant n of a Lambert conformal projection (Snyder 1987, eq.
// 15-3; sin of the parallel for a tangent cone), as the maps compute it:
// parallels symmetric about the equator take the cone of 10 degrees.
double cone_constant(double parallel_1_deg, double parallel_2_deg) {
    const double phi1 = kept_off_equator(parallel_1_deg) * kRadians;
    const double phi2 = kept_off_equator(parallel_2_deg) * kRadians;
    const double quarter = std::numbers::pi / 4.0;
    double n;
    // The second test catches parallels that differ as given but were moved to the same value,
    // such as 0.3 and 0.7, both now 10; the general formula would divide zero by zero.
    if (std::abs(parallel_1_deg - parallel_2_deg) < 1e-10 || std::abs(phi1 - phi2) < 1e-10 * kRadians) {
        n = std::sin(phi1);
    } else {
        // Parallels of 30 and 60 give ln(1.732) / ln(2.155), about 0.716.
        n = (std::log(std::cos(phi1)) - std::log(std::cos(phi2))) /
            (std::log(std::tan(quarter + phi2 / 2.0)) - std::log(std::tan(quarter + phi1 / 2.0)));
    }
    // Parallels of 30 and -30 have equal cosines, so n comes out as 0 and is replaced by sin(10
    // degrees), about 0.174.
    if (std::abs(n) < 1e-8) {
        const double reference = kept_off_equator(0.0) * kRadians;
        if (std::abs(reference) >= 1e-8) n = std::sin(reference);
        else if (std::abs(phi1) >= 1e-8) n = std::sin(phi1);
        else n = std::sin(10.0 * kRadians);
    }
    return n;
}

double radians_from_meridian(double lon_deg, double central_deg) {
    // The wrap matters because the Lambert case multiplies the result by a fractional cone
    // constant: with n = 0.5, an extra 360 degrees would turn the wind by 180.
    return vorlant_base::normalize_longitude(lon_deg - central_deg) * kRadians;
}

}  // namespace

// Gives the clockwise angle in radians from the grid's +y axis to true north: nothing for an
// unknown projection, NaN for a NaN coordinate. The latitude serves only that NaN test, since in
// these projections the angle depends on longitude alone.
std::optional<double> grid_north_angle(const NativeGridProjection& projection, double lat_deg, double lon_deg) noexcept {
    using P = NativeGridProjection;
    if (std::holds_alternative<P::Other>(projection.value)) return std::nullopt;
    if (std::isnan(lat_deg) || std::isnan(lon_deg)) return std::numeric_limits<double>::quiet_NaN();
    return std::visit(vorlant_base::Overload{
                          [](const P::Geographic&) { return 0.0; },
                          [](const P::Mercator&) { return 0.0; },
                          [&](const P::LambertConformal& p) {
                              // With both parallels at 25 and a central meridian of -95, a point
                              // at -85 gets -0.4226 * 10, about -4.2 degrees: east of the central
                              // meridian, north leans to the left of +y.
                              return -cone_constant(p.standard_parallel_1_deg, p.standard_parallel_2_deg) *
                                     radians_from_meridian(lon_deg, p.central_meridian_deg);
                          },
                          [&](const P::PolarStereographic& p) {
                              const double d = radians_from_meridian(lon_deg, p.central_meridian_deg);
                              // The polar plane acts as a cone with n = 1, so the full longitude
                              // difference counts, with its sign reversed about the south pole.
                              return p.south_pole ? d : -d;
                          },
                          [](const P::Other&) { return 0.0; },
                      },
                      projection.value);
}

template <class T>
bool winds_to_earth(const NativeGridProjection& projection, std::span<const T> lat, std::span<const T> lon,
                    std::span<T> u, std::span<T> v) {
    // False means the arrays are untouched. This return also guarantees that the angle
    // dereferenced below has a value.
    if (std::holds_alternative<NativeGridProjection::Other>(projection.value)) return false;
    const std::size_t n = std::min({lat.size(), lon.size(), u.size(), v.size()});
    for (std::size_t i = 0; i < n; ++i) {
        // North lies at angle a clockwise from the grid's +y axis.
        const double a = *grid_north_angle(projection, lat[i], lon[i]);
        if (!std::isfinite(a)) {
            u[i] = v[i] = std::numeric_limits<T>::quiet_NaN();
            continue;
        }
        const double s = std::sin(a), c = std::cos(a);
        const double x = u[i], y = v[i];
        // With a = -4.2 degrees, a wind of x = 10, y = 0 becomes about u = 9.97, v = -0.74.
        u[i] = static_cast<T>(x * c - y * s);
        v[i] = static_cast<T>(y * c + x * s);
    }
    return true;
}

template <class T>
void winds_to_grid_axes(const NativeGridProjection& projection, std::span<const T> lat, std::span<const T> lon,
                        std::span<T> u, std::span<T> v) {
    using P = NativeGridProjection;
    // Geographic and Mercator grids have an angle of zero, so their winds already lie along the
    // axes; an unknown projection has no angle to dereference.
    if (!std::holds_alternative<P::LambertConformal>(projection.value) &&
        !std::holds_alternative<P::PolarStereographic>(projection.value)) {
        return;
    }
    const std::size_t n = std::min({lat.size(), lon.size(), u.size(), v.size()});
    for (std::size_t i = 0; i < n; ++i) {
        // East is (cos a, -sin a) on the grid's plane and north (sin a, cos a).
        const double a = *grid_north_angle(projection, lat[i], lon[i]), c = std::cos(a), s = std::sin(a);
        const double east = u[i], north = v[i];
        u[i] = static_cast<T>(east * c + north * s);
        v[i] = static_cast<T>(-east * s + north * c);
    }
}

// The template bodies live in this source file, so other files can link only to the element types
// instantiated here; a new type needs its own line.
template bool winds_to_earth<float>(const NativeGridProjection&, std::span<const float>, std::span<const float>,
                                    std::span<float>, std::span<float>);
template bool winds_to_earth<double>(const NativeGridProjection&, std::span<const double>, std::span<const double>,
                                     std::span<double>, std::span<double>);
template void winds_to_grid_axes<float>(const NativeGridProjection&, std::span<const float>, std::span<const float>,
                                        std::span<float>, std::span<float>);
template void winds_to_grid_axes<double>(const NativeGridProjection&, std::span<const double>,
                                         std::span<const double>, std::span<double>, std::span<double>);

template void winds_along_curvilinear_axes<double>(std::size_t, std::size_t, std::span<const double>,
                                                   std::span<const double>, std::span<double>, std::span<double>);
template void components_from_speed_and_direction<float>(std::span<float>, std::span<float>);
template void components_from_speed_and_direction<double>(std::span<double>, std::span<double>);
template void rotated_winds_to_earth<float>(const RotatedPole&, std::span<const float>,
                                            std::span<const float>, std::span<float>, std::span<float>);
template void rotated_winds_to_earth<double>(const RotatedPole&, std::span<const double>,
                                             std::span<const double>, std::span<double>, std::span<double>);
template NativeGridProjection finish_wind<float>(const WindMessages&, std::span<const float>, std::span<const float>,
                                                 std::span<float>, std::span<float>);
template NativeGridProjection finish_wind<double>(const WindMessages&, std::span<const double>,
                                                  std::span<const double>, std::span<double>, std::span<double>);

}  // namespace vorlant_io
