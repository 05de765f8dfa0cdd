// Grid spacing from the coordinates of the grid points.

#include "vorlant_products/derived/grid_spacing.hpp"

#include <cmath>

#include "kelvane_math/parallel.hpp"

namespace vorlant_products::derived {

namespace {

using vorlant_calc::error::CalcError;

constexpr double kRadiansPerDegree = 0.017453292519943295;
constexpr double kPointSeparationM = 1e-3;

struct Sum {
    double total = 0.0;
    std::size_t count = 0;
    void add(double d) {
        // Coincident points, NaN coordinates and infinities count nowhere.
        // The points of a pole row are a picometre apart only because the
        // cosine of 90 degrees is not exactly 0 in floating point; no model
        // grid is spaced below a millimetre, so closer points coincide.
        if (std::isfinite(d) && d >= kPointSeparationM) {
            total += d;
            ++count;
        }
    }
};

// Sums along each row (x) and from each row to the next (y), one slot per
// row, so that the totals are added in row order whatever the threads did.
void row_sums(std::span<const double> lat, std::span<const double> lon, std::size_t nx, std::size_t ny,
              std::vector<Sum>& along, std::vector<Sum>* across) {
    along.assign(ny, Sum{});
    if (across) across->assign(ny, Sum{});
    kelvane_math::parallel::for_each_index(ny, [&](std::size_t y) {
        const double* la = lat.data() + y * nx;
        const double* lo = lon.data() + y * nx;
        for (std::size_t x = 0; x + 1 < nx; ++x) along[y].add(haversine_distance_m(la[x], lo[x], la[x + 1], lo[x + 1]));
        if (across && y + 1 < ny) {
            for (std::size_t x = 0; x < nx; ++x) {
                (*across)[y].add(haversine_distance_m(la[x], lo[x], la[x + nx], lo[x + nx]));
            }
        }
    });
}

}  // namespace

double haversine_distance_m(double lat1_deg, double lon1_deg, double lat2_deg, double lon2_deg) {
    const double lat1 = lat1_deg * kRadiansPerDegree;
    const double lat2 = lat2_deg * kRadiansPerDegree;
    const double s_lat = std::sin((lat2 - lat1) / 2.0);
    const double s_lon = std::sin((lon2_deg - lon1_deg) * kRadiansPerDegree / 2.0);
    const double a = s_lat * s_lat + std::cos(lat1) * std::cos(lat2) * s_lon * s_lon;
    return 2.0 * std::atan2(std::sqrt(a), std::sqrt(1.0 - a)) * kEarthRadiusM;
}

vorlant_base::Result<std::pair<double, double>, CalcError> estimate_grid_spacing_m(
    const gridded::SurfaceFields& surface) {
    const std::size_t nx = surface.nx;
    const std::size_t ny = surface.ny;
    if (nx < 2 || ny < 2) return vorlant_base::fail(CalcError(CalcError::LengthMismatch{"grid_spacing", 4, nx * ny}));
    // Coordinates that do not cover the grid cannot be walked; they count as
    // having no spacing at all.
    if (surface.lat.size() != nx * ny || surface.lon.size() != nx * ny) {
        return vorlant_base::fail(CalcError(CalcError::LengthMismatch{"grid_spacing", 2, 0}));
    }
    std::vector<Sum> along, across;
    row_sums(surface.lat, surface.lon, nx, ny, along, &across);
    Sum dx, dy;
    for (const Sum& s : along) {
        dx.total += s.total;
        dx.count += s.count;
    }
    for (const Sum& s : across) {
        dy.total += s.total;
        dy.count += s.count;
    }
    if (dx.count == 0 || dy.count == 0) {
        return vorlant_base::fail(CalcError(CalcError::LengthMismatch{"grid_spacing", 2, 0}));
    }
    return std::pair{dx.total / static_cast<double>(dx.count), dy.total / static_cast<double>(dy.count)};
}

std::vector<std::optional<double>> row_spacings_m(std::span<const double> lat_deg, std::span<const double> lon_deg,
                                                  std::size_t nx, std::size_t ny) {
    std::vector<std::optional<double>> out(ny);
    if (lat_deg.size() != nx * ny || lon_deg.size() != nx * ny) return out;
    std::vector<Sum> along;
    row_sums(lat_deg, lon_deg, nx, ny, along, nullptr);
    for (std::size_t y = 0; y < ny; ++y) {
        if (along[y].count > 0) out[y] = along[y].total / static_cast<double>(along[y].count);
    }
    return out;
}

}  // namespace vorlant_products::derived
