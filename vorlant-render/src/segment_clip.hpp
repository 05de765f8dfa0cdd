#pragma once
// The part of a straight segment inside an axis-aligned rectangle, by Liang
// and Barsky's clipping: basemap lines are cut where they cross the clip of
// a projected map, contour pieces where they cross the map frame.

#include <algorithm>
#include <optional>
#include <utility>

namespace vorlant_render::detail {

// The parameters t0 ≤ t1 in [0, 1] between which a + t·(b − a) lies inside
// [x_min, x_max] × [y_min, y_max] (edges inclusive); none when no part of
// the segment does (or a coordinate is not a number).
inline std::optional<std::pair<double, double>> clipped_span(double x_min, double x_max, double y_min, double y_max,
                                                              std::pair<double, double> a,
                                                              std::pair<double, double> b) {
    const double dx = b.first - a.first;
    const double dy = b.second - a.second;
    double t0 = 0.0;
    double t1 = 1.0;
    const auto edge = [&](double p, double q) {
        // p·t ≤ q keeps the point at t on the inner side of one edge.
        if (p == 0.0) return q >= 0.0;
        const double t = q / p;
        if (p < 0.0) t0 = std::max(t0, t);
        else t1 = std::min(t1, t);
        return t0 <= t1;
    };
    if (!(edge(-dx, a.first - x_min) && edge(dx, x_max - a.first) && edge(-dy, a.second - y_min) &&
          edge(dy, y_max - a.second))) {
        return std::nullopt;
    }
    return std::pair{t0, t1};
}

}  // namespace vorlant_render::detail
