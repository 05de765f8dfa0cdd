#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "kelvane_math/composite.hpp"
#include "kelvane_math/parallel.hpp"

namespace kelvane_math::composite {

// Runs value(column, point) for every point of the grid on the pool and
// returns the nx*ny results.
template <class F>
std::vector<double> per_wind_column(std::span<const double> u, std::span<const double> v,
                                    std::span<const double> heights, std::size_t plane, std::size_t nz, F&& value) {
    std::vector<double> out(plane);
    parallel::for_each_range(plane, [&](std::size_t begin, std::size_t end) {
        WindColumn c;
        for (std::size_t n = begin; n < end; ++n) {
            c.load(u, v, heights, n, plane, nz);
            out[n] = value(c, n);
        }
        return end - begin;
    });
    return out;
}

}  // namespace kelvane_math::composite
