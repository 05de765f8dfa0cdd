#include "vorlant_render/wind.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <unordered_map>
#include <vector>

#include "vorlant_base/overload.hpp"
#include "vorlant_render/rasterize.hpp"

namespace vorlant_render::render {

namespace {

using overlay::Point;

// Frame-local position of grid point (i, j) in plain grid space.
Point plain_grid(std::size_t nx, std::size_t ny, const MapFrame& frame, double gx, double gy) {
    const double w1 = double(std::max<std::uint32_t>(frame.w, 1) - 1);
    const double h1 = double(std::max<std::uint32_t>(frame.h, 1) - 1);
    return {gx / double(std::max<std::size_t>(nx, 2) - 1) * w1,
            (1.0 - gy / double(std::max<std::size_t>(ny, 2) - 1)) * h1};
}

struct Cell {
    std::size_t i0, i1, j0, j1;
};

Cell cell_of(double gx, double gy, std::size_t nx, std::size_t ny) {
    const std::size_t i0 = std::min(static_cast<std::size_t>(std::max(std::floor(gx), 0.0)), nx - 1);
    const std::size_t j0 = std::min(static_cast<std::size_t>(std::max(std::floor(gy), 0.0)), ny - 1);
    return {i0, std::min(i0 + 1, nx - 1), j0, std::min(j0 + 1, ny - 1)};
}

// A wind component as drawn: scaled in 32-bit arithmetic, then widened.
double component(std::span<const float> f, std::size_t k, float scale) { return double(f[k] * scale); }

bool inside_frame(const MapFrame& frame, double x, double y) {
    return x >= 0.0 && y >= 0.0 && x < double(frame.w) && y < double(frame.h);
}

// (sine, cosine) of the direction of a vector; none for a zero or
// non-finite one.
std::optional<Point> unit(double s, double c) {
    const double n = std::hypot(s, c);
    if (!(n > 0.0) || !std::isfinite(n)) return std::nullopt;
    return Point{s / n, c / n};
}

std::optional<Point> of_angle(double radians) {
    if (!std::isfinite(radians)) return std::nullopt;
    return Point{std::sin(radians), std::cos(radians)};
}

// A unit vector (x right, y up) turned clockwise by the angle whose sine and
// cosine `turn` holds.
Point turned(double ex, double ey, Point turn) {
    const auto [s, c] = turn;
    return {ex * c + ey * s, ey * c - ex * s};
}

// Latitude and longitude of grid point k: the request's own when it holds
// them, else the map's inverse of the point's plane coordinates.
std::optional<std::pair<double, double>> lat_lon_of(const overlay::WindTurn& t, std::size_t k) {
    if (k < t.lat.size() && k < t.lon.size()) return std::pair{double(t.lat[k]), double(t.lon[k])};
    const double x = t.x[k], y = t.y[k];
    if (const auto* p = std::get_if<projection::ProjectionProjector::PolarStereographic>(&t.map.value)) {
        // The polar planes, by hand (the inverse raster never draws them):
        // ρ = 2kR·tan(45° ∓ φ/2) from the pole, Δλ from the pole's meridian.
        const double rho = std::hypot(x, y);
        const double a = 2.0 * std::atan(rho / (2.0 * projection::kEarthRadiusM * p->scale_factor)) * 180.0 /
                         std::numbers::pi;
        const double dl = (p->south_pole ? std::atan2(x, y) : std::atan2(x, -y)) * 180.0 / std::numbers::pi;
        if (!std::isfinite(a) || !std::isfinite(dl)) return std::nullopt;
        return std::pair{p->south_pole ? a - 90.0 : 90.0 - a, p->central_longitude + dl};
    }
    return rasterize::inverse_project(t.map, x, y);
}

// The map's north at grid point k as (sine, cosine) of its clockwise angle
// from the plane's +y axis: on the cones toward the apex, on the polar
// planes toward (or, in the south, away from) the pole, straight up on the
// cylinders, and from the table's slope on Robinson.
std::optional<Point> map_north(const overlay::WindTurn& t, std::size_t k) {
    using P = projection::ProjectionProjector;
    const double x = t.x[k], y = t.y[k];
    if (!std::isfinite(x) || !std::isfinite(y)) return std::nullopt;
    const auto cone = [&](double n, double rho0) {
        const double s = n < 0.0 ? -1.0 : 1.0;
        return unit(-s * x, s * (rho0 - y));
    };
    return std::visit(vorlant_base::Overload{
                          [](const P::Geographic&) { return std::optional<Point>(Point{0.0, 1.0}); },
                          [](const P::Mercator&) { return std::optional<Point>(Point{0.0, 1.0}); },
                          [&](const projection::LambertConformal& p) { return cone(p.cone_constant, p.rho0); },
                          [&](const P::AlbersEqualArea& p) { return cone(p.cone_constant, p.rho0); },
                          [&](const P::PolarStereographic& p) { return p.south_pole ? unit(x, y) : unit(-x, -y); },
                          [&](const P::Robinson&) -> std::optional<Point> {
                              const auto ll = lat_lon_of(t, k);
                              if (!ll) return std::nullopt;
                              return of_angle(t.map.north_angle(ll->first, ll->second));
                          },
                      },
                      t.map.value);
}

// The step of a streamline in grid coordinates (a unit vector) along the
// wind (u, v) of speed `speed` at (gx, gy) as the map shows it: the wind
// turned onto the map (the corners' turns interpolated like the wind), then
// taken back through the local slope of the cell's pixel positions. So a
// grid of any shape and row order, a latitude/longitude one included, steps
// the way the wind blows on the map. None where a turn or a corner's
// position is missing or the cell has no area on the map.
std::optional<Point> map_grid_step(const std::optional<overlay::WindTurn>& turn, const PixelPositions& positions,
                                   std::size_t nx, std::size_t ny, double gx, double gy, const Cell& c,
                                   const std::size_t (&k)[4], double u, double v, double speed) {
    Point e{u / speed, v / speed};
    if (turn) {
        std::optional<overlay::WindAxes> corner[4];
        bool rotations = true;
        for (int i = 0; i < 4; ++i) {
            corner[i] = turn->axes_at(k[i]);
            if (!corner[i]) return std::nullopt;
            rotations &= corner[i]->rotation;
        }
        const double tx = gx - double(c.i0);
        const double ty = gy - double(c.j0);
        const auto lerp = [&](auto part) {
            return (1.0 - ty) * ((1.0 - tx) * part(*corner[0]) + tx * part(*corner[1])) +
                   ty * ((1.0 - tx) * part(*corner[2]) + tx * part(*corner[3]));
        };
        if (rotations) {
            // The corners' turns, (sine, cosine), interpolated like the wind.
            const auto at = unit(lerp([](const overlay::WindAxes& a) { return a.v.first; }),
                                 lerp([](const overlay::WindAxes& a) { return a.v.second; }));
            if (!at) return std::nullopt;
            e = turned(e.first, e.second, *at);
        } else {
            // The corners' axes interpolated, the wind taken along them.
            const double ux = lerp([](const overlay::WindAxes& a) { return a.u.first; });
            const double uy = lerp([](const overlay::WindAxes& a) { return a.u.second; });
            const double vx = lerp([](const overlay::WindAxes& a) { return a.v.first; });
            const double vy = lerp([](const overlay::WindAxes& a) { return a.v.second; });
            const auto along = unit(e.first * ux + e.second * vx, e.first * uy + e.second * vy);
            if (!along) return std::nullopt;
            e = *along;
        }
    }

    // The pixel slope of a cell with four distinct corners (the last
    // column and row use the cell before them).
    if (nx < 2 || ny < 2 || positions.size() / nx < ny) return std::nullopt;
    const std::size_t i0 = std::min(c.i0, nx - 2);
    const std::size_t j0 = std::min(c.j0, ny - 2);
    const auto& q00 = positions[j0 * nx + i0];
    const auto& q10 = positions[j0 * nx + i0 + 1];
    const auto& q01 = positions[(j0 + 1) * nx + i0];
    const auto& q11 = positions[(j0 + 1) * nx + i0 + 1];
    if (!q00 || !q10 || !q01 || !q11) return std::nullopt;
    const double sx = gx - double(i0);
    const double sy = gy - double(j0);
    const double ax = (1.0 - sy) * (q10->first - q00->first) + sy * (q11->first - q01->first);
    const double ay = (1.0 - sy) * (q10->second - q00->second) + sy * (q11->second - q01->second);
    const double bx = (1.0 - sx) * (q01->first - q00->first) + sx * (q11->first - q10->first);
    const double by = (1.0 - sx) * (q01->second - q00->second) + sx * (q11->second - q10->second);
    const double det = ax * by - ay * bx;
    if (!(std::abs(det) > 1e-12)) return std::nullopt;
    // Canvas y runs down.
    const double cx = e.first;
    const double cy = -e.second;
    const double dgx = (cx * by - cy * bx) / det;
    const double dgy = (ax * cy - ay * cx) / det;
    const double n = std::hypot(dgx, dgy);
    if (!(n > 0.0) || !std::isfinite(n)) return std::nullopt;
    return Point{dgx / n, dgy / n};
}

// A barb whose wind blows along (ex, ey), a unit vector with x right and y
// up, at `speed`.
void draw_barb(Painter& painter, std::uint32_t color, std::uint32_t width, double L, double x, double y,
               double speed, double ex, double ey) {
    // Toward where the wind comes from, in canvas pixels (y down).
    const double dx = -ex;
    const double dy = ey;
    painter.line(color, width, x + L * dx, y + L * dy, x, y);
    double s = std::floor((speed + 2.5) / 5.0) * 5.0;
    const double spacing = std::max(0.16 * L, 2.0);
    const double nx = -dy;
    const double ny = dx;
    double t = L;
    const auto at = [&](double tt) { return Point{x + tt * dx, y + tt * dy}; };
    while (s >= 50.0) {
        const Point p = at(t);
        const Point tip{p.first + 0.4 * L * nx - 0.125 * L * dx, p.second + 0.4 * L * ny - 0.125 * L * dy};
        const Point base{p.first - 0.25 * L * dx, p.second - 0.25 * L * dy};
        const std::uint32_t wide = width == UINT32_MAX ? width : width + 1;
        painter.line(color, wide, p.first, p.second, tip.first, tip.second);
        painter.line(color, wide, tip.first, tip.second, base.first, base.second);
        painter.line(color, wide, base.first, base.second, p.first, p.second);
        s -= 50.0;
        t -= 0.25 * L + spacing;
    }
    while (s >= 10.0) {
        const Point p = at(t);
        painter.line(color, width, p.first, p.second, p.first + 0.4 * L * nx + 0.125 * L * dx,
                     p.second + 0.4 * L * ny + 0.125 * L * dy);
        s -= 10.0;
        t -= spacing;
    }
    if (s >= 5.0) {
        // A lone half barb sits in from the staff's end so that it is not
        // read as a full one.
        if (std::abs(t - L) < 1e-6) t -= 1.5 * spacing;
        const Point p = at(t);
        painter.line(color, width, p.first, p.second, p.first + 0.2 * L * nx + 0.0625 * L * dx,
                     p.second + 0.2 * L * ny + 0.0625 * L * dy);
    }
}

}  // namespace

bool projected_quad_is_continuous(Point p0, Point p1, Point p2, Point p3) noexcept {
    const auto len = [](Point a, Point b) { return std::hypot(b.first - a.first, b.second - a.second); };
    const double a = len(p0, p1);
    const double b = len(p1, p2);
    const double c = len(p2, p3);
    const double e = len(p3, p0);
    if (!std::isfinite(a) || !std::isfinite(b) || !std::isfinite(c) || !std::isfinite(e)) return false;
    const double m1 = std::max(a, c);
    const double m2 = std::max(b, e);
    const double m = std::max(m1, m2);
    return !(m > 128.0 && m / std::max(std::min(m1, m2), 1e-6) > 10.0);
}

std::optional<Point> grid_coord_to_canvas_pixel(std::size_t nx, std::size_t ny, const MapFrame& frame,
                                                const PixelPositions* positions, double gx, double gy) {
    if (!positions) {
        const Point p = plain_grid(nx, ny, frame, gx, gy);
        return Point{p.first + frame.x, p.second + frame.y};
    }
    if (nx < 1 || ny < 1 || positions->size() / nx < ny || !std::isfinite(gx) || !std::isfinite(gy)) {
        return std::nullopt;
    }
    const Cell c = cell_of(gx, gy, nx, ny);
    const auto& q00 = (*positions)[c.j0 * nx + c.i0];
    const auto& q10 = (*positions)[c.j0 * nx + c.i1];
    const auto& q11 = (*positions)[c.j1 * nx + c.i1];
    const auto& q01 = (*positions)[c.j1 * nx + c.i0];
    if (!q00 || !q10 || !q11 || !q01) return std::nullopt;
    if (!projected_quad_is_continuous(*q00, *q10, *q11, *q01)) return std::nullopt;
    const double tx = gx - double(c.i0);
    const double ty = gy - double(c.j0);
    const auto lerp = [&](double a, double b, double cc, double d) {
        return (1.0 - ty) * ((1.0 - tx) * a + tx * b) + ty * ((1.0 - tx) * cc + tx * d);
    };
    return Point{lerp(q00->first, q10->first, q01->first, q11->first) + frame.x,
                 lerp(q00->second, q10->second, q01->second, q11->second) + frame.y};
}

void draw_streamline_direction(Painter& painter, const MapFrame& frame, const overlay::StreamlineOverlay& o,
                               const PixelPositions* positions, const RgbaImage* local_mask, double gx, double gy,
                               int direction) {
    const std::size_t nx = o.nx;
    const std::size_t ny = o.ny;
    if (nx < 1 || ny < 1 || o.u.size() / nx < ny || o.v.size() / nx < ny) return;
    auto prev = grid_coord_to_canvas_pixel(nx, ny, frame, positions, gx, gy);
    if (!prev || o.max_steps == 0) return;
    const double dir = direction < 0 ? -1.0 : 1.0;
    const auto drawable = [&](Point p) {
        const double lx = p.first - frame.x;
        const double ly = p.second - frame.y;
        return inside_frame(frame, lx, ly) && (!local_mask || mask_contains_local_pixel(*local_mask, lx, ly));
    };
    for (std::size_t step = 0; step < o.max_steps; ++step) {
        if (!std::isfinite(gx) || !std::isfinite(gy)) return;
        const Cell c = cell_of(gx, gy, nx, ny);
        const std::size_t k[4] = {c.j0 * nx + c.i0, c.j0 * nx + c.i1, c.j1 * nx + c.i0, c.j1 * nx + c.i1};
        for (std::size_t idx : k) {
            if (!std::isfinite(component(o.u, idx, o.scale)) || !std::isfinite(component(o.v, idx, o.scale))) return;
        }
        const double tx = gx - double(c.i0);
        const double ty = gy - double(c.j0);
        const auto lerp = [&](std::span<const float> f) {
            const double lower = (1.0 - tx) * component(f, k[0], o.scale) + tx * component(f, k[1], o.scale);
            const double upper = (1.0 - tx) * component(f, k[2], o.scale) + tx * component(f, k[3], o.scale);
            return (1.0 - ty) * lower + ty * upper;
        };
        const double u = lerp(o.u);
        const double v = lerp(o.v);
        const double speed = std::sqrt(u * u + v * v);
        if (!std::isfinite(speed) || speed < o.min_speed) return;
        std::optional<Point> d;
        if (positions) {
            d = map_grid_step(o.turn, *positions, nx, ny, gx, gy, c, k, u, v, speed);
            if (!d) return;
        }
        gx += d ? o.step * dir * d->first : o.step * dir * u / speed;
        if (gx < 0.0 || gx > double(nx - 1)) return;
        gy += d ? o.step * dir * d->second : o.step * dir * v / speed;
        if (gy < 0.0 || gy > double(ny - 1)) return;
        const auto next = grid_coord_to_canvas_pixel(nx, ny, frame, positions, gx, gy);
        if (!next) return;
        if (drawable(*prev) && drawable(*next)) {
            painter.line(o.color, o.width, prev->first, prev->second, next->first, next->second);
        }
        prev = next;
    }
}

void draw_streamlines(Painter& painter, const MapFrame& frame, std::span<const overlay::StreamlineOverlay> overlays,
                      const PixelPositions* positions, const RgbaImage* local_mask) {
    for (const overlay::StreamlineOverlay& o : overlays) {
        if (o.nx < 2 || o.ny < 2) continue;
        const std::size_t sx = std::max<std::size_t>(o.stride_x, 1);
        const std::size_t sy = std::max<std::size_t>(o.stride_y, 1);
        for (std::size_t j = std::min(sy / 2, o.ny - 1); j < o.ny; j += sy) {
            for (std::size_t i = std::min(sx / 2, o.nx - 1); i < o.nx; i += sx) {
                draw_streamline_direction(painter, frame, o, positions, local_mask, double(i), double(j), 1);
                draw_streamline_direction(painter, frame, o, positions, local_mask, double(i), double(j), -1);
            }
        }
    }
}

void draw_wind_barb(Painter& painter, std::uint32_t color, std::uint32_t width, double L, double x, double y,
                    double u, double v) {
    if (!std::isfinite(u) || !std::isfinite(v)) return;
    const double speed = std::sqrt(u * u + v * v);
    if (speed < 2.5) {
        painter.disc(color, x, y, 2.0);
        return;
    }
    draw_barb(painter, color, width, L, x, y, speed, u / speed, v / speed);
}

void draw_turned_wind_barb(Painter& painter, std::uint32_t color, std::uint32_t width, double L, double x, double y,
                           double u, double v, double turn_sin, double turn_cos) {
    if (!std::isfinite(u) || !std::isfinite(v)) return;
    const double speed = std::sqrt(u * u + v * v);
    if (speed < 2.5) {
        painter.disc(color, x, y, 2.0);
        return;
    }
    if (!std::isfinite(turn_sin) || !std::isfinite(turn_cos)) return;
    // The speed is the one given: turning never moves a barb across a
    // rounding step.
    const Point e = turned(u / speed, v / speed, {turn_sin, turn_cos});
    draw_barb(painter, color, width, L, x, y, speed, e.first, e.second);
}

void draw_wind_barb_on_axes(Painter& painter, std::uint32_t color, std::uint32_t width, double L, double x, double y,
                            double u, double v, const std::optional<overlay::WindAxes>& axes) {
    if (axes && axes->rotation) {
        // A rotation's v column is the turn's (sine, cosine).
        draw_turned_wind_barb(painter, color, width, L, x, y, u, v, axes->v.first, axes->v.second);
        return;
    }
    if (!std::isfinite(u) || !std::isfinite(v)) return;
    const double speed = std::sqrt(u * u + v * v);
    if (speed < 2.5) {
        painter.disc(color, x, y, 2.0);
        return;
    }
    if (!axes) return;
    const auto along = unit(u * axes->u.first + v * axes->v.first, u * axes->u.second + v * axes->v.second);
    if (!along) return;
    // The speed is the one given, however the axes stretch the wind.
    draw_barb(painter, color, width, L, x, y, speed, along->first, along->second);
}

namespace {

// The drawn barbs' points, looked up by square buckets of the spacing: a
// barb closer than that to one already drawn is left out.
class BarbSpacing {
public:
    explicit BarbSpacing(double spacing) : spacing_(spacing) {}

