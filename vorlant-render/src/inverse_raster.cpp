// The kept samples of inverse rasters. Taking every pixel of a frame back
// through the map projection (trigonometry and powers per pixel) was most
// of the time of a latitude/longitude map, and the thirty maps of a domain
// did it thirty times over the same grid and frame. A table holds where each
// pixel samples the grid; the maps of a batch share it read-only between
// threads, and each map only looks its values up.
//
// A table is made in two stages: where each pixel lands on the globe (the
// projection's inverse, which only the projection, clip, extent and raster
// size decide), then where that point lies on the grid. A domain's maps
// draw two or three grids (the whole model grid, a window cropped from it,
// the same grid with its longitudes counted from 0 to 360) on one frame:
// the first stage is kept and shared by them, and only the second is made
// per grid.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "huge_pages.hpp"
#include "inverse_raster_sampling.hpp"
#include "vorlant_render/fill.hpp"
#include "shared_cache_sizes.hpp"
#include "shared_store.hpp"

namespace vorlant_render::render {

namespace {

using vorlant_render::detail::kSharedInverseTables;
using vorlant_render::detail::kSharedPixelPlaces;
using vorlant_render::detail::SharedStore;
// The largest table made: a larger raster (a supersampled one) samples as it
// draws instead of keeping a table.
constexpr std::size_t kMaxInverseTableBytes = std::size_t{64} << 20;
// The bytes the tables kept may hold together; the least recently used
// make room.
constexpr std::size_t kInverseTableBudgetBytes = std::size_t{128} << 20;
// The bytes the kept first stages may hold together.
constexpr std::size_t kPixelPlacesBudgetBytes = std::size_t{64} << 20;

// A corner code and two weights per pixel.
constexpr std::size_t kTableBytesPerPixel = sizeof(std::uint32_t) + 2 * sizeof(double);
// A latitude and a longitude per pixel.
constexpr std::size_t kPlaceBytesPerPixel = 2 * sizeof(double);

std::size_t frame_bytes(std::uint32_t w, std::uint32_t h, std::size_t per_pixel) {
    const std::uint64_t pixels = std::uint64_t{w} * h;
    if (pixels > std::numeric_limits<std::size_t>::max() / per_pixel) return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(pixels) * per_pixel;
}

// The arrays of tables and places, given back when the last map drawing
// through them lets go and taken again by the next build of the same size.
// A frame's arrays are tens of megabytes: fresh pages, cleared by the kernel
// before the build writes them, cost the hour a third as much as taking the
// pixels back through the projection. Kept within a few blocks; a block
// taken is not cleared (each build writes every element).
class BlockPool {
public:
    void* take(std::size_t bytes) {
        {
            const std::lock_guard lock(m_);
            for (auto it = blocks_.begin(); it != blocks_.end(); ++it) {
                if (it->bytes != bytes) continue;
                void* p = it->p;
                kept_ -= bytes;
                blocks_.erase(it);
                return p;
            }
        }
        void* p = ::operator new(bytes, kAlignment);
        // Mapped side by side before the build's first write.
        vorlant_base::advise_huge_pages(p, bytes);
        populate_in_parallel(p, bytes);
        return p;
    }

    void give(void* p, std::size_t bytes) noexcept {
        {
            const std::lock_guard lock(m_);
            if (blocks_.size() < kMaxBlocks && kept_ + bytes <= kMaxBytes) {
                try {
                    blocks_.push_back({p, bytes});
                    kept_ += bytes;
                    return;
                } catch (...) {
                    // No room to note it: freed below.
                }
            }
        }
        ::operator delete(p, kAlignment);
    }

private:
    static constexpr std::align_val_t kAlignment{64};
    static constexpr std::size_t kMaxBlocks = 4;
    static constexpr std::size_t kMaxBytes = std::size_t{96} << 20;
    struct Block {
        void* p;
        std::size_t bytes;
    };
    std::mutex m_;
    std::vector<Block> blocks_;
    std::size_t kept_ = 0;
};

// Never destroyed: a worker may still draw while the process exits.
BlockPool& block_pool() {
    static BlockPool* const p = new BlockPool;
    return *p;
}

// An array of `n` elements for a build to write in full, not cleared; its
// memory goes back to the pool with the last reference.
template <class T>
std::shared_ptr<T[]> pooled_array(std::size_t n) {
    static_assert(std::is_trivially_default_constructible_v<T> && std::is_trivially_destructible_v<T>);
    const std::size_t bytes = n * sizeof(T);
    return std::shared_ptr<T[]>(static_cast<T*>(block_pool().take(bytes)),
                                [bytes](T* p) { block_pool().give(p, bytes); });
}

// Everything the first stage is computed from.
struct PlacesKey {
    projection::ProjectionProjector projector;
    std::optional<request::GeographicClipBounds> clip;
    std::array<double, 4> extent{};
    std::uint32_t w = 0;
    std::uint32_t h = 0;

    friend bool operator==(const PlacesKey&, const PlacesKey&) = default;
};

// Where each pixel of a frame lands, row by row: latitude and longitude, the
// latitude NaN where the pixel takes no sample.
struct PixelPlaces {
    std::shared_ptr<double[]> latlon;
};

// Everything a table is computed from (InverseRasterSampler reads no other
// coordinate of the grid), so that equal keys make equal tables whichever
// grid object they came from, and a grid or frame that differs in any of
// them never takes another's table.
struct InverseTableKey {
    PlacesKey frame;
    std::array<double, 4> grid_steps{};  // first latitude of the first and last rows, first two longitudes
    std::size_t nx = 0;
    std::size_t ny = 0;

