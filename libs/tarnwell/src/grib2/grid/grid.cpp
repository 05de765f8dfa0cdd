// Grid geometry. Coordinates are first laid out in scan order (row b is the
// b-th row from the first grid point in the j direction, column a the a-th
// point from it in the i direction) and then moved into storage order, which
// the scanning mode defines. The earth is the sphere or ellipsoid that the
// message names (a sphere of 6 371 229 m when it names none).

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>

#include "tarnwell/grib2/grid.hpp"
#include "../gaussian.hpp"
#include "tarnwell/grib2/limits.hpp"

namespace tarnwell::grib2::grid {

using parser::GridDefinition;

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kDeg = 57.29577951308232;
constexpr double kRad = 0.017453292519943295;
constexpr double kDefaultRadius = 6371229.0;

// Scanning-mode flags (flag table 3.4).
constexpr std::uint8_t kINegative = 0x80;
constexpr std::uint8_t kJPositive = 0x40;
constexpr std::uint8_t kJConsecutive = 0x20;
constexpr std::uint8_t kAlternateRows = 0x10;

struct Earth {
    double a;  // semi-major axis, metres
    double e;  // eccentricity, 0 for a sphere
};

Earth earth_of(const GridDefinition& g) {
    const double a = g.earth_semi_major > 0.0 && std::isfinite(g.earth_semi_major) ? g.earth_semi_major
                                                                                    : kDefaultRadius;
    double b = g.earth_semi_minor;
    if (!(b > 0.0) || !std::isfinite(b) || b > a) b = a;
    return {a, std::sqrt(1.0 - (b * b) / (a * a))};
}

// Conformal helpers (Snyder's t and m); with e = 0 they are the spherical
// tan(pi/4 - phi/2) and cos(phi).
double tsfn(double phi, double e) {
    const double s = e * std::sin(phi);
    return std::tan(kPi / 4 - phi / 2) / std::pow((1 - s) / (1 + s), e / 2);
}

double msfn(double phi, double e) {
    const double s = e * std::sin(phi);
    return std::cos(phi) / std::sqrt(1 - s * s);
}

double phi_from_ts(double t, double e) {
    double phi = kPi / 2 - 2 * std::atan(t);
    if (e == 0.0) return phi;
    for (int i = 0; i < 15; ++i) {
        const double s = e * std::sin(phi);
        const double next = kPi / 2 - 2 * std::atan(t * std::pow((1 - s) / (1 + s), e / 2));
        const bool done = std::fabs(next - phi) < 1e-14;
        phi = next;
        if (done) break;
    }
    return phi;
}

double wrap_once(double lon) {
    if (lon > 360.0) return lon - 360.0;
    if (lon < -180.0) return lon + 360.0;
    return lon;
}

// Whole turns off until the longitude lies in [low, high] (high - low >=
// 360), counted rather than looped: angles far out of range come from
// malformed messages and would take billions of single turns.
double wrap_into(double lon, double low, double high, bool high_included) {
    if (!std::isfinite(lon)) return lon;
    if (lon > high || (!high_included && lon == high)) {
        lon -= 360.0 * std::ceil((lon - high) / 360.0);
        if (lon > high || (!high_included && lon == high)) lon -= 360.0;
    }
    if (lon < low) lon += 360.0 * std::ceil((low - lon) / 360.0);
    return lon;
}

double wrap_lattice(double lon) { return wrap_into(lon, -180.0, 360.0, true); }

// No coordinates for a grid larger than any a message is decoded for: its
// values are refused anyway.
bool within_point_limit(std::uint64_t count) { return count > 0 && count <= kMaxDecodedGridPoints; }

// Moves lists laid out in scan order (rows of nx points) into storage order.
void to_storage_order(std::vector<double>& v, std::size_t nx, std::size_t ny, std::uint8_t scanning_mode) {
    const bool alternate = scanning_mode & kAlternateRows;
    if (!(scanning_mode & kJConsecutive)) {
        if (alternate) {
            for (std::size_t b = 1; b < ny; b += 2) std::reverse(v.begin() + b * nx, v.begin() + (b + 1) * nx);
        }
        return;
    }
    // Points along j are consecutive: column after column.
    std::vector<double> out(v.size());
    for (std::size_t a = 0; a < nx; ++a) {
        const bool reversed = alternate && (a % 2 == 1);
        for (std::size_t b = 0; b < ny; ++b) out[a * ny + (reversed ? ny - 1 - b : b)] = v[b * nx + a];
    }
    v = std::move(out);
}

void to_storage_order(LatLonLists& lists, std::size_t nx, std::size_t ny, std::uint8_t scanning_mode) {
    to_storage_order(lists.latitudes, nx, ny, scanning_mode);
    to_storage_order(lists.longitudes, nx, ny, scanning_mode);
}

// The Gaussian latitudes of `ny` rows starting at lat1 and running towards
// lat2; none when they are not latitudes of the grid's N (the parser refuses
// such grids) or N is too large to compute them.
std::optional<std::vector<double>> gaussian_rows(const GridDefinition& g, std::uint32_t ny) {
    const auto span = gaussian::row_span(g.n_parallels, g.lat1, g.lat2, ny);
    if (!span) return std::nullopt;
    std::vector<double> rows(ny);
    for (std::uint32_t b = 0; b < ny; ++b) {
        rows[b] = gaussian::latitude(g.n_parallels, static_cast<std::uint64_t>(span->first + span->step * b));
    }
    return rows;
}

// Latitudes of the rows of a latitude/longitude grid: Gaussian for template
// 40, else equally spaced between the corners.
std::vector<double> row_latitudes(const GridDefinition& g, std::uint32_t ny) {
    if (g.template_number == 40) {
        if (auto rows = gaussian_rows(g, ny)) return std::move(*rows);
    }
    std::vector<double> rows(ny);
    const double step = ny > 1 ? (g.lat2 - g.lat1) / (ny - 1) : 0.0;
    for (std::uint32_t b = 0; b < ny; ++b) rows[b] = g.lat1 + step * b;
    return rows;
}

// Reduced grids: each row has its own number of points. A row that spans
// the whole circle (the grid's longitudes, plus one step of its longest row,
// make 360 degrees) has its points 360/n apart; other rows run from lon1 to
// lon2.
LatLonLists reduced_grid(const GridDefinition& g) {
    if (!g.points_per_row) return {};
    const auto& rows = *g.points_per_row;
    const std::size_t row_count = std::min<std::size_t>(rows.size(), g.ny);
    std::uint64_t total = 0;
    std::uint32_t longest = 0;
    for (std::size_t b = 0; b < row_count; ++b) {
        total += rows[b];
        longest = std::max(longest, rows[b]);
    }
    if (!within_point_limit(total)) return {};
    const bool westward = g.scanning_mode & kINegative;
    double span = westward ? g.lon1 - g.lon2 : g.lon2 - g.lon1;
    if (span < 0) span += 360.0;
    const double longest_step = 360.0 / longest;
    const bool full_circle = std::fabs(span + longest_step - 360.0) < 0.01 * longest_step;
    const std::vector<double> lats = row_latitudes(g, g.ny);

    LatLonLists out;
    out.latitudes.reserve(total);
    out.longitudes.reserve(total);
    for (std::size_t b = 0; b < row_count; ++b) {
        const std::uint32_t n = rows[b];
        if (n == 0) continue;
        double step = 0.0;
        if (full_circle) {
            step = (westward ? -360.0 : 360.0) / n;
        } else if (n > 1) {
            step = (g.lon2 - g.lon1) / (n - 1);
        }
        for (std::uint32_t j = 0; j < n; ++j) {
            out.latitudes.push_back(lats[b]);
            out.longitudes.push_back(wrap_lattice(g.lon1 + step * j));
        }
    }
    return out;
}

// Rows [first, first + count) in scan order, nx points each, into lat and
// lon: row(b) computes what a row shares once, then point(row_terms, a, lat,
// lon) each of its points.
template <class RowFn, class PointFn>
void scan_rows(const GridDefinition& g, std::size_t first, std::size_t count, RowFn& row, PointFn& point, double* lat,
               double* lon) {
    const std::size_t nx = g.nx;
    for (std::size_t b = first; b < first + count; ++b) {
        const auto terms = row(static_cast<double>(b));
        const std::size_t at = (b - first) * nx;
        for (std::size_t a = 0; a < nx; ++a) point(terms, static_cast<double>(a), lat[at + a], lon[at + a]);
    }
}

// A projected grid's whole lists in storage order.
struct WholeLists {
    const GridDefinition& g;
    LatLonLists operator()(auto&& row, auto&& point) const {
        const std::size_t nx = g.nx, ny = g.ny;
        LatLonLists out;
        out.latitudes.resize(nx * ny);
        out.longitudes.resize(nx * ny);
        scan_rows(g, 0, ny, row, point, out.latitudes.data(), out.longitudes.data());
        to_storage_order(out, nx, ny, g.scanning_mode);
        return out;
    }
};

// Some rows of a projected grid, which the caller checked to be stored in
// scan order.
struct SomeRows {
    const GridDefinition& g;
    std::size_t first, count;
    double* lat;
    double* lon;
    bool operator()(auto&& row, auto&& point) const {
        scan_rows(g, first, count, row, point, lat, lon);
        return true;
    }
};

// Signs of the x step along a row and of the y step from row to row, for
// projections whose y axis points north.
double x_sign(const GridDefinition& g) { return (g.scanning_mode & kINegative) ? -1.0 : 1.0; }
double y_sign(const GridDefinition& g) { return (g.scanning_mode & kJPositive) ? 1.0 : -1.0; }

LatLonLists rotated(const GridDefinition& g) {
    LatLonLists out = latlon_grid(g, g.nx, g.ny, static_cast<std::size_t>(g.nx) * g.ny);
    const double pole_lat = g.south_pole_lat * kRad;
    const double pole_lon = g.south_pole_lon * kRad;
    const double alpha = g.rotation_angle * kRad;
    const double sin_p = std::sin(-pole_lat), cos_p = std::cos(-pole_lat);
    for (std::size_t k = 0; k < out.latitudes.size(); ++k) {
        const double phi = out.latitudes[k] * kRad;
        const double lambda = out.longitudes[k] * kRad - alpha;
        const double sin_phi = std::sin(phi), cos_phi = std::cos(phi);
        const double cos_lambda = std::cos(lambda);
        out.latitudes[k] = std::asin(sin_p * sin_phi + cos_p * cos_phi * cos_lambda) * kDeg;
        double lon = (pole_lon + std::atan2(cos_phi * std::sin(lambda), sin_p * cos_phi * cos_lambda - cos_p * sin_phi)) *
                     kDeg;
        out.longitudes[k] = wrap_into(lon, -180.0, 360.0, false);
    }
    return out;
}

template <class Sink>
auto mercator(const GridDefinition& g, Sink&& projected) {
    const Earth earth = earth_of(g);
    const double k = earth.a * msfn(g.lad * kRad, earth.e);
    const double y1 = -k * std::log(tsfn(g.lat1 * kRad, earth.e));
    const double dx = x_sign(g) * g.dx, dy = y_sign(g) * g.dy;
    return projected(
        [&](double b) { return phi_from_ts(std::exp(-(y1 + dy * b) / k), earth.e) * kDeg; },
        [&](double row_lat, double a, double& lat, double& lon) {
            lat = row_lat;
            lon = wrap_lattice(g.lon1 + (dx * a / k) * kDeg);
        });
}

template <class Sink>
auto polar_stereographic(const GridDefinition& g, Sink&& projected) {
    const Earth earth = earth_of(g);
    const bool south = g.projection_centre & 0x80;
    const double true_lat = std::fabs(g.lad) * kRad;
    // rho = a * scale * t(phi); the scale makes the projection true at LaD.
    double scale;
    if (std::fabs(true_lat - kPi / 2) < 1e-12) {
        const double e = earth.e;
        scale = 2.0 / std::sqrt(std::pow(1 + e, 1 + e) * std::pow(1 - e, 1 - e));
    } else {
        scale = msfn(true_lat, earth.e) / tsfn(true_lat, earth.e);
    }
    const double lambda0 = g.lov * kRad;
    const double phi1 = (south ? -g.lat1 : g.lat1) * kRad;
    const double rho1 = earth.a * scale * tsfn(phi1, earth.e);
    const double delta = g.lon1 * kRad - lambda0;
    const double x1 = rho1 * std::sin(delta);
    const double y1 = (south ? 1.0 : -1.0) * rho1 * std::cos(delta);
    const double dx = x_sign(g) * g.dx, dy = y_sign(g) * g.dy;
    return projected([&](double b) { return y1 + dy * b; }, [&](double y, double a, double& lat, double& lon) {
        const double x = x1 + dx * a;
        const double r = std::hypot(x, y);
        if (r < 1e-10) {
            lat = south ? -90.0 : 90.0;
        } else {
            const double phi = phi_from_ts(r / (earth.a * scale), earth.e) * kDeg;
            lat = south ? -phi : phi;
        }
        lon = wrap_once((lambda0 + (south ? std::atan2(x, y) : std::atan2(x, -y))) * kDeg);
    });
}

template <class Sink>
auto lambert(const GridDefinition& g, Sink&& projected) {
    const Earth earth = earth_of(g);
    const double e = earth.e;
    const double phi1 = g.latin1 * kRad, phi2 = g.latin2 * kRad;
    double n;
    if (std::fabs(g.latin1 - g.latin2) < 1e-6) {
        n = std::sin(phi1);
    } else {
        n = (std::log(msfn(phi1, e)) - std::log(msfn(phi2, e))) / (std::log(tsfn(phi1, e)) - std::log(tsfn(phi2, e)));
    }
    // rho = F * t^n; F has the sign of n, so a cone opening to the south
    // (both standard parallels in the southern hemisphere) works the same way.
    const double f = earth.a * msfn(phi1, e) / (n * std::pow(tsfn(phi1, e), n));
    const double lambda0 = g.lov * kRad;
    const double rho1 = f * std::pow(tsfn(g.lat1 * kRad, e), n);
    const double theta1 = n * (g.lon1 * kRad - lambda0);
    const double x1 = rho1 * std::sin(theta1), y1 = rho1 * std::cos(theta1);
    const double sign = n < 0 ? -1.0 : 1.0;
    const double dx = x_sign(g) * g.dx, dy = y_sign(g) * g.dy;
    return projected([&](double b) { return y1 - dy * b; }, [&](double y, double a, double& lat, double& lon) {
        const double x = x1 + dx * a;
        const double rho = sign * std::hypot(x, y);
        if (std::fabs(rho) < 1e-10) {
            lat = n > 0 ? 90.0 : -90.0;
        } else {
            lat = phi_from_ts(std::pow(rho / f, 1.0 / n), e) * kDeg;
        }
        lon = wrap_once((lambda0 + std::atan2(sign * x, sign * y) / n) * kDeg);
    });
}

// Space view: the scan angles of each pixel from the sub-satellite point are
// intersected with the earth as seen from the camera. dx and dy are the
// earth's apparent diameter in grid lengths: a pixel spans the angle
// 2 asin(a/H) / dx across and b/a times that per dy down, the convention of
// the satellite operators' navigation.
template <class Sink>
auto space_view(const GridDefinition& g, Sink&& projected) {
    const Earth earth = earth_of(g);
    const double a = earth.a;
    const double b = a * std::sqrt(1.0 - earth.e * earth.e);
    const double h = g.camera_altitude + a;  // camera distance from the earth's centre
    const double k = (a * a) / (b * b);
    const double size = 2.0 * std::asin(std::min(1.0, a / h));
    // Columns run east and rows south unless the scanning mode reverses them.
    const double rx = (g.dx > 0 ? size / g.dx : 0.0) * x_sign(g);
    const double ry = (g.dy > 0 ? (b / a) * size / g.dy : 0.0) * -y_sign(g);
    const double lambda_s = g.sub_satellite_lon;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct RowTerms {
        double cos_y, sin_y, q;
    };
    return projected(
        [&](double row) {
            const double y = (row - g.yp) * ry;
            const double cos_y = std::cos(y), sin_y = std::sin(y);
            return RowTerms{cos_y, sin_y, cos_y * cos_y + k * sin_y * sin_y};
        },
        [&](const RowTerms& r, double col, double& lat, double& lon) {
            const double x = (col - g.xp) * rx;
            const double cos_x = std::cos(x), sin_x = std::sin(x), cos_y = r.cos_y, sin_y = r.sin_y;
            const double q = r.q;
            const double t = h * cos_x * cos_y;
            const double d = t * t - q * (h * h - a * a);
            if (d < 0 || !std::isfinite(d)) {
                lat = lon = nan;
                return;
            }
            const double s = (t - std::sqrt(d)) / q;
            const double s1 = h - s * cos_x * cos_y;
            const double s2 = s * sin_x * cos_y;
            const double s3 = -s * sin_y;
            lat = std::atan(k * s3 / std::hypot(s1, s2)) * kDeg;
            lon = wrap_once(lambda_s + std::atan(s2 / s1) * kDeg);
        });
}

}  // namespace

