#pragma once
// A wind read from a model file as u and v components, whatever the file
// holds, by every road from bytes to a field (the direct maps, the derived
// maps' surface and pressure decodes, the point series and stores):
//
//   - the u and v components where the file has them at the level;
//   - else its speed and direction there (NBM writes its winds so), which
//     give components east and north, the direction being in degrees true;
//   - components along the axes of a rotated latitude/longitude grid are
//     turned east and north at each point: the grid is drawn as any
//     geographic grid is, so its winds must be in the geographic frame.
//     Components along a Lambert or polar stereographic grid's axes stay as
//     they are, their projection saying so (the maps turn them as they draw
//     and the derived fields take them along the axes).
//
// The frame the components end in is the native projection returned with
// them (uv_relative_to_grid); the field loader then turns them into the
// frame a lane asks for (winds_to_earth, winds_to_grid_axes).

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vorlant_core/grid.hpp"
#include "vorlant_io/grib_decode.hpp"
#include "vorlant_io/message_choice.hpp"

namespace vorlant_io {

// The pole a rotated latitude/longitude grid (template 3.1) turns about: its
// southern pole and the angle of rotation about it (degrees).
struct RotatedPole {
    double south_pole_lat_deg = -90.0;
    double south_pole_lon_deg = 0.0;
    double rotation_deg = 0.0;
};

// The messages a wind at one level is read from: the components, or else
// its speed and direction; none of either when the file has neither (then
// `why` is the reason the components' chooser gave, when it gave one).
struct WindMessages {
    const Grib2Message* u = nullptr;
    const Grib2Message* v = nullptr;
    const Grib2Message* speed = nullptr;
    const Grib2Message* direction = nullptr;
    std::optional<std::string> why;

    [[nodiscard]] bool components() const noexcept { return u != nullptr && v != nullptr; }
    [[nodiscard]] bool speed_and_direction() const noexcept { return speed != nullptr && direction != nullptr; }
    [[nodiscard]] bool found() const noexcept { return components() || speed_and_direction(); }
    // The two messages read: u and v, or speed and direction.
    [[nodiscard]] const Grib2Message* first() const noexcept { return components() ? u : speed; }
    [[nodiscard]] const Grib2Message* second() const noexcept { return components() ? v : direction; }
};

// The wants of the speed and of the direction at the level of a want.
struct SpeedDirectionWants {
    MessageWant speed;
    MessageWant direction;
};
[[nodiscard]] SpeedDirectionWants speed_direction_wants(const MessageWant& component);

// The messages of the wind whose u and v components the two wants name, on
// `grid` when given: the components by the one chooser, else the speed and
// direction at their level, the direction on the speed's grid.
[[nodiscard]] WindMessages choose_wind(std::span<const Grib2Message> messages, std::span<const MessageWant> u_wants,
                                       std::span<const MessageWant> v_wants, const ReadAt& at,
                                       const GridDefinition* grid = nullptr);

// Finishes a wind read from `chosen`: `first` and `second` hold the values
// of chosen.first() and chosen.second() at the points `lat`, `lon`
// (degrees), in the caller's order; they become u and v in the frame of the
// projection returned. NaN stays NaN.
template <class T>
vorlant_core::NativeGridProjection finish_wind(const WindMessages& chosen, std::span<const T> lat,
                                               std::span<const T> lon, std::span<T> first, std::span<T> second);

// Speed and direction (degrees the wind comes from, true) into components
// east and north, in place; NaN where either is.
template <class T>
void components_from_speed_and_direction(std::span<T> speed_into_u, std::span<T> direction_into_v);

// Whether a grid is a rotated latitude/longitude one whose winds run along
// its axes.
[[nodiscard]] bool has_rotated_axes(const GridDefinition& grid) noexcept;

// The bearing (radians clockwise from true north) of a rotated grid's y
// axis, the rotated meridian towards the rotated north pole, at a point
// (degrees); NaN at either pole.
[[nodiscard]] double rotated_grid_y_bearing(const RotatedPole& pole,
                                            double lat_deg, double lon_deg) noexcept;

// Components along a rotated grid's axes into east and north, in place, at
// the points' true coordinates (degrees); NaN at either pole.
template <class T>
void rotated_winds_to_earth(const RotatedPole& pole, std::span<const T> lat,
                            std::span<const T> lon, std::span<T> u, std::span<T> v);

// Winds east and north into components along the axes of a latitude/
// longitude grid given point by point (rows north to south, nx points each),
// in place: y runs across the rows towards the north side, at each point
// towards the points of the rows beside it (a rotated grid's meridian), x a
// quarter turn clockwise from it. On a regular grid y is the meridian and
// nothing turns.
template <class T>
void winds_along_curvilinear_axes(std::size_t nx, std::size_t ny, std::span<const T> lat, std::span<const T> lon,
                                  std::span<T> u, std::span<T> v);

// The angle (radians, clockwise) from the +y axis of a grid's projection to
// true north at a point, the turn the maps give a wind along the axes: a
// Lambert conformal grid's -n * (lon - central meridian), n the cone
// constant of its standard parallels (each kept within 85 degrees and off
// the equator); a polar stereographic grid's -(lon - central meridian)
// about the north pole, +(lon - central meridian) about the south pole; 0
// where north is up (geographic, Mercator). Nothing for a grid template
// whose projection this system does not know; NaN at a point without
// coordinates.
[[nodiscard]] std::optional<double> grid_north_angle(const vorlant_core::NativeGridProjection& projection,
                                                     double lat_deg, double lon_deg) noexcept;

// Components along the axes of `projection` into east and north, in place,
// at the points' coordinates (degrees); NaN where the angle is. False, with
// nothing changed, for a projection grid_north_angle does not know.
template <class T>
[[nodiscard]] bool winds_to_earth(const vorlant_core::NativeGridProjection& projection, std::span<const T> lat,
                                  std::span<const T> lon, std::span<T> u, std::span<T> v);

// East and north components into components along the axes of
// `projection`, in place (the other way of winds_to_earth). Nothing turns
// where north is up, or on a projection grid_north_angle does not know.
template <class T>
void winds_to_grid_axes(const vorlant_core::NativeGridProjection& projection, std::span<const T> lat,
                        std::span<const T> lon, std::span<T> u, std::span<T> v);

}  // namespace vorlant_io