    friend bool operator==(const InverseTableKey&, const InverseTableKey&) = default;
};

std::size_t bytes_of(const PlacesKey& k) { return frame_bytes(k.w, k.h, kPlaceBytesPerPixel); }
std::size_t bytes_of(const InverseTableKey& k) { return frame_bytes(k.frame.w, k.frame.h, kTableBytesPerPixel); }

// Never destroyed: a worker may still draw while the process exits.
SharedStore<PlacesKey, PixelPlaces>& pixel_places() {
    static auto* const s = new SharedStore<PlacesKey, PixelPlaces>;
    return *s;
}
SharedStore<InverseTableKey, InverseRasterTable>& inverse_tables() {
    static auto* const s = new SharedStore<InverseTableKey, InverseRasterTable>;
    return *s;
}

// Rows are independent: the blocks of both stages are spread over the
// cores while the workers that asked wait.
template <class Row>
void each_row(std::uint32_t h, Row&& row) {
    tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, h, 16), [&](const tbb::blocked_range<std::uint32_t>& rows) {
        for (std::uint32_t r = rows.begin(); r < rows.end(); ++r) row(r);
    });
}

std::shared_ptr<const PixelPlaces> build_pixel_places(const detail::InverseRasterSampler& sampler, std::uint32_t w,
                                                      std::uint32_t h) {
    auto places = std::make_shared<PixelPlaces>();
    places->latlon = pooled_array<double>(std::size_t{w} * h * 2);
    double* out = places->latlon.get();
    each_row(h, [&](std::uint32_t r) {
        double* row = out + std::size_t{r} * w * 2;
        for (std::uint32_t c = 0; c < w; ++c) {
            double lat = 0;
            double lon = 0;
            if (!sampler.locate(c, r, lat, lon)) lat = std::numeric_limits<double>::quiet_NaN();
            row[2 * c] = lat;
            row[2 * c + 1] = lon;
        }
    });
    return places;
}

std::shared_ptr<const InverseRasterTable> build_inverse_table(const detail::InverseRasterSampler& sampler,
                                                              const PixelPlaces& places, std::uint32_t w,
                                                              std::uint32_t h) {
    auto table = std::make_shared<InverseRasterTable>();
    table->w = w;
    table->h = h;
    table->period = sampler.period;
    const std::size_t pixels = std::size_t{w} * h;
    std::shared_ptr<std::uint32_t[]> corner_array = pooled_array<std::uint32_t>(pixels);
    std::shared_ptr<double[]> weight_array = pooled_array<double>(pixels * 2);
    table->corners = corner_array;
    table->weights = weight_array;
    std::uint32_t* corners = corner_array.get();
    double* weights = weight_array.get();
    const double* latlon = places.latlon.get();
    each_row(h, [&](std::uint32_t r) {
        for (std::size_t p = std::size_t{r} * w, end = p + w; p < end; ++p) {
            double fx = 0;
            double fy = 0;
            double* weight = weights + 2 * p;
            const double lat = latlon[2 * p];
            if (std::isnan(lat) || !sampler.position(lat, latlon[2 * p + 1], fx, fy)) {
                corners[p] = InverseRasterTable::kNoSample;
                weight[0] = weight[1] = 0.0;
                continue;
            }
            const auto k = sampler.corners(fx, fy);
            corners[p] = static_cast<std::uint32_t>(k.k00) | (k.right_edge ? InverseRasterTable::kRightEdge : 0u) |
                         (k.last_row ? InverseRasterTable::kLastRow : 0u);
            weight[0] = k.tx;
            weight[1] = k.ty;
        }
    });
    return table;
}

}  // namespace

std::shared_ptr<const InverseRasterTable> cached_inverse_raster_table(const overlay::InverseProjectedGrid& grid,
                                                                      std::size_t ny, std::size_t nx,
                                                                      const std::array<double, 4>& extent,
                                                                      std::uint32_t w, std::uint32_t h) {
    const auto sampler = detail::InverseRasterSampler::of(grid, ny, nx, extent, w, h);
    // The codes hold grid indices below kIndexMask (never the code kNoSample).
    if (!sampler || nx * ny > InverseRasterTable::kIndexMask) return nullptr;
    InverseTableKey key{{grid.projector, grid.geographic_clip, extent, w, h},
                        {grid.lat[0], grid.lat[(ny - 1) * nx], grid.lon[0], grid.lon[1]},
                        nx,
                        ny};
    if (bytes_of(key) > kMaxInverseTableBytes) return nullptr;
    // A NaN in the key would never find its table again: such a frame
    // samples as it draws.
    if (!(key == key)) return nullptr;
    return inverse_tables().get(key, kSharedInverseTables, kInverseTableBudgetBytes, [&] {
        const auto places = pixel_places().get(key.frame, kSharedPixelPlaces, kPixelPlacesBudgetBytes,
                                               [&] { return build_pixel_places(*sampler, w, h); });
        return build_inverse_table(*sampler, *places, w, h);
    });
}

std::uint64_t inverse_raster_table_builds() noexcept {
    return inverse_tables().builds.load(std::memory_order_relaxed);
}

std::uint64_t inverse_raster_place_builds() noexcept {
    return pixel_places().builds.load(std::memory_order_relaxed);
}

}  // namespace vorlant_render::render
