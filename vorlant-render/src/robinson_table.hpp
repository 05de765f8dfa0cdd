#pragma once
// Robinson's table of parallel lengths (X) and distances from the equator
// (Y) at every 5° from 0° to 90°, and the smooth curves through it that the
// forward projection, its north direction and the inverse raster share.
//
// Between the rows the table is read along a cubic spline, as PROJ reads it:
// the spline of the table mirrored about the equator (X even, so X'(0) = 0;
// Y odd, so Y''(0) = 0) with not-a-knot ends at the poles. Read linearly
// instead, the meridians bend at every row and their direction near the
// poles is off by up to 13° (at 80° S, 150° from the central meridian);
// the spline agrees with PROJ to 2e-7 of the table's values and 0.01° in
// direction (tests/test_projection_vs_proj.py).

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

namespace vorlant_render::projection::detail {

inline constexpr double kRobinsonX[19] = {1.0000, 0.9986, 0.9954, 0.9900, 0.9822, 0.9730, 0.9600,
                                          0.9427, 0.9216, 0.8962, 0.8679, 0.8350, 0.7986, 0.7597,
                                          0.7186, 0.6732, 0.6213, 0.5722, 0.5322};
inline constexpr double kRobinsonY[19] = {0.0000, 0.0620, 0.1240, 0.1860, 0.2480, 0.3100, 0.3720,
                                          0.4340, 0.4958, 0.5571, 0.6176, 0.6769, 0.7346, 0.7903,
                                          0.8435, 0.8936, 0.9394, 0.9761, 1.0000};

inline constexpr std::size_t kRobinsonRows = 19;
inline constexpr double kRobinsonStep = 5.0;  // degrees between rows

// One span of the spline: c0 + z·(c1 + z·(c2 + z·c3)) for z degrees past
// the span's first row.
struct RobinsonCubic {
    double c0, c1, c2, c3;
};

// The spans of the spline through `v`: even about the equator (slope 0
// there) or odd (curvature 0 there), not-a-knot at 90°. The second
// derivatives at the rows solve a 19 × 19 system, by elimination with
// partial pivoting.
constexpr std::array<RobinsonCubic, kRobinsonRows - 1> robinson_spline(const double (&v)[kRobinsonRows], bool even) {
    constexpr std::size_t n = kRobinsonRows;
    constexpr double h = kRobinsonStep;
    std::array<std::array<double, n + 1>, n> a{};  // the system with its right-hand side
    if (even) {
        a[0][0] = 2.0;
        a[0][1] = 1.0;
        a[0][n] = 6.0 * (v[1] - v[0]) / (h * h);
    } else {
        a[0][0] = 1.0;
    }
    for (std::size_t i = 1; i + 1 < n; ++i) {
        a[i][i - 1] = 1.0;
        a[i][i] = 4.0;
        a[i][i + 1] = 1.0;
        a[i][n] = 6.0 * (v[i + 1] - 2.0 * v[i] + v[i - 1]) / (h * h);
    }
    // Not-a-knot: the third derivative does not jump at the last inner row.
    a[n - 1][n - 3] = 1.0;
    a[n - 1][n - 2] = -2.0;
    a[n - 1][n - 1] = 1.0;
    const auto magnitude = [](double x) { return x < 0.0 ? -x : x; };
    for (std::size_t col = 0; col < n; ++col) {
        std::size_t pivot = col;
        for (std::size_t r = col + 1; r < n; ++r) {
            if (magnitude(a[r][col]) > magnitude(a[pivot][col])) pivot = r;
        }
        std::swap(a[col], a[pivot]);
        for (std::size_t r = col + 1; r < n; ++r) {
            const double f = a[r][col] / a[col][col];
            for (std::size_t c = col; c <= n; ++c) a[r][c] -= f * a[col][c];
        }
    }
    std::array<double, n> m{};
    for (std::size_t i = n; i-- > 0;) {
        double s = a[i][n];
        for (std::size_t c = i + 1; c < n; ++c) s -= a[i][c] * m[c];
        m[i] = s / a[i][i];
    }
    std::array<RobinsonCubic, n - 1> out{};
    for (std::size_t i = 0; i + 1 < n; ++i) {
        out[i] = {v[i], (v[i + 1] - v[i]) / h - h * (2.0 * m[i] + m[i + 1]) / 6.0, m[i] / 2.0,
                  (m[i + 1] - m[i]) / (6.0 * h)};
    }
    return out;
}

inline constexpr auto kRobinsonXSpline = robinson_spline(kRobinsonX, true);
inline constexpr auto kRobinsonYSpline = robinson_spline(kRobinsonY, false);

// X and Y of the table at `a` degrees from the equator (0 to 90), with
// their derivatives per degree.
struct RobinsonPoint {
    double x, y, dx, dy;
};

constexpr RobinsonPoint robinson_point(double a) {
    const std::size_t i = std::min<std::size_t>(static_cast<std::size_t>(a / kRobinsonStep), kRobinsonRows - 2);
    const double z = a - kRobinsonStep * static_cast<double>(i);
    const auto value = [z](const RobinsonCubic& c) { return c.c0 + z * (c.c1 + z * (c.c2 + z * c.c3)); };
    const auto slope = [z](const RobinsonCubic& c) { return c.c1 + z * (2.0 * c.c2 + z * 3.0 * c.c3); };
    return {value(kRobinsonXSpline[i]), value(kRobinsonYSpline[i]), slope(kRobinsonXSpline[i]),
            slope(kRobinsonYSpline[i])};
}

// The distance from the equator (0 to 90 degrees) whose Y is `y` (0 to 1):
// the span found among the rows, then Newton steps from the linear guess,
// kept inside the span (Y rises through every span).
inline double robinson_latitude_of(double y) {
    std::size_t k = 0;
    while (k + 2 < kRobinsonRows && y > kRobinsonY[k + 1]) ++k;
    const double lo = kRobinsonStep * static_cast<double>(k);
    const double hi = lo + kRobinsonStep;
    double a = lo + kRobinsonStep * std::clamp((y - kRobinsonY[k]) / (kRobinsonY[k + 1] - kRobinsonY[k]), 0.0, 1.0);
    for (int step = 0; step < 8; ++step) {
        const RobinsonPoint p = robinson_point(a);
        if (!(p.dy > 0.0)) break;
        const double next = std::clamp(a - (p.y - y) / p.dy, lo, hi);
        if (std::abs(next - a) < 1e-12) {
            a = next;
            break;
        }
        a = next;
    }
    return a;
}

}  // namespace vorlant_render::projection::detail
