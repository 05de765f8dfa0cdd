#pragma once
// The caches a domain's direct render workers share for one call: each a
// mutex around a hash map, held only for one lookup or one insert, never
// while a value is computed (two workers may compute the same entry; the
// first insert wins). None holds the domain in its key, so one instance
// serves one domain's call and is dropped with it.

#include <array>
#include <bit>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vorlant_core/field.hpp"
#include "vorlant_render/presentation.hpp"
#include "vorlant_render/projected_map.hpp"
#include "vorlant_render/request.hpp"

namespace vorlant_products::direct {

template <class Key, class Value, class Hash = std::hash<Key>>
class SharedMapCache {
public:
    // A copy of the stored value. The lock is held only to take a reference
    // to it: copying a wind layer (megabytes) under the lock would make every
    // other worker wait for it.
    [[nodiscard]] std::optional<Value> find(const Key& key) const {
        std::shared_ptr<const Value> stored;
        {
            std::lock_guard lock(mutex_);
            const auto it = map_.find(key);
            if (it == map_.end()) return std::nullopt;
            stored = it->second;
        }
        return *stored;
    }
    // Stores `value` unless the key holds one already; a copy of what is stored.
    Value insert_first(const Key& key, Value value) {
        auto made = std::make_shared<const Value>(std::move(value));
        std::shared_ptr<const Value> stored;
        {
            std::lock_guard lock(mutex_);
            stored = map_.try_emplace(key, std::move(made)).first->second;
        }
        return *stored;
    }
    // The stored value itself, shared: callers that copy it into buffers of
    // their own take it this way.
    [[nodiscard]] std::shared_ptr<const Value> find_shared(const Key& key) const {
        std::lock_guard lock(mutex_);
        const auto it = map_.find(key);
        return it == map_.end() ? nullptr : it->second;
    }
    std::shared_ptr<const Value> insert_first_shared(const Key& key, Value value) {
        auto made = std::make_shared<const Value>(std::move(value));
        std::lock_guard lock(mutex_);
        return map_.try_emplace(key, std::move(made)).first->second;
    }
    [[nodiscard]] std::size_t size() const {
        std::lock_guard lock(mutex_);
        return map_.size();
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<Key, std::shared_ptr<const Value>, Hash> map_;
};

// The key of the strides of one wind pair on one map: the two selectors, the
// grid's shape (the strides follow its extent) and the map bounds (west,
// east, south, north) compared bit for bit.
struct BarbStrideCacheKey {
    vorlant_core::FieldSelector u;
    vorlant_core::FieldSelector v;
    std::array<double, 4> bounds{};
    std::size_t nx = 0;
    std::size_t ny = 0;

    friend bool operator==(const BarbStrideCacheKey& a, const BarbStrideCacheKey& b) {
        if (!(a.u == b.u) || !(a.v == b.v) || a.nx != b.nx || a.ny != b.ny) return false;
        for (std::size_t i = 0; i < 4; ++i) {
            if (std::bit_cast<std::uint64_t>(a.bounds[i]) != std::bit_cast<std::uint64_t>(b.bounds[i])) return false;
        }
        return true;
    }
};
struct BarbStrideCacheKeyHash {
    std::size_t operator()(const BarbStrideCacheKey& k) const noexcept;
};

// The key of the wind layers made from one pair of fields: the strides' key
// and the fields' values themselves (where they are held, and how many), so
// that other values under the same selectors never find a layer made from
// these. The fields outlive the caches' use, as the cut fields of a domain
// call do, so an address names one field.
struct WindLayerCacheKey {
    BarbStrideCacheKey strides;
    const float* u_values = nullptr;
    const float* v_values = nullptr;
    std::size_t u_size = 0;
    std::size_t v_size = 0;

