// Gaussian latitudes by Newton's method on the Legendre polynomial.

#include "gaussian.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tarnwell::grib2::gaussian {

double latitude(std::uint32_t n, std::uint64_t i) {
    constexpr double kPi = std::numbers::pi;
    const std::uint64_t degree = 2 * static_cast<std::uint64_t>(n);
    const bool south = i >= n;
    // Southern rows are solved as their northern mirror image and negated, so the hemispheres
    // match exactly: for n = 2, i = 3 gives k = 0.
    const std::uint64_t k = south ? degree - 1 - i : i;
    // Starting guess for root k: n = 1, k = 0 gives cos(0.3 pi) = 0.588, near the root 0.577
    // (35.26 degrees).
    double z = std::cos(kPi * (static_cast<double>(k) + 0.75) / (static_cast<double>(degree) + 0.5));
    for (int iteration = 0; iteration < 100; ++iteration) {
        double p1 = 1.0, p2 = 0.0;
        // Three-term recurrence: afterwards p1 holds the polynomial of the full degree and p2 the
        // one below it, which the derivative needs.
        for (std::uint64_t j = 1; j <= degree; ++j) {
            const double p3 = p2;
            p2 = p1;
            p1 = ((2.0 * j - 1.0) * z * p2 - (j - 1.0) * p3) / static_cast<double>(j);
        }
        const double derivative = static_cast<double>(degree) * (z * p1 - p2) / (z * z - 1.0);
        const double step = p1 / derivative;
        z -= step;
        if (std::fabs(step) < 1e-15) break;
    }
    const double lat = std::asin(z) * (180.0 / kPi);
    return south ? -lat : lat;
}

std::optional<RowSpan> row_span(std::uint32_t n, double lat1, double lat2, std::uint32_t rows) {
    if (n == 0 || n > kMaxN || rows == 0 || rows > 2 * static_cast<std::uint64_t>(n)) return std::nullopt;
    if (rows > 1 && lat2 == lat1) return std::nullopt;
    // The latitudes are nearly equally spaced: the guess is off by at most
    // one index.
    const double colatitude = (90.0 - lat1) * (std::numbers::pi / 180.0);
    const double guess = colatitude * (2.0 * n + 0.5) / std::numbers::pi - 0.75;
    // A NaN would pass through the clamp and has no meaningful integer for llround.
    if (!std::isfinite(guess)) return std::nullopt;
    const std::int64_t last_index = 2 * static_cast<std::int64_t>(n) - 1;
    const std::int64_t centre = std::llround(std::clamp(guess, 0.0, static_cast<double>(last_index)));
    std::int64_t first = -1;
    double best = 0.0;
    // Compares the guessed index and its neighbours, cut off at both ends of the list, and keeps
    // the nearest latitude.
    for (std::int64_t i = std::max<std::int64_t>(0, centre - 1); i <= std::min(last_index, centre + 1); ++i) {
        const double d = std::fabs(latitude(n, static_cast<std::uint64_t>(i)) - lat1);
        if (first < 0 || d < best) {
            first = i;
            best = d;
        }
    }
    // lat1 is stored to a micro-degree (a milli-degree in converted files).
    if (first < 0 || best > std::min(1e-3, 0.25 * 90.0 / n)) return std::nullopt;
    // A single row may have lat1 == lat2; the step is then -1, but last still equals first.
    const std::int64_t step = lat2 < lat1 ? 1 : -1;
    // For n = 2, four rows from index 0 southwards end at 3, the last index; starting at 1 they
    // would be refused.
    const std::int64_t last = first + step * (static_cast<std::int64_t>(rows) - 1);
    if (last < 0 || last > last_index) return std::nullopt;
    return RowSpan{first, step};
}

}  // namespace tarnwell::grib2::gaussian
