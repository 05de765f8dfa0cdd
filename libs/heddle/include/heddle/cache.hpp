#pragma once
// The per-file cache of decoded chunks, bounded by a slot count and a byte
// budget, with the map of chunk loads in progress under the same mutex: a
// second reader of a chunk that is being loaded waits for that load instead
// of decoding the chunk again.

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "heddle/lru.hpp"

namespace heddle::cache {

// One chunk of one dataset: the dataset's chunk index address and the
// chunk's offsets in elements (up to four held inline).
class ChunkKey {
public:
    ChunkKey() = default;
    ChunkKey(std::uint64_t dataset_address, std::span<const std::uint64_t> offsets);

    [[nodiscard]] std::uint64_t dataset_address() const noexcept { return address_; }
    [[nodiscard]] std::span<const std::uint64_t> offsets() const noexcept;

    friend bool operator==(const ChunkKey& a, const ChunkKey& b) noexcept;

private:
    std::uint64_t address_ = 0;
    std::uint32_t count_ = 0;
    std::array<std::uint64_t, 4> inline_{};
    std::vector<std::uint64_t> heap_;
};

struct ChunkKeyHash {
    std::size_t operator()(const ChunkKey& key) const noexcept;
};

using ChunkBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// One chunk being loaded: waiters sleep on it until `done`.
struct InFlight {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
};

class ChunkCache {
public:
    // A slot count of 0 means 521 slots; a budget of 0 caches nothing.
    ChunkCache(std::size_t byte_budget, std::size_t slots);

    // Wraps the bytes, caches them when they fit the budget, and returns the
    // shared bytes in every case.
    ChunkBytes insert(const ChunkKey& key, std::vector<std::uint8_t> bytes);
    // The cached bytes of `key`, now the most recently used; null when absent.
    ChunkBytes lookup(const ChunkKey& key);

    // The first step of loading a chunk, in one critical section: the
    // cached bytes, or a load of another thread to wait for, or (when
    // neither) a new load registered for the caller, who must `finish` it.
    struct Claim {
        ChunkBytes cached;
        std::shared_ptr<InFlight> wait_for;
        std::shared_ptr<InFlight> load;
    };
    Claim claim(const ChunkKey& key);
    // Blocks until `load` is done (the cache mutex is not held meanwhile).
    static void wait(const std::shared_ptr<InFlight>& load);
    // Ends a load registered by `claim`, after success or failure alike:
    // removes it from the in-flight map and wakes its waiters.
    void finish(const ChunkKey& key, const std::shared_ptr<InFlight>& load);

    [[nodiscard]] std::size_t byte_budget() const noexcept { return budget_; }
    [[nodiscard]] std::size_t slots() const noexcept { return slots_; }
    [[nodiscard]] std::size_t byte_count() const;
    [[nodiscard]] std::size_t len() const;
    [[nodiscard]] bool contains(const ChunkKey& key) const;
    [[nodiscard]] std::size_t in_flight_count() const;

private:
    mutable std::mutex mutex_;
    lru::LruMap<ChunkKey, ChunkBytes, ChunkKeyHash> map_;
    std::unordered_map<ChunkKey, std::shared_ptr<InFlight>, ChunkKeyHash> in_flight_;
    std::size_t bytes_ = 0;
    const std::size_t budget_;
    const std::size_t slots_;
};

}  // namespace heddle::cache