    [[nodiscard]] bool clear(Point p) const {
        const std::int64_t bx = bucket(p.first), by = bucket(p.second);
        for (std::int64_t dy = -1; dy <= 1; ++dy) {
            for (std::int64_t dx = -1; dx <= 1; ++dx) {
                const auto it = drawn_.find(key(bx + dx, by + dy));
                if (it == drawn_.end()) continue;
                for (const Point& q : it->second) {
                    if (std::hypot(q.first - p.first, q.second - p.second) < spacing_) return false;
                }
            }
        }
        return true;
    }
    void add(Point p) { drawn_[key(bucket(p.first), bucket(p.second))].push_back(p); }

private:
    [[nodiscard]] std::int64_t bucket(double v) const {
        return static_cast<std::int64_t>(std::floor(std::clamp(v / spacing_, -1e9, 1e9)));
    }
    static std::int64_t key(std::int64_t bx, std::int64_t by) { return bx * 4000000007LL + by; }

    double spacing_;
    std::unordered_map<std::int64_t, std::vector<Point>> drawn_;
};

}  // namespace

void draw_wind_barbs(Painter& painter, const MapFrame& frame, std::span<const overlay::BarbOverlay> overlays,
                     const PixelPositions* positions, const RgbaImage* local_mask) {
    for (const overlay::BarbOverlay& o : overlays) {
        if (o.nx < 1 || o.ny < 1 || frame.w == 0 || frame.h == 0) continue;
        const double L = o.length_px;
        const std::size_t sx = std::max<std::size_t>(o.stride_x, 1);
        const std::size_t sy = std::max<std::size_t>(o.stride_y, 1);
        const double pad = std::max(L, 0.0) + 4.0 * double(std::max<std::uint32_t>(o.width, 1)) + 2.0;
        const bool turned = o.turn && positions;
        // The frame-local position of a barb point that may be drawn.
        const auto place = [&](std::size_t i, std::size_t j, std::size_t k) -> std::optional<Point> {
            if (k >= o.u.size() || k >= o.v.size()) return std::nullopt;
            Point p;
            if (positions) {
                if (k >= positions->size() || !(*positions)[k]) return std::nullopt;
                p = *(*positions)[k];
                if (!inside_frame(frame, p.first, p.second)) return std::nullopt;
            } else {
                p = plain_grid(o.nx, o.ny, frame, double(i), double(j));
            }
            if (local_mask && !mask_contains_local_pixel(*local_mask, p.first, p.second)) return std::nullopt;
            if (!(p.first >= pad && p.first <= double(frame.w) - 1.0 - pad && p.second >= pad &&
                  p.second <= double(frame.h) - 1.0 - pad)) {
                return std::nullopt;
            }
            return p;
        };
        const auto draw = [&](std::size_t k, Point p) {
            const double u = component(o.u, k, o.scale);
            const double v = component(o.v, k, o.scale);
            if (turned) {
                draw_wind_barb_on_axes(painter, o.color, o.width, L, p.first + frame.x, p.second + frame.y, u, v,
                                       o.turn->axes_at(k));
            } else {
                draw_wind_barb(painter, o.color, o.width, L, p.first + frame.x, p.second + frame.y, u, v);
            }
        };
        // A pole is one place with one wind, though a latitude/longitude
        // grid holds it once per column (each in that column's east and
        // north): on a polar map its points fall together, on Robinson and
        // plate carree they spread along the pole's line. It is drawn once,
        // at its point nearest the map's central meridian.
        const auto pole_of = [&](std::size_t k) {
            if (!turned) return 0;
            const double lat = o.turn->latitude_at(k);
            return lat >= 89.999 ? 1 : lat <= -89.999 ? -1 : 0;
        };
        // Barbs closer than a staff's length overlap: the later is left out
        // (the rows next to a pole of a polar map crowd into a ring).
        BarbSpacing spacing(std::max(L, 1.0));
        for (const int pole : {1, -1}) {
            std::optional<std::pair<std::size_t, Point>> best;
            for (std::size_t j = 0; turned && j < o.ny; j += sy) {
                for (std::size_t i = 0; i < o.nx; i += sx) {
                    const std::size_t k = j * o.nx + i;
                    const auto p = place(i, j, k);
                    if (!p || pole_of(k) != pole || !std::isfinite(component(o.u, k, o.scale)) ||
                        !std::isfinite(component(o.v, k, o.scale))) {
                        continue;
                    }
                    if (!best || std::abs(o.turn->x[k]) < std::abs(o.turn->x[best->first])) best = {k, *p};
                }
            }
            if (!best) continue;
            draw(best->first, best->second);
            spacing.add(best->second);
        }
        for (std::size_t j = 0; j < o.ny; j += sy) {
            for (std::size_t i = 0; i < o.nx; i += sx) {
                const std::size_t k = j * o.nx + i;
                const auto p = place(i, j, k);
                if (!p || pole_of(k) != 0 || !spacing.clear(*p)) continue;
                draw(k, *p);
                if (std::isfinite(component(o.u, k, o.scale)) && std::isfinite(component(o.v, k, o.scale))) {
                    spacing.add(*p);
                }
            }
        }
    }
}

}  // namespace vorlant_render::render

