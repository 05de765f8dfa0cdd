// The shared caches of a domain's direct renders.

#include "vorlant_products/direct/caches.hpp"

namespace vorlant_products::direct {

namespace {

// Folds one more value into a running hash. The seed is shifted and added in, so the order of the
// calls matters and swapped u and v selectors do not simply cancel out.
std::size_t mix(std::size_t seed, std::size_t value) {
    return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

}  // namespace

std::size_t BarbStrideCacheKeyHash::operator()(const BarbStrideCacheKey& k) const noexcept {
    std::size_t h = std::hash<vorlant_core::FieldSelector>{}(k.u);
    h = mix(h, std::hash<vorlant_core::FieldSelector>{}(k.v));
    // Hashes the exact bits of each bound, with no rounding or tolerance.
    for (double b : k.bounds) h = mix(h, std::hash<std::uint64_t>{}(std::bit_cast<std::uint64_t>(b)));
    return mix(mix(h, k.nx), k.ny);
}

std::size_t WindLayerCacheKeyHash::operator()(const WindLayerCacheKey& k) const noexcept {
    std::size_t h = BarbStrideCacheKeyHash{}(k.strides);
    // The address is hashed, not the values: this costs the same for any grid size, but an equal
    // copy elsewhere hashes differently.
    h = mix(h, std::hash<const float*>{}(k.u_values));
    h = mix(h, std::hash<const float*>{}(k.v_values));
    return mix(mix(h, k.u_size), k.v_size);
}

std::size_t ProjectedMapKeyHash::operator()(const ProjectedMapKey& k) const noexcept {
    return mix(mix(std::hash<std::uint32_t>{}(k.width), k.height), static_cast<std::size_t>(k.mode));
}

// Runs the section under the mutex. The section must not call find, insert or poisoned, which take
// the same lock.
void ProjectedMapCache::with_lock(const std::function<void(Map&)>& section) {
    std::lock_guard lock(mutex_);
    if (poisoned_) throw ProjectedMapCachePoisoned{};
    try {
        section(map_);
    } catch (...) {
        // The section may have left the map half changed, so every later with_lock call throws.
        poisoned_ = true;
        throw;
    }
}

std::shared_ptr<const ProjectedMapCache::ProjectedMap> ProjectedMapCache::find(const ProjectedMapKey& key) {
    std::shared_ptr<const ProjectedMap> out;
    with_lock([&](Map& map) {
        // A miss leaves the pointer null. A hit shares ownership, so the map outlives its
        // replacement in the cache.
        if (const auto it = map.find(key); it != map.end()) out = it->second;
    });
    return out;
}

void ProjectedMapCache::insert(const ProjectedMapKey& key, std::shared_ptr<const ProjectedMap> map) {
    with_lock([&](Map& m) { m.insert_or_assign(key, std::move(map)); });
}

bool ProjectedMapCache::poisoned() const {
    std::lock_guard lock(mutex_);
    return poisoned_;
}

}  // namespace vorlant_products::direct
