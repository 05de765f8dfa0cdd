/*
 * Builds grids and fields whose lists match their shape, and samples a field at a point. The make
 * functions share one product of nx and ny that detects overflow. sample_field_point does not rely
 * on their checks: it scans the points for the nearest one or four, weights them by inverse
 * squared distance, and spreads the weights again over the neighbours that have a finite value.
 */
#include <cmath>
#include <numbers>

#include "vorlant_core/grid.hpp"

namespace vorlant_core {

namespace {

// nx * ny, or nothing when the product does not fit a size_t.
std::optional<std::size_t> point_count(std::size_t nx, std::size_t ny) {
    std::size_t n;
    // The builtin returns true on overflow. A plain product of 2^32 and 2^32 would wrap to 0 in 64
    // bits and match empty lists.
    if (__builtin_mul_overflow(nx, ny, &n)) return std::nullopt;
    return n;
}

}  // namespace

Result<LatLonGrid, VorlantError> LatLonGrid::make(std::size_t nx, std::size_t ny, std::vector<float> lat,
                                                  std::vector<float> lon) {
    const auto n = point_count(nx, ny);
    if (!n || lat.size() != *n || lon.size() != lat.size()) {
        return vorlant_base::fail(VorlantError::InvalidGridShape{nx, ny});
    }
    return LatLonGrid{std::move(lat), std::move(lon), nx, ny};
}

Result<Field2D, VorlantError> Field2D::make(std::string name, std::string_view units, LatLonGrid grid,
                                            std::vector<float> values) {
    // Only the values are measured against the shape here; the grid's coordinate lists are not
    // looked at again.
    const auto n = point_count(grid.nx, grid.ny);
    if (!n || values.size() != *n) return vorlant_base::fail(VorlantError::InvalidGridShape{grid.nx, grid.ny});
    return Field2D{std::move(name), std::string(units), std::move(grid), std::move(values)};
}

Result<SelectedField2D, VorlantError> SelectedField2D::make(FieldSelector selector, std::string_view units,
                                                            LatLonGrid grid, std::vector<float> values) {
    const auto n = point_count(grid.nx, grid.ny);
    if (!n || values.size() != *n) {
        // An nx * ny that overflows cannot match any list; report the largest size.
        return vorlant_base::fail(
            VorlantError::InvalidFieldDataLength{n.value_or(SIZE_MAX), values.size()});
    }
    return SelectedField2D{selector, std::string(units), std::move(grid), std::move(values), std::nullopt};
}

FieldPointSample sample_field_point(const LatLonGrid& grid, const std::vector<float>& values, double lat,
                                    double lon, bool interpolate) {
    FieldPointSample out;
    out.lat = lat;
    out.lon = lon;
    out.interpolate = interpolate;

    // A grid whose coordinate lists are shorter than nx * ny is sampled only
    // where it has coordinates.
    std::size_t n = point_count(grid.nx, grid.ny).value_or(0);
    n = std::min({n, grid.lat.size(), grid.lon.size()});
    if (n == 0) return out;

    // A degree of longitude shrinks with the cosine of latitude: at 60 degrees the scale is 0.5,
    // so 2 degrees of longitude count as 1 of latitude. The floor of 0.2 keeps longitude counting
    // near the poles.
    const double scale = std::max(std::fabs(std::cos(lat * std::numbers::pi / 180.0)), 0.2);
    const std::size_t k = interpolate ? 4 : 1;

    struct Kept {
        std::size_t index;
        double d2;
    };
    Kept kept[4];
    std::size_t kept_count = 0;

    for (std::size_t i = 0; i < n; ++i) {
        double dlon = static_cast<double>(grid.lon[i]) - lon;
        // The loops below take off one turn at a time, which would take very long for a huge
        // difference, or never end once 360 is lost in rounding.
        if (std::fabs(dlon) > 1e6) dlon = std::fmod(dlon, 360.0);
        while (dlon > 180.0) dlon -= 360.0;
        while (dlon <= -180.0) dlon += 360.0;
        const double dlat = static_cast<double>(grid.lat[i]) - lat;
        const double d2 = dlat * dlat + (scale * dlon) * (scale * dlon);
        // A point without usable coordinates is never a neighbour.
        if (std::isnan(d2)) continue;

        // kept stays sorted by distance, and a tie goes behind the earlier point. With 1, 4, 9, 16
        // kept, a new 5 gets pos 2: 9 moves to the last slot and 16 drops out.
        std::size_t pos = 0;
        while (pos < kept_count && !(kept[pos].d2 > d2)) ++pos;
        if (pos >= k) continue;
        const std::size_t last = std::min(kept_count, k - 1);
        for (std::size_t j = last; j > pos; --j) kept[j] = kept[j - 1];
        kept[pos] = Kept{i, d2};
        kept_count = std::min(kept_count + 1, k);
    }
    if (kept_count == 0) return out;

    std::size_t used = kept_count;
    double weights[4] = {1.0, 0.0, 0.0, 0.0};
    // Within about a millionth of a degree the point counts as lying on the grid point, which then
    // gives the value alone.
    if (!interpolate || kept[0].d2 <= 1e-12) {
        used = 1;
    } else {
        double sum = 0;
        for (std::size_t j = 0; j < used; ++j) {
            weights[j] = 1.0 / std::max(kept[j].d2, 1e-12);
            sum += weights[j];
        }
        // Squared distances of 1 and 4 give raw weights 1 and 0.25, thus 0.8 and 0.2.
        for (std::size_t j = 0; j < used; ++j) weights[j] /= std::max(sum, 1e-12);
    }

    out.neighbors.reserve(used);
    for (std::size_t j = 0; j < used; ++j) {
        FieldPointNeighbor nb;
        nb.index = kept[j].index;
        nb.lat = grid.lat[nb.index];
        nb.lon = grid.lon[nb.index];
        if (nb.index < values.size()) nb.value = values[nb.index];
        nb.weight = weights[j];
        out.neighbors.push_back(nb);
    }

    const auto usable = [](const FieldPointNeighbor& nb) { return nb.value && std::isfinite(*nb.value); };
    double total = 0;
    for (const auto& nb : out.neighbors) {
        if (usable(nb)) total += nb.weight;
    }
    // With no finite value among them, the neighbours are returned with their distance weights and
    // out.value is not set.
    if (!(total > 0)) return out;
    double value = 0;
    for (auto& nb : out.neighbors) {
        if (usable(nb)) {
            // Scales the usable weights back to a sum of 1: if the neighbour weighing 0.8 is
            // missing, the one weighing 0.2 ends with 1.
            nb.weight /= total;
            value += nb.weight * static_cast<double>(*nb.value);
        } else {
            nb.weight = 0;
        }
    }
    out.value = static_cast<float>(value);
    return out;
}

}  // namespace vorlant_core
