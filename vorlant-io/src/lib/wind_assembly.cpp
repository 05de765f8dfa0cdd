#include "vorlant_io/wind_assembly.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <optional>
#include <variant>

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
    const auto found = [&](const FieldSelector& s) -> SharedGridField* {
        const auto f =
            std::find_if(out.fields.begin(), out.fields.end(), [&](const SharedGridField& x) { return x.selector == s; });
        return f == out.fields.end() ? nullptr : &*f;
    };
    const auto is_wanted = [&](const FieldSelector& s) { return std::find(wanted.begin(), wanted.end(), s) != wanted.end(); };
    // Each wind once, by its u selector.
    std::vector<FieldSelector> winds;
    for (const FieldSelector& s : wanted) {
        if (!is_component(s)) continue;
        const FieldSelector u = s.field == CanonicalField::UWind ? s : partner(s);
        if (std::find(winds.begin(), winds.end(), u) == winds.end()) winds.push_back(u);
    }
    for (const FieldSelector& u_selector : winds) {
        const FieldSelector v_selector = partner(u_selector);
        SharedGridField* u = found(u_selector);
        SharedGridField* v = found(v_selector);
        if (u != nullptr || v != nullptr) {
            // Components from the file: turned when along a rotated grid's
            // axes, which only a geographic grid with winds along its axes
            // can be (a rotated grid's projection is geographic).
            SharedGridField& any = u != nullptr ? *u : *v;
            const auto& native = any.native_projection;
            if (!native || !native->uv_relative_to_grid ||
                !std::holds_alternative<NativeGridProjection::Geographic>(native->value)) {
                continue;
            }
            const auto message_of = [&](const FieldSelector& s) -> Result<const Grib2Message*, IoError> {
                const MessageWant want = VORLANT_TRY(MessageWant::for_selector(s));
                return choose_first(messages, std::span(&want, 1), at).message;
            };
            const Grib2Message* chosen = VORLANT_TRY(message_of(any.selector));
            const auto pole = chosen ? rotated_axes(chosen->grid) : std::nullopt;
            if (!pole) continue;
            // The partner a lone component is turned with, read for the turn.
            std::optional<SharedGridField> partner_read;
            if (u == nullptr || v == nullptr) {
                const FieldSelector missing = u == nullptr ? u_selector : v_selector;
                const Grib2Message* m = VORLANT_TRY(message_of(missing));
                if (m == nullptr) continue;
                SelectedField2D f = VORLANT_TRY(build_selected_field(*m, missing, "m/s"));
                partner_read = SharedGridField{missing, "m/s",
                                               std::make_shared<const vorlant_core::LatLonGrid>(std::move(f.grid)),
                                               std::move(f.values), f.native_projection};
                (u == nullptr ? u : v) = &*partner_read;
            }
            if (!same_points(*u->grid, *v->grid) || u->values.size() != v->values.size()) continue;
            rotated_winds_to_earth<float>(*pole, u->grid->lat, u->grid->lon, u->values, v->values);
            for (SharedGridField* f : {u, v}) {
                if (f->native_projection) f->native_projection->uv_relative_to_grid = false;
            }
            continue;
        }
        // Neither component: the speed and direction at their level.
        const MessageWant want = VORLANT_TRY(MessageWant::for_selector(u_selector));
        const SpeedDirectionWants sd = speed_direction_wants(want);
        const Grib2Message* speed = choose_first(messages, std::span(&sd.speed, 1), at).message;
        if (!speed) continue;
        const Grib2Message* direction = choose_first(messages, std::span(&sd.direction, 1), at, &speed->grid).message;
        if (!direction) continue;
        SelectedField2D east = VORLANT_TRY(build_selected_field(*speed, u_selector, "m/s"));
        SelectedField2D north = VORLANT_TRY(build_selected_field(*direction, v_selector, "m/s"));
        if (east.values.size() != north.values.size()) continue;
        components_from_speed_and_direction<float>(east.values, north.values);
        // Degrees true: east and north whatever the grid says of its vectors.
        if (east.native_projection) east.native_projection->uv_relative_to_grid = false;
        auto grid = std::make_shared<const vorlant_core::LatLonGrid>(std::move(east.grid));
        if (is_wanted(u_selector)) {
            out.fields.push_back(SharedGridField{u_selector, "m/s", grid, std::move(east.values), east.native_projection});
        }
        if (is_wanted(v_selector)) {
            out.fields.push_back(SharedGridField{v_selector, "m/s", grid, std::move(north.values), east.native_projection});
        }
        const auto either = [&](const FieldSelector& m) { return m == u_selector || m == v_selector; };
        std::erase_if(out.missing, either);
        std::erase_if(out.set_aside, [&](const SetAsideSelector& m) { return either(m.selector); });
    }
    return {};
}

}  // namespace vorlant_io
