#include "vorlant_io/wind_assembly.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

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
    if (grid.template_number != 1 || grid.is_reduced || !grid_relative) return std::nullopt;
    return RotatedPole{grid.south_pole_lat, grid.south_pole_lon, grid.rotation_angle};
}

bool is_component(const FieldSelector& s) {
    return (s.field == CanonicalField::UWind || s.field == CanonicalField::VWind) &&
           s.product == vorlant_core::FieldProduct{};
}

FieldSelector partner(const FieldSelector& s) {
    FieldSelector p = s;
    p.field = s.field == CanonicalField::UWind ? CanonicalField::VWind : CanonicalField::UWind;
    return p;
}

}  // namespace

bool has_rotated_axes(const GridDefinition& grid) noexcept { return rotated_axes(grid).has_value(); }

double rotated_grid_y_bearing(const RotatedPole& pole, double lat_deg, double lon_deg) noexcept {
    // The rotated north pole is the antipode of the southern one; the
    // rotation about it moves no meridian.
    const double pole_lat = -pole.south_pole_lat_deg * kRadians;
    const double dlon = (pole.south_pole_lon_deg + 180.0 - lon_deg) * kRadians;
    const double lat = lat_deg * kRadians;
    const double east = std::sin(dlon) * std::cos(pole_lat);
    const double north = std::cos(lat) * std::sin(pole_lat) - std::sin(lat) * std::cos(pole_lat) * std::cos(dlon);
    if (std::hypot(east, north) < 1e-12) return std::numeric_limits<double>::quiet_NaN();
    // The initial bearing of the great circle to the rotated north pole.
    return std::atan2(east, north);
}

SpeedDirectionWants speed_direction_wants(const MessageWant& component) {
    SpeedDirectionWants w{component, component};
    w.speed.candidates = kSpeed;
    w.direction.candidates = kDirection;
    return w;
}

WindMessages choose_wind(std::span<const Grib2Message> messages, std::span<const MessageWant> u_wants,
                         std::span<const MessageWant> v_wants, const ReadAt& at, const GridDefinition* grid) {
    WindMessages out;
    const WantsChoice u = choose_first(messages, u_wants, at, grid);
    if (u.message) {
        out.u = u.message;
        out.v = choose_first(messages, v_wants, at, &u.message->grid).message;
        if (out.v) return out;
        out.u = nullptr;
    }
    out.why = u.why_text;
    if (u_wants.empty()) return out;
    // At the level of the components' first want.
    const SpeedDirectionWants sd = speed_direction_wants(u_wants.front());
    out.speed = choose_first(messages, std::span(&sd.speed, 1), at, grid).message;
    if (out.speed) out.direction = choose_first(messages, std::span(&sd.direction, 1), at, &out.speed->grid).message;
    if (!out.direction) out.speed = nullptr;
    return out;
}

template <class T>
void components_from_speed_and_direction(std::span<T> speed_into_u, std::span<T> direction_into_v) {
    const std::size_t n = std::min(speed_into_u.size(), direction_into_v.size());
    for (std::size_t i = 0; i < n; ++i) {
        const double s = speed_into_u[i], d = direction_into_v[i];
        if (!std::isfinite(s) || !std::isfinite(d)) {
            speed_into_u[i] = direction_into_v[i] = std::numeric_limits<T>::quiet_NaN();
            continue;
        }
        // The direction is where the wind comes from.
        speed_into_u[i] = static_cast<T>(-s * std::sin(d * kRadians));
        direction_into_v[i] = static_cast<T>(-s * std::cos(d * kRadians));
    }
}

template <class T>
void rotated_winds_to_earth(const RotatedPole& pole, std::span<const T> lat,
                            std::span<const T> lon, std::span<T> u, std::span<T> v) {
    const std::size_t n = std::min({lat.size(), lon.size(), u.size(), v.size()});
    for (std::size_t i = 0; i < n; ++i) {
        // The grid's y axis points at bearing b: y is (sin b, cos b) in east
        // and north, x is (cos b, -sin b).
        const double b = rotated_grid_y_bearing(pole, lat[i], lon[i]);
        const double x = u[i], y = v[i];
        u[i] = static_cast<T>(x * std::cos(b) + y * std::sin(b));
        v[i] = static_cast<T>(-x * std::sin(b) + y * std::cos(b));
    }
}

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
        frame.uv_relative_to_grid = false;
    }
    return frame;
}