namespace vorlant_render::overlay {

std::optional<WindAxes> WindTurn::axes_at(std::size_t k) const noexcept {
    if (k >= x.size() || k >= y.size()) return std::nullopt;
    if (map.right_angled_graticule() || !turns) {
        if (const auto t = at(k)) {
            const auto [s, c] = *t;
            return WindAxes{{c, -s}, {s, c}, true};
        }
    }
    const auto ll = render::lat_lon_of(*this, k);
    if (!ll) return std::nullopt;
    const auto axes = map.local_axes(ll->first, ll->second);
    if (!axes) return std::nullopt;
    // Their directions: on Robinson east and north are scaled apart too, most
    // of all near a pole, where a step east hardly moves on the ground.
    const auto east = render::unit(axes->east.first, axes->east.second);
    const auto north = render::unit(axes->north.first, axes->north.second);
    if (!east || !north) return std::nullopt;
    if (!grid) return WindAxes{*east, *north, false};
    // The grid's x and y axes in east and north: its north lies g clockwise
    // from its +y axis.
    const auto g = render::of_angle(grid->north_angle(ll->first, ll->second));
    if (!g) return std::nullopt;
    const auto [sg, cg] = *g;
    return WindAxes{{cg * east->first + sg * north->first, cg * east->second + sg * north->second},
                    {-sg * east->first + cg * north->first, -sg * east->second + cg * north->second},
                    false};
}

double WindTurn::latitude_at(std::size_t k) const noexcept {
    if (k < lat.size()) return double(lat[k]);
    if (k >= x.size() || k >= y.size()) return NAN;
    const auto ll = render::lat_lon_of(*this, k);
    return ll ? ll->first : NAN;
}

std::optional<std::pair<double, double>> WindTurn::at(std::size_t k) const noexcept {
    if (k >= x.size() || k >= y.size()) return std::nullopt;
    if (!turns) return Point{0.0, 1.0};
    const auto m = render::map_north(*this, k);
    if (!m || !grid) return m;
    const auto ll = render::lat_lon_of(*this, k);
    if (!ll) return std::nullopt;
    const auto g = render::of_angle(grid->north_angle(ll->first, ll->second));
    if (!g) return std::nullopt;
    // The map's angle less the grid's.
    return Point{m->first * g->second - m->second * g->first, m->second * g->second + m->first * g->first};
}

}  // namespace vorlant_render::overlay
