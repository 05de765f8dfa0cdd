/*
 * Keeps decoded chunk bytes within a byte budget and a slot count, and lets concurrent readers of
 * one chunk share a single load. claim returns cached bytes, another caller's load to wait on, or
 * a new load that its caller must end with finish. wait returns no bytes, so a waiter has to ask
 * for the key again, and the loader should insert before it calls finish. mutex_ guards the map,
 * the byte count and the in-flight table, while each load guards its own done flag.
 */
#include "heddle/cache.hpp"

#include "buffer_pool.hpp"
#include "vorlant_base/fnv.hpp"

namespace heddle::cache {

namespace {
constexpr std::size_t kDefaultSlots = 521;
}

ChunkKey::ChunkKey(std::uint64_t dataset_address, std::span<const std::uint64_t> offsets)
    : address_(dataset_address), count_(static_cast<std::uint32_t>(offsets.size())) {
    // Small ranks stay in inline_ and cost no heap allocation; offsets() repeats this test on
    // count_ to pick the store that was filled.
    if (offsets.size() <= inline_.size()) {
        std::copy(offsets.begin(), offsets.end(), inline_.begin());
    } else {
        heap_.assign(offsets.begin(), offsets.end());
    }
}

std::span<const std::uint64_t> ChunkKey::offsets() const noexcept {
    if (count_ <= inline_.size()) return {inline_.data(), count_};
    return heap_;
}

bool operator==(const ChunkKey& a, const ChunkKey& b) noexcept {
    if (a.address_ != b.address_ || a.count_ != b.count_) return false;
    const auto x = a.offsets();
    const auto y = b.offsets();
    // The three-iterator form reads as many elements of y as x has, which the count check above
    // makes valid.
    return std::equal(x.begin(), x.end(), y.begin());
}

std::size_t ChunkKeyHash::operator()(const ChunkKey& key) const noexcept {
    vorlant_base::Fnv1a64 h;
    h.add_le(key.dataset_address(), 8);
    for (const auto o : key.offsets()) h.add_le(o, 8);
    return static_cast<std::size_t>(h.value());
}

ChunkCache::ChunkCache(std::size_t byte_budget, std::size_t slots)
    : map_(slots == 0 ? kDefaultSlots : slots), budget_(byte_budget), slots_(slots == 0 ? kDefaultSlots : slots) {}

ChunkBytes ChunkCache::insert(const ChunkKey& key, std::vector<std::uint8_t> bytes) {
    const std::size_t n = bytes.size();
    // Freed chunks go back to the buffer pool for the next decode.
    ChunkBytes shared(new std::vector<std::uint8_t>(std::move(bytes)), [](const std::vector<std::uint8_t>* b) {
        auto* owned = const_cast<std::vector<std::uint8_t>*>(b);
        heddle::detail::recycle_buffer(std::move(*owned));
        delete owned;
    });
    // Bytes over the budget still reach the caller but are not kept. This also ensures that the
    // loop below can make room for n.
    if (budget_ == 0 || n > budget_) return shared;
    std::lock_guard lock(mutex_);
    // Clamped at zero so that the unsigned count cannot wrap.
    auto release = [this](std::size_t len) { bytes_ = len > bytes_ ? 0 : bytes_ - len; };
    while (bytes_ + n > budget_ && !map_.empty()) {
        if (auto old = map_.pop_lru()) release(old->second->size());
    }
    // Looked up after the loop, which may have evicted this key's old entry already; an earlier
    // look would subtract its size twice.
    if (const auto* current = map_.peek(key)) release((*current)->size());
    bytes_ += n;
    if (auto displaced = map_.put(key, shared)) {
        // A full map evicted its least recent entry; replacing the key's own
        // bytes was accounted for above.
        if (!(displaced->first == key)) release(displaced->second->size());
    }
    return shared;
}

ChunkBytes ChunkCache::lookup(const ChunkKey& key) {
    std::lock_guard lock(mutex_);
    if (auto* hit = map_.get(key)) return *hit;
    return nullptr;
}

ChunkCache::Claim ChunkCache::claim(const ChunkKey& key) {
    std::lock_guard lock(mutex_);
    if (auto* hit = map_.get(key)) return {*hit, nullptr, nullptr};
    // The search and the registration below share one lock, so just one caller per key becomes the
    // loader.
    if (const auto it = in_flight_.find(key); it != in_flight_.end()) return {nullptr, it->second, nullptr};
    auto load = std::make_shared<InFlight>();
    in_flight_.emplace(key, load);
    return {nullptr, nullptr, std::move(load)};
}

void ChunkCache::wait(const std::shared_ptr<InFlight>& load) {
    std::unique_lock lock(load->mutex);
    // The predicate covers a load that finished before this call, whose notification has already
    // gone by.
    load->cv.wait(lock, [&] { return load->done; });
}

void ChunkCache::finish(const ChunkKey& key, const std::shared_ptr<InFlight>& load) {
    // The cache mutex before the load's: the one order both are ever taken in.
    std::lock_guard lock(mutex_);
    // The pointer comparison keeps a finished load from removing a different one registered under
    // the same key.
    if (const auto it = in_flight_.find(key); it != in_flight_.end() && it->second == load) in_flight_.erase(it);
    {
        std::lock_guard record(load->mutex);
        load->done = true;
    }
    load->cv.notify_all();
}

std::size_t ChunkCache::byte_count() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

std::size_t ChunkCache::len() const {
    std::lock_guard lock(mutex_);
    return map_.len();
}

bool ChunkCache::contains(const ChunkKey& key) const {
    std::lock_guard lock(mutex_);
    return map_.contains(key);
}

std::size_t ChunkCache::in_flight_count() const {
    std::lock_guard lock(mutex_);
    return in_flight_.size();
}

}  // namespace heddle::cache
