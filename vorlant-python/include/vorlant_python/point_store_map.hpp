#pragma once
// The process-wide map of warmed point stores: store id -> shared, never
// changed store, under one mutex held only for an insert or a lookup. A
// sample takes its own reference, so a store that is replaced or evicted
// lives on until the last sample using it ends.
//
// The stores' summed `memory_bytes_estimate` is kept under a limit (the
// setting VORLANT_POINT_STORE_MAX_BYTES, bytes, default 2 GiB): after an
// insert, the least recently warmed other stores are evicted until the sum
// fits. The builder refuses a store that could pass the limit on its own.
//
// When a holder of the lock fails abnormally (an exception while the lock is
// held) the map is marked poisoned for good: every later warm and sample
// fails with "point store lock poisoned".

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vorlant_base/env.hpp"
#include "vorlant_base/result.hpp"
#include "vorlant_python/errors.hpp"

namespace vorlant_products::point_timeseries {
struct PointTimeseriesGridStore;
}

namespace vorlant_python {

using StoreRef = std::shared_ptr<const vorlant_products::point_timeseries::PointTimeseriesGridStore>;

inline constexpr std::string_view kPointStoreMaxBytesVariable = "VORLANT_POINT_STORE_MAX_BYTES";
inline constexpr std::uint64_t kDefaultPointStoreMaxBytes = std::uint64_t{2} << 30;

// The limit: a positive whole number of bytes, else the default.
[[nodiscard]] std::uint64_t point_store_max_bytes(const vorlant_base::Environment& env);

class PointStoreMap {
public:
    // Inserts or replaces the store under its id, then evicts the least
    // recently warmed other stores while the sum passes `max_bytes`.
    [[nodiscard]] vorlant_base::Result<void, PyErrorValue> insert_or_replace(StoreRef store, std::uint64_t max_bytes);

    // The store under `id` (matched byte for byte), or without an id the most
    // recently warmed one.
    [[nodiscard]] vorlant_base::Result<StoreRef, PyErrorValue> lookup(const std::optional<std::string>& id) const;

    // Ids from most to least recently warmed, and the summed estimate.
    [[nodiscard]] vorlant_base::Result<std::vector<std::string>, PyErrorValue> ids() const;
    [[nodiscard]] std::uint64_t total_bytes() const;

    // Runs `body` holding the lock; when it throws, the map is poisoned and
    // the exception goes on.
    template <class F>
    auto locked(F&& body) const -> decltype(body()) {
        std::lock_guard guard(mutex_);
        try {
            return body();
        } catch (...) {
            poisoned_ = true;
            throw;
        }
    }

    [[nodiscard]] bool poisoned() const;

private:
    struct Entry {
        StoreRef store;
        std::uint64_t bytes = 0;
    };
    mutable std::mutex mutex_;
    mutable bool poisoned_ = false;
    std::list<std::string> order_;  // most recently warmed first
    std::unordered_map<std::string, std::pair<Entry, std::list<std::string>::iterator>> entries_;
    std::uint64_t total_ = 0;
};

// POINT_TIMESERIES_GRID_STORES: made on first use, kept for the process.
[[nodiscard]] PointStoreMap& point_timeseries_grid_stores();

}  // namespace vorlant_python