    friend bool operator==(const WindLayerCacheKey&, const WindLayerCacheKey&) = default;
};
struct WindLayerCacheKeyHash {
    std::size_t operator()(const WindLayerCacheKey& k) const noexcept;
};

using ContourLayerCache = SharedMapCache<vorlant_core::FieldSelector, std::optional<vorlant_render::request::ContourLayer>>;
using BarbStrideCache = SharedMapCache<BarbStrideCacheKey, std::pair<std::size_t, std::size_t>, BarbStrideCacheKeyHash>;
// A barb layer as it is kept: its style and the components in knots at the
// grid points the barbs are drawn at (every `stride_y`-th row, every
// `stride_x`-th point of the row, in grid order) of grids of `u_size` and
// `v_size` values, `nx` to a row. The barb drawer reads nothing else, so each
// map's layer is made from these few thousand values instead of a copy of
// two whole grids.
struct DrawnBarbs {
    vorlant_render::request::WindBarbStyle style;
    std::size_t nx = 0;
    std::size_t u_size = 0;
    std::size_t v_size = 0;
    std::vector<float> u;
    std::vector<float> v;
};
using BarbLayerCache = SharedMapCache<WindLayerCacheKey, DrawnBarbs, WindLayerCacheKeyHash>;
// The streamline layers own the pair in knots; every map of the pair refers
// to it (and so do its barbs), none copies it.
using StreamlineLayerCache =
    SharedMapCache<WindLayerCacheKey, std::vector<vorlant_render::request::WindStreamlineLayer>, WindLayerCacheKeyHash>;

// A projected map's key: canvas width, height and visual mode.
struct ProjectedMapKey {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    vorlant_render::presentation::ProductVisualMode mode{};

    friend bool operator==(const ProjectedMapKey&, const ProjectedMapKey&) = default;
    friend auto operator<=>(const ProjectedMapKey&, const ProjectedMapKey&) = default;
};
struct ProjectedMapKeyHash {
    std::size_t operator()(const ProjectedMapKey& k) const noexcept;
};

// Thrown into a render worker that takes the lock of a poisoned projected-map
// cache; the worker's catch-all reports it as a panicked worker.
struct ProjectedMapCachePoisoned : std::exception {
    [[nodiscard]] const char* what() const noexcept override { return "projected map cache poisoned"; }
};

// The projected maps built during one domain call. A std::mutex does not
// poison, so the cache keeps a flag: an exception leaving a section that
// holds the lock (a failed copy of a map) sets it, and every later section
// throws ProjectedMapCachePoisoned instead of using contents that may be
// half written.
class ProjectedMapCache {
public:
    using ProjectedMap = vorlant_render::projected_map::ProjectedMap;

    using Map = std::unordered_map<ProjectedMapKey, std::shared_ptr<const ProjectedMap>, ProjectedMapKeyHash>;

    // The map under the key (shared, read only), or null.
    [[nodiscard]] std::shared_ptr<const ProjectedMap> find(const ProjectedMapKey& key);
    // Stores the map, replacing what another worker stored meanwhile.
    void insert(const ProjectedMapKey& key, std::shared_ptr<const ProjectedMap> map);
    // Runs `section` while holding the lock (the two calls above are such
    // sections); an exception leaving it poisons the cache and goes on.
    void with_lock(const std::function<void(Map&)>& section);
    [[nodiscard]] bool poisoned() const;

private:
    mutable std::mutex mutex_;
    bool poisoned_ = false;
    Map map_;
};

// The four caches of the map requests of one domain call, and the projected
// map cache, created empty by the batch render.
struct DirectRenderCaches {
    std::shared_ptr<ContourLayerCache> contour_layers = std::make_shared<ContourLayerCache>();
    std::shared_ptr<BarbLayerCache> barb_layers = std::make_shared<BarbLayerCache>();
    std::shared_ptr<StreamlineLayerCache> streamline_layers = std::make_shared<StreamlineLayerCache>();
    std::shared_ptr<BarbStrideCache> barb_strides = std::make_shared<BarbStrideCache>();
    std::shared_ptr<ProjectedMapCache> projected_maps = std::make_shared<ProjectedMapCache>();
};

}  // namespace vorlant_products::direct
