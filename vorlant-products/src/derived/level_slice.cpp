// Slices of isobaric volumes at a level, stored or interpolated in log p.

#include "vorlant_products/derived/level_slice.hpp"

#include <cmath>
#include <limits>

#include "kelvane_math/parallel.hpp"

namespace vorlant_products::derived {

namespace {

// The value of column j at the target, linear in ln p between the first pair
// of adjacent levels whose pressures (hPa) are valid and bracket the target,
// bounds included; NaN when no pair does.
double column_at(std::span<const double> pressure_pa, std::span<const double> field, std::size_t plane,
                 std::size_t levels, std::size_t j, double target_hpa, double ln_target) {
    for (std::size_t k = 0; k + 1 < levels; ++k) {
        const double pa = pressure_pa[k * plane + j] / 100.0;
        const double pb = pressure_pa[(k + 1) * plane + j] / 100.0;
        if (!(std::isfinite(pa) && std::isfinite(pb) && pa > 0.0 && pb > 0.0)) continue;
        if (!((pa >= target_hpa && target_hpa >= pb) || (pa <= target_hpa && target_hpa <= pb))) continue;
        const double va = field[k * plane + j];
        const double vb = field[(k + 1) * plane + j];
        const double ln_pa = std::log(pa);
        const double ln_pb = std::log(pb);
        if (std::abs(ln_pb - ln_pa) < 1e-12) return (va + vb) / 2.0;
        return va + (vb - va) * (ln_target - ln_pa) / (ln_pb - ln_pa);
    }
    return std::numeric_limits<double>::quiet_NaN();
}

}  // namespace

std::optional<std::vector<double>> pressure_level_slice_or_interp(const gridded::PressureFields& pressure,
                                                                  std::span<const double> field, std::size_t plane,
                                                                  double target_hpa) {
    const std::vector<double>& levels = pressure.levels_hpa;
    for (std::size_t k = 0; k < levels.size(); ++k) {
        if (!(std::abs(levels[k] - target_hpa) < 0.25)) continue;
        // A plane that would run past the field is never read; the
        // interpolation is tried instead.
        if (plane == 0 || k < field.size() / plane) {  // (k + 1) * plane <= size
            const auto begin = field.begin() + static_cast<std::ptrdiff_t>(k * plane);
            return std::vector<double>(begin, begin + static_cast<std::ptrdiff_t>(plane));
        }
        break;
    }
    if (!pressure.pressure_3d_pa || levels.empty()) return std::nullopt;
    const std::span<const double> pressure_pa = *pressure.pressure_3d_pa;
    if (plane == 0 || field.size() / plane != levels.size() || field.size() % plane != 0 ||
        pressure_pa.size() != field.size()) {
        return std::nullopt;
    }
    const double ln_target = std::log(target_hpa);
    std::vector<double> out(plane);
    kelvane_math::parallel::for_each_index(plane, [&](std::size_t j) {
        out[j] = column_at(pressure_pa, field, plane, levels.size(), j, target_hpa, ln_target);
    });
    return out;
}

}  // namespace vorlant_products::derived
