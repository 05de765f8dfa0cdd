// The kept samples of inverse rasters. Taking every pixel of a frame back
// through the map projection (trigonometry and powers per pixel) was most
// of the time of a latitude/longitude map, and the thirty maps of a domain
// did it thirty times over the same grid and frame. A table holds where each
// pixel samples the grid; the maps of a batch share it read-only between
// threads, and each map only looks its values up.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "huge_pages.hpp"
#include "inverse_raster_sampling.hpp"
#include "isolated_build.hpp"
#include "vorlant_render/fill.hpp"
#include "shared_cache_sizes.hpp"

namespace vorlant_render::render {

namespace {

using vorlant_render::detail::kSharedInverseTables;
// The largest table made: a larger raster (a supersampled one) samples as it
// draws instead of keeping a table.
constexpr std::size_t kMaxInverseTableBytes = std::size_t{64} << 20;
// The bytes the tables kept may hold together; the least recently used
// make room.
constexpr std::size_t kInverseTableBudgetBytes = std::size_t{128} << 20;

// Everything a table is computed from (InverseRasterSampler reads no other
// coordinate of the grid), so that equal keys make equal tables whichever
// grid object they came from, and a grid or frame that differs in any of
// them never takes another's table.
struct InverseTableKey {
    projection::ProjectionProjector projector;
    std::optional<request::GeographicClipBounds> clip;
    std::array<double, 4> extent{};
    std::array<double, 4> grid_steps{};  // first latitude of the first and last rows, first two longitudes
    std::size_t nx = 0;
    std::size_t ny = 0;
    std::uint32_t w = 0;
    std::uint32_t h = 0;

    friend bool operator==(const InverseTableKey&, const InverseTableKey&) = default;
};

// One table of the shared cache: `building` is held while it is computed,
// so that threads asking for the same key at once wait for the one
// computing; `table` is set once, under it, and read-only afterwards. A
// build that throws leaves `table` empty, and the next taker builds it.
struct InverseTableSlot {
    explicit InverseTableSlot(InverseTableKey k) : key(std::move(k)) {}
    const InverseTableKey key;
    std::mutex building;
    std::shared_ptr<const InverseRasterTable> table;
};

struct InverseTables {
    std::mutex m;  // guards `slots`
    std::vector<std::shared_ptr<InverseTableSlot>> slots;  // least recently used first
    std::atomic<std::uint64_t> builds{0};
};

// Never destroyed: a worker may still draw while the process exits.
InverseTables& inverse_tables() {
    static InverseTables* const t = new InverseTables;
    return *t;
}

// A corner code and two weights per pixel.
constexpr std::size_t kTableBytesPerPixel = sizeof(std::uint32_t) + 2 * sizeof(double);

std::size_t table_bytes(std::uint32_t w, std::uint32_t h) {
    const std::uint64_t pixels = std::uint64_t{w} * h;
    if (pixels > std::numeric_limits<std::size_t>::max() / kTableBytesPerPixel) {
        return std::numeric_limits<std::size_t>::max();
    }
    return static_cast<std::size_t>(pixels) * kTableBytesPerPixel;
}

std::shared_ptr<const InverseRasterTable> build_inverse_table(const detail::InverseRasterSampler& sampler,
                                                              std::uint32_t w, std::uint32_t h) {
    auto table = std::make_shared<InverseRasterTable>();
    table->w = w;
    table->h = h;
    table->period = sampler.period;
    const std::size_t pixels = std::size_t{w} * h;
    // Every entry is written below: the fresh pages are mapped side by side
    // instead of cleared first.
    vorlant_render::detail::reserve_populated(table->corners, pixels);
    vorlant_render::detail::reserve_populated(table->weights, pixels * 2);
    table->corners.resize(pixels);
    table->weights.resize(pixels * 2);
    std::uint32_t* corners = table->corners.data();
    double* weights = table->weights.data();
    // Rows are independent; the blocks are spread over the cores while the
    // workers that asked wait.
    tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, h, 16), [&](const tbb::blocked_range<std::uint32_t>& rows) {
        for (std::uint32_t r = rows.begin(); r < rows.end(); ++r) {
            const std::size_t first = std::size_t{r} * w;
            for (std::uint32_t c = 0; c < w; ++c) {
                double fx = 0;
                double fy = 0;
                double* weight = weights + 2 * (first + c);
                if (!sampler.sample(c, r, fx, fy)) {
                    corners[first + c] = InverseRasterTable::kNoSample;
                    weight[0] = weight[1] = 0.0;
                    continue;
                }
                const auto k = sampler.corners(fx, fy);
                corners[first + c] = static_cast<std::uint32_t>(k.k00) |
                                     (k.right_edge ? InverseRasterTable::kRightEdge : 0u) |
                                     (k.last_row ? InverseRasterTable::kLastRow : 0u);
                weight[0] = k.tx;
                weight[1] = k.ty;
            }
        }
    });
    return table;
}

// The slot of `key`, made (and the least recently used dropped) when no
// table has it.
std::shared_ptr<InverseTableSlot> slot_for(InverseTables& t, const InverseTableKey& key, std::size_t bytes) {
    const std::lock_guard lock(t.m);
    auto it = std::find_if(t.slots.begin(), t.slots.end(), [&](const auto& s) { return s->key == key; });
    if (it != t.slots.end()) {
        std::rotate(it, it + 1, t.slots.end());
        return t.slots.back();
    }
    std::size_t kept = 0;
    for (const auto& s : t.slots) kept += table_bytes(s->key.w, s->key.h);
    while (!t.slots.empty() && (t.slots.size() >= kSharedInverseTables || kept + bytes > kInverseTableBudgetBytes)) {
        kept -= table_bytes(t.slots.front()->key.w, t.slots.front()->key.h);
        t.slots.erase(t.slots.begin());
    }
    t.slots.push_back(std::make_shared<InverseTableSlot>(key));
    return t.slots.back();
}

}  // namespace

std::shared_ptr<const InverseRasterTable> cached_inverse_raster_table(const overlay::InverseProjectedGrid& grid,
                                                                      std::size_t ny, std::size_t nx,
                                                                      const std::array<double, 4>& extent,
                                                                      std::uint32_t w, std::uint32_t h) {
    const auto sampler = detail::InverseRasterSampler::of(grid, ny, nx, extent, w, h);
    // The codes hold grid indices below kIndexMask (never the code kNoSample).
    if (!sampler || nx * ny > InverseRasterTable::kIndexMask) return nullptr;
    const std::size_t bytes = table_bytes(w, h);
    if (bytes > kMaxInverseTableBytes) return nullptr;
    InverseTableKey key{grid.projector,
                        grid.geographic_clip,
                        extent,
                        {grid.lat[0], grid.lat[(ny - 1) * nx], grid.lon[0], grid.lon[1]},
                        nx,
                        ny,
                        w,
                        h};
    // A NaN in the key would never find its table again: such a frame
    // samples as it draws.
    if (!(key == key)) return nullptr;
    InverseTables& t = inverse_tables();
    const std::shared_ptr<InverseTableSlot> slot = slot_for(t, key, bytes);
    const std::lock_guard building(slot->building);
    if (!slot->table) {
        slot->table = vorlant_render::detail::build_isolated([&] { return build_inverse_table(*sampler, w, h); });
        t.builds.fetch_add(1, std::memory_order_relaxed);
    }
    return slot->table;
}

std::uint64_t inverse_raster_table_builds() noexcept {
    return inverse_tables().builds.load(std::memory_order_relaxed);
}

}  // namespace vorlant_render::render
