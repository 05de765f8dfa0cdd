// Pressure and height-above-ground volumes of column computations.

#include "vorlant_products/plans/height_agl.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "vorlant_base/memory.hpp"
#include "vorlant_calc/error.hpp"
#include "zeroed_volume.hpp"

namespace vorlant_products::gridded {

using vorlant_calc::error::CalcError;

// Returns n zeros whose pages, for large volumes, are first touched by the pool. Reserving
// allocates without writing elements, so the parallel memset reaches the memory before resize
// does; resize then sets the size and writes the zeros again on one thread.
std::vector<double> zeroed_volume(std::size_t n) {
    std::vector<double> volume;
    vorlant_base::reserve_large(volume, n);
    constexpr std::size_t kChunk = std::size_t{2} << 20;
    const std::size_t bytes = n * sizeof(double);
    auto* const at = reinterpret_cast<unsigned char*>(volume.data());
    // Below 4 MiB (524,288 doubles) the parallel pass is skipped. Above it the chunk count rounds
    // up: 5 MiB gives three chunks, the last cut to 1 MiB by the min.
    if (bytes >= 2 * kChunk) {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, (bytes + kChunk - 1) / kChunk),
                          [&](const tbb::blocked_range<std::size_t>& r) {
                              for (std::size_t c = r.begin(); c != r.end(); ++c) {
                                  const std::size_t from = c * kChunk;
                                  std::memset(at + from, 0, std::min(kChunk, bytes - from));
                              }
                          });
    }
    volume.resize(n);
    return volume;
}

std::vector<double> broadcast_levels_pa(std::span<const double> levels_hpa, std::size_t points) {
    // Hundreds of megabytes for a 3 km grid: first touched, then written,
    // by the pool rather than one thread.
    std::vector<double> out = zeroed_volume(levels_hpa.size() * points);
    double* v = out.data();
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, levels_hpa.size() * points, std::size_t{1} << 16),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                          // Integer division finds the level: with 4 points, index 9 belongs to
                          // level 2. With zero points the range is empty, so the division never
                          // runs.
                          for (std::size_t i = r.begin(); i < r.end(); ++i) v[i] = levels_hpa[i / points] * 100.0;
                      });
    return out;
}

// Level 0 must be the lowest. Each height is the geopotential height less the terrain, held at 0
// or more on level 0 and at least 1 m above the level below after that, so columns of finite
// heights strictly increase. Over terrain at 500 m, heights of 480, 490 and 1500 m become 0, 1 and
// 1000 m.
Result<std::vector<double>, ProductsError> height_agl_over_terrain(std::span<const double> gh,
                                                                  std::span<const double> terrain,
                                                                  std::size_t points, std::size_t nz) {
    if (terrain.size() != points) {
        return vorlant_base::fail(ProductsError(CalcError::LengthMismatch{"terrain_m", points, terrain.size()}));
    }
    // Tested by division before multiplying, since a wrapped product could happen to equal the
    // size of gh.
    const bool overflows = nz != 0 && points > std::numeric_limits<std::size_t>::max() / nz;
    if (overflows || gh.size() != points * nz) {
        return vorlant_base::fail(ProductsError(
            CalcError::LengthMismatch{"gh_m_3d", overflows ? std::numeric_limits<std::size_t>::max() : points * nz,
                                      gh.size()}));
    }
    std::vector<double> out = zeroed_volume(gh.size());
    double* h = out.data();
    // Each column climbs from the ground on its own, so blocks of columns go
    // to the pool; within a block the levels still run bottom to top.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, points, 4096), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t p = r.begin(); p < r.end(); ++p) {
            const double d = gh[p] - terrain[p];
            h[p] = d > 0.0 ? d : 0.0;  // false for NaN
        }
        // Level k reads the finished level k - 1 of the same columns, so this loop cannot be split
        // among threads; blocks of columns share no output and can.
        for (std::size_t k = 1; k < nz; ++k) {
            const double* g = gh.data() + k * points;
            const double* below = h + (k - 1) * points;
            double* level = h + k * points;
            for (std::size_t p = r.begin(); p < r.end(); ++p) {
                const double d = g[p] - terrain[p];
                const double above_ground = d > 0.0 ? d : 0.0;
                const double floor = below[p] + 1.0;
                // A NaN height has counted as 0 above ground, so it takes the floor value and no
                // NaN climbs into the levels above.
                level[p] = above_ground > floor ? above_ground : floor;
            }
        }
    });
    return out;
}

}  // namespace vorlant_products::gridded
