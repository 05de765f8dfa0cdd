#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "kelvane_math/composite.hpp"
#include "kelvane_math/parallel.hpp"

namespace kelvane_math::composite {

// Runs value(column, point) on the ground column (pressure, heights and
// winds) of every point of the grid on the pool and returns the plane
// results; NaN where the column has no wind profile: the surface pressure
// or the 10 m wind missing, or no level above the ground.
template <class F>
std::vector<double> per_ground_column(const GridColumns& in, F&& value) {
    std::vector<double> out(in.plane);
    parallel::for_each_range(in.plane, [&](std::size_t begin, std::size_t end) {
        GroundColumn c;
        for (std::size_t n = begin; n < end; ++n) {
            c.load(in, n, GroundColumn::kWind);
            out[n] = has_wind_profile(c) ? value(c, n) : std::numeric_limits<double>::quiet_NaN();
        }
        return end - begin;
    });
    return out;
}

}  // namespace kelvane_math::composite
