#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "kelvane_math/parallel.hpp"

namespace kelvane_math::composite {

// The wind and height column of one point, turned to run from the ground up
// (reversed together when the first height is above the last).
struct WindColumn {
    std::vector<double> u, v, h;
    void load(std::span<const double> u3, std::span<const double> v3, std::span<const double> h3, std::size_t point,
              std::size_t plane, std::size_t nz);
};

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