template <class T>
void winds_along_curvilinear_axes(std::size_t nx, std::size_t ny, std::span<const T> lat, std::span<const T> lon,
                                  std::span<T> u, std::span<T> v) {
    if (nx == 0 || ny < 2 || lat.size() < nx * ny || lon.size() < nx * ny || u.size() < nx * ny ||
        v.size() < nx * ny) {
        return;
    }
    const auto bearing = [&](std::size_t from, std::size_t to) {
        const double lat1 = lat[from] * kRadians, lat2 = lat[to] * kRadians;
        const double dlon = std::remainder(static_cast<double>(lon[to]) - lon[from], 360.0) * kRadians;
        const double east = std::sin(dlon) * std::cos(lat2);
        const double north = std::cos(lat1) * std::sin(lat2) - std::sin(lat1) * std::cos(lat2) * std::cos(dlon);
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
            if (!std::isfinite(b) || std::remainder(b, 2 * std::numbers::pi) == 0.0) continue;
            const double e = u[k], n = v[k];
            u[k] = static_cast<T>(e * std::cos(b) - n * std::sin(b));
            v[k] = static_cast<T>(e * std::sin(b) + n * std::cos(b));
        }
    }
}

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

Result<void, IoError> assemble_winds(std::span<const Grib2Message> messages, const std::vector<FieldSelector>& wanted,
                                     const ReadAt& at, SharedGridExtraction& out) {
    const auto found = [&](const FieldSelector& s) {
        return std::find_if(out.fields.begin(), out.fields.end(), [&](const SharedGridField& f) { return f.selector == s; });
    };
    for (const FieldSelector& s : wanted) {
        if (!is_component(s) || s.field != CanonicalField::UWind) continue;
        const FieldSelector v_selector = partner(s);
        auto u = found(s);
        auto v = found(v_selector);
        const bool v_wanted = std::find(wanted.begin(), wanted.end(), v_selector) != wanted.end();
        if (u != out.fields.end() && (v != out.fields.end() || !v_wanted)) {
            // Components from the file: turned when along a rotated grid's axes.
            if (v == out.fields.end()) continue;
            // Only a geographic grid with winds along its axes can be a
            // rotated one (the projection of a rotated grid is geographic).
            const auto& native = u->native_projection;
            if (!native || !native->uv_relative_to_grid ||
                !std::holds_alternative<NativeGridProjection::Geographic>(native->value)) {
                continue;
            }
            const GridDefinition* grid = nullptr;
            const MessageWant want = VORLANT_TRY(MessageWant::for_selector(s));
            const WantsChoice c = choose_first(messages, std::span(&want, 1), at);
            if (c.message) grid = &c.message->grid;
            const auto pole = grid ? rotated_axes(*grid) : std::nullopt;
            if (!pole || !u->native_projection || !u->native_projection->uv_relative_to_grid ||
                !same_points(*u->grid, *v->grid)) {
                continue;
            }
            rotated_winds_to_earth<float>(*pole, u->grid->lat, u->grid->lon, u->values, v->values);
            u->native_projection->uv_relative_to_grid = false;
            v->native_projection->uv_relative_to_grid = false;
            continue;
        }
        if (u != out.fields.end() || v != out.fields.end()) continue;  // one component alone: left as chosen
        // Neither component: the speed and direction at their level.
        const MessageWant want = VORLANT_TRY(MessageWant::for_selector(s));
        const SpeedDirectionWants sd = speed_direction_wants(want);
        const Grib2Message* speed = choose_first(messages, std::span(&sd.speed, 1), at).message;
        if (!speed) continue;
        const Grib2Message* direction = choose_first(messages, std::span(&sd.direction, 1), at, &speed->grid).message;
        if (!direction) continue;
        SelectedField2D east = VORLANT_TRY(build_selected_field(*speed, s, "m/s"));
        SelectedField2D north = VORLANT_TRY(build_selected_field(*direction, v_selector, "m/s"));
        if (east.values.size() != north.values.size()) continue;
        components_from_speed_and_direction<float>(east.values, north.values);
        if (east.native_projection) east.native_projection->uv_relative_to_grid = false;
        north.native_projection = east.native_projection;
        auto grid = std::make_shared<const vorlant_core::LatLonGrid>(std::move(east.grid));
        out.fields.push_back(SharedGridField{s, "m/s", grid, std::move(east.values), east.native_projection});
        if (v_wanted) {
            out.fields.push_back(
                SharedGridField{v_selector, "m/s", grid, std::move(north.values), north.native_projection});
        }
        std::erase_if(out.missing, [&](const FieldSelector& m) { return m == s || m == v_selector; });
        std::erase_if(out.set_aside, [&](const SetAsideSelector& m) { return m.selector == s || m.selector == v_selector; });
    }
    return {};
}

}  // namespace vorlant_io