LatLonLists latlon_grid(const GridDefinition& g, std::uint32_t nx, std::uint32_t ny, std::size_t count) {
    LatLonLists out;
    if (!within_point_limit(static_cast<std::uint64_t>(nx) * ny)) return out;
    out.latitudes.reserve(count);
    out.longitudes.reserve(count);
    const std::vector<double> lats = row_latitudes(g, ny);
    double dlon = 0.0;
    if (nx > 1) {
        double l2 = g.lon2;
        if (g.scanning_mode & kINegative) {
            if (l2 > g.lon1) l2 -= 360.0;  // westward across the date line or the prime meridian
        } else if (l2 < g.lon1) {
            l2 += 360.0;  // eastward across the date line or the prime meridian
        }
        dlon = (l2 - g.lon1) / (nx - 1);
    }
    for (std::uint32_t b = 0; b < ny; ++b) {
        for (std::uint32_t a = 0; a < nx; ++a) {
            out.latitudes.push_back(lats[b]);
            out.longitudes.push_back(wrap_lattice(g.lon1 + dlon * a));
        }
    }
    to_storage_order(out, nx, ny, g.scanning_mode);
    return out;
}

LatLonLists grid_latlon(const GridDefinition& g) {
    if (g.is_reduced) return reduced_grid(g);
    const std::uint64_t count = static_cast<std::uint64_t>(g.nx) * g.ny;
    if (!within_point_limit(count)) return {};
    switch (g.template_number) {
        case 0:
        case 40: return latlon_grid(g, g.nx, g.ny, static_cast<std::size_t>(count));
        case 1: return rotated(g);
        case 10: return mercator(g, WholeLists{g});
        case 20: return polar_stereographic(g, WholeLists{g});
        case 30: return lambert(g, WholeLists{g});
        case 90: return space_view(g, WholeLists{g});
        default: return {};
    }
}

bool grid_latlon_rows(const GridDefinition& g, std::uint32_t first_row, std::uint32_t rows, double* lat, double* lon) {
    if (g.is_reduced || (g.scanning_mode & (kJConsecutive | kAlternateRows)) != 0 ||
        !within_point_limit(static_cast<std::uint64_t>(g.nx) * g.ny) || first_row > g.ny || rows > g.ny - first_row) {
        return false;
    }
    const SomeRows sink{g, first_row, rows, lat, lon};
    switch (g.template_number) {
        case 10: return mercator(g, sink);
        case 20: return polar_stereographic(g, sink);
        case 30: return lambert(g, sink);
        case 90: return space_view(g, sink);
        default: return false;
    }
}

}  // namespace tarnwell::grib2::grid
